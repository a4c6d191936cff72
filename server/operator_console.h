// The operator page's pieces: who holds the admin token (a bearer header, or a session
// cookie the sign-in form sets), the page and its files with their security headers, and the
// figures it shows. Routing, rate limits and logging stay in the Service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "server/storage.h"

namespace vornet::server {

// The shortest admin token accepted: anything shorter could be guessed.
inline constexpr std::size_t kMinAdminTokenBytes = 16;
// How long a session from the sign-in form lasts.
inline constexpr std::int64_t kSessionMs = 12LL * 3600 * 1000;
inline constexpr const char* kSessionCookie = "parlow_operator";

// Reads the admin token from `path` (blanks and line breaks around it removed). Nothing, with
// `error` set, when the file cannot be read, others than its owner and group may read it, or
// the token is shorter than kMinAdminTokenBytes.
std::optional<std::string> readAdminTokenFile(const std::string& path, std::string& error);

class OperatorConsole {
public:
    // Keeps only values derived from `adminToken` (its hash and a session key), never the
    // token itself.
    OperatorConsole(Storage& storage, std::string_view adminToken);
    OperatorConsole(const OperatorConsole&) = delete;
    OperatorConsole& operator=(const OperatorConsole&) = delete;

    // True when `candidate` is the admin token (compared in constant time).
    bool isAdminToken(std::string_view candidate) const;
    // True when the request carries "Authorization: Bearer ADMIN-TOKEN".
    bool bearerAuthorized(const Request& request) const;
    // True when the request carries the admin token or a session cookie still valid at `nowMs`.
    bool authorized(const Request& request, std::int64_t nowMs) const;

    // The Set-Cookie value of a new session starting at `nowMs`; `secure` adds the Secure flag.
    std::string sessionCookie(std::int64_t nowMs, bool secure) const;
    // The Set-Cookie value that ends the session in the browser.
    static std::string endedSessionCookie(bool secure);

    // The sign-in form with `status`; `message` is one of the fixed texts of the caller, never
    // anything from the request.
    static Reply signInForm(int status, std::string_view message = {});
    // The page (for an authorized request).
    static Reply page();
    // "/operator.js" and "/operator.css"; nothing for any other path.
    static std::optional<Reply> asset(std::string_view path);
    // The figures the page draws, as JSON: collectors with their totals and today's counts
    // (since 00:00 UTC), and observations per minute over the last hour. Nothing, with
    // `error` set, when the database cannot be read.
    std::optional<std::string> figures(std::int64_t nowMs, std::string& error);

    // Headers every operator answer carries: no caching, a strict content policy, no framing.
    static void addSecurityHeaders(Reply& reply);

    // The value of the `token` field of an application/x-www-form-urlencoded body.
    static std::string formField(std::string_view body, std::string_view name);

private:
    std::string signature(std::int64_t expiresMs) const;

    Storage& storage_;
    std::string tokenHash_;   // SHA-256 of the admin token, hexadecimal
    std::string sessionKey_;  // HMAC key of the session cookies, derived from the token
};

}  // namespace vornet::server

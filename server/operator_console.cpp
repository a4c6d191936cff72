/*
 * Implements the operator console's authentication, pages and figures on top of Storage. The
 * constructor keeps only two hashes of the admin token. One is compared against candidate tokens.
 * The other is the HMAC key that signs session cookies of the form expiry, dot, signature.
 * authorized() first tries the bearer header, then checks the cookie's expiry window and its
 * signature; sessionCookie() issues cookies that pass this check for kSessionMs. Every HTML and
 * asset reply goes through addSecurityHeaders, and figures() joins three storage queries into one
 * JSON document.
 */
#include "server/operator_console.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <charconv>
#include <map>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "server/operator_assets.h"
#include "server/protocol.h"
#include "server/secrets.h"

namespace vornet::server {
namespace {

constexpr std::int64_t kMinuteMs = 60000;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kChartMinutes = 60;

// Lengths are compared openly; CRYPTO_memcmp then takes the same time wherever the bytes differ,
// so callers pass fixed-length hashes or signatures to keep the length from revealing anything.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// -1 marks a character that is not a hexadecimal digit, so a malformed escape is left as literal
// text.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: '+' becomes a space and "%2F" becomes '/'. A '%' not followed by two hex
// digits is copied as it is, so "100%" stays "100%".
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The value of one cookie of a Cookie header ("a=1; b=2"), or nothing.
std::optional<std::string> cookieValue(const std::string& header, std::string_view name) {
    // Splits on ';', trims each pair and returns the value of the first pair whose name matches
    // exactly. With "a=1; b=2" and name "b" this gives "2"; an empty header, or pairs without '=',
    // yield nothing.
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string_view pair = trimAsciiView(std::string_view(header).substr(at, end - at));
        if (std::size_t eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        // Stepping past the ';' can move beyond the end, which ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}

// Every HTML answer carries the security headers, not only the page.
Reply html(int status, std::string body) {
    Reply reply{status, std::move(body), {{"Content-Type", "text/html; charset=utf-8"}}};
    OperatorConsole::addSecurityHeaders(reply);
    return reply;
}

}  // namespace

std::optional<std::string> readAdminTokenFile(const std::string& path, std::string& error) {
    struct stat info {};
    // Checks the file's type and mode before reading it, so a directory or device is refused, and
    // a file open to others is rejected without its contents being loaded.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read the admin token file " + path;
        return std::nullopt;
    }
    // Any permission bit for others (read, write or execute) refuses the file; group bits are
    // allowed.
    if ((info.st_mode & S_IRWXO) != 0) {
        error = "the admin token file " + path + " may be read by anyone: chmod 600 it";
        return std::nullopt;
    }
    std::optional<std::string> text = readWholeFile(path);
    if (!text) {
        error = "cannot read the admin token file " + path;
        return std::nullopt;
    }
    // Blanks and line breaks around the token are trimmed first. Only interior line breaks then
    // fail the check below, and the length measured is that of the token itself.
    std::string token = trimAscii(*text);
    if (token.size() < kMinAdminTokenBytes || token.find_first_of("\r\n") != std::string::npos) {
        error = "the admin token in " + path + " must be one line of at least " + std::to_string(kMinAdminTokenBytes) +
                " characters (for example: openssl rand -base64 32)";
        return std::nullopt;
    }
    return token;
}

// The session key hashes the token under a fixed prefix, so it differs from tokenHash_. Both
// change when the token changes, which invalidates every cookie issued before.
OperatorConsole::OperatorConsole(Storage& storage, std::string_view adminToken)
    : storage_(storage),
      tokenHash_(sha256Hex(adminToken)),
      sessionKey_(sha256Hex("parlow operator session key\n" + std::string(adminToken))) {}

bool OperatorConsole::isAdminToken(std::string_view candidate) const {
    // Hashes have one length whatever was typed, so the comparison's time says nothing.
    return sameText(sha256Hex(candidate), tokenHash_);
}

bool OperatorConsole::bearerAuthorized(const Request& request) const {
    const std::string authorization = request.header("authorization");
    // The scheme must be exactly "Bearer " at the start, with that case; everything after those
    // seven characters is the candidate token.
    return authorization.rfind("Bearer ", 0) == 0 && isAdminToken(authorization.substr(7));
}

bool OperatorConsole::authorized(const Request& request, std::int64_t nowMs) const {
    if (bearerAuthorized(request)) return true;
    std::optional<std::string> cookie = cookieValue(request.header("cookie"), kSessionCookie);
    if (!cookie) return false;
    // "EXPIRES.SIGNATURE": the expiry in Unix milliseconds, signed with the session key.
    std::size_t dot = cookie->find('.');
    if (dot == std::string::npos) return false;
    std::int64_t expires = 0;
    // from_chars must consume every character before the dot, so a '+', spaces or letters reject
    // the cookie.
    auto [end, ec] = std::from_chars(cookie->data(), cookie->data() + dot, expires);
    if (ec != std::errc() || end != cookie->data() + dot) return false;
    // The expiry must lie after now and no further ahead than one session. At nowMs 1000 the
    // accepted range is 1001 through 43201000, so a cookie claiming a longer life is refused even
    // when its signature is valid.
    if (expires <= nowMs || expires > nowMs + kSessionMs) return false;
    // Compares the signature part against a fresh HMAC of the parsed expiry, also in constant
    // time.
    return sameText(std::string_view(*cookie).substr(dot + 1), signature(expires));
}

std::string OperatorConsole::signature(std::int64_t expiresMs) const {
    // The signed message is the decimal expiry under a fixed prefix, so the expiry text in the
    // cookie must match to the digit.
    const std::string message = "parlow-operator-session:" + std::to_string(expiresMs);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC-SHA256, keyed with the 64 hexadecimal characters of sessionKey_, yields 32 bytes,
    // written below as 64 lowercase hex digits.
    HMAC(EVP_sha256(), sessionKey_.data(), static_cast<int>(sessionKey_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kDigits[mac[i] >> 4];
        out += kDigits[mac[i] & 15];
    }
    return out;
}

std::string OperatorConsole::sessionCookie(std::int64_t nowMs, bool secure) const {
    const std::int64_t expires = nowMs + kSessionMs;
    // Max-Age is the session length in seconds, 43200 for twelve hours. The expiry inside the
    // value is what authorized() enforces.
    return std::string(kSessionCookie) + "=" + std::to_string(expires) + "." + signature(expires) +
           "; Path=/; Max-Age=" + std::to_string(kSessionMs / 1000) + "; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

std::string OperatorConsole::endedSessionCookie(bool secure) {
    // An empty value with Max-Age=0 makes the browser delete the cookie. The Path and flags match
    // the session cookie, so it replaces that same cookie.
    return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

void OperatorConsole::addSecurityHeaders(Reply& reply) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                               "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("X-Frame-Options", "DENY");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
}

Reply OperatorConsole::signInForm(int status, std::string_view message) {
    std::string body(operatorAsset("login.html"));
    const std::string marker = "<!--message-->";
    // Only the first marker is replaced, and an empty message just removes it. Without a marker
    // the form goes out unchanged.
    if (std::size_t at = body.find(marker); at != std::string::npos)
        body.replace(
            at, marker.size(),
            message.empty() ? std::string() : "<p class=\"error\" role=\"alert\">" + std::string(message) + "</p>");
    return html(status, std::move(body));
}

Reply OperatorConsole::page() {
    return html(200, std::string(operatorAsset("page.html")));
}

std::optional<Reply> OperatorConsole::asset(std::string_view path) {
    const char* type = nullptr;
    std::string_view name;
    if (path == "/operator.js") {
        name = "operator.js";
        type = "text/javascript; charset=utf-8";
    } else if (path == "/operator.css") {
        name = "operator.css";
        type = "text/css; charset=utf-8";
    } else {
        return std::nullopt;
    }
    Reply reply{200, std::string(operatorAsset(name)), {{"Content-Type", type}}};
    addSecurityHeaders(reply);
    return reply;
}

std::string OperatorConsole::formField(std::string_view body, std::string_view name) {
    std::size_t at = 0;
    // The "<=" lets a trailing empty pair after the last '&' be examined too; the loop ends once
    // at passes the end.
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string_view::npos) end = body.size();
        std::string_view pair = body.substr(at, end - at);
        std::size_t eq = pair.find('=');
        // Both name and value are decoded, so "token=a+b" yields "a b". The first matching pair
        // wins, and pairs without '=' are skipped.
        if (eq != std::string_view::npos && percentDecoded(pair.substr(0, eq)) == name)
            return percentDecoded(pair.substr(eq + 1));
        at = end + 1;
    }
    // A missing field and an empty field both give an empty string.
    return {};
}

std::optional<std::string> OperatorConsole::figures(std::int64_t nowMs, std::string& error) {
    // Unix time counts 86400000 ms per day, so this rounds down to 00:00 UTC of the current day.
    const std::int64_t dayStart = nowMs - nowMs % kDayMs;
    // The last hour in whole minutes, the current one last.
    const std::int64_t chartUntil = nowMs - nowMs % kMinuteMs + kMinuteMs;
    const std::int64_t chartFrom = chartUntil - kChartMinutes * kMinuteMs;
    std::vector<CollectorSummary> collectors;
    std::vector<RecentCounts> today;
    std::vector<MinuteCount> minutes;
    // Any failing query ends the call with the storage's error and no partial JSON.
    if (!storage_.listCollectors(collectors, error) ||
        !storage_.countsBetween(dayStart, dayStart + kDayMs, today, error) ||
        !storage_.observationsPerMinute(chartFrom, chartUntil, minutes, error))
        return std::nullopt;
    std::map<std::string, const RecentCounts*> todayOf;
    // The pointers stay valid because today is not modified after this loop.
    for (const RecentCounts& r : today) todayOf[r.collectorId] = &r;

    JsonValue list = JsonValue::array();
    for (const CollectorSummary& c : collectors) {
        auto it = todayOf.find(c.id);
        JsonValue j = JsonValue::object();
        j.set("id", c.id);
        j.set("name", c.name);
        j.set("version", c.version);
        j.set("enrolledAt", c.enrolledAtMs);
        // A collector never seen gets JSON null rather than zero.
        j.set("lastSeen", c.lastSeenMs ? JsonValue(*c.lastSeenMs) : JsonValue());
        j.set("revoked", c.revokedAtMs.has_value());
        j.set("events", c.events);
        j.set("games", c.games);
        // Collectors with nothing today are absent from today's counts and get zero.
        j.set("eventsToday", it == todayOf.end() ? std::uint64_t{0} : it->second->events);
        j.set("gamesToday", it == todayOf.end() ? std::uint64_t{0} : it->second->games);
        j.set("dropped", c.dropped);
        j.set("missing", c.missing);
        j.set("rejected", c.rejected);
        list.push(std::move(j));
    }
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(kChartMinutes), 0);
    for (const MinuteCount& m : minutes) {
        // A minute maps to its offset from chartFrom, the first minute being slot 0. Rows outside
        // the hour are dropped, and minutes without a row stay zero.
        const std::int64_t slot = (m.minuteMs - chartFrom) / kMinuteMs;
        if (slot >= 0 && slot < kChartMinutes) counts[static_cast<std::size_t>(slot)] = m.count;
    }
    JsonValue series = JsonValue::array();
    for (std::uint64_t n : counts) series.push(n);
    JsonValue perMinute = JsonValue::object();
    perMinute.set("from", chartFrom);
    perMinute.set("counts", std::move(series));

    JsonValue out = JsonValue::object();
    out.set("now", nowMs);
    out.set("dayStart", dayStart);
    out.set("collectors", std::move(list));
    out.set("perMinute", std::move(perMinute));
    return writeJson(out);
}

}  // namespace vornet::server

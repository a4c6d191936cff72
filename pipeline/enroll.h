// Joining the aggregator: the certificate settings for every request to it, and the blocking
// enroll exchange that trades an invite code for a collector id and a bearer token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/secret_string.h"
#include "net/http_client.h"

namespace vornet {

// Certificate settings for the aggregator (enrollment and uploads).
struct ServerTls {
    TlsMode tlsMode = TlsMode::System;
    std::vector<std::string> pinnedRoots;  // DER
    bool allowLoopbackNameMismatch = false;
};

// Outcome of one enroll exchange; the comment says what the caller does next.
enum class EnrollOutcome : std::int32_t {
    Enrolled = 0,      // store the token and start collecting
    CodeRejected = 1,  // 400/404/409/410: the code is wrong or used up; ask for another
    Unreachable = 2,   // no HTTP answer at all; the user may retry later
    Failed = 3,        // configuration trouble, an unexpected status or an unusable answer
    RateLimited = 4,   // 429: retry later
};

struct EnrollResult {
    EnrollOutcome outcome = EnrollOutcome::Failed;
    std::string collectorId;  // filled on success
    SecretString token;       // filled on success; wiped when released
    std::string message;      // why it failed; empty on success
};

// Settings from server.caFile: the system store when it is empty, otherwise its PEM
// certificates as pinned roots. Sets `error` when the file yields no certificate.
ServerTls serverTlsSettings(const Config& config, std::string& error);

// A JSON POST to the aggregator's `endpoint` (below server.path): host, port, scheme and
// certificate settings from the configuration, the proxy unless the host is loopback. Enroll
// and upload add their body and headers.
HttpRequest aggregatorPost(const Config& config, const ServerTls& tls, std::string_view endpoint,
                           std::int32_t timeoutMs);

// The JSON body of an enroll request: the trimmed code, and the id when it is not empty.
std::string enrollRequestBody(const std::string& code, const std::string& collectorId);

// The largest enroll answer parsed; a larger one counts as an answer without a body.
inline constexpr std::size_t kMaxEnrollAnswerBytes = 1048576;
// The longest token taken from an enroll answer.
inline constexpr std::size_t kMaxBearerTokenBytes = 4096;
// True when `token` can travel as "Authorization: Bearer <token>": RFC 6750's token characters
// (letters, digits, "-._~+/", then "=" padding only), 1 to kMaxBearerTokenBytes of them.
bool isBearerToken(std::string_view token);
// Turns the aggregator's answer to an enroll request into a result (no I/O). A token that is
// no bearer token fails the enrollment.
EnrollResult interpretEnrollResponse(const HttpResponse& response);

// Posts the code to the server path + "/v1/enroll" through `client` and interprets the
// answer. Blocks for up to 15 s; never throws for transport or server problems.
EnrollResult enroll(const Config& config, HttpClient& client, const std::string& code, const std::string& collectorId);

}  // namespace vornet

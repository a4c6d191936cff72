#include "pipeline/enroll.h"

#include <exception>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vornet {

ServerTls serverTlsSettings(const Config& config, std::string& error) {
    ServerTls tls;
    if (config.caFile.empty()) {
        return tls;
    }
    std::vector<std::string> roots;
    try {
        // Validates the path text first; a path that cannot name a file is an unreadable file.
        utf8ToPath(config.caFile);
        if (std::optional<std::string> pem = readWholeFile(config.caFile)) {
            roots = pemCertificates(*pem);
        }
    } catch (const std::exception&) {
        // Enrollment runs on a worker thread; a bad path must end as a message, not a throw.
        roots.clear();
    }
    if (roots.empty()) {
        error = "server.caFile contains no PEM certificate: " + config.caFile;
    }
    tls.tlsMode = TlsMode::PinnedRoots;
    tls.pinnedRoots = std::move(roots);
    return tls;
}

HttpRequest aggregatorPost(const Config& config, const ServerTls& tls, std::string_view endpoint,
                           std::int32_t timeoutMs) {
    HttpRequest request;
    request.method = "POST";
    request.https = config.https;
    request.host = config.host;
    request.port = static_cast<std::int32_t>(config.port);
    request.path = config.path;
    request.path += endpoint;
    request.timeoutMs = timeoutMs;
    request.tlsMode = tls.tlsMode;
    request.pinnedRoots = tls.pinnedRoots;
    request.allowLoopbackNameMismatch = tls.allowLoopbackNameMismatch;
    // The aggregator is reached through the system's proxy settings, never a loopback one.
    request.useProxy = !isLoopbackHost(config.host);
    request.headers.emplace_back("Content-Type", "application/json");
    return request;
}

std::string enrollRequestBody(const std::string& code, const std::string& collectorId) {
    JsonValue body = JsonValue::object();
    body.set("code", JsonValue(trimAscii(code)));
    if (!collectorId.empty()) {
        body.set("collectorId", JsonValue(collectorId));
    }
    return writeJson(body);
}

bool isBearerToken(std::string_view token) {
    // RFC 6750's b64token: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=".
    std::size_t i = 0;
    auto tokenChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '+' || c == '/';
    };
    while (i < token.size() && tokenChar(token[i])) ++i;
    if (i == 0) return false;
    while (i < token.size() && token[i] == '=') ++i;
    return i == token.size() && token.size() <= kMaxBearerTokenBytes;
}

EnrollResult interpretEnrollResponse(const HttpResponse& response) {
    EnrollResult result;
    if (response.status == 0) {
        result.outcome = EnrollOutcome::Unreachable;
        result.message = response.error;
        return result;
    }
    // The enroll answer carries two short texts: a larger one is not parsed at all.
    const std::optional<JsonValue> body =
        response.body.size() <= kMaxEnrollAnswerBytes ? parseJson(response.body) : std::optional<JsonValue>();
    if (response.status == 201 && body) {
        std::string collectorId = body->getString("collectorId", "");
        SecretString token = body->getString("token", "");
        if (collectorId.empty() || token.empty()) {
            result.message = "enrollment response without collectorId or token";
        } else if (!isBearerToken(token.str())) {
            // It goes into a header of every upload: a line break in it would add headers.
            result.message = "enrollment response with a token that is not a bearer token";
        } else {
            result.outcome = EnrollOutcome::Enrolled;
            result.collectorId = std::move(collectorId);
            result.token = std::move(token);
        }
        return result;
    }
    result.message = "HTTP " + std::to_string(response.status);
    if (body) {
        if (const JsonValue* error = body->find("error")) {
            result.message += ' ';
            result.message += error->getString("code", "");
        }
    }
    switch (response.status) {
        case 400:
        case 404:
        case 409:
        case 410:
            result.outcome = EnrollOutcome::CodeRejected;
            break;
        case 429:
            result.outcome = EnrollOutcome::RateLimited;
            break;
        default:
            break;
    }
    return result;
}

EnrollResult enroll(const Config& config, HttpClient& client, const std::string& code, const std::string& collectorId) {
    EnrollResult result;
    std::string tlsError;
    ServerTls tls = serverTlsSettings(config, tlsError);
    if (!tlsError.empty()) {
        result.message = std::move(tlsError);
        return result;
    }
    HttpRequest request = aggregatorPost(config, tls, "/v1/enroll", 15000);
    request.body = enrollRequestBody(code, collectorId);
    return interpretEnrollResponse(client.request(request));
}

}  // namespace vornet

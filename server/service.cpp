#include "server/service.h"

#include <chrono>
#include <cstdio>

#include "core/json.h"
#include "core/text.h"
#include "server/protocol.h"
#include "server/secrets.h"

namespace vornet::server {
namespace {

// The enroll body holds a code and perhaps an id, the sign-in body a token: anything much
// larger is not one.
constexpr std::size_t kMaxEnrollBodyBytes = 4096;
// Addresses whose failed attempts are remembered; beyond it the oldest entries are forgotten.
constexpr std::size_t kMaxTrackedAddresses = 100000;

Reply jsonError(int status, std::string_view code, std::string_view message = {}) {
    return Reply{status, errorJson(code, message), {}};
}

}  // namespace

Service::Service(Storage& storage, ServiceSettings settings, Clock wallClock, Clock steadyClock)
    : storage_(storage),
      settings_(std::move(settings)),
      wallClock_(std::move(wallClock)),
      steadyClock_(std::move(steadyClock)) {
    if (!settings_.adminToken.empty()) console_ = std::make_unique<OperatorConsole>(storage_, settings_.adminToken);
    // The console keeps what it needs of the token; no copy of it stays here.
    settings_.adminToken.assign(settings_.adminToken.size(), '\0');
    settings_.adminToken.clear();
}

Route Service::routeOf(const std::string& path) const {
    if (path == "/healthz") return Route::Health;
    if (path == settings_.pathPrefix + "/v1/enroll") return Route::Enroll;
    if (path == settings_.pathPrefix + "/v1/ingest/observations") return Route::Ingest;
    if (path == "/metrics") return Route::Metrics;
    if (path == "/" || path == "/login" || path == "/logout") return Route::OperatorPage;
    if (path == "/operator/data") return Route::OperatorData;
    if (path == "/operator.js" || path == "/operator.css") return Route::OperatorAsset;
    return Route::Other;
}

Reply Service::handle(const Request& request) {
    const Route route = routeOf(request.path);
    const auto started = std::chrono::steady_clock::now();
    Reply reply = dispatch(route, request);
    if (route == Route::Ingest && reply.status == 200)
        metrics_.acknowledged(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    metrics_.request(route, reply.status);
    return reply;
}

void Service::refusedByTransport(int status, std::string_view path) {
    metrics_.request(routeOf(std::string(path.substr(0, path.find('?')))), status);
}

Reply Service::dispatch(Route route, const Request& request) {
    switch (route) {
        case Route::Health:
            return health(request);
        case Route::Enroll:
            if (request.method != "POST") return jsonError(405, "method_not_allowed");
            return enroll(request);
        case Route::Ingest:
            if (request.method != "POST") return jsonError(405, "method_not_allowed");
            return ingest(request);
        case Route::Metrics:
            return metricsText(request);
        case Route::OperatorPage:
        case Route::OperatorData:
        case Route::OperatorAsset:
            return operatorRoute(route, request);
        case Route::Other:
            break;
    }
    return jsonError(404, "not_found");
}

Reply Service::health(const Request& request) {
    if (request.method != "GET") return jsonError(405, "method_not_allowed");
    std::string why;
    if (!storage_.healthy(why)) {
        metrics_.databaseError();
        // The detail (host names, paths) goes to the operator's log; the answer says only
        // what kind of trouble it is.
        log(request, 503, "health: " + why);
        const bool unreachable = why.rfind("cannot connect", 0) == 0 || why.find("busy") != std::string::npos;
        return jsonError(503, "storage_unavailable",
                         unreachable ? "the database cannot be reached" : "the database does not answer queries");
    }
    return Reply{200, "{\"status\":\"ok\"}", {}};
}

Reply Service::metricsText(const Request& request) {
    if (request.method != "GET") return jsonError(405, "method_not_allowed");
    // Behind a load balancer the scraper reaches every process from inside; with an admin
    // token the figures are for its holder only, like the operator page.
    if (console_ && !console_->authorized(request, wallClock_())) {
        log(request, 401, "metrics: no admin token");
        Reply reply = jsonError(401, "unauthorized", "the admin token is required");
        reply.headers.emplace_back("WWW-Authenticate", "Bearer");
        return reply;
    }
    return Reply{200,
                 metrics_.text(),
                 {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}, {"Cache-Control", "no-store"}}};
}

bool Service::secureRequest(const Request& request) const {
    return settings_.secureCookies ||
           (settings_.trustProxy && asciiLower(trimAscii(request.header("x-forwarded-proto"))) == "https");
}

Reply Service::operatorRoute(Route route, const Request& request) {
    // Without an admin token there is no operator page at all.
    if (!console_) return jsonError(404, "not_found");
    const bool post = request.method == "POST";
    if (route == Route::OperatorAsset) {
        if (request.method != "GET") return jsonError(405, "method_not_allowed");
        return *OperatorConsole::asset(request.path);
    }
    if (route == Route::OperatorData) {
        if (request.method != "GET") return jsonError(405, "method_not_allowed");
        Reply reply;
        if (!console_->authorized(request, wallClock_())) {
            log(request, 401, "operator data: no admin token");
            reply = jsonError(401, "unauthorized", "sign in with the admin token");
        } else {
            std::string error;
            std::optional<std::string> figures = console_->figures(wallClock_(), error);
            if (figures) {
                reply = Reply{200, std::move(*figures), {}};
            } else {
                metrics_.databaseError();
                log(request, 503, "operator data storage: " + error);
                reply = jsonError(503, "storage_unavailable");
                reply.headers.emplace_back("Retry-After", "5");
            }
        }
        OperatorConsole::addSecurityHeaders(reply);
        return reply;
    }
    if (request.path == "/login") {
        if (!post) return jsonError(405, "method_not_allowed");
        return signIn(request);
    }
    if (request.path == "/logout") {
        if (!post) return jsonError(405, "method_not_allowed");
        Reply reply{
            303, {}, {{"Location", "/"}, {"Set-Cookie", OperatorConsole::endedSessionCookie(secureRequest(request))}}};
        OperatorConsole::addSecurityHeaders(reply);
        log(request, 303, "operator signed out");
        return reply;
    }
    if (request.method != "GET") return jsonError(405, "method_not_allowed");
    return console_->authorized(request, wallClock_()) ? OperatorConsole::page() : OperatorConsole::signInForm(200);
}

Reply Service::signIn(const Request& request) {
    const std::string address = clientAddress(request);
    if (std::int64_t wait = enrollBlockedFor(address); wait > 0) {
        Reply reply = OperatorConsole::signInForm(429, "Too many wrong tokens from this address; try again later.");
        reply.headers.emplace_back("Retry-After", std::to_string(wait));
        log(request, 429, "operator sign-in from " + address);
        return reply;
    }
    // The body holds the token: it is compared and forgotten, never logged.
    if (request.body.size() > kMaxEnrollBodyBytes ||
        !console_->isAdminToken(OperatorConsole::formField(request.body, "token"))) {
        enrollFailed(address);
        log(request, 401, "operator sign-in refused");
        return OperatorConsole::signInForm(401, "That is not the admin token.");
    }
    Reply reply{
        303, {}, {{"Location", "/"}, {"Set-Cookie", console_->sessionCookie(wallClock_(), secureRequest(request))}}};
    OperatorConsole::addSecurityHeaders(reply);
    log(request, 303, "operator signed in");
    return reply;
}

std::string Service::clientAddress(const Request& request) const {
    if (settings_.trustProxy) {
        // The proxy appends the address it saw: the last entry is the one it vouches for.
        std::string forwarded = request.header("x-forwarded-for");
        std::size_t comma = forwarded.rfind(',');
        std::string last = trimAscii(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1));
        if (!last.empty()) return last;
    }
    return request.peer;
}

std::int64_t Service::enrollBlockedFor(const std::string& address) {
    std::lock_guard lock(failuresMutex_);
    auto it = failures_.find(address);
    if (it == failures_.end()) return 0;
    const std::int64_t now = steadyClock_();
    std::deque<std::int64_t>& times = it->second;
    while (!times.empty() && now - times.front() >= settings_.enrollWindowMs) times.pop_front();
    if (times.empty()) {
        failures_.erase(it);
        return 0;
    }
    if (static_cast<int>(times.size()) < settings_.enrollFailureLimit) return 0;
    // Until enough failures have left the window for one more attempt.
    std::int64_t freeAt =
        times[times.size() - static_cast<std::size_t>(settings_.enrollFailureLimit)] + settings_.enrollWindowMs;
    return std::max<std::int64_t>(1, (freeAt - now + 999) / 1000);
}

void Service::enrollFailed(const std::string& address) {
    std::lock_guard lock(failuresMutex_);
    const std::int64_t now = steadyClock_();
    if (failures_.size() >= kMaxTrackedAddresses && !failures_.count(address)) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            if (it->second.empty() || now - it->second.back() >= settings_.enrollWindowMs) {
                it = failures_.erase(it);
            } else {
                ++it;
            }
        }
        if (failures_.size() >= kMaxTrackedAddresses) failures_.erase(failures_.begin());
    }
    std::deque<std::int64_t>& times = failures_[address];
    times.push_back(now);
    // Only the most recent attempts matter for the limit.
    while (times.size() > static_cast<std::size_t>(settings_.enrollFailureLimit) + 1) times.pop_front();
}

Reply Service::enroll(const Request& request) {
    const std::string address = clientAddress(request);
    if (std::int64_t wait = enrollBlockedFor(address); wait > 0) {
        Reply reply = jsonError(429, "rate_limited", "too many failed enrollment attempts; try again later");
        reply.headers.emplace_back("Retry-After", std::to_string(wait));
        log(request, 429, "enroll from " + address);
        return reply;
    }
    auto refuse = [&](int status, const char* code, const char* message) {
        enrollFailed(address);
        log(request, status, std::string("enroll ") + code);
        return jsonError(status, code, message);
    };
    if (request.body.size() > kMaxEnrollBodyBytes) return refuse(413, "payload_too_large", "enroll body too large");
    std::optional<JsonValue> body = parseJson(request.body);
    const JsonValue* code = body && body->isObject() ? body->find("code") : nullptr;
    if (code == nullptr || !code->isString() || code->text().empty())
        return refuse(400, "bad_request", "the body must be a JSON object with a string code");
    EnrollRequest enroll;
    enroll.code = normalizeInviteCode(std::string(code->text()));
    if (const JsonValue* id = body->find("collectorId");
        id != nullptr && id->isString() && isValidCollectorId(id->text()))
        enroll.requestedId = std::string(id->text());
    std::optional<std::string> token = newToken();
    std::optional<std::string> fallback = randomHexText(8);
    std::optional<std::string> run = randomHexText(8);
    if (!token || !fallback || !run) return jsonError(503, "unavailable", "no random bytes");
    enroll.fallbackId = "col_" + *fallback;
    enroll.runId = "run_" + *run;
    enroll.tokenHash = sha256Hex(*token);
    enroll.nowMs = wallClock_();
    EnrollOutcome outcome = storage_.enroll(enroll);
    switch (outcome.status) {
        case EnrollStatus::Enrolled: {
            JsonValue answer = JsonValue::object();
            answer.set("collectorId", outcome.collectorId);
            answer.set("token", *token);
            log(request, 201, "enrolled " + outcome.collectorId);
            return Reply{201, writeJson(answer), {}};
        }
        case EnrollStatus::UnknownCode:
            return refuse(404, "invite_not_found", "unknown invite code");
        case EnrollStatus::UsedUp:
            return refuse(410, "invite_used_up", "this invite has been used");
        case EnrollStatus::Expired:
            return refuse(410, "invite_expired", "this invite has expired");
        case EnrollStatus::Revoked:
            return refuse(410, "invite_revoked", "this invite has been revoked");
        case EnrollStatus::Failed:
            break;
    }
    metrics_.databaseError();
    log(request, 503, "enroll storage: " + outcome.error);
    Reply reply = jsonError(503, "storage_unavailable");
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
}

Reply Service::ingest(const Request& request) {
    metrics_.ingestBody(request.body.size());
    std::string authorization = request.header("authorization");
    std::optional<CollectorIdentity> collector;
    if (authorization.rfind("Bearer ", 0) == 0 && authorization.size() > 7 && authorization.size() < 512) {
        std::string error;
        collector = storage_.collectorForToken(sha256Hex(authorization.substr(7)), error);
        if (!collector && !error.empty()) {
            metrics_.databaseError();
            log(request, 503, "ingest storage: " + error);
            Reply reply = jsonError(503, "storage_unavailable");
            reply.headers.emplace_back("Retry-After", "2");
            return reply;
        }
    }
    if (!collector || collector->revoked) {
        log(request, 401, "ingest: unknown or revoked token");
        return jsonError(401, "unauthorized", "unknown or revoked bearer token");
    }
    std::string decoded;
    const std::string encoding = asciiLower(trimAscii(request.header("content-encoding")));
    const bool gzip = encoding == "gzip";
    if (gzip) {
        GunzipResult result = gunzipLimited(request.body, settings_.maxDecodedBytes, decoded);
        if (result == GunzipResult::TooLarge) {
            log(request, 413, "ingest " + collector->id + ": decodes beyond the limit");
            return jsonError(413, "payload_too_large", "the body decodes beyond the limit");
        }
        if (result == GunzipResult::Invalid) {
            log(request, 400, "ingest " + collector->id + ": bad gzip");
            return jsonError(400, "invalid_encoding", "the body is not valid gzip");
        }
    } else if (!encoding.empty() && encoding != "identity") {
        log(request, 400, "ingest " + collector->id + ": encoding " + encoding);
        return jsonError(400, "invalid_encoding", "Content-Encoding must be gzip or absent");
    } else if (request.body.size() > settings_.maxDecodedBytes) {
        return jsonError(413, "payload_too_large");
    }
    const std::string& text = gzip ? decoded : request.body;
    metrics_.ingestDecoded(text.size());
    std::string problem;
    std::optional<Envelope> envelope = parseEnvelope(text, problem);
    if (!envelope) {
        log(request, 400, "ingest " + collector->id + ": " + problem);
        return jsonError(400, "invalid_envelope", problem);
    }
    if (envelope->collectorId != collector->id) {
        log(request, 403, "ingest " + collector->id + ": envelope names another collector");
        return jsonError(403, "forbidden", "the token belongs to another collector id");
    }

    IngestBatch batch;
    batch.collectorId = envelope->collectorId;
    batch.bootId = envelope->bootId;
    batch.name = envelope->name;
    batch.version = envelope->version;
    batch.receivedAtMs = wallClock_();
    batch.bodyBytes = request.body.size();
    batch.rawBytes = text.size();
    AcknowledgementAnswer ack;
    std::vector<const EnvelopeObservation*> stored;
    for (EnvelopeObservation& o : envelope->observations) {
        if (!o.problem.empty()) {
            batch.rejected.push_back(RejectRow{o.sequence, o.problem});
            ack.rejected.push_back(RejectedObservation{o.observationId, "invalid_observation: " + o.problem});
            continue;
        }
        stored.push_back(&o);
        batch.observations.push_back(ObservationRow{o.observationId, o.sequence, o.observedAtMs, o.api, o.endpoint,
                                                    o.kind, o.status, std::move(o.raw), o.gameId});
    }
    for (const EnvelopeDropRange& d : envelope->dropped)
        batch.dropped.push_back(DropRow{d.fromSequence, d.toSequence, d.reason});
    IngestOutcome outcome = storage_.ingest(batch);
    if (outcome.status == IngestStatus::Revoked) {
        log(request, 401, "ingest " + collector->id + ": revoked");
        return jsonError(401, "unauthorized", "unknown or revoked bearer token");
    }
    if (outcome.status != IngestStatus::Stored) {
        metrics_.databaseError();
        log(request, 503, "ingest " + collector->id + " storage: " + outcome.error);
        Reply reply = jsonError(503, "storage_unavailable");
        reply.headers.emplace_back("Retry-After", "2");
        return reply;
    }
    for (std::size_t i = 0; i < stored.size(); ++i)
        (outcome.inserted[i] ? ack.accepted : ack.duplicates).push_back(stored[i]->observationId);
    std::uint64_t droppedSequences = 0;
    for (const DropRow& d : batch.dropped) droppedSequences += d.toSequence - d.fromSequence + 1;
    metrics_.batchStored(ack.accepted.size(), ack.duplicates.size(), ack.rejected.size(), droppedSequences);
    ack.runId = outcome.runId;
    ack.events = outcome.events;
    ack.games = outcome.games;
    log(request, 200,
        "ingest " + collector->id + " accepted=" + std::to_string(ack.accepted.size()) +
            " duplicates=" + std::to_string(ack.duplicates.size()) +
            " rejected=" + std::to_string(ack.rejected.size()) + " dropped=" + std::to_string(batch.dropped.size()));
    return Reply{200, acknowledgementJson(ack), {}};
}

void Service::log(const Request& request, int status, const std::string& detail) const {
    if (!settings_.log) return;
    // Never the body or the Authorization header: they carry the invite code and the token.
    std::string line = formatIsoUtc(wallClock_()) + " " + request.peer + " " + request.method + " " + request.path +
                       " " + std::to_string(status) + " " + detail + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace vornet::server

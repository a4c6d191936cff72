// The POSIX transport: Boost.Asio/Beast over OpenSSL. Beast is included only by this unit,
// the WebSocket beside it and their shared exchange header; the frame codec, the proxy
// variables and the certificate checks live beside them without it.
//
// Every request runs its own io_context on the calling thread, so concurrent calls share only
// the SSL contexts (read-only after construction), the verified-pair set and the pool of idle
// connections (each with its own lock, never held during network activity).
#include "net/beast_exchange_posix.h"

namespace vornet {
namespace {

using namespace beast_detail;

// Open connections kept for the next request to the same place: the game client is asked a
// dozen times a second during a game, and a TLS handshake costs far more than the request.
// A key holds everything that decided how the connection was judged (scheme, host, port, TLS
// mode, pinned roots, the name rule), so a connection is only ever reused under the rules it
// passed; every new connection gets the full handshake and pinned-root check. Connections
// through a proxy are never kept.
class ConnectionPool {
public:
    static constexpr std::size_t kMaxIdle = 8;
    static constexpr std::int64_t kMaxIdleMs = 15000;

    static std::string key(const HttpRequest& request) {
        std::string key = request.https ? "https|" : "http|";
        key += request.host + "|" + std::to_string(request.port) + "|" +
               std::to_string(static_cast<int>(request.tlsMode)) + "|" +
               (request.allowLoopbackNameMismatch ? "1" : "0");
        for (const std::string& root : request.pinnedRoots) {
            key += "|" + std::to_string(root.size()) + ":";
            key += root;
        }
        return key;
    }

    std::unique_ptr<Exchange> take(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        std::unique_ptr<Exchange> found;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since > std::chrono::milliseconds(kMaxIdleMs)) {
                it = idle_.erase(it);
            } else if (!found && it->key == key) {
                found = std::move(it->exchange);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    void put(std::string key, std::unique_ptr<Exchange> exchange) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() >= kMaxIdle) idle_.pop_front();
        idle_.push_back(Idle{std::move(key), std::move(exchange), std::chrono::steady_clock::now()});
    }

private:
    struct Idle {
        std::string key;
        std::unique_ptr<Exchange> exchange;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex_;
    std::deque<Idle> idle_;
};

class BeastClient final : public HttpClient {
public:
    explicit BeastClient(std::string userAgent)
        : userAgent_(std::move(userAgent)), system_(ssl::context::tls_client), custom_(ssl::context::tls_client) {
        for (ssl::context* context : {&system_, &custom_}) {
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
            context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        }
        system_.set_verify_mode(ssl::verify_peer);
        // Pinned and insecure modes judge the certificate after the handshake themselves.
        custom_.set_verify_mode(ssl::verify_none);
    }

    HttpResponse request(const HttpRequest& request) override {
        if (auto refused = checkRequestPolicy(request)) return failedResponse(*refused);
        if (auto refused = checkFirstContact(request)) return failedResponse(*refused);
        const bool keep = !proxyFor(request).has_value();
        const std::string key = keep ? ConnectionPool::key(request) : std::string();
        for (;;) {
            Prepared ready = prepare(request, key, keep);
            if (ready.answer) return std::move(*ready.answer);
            Outcome sent = sendOn(ready, request);
            if (sent.again) continue;
            if (sent.answer) return std::move(*sent.answer);
            Outcome done = finishOn(ready, request, key, keep, false);
            if (done.again) continue;
            return std::move(*done.answer);
        }
    }

    // Every request is sent (each on a connection of its own) before an answer is read: the
    // answers arrive while one is awaited, and are then read without waiting. One
    // that has to go again on another connection goes alone, after the others.
    std::vector<HttpResponse> requestAll(const std::vector<HttpRequest>& requests,
                                         const std::function<void(std::size_t, std::size_t)>& started) override {
        const std::size_t count = requests.size();
        // Each request starts here, its connection's set-up included, as request() starts with it.
        if (count > 0 && started) started(0, count);
        std::vector<HttpResponse> answers(count);
        std::vector<Prepared> ready(count);
        std::vector<std::string> keys(count);
        std::vector<char> keeps(count, 0), settled(count, 0), again(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const HttpRequest& request = requests[i];
            std::optional<TransportFailure> refused = checkRequestPolicy(request);
            if (!refused) refused = checkFirstContact(request);
            if (refused) {
                answers[i] = failedResponse(*refused);
                settled[i] = 1;
                continue;
            }
            keeps[i] = !proxyFor(request).has_value();
            if (keeps[i]) keys[i] = ConnectionPool::key(request);
            ready[i] = prepare(request, keys[i], keeps[i] != 0);
            if (ready[i].answer) {
                answers[i] = std::move(*ready[i].answer);
                settled[i] = 1;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (settled[i]) continue;
            Outcome sent = sendOn(ready[i], requests[i]);
            again[i] = sent.again ? 1 : 0;
            if (sent.answer) answers[i] = std::move(*sent.answer);
            if (sent.again || sent.answer) settled[i] = 1;
        }
        // The last request sent is awaited first: its answer is likely the last to come, and
        // the others are then read without waiting.
        bool first = true;
        for (std::size_t i = count; i-- > 0;) {
            if (settled[i]) continue;
            Outcome done = finishOn(ready[i], requests[i], keys[i], keeps[i] != 0, !first);
            first = false;
            again[i] = done.again ? 1 : 0;
            if (done.answer) answers[i] = std::move(*done.answer);
        }
        for (std::size_t i = 0; i < count; ++i)
            if (again[i]) answers[i] = request(requests[i]);
        return answers;
    }

    TransportResult<std::unique_ptr<WebSocketConnection>> connectWebSocket(const HttpRequest& request) override {
        if (auto refused = checkRequestPolicy(request)) return *refused;
        if (auto refused = checkFirstContact(request)) return *refused;
        auto exchange =
            std::make_unique<Exchange>(systemContextFor(request), custom_, userAgent_, request, ioContexts_);
        if (auto failed = exchange->open()) return rejected(request, failed->failure);
        auto message = exchange->makeRequest(request);
        const std::string key = base64Encode(randomBytes(16));
        message.set(http::field::upgrade, "websocket");
        message.set(http::field::connection, "Upgrade");
        message.set(http::field::sec_websocket_key, key);
        message.set(http::field::sec_websocket_version, "13");
        if (auto failed = exchange->write(message)) return failed->failure;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        if (auto failure = exchange->readHeader(parser)) return *failure;
        const int status = static_cast<int>(parser.get().result_int());
        if (status != 101 || parser.get()[http::field::sec_websocket_accept] != websocketAccept(key))
            return TransportFailure{"upgrade refused (HTTP " + std::to_string(status) + ")"};
        return makeWebSocket(std::move(exchange), request.timeoutMs);
    }

private:
    // A connection ready to carry a request, or the answer that ended the request before it
    // was sent.
    struct Prepared {
        std::unique_ptr<Exchange> exchange;
        bool reused = false;
        std::optional<HttpResponse> answer;
    };
    // What became of a request on its connection: its answer, or `again` when it may go again
    // on another connection because the server cannot have acted on it.
    struct Outcome {
        bool again = false;
        std::optional<HttpResponse> answer;
    };

    Prepared prepare(const HttpRequest& request, const std::string& key, bool keep) {
        for (;;) {
            Prepared ready;
            ready.exchange = keep ? pool_.take(key) : nullptr;
            ready.reused = ready.exchange != nullptr;
            if (ready.reused) {
                ready.exchange->reuseFor(request);
                // A kept connection the server has closed while it was idle: never write on it.
                if (ready.exchange->closedByPeer()) continue;
                return ready;
            }
            ready.exchange =
                std::make_unique<Exchange>(systemContextFor(request), custom_, userAgent_, request, ioContexts_);
            if (auto failed = ready.exchange->open()) {
                ready.exchange.reset();
                ready.answer = failed->proxyStatus != 0 ? proxyAnswer(*failed)
                                                        : failedResponse(rejected(request, failed->failure));
            }
            return ready;
        }
    }

    Outcome sendOn(Prepared& ready, const HttpRequest& request) {
        if (auto failed = ready.exchange->sendRequest(request)) {
            // Nothing left: the server cannot have seen the request, so it may go again.
            if (ready.reused && failed->written == 0) return Outcome{true, std::nullopt};
            return Outcome{false, failedResponse(failed->failure)};
        }
        return Outcome{};
    }

    // `likelyArrived`: the answer has probably come while another was awaited.
    Outcome finishOn(Prepared& ready, const HttpRequest& request, const std::string& key, bool keep,
                     bool likelyArrived) {
        ReadOutcome answer = ready.exchange->readResponse(request.method == "HEAD", likelyArrived);
        // Closed without a byte of answer: the server dropped the kept connection as the
        // request arrived, or handled it and failed to answer. Only a request that is safe
        // to repeat goes again; a POST the server may have acted on is one failed attempt.
        if (ready.reused && answer.silent && (request.method == "GET" || request.method == "HEAD"))
            return Outcome{true, std::nullopt};
        if (keep && answer.reusable) pool_.put(key, std::move(ready.exchange));
        return Outcome{false, std::move(answer.response)};
    }

    // A certificate rejected on a pair that had been proven makes the next call probe again.
    const TransportFailure& rejected(const HttpRequest& request, const TransportFailure& failure) {
        if (failure.tlsFailure && usesPinnedRoots(request)) verified_.remove(VerifiedPairs::key(request));
        return failure;
    }

    // A refusal of the tunnel, as the answer to the request.
    static HttpResponse proxyAnswer(const OpenFailure& failed) {
        HttpResponse response;
        response.status = failed.proxyStatus;
        return response;
    }

    std::optional<TransportFailure> checkFirstContact(const HttpRequest& request) {
        if (!usesPinnedRoots(request)) return std::nullopt;
        const std::string key = VerifiedPairs::key(request);
        if (verified_.contains(key)) return std::nullopt;
        HttpRequest probe = firstContactProbe(request);
        ProbeOutcome outcome;
        Exchange exchange(system_, custom_, userAgent_, probe, ioContexts_);
        if (auto failed = exchange.open()) {
            if (failed->proxyStatus == 0) outcome.probeFailure = failed->failure;
        } else {
            // The probe really is sent, as on every platform; its answer does not matter.
            auto message = exchange.makeRequest(probe);
            if (!exchange.write(message)) {
                http::response_parser<http::empty_body> parser;
                parser.skip(true);
                exchange.readHeader(parser);
            }
        }
        outcome.checked = exchange.pinCheck.checked;
        outcome.rejected = exchange.pinCheck.rejected;
        outcome.reason = exchange.pinCheck.reason;
        if (auto failure = firstContactFailure(outcome)) return failure;
        verified_.add(key);
        return std::nullopt;
    }

    std::string userAgent_;
    // The platform's roots are read when the first System-mode connection needs them: a
    // collector that only talks to pinned or plain loopback servers never holds them.
    ssl::context& systemContextFor(const HttpRequest& request) {
        if (request.https && request.tlsMode == TlsMode::System)
            std::call_once(systemTrustLoaded_, [this] { useSystemTrust(system_.native_handle()); });
        return system_;
    }

    ssl::context system_;
    std::once_flag systemTrustLoaded_;
    ssl::context custom_;
    VerifiedPairs verified_;
    IoContextPool ioContexts_;  // before pool_: the kept connections hand theirs back as they go
    ConnectionPool pool_;
};

}  // namespace

std::unique_ptr<HttpClient> createHttpClient(const std::string& userAgent) {
    return std::make_unique<BeastClient>(userAgent);
}

}  // namespace vornet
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
            std::unique_ptr<Exchange> exchange = keep ? pool_.take(key) : nullptr;
            const bool reused = exchange != nullptr;
            if (reused) {
                exchange->reuseFor(request);
            } else {
                exchange =
                    std::make_unique<Exchange>(systemContextFor(request), custom_, userAgent_, request, ioContexts_);
                if (auto failed = exchange->open()) {
                    if (failed->proxyStatus != 0) return proxyAnswer(*failed);
                    return failedResponse(rejected(request, failed->failure));
                }
            }
            // A kept connection the server has closed while it was idle: never write on it.
            if (reused && exchange->closedByPeer()) continue;
            auto message = exchange->makeRequest(request);
            if (auto failed = exchange->write(message)) {
                // Nothing left: the server cannot have seen the request, so it may go again.
                if (reused && failed->written == 0) continue;
                return failedResponse(failed->failure);
            }
            ReadOutcome answer = exchange->readResponse(request.method == "HEAD");
            // Closed without a byte of answer: the server dropped the kept connection as the
            // request arrived, or handled it and failed to answer. Only a request that is safe
            // to repeat goes again; a POST the server may have acted on is one failed attempt.
            if (reused && answer.silent && (request.method == "GET" || request.method == "HEAD")) continue;
            if (keep && answer.reusable) pool_.put(key, std::move(exchange));
            return std::move(answer.response);
        }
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
// The POSIX transport's exchange: one HTTP request and its answer over Boost.Asio/Beast and
// OpenSSL, the io_contexts it runs on, and the failure vocabulary of its steps. Shared by the
// client (requests, kept connections, the first-contact probe) and the WebSocket, which takes
// over an upgraded exchange. Internal to net/: only the transport's own units include it; Beast
// stays out of every portable header.
//
// Native failures that fit no row of the shared vocabulary become
// "transport error " + error category name + ":" + the unsigned value of the code
// (for example "transport error asio.ssl:167772454"); they are never tlsFailure.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "net/http_client.h"
#include "net/http_policy.h"
#include "net/openssl_chain_posix.h"
#include "net/proxy_env_posix.h"
#include "net/websocket_frame.h"

namespace vornet::beast_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::size_t kReadRoom = 16384;

enum class Phase { Resolve, Connect, Handshake, Write, Read };

inline bool isCleanEnd(const error_code& ec) {
    return ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
}

inline std::string otherError(const error_code& ec) {
    return "transport error " + std::string(ec.category().name()) + ":" +
           std::to_string(static_cast<unsigned>(ec.value()));
}

inline TransportFailure describe(const error_code& ec, Phase phase) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return {kErrTimedOut};
    if (ec == asio::error::operation_aborted) return {kErrCancelled};
    switch (phase) {
        case Phase::Resolve:
            return {kErrNotResolved};
        case Phase::Connect:
            return {kErrRefused};
        case Phase::Handshake:
            if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated)
                return {kErrTlsValidation, true};
            [[fallthrough]];
        case Phase::Write:
        case Phase::Read:
            if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                ec == asio::error::connection_aborted || isCleanEnd(ec))
                return {kErrReset};
            return {otherError(ec)};
    }
    return {otherError(ec)};
}

inline bool isLoopbackAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

inline bool isIpLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The endpoint of a host that is an IP address and a port in decimal; nothing for a name.
inline std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(number));
}

inline std::string hostHeader(const HttpRequest& request) {
    std::string host = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
    return host + ":" + std::to_string(static_cast<std::uint16_t>(request.port));
}

// An exchange may outlive the caller's request (a WebSocket keeps it): it keeps its own copy,
// without the body, which only makeRequest needs.
inline HttpRequest withoutBody(const HttpRequest& request) {
    HttpRequest copy = connectionOf(request);
    copy.method = request.method;
    return copy;
}

// Why an exchange could not open. A proxy that refuses the tunnel is no transport failure: its
// answer stands as the answer to the request, as the platform stack on Windows reports it.
struct OpenFailure {
    TransportFailure failure;      // its text is empty when the proxy answered
    std::int32_t proxyStatus = 0;  // the proxy's refusal, when not 0
};

// A failed write, with how many bytes of the request had left before it.
struct WriteFailure {
    TransportFailure failure;
    std::size_t written = 0;
};

// What one read of an answer found besides the answer itself.
struct ReadOutcome {
    HttpResponse response;
    bool reusable = false;  // complete, delimited by its length, and the server keeps the connection
    bool silent = false;    // the connection ended before a byte of the answer
};

// io_contexts of finished exchanges, kept for the next ones. Making one costs an epoll instance,
// an eventfd and a timerfd, all closed again with it: as much as the refused connection attempt
// of the in-game port's probe that runs every 2 s without a game.
class IoContextPool {
public:
    std::unique_ptr<asio::io_context> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<asio::io_context> io = std::move(spare_.back());
                spare_.pop_back();
                return io;
            }
        }
        return std::make_unique<asio::io_context>();
    }

    void put(std::unique_ptr<asio::io_context> io) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(io));
    }

private:
    static constexpr std::size_t kMaxSpare = 4;
    std::mutex mutex_;
    std::vector<std::unique_ptr<asio::io_context>> spare_;
};

// One connection with its own io_context: resolve, connect (maybe through a proxy tunnel), TLS
// handshake and the certificate checks, then one exchange. Each step is bounded by timeoutMs.
class Exchange {
public:
    Exchange(ssl::context& systemContext, ssl::context& customContext, const std::string& userAgent,
             const HttpRequest& request, IoContextPool& ioPool)
        : systemContext_(systemContext),
          customContext_(customContext),
          userAgent_(userAgent),
          request_(withoutBody(request)),
          ioPool_(ioPool),
          io_(ioPool.take()),
          tcp_(std::make_unique<beast::tcp_stream>(*io_)) {
        // Reads take what room the buffer has (512 bytes when it starts empty): room for a
        // whole TLS record reads an answer in a few steps instead of one per 512 bytes.
        buffer_.reserve(kReadRoom);
        startDeadline();
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Every operation of a request runs to its end inside run(), so once the streams are gone
    // nothing refers to the io_context any more and the next exchange may have it. One that
    // started a resolver (whose thread it keeps) or served a WebSocket is not handed on.
    ~Exchange() {
        tls_.reset();
        tcp_.reset();
        if (reusableIo_) ioPool_.put(std::move(io_));
    }

    PinCheck pinCheck;

    // The next request on this open connection: its time limits apply from now on.
    void reuseFor(const HttpRequest& request) {
        request_.timeoutMs = request.timeoutMs;
        startDeadline();
    }

    // True when the server closed this idle connection (or sent something unasked, which no
    // answer can explain): it must not carry a request. Looked at without blocking.
    bool closedByPeer() {
        pollfd watch{};
        watch.fd = lowest().socket().native_handle();
        watch.events = POLLIN | POLLRDHUP;
        if (::poll(&watch, 1, 0) < 0) return true;
        return watch.revents != 0;
    }

    // Everything up to the point where request bytes may leave.
    std::optional<OpenFailure> open() {
        auto proxy = proxyFor(request_);
        const std::string host = proxy ? proxy->host : request_.host;
        const std::string port = proxy ? proxy->port : std::to_string(static_cast<std::uint16_t>(request_.port));
        std::vector<tcp::endpoint> endpoints;
        if (auto literal = literalEndpoint(host, port)) {
            // An address needs no resolver (whose private thread would start and end with
            // every connection).
            endpoints.push_back(*literal);
        } else {
            reusableIo_ = false;
            tcp::resolver resolver(*io_);
            asio::steady_timer timer(*io_);
            error_code resolveError;
            bool timedOut = false;
            resolver.async_resolve(host, port, [&](const error_code& ec, tcp::resolver::results_type results) {
                resolveError = ec;
                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                timer.cancel();
            });
            timer.expires_after(timeout());
            timer.async_wait([&](const error_code& ec) {
                if (!ec) {
                    timedOut = true;
                    resolver.cancel();
                }
            });
            run();
            if (timedOut) return OpenFailure{{kErrTimedOut}};
            if (resolveError) return OpenFailure{describe(resolveError, Phase::Resolve)};
        }
        std::vector<tcp::endpoint> targets;
        for (const auto& endpoint : endpoints) {
            // Plain HTTP is allowed to loopback only, and "localhost" is a name like any other:
            // only the addresses it resolves to decide where the request goes.
            if (!request_.https && !proxy && !isLoopbackAddress(endpoint.address())) continue;
            targets.push_back(endpoint);
        }
        if (targets.empty() && !request_.https && !proxy) return OpenFailure{{kErrPlainNotLoopback}};

        if (error_code ec = connect(targets)) return OpenFailure{describe(ec, Phase::Connect)};
        if (proxy) {
            if (auto failed = tunnel()) return failed;
        }
        if (!request_.https) return std::nullopt;
        if (auto failure = handshake()) return OpenFailure{std::move(*failure)};
        return std::nullopt;
    }

    std::optional<WriteFailure> write(http::request<http::string_body>& message) {
        error_code ec;
        std::size_t written = 0;
        lowest().expires_after(timeout());
        withStream([&](auto& stream) {
            http::async_write(stream, message, [&](const error_code& e, std::size_t n) {
                ec = e;
                written = n;
            });
        });
        run();
        if (ec) return WriteFailure{describe(ec, Phase::Write), written};
        return std::nullopt;
    }

    http::request<http::string_body> makeRequest(const HttpRequest& request) const {
        http::request<http::string_body> message;
        message.method_string(request.method);
        message.target(request.path);
        message.version(11);
        bool hasAgent = false;
        for (const auto& header : request.headers)
            if (asciiLower(header.first) == "user-agent") hasAgent = true;
        message.set(http::field::host, hostHeader(request));
        if (!hasAgent && !userAgent_.empty()) message.set(http::field::user_agent, userAgent_);
        for (const auto& [name, value] : request.headers) message.insert(name, value);
        if (!request.body.empty()) {
            message.body() = request.body;
            message.prepare_payload();
        }
        return message;
    }

    // The status line and headers only (the first-contact probe and the WebSocket upgrade).
    std::optional<TransportFailure> readHeader(http::response_parser<http::empty_body>& parser) {
        error_code ec;
        lowest().expires_after(timeout());
        withStream([&](auto& stream) {
            http::async_read_header(stream, buffer_, parser, [&](const error_code& e, std::size_t) { ec = e; });
        });
        run();
        if (ec) return describe(ec, Phase::Read);
        return std::nullopt;
    }

    // Interim answers (1xx other than 101) are skipped: the final answer follows them.
    ReadOutcome readResponse(bool headRequest) {
        ReadOutcome outcome;
        std::optional<http::response_parser<http::string_body>> reader;
        error_code ec;
        bool first = true;
        for (;;) {
            reader.emplace();
            reader->body_limit(kMaxResponseBytes);
            if (headRequest) reader->skip(true);
            lowest().expires_after(timeout());
            withStream([&](auto& stream) {
                http::async_read_header(stream, buffer_, *reader, [&](const error_code& e, std::size_t) { ec = e; });
            });
            run();
            if (ec == http::error::body_limit) return ReadOutcome{failedResponse(kErrTooLarge)};
            if (ec) {
                outcome.response = failedResponse(describe(ec, Phase::Read));
                outcome.silent = first && !reader->got_some() && buffer_.size() == 0 &&
                                 (isCleanEnd(ec) || ec == asio::error::connection_reset);
                return outcome;
            }
            first = false;
            const unsigned status = reader->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;
        }
        auto& parser = *reader;
        std::optional<std::uint64_t> expected;
        bool endedByClose = false;
        if (parser.content_length()) expected = *parser.content_length();
        while (!parser.is_done()) {
            lowest().expires_after(timeout());
            withStream([&](auto& stream) {
                http::async_read_some(stream, buffer_, parser, [&](const error_code& e, std::size_t) { ec = e; });
            });
            run();
            if (ec == http::error::body_limit) return ReadOutcome{failedResponse(kErrTooLarge)};
            if (!ec) continue;
            const std::size_t got = parser.get().body().size();
            if (isCleanEnd(ec)) {
                if (expected && got < *expected) return ReadOutcome{failedResponse(kErrTruncated)};
                if (!expected && parser.chunked()) return ReadOutcome{failedResponse(kErrTruncated)};
                endedByClose = true;
                break;
            }
            // Only an answer whose declared length has fully arrived survives a failed read;
            // without a length, a failure (even before the first body byte) is a broken answer.
            if (!expected || got < *expected)
                return ReadOutcome{failedResponse(truncatedError(describe(ec, Phase::Read).error))};
            break;
        }
        if (parser.get().body().size() > kMaxResponseBytes) return ReadOutcome{failedResponse(kErrTooLarge)};
        outcome.reusable = parser.is_done() && !endedByClose && parser.get().keep_alive() && buffer_.size() == 0;
        outcome.response.status = static_cast<std::int32_t>(parser.get().result_int());
        outcome.response.body = std::move(parser.get().body());
        return outcome;
    }

    // Hands the open connection over to a WebSocket together with any bytes already read.
    asio::io_context& io() { return *io_; }
    void keepIoToItself() { reusableIo_ = false; }
    beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *tcp_; }
    std::string takeBuffered() {
        std::string rest = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return rest;
    }
    template <class F>
    void withStream(F&& f) {
        if (tls_)
            f(*tls_);
        else
            f(*tcp_);
    }
    void run() {
        io_->restart();
        io_->run();
    }
    // Each step is bounded by timeoutMs, and the whole request by twice that: a server that
    // sends a byte just often enough to keep each read alive must not hold the caller for ever.
    std::chrono::milliseconds timeout() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        const std::chrono::milliseconds step(request_.timeoutMs);
        if (left < std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
        return std::min(step, left);
    }

private:
    void startDeadline() {
        deadline_ = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(request_.timeoutMs);
    }

    // Connects to the first of `targets` that accepts, in order, all within one timeout(); the
    // last failure when none does. A plain non-blocking connect and poll on the calling thread
    // rather than asio's connect operation: the in-game port's probe, refused every 2 s without
    // a game, then costs five system calls instead of eleven (no epoll registration, no timer).
    // The connected socket is handed to the stream, whose operations take it from there.
    error_code connect(const std::vector<tcp::endpoint>& targets) {
        const auto until = std::chrono::steady_clock::now() + timeout();
        error_code last = asio::error::not_found;
        for (const auto& target : targets) {
            const int fd =
                ::socket(target.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd < 0) {
                last = error_code(errno, asio::error::get_system_category());
                continue;
            }
            int result = ::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0 ? 0 : errno;
            if (result == EINPROGRESS || result == EINTR) result = awaitConnected(fd, until);
            if (result == 0) {
                error_code ec;
                tcp_->socket().assign(target.protocol(), fd, ec);
                if (!ec) return {};
                ::close(fd);
                return ec;
            }
            ::close(fd);
            if (result == ETIMEDOUT && std::chrono::steady_clock::now() >= until) return asio::error::timed_out;
            last = error_code(result, asio::error::get_system_category());
        }
        return last;
    }

    // The outcome of a connect in progress: 0 once connected, else its error (ETIMEDOUT when
    // `until` passes first).
    static int awaitConnected(int fd, std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd watch{};
            watch.fd = fd;
            watch.events = POLLOUT;
            const int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return errno;
            if (ready == 0) continue;  // the time left is looked at again
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
            return error;
        }
    }

    std::optional<OpenFailure> tunnel() {
        http::request<http::empty_body> connect;
        connect.method(http::verb::connect);
        connect.target(hostHeader(request_));
        connect.version(11);
        connect.set(http::field::host, hostHeader(request_));
        if (!userAgent_.empty()) connect.set(http::field::user_agent, userAgent_);
        error_code ec;
        tcp_->expires_after(timeout());
        http::async_write(*tcp_, connect, [&](const error_code& e, std::size_t) { ec = e; });
        run();
        if (ec) return OpenFailure{describe(ec, Phase::Write)};
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body whatever its headers say
        tcp_->expires_after(timeout());
        http::async_read(*tcp_, buffer_, parser, [&](const error_code& e, std::size_t) { ec = e; });
        run();
        if (ec) return OpenFailure{describe(ec, Phase::Read)};
        const int status = static_cast<int>(parser.get().result_int());
        if (status / 100 != 2) return OpenFailure{{}, status};
        // Whatever came after the proxy's answer did not come from the server through TLS: left
        // in the buffer, it would be read as the server's answer after the handshake.
        if (buffer_.size() != 0) return OpenFailure{{otherError(make_error_code(http::error::unexpected_body))}};
        return std::nullopt;
    }

    std::optional<TransportFailure> handshake() {
        const bool system = request_.tlsMode == TlsMode::System;
        tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*tcp_),
                                                                      system ? systemContext_ : customContext_);
        SSL* ssl = tls_->native_handle();
        if (!isIpLiteral(request_.host)) SSL_set_tlsext_host_name(ssl, request_.host.c_str());
        if (system) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (isIpLiteral(request_.host))
                X509_VERIFY_PARAM_set1_ip_asc(param, request_.host.c_str());
            else
                X509_VERIFY_PARAM_set1_host(param, request_.host.c_str(), request_.host.size());
        }
        error_code ec;
        lowest().expires_after(timeout());
        tls_->async_handshake(ssl::stream_base::client, [&](const error_code& e) { ec = e; });
        run();
        if (ec) return describe(ec, Phase::Handshake);
        if (request_.tlsMode != TlsMode::PinnedRoots) return std::nullopt;
        // The platform's share of the judgement: the host name, unless a loopback mismatch is
        // allowed. The pinned root then decides the rest; both before any request byte leaves.
        if (checksHostName(request_) && !hostNameMatches(ssl, request_.host, isIpLiteral(request_.host)))
            return TransportFailure{kErrTlsValidation, true};
        pinCheck = checkPinnedRoot(ssl, request_);
        if (pinCheck.rejected) return TransportFailure{kErrRejectedPrefix + pinCheck.reason, true};
        return std::nullopt;
    }

    ssl::context& systemContext_;
    ssl::context& customContext_;
    const std::string& userAgent_;  // the client's, which outlives every exchange
    HttpRequest request_;
    IoContextPool& ioPool_;
    bool reusableIo_ = true;
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<beast::tcp_stream> tcp_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
    beast::flat_buffer buffer_;
    std::chrono::steady_clock::time_point deadline_;

    friend class BeastWebSocket;
};

// The WebSocket handshake's Sec-WebSocket-Accept for `key`, and random bytes for keys and
// frame masks.
std::string websocketAccept(const std::string& key);
std::string randomBytes(std::size_t count);
// A WebSocket over the upgraded `exchange`, which it takes over with its io_context.
std::unique_ptr<WebSocketConnection> makeWebSocket(std::unique_ptr<Exchange> exchange, std::uint32_t timeoutMs);

}  // namespace vornet::beast_detail

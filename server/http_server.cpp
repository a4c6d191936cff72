#include "server/http_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/protocol.h"

namespace vornet::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

namespace {

// What stop() needs of one connection; lives on its coroutine's frame and is touched only on
// the I/O thread.
struct Connection {
    std::function<void()> close;
    bool busy = false;  // a request has arrived and is not yet answered
};

class ServerImpl final : public HttpServer {
public:
    ServerImpl(const ServerSettings& settings, Handler handler)
        : settings_(settings), handler_(std::move(handler)), pool_(static_cast<std::size_t>(settings.handlerThreads)) {}

    ~ServerImpl() override { stop(5000); }

    bool open(std::string& error) {
        beast::error_code ec;
        tls_ = !settings_.certFile.empty();
        if (tls_) {
            sslContext_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            sslContext_.use_certificate_chain_file(settings_.certFile, ec);
            if (ec) {
                error = "cannot load the certificate " + settings_.certFile + ": " + ec.message();
                return false;
            }
            sslContext_.use_private_key_file(settings_.keyFile, ssl::context::pem, ec);
            if (ec || SSL_CTX_check_private_key(sslContext_.native_handle()) != 1) {
                error = "cannot load the key " + settings_.keyFile + " (or it does not match the certificate)";
                return false;
            }
        }
        auto address = net::ip::make_address(settings_.host, ec);
        if (ec) {
            error = "bad listen address " + settings_.host;
            return false;
        }
        tcp::endpoint endpoint(address, settings_.port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) + ": " + ec.message();
            return false;
        }
        port_ = acceptor_.local_endpoint().port();
        net::co_spawn(ioc_, acceptLoop(), net::detached);
        thread_ = std::thread([this] { ioc_.run(); });
        return true;
    }

    std::uint16_t port() const override { return port_; }

    void stop(int graceMs) override {
        std::lock_guard lock(stopMutex_);
        if (stopped_) return;
        stopped_ = true;
        net::post(ioc_, [this] {
            stopping_ = true;
            beast::error_code ec;
            acceptor_.close(ec);
            // A connection waiting for its next request is closed; one whose request has
            // arrived is answered first (its answer says Connection: close).
            for (Connection* c : connections_)
                if (!c->busy) c->close();
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        while (open_.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
        pool_.join();
    }

private:
    net::awaitable<void> acceptLoop() {
        for (;;) {
            tcp::socket socket(ioc_);
            beast::error_code ec;
            co_await acceptor_.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
            if (ec) {
                if (!acceptor_.is_open() || stopping_) co_return;
                continue;
            }
            if (open_.load() >= settings_.maxConnections) {
                socket.close(ec);  // over the limit: the client sees the connection closed and retries
                continue;
            }
            ++open_;
            if (tls_) {
                net::co_spawn(ioc_, serveTls(std::move(socket)), net::detached);
            } else {
                net::co_spawn(ioc_, servePlain(std::move(socket)), net::detached);
            }
        }
    }

    // Registers the connection for stop() and counts it as closed when it ends.
    class Registration {
    public:
        Registration(ServerImpl& server, Connection& connection) : server_(server), connection_(connection) {
            server_.connections_.insert(&connection_);
        }
        ~Registration() {
            server_.connections_.erase(&connection_);
            --server_.open_;
        }

    private:
        ServerImpl& server_;
        Connection& connection_;
    };

    net::awaitable<void> servePlain(tcp::socket socket) {
        std::string peer = peerOf(socket);
        beast::tcp_stream stream(std::move(socket));
        Connection connection;
        connection.close = [&stream] { stream.close(); };
        Registration registration(*this, connection);
        co_await serve(stream, peer, connection);
        stream.close();
    }

    net::awaitable<void> serveTls(tcp::socket socket) {
        std::string peer = peerOf(socket);
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), sslContext_);
        Connection connection;
        connection.close = [&stream] { beast::get_lowest_layer(stream).close(); };
        Registration registration(*this, connection);
        beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(settings_.requestTimeoutMs));
        beast::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
        if (!ec) co_await serve(stream, peer, connection);
        beast::get_lowest_layer(stream).close();
    }

    static std::string_view targetOf(const http::request_parser<http::string_body>& parser) {
        auto target = parser.get().target();
        return {target.data(), target.size()};
    }

    static std::string peerOf(const tcp::socket& socket) {
        beast::error_code ec;
        tcp::endpoint remote = socket.remote_endpoint(ec);
        return ec ? std::string() : remote.address().to_string();
    }

    template <class Stream>
    net::awaitable<void> serve(Stream& stream, const std::string& peer, Connection& connection) {
        beast::flat_buffer buffer;
        const auto timeout = std::chrono::milliseconds(settings_.requestTimeoutMs);
        for (;;) {
            if (stopping_) co_return;
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
            parser.body_limit(settings_.maxBodyBytes);
            beast::error_code ec;
            // One deadline for the wait and the header, another for the body: a client that
            // sends slowly is cut off either way.
            beast::get_lowest_layer(stream).expires_after(timeout);
            co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
            if (ec) {
                // The parser already refuses a declared Content-Length above the body limit.
                if (ec == http::error::body_limit || ec == http::error::header_limit) {
                    // Named, not a temporary: GCC 12 may destroy a temporary of a co_await
                    // expression twice.
                    const Reply refusal = ec == http::error::body_limit
                                              ? Reply{413, errorJson("payload_too_large"), {}}
                                              : Reply{431, errorJson("headers_too_large"), {}};
                    if (settings_.refused) settings_.refused(refusal.status, targetOf(parser));
                    co_await refuse(stream, 11, refusal);
                }
                co_return;
            }
            connection.busy = true;
            const Reply tooLarge{413, errorJson("payload_too_large"), {}};
            const unsigned version = parser.get().version();
            if (auto length = parser.content_length(); length && *length > settings_.maxBodyBytes) {
                if (settings_.refused) settings_.refused(413, targetOf(parser));
                co_await refuse(stream, version, tooLarge);
                co_return;
            }
            beast::get_lowest_layer(stream).expires_after(timeout);
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                // Some clients wait for this before sending a large body.
                http::response<http::empty_body> proceed{http::status::continue_, version};
                co_await http::async_write(stream, proceed, net::redirect_error(net::use_awaitable, ec));
                if (ec) co_return;
            }
            co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
            if (ec == http::error::body_limit) {
                if (settings_.refused) settings_.refused(413, targetOf(parser));
                co_await refuse(stream, version, tooLarge);
                co_return;
            }
            if (ec) co_return;
            http::request<http::string_body>& req = parser.get();
            Request in;
            in.method = std::string(req.method_string());
            std::string target(req.target());
            in.path = target.substr(0, target.find('?'));
            for (const auto& field : req) {
                std::string name(field.name_string());
                for (char& c : name)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                in.headers.emplace_back(std::move(name), std::string(field.value()));
            }
            in.body = std::move(req.body());
            in.peer = peer;
            Reply reply;
            try {
                // The handler may wait for a commit: it runs on the pool, never on this thread.
                auto run = [this, &in]() -> net::awaitable<Reply> { co_return handler_(in); };
                reply = co_await net::co_spawn(pool_, std::move(run), net::use_awaitable);
            } catch (const std::exception&) {
                reply = Reply{500, errorJson("internal_error"), {}};
            }
            bool keepAlive = req.keep_alive() && !stopping_;
            bool written = co_await write(stream, req.version(), reply, keepAlive);
            connection.busy = false;
            if (!written || !keepAlive) co_return;
        }
    }

    // Answers a request whose rest is not read, then reads and discards what the client still
    // sends (up to a bound) before the connection closes. Closing with unread bytes would
    // reset the connection, and the client, still writing, might never see the answer: a
    // collector that gets no 413 cannot split its batch.
    template <class Stream>
    net::awaitable<void> refuse(Stream& stream, unsigned version, const Reply& reply) {
        if (!co_await write(stream, version, reply, false)) co_return;
        constexpr std::size_t kDrainLimit = 64u << 20;
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        std::vector<char> chunk(65536);
        std::size_t total = 0;
        beast::error_code ec;
        while (total <= kDrainLimit) {
            std::size_t n =
                co_await stream.async_read_some(net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
            if (ec) break;
            total += n;
        }
    }

    template <class Stream>
    net::awaitable<bool> write(Stream& stream, unsigned version, const Reply& reply, bool keepAlive) {
        http::response<http::string_body> res;
        res.version(version);
        res.result(static_cast<unsigned>(reply.status));
        res.set(http::field::server, "parlow-aggregator");
        bool typed = false;
        for (const auto& [name, value] : reply.headers) {
            res.set(name, value);
            typed = typed || name == "Content-Type";
        }
        if (!typed) res.set(http::field::content_type, "application/json");
        res.keep_alive(keepAlive);
        res.body() = reply.body;
        res.prepare_payload();
        beast::error_code ec;
        beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(settings_.requestTimeoutMs));
        co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
        // end_of_stream is how Beast says "written; now close", for an answer without keep-alive.
        co_return !ec || ec == http::error::end_of_stream;
    }

    ServerSettings settings_;
    Handler handler_;
    bool tls_ = false;
    std::uint16_t port_ = 0;
    // Declared before the io_context: destroying it destroys the coroutine frames left, whose
    // registrations still reach these.
    std::atomic<std::size_t> open_{0};
    std::set<Connection*> connections_;  // I/O thread only
    bool stopping_ = false;              // I/O thread only
    std::mutex stopMutex_;
    bool stopped_ = false;  // guarded by stopMutex_
    // The io_context goes before the TLS context, and its destruction frees the frames that
    // still hold streams.
    ssl::context sslContext_{ssl::context::tls_server};
    net::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
    net::thread_pool pool_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<HttpServer> HttpServer::start(const ServerSettings& settings, Handler handler, std::string& error) {
    auto server = std::make_unique<ServerImpl>(settings, std::move(handler));
    if (!server->open(error)) return nullptr;
    return server;
}

}  // namespace vornet::server

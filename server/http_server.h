// The aggregator's HTTP/1.1 server, plain or TLS, with limits on sizes, time and connections.
// Beast and Asio stay inside http_server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornet::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;  // the target without its query
    Headers headers;   // names in lower case
    std::string body;
    std::string peer;  // the remote address

    // Value of the first header with this (lower-case) name, or empty.
    std::string header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    Headers headers;  // Content-Type is application/json unless given here
};

struct ServerSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string certFile;    // PEM chain; empty: plain HTTP
    std::string keyFile;
    std::size_t maxBodyBytes = 8u << 20;  // larger bodies are answered 413 unread
    std::size_t maxHeaderBytes = 16384;
    int requestTimeoutMs = 30000;  // to receive one whole request, and to wait for the next one
    int handlerThreads = 4;
    std::size_t maxConnections = 512;
    // Told of each request the server answers itself without the handler (413 for a body over
    // the limit, 431 for headers over it), with its target as far as it was read. Runs on the
    // I/O thread: it must be quick and must not block.
    std::function<void(int status, std::string_view target)> refused;
};

using Handler = std::function<Reply(const Request&)>;

// Handlers run on a pool of `handlerThreads` threads, several at once.
class HttpServer {
public:
    static std::unique_ptr<HttpServer> start(const ServerSettings& settings, Handler handler, std::string& error);
    virtual ~HttpServer() = default;
    virtual std::uint16_t port() const = 0;
    // Stops accepting, closes idle connections, lets requests being handled finish and their
    // answers go out (for at most `graceMs`), then ends every thread. Idempotent; the
    // destructor calls it too.
    virtual void stop(int graceMs = 15000) = 0;
};

}  // namespace vornet::server

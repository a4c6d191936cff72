// The aggregator's endpoints: enrollment with invite codes, ingest of batch envelopes with
// their acknowledgement, and a health check. Independent of the transport: it turns a Request
// into a Reply using the Storage.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/http_server.h"
#include "server/metrics.h"
#include "server/operator_console.h"
#include "server/storage.h"

namespace vornet::server {

struct ServiceSettings {
    std::string pathPrefix;  // "" or "/api": endpoints at PREFIX/v1/...
    std::size_t maxDecodedBytes = 64u << 20;
    bool trustProxy = false;  // take the client address from X-Forwarded-For
    int enrollFailureLimit = 10;
    std::int64_t enrollWindowMs = 60000;
    bool log = true;  // one line per request on standard error
    // Empty: no operator page (404), and /metrics answers everyone. Otherwise the page, its
    // data and /metrics answer only the holder of this token.
    std::string adminToken;
    bool secureCookies = false;  // served over HTTPS: the session cookie is sent only over it
};

using Clock = std::function<std::int64_t()>;

class Service {
public:
    // `wallClock` gives Unix milliseconds, `steadyClock` a monotonic millisecond count.
    Service(Storage& storage, ServiceSettings settings, Clock wallClock, Clock steadyClock);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Safe to call from several threads at once.
    Reply handle(const Request& request);
    // Counts a request the transport answered itself (413, 431) before it reached handle().
    void refusedByTransport(int status, std::string_view path);

private:
    Route routeOf(const std::string& path) const;
    Reply dispatch(Route route, const Request& request);
    Reply health(const Request& request);
    Reply metricsText(const Request& request);
    Reply operatorRoute(Route route, const Request& request);
    Reply signIn(const Request& request);
    bool secureRequest(const Request& request) const;
    Reply enroll(const Request& request);
    Reply ingest(const Request& request);
    std::string clientAddress(const Request& request) const;
    // Failed enrollments and sign-ins by address. Seconds until `address` may try again, or
    // 0 when it may now.
    std::int64_t enrollBlockedFor(const std::string& address);
    void enrollFailed(const std::string& address);
    void log(const Request& request, int status, const std::string& detail) const;

    Storage& storage_;
    ServiceSettings settings_;
    Metrics metrics_;
    std::unique_ptr<OperatorConsole> console_;  // only with an admin token
    Clock wallClock_;
    Clock steadyClock_;

    std::mutex failuresMutex_;
    std::map<std::string, std::deque<std::int64_t>> failures_;  // address -> steady times, oldest first
};

}  // namespace vornet::server

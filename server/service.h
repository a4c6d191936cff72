// The aggregator's endpoints: enrollment with invite codes, ingest of batch envelopes with
// their acknowledgement, and a health check. Independent of the transport: it turns a Request
// into a Reply using the Storage.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "server/http_server.h"
#include "server/storage.h"

namespace vornet::server {

struct ServiceSettings {
    std::string pathPrefix;  // "" or "/api": endpoints at PREFIX/v1/...
    std::size_t maxDecodedBytes = 64u << 20;
    bool trustProxy = false;  // take the client address from X-Forwarded-For
    int enrollFailureLimit = 10;
    std::int64_t enrollWindowMs = 60000;
    bool log = true;  // one line per request on standard error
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

private:
    Reply enroll(const Request& request);
    Reply ingest(const Request& request);
    std::string clientAddress(const Request& request) const;
    // Seconds until `address` may try again, or 0 when it may now.
    std::int64_t enrollBlockedFor(const std::string& address);
    void enrollFailed(const std::string& address);
    void log(const Request& request, int status, const std::string& detail) const;

    Storage& storage_;
    ServiceSettings settings_;
    Clock wallClock_;
    Clock steadyClock_;

    std::mutex failuresMutex_;
    std::map<std::string, std::deque<std::int64_t>> failures_;  // address -> steady times, oldest first
};

}  // namespace vornet::server

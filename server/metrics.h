// The aggregator's counters since its process started, written in the Prometheus text
// exposition format (version 0.0.4) for GET /metrics. Every operation is safe from several
// threads at once; counting is lock-free except for the requests by route and status, which
// take one short lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vornet::server {

// The fixed routes requests are counted under: a label never holds a path as received, so
// a client cannot make the number of series grow.
enum class Route {
    Enroll,
    Ingest,
    Health,
    Metrics,
    OperatorPage,   // GET /, the login form and POST /login, /logout
    OperatorData,   // the operator page's JSON
    OperatorAsset,  // its script and style sheet
    Other,          // anything else (404)
};

// The label value of a route.
const char* routeName(Route route);

class Metrics {
public:
    // Upper bounds of the acknowledgement latency buckets, in seconds (+Inf comes after).
    static constexpr std::array<double, 12> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10,  30};

    Metrics() = default;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // One answered request.
    void request(Route route, int status);
    // An ingest body as received, and what it decoded to (the same size when not compressed).
    void ingestBody(std::uint64_t bodyBytes);
    void ingestDecoded(std::uint64_t decodedBytes);
    // A committed batch: its observations by outcome, and the sequences it reported dropped.
    void batchStored(std::uint64_t stored, std::uint64_t duplicates, std::uint64_t rejected,
                     std::uint64_t droppedSequences);
    // The time from handing an ingest request to the handler until its acknowledgement was
    // ready (after the commit).
    void acknowledged(std::int64_t microseconds);
    // An operation on the database that failed.
    void databaseError();

    // Every metric as exposition text, with HELP and TYPE lines.
    std::string text() const;

private:
    mutable std::mutex requestsMutex_;
    std::map<std::pair<Route, int>, std::uint64_t> requests_;  // guarded by requestsMutex_

    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> duplicates_{0};
    std::atomic<std::uint64_t> rejected_{0};
    std::atomic<std::uint64_t> droppedSequences_{0};
    std::atomic<std::uint64_t> bodyBytes_{0};
    std::atomic<std::uint64_t> decodedBytes_{0};
    std::atomic<std::uint64_t> databaseErrors_{0};
    // One slot per bound and one for +Inf, not cumulative (the text adds them up).
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> latency_{};
    std::atomic<std::uint64_t> latencyMicros_{0};
};

}  // namespace vornet::server

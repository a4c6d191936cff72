/*
 * Keeps the aggregator's process-wide counters and writes them as Prometheus exposition text. The
 * recording methods bump atomics with relaxed ordering, except request counts, which sit in a map
 * keyed by route and status under a mutex. text() reads everything once per call and writes a HELP
 * and TYPE header for each metric, one labelled line per route and status pair, the plain
 * counters, and a histogram whose buckets it accumulates from non-cumulative slots. The loads are
 * separate and relaxed, so one scrape may mix values read at slightly different moments while
 * writers run.
 */
#include "server/metrics.h"

#include <cstdio>

namespace vornet::server {
namespace {

// Each counter only needs its own increments to be atomic; no other memory is published through
// them, so no ordering is required.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Writes the two comment lines a scraper expects before a metric's samples: HELP with its
// description, then TYPE.
void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// An unlabelled counter is its header followed by one sample line, e.g.
// "parlow_observations_stored_total 42".
void counter(std::string& out, const char* name, const char* help, std::uint64_t value) {
    header(out, name, "counter", help);
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// A bound as Prometheus clients write it: shortest form, "+Inf" for the last bucket.
std::string bound(double seconds) {
    // %g drops trailing zeros, so 0.005 prints "0.005", 1 prints "1" and 2.5 prints "2.5"; 32
    // bytes is ample for any of the bounds.
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

// Route::Other and any value outside the listed cases fall through to "other".
const char* routeName(Route route) {
    switch (route) {
        case Route::Enroll:
            return "enroll";
        case Route::Ingest:
            return "ingest";
        case Route::Health:
            return "healthz";
        case Route::Metrics:
            return "metrics";
        case Route::OperatorPage:
            return "operator_page";
        case Route::OperatorData:
            return "operator_data";
        case Route::OperatorAsset:
            return "operator_asset";
        case Route::Other:
            break;
    }
    return "other";
}

void Metrics::request(Route route, int status) {
    // The first request of a route and status adds a new key, which starts at zero before the
    // increment; inserting into the map is why this takes the mutex instead of an atomic.
    std::lock_guard lock(requestsMutex_);
    ++requests_[{route, status}];
}

void Metrics::ingestBody(std::uint64_t bodyBytes) {
    bodyBytes_.fetch_add(bodyBytes, kRelaxed);
}

void Metrics::ingestDecoded(std::uint64_t decodedBytes) {
    decodedBytes_.fetch_add(decodedBytes, kRelaxed);
}

void Metrics::batchStored(std::uint64_t stored, std::uint64_t duplicates, std::uint64_t rejected,
                          std::uint64_t droppedSequences) {
    stored_.fetch_add(stored, kRelaxed);
    duplicates_.fetch_add(duplicates, kRelaxed);
    rejected_.fetch_add(rejected, kRelaxed);
    droppedSequences_.fetch_add(droppedSequences, kRelaxed);
}

void Metrics::acknowledged(std::int64_t microseconds) {
    // A negative duration is counted as zero, so it lands in the first bucket and cannot wrap the
    // unsigned sum.
    if (microseconds < 0) microseconds = 0;
    const double seconds = static_cast<double>(microseconds) / 1e6;
    std::size_t slot = 0;
    while (slot < kLatencyBounds.size() && seconds > kLatencyBounds[slot]) ++slot;
    latency_[slot].fetch_add(1, kRelaxed);
    latencyMicros_.fetch_add(static_cast<std::uint64_t>(microseconds), kRelaxed);
}

void Metrics::databaseError() {
    databaseErrors_.fetch_add(1, kRelaxed);
}

std::string Metrics::text() const {
    std::string out;
    header(out, "parlow_requests_total", "counter", "Requests answered, by route and HTTP status.");
    {
        std::lock_guard lock(requestsMutex_);
        // The map is ordered by route, then by status, so series come out in the same order on
        // every scrape; the lock covers only this loop.
        for (const auto& [key, count] : requests_) {
            out += "parlow_requests_total{endpoint=\"";
            out += routeName(key.first);
            out += "\",status=\"";
            out += std::to_string(key.second);
            out += "\"} ";
            out += std::to_string(count);
            out += '\n';
        }
    }
    counter(out, "parlow_observations_stored_total", "Observations stored for the first time.", stored_.load(kRelaxed));
    counter(out, "parlow_observations_duplicate_total", "Observations received again and answered as duplicates.",
            duplicates_.load(kRelaxed));
    counter(out, "parlow_observations_rejected_total", "Observations refused one by one (answered as rejected).",
            rejected_.load(kRelaxed));
    counter(out, "parlow_dropped_sequences_reported_total",
            "Sequences collectors reported dropped, as reported in committed batches (a resent report counts again).",
            droppedSequences_.load(kRelaxed));
    counter(out, "parlow_ingest_received_bytes_total", "Ingest request bodies as sent (compressed or not).",
            bodyBytes_.load(kRelaxed));
    counter(out, "parlow_ingest_decoded_bytes_total", "Ingest request bodies after decoding.",
            decodedBytes_.load(kRelaxed));
    counter(out, "parlow_database_errors_total", "Database operations that failed.", databaseErrors_.load(kRelaxed));

    header(out, "parlow_ingest_duration_seconds", "histogram",
           "Time from an ingest request reaching its handler until its acknowledgement was ready (committed).");
    // _count is the sum of the slots read here, so it always equals the +Inf bucket.
    std::uint64_t cumulative = 0;
    // Runs one step past the bounds to emit +Inf. Slots holding 2, 1, 0 give buckets 2, 3, 3,
    // because each bucket counts everything at or below its bound.
    for (std::size_t i = 0; i <= kLatencyBounds.size(); ++i) {
        cumulative += latency_[i].load(kRelaxed);
        out += "parlow_ingest_duration_seconds_bucket{le=\"";
        out += i < kLatencyBounds.size() ? bound(kLatencyBounds[i]) : "+Inf";
        out += "\"} ";
        out += std::to_string(cumulative);
        out += '\n';
    }
    char sum[64];
    // Converts the microsecond total to seconds with six decimals, which keeps microsecond
    // precision: 1500000 microseconds print as 1.500000.
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(latencyMicros_.load(kRelaxed)) / 1e6);
    out += "parlow_ingest_duration_seconds_sum ";
    out += sum;
    out += "\nparlow_ingest_duration_seconds_count ";
    out += std::to_string(cumulative);
    out += '\n';
    return out;
}

}  // namespace vornet::server

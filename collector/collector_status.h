// What the collector reports about itself once a second: plain data, so the view model reads
// it without linking the collector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vornet {

// A snapshot of one collector. The words are those of the status vocabulary; a
// default-constructed snapshot reads as a collector that has reported nothing yet.
struct CollectorStatus {
    std::string collectorVersion;
    std::string collectorId;
    std::string bootId;
    std::string server;            // "host:port" of the aggregator
    std::string serverConnection;  // connected, retrying, failing or not_yet_connected
    bool collectionActive = false;
    std::string leagueClient = "unknown";
    std::string lcuNotifications;
    std::string gameflowPhase;  // empty while the client reported no phase
    std::string liveGame = "unknown";
    std::uint64_t pendingObservations = 0;
    std::uint64_t droppedObservations = 0;
    std::uint64_t sentBatches = 0;
    std::optional<std::int64_t> lastSuccessUnixMs;
    std::uint32_t consecutiveFailures = 0;
    std::uint64_t rejectedBatches = 0;
    std::uint32_t consecutiveRejected = 0;
    std::uint32_t authFailures = 0;
    std::string lastError;  // the upload's, else the sources'; empty when there is none
    std::uint64_t abandonedDropRanges = 0;
    std::uint64_t lostDropRanges = 0;
    std::uint64_t unreportedDrops = 0;
    std::uint64_t spooledObservations = 0;  // of earlier runs, still on disk
    std::uint64_t spooledBoots = 0;
};

// The snapshot as a JSON object with fixed keys in a fixed order, for diagnostics: an empty
// phase or last error and a missing last success are null; the last success is also given as
// an ISO 8601 UTC time.
JsonValue toJson(const CollectorStatus& status);

}  // namespace vornet

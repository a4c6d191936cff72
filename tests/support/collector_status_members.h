// Collector snapshots for view tests, written as members named as in the collector's JSON
// status. Each name maps onto its field, and a name without a field throws, so a misspelt one
// fails the test instead of leaving a default in place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "collector/collector_status.h"
#include "core/json.h"

namespace vornet::testing {

inline void setStatusMember(CollectorStatus& s, std::string_view key, const JsonValue& value) {
    const std::string text(value.asString());
    // Numbers are truncated toward zero, as the views once read them from the JSON snapshot.
    const double number = value.asDouble(0.0);
    const auto count = number > 0 ? static_cast<std::uint64_t>(number) : std::uint64_t{0};
    const auto small = static_cast<std::uint32_t>(count);
    if (key == "collectorVersion")
        s.collectorVersion = text;
    else if (key == "collectorId")
        s.collectorId = text;
    else if (key == "bootId")
        s.bootId = text;
    else if (key == "server")
        s.server = text;
    else if (key == "serverConnection")
        s.serverConnection = text;
    else if (key == "collectionActive")
        s.collectionActive = value.isBool() && value.boolean();
    else if (key == "leagueClient")
        s.leagueClient = text;
    else if (key == "lcuNotifications")
        s.lcuNotifications = text;
    else if (key == "gameflowPhase")
        s.gameflowPhase = text;
    else if (key == "liveGame")
        s.liveGame = text;
    else if (key == "pendingObservations")
        s.pendingObservations = count;
    else if (key == "droppedObservations")
        s.droppedObservations = count;
    else if (key == "sentBatches")
        s.sentBatches = count;
    else if (key == "lastSuccessUnixMs") {
        if (value.isNull())
            s.lastSuccessUnixMs.reset();
        else
            s.lastSuccessUnixMs = value.asInt64(0);
    } else if (key == "consecutiveFailures")
        s.consecutiveFailures = small;
    else if (key == "rejectedBatches")
        s.rejectedBatches = count;
    else if (key == "consecutiveRejected")
        s.consecutiveRejected = small;
    else if (key == "authFailures")
        s.authFailures = small;
    else if (key == "lastError")
        s.lastError = text;
    else if (key == "abandonedDropRanges")
        s.abandonedDropRanges = count;
    else if (key == "lostDropRanges")
        s.lostDropRanges = count;
    else if (key == "unreportedDrops")
        s.unreportedDrops = count;
    else if (key == "spooledObservations")
        s.spooledObservations = count;
    else if (key == "spooledBoots")
        s.spooledBoots = count;
    else
        throw std::invalid_argument("a collector status has no member " + std::string(key));
}

// `base` with `members` set on it, in order.
inline CollectorStatus statusWith(std::initializer_list<std::pair<const char*, JsonValue>> members,
                                  CollectorStatus base = {}) {
    for (const auto& [key, value] : members) setStatusMember(base, key, value);
    return base;
}

}  // namespace vornet::testing

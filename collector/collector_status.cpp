#include "collector/collector_status.h"

#include "core/text.h"

namespace vornet {

JsonValue toJson(const CollectorStatus& status) {
    JsonValue s = JsonValue::object();
    // Built once a second where it is used: room taken once, and every key below is new, so
    // members are appended without looking for an earlier one of the same name.
    s.mutableObject().reserve(28);
    auto put = [&s](const char* key, JsonValue value) { s.mutableObject().push_back(JsonMember{key, std::move(value)}); };
    auto textOrNull = [](const std::string& text) { return text.empty() ? JsonValue() : JsonValue(text); };
    put("collectorVersion", JsonValue(status.collectorVersion));
    put("collectorId", JsonValue(status.collectorId));
    put("bootId", JsonValue(status.bootId));
    put("server", JsonValue(status.server));
    put("serverConnection", JsonValue(status.serverConnection));
    put("collectionActive", JsonValue(status.collectionActive));
    put("leagueClient", JsonValue(status.leagueClient));
    put("lcuNotifications", JsonValue(status.lcuNotifications));
    put("gameflowPhase", textOrNull(status.gameflowPhase));
    put("liveGame", JsonValue(status.liveGame));
    put("pendingObservations", JsonValue(status.pendingObservations));
    put("droppedObservations", JsonValue(status.droppedObservations));
    put("sentBatches", JsonValue(status.sentBatches));
    if (status.lastSuccessUnixMs) {
        put("lastSuccessfulTransmission", JsonValue(formatIsoUtc(*status.lastSuccessUnixMs)));
        put("lastSuccessUnixMs", JsonValue(*status.lastSuccessUnixMs));
    } else {
        put("lastSuccessfulTransmission", JsonValue());
        put("lastSuccessUnixMs", JsonValue());
    }
    put("consecutiveFailures", JsonValue(std::uint64_t{status.consecutiveFailures}));
    put("rejectedBatches", JsonValue(status.rejectedBatches));
    put("consecutiveRejected", JsonValue(std::uint64_t{status.consecutiveRejected}));
    put("authFailures", JsonValue(std::uint64_t{status.authFailures}));
    put("lastError", textOrNull(status.lastError));
    put("abandonedDropRanges", JsonValue(status.abandonedDropRanges));
    put("lostDropRanges", JsonValue(status.lostDropRanges));
    put("unreportedDrops", JsonValue(status.unreportedDrops));
    put("spooledObservations", JsonValue(status.spooledObservations));
    put("spooledBoots", JsonValue(status.spooledBoots));
    return s;
}

}  // namespace vornet

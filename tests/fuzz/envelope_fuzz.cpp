// The aggregator reads envelopes and gzip bodies from the internet: any byte string must be
// read or refused cleanly, and whatever is read must keep the invariants the storage relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "server/protocol.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void readEnvelope(std::string_view text) {
    std::string problem;
    const std::optional<vornet::server::Envelope> envelope = vornet::server::parseEnvelope(text, problem);
    if (!envelope) {
        check(!problem.empty());
        return;
    }
    check(!envelope->collectorId.empty() && !envelope->bootId.empty());
    std::uint64_t previous = 0;
    for (const vornet::server::EnvelopeObservation& o : envelope->observations) {
        // Stored keys: positive, increasing, and within a signed 64-bit column.
        check(o.sequence > previous && o.sequence <= static_cast<std::uint64_t>(INT64_MAX));
        previous = o.sequence;
        // The stored bytes are the observation's own text, one JSON object.
        check(text.find(o.raw) != std::string_view::npos);
        const std::optional<vornet::JsonValue> value = vornet::parseJson(o.raw);
        check(value && value->isObject());
        if (o.problem.empty()) check(o.kind == "snapshot" || o.kind == "notification");
    }
    for (const vornet::server::EnvelopeDropRange& d : envelope->dropped)
        check(d.fromSequence >= 1 && d.fromSequence <= d.toSequence && d.count == d.toSequence - d.fromSequence + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    readEnvelope(input);
    // The same bytes as a gzip body: decoded within the limit, or refused.
    std::string decoded;
    constexpr std::size_t kLimit = 1u << 20;
    if (vornet::server::gunzipLimited(input, kLimit, decoded) == vornet::server::GunzipResult::Ok) {
        check(decoded.size() <= kLimit);
        readEnvelope(decoded);
    } else {
        check(decoded.empty());
    }
    return 0;
}

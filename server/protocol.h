// The aggregator's side of the collector protocol: reading a batch envelope as the collector
// writes it, decoding a gzip body within a limit, and the JSON answers (acknowledgement,
// error). Pure functions; no storage and no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornet::server {

// One observation of an envelope. `raw` is its text exactly as it appeared in the envelope.
// `problem` is empty for an observation that can be stored; otherwise it says what is wrong,
// and the observation is answered as rejected while the rest of the batch goes on.
struct EnvelopeObservation {
    std::string observationId;
    std::uint64_t sequence = 0;
    std::string raw;
    std::string problem;
    std::int64_t observedAtMs = 0;
    std::string api;
    std::string endpoint;
    std::string kind;  // "snapshot" or "notification"
    int status = 0;
    // The game it ends: the end-of-game statistics block's `gameId` (endpoint
    // "/lol-end-of-game/v1/eog-stats-block", status 200, a number), as its number text.
    std::optional<std::string> gameId;
};

struct EnvelopeDropRange {
    std::uint64_t count = 0;
    std::uint64_t fromSequence = 0;
    std::uint64_t toSequence = 0;
    std::string reason;
};

struct Envelope {
    std::string collectorId;
    std::string bootId;
    std::string batchId;
    std::string name;
    std::string version;
    std::vector<EnvelopeObservation> observations;
    std::vector<EnvelopeDropRange> dropped;
};

// Limits of one envelope; a text beyond them is not an envelope the collector writes.
inline constexpr std::size_t kMaxIdentifierBytes = 128;  // collectorId, bootId, batchId, observationId
inline constexpr std::size_t kMaxNameBytes = 256;        // collector name and version are cut to it
inline constexpr std::size_t kMaxObservations = 10000;
inline constexpr std::size_t kMaxDropRanges = 10000;

// Reads an envelope. Nothing, with `problem` set, when the text is not JSON or is not shaped
// as the collector writes it (wrong protocolVersion, missing members, an observation without
// an id or a positive sequence, sequences not increasing, first/lastSequence not matching,
// inconsistent drop ranges). Individual observations whose other fields are wrong come back
// with their own `problem` instead.
std::optional<Envelope> parseEnvelope(std::string_view text, std::string& problem);

enum class GunzipResult { Ok, Invalid, TooLarge };
// Decodes one gzip body into `out`, stopping as soon as the output would exceed `maxBytes`.
GunzipResult gunzipLimited(std::string_view in, std::size_t maxBytes, std::string& out);

// Unix milliseconds of an ISO-8601 UTC time: "YYYY-MM-DD", or with "THH:MM[:SS[.fff]]" and
// "Z" or an offset "+HH:MM" / "-HH:MM". Nothing for anything else.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

// `{"error":{"code":...,"message":...}}` (message left out when empty).
std::string errorJson(std::string_view code, std::string_view message = {});

struct RejectedObservation {
    std::string observationId;
    std::string reason;
};

struct AcknowledgementAnswer {
    std::vector<std::string> accepted;
    std::vector<std::string> duplicates;
    std::vector<RejectedObservation> rejected;  // never retryable
    std::string runId;
    std::uint64_t events = 0;
    std::uint64_t games = 0;
};
// The acknowledgement body with its collectorTotals.
std::string acknowledgementJson(const AcknowledgementAnswer& answer);

// An invite code as typed, made comparable: blanks around it removed, letters upper-cased.
std::string normalizeInviteCode(std::string_view code);

// A collector id the aggregator keeps when asked for: 1 to 64 bytes of ASCII letters, digits,
// '-', '_', '.' and ':'.
bool isValidCollectorId(std::string_view id);

}  // namespace vornet::server

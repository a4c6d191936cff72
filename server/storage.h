// What the aggregator keeps: invites, collectors with their token hashes, observations once per
// (collector, boot, sequence), reported drop ranges and rejections, games. One abstract
// interface, so that another database engine is one more implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornet::server {

struct InviteSpec {
    int count = 1;
    int uses = 1;
    std::optional<std::int64_t> expiresAtMs;  // none: never expires
    std::string label;
};

struct InviteInfo {
    std::string code;
    std::string label;
    int uses = 0;
    int used = 0;
    std::int64_t createdAtMs = 0;
    std::optional<std::int64_t> expiresAtMs;
    std::optional<std::int64_t> revokedAtMs;
};

enum class EnrollStatus {
    Enrolled,     // the collector exists, its token hash stored
    UnknownCode,  // 404
    UsedUp,       // 410: every use taken
    Expired,      // 410
    Revoked,      // 410
    Failed,       // storage trouble: 503, the client may try again
};

struct EnrollRequest {
    std::string code;         // normalized
    std::string requestedId;  // kept when valid and free; may be empty
    std::string fallbackId;   // used otherwise
    std::string tokenHash;    // SHA-256 of the token, hexadecimal
    std::string runId;
    std::int64_t nowMs = 0;
};

struct EnrollOutcome {
    EnrollStatus status = EnrollStatus::Failed;
    std::string collectorId;
    std::string error;  // with Failed
};

struct CollectorIdentity {
    std::string id;
    bool revoked = false;
};

struct ObservationRow {
    std::string observationId;
    std::uint64_t sequence = 0;
    std::int64_t observedAtMs = 0;
    std::string api;
    std::string endpoint;
    std::string kind;
    int status = 0;
    std::string raw;  // the observation's bytes as sent
    std::optional<std::string> gameId;
};

struct DropRow {
    std::uint64_t fromSequence = 0;
    std::uint64_t toSequence = 0;
    std::string reason;
};

struct RejectRow {
    std::uint64_t sequence = 0;
    std::string reason;
};

struct IngestBatch {
    std::string collectorId;
    std::string bootId;
    std::string name;
    std::string version;
    std::int64_t receivedAtMs = 0;
    std::uint64_t bodyBytes = 0;  // as received
    std::uint64_t rawBytes = 0;   // decoded
    std::vector<ObservationRow> observations;
    std::vector<DropRow> dropped;
    std::vector<RejectRow> rejected;
};

enum class IngestStatus {
    Stored,   // committed; `inserted` says which observations were new
    Revoked,  // the collector was revoked meanwhile: nothing stored, 401
    Failed,   // storage trouble: nothing stored, 503
};

struct IngestOutcome {
    IngestStatus status = IngestStatus::Failed;
    std::vector<bool> inserted;  // one per observation of the batch
    std::string runId;
    std::uint64_t events = 0;  // observations stored for the collector, all batches
    std::uint64_t games = 0;   // distinct game ids seen for the collector
    std::string error;
};

struct CollectorSummary {
    std::string id;
    std::string name;
    std::string version;
    std::int64_t enrolledAtMs = 0;
    std::optional<std::int64_t> lastSeenMs;
    std::optional<std::int64_t> revokedAtMs;
    std::uint64_t events = 0;
    std::uint64_t games = 0;
    std::uint64_t boots = 0;
    std::uint64_t dropped = 0;   // sequences reported dropped (ranges merged)
    std::uint64_t rejected = 0;  // observations received but refused one by one
    // Sequences at or below the highest one seen in a boot that are neither stored, nor
    // reported dropped, nor rejected.
    std::uint64_t missing = 0;
    std::uint64_t batches = 0;
    std::uint64_t bodyBytes = 0;
    std::uint64_t rawBytes = 0;
};

struct EndpointCount {
    std::string api;
    std::string endpoint;
    std::string kind;
    std::uint64_t count = 0;
};

// Stored observations of one minute of observed time.
struct MinuteCount {
    std::int64_t minuteMs = 0;  // the minute's start, Unix milliseconds
    std::uint64_t count = 0;
};

// One collector's observations observed, and games first seen, within a time window.
struct RecentCounts {
    std::string collectorId;
    std::uint64_t events = 0;
    std::uint64_t games = 0;
};

struct ExportFilter {
    std::optional<std::string> collectorId;
    std::optional<std::int64_t> sinceMs;  // observedAt at or after
    std::optional<std::int64_t> untilMs;  // observedAt before
};

enum class RevokeStatus { Revoked, AlreadyRevoked, NotFound, Failed };

// Every operation is safe to call from several threads at once. Failures are values: a bool
// false or a Failed status with `error` set; nothing throws.
class Storage {
public:
    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage() = default;

    // Stores the given codes (made by the caller) as invites of `spec`.
    virtual bool createInvites(const std::vector<std::string>& codes, const InviteSpec& spec, std::int64_t nowMs,
                               std::string& error) = 0;
    virtual bool listInvites(std::vector<InviteInfo>& out, std::string& error) = 0;
    virtual RevokeStatus revokeInvite(const std::string& code, std::int64_t nowMs, std::string& error) = 0;

    // Takes one use of the invite and creates the collector, atomically: of two racing for
    // the last use exactly one is Enrolled.
    virtual EnrollOutcome enroll(const EnrollRequest& request) = 0;
    // The collector a token hash belongs to; nothing when unknown (or on storage trouble,
    // with `error` set).
    virtual std::optional<CollectorIdentity> collectorForToken(const std::string& tokenHash, std::string& error) = 0;
    virtual RevokeStatus revokeCollector(const std::string& id, std::int64_t nowMs, std::string& error) = 0;

    // Stores a batch in one transaction; returns only once it is durable (as configured).
    virtual IngestOutcome ingest(const IngestBatch& batch) = 0;

    virtual bool listCollectors(std::vector<CollectorSummary>& out, std::string& error) = 0;
    virtual bool endpointCounts(std::vector<EndpointCount>& out, std::string& error) = 0;
    // Stored observations by minute of observed time in [sinceMs, untilMs), oldest first,
    // minutes without any left out. Reads the index on observed time, not the table.
    virtual bool observationsPerMinute(std::int64_t sinceMs, std::int64_t untilMs, std::vector<MinuteCount>& out,
                                       std::string& error) = 0;
    // For each collector with any: observations observed, and games first seen, in
    // [sinceMs, untilMs). Observations through the index on observed time.
    virtual bool countsBetween(std::int64_t sinceMs, std::int64_t untilMs, std::vector<RecentCounts>& out,
                               std::string& error) = 0;
    // Calls `sink` with each stored observation's bytes in (collector, boot, sequence) order
    // until it returns false.
    virtual bool exportObservations(const ExportFilter& filter, const std::function<bool(std::string_view)>& sink,
                                    std::string& error) = 0;
    // True while the database answers; otherwise false with `why` saying what is wrong.
    virtual bool healthy(std::string& why) = 0;
};

// One boot's sequences as a storage reads them back: the highest seen, and the closed ranges
// stored, reported dropped and rejected (in any order, overlaps allowed).
struct BootLedger {
    std::uint64_t highest = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stored, dropped, rejected;
};

// Adds the boot's dropped, rejected and missing counts (as CollectorSummary defines them) to
// `summary`, and counts the boot.
void addBootCounts(const BootLedger& boot, CollectorSummary& summary);

enum class Durability { Normal, Full };

struct StorageOptions {
    Durability durability = Durability::Normal;  // SQLite's; PostgreSQL follows its server's settings
    int connections = 4;                         // PostgreSQL: the most this process opens
};

// Opens the storage a database URL names ("sqlite:PATH", or "postgresql://..." and
// "postgres://..." as libpq reads them). Nothing, with `error` set, when the
// URL names no engine this program has or the database cannot be opened or upgraded.
std::unique_ptr<Storage> openStorage(const std::string& url, const StorageOptions& options, std::string& error);

// True when `url` has a form openStorage understands (it may still fail to open).
bool isStorageUrl(const std::string& url, std::string& why);

}  // namespace vornet::server

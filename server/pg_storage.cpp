#include "server/pg_storage.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/pg_db.h"
#include "server/pg_schema.h"

namespace vornet::server {
namespace {

// Rows per FETCH of an export.
constexpr int kExportFetch = 500;

std::int64_t signedOf(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}
std::uint64_t unsignedOf(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

// A whole batch as one statement, so one transaction of its own and one round trip, prepared
// once per connection. Its parameters:
//   $1 collector, $2 boot, $3 received time, $4 name, $5 version, $6 body bytes, $7 raw bytes,
//   $8 highest sequence of the batch;
//   the observations (each sequence once, the first of the batch): $9 sequence, $10 id,
//   $11 observed time, $12 api, $13 endpoint, $14 kind, $15 status, $16 raw;
//   $17 game ids; drop ranges $18 from, $19 to, $20 reason; rejections $21 sequence, $22 reason.
// The collector's row is locked first (`live`), and every insert reads `live`, so nothing is
// written before that lock is held (it orders one collector's batches across processes) and
// nothing at all for a revoked collector: then `live` is empty, the collector's update changes
// no row and the statement returns none. Otherwise it returns the collector's run id and totals
// and the sequences new to the ledger. The ledger's key decides which sequences are new: a
// twin statement in another process waits on the same keys and then finds them taken.
// `payload` is the expression of the jsonb payload of the observation `n`.
std::string ingestSql(const std::string& payload) {
    return R"sql(WITH live AS MATERIALIZED (
  SELECT id FROM collectors WHERE id = $1::text AND revoked_ms IS NULL FOR NO KEY UPDATE),
boot AS (
  INSERT INTO boots(collector_id, boot_id, first_seen_ms, last_seen_ms, highest_sequence)
  SELECT $1::text, $2::text, $3::bigint, $3::bigint, $8::bigint FROM live
  ON CONFLICT (collector_id, boot_id) DO UPDATE SET last_seen_ms = excluded.last_seen_ms,
    highest_sequence = greatest(boots.highest_sequence, excluded.highest_sequence)),
fresh AS (
  INSERT INTO observation_keys(collector_id, boot_id, sequence, received_ms)
  SELECT $1::text, $2::text, s, $3::bigint FROM live, unnest($9::bigint[]) AS s
  ON CONFLICT DO NOTHING RETURNING sequence),
stored AS (
  INSERT INTO observations(collector_id, boot_id, received_ms, sequence, observation_id, observed_ms, api,
    endpoint, kind, status, payload, raw)
  SELECT $1::text, $2::text, $3::bigint, n.sequence, n.observation_id, n.observed_ms, n.api, n.endpoint, n.kind,
    n.status, )sql" +
           payload + R"sql(, n.raw
  FROM unnest($9::bigint[], $10::text[], $11::bigint[], $12::text[], $13::text[], $14::text[], $15::integer[],
    $16::bytea[]) AS n(sequence, observation_id, observed_ms, api, endpoint, kind, status, raw)
  JOIN fresh ON fresh.sequence = n.sequence
  ON CONFLICT DO NOTHING),
game AS (
  INSERT INTO games(collector_id, game_id, first_seen_ms)
  SELECT $1::text, g, $3::bigint FROM live, unnest($17::text[]) AS g
  ON CONFLICT DO NOTHING RETURNING game_id),
drop_range AS (
  INSERT INTO dropped(collector_id, boot_id, from_sequence, to_sequence, reason, received_ms)
  SELECT $1::text, $2::text, d.from_sequence, d.to_sequence, d.reason, $3::bigint
  FROM live, unnest($18::bigint[], $19::bigint[], $20::text[]) AS d(from_sequence, to_sequence, reason)
  ON CONFLICT DO NOTHING),
reject AS (
  INSERT INTO rejected(collector_id, boot_id, sequence, reason, received_ms)
  SELECT $1::text, $2::text, r.sequence, r.reason, $3::bigint
  FROM live, unnest($21::bigint[], $22::text[]) AS r(sequence, reason)
  ON CONFLICT DO NOTHING),
totals AS (
  UPDATE collectors SET name = $4::text, version = $5::text, last_seen_ms = $3::bigint, batches = batches + 1,
    body_bytes = body_bytes + $6::bigint, raw_bytes = raw_bytes + $7::bigint,
    events = events + (SELECT count(*) FROM fresh), games = games + (SELECT count(*) FROM game)
  WHERE id = $1::text AND revoked_ms IS NULL RETURNING run_id, events, games)
SELECT run_id, events, games, (SELECT coalesce(array_agg(sequence), '{}') FROM fresh) FROM totals)sql";
}

// The payload cast in the statement itself; when PostgreSQL cannot represent one of the
// batch's payloads the statement fails and the batch goes again through parlow_payload, which
// makes that payload NULL (one PL/pgSQL call, with its own subtransaction, per row).
const PgStatement kIngest{"parlow_ingest", ingestSql("convert_from(n.raw, 'UTF8')::jsonb -> 'payload'")};
const PgStatement kIngestEachPayload{"parlow_ingest_each_payload", ingestSql("parlow_payload(n.raw)")};

// Every upload asks this first: prepared like the batch's statement.
const PgStatement kCollectorForToken{"parlow_collector_for_token",
                                     "SELECT id, revoked_ms IS NOT NULL FROM collectors WHERE token_hash = $1::text"};

// What the payload's cast raises when jsonb cannot hold it (the classes parlow_payload turns
// into NULL): data exceptions and syntax errors.
bool payloadCastFailed(const std::string& state) {
    return state.rfind("22", 0) == 0 || state.rfind("42", 0) == 0;
}

// The sequences of a bigint[] in text form, "{1,2,3}".
std::vector<std::int64_t> parseBigintArray(const std::string& text) {
    std::vector<std::int64_t> out;
    const char* p = text.c_str();
    while (*p) {
        if (*p == '-' || (*p >= '0' && *p <= '9')) {
            char* end = nullptr;
            out.push_back(std::strtoll(p, &end, 10));
            p = end;
        } else {
            ++p;
        }
    }
    return out;
}

class PgStorage final : public Storage {
public:
    PgStorage(const std::string& url, const StorageOptions& options) : pool_(url, options.connections) {}

    bool open(std::string& error) {
        auto db = pool_.acquire(error);
        return db && upgradePgSchema(**db, error);
    }

    bool createInvites(const std::vector<std::string>& codes, const InviteSpec& spec, std::int64_t nowMs,
                       std::string& error) override {
        if (codes.empty()) return true;
        auto db = pool_.acquire(error);
        if (!db) return false;
        PgParams p;
        p.add(spec.label).add(std::int64_t{spec.uses}).add(nowMs).add(spec.expiresAtMs);
        std::string sql = "INSERT INTO invites(code, label, uses, created_ms, expires_ms) VALUES ";
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (i) sql += ',';
            sql += "($" + std::to_string(p.next()) + "::text, $1::text, $2::integer, $3::bigint, $4::bigint)";
            p.add(codes[i]);
        }
        return (*db)->run(sql, p, error);  // one statement: every code or none
    }

    bool listInvites(std::vector<InviteInfo>& out, std::string& error) override {
        auto db = pool_.acquire(error);
        PgResult r;
        if (!db || !(*db)->run("SELECT code, label, uses, used, created_ms, expires_ms, revoked_ms FROM invites "
                               "ORDER BY created_ms, code",
                               {}, r, error))
            return false;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            InviteInfo info;
            info.code = pgText(r, i, 0);
            info.label = pgText(r, i, 1);
            info.uses = static_cast<int>(pgInteger(r, i, 2));
            info.used = static_cast<int>(pgInteger(r, i, 3));
            info.createdAtMs = pgInteger(r, i, 4);
            info.expiresAtMs = pgOptionalInteger(r, i, 5);
            info.revokedAtMs = pgOptionalInteger(r, i, 6);
            out.push_back(std::move(info));
        }
        return true;
    }

    RevokeStatus revokeInvite(const std::string& code, std::int64_t nowMs, std::string& error) override {
        return revoke("UPDATE invites SET revoked_ms = $2::bigint WHERE code = $1::text AND revoked_ms IS NULL",
                      "SELECT 1 FROM invites WHERE code = $1::text", code, nowMs, error);
    }

    RevokeStatus revokeCollector(const std::string& id, std::int64_t nowMs, std::string& error) override {
        return revoke("UPDATE collectors SET revoked_ms = $2::bigint WHERE id = $1::text AND revoked_ms IS NULL",
                      "SELECT 1 FROM collectors WHERE id = $1::text", id, nowMs, error);
    }

    EnrollOutcome enroll(const EnrollRequest& request) override {
        EnrollOutcome outcome;
        auto db = pool_.acquire(outcome.error);
        if (!db) return outcome;
        if (!enrollIn(**db, request, outcome) || !(*db)->run("COMMIT", outcome.error)) {
            (*db)->rollback();
            outcome.status = EnrollStatus::Failed;
            outcome.collectorId.clear();
        }
        return outcome;
    }

    std::optional<CollectorIdentity> collectorForToken(const std::string& tokenHash, std::string& error) override {
        auto db = pool_.acquire(error);
        PgResult r;
        PgParams p;
        p.add(tokenHash);
        if (!db || !(*db)->run(kCollectorForToken, p, r, error)) return std::nullopt;
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return CollectorIdentity{pgText(r, 0, 0), pgText(r, 0, 1) == "t"};
    }

    IngestOutcome ingest(const IngestBatch& batch) override {
        IngestOutcome outcome = ingestOnce(batch);
        // A partition this process made was dropped since (by the operator, for old data):
        // make it again and try once more.
        if (outcome.status == IngestStatus::Failed && outcome.error.find("no partition") != std::string::npos) {
            {
                std::lock_guard lock(partitionsMutex_);
                partitions_.clear();
            }
            outcome = ingestOnce(batch);
        }
        return outcome;
    }

    bool listCollectors(std::vector<CollectorSummary>& out, std::string& error) override {
        auto db = pool_.acquire(error);
        if (!db) return false;
        // One snapshot for all the queries below.
        bool ok =
            (*db)->run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error) && readCollectors(**db, out, error);
        (*db)->rollback();
        return ok;
    }

    bool endpointCounts(std::vector<EndpointCount>& out, std::string& error) override {
        auto db = pool_.acquire(error);
        PgResult r;
        if (!db || !(*db)->run("SELECT api, endpoint, kind, count(*) FROM observations GROUP BY api, endpoint, kind "
                               "ORDER BY api, endpoint, kind",
                               {}, r, error))
            return false;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back({pgText(r, i, 0), pgText(r, i, 1), pgText(r, i, 2), unsignedOf(pgInteger(r, i, 3))});
        return true;
    }

    bool observationsPerMinute(std::int64_t sinceMs, std::int64_t untilMs, std::vector<MinuteCount>& out,
                               std::string& error) override {
        auto db = pool_.acquire(error);
        PgResult r;
        PgParams p;
        p.add(sinceMs).add(untilMs);
        // The range on the partition key also skips every partition outside the window.
        if (!db || !(*db)->run("SELECT observed_ms / 60000, count(*) FROM observations WHERE observed_ms >= $1::bigint "
                               "AND observed_ms < $2::bigint GROUP BY 1 ORDER BY 1",
                               p, r, error))
            return false;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back({pgInteger(r, i, 0) * 60000, unsignedOf(pgInteger(r, i, 1))});
        return true;
    }

    bool countsBetween(std::int64_t sinceMs, std::int64_t untilMs, std::vector<RecentCounts>& out,
                       std::string& error) override {
        auto db = pool_.acquire(error);
        PgResult r;
        PgParams p;
        p.add(sinceMs).add(untilMs);
        // Games are one row per game: few enough to read without an index on time.
        if (!db ||
            !(*db)->run("SELECT coalesce(e.collector_id, g.collector_id), coalesce(e.n, 0), coalesce(g.n, 0) FROM "
                        "(SELECT collector_id, count(*) AS n FROM observations WHERE observed_ms >= $1::bigint "
                        "AND observed_ms < $2::bigint GROUP BY collector_id) AS e FULL JOIN "
                        "(SELECT collector_id, count(*) AS n FROM games WHERE first_seen_ms >= $1::bigint "
                        "AND first_seen_ms < $2::bigint GROUP BY collector_id) AS g ON e.collector_id = g.collector_id "
                        "ORDER BY 1",
                        p, r, error))
            return false;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back({pgText(r, i, 0), unsignedOf(pgInteger(r, i, 1)), unsignedOf(pgInteger(r, i, 2))});
        return true;
    }

    bool exportObservations(const ExportFilter& filter, const std::function<bool(std::string_view)>& sink,
                            std::string& error) override {
        auto db = pool_.acquire(error);
        if (!db) return false;
        // Only the filters given become conditions, so that PostgreSQL can skip whole
        // partitions for a time window.
        PgParams p;
        std::string where;
        auto condition = [&](const std::string& text) { where += (where.empty() ? " WHERE " : " AND ") + text; };
        if (filter.collectorId) {
            p.add(*filter.collectorId);
            condition("collector_id = $" + std::to_string(p.next() - 1) + "::text");
        }
        if (filter.sinceMs) {
            p.add(*filter.sinceMs);
            condition("observed_ms >= $" + std::to_string(p.next() - 1) + "::bigint");
        }
        if (filter.untilMs) {
            p.add(*filter.untilMs);
            condition("observed_ms < $" + std::to_string(p.next() - 1) + "::bigint");
        }
        PgSession& s = **db;
        // A cursor: the rows reach the sink in pages, never all in memory at once.
        bool ok = s.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error) &&
                  s.run("DECLARE export NO SCROLL CURSOR FOR SELECT raw FROM observations" + where +
                            " ORDER BY collector_id, boot_id, sequence",
                        p, error);
        const std::string fetch = "FETCH " + std::to_string(kExportFetch) + " FROM export";
        for (bool more = ok; more;) {
            PgResult page;
            if (!s.run(fetch, {}, page, error, true)) {
                ok = false;
                break;
            }
            const int rows = PQntuples(page.get());
            for (int i = 0; i < rows && more; ++i)
                more = sink(std::string_view(PQgetvalue(page.get(), i, 0),
                                             static_cast<std::size_t>(PQgetlength(page.get(), i, 0))));
            if (rows < kExportFetch) more = false;
        }
        s.rollback();
        return ok;
    }

    bool healthy(std::string& why) override {
        // A connection found broken is replaced once: the answer is about the database now,
        // not about a connection that broke while idle.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto db = pool_.acquire(why);
            if (!db) return false;
            if ((*db)->run("SELECT version FROM parlow_schema", why)) return true;
            if (!(*db)->broken()) return false;
        }
        return false;
    }

private:
    IngestOutcome ingestOnce(const IngestBatch& batch) {
        IngestOutcome outcome;
        auto db = pool_.acquire(outcome.error);
        if (!db) return outcome;
        if (!partitionsFor(**db, batch, outcome.error)) return outcome;
        bool revoked = false;
        bool ok = ingestIn(**db, kIngest, batch, outcome, revoked);
        if (!ok && !revoked && !(*db)->broken() && payloadCastFailed((*db)->failedState()))
            ok = ingestIn(**db, kIngestEachPayload, batch, outcome, revoked);
        if (ok) {
            outcome.status = IngestStatus::Stored;
            return outcome;
        }
        outcome.status = revoked ? IngestStatus::Revoked : IngestStatus::Failed;
        outcome.inserted.clear();
        return outcome;
    }

    RevokeStatus revoke(const char* update, const char* exists, const std::string& key, std::int64_t nowMs,
                        std::string& error) {
        auto db = pool_.acquire(error);
        if (!db) return RevokeStatus::Failed;
        PgParams p;
        p.add(key).add(nowMs);
        std::int64_t changed = 0;
        if (!(*db)->changed(update, p, changed, error)) return RevokeStatus::Failed;
        if (changed == 1) return RevokeStatus::Revoked;
        PgParams k;
        k.add(key);
        PgResult r;
        if (!(*db)->run(exists, k, r, error)) return RevokeStatus::Failed;
        return PQntuples(r.get()) ? RevokeStatus::AlreadyRevoked : RevokeStatus::NotFound;
    }

    // Inside a transaction it opens; the caller commits.
    static bool enrollIn(PgSession& db, const EnrollRequest& request, EnrollOutcome& outcome) {
        std::string& err = outcome.error;
        if (!db.run("BEGIN", err)) return false;
        // The conditional update is the whole check: a second transaction racing for the last
        // use waits for the first one's row lock, then sees `used` already at `uses`.
        PgParams take;
        take.add(request.code).add(request.nowMs);
        std::int64_t taken = 0;
        if (!db.changed("UPDATE invites SET used = used + 1 WHERE code = $1::text AND revoked_ms IS NULL "
                        "AND used < uses AND (expires_ms IS NULL OR expires_ms > $2::bigint)",
                        take, taken, err))
            return false;
        if (taken == 0) {
            PgParams code;
            code.add(request.code);
            PgResult why;
            if (!db.run("SELECT uses, used, revoked_ms IS NOT NULL FROM invites WHERE code = $1::text", code, why, err))
                return false;
            if (PQntuples(why.get()) == 0) {
                outcome.status = EnrollStatus::UnknownCode;
            } else if (pgText(why, 0, 2) == "t") {
                outcome.status = EnrollStatus::Revoked;
            } else if (pgInteger(why, 0, 1) >= pgInteger(why, 0, 0)) {
                outcome.status = EnrollStatus::UsedUp;
            } else {
                outcome.status = EnrollStatus::Expired;
            }
            return true;
        }
        // The requested id when nobody has it, decided by the key (two processes may enroll
        // the same requested id at once); else the fallback.
        for (const std::string* id : {&request.requestedId, &request.fallbackId}) {
            if (id->empty()) continue;
            PgParams p;
            p.add(*id).add(request.tokenHash).add(request.runId).add(request.code).add(request.nowMs);
            PgResult r;
            if (!db.run("INSERT INTO collectors(id, token_hash, run_id, invite_code, enrolled_ms) "
                        "VALUES($1::text, $2::text, $3::text, $4::text, $5::bigint) ON CONFLICT (id) DO NOTHING "
                        "RETURNING id",
                        p, r, err))
                return false;
            if (PQntuples(r.get()) == 1) {
                outcome.status = EnrollStatus::Enrolled;
                outcome.collectorId = *id;
                return true;
            }
        }
        err = "the collector id " + request.fallbackId + " is taken";
        return false;
    }

    // Makes sure the partitions for the batch's observation months exist, each checked once
    // per process.
    bool partitionsFor(PgSession& db, const IngestBatch& batch, std::string& error) {
        std::set<std::int64_t> months;
        for (const ObservationRow& o : batch.observations) months.insert(monthStartMs(o.observedAtMs));
        for (std::int64_t month : months) {
            {
                std::lock_guard lock(partitionsMutex_);
                if (partitions_.count(month)) continue;
            }
            if (!ensurePartition(db, month, error)) return false;
            std::lock_guard lock(partitionsMutex_);
            partitions_.insert(month);
        }
        return true;
    }

    // The batch in one statement (its own transaction): stored and `outcome` filled, or
    // nothing stored.
    static bool ingestIn(PgSession& db, const PgStatement& statement, const IngestBatch& batch, IngestOutcome& outcome,
                         bool& revoked) {
        std::uint64_t highest = 0;
        for (const ObservationRow& o : batch.observations) highest = std::max(highest, o.sequence);
        for (const DropRow& d : batch.dropped) highest = std::max(highest, d.toSequence);
        for (const RejectRow& r : batch.rejected) highest = std::max(highest, r.sequence);
        PgParams p;
        p.add(batch.collectorId).add(batch.bootId).add(batch.receivedAtMs).add(batch.name).add(batch.version);
        p.add(signedOf(batch.bodyBytes)).add(signedOf(batch.rawBytes)).add(signedOf(highest));

        // A sequence repeated within the batch: only its first observation can be new.
        std::vector<std::size_t> rows;
        {
            std::unordered_set<std::int64_t> seen;
            for (std::size_t i = 0; i < batch.observations.size(); ++i)
                if (seen.insert(signedOf(batch.observations[i].sequence)).second) rows.push_back(i);
        }
        std::vector<std::int64_t> sequences, observedMs;
        std::vector<std::int32_t> statuses;
        std::vector<std::string_view> ids, apis, endpoints, kinds, raws;
        for (std::size_t i : rows) {
            const ObservationRow& o = batch.observations[i];
            sequences.push_back(signedOf(o.sequence));
            ids.push_back(o.observationId);
            observedMs.push_back(o.observedAtMs);
            apis.push_back(o.api);
            endpoints.push_back(o.endpoint);
            kinds.push_back(o.kind);
            statuses.push_back(o.status);
            raws.push_back(o.raw);
        }
        p.bigints(sequences).texts(ids).bigints(observedMs).texts(apis).texts(endpoints).texts(kinds);
        p.integers(statuses).byteas(raws);

        std::set<std::string_view> gameIds;
        for (const ObservationRow& o : batch.observations)
            if (o.gameId) gameIds.insert(*o.gameId);
        p.texts(std::vector<std::string_view>(gameIds.begin(), gameIds.end()));

        // Repeated reports of a range within one batch are kept once, as a resent one is.
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::string_view> drops;
        for (const DropRow& d : batch.dropped) drops.emplace(std::make_pair(d.fromSequence, d.toSequence), d.reason);
        std::vector<std::int64_t> dropFrom, dropTo;
        std::vector<std::string_view> dropReasons;
        for (const auto& [range, reason] : drops) {
            dropFrom.push_back(signedOf(range.first));
            dropTo.push_back(signedOf(range.second));
            dropReasons.push_back(reason);
        }
        p.bigints(dropFrom).bigints(dropTo).texts(dropReasons);
        std::map<std::uint64_t, std::string_view> rejects;
        for (const RejectRow& r : batch.rejected) rejects.emplace(r.sequence, r.reason);
        std::vector<std::int64_t> rejectSequences;
        std::vector<std::string_view> rejectReasons;
        for (const auto& [sequence, reason] : rejects) {
            rejectSequences.push_back(signedOf(sequence));
            rejectReasons.push_back(reason);
        }
        p.bigints(rejectSequences).texts(rejectReasons);

        std::string& err = outcome.error;
        PgResult r;
        if (!db.run(statement, p, r, err)) return false;
        if (PQntuples(r.get()) != 1) {
            revoked = true;
            err = "collector revoked";
            return false;
        }
        outcome.runId = pgText(r, 0, 0);
        outcome.events = unsignedOf(pgInteger(r, 0, 1));
        outcome.games = unsignedOf(pgInteger(r, 0, 2));
        std::unordered_set<std::int64_t> fresh;
        for (std::int64_t s : parseBigintArray(pgText(r, 0, 3))) fresh.insert(s);
        outcome.inserted.assign(batch.observations.size(), false);
        for (std::size_t i : rows) outcome.inserted[i] = fresh.count(signedOf(batch.observations[i].sequence)) > 0;
        return true;
    }

    static bool readCollectors(PgSession& db, std::vector<CollectorSummary>& out, std::string& error) {
        PgResult r;
        if (!db.run("SELECT id, name, version, enrolled_ms, last_seen_ms, revoked_ms, events, games, batches, "
                    "body_bytes, raw_bytes FROM collectors ORDER BY enrolled_ms, id",
                    {}, r, error))
            return false;
        std::map<std::string, std::size_t> index;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            CollectorSummary c;
            c.id = pgText(r, i, 0);
            c.name = pgText(r, i, 1);
            c.version = pgText(r, i, 2);
            c.enrolledAtMs = pgInteger(r, i, 3);
            c.lastSeenMs = pgOptionalInteger(r, i, 4);
            c.revokedAtMs = pgOptionalInteger(r, i, 5);
            c.events = unsignedOf(pgInteger(r, i, 6));
            c.games = unsignedOf(pgInteger(r, i, 7));
            c.batches = unsignedOf(pgInteger(r, i, 8));
            c.bodyBytes = unsignedOf(pgInteger(r, i, 9));
            c.rawBytes = unsignedOf(pgInteger(r, i, 10));
            index[c.id] = out.size();
            out.push_back(std::move(c));
        }
        // Every boot of every collector, from four queries over the whole ledger.
        std::map<std::pair<std::string, std::string>, BootLedger> boots;
        auto rows = [&](const char* sql, auto each) {
            PgResult q;
            if (!db.run(sql, {}, q, error)) return false;
            for (int i = 0; i < PQntuples(q.get()); ++i)
                each(boots[{pgText(q, i, 0), pgText(q, i, 1)}], unsignedOf(pgInteger(q, i, 2)),
                     unsignedOf(pgInteger(q, i, 3)));
            return true;
        };
        bool ok = rows("SELECT collector_id, boot_id, highest_sequence, 0 FROM boots",
                       [](BootLedger& b, std::uint64_t highest, std::uint64_t) { b.highest = highest; }) &&
                  // Runs of consecutive stored sequences ("islands"), one row each.
                  rows(
                      "SELECT collector_id, boot_id, min(sequence), max(sequence) FROM (SELECT collector_id, boot_id, "
                      "sequence, sequence - row_number() OVER (PARTITION BY collector_id, boot_id ORDER BY sequence) "
                      "AS island FROM observation_keys) AS k GROUP BY collector_id, boot_id, island",
                      [](BootLedger& b, std::uint64_t from, std::uint64_t to) { b.stored.emplace_back(from, to); }) &&
                  rows("SELECT collector_id, boot_id, from_sequence, to_sequence FROM dropped",
                       [](BootLedger& b, std::uint64_t from, std::uint64_t to) { b.dropped.emplace_back(from, to); }) &&
                  rows("SELECT collector_id, boot_id, sequence, sequence FROM rejected",
                       [](BootLedger& b, std::uint64_t from, std::uint64_t to) { b.rejected.emplace_back(from, to); });
        if (!ok) return false;
        for (const auto& [key, boot] : boots) {
            auto it = index.find(key.first);
            if (it != index.end()) addBootCounts(boot, out[it->second]);
        }
        return true;
    }

    PgPool pool_;
    std::mutex partitionsMutex_;
    std::set<std::int64_t> partitions_;  // months whose partition this process has made sure of
};

}  // namespace

std::unique_ptr<Storage> openPgStorage(const std::string& url, const StorageOptions& options, std::string& error) {
    auto storage = std::make_unique<PgStorage>(url, options);
    if (!storage->open(error)) return nullptr;
    return storage;
}

}  // namespace vornet::server

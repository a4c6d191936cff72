/*
 * Implements Storage on one SQLite file in WAL mode with three connections. Every write goes
 * through write(): the caller wraps its SQL in a closure, queues it as a WriteJob and blocks on
 * its future. One writer thread takes up to 256 queued jobs, runs them in a single transaction
 * with a savepoint per job, and answers each only after COMMIT or failure. Reads use two other
 * connections, each behind its own mutex: read_ for token lookups, invite listing and the health
 * check, and report_ for reports and export. Short lookups therefore never queue behind a long
 * report.
 */
#include "server/sqlite_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/sqlite_db.h"
#include "server/sqlite_schema.h"

namespace vornet::server {
namespace {

// One write waiting for the writer thread. `work` runs inside the group's transaction, in its
// own savepoint; false rolls back just its part.
struct WriteJob {
    // runGroup owns BEGIN, the savepoint and COMMIT around this call. If the transaction is gone
    // when the work returns, runGroup treats the whole group as lost.
    std::function<bool(Connection&, std::string&)> work;
    // Set exactly once, by runGroup, with whether the job was committed and its error message.
    std::promise<std::pair<bool, std::string>> done;  // committed?, error
};

class SqliteStorage final : public Storage {
public:
    explicit SqliteStorage(StorageOptions options) : options_(options) {}

    // Setting stopping_ under the lock and then waking the writer lets it finish every job already
    // queued before it returns; join waits for that. writer_ is started only by a successful
    // open(), hence the joinable check.
    ~SqliteStorage() override {
        {
            std::lock_guard lock(queueMutex_);
            stopping_ = true;
        }
        queueReady_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    bool open(const std::string& path, std::string& error) {
        // Created owner-only before SQLite sees it; SQLite gives its -wal and -shm files the
        // same permissions as the database file.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot open " + path;
            return false;
        }
        ::close(fd);
        // The write connection opens first so WAL mode, the sync level and the schema are in place
        // before the read connections and the writer thread exist.
        if (!write_.open(path, error)) return false;
        std::string mode;
        {
            std::optional<Statement> s = write_.prepare("PRAGMA journal_mode=WAL", error);
            if (!s || s->step() != SQLITE_ROW) {
                error = "cannot switch " + path + " to WAL mode: " + write_.message();
                return false;
            }
            mode = s->text(0);
        }
        if (mode != "wal") {
            error = "cannot switch " + path + " to WAL mode";
            return false;
        }
        // FULL syncs the WAL on every commit. NORMAL syncs only at checkpoints, so a power loss
        // may lose the latest commits but does not corrupt the file.
        const char* sync =
            options_.durability == Durability::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
        if (!write_.exec(sync, error) || !upgradeSchema(write_, path, error)) return false;
        // The read connections open only after the upgrade has committed, so they never see an
        // older schema.
        if (!read_.open(path, error) || !report_.open(path, error)) return false;
        // The thread starts only once everything else has succeeded; a failed open leaves no
        // thread behind.
        writer_ = std::thread([this] { writerMain(); });
        return true;
    }

    bool createInvites(const std::vector<std::string>& codes, const InviteSpec& spec, std::int64_t nowMs,
                       std::string& error) override {
        // All codes go in one job. A code that already exists fails its INSERT on the primary key,
        // and the savepoint rollback then removes the codes inserted before it, so either all are
        // created or none.
        return write(
            [&](Connection& db, std::string& err) {
                for (const std::string& code : codes) {
                    auto s = db.prepare(
                        "INSERT INTO invites(code, label, uses, created_ms, expires_ms) VALUES(?1, ?2, ?3, ?4, ?5)",
                        err);
                    if (!s) return false;
                    s->bind(1, code).bind(2, spec.label).bind(3, std::int64_t{spec.uses}).bind(4, nowMs);
                    // An empty expiresAtMs binds NULL, which the enroll update treats as never
                    // expiring.
                    s->bind(5, spec.expiresAtMs);
                    if (s->step() != SQLITE_DONE) {
                        err = db.message();
                        return false;
                    }
                }
                return true;
            },
            error);
    }

    bool listInvites(std::vector<InviteInfo>& out, std::string& error) override {
        // Rows are appended to out, which is not cleared first.
        std::lock_guard lock(readMutex_);
        auto s = read_.prepare(
            "SELECT code, label, uses, used, created_ms, expires_ms, revoked_ms FROM invites ORDER BY created_ms, code",
            error);
        if (!s) return false;
        int rc;
        while ((rc = s->step()) == SQLITE_ROW) {
            InviteInfo i;
            i.code = s->text(0);
            i.label = s->text(1);
            i.uses = static_cast<int>(s->integer(2));
            i.used = static_cast<int>(s->integer(3));
            i.createdAtMs = s->integer(4);
            i.expiresAtMs = s->optionalInteger(5);
            i.revokedAtMs = s->optionalInteger(6);
            out.push_back(std::move(i));
        }
        // The loop ends at DONE on success. Any other code is an error, and the rows read before
        // it stay in out.
        return finished(rc, read_, error);
    }

    RevokeStatus revokeInvite(const std::string& code, std::int64_t nowMs, std::string& error) override {
        // The update's revoked_ms IS NULL keeps the first revocation time. When the update changes
        // nothing, the second query tells an already revoked code from an unknown one.
        return revoke("UPDATE invites SET revoked_ms = ?2 WHERE code = ?1 AND revoked_ms IS NULL",
                      "SELECT 1 FROM invites WHERE code = ?1", code, nowMs, error);
    }

    RevokeStatus revokeCollector(const std::string& id, std::int64_t nowMs, std::string& error) override {
        return revoke("UPDATE collectors SET revoked_ms = ?2 WHERE id = ?1 AND revoked_ms IS NULL",
                      "SELECT 1 FROM collectors WHERE id = ?1", id, nowMs, error);
    }

    EnrollOutcome enroll(const EnrollRequest& request) override {
        EnrollOutcome outcome;
        bool ok = write(
            [&](Connection& db, std::string& err) {
                // The conditional update is the whole check: of two racing for the last use,
                // only one changes the row.
                auto take = db.prepare(
                    "UPDATE invites SET used = used + 1 WHERE code = ?1 AND revoked_ms IS NULL AND used < uses "
                    "AND (expires_ms IS NULL OR expires_ms > ?2)",
                    err);
                if (!take) return false;
                take->bind(1, request.code).bind(2, request.nowMs);
                if (take->step() != SQLITE_DONE) return fail(db, err);
                // No row changed, so the code is unknown, revoked, used up or expired. The
                // follow-up read checks in that order, and once revoked and used up are ruled out
                // only expiry is left. Example: uses 3 and used 3, not revoked, gives UsedUp even
                // if the invite has also expired.
                if (db.changes() == 0) {
                    auto why =
                        db.prepare("SELECT uses, used, expires_ms, revoked_ms FROM invites WHERE code = ?1", err);
                    if (!why) return false;
                    why->bind(1, request.code);
                    int rc = why->step();
                    if (rc == SQLITE_DONE) {
                        outcome.status = EnrollStatus::UnknownCode;
                    } else if (rc != SQLITE_ROW) {
                        return fail(db, err);
                    } else if (!why->isNull(3)) {
                        outcome.status = EnrollStatus::Revoked;
                    } else if (why->integer(1) >= why->integer(0)) {
                        outcome.status = EnrollStatus::UsedUp;
                    } else {
                        outcome.status = EnrollStatus::Expired;
                    }
                    return true;
                }
                // A requested id that is still free is used. One that is already taken falls back
                // to fallbackId without an error.
                std::string id = request.fallbackId;
                if (!request.requestedId.empty()) {
                    auto taken = db.prepare("SELECT 1 FROM collectors WHERE id = ?1", err);
                    if (!taken) return false;
                    taken->bind(1, request.requestedId);
                    int rc = taken->step();
                    if (rc == SQLITE_DONE) {
                        id = request.requestedId;
                    } else if (rc != SQLITE_ROW) {
                        return fail(db, err);
                    }
                }
                // If this insert fails, for example on a duplicate token_hash, returning false
                // rolls back the job's savepoint, and that also undoes the used + 1 taken above.
                auto insert = db.prepare(
                    "INSERT INTO collectors(id, token_hash, run_id, invite_code, enrolled_ms) VALUES(?1,?2,?3,?4,?5)",
                    err);
                if (!insert) return false;
                insert->bind(1, id).bind(2, request.tokenHash).bind(3, request.runId).bind(4, request.code);
                insert->bind(5, request.nowMs);
                if (insert->step() != SQLITE_DONE) return fail(db, err);
                outcome.status = EnrollStatus::Enrolled;
                outcome.collectorId = id;
                return true;
            },
            outcome.error);
        // A failed job or group reports Failed with no collector id, whatever status the closure
        // set before the failure.
        if (!ok) {
            outcome.status = EnrollStatus::Failed;
            outcome.collectorId.clear();
        }
        return outcome;
    }

    std::optional<CollectorIdentity> collectorForToken(const std::string& tokenHash, std::string& error) override {
        std::lock_guard lock(readMutex_);
        auto s = read_.prepare("SELECT id, revoked_ms FROM collectors WHERE token_hash = ?1", error);
        if (!s) return std::nullopt;
        s->bind(1, tokenHash);
        int rc = s->step();
        // A revoked collector is still returned, flagged, so the caller can refuse it. nullopt
        // with error left untouched means no collector has this token hash; error is set only on a
        // database failure.
        if (rc == SQLITE_ROW) return CollectorIdentity{s->text(0), !s->isNull(1)};
        if (rc != SQLITE_DONE) error = read_.message();
        return std::nullopt;
    }

    IngestOutcome ingest(const IngestBatch& batch) override {
        IngestOutcome outcome;
        bool revoked = false;
        // ingestWork sets revoked only when the collector row was not updated, so a write that
        // fails for any other reason reports Failed.
        bool ok = write([&](Connection& db, std::string& err) { return ingestWork(db, batch, outcome, revoked, err); },
                        outcome.error);
        if (ok) {
            outcome.status = IngestStatus::Stored;
        } else {
            outcome.status = revoked ? IngestStatus::Revoked : IngestStatus::Failed;
            // inserted is cleared on failure, so the caller never treats rows as stored that the
            // rollback removed.
            outcome.inserted.clear();
        }
        return outcome;
    }

    bool listCollectors(std::vector<CollectorSummary>& out, std::string& error) override {
        std::lock_guard lock(reportMutex_);
        // One snapshot for all the queries below.
        if (!report_.exec("BEGIN", error)) return false;
        bool ok = readCollectors(out, error);
        std::string ignored;
        report_.exec("COMMIT", ignored);
        return ok;
    }

    bool endpointCounts(std::vector<EndpointCount>& out, std::string& error) override {
        std::lock_guard lock(reportMutex_);
        auto s = report_.prepare(
            "SELECT api, endpoint, kind, count(*) FROM observations GROUP BY api, endpoint, kind "
            "ORDER BY api, endpoint, kind",
            error);
        if (!s) return false;
        int rc;
        while ((rc = s->step()) == SQLITE_ROW)
            out.push_back({s->text(0), s->text(1), s->text(2), static_cast<std::uint64_t>(s->integer(3))});
        return finished(rc, report_, error);
    }

    bool observationsPerMinute(std::int64_t sinceMs, std::int64_t untilMs, std::vector<MinuteCount>& out,
                               std::string& error) override {
        std::lock_guard lock(reportMutex_);
        // observed_ms / 60000 is integer division and gives the minute index, which is multiplied
        // back below into the minute's start. Example: 125000 ms falls in minute 2 and is reported
        // as 120000. Minutes without observations do not appear.
        auto s = report_.prepare(
            "SELECT observed_ms / 60000, count(*) FROM observations WHERE observed_ms >= ?1 AND observed_ms < ?2 "
            "GROUP BY 1 ORDER BY 1",
            error);
        if (!s) return false;
        s->bind(1, sinceMs).bind(2, untilMs);
        int rc;
        while ((rc = s->step()) == SQLITE_ROW)
            out.push_back({s->integer(0) * 60000, static_cast<std::uint64_t>(s->integer(1))});
        return finished(rc, report_, error);
    }

    bool countsBetween(std::int64_t sinceMs, std::int64_t untilMs, std::vector<RecentCounts>& out,
                       std::string& error) override {
        std::lock_guard lock(reportMutex_);
        // As in listCollectors, one read transaction gives both counts the same snapshot.
        if (!report_.exec("BEGIN", error)) return false;
        std::map<std::string, RecentCounts> byCollector;
        // Both queries fill one map keyed by collector id through a member pointer. A collector
        // with events but no new games, or the reverse, ends up in a single entry, and the map's
        // order yields out sorted by id.
        auto counts = [&](const char* sql, std::uint64_t RecentCounts::*field) {
            auto s = report_.prepare(sql, error);
            if (!s) return false;
            s->bind(1, sinceMs).bind(2, untilMs);
            int rc;
            while ((rc = s->step()) == SQLITE_ROW) {
                RecentCounts& c = byCollector[s->text(0)];
                c.collectorId = s->text(0);
                c.*field = static_cast<std::uint64_t>(s->integer(1));
            }
            return finished(rc, report_, error);
        };
        // Games are one row per game: few enough to read without an index on time.
        bool ok = counts(
                      "SELECT collector_id, count(*) FROM observations WHERE observed_ms >= ?1 AND observed_ms < ?2 "
                      "GROUP BY collector_id",
                      &RecentCounts::events) &&
                  counts(
                      "SELECT collector_id, count(*) FROM games WHERE first_seen_ms >= ?1 AND first_seen_ms < ?2 "
                      "GROUP BY collector_id",
                      &RecentCounts::games);
        std::string ignored;
        report_.exec("COMMIT", ignored);
        if (!ok) return false;
        // Entries are appended only when both queries succeeded.
        for (auto& [id, c] : byCollector) out.push_back(std::move(c));
        return true;
    }

    bool exportObservations(const ExportFilter& filter, const std::function<bool(std::string_view)>& sink,
                            std::string& error) override {
        std::lock_guard lock(reportMutex_);
        // The primary key's order; the filters are optional (NULL matches everything).
        auto s = report_.prepare(
            "SELECT body FROM observations WHERE (?1 IS NULL OR collector_id = ?1) "
            "AND (?2 IS NULL OR observed_ms >= ?2) AND (?3 IS NULL OR observed_ms < ?3) "
            "ORDER BY collector_id, boot_id, sequence",
            error);
        if (!s) return false;
        // An unset filter leaves its parameter unbound or binds NULL. Since Statement clears
        // bindings after each use, an unbound parameter is NULL, and its ?N IS NULL test accepts
        // every row. Example: with only sinceMs set, every collector's rows observed at or after
        // it are exported.
        if (filter.collectorId) s->bind(1, *filter.collectorId);
        s->bind(2, filter.sinceMs).bind(3, filter.untilMs);
        int rc;
        while ((rc = s->step()) == SQLITE_ROW)
            if (!sink(s->blob(0))) return true;
        return finished(rc, report_, error);
    }

    bool healthy(std::string& why) override {
        std::lock_guard lock(readMutex_);
        // Counting invites shows that the read connection works and the schema exists; an empty
        // table still yields one row.
        auto s = read_.prepare("SELECT count(*) FROM invites", why);
        if (!s) return false;
        if (s->step() == SQLITE_ROW) return true;
        why = read_.message();
        return false;
    }

private:
    static bool fail(Connection& db, std::string& err) {
        err = db.message();
        return false;
    }

    // Called after a step loop: DONE means every row was read, and anything else is the
    // connection's error.
    static bool finished(int rc, Connection& db, std::string& error) {
        if (rc == SQLITE_DONE) return true;
        error = db.message();
        return false;
    }

    RevokeStatus revoke(const char* update, const char* exists, const std::string& key, std::int64_t nowMs,
                        std::string& error) {
        RevokeStatus status = RevokeStatus::Failed;
        bool ok = write(
            [&](Connection& db, std::string& err) {
                auto s = db.prepare(update, err);
                if (!s) return false;
                s->bind(1, key).bind(2, nowMs);
                if (s->step() != SQLITE_DONE) return fail(db, err);
                // The key is a primary key, so at most one row changes, and only when it exists
                // and was not yet revoked.
                if (db.changes() == 1) {
                    status = RevokeStatus::Revoked;
                    return true;
                }
                auto e = db.prepare(exists, err);
                if (!e) return false;
                e->bind(1, key);
                int rc = e->step();
                // Any code other than a row or DONE is an error. A row means the key exists, so
                // its revocation was already set.
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db, err);
                status = rc == SQLITE_ROW ? RevokeStatus::AlreadyRevoked : RevokeStatus::NotFound;
                return true;
            },
            error);
        return ok ? status : RevokeStatus::Failed;
    }

    static bool ingestWork(Connection& db, const IngestBatch& batch, IngestOutcome& outcome, bool& revoked,
                           std::string& err) {
        // This update records the sighting and also checks the collector: it changes no row when
        // the id is revoked or absent, and both cases are reported as Revoked.
        auto seen = db.prepare(
            "UPDATE collectors SET name = ?2, version = ?3, last_seen_ms = ?4, batches = batches + 1, "
            "body_bytes = body_bytes + ?5, raw_bytes = raw_bytes + ?6 WHERE id = ?1 AND revoked_ms IS NULL",
            err);
        if (!seen) return false;
        seen->bind(1, batch.collectorId).bind(2, batch.name).bind(3, batch.version).bind(4, batch.receivedAtMs);
        seen->bind(5, static_cast<std::int64_t>(batch.bodyBytes)).bind(6, static_cast<std::int64_t>(batch.rawBytes));
        if (seen->step() != SQLITE_DONE) return fail(db, err);
        if (db.changes() == 0) {
            revoked = true;
            err = "collector revoked";
            return false;
        }
        // The boot's highest sequence covers every kind of row in the batch: observations, the
        // upper end of dropped ranges, and rejections. Example: observations 5 and 6 with a
        // dropped range 7 to 9 give 9. A batch with no rows gives 0.
        std::uint64_t highest = 0;
        for (const ObservationRow& o : batch.observations) highest = std::max(highest, o.sequence);
        for (const DropRow& d : batch.dropped) highest = std::max(highest, d.toSequence);
        for (const RejectRow& r : batch.rejected) highest = std::max(highest, r.sequence);
        // The upsert keeps first_seen_ms from the boot's first batch. max() keeps highest_sequence
        // from going backwards when batches arrive out of order.
        auto boot = db.prepare(
            "INSERT INTO boots(collector_id, boot_id, first_seen_ms, last_seen_ms, highest_sequence) "
            "VALUES(?1, ?2, ?3, ?3, ?4) ON CONFLICT(collector_id, boot_id) DO UPDATE SET "
            "last_seen_ms = excluded.last_seen_ms, highest_sequence = max(highest_sequence, excluded.highest_sequence)",
            err);
        if (!boot) return false;
        boot->bind(1, batch.collectorId).bind(2, batch.bootId).bind(3, batch.receivedAtMs);
        boot->bind(4, static_cast<std::int64_t>(highest));
        if (boot->step() != SQLITE_DONE) return fail(db, err);

        std::int64_t newEvents = 0, newGames = 0;
        // There is one flag per observation, in batch order. A resent observation hits the primary
        // key, does nothing and keeps false.
        outcome.inserted.assign(batch.observations.size(), false);
        for (std::size_t i = 0; i < batch.observations.size(); ++i) {
            const ObservationRow& o = batch.observations[i];
            auto s = db.prepare(
                "INSERT INTO observations(collector_id, boot_id, sequence, observation_id, observed_ms, received_ms, "
                "api, endpoint, kind, status, body) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
                "ON CONFLICT(collector_id, boot_id, sequence) DO NOTHING",
                err);
            if (!s) return false;
            s->bind(1, batch.collectorId).bind(2, batch.bootId).bind(3, static_cast<std::int64_t>(o.sequence));
            s->bind(4, o.observationId).bind(5, o.observedAtMs).bind(6, batch.receivedAtMs).bind(7, o.api);
            s->bind(8, o.endpoint).bind(9, o.kind).bind(10, std::int64_t{o.status}).bindBlob(11, o.raw);
            if (s->step() != SQLITE_DONE) return fail(db, err);
            // changes() is 1 only for a new row, so newEvents counts only observations stored for
            // the first time.
            if (db.changes() == 1) {
                outcome.inserted[i] = true;
                ++newEvents;
            }
            if (o.gameId) {
                auto g = db.prepare(
                    "INSERT INTO games(collector_id, game_id, first_seen_ms) VALUES(?1, ?2, ?3) "
                    "ON CONFLICT(collector_id, game_id) DO NOTHING",
                    err);
                if (!g) return false;
                g->bind(1, batch.collectorId).bind(2, *o.gameId).bind(3, batch.receivedAtMs);
                if (g->step() != SQLITE_DONE) return fail(db, err);
                // A game already recorded for this collector adds 0.
                newGames += db.changes();
            }
        }
        // Dropped ranges and rejections also use ON CONFLICT DO NOTHING on their keys, so
        // resending a batch adds no duplicates.
        for (const DropRow& d : batch.dropped) {
            auto s = db.prepare(
                "INSERT INTO dropped(collector_id, boot_id, from_sequence, to_sequence, reason, received_ms) "
                "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT DO NOTHING",
                err);
            if (!s) return false;
            s->bind(1, batch.collectorId).bind(2, batch.bootId).bind(3, static_cast<std::int64_t>(d.fromSequence));
            s->bind(4, static_cast<std::int64_t>(d.toSequence)).bind(5, d.reason).bind(6, batch.receivedAtMs);
            if (s->step() != SQLITE_DONE) return fail(db, err);
        }
        for (const RejectRow& r : batch.rejected) {
            auto s = db.prepare(
                "INSERT INTO rejected(collector_id, boot_id, sequence, reason, received_ms) VALUES(?1,?2,?3,?4,?5) "
                "ON CONFLICT DO NOTHING",
                err);
            if (!s) return false;
            s->bind(1, batch.collectorId).bind(2, batch.bootId).bind(3, static_cast<std::int64_t>(r.sequence));
            s->bind(4, r.reason).bind(5, batch.receivedAtMs);
            if (s->step() != SQLITE_DONE) return fail(db, err);
        }
        // The totals grow only by what was new in this batch, and RETURNING reads the new running
        // totals in the same statement.
        auto totals = db.prepare(
            "UPDATE collectors SET events = events + ?2, games = games + ?3 WHERE id = ?1 "
            "RETURNING run_id, events, games",
            err);
        if (!totals) return false;
        totals->bind(1, batch.collectorId).bind(2, newEvents).bind(3, newGames);
        if (totals->step() != SQLITE_ROW) return fail(db, err);
        outcome.runId = totals->text(0);
        outcome.events = static_cast<std::uint64_t>(totals->integer(1));
        outcome.games = static_cast<std::uint64_t>(totals->integer(2));
        // The second step runs the RETURNING statement to completion; anything other than DONE is
        // an error.
        if (totals->step() != SQLITE_DONE) return fail(db, err);
        return true;
    }

    // The first query lists every collector. Then, for each collector, four queries fill one
    // BootLedger per boot id, and each ledger is passed with the summary to addBootCounts.
    bool readCollectors(std::vector<CollectorSummary>& out, std::string& error) {
        {
            auto s = report_.prepare(
                "SELECT id, name, version, enrolled_ms, last_seen_ms, revoked_ms, events, games, batches, body_bytes, "
                "raw_bytes FROM collectors ORDER BY enrolled_ms, id",
                error);
            if (!s) return false;
            int rc;
            while ((rc = s->step()) == SQLITE_ROW) {
                CollectorSummary c;
                c.id = s->text(0);
                c.name = s->text(1);
                c.version = s->text(2);
                c.enrolledAtMs = s->integer(3);
                c.lastSeenMs = s->optionalInteger(4);
                c.revokedAtMs = s->optionalInteger(5);
                c.events = static_cast<std::uint64_t>(s->integer(6));
                c.games = static_cast<std::uint64_t>(s->integer(7));
                c.batches = static_cast<std::uint64_t>(s->integer(8));
                c.bodyBytes = static_cast<std::uint64_t>(s->integer(9));
                c.rawBytes = static_cast<std::uint64_t>(s->integer(10));
                out.push_back(std::move(c));
            }
            if (!finished(rc, report_, error)) return false;
        }
        for (CollectorSummary& c : out) {
            std::map<std::string, BootLedger> boots;
            auto rows = [&](const char* sql, const std::function<void(Statement&)>& each) {
                auto s = report_.prepare(sql, error);
                if (!s) return false;
                s->bind(1, c.id);
                int rc;
                while ((rc = s->step()) == SQLITE_ROW) each(*s);
                return finished(rc, report_, error);
            };
            auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
            // The island query subtracts each sequence's row number within its boot, so
            // consecutive sequences share the same difference. Example: sequences 1, 2, 3, 7, 8
            // have row numbers 1 to 5 and differences 0, 0, 0, 2, 2, giving ranges (1,3) and
            // (7,8). A rejected sequence is stored as a one-element range (s, s). The && chain
            // stops at the first failing query.
            bool ok =
                rows("SELECT boot_id, highest_sequence FROM boots WHERE collector_id = ?1",
                     [&](Statement& s) { boots[s.text(0)].highest = u(s.integer(1)); }) &&
                // Runs of consecutive stored sequences ("islands"), one row each.
                rows(
                    "SELECT boot_id, min(sequence), max(sequence) FROM (SELECT boot_id, sequence, "
                    "sequence - row_number() OVER (PARTITION BY boot_id ORDER BY sequence) AS island "
                    "FROM observations WHERE collector_id = ?1) GROUP BY boot_id, island",
                    [&](Statement& s) { boots[s.text(0)].stored.emplace_back(u(s.integer(1)), u(s.integer(2))); }) &&
                rows("SELECT boot_id, from_sequence, to_sequence FROM dropped WHERE collector_id = ?1",
                     [&](Statement& s) { boots[s.text(0)].dropped.emplace_back(u(s.integer(1)), u(s.integer(2))); }) &&
                rows("SELECT boot_id, sequence FROM rejected WHERE collector_id = ?1",
                     [&](Statement& s) { boots[s.text(0)].rejected.emplace_back(u(s.integer(1)), u(s.integer(1))); });
            if (!ok) return false;
            for (const auto& [id, b] : boots) addBootCounts(b, c);
        }
        return true;
    }

    // Runs `work` on the writer thread inside a transaction; true once it is committed.
    bool write(std::function<bool(Connection&, std::string&)> work, std::string& error) {
        // The job is shared with the queue, so it stays alive until the writer has set its result.
        auto job = std::make_shared<WriteJob>();
        job->work = std::move(work);
        std::future<std::pair<bool, std::string>> result = job->done.get_future();
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(job);
        }
        queueReady_.notify_one();
        // Blocks until runGroup sets the promise, which happens only after the group's COMMIT or
        // its failure.
        auto [ok, message] = result.get();
        if (!ok) error = message;
        return ok;
    }

    void writerMain() {
        for (;;) {
            std::vector<std::shared_ptr<WriteJob>> group;
            {
                std::unique_lock lock(queueMutex_);
                // Wakes on a stop request or on queued work. When stopping with jobs still queued,
                // the loop keeps running until the queue is empty.
                queueReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping, and everything asked for is done
                // At most 256 jobs share one transaction; the rest wait for the next group.
                while (!queue_.empty() && group.size() < 256) {
                    group.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            runGroup(group);
        }
    }

    // One transaction for every job of the group; each job in its own savepoint, so a job
    // that fails takes back only its own changes. Nobody hears "committed" before COMMIT.
    void runGroup(std::vector<std::shared_ptr<WriteJob>>& group) {
        // Each result starts as failed with an empty message. Later, an empty message marks a job
        // that did not fail on its own.
        std::vector<std::pair<bool, std::string>> results(group.size(), {false, {}});
        std::string error;
        // If the write lock cannot be taken within the connection's busy timeout, every job in the
        // group fails and none runs.
        if (!write_.exec("BEGIN IMMEDIATE", error)) {
            for (auto& job : group) job->done.set_value({false, "storage busy: " + error});
            return;
        }
        bool lost = false;
        for (std::size_t i = 0; i < group.size() && !lost; ++i) {
            std::string jobError;
            // Every job uses the same savepoint name, and each is released before the next begins,
            // so savepoints never nest.
            if (!write_.exec("SAVEPOINT job", jobError)) {
                results[i] = {false, jobError};
                // A failed SAVEPOINT normally leaves the transaction open and fails only this job;
                // lost stops the loop if the transaction has gone.
                lost = !write_.inTransaction();
                continue;
            }
            bool ok = group[i]->work(write_, jobError);
            // This is checked whether the work succeeded or not.
            if (!write_.inTransaction()) {
                // Some errors (disk full, I/O) end the whole transaction.
                lost = true;
                results[i] = {false, jobError};
                break;
            }
            std::string ignored;
            if (ok) {
                // RELEASE folds the job's changes into the group transaction; they become durable
                // only at COMMIT.
                ok = write_.exec("RELEASE job", jobError);
            } else {
                // ROLLBACK TO undoes the job's changes but keeps the savepoint, so a RELEASE is
                // still needed to remove it.
                write_.exec("ROLLBACK TO job", ignored);
                write_.exec("RELEASE job", ignored);
            }
            results[i] = {ok, jobError};
        }
        // When the transaction was lost or COMMIT failed, nothing from the group was kept. A job
        // that had already failed on its own keeps its own error, and every other job gets the
        // group error, including jobs the loop never reached.
        if (lost || !write_.exec("COMMIT", error)) {
            std::string ignored;
            // A failed COMMIT can leave the transaction open, for example when the database is
            // busy. Rolling back returns the connection to autocommit for the next group.
            if (write_.inTransaction()) write_.exec("ROLLBACK", ignored);
            std::string why = "storage write failed: " + (error.empty() ? write_.message() : error);
            for (std::size_t i = 0; i < group.size(); ++i) {
                bool failedAlone = !results[i].first && !results[i].second.empty();
                group[i]->done.set_value({false, failedAlone ? results[i].second : why});
            }
            return;
        }
        // Results go out only after a successful COMMIT. A job that failed alone reports false
        // with its own error while the other jobs' changes are committed.
        for (std::size_t i = 0; i < group.size(); ++i) group[i]->done.set_value(std::move(results[i]));
    }

    StorageOptions options_;
    Connection write_;  // the writer thread's only, after open()
    // Two reading connections: token lookups and the health check never wait behind a long
    // report (collectors, export, the operator page's counts). WAL lets them read at once.
    std::mutex readMutex_;
    Connection read_;  // guarded by readMutex_
    std::mutex reportMutex_;
    Connection report_;  // guarded by reportMutex_

    std::mutex queueMutex_;  // queue_ and stopping_
    std::condition_variable queueReady_;
    std::deque<std::shared_ptr<WriteJob>> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace

// On failure the partly opened storage is destroyed here. Its destructor has no thread to join,
// because the writer starts only at the end of a successful open.
std::unique_ptr<Storage> openSqliteStorage(const std::string& path, const StorageOptions& options, std::string& error) {
    auto storage = std::make_unique<SqliteStorage>(options);
    if (!storage->open(path, error)) return nullptr;
    return storage;
}

}  // namespace vornet::server

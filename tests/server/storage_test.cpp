// The storage interface against both engines: a real SQLite file in a scratch folder and a
// database of its own on a real PostgreSQL server (see test_database.h). Every case runs on
// each engine; what only one engine has is tested after them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "server/pg_schema.h"
#include "server/sqlite_storage.h"
#include "tests/server/server_test_support.h"
#include "tests/server/storage_cases.h"
#include "tests/server/test_database.h"

namespace vornet::server {
namespace {

using namespace testing;  // NOLINT: the shared cases and helpers
using testing::Engine;
using testing::TestDatabase;
using vornet::testing::TempFolder;

// Each test gets its own TestDatabase for the engine parameter and a storage opened on it before
// the body runs.
class StorageTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        // Only an engine the TestDatabase marks as skipped is skipped; any other reason it is
        // unavailable fails the test.
        if (db.skipped()) GTEST_SKIP() << db.unavailable();
        ASSERT_EQ(db.unavailable(), "");
        storage = db.open();
        ASSERT_NE(storage, nullptr);
    }
    // Creates a one-use invite and enrolls with it; the returned collector id is what later calls
    // must use, and hash is the token hash collectorForToken looks up.
    std::string enrolled(const std::string& id = "pc-1", const std::string& hash = "hash-1") {
        return enrolledIn(*storage, id, hash);
    }
    // Static and given the storage explicitly, so a test can enroll through a storage other than
    // the fixture's, as the racing test does through storages[0].
    static std::string enrolledIn(Storage& storage, const std::string& id, const std::string& hash) {
        std::string error;
        std::string code = "CODE-" + id;
        EXPECT_TRUE(storage.createInvites({code}, InviteSpec{}, kNow, error)) << error;
        EnrollOutcome o = storage.enroll(enrollRequest(code, id, "col_x" + id, hash));
        EXPECT_EQ(o.status, EnrollStatus::Enrolled) << o.error;
        return o.collectorId;
    }

    TestDatabase db{GetParam()};
    std::unique_ptr<Storage> storage;
};

// Every TEST_P runs once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, StorageTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing::engineName);

TEST_P(StorageTest, SchemaVersionIsKeptAndANewerOneIsRefused) {
    storage.reset();
    // Opening again finds the schema in place and leaves it as it is.
    storage = db.open();
    ASSERT_NE(storage, nullptr);
    // Closed before the stored version is read and overwritten directly below.
    storage.reset();
    if (db.engine() == Engine::Sqlite) {
        sqlite3* file = nullptr;
        // substr(7) strips the seven-character sqlite: prefix of the URL, leaving the file path.
        ASSERT_EQ(sqlite3_open(db.url().substr(7).c_str(), &file), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(file, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(s, 0), kSchemaVersion);
        sqlite3_finalize(s);
        // Marks the file as if a newer schema had written it.
        ASSERT_EQ(sqlite3_exec(file, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(file);
    } else {
        PgConn conn = db.connect();
        ASSERT_TRUE(conn);
        // The version table must hold exactly one row at the current version: the count 1 joined
        // to the highest version.
        EXPECT_EQ(testing::pgValue(conn.get(), "SELECT count(*) || ':' || max(version) FROM parlow_schema"),
                  "1:" + std::to_string(kPgSchemaVersion));
        ASSERT_EQ(testing::pgExec(conn.get(), "UPDATE parlow_schema SET version = 99"), "");
    }
    // A database from a newer program is refused, not damaged.
    std::string error;
    // Opening must fail, and the error must name the version it found.
    EXPECT_EQ(openStorage(db.url(), {}, error), nullptr);
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

TEST_P(StorageTest, InviteStatesDecideEnrollment) {
    std::string error;
    InviteSpec twice;
    twice.uses = 2;
    InviteSpec expired;
    expired.expiresAtMs = kNow - 1;
    ASSERT_TRUE(storage->createInvites({"TWICE"}, twice, kNow, error)) << error;
    // OLD expires one millisecond before kNow, the time every enrollment request carries.
    ASSERT_TRUE(storage->createInvites({"OLD"}, expired, kNow - 10, error)) << error;
    ASSERT_TRUE(storage->createInvites({"GONE"}, InviteSpec{}, kNow, error)) << error;
    // Revoking is not repeatable: the second attempt reports AlreadyRevoked, and a code never
    // created reports NotFound.
    ASSERT_EQ(storage->revokeInvite("GONE", kNow, error), RevokeStatus::Revoked);
    EXPECT_EQ(storage->revokeInvite("GONE", kNow, error), RevokeStatus::AlreadyRevoked);
    EXPECT_EQ(storage->revokeInvite("NOPE", kNow, error), RevokeStatus::NotFound);

    struct Case {
        const char* code;
        const char* requestedId;
        EnrollStatus status;
        const char* collectorId;
    };
    // In order: the second use of TWICE finds its requested id taken and gets the fallback.
    const Case cases[] = {
        {"TWICE", "pc-a", EnrollStatus::Enrolled, "pc-a"}, {"TWICE", "pc-a", EnrollStatus::Enrolled, "col_2"},
        {"TWICE", "pc-b", EnrollStatus::UsedUp, ""},       {"OLD", "pc-c", EnrollStatus::Expired, ""},
        {"GONE", "pc-d", EnrollStatus::Revoked, ""},       {"NOPE", "pc-e", EnrollStatus::UnknownCode, ""},
    };
    // n numbers each attempt, so attempt n asks for fallback col_n and token hash hash-n; the
    // expected ids above depend on this order.
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        EnrollOutcome o = storage->enroll(
            enrollRequest(c.code, c.requestedId, "col_" + std::to_string(n), "hash-" + std::to_string(n)));
        EXPECT_EQ(o.status, c.status) << c.code << " " << n;
        EXPECT_EQ(o.collectorId, c.collectorId) << c.code << " " << n;
    }
    std::vector<InviteInfo> invites;
    ASSERT_TRUE(storage->listInvites(invites, error)) << error;
    // Three invites stay listed: the revoked and expired ones remain, and NOPE was never created.
    ASSERT_EQ(invites.size(), 3u);
    for (const InviteInfo& i : invites)
        if (i.code == "TWICE") {
            // Two successful enrollments used it; the refused third attempt is not counted.
            EXPECT_EQ(i.used, 2);
        }
    // hash-2 belongs to attempt 2, which got its fallback col_2; attempt 3 was refused, so no
    // collector holds hash-3.
    std::optional<CollectorIdentity> who = storage->collectorForToken("hash-2", error);
    ASSERT_TRUE(who.has_value());
    EXPECT_EQ(who->id, "col_2");
    EXPECT_FALSE(storage->collectorForToken("hash-3", error).has_value());
}

// Eight threads with no requested id and distinct fallbacks compete for a three-use invite:
// exactly three may enroll and the other five must hear UsedUp, with no errors.
TEST_P(StorageTest, RacingForTheLastUseEnrollsExactlyOne) {
    std::string error;
    InviteSpec spec;
    spec.uses = 3;
    ASSERT_TRUE(storage->createInvites({"RACE"}, spec, kNow, error)) << error;
    std::atomic<int> enrolled{0}, usedUp{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            EnrollOutcome o =
                storage->enroll(enrollRequest("RACE", "", "col_r" + std::to_string(i), "hash-r" + std::to_string(i)));
            (o.status == EnrollStatus::Enrolled ? enrolled : usedUp)++;
            EXPECT_TRUE(o.status == EnrollStatus::Enrolled || o.status == EnrollStatus::UsedUp) << o.error;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(enrolled.load(), 3);
    EXPECT_EQ(usedUp.load(), 5);
}

// The events and games in an outcome are the collector's running totals after the batch, not
// counts for that batch alone: 3, then 4, then 5 events.
TEST_P(StorageTest, StoresEachSequenceOnceAndCountsEventsAndGames) {
    const std::string id = enrolled();
    // Only row 3 has a game, so the first batch brings one game.
    IngestOutcome first = storage->ingest(batch(id, "boot_a", {row(1), row(2), row(3, "777")}));
    ASSERT_EQ(first.status, IngestStatus::Stored) << first.error;
    EXPECT_EQ(first.inserted, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(first.runId, "run_1");
    EXPECT_EQ(first.events, 3u);
    EXPECT_EQ(first.games, 1u);
    // A resend overlapping the first batch: only the new sequence counts; the same game again
    // is still one game.
    IngestOutcome again = storage->ingest(batch(id, "boot_a", {row(2), row(3, "777"), row(4, "777")}));
    ASSERT_EQ(again.status, IngestStatus::Stored) << again.error;
    EXPECT_EQ(again.inserted, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(again.events, 4u);
    EXPECT_EQ(again.games, 1u);
    // The same sequence in another boot is another observation.
    IngestOutcome other = storage->ingest(batch(id, "boot_b", {row(1, "778")}));
    EXPECT_EQ(other.inserted, (std::vector<bool>{true}));
    EXPECT_EQ(other.events, 5u);
    EXPECT_EQ(other.games, 2u);
    std::vector<std::string> rows = exported(*storage);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], row(1).raw);  // boot_a 1..4, then boot_b 1
    EXPECT_EQ(rows[3], row(4).raw);
    EXPECT_EQ(rows[4], row(1).raw);
}

// Worked through: boot_a stored 1, 2, 6 and 10, reported 3 to 4 dropped and 7 rejected, so of 1 to
// 10 only 5, 8 and 9 are missing; in boot_b, 1 is dropped and 2 is stored, so nothing is missing
// there.
TEST_P(StorageTest, MissingIsWhatIsNeitherStoredNorDroppedNorRejected) {
    const std::string id = enrolled();
    IngestBatch b = batch(id, "boot_a", {row(1), row(2), row(6), row(10)});
    b.dropped = {{3, 4, "buffer_full"}, {3, 4, "buffer_full"}};  // repeated report: counted once
    b.rejected = {{7, "invalid_observation"}};
    ASSERT_EQ(storage->ingest(b).status, IngestStatus::Stored);
    IngestBatch second = batch(id, "boot_b", {row(2)});
    second.dropped = {{1, 1, "max_age"}, {2, 2, "max_age"}};  // one dropped and also stored
    ASSERT_EQ(storage->ingest(second).status, IngestStatus::Stored);
    // Dropped is 4: two from boot_a's range 3 to 4, counted once despite the repeat, plus
    // sequences 1 and 2 of boot_b, even though 2 was also stored. Events are 4 plus 1.
    CollectorSummary c = summaryOf(*storage, id);
    EXPECT_EQ(c.events, 5u);
    EXPECT_EQ(c.boots, 2u);
    EXPECT_EQ(c.dropped, 4u);
    EXPECT_EQ(c.rejected, 1u);
    EXPECT_EQ(c.missing, 3u);  // 5, 8 and 9 of boot_a
    EXPECT_EQ(c.name, "pc");
    EXPECT_EQ(c.version, "0.3.0");
    EXPECT_EQ(c.batches, 2u);
    EXPECT_EQ(c.bodyBytes, 200u);
    EXPECT_EQ(c.rawBytes, 400u);
}

// After revocation the token still resolves to the collector, now marked revoked; its ingest is
// refused, so nothing is exported.
TEST_P(StorageTest, ARevokedCollectorStoresNothing) {
    const std::string id = enrolled();
    std::string error;
    ASSERT_EQ(storage->revokeCollector(id, kNow, error), RevokeStatus::Revoked);
    EXPECT_EQ(storage->revokeCollector(id, kNow, error), RevokeStatus::AlreadyRevoked);
    EXPECT_EQ(storage->revokeCollector("nobody", kNow, error), RevokeStatus::NotFound);
    std::optional<CollectorIdentity> who = storage->collectorForToken("hash-1", error);
    ASSERT_TRUE(who.has_value());
    EXPECT_TRUE(who->revoked);
    EXPECT_EQ(storage->ingest(batch(id, "boot_a", {row(1)})).status, IngestStatus::Revoked);
    EXPECT_TRUE(exported(*storage).empty());
}

// Collector b's rows are ingested first, and the filter must return only b's two rows in sequence
// order.
TEST_P(StorageTest, ExportFiltersByCollectorAndTime) {
    const std::string a = enrolled("pc-a", "hash-a");
    const std::string b = enrolled("pc-b", "hash-b");
    ASSERT_EQ(storage->ingest(batch(b, "boot", {row(1), row(2)})).status, IngestStatus::Stored);
    ASSERT_EQ(storage->ingest(batch(a, "boot", {row(1), row(2), row(3)})).status, IngestStatus::Stored);
    EXPECT_EQ(exported(*storage).size(), 5u);
    ExportFilter onlyB;
    onlyB.collectorId = b;
    EXPECT_EQ(exported(*storage, onlyB), (std::vector<std::string>{row(1).raw, row(2).raw}));
    ExportFilter window;
    window.sinceMs = kNow + 2;  // row(n) is observed at kNow + n
    window.untilMs = kNow + 3;
    // sinceMs is inclusive and untilMs exclusive, so only row(2) of each collector falls inside;
    // both copies have the same text, so their relative order is not checked.
    EXPECT_EQ(exported(*storage, window), (std::vector<std::string>{row(2).raw, row(2).raw}));
}

// Observations of several months (one partition each on PostgreSQL) come back in key order
// whatever month they belong to, and a time window may span a month's end.
TEST_P(StorageTest, ObservationsOfSeveralMonthsExportInKeyOrder) {
    // Every row stays at sequence n, so the export order follows sequence even where observed
    // times jump by weeks.
    const std::string id = enrolled();
    constexpr std::int64_t kDay = 86400000;
    std::vector<ObservationRow> rows = {row(1), row(2), row(3), row(4)};
    rows[0].observedAtMs = kNow - 40 * kDay;  // November 2025
    rows[1].observedAtMs = kNow - 1;          // 31 December 2025, last millisecond
    rows[2].observedAtMs = kNow;              // 1 January 2026, first millisecond
    rows[3].observedAtMs = kNow + 40 * kDay;  // February 2026
    IngestOutcome stored = storage->ingest(batch(id, "boot", rows));
    ASSERT_EQ(stored.status, IngestStatus::Stored) << stored.error;
    EXPECT_EQ(exported(*storage), (std::vector<std::string>{row(1).raw, row(2).raw, row(3).raw, row(4).raw}));
    ExportFilter window;
    window.sinceMs = kNow - 1;
    window.untilMs = kNow + 1;
    // From kNow - 1 inclusive to kNow + 1 exclusive, the window holds exactly the two rows on
    // either side of the month's end.
    EXPECT_EQ(exported(*storage, window), (std::vector<std::string>{row(2).raw, row(3).raw}));
    // Resending the same rows across several months finds each one a duplicate and leaves the
    // totals unchanged.
    IngestOutcome again = storage->ingest(batch(id, "boot", rows));
    EXPECT_EQ(again.inserted, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(again.events, 4u);
}

// The operator page's counts: minutes of observed time, and per collector the observations
// observed and games first seen in a window, each window from its start (inclusive) to its
// end (exclusive), also across a month's end (two partitions on PostgreSQL).
TEST_P(StorageTest, RecentCountsKeepToTheirWindows) {
    const std::string a = enrolled("pc-a", "hash-a");
    const std::string b = enrolled("pc-b", "hash-b");
    std::vector<ObservationRow> rows = {row(1), row(2), row(3), row(4), row(5, "901")};
    rows[0].observedAtMs = kNow - 1;      // 23:59:59.999 the day before
    rows[1].observedAtMs = kNow;          // 00:00:00
    rows[2].observedAtMs = kNow + 59999;  // 00:00:59.999
    rows[3].observedAtMs = kNow + 60000;  // 00:01:00
    rows[4].observedAtMs = kNow + 60001;
    IngestBatch first = batch(a, "boot", rows);  // received at kNow: its game is today's
    ASSERT_EQ(storage->ingest(first).status, IngestStatus::Stored);
    IngestBatch second = batch(b, "boot", {row(1, "902")});
    second.observations[0].observedAtMs = kNow + 180000;
    second.receivedAtMs = kNow - 1;  // its game was first seen the day before
    ASSERT_EQ(storage->ingest(second).status, IngestStatus::Stored);

    std::string error;
    std::vector<MinuteCount> minutes;
    // Buckets start at whole minutes from the window start, kNow - 60000: row 1 falls in the
    // minute before kNow, rows 2 and 3 in the minute at kNow, rows 4 and 5 in the next minute, and
    // b's row at kNow + 180000 equals the end, which is excluded.
    ASSERT_TRUE(storage->observationsPerMinute(kNow - 60000, kNow + 180000, minutes, error)) << error;
    std::vector<std::pair<std::int64_t, std::uint64_t>> got;
    for (const MinuteCount& m : minutes) got.emplace_back(m.minuteMs, m.count);
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                       {kNow - 60000, 1}, {kNow, 2}, {kNow + 60000, 2}}));  // 00:03 is past the end

    std::vector<RecentCounts> today;
    // a counts 4 events because its row at kNow - 1 is before the window, and its game, first
    // received at kNow, counts; b's row counts, but its game was first seen before the window.
    ASSERT_TRUE(storage->countsBetween(kNow, kNow + 86400000, today, error)) << error;
    // Sorted by collector id, so the checks do not depend on the order the storage returns.
    std::sort(today.begin(), today.end(),
              [](const RecentCounts& x, const RecentCounts& y) { return x.collectorId < y.collectorId; });
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0].collectorId, a);
    EXPECT_EQ(today[0].events, 4u);
    EXPECT_EQ(today[0].games, 1u);
    EXPECT_EQ(today[1].collectorId, b);
    EXPECT_EQ(today[1].events, 1u);
    EXPECT_EQ(today[1].games, 0u);

    // A window with nothing in it gives nothing, not zero rows of every collector.
    today.clear();
    minutes.clear();
    // A full day after all the data: both queries must succeed and return empty lists.
    ASSERT_TRUE(storage->countsBetween(kNow + 86400000, kNow + 2 * 86400000, today, error)) << error;
    ASSERT_TRUE(storage->observationsPerMinute(kNow + 86400000, kNow + 2 * 86400000, minutes, error)) << error;
    EXPECT_TRUE(today.empty());
    EXPECT_TRUE(minutes.empty());
}

// After the storage is closed and reopened, earlier sequences are still recognised as duplicates,
// and the stored run id and game are still reported.
TEST_P(StorageTest, DataAndDuplicatesSurviveReopening) {
    std::string error;
    ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error));
    const std::string id = storage->enroll(enrollRequest("C", "pc")).collectorId;
    ASSERT_EQ(storage->ingest(batch(id, "boot", {row(1), row(2, "5")})).status, IngestStatus::Stored);
    storage.reset();
    storage = db.open();
    ASSERT_NE(storage, nullptr);
    IngestOutcome resent = storage->ingest(batch(id, "boot", {row(1), row(2, "5"), row(3)}));
    ASSERT_EQ(resent.status, IngestStatus::Stored) << resent.error;
    EXPECT_EQ(resent.inserted, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(resent.events, 3u);
    // The only game is game 5 from the first batch, so the resend adds none.
    EXPECT_EQ(resent.games, 1u);
    EXPECT_EQ(resent.runId, "run_1");
    EXPECT_EQ(exported(*storage).size(), 3u);
}

// Resends of the same batches racing against each other. Through one storage (threads of one
// server process) and through two (two processes on one database, each with its own
// connections or its own SQLite handles): every sequence is inserted exactly once, each answer
// names it either new or duplicate, and the totals count each once.
TEST_P(StorageTest, RacingResendsStoreEachSequenceOnce) {
    // Each case gives how many storages share the threads and the durability they are opened with.
    struct Case {
        const char* what;
        int storages;
        Durability durability;
    };
    const Case cases[] = {
        {"one process", 1, Durability::Normal},
        {"one process, full durability", 1, Durability::Full},
        {"two processes", 2, Durability::Normal},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Storage>> storages;
        for (int i = 0; i < c.storages; ++i) storages.push_back(db.open(c.durability));
        for (const auto& s : storages) ASSERT_NE(s, nullptr);
        // Each case enrolls a new collector, so totals from earlier cases do not mix into the
        // checks.
        const std::string id =
            enrolledIn(*storages[0], "pc-race-" + std::to_string(round), "hash-race-" + std::to_string(round));
        ++round;
        // Every thread sends the same ten batches: batch r covers sequences r*20+1 to r*20+20, and
        // its first row carries game g0, g1 or g2 by r mod 3, so there are three games in all.
        constexpr int kThreads = 6, kRounds = 10, kPerBatch = 20;
        // insertedBy[t][s] counts how often thread t was told sequence s was new; index 0 stays
        // unused because sequences start at 1.
        std::vector<std::vector<int>> insertedBy(kThreads, std::vector<int>(kRounds * kPerBatch + 1, 0));
        std::vector<std::uint64_t> lastEvents(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Threads alternate between storages by t mod the storage count, so with two
                // storages each one sends half the batches.
                Storage& storage = *storages[static_cast<std::size_t>(t % c.storages)];
                for (int r = 0; r < kRounds; ++r) {
                    std::vector<ObservationRow> rows;
                    for (int i = 1; i <= kPerBatch; ++i)
                        rows.push_back(
                            row(static_cast<std::uint64_t>(r * kPerBatch + i),
                                i == 1 ? std::optional<std::string>("g" + std::to_string(r % 3)) : std::nullopt));
                    IngestOutcome o = storage.ingest(batch(id, "boot", rows));
                    ASSERT_EQ(o.status, IngestStatus::Stored) << o.error;
                    // The totals an answer reports never go down.
                    EXPECT_GE(o.events, lastEvents[static_cast<std::size_t>(t)]);
                    lastEvents[static_cast<std::size_t>(t)] = o.events;
                    for (int i = 0; i < kPerBatch; ++i)
                        if (o.inserted[static_cast<std::size_t>(i)]) ++insertedBy[t][r * kPerBatch + i + 1];
                }
            });
        for (std::thread& t : threads) t.join();
        // Across all threads, each sequence must be reported new exactly once.
        for (int s = 1; s <= kRounds * kPerBatch; ++s) {
            int total = 0;
            for (int t = 0; t < kThreads; ++t) total += insertedBy[t][s];
            EXPECT_EQ(total, 1) << "sequence " << s;
        }
        // Checked through each storage, so both processes see the same totals: 200 events, no
        // gaps, and 60 batches, because every resend counts as a batch even when all its rows are
        // duplicates.
        for (const auto& storage : storages) {
            CollectorSummary summary = summaryOf(*storage, id);
            EXPECT_EQ(summary.events, static_cast<std::uint64_t>(kRounds * kPerBatch));
            EXPECT_EQ(summary.games, 3u);
            EXPECT_EQ(summary.missing, 0u);
            EXPECT_EQ(summary.batches, static_cast<std::uint64_t>(kThreads * kRounds));
            ExportFilter only;
            only.collectorId = id;
            EXPECT_EQ(exported(*storage, only).size(), static_cast<std::size_t>(kRounds * kPerBatch));
        }
    }
}

// Two processes (two storages) race for an invite's last use and then send the same batch:
// one is enrolled and the other hears "used up"; one stores the batch and the other hears
// "duplicate" for every observation; both report the same totals.
TEST_P(StorageTest, TwoProcessesRaceForTheLastUseAndTheSameBatch) {
    std::unique_ptr<Storage> other = db.open();
    ASSERT_NE(other, nullptr);
    std::string error;
    ASSERT_TRUE(storage->createInvites({"LAST"}, InviteSpec{}, kNow, error)) << error;
    Storage* both[] = {storage.get(), other.get()};
    EnrollOutcome enrolls[2];
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                enrolls[i] = both[i]->enroll(enrollRequest("LAST", "pc-" + std::to_string(i),
                                                           "col_" + std::to_string(i), "h" + std::to_string(i)));
            });
        for (std::thread& t : threads) t.join();
    }
    // Comparing the two booleans fails if both or neither enrolled, so exactly one must win the
    // single-use invite.
    ASSERT_NE(enrolls[0].status == EnrollStatus::Enrolled, enrolls[1].status == EnrollStatus::Enrolled)
        << enrolls[0].error << " / " << enrolls[1].error;
    const int winner = enrolls[0].status == EnrollStatus::Enrolled ? 0 : 1;
    EXPECT_EQ(enrolls[1 - winner].status, EnrollStatus::UsedUp) << enrolls[1 - winner].error;
    const std::string id = enrolls[winner].collectorId;

    // Both storages send this one batch object, so the sequences, boot and game are identical.
    const IngestBatch sent = batch(id, "boot", {row(1), row(2, "9"), row(3)});
    IngestOutcome outcomes[2];
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { outcomes[i] = both[i]->ingest(sent); });
        for (std::thread& t : threads) t.join();
    }
    for (const IngestOutcome& o : outcomes) {
        ASSERT_EQ(o.status, IngestStatus::Stored) << o.error;
        EXPECT_EQ(o.runId, "run_1");
    }
    const std::vector<bool> all(3, true), none(3, false);
    // One side must be told all three rows are new and the other that all three are duplicates,
    // never a mix.
    EXPECT_TRUE((outcomes[0].inserted == all && outcomes[1].inserted == none) ||
                (outcomes[0].inserted == none && outcomes[1].inserted == all));
    // The later commit reports the totals of both; neither counts anything twice.
    EXPECT_EQ(std::max(outcomes[0].events, outcomes[1].events), 3u);
    EXPECT_EQ(std::max(outcomes[0].games, outcomes[1].games), 1u);
    // Read through the other storage; both sends count as batches, but the rows count only once.
    CollectorSummary c = summaryOf(*other, id);
    EXPECT_EQ(c.events, 3u);
    EXPECT_EQ(c.games, 1u);
    EXPECT_EQ(c.batches, 2u);
    EXPECT_EQ(exported(*storage).size(), 3u);
}

// The file must be readable and writable by its owner only and in WAL journal mode, both read back
// through a separate handle.
TEST(SqliteStorage, FileIsOwnerOnlyInWalMode) {
    TestDatabase db(Engine::Sqlite);
    std::unique_ptr<Storage> storage = db.open();
    ASSERT_NE(storage, nullptr);
    const std::string path = db.url().substr(7);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sqlite3* file = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &file), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(file, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(file);
}

// The sqlite: scheme needs a path after it, a bare path has no scheme, and unknown schemes are
// refused; every refusal must explain why.
TEST(StorageUrl, EachEngineHasItsForm) {
    struct Case {
        const char* url;
        bool valid;
    };
    const Case cases[] = {
        {"sqlite:/tmp/x.db", true},
        {"postgresql://h/db", true},
        {"postgres://u@h:5432/db", true},
        {"postgresql:///db?host=/run", true},
        {"sqlite:", false},
        {"/tmp/x.db", false},
        {"mysql://h/db", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(isStorageUrl(c.url, why), c.valid) << c.url;
        if (!c.valid) {
            EXPECT_FALSE(why.empty()) << c.url;
        }
    }
    std::string error;
    // Opening a file in a folder that does not exist must fail, and the error must name the path.
    EXPECT_EQ(openStorage("sqlite:/nonexistent-folder/x.db", {}, error), nullptr);
    EXPECT_NE(error.find("/nonexistent-folder/x.db"), std::string::npos) << error;
}

}  // namespace
}  // namespace vornet::server

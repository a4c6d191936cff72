// The storage interface against a real SQLite file in a scratch folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "server/sqlite_storage.h"
#include "tests/server/server_test_support.h"

namespace vornet::server {
namespace {

using vornet::testing::TempFolder;

constexpr std::int64_t kNow = 1767225600000;

EnrollRequest enrollRequest(const std::string& code, const std::string& requestedId = {},
                            const std::string& fallbackId = "col_fallback", const std::string& tokenHash = "hash-1") {
    EnrollRequest r;
    r.code = code;
    r.requestedId = requestedId;
    r.fallbackId = fallbackId;
    r.tokenHash = tokenHash;
    r.runId = "run_1";
    r.nowMs = kNow;
    return r;
}

ObservationRow row(std::uint64_t sequence, std::optional<std::string> gameId = std::nullopt) {
    ObservationRow o;
    o.observationId = "o" + std::to_string(sequence);
    o.sequence = sequence;
    o.observedAtMs = kNow + static_cast<std::int64_t>(sequence);
    o.api = "lcu";
    o.endpoint = gameId ? "/lol-end-of-game/v1/eog-stats-block" : "/lol-gameflow/v1/gameflow-phase";
    o.kind = "snapshot";
    o.status = 200;
    o.raw = "{\"seq\":" + std::to_string(sequence) + ",\"n\":1.50}";
    o.gameId = std::move(gameId);
    return o;
}

IngestBatch batch(const std::string& collector, const std::string& boot, std::vector<ObservationRow> rows) {
    IngestBatch b;
    b.collectorId = collector;
    b.bootId = boot;
    b.name = "pc";
    b.version = "0.3.0";
    b.receivedAtMs = kNow;
    b.bodyBytes = 100;
    b.rawBytes = 200;
    b.observations = std::move(rows);
    return b;
}

std::vector<std::string> exported(Storage& storage, const ExportFilter& filter = {}) {
    std::vector<std::string> out;
    std::string error;
    EXPECT_TRUE(storage.exportObservations(
        filter,
        [&](std::string_view raw) {
            out.emplace_back(raw);
            return true;
        },
        error))
        << error;
    return out;
}

CollectorSummary summaryOf(Storage& storage, const std::string& id) {
    std::vector<CollectorSummary> list;
    std::string error;
    EXPECT_TRUE(storage.listCollectors(list, error)) << error;
    for (const CollectorSummary& c : list)
        if (c.id == id) return c;
    ADD_FAILURE() << "no collector " << id;
    return {};
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage = testing::openTestStorage(dir);
        ASSERT_NE(storage, nullptr);
    }
    std::string enrolled(const std::string& id = "pc-1", const std::string& hash = "hash-1") {
        std::string error;
        std::string code = "CODE-" + id;
        EXPECT_TRUE(storage->createInvites({code}, InviteSpec{}, kNow, error)) << error;
        EnrollOutcome o = storage->enroll(enrollRequest(code, id, "col_x" + id, hash));
        EXPECT_EQ(o.status, EnrollStatus::Enrolled) << o.error;
        return o.collectorId;
    }

    TempFolder dir{"parlow-agg-storage"};
    std::unique_ptr<Storage> storage;
};

TEST_F(StorageTest, FileIsOwnerOnlyAndCarriesItsSchemaVersion) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("agg.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    storage.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("agg.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), kSchemaVersion);
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    // A file from a newer program is refused, not damaged.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_EQ(openStorage("sqlite:" + dir.file("agg.db"), {}, error), nullptr);
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

TEST_F(StorageTest, InviteStatesDecideEnrollment) {
    std::string error;
    InviteSpec twice;
    twice.uses = 2;
    InviteSpec expired;
    expired.expiresAtMs = kNow - 1;
    ASSERT_TRUE(storage->createInvites({"TWICE"}, twice, kNow, error)) << error;
    ASSERT_TRUE(storage->createInvites({"OLD"}, expired, kNow - 10, error)) << error;
    ASSERT_TRUE(storage->createInvites({"GONE"}, InviteSpec{}, kNow, error)) << error;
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
    ASSERT_EQ(invites.size(), 3u);
    for (const InviteInfo& i : invites)
        if (i.code == "TWICE") {
            EXPECT_EQ(i.used, 2);
        }
    std::optional<CollectorIdentity> who = storage->collectorForToken("hash-2", error);
    ASSERT_TRUE(who.has_value());
    EXPECT_EQ(who->id, "col_2");
    EXPECT_FALSE(storage->collectorForToken("hash-3", error).has_value());
}

TEST_F(StorageTest, RacingForTheLastUseEnrollsExactlyOne) {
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

TEST_F(StorageTest, StoresEachSequenceOnceAndCountsEventsAndGames) {
    const std::string id = enrolled();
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

TEST_F(StorageTest, MissingIsWhatIsNeitherStoredNorDroppedNorRejected) {
    const std::string id = enrolled();
    IngestBatch b = batch(id, "boot_a", {row(1), row(2), row(6), row(10)});
    b.dropped = {{3, 4, "buffer_full"}, {3, 4, "buffer_full"}};  // repeated report: counted once
    b.rejected = {{7, "invalid_observation"}};
    ASSERT_EQ(storage->ingest(b).status, IngestStatus::Stored);
    IngestBatch second = batch(id, "boot_b", {row(2)});
    second.dropped = {{1, 1, "max_age"}, {2, 2, "max_age"}};  // one dropped and also stored
    ASSERT_EQ(storage->ingest(second).status, IngestStatus::Stored);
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

TEST_F(StorageTest, ARevokedCollectorStoresNothing) {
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

TEST_F(StorageTest, ExportFiltersByCollectorAndTime) {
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
    EXPECT_EQ(exported(*storage, window), (std::vector<std::string>{row(2).raw, row(2).raw}));
}

TEST(StorageRestart, DataAndDuplicatesSurviveReopening) {
    TempFolder dir("parlow-agg-restart");
    std::string id;
    {
        std::unique_ptr<Storage> storage = testing::openTestStorage(dir);
        std::string error;
        ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error));
        id = storage->enroll(enrollRequest("C", "pc")).collectorId;
        ASSERT_EQ(storage->ingest(batch(id, "boot", {row(1), row(2, "5")})).status, IngestStatus::Stored);
    }
    std::unique_ptr<Storage> storage = testing::openTestStorage(dir);
    IngestOutcome resent = storage->ingest(batch(id, "boot", {row(1), row(2, "5"), row(3)}));
    ASSERT_EQ(resent.status, IngestStatus::Stored) << resent.error;
    EXPECT_EQ(resent.inserted, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(resent.events, 3u);
    EXPECT_EQ(resent.games, 1u);
    EXPECT_EQ(resent.runId, "run_1");
    EXPECT_EQ(exported(*storage).size(), 3u);
}

// Many threads resend the same batches at once, through both durability modes: every
// sequence is inserted exactly once, and each answer names it either new or duplicate.
TEST(StorageConcurrency, RacingResendsStoreEachSequenceOnce) {
    for (Durability durability : {Durability::Normal, Durability::Full}) {
        TempFolder dir("parlow-agg-race");
        std::unique_ptr<Storage> storage = testing::openTestStorage(dir, durability);
        std::string error;
        ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error));
        const std::string id = storage->enroll(enrollRequest("C", "pc")).collectorId;
        constexpr int kThreads = 6, kRounds = 10, kPerBatch = 20;
        std::vector<std::vector<int>> insertedBy(kThreads, std::vector<int>(kRounds * kPerBatch + 1, 0));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    std::vector<ObservationRow> rows;
                    for (int i = 1; i <= kPerBatch; ++i)
                        rows.push_back(row(static_cast<std::uint64_t>(r * kPerBatch + i)));
                    IngestOutcome o = storage->ingest(batch(id, "boot", rows));
                    ASSERT_EQ(o.status, IngestStatus::Stored) << o.error;
                    for (int i = 0; i < kPerBatch; ++i)
                        if (o.inserted[static_cast<std::size_t>(i)]) ++insertedBy[t][r * kPerBatch + i + 1];
                }
            });
        for (std::thread& t : threads) t.join();
        for (int s = 1; s <= kRounds * kPerBatch; ++s) {
            int total = 0;
            for (int t = 0; t < kThreads; ++t) total += insertedBy[t][s];
            EXPECT_EQ(total, 1) << "sequence " << s;
        }
        CollectorSummary c = summaryOf(*storage, id);
        EXPECT_EQ(c.events, static_cast<std::uint64_t>(kRounds * kPerBatch));
        EXPECT_EQ(c.missing, 0u);
        EXPECT_EQ(c.batches, static_cast<std::uint64_t>(kThreads * kRounds));
        EXPECT_EQ(exported(*storage).size(), static_cast<std::size_t>(kRounds * kPerBatch));
    }
}

TEST(StorageUrl, OnlySqliteIsBuiltIn) {
    std::string why;
    EXPECT_TRUE(isStorageUrl("sqlite:/tmp/x.db", why));
    EXPECT_FALSE(isStorageUrl("sqlite:", why));
    EXPECT_FALSE(isStorageUrl("postgres://h/db", why));
    EXPECT_NE(why.find("PostgreSQL"), std::string::npos);
    EXPECT_FALSE(isStorageUrl("/tmp/x.db", why));
    std::string error;
    EXPECT_EQ(openStorage("sqlite:/nonexistent-folder/x.db", {}, error), nullptr);
    EXPECT_NE(error.find("/nonexistent-folder/x.db"), std::string::npos) << error;
}

}  // namespace
}  // namespace vornet::server

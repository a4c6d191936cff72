// What only the PostgreSQL storage has: the observations' queryable columns and jsonb
// payload beside the bytes as sent, monthly partitions an operator may drop, the connection
// pool's recovery from a broken connection, and the health check's reason.
#include <gtest/gtest.h>

#include "server/pg_schema.h"
#include "tests/server/server_test_support.h"
#include "tests/server/storage_cases.h"
#include "tests/server/test_database.h"

namespace vornet::server {
namespace {

using namespace testing;  // NOLINT: the shared helpers
using testing::Engine;
using testing::TestDatabase;

class PostgresStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (db.skipped()) GTEST_SKIP() << db.unavailable();
        ASSERT_EQ(db.unavailable(), "");
    }
    TestDatabase db{Engine::Postgres};
};

// What PostgreSQL keeps beside the bytes as sent: the envelope fields as columns, the payload
// as jsonb (NULL where jsonb cannot hold it, without refusing the batch), one partition per
// month of observed time.
TEST_F(PostgresStorageTest, ObservationsAreQueryableAndKeptByteExact) {
    std::unique_ptr<Storage> storage = db.open();
    ASSERT_NE(storage, nullptr);
    std::string error;
    ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error)) << error;
    const std::string id = storage->enroll(enrollRequest("C", "pc")).collectorId;
    struct Case {
        const char* raw;
        const char* payload;  // as jsonb prints it; nullptr: NULL
    };
    // Numbers keep their text only in raw; a \u0000 (which jsonb refuses) or a number beyond
    // numeric's range leaves the payload NULL and the observation stored.
    const Case cases[] = {
        {R"({"sequence":1,"payload":{"gameId":7,"n":1.50,"b":2}})", R"({"b": 2, "n": 1.50, "gameId": 7})"},
        {R"({"sequence":2,"payload":"Lobby"})", R"("Lobby")"},
        {R"({"sequence":3,"payload":"a\u0000b"})", nullptr},
        {R"({"sequence":4,"payload":1e999999})", nullptr},
        {R"({"sequence":5,"payload":"caf)"
         "\xc3\xa9"
         R"("})",
         "\"caf\xc3\xa9\""},
    };
    std::vector<ObservationRow> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        rows.push_back(row(i + 1));
        rows.back().raw = cases[i].raw;
    }
    IngestOutcome o = storage->ingest(batch(id, "boot", rows));
    ASSERT_EQ(o.status, IngestStatus::Stored) << o.error;
    std::vector<std::string> raws;
    for (const Case& c : cases) raws.push_back(c.raw);
    EXPECT_EQ(exported(*storage), raws);
    PgConn conn = db.connect();
    ASSERT_TRUE(conn);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::optional<std::string> payload = testing::pgValue(
            conn.get(), "SELECT payload::text FROM observations WHERE sequence = " + std::to_string(i + 1));
        if (cases[i].payload) {
            EXPECT_EQ(payload, std::optional<std::string>(cases[i].payload)) << i;
        } else {
            EXPECT_EQ(payload, std::nullopt) << i;
        }
    }
    EXPECT_EQ(testing::pgValue(conn.get(), "SELECT endpoint || ' ' || status FROM observations WHERE sequence = 2"),
              "/lol-gameflow/v1/gameflow-phase 200");
    EXPECT_EQ(testing::pgValue(conn.get(),
                               "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class c JOIN "
                               "pg_inherits i ON i.inhrelid = c.oid WHERE c.relkind = 'r'"),
              "observations_2026_01");
}

// A partition the operator dropped (old data) is made again when an observation of its month
// arrives; the ledger still knows what was stored in it, so a resend of that stays a duplicate.
TEST_F(PostgresStorageTest, DroppedPartitionIsRemadeAndItsSequencesStayKnown) {
    std::unique_ptr<Storage> storage = db.open();
    ASSERT_NE(storage, nullptr);
    std::string error;
    ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error)) << error;
    const std::string id = storage->enroll(enrollRequest("C", "pc")).collectorId;
    ASSERT_EQ(storage->ingest(batch(id, "boot", {row(1), row(2)})).status, IngestStatus::Stored);
    PgConn conn = db.connect();
    ASSERT_TRUE(conn);
    ASSERT_EQ(testing::pgExec(conn.get(), "DROP TABLE observations_2026_01"), "");
    IngestOutcome o = storage->ingest(batch(id, "boot", {row(1), row(2), row(3)}));
    ASSERT_EQ(o.status, IngestStatus::Stored) << o.error;
    EXPECT_EQ(o.inserted, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(exported(*storage), (std::vector<std::string>{row(3).raw}));
    EXPECT_EQ(summaryOf(*storage, id).missing, 0u);
}

// A connection whose server process ended is dropped and a new one opened: the pool sees the
// server's goodbye on the idle connection before lending it, so the next operation is stored
// instead of failing on a connection that cannot work.
TEST_F(PostgresStorageTest, BrokenConnectionIsReplaced) {
    std::unique_ptr<Storage> storage = db.open(Durability::Normal, 1);
    ASSERT_NE(storage, nullptr);
    std::string error;
    ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error)) << error;
    const std::string id = storage->enroll(enrollRequest("C", "pc")).collectorId;
    db.terminateConnections();
    IngestOutcome stored = storage->ingest(batch(id, "boot", {row(1)}));
    ASSERT_EQ(stored.status, IngestStatus::Stored) << stored.error;
    EXPECT_EQ(stored.inserted, (std::vector<bool>{true}));
    EXPECT_EQ(stored.events, 1u);
    std::string why;
    EXPECT_TRUE(storage->healthy(why)) << why;
}

// When the database goes away every operation fails as a value, and the health check says
// why: in the log in full, on /healthz as the kind of trouble.
TEST_F(PostgresStorageTest, UnreachableDatabaseFailsEveryOperationAndTheHealthCheck) {
    std::unique_ptr<Storage> storage = db.open();
    ASSERT_NE(storage, nullptr);
    std::string why;
    EXPECT_TRUE(storage->healthy(why)) << why;
    std::string error;
    ASSERT_TRUE(storage->createInvites({"C"}, InviteSpec{}, kNow, error)) << error;
    const std::string id = storage->enroll(enrollRequest("C", "pc")).collectorId;
    db.drop();
    EXPECT_FALSE(storage->healthy(why));
    EXPECT_NE(why.find("cannot connect to the database"), std::string::npos) << why;
    EXPECT_EQ(storage->ingest(batch(id, "boot", {row(1)})).status, IngestStatus::Failed);
    EXPECT_EQ(storage->enroll(enrollRequest("C", "pc2")).status, EnrollStatus::Failed);
    std::vector<CollectorSummary> list;
    EXPECT_FALSE(storage->listCollectors(list, error));
    ServiceSettings settings;
    settings.log = false;
    Service service(
        *storage, settings, [] { return kNow; }, [] { return std::int64_t{0}; });
    Request health;
    health.method = "GET";
    health.path = "/healthz";
    Reply reply = service.handle(health);
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find("the database cannot be reached"), std::string::npos) << reply.body;
    // Nothing reaches a server that is not there.
    EXPECT_EQ(openStorage("postgresql://127.0.0.1:1/parlow?connect_timeout=5", {}, error), nullptr);
    EXPECT_NE(error.find("cannot connect to the database"), std::string::npos) << error;
}

}  // namespace
}  // namespace vornet::server

// Two `parlow-aggregator serve` processes on one PostgreSQL database, as an operator runs them
// behind a load balancer: a collector's batch sent to one that is then killed, and resent to
// the other, is stored once; the same batch sent to both at once is stored once; the totals
// each answer carries count every observation once.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "tests/server/aggregator_process.h"
#include "tests/server/server_test_support.h"
#include "tests/server/test_database.h"
#include "tests/support/child_process_posix.h"
#include "tests/support/wait.h"

namespace vornet::server {
namespace {

using testing::Aggregator;
using testing::command;
using testing::Engine;
using testing::TestDatabase;
using vornet::testing::TempFolder;

// The acknowledgement's counts: accepted and duplicate observation ids, and the events total.
struct Ack {
    std::set<std::string> accepted, duplicates;
    std::uint64_t events = 0;
};

std::optional<Ack> ingest(Aggregator& to, const std::string& token, const std::string& body) {
    sim::FetchResult r = to.post("/v1/ingest/observations", body, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body << " " << r.error;
    std::optional<JsonValue> answer = parseJson(r.body);
    if (r.status != 200 || !answer) return std::nullopt;
    Ack ack;
    for (const char* key : {"accepted", "duplicates"}) {
        const JsonValue* list = answer->find(key);
        if (!list) return std::nullopt;
        for (const JsonValue& id : list->asArray()) (key[0] == 'a' ? ack.accepted : ack.duplicates).emplace(id.text());
    }
    const JsonValue* totals = answer->find("collectorTotals");
    if (totals) ack.events = static_cast<std::uint64_t>(totals->getNumber("events", 0));
    return ack;
}

std::set<std::string> ids(std::uint64_t from, std::uint64_t to) {
    std::set<std::string> out;
    for (std::uint64_t s = from; s <= to; ++s) out.insert("o" + std::to_string(s));
    return out;
}

TEST(MultiProcess, ABatchResentToAnotherProcessAfterAKillIsStoredOnce) {
    TestDatabase db(Engine::Postgres);
    if (db.skipped()) GTEST_SKIP() << db.unavailable();
    ASSERT_EQ(db.unavailable(), "");
    TempFolder dir("parlow-agg-multi");
    // Two processes starting together both find no schema: one creates it, the other waits.
    auto a = std::make_unique<Aggregator>(dir, "a", db.url());
    Aggregator b(dir, "b", db.url());
    ASSERT_TRUE(a->listening()) << a->log();
    ASSERT_TRUE(b.listening()) << b.log();

    std::optional<std::string> codes = command(dir, {"invite", "create", "--db", db.url()});
    ASSERT_TRUE(codes.has_value());
    const std::string code = codes->substr(0, codes->find('\n'));
    sim::FetchResult enrolled = a->post("/v1/enroll", "{\"code\":\"" + code + "\",\"collectorId\":\"pc-multi\"}");
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    const std::string token = parseJson(enrolled.body)->getString("token", "");
    // The invite is used up for the other process too.
    EXPECT_EQ(b.post("/v1/enroll", "{\"code\":\"" + code + "\"}").status, 410);

    const std::string first = testing::envelope("pc-multi", "boot_1", testing::observations(1, 40), {}, "batch_1");
    std::optional<Ack> ack = ingest(*a, token, first);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->accepted, ids(1, 40));
    // The process dies at once, as on a crash: the collector sends its next batch (which still
    // holds everything unacknowledged, here all of the first one again) to the other.
    a->process().stop(5000, SIGKILL);
    a.reset();
    ack = ingest(b, token, testing::envelope("pc-multi", "boot_1", testing::observations(1, 60), {}, "batch_2"));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->accepted, ids(41, 60));
    EXPECT_EQ(ack->duplicates, ids(1, 40));
    EXPECT_EQ(ack->events, 60u);

    // A replacement process, and one batch sent to both at once.
    Aggregator c(dir, "c", db.url());
    ASSERT_TRUE(c.listening()) << c.log();
    const std::string third = testing::envelope("pc-multi", "boot_1", testing::observations(51, 80), {}, "batch_3");
    std::optional<Ack> acks[2];
    std::thread other([&] { acks[1] = ingest(c, token, third); });
    acks[0] = ingest(b, token, third);
    other.join();
    ASSERT_TRUE(acks[0] && acks[1]);
    std::set<std::string> accepted = acks[0]->accepted;
    for (const std::string& id : acks[1]->accepted) EXPECT_TRUE(accepted.insert(id).second) << id << " twice";
    EXPECT_EQ(accepted, ids(61, 80));
    EXPECT_EQ(std::max(acks[0]->events, acks[1]->events), 80u);

    // Every sequence once, in order.
    std::optional<std::string> exported = command(dir, {"export", "--db", db.url()});
    ASSERT_TRUE(exported.has_value());
    std::istringstream lines(*exported);
    std::string line;
    std::uint64_t expected = 1;
    while (std::getline(lines, line)) {
        std::optional<JsonValue> o = parseJson(line);
        ASSERT_TRUE(o.has_value()) << line;
        EXPECT_EQ(static_cast<std::uint64_t>(o->getNumber("sequence", 0)), expected) << line;
        ++expected;
    }
    EXPECT_EQ(expected - 1, 80u);
    std::optional<std::string> summary = command(dir, {"collectors", "--db", db.url(), "--json"});
    ASSERT_TRUE(summary.has_value());
    std::optional<JsonValue> list = parseJson(*summary);
    ASSERT_TRUE(list && list->isArray() && list->asArray().size() == 1u) << *summary;
    EXPECT_EQ(list->asArray()[0].getNumber("events", 0), 80);
    EXPECT_EQ(list->asArray()[0].getNumber("missing", -1), 0);
    EXPECT_EQ(list->asArray()[0].getNumber("batches", 0), 4);
}

}  // namespace
}  // namespace vornet::server

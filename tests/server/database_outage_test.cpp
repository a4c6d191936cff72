// Collectors keep uploading to two `parlow-aggregator serve` processes on one PostgreSQL
// database while one process is killed and the database is stopped and started again. Each
// sender retries a batch until it is acknowledged, on the other process after a failure, as a
// collector behind a load balancer would. What must hold afterwards: every acknowledged
// sequence is stored exactly once, nothing acknowledged is missing, no sequence was answered
// "accepted" twice, and while the database was down every answer was 503 and /healthz said why.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/server/aggregator_process.h"
#include "tests/server/server_test_support.h"
#include "tests/server/test_cluster.h"
#include "tests/server/test_database.h"
#include "tests/support/wait.h"

namespace vornet::server {
namespace {

using testing::Aggregator;
using testing::command;
using testing::Engine;
using testing::TestCluster;
using testing::TestDatabase;
using vornet::testing::TempFolder;
using vornet::testing::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBatch = 10;  // observations per batch
constexpr int kSenders = 4;
// Deadlines for things that happen within a second or two on an idle machine: generous, and
// the waits end as soon as they happen.
constexpr int kWaitMs = 60000;

// One upload attempt as the sender saw it.
struct Attempt {
    Clock::time_point started, ended;
    int server = 0;
    int status = 0;
    bool retryAfter = false;  // the answer said when to try again
};

// One collector: numbered batches, each sent until acknowledged, switching process after
// every failure.
class Sender {
public:
    Sender(std::string id, std::string token, std::vector<const Aggregator*> servers, int first)
        : id_(std::move(id)), token_(std::move(token)), servers_(std::move(servers)), server_(first) {}

    void run(const std::atomic<bool>& stop) {
        std::uint64_t next = 1;
        while (!stop) {
            const std::uint64_t last = next + kBatch - 1;
            const std::string body = testing::envelope(id_, "boot_outage", testing::observations(next, last), {},
                                                       "batch_" + std::to_string(next));
            Attempt attempt;
            attempt.server = server_;
            attempt.started = Clock::now();
            sim::FetchResult r = servers_[static_cast<std::size_t>(server_)]->post(
                "/v1/ingest/observations", body, {{"Authorization", "Bearer " + token_}}, 20000);
            attempt.ended = Clock::now();
            attempt.status = r.status;
            attempt.retryAfter = !r.header("retry-after").empty();
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                attempts_.push_back(attempt);
                sent_ = std::max(sent_, last);
                done = r.status == 200 && acknowledged(r.body, next, last);
                if (!done && r.status == 200) {
                    bad_.push_back("an answer 200 that does not acknowledge the batch: " + r.body);
                } else if (r.status == 503 && !attempt.retryAfter) {
                    bad_.push_back("an answer 503 without Retry-After: " + r.body);
                } else if (!done && r.status != 0 && r.status != 503) {
                    bad_.push_back("an answer " + std::to_string(r.status) + ": " + r.body);
                }
            }
            if (done) {
                next = last + 1;
                continue;
            }
            server_ = (server_ + 1) % static_cast<int>(servers_.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const std::string& id() const { return id_; }
    std::uint64_t ackedBatches() {
        std::lock_guard lock(mutex_);
        return acked_ / kBatch;
    }
    std::size_t attemptsSince(Clock::time_point t) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Attempt& a : attempts_) n += a.started >= t;
        return n;
    }
    // After run() returned.
    const std::vector<Attempt>& attempts() const { return attempts_; }
    std::uint64_t acked() const { return acked_; }  // sequences 1..acked are acknowledged
    std::uint64_t sent() const { return sent_; }    // no sequence above it was ever sent
    std::uint64_t highestEvents() const { return events_; }
    const std::map<std::uint64_t, int>& acceptedTimes() const { return accepted_; }
    const std::vector<std::string>& bad() const { return bad_; }

private:
    // Reads an answer 200: every observation of the batch accepted or a duplicate.
    bool acknowledged(const std::string& body, std::uint64_t first, std::uint64_t last) {
        std::optional<JsonValue> answer = parseJson(body);
        if (!answer) return false;
        std::set<std::uint64_t> seen;
        for (const char* key : {"accepted", "duplicates"}) {
            const JsonValue* list = answer->find(key);
            if (!list) return false;
            for (const JsonValue& id : list->asArray()) {
                const std::uint64_t sequence = std::stoull(std::string(id.text().substr(1)));
                seen.insert(sequence);
                if (key[0] == 'a') ++accepted_[sequence];
            }
        }
        if (seen.size() != last - first + 1 || *seen.begin() != first || *seen.rbegin() != last) return false;
        if (const JsonValue* totals = answer->find("collectorTotals"))
            events_ = std::max(events_, static_cast<std::uint64_t>(totals->getNumber("events", 0)));
        acked_ = last;
        return true;
    }

    const std::string id_, token_;
    const std::vector<const Aggregator*> servers_;
    int server_;        // the sender thread's own
    std::mutex mutex_;  // everything below
    std::vector<Attempt> attempts_;
    std::uint64_t acked_ = 0, sent_ = 0, events_ = 0;
    std::map<std::uint64_t, int> accepted_;  // how many answers called each sequence accepted
    std::vector<std::string> bad_;
};

// Rows per (collector, sequence) in a table with those columns.
std::map<std::pair<std::string, std::uint64_t>, int> storedRows(PGconn* conn, const std::string& table) {
    std::map<std::pair<std::string, std::uint64_t>, int> out;
    PgResult r(PQexec(conn, ("SELECT collector_id, sequence, count(*) FROM " + table + " GROUP BY 1, 2").c_str()));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    for (int i = 0; i < PQntuples(r.get()); ++i)
        out[{pgText(r, i, 0), static_cast<std::uint64_t>(pgInteger(r, i, 1))}] = static_cast<int>(pgInteger(r, i, 2));
    return out;
}

TEST(DatabaseOutage, EveryAcknowledgedSequenceStoredOnceThroughAKillAndADatabaseRestart) {
    TestDatabase db(Engine::Postgres);
    if (db.skipped()) GTEST_SKIP() << db.unavailable();
    ASSERT_EQ(db.unavailable(), "");
    TestCluster cluster(db);
    // Stopping a server the run did not make for itself would take it from everyone else.
    const bool restartable = cluster.unavailable().empty();
    if (!restartable && testing::envSet("PARLOW_TEST_PG_DISPOSABLE")) FAIL() << cluster.unavailable();
    if (!restartable) std::printf("database restart left out: %s\n", cluster.unavailable().c_str());

    TempFolder dir("parlow-agg-outage");
    auto a = std::make_unique<Aggregator>(dir, "a", db.url());
    Aggregator b(dir, "b", db.url());
    ASSERT_TRUE(a->listening()) << a->log();
    ASSERT_TRUE(b.listening()) << b.log();
    std::optional<std::string> codes =
        command(dir, {"invite", "create", "--db", db.url(), "--uses", std::to_string(kSenders)});
    ASSERT_TRUE(codes.has_value());
    const std::string code = codes->substr(0, codes->find('\n'));

    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < kSenders; ++i) {
        const std::string id = "pc-outage-" + std::to_string(i);
        Aggregator& to = i % 2 ? b : *a;
        sim::FetchResult enrolled = to.post("/v1/enroll", "{\"code\":\"" + code + "\",\"collectorId\":\"" + id + "\"}");
        ASSERT_EQ(enrolled.status, 201) << enrolled.body;
        senders.push_back(std::make_unique<Sender>(id, parseJson(enrolled.body)->getString("token", ""),
                                                   std::vector<const Aggregator*>{a.get(), &b}, i % 2));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& s : senders) threads.emplace_back([&s, &stop] { s->run(stop); });
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Join() {
            stop = true;
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
    } join{stop, threads};
    // Waits until every sender has `more` batches acknowledged beyond what it has now.
    auto progress = [&](std::uint64_t more) {
        std::vector<std::uint64_t> target;
        for (auto& s : senders) target.push_back(s->ackedBatches() + more);
        return waitUntil(
            [&] {
                for (std::size_t i = 0; i < senders.size(); ++i)
                    if (senders[i]->ackedBatches() < target[i]) return false;
                return true;
            },
            kWaitMs);
    };

    ASSERT_TRUE(progress(3));
    // The first process dies as on a crash, with uploads in flight; its senders move over.
    a->process().stop(5000, SIGKILL);
    ASSERT_TRUE(progress(3)) << b.log();

    Clock::time_point downFrom{}, downUntil{};
    if (restartable) {
        std::string output;
        ASSERT_TRUE(cluster.stop(output)) << output;
        downFrom = Clock::now();
        // The senders keep sending into the outage (two attempts each at least).
        const bool tried = waitUntil(
            [&] {
                for (auto& s : senders)
                    if (s->attemptsSince(downFrom) < 2) return false;
                return true;
            },
            kWaitMs);
        sim::FetchResult health = b.get("/healthz");
        downUntil = Clock::now();
        const bool started = cluster.start(output);
        ASSERT_TRUE(started) << output;
        EXPECT_TRUE(tried);
        EXPECT_EQ(health.status, 503) << health.body;
        std::optional<JsonValue> why = parseJson(health.body);
        ASSERT_TRUE(why.has_value()) << health.body;
        const JsonValue* error = why->find("error");
        ASSERT_NE(error, nullptr) << health.body;
        EXPECT_EQ(error->getString("code", ""), "storage_unavailable");
        EXPECT_EQ(error->getString("message", ""), "the database cannot be reached");
        ASSERT_TRUE(db.reconnect());
        // Back: uploads are acknowledged again, and /healthz says so.
        ASSERT_TRUE(progress(3)) << b.log();
        EXPECT_EQ(b.get("/healthz").status, 200);
    }
    stop = true;
    for (std::thread& t : threads) t.join();

    PgConn conn = db.connect();
    ASSERT_TRUE(conn);
    const auto observations = storedRows(conn.get(), "observations");
    const auto keys = storedRows(conn.get(), "observation_keys");
    std::optional<std::string> summary = command(dir, {"collectors", "--db", db.url(), "--json"});
    ASSERT_TRUE(summary.has_value());
    std::optional<JsonValue> list = parseJson(*summary);
    ASSERT_TRUE(list && list->isArray()) << *summary;
    std::map<std::string, const JsonValue*> byId;
    for (const JsonValue& c : list->asArray()) byId[c.getString("id", "")] = &c;

    int downAnswers = 0;
    for (auto& s : senders) {
        SCOPED_TRACE(s->id());
        for (const std::string& problem : s->bad()) ADD_FAILURE() << problem;
        ASSERT_GT(s->acked(), 0u);
        // Stored exactly once: everything acknowledged; beyond it, the batch in flight at the
        // end may be stored or not, but whole and once.
        std::uint64_t stored = 0;
        for (std::uint64_t sequence = 1; sequence <= s->sent() + kBatch; ++sequence) {
            auto o = observations.find({s->id(), sequence});
            auto k = keys.find({s->id(), sequence});
            const int rows = o == observations.end() ? 0 : o->second;
            EXPECT_EQ(rows, k == keys.end() ? 0 : k->second) << "sequence " << sequence;
            if (sequence <= s->acked()) {
                EXPECT_EQ(rows, 1) << "acknowledged sequence " << sequence;
            } else {
                EXPECT_LE(rows, 1) << "sequence " << sequence;
                EXPECT_TRUE(sequence <= s->sent() || rows == 0) << "never sent, stored: " << sequence;
            }
            stored += static_cast<std::uint64_t>(rows);
        }
        EXPECT_TRUE(stored == s->acked() || stored == s->acked() + kBatch) << stored << " of " << s->acked();
        for (const auto& [sequence, times] : s->acceptedTimes()) EXPECT_EQ(times, 1) << "accepted: " << sequence;
        EXPECT_LE(s->highestEvents(), stored);
        std::printf("%s: %zu attempts, acknowledged 1..%llu, stored %llu\n", s->id().c_str(), s->attempts().size(),
                    static_cast<unsigned long long>(s->acked()), static_cast<unsigned long long>(stored));
        ASSERT_TRUE(byId.count(s->id()));
        EXPECT_EQ(byId[s->id()]->getNumber("events", 0), static_cast<double>(stored));
        EXPECT_EQ(byId[s->id()]->getNumber("missing", -1), 0);
        // While the database was down: no acknowledgement, and every process that answered
        // said 503.
        for (const Attempt& at : s->attempts()) {
            if (!restartable || at.started < downFrom || at.ended > downUntil) continue;
            EXPECT_NE(at.status, 200);
            if (at.server == 1) {
                EXPECT_EQ(at.status, 503);
                ++downAnswers;
            }
        }
    }
    if (restartable) {
        EXPECT_GT(downAnswers, 0);
    }
}

// The first request of each kind after the database went away, or came back, while the
// process kept idle connections to it from before: answered as the database is now, not as
// the connection left over from before the restart can tell. Each case fills the pool, stops
// the database, probes, starts it and probes again.
TEST(DatabaseOutage, TheFirstRequestAfterTheDatabaseCameBackIsAnsweredAsItIsNow) {
    TestDatabase db(Engine::Postgres);
    if (db.skipped()) GTEST_SKIP() << db.unavailable();
    ASSERT_EQ(db.unavailable(), "");
    TestCluster cluster(db);
    if (!cluster.unavailable().empty()) {
        if (testing::envSet("PARLOW_TEST_PG_DISPOSABLE")) FAIL() << cluster.unavailable();
        GTEST_SKIP() << cluster.unavailable();
    }
    TempFolder dir("parlow-agg-restart");
    Aggregator a(dir, "a", db.url());
    ASSERT_TRUE(a.listening()) << a.log();
    std::optional<std::string> codes = command(dir, {"invite", "create", "--db", db.url(), "--uses", "10"});
    ASSERT_TRUE(codes.has_value());
    const std::string code = codes->substr(0, codes->find('\n'));
    auto enroll = [&] { return a.post("/v1/enroll", "{\"code\":\"" + code + "\"}"); };
    sim::FetchResult enrolled = enroll();
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    const std::string id = parseJson(enrolled.body)->getString("collectorId", "");
    const std::string token = parseJson(enrolled.body)->getString("token", "");
    std::uint64_t next = 1;
    auto ingest = [&] {
        const std::uint64_t first = next;
        next += kBatch;
        return a.post("/v1/ingest/observations",
                      testing::envelope(id, "boot_restart", testing::observations(first, first + kBatch - 1), {},
                                        "batch_" + std::to_string(first)),
                      {{"Authorization", "Bearer " + token}});
    };
    // Which message /healthz gives, by whether the database is there.
    auto healthMessage = [&] {
        sim::FetchResult r = a.get("/healthz");
        if (r.status == 200) return std::string("ok");
        std::optional<JsonValue> answer = parseJson(r.body);
        const JsonValue* error = answer ? answer->find("error") : nullptr;
        return std::to_string(r.status) + " " + (error ? error->getString("message", "") : r.body);
    };

    const std::string down = "503 the database cannot be reached";
    struct Case {
        const char* name;
        std::function<std::string()> whileDown, afterwards;
        std::string expectedDown, expectedAfterwards;
    };
    auto ingestStatus = [&] { return std::to_string(ingest().status); };
    auto enrollStatus = [&] { return std::to_string(enroll().status); };
    const Case cases[] = {
        {"health while down, then ingest", healthMessage, ingestStatus, down, "200"},
        {"nothing while down, then ingest", nullptr, ingestStatus, "", "200"},
        {"nothing while down, then enroll", nullptr, enrollStatus, "", "201"},
        {"nothing while down, then health", nullptr, healthMessage, "", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several uploads at once, so that the process holds every connection it may open.
        std::vector<std::thread> uploads;
        std::atomic<int> stored{0};
        for (int i = 0; i < 6; ++i)
            uploads.emplace_back([&] {
                sim::FetchResult r =
                    a.post("/v1/ingest/observations", testing::envelope(id, "boot_fill", testing::observations(1, 200)),
                           {{"Authorization", "Bearer " + token}});
                stored += r.status == 200;
            });
        for (std::thread& t : uploads) t.join();
        ASSERT_EQ(stored.load(), 6) << a.log();
        std::string output;
        ASSERT_TRUE(cluster.stop(output)) << output;
        const std::string whileDown = c.whileDown ? c.whileDown() : "";
        ASSERT_TRUE(cluster.start(output)) << output;
        ASSERT_TRUE(db.reconnect());
        EXPECT_EQ(whileDown, c.expectedDown);
        EXPECT_EQ(c.afterwards(), c.expectedAfterwards) << a.log();
    }
}

}  // namespace
}  // namespace vornet::server

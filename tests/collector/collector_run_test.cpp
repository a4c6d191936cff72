// The collector object with its threads: snapshot, status records, capture, the feed reader,
// uploads and the stop protocol, against a scripted game client and aggregator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "collector/collector.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/fake_http_client.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_folder.h"

namespace vornet {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpClient;

const char kIngestPath[] = "/v1/ingest/observations";

Config testConfig(const std::string& extra = "") {
    std::vector<std::string> errors, warnings;
    std::string text =
        "{\"server\":{\"url\":\"http://127.0.0.1:9\",\"allowPlainHttpLoopback\":true,\"gzip\":false,"
        "\"batchIntervalMs\":50}" +
        extra + "}";
    auto config = parseConfig(text, errors, warnings);
    EXPECT_TRUE(config) << (errors.empty() ? "" : errors[0]);
    return config ? *config : Config{};
}

// A WebSocket whose messages the test feeds; `ignoreClose` models a platform whose blocked
// receive is not released by close from another thread.
class ScriptedFeed : public WebSocketConnection {
public:
    explicit ScriptedFeed(bool ignoreClose) : ignoreClose_(ignoreClose) {}
    ~ScriptedFeed() override { close(); }
    bool send(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(text);
        return !closed_;
    }
    std::optional<std::string> receive() override {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || (closed_ && !ignoreClose_) || released_; });
        if (queue_.empty()) return std::nullopt;
        std::string message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void push(std::string message) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(message));
        cv_.notify_all();
    }
    // Lets a receive that ignored close return at last.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    bool ignoreClose_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::vector<std::string> sent_;
    bool closed_ = false;
    bool released_ = false;
};

// The scripted game client and aggregator in one client, as the collector shares one.
class ScriptedClient : public FakeHttpClient {
public:
    ScriptedClient() : FakeHttpClient([] { return steadyNowMs(); }) {}
    TransportResult<std::unique_ptr<WebSocketConnection>> connectWebSocket(const HttpRequest& request) override {
        std::lock_guard<std::mutex> lock(feedMutex_);
        ++feedConnects_;
        if (!feed_) return TransportFailure{"connection refused"};
        lastFeedRequest_ = request;
        // The collector owns the connection it is handed; the test keeps talking to the same
        // object through a non-owning wrapper.
        return std::make_unique<FeedHandle>(feed_);
    }
    void setFeed(std::shared_ptr<ScriptedFeed> feed) {
        std::lock_guard<std::mutex> lock(feedMutex_);
        feed_ = std::move(feed);
    }
    int feedConnects() {
        std::lock_guard<std::mutex> lock(feedMutex_);
        return feedConnects_;
    }
    HttpRequest lastFeedRequest() {
        std::lock_guard<std::mutex> lock(feedMutex_);
        return lastFeedRequest_;
    }

private:
    struct FeedHandle : WebSocketConnection {
        explicit FeedHandle(std::shared_ptr<ScriptedFeed> f) : feed(std::move(f)) {}
        ~FeedHandle() override { feed->close(); }
        bool send(const std::string& text) override { return feed->send(text); }
        std::optional<std::string> receive() override { return feed->receive(); }
        void close() override { feed->close(); }
        std::shared_ptr<ScriptedFeed> feed;
    };
    std::mutex feedMutex_;
    std::shared_ptr<ScriptedFeed> feed_;
    int feedConnects_ = 0;
    HttpRequest lastFeedRequest_;
};

// An aggregator that accepts every observation id of a plain (uncompressed) envelope.
struct Aggregator {
    std::mutex mutex;
    std::set<std::string> acked;
    std::atomic<int> posts{0};
    std::atomic<int> status{200};

    HttpResponse handle(const HttpRequest& request) {
        ++posts;
        HttpResponse response;
        response.status = status.load();
        if (response.status == 0) {
            response.error = "connection refused";
            return response;
        }
        auto envelope = parseJson(request.body);
        JsonValue ack = JsonValue::object();
        JsonValue accepted = JsonValue::array();
        if (envelope) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const JsonValue& o : envelope->find("observations")->asArray()) {
                accepted.push(JsonValue(o.getString("observationId", "")));
                acked.insert(envelope->getString("bootId", "") + "/" + o.getString("observationId", ""));
            }
        }
        ack.set("accepted", std::move(accepted));
        ack.set("duplicates", JsonValue::array());
        ack.set("rejected", JsonValue::array());
        response.body = writeJson(ack);
        return response;
    }
    std::size_t ackedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return acked.size();
    }
};

// Every polled client path answers, so the client counts as reachable.
void scriptGameClient(ScriptedClient& fake, const std::string& phase) {
    for (const char* path :
         {"/lol-gameflow/v1/session", "/lol-lobby/v2/lobby", "/lol-lobby/v2/lobby/matchmaking/search-state",
          "/lol-champ-select/v1/session", "/lol-summoner/v1/current-summoner", "/lol-end-of-game/v1/eog-stats-block",
          "/lol-game-data/assets/v1/champion-summary.json"})
        fake.answer(path, 200, "{}");
    fake.answer("/lol-gameflow/v1/gameflow-phase", 200, "\"" + phase + "\"");
}

Lockfile testLockfile(const std::string& fingerprint = "101") {
    Lockfile lockfile;
    lockfile.name = "LeagueClient";
    lockfile.pid = 42;
    lockfile.port = 50123;
    lockfile.password = "s3cret-pw";
    lockfile.protocol = "https";
    lockfile.fingerprint = fingerprint;
    return lockfile;
}

// Waits for something the product does. The limit is generous on purpose: the wait ends as soon
// as it happens, and a loaded 2-core machine under ThreadSanitizer can delay a thread by
// seconds; a timing the product promises is asserted apart from the wait.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 60000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

std::vector<std::string> keysOf(const JsonValue& object) {
    std::vector<std::string> keys;
    for (const JsonMember& m : object.asObject()) keys.push_back(m.key);
    return keys;
}

struct FakeClocks {
    std::shared_ptr<std::atomic<std::int64_t>> wall = std::make_shared<std::atomic<std::int64_t>>(1714564800000);
    std::shared_ptr<std::atomic<std::int64_t>> steady = std::make_shared<std::atomic<std::int64_t>>(1000000);
    CollectorClocks clocks() const {
        return CollectorClocks{[w = wall] { return w->load(); }, [s = steady] { return s->load(); }};
    }
    void advance(std::int64_t ms) {
        *wall += ms;
        *steady += ms;
    }
};

TEST(CollectorSnapshot, FreshCollector) {
    ScriptedClient client;
    Collector collector(testConfig(), &client, "token", {}, FakeClocks().clocks());
    JsonValue s = toJson(collector.status());
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"collectorVersion",
                                                   "collectorId",
                                                   "bootId",
                                                   "server",
                                                   "serverConnection",
                                                   "collectionActive",
                                                   "leagueClient",
                                                   "lcuNotifications",
                                                   "gameflowPhase",
                                                   "liveGame",
                                                   "pendingObservations",
                                                   "droppedObservations",
                                                   "sentBatches",
                                                   "lastSuccessfulTransmission",
                                                   "lastSuccessUnixMs",
                                                   "consecutiveFailures",
                                                   "rejectedBatches",
                                                   "consecutiveRejected",
                                                   "authFailures",
                                                   "lastError",
                                                   "abandonedDropRanges",
                                                   "lostDropRanges",
                                                   "unreportedDrops",
                                                   "spooledObservations",
                                                   "spooledBoots"}));
    EXPECT_EQ(s.getString("collectorVersion", ""), "0.3.0");
    EXPECT_EQ(s.getString("server", ""), "127.0.0.1:9");
    EXPECT_EQ(s.getString("serverConnection", ""), "not_yet_connected");
    EXPECT_TRUE(s.find("lastSuccessfulTransmission")->isNull());
    EXPECT_TRUE(s.find("gameflowPhase")->isNull());
    EXPECT_EQ(s.getString("leagueClient", ""), "unknown");
    EXPECT_EQ(s.getString("liveGame", ""), "unknown");
    EXPECT_EQ(s.getString("lcuNotifications", ""), "not_connected");
    EXPECT_TRUE(s.find("lastError")->isNull());
    EXPECT_TRUE(s.getBool("collectionActive", false));
    const std::string bootId = s.getString("bootId", "");
    ASSERT_EQ(bootId.size(), 21u);
    EXPECT_EQ(bootId.substr(0, 5), "boot_");
    EXPECT_EQ(bootId.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    Collector another(testConfig(), &client, "token", {}, FakeClocks().clocks());
    EXPECT_NE(another.bootId(), collector.bootId());
}

// Catches a bracketed IPv6 host, a feed status that ignores the switch and a missing message
// for an unusable root certificate file.
TEST(CollectorSnapshot, ConfigurationVariants) {
    ScriptedClient client;
    Collector ipv6(testConfig(), &client, "t", {}, FakeClocks().clocks());
    std::vector<std::string> errors, warnings;
    auto v6config = parseConfig(
        "{\"server\":{\"url\":\"http://[::1]:9000\",\"allowPlainHttpLoopback\":true},"
        "\"collection\":{\"lcuWebSocket\":false,\"riotRootCertFile\":\"/nonexistent/root.pem\"}}",
        errors, warnings);
    ASSERT_TRUE(v6config);
    Collector collector(
        *v6config, &client, "t", [] { return std::optional<Lockfile>(testLockfile()); }, FakeClocks().clocks());
    CollectorStatus s = collector.status();
    EXPECT_EQ(s.server, "::1:9000");
    EXPECT_EQ(s.lcuNotifications, "disabled");
    EXPECT_EQ(s.lastError, "cannot read Riot root certificate /nonexistent/root.pem");
    collector.collectOnce();
    EXPECT_EQ(collector.status().leagueClient, "tls_not_configured");
    EXPECT_TRUE(client.requests().empty());
}

// Catches a connection state derived from the wrong counters.
TEST(CollectorSnapshot, ServerConnectionFollowsUploads) {
    ScriptedClient client;
    Aggregator aggregator;
    client.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    FakeClocks clocks;
    Collector collector(testConfig(), &client, "token", {}, clocks.clocks());

    Observation o;
    o.api = "lcu";
    o.endpoint = "/x";
    aggregator.status = 0;
    collector.enqueue(o);
    EXPECT_TRUE(collector.uploadOnce());
    EXPECT_EQ(collector.status().serverConnection, "failing");
    EXPECT_EQ(collector.status().lastError, "cannot reach aggregator: connection refused");

    clocks.advance(60000);
    aggregator.status = 200;
    EXPECT_TRUE(collector.uploadOnce());
    JsonValue ok = toJson(collector.status());
    EXPECT_EQ(ok.getString("serverConnection", ""), "connected");
    EXPECT_EQ(ok.getString("lastSuccessfulTransmission", ""), "2024-05-01T12:01:00.000Z");
    EXPECT_TRUE(ok.find("lastError")->isNull());

    collector.enqueue(o);
    aggregator.status = 503;
    EXPECT_TRUE(collector.uploadOnce());
    EXPECT_EQ(collector.status().serverConnection, "retrying");
    EXPECT_EQ(collector.status().lastError, "aggregator returned HTTP 503");
}

// Catches status records made while the client state is unknown, repeated without a change,
// or not repeated after five quiet minutes.
TEST(CollectorStatusRecord, OnChangeAndEveryFiveMinutesWhileEmpty) {
    ScriptedClient client;
    Aggregator aggregator;
    client.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    FakeClocks clocks;
    auto captureDir = std::filesystem::temp_directory_path() / ("parlow-capture-" + randomHex(6));
    Collector collector(
        testConfig(",\"collection\":{\"captureDir\":" + writeJson(JsonValue(captureDir.string())) + "}"), &client,
        "token", {}, clocks.clocks());

    collector.recordCollectorStatus();
    EXPECT_EQ(collector.pendingCount(), 0u);
    { collector.sourceState().lock()->leagueClient = LeagueClientStatus::Connected; }
    collector.recordCollectorStatus();
    EXPECT_EQ(collector.pendingCount(), 1u);
    collector.recordCollectorStatus();  // same key, buffer not empty
    EXPECT_EQ(collector.pendingCount(), 1u);
    ASSERT_TRUE(collector.uploadOnce());
    EXPECT_EQ(collector.pendingCount(), 0u);
    clocks.advance(299999);
    collector.recordCollectorStatus();  // empty buffer, but not five minutes yet
    EXPECT_EQ(collector.pendingCount(), 0u);
    clocks.advance(1);
    collector.recordCollectorStatus();
    EXPECT_EQ(collector.pendingCount(), 1u);
    { collector.sourceState().lock()->liveGame = LiveGameStatus::Available; }
    collector.recordCollectorStatus();  // a change is recorded at once, buffer or not
    EXPECT_EQ(collector.pendingCount(), 2u);

    // The capture file holds every enqueued observation, numbered later by the buffer.
    const std::string path = collector.capturePath();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), captureDir);
    EXPECT_EQ(std::filesystem::path(path).filename().string(), "capture-" + collector.bootId() + ".jsonl");
    auto content = readWholeFile(path);
    ASSERT_TRUE(content);
    std::istringstream lines(*content);
    std::vector<std::string> payloads;
    for (std::string line; std::getline(lines, line);) {
        auto value = parseJson(line);
        ASSERT_TRUE(value) << line;
        EXPECT_EQ(value->getString("observationId", "x"), "");
        EXPECT_EQ(value->find("sequence")->text(), "0");
        EXPECT_EQ(value->find("source")->getString("endpoint", ""), "/collector/status");
        payloads.push_back(writeJson(*value->find("payload")));
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"{\"lcu\":\"connected\",\"liveClient\":\"unavailable\"}",
                                                  "{\"lcu\":\"connected\",\"liveClient\":\"unavailable\"}",
                                                  "{\"lcu\":\"connected\",\"liveClient\":\"available\"}"}));
    // Windows refuses to remove the capture file while the collector holds it open: best effort.
    std::error_code ignored;
    std::filesystem::remove_all(captureDir, ignored);
}

// The whole loop with threads: polling, the feed, uploads with the callback, a clean stop.
TEST(CollectorRunTest, CollectsNotifiesUploadsAndStops) {
    auto client = std::make_unique<ScriptedClient>();
    ScriptedClient& fake = *client;
    Aggregator aggregator;
    fake.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    scriptGameClient(fake, "Lobby");
    fake.answer("/lol-lobby/v2/lobby", 200, "{\"partyId\":\"p1\",\"chatPassword\":\"hidden\"}");
    auto feed = std::make_shared<ScriptedFeed>(false);
    fake.setFeed(feed);

    Config config = testConfig();
    auto collector = std::make_unique<Collector>(
        config, client.get(), "token", [] { return std::optional<Lockfile>(testLockfile()); },
        CollectorClocks::system());
    std::atomic<int> callbacks{0};
    std::atomic<std::uint64_t> rawBytes{0};
    collector->setUploadCallback([&](const UploadResult& r) {
        ++callbacks;
        rawBytes += r.rawBytes;
    });
    CollectorRun run(std::move(client), std::move(collector), makeFlag(false));
    Collector& c = run.collector();

    ASSERT_TRUE(eventually([&] { return c.status().lcuNotifications == "connected"; }));
    EXPECT_EQ(feed->sent(), std::vector<std::string>{"[5,\"OnJsonApiEvent\"]"});
    HttpRequest handshake = fake.lastFeedRequest();
    EXPECT_EQ(handshake.host, "127.0.0.1");
    EXPECT_EQ(handshake.port, 50123);
    ASSERT_FALSE(handshake.headers.empty());
    EXPECT_EQ(handshake.headers.back().second, "Basic " + base64Encode("riot:s3cret-pw"));

    feed->push("[8,\"OnJsonApiEvent\",{\"uri\":\"/lol-gameflow/v1/gameflow-phase\",\"data\":\"ChampSelect\"}]");
    feed->push("[8,\"OnJsonApiEvent\",{\"uri\":\"/lol-lobby/v2/lobby/members\",\"data\":{},\"eventType\":\"Create\"}]");
    feed->push("[8,\"OnJsonApiEvent\",{\"uri\":\"/lol-chat/v1/me\",\"data\":{}}]");
    feed->push("not json");
    ASSERT_TRUE(eventually([&] { return c.status().gameflowPhase == "ChampSelect"; }));
    ASSERT_TRUE(eventually([&] { return c.status().leagueClient == "connected"; }));
    ASSERT_TRUE(eventually([&] { return aggregator.ackedCount() >= 4 && c.pendingCount() == 0; }));
    EXPECT_GE(callbacks.load(), 1);
    EXPECT_GT(rawBytes.load(), 0u);
    EXPECT_EQ(c.status().serverConnection, "connected");

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);
}

// A game client whose feed handshake fails with an allocation failure the first time.
class ClientFailingAllocationOnce : public ScriptedClient {
public:
    TransportResult<std::unique_ptr<WebSocketConnection>> connectWebSocket(const HttpRequest& request) override {
        if (!failedFeed_.exchange(true)) throw std::bad_alloc();
        return ScriptedClient::connectWebSocket(request);
    }

private:
    std::atomic<bool> failedFeed_{false};
};

TEST(CollectorRunTest, AllocationFailureOnAWorkerThreadIsSurvived) {
    // One allocation failure each on the collection thread (a poll), the notification reader
    // (its handshake) and the upload thread (an upload). Catches a thread body that lets
    // std::bad_alloc escape, which ends the whole program: afterwards polling, the feed and
    // uploads must all work again and the stop must be clean.
    auto client = std::make_unique<ClientFailingAllocationOnce>();
    ClientFailingAllocationOnce& fake = *client;
    Aggregator aggregator;
    std::atomic<bool> failedUpload{false}, failedPoll{false};
    fake.on(kIngestPath, [&](const HttpRequest& r) {
        if (!failedUpload.exchange(true)) throw std::bad_alloc();
        return aggregator.handle(r);
    });
    scriptGameClient(fake, "Lobby");
    fake.on("/lol-gameflow/v1/gameflow-phase", [&](const HttpRequest&) {
        if (!failedPoll.exchange(true)) throw std::bad_alloc();
        HttpResponse response;
        response.status = 200;
        response.body = "\"Lobby\"";
        return response;
    });
    auto feed = std::make_shared<ScriptedFeed>(false);
    fake.setFeed(feed);
    auto collector = std::make_unique<Collector>(
        testConfig(), client.get(), "token", [] { return std::optional<Lockfile>(testLockfile()); },
        CollectorClocks::system());
    CollectorRun run(std::move(client), std::move(collector), makeFlag(false));
    Collector& c = run.collector();

    ASSERT_TRUE(eventually([&] { return failedPoll.load() && c.status().gameflowPhase == "Lobby"; }));
    // The reader is started again at most every five seconds.
    ASSERT_TRUE(eventually([&] { return c.status().lcuNotifications == "connected"; }));
    ASSERT_TRUE(eventually([&] { return failedUpload.load() && aggregator.ackedCount() >= 1; }));
    EXPECT_TRUE(run.stop());
}

// Catches a reader that blocks the stop, or that is restarted after it was given up.
TEST(CollectorRunTest, HungFeedIsAbandonedAndPollingContinues) {
#if defined(__SANITIZE_ADDRESS__)
    // Abandonment leaks the collector and its client on purpose (a detached thread may still
    // use them), which LeakSanitizer reports; the native and ThreadSanitizer runs cover it.
    GTEST_SKIP() << "abandonment leaks by design";
#endif
    auto client = std::make_unique<ScriptedClient>();
    ScriptedClient& fake = *client;
    scriptGameClient(fake, "Lobby");
    Aggregator aggregator;  // reachable, so that the collector's own error shows
    fake.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    auto feed = std::make_shared<ScriptedFeed>(true);
    fake.setFeed(feed);
    auto paused = makeFlag(false);
    auto collector = std::make_unique<Collector>(
        testConfig(), client.get(), "token", [] { return std::optional<Lockfile>(testLockfile()); },
        CollectorClocks::system());
    CollectorRun run(std::move(client), std::move(collector), paused);
    Collector& c = run.collector();
    ASSERT_TRUE(eventually([&] { return c.status().lcuNotifications == "connected"; }))
        << writeJson(toJson(c.status()));

    // Pausing stops the reader once; it ignores the close and is given up after 3 s (never
    // sooner: the wait is asserted from below only, a busy machine may make it later).
    const auto pausedAt = std::chrono::steady_clock::now();
    run.setPaused(true);
    ASSERT_TRUE(eventually([&] { return c.status().lcuNotifications == "abandoned"; }))
        << writeJson(toJson(c.status()));
    const auto abandonedAfter = std::chrono::steady_clock::now() - pausedAt;
    EXPECT_GE(abandonedAfter, 3000ms);
    EXPECT_EQ(c.status().lastError, "LCU WebSocket reader did not stop; notifications disabled, polling continues");
    run.setPaused(false);
    std::size_t before = fake.timesOf("/lol-gameflow/v1/gameflow-phase").size();
    const auto resumedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return fake.timesOf("/lol-gameflow/v1/gameflow-phase").size() > before; }))
        << "no poll after the resume; abandoned after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(abandonedAfter).count() << " ms; "
        << writeJson(toJson(c.status()));
    std::printf("abandoned after %lld ms, polled %lld ms after the resume\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(abandonedAfter).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - resumedAt)
                                           .count()));
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(fake.feedConnects(), 1);

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run.stop());  // the feed never stopped: the collector is abandoned
    // Bounded by the stop's limits (2.5 s); the margin only catches a stop without a bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20000ms);
    feed->release();  // let the detached reader end before the process does
    std::this_thread::sleep_for(100ms);
}

// An idle collector (no game client) sleeps until its next discovery. Catches a collection
// thread that wakes on a fixed step (every 25 ms or 250 ms) whether or not anything is due.
TEST(CollectorRunTest, IdleCollectorStepsOnlyForDiscovery) {
    struct Case {
        const char* what;
        const char* collection;
    };
    const Case cases[] = {
        {"discovery only", ",\"collection\":{\"liveClient\":false,\"insecureLocalTls\":true}"},
        {"discovery and in-game probe", ",\"collection\":{\"insecureLocalTls\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = std::make_unique<ScriptedClient>();
        std::atomic<int> discoveries{0};
        auto collector = std::make_unique<Collector>(
            testConfig(c.collection), client.get(), "token",
            [&] {
                ++discoveries;
                return std::optional<Lockfile>();
            },
            CollectorClocks::system());
        CollectorRun run(std::move(client), std::move(collector), makeFlag(false));
        // Discovery runs every 2 s without a client; the in-game probe shares its due times.
        ASSERT_TRUE(eventually([&] { return discoveries.load() >= 3; }, 10000ms));
        const std::uint64_t steps = run.collector().collectionSteps();
        const int seen = discoveries.load();
        EXPECT_LE(steps, static_cast<std::uint64_t>(seen) + 1) << steps << " steps for " << seen << " discoveries";
        EXPECT_TRUE(run.stop());
    }
}

// An upload thread with nothing to send sleeps until something is pushed. Catches a thread
// that wakes every batch interval to find the buffer empty, and one that a push does not wake.
TEST(CollectorRunTest, IdleUploaderWaitsForAPush) {
    auto client = std::make_unique<ScriptedClient>();
    ScriptedClient& fake = *client;
    Aggregator aggregator;
    fake.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    std::atomic<int> discoveries{0};
    Config config = testConfig(",\"collection\":{\"liveClient\":false,\"insecureLocalTls\":true}");
    config.batchIntervalMs = 50;
    auto collector = std::make_unique<Collector>(
        config, client.get(), "token",
        [&] {
            ++discoveries;
            return std::optional<Lockfile>();
        },
        CollectorClocks::system());
    Observation o;
    o.api = "lcu";
    o.endpoint = "/x";
    o.observedAt = nowUnixMs();
    collector->enqueue(o);
    Collector* c = collector.get();
    CollectorRun run(std::move(client), std::move(collector), makeFlag(false));
    ASSERT_TRUE(eventually([&] { return aggregator.ackedCount() >= 1 && c->pendingCount() == 0; }));
    // Two discoveries without a client are 4 s: eighty intervals of 50 ms.
    const std::uint64_t steps = c->uploadSteps();
    const int seen = discoveries.load();
    ASSERT_TRUE(eventually([&] { return discoveries.load() >= seen + 2; }, 10000ms));
    EXPECT_LE(c->uploadSteps(), steps + 1);
    // A push ends the wait: the observation goes out without a stop's flush.
    const std::uint64_t acked = aggregator.ackedCount();
    o.observedAt = nowUnixMs();
    c->enqueue(o);
    EXPECT_TRUE(eventually([&] { return aggregator.ackedCount() > acked; }));
    EXPECT_TRUE(run.stop());
}

// Catches a final flush towards an aggregator that was never reached.
TEST(CollectorRunTest, NoFlushWhenTheAggregatorIsUnreachable) {
    auto client = std::make_unique<ScriptedClient>();
    ScriptedClient& fake = *client;
    Aggregator aggregator;
    aggregator.status = 0;
    fake.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    auto collector = std::make_unique<Collector>(testConfig(",\"collection\":{\"enabled\":false}"), client.get(),
                                                 "token", LockfileSupplier{}, CollectorClocks::system());
    Observation o;
    o.api = "lcu";
    o.endpoint = "/x";
    o.observedAt = nowUnixMs();
    for (int i = 0; i < 5; ++i) collector->enqueue(o);
    CollectorRun run(std::move(client), std::move(collector), makeFlag(false));
    ASSERT_TRUE(eventually([&] { return aggregator.posts.load() >= 1; }));
    auto started = std::chrono::steady_clock::now();
    int postsBefore = aggregator.posts.load();
    EXPECT_TRUE(run.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_LE(aggregator.posts.load(), postsBefore + 1);
}

// Catches observations left behind at stop after a successful upload.
TEST(CollectorRunTest, FinalFlushAfterSuccess) {
    auto client = std::make_unique<ScriptedClient>();
    ScriptedClient& fake = *client;
    Aggregator aggregator;
    fake.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    // Collection off: only what the test enqueues is uploaded.
    Config config = testConfig(",\"collection\":{\"enabled\":false}");
    config.batchIntervalMs = 60000;  // only the flush can send what is queued at stop
    config.maxBatchSize = 10;
    auto collector =
        std::make_unique<Collector>(config, client.get(), "token", LockfileSupplier{}, CollectorClocks::system());
    Observation o;
    o.api = "lcu";
    o.endpoint = "/x";
    o.observedAt = nowUnixMs();  // older ones would be evicted for their age
    collector->enqueue(o);
    Collector* c = collector.get();
    CollectorRun run(std::move(client), std::move(collector), makeFlag(false));
    ASSERT_TRUE(eventually([&] { return aggregator.ackedCount() == 1; }));
    for (int i = 0; i < 35; ++i) c->enqueue(o);
    EXPECT_TRUE(run.stop());
    EXPECT_EQ(aggregator.ackedCount(), 36u);
    EXPECT_EQ(aggregator.posts.load(), 5);  // one batch before the stop, four in the flush
}


// ---------------------------------------------------------------------------------------------
// The spool: what earlier runs left on disk.

// Writes the spool an earlier run would have left: `count` observations, none acknowledged.
void writeEarlierRun(const std::string& root, const std::string& bootId, const std::string& collectorId,
                     const std::string& server, int count, std::int64_t createdAt, std::int64_t observedAt) {
    auto created = Spool::create(joinPath(root, bootId), SpoolIdentity{collectorId, server, bootId, createdAt});
    ASSERT_TRUE(testing::succeeded(created));
    std::unique_ptr<Spool> spool = std::move(*created);
    ObservationBuffer buffer(BufferLimits{}, 64, [observedAt] { return observedAt; }, [] { return 0; },
                             [] { return 0.5; });
    buffer.setJournal(spool.get());
    for (int i = 0; i < count; ++i) {
        Observation o;
        o.api = "lcu";
        o.endpoint = "/earlier/" + bootId;
        o.observedAt = observedAt;
        buffer.push(o);
    }
}

// One ingest request as the aggregator saw it.
struct SeenBatch {
    std::string bootId, batchId;
    std::vector<std::uint64_t> sequences;
    std::vector<std::string> dropped;  // "from-to reason"
};

struct RecordingAggregator {
    std::mutex mutex;
    std::vector<SeenBatch> batches;
    HttpResponse handle(const HttpRequest& request) {
        auto envelope = parseJson(request.body);
        SeenBatch seen;
        JsonValue accepted = JsonValue::array();
        if (envelope) {
            seen.bootId = envelope->getString("bootId", "");
            seen.batchId = envelope->getString("batchId", "");
            for (const JsonValue& o : envelope->find("observations")->asArray()) {
                seen.sequences.push_back(static_cast<std::uint64_t>(o.getNumber("sequence", 0)));
                accepted.push(JsonValue(o.getString("observationId", "")));
            }
            if (const JsonValue* dropped = envelope->find("dropped"))
                for (const JsonValue& d : dropped->asArray())
                    seen.dropped.push_back(std::to_string(static_cast<std::uint64_t>(d.getNumber("fromSequence", 0))) +
                                           "-" +
                                           std::to_string(static_cast<std::uint64_t>(d.getNumber("toSequence", 0))) +
                                           " " + d.getString("reason", ""));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            batches.push_back(seen);
        }
        JsonValue ack = JsonValue::object();
        ack.set("accepted", std::move(accepted));
        ack.set("duplicates", JsonValue::array());
        ack.set("rejected", JsonValue::array());
        HttpResponse response;
        response.status = 200;
        response.body = writeJson(ack);
        return response;
    }
};

const char kTestServer[] = "127.0.0.1:9";

TEST(CollectorSpool, EarlierRunsGoFirstUnderTheirOwnBootsOldestFirstAndLeaveNoFolder) {
    testing::TempFolder root("parlow-spool");
    FakeClocks clocks;
    const std::int64_t wall = clocks.wall->load();
    writeEarlierRun(root.utf8(), "boot_bbbbbbbbbbbbbbbb", testConfig().id, kTestServer, 3, wall - 1000, wall - 500);
    writeEarlierRun(root.utf8(), "boot_aaaaaaaaaaaaaaaa", testConfig().id, kTestServer, 2, wall - 2000, wall - 1500);
    ScriptedClient client;
    RecordingAggregator aggregator;
    client.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    Collector collector(testConfig(), &client, "token", {}, clocks.clocks(), root.utf8());
    JsonValue s = toJson(collector.status());
    EXPECT_EQ(s.getNumber("spooledObservations", -1), 5);
    EXPECT_EQ(s.getNumber("spooledBoots", -1), 2);
    EXPECT_TRUE(s.find("lastError")->isNull()) << writeJson(s);

    Observation o;
    o.api = "lcu";
    o.endpoint = "/now";
    o.observedAt = wall;
    collector.enqueue(o);
    for (int i = 0; i < 4; ++i) {
        collector.uploadOnce();
        clocks.advance(1000);
    }
    ASSERT_EQ(aggregator.batches.size(), 3u);
    const std::string resend = "resend_" + collector.bootId().substr(5) + "_";
    EXPECT_EQ(aggregator.batches[0].bootId, "boot_aaaaaaaaaaaaaaaa") << "the oldest boot first";
    EXPECT_EQ(aggregator.batches[0].sequences, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(aggregator.batches[0].batchId.rfind(resend, 0), 0u) << aggregator.batches[0].batchId;
    EXPECT_EQ(aggregator.batches[1].bootId, collector.bootId()) << "this run's own beside it";
    EXPECT_EQ(aggregator.batches[1].batchId, "batch_1");
    EXPECT_EQ(aggregator.batches[2].bootId, "boot_bbbbbbbbbbbbbbbb");
    EXPECT_EQ(aggregator.batches[2].sequences, (std::vector<std::uint64_t>{1, 2, 3}));
    s = toJson(collector.status());
    EXPECT_EQ(s.getNumber("spooledObservations", -1), 0);
    EXPECT_EQ(s.getNumber("spooledBoots", -1), 0);
    // Settled boots leave no folder; this run's stays until its stop.
    EXPECT_EQ(listFolder(root.utf8()), std::vector<std::string>{collector.bootId()});
    collector.closeSpools();
    EXPECT_TRUE(listFolder(root.utf8()).empty()) << "a settled run leaves nothing behind";
}

TEST(CollectorSpool, EarlierRunsCountAgainstTheLimitsAndLoseTheirOldestFirst) {
    testing::TempFolder root("parlow-spool");
    FakeClocks clocks;
    const std::int64_t wall = clocks.wall->load();
    writeEarlierRun(root.utf8(), "boot_aaaaaaaaaaaaaaaa", testConfig().id, kTestServer, 8, wall - 2000, wall - 1500);
    ScriptedClient client;
    RecordingAggregator aggregator;
    client.on(kIngestPath, [&](const HttpRequest& r) { return aggregator.handle(r); });
    Collector collector(testConfig(",\"buffer\":{\"maxObservations\":10}"), &client, "token", {}, clocks.clocks(),
                        root.utf8());
    Observation o;
    o.api = "lcu";
    o.endpoint = "/now";
    o.observedAt = wall;
    for (int i = 0; i < 5; ++i) collector.enqueue(o);
    EXPECT_EQ(collector.status().spooledObservations, 5u);
    EXPECT_EQ(collector.status().pendingObservations, 5u);
    collector.uploadOnce();
    ASSERT_GE(aggregator.batches.size(), 1u);
    EXPECT_EQ(aggregator.batches[0].bootId, "boot_aaaaaaaaaaaaaaaa");
    EXPECT_EQ(aggregator.batches[0].sequences, (std::vector<std::uint64_t>{4, 5, 6, 7, 8}));
    EXPECT_EQ(aggregator.batches[0].dropped, std::vector<std::string>{"1-3 buffer_full"})
        << "reported under the boot that lost them";
}

TEST(CollectorSpool, WhatIsNeitherTrustedNorOursIsNotSent) {
    struct Case {
        const char* name;
        const char* collectorId;  // empty: the configuration's
        const char* server;
        const char* config;
        bool openFolder;             // the spool folder writable by others
        bool earlierKept;            // the earlier run's folder is still there afterwards
        bool ownFolder;              // this run writes a spool
        const char* errorPart;       // in the last error; empty: none
    };
    const Case cases[] = {
        {"another device id", "pc-other", kTestServer, "", false, false, true,
         "removed 3 unsent observations kept for an earlier enrollment"},
        {"another aggregator", "", "elsewhere.example:443", "", false, false, true,
         "removed 3 unsent observations kept for an earlier enrollment"},
        {"a folder others may write", "", kTestServer, "", true, true, false, "kept in memory only"},
        {"the spool turned off", "", kTestServer, ",\"buffer\":{\"spool\":false}", false, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Folders under LocalAppData carry the user's own access list; there is no mode to open.
        if (c.openFolder) continue;
#endif
        testing::TempFolder root("parlow-spool");
        FakeClocks clocks;
        const std::int64_t wall = clocks.wall->load();
        writeEarlierRun(root.utf8(), "boot_aaaaaaaaaaaaaaaa", *c.collectorId ? c.collectorId : testConfig().id, c.server, 3, wall - 2000, wall - 1500);
        if (c.openFolder) std::filesystem::permissions(root.path(), std::filesystem::perms::all);
        ScriptedClient client;
        Collector collector(testConfig(c.config), &client, "token", {}, clocks.clocks(), root.utf8());
        JsonValue s = toJson(collector.status());
        EXPECT_EQ(s.getNumber("spooledBoots", -1), 0);
        const std::vector<std::string> folders = listFolder(root.utf8());
        const std::set<std::string> present(folders.begin(), folders.end());
        EXPECT_EQ(present.count("boot_aaaaaaaaaaaaaaaa"), c.earlierKept ? 1u : 0u);
        EXPECT_EQ(present.count(collector.bootId()), c.ownFolder ? 1u : 0u);
        const JsonValue* error = s.find("lastError");
        if (*c.errorPart == '\0')
            EXPECT_TRUE(error->isNull()) << writeJson(s);
        else
            EXPECT_NE(s.getString("lastError", "").find(c.errorPart), std::string::npos) << writeJson(s);
    }
}

}  // namespace
}  // namespace vornet

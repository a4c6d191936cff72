// End-to-end runs of the headless collector against the game client simulator and the local
// aggregator, each a real process on loopback, with the user's folders in a scratch folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/connect_flow.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/e2e/e2e_support.h"

namespace vornet::e2e {
namespace {

constexpr const char* kGoodCode = "E2E-GOOD-CODE";
constexpr const char* kCollectorId = "e2e-pc";

// Everything one run needs, torn down (processes first) when it goes out of scope.
class World {
public:
    World() { std::filesystem::create_directories(home()); }

    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string home() const { return dir_.file("home"); }
    std::vector<std::string> env() const {
        return {"HOME=" + home(),
                "XDG_DATA_HOME=" + home() + "/.local/share",
                "XDG_CONFIG_HOME=" + home() + "/.config",
                "LOCALAPPDATA=",
                "LEAGUE_INSTALL_DIR=",
                "VORNET_COLLECTOR_TOKEN=" + token};
    }
    // The token the collector takes from the environment; empty: none.
    std::string token;

    // Starts (or restarts on `port`) the aggregator with the good invite and a durable record.
    bool startAggregator(const std::vector<std::string>& extra = {}, int port = 0) {
        std::filesystem::remove(file("aggregator.json"));
        std::vector<std::string> args = {PARLOW_SIM_AGGREGATOR,
                                         "--state-file",
                                         file("aggregator.json"),
                                         "--record",
                                         file("aggregator.jsonl"),
                                         "--invite",
                                         kGoodCode};
        if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
        args.insert(args.end(), extra.begin(), extra.end());
        aggregator_ = std::make_unique<ChildProcess>(args, env(), file("aggregator.log"));
        std::optional<JsonValue> state = waitForJsonFile(file("aggregator.json"));
        if (!state) return false;
        aggregatorPort = static_cast<int>(state->getNumber("port", 0));
        return aggregatorPort != 0;
    }
    void stopAggregator() { aggregator_.reset(); }

    bool startClient(int phaseMs, bool paused) {
        std::vector<std::string> args = {PARLOW_SIM_CLIENT,
                                         "--install-dir",
                                         file("league"),
                                         "--root-cert-out",
                                         file("riot-root.pem"),
                                         "--state-file",
                                         file("client.json"),
                                         "--phase-ms",
                                         std::to_string(phaseMs),
                                         "--live-port",
                                         "0"};
        if (paused) args.push_back("--paused");
        client_ = std::make_unique<ChildProcess>(args, env(), file("client.log"));
        std::optional<JsonValue> state = waitForJsonFile(file("client.json"));
        if (!state) return false;
        clientControlPort = static_cast<int>(state->getNumber("controlPort", 0));
        livePort = static_cast<int>(state->getNumber("livePort", 0));
        return clientControlPort != 0 && livePort != 0;
    }
    std::optional<JsonValue> clientState() { return httpJson("GET", clientControlPort, "/control/state"); }
    bool clientControl(const std::string& target) { return httpJson("POST", clientControlPort, target).has_value(); }

    void writeConfig(int serverPort) {
        JsonValue collector = JsonValue::object();
        collector.set("id", kCollectorId);
        JsonValue server = JsonValue::object();
        server.set("url", "http://127.0.0.1:" + std::to_string(serverPort));
        server.set("allowPlainHttpLoopback", true);
        JsonValue collection = JsonValue::object();
        collection.set("leagueInstallDir", file("league"));
        collection.set("riotRootCertFile", file("riot-root.pem"));
        collection.set("liveClientPort", livePort != 0 ? livePort : 2999);
        collection.set("captureDir", file("capture"));
        JsonValue doc = JsonValue::object();
        doc.set("collector", collector);
        doc.set("server", server);
        doc.set("collection", collection);
        std::ofstream(file("collector.json")) << writeJson(doc);
    }

    ChildProcess& startParlow(const std::vector<std::string>& extra = {}) {
        parlow_ = std::make_unique<ChildProcess>(parlowArgs(extra), env(), file("parlow.log"));
        return *parlow_;
    }
    // A further instance, run to its end.
    std::optional<int> runSecondInstance(const std::vector<std::string>& extra, int ms = 8000) {
        ChildProcess second(parlowArgs(extra, false), env(), file("parlow-second.log"));
        return second.waitExit(ms, true);
    }
    ChildProcess& parlow() { return *parlow_; }

    std::optional<JsonValue> status() { return readJsonFile(file("status.json")); }
    // Waits until the status file satisfies `ready`; the last status read is kept in `last`.
    bool waitStatus(const std::function<bool(const JsonValue&)>& ready, int ms, JsonValue* last = nullptr) {
        return waitUntil(
            [&] {
                std::optional<JsonValue> s = status();
                if (!s) return false;
                if (last != nullptr) *last = *s;
                return ready(*s);
            },
            ms);
    }
    std::optional<JsonValue> summary() { return httpJson("GET", aggregatorPort, "/summary"); }

    // The captured observation lines of every collector boot, one per observation made. The
    // capture is written before the buffer numbers an observation, so the lines carry no
    // sequence; their count is what the aggregator's numbering must cover.
    std::vector<std::string> captured() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(file("capture"), ec)) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                std::optional<JsonValue> o = parseJson(line);
                if (o && o->isObject()) out.push_back(line);
            }
        }
        return out;
    }

    int aggregatorPort = 0;
    int clientControlPort = 0;
    int livePort = 0;

private:
    std::vector<std::string> parlowArgs(const std::vector<std::string>& extra, bool withStatus = true) const {
        std::vector<std::string> args = {PARLOW_BIN, "--config", file("collector.json")};
        if (withStatus) args.insert(args.end(), {"--status-file", file("status.json")});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ScratchDir dir_;
    // Destroyed in reverse order: the collector stops before the simulators go away.
    std::unique_ptr<ChildProcess> aggregator_;
    std::unique_ptr<ChildProcess> client_;
    std::unique_ptr<ChildProcess> parlow_;
};

std::string connectError(const JsonValue& status) {
    const JsonValue* connect = status.find("connect");
    return connect != nullptr ? connect->getString("error", "") : std::string();
}

bool enrolledView(const JsonValue& status) {
    return status.getString("view", "") == "status";
}

// The single boot of the run in the aggregator's summary (null when there is not exactly one).
const JsonValue* onlyBoot(const JsonValue& summary) {
    const JsonValue* boots = summary.find("boots");
    if (boots == nullptr || !boots->isObject() || boots->asObject().size() != 1) return nullptr;
    return &boots->asObject().front().value;
}

// True when the aggregator acknowledged every sequence from 1 to `last` in one run.
bool acknowledgedThrough(World& world, std::uint64_t last) {
    std::optional<JsonValue> summary = world.summary();
    if (!summary) return false;
    const JsonValue* boot = onlyBoot(*summary);
    if (boot == nullptr) return false;
    const JsonValue* ranges = boot->find("acknowledgedRanges");
    return ranges != nullptr && ranges->isArray() && ranges->asArray().size() == 1 &&
           ranges->asArray()[0].asArray().size() == 2 && ranges->asArray()[0].asArray()[0].asInt64(0) == 1 &&
           static_cast<std::uint64_t>(ranges->asArray()[0].asArray()[1].asInt64(0)) >= last;
}

// Everything the aggregator saw is accounted for: one boot, acknowledged from 1 without a gap,
// nothing reported dropped, nothing unaccounted; and every captured observation up to the last
// acknowledged one is among them.
void expectNothingLost(World& world) {
    std::optional<JsonValue> summary = world.summary();
    ASSERT_TRUE(summary.has_value());
    const JsonValue* boot = onlyBoot(*summary);
    ASSERT_NE(boot, nullptr) << writeJson(*summary);
    EXPECT_EQ(boot->getString("collectorId", ""), kCollectorId);
    EXPECT_EQ(boot->getNumber("droppedCount", -1), 0) << writeJson(*boot);
    const JsonValue* unaccounted = boot->find("unaccounted");
    ASSERT_NE(unaccounted, nullptr);
    EXPECT_TRUE(unaccounted->asArray().empty()) << writeJson(*boot);
    const auto last = static_cast<std::uint64_t>(boot->getNumber("lastSequence", 0));
    EXPECT_EQ(boot->getNumber("firstSequence", 0), 1);
    EXPECT_EQ(static_cast<std::uint64_t>(boot->getNumber("acknowledged", 0)), last);
    // The aggregator cannot have seen more observations than the collector made.
    EXPECT_LE(last, world.captured().size());
}

std::uint64_t endpointCount(const JsonValue& summary, const std::string& path, const std::string& kind) {
    const JsonValue* endpoints = summary.find("endpoints");
    if (endpoints == nullptr) return 0;
    std::uint64_t n = 0;
    for (const auto& [api, paths] : endpoints->asObject())
        if (const JsonValue* byKind = paths.find(path); byKind != nullptr)
            n += static_cast<std::uint64_t>(byKind->getNumber(kind, 0));
    return n;
}

TEST(EndToEnd, WholeGameArrivesWithEverySequenceAccountedFor) {
    World world;
    ASSERT_TRUE(world.startAggregator());
    ASSERT_TRUE(world.startClient(1500, true));
    world.writeConfig(world.aggregatorPort);
    world.startParlow({"--connect", kGoodCode});
    JsonValue status;
    ASSERT_TRUE(world.waitStatus(enrolledView, 15000, &status)) << writeJson(status);
    EXPECT_EQ(connectError(status), "");

    ASSERT_TRUE(world.clientControl("/control/pause?on=0"));
    std::optional<JsonValue> client;
    ASSERT_TRUE(waitUntil(
        [&] {
            client = world.clientState();
            return client && client->getNumber("gamesCompleted", 0) >= 1;
        },
        45000));
    ASSERT_TRUE(world.clientControl("/control/pause?on=1"));
    const std::string gameId = writeJson(*client->find("gameId"));

    const std::uint64_t capturedAtEnd = world.captured().size();
    ASSERT_TRUE(waitUntil([&] { return acknowledgedThrough(world, capturedAtEnd); }, 15000));
    // The statistics follow the aggregator's counts: today's events are shown.
    ASSERT_TRUE(world.waitStatus([](const JsonValue& s) { return s.find("today")->getString("events", "0") != "0"; },
                                 5000, &status))
        << writeJson(status);
    EXPECT_NE(status.getString("supportText", "").find(kCollectorId), std::string::npos);

    std::optional<int> exit = world.parlow().stop(8000, SIGINT);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0);

    expectNothingLost(world);
    std::optional<JsonValue> summary = world.summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->getNumber("games", 0), 1);
    const JsonValue* ids = summary->find("collectors")->find(kCollectorId)->find("gameIds");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->asArray().size(), 1u);
    // The game the simulator played, read when its end was seen.
    EXPECT_EQ(writeJson(ids->asArray()[0]), gameId);
    // Each source of a game reached the aggregator.
    EXPECT_GT(endpointCount(*summary, "/lol-gameflow/v1/gameflow-phase", "snapshot"), 0u);
    EXPECT_GT(endpointCount(*summary, "/liveclientdata/activeplayer", "snapshot"), 0u);
    EXPECT_GT(endpointCount(*summary, "/lol-end-of-game/v1/eog-stats-block", "snapshot"), 0u);
    std::uint64_t notifications = 0;
    for (const auto& [api, paths] : summary->find("endpoints")->asObject())
        for (const auto& [path, kinds] : paths.asObject())
            notifications += static_cast<std::uint64_t>(kinds.getNumber("notification", 0));
    EXPECT_GT(notifications, 0u) << writeJson(*summary->find("endpoints"));
    const JsonValue* bytes = summary->find("bytes");
    EXPECT_GT(bytes->getNumber("raw", 0), bytes->getNumber("compressed", 0));
}

// An aggregator that takes connections and requests and never answers: the upload thread waits
// in its request (10 s) when the program stops.
class SilentServer {
public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept(listener_, nullptr, nullptr);
                if (connection < 0) return;
                // Reads what the client sends first, never answers, keeps the connection open.
                timeval wait{2, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                char buffer[4096];
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                std::lock_guard<std::mutex> guard(lock_);
                connections_.push_back(connection);
                if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    ~SilentServer() {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        for (int connection : connections_) ::close(connection);
    }
    std::string received() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    int port = 0;

private:
    int listener_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::vector<int> connections_;
    std::string received_;
};

// The stop's time limit when the upload thread does not finish: after 2500 ms it is detached,
// the collector abandoned and the process ended at once, long before the request's own 10 s.
TEST(EndToEnd, StopGivesUpOnAnUploadThatDoesNotFinish) {
    World world;
    SilentServer server;
    ASSERT_NE(server.port, 0);
    world.token = "e2e-token";
    // No game client settings: the collector's first status record is what it uploads.
    std::ofstream(world.file("collector.json"))
        << R"({"collector":{"id":"e2e-pc"},"server":{"url":"http://127.0.0.1:)" << server.port
        << R"(/","batchIntervalMs":50,"allowPlainHttpLoopback":true}})";
    const auto started = std::chrono::steady_clock::now();
    world.startParlow({"--run-seconds", "1"});
    std::optional<int> exit = world.parlow().waitExit(30000, true);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0);
    // The upload was in flight when the program stopped.
    EXPECT_EQ(server.received().rfind("POST /v1/ingest/observations", 0), 0u) << server.received();
    // 1 s to the quit, then the 2500 ms limit; a stop that waited for the request would take
    // the request's 10 s.
    EXPECT_GE(took, std::chrono::milliseconds(3400));
    EXPECT_LT(took, std::chrono::milliseconds(9000));
}

TEST(EndToEnd, FailedEnrollmentShowsItsText) {
    // Each failure must reach the setup view with its own text (a wrong mapping of outcome to
    // text, or a failure shown as success, fails here).
    struct Case {
        const char* name;
        const char* code;
        bool aggregatorUp;
        bool exhaustAttempts;  // use up the aggregator's enrollment attempts first
        const char* text;
    };
    const Case cases[] = {
        {"unknown code", "NOT-A-CODE", true, false, app::kCodeRejectedText},
        {"aggregator down", kGoodCode, false, false, app::kUnreachableText},
        {"too many tries", kGoodCode, true, true, app::kRateLimitedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        int serverPort = 0;
        if (c.aggregatorUp) {
            ASSERT_TRUE(world.startAggregator({"--enroll-max-failures", "1"}));
            serverPort = world.aggregatorPort;
        } else {
            // A port that was just free: nothing listens there.
            ASSERT_TRUE(world.startAggregator());
            serverPort = world.aggregatorPort;
            world.stopAggregator();
        }
        if (c.exhaustAttempts) {
            sim::FetchRequest request;
            request.method = "POST";
            request.port = static_cast<std::uint16_t>(serverPort);
            request.target = "/v1/enroll";
            request.body = R"({"code":"WRONG"})";
            ASSERT_EQ(sim::fetch(request).status, 404);
        }
        world.writeConfig(serverPort);
        world.startParlow({"--connect", c.code});
        JsonValue status;
        ASSERT_TRUE(world.waitStatus([&](const JsonValue& s) { return connectError(s) == c.text; }, 20000, &status))
            << writeJson(status);
        EXPECT_EQ(status.getString("view", ""), "setup");
        EXPECT_FALSE(status.find("connect")->getBool("busy", true));
        std::optional<int> exit = world.parlow().stop(8000);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, 0);
        // Nothing was stored: a new start still asks for a code.
        std::filesystem::remove(world.file("status.json"));
        world.startParlow({"--run-seconds", "2"});
        EXPECT_EQ(world.parlow().waitExit(8000, true), std::optional<int>(0));
        std::optional<JsonValue> after = world.status();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->getString("view", ""), "setup");
    }
}

TEST(EndToEnd, SecondInstanceHandsItsCodeToTheFirst) {
    World world;
    ASSERT_TRUE(world.startAggregator());
    world.writeConfig(world.aggregatorPort);
    world.startParlow();
    ASSERT_TRUE(world.waitStatus([](const JsonValue& s) { return s.getString("view", "") == "setup"; }, 10000));

    // What a second instance gets back, by what it brings (exit 2 means the first did not take it).
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        {"nothing to hand over", {}, 0},
        {"code too long for the channel", {"--connect", std::string(65, 'A')}, 2},
        {"wrong code: taken, then refused by the aggregator", {"--connect", "WRONG-CODE"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(world.runSecondInstance(c.args), std::optional<int>(c.exit));
        EXPECT_TRUE(world.parlow().running());
    }
    JsonValue status;
    ASSERT_TRUE(
        world.waitStatus([](const JsonValue& s) { return connectError(s) == app::kCodeRejectedText; }, 10000, &status))
        << writeJson(status);

    EXPECT_EQ(world.runSecondInstance({"--connect", kGoodCode}), std::optional<int>(0));
    ASSERT_TRUE(world.waitStatus(enrolledView, 15000, &status)) << writeJson(status);
    EXPECT_EQ(connectError(status), "");
    EXPECT_EQ(world.parlow().stop(8000), std::optional<int>(0));
}

TEST(EndToEnd, ClientRestartWithNewPortAndPasswordIsFollowed) {
    World world;
    ASSERT_TRUE(world.startAggregator());
    ASSERT_TRUE(world.startClient(600000, true));
    world.writeConfig(world.aggregatorPort);
    world.startParlow({"--connect", kGoodCode});
    ASSERT_TRUE(world.waitStatus(enrolledView, 15000));
    std::optional<JsonValue> before;
    ASSERT_TRUE(waitUntil(
        [&] {
            before = world.clientState();
            return before && before->getNumber("subscribers", 0) >= 1;
        },
        15000));

    ASSERT_TRUE(world.clientControl("/control/restart"));
    std::optional<JsonValue> after = world.clientState();
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(after->getNumber("port", 0), before->getNumber("port", 0));
    ASSERT_NE(after->getString("password", ""), before->getString("password", ""));
    // The event feed comes back on the new port with the new password (the restart closed
    // the old connection).
    ASSERT_TRUE(waitUntil(
        [&] {
            std::optional<JsonValue> s = world.clientState();
            return s && s->getNumber("subscribers", 0) >= 1;
        },
        15000));
    ASSERT_TRUE(world.clientControl("/control/phase?name=ChampSelect"));

    // Only the new session knows this phase, and it refuses the old password: seeing it in a
    // REST answer and in a feed event proves the collector followed the new lockfile.
    auto sawAfterRestart = [&](const std::string& endpoint, const std::string& kind) {
        for (const std::string& line : world.captured())
            if (line.find(endpoint) != std::string::npos && line.find("\"" + kind + "\"") != std::string::npos &&
                line.find("ChampSelect") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return sawAfterRestart("/lol-gameflow/v1/gameflow-phase", "snapshot"); }, 15000));
    EXPECT_TRUE(waitUntil([&] { return sawAfterRestart("/lol-gameflow/v1/gameflow-phase", "notification"); }, 15000));

    const std::uint64_t captured = world.captured().size();
    ASSERT_TRUE(waitUntil([&] { return acknowledgedThrough(world, captured); }, 15000));
    EXPECT_EQ(world.parlow().stop(8000), std::optional<int>(0));
    expectNothingLost(world);
}

TEST(EndToEnd, AggregatorDownForTwentySecondsLosesNothing) {
    World world;
    ASSERT_TRUE(world.startAggregator());
    ASSERT_TRUE(world.startClient(1500, true));
    world.writeConfig(world.aggregatorPort);
    world.startParlow({"--connect", kGoodCode});
    ASSERT_TRUE(world.waitStatus(enrolledView, 15000));
    ASSERT_TRUE(waitUntil([&] { return acknowledgedThrough(world, 1); }, 15000));

    const int port = world.aggregatorPort;
    world.stopAggregator();
    ASSERT_TRUE(world.clientControl("/control/pause?on=0"));
    const std::uint64_t capturedAtOutage = world.captured().size();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // The game went on meanwhile: observations waited in the buffer.
    EXPECT_GT(world.captured().size(), capturedAtOutage);
    std::optional<JsonValue> status = world.status();
    ASSERT_TRUE(status.has_value());
    // The outage is visible: the support report counts failed uploads.
    const std::string support = status->getString("supportText", "");
    const std::size_t failures = support.find("failures ");
    ASSERT_NE(failures, std::string::npos) << support;
    EXPECT_GT(std::atoi(support.c_str() + failures + 9), 0) << support;

    ASSERT_TRUE(world.startAggregator({}, port));
    std::optional<JsonValue> client;
    ASSERT_TRUE(waitUntil(
        [&] {
            client = world.clientState();
            return client && client->getNumber("gamesCompleted", 0) >= 1;
        },
        45000));
    ASSERT_TRUE(world.clientControl("/control/pause?on=1"));
    const std::uint64_t capturedAtEnd = world.captured().size();
    // The back-off after 20 s of failures is at most about 20 s.
    ASSERT_TRUE(waitUntil([&] { return acknowledgedThrough(world, capturedAtEnd); }, 40000));
    EXPECT_EQ(world.parlow().stop(8000), std::optional<int>(0));
    expectNothingLost(world);
    std::optional<JsonValue> summary = world.summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->getNumber("games", 0), 1);
    EXPECT_EQ(summary->find("boots")->asObject().front().value.getNumber("duplicates", -1), 0);
}

// Sequences of one boot the aggregator knows of (acknowledged or reported dropped), and the
// highest of them.
struct BootLedger {
    std::set<std::uint64_t> known;
    std::uint64_t droppedCount = 0;
    std::uint64_t highest() const { return known.empty() ? 0 : *known.rbegin(); }
};
std::optional<BootLedger> bootLedger(World& world, const std::string& bootId) {
    std::optional<JsonValue> summary = world.summary();
    if (!summary) return std::nullopt;
    const JsonValue* boots = summary->find("boots");
    const JsonValue* boot = boots != nullptr ? boots->find(bootId) : nullptr;
    if (boot == nullptr) return std::nullopt;
    BootLedger ledger;
    auto addRanges = [&ledger](const JsonValue* ranges, bool objects) {
        if (ranges == nullptr) return;
        for (const JsonValue& r : ranges->asArray()) {
            const auto from = static_cast<std::uint64_t>(objects ? r.getNumber("fromSequence", 0) : r.asArray()[0].asInt64(0));
            const auto to = static_cast<std::uint64_t>(objects ? r.getNumber("toSequence", 0) : r.asArray()[1].asInt64(0));
            for (std::uint64_t s = from; s >= 1 && s <= to; ++s) ledger.known.insert(s);
        }
    };
    addRanges(boot->find("acknowledgedRanges"), false);
    addRanges(boot->find("dropped"), true);
    ledger.droppedCount = static_cast<std::uint64_t>(boot->getNumber("droppedCount", 0));
    return ledger;
}

// Lines in the capture file of one boot: the observations that boot made (the line is written
// just before the buffer takes the observation, so a crash can leave one line more).
std::uint64_t capturedBy(World& world, const std::string& bootId) {
    std::ifstream in(world.file("capture") + "/capture-" + bootId + ".jsonl");
    std::uint64_t lines = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ++lines;
    return lines;
}

// True when the aggregator knows every sequence of `boot` from 1 without a gap (acknowledged or
// reported dropped), up to at least what the boot made (`made` capture lines; a crash between
// the capture line and the numbering leaves one line more). `ledger` keeps the last reading.
bool bootAccountedFor(World& world, const std::string& boot, std::uint64_t made, std::optional<BootLedger>& ledger) {
    ledger = bootLedger(world, boot);
    return ledger && ledger->known.size() == ledger->highest() && ledger->highest() + 1 >= made;
}

// Runs stopped while the aggregator is down, by an ordinary stop or by crashes (the second
// one hitting a run that holds the first one's spool), leave what they could not send on disk;
// the next start with the aggregator back sends every boot's observations under their own boot
// ids, and removes the spools. (A resend the aggregator already stored counts as a duplicate,
// never twice.)
TEST(EndToEnd, WhatStoppedRunsCouldNotSendArrivesAfterTheNextStart) {
    struct Case {
        const char* name;
        int sig;
        int runs;  // runs stopped while the aggregator is down
    };
    const Case cases[] = {{"stopped", SIGTERM, 1}, {"killed twice", SIGKILL, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        ASSERT_TRUE(world.startAggregator());
        ASSERT_TRUE(world.startClient(1500, true));
        world.writeConfig(world.aggregatorPort);
        world.startParlow({"--connect", kGoodCode});
        ASSERT_TRUE(world.waitStatus(enrolledView, 15000));
        ASSERT_TRUE(waitUntil([&] { return acknowledgedThrough(world, 1); }, 15000));
        const int port = world.aggregatorPort;
        world.stopAggregator();
        ASSERT_TRUE(world.clientControl("/control/pause?on=0"));

        // Each run's spool is a folder named after its boot.
        std::vector<std::string> boots;
        std::map<std::string, std::uint64_t> made;
        for (int run = 0; run < c.runs; ++run) {
            if (run > 0) world.startParlow();
            std::string boot;
            ASSERT_TRUE(waitUntil(
                [&] {
                    for (const std::string& folder : listFolder(world.file("collector.spool")))
                        if (std::find(boots.begin(), boots.end(), folder) == boots.end()) boot = folder;
                    return !boot.empty() && capturedBy(world, boot) >= 30;
                },
                20000));
            world.parlow().stop(8000, c.sig);
            boots.push_back(boot);
        }
        ASSERT_TRUE(world.clientControl("/control/pause?on=1"));
        for (const std::string& boot : boots) made[boot] = capturedBy(world, boot);
        std::vector<std::string> onDisk = listFolder(world.file("collector.spool"));
        std::sort(onDisk.begin(), onDisk.end());
        std::vector<std::string> expected = boots;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(onDisk, expected) << "every stopped run left its unsent observations on disk";

        ASSERT_TRUE(world.startAggregator({}, port));
        world.startParlow();
        for (const std::string& boot : boots) {
            std::optional<BootLedger> ledger;
            EXPECT_TRUE(waitUntil([&] { return bootAccountedFor(world, boot, made[boot], ledger); }, 30000))
                << boot << ": made " << made[boot] << ", known " << (ledger ? ledger->known.size() : 0) << " up to "
                << (ledger ? ledger->highest() : 0);
            if (ledger) EXPECT_EQ(ledger->droppedCount, 0u) << boot << ": nothing had to be dropped";
        }
        // Once settled, the earlier runs' spools are removed.
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const std::string& folder : listFolder(world.file("collector.spool")))
                    if (std::find(boots.begin(), boots.end(), folder) != boots.end()) return false;
                return true;
            },
            10000));
        EXPECT_EQ(world.parlow().stop(8000), std::optional<int>(0));
    }
}

// The collector crashed (SIGKILL) or stopped (SIGTERM) at random moments while the aggregator
// comes and goes at random; at the end, with the aggregator up, every sequence of every boot
// (each run's capture file says how many it made) is acknowledged or reported dropped.
//   PARLOW_RESTART_SEED  seed of the schedule (default: random, printed)
TEST(EndToEnd, CrashesAndStopsAtRandomLeaveNothingUnaccounted) {
    const std::string seedText = getEnv("PARLOW_RESTART_SEED").value_or("");
    const std::uint64_t seed = seedText.empty() ? std::random_device{}() : std::stoull(seedText);
    std::printf("restart schedule seed %llu (PARLOW_RESTART_SEED to repeat)\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };

    World world;
    ASSERT_TRUE(world.startAggregator());
    ASSERT_TRUE(world.startClient(1200, false));
    world.writeConfig(world.aggregatorPort);
    world.startParlow({"--connect", kGoodCode});
    ASSERT_TRUE(world.waitStatus(enrolledView, 15000));
    const int port = world.aggregatorPort;
    bool aggregatorUp = true;
    for (int round = 0; round < 6; ++round) {
        if (round > 0) world.startParlow();
        const bool wantUp = chance(0.4);
        if (wantUp != aggregatorUp) {
            if (wantUp)
                ASSERT_TRUE(world.startAggregator({}, port));
            else
                world.stopAggregator();
            aggregatorUp = wantUp;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 4000)(random)));
        const bool crash = chance(0.6);
        std::printf("  round %d: aggregator %s, %s\n", round, aggregatorUp ? "up" : "down", crash ? "killed" : "stopped");
        world.parlow().stop(8000, crash ? SIGKILL : SIGTERM);
    }
    ASSERT_TRUE(world.clientControl("/control/pause?on=1"));
    if (!aggregatorUp) ASSERT_TRUE(world.startAggregator({}, port));
    world.startParlow();

    // One capture per run, named capture-<boot>.jsonl; the last run's appears once it started.
    std::vector<std::string> boots;
    ASSERT_TRUE(waitUntil(
        [&] {
            boots.clear();
            for (const std::string& name : listFolder(world.file("capture")))
                boots.push_back(name.substr(8, name.size() - 8 - 6));
            return boots.size() == 7;
        },
        15000))
        << boots.size() << " captures";
    for (const std::string& boot : boots) {
        std::optional<BootLedger> ledger;
        std::uint64_t made = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                made = capturedBy(world, boot);
                // A run that made nothing has nothing to account for.
                return made == 0 || bootAccountedFor(world, boot, made, ledger);
            },
            40000))
            << boot << ": made " << made << ", known " << (ledger ? ledger->known.size() : 0) << " up to "
            << (ledger ? ledger->highest() : 0);
    }
    EXPECT_EQ(world.parlow().stop(8000), std::optional<int>(0));
}

}  // namespace
}  // namespace vornet::e2e

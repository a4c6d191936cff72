// The real headless collector enrolls with an invite from `invite create`, plays a game from
// the client simulator, and uploads it to `parlow-aggregator serve` over TLS with a test root;
// then `export` and `collectors` show every sequence stored and nothing missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/files.h"
#include "core/json.h"
#include "sim/common/certs.h"
#include "sim/common/loopback_client.h"
#include "tests/support/child_process_posix.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace vornet::server {
namespace {

using vornet::testing::ChildProcess;
using vornet::testing::readJsonFile;
using vornet::testing::TempFolder;
using vornet::testing::waitForJsonFile;
using vornet::testing::waitUntil;

constexpr const char* kCollectorId = "agg-e2e-pc";

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the aggregator's command to its end; its standard output, or nothing when it failed.
std::optional<std::string> aggregatorCommand(const TempFolder& dir, const std::vector<std::string>& args) {
    std::string command = quote(PARLOW_AGGREGATOR);
    for (const std::string& a : args) command += " " + quote(a);
    command += " >" + quote(dir.file("command.out")) + " 2>>" + quote(dir.file("command.err")) + " </dev/null";
    int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return readWholeFile(dir.file("command.out"));
}

std::optional<JsonValue> httpJson(const std::string& method, int port, const std::string& target) {
    sim::FetchRequest request;
    request.method = method;
    request.port = static_cast<std::uint16_t>(port);
    request.target = target;
    request.timeoutMs = 5000;
    sim::FetchResult result = sim::fetch(request);
    if (result.status != 200) return std::nullopt;
    std::optional<JsonValue> value = parseJson(result.body);
    if (!value || !value->isObject()) return std::nullopt;
    return value;
}

class World {
public:
    World() { std::filesystem::create_directories(home()); }

    std::string file(const std::string& name) const { return dir.file(name); }
    std::string home() const { return dir.file("home"); }
    std::string db() const { return "sqlite:" + file("aggregator.db"); }
    std::vector<std::string> env() const {
        return {"HOME=" + home(),
                "XDG_DATA_HOME=" + home() + "/.local/share",
                "XDG_CONFIG_HOME=" + home() + "/.config",
                "LOCALAPPDATA=",
                "LEAGUE_INSTALL_DIR=",
                "VORNET_COLLECTOR_TOKEN="};
    }

    bool startAggregator() {
        sim::TestCertificates certs;
        std::string error;
        if (!makeTestCertificates("Parlow aggregator test root", certs, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        std::ofstream(file("root.pem")) << certs.rootPem;
        std::ofstream(file("server.pem")) << certs.leafPem;
        std::ofstream(file("server.key")) << certs.leafKeyPem;
        aggregator_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PARLOW_AGGREGATOR, "serve", "--db", db(), "--listen", "127.0.0.1:0", "--tls-cert",
                                     file("server.pem"), "--tls-key", file("server.key")},
            env(), file("aggregator.log"));
        const std::regex listening("listening on https://127\\.0\\.0\\.1:([0-9]+)");
        return waitUntil(
            [&] {
                std::smatch m;
                std::string log = readWholeFile(file("aggregator.log")).value_or("");
                if (!std::regex_search(log, m, listening)) return false;
                aggregatorPort = std::stoi(m[1]);
                return true;
            },
            20000);
    }
    std::optional<int> stopAggregator() { return aggregator_->stop(20000); }

    bool startClient() {
        client_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PARLOW_SIM_CLIENT, "--install-dir", file("league"), "--root-cert-out",
                                     file("riot-root.pem"), "--state-file", file("client.json"), "--phase-ms", "1500",
                                     "--live-port", "0", "--paused"},
            env(), file("client.log"));
        std::optional<JsonValue> state = waitForJsonFile(file("client.json"), 20000);
        if (!state) return false;
        clientControlPort = static_cast<int>(state->getNumber("controlPort", 0));
        livePort = static_cast<int>(state->getNumber("livePort", 0));
        return clientControlPort != 0 && livePort != 0;
    }
    std::optional<JsonValue> clientState() { return httpJson("GET", clientControlPort, "/control/state"); }
    bool clientControl(const std::string& target) { return httpJson("POST", clientControlPort, target).has_value(); }

    void writeConfig() {
        JsonValue collector = JsonValue::object();
        collector.set("id", kCollectorId);
        collector.set("name", "e2e");
        JsonValue server = JsonValue::object();
        server.set("url", "https://127.0.0.1:" + std::to_string(aggregatorPort));
        server.set("caFile", file("root.pem"));
        JsonValue collection = JsonValue::object();
        collection.set("leagueInstallDir", file("league"));
        collection.set("riotRootCertFile", file("riot-root.pem"));
        collection.set("liveClientPort", livePort);
        collection.set("captureDir", file("capture"));
        JsonValue doc = JsonValue::object();
        doc.set("collector", collector);
        doc.set("server", server);
        doc.set("collection", collection);
        std::ofstream(file("collector.json")) << writeJson(doc);
    }

    void startParlow(const std::string& code) {
        parlow_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PARLOW_BIN, "--config", file("collector.json"), "--status-file",
                                     file("status.json"), "--connect", code},
            env(), file("parlow.log"));
    }
    ChildProcess& parlow() { return *parlow_; }
    std::optional<JsonValue> status() { return readJsonFile(file("status.json")); }

    // Observations the collector made (one capture line each, written before numbering).
    std::size_t captured() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(file("capture"), ec)) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line))
                if (parseJson(line)) ++n;
        }
        return n;
    }

    // The one collector of `collectors --json`.
    std::optional<JsonValue> collector() {
        std::optional<std::string> out = aggregatorCommand(dir, {"collectors", "--db", db(), "--json"});
        std::optional<JsonValue> list = out ? parseJson(*out) : std::nullopt;
        if (!list || !list->isArray() || list->asArray().size() != 1) return std::nullopt;
        return list->asArray()[0];
    }

    TempFolder dir{"parlow-agg-e2e", "PARLOW_E2E_KEEP"};
    int aggregatorPort = 0;
    int clientControlPort = 0;
    int livePort = 0;

private:
    // Destroyed in reverse order: the collector stops before the servers.
    std::unique_ptr<ChildProcess> aggregator_;
    std::unique_ptr<ChildProcess> client_;
    std::unique_ptr<ChildProcess> parlow_;
};

TEST(AggregatorEndToEnd, CollectorEnrollsOverTlsAndEveryObservationOfAGameIsStored) {
    World world;
    ASSERT_TRUE(world.startAggregator()) << readWholeFile(world.file("aggregator.log")).value_or("");
    std::optional<std::string> codes = aggregatorCommand(world.dir, {"invite", "create", "--db", world.db()});
    ASSERT_TRUE(codes.has_value()) << readWholeFile(world.file("command.err")).value_or("");
    const std::string code = codes->substr(0, codes->find('\n'));
    ASSERT_TRUE(world.startClient());
    world.writeConfig();
    world.startParlow(code);

    std::optional<JsonValue> status;
    ASSERT_TRUE(waitUntil(
        [&] {
            status = world.status();
            return status && status->getString("view", "") == "status";
        },
        30000))
        << (status ? writeJson(*status) : std::string("no status"))
        << readWholeFile(world.file("parlow.log")).value_or("");

    ASSERT_TRUE(world.clientControl("/control/pause?on=0"));
    std::optional<JsonValue> client;
    ASSERT_TRUE(waitUntil(
        [&] {
            client = world.clientState();
            return client && client->getNumber("gamesCompleted", 0) >= 1;
        },
        60000));
    ASSERT_TRUE(world.clientControl("/control/pause?on=1"));
    const std::string gameId = writeJson(*client->find("gameId"));

    // Everything observed by the end of the game arrives while the collector runs.
    const std::size_t capturedAtEnd = world.captured();
    std::optional<JsonValue> collector;
    ASSERT_TRUE(waitUntil(
        [&] {
            collector = world.collector();
            return collector && collector->getNumber("events", 0) >= static_cast<double>(capturedAtEnd);
        },
        30000))
        << (collector ? writeJson(*collector) : std::string("no collector")) << " captured " << capturedAtEnd;
    std::optional<int> exit = world.parlow().stop(15000, SIGINT);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0);

    collector = world.collector();
    ASSERT_TRUE(collector.has_value());
    EXPECT_EQ(collector->getString("id", ""), kCollectorId);
    EXPECT_EQ(collector->getString("name", ""), "e2e");
    EXPECT_EQ(collector->getNumber("boots", 0), 1);
    EXPECT_EQ(collector->getNumber("games", 0), 1);
    EXPECT_EQ(collector->getNumber("dropped", -1), 0);
    EXPECT_EQ(collector->getNumber("rejected", -1), 0);
    EXPECT_EQ(collector->getNumber("missing", -1), 0);
    const auto events = static_cast<std::size_t>(collector->getNumber("events", 0));
    EXPECT_GE(events, capturedAtEnd);
    EXPECT_LE(events, world.captured());

    // Every sequence from 1 to the last, once each, in order, as the collector wrote it.
    std::optional<std::string> exported = aggregatorCommand(world.dir, {"export", "--db", world.db()});
    ASSERT_TRUE(exported.has_value());
    std::istringstream lines(*exported);
    std::string line;
    std::uint64_t expected = 1;
    std::set<std::string> endpoints;
    std::set<std::string> gameIds;
    while (std::getline(lines, line)) {
        std::optional<JsonValue> o = parseJson(line);
        ASSERT_TRUE(o && o->isObject()) << line;
        EXPECT_EQ(writeJson(*o), line);  // compact, as the collector writes it
        EXPECT_EQ(static_cast<std::uint64_t>(o->getNumber("sequence", 0)), expected);
        EXPECT_EQ(o->getString("observationId", ""), "o" + std::to_string(expected));
        ++expected;
        const JsonValue* source = o->find("source");
        ASSERT_NE(source, nullptr);
        std::string endpoint = source->getString("endpoint", "");
        endpoints.insert(endpoint + " " + source->getString("kind", ""));
        if (endpoint == "/lol-end-of-game/v1/eog-stats-block" && o->getNumber("status", 0) == 200)
            gameIds.insert(writeJson(*o->find("payload")->find("gameId")));
    }
    EXPECT_EQ(expected - 1, events);
    EXPECT_EQ(gameIds, std::set<std::string>{gameId});
    EXPECT_TRUE(endpoints.count("/lol-gameflow/v1/gameflow-phase snapshot"));
    EXPECT_TRUE(endpoints.count("/liveclientdata/activeplayer snapshot"));
    EXPECT_TRUE(endpoints.count("/lol-end-of-game/v1/eog-stats-block snapshot"));

    EXPECT_EQ(world.stopAggregator(), std::optional<int>(0));
    std::string log = readWholeFile(world.file("aggregator.log")).value_or("");
    EXPECT_EQ(log.find(code), std::string::npos) << "the invite code reached the log";
    EXPECT_NE(log.find("enrolled agg-e2e-pc"), std::string::npos) << log;
}

}  // namespace
}  // namespace vornet::server

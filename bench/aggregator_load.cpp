// aggregator_load: N enrolled collectors upload to `parlow-aggregator serve` (a child process,
// SQLite in a scratch folder) on an open-loop schedule; prints the latency from each upload's
// scheduled start to its acknowledgement (p50, p90, p99, max) and the server's CPU per upload.
// A late start counts against the server, so a slow server cannot hide behind fewer requests.
//   --collectors N     default 50
//   --batch N          observations per upload (default 20)
//   --interval-ms N    each collector's time between uploads (default 1000)
//   --seconds N        length of the run (default 10)
//   --workers N        client threads sending (default 16)
//   --durability MODE  normal or full (default normal)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/envelope.h"
#include "pipeline/gzip.h"
#include "core/files.h"
#include "core/json.h"
#include "sim/common/loopback_client.h"
#include "sim/common/sim_util.h"
#include "tests/support/child_process_posix.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of a process's live threads in nanoseconds (first field of each
// /proc/PID/task/TID/schedstat; the process's own file counts its main thread only).
long long cpuNs(int pid) {
    long long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

std::string envelopeFor(const std::string& collectorId, std::uint64_t first, int count) {
    std::vector<vornet::Observation> items;
    for (int i = 0; i < count; ++i) {
        vornet::Observation o;
        o.sequence = first + static_cast<std::uint64_t>(i);
        o.observationId = "o" + std::to_string(o.sequence);
        o.observedAt = 1767225600000 + static_cast<std::int64_t>(o.sequence);
        o.api = "liveclient";
        o.endpoint = "/liveclientdata/activeplayer";
        o.status = 200;
        o.payload = R"({"level":12,"currentGold":1375.25,"abilities":{"Q":{"abilityLevel":3},"W":{"abilityLevel":2}},)"
                    R"("championStats":{"attackDamage":88.5,"armor":41.0,"moveSpeed":345.0}})";
        items.push_back(std::move(o));
    }
    vornet::EnvelopeInput input;
    input.collectorId = collectorId;
    input.bootId = "boot_bench";
    input.batchId = "batch_" + std::to_string(first);
    input.sentAt = 1767225600000;
    input.name = "bench";
    input.version = "0.3.0";
    input.observations = items;
    return vornet::buildEnvelope(input);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vornet;
    sim::CommandLine cl;
    std::string error;
    long long collectors = 0, batch = 0, intervalMs = 0, seconds = 0, workers = 0;
    if (!cl.parse(argc, argv, {"collectors", "batch", "interval-ms", "seconds", "workers", "durability"}, {}, error) ||
        !cl.getInt("collectors", 50, 1, 10000, collectors, error) || !cl.getInt("batch", 20, 1, 5000, batch, error) ||
        !cl.getInt("interval-ms", 1000, 1, 600000, intervalMs, error) ||
        !cl.getInt("seconds", 10, 1, 3600, seconds, error) || !cl.getInt("workers", 16, 1, 512, workers, error)) {
        std::fprintf(stderr, "aggregator_load: %s\n", error.c_str());
        return 2;
    }
    const std::string durability = cl.get("durability", "normal");

    testing::TempFolder dir("parlow-agg-load");
    const std::string db = "sqlite:" + dir.file("load.db");
    testing::ChildProcess invite(
        {PARLOW_AGGREGATOR, "invite", "create", "--db", db, "--uses", std::to_string(collectors)}, {},
        dir.file("invite.txt"));
    if (invite.waitExit(20000) != std::optional<int>(0)) {
        std::fprintf(stderr, "aggregator_load: invite create failed\n");
        return 1;
    }
    const std::string code = readWholeFile(dir.file("invite.txt")).value_or("").substr(0, 14);
    testing::ChildProcess server(
        {PARLOW_AGGREGATOR, "serve", "--db", db, "--listen", "127.0.0.1:0", "--quiet", "--durability", durability}, {},
        dir.file("serve.log"));
    std::uint16_t port = 0;
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    testing::waitUntil(
        [&] {
            std::smatch m;
            std::string log = readWholeFile(dir.file("serve.log")).value_or("");
            if (!std::regex_search(log, m, listening)) return false;
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
            return true;
        },
        20000);
    if (port == 0) {
        std::fprintf(stderr, "aggregator_load: the server did not start\n");
        return 1;
    }
    auto post = [&](const std::string& target, const std::string& body, sim::HeaderList headers) {
        sim::FetchRequest request;
        request.method = "POST";
        request.port = port;
        request.target = target;
        request.body = body;
        request.headers = std::move(headers);
        request.timeoutMs = 30000;
        return sim::fetch(request);
    };
    std::vector<std::string> ids, tokens;
    for (long long i = 0; i < collectors; ++i) {
        sim::FetchResult r = post("/v1/enroll", "{\"code\":\"" + code + "\"}", {});
        std::optional<JsonValue> answer = parseJson(r.body);
        if (r.status != 201 || !answer) {
            std::fprintf(stderr, "aggregator_load: enrollment failed (%d)\n", r.status);
            return 1;
        }
        ids.push_back(answer->getString("collectorId", ""));
        tokens.push_back(answer->getString("token", ""));
    }

    // The schedule: collector c sends at start + c * interval / N + k * interval.
    struct Send {
        Clock::duration at;
        std::size_t collector;
        std::uint64_t first;
    };
    std::vector<Send> schedule;
    const auto interval = std::chrono::milliseconds(intervalMs);
    for (std::size_t c = 0; c < ids.size(); ++c) {
        std::uint64_t first = 1;
        for (auto at = interval * static_cast<long long>(c) / collectors; at < std::chrono::seconds(seconds);
             at += interval) {
            schedule.push_back({at, c, first});
            first += static_cast<std::uint64_t>(batch);
        }
    }
    std::sort(schedule.begin(), schedule.end(), [](const Send& a, const Send& b) { return a.at < b.at; });

    std::atomic<std::size_t> next{0};
    std::atomic<long long> failures{0};
    std::mutex latenciesMutex;
    std::vector<double> latenciesMs;
    const long long cpuBefore = cpuNs(server.pid());
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
    std::vector<std::thread> threads;
    for (long long w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (;;) {
                std::size_t i = next++;
                if (i >= schedule.size()) return;
                const Send& s = schedule[i];
                const Clock::time_point due = start + s.at;
                std::this_thread::sleep_until(due);
                std::string body = gzipCompress(envelopeFor(ids[s.collector], s.first, static_cast<int>(batch)), 6);
                sim::FetchResult r = post("/v1/ingest/observations", body,
                                          {{"Authorization", "Bearer " + tokens[s.collector]},
                                           {"Content-Type", "application/json"},
                                           {"Content-Encoding", "gzip"}});
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
                if (r.status != 200) ++failures;
                std::lock_guard lock(latenciesMutex);
                latenciesMs.push_back(ms);
            }
        });
    for (std::thread& t : threads) t.join();
    const double wallS = std::chrono::duration<double>(Clock::now() - start).count();
    const long long cpuAfter = cpuNs(server.pid());
    server.stop(20000);

    std::sort(latenciesMs.begin(), latenciesMs.end());
    auto pct = [&](double p) {
        if (latenciesMs.empty()) return 0.0;
        return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<std::size_t>(p * latenciesMs.size()))];
    };
    std::printf("aggregator_load: %lld collectors, %lld observations per upload every %lld ms, %lld s, durability %s\n",
                collectors, batch, intervalMs, seconds, durability.c_str());
    std::printf("uploads %zu (%.0f/s, %.0f observations/s), failed %lld\n", latenciesMs.size(),
                latenciesMs.size() / wallS, latenciesMs.size() * batch / wallS, failures.load());
    std::printf("latency from scheduled start: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.50),
                pct(0.90), pct(0.99), latenciesMs.empty() ? 0.0 : latenciesMs.back());
    std::printf("server CPU: %.2f ms per upload\n",
                latenciesMs.empty() ? 0.0 : (cpuAfter - cpuBefore) / 1e6 / static_cast<double>(latenciesMs.size()));
    return failures.load() == 0 ? 0 : 1;
}

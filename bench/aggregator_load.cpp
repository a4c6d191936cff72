// aggregator_load: N enrolled collectors upload to `parlow-aggregator serve` (child processes)
// on an open-loop schedule; prints the latency from each upload's scheduled start to its
// acknowledgement (p50, p90, p99, max) and the CPU per upload of the servers and, on
// PostgreSQL, of the database's processes. A late start counts against the server, so a slow
// server cannot hide behind fewer requests.
//   --db URL           default: SQLite in a scratch folder; a PostgreSQL URL (the database is
//                      shared by the servers, and each run adds its own collectors to it)
//   --servers N        serve processes on the database (default 1; more need PostgreSQL);
//                      collectors are spread over them round-robin
//   --collectors N     default 50
//   --batch N          observations per upload (default 20)
//   --interval-ms N    each collector's time between uploads (default 1000)
//   --seconds N        length of the run (default 10)
//   --workers N        client threads sending (default 16, or one per 10 collectors when more)
//   --durability MODE  normal or full (default normal; SQLite only)
//   --find-capacity    the largest number of collectors whose p99 stays at or below
//                      --target-p99-ms (default 250) with no failed upload: runs of --seconds
//                      each, doubling from --collectors, then bisecting to within 10 %
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "pipeline/envelope.h"
#include "pipeline/gzip.h"
#include "server/pg_db.h"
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

// The PostgreSQL server's processes: the postmaster (from postmaster.pid in its data
// directory) and its children, else the backends pg_stat_activity lists. Empty when neither
// can be read.
std::vector<int> postgresPids(const std::string& url) {
    std::string error;
    vornet::server::PgConn conn = vornet::server::PgPool::connect(url, error);
    std::vector<int> pids;
    if (!conn) return pids;
    auto value = [&](const char* sql) -> std::optional<std::string> {
        vornet::server::PgResult r(PQexec(conn.get(), sql));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) return std::nullopt;
        std::string all;
        for (int i = 0; i < PQntuples(r.get()); ++i) all += std::string(PQgetvalue(r.get(), i, 0)) + "\n";
        return all;
    };
    int postmaster = 0;
    if (std::optional<std::string> dir = value("SHOW data_directory")) {
        dir->pop_back();
        std::ifstream pidFile(*dir + "/postmaster.pid");
        pidFile >> postmaster;
    }
    if (postmaster > 0) {
        pids.push_back(postmaster);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
            std::size_t close = line.rfind(')');
            int ppid = 0;
            char state = 0;
            if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == postmaster)
                pids.push_back(std::stoi(entry.path().filename().string()));
        }
        return pids;
    }
    if (std::optional<std::string> list = value("SELECT pid FROM pg_stat_activity")) {
        std::istringstream in(*list);
        for (int pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

long long cpuNs(const std::vector<int>& pids) {
    long long total = 0;
    for (int pid : pids) total += cpuNs(pid);
    return total;
}

struct Settings {
    std::string db;  // empty: SQLite in the scratch folder
    long long servers = 1, batch = 20, intervalMs = 1000, seconds = 10, workers = 0;
    std::string durability = "normal";
};

struct RunResult {
    bool ok = false;  // the servers started and every collector enrolled
    std::vector<double> latenciesMs;
    long long failures = 0;
    double wallS = 0;
    long long serverCpuNs = 0, databaseCpuNs = 0;
    bool databaseCpuKnown = false;
    double percentile(double p) const {
        if (latenciesMs.empty()) return 0.0;
        return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<std::size_t>(p * latenciesMs.size()))];
    }
};

// One run of `collectors` collectors against fresh server processes.
RunResult runLoad(const Settings& settings, long long collectors, vornet::testing::TempFolder& dir, int round) {
    using namespace vornet;
    RunResult result;
    const std::string tag = std::to_string(round);
    const bool sqlite = settings.db.empty();
    const std::string db = sqlite ? "sqlite:" + dir.file("load-" + tag + ".db") : settings.db;
    testing::ChildProcess invite(
        {PARLOW_AGGREGATOR, "invite", "create", "--db", db, "--uses", std::to_string(collectors)}, {},
        dir.file("invite-" + tag + ".txt"));
    if (invite.waitExit(30000) != std::optional<int>(0)) {
        std::fprintf(stderr, "aggregator_load: invite create failed\n");
        return result;
    }
    const std::string code = readWholeFile(dir.file("invite-" + tag + ".txt")).value_or("").substr(0, 14);
    std::vector<std::unique_ptr<testing::ChildProcess>> servers;
    std::vector<std::uint16_t> ports;
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    for (long long i = 0; i < settings.servers; ++i) {
        const std::string log = dir.file("serve-" + tag + "-" + std::to_string(i) + ".log");
        std::vector<std::string> args = {PARLOW_AGGREGATOR, "serve", "--db", db, "--listen", "127.0.0.1:0", "--quiet"};
        if (sqlite) args.insert(args.end(), {"--durability", settings.durability});
        servers.push_back(std::make_unique<testing::ChildProcess>(args, std::vector<std::string>{}, log));
        std::uint16_t port = 0;
        testing::waitUntil(
            [&] {
                std::smatch m;
                std::string text = readWholeFile(log).value_or("");
                if (!std::regex_search(text, m, listening)) return false;
                port = static_cast<std::uint16_t>(std::stoi(m[1]));
                return true;
            },
            30000);
        if (port == 0) {
            std::fprintf(stderr, "aggregator_load: a server did not start: %s\n",
                         readWholeFile(log).value_or("").c_str());
            return result;
        }
        ports.push_back(port);
    }
    auto post = [&](std::size_t collector, const std::string& target, const std::string& body,
                    sim::HeaderList headers) {
        sim::FetchRequest request;
        request.method = "POST";
        request.port = ports[collector % ports.size()];
        request.target = target;
        request.body = body;
        request.headers = std::move(headers);
        request.timeoutMs = 30000;
        return sim::fetch(request);
    };
    const long long workers =
        settings.workers > 0 ? settings.workers : std::max(16LL, std::min(512LL, collectors / 10));

    // Enrollment, spread over the workers.
    std::vector<std::string> ids(static_cast<std::size_t>(collectors)), tokens(ids.size());
    std::atomic<std::size_t> nextEnroll{0};
    std::atomic<bool> enrollFailed{false};
    {
        std::vector<std::thread> threads;
        for (long long w = 0; w < std::min(workers, 16LL); ++w)
            threads.emplace_back([&] {
                for (std::size_t i; (i = nextEnroll++) < ids.size();) {
                    sim::FetchResult r = post(i, "/v1/enroll", "{\"code\":\"" + code + "\"}", {});
                    std::optional<JsonValue> answer = parseJson(r.body);
                    if (r.status != 201 || !answer) {
                        enrollFailed = true;
                        return;
                    }
                    ids[i] = answer->getString("collectorId", "");
                    tokens[i] = answer->getString("token", "");
                }
            });
        for (std::thread& t : threads) t.join();
    }
    if (enrollFailed) {
        std::fprintf(stderr, "aggregator_load: enrollment failed\n");
        return result;
    }

    // The schedule: collector c sends at start + c * interval / N + k * interval.
    struct Send {
        Clock::duration at;
        std::size_t collector;
        std::uint64_t first;
    };
    std::vector<Send> schedule;
    const auto interval = std::chrono::milliseconds(settings.intervalMs);
    for (std::size_t c = 0; c < ids.size(); ++c) {
        std::uint64_t first = 1;
        for (auto at = interval * static_cast<long long>(c) / collectors; at < std::chrono::seconds(settings.seconds);
             at += interval) {
            schedule.push_back({at, c, first});
            first += static_cast<std::uint64_t>(settings.batch);
        }
    }
    std::sort(schedule.begin(), schedule.end(), [](const Send& a, const Send& b) { return a.at < b.at; });

    std::vector<int> serverPids;
    for (auto& s : servers) serverPids.push_back(s->pid());
    const std::vector<int> databasePids = sqlite ? std::vector<int>{} : postgresPids(db);
    result.databaseCpuKnown = !databasePids.empty();
    std::atomic<std::size_t> next{0};
    std::atomic<long long> failures{0};
    std::mutex latenciesMutex;
    const long long serverCpuBefore = cpuNs(serverPids), databaseCpuBefore = cpuNs(databasePids);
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
                std::string body =
                    gzipCompress(envelopeFor(ids[s.collector], s.first, static_cast<int>(settings.batch)), 6);
                sim::FetchResult r = post(s.collector, "/v1/ingest/observations", body,
                                          {{"Authorization", "Bearer " + tokens[s.collector]},
                                           {"Content-Type", "application/json"},
                                           {"Content-Encoding", "gzip"}});
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
                if (r.status != 200) ++failures;
                std::lock_guard lock(latenciesMutex);
                result.latenciesMs.push_back(ms);
            }
        });
    for (std::thread& t : threads) t.join();
    result.wallS = std::chrono::duration<double>(Clock::now() - start).count();
    result.serverCpuNs = cpuNs(serverPids) - serverCpuBefore;
    result.databaseCpuNs = cpuNs(databasePids) - databaseCpuBefore;
    for (auto& s : servers) s->stop(20000);
    std::sort(result.latenciesMs.begin(), result.latenciesMs.end());
    result.failures = failures.load();
    result.ok = true;
    return result;
}

void print(const Settings& settings, long long collectors, const RunResult& r) {
    const double uploads = static_cast<double>(r.latenciesMs.size());
    std::printf(
        "aggregator_load: %lld collectors, %lld observations per upload every %lld ms, %lld s, %s, %lld "
        "server%s\n",
        collectors, settings.batch, settings.intervalMs, settings.seconds,
        settings.db.empty() ? ("SQLite, durability " + settings.durability).c_str() : "PostgreSQL", settings.servers,
        settings.servers == 1 ? "" : "s");
    std::printf("uploads %.0f (%.0f/s, %.0f observations/s), failed %lld\n", uploads, uploads / r.wallS,
                uploads * static_cast<double>(settings.batch) / r.wallS, r.failures);
    std::printf("latency from scheduled start: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                r.percentile(0.50), r.percentile(0.90), r.percentile(0.99),
                r.latenciesMs.empty() ? 0.0 : r.latenciesMs.back());
    const double per = uploads > 0 ? 1e6 * uploads : 1;
    std::printf("server CPU: %.2f ms per upload (all servers, %.0f %% of one core)", r.serverCpuNs / per,
                100.0 * r.serverCpuNs / 1e9 / r.wallS);
    if (r.databaseCpuKnown)
        std::printf("; database CPU: %.2f ms per upload (%.0f %% of one core)", r.databaseCpuNs / per,
                    100.0 * r.databaseCpuNs / 1e9 / r.wallS);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vornet;
    sim::CommandLine cl;
    std::string error;
    Settings settings;
    long long collectors = 0, targetP99 = 0;
    if (!cl.parse(argc, argv,
                  {"collectors", "batch", "interval-ms", "seconds", "workers", "durability", "db", "servers",
                   "target-p99-ms"},
                  {"find-capacity"}, error) ||
        !cl.getInt("collectors", 50, 1, 100000, collectors, error) ||
        !cl.getInt("batch", 20, 1, 5000, settings.batch, error) ||
        !cl.getInt("interval-ms", 1000, 1, 600000, settings.intervalMs, error) ||
        !cl.getInt("seconds", 10, 1, 3600, settings.seconds, error) ||
        !cl.getInt("workers", 0, 0, 512, settings.workers, error) ||
        !cl.getInt("servers", 1, 1, 64, settings.servers, error) ||
        !cl.getInt("target-p99-ms", 250, 1, 60000, targetP99, error)) {
        std::fprintf(stderr, "aggregator_load: %s\n", error.c_str());
        return 2;
    }
    settings.durability = cl.get("durability", "normal");
    settings.db = cl.get("db", "");
    if (settings.db.rfind("sqlite:", 0) == 0) {
        std::fprintf(stderr, "aggregator_load: leave --db out for SQLite (a scratch file is used)\n");
        return 2;
    }
    if (settings.db.empty() && settings.servers > 1) {
        std::fprintf(stderr, "aggregator_load: several servers need a PostgreSQL --db\n");
        return 2;
    }
    testing::TempFolder dir("parlow-agg-load");
    int round = 0;
    if (!cl.has("find-capacity")) {
        RunResult r = runLoad(settings, collectors, dir, round);
        if (!r.ok) return 1;
        print(settings, collectors, r);
        return r.failures == 0 ? 0 : 1;
    }

    // Doubling until a run misses the target, then bisecting between the last good and the
    // first bad count.
    auto good = [&](long long n) {
        RunResult r = runLoad(settings, n, dir, ++round);
        if (!r.ok) return false;
        print(settings, n, r);
        const bool met = r.failures == 0 && r.percentile(0.99) <= static_cast<double>(targetP99);
        std::printf("  -> %s\n", met ? "within the target" : "misses the target");
        std::fflush(stdout);
        return met;
    };
    long long low = 0, high = 0;
    for (long long n = collectors; n <= 100000; n *= 2) {
        if (!good(n)) {
            high = n;
            break;
        }
        low = n;
    }
    if (high == 0) {
        std::printf("capacity: more than %lld collectors\n", low);
        return 0;
    }
    while (high - low > std::max(1LL, low / 10)) {
        const long long mid = (low + high) / 2;
        (good(mid) ? low : high) = mid;
    }
    std::printf("capacity: %lld collectors with p99 <= %lld ms (%lld misses)\n", low, targetP99, high);
    return 0;
}

// transport_cost: what a request to the game client costs the thread that makes it, in
// wake-ups and system calls. The real polling engine (sources/polling) runs on a thread of its
// own against the game client simulator paused in a game, with the default intervals, on the
// platform transport, sleeping between steps on the collection thread's 25 ms grid as the
// collector does; observations are dropped instead of queued, so that the thread does nothing
// but poll. Not a pass/fail test.
//   wake-ups      the thread's voluntary context switches (/proc/thread-self/status): the
//                 sleeps between steps and every wait for an answer
//   system calls  counted by `strace -c` attached to that thread alone, in a second pass of
//                 the same length (strace slows each call, not their number)
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "sources/lockfile.h"
#include "sources/polling.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_sockets.h"

namespace vornet::bench {
namespace {

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts the requests that pass to the platform transport.
class CountingClient final : public HttpClient {
public:
    explicit CountingClient(HttpClient& inner) : inner_(inner) {}
    HttpResponse request(const HttpRequest& request) override {
        requests.fetch_add(1);
        return inner_.request(request);
    }
    std::vector<HttpResponse> requestAll(const std::vector<HttpRequest>& requests,
                                         const std::function<void(std::size_t, std::size_t)>& started) override {
        this->requests.fetch_add(static_cast<std::int64_t>(requests.size()));
        return inner_.requestAll(requests, started);
    }
    TransportResult<std::unique_ptr<WebSocketConnection>> connectWebSocket(const HttpRequest& request) override {
        return inner_.connectWebSocket(request);
    }
    std::atomic<std::int64_t> requests{0};

private:
    HttpClient& inner_;
};

class BenchHost final : public PollingHost {
public:
    explicit BenchHost(std::string installDir) : installDir_(std::move(installDir)) {
        // As beside a connected notification feed: the phase is polled at its slow interval.
        state_.lock()->lcuNotifications = "connected";
    }
    std::int64_t wallNowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t steadyNowMs() override { return steadyMs(); }
    Guarded<SourceState>& sourceState() override { return state_; }
    void enqueue(Observation) override { observations.fetch_add(1); }
    void enqueue(Observation, const Guarded<SourceState>::Locked&) override { observations.fetch_add(1); }
    std::optional<Lockfile> discoverLockfile() override { return findLockfile(installDir_); }
    void recordCollectorStatus() override {}
    std::atomic<std::int64_t> observations{0};

private:
    std::string installDir_;
    Guarded<SourceState> state_;
};

std::int64_t voluntarySwitches() {
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
    return -1;
}

struct Pass {
    std::int64_t requests = 0, steps = 0, wakeUps = 0;
    double seconds = 0;
};

// One pass of `seconds` on a thread of its own; `attach` runs with the thread's id before the
// counted part starts and `detach` after it ends (both on the calling thread).
template <class Attach, class Detach>
Pass runPass(Poller& poller, CountingClient& client, int seconds, Attach attach, Detach detach) {
    Pass pass;
    std::mutex mutex;
    std::condition_variable cv;
    pid_t tid = 0;
    bool go = false, done = false;
    std::thread worker([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
        }
        const std::int64_t anchor = steadyMs();
        const std::int64_t end = anchor + seconds * 1000;
        const std::int64_t requests0 = client.requests.load();
        const std::int64_t switches0 = voluntarySwitches();
        std::mutex sleepMutex;
        std::condition_variable sleep;  // never notified: the collector's wait, without a waker
        for (std::int64_t now = anchor; now < end; now = steadyMs()) {
            poller.collectOnce();
            ++pass.steps;
            now = steadyMs();
            const std::int64_t next = wakeTimeOnGrid(poller.nextDueMs(), anchor, now);
            std::unique_lock<std::mutex> lock(sleepMutex);
            sleep.wait_for(lock, std::chrono::milliseconds(std::clamp<std::int64_t>(next - now, 1, 1000)));
        }
        pass.wakeUps = voluntarySwitches() - switches0;
        pass.requests = client.requests.load() - requests0;
        pass.seconds = static_cast<double>(steadyMs() - anchor) / 1000.0;
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return tid != 0; });
    }
    attach(tid);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
        cv.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
    detach();
    worker.join();
    return pass;
}

// The per-call counts of `strace -c` output: name → calls; "total" for the sum.
std::map<std::string, std::int64_t> straceCounts(const std::string& path) {
    std::map<std::string, std::int64_t> counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        counts[words.back()] = std::stoll(words[3]);
    }
    return counts;
}

// A port nothing listens on now, for the simulator's in-game API.
int freeLoopbackPort() {
    std::uint16_t port = 0;
    testing::sockets::closeSocket(testing::sockets::listenLoopback(port));
    return port;
}

bool traced(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    return false;
}

int run(int seconds) {
    e2e::ScratchDir dir;
    const int livePort = freeLoopbackPort();
    e2e::ChildProcess client(
        {PARLOW_SIM_CLIENT, "--install-dir", dir.file("league"), "--root-cert-out", dir.file("riot-root.pem"),
         "--state-file", dir.file("client.json"), "--live-port", std::to_string(livePort), "--paused"},
        {}, dir.file("client.log"));
    std::optional<JsonValue> state = e2e::waitForJsonFile(dir.file("client.json"));
    if (!state) {
        std::fprintf(stderr, "transport_cost: the game client simulator did not start\n");
        return 1;
    }
    const int controlPort = static_cast<int>(state->getNumber("controlPort", 0));
    if (!e2e::httpJson("POST", controlPort, "/control/phase?name=InProgress")) {
        std::fprintf(stderr, "transport_cost: cannot move the client into a game\n");
        return 1;
    }
    Config config;
    config.leagueInstallDir = dir.file("league");
    config.riotRootCertFile = dir.file("riot-root.pem");
    config.liveClientPort = static_cast<std::uint32_t>(livePort);
    std::unique_ptr<HttpClient> transport = createHttpClient("transport_cost");
    CountingClient counting(*transport);
    BenchHost host(config.leagueInstallDir);
    Poller poller(config, counting, makeLocalTlsSettings(config), host);

    // Discovery, first contact and the connections are made before anything is counted.
    runPass(
        poller, counting, 3, [](pid_t) {}, [] {});
    const Pass plain = runPass(
        poller, counting, seconds, [](pid_t) {}, [] {});

    std::map<std::string, std::int64_t> calls;
    Pass traced_;
    const std::string out = dir.file("strace.txt");
    pid_t strace = -1;
    if (::system("command -v strace >/dev/null 2>&1") == 0) {
        traced_ = runPass(
            poller, counting, seconds,
            [&](pid_t tid) {
                strace = ::fork();
                if (strace == 0) {
                    const std::string target = std::to_string(tid);
                    ::execlp("strace", "strace", "-c", "-q", "-o", out.c_str(), "-p", target.c_str(),
                             static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                e2e::waitUntil([&] { return traced(tid); }, 10000);
            },
            [&] {
                if (strace > 0) {
                    ::kill(strace, SIGINT);
                    ::waitpid(strace, nullptr, 0);
                }
            });
        calls = straceCounts(out);
    }

    std::printf("\nRequests of the polling engine in a game, on the platform transport (%s)\n",
                "one thread, default intervals, the collection thread's 25 ms grid");
    std::printf("| pass | seconds | requests/s | steps/s | wake-ups/s |\n|---|---:|---:|---:|---:|\n");
    std::printf("| counted | %.1f | %.2f | %.2f | %.2f |\n", plain.seconds, plain.requests / plain.seconds,
                plain.steps / plain.seconds, plain.wakeUps / plain.seconds);
    if (plain.requests == 0 || host.observations.load() == 0) {
        std::fprintf(stderr, "transport_cost: no answers were polled (logs in %s)\n", dir.utf8().c_str());
        return 1;
    }
    std::printf("\nwake-ups per request: %.2f (the sleeps between steps included)\n",
                static_cast<double>(plain.wakeUps) / static_cast<double>(plain.requests));
    if (calls.count("total") != 0 && traced_.requests > 0) {
        const double perRequest = static_cast<double>(calls["total"]) / static_cast<double>(traced_.requests);
        const double sleeps = static_cast<double>(calls["futex"]) / static_cast<double>(traced_.requests);
        std::printf("system calls per request: %.2f (the sleeps between steps included: futex %.2f per request)\n",
                    perRequest, sleeps);
        std::printf("  by call, per request:");
        for (const auto& [name, count] : calls)
            if (name != "total")
                std::printf(" %s %.2f", name.c_str(),
                            static_cast<double>(count) / static_cast<double>(traced_.requests));
        std::printf("\n");
    } else {
        std::printf("system calls per request: not measured (strace missing or not permitted)\n");
    }
    return 0;
}

}  // namespace
}  // namespace vornet::bench

int main(int argc, char** argv) {
    int seconds = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: transport_cost [--seconds 15]\n");
            return 2;
        }
    }
    if (seconds <= 0) return 2;
    return vornet::bench::run(seconds);
}

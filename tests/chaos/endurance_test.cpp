// The programs a user runs, driven from outside as separate processes: Parlow.exe under wine
// (WinHTTP, its message loop, tray and windows) and the headless program, through the chaos
// run's faults and through a compressed day of play, with the aggregator's record as the
// ledger of every sequence and the processes' resources sampled along the way.
//   PARLOW_EXE, PARLOW_POKE  the Windows program built with its object counters, and the
//                            helper that clicks it (both run with the `wine` on PATH); the
//                            Windows runs need them and a prepared WINEPREFIX and DISPLAY
//   PARLOW_ENDURANCE_SECONDS length of the fault phase or of the day (defaults: short runs)
//   PARLOW_ENDURANCE_GAMES   games the day must hold at least (default 20)
//   PARLOW_ENDURANCE_SEED    seed of the schedule (default: random, printed)
//   PARLOW_ENDURANCE_SAMPLES a file to write the day's samples to, as CSV
//   PARLOW_CHAOS_KEEP        keeps the run's folder (record, capture, logs)
//
// Where wine differs from Windows, and what the Windows runs do about it:
// - GetGuiResources and GetProcessHandleCount answer 0: the counted build keeps its own
//   counts (tests/app/gui_counting_win.cpp). On Windows both answer, and the program never
//   asks them.
// - No WebView2 runtime: the status window is the native one, as on a Windows PC without the
//   runtime; the page itself is tested in Chromium.
// - No session manager and no Explorer restarts: parlow-poke sends WM_QUERYENDSESSION then
//   WM_ENDSESSION, and "TaskbarCreated", to the tray window, as Windows does to every
//   top-level window at log-off and Explorer broadcasts when it starts.
// - The wine process's resident memory holds wine's own libraries and per-thread blocks: only
//   growth over the day is judged, never the size, and the counted build's heap figure (the
//   bytes in use on the program's heaps) is judged beside it.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>

#include "core/files.h"
#include "tests/chaos/chaos_support.h"

namespace vornet {
namespace {

using namespace vornet::chaos;
using testing::readJsonFile;
using testing::waitUntil;

// A path as a program under wine sees it: the Unix root is drive Z:.
std::string windowsPath(const std::string& path) {
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string programOnPath(const std::string& name) {
    std::string path = getEnv("PATH").value_or("/usr/bin:/bin");
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find(':', from);
        if (to == std::string::npos) to = path.size();
        std::string candidate = path.substr(from, to - from) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return {};
}

std::uint64_t numberIn(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return UINT64_MAX;
    std::string digits;
    for (char c : match[1].str())
        if (c != ',') digits.push_back(c);
    return digits.empty() ? UINT64_MAX : std::stoull(digits);
}

// What the status file's details say about the collector (UINT64_MAX: not there).
struct Figures {
    std::uint64_t failures = UINT64_MAX, waiting = UINT64_MAX, dropped = UINT64_MAX;
    std::string bootId, state;
    bool paused = false;
    bool uploaded = false;
};

Figures figuresOf(const JsonValue& status) {
    static const std::regex kFailures("failures ([0-9,]+)"), kWaiting("waiting +([0-9,]+) \\(([0-9,]+) dropped\\)"),
        kDropped("\\(([0-9,]+) dropped\\)"), kBoot("boot (\\S+)");
    const std::string text = status.getString("supportText", "");
    Figures f;
    f.failures = numberIn(text, kFailures);
    f.waiting = numberIn(text, kWaiting);
    f.dropped = numberIn(text, kDropped);
    std::smatch match;
    if (std::regex_search(text, match, kBoot)) f.bootId = match[1].str();
    f.state = status.getString("state", "");
    f.paused = status.getBool("paused", false);
    f.uploaded = text.find("last upload") != std::string::npos;
    return f;
}

// One process's resources, read from outside; the Windows program's object counters when it
// keeps them.
struct Sample {
    double seconds = 0;
    std::uint64_t games = 0;
    long rssKiB = -1, fds = -1, threads = -1;
    long gdi = -1, user = -1, dcs = -1, handles = -1, winThreads = -1, heapKiB = -1;
};

long countEntries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return -1;
    long n = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

long rssKiBOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The program under test: Parlow.exe under wine, or the headless program.
class Program {
public:
    Program(TempFolder& dir, bool windows) : dir_(dir), windows_(windows) {}

    std::string path(const std::string& name) const {
        return windows_ ? windowsPath(dir_.file(name)) : dir_.file(name);
    }

    bool start(const std::string& configJson) {
        std::ofstream(dir_.file("collector.json")) << configJson;
        std::vector<std::string> args, env = {"VORNET_COLLECTOR_TOKEN=" + std::string(kToken)};
        if (windows_) {
            args = {wine(),
                    getEnv("PARLOW_EXE").value_or(""),
                    "--background",
                    "--config",
                    path("collector.json"),
                    "--status-file",
                    path("status.json")};
            env.push_back("PARLOW_GUI_COUNTS=" + path("gui-counts.json"));
            env.push_back("WINEDEBUG=-all");
        } else {
            std::filesystem::create_directories(dir_.file("home"));
            args = {PARLOW_BIN, "--config", path("collector.json"), "--status-file", path("status.json")};
            env.insert(env.end(), {"HOME=" + dir_.file("home"), "XDG_DATA_HOME=" + dir_.file("home/.local/share"),
                                   "XDG_CONFIG_HOME=" + dir_.file("home/.config"), "LOCALAPPDATA="});
        }
        ++starts_;
        process_ = std::make_unique<ChildProcess>(args, env, dir_.file("program-" + std::to_string(starts_) + ".log"));
        return process_->started();
    }

    // Ends the program as its user's session ends (the headless program: SIGTERM) and waits.
    std::optional<int> end(int ms = 90000) {
        if (!process_) return std::nullopt;
        if (!windows_) return process_->stop(ms);
        poke("endsession");
        return process_->waitExit(ms, true);
    }

    // Does what the user would, through the helper (Windows only); false when it did not work.
    bool poke(const std::string& command) {
        ChildProcess helper({wine(), getEnv("PARLOW_POKE").value_or(""), command}, {"WINEDEBUG=-all"},
                            dir_.file("poke.log"));
        std::optional<int> code = helper.waitExit(40000, true);
        if (code != 0) {
            const bool alive = process_ && process_->running();
            failures.push_back("poke " + command + " ended with " + (code ? std::to_string(*code) : "none") +
                               (alive ? "" : ", and the program is no longer running") + ": " +
                               readWholeFile(dir_.file("poke.log")).value_or(""));
            std::printf("%s\n", failures.back().c_str());
        }
        return code == 0;
    }

    std::optional<JsonValue> status() const { return readJsonFile(dir_.file("status.json")); }
    Figures figures() const {
        std::optional<JsonValue> s = status();
        return s ? figuresOf(*s) : Figures{};
    }
    bool waitFigures(const std::function<bool(const Figures&)>& ready, int ms) const {
        return waitUntil([&] { return ready(figures()); }, ms);
    }

    Sample sample() const {
        Sample s;
        const int pid = process_ ? process_->pid() : -1;
        if (pid <= 0) return s;
        const std::string proc = "/proc/" + std::to_string(pid);
        s.rssKiB = rssKiBOf(pid);
        s.fds = countEntries(proc + "/fd");
        s.threads = countEntries(proc + "/task");
        if (windows_) {
            if (std::optional<JsonValue> counts = readJsonFile(dir_.file("gui-counts.json"))) {
                s.gdi = static_cast<long>(counts->getNumber("gdi", -1));
                s.user = static_cast<long>(counts->getNumber("user", -1));
                s.dcs = static_cast<long>(counts->getNumber("dcs", -1));
                s.handles = static_cast<long>(counts->getNumber("handles", -1));
                s.winThreads = static_cast<long>(counts->getNumber("threads", -1));
                const double heap = counts->getNumber("heapBytes", -1);
                s.heapKiB = heap < 0 ? -1 : static_cast<long>(heap / 1024);
            }
        }
        return s;
    }

    // The lines of the capture file: one per observation the program made.
    std::uint64_t captured() const {
        std::uint64_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file("capture"), ec))
            n += countLines(entry.path().string());
        return n;
    }

    bool windows() const { return windows_; }
    std::vector<std::string> failures;

private:
    static std::string wine() {
        static const std::string found = programOnPath("wine");
        return found;
    }
    TempFolder& dir_;
    bool windows_;
    int starts_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

bool windowsRunPossible() {
    return !getEnv("PARLOW_EXE").value_or("").empty() && !getEnv("PARLOW_POKE").value_or("").empty() &&
           !getEnv("WINEPREFIX").value_or("").empty();
}

std::uint64_t seedFromEnvironment(const char* what) {
    std::uint64_t seed = static_cast<std::uint64_t>(envNumber("PARLOW_ENDURANCE_SEED", 0));
    if (seed == 0) seed = std::random_device{}() | 1;
    std::printf("%s: seed %llu (PARLOW_ENDURANCE_SEED to repeat)\n", what, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return seed;
}

// The collector's configuration for a run against the simulators; `quick` adds the chaos run's
// short intervals and small limits, so that every eviction path runs during the faults.
std::string configFor(const Simulators& sims, const Program& program, bool quick) {
    JsonValue collector = JsonValue::object();
    collector.set("id", kCollectorId);
    collector.set("name", "endurance-pc");
    JsonValue server = JsonValue::object();
    server.set("url", "http://127.0.0.1:" + std::to_string(sims.aggregatorPort));
    server.set("allowPlainHttpLoopback", true);
    JsonValue collection = JsonValue::object();
    collection.set("leagueInstallDir", program.windows() ? windowsPath(sims.installDir) : sims.installDir);
    collection.set("riotRootCertFile", program.windows() ? windowsPath(sims.rootCert) : sims.rootCert);
    collection.set("liveClientPort", sims.livePort);
    collection.set("captureDir", program.path("capture"));
    JsonValue root = JsonValue::object();
    if (quick) {
        server.set("batchIntervalMs", 50);
        server.set("maxBatchSize", 16);
        collection.set("liveClientIntervalMs", 100);
        collection.set("eventsIntervalMs", 100);
        collection.set("gameStatsIntervalMs", 100);
        collection.set("lcuFallbackIntervalMs", 200);
        collection.set("liveClientProbeIntervalMs", 300);
        JsonValue buffer = JsonValue::object();
        buffer.set("maxObservations", 40);
        buffer.set("maxBytes", 65536);
        buffer.set("maxAgeSeconds", 10);
        root.set("buffer", buffer);
    }
    root.set("collector", collector);
    root.set("server", server);
    root.set("collection", collection);
    return writeJson(root);
}

// Losses the aggregator heard of: in delivered reports, and in reports it refused that the
// program then gave up (it counts those as dropped too).
std::uint64_t reportedLosses(const Ledger& ledger) {
    return ledger.droppedTotal + ledger.abandonedTotal;
}

// Waits until the program has sent everything it holds and every loss it counted reached the
// aggregator; the figures last read are kept in `last`.
bool drained(const Program& program, const Simulators& sims, const std::string& bootId, Figures& last, int ms) {
    return waitUntil(
        [&] {
            last = program.figures();
            return last.waiting == 0 && last.failures == 0 && last.dropped != UINT64_MAX &&
                   last.dropped <= reportedLosses(Ledger::read(sims.record, bootId));
        },
        ms);
}

// Everything the aggregator's record says about the boot, checked against what the program
// captured: every sequence acknowledged or reported dropped exactly once.
void expectAccounted(const Simulators& sims, const std::string& bootId, std::uint64_t issued, const Figures& last,
                     const char* what) {
    Ledger ledger = Ledger::read(sims.record, bootId);
    std::vector<std::string> detail;
    const std::uint64_t unaccounted = ledger.unaccounted(issued, &detail);
    std::printf(
        "%s: boot %s, observations issued %llu, acknowledged %llu, reported dropped %llu (the program counted "
        "%llu; given up after a refusal %llu), batches %llu, duplicates %llu, answered after a lost answer %llu, "
        "unaccounted %llu\n",
        what, bootId.c_str(), static_cast<unsigned long long>(issued),
        static_cast<unsigned long long>(ledger.acknowledged.size()),
        static_cast<unsigned long long>(ledger.droppedTotal), static_cast<unsigned long long>(last.dropped),
        static_cast<unsigned long long>(ledger.abandonedTotal), static_cast<unsigned long long>(ledger.batches),
        static_cast<unsigned long long>(ledger.duplicates),
        static_cast<unsigned long long>(ledger.droppedAfterAccepted), static_cast<unsigned long long>(unaccounted));
    std::printf("%s: error answers seen by the aggregator:", what);
    for (const auto& [kind, n] : ledger.outcomes)
        std::printf(" %s %llu;", kind.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n%s: drops by reason:", what);
    for (const auto& [reason, n] : ledger.dropsByReason)
        std::printf(" %s %llu;", reason.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n");
    std::fflush(stdout);
    EXPECT_TRUE(ledger.problems.empty()) << ledger.problems.front();
    EXPECT_EQ(ledger.highest(), issued) << "the aggregator knows sequences the capture file does not";
    EXPECT_EQ(reportedLosses(ledger), last.dropped) << "every loss the program counted reached the aggregator";
    EXPECT_EQ(unaccounted, 0u);
    for (const std::string& d : detail) ADD_FAILURE() << d;
}

// ---- chaos ----

void chaosRun() {
    const bool windows = true;
    const long long seconds = std::max(20LL, envNumber("PARLOW_ENDURANCE_SECONDS", 60));
    const std::uint64_t seed = seedFromEnvironment("Parlow.exe chaos");
    std::mt19937_64 random(seed);
    Simulators sims;
    ASSERT_TRUE(sims.start(seed)) << "simulators did not start";
    if (getEnv("PARLOW_CHAOS_KEEP")) std::printf("files kept in %s\n", sims.dir.path().string().c_str());
    Program program(sims.dir, windows);
    ASSERT_TRUE(program.start(configFor(sims, program, true)));
    Figures first;
    ASSERT_TRUE(program.waitFigures(
        [&](const Figures& f) {
            first = f;
            return f.uploaded && !f.bootId.empty();
        },
        60000))
        << "the program never uploaded";
    if (first.paused) {
        // A run before this one in the same Windows profile left collection paused.
        ASSERT_TRUE(program.poke("show"));
        ASSERT_TRUE(program.poke("resume"));
        ASSERT_TRUE(program.poke("hide"));
    }
    const std::string bootId = first.bootId;

    Injector injector(sims, random, [&program] { return program.figures().failures == 0; });
    runFaultSchedule(injector, random, seconds, sims.aggregatorPort);

    // Faults off, collection paused through the status window, the healthy aggregator drains.
    ASSERT_EQ(control(sims.aggregatorPort, "/control/reset-faults").status, 200);
    control(sims.clientControlPort, "/control/hang-feed?on=0");
    control(sims.clientControlPort, "/control/refuse-auth?on=0");
    ASSERT_TRUE(program.poke("show"));
    ASSERT_TRUE(program.poke("pause"));
    ASSERT_TRUE(program.poke("hide"));
    Figures last;
    EXPECT_TRUE(drained(program, sims, bootId, last, 100000))
        << "not drained: waiting " << last.waiting << ", failures " << last.failures << ", dropped " << last.dropped;
    std::optional<int> code = program.end();
    EXPECT_EQ(code, 0) << "the program did not end in order";
    const std::uint64_t issued = program.captured();

    std::printf("faults injected:");
    for (const auto& [fault, name] : kFaults) {
        auto it = injector.counts().find(fault);
        std::printf(" %s %d;", name, it == injector.counts().end() ? 0 : it->second);
    }
    std::printf("\n");
    EXPECT_TRUE(injector.failures.empty()) << injector.failures.front();
    EXPECT_TRUE(program.failures.empty()) << program.failures.front();
    for (const auto& [fault, name] : kFaults)
        EXPECT_GE(injector.counts().count(fault), 1u) << name << " never injected";
    Ledger ledger = Ledger::read(sims.record, bootId);
    for (const char* kind : {"dropped connection", "400", "401", "413"})
        EXPECT_GE(ledger.outcomes.count(kind), 1u) << "the aggregator never answered a " << kind;
    EXPECT_GT(issued, 100u);
    EXPECT_GT(ledger.droppedTotal, 0u) << "the limits were never reached: the eviction paths did not run";
    expectAccounted(sims, bootId, issued, last, "Parlow.exe chaos");
}

TEST(ParlowExe, ChaosLeavesNothingUnaccounted) {
    ASSERT_TRUE(windowsRunPossible()) << "needs PARLOW_EXE, PARLOW_POKE and a WINEPREFIX";
    chaosRun();
}

// ---- a compressed day ----

enum class DayEvent { Idle, ClientRestart, Outage, WindowOpenClose, PauseResume, TaskbarCreated };
const std::vector<std::pair<DayEvent, const char*>> kDayEvents = {
    {DayEvent::Idle, "idle stretch"},
    {DayEvent::ClientRestart, "client restart"},
    {DayEvent::Outage, "aggregator outage"},
    {DayEvent::WindowOpenClose, "status window opened and closed"},
    {DayEvent::PauseResume, "pause and resume"},
    {DayEvent::TaskbarCreated, "tray re-created"}};

// The games the simulated client has played to their end.
std::optional<std::uint64_t> gamesCompleted(const Simulators& sims) {
    sim::FetchRequest request;
    request.port = static_cast<std::uint16_t>(sims.clientControlPort);
    request.target = "/control/state";
    request.timeoutMs = 2000;
    std::optional<JsonValue> state = parseJson(sim::fetch(request).body);
    if (!state) return std::nullopt;
    return static_cast<std::uint64_t>(state->getNumber("gamesCompleted", 0));
}

// Samples the program every second on a thread of its own, and once more each time a game
// ends (the simulated client counts them).
class Sampler {
public:
    Sampler(const Program& program, const Simulators& sims) : program_(program), sims_(sims) {
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Sample> all() {
        std::lock_guard guard(mutex_);
        return all_;
    }
    std::vector<Sample> afterGames() {
        std::lock_guard guard(mutex_);
        return afterGames_;
    }
    std::uint64_t games() const { return games_; }

private:
    void run() {
        const auto start = std::chrono::steady_clock::now();
        auto last = start - std::chrono::seconds(1);
        while (!stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::uint64_t games = gamesCompleted(sims_).value_or(games_.load());
            const auto now = std::chrono::steady_clock::now();
            const bool gameEnded = games > games_;
            if (!gameEnded && now - last < std::chrono::seconds(1)) continue;
            last = now;
            games_ = std::max<std::uint64_t>(games, games_);
            Sample s = program_.sample();
            s.seconds = std::chrono::duration<double>(now - start).count();
            s.games = games_;
            std::lock_guard guard(mutex_);
            all_.push_back(s);
            if (gameEnded) afterGames_.push_back(s);
        }
    }
    const Program& program_;
    const Simulators& sims_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> games_{0};
    std::mutex mutex_;
    std::vector<Sample> all_, afterGames_;
    std::thread thread_;
};

void writeSamples(const std::vector<Sample>& samples, const std::string& file) {
    std::ofstream out(file);
    out << "seconds,games,rss_kib,fds,threads,gdi,user,dcs,handles,win_threads,heap_kib\n";
    for (const Sample& s : samples)
        out << s.seconds << ',' << s.games << ',' << s.rssKiB << ',' << s.fds << ',' << s.threads << ',' << s.gdi << ','
            << s.user << ',' << s.dcs << ',' << s.handles << ',' << s.winThreads << ',' << s.heapKiB << '\n';
}

// A leak shows as growth from the first quarter of the day to the last: a count whose least
// value in the last quarter is above its greatest in the first, by more than what a sample can
// catch in passing, grew; memory may grow by at most 1 MiB. The objects the counted build
// tracks (GDI and USER objects, device contexts) and the heap in use do not depend on what the
// program is doing at the moment, and are always judged; the objects have no allowance.
// Threads may differ by one: one thread comes and goes for minutes at a time as the game
// client's connections come and go. Descriptors, handles and resident memory move with that
// thread (under wine about four descriptors, a few handles and 1 MiB of memory), so they are
// compared between samples with the same number of threads: the number seen most often both
// in the first half of the day and in its last quarter, with an allowance of three for a
// request in flight (its connection, its request and its event). When no such number exists,
// they are not compared in that run, and it says so. A leak of one per game still shows: the
// windows compared are at least ten games apart.
void expectNoGrowth(const std::vector<Sample>& samples, bool windows) {
    ASSERT_GE(samples.size(), 8u) << "too few games to compare quarters";
    const std::size_t quarter = samples.size() / 4;
    const std::vector<Sample> first(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(quarter));
    const std::vector<Sample> firstHalf(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(2 * quarter));
    const std::vector<Sample> lastQuarter(samples.end() - static_cast<std::ptrdiff_t>(quarter), samples.end());
    auto extreme = [](const std::vector<Sample>& part, long Sample::*field, bool least) {
        long v = least ? LONG_MAX : LONG_MIN;
        for (const Sample& s : part) v = least ? std::min(v, s.*field) : std::max(v, s.*field);
        return v;
    };
    struct Series {
        const char* name;
        long Sample::*field;
        bool windowsOnly;
        long inPassing;
    };
    const Series always[] = {{"threads", &Sample::threads, false, 1},
                             {"Windows threads", &Sample::winThreads, true, 1},
                             {"GDI objects", &Sample::gdi, true, 0},
                             {"USER objects", &Sample::user, true, 0},
                             {"device contexts", &Sample::dcs, true, 0}};
    for (const Series& s : always) {
        if (s.windowsOnly && !windows) continue;
        const long firstMost = extreme(first, s.field, false), lastLeast = extreme(lastQuarter, s.field, true);
        std::printf("  after each game, %s: first quarter %ld-%ld, last quarter %ld-%ld\n", s.name,
                    extreme(first, s.field, true), firstMost, lastLeast, extreme(lastQuarter, s.field, false));
        EXPECT_GE(extreme(first, s.field, true), 0) << s.name << " could not be read";
        EXPECT_LE(lastLeast, firstMost + s.inPassing) << s.name << " grew over the day";
    }

    std::map<long, std::pair<std::vector<Sample>, std::vector<Sample>>> byThreads;
    for (const Sample& s : firstHalf) byThreads[s.threads].first.push_back(s);
    for (const Sample& s : lastQuarter) byThreads[s.threads].second.push_back(s);
    long threads = -1;
    std::size_t support = 0;
    for (const auto& [count, parts] : byThreads)
        if (std::min(parts.first.size(), parts.second.size()) > support) {
            support = std::min(parts.first.size(), parts.second.size());
            threads = count;
        }
    if (support == 0) {
        std::printf(
            "  descriptors, handles and resident memory not compared: no number of threads seen both in the first "
            "half and in the last quarter\n");
    } else {
        const std::vector<Sample>& early = byThreads[threads].first;
        const std::vector<Sample>& late = byThreads[threads].second;
        const Series matched[] = {{"descriptors", &Sample::fds, false, 3}, {"handles", &Sample::handles, true, 3}};
        for (const Series& s : matched) {
            if (s.windowsOnly && !windows) continue;
            const long earlyMost = extreme(early, s.field, false), lateLeast = extreme(late, s.field, true);
            std::printf("  after each game with %ld threads, %s: first half %ld-%ld, last quarter %ld-%ld\n", threads,
                        s.name, extreme(early, s.field, true), earlyMost, lateLeast, extreme(late, s.field, false));
            EXPECT_GE(extreme(early, s.field, true), 0) << s.name << " could not be read";
            EXPECT_LE(lateLeast, earlyMost + s.inPassing) << s.name << " grew over the day";
        }
        auto meanRss = [](const std::vector<Sample>& part) {
            double sum = 0;
            for (const Sample& s : part) sum += static_cast<double>(s.rssKiB);
            return sum / static_cast<double>(part.size());
        };
        const double growthKiB = meanRss(late) - meanRss(early);
        std::printf(
            "  resident memory after each game with %ld threads: first half %.0f KiB (%zu samples), last quarter "
            "%.0f KiB (%zu samples), %+.0f KiB\n",
            threads, meanRss(early), early.size(), meanRss(late), late.size(), growthKiB);
        // Under wine the resident size also grows in steps of about 1 MiB while the program's heap
        // stays flat: there the heap in use below is the judged figure.
        if (!windows) {
            EXPECT_LE(growthKiB, 1024.0) << "resident memory grew by more than 1 MiB over the day";
        }
    }
    if (windows) {
        // What the program holds on its heaps, without wine's own memory around it.
        double firstHeap = 0, lastHeap = 0;
        for (const Sample& s : first) firstHeap += static_cast<double>(s.heapKiB);
        for (const Sample& s : lastQuarter) lastHeap += static_cast<double>(s.heapKiB);
        firstHeap /= static_cast<double>(first.size());
        lastHeap /= static_cast<double>(lastQuarter.size());
        std::printf("  heap in use after each game: first quarter %.0f KiB, last quarter %.0f KiB, %+.0f KiB\n",
                    firstHeap, lastHeap, lastHeap - firstHeap);
        EXPECT_GE(extreme(first, &Sample::heapKiB, true), 0) << "the heap could not be read";
        EXPECT_LE(lastHeap - firstHeap, 1024.0) << "the heap in use grew by more than 1 MiB over the day";
    }
    std::fflush(stdout);
}

void dayRun(bool windows) {
    const char* what = windows ? "Parlow.exe day" : "headless day";
    const long long seconds = std::max(30LL, envNumber("PARLOW_ENDURANCE_SECONDS", 45));
    const std::uint64_t minGames = static_cast<std::uint64_t>(std::max(8LL, envNumber("PARLOW_ENDURANCE_GAMES", 20)));
    const std::uint64_t seed = seedFromEnvironment(what);
    std::mt19937_64 random(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    Simulators sims;
    // Short phases: a game with its lobby and champion select in under three seconds.
    ASSERT_TRUE(sims.start(seed, 300)) << "simulators did not start";
    if (getEnv("PARLOW_CHAOS_KEEP")) std::printf("files kept in %s\n", sims.dir.path().string().c_str());
    Program program(sims.dir, windows);
    ASSERT_TRUE(program.start(configFor(sims, program, false)));
    Figures first;
    ASSERT_TRUE(program.waitFigures(
        [&](const Figures& f) {
            first = f;
            return f.uploaded && !f.bootId.empty();
        },
        60000))
        << "the program never uploaded";
    const std::string bootId = first.bootId;
    if (windows) {
        // The status window is made once, on its first opening; from then on it is hidden and
        // shown. The day's counts start after it exists.
        ASSERT_TRUE(program.poke("show"));
        if (first.paused) {
            ASSERT_TRUE(program.poke("resume"));
        }
        ASSERT_TRUE(program.poke("hide"));
    }

    std::vector<DayEvent> order;
    for (const auto& [event, name] : kDayEvents)
        if (windows ||
            (event != DayEvent::WindowOpenClose && event != DayEvent::PauseResume && event != DayEvent::TaskbarCreated))
            order.push_back(event);
    std::shuffle(order.begin(), order.end(), random);
    std::map<DayEvent, int> done;
    const int clientPort = sims.clientControlPort, aggregatorPort = sims.aggregatorPort;
    // One event of the day; a warm-up event takes its shortest length.
    auto happen = [&](DayEvent event, bool warmUp) {
        auto span = [&](int lo, int hi) { return std::chrono::milliseconds(warmUp ? lo : pick(lo, hi)); };
        bool ok = true;
        switch (event) {
            case DayEvent::Idle:
                ok = control(clientPort, "/control/pause?on=1").status == 200;
                std::this_thread::sleep_for(span(2000, 6000));
                ok = control(clientPort, "/control/pause?on=0").status == 200 && ok;
                break;
            case DayEvent::ClientRestart:
                ok = control(clientPort, "/control/restart").status == 200;
                break;
            case DayEvent::Outage:
                ok = control(aggregatorPort, "/control/faults?errorRate=1&errorStatus=503").status == 200;
                std::this_thread::sleep_for(span(2000, 8000));
                ok = control(aggregatorPort, "/control/reset-faults").status == 200 && ok;
                break;
            case DayEvent::WindowOpenClose:
                ok = program.poke("show");
                std::this_thread::sleep_for(span(300, 2000));
                ok = program.poke("hide") && ok;
                break;
            case DayEvent::PauseResume:
                ok = program.poke("show") && program.poke("pause");
                std::this_thread::sleep_for(span(500, 3000));
                ok = program.poke("resume") && ok;
                ok = program.poke("hide") && ok;
                break;
            case DayEvent::TaskbarCreated:
                ok = program.poke("taskbar");
                break;
        }
        return ok;
    };
    // Every kind of event once before the day is measured: what a path allocates the first
    // time it runs (code pages, caches, a thread pool's workers) is not a leak, and would
    // otherwise show as growth in the first quarter.
    // Then three games, so that the first quarter does not hold the heap's own growth to its
    // working size.
    for (DayEvent event : order) EXPECT_TRUE(happen(event, true)) << "warm-up event failed";
    const std::uint64_t warmGames = gamesCompleted(sims).value_or(0) + 3;
    waitUntil([&] { return gamesCompleted(sims).value_or(0) >= warmGames; }, 30000);

    Sampler sampler(program, sims);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    };
    std::size_t next = 0;
    while ((elapsed() < seconds || sampler.games() < minGames) && elapsed() < seconds * 4 + 120) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(1500, 5000)));
        DayEvent event = next < order.size()
                             ? order[next++]
                             : order[static_cast<std::size_t>(pick(0, static_cast<int>(order.size()) - 1))];
        if (happen(event, false)) ++done[event];
    }
    sampler.stop();
    const std::uint64_t games = sampler.games();
    const long long dayLength = elapsed();

    // The end of the day: the client closed, the aggregator healthy, everything sent, then the
    // session ends.
    control(aggregatorPort, "/control/reset-faults");
    if (windows) {
        ASSERT_TRUE(program.poke("show"));
        ASSERT_TRUE(program.poke("pause"));
        ASSERT_TRUE(program.poke("hide"));
    } else {
        control(clientPort, "/control/quit");
    }
    Figures last;
    EXPECT_TRUE(drained(program, sims, bootId, last, 100000))
        << "not drained: waiting " << last.waiting << ", failures " << last.failures << ", dropped " << last.dropped;
    EXPECT_EQ(program.end(), 0) << "the program did not end in order";
    const std::uint64_t issued = program.captured();

    std::printf("%s: %lld s, %llu games;", what, dayLength, static_cast<unsigned long long>(games));
    for (const auto& [event, name] : kDayEvents)
        if (done.count(event)) std::printf(" %s %d;", name, done[event]);
    std::printf("\n");
    if (std::optional<std::string> file = getEnv("PARLOW_ENDURANCE_SAMPLES"); file && !file->empty()) {
        writeSamples(sampler.all(), *file);
        std::printf("%s: samples written to %s\n", what, file->c_str());
    }
    EXPECT_TRUE(program.failures.empty()) << program.failures.front();
    EXPECT_GE(games, minGames);
    for (const auto& [event, name] : kDayEvents)
        if (std::find(order.begin(), order.end(), event) != order.end()) {
            EXPECT_GE(done[event], 1) << name << " never happened";
        }
    expectNoGrowth(sampler.afterGames(), windows);
    expectAccounted(sims, bootId, issued, last, what);
}

TEST(ParlowExe, CompressedDayLeaksNothing) {
    ASSERT_TRUE(windowsRunPossible()) << "needs PARLOW_EXE, PARLOW_POKE and a WINEPREFIX";
    dayRun(true);
}

TEST(Headless, CompressedDayLeaksNothing) {
    dayRun(false);
}

}  // namespace
}  // namespace vornet

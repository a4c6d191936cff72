// The pieces of a chaos run that every driver shares: the two simulator processes, the
// aggregator's durable record read back as a ledger of every sequence number, and the fault
// kinds with an injector that schedules them. Used by the in-process chaos run and by the runs
// that put the Windows program and the headless program through faults and a long day.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "sim/common/loopback_client.h"
#include "tests/support/child_process_posix.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace vornet::chaos {

using testing::ChildProcess;
using testing::TempFolder;

inline constexpr char kToken[] = "tok_chaos_0123456789abcdef";
inline constexpr char kCollectorId[] = "collector_chaos";

inline long long envNumber(const char* name, long long fallback) {
    std::string text = getEnv(name).value_or("");
    if (text.empty()) return fallback;
    try {
        return std::stoll(text);
    } catch (...) {
        return fallback;
    }
}

inline sim::FetchResult control(int port, const std::string& target) {
    sim::FetchRequest request;
    request.method = "POST";
    request.port = static_cast<std::uint16_t>(port);
    request.target = target;
    request.timeoutMs = 5000;
    return sim::fetch(request);
}

inline std::vector<JsonValue> readJsonLines(const std::string& path) {
    std::vector<JsonValue> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (auto value = parseJson(line); value && value->isObject()) lines.push_back(std::move(*value));
    return lines;
}

inline std::uint64_t countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) ++n;
    return n;
}

inline std::uint64_t sequenceOfId(const std::string& id) {
    if (id.size() < 2 || id[0] != 'o') return 0;
    try {
        return std::stoull(id.substr(1));
    } catch (...) {
        return 0;
    }
}

inline std::uint64_t u64(const JsonValue* value) {
    return value && value->isNumber() ? static_cast<std::uint64_t>(value->asInt64(0)) : 0;
}

// What the aggregator's record says about one boot, checked sequence by sequence.
struct Ledger {
    std::map<std::uint64_t, int> acknowledged;               // sequence -> times accepted
    std::map<std::uint64_t, int> dropped;                    // sequence -> distinct reported ranges covering it
    std::map<std::uint64_t, std::size_t> ackLine, dropLine;  // record line of the first acceptance / drop report
    mutable std::uint64_t droppedAfterAccepted = 0;
    mutable std::uint64_t neverSettled = 0;  // of the unaccounted: settled no time at all
    std::map<std::string, std::uint64_t> dropsByReason;
    std::uint64_t droppedTotal = 0;                             // losses the aggregator was told of
    std::uint64_t abandonedTotal = 0, abandonedRangeCount = 0;  // reports refused and never sent again
    std::uint64_t batches = 0, duplicates = 0;
    std::vector<std::string> problems;
    std::map<std::string, std::uint64_t> outcomes;  // faults the aggregator answered, by kind
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> rangeList;  // distinct, as reported

    static Ledger read(const std::string& recordPath, const std::string& bootId) {
        static const std::set<std::string> kReasons = {"max_age", "buffer_full", "server_rejected_batch",
                                                       "observation_too_large"};
        Ledger ledger;
        std::set<std::string> accepted;
        std::set<std::string> ranges;  // a resent batch repeats its ranges; the aggregator keeps one
        std::map<std::string, std::pair<JsonValue, std::size_t>> refusedRanges;  // text -> range, first line
        std::size_t lineNumber = 0;
        for (const JsonValue& line : readJsonLines(recordPath)) {
            ++lineNumber;
            std::string type = line.getString("type", "");
            if (type == "outcome" && line.getString("endpoint", "") == "ingest") {
                if (const JsonValue* list = line.find("dropped");
                    list && list->isArray() && line.getString("bootId", "") == bootId)
                    for (const JsonValue& range : list->asArray())
                        refusedRanges.emplace(writeJson(range), std::make_pair(range, lineNumber));
                int status = static_cast<int>(line.getNumber("status", 0));
                std::string detail = line.getString("detail", "");
                std::string kind = status == 0 ? "dropped connection" : std::to_string(status);
                if (status == 413 && detail.rfind("body ", 0) == 0) kind = "413 over size";
                ++ledger.outcomes[kind];
                continue;
            }
            if (type != "batch" || line.getString("bootId", "") != bootId) continue;
            ++ledger.batches;
            if (const JsonValue* ids = line.find("accepted"); ids && ids->isArray())
                for (const JsonValue& idValue : ids->asArray()) {
                    const std::string id(idValue.asString());
                    std::uint64_t sequence = sequenceOfId(id);
                    if (sequence == 0) ledger.problems.push_back("accepted id not of the form o<n>: " + id);
                    if (!accepted.insert(id).second)
                        ledger.problems.push_back("id accepted twice: " + id);
                    ++ledger.acknowledged[sequence];
                    ledger.ackLine.emplace(sequence, lineNumber);
                }
            if (const JsonValue* ids = line.find("duplicates"); ids && ids->isArray())
                for (const JsonValue& idValue : ids->asArray()) {
                    const std::string id(idValue.asString());
                    ++ledger.duplicates;
                    if (!accepted.count(id))
                        ledger.problems.push_back("duplicate of an id never accepted: " + id);
                }
            if (const JsonValue* list = line.find("dropped"); list && list->isArray())
                for (const JsonValue& range : list->asArray()) {
                    if (!ranges.insert(writeJson(range)).second) continue;
                    std::uint64_t from = u64(range.find("fromSequence")), to = u64(range.find("toSequence")),
                                  count = u64(range.find("count"));
                    std::string reason = range.getString("reason", "");
                    if (!kReasons.count(reason))
                        ledger.problems.push_back("drop without a known reason: " + writeJson(range));
                    if (from == 0 || to < from || count != to - from + 1) {
                        ledger.problems.push_back("malformed range: " + writeJson(range));
                        continue;
                    }
                    for (std::uint64_t s = from; s <= to; ++s) {
                        ++ledger.dropped[s];
                        ledger.dropLine.emplace(s, lineNumber);
                    }
                    ledger.rangeList.push_back({writeJson(range) + " in " + line.getString("batchId", ""), {from, to}});
                    ledger.dropsByReason[reason] += count;
                    ledger.droppedTotal += count;
                }
        }
        // A report the aggregator refused and never received later was given up by the
        // collector: it was sent, so its losses settle their sequences as a delivered report does.
        for (const auto& [text, refused] : refusedRanges) {
            if (ranges.count(text)) continue;
            const JsonValue& range = refused.first;
            std::uint64_t from = u64(range.find("fromSequence")), to = u64(range.find("toSequence")),
                          count = u64(range.find("count"));
            if (from == 0 || to < from || count != to - from + 1) {
                ledger.problems.push_back("malformed refused range: " + text);
                continue;
            }
            for (std::uint64_t s = from; s <= to; ++s) {
                ++ledger.dropped[s];
                ledger.dropLine.emplace(s, refused.second);
            }
            ledger.rangeList.push_back({text + " refused and given up", {from, to}});
            ledger.abandonedTotal += count;
            ++ledger.abandonedRangeCount;
        }
        return ledger;
    }

    // Sequences 1..last that are neither acknowledged nor dropped exactly once (0: all settled).
    std::uint64_t unaccounted(std::uint64_t last, std::vector<std::string>* detail = nullptr) const {
        std::uint64_t bad = 0;
        droppedAfterAccepted = 0;
        neverSettled = 0;
        for (std::uint64_t s = 1; s <= last; ++s) {
            auto a = acknowledged.find(s), d = dropped.find(s);
            int times = (a == acknowledged.end() ? 0 : a->second) + (d == dropped.end() ? 0 : d->second);
            // The aggregator stored a batch whose answer never arrived; the collector kept the
            // observation, which then aged out and was reported dropped. The aggregator can tell
            // (it accepted the id first), as it tells duplicates; the reverse order would be a fault.
            if (times == 2 && a != acknowledged.end() && a->second == 1 && d != dropped.end() && d->second == 1 &&
                dropLine.at(s) > ackLine.at(s)) {
                ++droppedAfterAccepted;
                continue;
            }
            if (times != 1) {
                ++bad;
                if (times == 0) ++neverSettled;
                if (detail && detail->size() < 20) {
                    std::string text = "sequence " + std::to_string(s) + " settled " + std::to_string(times) +
                                       " times (acknowledged " +
                                       std::to_string(a == acknowledged.end() ? 0 : a->second) + ")";
                    for (const auto& [what, span] : rangeList)
                        if (span.first <= s && s <= span.second) text += "; range " + what;
                    detail->push_back(text);
                }
            }
        }
        return bad;
    }
    std::uint64_t highest() const {
        std::uint64_t h = 0;
        if (!acknowledged.empty()) h = std::max(h, acknowledged.rbegin()->first);
        if (!dropped.empty()) h = std::max(h, dropped.rbegin()->first);
        return h;
    }
};

struct Simulators {
    TempFolder dir{"parlow-chaos", "PARLOW_CHAOS_KEEP"};
    std::unique_ptr<ChildProcess> aggregator, client;
    int aggregatorPort = 0, clientControlPort = 0, livePort = 0;
    std::string record, installDir, rootCert;

    // `phaseMs`: the length of one phase of the simulated client (nine phases make a game).
    bool start(std::uint64_t seed, int phaseMs = 700) {
        record = dir.file("record.jsonl");
        installDir = dir.file("League of Legends");
        rootCert = dir.file("client-root.pem");
        aggregator = std::make_unique<ChildProcess>(
            std::vector<std::string>{PARLOW_SIM_AGGREGATOR, "--state-file", dir.file("aggregator.json"), "--record",
                                     record, "--token", std::string(kToken) + "=" + kCollectorId, "--seed",
                                     std::to_string(seed)},
            std::vector<std::string>{}, dir.file("aggregator.log"));
        client = std::make_unique<ChildProcess>(
            std::vector<std::string>{PARLOW_SIM_CLIENT, "--install-dir", installDir, "--root-cert-out", rootCert,
                                     "--state-file", dir.file("client.json"), "--phase-ms", std::to_string(phaseMs),
                                     "--live-port", "0", "--fixtures", PARLOW_SIM_CLIENT_FIXTURES},
            std::vector<std::string>{}, dir.file("client.log"));
        auto a = testing::waitForJsonFile(dir.file("aggregator.json"));
        auto c = testing::waitForJsonFile(dir.file("client.json"));
        if (!a || !c) return false;
        aggregatorPort = static_cast<int>(a->getNumber("port", 0));
        clientControlPort = static_cast<int>(c->getNumber("controlPort", 0));
        livePort = static_cast<int>(c->getNumber("livePort", 0));
        return aggregatorPort > 0 && clientControlPort > 0 && livePort > 0;
    }
};

// Fault kinds; every kind is injected at least once per run, the rest of the schedule is random.
enum class Fault {
    ServerError,
    Timeout,
    Slow,
    Drop,
    Split413,
    Oversize413,
    Reject400,
    Auth401,
    ClientRestart,
    FeedHang,
    RefuseAuth,
    LiveFlap
};
inline const std::vector<std::pair<Fault, const char*>> kFaults = {
    {Fault::ServerError, "aggregator 5xx"},     {Fault::Timeout, "aggregator time-out"},
    {Fault::Slow, "aggregator slow answer"},    {Fault::Drop, "dropped connection"},
    {Fault::Split413, "413 (split)"},           {Fault::Oversize413, "413 over size limit"},
    {Fault::Reject400, "400 rejected batch"},   {Fault::Auth401, "401 burst"},
    {Fault::ClientRestart, "client restart"},   {Fault::FeedHang, "feed hang"},
    {Fault::RefuseAuth, "client refuses auth"}, {Fault::LiveFlap, "in-game API flap"}};

// Faults the aggregator answers from its queue of one-shot faults, one upload attempt each.
inline bool queuedAtAggregator(Fault fault) {
    switch (fault) {
        case Fault::ServerError:
        case Fault::Timeout:
        case Fault::Slow:
        case Fault::Drop:
        case Fault::Split413:
        case Fault::Reject400:
        case Fault::Auth401:
            return true;
        default:
            return false;
    }
}

class Injector {
public:
    // `uploading` tells whether the collector's uploads currently succeed (no failure since the
    // last success, so no back-off runs).
    Injector(Simulators& sims, std::mt19937_64& random, std::function<bool()> uploading)
        : sims_(sims), random_(random), uploading_(std::move(uploading)) {}

    // False when a queued fault could not be given its turn yet: see `readyForQueuedFault`.
    bool inject(Fault fault) {
        int a = sims_.aggregatorPort, c = sims_.clientControlPort;
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); };
        bool ok = true;
        if (queuedAtAggregator(fault) && !readyForQueuedFault(3000)) return false;
        switch (fault) {
            case Fault::ServerError: {
                static const int kStatus[] = {500, 502, 503, 504};
                ok = expect(control(a, "/control/fault?status=" + std::to_string(kStatus[pick(0, 3)]) +
                                           "&count=" + std::to_string(pick(1, 4))));
                break;
            }
            case Fault::Timeout:  // longer than the upload's 10 s limit: the answer comes too late
                ok = expect(control(a, "/control/fault?status=slow&ms=10800"));
                break;
            case Fault::Slow:
                ok = expect(control(a, "/control/fault?status=slow&ms=" + std::to_string(pick(500, 3000))));
                break;
            case Fault::Drop:
                ok = expect(control(a, "/control/fault?status=drop&count=" + std::to_string(pick(1, 3))));
                break;
            case Fault::Split413:
                ok = expect(control(a, "/control/fault?status=413"));
                break;
            case Fault::Oversize413:
                // Below any envelope: batches split down to one observation, which is then dropped.
                ok = expect(control(a, "/control/faults?maxBodyBytes=" + std::to_string(pick(100, 200))));
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(2000, 4000)));
                ok = expect(control(a, "/control/faults?maxBodyBytes=0")) && ok;
                break;
            case Fault::Reject400:
                ok = expect(control(a, "/control/fault?status=400"));
                break;
            case Fault::Auth401:
                ok = expect(control(a, "/control/fault?status=401&count=" + std::to_string(authBurst_)));
                break;
            case Fault::ClientRestart:
                ok = expect(control(c, "/control/restart"));
                break;
            case Fault::FeedHang:
                ok = expect(control(c, "/control/hang-feed?on=1"));
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(1000, 4000)));
                ok = expect(control(c, "/control/restart")) && ok;  // a new session while the feed hangs
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(1000, 4000)));
                ok = expect(control(c, "/control/hang-feed?on=0")) && ok;
                break;
            case Fault::RefuseAuth:
                ok = expect(control(c, "/control/refuse-auth?on=1"));
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(500, 3000)));
                ok = expect(control(c, "/control/refuse-auth?on=0")) && ok;
                break;
            case Fault::LiveFlap:
                for (int i = pick(2, 5); i > 0; --i) {
                    ok = expect(control(c, std::string("/control/phase?name=") + (i % 2 ? "InProgress" : "Lobby"))) &&
                         ok;
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick(200, 1500)));
                }
                break;
        }
        if (ok) ++counts_[fault];
        return true;
    }
    const std::map<Fault, int>& counts() const { return counts_; }
    std::vector<std::string> failures;
    int authBurst_ = 1;

    // Until every queued one-shot fault was answered, or `ms` passed.
    static bool waitForEmptyQueue(int port, int ms) {
        return testing::waitUntil([port] { return queueEmpty(port); }, ms);
    }

private:
    static bool queueEmpty(int port) {
        sim::FetchRequest request;
        request.port = static_cast<std::uint16_t>(port);
        request.target = "/control/state";
        request.timeoutMs = 2000;
        std::optional<JsonValue> state = parseJson(sim::fetch(request).body);
        const JsonValue* faults = state ? state->find("faults") : nullptr;
        const JsonValue* next = faults ? faults->find("next") : nullptr;
        return next == nullptr || !next->isArray() || next->asArray().empty();
    }

    // A queued fault is answered by the next upload attempt. Queued while another still waits,
    // or while the collector backs off, it waits out that back-off; faults stacked that way
    // drive the back-off to its 30 s ceiling, the collector sits out most of the run and the
    // last of them may still be unanswered when the faults end. So a queued fault goes only
    // once the queue is empty and uploads succeed again, or waits for a later turn.
    bool readyForQueuedFault(int ms) {
        return testing::waitUntil([this] { return queueEmpty(sims_.aggregatorPort) && uploading_(); }, ms);
    }

    bool expect(const sim::FetchResult& result) {
        if (result.status == 200) return true;
        failures.push_back("control request failed: " + std::to_string(result.status) + " " + result.error);
        return false;
    }
    Simulators& sims_;
    std::mt19937_64& random_;
    std::function<bool()> uploading_;
    std::map<Fault, int> counts_;
};

// Runs the fault phase: every kind once at a random time, the rest random, for `seconds` and on
// (for at most two minutes) until every kind had its turn; the 401 (a 60 s back-off) comes in
// the first quarter so that the drain does not wait for it. Returns once every one-shot fault
// still queued behind a back-off was answered, or 90 s later.
inline void runFaultSchedule(Injector& injector, std::mt19937_64& random, long long seconds, int aggregatorPort) {
    if (seconds >= 600) injector.authBurst_ = 2;
    std::vector<Fault> schedule;
    for (const auto& [fault, name] : kFaults)
        if (fault != Fault::Auth401) schedule.push_back(fault);
    std::shuffle(schedule.begin(), schedule.end(), random);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    };
    long long authAt = std::uniform_int_distribution<long long>(5, std::max(6LL, seconds / 4))(random);
    bool authDone = false;
    std::size_t next = 0;
    // The phase runs its length, and on (for at most two minutes) until every kind had its turn.
    while (elapsed() < seconds || ((next < schedule.size() || !authDone) && elapsed() < seconds + 120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(800, 3000)(random)));
        if (elapsed() >= authAt) {
            if (!injector.inject(Fault::Auth401)) continue;  // tried again next turn
            authDone = true;
            // Long soaks repeat the burst every ten minutes, never in the last two.
            authAt = seconds >= 600 && authAt + 600 < seconds - 120 ? authAt + 600 : LLONG_MAX;
            continue;
        }
        if (next < schedule.size()) {
            // A queued fault that cannot have its turn yet trades places with the next fault
            // that does not queue, which goes meanwhile.
            if (!injector.inject(schedule[next])) {
                auto other = std::find_if(schedule.begin() + static_cast<std::ptrdiff_t>(next) + 1, schedule.end(),
                                          [](Fault f) { return !queuedAtAggregator(f); });
                if (other == schedule.end()) continue;
                std::iter_swap(schedule.begin() + static_cast<std::ptrdiff_t>(next), other);
                injector.inject(schedule[next]);
            }
            ++next;
        } else {
            // The 401 has its own schedule: each costs a 60 s back-off.
            Fault fault = Fault::Auth401;
            while (fault == Fault::Auth401)
                fault = kFaults[std::uniform_int_distribution<std::size_t>(0, kFaults.size() - 1)(random)].first;
            injector.inject(fault);  // a queued fault that cannot have its turn is simply left out
        }
    }

    // One-shot faults still queued behind a back-off get their answers first: clearing them
    // unanswered would leave a required kind unseen by chance of the schedule.
    Injector::waitForEmptyQueue(aggregatorPort, 90000);
}

}  // namespace vornet::chaos

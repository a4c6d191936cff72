// An in-process collector on the real POSIX transport against the two simulator processes,
// while faults are injected at random into both. At the end the aggregator's durable record and
// the collector's counters must account for every sequence number the collector issued.
//   PARLOW_CHAOS_SECONDS  length of the fault phase (default 150)
//   PARLOW_CHAOS_SEED     seed of the fault schedule (default: random, printed)
//   PARLOW_CHAOS_KEEP     when set, the record, the capture and the simulators' logs are kept
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector.h"
#include "config/config.h"
#include "net/http_client.h"
#include "sources/lockfile.h"
#include "tests/chaos/chaos_support.h"

namespace vornet {
namespace {

using namespace std::chrono_literals;
using namespace vornet::chaos;

Config chaosConfig(const Simulators& sims) {
    JsonValue root = JsonValue::object();
    JsonValue collector = JsonValue::object();
    collector.set("id", kCollectorId);
    collector.set("name", "chaos-pc");
    root.set("collector", collector);
    JsonValue server = JsonValue::object();
    server.set("url", "http://127.0.0.1:" + std::to_string(sims.aggregatorPort));
    server.set("allowPlainHttpLoopback", true);
    server.set("batchIntervalMs", 50);
    server.set("maxBatchSize", 16);
    server.set("gzip", true);
    root.set("server", server);
    JsonValue collection = JsonValue::object();
    collection.set("leagueInstallDir", sims.installDir);
    collection.set("riotRootCertFile", sims.rootCert);
    collection.set("liveClientPort", sims.livePort);
    collection.set("liveClientIntervalMs", 100);
    collection.set("eventsIntervalMs", 100);
    collection.set("gameStatsIntervalMs", 100);
    collection.set("lcuFallbackIntervalMs", 200);
    collection.set("liveClientProbeIntervalMs", 300);
    collection.set("captureDir", sims.dir.file("capture"));
    root.set("collection", collection);
    // Small limits, so that every eviction path runs during the faults.
    JsonValue buffer = JsonValue::object();
    buffer.set("maxObservations", 40);
    buffer.set("maxBytes", 65536);
    buffer.set("maxAgeSeconds", 10);
    root.set("buffer", buffer);
    std::vector<std::string> errors, warnings;
    auto config = parseConfig(writeJson(root), errors, warnings);
    EXPECT_TRUE(config) << (errors.empty() ? "" : errors[0]);
    return config ? *config : Config{};
}

TEST(Chaos, EverySequenceIsAcknowledgedOrReportedDropped) {
    const long long seconds = std::max(30LL, envNumber("PARLOW_CHAOS_SECONDS", 150));
    std::uint64_t seed = static_cast<std::uint64_t>(envNumber("PARLOW_CHAOS_SEED", 0));
    if (seed == 0) seed = std::random_device{}() | 1;
    std::printf("chaos: %lld s of faults, seed %llu (PARLOW_CHAOS_SEED to repeat)\n", seconds,
                static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);

    Simulators sims;
    ASSERT_TRUE(sims.start(seed)) << "simulators did not start";
    if (getEnv("PARLOW_CHAOS_KEEP")) std::printf("chaos: files kept in %s\n", sims.dir.path().string().c_str());
    Config config = chaosConfig(sims);
    ASSERT_FALSE(config.host.empty());

    auto http = createHttpClient(std::string("Parlow/") + kCollectorVersion);
    ASSERT_TRUE(http);
    std::string installDir = sims.installDir;
    auto collector = std::make_unique<Collector>(
        config, http.get(), kToken, [installDir] { return findLockfile(installDir); }, CollectorClocks::system());
    const std::string bootId = collector->bootId();
    const std::string capturePath = collector->capturePath();
    ASSERT_FALSE(capturePath.empty());
    SharedFlag paused = makeFlag(false);
    CollectorRun run(std::move(http), std::move(collector), paused);

    // Queued faults go only while the collector's uploads succeed (see Injector).
    Injector injector(sims, random, [&run] { return run.collector().status().consecutiveFailures == 0; });
    runFaultSchedule(injector, random, seconds, sims.aggregatorPort);

    // Faults off, collection paused (nothing new is captured), the healthy aggregator drains.
    ASSERT_EQ(control(sims.aggregatorPort, "/control/reset-faults").status, 200);
    control(sims.clientControlPort, "/control/hang-feed?on=0");
    control(sims.clientControlPort, "/control/refuse-auth?on=0");
    run.setPaused(true);
    std::this_thread::sleep_for(1s);  // a step under way ends and captures its last answer
    const std::uint64_t issued = countLines(capturePath);
    CollectorStatus last;
    auto drainDeadline = std::chrono::steady_clock::now() + 100s;
    while (std::chrono::steady_clock::now() < drainDeadline) {
        last = run.collector().status();
        // Drained: nothing held, and every loss counted has reached the aggregator or is
        // counted as one that never will (see the checks below for why not an equality).
        if (last.pendingObservations == 0 && last.consecutiveFailures == 0 &&
            last.droppedObservations <= Ledger::read(sims.record, bootId).droppedTotal + last.unreportedDrops)
            break;
        std::this_thread::sleep_for(200ms);
    }
    last = run.collector().status();
    run.stop();  // the normal protocol, with its final flush

    Ledger ledger = Ledger::read(sims.record, bootId);
    std::vector<std::string> detail;
    const std::uint64_t unaccounted = ledger.unaccounted(issued, &detail);
    const std::uint64_t pendingAtStop = last.pendingObservations;
    const std::uint64_t collectorDropped = last.droppedObservations;
    const std::uint64_t abandonedRanges = last.abandonedDropRanges;
    const std::uint64_t lostRanges = last.lostDropRanges;
    const std::uint64_t unreported = last.unreportedDrops;

    std::printf("chaos figures (boot %s)\n", bootId.c_str());
    std::printf("  observations issued %llu, acknowledged %llu, reported dropped %llu, pending at stop %llu\n",
                static_cast<unsigned long long>(issued), static_cast<unsigned long long>(ledger.acknowledged.size()),
                static_cast<unsigned long long>(ledger.droppedTotal), static_cast<unsigned long long>(pendingAtStop));
    std::printf(
        "  batches recorded %llu (collector sentBatches %llu, rejectedBatches %llu), duplicates recognised %llu\n",
        static_cast<unsigned long long>(ledger.batches), static_cast<unsigned long long>(last.sentBatches),
        static_cast<unsigned long long>(last.rejectedBatches), static_cast<unsigned long long>(ledger.duplicates));
    std::printf("  faults injected:");
    for (const auto& [fault, name] : kFaults) {
        auto it = injector.counts().find(fault);
        std::printf(" %s %d;", name, it == injector.counts().end() ? 0 : it->second);
    }
    std::printf("\n  error answers seen by the aggregator:");
    for (const auto& [kind, n] : ledger.outcomes)
        std::printf(" %s %llu;", kind.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n  drops by reason:");
    for (const auto& [reason, n] : ledger.dropsByReason)
        std::printf(" %s %llu;", reason.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n  reported dropped after the aggregator had accepted them (answer lost) %llu\n",
                static_cast<unsigned long long>(ledger.droppedAfterAccepted));
    std::printf("  drop reports given up after a second refusal %llu (in the record %llu, %llu sequences)\n",
                static_cast<unsigned long long>(abandonedRanges),
                static_cast<unsigned long long>(ledger.abandonedRangeCount),
                static_cast<unsigned long long>(ledger.abandonedTotal));
    std::printf("  ranges pushed out by the cap %llu; observations never to be reported %llu\n",
                static_cast<unsigned long long>(lostRanges), static_cast<unsigned long long>(unreported));
    std::printf("  unaccounted = %llu (never settled %llu)\n", static_cast<unsigned long long>(unaccounted),
                static_cast<unsigned long long>(ledger.neverSettled));
    std::fflush(stdout);

    EXPECT_TRUE(injector.failures.empty()) << injector.failures.front();
    for (const auto& [fault, name] : kFaults)
        EXPECT_GE(injector.counts().count(fault), 1u) << name << " never injected";
    // A size window only produces a 413 when a large enough batch happens to arrive while it is
    // open, which the random schedule cannot promise; it is required to be injected (above), not
    // to be hit.
    for (const char* kind : {"dropped connection", "400", "401", "413"})
        EXPECT_GE(ledger.outcomes.count(kind), 1u) << "the aggregator never answered a " << kind;
    EXPECT_TRUE(ledger.problems.empty()) << ledger.problems.front();
    EXPECT_GT(issued, 100u);
    EXPECT_EQ(pendingAtStop, 0u);
    EXPECT_EQ(ledger.highest(), issued) << "the aggregator knows sequences the capture file does not";
    ASSERT_NE(abandonedRanges, std::uint64_t(-1)) << "the snapshot lacks abandonedDropRanges";
    ASSERT_NE(lostRanges, std::uint64_t(-1)) << "the snapshot lacks lostDropRanges";
    ASSERT_NE(unreported, std::uint64_t(-1)) << "the snapshot lacks unreportedDrops";
    // Every loss the aggregator was told of was counted by the collector, and every loss the
    // collector counted reached the aggregator in a range or is counted as one that never will:
    // a report given up after a second refusal, or a range pushed out of the pending list by
    // its cap. (Those two counts can also hold a range that did arrive but whose answer was
    // lost, hence no equality unless nothing went unreported.)
    EXPECT_LE(ledger.droppedTotal, collectorDropped);
    EXPECT_LE(collectorDropped, ledger.droppedTotal + unreported);
    if (unreported == 0) {
        EXPECT_EQ(collectorDropped, ledger.droppedTotal);
    }
    // A report refused and never delivered is one the collector gave up, or one that a failed
    // attempt carried before the cap pushed it out: none is simply forgotten.
    EXPECT_LE(ledger.abandonedRangeCount, abandonedRanges + lostRanges);
    // Every sequence is acknowledged or reported once (a refused report counts: the aggregator
    // saw it). Only a range the cap pushed out before any attempt carried it leaves sequences
    // the aggregator never heard of; nothing is ever settled twice.
    if (lostRanges == 0) {
        EXPECT_EQ(unaccounted, 0u);
        for (const std::string& d : detail) ADD_FAILURE() << d;
    } else {
        EXPECT_EQ(unaccounted, ledger.neverSettled) << "a sequence was settled twice";
        EXPECT_LE(ledger.neverSettled, unreported);
    }
    EXPECT_GT(ledger.droppedTotal, 0u) << "the limits were never reached: the eviction paths did not run";
}

}  // namespace
}  // namespace vornet

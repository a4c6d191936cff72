// Observation buffer throughput: 1 KB observations pushed, taken in batches of 64 and fully
// acknowledged, on one thread and with two producer threads feeding one uploader. Each
// observation is built in the loop (as a producer builds it) and each acknowledgement holds
// every id of its batch (as a parsed answer does).
// BM_PushTakeAcknowledgeSpooled is the same with the spool writing every change to disk (a
// folder under the system's temporary folder): the difference is what the spool costs a game.
// Run: build/native/bench/buffer_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/buffer.h"
#include "pipeline/spool.h"

namespace {

constexpr std::uint64_t kBatch = 64;
constexpr std::int64_t kNow = 1'700'000'000'000;

vornet::BufferLimits roomy() {
    // Large enough that nothing is evicted: the benchmark measures the settled path.
    return vornet::BufferLimits{100'000'000, 1ull << 40, 3600};
}

std::unique_ptr<vornet::ObservationBuffer> makeBuffer() {
    return std::make_unique<vornet::ObservationBuffer>(
        roomy(), kBatch, [] { return kNow; }, [] { return std::int64_t{0}; }, [] { return 0.5; });
}

vornet::Observation makeObservation(const std::string& payload) {
    vornet::Observation o;
    o.observedAt = kNow;
    o.api = "lcu";
    o.endpoint = "/lol-gameflow/v1/session";
    o.status = 200;
    o.payload = payload;
    return o;
}

// Settles one batch completely; false when nothing was handed out.
bool uploadOne(vornet::ObservationBuffer& buffer) {
    auto batch = buffer.takeBatch();
    if (!batch) return false;
    vornet::Acknowledgement ack;
    for (const auto& o : batch->observations) ack.accepted.insert(ack.accepted.end(), o.observationId);
    buffer.acknowledge(*batch, ack, kNow);
    return true;
}

std::string kilobytePayload() {
    std::string payload = "{\"data\":\"";
    payload.append(1024 - payload.size() - 2, 'x');
    payload += "\"}";
    return payload;
}

void BM_PushTakeAcknowledge(benchmark::State& state) {
    const std::string payload = kilobytePayload();
    auto buffer = makeBuffer();
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < kBatch; ++i) buffer->push(makeObservation(payload));
        if (!uploadOne(*buffer)) state.SkipWithError("no batch");
    }
    if (buffer->pendingCount() != 0) state.SkipWithError("observations left over");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PushTakeAcknowledge);

void BM_PushTakeAcknowledgeSpooled(benchmark::State& state) {
    const std::string payload = kilobytePayload();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("parlow-bench-spool-" + std::to_string(::getpid()));
    auto created =
        vornet::Spool::create(folder.string(), vornet::SpoolIdentity{"bench", "bench:1", "boot_bench", kNow});
    if (!created) {
        state.SkipWithError(created.failure().message.c_str());
        return;
    }
    std::unique_ptr<vornet::Spool> spool = std::move(*created);
    auto buffer = makeBuffer();
    buffer->setJournal(spool.get());
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < kBatch; ++i) buffer->push(makeObservation(payload));
        if (!uploadOne(*buffer)) state.SkipWithError("no batch");
    }
    if (buffer->pendingCount() != 0) state.SkipWithError("observations left over");
    if (!spool->failure().empty()) state.SkipWithError(spool->failure().c_str());
    if (!spool->close()) state.SkipWithError("the settled spool was not removed");
    buffer.reset();
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PushTakeAcknowledgeSpooled);

// Two producer threads push; this thread uploads until every observation is acknowledged.
void BM_TwoProducersOneUploader(benchmark::State& state) {
    const std::string payload = kilobytePayload();
    const auto perProducer = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto buffer = makeBuffer();
        std::atomic<int> done{0};
        auto produce = [&] {
            for (std::uint64_t i = 0; i < perProducer; ++i) buffer->push(makeObservation(payload));
            done.fetch_add(1);
        };
        std::thread a(produce), b(produce);
        while (true) {
            if (uploadOne(*buffer)) continue;
            if (done.load() == 2 && buffer->pendingCount() == 0) break;
            std::this_thread::yield();
        }
        a.join();
        b.join();
        if (buffer->stats().sentBatches == 0) state.SkipWithError("nothing uploaded");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * perProducer));
}
BENCHMARK(BM_TwoProducersOneUploader)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

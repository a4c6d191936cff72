// What the storage tests of both engines share: a fixed clock, observations, batches and
// enrollment requests as the service makes them, and readers of what a storage holds.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/storage.h"

namespace vornet::server::testing {

// Fixed clock in epoch milliseconds that every helper stamps, so tests can state each time as an
// offset from it.
inline constexpr std::int64_t kNow = 1767225600000;

// The run id is always run_1, and the ingest tests expect outcomes to report that same run id
// back; fallbackId is the id a test expects when the requested one is refused.
inline EnrollRequest enrollRequest(const std::string& code, const std::string& requestedId = {},
                                   const std::string& fallbackId = "col_fallback",
                                   const std::string& tokenHash = "hash-1") {
    EnrollRequest r;
    r.code = code;
    r.requestedId = requestedId;
    r.fallbackId = fallbackId;
    r.tokenHash = tokenHash;
    r.runId = "run_1";
    r.nowMs = kNow;
    return r;
}

// Observation number sequence is observed at kNow + sequence, so row(n) gives the same raw text in
// any batch or test; giving a gameId switches the endpoint, and distinct game ids are what the
// game totals in the tests count.
inline ObservationRow row(std::uint64_t sequence, std::optional<std::string> gameId = std::nullopt) {
    ObservationRow o;
    o.observationId = "o" + std::to_string(sequence);
    o.sequence = sequence;
    o.observedAtMs = kNow + static_cast<std::int64_t>(sequence);
    o.api = "lcu";
    o.endpoint = gameId ? "/lol-end-of-game/v1/eog-stats-block" : "/lol-gameflow/v1/gameflow-phase";
    o.kind = "snapshot";
    o.status = 200;
    // Exported rows are compared with this text byte for byte, so any rewriting of it by a
    // storage, such as of the number, fails the tests.
    o.raw = "{\"seq\":" + std::to_string(sequence) + ",\"n\":1.50}";
    o.gameId = std::move(gameId);
    return o;
}

// Fixed metadata per batch: summaries add 100 body bytes and 200 raw bytes for each batch, so two
// batches give 200 and 400.
inline IngestBatch batch(const std::string& collector, const std::string& boot, std::vector<ObservationRow> rows) {
    IngestBatch b;
    b.collectorId = collector;
    b.bootId = boot;
    b.name = "pc";
    b.version = "0.3.0";
    b.receivedAtMs = kNow;
    b.bodyBytes = 100;
    b.rawBytes = 200;
    b.observations = std::move(rows);
    return b;
}

// Gathers the raw text of each exported observation in the order the storage delivers it; the
// callback returns true for every row, and a failed export records a test failure with its error
// but still returns what was gathered.
inline std::vector<std::string> exported(Storage& storage, const ExportFilter& filter = {}) {
    std::vector<std::string> out;
    std::string error;
    EXPECT_TRUE(storage.exportObservations(
        filter,
        [&](std::string_view raw) {
            out.emplace_back(raw);
            return true;
        },
        error))
        << error;
    return out;
}

// Looks the collector up in the full list; if it is absent it records a failure and returns a
// default summary, so later checks fail on its zero values instead of crashing.
inline CollectorSummary summaryOf(Storage& storage, const std::string& id) {
    std::vector<CollectorSummary> list;
    std::string error;
    EXPECT_TRUE(storage.listCollectors(list, error)) << error;
    for (const CollectorSummary& c : list)
        if (c.id == id) return c;
    ADD_FAILURE() << "no collector " << id;
    return {};
}

}  // namespace vornet::server::testing

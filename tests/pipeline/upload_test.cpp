/*
 * Drives uploadOnce against a fake HTTP client and a real ObservationBuffer whose wall clock,
 * steady clock and random source are Rig fields that the tests set by hand. Each test fills the
 * buffer with push and queues one scripted answer on the fake client. It then calls uploadOnce and
 * reads the buffer's stats, the recorded requests, the collector error list and the callback
 * results. Back-off is measured by stepping steadyNow one millisecond at a time until takeBatch
 * hands out a batch again. buildUploadRequest is also exercised on its own for compression,
 * headers and the choice of proxy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "pipeline/envelope.h"
#include "pipeline/upload.h"
#include "core/json.h"
#include "tests/support/fake_http_client.h"
#include "tests/support/gunzip.h"

namespace vornet {
namespace {

using testing::FakeHttpClient;

// Starting wall time in Unix milliseconds. The request test expects it back as lastSuccessUnixMs,
// since no test moves wallNow before uploading.
constexpr std::int64_t kWallStart = 1700000000000;

// A collector's worth of parts around one buffer, with clocks the test moves by hand.
struct Rig {
    // The clocks and random source below are read through lambdas that capture this, so assigning
    // a field takes effect on the buffer's next read with no other call.
    std::int64_t wallNow = kWallStart;
    std::int64_t steadyNow = 1000;
    double random = 0.0;
    Config config;
    ServerTls tls;
    std::string token = "tok-123";
    std::string bootId = "boot_00112233445566aa";
    ObservationBuffer buffer;
    // client must be declared after ownClient and before context: members initialise in
    // declaration order, and context binds *client in its initialiser.
    FakeHttpClient ownClient;
    HttpClient* client = &ownClient;
    std::atomic<std::uint32_t> authFailures{0};
    std::vector<std::string> lastErrors;
    std::vector<UploadResult> results;
    bool callbackSet = true;
    // Initialised last because it is built from the members above it. Its error sink appends to
    // lastErrors, and its callback factory feeds results.
    UploadContext context;

    // maxBatchSize defaults to 64, above every count these tests push (at most 10).
    explicit Rig(std::uint64_t maxBatchSize = 64)
        : config(makeConfig()),
          buffer(
              BufferLimits{}, maxBatchSize, [this] { return wallNow; }, [this] { return steadyNow; },
              [this] { return random; }),
          context{buffer,
                  *client,
                  config,
                  tls,
                  token,
                  bootId,
                  [this] { return wallNow; },
                  authFailures,
                  [this](const std::string& error) { lastErrors.push_back(error); },
                  [this]() -> UploadCallback {
                      // callbackSet is read when the factory is invoked, not when the Rig is
                      // built, so a test can clear it after construction. An empty UploadCallback
                      // means no callback.
                      if (!callbackSet) return {};
                      return [this](const UploadResult& result) { results.push_back(result); };
                  }} {}

    // The aggregator address is given both as a url and split into host, port and path. The
    // request test expects the path to be this base path with the ingest route appended.
    static Config makeConfig() {
        Config config = defaultConfig();
        config.url = "https://agg.example.net:9443/base";
        config.host = "agg.example.net";
        config.port = 9443;
        config.path = "/base";
        return config;
    }

    // Each observation is stamped with the current wall time and carries a JSON string payload of
    // payloadSize letters plus two quotes. The default of 10 gives 12 bytes, and push(3, 400)
    // gives three 402-byte payloads.
    void push(std::size_t count, std::size_t payloadSize = 10) {
        for (std::size_t i = 0; i < count; ++i) {
            Observation o;
            o.observedAt = wallNow;
            o.api = "lcu";
            o.endpoint = "/lol-gameflow/v1/gameflow-phase";
            o.status = 200;
            o.payload = "\"" + std::string(payloadSize, 'p') + "\"";
            buffer.push(std::move(o));
        }
    }

    // Steady milliseconds until takeBatch hands out a batch again (the batch is taken).
    std::optional<std::int64_t> waitUntilNextBatch(std::int64_t limit = 200000) {
        // Tries every millisecond from the current steady time and leaves steadyNow at the step
        // that succeeded; step 0 means a batch was ready at once. Because takeBatch consumes the
        // batch, read the stats before calling this.
        const std::int64_t start = steadyNow;
        for (std::int64_t step = 0; step <= limit; ++step) {
            steadyNow = start + step;
            if (buffer.takeBatch()) return step;
        }
        // Returns none when no batch appears within limit ms. The 200000 default is above the
        // largest expected wait in the status table, 72000.
        return std::nullopt;
    }
};

// One scripted answer and everything uploadOnce must leave behind. pendingAfter,
// consecutiveFailures and bufferError come from the buffer's stats; collectorError comes from the
// context's error sink.
struct StatusCase {
    const char* label;
    std::int32_t status;
    std::string body;
    std::string transportError;
    // How many observations are pushed before the upload. Sizes 1 and 10 separate the 413 that
    // drops a single observation from the one that splits a batch.
    std::size_t batchSize;
    std::uint64_t pendingAfter;
    std::uint32_t consecutiveFailures;
    std::string bufferError;
    std::string collectorError;
    std::int64_t waitMin;             // next batch no earlier than this many ms (random source at 0)
    std::int64_t waitMax;             // and no later than this (random source just below 1)
    std::uint32_t authFailuresAfter;  // starting from 3
    std::size_t callbacks;
};

// Catches a status settled the wrong way (or twice, or not at all), a wrong message, a wrong
// back-off, an authentication counter not raised for 401/403 or not reset by an
// acknowledgement, a callback after anything but an acknowledgement, and a 400 body quoted as
// invalid UTF-8 (a character cut in two at 300 bytes, or bytes that never were UTF-8).
TEST(UploadTest, EveryStatusEndsInItsOneSettlement) {
    // A 400 body is quoted only up to 300 bytes, so the 400 bytes of longBody expect just the
    // first 300.
    const std::string longBody(400, 'E');
    // Zero-based bytes 299 and 300 hold one two-byte UTF-8 sequence, so a 300-byte cut would keep
    // half of it. The expected quote therefore stops after the 299 letters.
    const std::string splitCharacter = std::string(299, 'E') + "\xC3\xA9" + "tail";
    // Three bytes that cannot stand as UTF-8 here, the last one a lead byte with nothing after it.
    // Each is expected to become one replacement sequence.
    const std::string notUtf8 = "bad \xFF\xFE end \xC3";
    const std::string replacement = "\xEF\xBF\xBD";
    // Reading a row: 401 keeps both observations, counts one failure, raises authFailures from 3
    // to 4 and expects a wait of 48000 to 72000 ms. A 200 that accepts both clears the buffer,
    // resets authFailures to 0, makes one callback and expects no wait.
    const std::vector<StatusCase> cases = {
        {"200 acknowledged", 200, R"({"accepted":["o1","o2"],"duplicates":[],"rejected":[]})", "", 2, 0, 0, "", "", 0,
         0, 0, 1},
        {"200 settles nothing", 200, R"({"accepted":[],"duplicates":[],"rejected":[]})", "", 2, 2, 0, "", "", 0, 0, 0,
         1},
        {"200 retryable rejection", 200,
         R"({"accepted":["o1"],"duplicates":[],"rejected":[{"observationId":"o2","reason":"x","retryable":true}]})", "",
         2, 1, 0, "", "", 1000, 1000, 0, 1},
        {"200 malformed", 200, R"({"accepted":[]})", "", 2, 2, 1, "malformed acknowledgement from server", "", 400, 600,
         3, 0},
        {"400", 400, longBody, "", 2, 0, 0, "server rejected a batch (server_rejected_batch)",
         "server rejected a batch as invalid: " + longBody.substr(0, 300), 0, 0, 3, 0},
        {"400 cut inside a character", 400, splitCharacter, "", 2, 0, 0,
         "server rejected a batch (server_rejected_batch)",
         "server rejected a batch as invalid: " + std::string(299, 'E'), 0, 0, 3, 0},
        {"400 not UTF-8", 400, notUtf8, "", 2, 0, 0, "server rejected a batch (server_rejected_batch)",
         "server rejected a batch as invalid: bad " + replacement + replacement + " end " + replacement, 0, 0, 3, 0},
        {"413 single", 413, "", "", 1, 0, 0, "server rejected a batch (observation_too_large)", "", 0, 0, 3, 0},
        {"413 split", 413, "", "", 10, 10, 0, "", "", 0, 0, 3, 0},
        {"no answer", 0, "", "timed out", 2, 2, 1, "cannot reach aggregator: timed out", "", 400, 600, 3, 0},
        {"401", 401, "", "", 2, 2, 1, "aggregator rejected the collector token (401); re-enroll", "", 48000, 72000, 4,
         0},
        {"403", 403, "", "", 2, 2, 1, "aggregator refused this collector id for the token (403)", "", 48000, 72000, 4,
         0},
        {"201", 201, R"({"accepted":[],"duplicates":[],"rejected":[]})", "", 2, 2, 1, "aggregator returned HTTP 201",
         "", 400, 600, 3, 0},
        {"302", 302, "", "", 2, 2, 1, "aggregator returned HTTP 302", "", 400, 600, 3, 0},
        {"404", 404, "", "", 2, 2, 1, "aggregator returned HTTP 404", "", 400, 600, 3, 0},
        {"429", 429, "", "", 2, 2, 1, "aggregator returned HTTP 429", "", 400, 600, 3, 0},
        {"500", 500, "", "", 2, 2, 1, "aggregator returned HTTP 500", "", 400, 600, 3, 0},
        {"503", 503, "", "", 2, 2, 1, "aggregator returned HTTP 503", "", 400, 600, 3, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Both ends of the random source are run, so the table pins the jitter range. For example,
        // an HTTP 500 waits 400 ms at 0 and about 600 ms just below 1.
        for (const double random : {0.0, 0.999999}) {
            Rig rig;
            rig.random = random;
            // Preset to 3 so that both a reset to 0 and a rise to 4 can be seen.
            rig.authFailures = 3;
            rig.push(c.batchSize);
            rig.ownClient.queue(c.status, c.body, c.transportError);
            // True means a request went out; the fake client answers it with the one queued
            // response.
            ASSERT_TRUE(uploadOnce(rig.context));
            // Exactly one request per call, so no answer is retried inside uploadOnce.
            EXPECT_EQ(rig.ownClient.requests().size(), 1u);

            const BufferStats stats = rig.buffer.stats();
            EXPECT_EQ(stats.pendingObservations, c.pendingAfter);
            EXPECT_EQ(stats.consecutiveFailures, c.consecutiveFailures);
            EXPECT_EQ(stats.lastError, c.bufferError);
            EXPECT_EQ(rig.authFailures.load(), c.authFailuresAfter);
            EXPECT_EQ(rig.results.size(), c.callbacks);
            if (c.collectorError.empty()) {
                EXPECT_TRUE(rig.lastErrors.empty());
            } else {
                EXPECT_EQ(rig.lastErrors, std::vector<std::string>{c.collectorError});
            }

            // Something must remain to send for the wait to be observable: a rejected batch
            // leaves its drop range, an acknowledged one gets a fresh observation.
            if (stats.pendingObservations == 0 && c.status != 400 && c.status != 413) rig.push(1);
            // Measured after the stats checks, because taking the batch changes the buffer.
            const std::optional<std::int64_t> wait = rig.waitUntilNextBatch();
            ASSERT_TRUE(wait.has_value());
            if (random == 0.0) {
                EXPECT_EQ(*wait, c.waitMin);
            } else {
                EXPECT_LE(*wait, c.waitMax);
                // Lets the wait fall up to 2 ms short of waitMax at random 0.999999. For rows with
                // no wait the lower bound is negative, so only the upper limit matters.
                EXPECT_GE(*wait, c.waitMax - 2);
            }
        }
    }
}

// A 413 on ten observations keeps them queued and halves the next batch to five, starting at
// sequence 1. A 400 or a 413 on a single observation drops it, and the next batch carries only the
// drop range 1..1 with the matching reason.
TEST(UploadTest, SplitAndRejectionShapeTheNextBatch) {
    {
        Rig rig;
        rig.push(10);
        // The status table expects no wait after a split, so takeBatch below succeeds without
        // moving the clock.
        rig.ownClient.queue(413);
        ASSERT_TRUE(uploadOnce(rig.context));
        const std::optional<Batch> next = rig.buffer.takeBatch();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->observations.size(), 5u);
        EXPECT_EQ(next->observations.front().sequence, 1u);
    }
    for (const auto& [status, reason] :
         std::vector<std::pair<int, std::string>>{{413, "observation_too_large"}, {400, "server_rejected_batch"}}) {
        SCOPED_TRACE(status);
        Rig rig;
        rig.push(1);
        rig.ownClient.queue(status, "bad");
        ASSERT_TRUE(uploadOnce(rig.context));
        const std::optional<Batch> next = rig.buffer.takeBatch();
        ASSERT_TRUE(next.has_value());
        // A batch can be taken with no observations at all when a drop report is pending.
        EXPECT_TRUE(next->observations.empty());
        ASSERT_EQ(next->dropped.size(), 1u);
        EXPECT_EQ(next->dropped[0].reason, reason);
        EXPECT_EQ(next->dropped[0].fromSequence, 1u);
        EXPECT_EQ(next->dropped[0].count, 1u);
    }
}

// A batch of nothing but drop reports answered 413 (the aggregator's size limit of the moment):
// the reports are kept and sent again later, never split, rejected or given up. Catches a
// window of small size limits that makes the collector forget its losses.
TEST(UploadTest, DropReportsAnswered413AreKept) {
    Rig rig;
    rig.push(2);
    rig.ownClient.queue(400, "{}", "");
    ASSERT_TRUE(uploadOnce(rig.context));  // leaves the range 1..2 "server_rejected_batch"
    const int answers[] = {413, 413, 413, 200};
    for (const int status : answers) {
        SCOPED_TRACE(status);
        // 200000 ms is past any back-off the status table expects (at most 72000), so each
        // uploadOnce finds the report due.
        rig.steadyNow += 200'000;
        rig.ownClient.queue(status, R"({"accepted":[],"duplicates":[],"rejected":[]})", "");
        ASSERT_TRUE(uploadOnce(rig.context));
        // The body is searched as plain text, so this also relies on the drop-only envelope
        // staying under the compression threshold tested below.
        const std::string body = rig.ownClient.requests().back().body;
        EXPECT_NE(
            body.find(R"("dropped":[{"count":2,"fromSequence":1,"toSequence":2,"reason":"server_rejected_batch"}])"),
            std::string::npos)
            << body;
        // abandonedDropRanges stays 0 across three 413 answers, so repeated refusals never make
        // the buffer give the report up.
        EXPECT_EQ(rig.buffer.stats().abandonedDropRanges, 0u);
    }
    rig.steadyNow += 200'000;
    EXPECT_FALSE(uploadOnce(rig.context)) << "the delivered report went again";
}

TEST(UploadTest, NothingToSendSendsNothing) {
    Rig rig;
    // With an empty buffer uploadOnce returns false and sends no request.
    EXPECT_FALSE(uploadOnce(rig.context));
    rig.push(1);
    rig.ownClient.queue(500);
    EXPECT_TRUE(uploadOnce(rig.context));
    // steadyNow has not moved since the 500, so the back-off (400 to 600 ms in the status table)
    // is still running and nothing is sent.
    EXPECT_FALSE(uploadOnce(rig.context));  // back-off running
    EXPECT_EQ(rig.ownClient.requests().size(), 1u);
}

TEST(UploadTest, RequestCarriesEnvelopeTokenAndHeadersInOrder) {
    Rig rig;
    // A pinned-roots mode with one root shows the TLS settings passing unchanged into the request.
    rig.tls.tlsMode = TlsMode::PinnedRoots;
    rig.tls.pinnedRoots = {"der-root"};
    // Three 402-byte payloads push the envelope past the 512-byte compression threshold, so the
    // body arrives gzipped.
    rig.push(3, 400);
    // The acknowledgement carries collectorTotals, which must reach the callback's totals.
    rig.ownClient.queue(200, R"({"accepted":["o1","o2","o3"],"duplicates":[],"rejected":[],)"
                             R"("collectorTotals":{"runId":"run9","events":41,"games":2}})");
    ASSERT_TRUE(uploadOnce(rig.context));
    ASSERT_EQ(rig.ownClient.requests().size(), 1u);
    const HttpRequest request = rig.ownClient.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.https);
    EXPECT_EQ(request.host, "agg.example.net");
    EXPECT_EQ(request.port, 9443);
    // The config's base path with the ingest route appended.
    EXPECT_EQ(request.path, "/base/v1/ingest/observations");
    EXPECT_EQ(request.timeoutMs, 10000u);
    // The host is not a loopback name, so the proxy is used.
    EXPECT_TRUE(request.useProxy);
    EXPECT_EQ(request.tlsMode, TlsMode::PinnedRoots);
    EXPECT_EQ(request.pinnedRoots, std::vector<std::string>{"der-root"});
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer tok-123"}, {"Content-Encoding", "gzip"}};
    // The whole vector is compared, so header order matters as well as membership.
    EXPECT_EQ(request.headers, headers);

    // The body is the gzipped envelope of exactly this batch.
    const std::optional<std::string> inflated = testing::gunzip(request.body);
    ASSERT_TRUE(inflated.has_value());
    const std::string& envelope = *inflated;
    const std::optional<JsonValue> parsed = parseJson(envelope);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->getString("collectorId", ""), rig.config.id);
    EXPECT_EQ(parsed->getString("bootId", ""), "boot_00112233445566aa");
    // batch_1 with sequences 1..3: the first batch of a fresh buffer holds all three pushed
    // observations.
    EXPECT_EQ(parsed->getString("batchId", ""), "batch_1");
    EXPECT_EQ(parsed->getString("sentAt", ""), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(parsed->getNumber("firstSequence", 0), 1);
    EXPECT_EQ(parsed->getNumber("lastSequence", 0), 3);
    ASSERT_NE(parsed->find("collector"), nullptr);
    EXPECT_EQ(parsed->find("collector")->getString("version", ""), "0.3.0");
    EXPECT_EQ(parsed->find("collector")->getString("name", ""), rig.config.name);

    ASSERT_EQ(rig.results.size(), 1u);
    // uploadedBytes counts the compressed body as sent, and rawBytes counts the envelope before
    // compression.
    EXPECT_EQ(rig.results[0].uploadedBytes, request.body.size());
    EXPECT_EQ(rig.results[0].rawBytes, envelope.size());
    ASSERT_TRUE(rig.results[0].totals.has_value());
    EXPECT_EQ(rig.results[0].totals->runId, "run9");
    EXPECT_EQ(rig.results[0].totals->events, 41u);
    EXPECT_EQ(rig.results[0].totals->games, 2u);
    EXPECT_EQ(rig.buffer.stats().lastSuccessUnixMs, kWallStart);
}

// Clearing callbackSet makes the factory return an empty callback, yet the acknowledgement must
// still empty the buffer.
TEST(UploadTest, AcknowledgementWithoutCallbackStillSettles) {
    Rig rig;
    rig.callbackSet = false;
    rig.push(2);
    rig.ownClient.queue(200, R"({"accepted":["o1","o2"],"duplicates":[],"rejected":[]})");
    ASSERT_TRUE(uploadOnce(rig.context));
    EXPECT_EQ(rig.buffer.pendingCount(), 0u);
    EXPECT_TRUE(rig.results.empty());
}

// Catches an off-by-one at the compression threshold, compression with gzip switched off,
// and a Content-Encoding header on an uncompressed body.
TEST(UploadTest, CompressionStartsAtFiveHundredTwelveBytesWhenEnabled) {
    struct Case {
        std::size_t size;
        bool gzipOn;
        bool compressed;
    };
    // 511 bytes stays plain and 512 is compressed. With gzip off even 5000 bytes stays plain, and
    // an empty envelope is never compressed.
    const std::vector<Case> cases = {{511, true, false},  {512, true, true},    {5000, true, true},
                                     {512, false, false}, {5000, false, false}, {0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.gzipOn ? " on" : " off"));
        Config config = Rig::makeConfig();
        config.gzip = c.gzipOn;
        const std::string envelope(c.size, 'e');
        const HttpRequest request = buildUploadRequest(config, ServerTls{}, "t", envelope);
        // There are always two headers, and a third only with compression.
        ASSERT_EQ(request.headers.size(), c.compressed ? 3u : 2u);
        if (c.compressed) {
            EXPECT_EQ(request.headers[2], (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
            // A compressed body must begin with the gzip header bytes.
            EXPECT_EQ(request.body.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        } else {
            // An uncompressed body is the envelope unchanged, byte for byte.
            EXPECT_EQ(request.body, envelope);
        }
    }
}

// Catches a proxy towards a loopback aggregator, or a direct connection to a remote one.
TEST(UploadTest, ProxyOnlyAwayFromLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", false}, {"localhost", false}, {"::1", false}, {"ingest.parlow.gg", true}, {"127.0.0.10", true}};
    for (const auto& [host, useProxy] : cases) {
        SCOPED_TRACE(host);
        Config config = Rig::makeConfig();
        config.host = host;
        EXPECT_EQ(buildUploadRequest(config, ServerTls{}, "t", "{}").useProxy, useProxy);
    }
}

// Covers a transport failure (status 0) and each error status. The token must appear neither in
// the buffer's lastError nor in any collector error.
TEST(UploadTest, TokenNeverReachesAnyErrorText) {
    for (const int status : {0, 400, 401, 403, 413, 500}) {
        Rig rig;
        rig.token = "very-secret-token";
        rig.push(1);
        // Transport error text is given only for status 0; every other status answers with a body
        // of the word body.
        rig.ownClient.queue(status, "body", status == 0 ? "connection reset" : "");
        ASSERT_TRUE(uploadOnce(rig.context));
        EXPECT_EQ(rig.buffer.stats().lastError.find("very-secret-token"), std::string::npos);
        for (const std::string& error : rig.lastErrors) EXPECT_EQ(error.find("very-secret-token"), std::string::npos);
    }
}

}  // namespace
}  // namespace vornet

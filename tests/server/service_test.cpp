// The endpoints' answers over real HTTP on loopback, with SQLite behind them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "pipeline/enroll.h"
#include "net/http_client.h"
#include "tests/server/server_test_support.h"
#include "tests/support/loopback_sockets.h"

namespace vornet::server {
namespace {

using testing::envelope;
using testing::observation;
using testing::observations;
using testing::TestServer;

std::string errorCode(const sim::FetchResult& r) {
    std::optional<JsonValue> body = parseJson(r.body);
    const JsonValue* error = body ? body->find("error") : nullptr;
    return error != nullptr ? error->getString("code", "") : std::string();
}

// What the collector's own reader makes of an answer.
std::optional<Acknowledgement> ackOf(const sim::FetchResult& r) {
    if (r.status != 200) return std::nullopt;
    return parseAcknowledgement(r.body);
}

std::string enrollBody(const std::string& code, const std::string& collectorId = {}) {
    return enrollRequestBody(code, collectorId);
}

TEST(Enroll, AnswersWhatTheCollectorReads) {
    TestServer server;
    const std::string code = server.invite(1, std::nullopt, "ABCD-EFGH-JKMN");
    sim::FetchResult r = server.post("/v1/enroll", enrollBody(code, "my-pc"));
    ASSERT_EQ(r.status, 201) << r.body;
    HttpResponse response;
    response.status = r.status;
    response.body = r.body;
    EnrollResult result = interpretEnrollResponse(response);
    EXPECT_EQ(result.outcome, vornet::EnrollOutcome::Enrolled) << result.message;
    EXPECT_EQ(result.collectorId, "my-pc");
    EXPECT_EQ(result.token.size(), 43u);
    // The token works for uploads; it is kept only as a hash.
    sim::FetchResult up = server.ingest(result.token, envelope("my-pc", "boot_1", observations(1, 2)));
    EXPECT_EQ(up.status, 200) << up.body;
}

// Each case is one enroll attempt on a server holding the invites below; the status and the
// error code are what the collector turns into its outcome and message.
TEST(Enroll, CodesAreCheckedAsTheOperatorMadeThem) {
    TestServer server;
    server.invite(1, std::nullopt, "GOOD-CODE-0001");
    server.invite(1, std::nullopt, "ONCE-CODE-0001");
    server.invite(1, server.wallMs.load() - 1, "OLD0-CODE-0001");
    server.invite(1, std::nullopt, "GONE-CODE-0001");
    std::string error;
    ASSERT_EQ(server.storage().revokeInvite("GONE-CODE-0001", server.wallMs.load(), error), RevokeStatus::Revoked);
    ASSERT_EQ(server.post("/v1/enroll", enrollBody("ONCE-CODE-0001")).status, 201);
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"typed in lower case with blanks", R"({"code":"  good-code-0001 "})", 201, ""},
        {"unknown", enrollBody("NOPE-CODE-0001"), 404, "invite_not_found"},
        {"used up", enrollBody("ONCE-CODE-0001"), 410, "invite_used_up"},
        {"expired", enrollBody("OLD0-CODE-0001"), 410, "invite_expired"},
        {"revoked", enrollBody("GONE-CODE-0001"), 410, "invite_revoked"},
        {"no code", R"({"collectorId":"x"})", 400, "bad_request"},
        {"not JSON", "code=GOOD", 400, "bad_request"},
    };
    for (const Case& c : cases) {
        sim::FetchResult r = server.post("/v1/enroll", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status != 201) {
            EXPECT_EQ(errorCode(r), c.code) << c.name;
        }
    }
    EXPECT_EQ(server.get("/v1/enroll").status, 405);
}

TEST(Enroll, AGivenIdIsKeptOnlyWhenFreeAndValid) {
    TestServer server;
    EXPECT_EQ(server.enroll("pc-1").first, "pc-1");
    std::string second = server.enroll("pc-1").first;
    EXPECT_NE(second, "pc-1");
    EXPECT_EQ(second.rfind("col_", 0), 0u) << second;
    std::string invalid = server.enroll("bad id/with slash").first;
    EXPECT_EQ(invalid.rfind("col_", 0), 0u) << invalid;
}

TEST(Enroll, TwoRacingForTheLastUseGetOne201AndOne410) {
    TestServer server;
    for (int round = 0; round < 5; ++round) {
        const std::string code = server.invite(1);
        int statuses[2] = {0, 0};
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i)
            racers.emplace_back([&, i] { statuses[i] = server.post("/v1/enroll", enrollBody(code)).status; });
        for (std::thread& t : racers) t.join();
        EXPECT_EQ(std::multiset<int>(statuses, statuses + 2), (std::multiset<int>{201, 410})) << "round " << round;
    }
}

TEST(Enroll, TenFailuresAMinuteFromOneAddressAreThenRateLimited) {
    TestServer server;
    const std::string good = server.invite(1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(server.post("/v1/enroll", enrollBody("WRONG")).status, 404) << i;
    server.steadyMs += 20000;
    sim::FetchResult limited = server.post("/v1/enroll", enrollBody(good));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(errorCode(limited), "rate_limited");
    // The first failure leaves the window 40 s from now.
    EXPECT_EQ(limited.header("retry-after"), "40");
    server.steadyMs += 40000;
    EXPECT_EQ(server.post("/v1/enroll", enrollBody(good)).status, 201);
}

TEST(Enroll, ForwardedAddressCountsOnlyBehindATrustedProxy) {
    for (bool trust : {false, true}) {
        ServiceSettings settings = TestServer::quietSettings();
        settings.trustProxy = trust;
        TestServer server(settings);
        for (int i = 0; i < 10; ++i)
            server.post("/v1/enroll", enrollBody("WRONG"),
                        {{"X-Forwarded-For", "10.0.0.1, 192.0.2." + std::to_string(i)}});
        // Behind a proxy each attempt came from another client; without one, all from here.
        sim::FetchResult r = server.post("/v1/enroll", enrollBody("WRONG"), {{"X-Forwarded-For", "192.0.2.99"}});
        EXPECT_EQ(r.status, trust ? 404 : 429) << "trust " << trust;
    }
}

// Each case is one upload by an enrolled collector; the case says what the answer must be.
TEST(Ingest, RefusalsNameTheirReason) {
    ServiceSettings settings = TestServer::quietSettings();
    settings.maxDecodedBytes = 1u << 20;
    TestServer server(settings, 64 * 1024);
    auto [id, token] = server.enroll("pc-1");
    auto [otherId, otherToken] = server.enroll("pc-2");
    std::string error;
    ASSERT_EQ(server.storage().revokeCollector(otherId, 0, error), RevokeStatus::Revoked);
    const std::string good = envelope(id, "boot_1", observations(1, 3));
    std::string bomb = gzipCompress(std::string(2u << 20, ' '), 9);  // small, but decodes beyond 1 MiB
    struct Case {
        const char* name;
        sim::HeaderList headers;
        std::string body;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"no token", {}, good, 401, "unauthorized"},
        {"unknown token", {{"Authorization", "Bearer nope"}}, good, 401, "unauthorized"},
        {"revoked token",
         {{"Authorization", "Bearer " + otherToken}},
         envelope(otherId, "b", observations(1, 1)),
         401,
         "unauthorized"},
        {"another collector's id",
         {{"Authorization", "Bearer " + token}},
         envelope("pc-2", "b", observations(1, 1)),
         403,
         "forbidden"},
        {"not an envelope", {{"Authorization", "Bearer " + token}}, "{\"protocolVersion\":1}", 400, "invalid_envelope"},
        {"not JSON", {{"Authorization", "Bearer " + token}}, "garbage", 400, "invalid_envelope"},
        {"bad gzip",
         {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}},
         "not gzip",
         400,
         "invalid_encoding"},
        {"other encoding",
         {{"Authorization", "Bearer " + token}, {"Content-Encoding", "br"}},
         good,
         400,
         "invalid_encoding"},
        {"body above the limit",
         {{"Authorization", "Bearer " + token}},
         std::string(65 * 1024, ' '),
         413,
         "payload_too_large"},
        {"decodes above the limit",
         {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}},
         bomb,
         413,
         "payload_too_large"},
    };
    ASSERT_LT(bomb.size(), 64u * 1024);
    for (const Case& c : cases) {
        sim::FetchResult r = server.post("/v1/ingest/observations", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << " " << r.error;
        EXPECT_EQ(errorCode(r), c.code) << c.name;
    }
    // None of the refused uploads stored anything.
    std::size_t stored = 0;
    server.storage().exportObservations(
        {}, [&](std::string_view) { return ++stored, true; }, error);
    EXPECT_EQ(stored, 0u);
}

TEST(Ingest, AcknowledgesNewDuplicateAndRejectedObservations) {
    TestServer server;
    auto [id, token] = server.enroll("pc-1");
    std::vector<Observation> batch = observations(1, 3);
    std::string text = envelope(id, "boot_1", batch);
    // Break the third observation's time in the text: it alone is rejected.
    std::size_t at = text.rfind("\"observedAt\":\"");
    text.replace(at + 14, 4, "XXXX");
    std::optional<Acknowledgement> first = ackOf(server.ingest(token, text, true));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->accepted, (std::set<std::string>{"o1", "o2"}));
    EXPECT_TRUE(first->duplicates.empty());
    ASSERT_EQ(first->rejected.size(), 1u);
    EXPECT_EQ(first->rejected[0].observationId, "o3");
    EXPECT_FALSE(first->rejected[0].retryable);
    ASSERT_TRUE(first->totals.has_value());
    EXPECT_EQ(first->totals->events, 2u);
    EXPECT_EQ(first->totals->games, 0u);
    const std::string runId = first->totals->runId;
    EXPECT_FALSE(runId.empty());

    // The resend with one more observation and a game: one new, two duplicates.
    std::vector<Observation> more = observations(1, 2);
    more.push_back(observation(4, "/lol-end-of-game/v1/eog-stats-block", "{\"gameId\":9001,\"x\":[]}"));
    more.push_back(observation(5, "/lol-end-of-game/v1/eog-stats-block", "{\"gameId\":9001}"));
    std::optional<Acknowledgement> second = ackOf(server.ingest(token, envelope(id, "boot_1", more)));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->accepted, (std::set<std::string>{"o4", "o5"}));
    EXPECT_EQ(second->duplicates, (std::set<std::string>{"o1", "o2"}));
    ASSERT_TRUE(second->totals.has_value());
    EXPECT_EQ(second->totals->runId, runId);
    EXPECT_EQ(second->totals->events, 4u);
    EXPECT_EQ(second->totals->games, 1u);

    // A batch holding only drop reports is acknowledged and kept.
    std::vector<DroppedRange> dropped = {{2, 6, 7, "buffer_full"}};
    std::optional<Acknowledgement> third = ackOf(server.ingest(token, envelope(id, "boot_1", {}, dropped)));
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->accepted.empty());
    std::vector<CollectorSummary> list;
    std::string error;
    ASSERT_TRUE(server.storage().listCollectors(list, error));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dropped, 2u);
    EXPECT_EQ(list[0].rejected, 1u);
    EXPECT_EQ(list[0].missing, 0u);
}

TEST(Ingest, ConcurrentResendsOverHttpStoreEachObservationOnce) {
    TestServer server;
    auto [id, token] = server.enroll("pc-1");
    const std::string body = envelope(id, "boot_1", observations(1, 40));
    constexpr int kClients = 6;
    std::vector<std::set<std::string>> accepted(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            std::optional<Acknowledgement> ack = ackOf(server.ingest(token, body, i % 2 == 0));
            ASSERT_TRUE(ack.has_value());
            EXPECT_EQ(ack->accepted.size() + ack->duplicates.size(), 40u);
            accepted[static_cast<std::size_t>(i)] = ack->accepted;
        });
    for (std::thread& t : clients) t.join();
    std::multiset<std::string> all;
    for (const auto& a : accepted) all.insert(a.begin(), a.end());
    EXPECT_EQ(all.size(), 40u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 40u);
}

TEST(Ingest, PathPrefixAndHealth) {
    ServiceSettings settings = TestServer::quietSettings();
    settings.pathPrefix = "/api";
    TestServer server(settings);
    EXPECT_EQ(server.get("/healthz").status, 200);
    EXPECT_EQ(server.post("/v1/enroll", enrollBody(server.invite())).status, 404);
    EXPECT_EQ(server.post("/api/v1/enroll", enrollBody(server.invite())).status, 201);
    EXPECT_EQ(server.post("/api/v1/ingest/observations", "{}").status, 401);
    EXPECT_EQ(server.get("/api/healthz").status, 404);
}

// A client that sends part of a request and then nothing is cut off after the request time,
// and one that sends nothing at all too; neither holds its connection for good.
TEST(Limits, SlowClientsAreDisconnected) {
    TestServer server(TestServer::quietSettings(), 8u << 20, 500);
    const std::string partial[] = {"POST /v1/enroll HTTP/1.1\r\nHost: x\r\n", "",
                                   "POST /v1/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"co"};
    for (const std::string& sent : partial) {
        namespace sockets = vornet::testing::sockets;
        sockets::Handle socket = sockets::connectLoopback(server.port());
        ASSERT_NE(socket, sockets::kInvalid);
        // A server that never closes ends the wait with an error after 25 s instead of hanging.
        timeval limit{25, 0};
        setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!sent.empty()) {
            ASSERT_TRUE(sockets::sendAll(socket, sent));
        }
        const auto start = std::chrono::steady_clock::now();
        std::string received;
        // Returns false once the server has closed the connection.
        while (sockets::receiveSome(socket, received)) {
            ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << sent;
        }
        EXPECT_EQ(received, "") << sent;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << sent;
        sockets::closeSocket(socket);
    }
    // The server still answers.
    EXPECT_EQ(server.get("/healthz").status, 200);
}

}  // namespace
}  // namespace vornet::server

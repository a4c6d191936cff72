// The operator page and /metrics behind the admin token, over real HTTP on loopback with
// SQLite behind them: who gets in with what, the sign-in form and its cookie, the headers
// every operator answer carries, and the figures the page draws.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/operator_console.h"
#include "tests/server/server_test_support.h"

namespace vornet::server {
namespace {

using testing::envelope;
using testing::observation;
using testing::observations;
using testing::TestServer;

// Characters a form encodes, so that decoding the field is part of what is tested.
constexpr const char* kAdminToken = "op+token/with=odd&chars 0123456789";
constexpr const char* kAdminTokenForm = "token=op%2Btoken%2Fwith%3Dodd%26chars+0123456789";

ServiceSettings withAdminToken(bool trustProxy = false) {
    ServiceSettings s = TestServer::quietSettings();
    s.adminToken = kAdminToken;
    s.trustProxy = trustProxy;
    return s;
}

sim::FetchResult signIn(TestServer& server, const std::string& form, sim::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    sim::FetchRequest request;
    request.method = "POST";
    request.port = server.port();
    request.target = "/login";
    request.body = form;
    request.headers = std::move(headers);
    request.timeoutMs = 20000;
    return sim::fetch(request);
}

// The "name=value" part of a Set-Cookie header.
std::string cookiePair(const std::string& setCookie) {
    return setCookie.substr(0, setCookie.find(';'));
}

TEST(Operator, WithoutAnAdminTokenThereIsNoPageAndMetricsAreOpen) {
    TestServer server;
    for (const char* path : {"/", "/operator/data", "/operator.js", "/operator.css"})
        EXPECT_EQ(server.get(path).status, 404) << path;
    EXPECT_EQ(signIn(server, kAdminTokenForm).status, 404);
    EXPECT_EQ(server.get("/metrics").status, 200);
}

// Each case is one request with one kind of credential. Catches a route that lets a request
// through without the token, or refuses the holder of a valid one.
TEST(Operator, OnlyTheAdminTokenOpensThePageItsDataAndMetrics) {
    TestServer server(withAdminToken());
    sim::FetchResult signedIn = signIn(server, kAdminTokenForm);
    ASSERT_EQ(signedIn.status, 303) << signedIn.body;
    const std::string session = cookiePair(signedIn.header("set-cookie"));
    ASSERT_EQ(session.rfind(std::string(kSessionCookie) + "=", 0), 0u) << session;
    const std::string forged = std::string(kSessionCookie) + "=" + std::to_string(server.wallMs.load() + 3600000) +
                               ".0000000000000000000000000000000000000000000000000000000000000000";
    const sim::HeaderList none;
    const sim::HeaderList right = {{"Authorization", std::string("Bearer ") + kAdminToken}};
    const sim::HeaderList wrong = {{"Authorization", "Bearer op+token/with=odd&chars 012345678"}};
    const sim::HeaderList cookie = {{"Cookie", "other=1; " + session}};
    const sim::HeaderList fakeCookie = {{"Cookie", forged}};
    struct Case {
        const char* name;
        std::string path;
        sim::HeaderList headers;
        int status;
        const char* bodyHas;
    };
    const Case cases[] = {
        {"page, nothing: the sign-in form", "/", none, 200, "action=\"/login\""},
        {"page, session", "/", cookie, 200, "/operator.js"},
        {"page, bearer", "/", right, 200, "/operator.js"},
        {"page, forged session: the form", "/", fakeCookie, 200, "action=\"/login\""},
        {"data, nothing", "/operator/data", none, 401, "unauthorized"},
        {"data, wrong bearer", "/operator/data", wrong, 401, "unauthorized"},
        {"data, forged session", "/operator/data", fakeCookie, 401, "unauthorized"},
        {"data, session", "/operator/data", cookie, 200, "\"perMinute\""},
        {"data, bearer", "/operator/data", right, 200, "\"perMinute\""},
        {"metrics, nothing", "/metrics", none, 401, "unauthorized"},
        {"metrics, wrong bearer", "/metrics", wrong, 401, "unauthorized"},
        {"metrics, bearer", "/metrics", right, 200, "# TYPE parlow_requests_total counter"},
        {"metrics, session", "/metrics", cookie, 200, "# TYPE parlow_requests_total counter"},
        {"script: no secret in it", "/operator.js", none, 200, "/operator/data"},
        {"style sheet", "/operator.css", none, 200, "--accent"},
    };
    for (const Case& c : cases) {
        sim::FetchResult r = server.get(c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << c.name << ": " << r.body;
        if (c.path != "/metrics") {
            // Nothing of the operator's is cached, framed, or allowed to run inline script.
            EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
            const std::string policy = r.header("content-security-policy");
            EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.name << ": " << policy;
            EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << c.name << ": " << policy;
            EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.name << ": " << policy;
            EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.name << ": " << policy;
        }
    }
    // The page itself holds no script: only the same-origin file the policy allows.
    const std::string page = server.get("/", right).body;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find(" on"), std::string::npos) << "an inline event handler";
}

TEST(Operator, SignInSetsASignedSessionCookieThatExpires) {
    TestServer server(withAdminToken());
    sim::FetchResult refused = signIn(server, "token=guess-guess-guess-guess");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.body.find("That is not the admin token."), std::string::npos) << refused.body;
    EXPECT_EQ(refused.header("set-cookie"), "");
    EXPECT_EQ(refused.body.find("guess"), std::string::npos) << "the attempt is echoed";

    sim::FetchResult ok = signIn(server, kAdminTokenForm);
    ASSERT_EQ(ok.status, 303);
    EXPECT_EQ(ok.header("location"), "/");
    const std::string setCookie = ok.header("set-cookie");
    for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=43200"})
        EXPECT_NE(setCookie.find(attribute), std::string::npos) << setCookie;
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "plain HTTP: a Secure cookie would never come back";
    EXPECT_EQ(setCookie.find("0123456789"), std::string::npos) << "the cookie carries the token: " << setCookie;
    const sim::HeaderList cookie = {{"Cookie", cookiePair(setCookie)}};
    EXPECT_EQ(server.get("/operator/data", cookie).status, 200);

    // Signing out clears it in the browser.
    sim::FetchRequest out;
    out.method = "POST";
    out.port = server.port();
    out.target = "/logout";
    out.headers = cookie;
    sim::FetchResult signedOut = sim::fetch(out);
    EXPECT_EQ(signedOut.status, 303);
    EXPECT_NE(signedOut.header("set-cookie").find("Max-Age=0"), std::string::npos);

    // Twelve hours on, the same cookie opens nothing.
    server.wallMs += kSessionMs;
    EXPECT_EQ(server.get("/operator/data", cookie).status, 401);
    EXPECT_EQ(server.get("/operator/data", {{"Authorization", std::string("Bearer ") + kAdminToken}}).status, 200);
}

TEST(Operator, BehindAnHttpsProxyTheCookieIsSecure) {
    TestServer server(withAdminToken(true));
    sim::FetchResult ok = signIn(server, kAdminTokenForm, {{"X-Forwarded-Proto", "https"}});
    ASSERT_EQ(ok.status, 303);
    EXPECT_NE(ok.header("set-cookie").find("; Secure"), std::string::npos) << ok.header("set-cookie");
}

TEST(Operator, WrongTokensFromOneAddressAreRateLimited) {
    TestServer server(withAdminToken());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(signIn(server, "token=wrong-wrong-wrong-wrong").status, 401) << i;
    sim::FetchResult limited = signIn(server, kAdminTokenForm);
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.header("retry-after").empty());
    EXPECT_EQ(limited.header("set-cookie"), "");
    server.steadyMs += 61000;
    EXPECT_EQ(signIn(server, kAdminTokenForm).status, 303);
}

// The figures as the page reads them: today's counts start at 00:00 UTC, the chart holds the
// last sixty minutes with the current one last.
TEST(Operator, FiguresCountTodayAndTheLastHour) {
    TestServer server(withAdminToken());
    const std::int64_t midnight = server.wallMs.load();  // 2026-01-01T00:00:00Z
    server.wallMs = midnight + 30 * 60000 + 15000;       // 00:30:15
    auto [id, token] = server.enroll("pc-1");
    std::vector<Observation> items = observations(1, 4);  // 00:00:01 .. 00:00:04
    items.push_back(observation(5, "/lol-end-of-game/v1/eog-stats-block", "{\"gameId\":77}"));
    items.back().observedAt = midnight + 29 * 60000;  // 00:29:00
    std::vector<Observation> yesterday = {observation(6)};
    yesterday[0].observedAt = midnight - 2 * 3600000;
    items.push_back(yesterday[0]);
    ASSERT_EQ(server.ingest(token, envelope(id, "boot_1", items, {{2, 8, 9, "buffer_full"}})).status, 200);
    // Sequence 7 never arrives: it is missing.

    sim::FetchResult r = server.get("/operator/data", {{"Authorization", std::string("Bearer ") + kAdminToken}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    std::optional<JsonValue> data = parseJson(r.body);
    ASSERT_TRUE(data && data->isObject()) << r.body;
    EXPECT_EQ(data->getNumber("now", 0), static_cast<double>(server.wallMs.load()));
    EXPECT_EQ(data->getNumber("dayStart", 0), static_cast<double>(midnight));
    const JsonValue* collectors = data->find("collectors");
    ASSERT_TRUE(collectors && collectors->isArray() && collectors->asArray().size() == 1) << r.body;
    const JsonValue& c = collectors->asArray()[0];
    EXPECT_EQ(c.getString("id", ""), "pc-1");
    EXPECT_EQ(c.getString("name", ""), "test pc");
    EXPECT_EQ(c.getNumber("events", -1), 6);
    EXPECT_EQ(c.getNumber("eventsToday", -1), 5);
    EXPECT_EQ(c.getNumber("games", -1), 1);
    EXPECT_EQ(c.getNumber("gamesToday", -1), 1);
    EXPECT_EQ(c.getNumber("dropped", -1), 2);
    EXPECT_EQ(c.getNumber("missing", -1), 1);
    EXPECT_EQ(c.getNumber("lastSeen", -1), static_cast<double>(server.wallMs.load()));

    const JsonValue* perMinute = data->find("perMinute");
    ASSERT_TRUE(perMinute && perMinute->isObject());
    // 00:30 is the last of sixty minutes, so the chart starts at 23:31 the day before.
    EXPECT_EQ(perMinute->getNumber("from", 0), static_cast<double>(midnight - 29 * 60000));
    const JsonValue* counts = perMinute->find("counts");
    ASSERT_TRUE(counts && counts->isArray());
    ASSERT_EQ(counts->asArray().size(), 60u);
    for (std::size_t i = 0; i < 60; ++i) {
        const double expected = i == 29 ? 4 : i == 58 ? 1 : 0;  // 00:00 and 00:29
        EXPECT_EQ(counts->asArray()[i].asDouble(-1), expected) << "minute " << i;
    }
}

}  // namespace
}  // namespace vornet::server

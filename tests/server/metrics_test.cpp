// GET /metrics over real HTTP on loopback with SQLite behind it: the text is valid Prometheus
// exposition format, and each request moves exactly the counters it should.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/server/server_test_support.h"

namespace vornet::server {
namespace {

using testing::envelope;
using testing::observation;
using testing::observations;
using testing::TestServer;

using Samples = std::map<std::string, double>;  // "name{labels}" -> value

// Reads exposition text (format 0.0.4) into its samples, failing the test on anything a
// Prometheus server would refuse or misread: a sample before its family's TYPE, a family
// without HELP, a malformed line, a series twice, a histogram whose buckets go down or whose
// +Inf bucket is not its count.
Samples parseExposition(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (\S+))");
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    Samples out;
    std::istringstream in(text);
    std::string line;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            helped.insert(m[1]);
        } else if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
        } else if (std::regex_match(line, m, sample)) {
            std::string family = m[1];
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const std::string base = family.substr(0, family.size() - std::min(family.size(), strlen(suffix)));
                if (family.size() > strlen(suffix) && family.ends_with(suffix) && types.count(base) &&
                    types[base] == "histogram")
                    family = base;
            }
            EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
            EXPECT_TRUE(helped.count(family)) << "no HELP for " << line;
            std::size_t used = 0;
            double value = std::stod(m[4].str(), &used);
            EXPECT_EQ(used, m[4].str().size()) << line;
            EXPECT_TRUE(out.emplace(m[1].str() + m[2].str(), value).second) << "series twice: " << line;
        } else {
            ADD_FAILURE() << "not exposition format: " << line;
        }
    }
    // Histogram buckets are cumulative and end in +Inf equal to _count.
    double previous = 0;
    for (double bound : Metrics::kLatencyBounds) {
        char key[96];
        std::snprintf(key, sizeof key, "parlow_ingest_duration_seconds_bucket{le=\"%g\"}", bound);
        EXPECT_TRUE(out.count(key)) << key;
        EXPECT_GE(out[key], previous) << key;
        previous = out[key];
    }
    EXPECT_GE(out["parlow_ingest_duration_seconds_bucket{le=\"+Inf\"}"], previous);
    EXPECT_EQ(out["parlow_ingest_duration_seconds_bucket{le=\"+Inf\"}"], out["parlow_ingest_duration_seconds_count"]);
    return out;
}

Samples scrape(TestServer& server, sim::HeaderList headers = {}) {
    sim::FetchResult r = server.get("/metrics", std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return parseExposition(r.body);
}

std::string requests(const char* endpoint, int status) {
    return std::string("parlow_requests_total{endpoint=\"") + endpoint + "\",status=\"" + std::to_string(status) +
           "\"}";
}

// Renames a table of the server's database behind its back, from a second connection: every
// write that needs it then fails as a database error would.
void renameTable(const std::string& path, const char* from, const char* to) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 20000);
    const std::string sql = std::string("ALTER TABLE ") + from + " RENAME TO " + to;
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Each step makes one request and names every counter it must move and by how much; every
// other counter (the scrapes' own requests aside) must stay where it was. Catches a counter
// that misses its event, counts it twice, or moves on someone else's.
TEST(Metrics, EachRequestMovesItsCounters) {
    TestServer server(TestServer::quietSettings(), 64 * 1024);
    auto [id, token] = server.enroll("pc-1");
    ASSERT_FALSE(token.empty());

    // A batch of three: two stored, one rejected (its time broken), two sequences reported
    // dropped, sent gzip-compressed.
    std::string batch = envelope(id, "boot_1", observations(1, 3), {{2, 4, 5, "buffer_full"}});
    batch.replace(batch.rfind("\"observedAt\":\"") + 14, 4, "XXXX");
    const std::string batchGzip = gzipCompress(batch, 6);
    const std::string resend = envelope(id, "boot_1", observations(1, 2));
    const std::string failing = envelope(id, "boot_1", observations(6, 6));

    struct Step {
        const char* name;
        std::function<int()> act;
        int status;
        Samples moves;
    };
    const Step steps[] = {
        {"a new batch, compressed",
         [&] {
             return server
                 .post("/v1/ingest/observations", batchGzip,
                       {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}})
                 .status;
         },
         200,
         {{requests("ingest", 200), 1},
          {"parlow_observations_stored_total", 2},
          {"parlow_observations_rejected_total", 1},
          {"parlow_dropped_sequences_reported_total", 2},
          {"parlow_ingest_received_bytes_total", static_cast<double>(batchGzip.size())},
          {"parlow_ingest_decoded_bytes_total", static_cast<double>(batch.size())},
          {"parlow_ingest_duration_seconds_count", 1}}},
        {"the same observations again",
         [&] { return server.ingest(token, resend).status; },
         200,
         {{requests("ingest", 200), 1},
          {"parlow_observations_duplicate_total", 2},
          {"parlow_ingest_received_bytes_total", static_cast<double>(resend.size())},
          {"parlow_ingest_decoded_bytes_total", static_cast<double>(resend.size())},
          {"parlow_ingest_duration_seconds_count", 1}}},
        {"an unknown token",
         [&] { return server.ingest("not-a-token", resend).status; },
         401,
         {{requests("ingest", 401), 1}, {"parlow_ingest_received_bytes_total", static_cast<double>(resend.size())}}},
        {"a body over the limit, refused before it is read",
         [&] { return server.ingest(token, std::string(65 * 1024, ' ')).status; },
         413,
         {{requests("ingest", 413), 1}}},
        {"an enrollment with an unknown code",
         [&] { return server.post("/v1/enroll", R"({"code":"NOPE-NOPE-NOPE"})").status; },
         404,
         {{requests("enroll", 404), 1}}},
        {"a path nobody serves",
         [&] { return server.get("/random/path-" + std::to_string(server.port())).status; },
         404,
         {{requests("other", 404), 1}}},
        {"the health check", [&] { return server.get("/healthz").status; }, 200, {{requests("healthz", 200), 1}}},
        {"a batch while its table is gone",
         [&] {
             renameTable(server.dbPath(), "observations", "observations_away");
             int status = server.ingest(token, failing).status;
             renameTable(server.dbPath(), "observations_away", "observations");
             return status;
         },
         503,
         {{requests("ingest", 503), 1},
          {"parlow_database_errors_total", 1},
          {"parlow_ingest_received_bytes_total", static_cast<double>(failing.size())},
          {"parlow_ingest_decoded_bytes_total", static_cast<double>(failing.size())}}},
        {"the same batch once the table is back",
         [&] { return server.ingest(token, failing).status; },
         200,
         {{requests("ingest", 200), 1},
          {"parlow_observations_stored_total", 1},
          {"parlow_ingest_received_bytes_total", static_cast<double>(failing.size())},
          {"parlow_ingest_decoded_bytes_total", static_cast<double>(failing.size())},
          {"parlow_ingest_duration_seconds_count", 1}}},
    };
    Samples before = scrape(server);
    for (const Step& step : steps) {
        EXPECT_EQ(step.act(), step.status) << step.name;
        Samples after = scrape(server);
        for (const auto& [series, value] : after) {
            if (series.find("endpoint=\"metrics\"") != std::string::npos) continue;
            // The latency buckets and sum move with _count, wherever the time falls.
            if (series.rfind("parlow_ingest_duration_seconds_bucket", 0) == 0 ||
                series == "parlow_ingest_duration_seconds_sum")
                continue;
            auto moved = step.moves.find(series);
            const double expected = moved == step.moves.end() ? 0 : moved->second;
            const double was = before.count(series) ? before[series] : 0;
            EXPECT_EQ(value - was, expected) << step.name << ": " << series;
        }
        for (const auto& [series, value] : step.moves) EXPECT_TRUE(after.count(series)) << step.name << ": " << series;
        // The route label never carries the path as sent.
        for (const auto& [series, value] : after) EXPECT_EQ(series.find("random"), std::string::npos) << series;
        before = std::move(after);
    }
    // Three acknowledgements were timed; their total time is a real, positive figure.
    EXPECT_EQ(before["parlow_ingest_duration_seconds_count"], 3);
    EXPECT_GT(before["parlow_ingest_duration_seconds_sum"], 0);
    EXPECT_EQ(before["parlow_observations_stored_total"], 3);
}

}  // namespace
}  // namespace vornet::server

/*
 * Exercises the configuration layer: defaultConfig, parseConfig with its error and warning lists,
 * parseUrl, endpointEnabled and loadConfigFile. Most tests run JSON text through the local parse
 * helper, which calls parseConfig with empty message lists. They then compare the whole returned
 * Config against parsedDefaults with one case-specific edit applied, so a value stored in the
 * wrong field fails the comparison. Cases sit in tables looped under SCOPED_TRACE, and the PrintTo
 * overloads make a failed record comparison print every field. The file-loading tests use a
 * fixture that picks a fresh temporary folder name per test and removes it afterwards.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vornet {

// Readable failure output for whole-record comparisons.
void PrintTo(const Config& c, std::ostream* os) {
    *os << "{id=" << c.id << " name=" << c.name << " enabled=" << c.enabled << " url=" << c.url << " https=" << c.https
        << " host=" << c.host << " port=" << c.port << " path=" << c.path << " batchIntervalMs=" << c.batchIntervalMs
        << " maxBatchSize=" << c.maxBatchSize << " gzip=" << c.gzip << " caFile=" << c.caFile
        << " allowPlainHttpLoopback=" << c.allowPlainHttpLoopback << " collectionEnabled=" << c.collectionEnabled
        << " lcu=" << c.lcu << " liveClient=" << c.liveClient << " lcuWebSocket=" << c.lcuWebSocket
        << " liveClientIntervalMs=" << c.liveClientIntervalMs << " eventsIntervalMs=" << c.eventsIntervalMs
        << " gameStatsIntervalMs=" << c.gameStatsIntervalMs << " lcuFallbackIntervalMs=" << c.lcuFallbackIntervalMs
        << " liveClientProbeIntervalMs=" << c.liveClientProbeIntervalMs << " leagueInstallDir=" << c.leagueInstallDir
        << " riotRootCertFile=" << c.riotRootCertFile << " insecureLocalTls=" << c.insecureLocalTls
        << " liveClientHost=" << c.liveClientHost << " liveClientPort=" << c.liveClientPort << " disabledEndpoints=[";
    // Each entry is followed by a comma, so an empty list prints as "[]" and a one-entry list as
    // "[x,]", which keeps an empty-string entry visible in the output.
    for (const auto& e : c.disabledEndpoints) *os << e << ",";
    *os << "] captureDir=" << c.captureDir << " maxObservations=" << c.maxObservations << " maxBytes=" << c.maxBytes
        << " maxAgeSeconds=" << c.maxAgeSeconds << " spool=" << c.spool << " spoolMaxAgeHours=" << c.spoolMaxAgeHours
        << "}";
}

// Google Test finds these PrintTo overloads by argument-dependent lookup, which is why they live
// in the same namespace as Config and ParsedUrl rather than in the anonymous namespace below.
void PrintTo(const ParsedUrl& u, std::ostream* os) {
    *os << "{https=" << u.https << " host=" << u.host << " port=" << u.port << " path=" << u.path << "}";
}

namespace {

using Strings = std::vector<std::string>;

// Bundles the three results of one parseConfig call so each test can check the record, the errors
// and the warnings together.
struct Outcome {
    std::optional<Config> config;
    Strings errors;
    Strings warnings;
};

// The lists start empty here, so the messages checked afterwards are only those produced by this
// text; the appending behaviour is tested separately against parseConfig directly.
Outcome parse(std::string_view text) {
    Outcome out;
    out.config = parseConfig(text, out.errors, out.warnings);
    return out;
}

// What `{}` gives: every default, with the built-in server URL filled in and split.
Config parsedDefaults() {
    // defaultConfig leaves url and host empty, as the first test shows, but parseConfig fills in
    // kDefaultServerUrl and splits it. So the expected record for "{}" must carry the split
    // fields, and these values must match what parseUrl returns for that URL.
    Config c = defaultConfig();
    c.url = kDefaultServerUrl;
    c.https = true;
    c.host = "ingest.parlow.gg";
    c.port = 443;
    c.path = "";
    return c;
}

// Pins every field of the unparsed defaults. Unlike parsedDefaults, url and host are empty here,
// which shows the server URL is supplied during parsing and not by defaultConfig.
TEST(DefaultConfig, HoldsEveryDefault) {
    const Config c = defaultConfig();
    EXPECT_EQ(c.id, "collector_1");
    EXPECT_EQ(c.name, "gaming-pc");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.url, "");
    EXPECT_TRUE(c.https);
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.port, 443u);
    EXPECT_EQ(c.path, "");
    EXPECT_EQ(c.batchIntervalMs, 250u);
    EXPECT_EQ(c.maxBatchSize, 64u);
    EXPECT_EQ(c.caFile, "");
    EXPECT_FALSE(c.allowPlainHttpLoopback);
    EXPECT_TRUE(c.gzip);
    EXPECT_TRUE(c.collectionEnabled);
    EXPECT_TRUE(c.lcu);
    EXPECT_TRUE(c.liveClient);
    EXPECT_TRUE(c.lcuWebSocket);
    EXPECT_EQ(c.liveClientIntervalMs, 250u);
    EXPECT_EQ(c.eventsIntervalMs, 500u);
    EXPECT_EQ(c.gameStatsIntervalMs, 500u);
    EXPECT_EQ(c.lcuFallbackIntervalMs, 1000u);
    EXPECT_EQ(c.liveClientProbeIntervalMs, 2000u);
    EXPECT_EQ(c.leagueInstallDir, "");
    EXPECT_EQ(c.riotRootCertFile, "");
    EXPECT_FALSE(c.insecureLocalTls);
    EXPECT_EQ(c.liveClientHost, "127.0.0.1");
    EXPECT_EQ(c.liveClientPort, 2999u);
    EXPECT_TRUE(c.disabledEndpoints.empty());
    EXPECT_EQ(c.captureDir, "");
    EXPECT_EQ(c.maxObservations, 10000u);
    EXPECT_EQ(c.maxBytes, 33554432u);
    EXPECT_EQ(c.maxAgeSeconds, 900u);
    EXPECT_TRUE(c.spool);
    EXPECT_EQ(c.spoolMaxAgeHours, 168u);
}

TEST(ParseConfig, EmptyObjectGivesTheDefaultsWithoutMessages) {
    // Three spellings of "nothing set": compact, surrounded by whitespace and CR/LF, and all four
    // known sections present but empty. All must equal parsedDefaults with no messages, so empty
    // known sections are neither errors nor unknown-section warnings.
    for (const char* text : {"{}", " \n{ }\r\n", R"({"collector":{},"server":{},"collection":{},"buffer":{}})"}) {
        SCOPED_TRACE(text);
        Outcome out = parse(text);
        ASSERT_TRUE(out.config.has_value());
        EXPECT_EQ(*out.config, parsedDefaults());
        EXPECT_TRUE(out.errors.empty());
        EXPECT_TRUE(out.warnings.empty());
    }
    // Guards the fallback itself: if the built-in URL stopped parsing, every empty document above
    // would fail.
    EXPECT_TRUE(parseUrl(kDefaultServerUrl).has_value());
}

TEST(ParseConfig, NotAnObject) {
    // Catches a parser message added for valid JSON of another kind, and a missing one for
    // broken JSON; nothing else may be checked once the root is unusable.
    for (const char* text : {"[]", "42", "\"x\"", "null", "true", "[{\"collector\":{\"id\":\"bad id\"}}]"}) {
        // First loop: well-formed JSON whose root is not an object. The message keeps the prefix
        // with nothing after the colon and space. The last case proves that an array root is
        // rejected before anything inside it, such as the bad id, is checked.
        SCOPED_TRACE(text);
        Outcome out = parse(text);
        EXPECT_FALSE(out.config.has_value());
        EXPECT_EQ(out.errors, Strings{"configuration is not a JSON object: "});
        EXPECT_TRUE(out.warnings.empty());
    }
    // Second loop: malformed JSON, including empty text, an unclosed brace, a missing value,
    // trailing text and a trailing comma. The ASSERTs first confirm parseJson itself rejects each
    // text and reports an offset, so the expected message is the prefix followed by parseJson's
    // own error string.
    for (const char* text : {"", "{", "{\"collector\":}", "{} x", "{\"a\":1,}"}) {
        SCOPED_TRACE(text);
        std::string parserError;
        ASSERT_FALSE(parseJson(text, &parserError).has_value());
        ASSERT_NE(parserError.find(" at offset "), std::string::npos);
        Outcome out = parse(text);
        EXPECT_FALSE(out.config.has_value());
        EXPECT_EQ(out.errors, Strings{"configuration is not a JSON object: " + parserError});
    }
}

// Each document produces exactly these messages. Catches a wrong message text, a wrong
// section.key name, a warning filed as an error (or the reverse) and a wrong order.
struct MessageCase {
    const char* text;
    Strings errors;
    Strings warnings;
};

// Section and key names are matched case-sensitively ("Collector" is unknown). "profile" is
// silently accepted under collection with any value but warned about under collector. Quoted
// numbers, 1e300, -1e300 and 5000.5 all give the same bounds message, since 5000.5 rounds to 5001.
TEST(ParseConfig, MessagesVerbatim) {
    // Errors in the two ordering cases follow the fixed reading order: type errors for server,
    // then collection, then buffer, then the final rule checks for collector.id, server.url and
    // collection.liveClientHost. Warnings list the unknown root section before unknown keys in
    // collector, then collection, whatever the document order is.
    const std::vector<MessageCase> cases = {
        {R"({"extra":1})", {}, {"unknown section extra (ignored)"}},
        {R"({"Collector":{}})", {}, {"unknown section Collector (ignored)"}},
        {R"({"server":{"foo":1,"url":"https://h","bar":{}}})",
         {},
         {"unknown setting server.foo (ignored)", "unknown setting server.bar (ignored)"}},
        {R"({"collection":{"profile":{"anything":[1,2]}}})", {}, {}},
        {R"({"collection":{"profile":"x"}})", {}, {}},
        {R"({"collector":{"profile":1}})", {}, {"unknown setting collector.profile (ignored)"}},
        {R"({"collector":[]})", {"collector must be an object"}, {}},
        {R"({"server":"https://h"})", {"server must be an object"}, {}},
        {R"({"collection":null})", {"collection must be an object"}, {}},
        {R"({"buffer":5})", {"buffer must be an object"}, {}},
        {R"({"collector":{"id":5}})", {"collector.id must be a string"}, {}},
        {R"({"collector":{"name":null}})", {"collector.name must be a string"}, {}},
        {R"({"collector":{"enabled":"true"}})", {"collector.enabled must be true or false"}, {}},
        {R"({"collector":{"enabled":1}})", {"collector.enabled must be true or false"}, {}},
        {R"({"server":{"maxBatchSize":0}})", {"server.maxBatchSize must be an integer between 1 and 5000"}, {}},
        {R"({"server":{"maxBatchSize":5001}})", {"server.maxBatchSize must be an integer between 1 and 5000"}, {}},
        {R"({"server":{"maxBatchSize":"64"}})", {"server.maxBatchSize must be an integer between 1 and 5000"}, {}},
        {R"({"server":{"maxBatchSize":1e300}})", {"server.maxBatchSize must be an integer between 1 and 5000"}, {}},
        {R"({"server":{"maxBatchSize":-1e300}})", {"server.maxBatchSize must be an integer between 1 and 5000"}, {}},
        {R"({"server":{"maxBatchSize":5000.5}})", {"server.maxBatchSize must be an integer between 1 and 5000"}, {}},
        {R"({"buffer":{"maxBytes":4294967297}})",
         {"buffer.maxBytes must be an integer between 65536 and 4294967296"},
         {}},
        {R"({"collection":{"disabledEndpoints":"/x"}})",
         {"collection.disabledEndpoints must be an array of strings"},
         {}},
        {R"({"collection":{"disabledEndpoints":{}}})",
         {"collection.disabledEndpoints must be an array of strings"},
         {}},
        {R"({"collector":{"id":""}})", {"collector.id must be 1-128 characters of A-Z a-z 0-9 _ . : -"}, {}},
        {R"({"server":{"url":"ftp://h"}})", {"server.url: URL must start with https:// or http://"}, {}},
        {R"({"server":{"url":"https://"}})", {"server.url: URL has no host"}, {}},
        {R"({"server":{"url":"https://u:p@h"}})", {"server.url: credentials in URLs are not supported"}, {}},
        {R"({"server":{"url":"https://[::1"}})", {"server.url: bad IPv6 literal"}, {}},
        {R"({"server":{"url":"https://h:x"}})", {"server.url: bad port"}, {}},
        {R"({"server":{"url":"https://h/x?y=1"}})", {"server.url: URL must not contain a query"}, {}},
        {R"({"server":{"url":"http://h"}})",
         {"server.url must use https:// (plain http is only allowed to loopback with server.allowPlainHttpLoopback)"},
         {}},
        {R"({"server":{"url":"http://127.0.0.1"}})",
         {"server.url must use https:// (plain http is only allowed to loopback with server.allowPlainHttpLoopback)"},
         {}},
        {R"({"server":{"url":"http://example.com","allowPlainHttpLoopback":true}})",
         {"server.url must use https:// (plain http is only allowed to loopback with server.allowPlainHttpLoopback)"},
         {}},
        {R"({"collection":{"liveClientHost":"::1"}})", {"collection.liveClientHost must be a loopback address"}, {}},
        {R"({"collection":{"liveClientHost":"LOCALHOST"}})",
         {"collection.liveClientHost must be a loopback address"},
         {}},
        {R"({"collection":{"liveClientHost":" 127.0.0.1"}})",
         {"collection.liveClientHost must be a loopback address"},
         {}},
        // Keys are read in their fixed order, not in document order.
        {R"({"server":{"gzip":1,"url":5}})", {"server.url must be a string", "server.gzip must be true or false"}, {}},
        // Sections are read in their fixed order; the final checks always run, last.
        {R"({"buffer":{"maxAgeSeconds":1},"zzz":0,"collection":{"liveClientHost":"::1","lcu":"no","q":1},)"
         R"("server":{"url":"ftp://x","gzip":1},"collector":{"id":"bad id","x":2}})",
         {"server.gzip must be true or false", "collection.lcu must be true or false",
          "buffer.maxAgeSeconds must be an integer between 10 and 604800",
          "collector.id must be 1-128 characters of A-Z a-z 0-9 _ . : -",
          "server.url: URL must start with https:// or http://",
          "collection.liveClientHost must be a loopback address"},
         {"unknown section zzz (ignored)", "unknown setting collector.x (ignored)",
          "unknown setting collection.q (ignored)"}},
        // A section that is not an object leaves the later checks running.
        {R"({"collector":1,"server":{"url":"https://h:0"},"collection":{"liveClientHost":"::1"}})",
         {"collector must be an object", "server.url: bad port",
          "collection.liveClientHost must be a loopback address"},
         {}},
    };
    // Each case must produce exactly its listed messages in order, with no extra or missing ones.
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome out = parse(c.text);
        EXPECT_EQ(out.errors, c.errors);
        EXPECT_EQ(out.warnings, c.warnings);
        // A record is returned exactly when no error was added; warnings alone never stop a
        // result.
        EXPECT_EQ(out.config.has_value(), c.errors.empty());
    }
}

// parseConfig appends to the caller's lists rather than clearing them.
TEST(ParseConfig, MessagesAreAppendedAfterTheCallersOwn) {
    Strings errors{"earlier"}, warnings{"earlier warning"};
    auto config = parseConfig(R"({"extra":1})", errors, warnings);
    // The result is present even though errors already held "earlier", so success depends only on
    // the messages this call adds.
    EXPECT_TRUE(config.has_value());
    EXPECT_EQ(errors, Strings{"earlier"});
    EXPECT_EQ(warnings, (Strings{"earlier warning", "unknown section extra (ignored)"}));
    config = parseConfig(R"({"buffer":[]})", errors, warnings);
    EXPECT_FALSE(config.has_value());
    // The second call adds its error after the earlier one and adds no warning, so warnings keeps
    // its two entries.
    EXPECT_EQ(errors, (Strings{"earlier", "buffer must be an object"}));
}

// Every integer setting with its bounds. Catches a bound off by one, a setting read into the
// wrong field, a wrong section or key name, and rounding that is not half away from zero.
struct IntegerKey {
    // The section and key are used both to build the document and to build the expected error
    // text.
    const char* section;
    const char* key;
    // Signed 64-bit, so lo - 1 and hi + 1 can be formed for every key without wrapping, including
    // maxBytes, whose upper bound 4294967296 does not fit in 32 bits.
    std::int64_t lo, hi;
    // Writes an accepted value into the field this key is expected to fill, so the test can build
    // the expected whole record.
    std::function<void(Config&, std::uint64_t)> set;
};

TEST(ParseConfig, IntegerSettingsTheirBoundsAndRounding) {
    const std::vector<IntegerKey> keys = {
        {"server", "batchIntervalMs", 50, 60000, [](Config& c, std::uint64_t v) { c.batchIntervalMs = v; }},
        {"server", "maxBatchSize", 1, 5000, [](Config& c, std::uint64_t v) { c.maxBatchSize = v; }},
        {"collection", "liveClientIntervalMs", 50, 60000,
         [](Config& c, std::uint64_t v) { c.liveClientIntervalMs = v; }},
        {"collection", "eventsIntervalMs", 50, 60000, [](Config& c, std::uint64_t v) { c.eventsIntervalMs = v; }},
        {"collection", "gameStatsIntervalMs", 50, 60000, [](Config& c, std::uint64_t v) { c.gameStatsIntervalMs = v; }},
        {"collection", "lcuFallbackIntervalMs", 100, 60000,
         [](Config& c, std::uint64_t v) { c.lcuFallbackIntervalMs = v; }},
        {"collection", "liveClientProbeIntervalMs", 100, 60000,
         [](Config& c, std::uint64_t v) { c.liveClientProbeIntervalMs = v; }},
        {"collection", "liveClientPort", 1, 65535, [](Config& c, std::uint64_t v) { c.liveClientPort = v; }},
        {"buffer", "maxObservations", 10, 10000000, [](Config& c, std::uint64_t v) { c.maxObservations = v; }},
        {"buffer", "maxBytes", 65536, 4294967296, [](Config& c, std::uint64_t v) { c.maxBytes = v; }},
        {"buffer", "maxAgeSeconds", 10, 604800, [](Config& c, std::uint64_t v) { c.maxAgeSeconds = v; }},
        {"buffer", "spoolMaxAgeHours", 1, 8760, [](Config& c, std::uint64_t v) { c.spoolMaxAgeHours = v; }},
    };
    for (const IntegerKey& k : keys) {
        SCOPED_TRACE(std::string(k.section) + "." + k.key);
        // Wraps one value in its section, so for server/maxBatchSize and "64" it gives
        // {"server":{"maxBatchSize":64}}.
        auto doc = [&](const std::string& value) {
            return std::string("{\"") + k.section + "\":{\"" + k.key + "\":" + value + "}}";
        };
        // For server/maxBatchSize this builds "server.maxBatchSize must be an integer between 1
        // and 5000", the same text the verbatim table expects.
        const std::string message = std::string(k.section) + "." + k.key + " must be an integer between " +
                                    std::to_string(k.lo) + " and " + std::to_string(k.hi);
        struct Accepted {
            std::string value;
            std::int64_t expected;
        };
        // These are the exact bounds, lo.5 rounding up to lo+1, hi.4 rounding down to hi, (lo-1).5
        // rounding up into range, and an exponent form. For lo = 1, "0.5" becomes 1, which shows
        // rounding happens before the range check.
        const std::vector<Accepted> accepted = {
            {std::to_string(k.lo), k.lo},
            {std::to_string(k.hi), k.hi},
            {std::to_string(k.lo) + ".5", k.lo + 1},
            {std::to_string(k.hi) + ".4", k.hi},
            {std::to_string(k.lo - 1) + ".5", k.lo},
            {std::to_string(k.hi) + "e0", k.hi},
        };
        for (const Accepted& a : accepted) {
            SCOPED_TRACE(a.value);
            Outcome out = parse(doc(a.value));
            ASSERT_TRUE(out.config.has_value()) << (out.errors.empty() ? "" : out.errors[0]);
            // The value lands in its own field and nowhere else.
            Config expected = parsedDefaults();
            // Every accepted value is at least lo, and every lo is at least 1, so the cast to
            // unsigned keeps the value unchanged.
            k.set(expected, static_cast<std::uint64_t>(a.expected));
            EXPECT_EQ(*out.config, expected);
        }
        // The rejects are one step below and above the bounds, hi.5 (which rounds to hi+1), a
        // quoted number, a boolean, null, an array and -1. Each must give exactly the bounds
        // message and no record.
        for (const std::string& bad : {std::to_string(k.lo - 1), std::to_string(k.hi + 1), std::to_string(k.hi) + ".5",
                                       std::string("\"") + std::to_string(k.lo) + "\"", std::string("true"),
                                       std::string("null"), std::string("[1]"), std::string("-1")}) {
            SCOPED_TRACE(bad);
            Outcome out = parse(doc(bad));
            EXPECT_FALSE(out.config.has_value());
            EXPECT_EQ(out.errors, Strings{message});
        }
    }
}

// Every boolean and string setting. Catches a value stored in the wrong field and a wrong
// kind accepted or reported under the wrong name.
struct TypedKey {
    const char* section;
    const char* key;
    const char* goodValue;  // differs from the default
    const char* badValue;
    const char* message;
    // Takes the parsed defaults, not defaultConfig, so the URL fields filled in by parsing already
    // match.
    std::function<void(Config&)> apply;  // what goodValue does to the parsed defaults
};

// A good value must change only its own field and add no warning. A value of the wrong JSON kind
// must give exactly the key's type message. collection.enabled maps to collectionEnabled, separate
// from collector.enabled.
TEST(ParseConfig, BooleanAndStringSettings) {
    // The caFile value is escaped twice: the C++ literal yields JSON text with doubled
    // backslashes, which the JSON parser turns into the single backslashes written in the expected
    // C++ string.
    const std::vector<TypedKey> keys = {
        {"collector", "id", "\"a.b:c_d-1\"", "1", "collector.id must be a string",
         [](Config& c) { c.id = "a.b:c_d-1"; }},
        {"collector", "name", "\"Zo\xc3\xab's PC\"", "false", "collector.name must be a string",
         [](Config& c) { c.name = "Zo\xc3\xab's PC"; }},
        {"collector", "enabled", "false", "0", "collector.enabled must be true or false",
         [](Config& c) { c.enabled = false; }},
        {"server", "url", "\"https://agg.example:8443/api/v1/\"", "[]", "server.url must be a string",
         [](Config& c) {
             // The URL is split on parsing: host and port come from the authority, and the
             // trailing slash is dropped from the path. https keeps its default true.
             c.url = "https://agg.example:8443/api/v1/";
             c.host = "agg.example";
             c.port = 8443;
             c.path = "/api/v1";
         }},
        {"server", "caFile", "\"C:\\\\certs\\\\ca.pem\"", "{}", "server.caFile must be a string",
         [](Config& c) { c.caFile = "C:\\certs\\ca.pem"; }},
        {"server", "allowPlainHttpLoopback", "true", "\"yes\"", "server.allowPlainHttpLoopback must be true or false",
         [](Config& c) { c.allowPlainHttpLoopback = true; }},
        {"server", "gzip", "false", "null", "server.gzip must be true or false", [](Config& c) { c.gzip = false; }},
        {"buffer", "spool", "false", "0", "buffer.spool must be true or false", [](Config& c) { c.spool = false; }},
        {"collection", "enabled", "false", "1", "collection.enabled must be true or false",
         [](Config& c) { c.collectionEnabled = false; }},
        {"collection", "lcu", "false", "1", "collection.lcu must be true or false", [](Config& c) { c.lcu = false; }},
        {"collection", "liveClient", "false", "1", "collection.liveClient must be true or false",
         [](Config& c) { c.liveClient = false; }},
        {"collection", "lcuWebSocket", "false", "1", "collection.lcuWebSocket must be true or false",
         [](Config& c) { c.lcuWebSocket = false; }},
        {"collection", "leagueInstallDir", "\"D:/Games/League\"", "1", "collection.leagueInstallDir must be a string",
         [](Config& c) { c.leagueInstallDir = "D:/Games/League"; }},
        {"collection", "riotRootCertFile", "\"riot.pem\"", "1", "collection.riotRootCertFile must be a string",
         [](Config& c) { c.riotRootCertFile = "riot.pem"; }},
        {"collection", "insecureLocalTls", "true", "1", "collection.insecureLocalTls must be true or false",
         [](Config& c) { c.insecureLocalTls = true; }},
        {"collection", "liveClientHost", "\"localhost\"", "1", "collection.liveClientHost must be a string",
         [](Config& c) { c.liveClientHost = "localhost"; }},
        {"collection", "captureDir", "\"/tmp/cap\"", "1", "collection.captureDir must be a string",
         [](Config& c) { c.captureDir = "/tmp/cap"; }},
        {"collection", "disabledEndpoints", "[\"/a\",7,\"/B\",null]", "\"/a\"",
         "collection.disabledEndpoints must be an array of strings",
         [](Config& c) {
             // Array elements that are not strings (the 7 and the null) become empty strings in
             // place rather than errors, so positions and the case of "/B" are kept. Only a
             // non-array value is rejected.
             c.disabledEndpoints = {"/a", "", "/B", ""};
         }},
    };
    for (const TypedKey& k : keys) {
        SCOPED_TRACE(std::string(k.section) + "." + k.key);
        auto doc = [&](const char* value) {
            return std::string("{\"") + k.section + "\":{\"" + k.key + "\":" + value + "}}";
        };
        Outcome good = parse(doc(k.goodValue));
        ASSERT_TRUE(good.config.has_value()) << (good.errors.empty() ? "" : good.errors[0]);
        Config expected = parsedDefaults();
        k.apply(expected);
        EXPECT_EQ(*good.config, expected);
        EXPECT_TRUE(good.warnings.empty());

        Outcome bad = parse(doc(k.badValue));
        EXPECT_FALSE(bad.config.has_value());
        EXPECT_EQ(bad.errors, Strings{k.message});
    }
}

// Each case below must parse without error; warnings are not checked here.
TEST(ParseConfig, EdgeCasesOfTheWholeRecord) {
    // Catches derived URL fields not filled, the flag ignored, an empty list not clearing, and
    // a valid id rejected.
    struct Case {
        const char* text;
        std::function<void(Config&)> apply;
    };
    // An empty url string gives the same record as no url at all, so it falls back to the built-in
    // server URL. An empty disabledEndpoints array also equals the defaults.
    const std::vector<Case> cases = {
        {R"({"server":{"url":"http://localhost:8080/","allowPlainHttpLoopback":true}})",
         [](Config& c) {
             // With the loopback flag, plain http is accepted: https becomes false and the
             // trailing slash reduces the path to empty.
             c.url = "http://localhost:8080/";
             c.allowPlainHttpLoopback = true;
             c.https = false;
             c.host = "localhost";
             c.port = 8080;
             c.path = "";
         }},
        {R"({"server":{"url":"http://[::1]:9000","allowPlainHttpLoopback":true}})",
         [](Config& c) {
             // The IPv6 host is stored without its brackets. path is not set, because the
             // parsed-default path is already empty.
             c.url = "http://[::1]:9000";
             c.allowPlainHttpLoopback = true;
             c.https = false;
             c.host = "::1";
             c.port = 9000;
         }},
        {R"({"server":{"url":"http://127.0.0.1","allowPlainHttpLoopback":true}})",
         [](Config& c) {
             // An http URL without a port gets port 80, not the https default of 443 carried by
             // the parsed defaults.
             c.url = "http://127.0.0.1";
             c.allowPlainHttpLoopback = true;
             c.https = false;
             c.host = "127.0.0.1";
             c.port = 80;
         }},
        {R"({"server":{"url":""}})", [](Config&) {}},
        {R"({"collection":{"disabledEndpoints":[]}})", [](Config&) {}},
        {R"({"buffer":{"maxBytes":4294967296}})", [](Config& c) { c.maxBytes = 4294967296; }},
        {R"({"collector":{"id":"a.b:c_d-1"}})", [](Config& c) { c.id = "a.b:c_d-1"; }},
        {R"({"extra":{"x":1},"collection":{"profile":[1]}})", [](Config&) {}},
    };
    // Each case edits a fresh copy of parsedDefaults, so one case's changes never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome out = parse(c.text);
        ASSERT_TRUE(out.config.has_value()) << (out.errors.empty() ? "" : out.errors[0]);
        Config expected = parsedDefaults();
        c.apply(expected);
        EXPECT_EQ(*out.config, expected);
    }
}

TEST(ParseConfig, CollectorIdRule) {
    // Catches a length limit off by one and bytes outside the allowed set slipping through
    // (including UTF-8 letters, which are not ASCII letters).
    const std::string idError = "collector.id must be 1-128 characters of A-Z a-z 0-9 _ . : -";
    struct Case {
        std::string id;
        bool ok;
    };
    // The boundary is 128 characters accepted and 129 rejected. The rejects also cover a space, a
    // slash, a backslash, non-ASCII bytes, '@' and an embedded NUL.
    const std::vector<Case> cases = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"a", true},
        {"AZaz09_.:-", true},
        {"a b", false},
        {"a/b", false},
        {"a\\\\b", false},
        {"caf\xc3\xa9", false},
        {"a@b", false},
        {"a\\u0000b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Outcome out = parse(R"({"collector":{"id":")" + c.id + "\"}}");
        EXPECT_EQ(out.config.has_value(), c.ok);
        EXPECT_EQ(out.errors, c.ok ? Strings{} : Strings{idError});
    }
}

TEST(ParseUrl, Accepted) {
    // Catches a default port per scheme, brackets kept on IPv6 hosts, trailing slashes kept,
    // and a port split at the wrong colon.
    struct Case {
        const char* text;
        ParsedUrl expected;
    };
    // Expected values are in ParsedUrl order {https, host, port, path}. Any number of trailing
    // slashes is stripped, leading zeros in the port are allowed, and the bracketed zone suffix
    // stays verbatim in the host. Text after "]" that is not a colon and port is ignored,
    // "a:b:8443" splits at the last colon, and host case is kept.
    const std::vector<Case> cases = {
        {"https://h", {true, "h", 443, ""}},
        {"http://h", {false, "h", 80, ""}},
        {"https://h/api/", {true, "h", 443, "/api"}},
        {"https://h/api///", {true, "h", 443, "/api"}},
        {"https://h///", {true, "h", 443, ""}},
        {"https://h/a/b", {true, "h", 443, "/a/b"}},
        {"https://h:1", {true, "h", 1, ""}},
        {"https://h:65535/x", {true, "h", 65535, "/x"}},
        {"https://h:00080", {true, "h", 80, ""}},
        {"http://localhost:8080/", {false, "localhost", 8080, ""}},
        {"http://[::1]:9000", {false, "::1", 9000, ""}},
        {"https://[fe80::1%25eth0]/p", {true, "fe80::1%25eth0", 443, "/p"}},
        {"https://[::1]", {true, "::1", 443, ""}},
        {"https://[::1]x:5", {true, "::1", 443, ""}},
        {"https://a:b:8443", {true, "a:b", 8443, ""}},
        {"https://H.Example.COM", {true, "H.Example.COM", 443, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<ParsedUrl> url = parseUrl(c.text);
        // On failure the rejection message is printed, so a wrongly rejected URL shows which rule
        // fired.
        ASSERT_TRUE(url.has_value()) << url.failure().message;
        EXPECT_EQ(*url, c.expected);
    }
}

TEST(ParseUrl, RejectedWithTheirMessage) {
    // Catches each rule's message, case-insensitive schemes, overflow past 65535 and the
    // order of the checks.
    struct Case {
        std::string text;
        const char* message;
    };
    // Scheme matching is case-sensitive and allows no leading space. '@' alone counts as
    // credentials. A port must be 1-65535 digits with no sign, space or trailing letters, and huge
    // values report "bad port" rather than wrapping. '?' or '#' anywhere, even with nothing after
    // it, counts as a query.
    const std::vector<Case> cases = {
        {"ftp://h", "URL must start with https:// or http://"},
        {"HTTPS://h", "URL must start with https:// or http://"},
        {"Http://h", "URL must start with https:// or http://"},
        {"https:/h", "URL must start with https:// or http://"},
        {"", "URL must start with https:// or http://"},
        {" https://h", "URL must start with https:// or http://"},
        {"https://", "URL has no host"},
        {"https:///path", "URL has no host"},
        {"http://:8080", "URL has no host"},
        {"https://[]", "URL has no host"},
        {"https://user@h", "credentials in URLs are not supported"},
        {"https://user:pw@h:1/x", "credentials in URLs are not supported"},
        {"https://[::1", "bad IPv6 literal"},
        {"https://[::1/x]", "bad IPv6 literal"},
        {"https://h:0", "bad port"},
        {"https://h:65536", "bad port"},
        {"https://h:99999999999999999999999", "bad port"},
        {"https://h:", "bad port"},
        {"https://h:-1", "bad port"},
        {"https://h:8a", "bad port"},
        {"https://h: 80", "bad port"},
        {"https://[::1]:", "bad port"},
        {"https://[::1]:0", "bad port"},
        {"https://h/x?y=1", "URL must not contain a query"},
        {"https://h/x#top", "URL must not contain a query"},
        {"https://h/?", "URL must not contain a query"},
        {"https://h?y=1", "URL must not contain a query"},
        {"https://h#f", "URL must not contain a query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<ParsedUrl> url = parseUrl(c.text);
        // Asserted first so failure() is only read from a rejected result.
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.failure().message, c.message);
    }
}

// With the default empty list every path is enabled. Once paths are listed, only an exact,
// case-sensitive match disables one: an uppercase variant, an added trailing slash, a prefix and
// the empty path all stay enabled.
TEST(EndpointEnabled, ExactCaseSensitiveMatch) {
    Config config = defaultConfig();
    EXPECT_TRUE(endpointEnabled(config, "/lol-gameflow/v1/gameflow-phase"));
    config.disabledEndpoints = {"/lol-gameflow/v1/gameflow-phase", "/liveclientdata/eventdata"};
    struct Case {
        const char* path;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"/lol-gameflow/v1/gameflow-phase", false},
        {"/liveclientdata/eventdata", false},
        {"/LOL-GAMEFLOW/v1/gameflow-phase", true},
        {"/lol-gameflow/v1/gameflow-phase/", true},
        {"/lol-gameflow/v1", true},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(endpointEnabled(config, c.path), c.enabled);
    }
}

class LoadConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // randomHex(6) gives each test its own folder name under the system temp directory. The
        // folder is only named here, not created.
        auto base = std::filesystem::temp_directory_path() / ("parlow-config-" + randomHex(6));
        std::u8string text = base.u8string();
        // Going through u8string makes folder_ hold UTF-8 bytes whatever the platform's narrow
        // encoding is, so non-ASCII child paths joined onto it stay consistent.
        folder_ = std::string(text.begin(), text.end());
    }
    void TearDown() override {
        std::error_code ignored;
        // Converts the UTF-8 text back the same way. The error_code overload of remove_all reports
        // failure instead of throwing, so cleanup cannot fail the test.
        std::filesystem::remove_all(std::filesystem::path(std::u8string(folder_.begin(), folder_.end())), ignored);
    }
    std::string folder_;
};

// A readable file is parsed exactly as parseConfig would parse its text, including unknown-section
// warnings. A parse error comes back verbatim.
TEST_F(LoadConfigFile, ReadsParsesOrNamesTheUnreadablePath) {
    std::string good = joinPath(folder_, "collector.json");
    ASSERT_TRUE(writeFileAtomically(good, R"({"collector":{"name":"den"},"other":1})"));
    Strings errors, warnings;
    auto config = loadConfigFile(good, errors, warnings);
    ASSERT_TRUE(config.has_value());
    Config expected = parsedDefaults();
    expected.name = "den";
    EXPECT_EQ(*config, expected);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(warnings, Strings{"unknown section other (ignored)"});

    std::string bad = joinPath(folder_, "bad.json");
    ASSERT_TRUE(writeFileAtomically(bad, R"({"buffer":{"maxAgeSeconds":"x"}})"));
    errors.clear();
    warnings.clear();
    EXPECT_FALSE(loadConfigFile(bad, errors, warnings).has_value());
    EXPECT_EQ(errors, Strings{"buffer.maxAgeSeconds must be an integer between 10 and 604800"});

    // A missing file, a file under a missing non-ASCII folder, and the folder itself (a directory)
    // all give the same read error naming the path exactly as passed, with no warnings and no
    // parse attempt messages.
    for (const std::string& missing :
         {joinPath(folder_, "missing.json"), joinPath(folder_, "n\xc3\xa9/x.json"), folder_}) {
        SCOPED_TRACE(missing);
        // Cleared on every pass because loadConfigFile appends, as parseConfig does, and each case
        // must show exactly one message.
        errors.clear();
        warnings.clear();
        EXPECT_FALSE(loadConfigFile(missing, errors, warnings).has_value());
        EXPECT_EQ(errors, Strings{"cannot read configuration file " + missing});
        EXPECT_TRUE(warnings.empty());
    }
}

}  // namespace
}  // namespace vornet

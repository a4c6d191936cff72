// The aggregator's reading of envelopes, gzip bodies, times and codes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "server/protocol.h"
#include "server/secrets.h"
#include "tests/server/server_test_support.h"

namespace vornet::server {
namespace {

using testing::envelope;
using testing::observation;

TEST(Envelope, KeepsEachObservationsBytesAndReadsItsFields) {
    std::vector<Observation> items = {
        observation(7), observation(8, "/lol-end-of-game/v1/eog-stats-block", "{\"gameId\":4242000001,\"x\":1.50}")};
    std::vector<DroppedRange> dropped = {{3, 2, 4, "buffer_full"}};
    std::string text = envelope("pc-1", "boot_1", items, dropped);
    std::string problem;
    std::optional<Envelope> env = parseEnvelope(text, problem);
    ASSERT_TRUE(env.has_value()) << problem;
    EXPECT_EQ(env->collectorId, "pc-1");
    EXPECT_EQ(env->bootId, "boot_1");
    EXPECT_EQ(env->name, "test pc");
    EXPECT_EQ(env->version, "0.3.0");
    ASSERT_EQ(env->observations.size(), 2u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string expected;
        appendObservationJson(expected, items[i]);
        EXPECT_EQ(env->observations[i].raw, expected);
        EXPECT_EQ(env->observations[i].problem, "");
        EXPECT_EQ(env->observations[i].sequence, items[i].sequence);
        EXPECT_EQ(env->observations[i].observedAtMs, items[i].observedAt);
    }
    EXPECT_FALSE(env->observations[0].gameId.has_value());
    EXPECT_EQ(env->observations[1].gameId, std::optional<std::string>("4242000001"));
    ASSERT_EQ(env->dropped.size(), 1u);
    EXPECT_EQ(env->dropped[0].fromSequence, 2u);
    EXPECT_EQ(env->dropped[0].toSequence, 4u);
    EXPECT_EQ(env->dropped[0].reason, "buffer_full");
}

TEST(Envelope, RawBytesSurviveBlanksAndEscapesAroundThem) {
    std::string o1 =
        R"({"observationId":"o1","sequence":1,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a]}","kind":"snapshot"},"status":200,"payload":{"s":"\"[{","n":1.0e3}})";
    std::string text =
        R"( { "protocolVersion" : 1 , "collectorId":"c","bootId":"b","batchId":"x","sentAt":"2026-01-01T00:00:00.000Z","collector":{"name":"","version":"1"},"firstSequence":1,"lastSequence":1,"observations" : [ )" +
        o1 + " ] } ";
    std::string problem;
    std::optional<Envelope> env = parseEnvelope(text, problem);
    ASSERT_TRUE(env.has_value()) << problem;
    ASSERT_EQ(env->observations.size(), 1u);
    EXPECT_EQ(env->observations[0].raw, o1);
}

// The collector's name is the user's own text, of any length: it is cut, never refused.
TEST(Envelope, ALongCollectorNameIsCutAtACharacter) {
    EnvelopeInput input;
    input.collectorId = "c";
    input.bootId = "b";
    input.batchId = "x";
    input.name = std::string(255, 'a') + "\xc3\xa9" + std::string(100, 'b');  // 'é' across the cut
    input.version = "0.3.0";
    std::string problem;
    std::optional<Envelope> env = parseEnvelope(buildEnvelope(input), problem);
    ASSERT_TRUE(env.has_value()) << problem;
    EXPECT_EQ(env->name, std::string(255, 'a'));
}

// Each text is not an envelope as the collector writes it: the whole batch is refused.
TEST(Envelope, RefusesWhatTheCollectorNeverWrites) {
    const std::string head =
        R"({"protocolVersion":1,"collectorId":"c","bootId":"b","batchId":"x","sentAt":"2026-01-01T00:00:00.000Z","collector":{"name":"n","version":"1"})";
    const std::string o1 =
        R"({"observationId":"o1","sequence":1,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a","kind":"snapshot"},"status":200,"payload":null})";
    const std::string o2 =
        R"({"observationId":"o2","sequence":2,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a","kind":"snapshot"},"status":200,"payload":null})";
    struct Case {
        const char* name;
        std::string text;
        const char* problemStart;
    };
    const Case cases[] = {
        {"not JSON", "{\"protocolVersion\":", "envelope is not valid JSON"},
        {"an array", "[]", "envelope is not a JSON object"},
        {"text after the object", head + R"(,"observations":[]} x)", "envelope is not valid JSON"},
        {"protocol 2",
         R"({"protocolVersion":2,"collectorId":"c","bootId":"b","batchId":"x","sentAt":"t","collector":{"name":"n","version":"1"},"observations":[]})",
         "protocolVersion must be 1"},
        {"no bootId",
         R"({"protocolVersion":1,"collectorId":"c","batchId":"x","sentAt":"t","collector":{"name":"n","version":"1"},"observations":[]})",
         "bootId must be"},
        {"no collector",
         R"({"protocolVersion":1,"collectorId":"c","bootId":"b","batchId":"x","sentAt":"t","observations":[]})",
         "collector must hold"},
        {"no observations", head + "}", "observations must be an array"},
        {"observations an object", head + R"(,"observations":{}})", "observations must be an array"},
        {"observation not an object", head + R"(,"firstSequence":1,"lastSequence":1,"observations":[1]})",
         "observations[0] is not an object"},
        {"observation broken", head + R"(,"observations":[{"a":}]})", "observations[0] is not valid JSON"},
        {"sequence 0",
         head + R"(,"firstSequence":0,"lastSequence":0,"observations":[{"observationId":"o0","sequence":0}]})",
         "observations[0].sequence"},
        {"sequence a fraction",
         head + R"(,"firstSequence":1,"lastSequence":1,"observations":[{"observationId":"o1","sequence":1.5}]})",
         "observations[0].sequence"},
        {"no observationId", head + R"(,"firstSequence":1,"lastSequence":1,"observations":[{"sequence":1}]})",
         "observations[0].observationId"},
        {"sequences repeat", head + R"(,"firstSequence":1,"lastSequence":1,"observations":[)" + o1 + "," + o1 + "]}",
         "observations[1].sequence is not increasing"},
        {"firstSequence wrong", head + R"(,"firstSequence":2,"lastSequence":2,"observations":[)" + o1 + "]}",
         "firstSequence does not match"},
        {"lastSequence missing", head + R"(,"firstSequence":1,"observations":[)" + o1 + "," + o2 + "]}",
         "lastSequence does not match"},
        {"first/last without observations", head + R"(,"firstSequence":1,"lastSequence":1,"observations":[]})",
         "firstSequence/lastSequence without"},
        {"drop range inconsistent",
         head + R"(,"dropped":[{"count":5,"fromSequence":1,"toSequence":2,"reason":"r"}],"observations":[]})",
         "dropped range is inconsistent"},
        {"drop range without reason",
         head + R"(,"dropped":[{"count":1,"fromSequence":1,"toSequence":1}],"observations":[]})",
         "dropped entries need"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(parseEnvelope(c.text, problem).has_value()) << c.name;
        EXPECT_EQ(problem.rfind(c.problemStart, 0), 0u) << c.name << ": " << problem;
    }
}

// A single observation with a bad field is named in `problem`; the batch stays readable.
TEST(Envelope, AFaultyObservationIsMarkedAlone) {
    const std::string head =
        R"({"protocolVersion":1,"collectorId":"c","bootId":"b","batchId":"x","sentAt":"2026-01-01T00:00:00.000Z","collector":{"name":"n","version":"1"},"firstSequence":1,"lastSequence":2,"observations":[)";
    const std::string good =
        R"({"observationId":"o2","sequence":2,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a","kind":"snapshot"},"status":200,"payload":1})";
    struct Case {
        const char* name;
        std::string first;
        const char* problem;
    };
    const Case cases[] = {
        {"no payload",
         R"({"observationId":"o1","sequence":1,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a","kind":"snapshot"},"status":200})",
         "payload missing"},
        {"bad time",
         R"({"observationId":"o1","sequence":1,"observedAt":"yesterday","source":{"api":"lcu","endpoint":"/a","kind":"snapshot"},"status":200,"payload":1})",
         "observedAt is not an ISO-8601 time"},
        {"bad kind",
         R"({"observationId":"o1","sequence":1,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a","kind":"x"},"status":200,"payload":1})",
         "source.kind must be snapshot or notification"},
        {"status text",
         R"({"observationId":"o1","sequence":1,"observedAt":"2026-01-01T00:00:00.000Z","source":{"api":"lcu","endpoint":"/a","kind":"snapshot"},"status":"200","payload":1})",
         "status must be a number from 0 to 999"},
    };
    for (const Case& c : cases) {
        std::string problem;
        std::optional<Envelope> env = parseEnvelope(head + c.first + "," + good + "]}", problem);
        ASSERT_TRUE(env.has_value()) << c.name << ": " << problem;
        ASSERT_EQ(env->observations.size(), 2u);
        EXPECT_EQ(env->observations[0].problem, c.problem) << c.name;
        EXPECT_EQ(env->observations[1].problem, "") << c.name;
    }
}

TEST(Gunzip, DecodesWithinTheLimitAndRefusesBeyondOrBroken) {
    std::string data(100000, 'a');
    std::string packed = gzipCompress(data, 6);
    std::string out;
    EXPECT_EQ(gunzipLimited(packed, data.size(), out), GunzipResult::Ok);
    EXPECT_EQ(out, data);
    EXPECT_EQ(gunzipLimited(packed, data.size() - 1, out), GunzipResult::TooLarge);
    EXPECT_EQ(gunzipLimited(packed.substr(0, packed.size() - 5), data.size(), out), GunzipResult::Invalid);
    EXPECT_EQ(gunzipLimited(packed + "x", data.size(), out), GunzipResult::Invalid);
    EXPECT_EQ(gunzipLimited("not gzip", 100, out), GunzipResult::Invalid);
    EXPECT_EQ(gunzipLimited(gzipCompress("", 6), 100, out), GunzipResult::Ok);
    EXPECT_EQ(out, "");
}

TEST(IsoTime, ReadsTheFormsOperatorsTypeAndTheCollectorWrites) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"1970-01-01", 0},
        {"2026-01-01T00:00:00.000Z", 1767225600000},
        {"2026-01-01T00:00:01.5Z", 1767225601500},
        {"2026-01-01T01:00+01:00", 1767225600000},
        {"2025-12-31T23:00:00-01:00", 1767225600000},
        {"2024-02-29T12:00:00Z", 1709208000000},
        {"2026-01-01T00:00:00", std::nullopt},  // no zone
        {"2026-13-01", std::nullopt},
        {"2026-01-01T25:00:00Z", std::nullopt},
        {"2026-01-01Tx", std::nullopt},
        {"20260101", std::nullopt},
        {"2026-01-01T00:00:00Zjunk", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseIsoTime(c.text), c.ms) << c.text;
    EXPECT_EQ(parseIsoTime(formatIsoUtc(1767225601234)), std::optional<std::int64_t>(1767225601234));
}

TEST(Codes, InviteCodesHaveTheirFormAndDoNotRepeat) {
    const std::regex form(
        "^[23456789ABCDEFGHJKMNPQRSTWXYZ]{4}-[23456789ABCDEFGHJKMNPQRSTWXYZ]{4}-"
        "[23456789ABCDEFGHJKMNPQRSTWXYZ]{4}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::optional<std::string> code = newInviteCode();
        ASSERT_TRUE(code.has_value());
        EXPECT_TRUE(std::regex_match(*code, form)) << *code;
        seen.insert(*code);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(normalizeInviteCode("  abcd-efgh-jkmn\t"), "ABCD-EFGH-JKMN");
}

TEST(Codes, TokensAreLongRandomAndHashedWithSha256) {
    std::optional<std::string> a = newToken(), b = newToken();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 43u);  // 32 bytes, base64url without padding
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Codes, CollectorIdsKeptOnlyWhenPlain) {
    EXPECT_TRUE(isValidCollectorId("e2e-pc"));
    EXPECT_TRUE(isValidCollectorId("PC:1.a_b"));
    EXPECT_FALSE(isValidCollectorId(""));
    EXPECT_FALSE(isValidCollectorId(std::string(65, 'a')));
    EXPECT_FALSE(isValidCollectorId("a b"));
    EXPECT_FALSE(isValidCollectorId("a/b"));
}

}  // namespace
}  // namespace vornet::server

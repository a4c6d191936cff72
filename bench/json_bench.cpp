// parse -> redact -> write over captured game-client answers, with nlohmann/json, RapidJSON
// and simdjson (DOM and On Demand) doing the same work (parse, drop sensitive members at every
// depth, compact write) in the same run; then the time ratios per answer, and the heap a parsed
// document holds per byte of its text. Run: build/native/bench/json_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "heap_count.h"
#include "json_simdjson_peer.h"
#include "pipeline/observation.h"

namespace {

const char* const kFixtures[] = {
    "lol-champ-select-session.json",   "lol-end-of-game-eog-stats-block.json", "lol-gameflow-session.json",
    "liveclientdata-allgamedata.json", "liveclientdata-playerlist.json",       "lol-lobby-v2-lobby.json",
};

std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(PARLOW_TESTDATA) + "/fixtures/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void ours(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        vornet::Observation o;
        vornet::setPayloadFromBody(o, body);
        benchmark::DoNotOptimize(o.payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void redactNlohmann(nlohmann::json& j) {
    if (j.is_array()) {
        for (auto& e : j) redactNlohmann(e);
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end();) {
            if (vornet::isSensitiveKey(it.key())) {
                it = j.erase(it);
            } else {
                redactNlohmann(it.value());
                ++it;
            }
        }
    }
}

void withNlohmann(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(body);
        redactNlohmann(j);
        std::string out = j.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void redactRapid(rapidjson::Value& v) {
    if (v.IsArray()) {
        for (auto& e : v.GetArray()) redactRapid(e);
    } else if (v.IsObject()) {
        for (auto it = v.MemberBegin(); it != v.MemberEnd();) {
            if (vornet::isSensitiveKey(std::string_view(it->name.GetString(), it->name.GetStringLength()))) {
                it = v.EraseMember(it);  // keeps member order, like ours
            } else {
                redactRapid(it->value);
                ++it;
            }
        }
    }
}

void withRapidJson(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(body.data(), body.size());
        redactRapid(d);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void withSimdjsonDom(benchmark::State& state, const std::string& body) {
    static bench::SimdjsonDomPeer peer;
    for (auto _ : state) {
        std::string out;
        if (!peer.copy(body, out)) state.SkipWithError(out.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The padding copy is part of the work: the collector receives a plain string too.
void withSimdjsonOnDemand(benchmark::State& state, const std::string& body) {
    static bench::SimdjsonOnDemandPeer peer;
    for (auto _ : state) {
        std::string out;
        if (!peer.copy(body, out)) state.SkipWithError(out.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same with the padded text made before the clock starts: the peer's most favourable case.
void withSimdjsonOnDemandPrepadded(benchmark::State& state, const std::string& body) {
    static bench::SimdjsonOnDemandPeer peer;
    const bench::PaddedText padded(body);
    for (auto _ : state) {
        std::string out;
        if (!peer.copy(padded, out)) state.SkipWithError(out.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const char* const kPeers[] = {"ours",         "nlohmann",          "rapidjson",
                              "simdjson-dom", "simdjson-ondemand", "simdjson-ondemand-prepadded"};
const char* const kSimdjsonPeers[] = {"simdjson-dom", "simdjson-ondemand", "simdjson-ondemand-prepadded"};

std::vector<std::string>& bodies() {
    static std::vector<std::string> all = [] {
        std::vector<std::string> read;
        for (const char* name : kFixtures) read.push_back(readFixture(name));
        return read;
    }();
    return all;
}

std::string label(std::size_t i) {
    return std::string(kFixtures[i]) + "/" + std::to_string(bodies()[i].size()) + "B";
}

void registerBenchmarks() {
    for (std::size_t i = 0; i < std::size(kFixtures); ++i) {
        const std::string& body = bodies()[i];
        const std::string l = label(i);
        benchmark::RegisterBenchmark(("ours/" + l).c_str(), ours, body);
        benchmark::RegisterBenchmark(("nlohmann/" + l).c_str(), withNlohmann, body);
        benchmark::RegisterBenchmark(("rapidjson/" + l).c_str(), withRapidJson, body);
        benchmark::RegisterBenchmark(("simdjson-dom/" + l).c_str(), withSimdjsonDom, body);
        benchmark::RegisterBenchmark(("simdjson-ondemand/" + l).c_str(), withSimdjsonOnDemand, body);
        benchmark::RegisterBenchmark(("simdjson-ondemand-prepadded/" + l).c_str(), withSimdjsonOnDemandPrepadded, body);
    }
}

// ---- the peers give the same text ----

// Every number token outside strings rewritten as the shortest text of its double: what the
// DOM peer gives for a number, since simdjson's DOM keeps values, not number text.
std::string normaliseNumbers(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < json.size()) {
                out.push_back(json[++i]);
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') inString = true;
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            continue;
        }
        std::size_t end = i;
        while (end < json.size() && std::string_view("+-.eE0123456789").find(json[end]) != std::string_view::npos) {
            ++end;
        }
        double value = 0;
        std::from_chars(json.data() + i, json.data() + end, value);
        char text[32];
        out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
        i = end - 1;
    }
    return out;
}

std::size_t firstDifference(std::string_view a, std::string_view b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(ia - a.begin());
}

bool refuse(const std::string& what, const std::string& fixture, std::string_view ours, std::string_view theirs) {
    const std::size_t at = firstDifference(ours, theirs);
    const std::size_t from = at < 40 ? 0 : at - 40;
    std::fprintf(stderr, "json_bench: %s differs from ours on %s at byte %zu\n  ours:   ...%.*s\n  theirs: ...%.*s\n",
                 what.c_str(), fixture.c_str(), at, static_cast<int>(std::min<std::size_t>(80, ours.size() - from)),
                 ours.data() + from,
                 static_cast<int>(std::min<std::size_t>(80, theirs.size() > from ? theirs.size() - from : 0)),
                 theirs.data() + std::min(from, theirs.size()));
    return false;
}

// On Demand must give our text byte for byte. The DOM peer must too, except for number text
// (checked after normalising numbers on both sides, and said when it was needed).
// The answers hold no escape at all: this text has the escapes, a left-out member with one in
// its key, and numbers written the long way.
const char kEscapes[] =
    R"({"a\"b": "x\\y\n\u0001\u00e9\/\ud83d\ude00\t", "pass\u0077ord": "s", "tok\u0065n": {"x": [1]},)"
    R"( "n": [-0.5e10, 1E+2, 0.0, 12345678901234567], "k\u0000": [true, false, null, {}, []]})";

bool peersAgree() {
    bench::SimdjsonDomPeer dom;
    bench::SimdjsonOnDemandPeer onDemand;
    for (std::size_t i = 0; i <= std::size(kFixtures); ++i) {
        const std::string body = i < std::size(kFixtures) ? bodies()[i] : std::string(kEscapes);
        const char* name = i < std::size(kFixtures) ? kFixtures[i] : "a text with escapes";
        vornet::Observation o;
        vornet::setPayloadFromBody(o, body);
        if (!o.error.empty()) {
            std::fprintf(stderr, "json_bench: ours refuses %s: %s\n", name, o.error.c_str());
            return false;
        }
        std::string theirs;
        if (!onDemand.copy(body, theirs))
            return refuse("simdjson On Demand (refused: " + theirs + ")", name, o.payload, "");
        if (theirs != o.payload) return refuse("simdjson On Demand", name, o.payload, theirs);
        if (!onDemand.copy(bench::PaddedText(body), theirs))
            return refuse("simdjson On Demand, padded", name, o.payload, theirs);
        if (theirs != o.payload) return refuse("simdjson On Demand, padded", name, o.payload, theirs);
        if (!dom.copy(body, theirs)) return refuse("simdjson DOM (refused: " + theirs + ")", name, o.payload, "");
        if (theirs != o.payload) {
            const std::string a = normaliseNumbers(o.payload);
            const std::string b = normaliseNumbers(theirs);
            if (a != b) return refuse("simdjson DOM (numbers normalised)", name, a, b);
            std::printf(
                "simdjson DOM on %s: the same text once number text is normalised (the DOM keeps a "
                "number's value, not its text)\n",
                name);
        }
    }
    std::printf("simdjson peers give our text byte for byte on every answer; simdjson runs %s\n",
                bench::simdjsonImplementations().c_str());
    return true;
}

// ---- ratios ----

// Passes every run on to the console and keeps each benchmark's CPU time per operation: the
// least of its repetitions when there are several, the one the other work on a shared machine
// disturbed least.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own console output does by default.
    RatioReporter() : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            seconds_[run.benchmark_name()].push_back(run.GetAdjustedCPUTime() /
                                                     benchmark::GetTimeUnitMultiplier(run.time_unit));
        }
    }

    // Seconds per operation, or 0 when the benchmark did not run.
    double seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : *std::min_element(it->second.begin(), it->second.end());
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

void printRatios(const RatioReporter& r) {
    std::printf(
        "\nRatios from this run (CPU time per operation, the least of the repetitions; below 1 means ours is "
        "faster):\n");
    std::printf("%-38s %9s %9s %9s %9s  %-28s %13s %13s\n", "payload", "ours us", "sj-dom", "sj-od", "sj-od-pad",
                "ours / fastest simdjson", "nlohmann/ours", "ours/RapidJSON");
    for (std::size_t i = 0; i < std::size(kFixtures); ++i) {
        const std::string l = label(i);
        const double ours = r.seconds("ours/" + l);
        if (ours == 0) continue;
        double fastest = 0;
        const char* fastestName = "";
        double sj[3];
        for (int k = 0; k < 3; ++k) {
            sj[k] = r.seconds(std::string(kSimdjsonPeers[k]) + "/" + l);
            if (sj[k] > 0 && (fastest == 0 || sj[k] < fastest)) {
                fastest = sj[k];
                fastestName = kSimdjsonPeers[k] + 9;
            }
        }
        char versus[64] = "-";
        if (fastest > 0) {
            std::snprintf(versus, sizeof versus, "%.2f (%s) %s", ours / fastest, fastestName,
                          ours / fastest <= 0.5 ? "goal <=0.5 met" : "goal <=0.5 NOT met");
        }
        const double nlohmann = r.seconds("nlohmann/" + l);
        const double rapid = r.seconds("rapidjson/" + l);
        std::printf("%-38s %9.2f %9.2f %9.2f %9.2f  %-28s %13.2f %13.2f\n", kFixtures[i], ours * 1e6, sj[0] * 1e6,
                    sj[1] * 1e6, sj[2] * 1e6, versus, nlohmann > 0 ? nlohmann / ours : 0.0,
                    rapid > 0 ? ours / rapid : 0.0);
    }
}

// ---- memory of a parsed document ----

struct Held {
    std::int64_t held;
    std::int64_t peak;
};

Held documentHeap(const std::string& text) {
    bench::HeapCount count;
    std::optional<vornet::JsonValue> document = vornet::parseJson(text);
    if (!document) {
        std::fprintf(stderr, "json_bench: parseJson refused a text of %zu bytes\n", text.size());
        std::exit(1);
    }
    benchmark::DoNotOptimize(&*document);
    return {count.held(), count.peak()};
}

// "[0,1,...,9,0,1,...]": a million one-digit numbers, two bytes of text each.
std::string millionSmallNumbers() {
    std::string text = "[";
    for (int i = 0; i < 1000000; ++i) {
        if (i != 0) text.push_back(',');
        text.push_back(static_cast<char>('0' + i % 10));
    }
    text.push_back(']');
    return text;
}

void printMemory() {
    std::printf(
        "\nHeap held by a parsed document (parseJson, counted through operator new/delete as "
        "malloc_usable_size gives it) per byte of its text:\n");
    std::printf("%-40s %10s %12s %10s %7s %11s\n", "text", "bytes", "held bytes", "held/text", "goal", "peak/text");
    auto row = [](const std::string& name, const std::string& text, double goal, const char* goalText) {
        const Held h = documentHeap(text);
        const double ratio = static_cast<double>(h.held) / static_cast<double>(text.size());
        std::printf("%-40s %10zu %12lld %10.2f %7s %11.2f %s\n", name.c_str(), text.size(),
                    static_cast<long long>(h.held), ratio, goalText,
                    static_cast<double>(h.peak) / static_cast<double>(text.size()), ratio <= goal ? "met" : "NOT met");
    };
    for (std::size_t i = 0; i < std::size(kFixtures); ++i) row(kFixtures[i], bodies()[i], 8, "<=8");
    row("a million one-digit numbers [0,1,..,9,0,..]", millionSmallNumbers(), 12, "<=12");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!peersAgree()) return 1;
    registerBenchmarks();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    printMemory();
    benchmark::Shutdown();
    return 0;
}

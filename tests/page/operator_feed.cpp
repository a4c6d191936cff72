// Feeds a running parlow-aggregator as one collector would, for the operator page's browser
// test: enrolls with an invite code, then uploads observations spread over the last minutes
// in envelopes written by the collector's own code, gzip-compressed, one batch per five
// minutes, and resends one batch. With --faults it also reports a dropped range, leaves two
// sequences out unreported (missing) and ends one game. Prints what it sent as JSON, so the
// test compares the page with what was sent:
//   operator_feed --port P --code CODE --id ID --name NAME --minutes N [--faults]
//   {"collectorId":...,"events":N,"eventsToday":N,"games":N,"dropped":N,"missing":N,"perMinute":{MINUTE_MS:N,...}}
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "pipeline/enroll.h"
#include "pipeline/envelope.h"
#include "pipeline/gzip.h"
#include "sim/common/loopback_client.h"

namespace {

using namespace vornet;

int fail(const std::string& message) {
    std::fprintf(stderr, "operator_feed: %s\n", message.c_str());
    return 1;
}

sim::FetchResult post(std::uint16_t port, const std::string& target, const std::string& body, sim::HeaderList headers) {
    sim::FetchRequest request;
    request.method = "POST";
    request.port = port;
    request.target = target;
    request.body = body;
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeoutMs = 20000;
    return sim::fetch(request);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    bool faults = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--faults") == 0) {
            faults = true;
        } else if (i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0) {
            args[argv[i] + 2] = argv[i + 1];
            ++i;
        } else {
            return fail(std::string("unexpected argument ") + argv[i]);
        }
    }
    for (const char* name : {"port", "code", "id", "name", "minutes"})
        if (!args.count(name)) return fail(std::string("--") + name + " is required");
    const auto port = static_cast<std::uint16_t>(std::stoi(args["port"]));
    const int minutes = std::stoi(args["minutes"]);

    sim::FetchResult enrolled = post(port, "/v1/enroll", enrollRequestBody(args["code"], args["id"]), {});
    std::optional<JsonValue> answer = parseJson(enrolled.body);
    if (enrolled.status != 201 || !answer) return fail("enroll answered " + std::to_string(enrolled.status));
    const std::string collectorId = answer->getString("collectorId", "");
    const std::string token = answer->getString("token", "");

    const std::int64_t now = nowUnixMs();
    const std::int64_t midnight = now - now % 86400000;
    std::uint64_t sequence = 0;
    std::uint64_t events = 0, eventsToday = 0, games = 0, dropped = 0, missing = 0;
    std::map<std::int64_t, std::uint64_t> perMinute;
    std::vector<std::string> bodies;
    // Minute m holds 2 + (m * 7) % 9 observations, so the chart's bars differ in height.
    for (int first = 0; first < minutes; first += 5) {
        std::vector<Observation> items;
        std::vector<DroppedRange> drops;
        for (int m = first; m < std::min(first + 5, minutes); ++m) {
            const std::int64_t minuteStart = (now / 60000 - (minutes - 1 - m)) * 60000;
            const int count = 2 + (m * 7) % 9;
            for (int k = 0; k < count; ++k) {
                Observation o;
                o.sequence = ++sequence;
                o.observationId = "o" + std::to_string(o.sequence);
                o.observedAt = std::min(now, minuteStart + 1000 + k * 1000);
                o.api = "lcu";
                o.endpoint = "/lol-gameflow/v1/gameflow-phase";
                o.status = 200;
                o.payload = "\"InProgress\"";
                items.push_back(o);
                ++events;
                eventsToday += o.observedAt >= midnight;
                ++perMinute[o.observedAt / 60000 * 60000];
            }
        }
        if (faults && first == 5) {
            // Three sequences the collector could not keep, reported; then two it lost
            // without knowing (missing).
            drops.push_back({3, sequence + 1, sequence + 3, "buffer_full"});
            sequence += 3 + 2;
            dropped += 3;
            missing += 2;
        }
        if (faults && first + 5 >= minutes) {
            Observation game;
            game.sequence = ++sequence;
            game.observationId = "o" + std::to_string(game.sequence);
            game.observedAt = now;
            game.api = "lcu";
            game.endpoint = "/lol-end-of-game/v1/eog-stats-block";
            game.status = 200;
            game.payload = "{\"gameId\":4242001,\"gameLength\":1712}";
            items.push_back(game);
            ++events;
            ++eventsToday;
            ++perMinute[now / 60000 * 60000];
            ++games;
        }
        EnvelopeInput input;
        input.collectorId = collectorId;
        input.bootId = "boot_" + collectorId;
        input.batchId = "batch_" + std::to_string(first);
        input.sentAt = now;
        input.name = args["name"];
        input.version = "0.9.2";
        input.observations = items;
        input.dropped = drops;
        bodies.push_back(gzipCompress(buildEnvelope(input), 6));
    }
    // The last batch goes twice: the second time it is all duplicates.
    if (!bodies.empty()) bodies.push_back(bodies.back());
    for (const std::string& body : bodies) {
        sim::FetchResult r = post(port, "/v1/ingest/observations", body,
                                  {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}});
        if (r.status != 200) return fail("ingest answered " + std::to_string(r.status) + ": " + r.body);
    }

    JsonValue out = JsonValue::object();
    out.set("collectorId", collectorId);
    out.set("events", events);
    out.set("eventsToday", eventsToday);
    out.set("games", games);
    out.set("dropped", dropped);
    out.set("missing", missing);
    JsonValue minutesOut = JsonValue::object();
    for (const auto& [minute, count] : perMinute) minutesOut.set(std::to_string(minute), count);
    out.set("perMinute", minutesOut);
    std::printf("%s\n", writeJson(out).c_str());
    return 0;
}

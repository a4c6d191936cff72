#include "tests/pipeline/gzip_cases.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "pipeline/envelope.h"

namespace vornet::testing {
namespace {

struct Capture {
    const char* api;
    const char* endpoint;
    const char* fixture;
};

// One envelope as the collector builds it: each answer cleaned and stored as the sources store
// it, with fixed ids and times so that the bytes never depend on the run.
std::string envelopeOf(const std::string& fixtures, const std::vector<Capture>& captures, std::uint64_t firstSequence) {
    std::vector<Observation> observations;
    for (const Capture& capture : captures) {
        Observation o;
        o.sequence = firstSequence + observations.size();
        o.observationId = "o" + std::to_string(o.sequence);
        o.observedAt = 1765600000000 + static_cast<std::int64_t>(o.sequence) * 1000;
        o.api = capture.api;
        o.endpoint = capture.endpoint;
        o.status = 200;
        setPayloadFromBody(o, readFileBytes(fixtures + capture.fixture));
        observations.push_back(std::move(o));
    }
    EnvelopeInput input;
    input.collectorId = "c_5b2f0d7e9a4c4e1f";
    input.bootId = "boot_0123456789abcdef";
    input.batchId = "batch_" + std::to_string(firstSequence);
    input.sentAt = 1765600090000;
    input.name = "golden";
    input.version = "0.0.0";
    input.observations = observations;
    return buildEnvelope(input);
}

}  // namespace

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<GzipCase> gzipCases(const std::string& fixtures) {
    const std::vector<Capture> lobby = {
        {"lcu", "/lol-summoner/v1/current-summoner", "lol-summoner-current-summoner.json"},
        {"lcu", "/lol-lobby/v2/lobby", "lol-lobby-v2-lobby.json"},
        {"lcu", "/lol-champ-select/v1/session", "lol-champ-select-session.json"},
        {"lcu", "/lol-gameflow/v1/session", "lol-gameflow-session.json"},
    };
    const std::vector<Capture> game = {
        {"liveclient", "/liveclientdata/allgamedata", "liveclientdata-allgamedata.json"},
        {"liveclient", "/liveclientdata/activeplayer", "liveclientdata-activeplayer.json"},
        {"liveclient", "/liveclientdata/playerlist", "liveclientdata-playerlist.json"},
        {"liveclient", "/liveclientdata/eventdata", "liveclientdata-eventdata.json"},
    };
    // A game's polls: the same answer again and again, what most batches in a game look like.
    const std::vector<Capture> polls(
        6, {"liveclient", "/liveclientdata/allgamedata", "liveclientdata-allgamedata_ranked_11.21.json"});
    const std::string gameEnvelope = envelopeOf(fixtures, game, 40);
    // Level 6 is the upload's; 1 and 9 take libdeflate's other match finders.
    return {
        {"lobby-6.gz", 6, envelopeOf(fixtures, lobby, 1)},
        {"game-6.gz", 6, gameEnvelope},
        {"game-1.gz", 1, gameEnvelope},
        {"game-9.gz", 9, gameEnvelope},
        {"polls-6.gz", 6, envelopeOf(fixtures, polls, 200)},
    };
}

}  // namespace vornet::testing

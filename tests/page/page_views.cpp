// Writes the view JSON of each status the page must show, one file per state, using the
// real view model: the browser tests feed these documents to the page, so the page is
// always tested against what the controller really posts.
//   page_views <output folder>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/demo_data.h"
#include "core/files.h"
#include "core/json.h"
#include "ui/view_model.h"

namespace vornet::app {
namespace {

// Unix time in milliseconds, the same unit as the nowUnixMs field that every sample fills with it.
constexpr std::int64_t kNow = 1765370000000;  // fixed, so the documents never change

// Shared starting point for every enrolled sample. Enrolled, window kind and clock are set first,
// then applyDemoData runs on that status, and each sample edits the returned copy afterwards. The
// three setup samples do not use it, so they stay unenrolled and never pass through applyDemoData.
AppStatus enrolledBase() {
    AppStatus s;
    s.enrolled = true;
    s.windowKind = "webview";
    s.nowUnixMs = kNow;
    applyDemoData(s);
    return s;
}

// One output document. The name becomes the file name (name plus ".json"), and make builds the
// status when main asks for it, once per sample.
struct Sample {
    const char* name;
    std::function<AppStatus()> make;
};

// The list order is the order in which main writes the files. A failed write stops main's loop, so
// the samples after it are then not written.
std::vector<Sample> samples() {
    return {
        {"setup",
         [] {
             AppStatus s;
             s.windowKind = "webview";
             s.nowUnixMs = kNow;
             return s;
         }},
        {"setup-busy",
         [] {
             AppStatus s;
             s.windowKind = "webview";
             s.nowUnixMs = kNow;
             s.enrolling = true;
             return s;
         }},
        {"setup-error",
         [] {
             AppStatus s;
             s.windowKind = "webview";
             s.nowUnixMs = kNow;
             s.connectError = "HTTP 404";
             return s;
         }},
        {"reconnect",
         [] {
             // The collector's counters and the controller's own connectError carry different HTTP
             // codes, so both sources of error reach the same document.
             AppStatus s = enrolledBase();
             s.startWithWindows = true;
             s.collector->authFailures = 2;
             s.collector->serverConnection = "auth_failed";
             s.collector->lastError = "HTTP 401";
             s.connectError = "HTTP 403";
             return s;
         }},
        {"sending",
         [] {
             AppStatus s = enrolledBase();
             s.startWithWindows = true;
             return s;
         }},
        {"paused",
         [] {
             AppStatus s = enrolledBase();
             s.paused = true;
             s.startWithWindows = true;
             // Only currentRate is zeroed here; the rate history stays as applyDemoData left it.
             s.stats.currentRate = 0;
             return s;
         }},
        {"offline",
         [] {
             AppStatus s = enrolledBase();
             s.collector->serverConnection = "failing";
             // 900 000 ms is 15 minutes before kNow.
             s.collector->lastSuccessUnixMs = kNow - 900000;
             s.collector->consecutiveFailures = 6;
             s.collector->lastError = "cannot reach host";
             s.collector->pendingObservations = 2431;
             s.collector->droppedObservations = 0;
             // Zero, small and large rates, and rates on both sides of a quarter of the
             // maximum (825), so every bar rule appears in one document.
             s.stats.rateHistory = {2900, 3100, 3300, 2800, 1000, 825, 826, 400, 50, 1, 0, 0, 0, 0, 0,
                                    0,    0,    0,    0,    0,    0,   0,   0,   0,  0, 0, 0, 0, 0, 0};
             s.stats.currentRate = 0;
             return s;
         }},
        {"rejected",
         [] {
             AppStatus s = enrolledBase();
             s.collector->consecutiveRejected = 3;
             s.collector->rejectedBatches = 3;
             s.collector->pendingObservations = 1;
             s.collector->droppedObservations = 2500;
             s.collector->lastError = "aggregator rejected a batch: HTTP 400";
             return s;
         }},
        {"waiting",
         [] {
             AppStatus s = enrolledBase();
             s.collector->leagueClient = "not_running";
             s.collector->gameflowPhase = "None";
             s.collector->liveGame = "unavailable";
             // fill clears every entry of the history, where the offline sample instead assigns
             // each value.
             s.stats.rateHistory.fill(0);
             s.stats.currentRate = 0;
             return s;
         }},
        {"starting",
         [] {
             AppStatus s = enrolledBase();
             // Started 3000 ms before kNow, with no success yet and a default StatsSnapshot, so
             // neither the history nor the current rate comes from the demo data.
             s.startedUnixMs = kNow - 3000;
             s.collector->serverConnection = "not_yet_connected";
             s.collector->lastSuccessUnixMs = 0;
             s.stats = StatsSnapshot{};
             return s;
         }},
    };
}

}  // namespace
}  // namespace vornet::app

// Exit codes: 2 for a wrong argument count, 1 at the first file that cannot be written, and 0 once
// every sample is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_views <output folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    for (const auto& sample : vornet::app::samples()) {
        const vornet::app::AppStatus status = sample.make();
        // The view is classified from the status first and then passed to viewJson together with
        // that same status.
        const vornet::app::StatusView view = vornet::app::classifyStatus(status);
        // For folder "out" and sample "setup-busy" this gives "out/setup-busy.json". The folder is
        // used as given, without checking for a trailing separator.
        const std::string path = folder + "/" + sample.name + ".json";
        // Each document ends with a newline after the JSON text.
        if (!vornet::writeFileAtomically(path, vornet::writeJson(vornet::app::viewJson(status, view)) + "\n")) {
            std::fprintf(stderr, "page_views: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

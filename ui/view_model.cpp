/*
 * Derives every text the status window shows from one AppStatus. classifyStatus picks the state,
 * tone, headline, explanatory line, detail rows and tray tip. viewJson packs that view, the
 * counters and the chart data into the object the page reads, and supportText writes the
 * plain-text details meant for support. A missing collector reads as a default CollectorStatus, so
 * each function also works before the collector exists. In classifyStatus the order of the checks
 * decides which condition wins when several hold at once.
 */
#include "ui/view_model.h"

#include <cmath>
#include <cstdio>

namespace vornet::app {
namespace {

const char* const kDot = " \xC2\xB7 ";  // " · "

// What the views read while no collector exists: nothing reported yet.
const CollectorStatus kNoCollector{};

// Returns a reference to the static default when no collector is attached, so callers read fields
// without a null check.
const CollectorStatus& snapshotOf(const AppStatus& status) {
    return status.collector ? *status.collector : kNoCollector;
}

// No upload yet reads as 0.
std::int64_t lastSuccessOf(const CollectorStatus& snapshot) {
    return snapshot.lastSuccessUnixMs.value_or(0);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Half away from zero, as the chart values are specified.
std::int64_t roundHalfAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence: a split character would
// reach the tooltip as a replacement mark.
void cutToBytes(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    // The loop steps back over UTF-8 continuation bytes (10xxxxxx) until the cut falls on a lead
    // byte. For example, a three-byte character at bytes 118–120 with limit 120 sends end from 120
    // to 118, so the whole character is dropped and the text keeps 118 bytes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

std::string labelled(std::string_view label, std::string_view value) {
    char buffer[64];
    // %-13s pads the label with spaces to 13 columns so the values line up. "last problem" (12
    // characters) gets one space, and a label of 13 characters or more gets none.
    std::snprintf(buffer, sizeof buffer, "%-13s", std::string(label).c_str());
    std::string line = buffer;
    line.append(value);
    line.push_back('\n');
    return line;
}

// Produces, for example, "12,345 events, 3 games, 1.5 MB (4.2 MB before compression)" for the
// support text.
std::string countersLine(const StatsCounters& c) {
    return countText(c.events) + " events, " + countText(c.games) + " games, " + byteText(c.uploadedBytes) + " (" +
           byteText(c.rawBytes) + " before compression)";
}

// Only events, games and uploaded bytes reach the page; the size before compression appears only
// in supportText.
JsonValue countersView(const StatsCounters& c) {
    JsonValue o = JsonValue::object();
    o.set("events", countText(c.events));
    o.set("games", countText(c.games));
    o.set("uploaded", byteText(c.uploadedBytes));
    return o;
}

}  // namespace

// A comma goes before each digit whose count of remaining digits is a multiple of three. For
// 1234567 (seven digits), commas go before index 1 and index 4, giving "1,234,567".
std::string countText(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// Binary units: 1023 gives "1023 B", 1536 gives "1.5 KB", and 3 × 1048576 gives "3.0 MB".
// Gigabytes get two decimals.
std::string byteText(std::uint64_t n) {
    char buffer[32];
    if (n < 1024ULL) {
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(n));
    } else if (n < 1048576ULL) {
        std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(n) / 1024.0);
    } else if (n < 1073741824ULL) {
        std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(n) / 1048576.0);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(n) / 1073741824.0);
    }
    return buffer;
}

// Integer division truncates, so 59999 ms reads "59 s ago" and 3599999 ms reads "59 min ago". A
// negative difference, from a clock behind the last upload, reads "just now".
std::string agoText(std::int64_t ms) {
    if (ms < 5000) return "just now";
    if (ms < 60000) return std::to_string(ms / 1000) + " s ago";
    if (ms < 3600000) return std::to_string(ms / 60000) + " min ago";
    return std::to_string(ms / 3600000) + " h ago";
}

// Matching is by substring and in this order. An error mentioning a refused batch wins over
// everything, and one containing both "401" and "connect" reads as a key problem, not as no
// connection.
std::string lastProblemText(std::string_view error) {
    if (error.empty()) return "none";
    if (contains(error, "rejected a batch")) return "Updates refused by Parlow";
    if (contains(error, "401") || contains(error, "403")) return "This PC's key was not accepted";
    if (contains(error, "certificate") || contains(error, "TLS")) return "Secure connection problem";
    if (contains(error, "reach") || contains(error, "timeout") || contains(error, "timed out") ||
        contains(error, "connect") || contains(error, "resolve"))
        return "No connection";
    return "Upload problem";
}

// Any value other than 0 and 2, including out-of-range ones, maps to amber.
std::string toneName(int tone) {
    switch (tone) {
        case 0:
            return "green";
        case 2:
            return "red";
        default:
            return "amber";
    }
}

// The event count is appended before the cut, so on a long title the count is what gets shortened
// or dropped.
std::string trayTipText(std::string_view title, bool withEvents, std::uint64_t eventsToday) {
    std::string tip = std::string("Parlow") + kDot;
    tip.append(title);
    if (withEvents) tip += kDot + countText(eventsToday) + " events today";
    cutToBytes(tip, kTrayTipLimit);
    return tip;
}

// A connected client or an available live game both count as running, and a live game reads "In a
// game" whatever the phase says. A client state outside the listed ones is treated as an error
// with red tone.
LeagueLine leagueLine(const CollectorStatus& snapshot) {
    LeagueLine league;
    const std::string& client = snapshot.leagueClient;
    const std::string& phase = snapshot.gameflowPhase;
    const bool live = snapshot.liveGame == "available";
    if (client == "connected" || live) {
        league.running = true;
        league.tone = "green";
        if (live || phase == "InProgress" || phase == "GameStart" || phase == "Reconnect") {
            league.text = "In a game";
            league.inGame = true;
        } else if (phase == "ChampSelect") {
            league.text = "Champion select";
            league.champSelect = true;
        } else if (phase == "Lobby" || phase == "Matchmaking" || phase == "ReadyCheck") {
            league.text = "In the lobby";
        } else if (phase == "WaitingForStats" || phase == "PreEndOfGame" || phase == "EndOfGame") {
            league.text = "After the game";
        } else {
            league.text = "Open";
        }
        return league;
    }
    if (client == "not_running" || client == "unreachable") {
        league.text = "Not running";
        league.tone = "amber";
    } else if (client == "unknown") {
        league.text = "Looking for League\xE2\x80\xA6";
        league.tone = "amber";
    } else {
        league.text = "Can't connect";
        league.tone = "red";
        league.error = true;
    }
    return league;
}

// Not enrolled returns the setup view at once, with no rows. Two or more key refusals while not
// paused return the reconnect view, also without rows. Every other case gets exactly five rows:
// the service, the game client, waiting updates, last problem and version.
StatusView classifyStatus(const AppStatus& status) {
    StatusView view;
    if (!status.enrolled) {
        view.state = "setup";
        view.tone = 1;
        view.title = "Welcome to Parlow";
        view.line = "Enter the code from your invite to connect this PC.";
        view.trayTip = std::string("Parlow") + kDot + "Not connected yet";
        return view;
    }
    const CollectorStatus& snap = snapshotOf(status);
    const std::int64_t now = status.nowUnixMs;
    const std::string& serverConnection = snap.serverConnection;
    const std::int64_t lastSuccess = lastSuccessOf(snap);
    const std::uint32_t consecutiveFailures = snap.consecutiveFailures;
    const std::string& lastError = snap.lastError;
    const std::uint32_t authFailures = snap.authFailures;
    const std::uint32_t consecutiveRejected = snap.consecutiveRejected;
    // What waits on disk from earlier runs waits to be sent as much as this run's own.
    const std::uint64_t pending = snap.pendingObservations + snap.spooledObservations;
    const std::uint64_t dropped = snap.droppedObservations;

    // An upload counts as recent within 60 s: with now = 100000 and lastSuccess = 50000 the
    // difference is 50000, so it is recent.
    const bool recentSuccess = lastSuccess > 0 && now - lastSuccess < 60000;
    const bool connected = serverConnection == "connected" || recentSuccess;
    // justStarted holds only while nothing has uploaded yet and less than 20 s have passed since
    // start. During that time early failures show as retrying rather than as failing.
    const bool justStarted = lastSuccess == 0 && now - status.startedUnixMs < 20000;
    // Failing needs three consecutive failures with no live connection and no recent upload; one
    // or two failures only give "Retrying".
    const bool failing = !connected && consecutiveFailures >= 3 && !justStarted;
    // Exactly one key refusal is the "checking" state; two or more lead either to reconnect or,
    // while paused, to the red row below.
    const bool checking = authFailures == 1;

    // While paused, the reconnect view is held back, so the status view stays up with the "Key not
    // accepted" row.
    if (authFailures >= 2 && !status.paused) {
        view.state = "reconnect";
        view.tone = 2;
        view.title = "Connect this PC again";
        view.line = "This PC's key is no longer accepted. Enter a new code from your invite.";
        view.trayTip = std::string("Parlow") + kDot + "Needs a new code";
        return view;
    }

    const LeagueLine league = leagueLine(snap);

    StatusRow parlow{"Parlow", "", ""};
    if (authFailures >= 2) {
        parlow.value = "Key not accepted";
        parlow.tone = "red";
    } else if (checking) {
        parlow.value = "Checking this PC's key\xE2\x80\xA6";
        parlow.tone = "amber";
    } else if (consecutiveRejected >= 2) {
        parlow.value = "Refusing updates";
        parlow.tone = "red";
    } else if (serverConnection == "connected" && lastSuccess >= 1) {
        parlow.value = std::string("Connected") + kDot + agoText(now - lastSuccess);
        parlow.tone = "green";
    } else if (recentSuccess) {
        parlow.value = "Retrying";
        parlow.tone = "amber";
    } else if (failing) {
        parlow.value = "Can't connect";
        parlow.tone = "red";
    } else if (consecutiveFailures >= 1) {
        parlow.value = "Retrying";
        parlow.tone = "amber";
    } else {
        parlow.value = "Connecting\xE2\x80\xA6";
        parlow.tone = "amber";
    }
    view.rows.push_back(parlow);

    if (status.paused) {
        // While paused, the game client line ignores the collector's report and gets no tone.
        view.rows.push_back({"League", "Not watched while paused", ""});
    } else {
        view.rows.push_back({"League", league.text, league.tone});
    }

    StatusRow waiting{"Waiting to send", "", ""};
    if (pending == 0) {
        waiting.value = "nothing";
    } else {
        waiting.value = countText(pending) + (pending == 1 ? " update" : " updates");
    }
    // Lost observations are appended to the count and turn the row amber even when nothing is
    // waiting.
    if (dropped > 0) {
        waiting.value += kDot + countText(dropped) + " lost";
        waiting.tone = "amber";
    }
    view.rows.push_back(waiting);

    // The stored error shows only while something is wrong, so an old error from an earlier
    // failure disappears once uploads succeed again.
    const bool showProblem = consecutiveFailures >= 1 || !connected || consecutiveRejected >= 1 || checking;
    view.rows.push_back({"Last problem", lastProblemText(showProblem ? std::string_view(lastError) : ""), ""});
    view.rows.push_back({"Version", status.version, ""});

    // The headline checks run in priority order: paused, key check, refused updates, failing, no
    // upload yet, game client error, client open, client in a game, and otherwise waiting. For
    // example, a paused collector that is also failing still shows "Paused".
    if (status.paused) {
        view.state = "paused";
        view.tone = 1;
        view.title = "Paused";
        view.line = "Nothing is being recorded. Press Resume to continue.";
    } else if (checking) {
        view.state = "checking";
        view.tone = 1;
        view.title = "Checking this PC's key\xE2\x80\xA6";
        view.line = "Parlow didn't accept this PC's key. Trying again in a minute.";
    } else if (consecutiveRejected >= 2) {
        view.state = "rejected";
        view.tone = 2;
        view.title = "Parlow isn't accepting updates";
        view.line = "Updates from this PC are being refused. Copy the details and send them to support.";
    } else if (failing) {
        view.state = "offline";
        view.tone = 2;
        view.title = "Can't reach Parlow";
        view.line = "Updates wait on this PC while it's running and are sent once the connection is back.";
    } else if (lastSuccess == 0) {
        view.state = "starting";
        view.tone = 1;
        view.title = "Starting\xE2\x80\xA6";
        view.line = "Connecting to Parlow.";
    } else if (league.error) {
        view.state = "offline";
        view.tone = 2;
        view.title = "Can't read League";
        view.line = "Restart League. If this keeps happening, copy the details for support.";
    } else if (league.running && !league.inGame && !league.champSelect) {
        view.state = "connected";
        view.tone = 0;
        view.title = "Connected";
        view.line = "League is open. Your next game will be recorded.";
    } else if (league.running) {
        view.state = "sending";
        view.tone = 0;
        view.title = "Sending your games";
        view.line = std::string(league.inGame ? "Game in progress" : "Champion select") + kDot +
                    "everything is working.";
    } else {
        view.state = "waiting";
        view.tone = 1;
        view.title = "Ready";
        view.line = "Waiting for League to start. Nothing to do.";
    }

    // Today's event count joins the tray tip only in the two green states.
    view.trayTip = trayTipText(view.title, view.state == "connected" || view.state == "sending",
                               status.stats.today.events);
    return view;
}

// Paused, offline and rejected states override the measured rate. Otherwise below 50 B/s reads
// "idle", 800 reads "now 800 B/s", and 2048 reads "now 2.0 KB/s".
std::string rateText(std::string_view state, double currentRate) {
    if (state == "paused") return "paused";
    if (state == "offline" || state == "rejected") return "waiting to send";
    if (currentRate < 50.0) return "idle";
    char buffer[48];
    if (currentRate < 1024.0) {
        std::snprintf(buffer, sizeof buffer, "%.0f B/s", currentRate);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f KB/s", currentRate / 1024.0);
    }
    return std::string("now ") + buffer;
}

JsonValue viewJson(const AppStatus& status, const StatusView& view) {
    JsonValue o = JsonValue::object();
    // The page chooses its layout from "view", so both setup states map to "setup" and all other
    // states to "status".
    o.set("view", (view.state == "setup" || view.state == "reconnect") ? "setup" : "status");
    o.set("state", view.state);
    o.set("tone", toneName(view.tone));
    o.set("title", view.title);
    o.set("line", view.line);
    o.set("paused", status.paused);
    o.set("startWithWindows", status.startWithWindows);
    o.set("windowKind", status.windowKind);
    o.set("version", status.version);
    o.set("today", countersView(status.stats.today));
    o.set("total", countersView(status.stats.total));

    JsonValue chart = JsonValue::object();
    JsonValue bars = JsonValue::array();
    double max = 0.0;
    // Each bar is rounded on its own, and the maximum is taken from the unrounded values and
    // rounded once. An empty history gives no bars and a max of 0.
    for (double v : status.stats.rateHistory) {
        bars.push(roundHalfAway(v));
        if (v > max) max = v;
    }
    chart.set("bars", std::move(bars));
    chart.set("max", roundHalfAway(max));
    chart.set("rate", rateText(view.state, status.stats.currentRate));
    o.set("chart", std::move(chart));

    JsonValue details = JsonValue::array();
    for (const StatusRow& row : view.rows) {
        JsonValue r = JsonValue::object();
        r.set("label", row.label);
        r.set("value", row.value);
        r.set("tone", row.tone);
        details.push(std::move(r));
    }
    o.set("details", std::move(details));

    JsonValue connect = JsonValue::object();
    // busy and error drive the invite form: an enrollment in progress and the last enrollment
    // failure.
    connect.set("busy", status.enrolling);
    connect.set("error", status.connectError);
    o.set("connect", std::move(connect));
    return o;
}

// Before enrollment the device, game client, server, waiting and spooled lines are left out, and
// the last problem comes from the enrollment error instead of the collector's error.
std::string supportText(const AppStatus& status, const StatusView& view) {
    const CollectorStatus& snap = snapshotOf(status);
    std::string out = "Parlow collector details\n";
    out += labelled("version", status.version + " (window: " +
                                   (status.windowKind.empty() ? std::string("tray") : status.windowKind) + ")");
    out += labelled("state", view.state + (status.paused ? " (paused)" : ""));
    if (status.enrolled) {
        out += labelled("device", snap.collectorId + "  boot " + snap.bootId);
        out += labelled("league", snap.leagueClient + ", phase " +
                                      (snap.gameflowPhase.empty() ? std::string("none") : snap.gameflowPhase) +
                                      ", live " + snap.liveGame);
        const std::int64_t lastSuccess = lastSuccessOf(snap);
        std::string server = snap.serverConnection;
        // With no upload yet the server line says so instead of calling agoText with a difference
        // from time zero.
        if (lastSuccess < 1) {
            server += ", no upload yet";
        } else {
            server += ", last upload " + agoText(status.nowUnixMs - lastSuccess);
        }
        server += ", failures " + std::to_string(snap.consecutiveFailures);
        server += ", refused batches " + std::to_string(snap.rejectedBatches);
        server += ", key refusals " + std::to_string(snap.authFailures);
        out += labelled("server", server);
        out += labelled("waiting", countText(snap.pendingObservations) + " (" + countText(snap.droppedObservations) +
                                       " dropped), " + countText(snap.sentBatches) + " batches sent");
        const std::uint64_t spooled = snap.spooledObservations;
        const std::uint64_t spooledBoots = snap.spooledBoots;
        // The spooled line appears only when earlier runs left data; "run" is singular only for
        // exactly one earlier run.
        if (spooled > 0 || spooledBoots > 0)
            out += labelled("spooled", countText(spooled) + " from " + countText(spooledBoots) +
                                           (spooledBoots == 1 ? " earlier run" : " earlier runs"));
    }
    out += labelled("today", countersLine(status.stats.today));
    out += labelled("in total", countersLine(status.stats.total));
    const std::string& problem = status.enrolled ? snap.lastError : status.connectError;
    out += labelled("last problem", problem.empty() ? std::string("none") : problem);
    return out;
}

}  // namespace vornet::app

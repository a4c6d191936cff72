/*
 * Checks the view-model layer against fixed tables: the text helpers (counts, bytes, ages, problem
 * texts, tray tips, rates), the League line, the state and detail rows chosen by classifyStatus,
 * the JSON view built from them, and the support text. Snapshots start from the healthy() baseline
 * built with the support helpers. Each case then overrides members with setStatusMember and is
 * wrapped by enrolledStatus in an AppStatus pinned to kNow, so no case depends on the real clock.
 * Expected strings are compared exactly, and each failure message names the failing case.
 */
#include "ui/view_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/collector_status_members.h"

namespace vornet::app {
namespace {

// The separator and ellipsis are written as raw UTF-8 bytes. kEllipsis is three bytes long, and
// the tray-tip cut test below depends on that length.
const std::string kDot = " \xC2\xB7 ";
const std::string kEllipsis = "\xE2\x80\xA6";
// A fixed "now" in Unix milliseconds. Every timestamp below is written relative to it, so kNow -
// 10000 is an upload ten seconds old.
constexpr std::int64_t kNow = 1700000000000;

// Catches wrong grouping (leading comma, groups counted from the left) and u64 truncation.
TEST(TextFunctions, CountText) {
    struct Case {
        std::uint64_t n;
        const char* text;
    } cases[] = {{0, "0"},         {7, "7"},           {999, "999"},         {1000, "1,000"},
                 {12345, "12,345"}, {100000, "100,000"}, {1234567, "1,234,567"},
                 {18446744073709551615ULL, "18,446,744,073,709,551,615"}};
    // The last case is the largest u64 value. It comes out whole only if countText groups the full
    // 64-bit value without narrowing it.
    for (const Case& c : cases) EXPECT_EQ(countText(c.n), c.text) << c.n;
}

// Catches off-by-one thresholds between units and wrong precision per unit.
TEST(TextFunctions, ByteText) {
    struct Case {
        std::uint64_t n;
        const char* text;
    } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},       {1536, "1.5 KB"},
                 {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {2202009, "2.1 MB"},      {1073741823, "1024.0 MB"},
                 {1073741824, "1.00 GB"}, {5368709120ULL, "5.00 GB"}};
    // Units step by 1024. 1048575 bytes stays in KB and shows 1024.0 because the unit is chosen
    // before rounding. 2202009 bytes is about 2.09999 MB and shows 2.1, so the one decimal is
    // rounded, not cut. GB uses two decimals.
    for (const Case& c : cases) EXPECT_EQ(byteText(c.n), c.text) << c.n;
}

// Catches rounding instead of truncation and wrong thresholds (negative times included).
TEST(TextFunctions, AgoText) {
    struct Case {
        std::int64_t ms;
        const char* text;
    } cases[] = {{-5000, "just now"},  {0, "just now"},          {4999, "just now"},      {5000, "5 s ago"},
                 {59999, "59 s ago"},  {60000, "1 min ago"},     {150000, "2 min ago"},   {3599999, "59 min ago"},
                 {3600000, "1 h ago"}, {86400000, "24 h ago"}};
    // Anything under 5000 ms, negatives included, reads "just now". 150000 ms is 2.5 minutes and
    // shows "2 min", and 3599999 shows "59 min", so each unit is truncated. 86400000 still shows
    // in hours.
    for (const Case& c : cases) EXPECT_EQ(agoText(c.ms), c.text) << c.ms;
}

// Catches a wrong test order (the first matching rule wins) and case-insensitive matching.
TEST(TextFunctions, LastProblemText) {
    struct Case {
        const char* error;
        const char* text;
    } cases[] = {
        {"", "none"},
        {"aggregator rejected a batch: HTTP 401", "Updates refused by Parlow"},
        {"HTTP 401", "This PC's key was not accepted"},
        {"HTTP 403 certificate", "This PC's key was not accepted"},
        {"certificate not trusted: cannot connect", "Secure connection problem"},
        {"TLS handshake failed", "Secure connection problem"},
        {"tls handshake failed", "Upload problem"},
        {"cannot reach host", "No connection"},
        {"timeout", "No connection"},
        {"timed out", "No connection"},
        {"connect failed", "No connection"},
        {"cannot resolve name", "No connection"},
        {"HTTP 500", "Upload problem"},
    };
    // "aggregator rejected a batch: HTTP 401" maps to the refusal text although it contains HTTP
    // 401, so the rejection rule is tested first. "HTTP 403 certificate" hits the key rule before
    // the certificate rule. Lower-case "tls" falls through to the default "Upload problem", which
    // proves the matching is case-sensitive.
    for (const Case& c : cases) EXPECT_EQ(lastProblemText(c.error), c.text) << c.error;
}

// "Parlow" plus kDot takes 10 bytes, so 120 bytes leave 110 for the title and count.
TEST(TextFunctions, TrayTipIsCutAt120Bytes) {
    // When the boolean is true, the grouped event count is appended after a second separator.
    EXPECT_EQ(trayTipText("Sending your games", true, 12345),
              "Parlow" + kDot + "Sending your games" + kDot + "12,345 events today");
    std::string longTitle(200, 'x');
    std::string tip = trayTipText(longTitle, true, 5);
    EXPECT_EQ(tip.size(), kTrayTipLimit);
    // With a 200-byte title, the cut lands inside the title, so the count part never appears.
    EXPECT_EQ(tip, ("Parlow" + kDot + longTitle).substr(0, kTrayTipLimit));
    // When the boolean is false, the count part is left out even though 99 is given.
    EXPECT_EQ(trayTipText("Ready", false, 99), "Parlow" + kDot + "Ready");
    // A character that would straddle byte 120 is left out whole rather than split.
    std::string straddling = std::string(109, 'y') + kEllipsis + "tail";
    // 10 + 109 = 119 bytes. The ellipsis would take bytes 120 to 122, so it is dropped whole and
    // the tip ends at 119 bytes.
    EXPECT_EQ(trayTipText(straddling, false, 0), "Parlow" + kDot + std::string(109, 'y'));
    std::string fitting = std::string(107, 'y') + kEllipsis + "tail";
    // 10 + 107 = 117 bytes, so the ellipsis ends exactly at byte 120 and is kept.
    EXPECT_EQ(trayTipText(fitting, false, 0), "Parlow" + kDot + std::string(107, 'y') + kEllipsis);
}

// Catches a wrong rate threshold, format or state override.
TEST(TextFunctions, RateText) {
    struct Case {
        const char* state;
        double rate;
        const char* text;
    } cases[] = {{"paused", 5000, "paused"},       {"offline", 5000, "waiting to send"},
                 {"rejected", 0, "waiting to send"}, {"sending", 49.9, "idle"},
                 {"sending", 50.0, "now 50 B/s"},  {"connected", 1023.4, "now 1023 B/s"},
                 {"sending", 1536, "now 1.5 KB/s"}, {"sending", 3390, "now 3.3 KB/s"},
                 {"starting", 0, "idle"}};
    // "paused" and the offline or rejected states replace the rate text whatever the rate is.
    // Below 50 B/s the rate reads "idle". Bytes are whole, so 1023.4 shows as 1023. KB has one
    // decimal: 3390 / 1024 is about 3.31, shown as 3.3.
    for (const Case& c : cases) EXPECT_EQ(rateText(c.state, c.rate), c.text) << c.state << " " << c.rate;
}

using testing::setStatusMember;

// Lets a table list only the members it cares about. Members left out keep their CollectorStatus
// defaults, which the support-text test depends on.
CollectorStatus snapshotOf(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    return testing::statusWith(members);
}

// Catches wrong phase mapping, the live flag not overriding the phase, and wrong offline tones.
TEST(LeagueLineTest, Table) {
    struct Case {
        const char* client;
        // Setting the phase apart from the snapshot members lets a case leave gameflowPhase
        // untouched.
        const char* phase;  // nullptr: member absent
        const char* live;
        const char* text;
        const char* tone;
        bool running, inGame, champSelect, error;
    } cases[] = {
        {"connected", "InProgress", "unavailable", "In a game", "green", true, true, false, false},
        {"connected", "GameStart", "unknown", "In a game", "green", true, true, false, false},
        {"connected", "Reconnect", "unknown", "In a game", "green", true, true, false, false},
        {"connected", "Lobby", "available", "In a game", "green", true, true, false, false},
        {"unreachable", nullptr, "available", "In a game", "green", true, true, false, false},
        {"connected", "ChampSelect", "unknown", "Champion select", "green", true, false, true, false},
        {"connected", "Lobby", "unknown", "In the lobby", "green", true, false, false, false},
        {"connected", "Matchmaking", "unknown", "In the lobby", "green", true, false, false, false},
        {"connected", "ReadyCheck", "unknown", "In the lobby", "green", true, false, false, false},
        {"connected", "WaitingForStats", "unknown", "After the game", "green", true, false, false, false},
        {"connected", "PreEndOfGame", "unknown", "After the game", "green", true, false, false, false},
        {"connected", "EndOfGame", "unknown", "After the game", "green", true, false, false, false},
        {"connected", "None", "unknown", "Open", "green", true, false, false, false},
        {"connected", nullptr, "unknown", "Open", "green", true, false, false, false},
        {"not_running", "InProgress", "unknown", "Not running", "amber", false, false, false, false},
        {"unreachable", nullptr, "unavailable", "Not running", "amber", false, false, false, false},
        {"unknown", nullptr, "unknown", "Looking for League\xE2\x80\xA6", "amber", false, false, false, false},
        {"tls_not_configured", nullptr, "unknown", "Can't connect", "red", false, false, false, true},
    };
    // The live flag overrides the phase. "available" reads "In a game" even in the Lobby, or when
    // the client itself is "unreachable". An unreachable client with no live game counts as not
    // running.
    for (const Case& c : cases) {
        CollectorStatus s = snapshotOf({{"leagueClient", c.client}, {"liveGame", c.live}});
        // The phase is written straight to the field after the snapshot is built, and only when
        // the case names one.
        if (c.phase != nullptr) s.gameflowPhase = c.phase;
        LeagueLine l = leagueLine(s);
        EXPECT_EQ(l.text, c.text) << c.client << " " << (c.phase ? c.phase : "-");
        EXPECT_EQ(l.tone, c.tone) << c.client;
        EXPECT_EQ(l.running, c.running) << c.client;
        EXPECT_EQ(l.inGame, c.inGame) << c.client;
        EXPECT_EQ(l.champSelect, c.champSelect) << c.client;
        EXPECT_EQ(l.error, c.error) << c.client;
    }
    // A snapshot that reported nothing counts the client as unknown.
    EXPECT_EQ(leagueLine(CollectorStatus{}).text, "Looking for League" + kEllipsis);
}

// Enrolled and started an hour before kNow, so the just-started rules stay out of play unless a
// case moves startedUnixMs. The 12345 events today produce the "12,345 events today" tray suffix.
AppStatus enrolledStatus(std::optional<CollectorStatus> snapshot) {
    AppStatus s;
    s.enrolled = true;
    s.nowUnixMs = kNow;
    s.startedUnixMs = kNow - 3600000;
    s.collector = std::move(snapshot);
    s.stats.today.events = 12345;
    return s;
}

// A healthy snapshot: uploads 10 s ago, League in the lobby.
CollectorStatus healthy() {
    // With no changes this classifies as "connected", tone 0, with the "League is open" line (the
    // "league open" case). Every other case is a difference from it.
    return snapshotOf({{"serverConnection", "connected"},
                       {"lastSuccessUnixMs", kNow - 10000},
                       {"consecutiveFailures", 0},
                       {"leagueClient", "connected"},
                       {"gameflowPhase", "Lobby"},
                       {"liveGame", "unavailable"}});
}

// changes are applied over healthy(). A default JsonValue() writes a null member, and a null
// lastSuccessUnixMs means no upload yet. tone is the number that viewJson writes as a word: the
// setup state's 1 comes out "amber", and reconnect's 2 comes out "red".
struct ClassifyCase {
    const char* name;
    bool enrolled;
    bool paused;
    std::int64_t startedAgoMs;
    std::vector<std::pair<const char*, JsonValue>> changes;  // applied over healthy()
    const char* state;
    int tone;
    std::string title;
    std::string line;
    std::string trayTip;
};

// One row per state and per precedence rule: catches a reordered test, a missing condition
// (justStarted, recentSuccess) or wrong texts.
TEST(ClassifyStatus, EveryStateAndPrecedence) {
    // The rows pin the precedence. Not enrolled comes before paused, and paused before two key
    // refusals. Two refusals come before one; a count of 1.5 also counts as "checking". Checking
    // comes before rejected batches, and rejected before connection failures.
    const std::string p = "Parlow" + kDot;
    // Failures count as offline only from three in a row. Even then, a start 15 s ago is still
    // "starting" while 25 s ago is not. A success 59999 ms ago outweighs five failures, but a
    // success 120000 ms ago does not. A League TLS error is offline, an in-game or champion-select
    // phase is "sending", and a client that is not running is "waiting".
    const std::vector<ClassifyCase> cases = {
        {"not enrolled wins over everything", false, true, 3600000, {{"authFailures", 5}}, "setup", 1,
         "Welcome to Parlow", "Enter the code from your invite to connect this PC.", p + "Not connected yet"},
        {"two key refusals", true, false, 3600000, {{"authFailures", 2}, {"consecutiveRejected", 4}}, "reconnect", 2,
         "Connect this PC again", "This PC's key is no longer accepted. Enter a new code from your invite.",
         p + "Needs a new code"},
        {"paused beats key refusals", true, true, 3600000, {{"authFailures", 2}}, "paused", 1, "Paused",
         "Nothing is being recorded. Press Resume to continue.", p + "Paused"},
        {"checking beats rejected", true, false, 3600000, {{"authFailures", 1}, {"consecutiveRejected", 5}},
         "checking", 1, "Checking this PC's key" + kEllipsis,
         "Parlow didn't accept this PC's key. Trying again in a minute.", p + "Checking this PC's key" + kEllipsis},
        {"fractional auth count is checking", true, false, 3600000, {{"authFailures", 1.5}}, "checking", 1,
         "Checking this PC's key" + kEllipsis, "Parlow didn't accept this PC's key. Trying again in a minute.",
         p + "Checking this PC's key" + kEllipsis},
        {"rejected beats failing", true, false, 3600000,
         {{"consecutiveRejected", 2}, {"serverConnection", "failing"}, {"lastSuccessUnixMs", JsonValue()},
          {"consecutiveFailures", 9}},
         "rejected", 2, "Parlow isn't accepting updates",
         "Updates from this PC are being refused. Copy the details and send them to support.",
         p + "Parlow isn't accepting updates"},
        {"failing 25 s after start", true, false, 25000,
         {{"serverConnection", "failing"}, {"lastSuccessUnixMs", JsonValue()}, {"consecutiveFailures", 7}},
         "offline", 2, "Can't reach Parlow",
         "Updates wait on this PC while it's running and are sent once the connection is back.",
         p + "Can't reach Parlow"},
        {"failing after an old success", true, false, 3600000,
         {{"serverConnection", "retrying"}, {"lastSuccessUnixMs", kNow - 120000}, {"consecutiveFailures", 3}},
         "offline", 2, "Can't reach Parlow",
         "Updates wait on this PC while it's running and are sent once the connection is back.",
         p + "Can't reach Parlow"},
        {"failing 15 s after start is still starting", true, false, 15000,
         {{"serverConnection", "failing"}, {"lastSuccessUnixMs", JsonValue()}, {"consecutiveFailures", 7}},
         "starting", 1, "Starting" + kEllipsis, "Connecting to Parlow.", p + "Starting" + kEllipsis},
        {"two failures are not failing", true, false, 3600000,
         {{"serverConnection", "failing"}, {"lastSuccessUnixMs", JsonValue()}, {"consecutiveFailures", 2}},
         "starting", 1, "Starting" + kEllipsis, "Connecting to Parlow.", p + "Starting" + kEllipsis},
        {"recent success is connected despite failures", true, false, 3600000,
         {{"serverConnection", "retrying"}, {"lastSuccessUnixMs", kNow - 59999}, {"consecutiveFailures", 5}},
         "connected", 0, "Connected", "League is open. Your next game will be recorded.",
         p + "Connected" + kDot + "12,345 events today"},
        {"league error", true, false, 3600000, {{"leagueClient", "tls_not_configured"}}, "offline", 2,
         "Can't read League", "Restart League. If this keeps happening, copy the details for support.",
         p + "Can't read League"},
        {"league open", true, false, 3600000, {}, "connected", 0, "Connected",
         "League is open. Your next game will be recorded.", p + "Connected" + kDot + "12,345 events today"},
        {"in a game", true, false, 3600000, {{"gameflowPhase", "InProgress"}}, "sending", 0, "Sending your games",
         "Game in progress" + kDot + "everything is working.",
         p + "Sending your games" + kDot + "12,345 events today"},
        {"champion select", true, false, 3600000, {{"gameflowPhase", "ChampSelect"}}, "sending", 0,
         "Sending your games", "Champion select" + kDot + "everything is working.",
         p + "Sending your games" + kDot + "12,345 events today"},
        {"league not running", true, false, 3600000, {{"leagueClient", "not_running"}}, "waiting", 1, "Ready",
         "Waiting for League to start. Nothing to do.", p + "Ready"},
        {"no snapshot at all", true, false, 5000, {}, "starting", 1, "Starting" + kEllipsis,
         "Connecting to Parlow.", p + "Starting" + kEllipsis},
    };
    // Each case rebuilds the snapshot from healthy(), so the changes made by one case never leak
    // into the next.
    for (const ClassifyCase& c : cases) {
        std::optional<CollectorStatus> snap = healthy();
        for (const auto& [key, value] : c.changes) setStatusMember(*snap, key, value);
        // The empty-snapshot case is picked out by its name and reset to no snapshot at all, with
        // a start only 5 s ago.
        if (std::string(c.name) == "no snapshot at all") snap.reset();
        AppStatus s = enrolledStatus(snap);
        s.enrolled = c.enrolled;
        s.paused = c.paused;
        // The AppStatus fields are set after enrolledStatus, so they replace its
        // enrolled-and-one-hour-ago defaults.
        s.startedUnixMs = kNow - c.startedAgoMs;
        StatusView v = classifyStatus(s);
        EXPECT_EQ(v.state, c.state) << c.name;
        EXPECT_EQ(v.tone, c.tone) << c.name;
        EXPECT_EQ(v.title, c.title) << c.name;
        EXPECT_EQ(v.line, c.line) << c.name;
        EXPECT_EQ(v.trayTip, c.trayTip) << c.name;
        // Setup and reconnect views carry no detail rows. Every other state is expected to have
        // exactly five.
        const bool setupLike = v.state == "setup" || v.state == "reconnect";
        EXPECT_EQ(v.rows.size(), setupLike ? 0u : 5u) << c.name;
    }
}

// row indexes the five detail rows: 0 is Parlow, 1 League, 2 Waiting to send, 3 Last problem, 4
// Version.
struct RowCase {
    const char* name;
    bool paused;
    std::vector<std::pair<const char*, JsonValue>> changes;
    int row;
    const char* label;
    std::string value;
    const char* tone;
};

// Catches wrong branch order in the rows, wrong plural, the lost count and the conditions
// under which the last problem is shown.
TEST(ClassifyStatus, Rows) {
    // The Parlow row ignores pause, so two key refusals still read "Key not accepted". One failure
    // with no success is "Retrying", and three are "Can't connect". Spooled observations are added
    // to pending ones: 2 + 1200 gives "1,202 updates". Any dropped count appends "lost" and turns
    // the row amber. The last problem stays hidden while healthy and appears after a failure, a
    // rejection, a key refusal or an old success.
    const std::vector<RowCase> cases = {
        {"key refused while paused", true, {{"authFailures", 2}}, 0, "Parlow", "Key not accepted", "red"},
        {"checking", false, {{"authFailures", 1}, {"consecutiveRejected", 3}}, 0, "Parlow",
         "Checking this PC's key" + kEllipsis, "amber"},
        {"refusing", false, {{"consecutiveRejected", 2}}, 0, "Parlow", "Refusing updates", "red"},
        {"connected 90 s ago", false, {{"lastSuccessUnixMs", kNow - 90000}}, 0, "Parlow",
         "Connected" + kDot + "1 min ago", "green"},
        {"recent success while retrying", false,
         {{"serverConnection", "retrying"}, {"lastSuccessUnixMs", kNow - 30000}, {"consecutiveFailures", 4}}, 0,
         "Parlow", "Retrying", "amber"},
        {"failing", false,
         {{"serverConnection", "failing"}, {"lastSuccessUnixMs", JsonValue()}, {"consecutiveFailures", 3}}, 0,
         "Parlow", "Can't connect", "red"},
        {"one failure", false,
         {{"serverConnection", "failing"}, {"lastSuccessUnixMs", JsonValue()}, {"consecutiveFailures", 1}}, 0,
         "Parlow", "Retrying", "amber"},
        {"not yet connected", false, {{"serverConnection", "not_yet_connected"}, {"lastSuccessUnixMs", JsonValue()}},
         0, "Parlow", "Connecting" + kEllipsis, "amber"},
        {"league while paused", true, {{"gameflowPhase", "InProgress"}}, 1, "League", "Not watched while paused", ""},
        {"league", false, {{"gameflowPhase", "ChampSelect"}}, 1, "League", "Champion select", "green"},
        {"nothing waiting", false, {}, 2, "Waiting to send", "nothing", ""},
        {"one waiting", false, {{"pendingObservations", 1}}, 2, "Waiting to send", "1 update", ""},
        {"many waiting", false, {{"pendingObservations", 1500}}, 2, "Waiting to send", "1,500 updates", ""},
        {"lost", false, {{"pendingObservations", 1}, {"droppedObservations", 2500}}, 2, "Waiting to send",
         "1 update" + kDot + "2,500 lost", "amber"},
        {"lost, nothing waiting", false, {{"droppedObservations", 3}}, 2, "Waiting to send",
         "nothing" + kDot + "3 lost", "amber"},
        {"waiting from earlier runs too", false, {{"pendingObservations", 2}, {"spooledObservations", 1200}}, 2,
         "Waiting to send", "1,202 updates", ""},
        {"error hidden while healthy", false, {{"lastError", "timed out"}}, 3, "Last problem", "none", ""},
        {"error shown after a failure", false, {{"lastError", "timed out"}, {"consecutiveFailures", 1}}, 3,
         "Last problem", "No connection", ""},
        {"error shown when not connected", false,
         {{"lastError", "HTTP 403"}, {"serverConnection", "retrying"}, {"lastSuccessUnixMs", kNow - 600000}}, 3,
         "Last problem", "This PC's key was not accepted", ""},
        {"error shown after one rejection", false,
         {{"lastError", "aggregator rejected a batch"}, {"consecutiveRejected", 1}}, 3, "Last problem",
         "Updates refused by Parlow", ""},
        {"error shown while checking", false, {{"lastError", "x"}, {"authFailures", 1}}, 3, "Last problem",
         "Upload problem", ""},
        {"version", false, {}, 4, "Version", "0.3.0", ""},
    };
    for (const RowCase& c : cases) {
        CollectorStatus snap = healthy();
        for (const auto& [key, value] : c.changes) setStatusMember(snap, key, value);
        AppStatus s = enrolledStatus(snap);
        s.paused = c.paused;
        StatusView v = classifyStatus(s);
        // ASSERT rather than EXPECT, because a wrong size must end the test before rows[c.row] is
        // indexed.
        ASSERT_EQ(v.rows.size(), 5u) << c.name;
        EXPECT_EQ(v.rows[c.row].label, c.label) << c.name;
        EXPECT_EQ(v.rows[c.row].value, c.value) << c.name;
        EXPECT_EQ(v.rows[c.row].tone, c.tone) << c.name;
    }
}

// The chart is rounded: rate 2.5 becomes 3, 1.49 becomes 1 and 10.5 becomes 11. There are 30 bars
// and max is the highest bar. The setup view still carries stats and the chart. The connect object
// takes busy from enrolling and error from connectError, and windowKind is passed through as
// given.
TEST(ViewJson, SetupViewHasNoDetailsAndCarriesTheConnectState) {
    AppStatus s;
    s.enrolled = false;
    s.enrolling = true;
    s.connectError = "That code didn't work. Ask for a new one.";
    s.startWithWindows = true;
    s.windowKind = "native";
    s.stats.rateHistory[0] = 2.5;
    s.stats.rateHistory[1] = 1.49;
    s.stats.rateHistory[29] = 10.5;
    s.stats.currentRate = 0;
    StatusView v = classifyStatus(s);
    EXPECT_EQ(writeJson(viewJson(s, v)),
              "{\"view\":\"setup\",\"state\":\"setup\",\"tone\":\"amber\",\"title\":\"Welcome to Parlow\","
              "\"line\":\"Enter the code from your invite to connect this PC.\",\"paused\":false,"
              "\"startWithWindows\":true,\"windowKind\":\"native\",\"version\":\"0.3.0\","
              "\"today\":{\"events\":\"0\",\"games\":\"0\",\"uploaded\":\"0 B\"},"
              "\"total\":{\"events\":\"0\",\"games\":\"0\",\"uploaded\":\"0 B\"},"
              "\"chart\":{\"bars\":[3,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,11],\"max\":11,"
              "\"rate\":\"idle\"},\"details\":[],"
              "\"connect\":{\"busy\":true,\"error\":\"That code didn't work. Ask for a new one.\"}}");
}

// Reconnect uses the setup view but keeps its own state and red tone. The details array must still
// exist, just empty.
TEST(ViewJson, ReconnectIsASetupView) {
    AppStatus s = enrolledStatus(snapshotOf({{"authFailures", 2}}));
    JsonValue j = viewJson(s, classifyStatus(s));
    EXPECT_EQ(j.getString("view", ""), "setup");
    EXPECT_EQ(j.getString("state", ""), "reconnect");
    EXPECT_EQ(j.getString("tone", ""), "red");
    ASSERT_NE(j.find("details"), nullptr);
    EXPECT_TRUE(j.find("details")->asArray().empty());
}

// Not enrolled leaves out the device, league, server and waiting lines. A default windowKind
// prints as "tray". 1536 and 4096 bytes print as 1.5 KB and 4.0 KB, and 1073741824 as 1.00 GB.
TEST(SupportText, NotEnrolledLeavesOutTheDeviceLines) {
    AppStatus s;
    s.enrolled = false;
    s.collector = healthy();
    s.stats.today = {5, 1, 1536, 4096};
    s.stats.total = {1234567, 12, 1073741824, 5368709120ULL};
    EXPECT_EQ(supportText(s, classifyStatus(s)),
              "Parlow collector details\n"
              "version      0.3.0 (window: tray)\n"
              "state        setup\n"
              "today        5 events, 1 games, 1.5 KB (4.0 KB before compression)\n"
              "in total     1,234,567 events, 12 games, 1.00 GB (5.00 GB before compression)\n"
              "last problem none\n");
    // A connect error replaces "none" as the last problem. Pause shows only as a suffix on the
    // state, while the state itself stays setup.
    s.connectError = "Too many tries. Wait a minute, then try again.";
    s.windowKind = "webview";
    s.paused = true;
    std::string text = supportText(s, classifyStatus(s));
    EXPECT_NE(text.find("version      0.3.0 (window: webview)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("state        setup (paused)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("last problem Too many tries. Wait a minute, then try again.\n"), std::string::npos) << text;
}

// A null phase prints "none", and a missing client and live flag print "unknown". No
// lastSuccessUnixMs prints "no upload yet". One key refusal classifies as "checking".
TEST(SupportText, EnrolledShowsRawSnapshotValuesAndDefaults) {
    // Missing members take their defaults; the last problem is the raw error text.
    AppStatus s = enrolledStatus(snapshotOf({{"collectorId", "pc-7"},
                                             {"bootId", "boot_0123456789abcdef"},
                                             {"serverConnection", "failing"},
                                             {"gameflowPhase", JsonValue()},
                                             {"consecutiveFailures", 4},
                                             {"rejectedBatches", 2},
                                             {"authFailures", 1},
                                             {"pendingObservations", 12000},
                                             {"droppedObservations", 7},
                                             {"sentBatches", 0},
                                             {"lastError", "HTTP 401 unauthorized"}}));
    // Cleared so the today line shows raw zero counts rather than enrolledStatus's 12345.
    s.stats.today.events = 0;
    StatusView v = classifyStatus(s);
    // The last problem is printed raw, whereas lastProblemText would have turned "HTTP 401" into
    // "This PC's key was not accepted".
    EXPECT_EQ(supportText(s, v),
              "Parlow collector details\n"
              "version      0.3.0 (window: tray)\n"
              "state        checking\n"
              "device       pc-7  boot boot_0123456789abcdef\n"
              "league       unknown, phase none, live unknown\n"
              "server       failing, no upload yet, failures 4, refused batches 2, key refusals 1\n"
              "waiting      12,000 (7 dropped), 0 batches sent\n"
              "today        0 events, 0 games, 0 B (0 B before compression)\n"
              "in total     0 events, 0 games, 0 B (0 B before compression)\n"
              "last problem HTTP 401 unauthorized\n");
}

// The spooled line appears only when spooledBoots is nonzero. It uses "run" for one earlier run
// and "runs" for more.
TEST(SupportText, ASpooledLineOnlyWhileEarlierRunsWait) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, ""},
        {1, "spooled      2,500 from 1 earlier run\n"},
        {3, "spooled      2,500 from 3 earlier runs\n"},
    };
    for (const auto& [boots, line] : cases) {
        AppStatus s = enrolledStatus(snapshotOf({{"spooledObservations", boots == 0 ? 0 : 2500},
                                                 {"spooledBoots", boots}}));
        const std::string text = supportText(s, classifyStatus(s));
        if (line.empty()) {
            EXPECT_EQ(text.find("spooled"), std::string::npos) << text;
        } else {
            // Right after the line of this run's own waiting observations.
            const std::size_t waiting = text.find("waiting ");
            ASSERT_NE(waiting, std::string::npos) << text;
            // The line must start at the byte just after the newline that ends the "waiting" line,
            // so it follows that line directly.
            EXPECT_EQ(text.find(line), text.find('\n', waiting) + 1) << text;
        }
    }
}

}  // namespace
}  // namespace vornet::app

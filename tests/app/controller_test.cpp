#include "app/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "test_support.h"

namespace vornet::app {
namespace {

using testing::FakeAutostart;
using testing::RecordingWindow;
using testing::TempFolder;
using testing::WindowLog;

// The program around the controller, with timers fired by the test.
class RecordingShell final : public ControllerShell {
public:
    std::map<unsigned, std::int64_t> timers;
    std::vector<unsigned> killed;
    int quits = 0;
    bool trayAvailable = true;
    bool trayAddSucceeds = true;
    int trayAdds = 0;
    int trayRemoves = 0;
    std::vector<int> images;
    std::string tip;
    std::vector<std::pair<std::string, std::string>> balloons;
    bool windows = true;
    int webViewStarts = 0;
    std::shared_ptr<WindowLog> nativeLog = std::make_shared<WindowLog>();
    int nativeCreated = 0;
    std::string clipboard;
    int releases = 0;
    std::vector<std::string> order;  // shutdown steps in the order they happened

    void startTimer(unsigned id, std::int64_t periodMs) override { timers[id] = periodMs; }
    void killTimer(unsigned id) override {
        timers.erase(id);
        killed.push_back(id);
        if (id == kRefreshTimerId) order.push_back("killRefresh");
    }
    void quit() override { ++quits; }
    // Counts the worker's notifications; shared, so that it outlives the shell.
    std::shared_ptr<std::atomic<int>> enrollNotices = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread::id> notifierTakenOn;
    std::function<void()> enrollNotifier() override {
        notifierTakenOn.push_back(std::this_thread::get_id());
        return [notices = enrollNotices] { ++*notices; };
    }
    bool hasTray() const override { return trayAvailable; }
    bool addTrayIcon() override {
        ++trayAdds;
        return trayAddSucceeds;
    }
    void removeTrayIcon() override {
        ++trayRemoves;
        order.push_back("removeTray");
    }
    void setTrayImage(int tone) override { images.push_back(tone); }
    void setTrayTip(const std::string& text) override { tip = text; }
    void showBalloon(const std::string& title, const std::string& text) override { balloons.emplace_back(title, text); }
    bool hasWindows() const override { return windows; }
    void startWebView() override { ++webViewStarts; }
    std::unique_ptr<StatusWindow> createNativeWindow() override {
        ++nativeCreated;
        return std::make_unique<RecordingWindow>("native", nativeLog);
    }
    void setClipboardText(const std::string& text, StatusWindow*) override { clipboard = text; }
    void releaseInstance() override {
        ++releases;
        order.push_back("release");
    }
};

struct Harness {
    TempFolder scratch;
    RecordingShell shell;
    FakeAutostart autostart;
    std::int64_t now = 1'700'000'000'000;
    std::map<std::string, std::string> written;
    bool tokenPresent = false;
    int collectorStarts = 0;

    ControllerEnvironment environment() {
        ControllerEnvironment env;
        env.startup.appFolder = scratch.utf8();
        env.startup.autostart = &autostart;
        env.startup.autostartCommand = "\"C:\\Parlow\\Parlow.exe\" --background";
        env.startup.pathExists = [](const std::string& path) { return fileExists(path); };
        env.startup.tokenReadable = [this](const std::string&) { return tokenPresent; };
        env.startup.day = [] { return std::string("2026-12-10"); };
        env.startup.clockMs = [this] { return now; };
        env.connect.enroll = [](const Config&, const std::string&, const std::string&) { return EnrollResult{}; };
        env.connect.writeToken = [](const std::string&, const std::string&) { return Result<void>(); };
        env.connect.autostart = &autostart;
        env.connect.autostartCommand = env.startup.autostartCommand;
        env.startCollector = [this](AppState&) {
            ++collectorStarts;
            return std::unique_ptr<CollectorRun>();
        };
        env.nowUnixMs = [this] { return now; };
        env.writeFile = [this](const std::string& path, const std::string& text) {
            written[path] = text;
            return writeFileAtomically(path, text).has_value();
        };
        return env;
    }

    std::unique_ptr<Controller> make(AppOptions options) {
        return std::make_unique<Controller>(std::move(options), shell, environment());
    }
};

AppOptions demoOptions() {
    AppOptions options;
    options.demo = true;
    options.nativeUi = true;
    return options;
}

// Start-up follows the switches: which window opens, the refresh timer, the quit timer.
TEST(ControllerTest, StartOpensWindowAndTimersBySwitches) {
    struct Case {
        const char* name;
        bool demo;
        bool background;
        bool nativeUi;
        std::int32_t runSeconds;
        int expectWebViewStarts;
        int expectNativeWindows;
        int expectShows;
        // The periods the quit timer is armed with, one after the other, until it quits.
        std::vector<std::int64_t> quitPeriods;
    };
    constexpr std::int64_t longest = kLongestTimerPeriodMs;
    const Case cases[] = {
        // Not enrolled: the setup view opens even with --background.
        {"setup with background", false, true, false, 0, 1, 0, 0, {}},
        // Demo counts as enrolled: --background keeps the window closed.
        {"demo background", true, true, true, 0, 0, 0, 0, {}},
        {"demo native", true, false, true, 0, 0, 1, 1, {}},
        {"demo run seconds", true, false, true, 3, 0, 1, 1, {3000}},
        // 4294968 s in 32-bit milliseconds would be 704 ms: beyond the longest period a platform
        // timer takes, the wait is chained, never cut.
        {"run seconds beyond one timer", true, false, true, 4294968, 0, 1, 1, {longest, longest, 706}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        AppOptions options;
        options.demo = c.demo;
        options.background = c.background;
        options.nativeUi = c.nativeUi;
        options.runSeconds = c.runSeconds;
        auto controller = h.make(options);
        controller->start();
        EXPECT_EQ(h.shell.webViewStarts, c.expectWebViewStarts);
        EXPECT_EQ(h.shell.nativeCreated, c.expectNativeWindows);
        EXPECT_EQ(h.shell.nativeLog->shows, c.expectShows);
        EXPECT_EQ(h.shell.timers.count(kRefreshTimerId), 1u);
        EXPECT_EQ(h.shell.timers[kRefreshTimerId], 1000);
        if (c.runSeconds > 0) {
            std::vector<std::int64_t> armed;
            while (h.shell.quits == 0 && h.shell.timers.count(kFirstOneShotTimerId) == 1 && armed.size() < 10) {
                armed.push_back(h.shell.timers[kFirstOneShotTimerId]);
                controller->onTimer(kFirstOneShotTimerId);
            }
            EXPECT_EQ(armed, c.quitPeriods);
            EXPECT_EQ(h.shell.quits, 1);
            // A one-shot runs once: killed, and a second firing finds nothing.
            EXPECT_EQ(h.shell.timers.count(kFirstOneShotTimerId), 0u);
            controller->onTimer(kFirstOneShotTimerId);
            EXPECT_EQ(h.shell.quits, 1);
        } else {
            EXPECT_EQ(h.shell.timers.size(), 1u);
        }
    }
}

// The period armed for what a one-shot still has to wait: never 0 or negative, never beyond
// what a platform timer takes.
TEST(TimerPeriodTest, NextPeriod) {
    struct Case {
        std::int64_t remainingMs;
        std::int64_t period;
    };
    const Case cases[] = {
        {-5, 1},
        {0, 1},
        {1, 1},
        {800, 800},
        {kLongestTimerPeriodMs, kLongestTimerPeriodMs},
        {kLongestTimerPeriodMs + 1, kLongestTimerPeriodMs},
        {std::int64_t{2147483647} * 1000, kLongestTimerPeriodMs},
        {INT64_MAX, kLongestTimerPeriodMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remainingMs);
        EXPECT_EQ(nextTimerPeriod(c.remainingMs), c.period);
    }
}

// A web view that cannot start hands over to the native window, which the self-test reports.
TEST(ControllerTest, WebViewFailureFallsBackToNativeWindow) {
    Harness h;
    auto controller = h.make(AppOptions{});
    controller->start();
    ASSERT_EQ(h.shell.webViewStarts, 1);
    // A second request while the web view starts only asks for it to be shown.
    controller->showRequested();
    EXPECT_EQ(h.shell.webViewStarts, 1);
    controller->webViewFailed("WebView2 runtime not available (0x80070002)");
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_STREQ(controller->window()->kind(), "native");
    EXPECT_EQ(h.shell.nativeLog->shows, 1);
    // Shown with the current view, never with its empty form.
    EXPECT_GE(h.shell.nativeLog->updatesAtFirstShow, 1);
    EXPECT_EQ(controller->webViewError(), "WebView2 runtime not available (0x80070002)");
    EXPECT_EQ(controller->status().windowKind, "native");
}

// A web view whose process died is replaced by the native window, visible if it was.
TEST(ControllerTest, WebViewProcessFailureReplacesTheWindow) {
    Harness h;
    auto controller = h.make(AppOptions{});
    controller->start();
    auto webLog = std::make_shared<WindowLog>();
    controller->webViewCreated(std::make_unique<RecordingWindow>("webview", webLog));
    EXPECT_EQ(webLog->shows, 1);
    controller->webViewProcessFailed();
    EXPECT_TRUE(webLog->destroyed);
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_STREQ(controller->window()->kind(), "native");
    EXPECT_EQ(h.shell.nativeLog->shows, 1);
    EXPECT_GE(h.shell.nativeLog->updatesAtFirstShow, 1);
    EXPECT_EQ(controller->webViewError(), "WebView2 process failed");
    // A native window ignores the web view's failure message.
    controller->webViewProcessFailed();
    EXPECT_EQ(h.shell.nativeCreated, 1);
}

// Balloons: which state announces itself and when.
TEST(BalloonRuleTest, Table) {
    struct Step {
        const char* state;
        std::int64_t atMs;
        bool canShow;
        bool expect;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"rejected at once, never repeated", {{"rejected", 0, true, true}, {"rejected", 1000, true, false}}},
        {"reconnect at once", {{"sending", 0, true, false}, {"reconnect", 1000, true, true}}},
        {"offline only after 60 s",
         {{"offline", 0, true, false},
          {"offline", 59999, true, false},
          {"offline", 60000, true, true},
          {"offline", 120000, true, false}}},
        {"a break restarts the offline clock",
         {{"offline", 0, true, false},
          {"sending", 30000, true, false},
          {"offline", 40000, true, false},
          {"offline", 99999, true, false},
          {"offline", 100000, true, true}}},
        {"no tray: deferred, not dropped",
         {{"rejected", 0, false, false}, {"rejected", 1000, false, false}, {"rejected", 2000, true, true}}},
        {"leaving and re-entering announces again",
         {{"rejected", 0, true, true}, {"sending", 1000, true, false}, {"rejected", 2000, true, true}}},
        {"healthy states never", {{"sending", 0, true, false}, {"paused", 1, true, false}, {"setup", 2, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BalloonRule rule;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.state + std::string(" at ") + std::to_string(step.atMs));
            EXPECT_EQ(rule.decide(step.state, 1'000'000 + step.atMs, step.canShow), step.expect);
        }
    }
}

// The tray menu for each situation.
TEST(TrayMenuTest, ItemsForState) {
    StatusView view;
    view.title = "Sending your games";
    struct Case {
        bool enrolled;
        bool paused;
        bool startWithWindows;
        std::vector<std::string> texts;
        bool checked;
    };
    const Case cases[] = {
        {true,
         false,
         true,
         {"Sending your games", "", "Open Parlow", "Pause", "Start with Windows", "", "Copy details for support", "",
          "Quit"},
         true},
        {true,
         true,
         false,
         {"Sending your games", "", "Open Parlow", "Resume", "Start with Windows", "", "Copy details for support", "",
          "Quit"},
         false},
        // Not enrolled: nothing to pause.
        {false,
         false,
         false,
         {"Sending your games", "", "Open Parlow", "Start with Windows", "", "Copy details for support", "", "Quit"},
         false},
    };
    for (const Case& c : cases) {
        std::vector<MenuItem> items = trayMenuItems(view, c.enrolled, c.paused, c.startWithWindows);
        std::vector<std::string> texts;
        for (const MenuItem& item : items) texts.push_back(item.text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_FALSE(items[0].enabled);
        EXPECT_TRUE(items[2].isDefault);
        EXPECT_EQ(items[2].command, TrayCommand::Open);
        for (const MenuItem& item : items) {
            if (item.text == "Start with Windows") {
                EXPECT_EQ(item.checked, c.checked);
                EXPECT_EQ(item.command, TrayCommand::StartWithWindows);
            }
            if (item.text == "Quit") EXPECT_EQ(item.command, TrayCommand::Quit);
            if (item.text == "Pause" || item.text == "Resume") EXPECT_EQ(item.command, TrayCommand::PauseResume);
            if (item.text.rfind("Copy", 0) == 0) EXPECT_EQ(item.command, TrayCommand::CopyDetails);
        }
    }
}

// Hand-over blocks: only the tag with 1 to 64 bytes of code is taken.
TEST(HandoverTest, AcceptedBlocks) {
    const std::string code64(64, 'A');
    const std::string code65(65, 'A');
    struct Case {
        const char* name;
        std::uint64_t tag;
        const void* data;
        std::size_t length;
        bool expect;
    };
    const Case cases[] = {
        {"one byte", kHandoverTag, "X", 1, true},
        {"64 bytes", kHandoverTag, code64.data(), 64, true},
        {"65 bytes", kHandoverTag, code65.data(), 65, false},
        {"empty", kHandoverTag, "", 0, false},
        {"no data", kHandoverTag, nullptr, 5, false},
        {"wrong tag", 0x4C45434F, "CODE", 4, false},
        {"tag in the upper bytes", (std::uint64_t{1} << 32) | kHandoverTag, "CODE", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acceptableHandover(c.tag, c.data, c.length), c.expect);
    }
}

// In demo mode an accepted code opens the window but starts no enrollment; a self-test, which
// runs beside the real instance, refuses every code so that its sender knows it was not taken.
TEST(ControllerTest, HandoverInDemoAndSelftest) {
    struct Case {
        const char* name;
        bool selftest;
        bool accepted;
        int windowsAfter;
    };
    const Case cases[] = {
        {"demo: window shown, no enrollment", false, true, 1},
        {"self-test: refused", true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        AppOptions options = demoOptions();
        options.background = true;
        if (c.selftest) {
            options.demo = false;
            options.uiSelftest = utf8ToWide(h.scratch.file("shots"));
        }
        auto controller = h.make(options);
        controller->start();
        // The self-test opens its window at start; a background demo does not.
        const int shownBefore = h.shell.nativeLog->shows;
        EXPECT_EQ(controller->receiveHandover(kHandoverTag, "CODE", 4), c.accepted);
        EXPECT_EQ(h.shell.nativeCreated, c.windowsAfter);
        EXPECT_EQ(h.shell.nativeLog->shows - shownBefore, c.accepted ? 1 : 0);
        EXPECT_FALSE(controller->state().enrolling);
        EXPECT_TRUE(controller->state().connectError.empty());
        EXPECT_FALSE(controller->receiveHandover(kHandoverTag, nullptr, 4));
    }
}

// An enroll worker that finishes after the program shut down and its controller and shell are
// gone: the notifier it was given, taken on the user-interface thread, holds nothing of theirs
// and still runs once. Only one notifier is taken, for the one worker that starts.
TEST(ControllerTest, EnrollWorkerOutlivesControllerAndShell) {
    // Flags polled with short sleeps: nothing here can miss a wake-up on a busy machine.
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    };
    auto waitFor = [](const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ready();
    };
    auto gate = std::make_shared<Gate>();
    auto h = std::make_unique<Harness>();
    ControllerEnvironment env = h->environment();
    env.connect.enroll = [gate](const Config&, const std::string&, const std::string&) {
        gate->entered = true;
        // Bounded, so that a failing test never leaves a worker behind for good.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!gate->open && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EnrollResult result;
        result.outcome = EnrollOutcome::Unreachable;
        return result;
    };
    AppOptions options;
    options.nativeUi = true;
    auto controller = std::make_unique<Controller>(options, h->shell, std::move(env));
    controller->start();
    controller->dispatch(UiEvent{UiAction::Connect, "INVITE-1", false});
    ASSERT_TRUE(controller->state().enrolling);
    ASSERT_TRUE(waitFor([&] { return gate->entered.load(); }));
    // A second code while the first runs starts no worker and asks for no notifier.
    controller->dispatch(UiEvent{UiAction::Connect, "INVITE-2", false});
    EXPECT_EQ(h->shell.notifierTakenOn, std::vector<std::thread::id>{std::this_thread::get_id()});

    controller->shutdown(true);
    EXPECT_TRUE(controller->terminateAtExit());  // the worker still runs
    std::shared_ptr<std::atomic<int>> notices = h->shell.enrollNotices;
    controller.reset();
    h.reset();
    gate->open = true;
    EXPECT_TRUE(waitFor([&] { return notices->load() > 0; }));
    EXPECT_EQ(notices->load(), 1);
}

// Tray icon: drawn on the first refresh and on each tone change only; the tip every time;
// re-added after the shell restarts.
TEST(ControllerTest, TrayIconFollowsToneAndShellRestarts) {
    Harness h;
    auto controller = h.make(demoOptions());
    controller->start();
    ASSERT_TRUE(controller->trayAdded());
    ASSERT_FALSE(h.shell.images.empty());
    EXPECT_EQ(h.shell.images.back(), 0);  // green while sending
    EXPECT_EQ(h.shell.tip, "Parlow \xC2\xB7 Sending your games \xC2\xB7 1,284 events today");
    const std::size_t drawn = h.shell.images.size();
    controller->refresh();
    EXPECT_EQ(h.shell.images.size(), drawn);
    controller->dispatch(UiEvent{UiAction::Pause, "", true});
    EXPECT_EQ(controller->view().state, "paused");
    EXPECT_EQ(h.shell.images.size(), drawn + 1);
    EXPECT_EQ(h.shell.images.back(), controller->view().tone);
    controller->taskbarCreated();
    EXPECT_EQ(h.shell.trayAdds, 2);
    EXPECT_EQ(h.shell.images.size(), drawn + 2);  // redrawn after the re-add
}

// A tray that cannot be added is retried on every third refresh.
TEST(ControllerTest, TrayAddRetriedEveryThirdRefresh) {
    Harness h;
    h.shell.trayAddSucceeds = false;
    auto controller = h.make(demoOptions());
    // One add at start; the window's first refresh and start's own are attempts 1 and 2.
    controller->start();
    EXPECT_EQ(h.shell.trayAdds, 1);
    controller->refresh();  // attempt 3
    EXPECT_EQ(h.shell.trayAdds, 2);
    controller->refresh();
    controller->refresh();
    EXPECT_EQ(h.shell.trayAdds, 2);
    controller->refresh();  // attempt 6
    EXPECT_EQ(h.shell.trayAdds, 3);
    h.shell.trayAddSucceeds = true;
    for (int i = 0; i < 3; ++i) controller->refresh();
    EXPECT_TRUE(controller->trayAdded());
    const int adds = h.shell.trayAdds;
    for (int i = 0; i < 6; ++i) controller->refresh();
    EXPECT_EQ(h.shell.trayAdds, adds);
}

// User-interface events and the menu commands that reach them.
TEST(ControllerTest, EventsAndMenuCommands) {
    Harness h;
    auto controller = h.make(demoOptions());
    controller->start();
    ASSERT_NE(controller->window(), nullptr);

    // Pause from the menu in demo mode changes the state but writes no app.json.
    controller->menuCommand(TrayCommand::PauseResume);
    EXPECT_EQ(controller->view().state, "paused");
    EXPECT_FALSE(fileExists(h.scratch.file("app.json")));
    controller->menuCommand(TrayCommand::PauseResume);
    EXPECT_EQ(controller->view().state, "sending");

    controller->menuCommand(TrayCommand::StartWithWindows);
    EXPECT_EQ(h.autostart.value, std::optional<std::string>("\"C:\\Parlow\\Parlow.exe\" --background"));
    EXPECT_TRUE(controller->status().startWithWindows);
    controller->menuCommand(TrayCommand::StartWithWindows);
    EXPECT_FALSE(h.autostart.value.has_value());
    EXPECT_FALSE(controller->status().startWithWindows);

    controller->menuCommand(TrayCommand::CopyDetails);
    EXPECT_EQ(h.shell.clipboard, supportText(controller->status(), controller->view()));
    EXPECT_NE(h.shell.clipboard.find("c_demo"), std::string::npos);

    controller->dispatch(UiEvent{UiAction::Hide, "", false});
    EXPECT_EQ(h.shell.nativeLog->hides, 1);
    controller->menuCommand(TrayCommand::Open);
    EXPECT_EQ(h.shell.nativeLog->shows, 2);

    // A demo connect is refused with the code-rejected text and no network.
    controller->dispatch(UiEvent{UiAction::Connect, "ABC", true});
    EXPECT_EQ(controller->status().connectError, "That code didn't work. Ask for a new one.");

    const int updates = h.shell.nativeLog->updates;
    controller->dispatch(UiEvent{UiAction::Ready, "", false});
    EXPECT_EQ(h.shell.nativeLog->updates, updates + 1);

    controller->menuCommand(TrayCommand::Quit);
    EXPECT_EQ(h.shell.quits, 1);
    // Unknown commands (a menu dismissed without a choice) do nothing.
    controller->menuCommand(static_cast<TrayCommand>(0));
    controller->menuCommand(static_cast<TrayCommand>(77));
    EXPECT_EQ(h.shell.quits, 1);
}

// Pausing outside demo mode is saved to app.json.
TEST(ControllerTest, PauseIsSavedWhenEnrolled) {
    Harness h;
    h.tokenPresent = true;
    ASSERT_TRUE(writeFileAtomically(h.scratch.file("collector.json"), R"({"collector":{"id":"c_1"}})"));
    AppOptions options;
    options.nativeUi = true;
    auto controller = h.make(options);
    controller->start();
    EXPECT_EQ(h.collectorStarts, 1);
    controller->menuCommand(TrayCommand::PauseResume);
    EXPECT_EQ(readWholeFile(h.scratch.file("app.json")), std::optional<std::string>(R"({"paused":true})"));
}

// The status file carries the view and the support text on every refresh; a hidden window
// is not updated by the periodic refresh.
TEST(ControllerTest, StatusFileAndHiddenWindow) {
    Harness h;
    AppOptions options = demoOptions();
    options.statusFile = utf8ToWide(h.scratch.file("status.json"));
    auto controller = h.make(options);
    controller->start();
    std::optional<std::string> text = readWholeFile(h.scratch.file("status.json"));
    ASSERT_TRUE(text.has_value());
    std::optional<JsonValue> doc = parseJson(*text);
    ASSERT_TRUE(doc && doc->isObject());
    EXPECT_EQ(doc->getString("state", ""), "sending");
    EXPECT_NE(doc->getString("supportText", "").find("Parlow"), std::string::npos);

    controller->dispatch(UiEvent{UiAction::Hide, "", false});
    const int updates = h.shell.nativeLog->updates;
    controller->onTimer(kRefreshTimerId);
    EXPECT_EQ(h.shell.nativeLog->updates, updates);
}

// The self-test captures the setup view, then the status view, writes its report and quits
// with 0 only when both captures worked.
TEST(ControllerTest, SelftestSequence) {
    for (bool captureWorks : {true, false}) {
        SCOPED_TRACE(captureWorks);
        Harness h;
        h.shell.nativeLog->captureSucceeds = captureWorks;
        AppOptions options;
        options.nativeUi = true;
        const std::string folder = h.scratch.file("shots");
        options.uiSelftest = utf8ToWide(folder);
        auto controller = h.make(options);
        controller->start();
        EXPECT_EQ(h.shell.trayAdds, 0);  // no tray icon in the self-test
        EXPECT_EQ(controller->view().state, "setup");
        ASSERT_EQ(h.shell.timers.count(kFirstOneShotTimerId), 1u);
        EXPECT_EQ(h.shell.timers[kFirstOneShotTimerId], 800);
        controller->onTimer(kFirstOneShotTimerId);
        ASSERT_EQ(h.shell.nativeLog->captures.size(), 1u);
        EXPECT_EQ(h.shell.nativeLog->captures[0], joinPath(folder, "native-setup.bmp"));
        EXPECT_EQ(controller->view().state, "sending");
        ASSERT_EQ(h.shell.timers.count(kFirstOneShotTimerId + 1), 1u);
        EXPECT_EQ(h.shell.quits, 0);
        controller->onTimer(kFirstOneShotTimerId + 1);
        ASSERT_EQ(h.shell.nativeLog->captures.size(), 2u);
        EXPECT_EQ(h.shell.nativeLog->captures[1], joinPath(folder, "native-status.bmp"));
        EXPECT_EQ(h.shell.quits, 1);
        EXPECT_EQ(controller->exitCode(), captureWorks ? 0 : 1);

        std::optional<std::string> text = readWholeFile(joinPath(folder, "selftest.json"));
        ASSERT_TRUE(text.has_value());
        std::optional<JsonValue> report = parseJson(*text);
        ASSERT_TRUE(report && report->isObject());
        EXPECT_EQ(report->getString("window", ""), "native");
        EXPECT_EQ(report->getString("webviewError", "x"), "");
        EXPECT_EQ(report->getBool("setupCaptured", !captureWorks), captureWorks);
        EXPECT_EQ(report->getBool("statusCaptured", !captureWorks), captureWorks);
        EXPECT_EQ(report->find("view")->getString("state", ""), "sending");
        // The ready event of a window must not run the sequence a second time.
        controller->dispatch(UiEvent{UiAction::Ready, "", false});
        EXPECT_EQ(h.shell.nativeLog->captures.size(), 2u);
    }
}

// The web view's process dies while it captures: its window is replaced by the native one, the
// capture still completes (as failed), the sequence goes on with the native window, each file
// is named after the window that made it, and the report names that window.
TEST(ControllerTest, SelftestGoesOnWhenTheWebViewDiesDuringACapture) {
    struct Case {
        const char* name;
        bool diesInStatus;  // in the status capture, else in the setup capture
        std::vector<std::string> webViewFiles;
        std::vector<std::string> nativeFiles;
        std::string window;
        bool setupCaptured;
        bool statusCaptured;
    };
    const Case cases[] = {
        {"dies in the setup capture", false, {"webview-setup.png"}, {"native-status.bmp"}, "native", false, true},
        {"dies in the status capture", true, {"webview-setup.png", "webview-status.png"}, {}, "webview", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        AppOptions options;
        const std::string folder = h.scratch.file("shots");
        options.uiSelftest = utf8ToWide(folder);
        auto controller = h.make(options);
        controller->start();
        ASSERT_EQ(h.shell.webViewStarts, 1);
        auto webLog = std::make_shared<WindowLog>();
        controller->webViewCreated(std::make_unique<RecordingWindow>("webview", webLog));
        controller->dispatch(UiEvent{UiAction::Ready, "", false});
        if (!c.diesInStatus) webLog->holdCaptures = true;
        controller->onTimer(kFirstOneShotTimerId);
        if (c.diesInStatus) {
            webLog->holdCaptures = true;
            controller->onTimer(kFirstOneShotTimerId + 1);
        }
        ASSERT_EQ(webLog->held.size(), 1u);
        controller->webViewProcessFailed();
        EXPECT_TRUE(webLog->held.empty());
        ASSERT_NE(controller->window(), nullptr);
        EXPECT_STREQ(controller->window()->kind(), "native");
        if (!c.diesInStatus) {
            EXPECT_EQ(h.shell.quits, 0);
            ASSERT_EQ(h.shell.timers.count(kFirstOneShotTimerId + 1), 1u);
            controller->onTimer(kFirstOneShotTimerId + 1);
        }
        EXPECT_EQ(h.shell.quits, 1);
        auto names = [&](const std::vector<std::string>& paths) {
            std::vector<std::string> out;
            for (const std::string& path : paths) out.push_back(path.substr(folder.size() + 1));
            return out;
        };
        EXPECT_EQ(names(webLog->captures), c.webViewFiles);
        EXPECT_EQ(names(h.shell.nativeLog->captures), c.nativeFiles);
        EXPECT_EQ(controller->exitCode(), 1);
        std::optional<std::string> text = readWholeFile(joinPath(folder, "selftest.json"));
        ASSERT_TRUE(text.has_value());
        std::optional<JsonValue> report = parseJson(*text);
        ASSERT_TRUE(report && report->isObject());
        EXPECT_EQ(report->getString("window", ""), c.window);
        EXPECT_EQ(report->getString("webviewError", ""), "WebView2 process failed");
        EXPECT_EQ(report->getBool("setupCaptured", !c.setupCaptured), c.setupCaptured);
        EXPECT_EQ(report->getBool("statusCaptured", !c.statusCaptured), c.statusCaptured);
    }
}

// Shutdown order: refresh timer, tray icon, window, then the instance, and only once.
// The statistics file is written on every 30th refresh and at shutdown. Catches a disk write on
// every refresh (once a second), a count that never reaches the save, and the last uploads of
// a run lost because shutdown does not save.
TEST(ControllerTest, StatisticsAreSavedEveryThirtiethRefreshAndAtShutdown) {
    Harness h;
    h.tokenPresent = true;
    ASSERT_TRUE(writeFileAtomically(h.scratch.file("collector.json"), R"({"collector":{"id":"c_1"}})"));
    AppOptions options;
    options.nativeUi = true;
    auto controller = h.make(options);
    controller->start();  // the first refresh
    const std::string stats = h.scratch.file("stats.json");
    auto uploadedBytes = [&] {
        std::optional<JsonValue> doc = parseJson(readWholeFile(stats).value_or(""));
        const JsonValue* today = doc && doc->isObject() ? doc->find("today") : nullptr;
        return today ? today->getNumber("uploadedBytes", -1) : -1;
    };
    controller->state().stats->recordUpload(100, 400, std::nullopt);
    std::uint64_t refreshes = 0;
    while (!fileExists(stats) && refreshes <= kStatsSaveEvery) {
        controller->onTimer(kRefreshTimerId);
        ++refreshes;
    }
    ASSERT_LE(refreshes, kStatsSaveEvery) << "never saved";
    EXPECT_EQ(uploadedBytes(), 100);

    // From one save to the next: exactly 30 refreshes.
    controller->state().stats->recordUpload(50, 200, std::nullopt);
    for (std::uint64_t refresh = 1; refresh < kStatsSaveEvery; ++refresh) {
        controller->onTimer(kRefreshTimerId);
        ASSERT_EQ(uploadedBytes(), 100) << "saved again after " << refresh << " refreshes";
    }
    controller->onTimer(kRefreshTimerId);
    EXPECT_EQ(uploadedBytes(), 150);

    controller->state().stats->recordUpload(25, 100, std::nullopt);
    controller->onTimer(kRefreshTimerId);
    EXPECT_EQ(uploadedBytes(), 150);
    controller->shutdown(false);
    EXPECT_EQ(uploadedBytes(), 175) << "not saved at shutdown";
}

TEST(ControllerTest, ShutdownOrderRunsOnce) {
    Harness h;
    AppOptions options = demoOptions();
    options.runSeconds = 10;
    auto controller = h.make(options);
    controller->start();
    controller->shutdown(false);
    EXPECT_TRUE(h.shell.nativeLog->destroyed);
    const std::vector<std::string> expected = {"killRefresh", "removeTray", "release"};
    EXPECT_EQ(h.shell.order, expected);
    EXPECT_TRUE(h.shell.timers.empty());  // the pending quit timer went too
    controller->shutdown(true);
    EXPECT_EQ(h.shell.releases, 1);
    // Nothing opens once shut down.
    controller->showRequested();
    EXPECT_EQ(h.shell.nativeCreated, 1);
}

}  // namespace
}  // namespace vornet::app

/*
 * Implements the controller that the shell drives on the user-interface thread. start() loads
 * state and brings up the tray icon, collector, window and refresh timer; refresh() then rebuilds
 * the status and view and pushes them to the tray, the window, balloons, the stats file and the
 * status file. Timers, menu commands, window events and second-instance hand-overs all end in
 * dispatch(), refresh() or startEnrollWith(), and an enrollment's result comes back through
 * enrollFinished(). The web view either becomes the window or falls back to the native one, and
 * shutdown() tears everything down in a fixed order.
 */
#include "app/controller.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/collector_start.h"
#include "app/daily_stats.h"
#include "app/product_services.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vornet::app {
namespace {

constexpr std::int64_t kEnrollWaitMs = 3000;
constexpr std::int64_t kEnrollWaitSessionEndMs = 1000;

// These three states are the ones BalloonRule announces; any other state resets its memory.
bool isWarningState(const std::string& state) {
    return state == "reconnect" || state == "rejected" || state == "offline";
}

MenuItem separator() {
    return MenuItem{};
}

}  // namespace

// A separator is a default MenuItem: its text is empty and its command is None.
std::vector<MenuItem> trayMenuItems(const StatusView& view, bool enrolled, bool paused, bool startWithWindows) {
    std::vector<MenuItem> items;
    MenuItem title;
    title.text = view.title;
    title.enabled = false;
    items.push_back(title);
    items.push_back(separator());
    MenuItem open{TrayCommand::Open, "Open Parlow"};
    open.isDefault = true;
    items.push_back(open);
    if (enrolled) items.push_back(MenuItem{TrayCommand::PauseResume, paused ? "Resume" : "Pause"});
    MenuItem autostart{TrayCommand::StartWithWindows, "Start with Windows"};
    autostart.checked = startWithWindows;
    items.push_back(autostart);
    items.push_back(separator());
    items.push_back(MenuItem{TrayCommand::CopyDetails, "Copy details for support"});
    items.push_back(separator());
    items.push_back(MenuItem{TrayCommand::Quit, "Quit"});
    return items;
}

// Example: 5000 ms gives a 5000 ms period; 3,000,000,000 ms gives 2,147,483,647 and leaves
// 852,516,353 for the next arming; 0 or a negative value gives 1.
std::int64_t nextTimerPeriod(std::int64_t remainingMs) {
    return std::clamp<std::int64_t>(remainingMs, 1, kLongestTimerPeriodMs);
}

bool BalloonRule::decide(const std::string& state, std::int64_t nowUnixMs, bool canShow) {
    // Any non-warning state clears both fields, so the next warning is announced again and a later
    // offline period starts a fresh 60 s wait.
    if (!isWarningState(state)) {
        offlineSinceUnixMs_ = 0;
        lastNotified_.clear();
        return false;
    }
    // The offline start is kept while the state moves between warning states, so offline, then
    // reconnect, then offline again still counts from the first offline moment.
    if (state == "offline" && offlineSinceUnixMs_ == 0) offlineSinceUnixMs_ = nowUnixMs;
    if (state == lastNotified_) return false;
    // lastNotified_ is not updated here, so the same state is announced on the first call where a
    // balloon can be shown. Example: offline first seen at 1,000,000 is refused at 1,030,000 and
    // announced at 1,060,000.
    if (!canShow) return false;
    if (state == "offline" && nowUnixMs - offlineSinceUnixMs_ < kOfflineBalloonDelayMs) return false;
    lastNotified_ = state;
    return true;
}

bool acceptableHandoverHeader(std::uint64_t tag, std::size_t length) {
    return tag == kHandoverTag && length >= 1 && length <= kMaxHandoverBytes;
}

// A null pointer is refused even when the tag and length pass.
bool acceptableHandover(std::uint64_t tag, const void* data, std::size_t length) {
    return data != nullptr && acceptableHandoverHeader(tag, length);
}

// The same autostart store and command go to both start-up and connect, so the autostart entry
// written at start-up and the one written on a first connect agree. writeFile reports only success
// or failure.
ControllerEnvironment productEnvironment(Autostart* autostart, const std::string& autostartCommand) {
    ControllerEnvironment env;
    try {
        env.startup.appFolder = appDataFolder();
    } catch (const std::exception&) {
        // No per-user folder: nothing is loaded or saved, the collector still runs on defaults.
    }
    env.startup.autostart = autostart;
    env.startup.autostartCommand = autostartCommand;
    env.startup.pathExists = [](const std::string& path) { return fileExists(path); };
    env.startup.tokenReadable = productTokenReadable();
    env.startup.day = localDayText;
    env.startup.clockMs = [] { return steadyNowMs(); };
    env.connect.enroll = productEnrollFunction();
    env.connect.writeToken = productWriteToken();
    env.connect.autostart = autostart;
    env.connect.autostartCommand = autostartCommand;
    env.startCollector = [](AppState& state) { return startProductCollector(state); };
    env.nowUnixMs = [] { return vornet::nowUnixMs(); };
    env.writeFile = [](const std::string& path, const std::string& text) {
        return writeFileAtomically(path, text).has_value();
    };
    return env;
}

Controller::Controller(AppOptions options, ControllerShell& shell, ControllerEnvironment environment)
    : options_(std::move(options)), shell_(shell), env_(std::move(environment)) {}

Controller::~Controller() {
    // A window may complete a pending capture as it goes: the self-test must not act on it.
    shuttingDown_ = true;
    window_.reset();
}

// Runs at most once. State is loaded first because the self-test, demo and enrolled flags decide
// everything after it.
void Controller::start() {
    if (started_) return;
    started_ = true;
    appStartedUnixMs_ = env_.nowUnixMs();
    loadAppState(state_, options_, env_.startup);

    trayWanted_ = !selftest() && shell_.hasTray();
    if (trayWanted_) addTrayIcon();
    if (state_.enrolled && !state_.demo) startCollector();
    // The window stays closed only for a background start of an enrolled instance outside the
    // self-test.
    if (!options_.background || !state_.enrolled || selftest()) openWindow(true);
    shell_.startTimer(kRefreshTimerId, kRefreshPeriodMs);
    // A code from the command line is ignored in demo and self-test modes, like codes from the
    // window.
    if (!options_.connectCode.empty() && !state_.demo && !selftest()) {
        startEnrollWith(options_.connectCode, state_.startWithWindows);
    }
    if (options_.runSeconds > 0) {
        runLater(static_cast<std::int64_t>(options_.runSeconds) * 1000, [this] { shell_.quit(); });
    }
    refresh();
}

void Controller::refresh() {
    // While the icon is wanted but missing, adding it is retried on every third refresh (the 3rd,
    // 6th, 9th…).
    if (trayWanted_ && !trayAdded_ && !shuttingDown_) {
        if (++trayAttempts_ % 3 == 0) addTrayIcon();
    }
    std::optional<CollectorStatus> snapshot;
    const bool haveCollector = collector_ && !collector_->stopped();
    if (haveCollector) snapshot = collector_->collector().status();
    StatusInputs inputs;
    // An empty kind tells buildStatus that no window exists.
    inputs.windowKind = window_ ? window_->kind() : "";
    inputs.nowUnixMs = env_.nowUnixMs();
    inputs.collectorStartedUnixMs = collectorStartedUnixMs_;
    inputs.appStartedUnixMs = appStartedUnixMs_;
    status_ = buildStatus(state_, inputs, std::move(snapshot));
    view_ = classifyStatus(status_);
    // An old connect error does not belong on a fresh reconnect screen.
    if (view_.state == "reconnect" && previousState_ != "reconnect" && !state_.connectError.empty()) {
        state_.connectError.clear();
        status_.connectError.clear();
        view_ = classifyStatus(status_);
    }
    // Remembered so that the error is cleared only on entering reconnect, not on every refresh
    // while in it.
    previousState_ = view_.state;

    updateTrayIcon();
    pushView(false);
    notifyIfNeeded();

    // The stats are saved on every 30th refresh, not on a clock, so extra refreshes from events
    // save sooner.
    if (state_.stats) {
        ++refreshCount_;
        if (refreshCount_ % kStatsSaveEvery == 0) state_.stats->save();
    }
    if (!options_.statusFile.empty()) env_.writeFile(wideToUtf8(options_.statusFile), statusDocument());
    shell_.refreshed(status_, view_);
}

std::string Controller::statusDocument() const {
    JsonValue doc = viewJson(status_, view_);
    doc.set("supportText", supportText(status_, view_));
    return writeJson(doc);
}

void Controller::dispatch(const UiEvent& event) {
    switch (event.action) {
        case UiAction::Ready:
            // Forced because a window that has just become ready may still be hidden and would
            // otherwise stay empty.
            pushView(true);
            if (selftest()) runSelftest();
            break;
        case UiAction::Connect:
            startEnrollWith(event.code, event.flag);
            break;
        case UiAction::Pause:
            // Through the running collector when there is one: it wakes its collection thread,
            // so a resume starts polling at once.
            if (collector_ && !collector_->stopped()) {
                collector_->setPaused(event.flag);
            } else {
                state_.paused->store(event.flag);
            }
            // Saved on both paths so the choice outlives a restart.
            savePaused(state_);
            refresh();
            break;
        case UiAction::StartWithWindows:
            if (env_.startup.autostart != nullptr) {
                setStartWithWindows(*env_.startup.autostart, event.flag, env_.startup.autostartCommand);
                // The state is read back from the store instead of trusting the flag, so a write
                // that did not take effect shows as it really is.
                state_.startWithWindows = startWithWindowsEnabled(*env_.startup.autostart);
            }
            refresh();
            break;
        case UiAction::CopyDetails:
            shell_.setClipboardText(supportText(status_, view_), window_.get());
            break;
        case UiAction::Hide:
            if (window_) window_->hide();
            break;
    }
}

// The refresh timer repeats; any other id is a one-shot from runLater. Unknown ids, such as one
// already fired, are ignored.
void Controller::onTimer(unsigned id) {
    if (id == kRefreshTimerId) {
        refresh();
        return;
    }
    auto found = oneShots_.find(id);
    if (found == oneShots_.end()) return;
    if (found->second.remainingMs > 0) {
        // A period of a longer wait ended: arm the timer again for the rest.
        const std::int64_t period = nextTimerPeriod(found->second.remainingMs);
        found->second.remainingMs -= period;
        shell_.startTimer(id, period);
        return;
    }
    // The callback is moved out and its entry erased before it runs, so the callback can call
    // runLater, even reentrantly, without finding its own entry still armed.
    shell_.killTimer(id);
    std::function<void()> callback = std::move(found->second.callback);
    oneShots_.erase(found);
    if (callback) callback();
}

unsigned Controller::runLater(std::int64_t ms, std::function<void()> callback) {
    // Ids count up from kFirstOneShotTimerId and are not reused, so they never clash with the
    // refresh timer id.
    const unsigned id = kFirstOneShotTimerId + nextOneShot_++;
    const std::int64_t period = nextTimerPeriod(ms);
    oneShots_[id] = OneShot{std::move(callback), std::max<std::int64_t>(ms, 1) - period};
    shell_.startTimer(id, period);
    return id;
}

bool Controller::receiveHandover(std::uint64_t tag, const void* data, std::size_t length) {
    // A self-test runs beside the real instance: a code it took would be lost, so the sender
    // must hear "not taken" and the code stays with the user.
    if (!options_.uiSelftest.empty()) return false;
    if (!acceptableHandover(tag, data, length)) return false;
    // Exactly `length` bytes are copied; the code needs no terminating zero.
    std::string code(static_cast<const char*>(data), length);
    // In demo mode the code is accepted and the window opened, but no enrollment starts.
    if (!state_.demo) startEnrollWith(code, state_.startWithWindows);
    openWindow(true);
    refresh();
    return true;
}

void Controller::showRequested() {
    openWindow(true);
    refresh();
}

void Controller::enrollFinished() {
    std::optional<EnrollSlotResult> result = takeEnrollResult(state_);
    if (!result) return;
    CollectorControl control;
    // The collector is stopped as in a normal stop, not as at session end.
    control.stop = [this] { stopCollector(false); };
    control.start = [this] { startCollector(); };
    applyEnrollResult(state_, *result, env_.connect, control);
    refresh();
}

void Controller::taskbarCreated() {
    if (trayWanted_) addTrayIcon();
}

std::vector<MenuItem> Controller::trayMenu() const {
    return trayMenuItems(view_, state_.enrolled, state_.paused->load(), state_.startWithWindows);
}

// Tray commands are turned into the same UiEvents the window sends, so both share dispatch; the
// flags are toggles of the current state.
void Controller::menuCommand(TrayCommand command) {
    UiEvent event;
    switch (command) {
        case TrayCommand::Open:
            openWindow(true);
            refresh();
            return;
        case TrayCommand::PauseResume:
            // The item only exists while enrolled; a stale menu must not pause a setup screen.
            if (!state_.enrolled) return;
            event.action = UiAction::Pause;
            event.flag = !state_.paused->load();
            break;
        case TrayCommand::StartWithWindows:
            event.action = UiAction::StartWithWindows;
            event.flag = !state_.startWithWindows;
            break;
        case TrayCommand::CopyDetails:
            event.action = UiAction::CopyDetails;
            break;
        case TrayCommand::Quit:
            shell_.quit();
            return;
        default:
            return;
    }
    dispatch(event);
}

void Controller::addTrayIcon() {
    if (!shell_.addTrayIcon()) return;
    trayAdded_ = true;
    // Forces the image to be set again on a newly added icon, even if the tone has not changed.
    trayDrawn_ = false;
    updateTrayIcon();
}

void Controller::updateTrayIcon() {
    if (!trayAdded_) return;
    // The image is set only when the tone changes; the tip text is set on every refresh.
    if (!trayDrawn_ || view_.tone != trayTone_) {
        shell_.setTrayImage(view_.tone);
        trayTone_ = view_.tone;
        trayDrawn_ = true;
    }
    shell_.setTrayTip(view_.trayTip);
}

void Controller::notifyIfNeeded() {
    // Balloons need a tray icon and are never shown in the self-test.
    if (balloons_.decide(view_.state, status_.nowUnixMs, trayAdded_ && !selftest())) {
        shell_.showBalloon(view_.title, view_.line);
    }
}

void Controller::pushView(bool force) {
    if (!window_) return;
    // In the self-test a hidden window is still updated, so its captures show the current view.
    if (!force && !window_->isVisible() && !selftest()) return;
    window_->update(status_, view_, writeJson(viewJson(status_, view_)));
}

void Controller::startCollector() {
    if (!env_.startCollector) return;
    collector_ = env_.startCollector(state_);
    // The start time is taken only when a collector actually started.
    if (collector_) collectorStartedUnixMs_ = env_.nowUnixMs();
}

void Controller::stopCollector(bool sessionEnding) {
    if (!collector_) return;
    // A collector that fails to stop marks the process for forced termination.
    if (!collector_->stop(sessionEnding)) state_.terminateAtExit = true;
    collector_.reset();
}

void Controller::startEnrollWith(const std::string& code, bool startWithWindows) {
    if (state_.enrolling) return;
    // A copy, so each attempt gets its own notifier from the shell.
    ConnectServices services = env_.connect;
    services.notify = shell_.enrollNotifier();
    if (startEnroll(state_, code, startWithWindows, services) != StartEnrollResult::Ignored) refresh();
}

void Controller::openWindow(bool show) {
    if (window_) {
        if (show) window_->show();
        return;
    }
    // While the web view is being created, a show request is only remembered and applied when it
    // completes.
    if (webViewStarting_) {
        if (show) showWhenReady_ = true;
        return;
    }
    if (shuttingDown_ || !shell_.hasWindows()) return;
    showWhenReady_ = show;
    if (!options_.nativeUi) {
        webViewStarting_ = true;
        shell_.startWebView();
        return;
    }
    openNativeWindow();
}

void Controller::webViewCreated(std::unique_ptr<StatusWindow> window) {
    // Once shutdown has begun, a window arriving late is dropped with the unique_ptr.
    if (shuttingDown_) return;
    webViewStarting_ = false;
    if (!window) {
        webViewFailed("WebView2 window could not be created");
        return;
    }
    takeWindow(std::move(window));
    if (showWhenReady_) window_->show();
}

void Controller::webViewFailed(const std::string& error) {
    if (shuttingDown_) return;
    webViewStarting_ = false;
    webViewError_ = error;
    // Any web-view failure falls back to the native window, and the error is kept for the
    // self-test report.
    openNativeWindow();
}

void Controller::webViewProcessFailed() {
    if (!window_ || std::string(window_->kind()) != "webview") return;
    // The replacement native window keeps the visibility of the one it replaces.
    showWhenReady_ = window_->isVisible();
    // Known before the window goes: a capture it fails as it goes may end the self-test.
    webViewError_ = "WebView2 process failed";
    window_.reset();
    openNativeWindow();
}

void Controller::takeWindow(std::unique_ptr<StatusWindow> window) {
    window_ = std::move(window);
}

void Controller::openNativeWindow() {
    // createNativeWindow may return null; the self-test then records a failed capture.
    takeWindow(shell_.createNativeWindow());
    refresh();
    if (showWhenReady_ && window_) {
        // The refresh skips a hidden window: give it the current view before it appears, or it
        // shows its empty form until the next refresh.
        if (!window_->isVisible() && !selftest()) pushView(true);
        window_->show();
    }
    if (selftest()) runSelftest();
}

void Controller::runSelftest() {
    // Runs once, however often Ready and openNativeWindow call it.
    if (selftestStarted_ || !selftest()) return;
    selftestStarted_ = true;
    selftestFolder_ = wideToUtf8(options_.uiSelftest);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(utf8ToPath(selftestFolder_)), ignored);

    // The setup screen is captured with enrolled forced off, then the status screen with it forced
    // on, each after a short delay so the window can draw.
    state_.enrolled = false;
    refresh();
    runLater(kSelftestCaptureDelayMs, [this] {
        selftestCapture("setup", [this](bool ok) {
            // A capture may complete while the window is being destroyed at shutdown;
            // shuttingDown_ stops the sequence there.
            if (shuttingDown_) return;
            setupCaptured_ = ok;
            state_.enrolled = true;
            refresh();
            runLater(kSelftestCaptureDelayMs, [this] {
                selftestCapture("status", [this](bool ok) {
                    if (shuttingDown_) return;
                    statusCaptured_ = ok;
                    finishSelftest();
                });
            });
        });
    });
}

void Controller::selftestCapture(const std::string& view, std::function<void(bool)> then) {
    // The window of the moment makes the capture and names its file: a web view that died
    // before has been replaced by the native window.
    captureKind_ = window_ ? window_->kind() : "none";
    if (!window_) {
        then(false);
        return;
    }
    const std::string extension = captureKind_ == "webview" ? ".png" : ".bmp";
    window_->capture(joinPath(selftestFolder_, captureKind_ + "-" + view + extension), std::move(then));
}

void Controller::finishSelftest() {
    JsonValue report = JsonValue::object();
    // The window that made the last capture (or the one open, when none was made).
    report.set("window", !captureKind_.empty() ? captureKind_ : std::string(window_ ? window_->kind() : "none"));
    report.set("webviewError", webViewError_);
    report.set("setupCaptured", setupCaptured_);
    report.set("statusCaptured", statusCaptured_);
    report.set("view", viewJson(status_, view_));
    env_.writeFile(joinPath(selftestFolder_, "selftest.json"), writeJson(report));
    // Exit code 0 only when both captures succeeded.
    exitCode_ = setupCaptured_ && statusCaptured_ ? 0 : 1;
    shell_.quit();
}

void Controller::shutdown(bool sessionEnding) {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    // A web view still being created is not waited for; the process is marked for termination
    // instead.
    if (webViewStarting_) state_.terminateAtExit = true;
    // The refresh timer goes first so no refresh runs while parts are being torn down.
    shell_.killTimer(kRefreshTimerId);
    if (trayAdded_) {
        shell_.removeTrayIcon();
        trayAdded_ = false;
    }
    // shuttingDown_ is already set, so captures completed by the closing window are ignored.
    window_.reset();
    if (collector_ && !collector_->stopped()) collector_->collector().setUploadCallback({});
    if (state_.stats) state_.stats->save();
    // The wait is shorter when the session is ending. A success that arrives in time is stored
    // without restarting the collector.
    waitForEnroll(state_, sessionEnding ? kEnrollWaitSessionEndMs : kEnrollWaitMs, env_.connect);
    for (const auto& entry : oneShots_) shell_.killTimer(entry.first);
    oneShots_.clear();
    shell_.releaseInstance();
    // The collector is stopped last, after the instance has been released.
    stopCollector(sessionEnding);
}

}  // namespace vornet::app

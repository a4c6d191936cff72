/*
 * Runs the headless collector on POSIX with a poll loop on the calling thread. The loop serves the
 * controller's timers, wakes on a self-pipe written by the signal handlers and the enroll worker,
 * and accepts hand-over connections. Due timers run in order of id and are rescheduled before
 * their callback. The controller is built in run and shut down however the loop ends.
 */
#include "headless/headless_app.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/collector_start.h"
#include "app/daily_stats.h"
#include "app/product_services.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "headless/progress.h"

namespace vornet::headless {
namespace {

volatile sig_atomic_t gStop = 0;

void onStopSignal(int) {
    gStop = 1;
    Waker::instance().wake('s');
}

// The loop has no timer only before start; a bounded wait keeps a stop signal noticed.
constexpr std::int64_t kIdleWaitMs = 1000;

}  // namespace

Waker& Waker::instance() {
    static Waker waker;
    return waker;
}

// Non-blocking, so a handler's write never stalls and drain stops once the pipe is empty. If pipe2
// fails, both ends are -1: wake does nothing, poll ignores the negative descriptor, and
// kIdleWaitMs still lets a stop be noticed.
Waker::Waker() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

void Waker::wake(char reason) const {
    if (fds_[1] < 0) return;
    // A full pipe already guarantees a wake-up; the byte itself carries nothing we need.
    ssize_t ignored = ::write(fds_[1], &reason, 1);
    (void)ignored;
}

void Waker::drain() const {
    char buffer[64];
    while (fds_[0] >= 0 && ::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
}

void installStopSignals() {
    Waker::instance();  // created before any handler can run
    // sa_flags stays zero, so there is no SA_RESTART and a signal cuts poll short with EINTR.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    struct sigaction ignore {};
    // Ignored so that a write to a closed socket fails with EPIPE instead of ending the process.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stopRequested() {
    return gStop != 0;
}

HeadlessApp::HeadlessApp(app::AppOptions options, std::unique_ptr<InstanceLock> lock,
                         std::unique_ptr<HandoverListener> listener)
    : options_(std::move(options)), lock_(std::move(lock)), listener_(std::move(listener)) {}

HeadlessApp::~HeadlessApp() = default;

int HeadlessApp::run() {
    terminal_ = ::isatty(STDOUT_FILENO) == 1;
    autostart_ = app::createSystemAutostart();
    controller_ = std::make_unique<app::Controller>(
        options_, *this,
        app::productEnvironment(autostart_.get(), app::autostartCommand(app::currentExecutablePath())));
    controller_->start();

    while (!stopRequested() && !quit_) {
        runDueTimers();
        if (stopRequested() || quit_) break;
        std::int64_t now = steadyNowMs();
        // Sleep until the earliest timer is due, never longer than kIdleWaitMs; an overdue timer
        // gives a zero wait below.
        std::int64_t until = now + kIdleWaitMs;
        for (const auto& entry : timers_) until = std::min(until, entry.second.dueMs);
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = pollfd{Waker::instance().readFd(), POLLIN, 0};
        if (listener_) fds[count++] = pollfd{listener_->fd(), POLLIN, 0};
        int ready = ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(0, until - now)));
        // EINTR goes round the loop again, where the stop flag is read; any other poll error ends
        // the loop.
        if (ready < 0 && errno != EINTR) break;
        // The reason byte is not looked at: a stop and an enroll wake-up alike drain the pipe and
        // call enrollFinished.
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            Waker::instance().drain();
            controller_->enrollFinished();
        }
        if (ready > 0 && count > 1 && (fds[1].revents & POLLIN)) serveHandover();
    }
    controller_->shutdown(false);
    if (terminal_ && lastProgressWidth_ > 0) std::fputs("\n", stdout);
    std::fflush(stdout);
    return controller_->exitCode();
}

void HeadlessApp::runDueTimers() {
    const std::int64_t now = steadyNowMs();
    // The ids are gathered first because a callback may start or kill timers and so change the
    // map.
    std::vector<unsigned> due;
    for (const auto& entry : timers_) {
        if (entry.second.dueMs <= now) due.push_back(entry.first);
    }
    for (unsigned id : due) {
        auto found = timers_.find(id);
        if (found == timers_.end()) continue;  // killed by an earlier callback
        // Periodic like a window timer: the next one is a period after this one was due,
        // never in the past.
        found->second.dueMs = std::max(found->second.dueMs + found->second.periodMs, now + 1);
        controller_->onTimer(id);
        if (quit_) return;
    }
}

void HeadlessApp::startTimer(unsigned id, std::int64_t periodMs) {
    // A period below 1 ms becomes 1, so no timer fires on every pass; starting a known id replaces
    // its schedule.
    periodMs = std::max<std::int64_t>(1, periodMs);
    timers_[id] = Timer{steadyNowMs() + periodMs, periodMs};
}

void HeadlessApp::killTimer(unsigned id) {
    timers_.erase(id);
}

void HeadlessApp::quit() {
    quit_ = true;
}

std::function<void()> HeadlessApp::enrollNotifier() {
    // The waker lives as long as the process; the worker never reaches this object, which may
    // be gone when a detached worker finishes.
    return [] { Waker::instance().wake('e'); };
}

void HeadlessApp::releaseInstance() {
    // With listener_ null, the loop stops polling the hand-over socket.
    listener_.reset();
    lock_.reset();
}

void HeadlessApp::serveHandover() {
    std::optional<std::string> code = listener_->serveOne();
    if (!code) return;
    controller_->receiveHandover(app::kHandoverTag, code->data(), code->size());
}

void HeadlessApp::refreshed(const app::AppStatus& status, const app::StatusView& view) {
    // Without a terminal, one line is printed per change of state; on a terminal, the progress
    // line is redrawn on every refresh.
    if (!terminal_ && view.state != previousState_) {
        std::printf("parlow: %s - %s\n", view.state.c_str(), view.title.c_str());
        std::fflush(stdout);
    }
    previousState_ = view.state;
    if (terminal_) writeProgress(progressLine(status, view));
}

void HeadlessApp::writeProgress(const std::string& line) {
    // The carriage return redraws the line in place; after a 40-character line, a 32-character one
    // gets 8 trailing spaces.
    std::string out = "\r" + line;
    // Blank out what a longer previous line left behind.
    if (line.size() < lastProgressWidth_) out.append(lastProgressWidth_ - line.size(), ' ');
    lastProgressWidth_ = line.size();
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace vornet::headless

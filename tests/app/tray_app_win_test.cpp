// The Windows tray program's window procedure driven by real window messages, and Parlow.exe
// as a process: single instance, hand-over, exit codes. Needs a display (Xvfb under wine).
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_win.h"
#include "app/controller.h"
#include "app/handover_win.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "test_support.h"
#include "test_support_win.h"
#include "tests/support/loopback_http_server.h"

namespace vornet::app {
namespace {

using testing::FakeAutostart;
using testing::RecordingWindow;
using testing::TempFolder;
using testing::WindowLog;

// Runs window messages until `ready` holds or `limit` passes; a quit message it meets sets
// `quitSeen` when given.
bool pumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
               bool* quitSeen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)),
                                  QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                if (quitSeen != nullptr) *quitSeen = true;
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

// True when a WM_QUIT waits in this thread's queue (it is taken out).
bool quitPosted() {
    MSG message;
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

// An App with scripted services: enrollment answers at once (or once `holdEnroll` is cleared),
// tokens and files stay in a scratch folder, no collector runs.
struct TrayHarness {
    TempFolder scratch;
    FakeAutostart autostart;
    std::shared_ptr<WindowLog> window = std::make_shared<WindowLog>();
    struct Shared {
        std::mutex lock;
        std::vector<std::string> codes;
        std::atomic<bool> holdEnroll{false};
        std::atomic<int> enrollsReturning{0};  // exchanges done, the worker about to notify
    };
    std::shared_ptr<Shared> enrolls = std::make_shared<Shared>();
    int collectorStarts = 0;
    std::unique_ptr<App> app;

    explicit TrayHarness(AppOptions options, HANDLE mutex = nullptr) {
        ControllerEnvironment env;
        env.startup.appFolder = scratch.utf8();
        env.startup.autostart = &autostart;
        env.startup.autostartCommand = "\"C:\\Parlow\\Parlow.exe\" --background";
        env.startup.pathExists = [](const std::string& path) { return fileExists(path); };
        env.startup.tokenReadable = [](const std::string&) { return false; };
        env.startup.day = [] { return std::string("2026-12-10"); };
        env.startup.clockMs = [] { return steadyNowMs(); };
        env.connect.enroll = [shared = enrolls](const Config&, const std::string& code, const std::string&) {
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                shared->codes.push_back(code);
            }
            // Bounded, so that a failing test never leaves a worker behind for good.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (shared->holdEnroll.load() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ++shared->enrollsReturning;
            EnrollResult result;
            result.outcome = EnrollOutcome::Enrolled;
            result.collectorId = "c_test";
            result.token = "secret-token";
            return result;
        };
        env.connect.writeToken = [](const std::string&, const std::string&) { return Result<void>(); };
        env.connect.autostart = &autostart;
        env.connect.autostartCommand = env.startup.autostartCommand;
        env.startCollector = [this](AppState&) {
            ++collectorStarts;
            return std::unique_ptr<CollectorRun>();
        };
        env.nowUnixMs = [] { return nowUnixMs(); };
        env.writeFile = [](const std::string& path, const std::string& text) {
            return writeFileAtomically(path, text).has_value();
        };
        options.nativeUi = true;
        // A self-test writes its captures into the scratch folder, never the working folder.
        if (!options.uiSelftest.empty()) options.uiSelftest = utf8ToWide(scratch.file("selftest"));
        app = std::make_unique<App>(
            GetModuleHandleW(nullptr), options, mutex, std::move(env),
            [log = window](HINSTANCE, UiEventHandler) { return std::make_unique<RecordingWindow>("native", log); },
            App::WebViewStarter{});
    }
    ~TrayHarness() {
        if (app) app->controller().shutdown(false);
        quitPosted();
    }
    std::vector<std::string> codes() {
        std::lock_guard<std::mutex> guard(enrolls->lock);
        return enrolls->codes;
    }
};

AppOptions demoInBackground() {
    AppOptions options;
    options.demo = true;
    options.background = true;
    return options;
}

LRESULT sendCode(HWND target, std::uint64_t tag, const void* data, DWORD length) {
    COPYDATASTRUCT copy{};
    copy.dwData = static_cast<ULONG_PTR>(tag);
    copy.cbData = length;
    copy.lpData = const_cast<void*>(data);
    return SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
}

// WM_COPYDATA: what is accepted, and what an accepted code does with and without demo mode.
// A self-test refuses every code, so that a sender that reached it knows the code was lost.
TEST(TrayWindowTest, CopyDataAcceptedAndRefused) {
    const std::string code65(65, 'A');
    struct Case {
        const char* name;
        bool demo;
        bool selftest;
        std::uint64_t tag;
        const void* data;
        DWORD length;
        LRESULT answer;
        bool enrolls;
    };
    const Case cases[] = {
        {"a code enrolls", false, false, kHandoverTag, "INVITE-1", 8, 1, true},
        {"in demo accepted, no enrollment", true, false, kHandoverTag, "INVITE-1", 8, 1, false},
        {"self-test refuses", false, true, kHandoverTag, "INVITE-1", 8, 0, false},
        {"65 bytes", false, false, kHandoverTag, code65.data(), 65, 0, false},
        {"wrong tag", false, false, 0x12345678, "INVITE-1", 8, 0, false},
        {"no data", false, false, kHandoverTag, nullptr, 8, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppOptions options;
        options.demo = c.demo;
        options.background = true;
        if (c.selftest) options.uiSelftest = u"set by the harness";
        TrayHarness h(options);
        ASSERT_TRUE(h.app->create());
        const int shownBefore = h.window->shows;
        EXPECT_EQ(sendCode(h.app->trayWindow(), c.tag, c.data, c.length), c.answer);
        EXPECT_EQ(h.window->shows > shownBefore, c.answer == 1);
        if (c.enrolls) {
            // The worker posts 0x8003; the result is applied on this thread.
            ASSERT_TRUE(pumpUntil([&] { return h.app->controller().state().enrolled; }));
            EXPECT_EQ(h.codes(), std::vector<std::string>{"INVITE-1"});
            EXPECT_EQ(h.app->controller().state().config.id, "c_test");
            EXPECT_EQ(h.collectorStarts, 1);
        } else {
            pumpUntil([] { return false; }, std::chrono::milliseconds(100));
            EXPECT_TRUE(h.codes().empty());
        }
    }
}

// A code that arrives while an enrollment runs is answered 1 (taken, and the window shown)
// but starts no second worker: only the first code reaches the exchange.
TEST(TrayWindowTest, CopyDataWhileEnrolling) {
    AppOptions options;
    options.background = true;
    TrayHarness h(options);
    h.enrolls->holdEnroll = true;
    ASSERT_TRUE(h.app->create());
    HWND tray = h.app->trayWindow();
    EXPECT_EQ(sendCode(tray, kHandoverTag, "INVITE-1", 8), 1);
    ASSERT_TRUE(pumpUntil([&] { return !h.codes().empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(h.app->controller().state().enrolling);
    const int shownBefore = h.window->shows;
    EXPECT_EQ(sendCode(tray, kHandoverTag, "INVITE-2", 8), 1);
    EXPECT_EQ(h.window->shows, shownBefore + 1);
    h.enrolls->holdEnroll = false;
    ASSERT_TRUE(pumpUntil([&] { return h.app->controller().state().enrolled; }, std::chrono::seconds(30)));
    EXPECT_EQ(h.codes(), std::vector<std::string>{"INVITE-1"});
    EXPECT_EQ(h.collectorStarts, 1);
}

// An enrollment that finishes after the program shut down and the App is gone: its worker
// posts to the tray window's old handle, which fails, and reaches nothing of the App.
TEST(TrayWindowTest, EnrollmentFinishingAfterTheProgramIsGone) {
    AppOptions options;
    options.background = true;
    TrayHarness h(options);
    h.enrolls->holdEnroll = true;
    ASSERT_TRUE(h.app->create());
    HWND tray = h.app->trayWindow();
    EXPECT_EQ(sendCode(tray, kHandoverTag, "INVITE-1", 8), 1);
    ASSERT_TRUE(pumpUntil([&] { return !h.codes().empty(); }, std::chrono::seconds(30)));
    h.app->controller().shutdown(true);
    EXPECT_TRUE(h.app->terminateAtExit());  // the worker still runs
    h.app.reset();
    EXPECT_FALSE(IsWindow(tray));
    h.enrolls->holdEnroll = false;
    ASSERT_TRUE(pumpUntil([&] { return h.enrolls->enrollsReturning.load() == 1; }, std::chrono::seconds(30)));
    // The worker's post comes right after; nothing may arrive or break.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(quitPosted());
}

// 0x8002 from a second instance, and the tray icon's select, open the status window.
TEST(TrayWindowTest, ShowRequestsOpenTheWindow) {
    TrayHarness h(demoInBackground());
    ASSERT_TRUE(h.app->create());
    EXPECT_EQ(h.window->shows, 0);
    SendMessageW(h.app->trayWindow(), kShowWindowMessage, 0, 0);
    EXPECT_EQ(h.window->shows, 1);
    SendMessageW(h.app->trayWindow(), kTrayCallbackMessage, 0, MAKELPARAM(WM_USER + 0, 1));  // select
    EXPECT_EQ(h.window->shows, 2);
    SendMessageW(h.app->trayWindow(), kTrayCallbackMessage, 0, MAKELPARAM(WM_MOUSEMOVE, 1));  // ignored
    EXPECT_EQ(h.window->shows, 2);
}

bool trayIconPresent(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = NIF_TIP;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// When the shell restarts its icons are gone; "TaskbarCreated" brings ours back.
TEST(TrayWindowTest, TaskbarCreatedAddsTheIconAgain) {
    TrayHarness h(demoInBackground());
    ASSERT_TRUE(h.app->create());
    ASSERT_TRUE(h.app->controller().trayAdded());
    ASSERT_TRUE(trayIconPresent(h.app->trayWindow()));
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = h.app->trayWindow();
    data.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_FALSE(trayIconPresent(h.app->trayWindow()));
    SendMessageW(h.app->trayWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(trayIconPresent(h.app->trayWindow()));
}

// One-shot timers run through real WM_TIMER messages, once.
TEST(TrayWindowTest, OneShotTimersRunOnce) {
    TrayHarness h(demoInBackground());
    ASSERT_TRUE(h.app->create());
    int runs = 0;
    h.app->controller().runLater(30, [&] { ++runs; });
    ASSERT_TRUE(pumpUntil([&] { return runs > 0; }));
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(runs, 1);
}

// --run-seconds beyond the longest window timer: cut to 32 bits, 4294968 s would end the
// program after 704 ms. Waits twice that and sees no quit.
TEST(TrayWindowTest, RunSecondsBeyondTheLongestTimerDoNotQuit) {
    AppOptions options = demoInBackground();
    options.runSeconds = 4294968;
    TrayHarness h(options);
    ASSERT_TRUE(h.app->create());
    bool quit = false;
    pumpUntil([&] { return quit; }, std::chrono::milliseconds(1500), &quit);
    EXPECT_FALSE(quit);
    EXPECT_FALSE(quitPosted());
}

// Menu commands take the path of a click: the menu as built, then the chosen command.
TEST(TrayWindowTest, MenuCommands) {
    TrayHarness h(demoInBackground());
    ASSERT_TRUE(h.app->create());
    win::Menu menu = h.app->buildMenu();
    ASSERT_TRUE(menu);
    std::vector<std::wstring> texts;
    for (int i = 0; i < GetMenuItemCount(menu.get()); ++i) {
        wchar_t text[128] = {};
        GetMenuStringW(menu.get(), static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        texts.emplace_back(text);
    }
    const std::vector<std::wstring> expected = {
        L"Sending your games",       L"", L"Open Parlow", L"Pause", L"Start with Windows", L"",
        L"Copy details for support", L"", L"Quit"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(GetMenuDefaultItem(menu.get(), FALSE, 0), 1u);
    EXPECT_TRUE(GetMenuState(menu.get(), 0, MF_BYPOSITION) & MF_GRAYED);

    h.app->runMenuCommand(static_cast<int>(TrayCommand::PauseResume));
    EXPECT_EQ(h.app->controller().view().state, "paused");
    h.app->runMenuCommand(static_cast<int>(TrayCommand::StartWithWindows));
    EXPECT_TRUE(h.autostart.value.has_value());
    win::Menu after = h.app->buildMenu();
    EXPECT_TRUE(GetMenuState(after.get(), 3, MF_BYCOMMAND) & MF_CHECKED);

    h.app->runMenuCommand(static_cast<int>(TrayCommand::CopyDetails));
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    std::wstring clip(static_cast<const wchar_t*>(GlobalLock(data)));
    GlobalUnlock(data);
    CloseClipboard();
    EXPECT_NE(clip.find(L"Parlow collector details"), std::wstring::npos);

    EXPECT_FALSE(quitPosted());
    h.app->runMenuCommand(0);  // the menu dismissed without a choice
    EXPECT_FALSE(quitPosted());
    h.app->runMenuCommand(static_cast<int>(TrayCommand::Quit));
    EXPECT_TRUE(quitPosted());
}

// WM_CLOSE quits in order like the menu's Quit and leaves the window to the shutdown;
// the end of the Windows session shuts down at once.
TEST(TrayWindowTest, CloseAndSessionEnd) {
    {
        TrayHarness h(demoInBackground());
        ASSERT_TRUE(h.app->create());
        EXPECT_EQ(SendMessageW(h.app->trayWindow(), WM_CLOSE, 0, 0), 0);
        EXPECT_TRUE(IsWindow(h.app->trayWindow()));
        EXPECT_TRUE(quitPosted());
    }
    {
        TrayHarness h(demoInBackground());
        ASSERT_TRUE(h.app->create());
        HWND tray = h.app->trayWindow();
        EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, 0), 1);
        EXPECT_TRUE(IsWindow(tray));
        SendMessageW(tray, WM_ENDSESSION, FALSE, 0);  // the session goes on
        EXPECT_TRUE(IsWindow(tray));
        SendMessageW(tray, WM_ENDSESSION, TRUE, 0);
        EXPECT_FALSE(IsWindow(tray));
        EXPECT_FALSE(trayIconPresent(tray));
        EXPECT_TRUE(quitPosted());
    }
}

// ---- Parlow.exe as a process ----

struct Child {
    PROCESS_INFORMATION info{};
    bool started = false;
    ~Child() {
        if (!started) return;
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 99);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
};

bool startParlow(Child& child, const std::wstring& arguments, const std::wstring& folder) {
    std::wstring commandLine = L"\"" + testing::parlowExe() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    child.started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   folder.empty() ? nullptr : folder.c_str(), &startup, &child.info) != FALSE;
    return child.started;
}

// Waits for the child's exit while this thread keeps serving its window messages.
std::optional<DWORD> waitExit(Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        DWORD woke =
            MsgWaitForMultipleObjects(1, &child.info.hProcess, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) break;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(child.info.hProcess, &code);
    return code;
}

// Holds the single-instance mutex as a first instance does.
struct InstanceMutex {
    HANDLE handle = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    ~InstanceMutex() {
        if (handle != nullptr) {
            ReleaseMutex(handle);
            CloseHandle(handle);
        }
    }
};

// A second Parlow.exe hands its request to this process, which plays the first instance; a
// self-test started after it (its window the newest) must not be the one that gets the code.
TEST(ParlowProcessTest, SecondInstanceHandsOver) {
    struct Case {
        const char* name;
        const wchar_t* arguments;
        bool selftestBeside;
        DWORD exitCode;
        int shows;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"no switches: show the window", L"", false, 0, 1, {}},
        {"background: nothing", L"--background", false, 0, 0, {}},
        {"connect: the first instance enrolls", L"--connect INVITE-42", false, 0, 1, {"INVITE-42"}},
        {"connect beside a self-test: the first instance enrolls", L"--connect INVITE-43", true, 0, 1, {"INVITE-43"}},
        {"show beside a self-test: the first instance shows", L"", true, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppOptions options;
        options.background = true;
        TrayHarness h(options);
        ASSERT_TRUE(h.app->create());
        std::optional<TrayHarness> selftest;
        if (c.selftestBeside) {
            AppOptions selftestOptions;
            selftestOptions.uiSelftest = u"set by the harness";
            selftest.emplace(selftestOptions);
            ASSERT_TRUE(selftest->app->create());
        }
        // Not enrolled: the setup view opened at start.
        const int shownAtStart = h.window->shows;
        InstanceMutex mutex;
        ASSERT_NE(mutex.handle, nullptr);
        ASSERT_FALSE(mutex.existed);
        Child child;
        ASSERT_TRUE(startParlow(child, c.arguments, L""));
        std::optional<DWORD> code = waitExit(child, std::chrono::seconds(20));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, c.exitCode);
        // The posted show request may arrive just after the child ended.
        pumpUntil([&] { return h.window->shows - shownAtStart >= c.shows; },
                  std::chrono::milliseconds(c.shows > 0 ? 3000 : 300));
        EXPECT_EQ(h.window->shows - shownAtStart, c.shows);
        if (!c.codes.empty()) pumpUntil([&] { return !h.codes().empty(); });
        EXPECT_EQ(h.codes(), c.codes);
    }
}

// A first instance that holds the mutex but never answers: the code cannot be handed over.
TEST(ParlowProcessTest, HungFirstInstanceGivesExitCodeTwo) {
    InstanceMutex mutex;
    ASSERT_FALSE(mutex.existed);
    std::atomic<bool> ready{false};
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread hung([&] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"ParlowTray";
        RegisterClassExW(&windowClass);
        HWND window = CreateWindowExW(0, L"ParlowTray", L"Parlow", 0, 0, 0, 0, 0, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        ready = window != nullptr;
        // Never reads its messages until released.
        WaitForSingleObject(release, 60000);
        if (window != nullptr) DestroyWindow(window);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Child child;
    ASSERT_TRUE(startParlow(child, L"--connect INVITE-9", L""));
    const auto started = std::chrono::steady_clock::now();
    std::optional<DWORD> code = waitExit(child, std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - started;
    SetEvent(release);
    hung.join();
    CloseHandle(release);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2u);
    // 5 s for the hand-over, plus a process start under wine on a busy machine; a second
    // instance that waited for an answer without a limit would take the full 20 s.
    EXPECT_LT(took, std::chrono::seconds(12));
}

// With nobody to hand a code to, a second instance fails with 2; without a code it ends with 0.
// A self-test running meanwhile is nobody: the code is reported as not handed over.
TEST(ParlowProcessTest, NoFirstInstanceWindow) {
    for (bool selftestRuns : {false, true}) {
        SCOPED_TRACE(selftestRuns ? "a self-test runs" : "nothing runs");
        std::optional<TrayHarness> selftest;
        if (selftestRuns) {
            AppOptions options;
            options.uiSelftest = u"set by the harness";
            selftest.emplace(options);
            ASSERT_TRUE(selftest->app->create());
        }
        InstanceMutex mutex;
        ASSERT_FALSE(mutex.existed);
        for (const auto& [arguments, expected] : {std::pair<const wchar_t*, DWORD>{L"--connect X", 2}, {L"", 0}}) {
            Child child;
            ASSERT_TRUE(startParlow(child, arguments, L""));
            std::optional<DWORD> code = waitExit(child, std::chrono::seconds(20));
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(*code, expected);
        }
        if (selftest) EXPECT_TRUE(selftest->codes().empty());
    }
}

// Makes wine prefer a native DLL over its own for one program name (wine reads the override
// for a child process from the registry, not from the environment the parent gives it); the
// override goes with this object.
class NativeDllPreferred {
public:
    NativeDllPreferred(const std::wstring& program, const wchar_t* dll)
        : key_(L"Software\\Wine\\AppDefaults\\" + program) {
        HKEY raw = nullptr;
        const std::wstring overrides = key_ + L"\\DllOverrides";
        if (RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw,
                            nullptr) != ERROR_SUCCESS) {
            return;
        }
        win::RegistryKey key(raw);
        const wchar_t order[] = L"native,builtin";
        set_ = RegSetValueExW(key.get(), dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order) ==
               ERROR_SUCCESS;
    }
    ~NativeDllPreferred() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
    bool set() const { return set_; }

private:
    std::wstring key_;
    bool set_ = false;
};

std::wstring wideOf(const std::string& utf8) {
    return std::wstring(reinterpret_cast<const wchar_t*>(utf8ToWide(utf8).c_str()));
}

// A winhttp.dll planted next to the program is never loaded, even where a DLL would be taken
// from the program's folder (the override makes wine prefer a native winhttp.dll to its own,
// as Windows does for any DLL that is not a KnownDLL). The run enrolls against a closed
// loopback port, so WinHTTP really is loaded: the setup view then says the server was not
// reached. A program that imported winhttp.dll at load time leaves the planted DLL's marker.
TEST(ParlowProcessTest, PlantedWinHttpIsNotLoaded) {
    TempFolder scratch;
    const std::string folder = scratch.file("portable");
    ASSERT_TRUE(createPrivateFolders(folder));
    const std::wstring name = L"ParlowPlantedDllTest.exe";
    const std::wstring program = wideOf(joinPath(folder, "ParlowPlantedDllTest.exe"));
    ASSERT_TRUE(CopyFileW(testing::parlowExe().c_str(), program.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(testing::windowsPath(PARLOW_PLANTED_DLL).c_str(),
                          wideOf(joinPath(folder, "winhttp.dll")).c_str(), FALSE));
    const std::string config = joinPath(folder, "lab.json");
    ASSERT_TRUE(writeFileAtomically(config, R"({"server":{"url":"http://127.0.0.1:9/"}})"));
    const std::string statusFile = joinPath(folder, "status.json");
    NativeDllPreferred preferNative(name, L"winhttp");
    ASSERT_TRUE(preferNative.set());

    std::wstring commandLine = L"\"" + program + L"\" --connect INVITE-7 --run-seconds 4 --config \"" + wideOf(config) +
                               L"\" --status-file \"" + wideOf(statusFile) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Child child;
    const std::wstring wideFolder = wideOf(folder);
    child.started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, wideFolder.c_str(),
                                   &startup, &child.info) != FALSE;
    ASSERT_TRUE(child.started);
    std::optional<DWORD> code = waitExit(child, std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    // The marker takes the name the loader gave the module (WINHTTP.dll.loaded when imported);
    // file names are not case-sensitive.
    EXPECT_FALSE(fileExists(joinPath(folder, "winhttp.dll.loaded")));
    std::optional<std::string> status = readWholeFile(statusFile);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find(kUnreachableText), std::string::npos) << *status;
}

// An aggregator that takes connections and requests and never answers: an upload waits in its
// request (10 s) while the program stops.
class SilentServer {
public:
    SilentServer() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (listener_ == INVALID_SOCKET ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                SOCKET connection = accept(listener_, nullptr, nullptr);
                if (connection == INVALID_SOCKET) return;
                // Reads what the client sends first, never answers, keeps the connection open.
                DWORD wait = 2000;
                setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
                char buffer[4096];
                const int got = recv(connection, buffer, sizeof buffer, 0);
                std::lock_guard<std::mutex> guard(lock_);
                connections_.push_back(connection);
                if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    ~SilentServer() {
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        if (thread_.joinable()) thread_.join();
        for (SOCKET connection : connections_) closesocket(connection);
        if (started_) WSACleanup();
    }
    std::string received() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    int port = 0;

private:
    bool started_ = false;
    SOCKET listener_ = INVALID_SOCKET;
    std::thread thread_;
    std::mutex lock_;
    std::vector<SOCKET> connections_;
    std::string received_;
};

// The stop's time limits when the upload thread does not finish: it is detached after 2500 ms
// on a quit and after 500 ms when the session ends, the collector is abandoned and the entry
// ends the process at once, long before the request's own 10 s would have let the thread go.
TEST(ParlowProcessTest, StopGivesUpOnAnUploadThatDoesNotFinish) {
    struct Case {
        const char* name;
        bool sessionEnds;
        std::chrono::milliseconds atLeast;  // from the stop's start
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        // --run-seconds 1, then the 2500 ms limit (the collection thread ends at once).
        {"quit", false, std::chrono::milliseconds(3400), std::chrono::milliseconds(9000)},
        // WM_ENDSESSION runs the stop inside the message: 500 ms for the upload thread.
        {"session end", true, std::chrono::milliseconds(500), std::chrono::milliseconds(2500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer server;
        ASSERT_NE(server.port, 0);
        TempFolder scratch;
        const std::string config = scratch.file("lab.json");
        ASSERT_TRUE(writeFileAtomically(config, R"({"collector":{"id":"c_silent"},"server":{"url":"http://127.0.0.1:)" +
                                                    std::to_string(server.port) +
                                                    R"(/","batchIntervalMs":50,"allowPlainHttpLoopback":true}})"));
        SetEnvironmentVariableW(L"VORNET_COLLECTOR_TOKEN", L"silent-token");
        Child child;
        const auto started = std::chrono::steady_clock::now();
        const bool running = startParlow(child,
                                         std::wstring(L"--background --config \"") + wideOf(config) +
                                             (c.sessionEnds ? L"\" --run-seconds 60" : L"\" --run-seconds 1"),
                                         L"");
        SetEnvironmentVariableW(L"VORNET_COLLECTOR_TOKEN", nullptr);
        ASSERT_TRUE(running);
        // The upload is in flight: the request reached the server, which never answers.
        ASSERT_TRUE(pumpUntil([&] { return !server.received().empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(server.received().rfind("POST /v1/ingest/observations", 0), 0u) << server.received();
        auto stopStarted = started;
        if (c.sessionEnds) {
            HWND tray = nullptr;
            ASSERT_TRUE(pumpUntil([&] { return (tray = FindWindowW(kTrayWindowClass, nullptr)) != nullptr; }));
            DWORD_PTR answer = 0;
            EXPECT_NE(SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 20000, &answer), 0);
            stopStarted = std::chrono::steady_clock::now();
            SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 20000, &answer);
        }
        std::optional<DWORD> code = waitExit(child, std::chrono::seconds(60));
        const auto took = std::chrono::steady_clock::now() - stopStarted;
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0u);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

// A session that ends while the aggregator hangs leaves what was not acknowledged on disk
// (beside the configuration, in lab.spool); the next start sends it under the old boot and
// removes it once acknowledged. One server on one port plays both: hung, then answering.
TEST(ParlowProcessTest, WhatTheEndedSessionCouldNotSendGoesOutAfterTheNextStart) {
    TempFolder scratch;
    const std::string config = scratch.file("lab.json");
    const std::string spool = scratch.file("lab.spool");
    std::atomic<bool> answering{false};
    // Acknowledges everything it is sent, once `answering`; until then it holds the request.
    vornet::testing::ScriptedLoopbackServer aggregator(
        [&answering](vornet::testing::sockets::Handle connection, const std::string& request) {
            while (!answering.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::size_t bodyAt = request.find("\r\n\r\n");
            std::optional<JsonValue> envelope =
                bodyAt == std::string::npos ? std::nullopt : parseJson(std::string_view(request).substr(bodyAt + 4));
            JsonValue accepted = JsonValue::array();
            if (envelope && envelope->find("observations") != nullptr)
                for (const JsonValue& o : envelope->find("observations")->asArray())
                    accepted.push(JsonValue(o.getString("observationId", "")));
            JsonValue ack = JsonValue::object();
            ack.set("accepted", std::move(accepted));
            ack.set("duplicates", JsonValue::array());
            ack.set("rejected", JsonValue::array());
            const std::string body = writeJson(ack);
            vornet::testing::sockets::sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                          "Content-Length: " +
                                                              std::to_string(body.size()) +
                                                              "\r\nConnection: close\r\n\r\n" + body);
        });
    // Lets a held request go before the server is destroyed, however the test ends.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(true); }
    } release{answering};
    ASSERT_NE(aggregator.port(), 0);
    ASSERT_TRUE(writeFileAtomically(config, R"({"collector":{"id":"c_spool"},"server":{"url":"http://127.0.0.1:)" +
                                                std::to_string(aggregator.port()) +
                                                R"(/","batchIntervalMs":50,"gzip":false,"allowPlainHttpLoopback":true}})"));
    auto start = [&](Child& child, const wchar_t* seconds) {
        SetEnvironmentVariableW(L"VORNET_COLLECTOR_TOKEN", L"spool-token");
        const bool running = startParlow(
            child, std::wstring(L"--background --config \"") + wideOf(config) + L"\" --run-seconds " + seconds, L"");
        SetEnvironmentVariableW(L"VORNET_COLLECTOR_TOKEN", nullptr);
        return running;
    };

    std::string earlierBoot;
    {
        Child child;
        ASSERT_TRUE(start(child, L"60"));
        ASSERT_TRUE(pumpUntil([&] { return aggregator.connections() > 0; }, std::chrono::seconds(30)));
        HWND tray = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (tray = FindWindowW(kTrayWindowClass, nullptr)) != nullptr; }));
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 20000, &answer);
        SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 20000, &answer);
        ASSERT_TRUE(waitExit(child, std::chrono::seconds(60)).has_value());
        const std::vector<std::string> boots = listFolder(spool);
        ASSERT_EQ(boots.size(), 1u) << "the unacknowledged observations are on disk";
        earlierBoot = boots.front();
    }

    answering.store(true);
    Child child;
    ASSERT_TRUE(start(child, L"8"));
    std::optional<DWORD> code = waitExit(child, std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    bool resent = false;
    for (const std::string& request : aggregator.requests()) {
        const std::size_t bodyAt = request.find("\r\n\r\n");
        std::optional<JsonValue> envelope =
            bodyAt == std::string::npos ? std::nullopt : parseJson(std::string_view(request).substr(bodyAt + 4));
        if (!envelope || envelope->getString("batchId", "").rfind("resend_", 0) != 0) continue;
        resent = true;
        EXPECT_EQ(envelope->getString("bootId", ""), earlierBoot);
        ASSERT_FALSE(envelope->find("observations")->asArray().empty());
        EXPECT_EQ(envelope->find("observations")->asArray().front().getNumber("sequence", 0), 1);
    }
    EXPECT_TRUE(resent) << "the earlier boot's observations were sent";
    for (const std::string& boot : listFolder(spool)) EXPECT_NE(boot, earlierBoot) << "settled, so removed";
}

// --run-seconds ends the program by itself, in order, with 0.
TEST(ParlowProcessTest, RunSecondsEndsWithZero) {
    TempFolder scratch;
    const std::wstring folder(reinterpret_cast<const wchar_t*>(utf8ToWide(scratch.utf8()).c_str()));
    Child child;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startParlow(child, L"--demo --background --run-seconds 3", folder));
    std::optional<DWORD> code = waitExit(child, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(15));
    // Nothing lands in the working folder.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(utf8ToPath(scratch.utf8()))));
}

}  // namespace
}  // namespace vornet::app

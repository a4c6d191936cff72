// parlow-poke COMMAND: does to a running Parlow.exe what a user or Windows does, through the
// same window messages, for the long runs that drive the program from outside:
//   show        a click on the tray icon (the status window opens)
//   hide        the status window's close box (it hides)
//   pause       the status window's Pause button, when it shows Pause
//   resume      the same button, when it shows Resume
//   taskbar     Explorer restarted: "TaskbarCreated" to the tray window
//   endsession  Windows ending the session: WM_QUERYENDSESSION, then WM_ENDSESSION
// Exit 0 when the program did what was asked (the window appeared, the button's text changed),
// 1 with a line on stderr when it did not within 15 s, 2 on a bad command line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "app/app_win.h"

namespace {

constexpr const wchar_t* kStatusWindowClass = L"ParlowNativeWindow";
constexpr UINT kNotifySelect = WM_USER + 0;  // NIN_SELECT
constexpr DWORD kPatienceMs = 15000;

template <typename Ready>
bool waitFor(Ready ready) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kPatienceMs) {
        if (ready()) return true;
        Sleep(50);
    }
    return false;
}

int fail(const char* what) {
    std::fprintf(stderr, "parlow-poke: %s\n", what);
    return 1;
}

HWND tray() {
    return FindWindowW(vornet::app::kTrayWindowClass, nullptr);
}
HWND statusWindow() {
    return FindWindowW(kStatusWindowClass, nullptr);
}

std::wstring textOf(HWND window) {
    wchar_t text[128] = {};
    GetWindowTextW(window, text, 128);
    return text;
}

// The status window's button showing `label`, or null.
HWND buttonLabelled(HWND parent, const wchar_t* label) {
    struct Search {
        const wchar_t* label;
        HWND found;
    } search{label, nullptr};
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t className[32] = {};
            GetClassNameW(child, className, 32);
            if (_wcsicmp(className, L"Button") == 0 && textOf(child) == s->label) {
                s->found = child;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int clickButton(const wchar_t* from, const wchar_t* to) {
    HWND window = statusWindow();
    if (window == nullptr) return fail("no status window");
    HWND button = buttonLabelled(window, from);
    if (button == nullptr) return fail("the button does not show the expected label");
    // What the button sends its parent when clicked.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), reinterpret_cast<LPARAM>(button));
    if (!waitFor([&] { return buttonLabelled(window, to) != nullptr; }))
        return fail("the button's label never changed");
    return 0;
}

// What this process sees when it cannot find the tray: the top-level windows of its desktop,
// by class and owning process, to tell a missing window from a desktop of another session.
void describeTopLevelWindows() {
    std::fprintf(stderr, "parlow-poke: top-level windows seen from process %lu:\n", GetCurrentProcessId());
    EnumWindows(
        [](HWND window, LPARAM) -> BOOL {
            wchar_t className[64] = {};
            GetClassNameW(window, className, 64);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            std::fprintf(stderr, "  %ls (process %lu)\n", className, pid);
            return TRUE;
        },
        0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: parlow-poke show|hide|pause|resume|taskbar|endsession\n");
        return 2;
    }
    const std::wstring command = argv[1];
    HWND trayWindow = nullptr;
    if (!waitFor([&] { return (trayWindow = tray()) != nullptr; })) {
        describeTopLevelWindows();
        return fail("no tray window");
    }
    if (command == L"show") {
        PostMessageW(trayWindow, vornet::app::kTrayCallbackMessage, 0, MAKELPARAM(kNotifySelect, 0));
        if (!waitFor([] { return statusWindow() != nullptr && IsWindowVisible(statusWindow()); }))
            return fail("the status window did not open");
        return 0;
    }
    if (command == L"hide") {
        HWND window = statusWindow();
        if (window == nullptr) return fail("no status window");
        PostMessageW(window, WM_CLOSE, 0, 0);
        if (!waitFor([window] { return !IsWindowVisible(window); })) return fail("the status window stayed open");
        return 0;
    }
    if (command == L"pause") return clickButton(L"Pause", L"Resume");
    if (command == L"resume") return clickButton(L"Resume", L"Pause");
    if (command == L"taskbar") {
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(trayWindow, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_NORMAL, kPatienceMs,
                                 &answer))
            return fail("the tray window did not answer TaskbarCreated");
        return 0;
    }
    if (command == L"endsession") {
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(trayWindow, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, kPatienceMs,
                                 &answer))
            return fail("no answer to WM_QUERYENDSESSION");
        // The program ends while it handles this one; its answer may never come.
        SendMessageTimeoutW(trayWindow, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &answer);
        return 0;
    }
    std::fprintf(stderr, "parlow-poke: unknown command\n");
    return 2;
}

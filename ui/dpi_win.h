// A window's DPI and the placement of a top-level window at it. The per-monitor functions
// (GetDpiForWindow, AdjustWindowRectExForDpi, SystemParametersInfoForDpi) exist from
// Windows 10 1607 on, so they are looked up at run time.
#pragma once

#include <windows.h>

namespace vornet::app {

// A function of user32.dll by name, or nullptr where this Windows version lacks it.
template <typename Fn>
Fn user32Function(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

// The per-window DPI where the platform has it, else the screen's; never below 1 (96 then).
int dpiForWindow(HWND window);
// Centres the window on the work area of the monitor under the pointer, sized for a client
// area of w × h at 96 DPI scaled to `dpi` (the window's own when not given).
void placeCentered(HWND window, int w, int h, int dpi);
void placeCentered(HWND window, int w, int h);

}  // namespace vornet::app

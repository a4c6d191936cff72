/*
 * Reports the DPI a window is drawn at, and sizes and centres a top-level window from a 96-DPI
 * client size. It uses the per-monitor user32 functions where the running Windows has them, and
 * the system-wide ones otherwise.
 */
#include "ui/dpi_win.h"

#include <algorithm>

#include "core/win_handles_win.h"

namespace vornet::app {

int dpiForWindow(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    // Looked up once, on the first call. A null result sends every call to the screen DC.
    static const auto getDpiForWindow = user32Function<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow && window) {
        UINT dpi = getDpiForWindow(window);
        if (dpi != 0) return static_cast<int>(dpi);
    }
    win::WindowDc screen = win::windowDc(nullptr);
    int dpi = screen ? GetDeviceCaps(screen.get().dc, LOGPIXELSY) : 96;
    // A missing screen DC, or a zero or negative reading from it, becomes 96.
    return dpi < 1 ? 96 : dpi;
}

void placeCentered(HWND window, int w, int h, int dpi) {
    POINT cursor{};
    GetCursorPos(&cursor);
    HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // The whole primary screen stands in when the monitor's work area cannot be read.
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (monitor && GetMonitorInfoW(monitor, &info)) work = info.rcWork;

    // The client size is scaled to the DPI, e.g. 560 × 572 at 144 DPI gives 840 × 858, and then
    // grown by the frame for the style.
    RECT outer{0, 0, MulDiv(w, dpi, 96), MulDiv(h, dpi, 96)};
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = user32Function<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    if (!adjustForDpi || !adjustForDpi(&outer, style, FALSE, exStyle, static_cast<UINT>(dpi)))
        AdjustWindowRectEx(&outer, style, FALSE, exStyle);

    int workW = work.right - work.left, workH = work.bottom - work.top;
    // A window larger than the work area is cut to it, so the centring offsets are never negative;
    // e.g. a work area 1920 wide and a window 870 wide give x = left + 525.
    int outerW = std::min<int>(outer.right - outer.left, workW);
    int outerH = std::min<int>(outer.bottom - outer.top, workH);
    int x = work.left + std::max(0, (workW - outerW) / 2);
    int y = work.top + std::max(0, (workH - outerH) / 2);
    SetWindowPos(window, nullptr, x, y, outerW, outerH, SWP_NOZORDER | SWP_NOACTIVATE);
}

void placeCentered(HWND window, int w, int h) {
    placeCentered(window, w, h, dpiForWindow(window));
}

}  // namespace vornet::app

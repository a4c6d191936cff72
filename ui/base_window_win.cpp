/*
 * Implements BaseWindow's message routing: create hands `this` to CreateWindowExW, windowProc
 * stores it in the window's user data at WM_NCCREATE and reads it back for every later message,
 * and dispatch applies the Behaviour flags before the virtual handleMessage. Clearing that user
 * data is what cuts the window off from the object.
 */
#include "ui/base_window_win.h"

#include "ui/dpi_win.h"

namespace vornet::app {

BaseWindow::~BaseWindow() {
    destroyWindow();
}

bool BaseWindow::create(HINSTANCE instance, const Class& windowClass, DWORD style, int x, int y, int width,
                        int height) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &BaseWindow::windowProc;
    wc.hInstance = instance;
    wc.hCursor = windowClass.cursor;
    wc.hbrBackground = windowClass.background;
    wc.lpszClassName = windowClass.name;
    // When the class already exists, the first registration's cursor and background stay in force
    // and this call's values are ignored.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    if (CreateWindowExW(0, windowClass.name, L"Parlow", style, x, y, width, height, nullptr, nullptr, instance, this) !=
        nullptr)
        return true;
    // A window that failed after WM_NCCREATE is already destroyed.
    window_.release();
    return false;
}

void BaseWindow::showWindow() {
    const HWND hwnd = window();
    if (hwnd == nullptr) return;
    // SW_SHOW alone would leave a minimised window iconic, so a minimised one is restored instead.
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd);
}

void BaseWindow::hideWindow() {
    if (window_) ShowWindow(window_.get(), SW_HIDE);
}

bool BaseWindow::windowVisible() const {
    return window_ && IsWindowVisible(window_.get()) && !IsIconic(window_.get());
}

void BaseWindow::detach() {
    if (window_) SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
}

void BaseWindow::destroyWindow() {
    // Detaching first sends the messages that destruction produces to DefWindowProcW rather than
    // to a derived object that may be partly torn down.
    detach();
    window_.reset();
}

LRESULT BaseWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window(), message, wParam, lParam);
}

LRESULT CALLBACK BaseWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        // Messages before this one (WM_GETMINMAXINFO) find no object and get the defaults, and
        // so does a window of one of these classes that someone else created without one.
        auto* self = static_cast<BaseWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        if (self != nullptr) {
            self->window_.reset(window);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
    }
    // Zero before WM_NCCREATE, after detach, or for a window created without an object.
    auto* self = reinterpret_cast<BaseWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return self->dispatch(message, wParam, lParam);
}

LRESULT BaseWindow::dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    if (behaviour_.hideOnCloseAndMinimize &&
        (message == WM_CLOSE || (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_MINIMIZE))) {
        hideWindow();
        return 0;
    }
    if (behaviour_.followDpi && message == WM_DPICHANGED) {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        // A zero in the low word falls back to asking the window for its DPI.
        const int dpi = LOWORD(wParam) ? LOWORD(wParam) : dpiForWindow(window());
        SetWindowPos(window(), nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        onDpiChanged(dpi);
        return 0;
    }
    return handleMessage(message, wParam, lParam);
}

}  // namespace vornet::app

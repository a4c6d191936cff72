// The status window drawn with plain Win32 controls: the setup view with the invite-code
// form and the status view with the headline, today's counters, the upload chart and five
// detail rows. User-interface thread only. Its parts: the controls (native_controls_win),
// colours and drawing (native_paint_win), the capture (bmp_snapshot_win).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/win_handles_win.h"
#include "ui/base_window_win.h"
#include "ui/status_window.h"

namespace vornet::app {

// Whether high contrast is on. Every native window asks on creation and again on each settings
// or colour change. The product asks the system (systemHighContrast); a test program installs
// its own answer, since wine cannot switch high contrast on. Null restores the system's.
using HighContrastQuery = bool (*)();
bool systemHighContrast();
void setHighContrastQuery(HighContrastQuery query);

struct NativeWindowOptions {
    // Draw the high-contrast palette even when the system reports high contrast off.
    bool forceHighContrast = false;
};

// Answer to WM_USER: this base plus the id of the default button of the view showing.
inline constexpr LRESULT kViewProbeBase = 0x534B0000;

class NativeWindow final : public StatusWindow, private BaseWindow {
public:
    // Creates the window (hidden, setup view). created() tells whether the top-level window
    // exists; createNativeWindow below returns nothing instead of a window that failed.
    NativeWindow(HINSTANCE instance, UiEventHandler handler, NativeWindowOptions options = {});
    ~NativeWindow() override;

    bool created() const { return window() != nullptr; }

    const char* kind() const override { return "native"; }
    void* hwnd() const override { return window(); }
    void show() override;
    void hide() override;
    bool isVisible() const override;
    void update(const AppStatus& status, const StatusView& view, const std::string& viewJson) override;
    void capture(const std::string& path, std::function<void(bool)> done) override;

    bool highContrast() const { return highContrast_; }

private:
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void onDpiChanged(int dpi) override;

    // native_controls_win.cpp
    void createControls();
    HWND child(std::uint32_t id) const;
    void makeFonts(int dpi);
    void layout();
    void switchView(bool setup);
    void setText(std::uint32_t id, const std::wstring& text);
    // native_paint_win.cpp
    void readHighContrast();
    void makeBrushes();
    void paintBackground();
    void drawItem(const DRAWITEMSTRUCT& item);
    void drawHeader(HDC dc, const RECT& rect);
    void drawChart(HDC dc, const RECT& rect);
    void drawDot(HDC dc, const RECT& rect, int row);
    HBRUSH controlColor(HDC dc, HWND control);
    // native_window_win.cpp
    void command(std::uint32_t id, std::uint32_t code);
    void connect();
    void send(UiAction action, std::string code, bool flag);

    HINSTANCE instance_;
    UiEventHandler handler_;
    NativeWindowOptions options_;
    win::Font fonts_[4];  // by ControlSpec::font
    win::Brush windowBrush_;
    win::Brush faceBrush_;
    int dpi_ = 96;
    std::vector<HWND> children_;  // in table order; destroyed with the window
    bool highContrast_ = false;
    std::string lastState_;
    bool setup_ = true;
    bool paused_ = false;
    bool copied_ = false;
    int ringTone_ = 1;
    int footerTop_ = 0;
    std::vector<double> chartValues_;
    double chartMax_ = 0.0;
    std::optional<int> dotTone_[5];
    HWND lastFocus_ = nullptr;  // the control that had the focus when the window was deactivated
};

// The window, or nothing when its top-level window cannot be created.
std::unique_ptr<StatusWindow> createNativeWindow(HINSTANCE instance, UiEventHandler handler,
                                                 NativeWindowOptions options = {});

}  // namespace vornet::app

// The native status window's controls: the table, creating them, their place and fonts at the
// window's DPI, and which view shows which.
#include "ui/native_controls_win.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "ui/dpi_win.h"
#include "ui/native_window_win.h"

namespace vornet::app {
namespace {

// The footer band (Pause, Hide) in 96-DPI units.
constexpr int kFooterHeight = 52;

constexpr DWORD kNoPrefix = SS_NOPREFIX;
constexpr DWORD kGroup = BS_GROUPBOX;

// Each entry's index is the index of its window in children_. child(), layout() and switchView()
// pair the two by position, so this order is the creation order. The last two flags pick the
// views: the header, title and line appear in both.
std::vector<ControlSpec> buildTable() {
    std::vector<ControlSpec> t = {
        {100, L"STATIC", L"", SS_OWNERDRAW, 24, 20, 32, 32, 0, 1, 1},
        {101, L"STATIC", L"", kNoPrefix, 70, 16, 460, 26, 1, 1, 1},
        {102, L"STATIC", L"", kNoPrefix, 70, 44, 460, 34, 0, 1, 1},
        {200, L"STATIC", L"Your code:", SS_LEFT, 70, 96, 200, 18, 0, 1, 0},
        {201, L"EDIT", L"", ES_UPPERCASE | ES_AUTOHSCROLL | WS_TABSTOP | WS_BORDER, 70, 116, 260, 28, 3, 1, 0},
        {202, L"BUTTON", L"Start with Windows", BS_AUTOCHECKBOX | WS_TABSTOP, 70, 156, 300, 22, 0, 1, 0},
        {203, L"STATIC", L"", kNoPrefix, 70, 190, 460, 36, 0, 1, 0},
        {204, L"BUTTON", L"Connect", BS_DEFPUSHBUTTON | WS_TABSTOP, 340, -40, 96, 28, 0, 1, 0},
        {205, L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 444, -40, 96, 28, 0, 1, 0},
        {300, L"BUTTON", L"Today (since midnight)", kGroup, 16, 84, 528, 96, 0, 0, 1},
        {301, L"STATIC", L"Events recorded", SS_LEFT, 30, 106, 160, 18, 0, 0, 1},
        {302, L"STATIC", L"Games", SS_LEFT, 202, 106, 160, 18, 0, 0, 1},
        {303, L"STATIC", L"Uploaded", SS_LEFT, 374, 106, 160, 18, 0, 0, 1},
        {304, L"STATIC", L"0", kNoPrefix, 30, 124, 160, 30, 2, 0, 1},
        {305, L"STATIC", L"0", kNoPrefix, 202, 124, 160, 30, 2, 0, 1},
        {306, L"STATIC", L"0 B", kNoPrefix, 374, 124, 160, 30, 2, 0, 1},
        {307, L"STATIC", L"", kNoPrefix, 30, 154, 160, 18, 0, 0, 1},
        {308, L"STATIC", L"", kNoPrefix, 202, 154, 160, 18, 0, 0, 1},
        {309, L"BUTTON", L"Upload, last 10 minutes", kGroup, 16, 188, 528, 122, 0, 0, 1},
        {310, L"STATIC", L"", SS_OWNERDRAW, 30, 210, 500, 72, 0, 0, 1},
        {311, L"STATIC", L"10 min ago", SS_LEFT, 30, 286, 200, 18, 0, 0, 1},
        {312, L"STATIC", L"now", SS_RIGHT | kNoPrefix, 260, 286, 270, 18, 0, 0, 1},
        {313, L"BUTTON", L"Details", kGroup, 16, 318, 528, 186, 0, 0, 1},
        {360, L"BUTTON", kCopyText, BS_PUSHBUTTON | WS_TABSTOP, 30, 464, 190, 28, 0, 0, 1},
        {361, L"BUTTON", L"Start with Windows", BS_AUTOCHECKBOX | WS_TABSTOP, 16, -38, 220, 22, 0, 0, 1},
        {362, L"BUTTON", L"Pause", BS_PUSHBUTTON | WS_TABSTOP, 340, -40, 96, 28, 0, 0, 1},
        {363, L"BUTTON", L"Hide", BS_DEFPUSHBUTTON | WS_TABSTOP, 444, -40, 96, 28, 0, 0, 1},
    };
    // Five rows 23 units apart, each made of a 12-unit dot, a label and an end-ellipsised value;
    // row 2, for instance, gets ids 332, 342 and 352 at y 391, 388 and 388.
    for (int i = 0; i < kDetailRows; ++i) {
        std::uint32_t u = static_cast<std::uint32_t>(i);
        t.push_back({330 + u, L"STATIC", L"", SS_OWNERDRAW, 30, 345 + 23 * i, 12, 12, 0, 0, 1});
        t.push_back({340 + u, L"STATIC", L"", kNoPrefix, 50, 342 + 23 * i, 130, 18, 0, 0, 1});
        t.push_back({350 + u, L"STATIC", L"", kNoPrefix | SS_ENDELLIPSIS, 184, 342 + 23 * i, 346, 18, 0, 0, 1});
    }
    return t;
}

}  // namespace

const std::vector<ControlSpec>& nativeControlTable() {
    // Built on the first call and shared after that, so the ids and the order stay fixed for the
    // process.
    static const std::vector<ControlSpec> table = buildTable();
    return table;
}

std::wstring wideText(std::string_view utf8) {
    WideString w = utf8ToWide(utf8);
    return std::wstring(w.begin(), w.end());
}

std::wstring windowText(HWND window) {
    int length = GetWindowTextLengthW(window);
    // One extra element holds the terminator GetWindowTextW writes. The string is then cut to the
    // count it reports, which is 0 when the read fails.
    std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
    int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return text;
}

void NativeWindow::createControls() {
    for (const ControlSpec& spec : nativeControlTable()) {
        // Created without WS_VISIBLE at a placeholder 10 × 10: layout() places them and
        // switchView() shows the ones of the current view. A failed creation still pushes its null
        // handle, so the indices stay aligned with the table.
        HWND control = CreateWindowExW(0, spec.windowClass, spec.text, WS_CHILD | spec.style, 0, 0, 10, 10, window(),
                                       reinterpret_cast<HMENU>(static_cast<UINT_PTR>(spec.id)), instance_, nullptr);
        children_.push_back(control);
    }
    if (HWND code = child(kCodeField)) {
        // The cue banner shows while the field is empty, and at most 20 characters can be typed.
        SendMessageW(code, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"ABCD-EFGH-JKLM"));
        SendMessageW(code, EM_SETLIMITTEXT, 20, 0);
    }
    if (HWND box = child(kSetupAutostart)) SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
}

HWND NativeWindow::child(std::uint32_t id) const {
    const auto& table = nativeControlTable();
    // A linear search by table position. An unknown id, or one with no created control, gives
    // nullptr.
    for (std::size_t i = 0; i < table.size() && i < children_.size(); ++i)
        if (table[i].id == id) return children_[i];
    return nullptr;
}

void NativeWindow::makeFonts(int dpi) {
    // Builds the four fonts indexed by ControlSpec::font from the message font at `dpi`. The
    // title, large-figure and code sizes are derived from its height.
    LOGFONTW base{};
    bool haveFont = false;
    using ForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    static const auto forDpi = user32Function<ForDpiFn>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    // The per-DPI metrics are already at `dpi`, so their height is kept.
    if (forDpi && forDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, static_cast<UINT>(dpi))) {
        base = metrics.lfMessageFont;
        haveFont = true;
    } else if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
        base = metrics.lfMessageFont;
        base.lfHeight = MulDiv(-12, dpi, 96);
        haveFont = true;
    }
    if (!haveFont) {
        base.lfHeight = MulDiv(-12, dpi, 96);
        base.lfWeight = FW_NORMAL;
        base.lfCharSet = DEFAULT_CHARSET;
        std::wcscpy(base.lfFaceName, L"Segoe UI");
    }
    // Heights are negative (character height), and the ratios keep the sign: from -12, the title
    // is -16, the figure -20 and the code font -14.
    const LONG h = base.lfHeight;
    LOGFONTW variant = base;
    fonts_[0].reset(CreateFontIndirectW(&variant));
    variant.lfHeight = h * 4 / 3;
    fonts_[1].reset(CreateFontIndirectW(&variant));
    variant.lfHeight = h * 5 / 3;
    fonts_[2].reset(CreateFontIndirectW(&variant));
    variant.lfHeight = h * 7 / 6;
    std::wcscpy(variant.lfFaceName, L"Consolas");
    fonts_[3].reset(CreateFontIndirectW(&variant));
}

void NativeWindow::layout() {
    const int dpi = dpi_;
    // The fonts come first, since the loop hands each control its font.
    makeFonts(dpi);
    RECT client{};
    GetClientRect(window(), &client);
    const int clientH = client.bottom - client.top;
    const auto& table = nativeControlTable();
    for (std::size_t i = 0; i < table.size() && i < children_.size(); ++i) {
        const ControlSpec& s = table[i];
        int x = MulDiv(s.x, dpi, 96);
        // A negative y counts up from the client bottom: -40 at 96 DPI in a 572-high client gives
        // 532; at 144 DPI, -60 in an 858-high client gives 798.
        int y = MulDiv(s.y, dpi, 96) + (s.y < 0 ? clientH : 0);
        SetWindowPos(children_[i], nullptr, x, y, MulDiv(s.width, dpi, 96), MulDiv(s.height, dpi, 96),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        // FALSE means no repaint per control; the single RedrawWindow below repaints everything.
        SendMessageW(children_[i], WM_SETFONT, reinterpret_cast<WPARAM>(fonts_[s.font].get()), FALSE);
    }
    // The footer band's top, read by the background painting and by the control colours to tell
    // footer controls apart.
    footerTop_ = clientH - MulDiv(kFooterHeight, dpi, 96);
    RedrawWindow(window(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void NativeWindow::switchView(bool setup) {
    setup_ = setup;
    // Hiding the focused control leaves the focus on this window itself: remember where it was
    // so that it can go to the control the new view starts with.
    HWND focus = GetFocus();
    const auto& table = nativeControlTable();
    for (std::size_t i = 0; i < table.size() && i < children_.size(); ++i) {
        bool shown = setup ? table[i].inSetup : table[i].inStatus;
        ShowWindow(children_[i], shown ? SW_SHOWNA : SW_HIDE);
    }
    // The focus moves only when the focused control was one of this window's and is now hidden. It
    // goes to the code field in setup and to Hide in status.
    if (focus && IsChild(window(), focus) && !IsWindowVisible(focus)) SetFocus(child(setup ? kCodeField : kHide));
    RedrawWindow(window(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void NativeWindow::setText(std::uint32_t id, const std::wstring& text) {
    HWND control = child(id);
    // The text is set only when it differs, so an update does not repaint an unchanged control.
    if (control && windowText(control) != text) SetWindowTextW(control, text.c_str());
}

}  // namespace vornet::app

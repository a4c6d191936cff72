// The native status window's colours and drawing: the system or high-contrast palette, the
// background with its footer band, the owner-drawn header mark, chart and status dots, and the
// text colours of the controls.
#include <algorithm>
#include <vector>

#include "core/win_handles_win.h"
#include "ui/mark.h"
#include "ui/native_controls_win.h"
#include "ui/native_window_win.h"

namespace vornet::app {
namespace {

// Takes 0xRRGGBB as written in this file, e.g. 0x3B5BDB, and splits it into the red, green and
// blue that RGB packs.
COLORREF rgb(std::uint32_t rrggbb) {
    return RGB((rrggbb >> 16) & 0xFF, (rrggbb >> 8) & 0xFF, rrggbb & 0xFF);
}

// a + (b - a) * strength per channel, truncated.
COLORREF blend(COLORREF a, COLORREF b, double strength) {
    // A strength of 0 gives a and 1 gives b; a channel going from 255 toward 0 at 0.45 gives 255 -
    // 114.75, truncated to 140.
    auto mix = [&](int ca, int cb) { return static_cast<int>(ca + (cb - ca) * strength); };
    return RGB(mix(GetRValue(a), GetRValue(b)), mix(GetGValue(a), GetGValue(b)), mix(GetBValue(a), GetBValue(b)));
}

// User-interface thread only, like the windows that read it.
HighContrastQuery gHighContrastQuery = &systemHighContrast;

}  // namespace

bool systemHighContrast() {
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof(hc);
    // False both when the setting cannot be read and when high contrast is off.
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(hc), &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}

void setHighContrastQuery(HighContrastQuery query) {
    // nullptr restores the system query, so the pointer is never null when readHighContrast()
    // calls it.
    gHighContrastQuery = query != nullptr ? query : &systemHighContrast;
}

void NativeWindow::readHighContrast() {
    highContrast_ = options_.forceHighContrast || gHighContrastQuery();
}

void NativeWindow::makeBrushes() {
    // Called again after a system colour change, so the brushes follow the new colours.
    windowBrush_.reset(CreateSolidBrush(GetSysColor(COLOR_WINDOW)));
    faceBrush_.reset(CreateSolidBrush(GetSysColor(COLOR_BTNFACE)));
}

// All of the background is drawn here, since WM_ERASEBKGND is swallowed. The window colour fills
// down to footerTop_, the button-face colour fills from it, and a 1-pixel separator lies on the
// footer's first row.
void NativeWindow::paintBackground() {
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(window(), &ps);
    RECT client{};
    GetClientRect(window(), &client);
    RECT body = client;
    body.bottom = footerTop_;
    FillRect(dc, &body, windowBrush_.get());
    RECT footer = client;
    footer.top = footerTop_;
    FillRect(dc, &footer, faceBrush_.get());
    RECT line{client.left, footerTop_, client.right, footerTop_ + 1};
    win::Brush separator(CreateSolidBrush(highContrast_ ? GetSysColor(COLOR_BTNTEXT) : rgb(0xDFDFDF)));
    FillRect(dc, &line, separator.get());
    EndPaint(window(), &ps);
}

void NativeWindow::drawHeader(HDC dc, const RECT& rect) {
    const int w = rect.right - rect.left;
    const COLORREF windowColor = GetSysColor(COLOR_WINDOW);
    if (setup_) {
        // In the setup view, the mark is rendered as a w × w square and blended pixel by pixel
        // over the window colour, using the alpha in its top byte. Fully transparent pixels are
        // skipped, and rows past the rectangle's height are left out.
        std::vector<std::uint32_t> mark = renderMark(w, 1, false);
        for (int y = 0; y < w && y < rect.bottom - rect.top; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t p =
                    mark[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
                std::uint32_t alpha = p >> 24;
                if (alpha == 0) continue;
                SetPixelV(dc, rect.left + x, rect.top + y, blend(windowColor, rgb(p & 0xFFFFFF), alpha / 255.0));
            }
        }
        return;
    }
    static const std::uint32_t ring[3] = {0x107C10, 0xD9860B, 0xD13438};
    // In the status view, the header is a filled circle in the tone's colour with a white glyph; a
    // tone outside 0–2 is drawn as 1.
    const int tone = ringTone_ >= 0 && ringTone_ <= 2 ? ringTone_ : 1;
    win::Brush fill(CreateSolidBrush(rgb(ring[tone])));
    HGDIOBJ oldBrush = SelectObject(dc, fill.get());
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    // With no pen, Ellipse leaves out the right and bottom edges: one more covers the rectangle.
    Ellipse(dc, rect.left, rect.top, rect.right + 1, rect.bottom + 1);
    // The stroke is 1/12 of the width and at least 2, so 4 for a 48-pixel header.
    win::Pen pen(CreatePen(PS_SOLID, std::max(2, w / 12), RGB(255, 255, 255)));
    SelectObject(dc, pen.get());
    // Both coordinates are fractions of the width, so the glyph assumes a square rectangle.
    auto at = [&](double fx, double fy) {
        return POINT{rect.left + static_cast<LONG>(fx * w), rect.top + static_cast<LONG>(fy * w)};
    };
    // Tone 0 draws a check, tone 2 a cross, and any other tone a vertical stroke with a short one
    // below it.
    if (tone == 0) {
        POINT check[3] = {at(0.30, 0.52), at(0.44, 0.66), at(0.71, 0.37)};
        Polyline(dc, check, 3);
    } else if (tone == 2) {
        POINT a[2] = {at(0.34, 0.34), at(0.66, 0.66)};
        POINT b[2] = {at(0.66, 0.34), at(0.34, 0.66)};
        Polyline(dc, a, 2);
        Polyline(dc, b, 2);
    } else {
        POINT a[2] = {at(0.5, 0.26), at(0.5, 0.58)};
        POINT b[2] = {at(0.5, 0.70), at(0.5, 0.74)};
        Polyline(dc, a, 2);
        Polyline(dc, b, 2);
    }
    // Deselected before the pen and brush are deleted at the end of the scope.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
}

void NativeWindow::drawChart(HDC dc, const RECT& rect) {
    const COLORREF windowColor = GetSysColor(COLOR_WINDOW);
    const COLORREF frameColor = highContrast_ ? GetSysColor(COLOR_WINDOWTEXT) : rgb(0xDFDFDF);
    const COLORREF barColor = highContrast_ ? GetSysColor(COLOR_HIGHLIGHT) : rgb(0x3B5BDB);
    win::Brush frame(CreateSolidBrush(frameColor));
    FrameRect(dc, &rect, frame.get());

    const long long n = static_cast<long long>(chartValues_.size());
    if (n == 0) return;
    // The scale maximum is at least 1, so an all-zero chart or a zero max never divides by zero.
    const double M = std::max(1.0, chartMax_);
    const long long W = (rect.right - rect.left) - 8;
    const int H = (rect.bottom - rect.top) - 5;
    for (long long i = 0; i < n; ++i) {
        const double value = chartValues_[static_cast<std::size_t>(i)];
        // The bars share the width less 8 pixels by integer division in long long. Each bar starts
        // 4 in and ends 2 before the next start: a width of 508 with 10 bars gives bar 0 the
        // pixels 4 to 52 and starts bar 1 at 54.
        const int left = static_cast<int>(rect.left) + 4 + static_cast<int>((i * W) / n);
        const int right = std::max(left + 1, static_cast<int>(rect.left) + 2 + static_cast<int>(((i + 1) * W) / n));
        const int minimum = value > 0 ? 3 : 1;
        // A positive value shows at least 3 pixels and zero a 1-pixel stub. Otherwise the height
        // is value / max of H, so a rectangle 77 high gives H 72, and 50 of 100 is 36.
        const int height = std::max(minimum, static_cast<int>(value / M * H));
        double strength;
        if (highContrast_) {
            if (value <= 0) continue;
            strength = 1.0;
        } else {
            // Values above a quarter of the maximum get full colour, smaller positive ones 0.45
            // and zero 0.12, all halved while paused. High contrast draws only positive bars, at
            // full strength.
            strength = value > 0.25 * M ? 1.0 : value > 0 ? 0.45 : 0.12;
            if (paused_) strength /= 2;
        }
        RECT bar{left, rect.bottom - 1 - height, right, rect.bottom - 1};
        win::Brush brush(CreateSolidBrush(blend(windowColor, barColor, strength)));
        FillRect(dc, &bar, brush.get());
    }
}

void NativeWindow::drawDot(HDC dc, const RECT& rect, int row) {
    // With no tone the row shows only the background drawItem filled.
    if (!dotTone_[row]) return;
    win::Brush fill(CreateSolidBrush(rgb(toneColor(*dotTone_[row]))));
    HGDIOBJ oldBrush = SelectObject(dc, fill.get());
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, rect.left, rect.top, rect.right + 1, rect.bottom + 1);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
}

void NativeWindow::drawItem(const DRAWITEMSTRUCT& item) {
    // Each owner-drawn item is cleared to the window colour first, so a control with nothing of
    // its own to draw stays blank.
    FillRect(item.hDC, &item.rcItem, windowBrush_.get());
    const UINT id = item.CtlID;
    if (id == kHeader)
        drawHeader(item.hDC, item.rcItem);
    else if (id == kChart)
        drawChart(item.hDC, item.rcItem);
    else if (id >= kFirstDot && id < kFirstDot + kDetailRows)
        drawDot(item.hDC, item.rcItem, static_cast<int>(id - kFirstDot));
}

HBRUSH NativeWindow::controlColor(HDC dc, HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    // Converts from screen to client coordinates. A control whose top is at or below footerTop_
    // takes the footer's colours, and these win over high contrast, which wins over the per-id
    // colours.
    MapWindowPoints(nullptr, window(), reinterpret_cast<POINT*>(&r), 2);
    const bool footer = r.top >= footerTop_;
    const auto id = static_cast<std::uint32_t>(GetDlgCtrlID(control));
    COLORREF text;
    if (footer) {
        text = GetSysColor(COLOR_BTNTEXT);
    } else if (highContrast_) {
        text = GetSysColor(COLOR_WINDOWTEXT);
    } else if (id == kTitle || id == kTodayGroup || id == kChartGroup || id == kDetailsGroup) {
        text = rgb(0x003399);
    } else if (id == kConnectError) {
        text = rgb(0xC42B1C);
    } else if ((id >= kEventsCaption && id <= kUploadedCaption) || id == kTotalEvents || id == kTotalGames ||
               id == kChartStart || id == kRate || (id >= kFirstLabel && id < kFirstLabel + kDetailRows)) {
        text = rgb(0x444444);
    } else {
        text = GetSysColor(COLOR_WINDOWTEXT);
    }
    SetTextColor(dc, text);
    HBRUSH brush = footer ? faceBrush_.get() : windowBrush_.get();
    if (id == kCodeField) {
        // A read-only edit field asks here too; it repaints its text over its own background,
        // so that one gets an opaque one.
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return brush;
    }
    // Static and button text draws transparently over the returned brush.
    SetBkMode(dc, TRANSPARENT);
    SetBkColor(dc, GetSysColor(footer ? COLOR_BTNFACE : COLOR_WINDOW));
    return brush;
}

}  // namespace vornet::app

// The native status window's life and behaviour: creation, showing, the view update from the
// controller's status, the buttons and keys, and its messages.
#include "ui/native_window_win.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "ui/bmp_snapshot_win.h"
#include "ui/dpi_win.h"
#include "ui/native_controls_win.h"
#include "ui/window_icon_win.h"

namespace vornet::app {
namespace {

constexpr const wchar_t* kClassName = L"ParlowNativeWindow";
constexpr UINT_PTR kCopiedTimer = 1;
constexpr UINT kCopiedMs = 1800;

std::string fromWide(const std::wstring& wide) {
    // wchar_t is 16 bits on Windows, so the buffer is read as UTF-16 as it stands.
    return wideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// Blanks and tabs only: the code field is a single line.
std::string trimBlanks(std::string_view text) {
    // For example, "  AB12\t" gives "AB12", and text of blanks only gives an empty string.
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace

NativeWindow::NativeWindow(HINSTANCE instance, UiEventHandler handler, NativeWindowOptions options)
    : BaseWindow({.hideOnCloseAndMinimize = true, .followDpi = true}),
      instance_(instance),
      handler_(std::move(handler)),
      options_(options) {
    // The palette and brushes are set up before the window exists, since painting reads them.
    readHighContrast();
    makeBrushes();

    // A second window in the same process finds the class registered: not an error.
    if (!create(instance_, {kClassName, LoadCursorW(nullptr, IDC_ARROW)}, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                CW_USEDEFAULT, CW_USEDEFAULT, 600, 600))
        return;

    // The controls must exist before layout() places them, and dpi_ must be read before
    // placeCentered() and layout() use it. The window opens in the setup view.
    createControls();
    dpi_ = dpiForWindow(window());
    placeCentered(window(), 560, 572, dpi_);
    setWindowIcons(window(), dpi_);
    layout();
    switchView(true);
}

NativeWindow::~NativeWindow() {
    if (!created()) return;
    detach();
    KillTimer(window(), kCopiedTimer);
    // Setting each icon to none returns the one it replaces. Those are destroyed after the window,
    // and the small one only when it differs from the big one, so a shared icon is destroyed once.
    HICON big = reinterpret_cast<HICON>(SendMessageW(window(), WM_SETICON, ICON_BIG, 0));
    HICON small = reinterpret_cast<HICON>(SendMessageW(window(), WM_SETICON, ICON_SMALL, 0));
    destroyWindow();
    win::Icon bigIcon(big);
    win::Icon smallIcon(small != big ? small : nullptr);
}

void NativeWindow::show() {
    if (!created()) return;
    showWindow();
    if (setup_)
        if (HWND code = child(kCodeField)) SetFocus(code);
}

void NativeWindow::hide() {
    hideWindow();
}

bool NativeWindow::isVisible() const {
    return windowVisible();
}

void NativeWindow::update(const AppStatus& status, const StatusView& view, const std::string& viewJson) {
    if (!created()) return;
    // Both setup and reconnect show the setup view.
    const bool setup = view.state == "setup" || view.state == "reconnect";
    // A change of state clears the code field even within the setup view: going from setup to
    // reconnect keeps the view but empties the field and sets the checkbox's visibility.
    if (setup != setup_ || view.state != lastState_) {
        switchView(setup);
        if (setup) {
            SetWindowTextW(child(kCodeField), L"");
            ShowWindow(child(kSetupAutostart), view.state == "reconnect" ? SW_HIDE : SW_SHOWNA);
            if (isVisible()) SetFocus(child(kCodeField));
        }
    }
    lastState_ = view.state;
    ringTone_ = view.tone;
    setText(kTitle, wideText(view.title));
    setText(kLine, wideText(view.line));
    // The setup view's caption is the bare name; the status view's adds a middle dot and the
    // title.
    const std::wstring caption = setup ? std::wstring(L"Parlow") : L"Parlow \u00B7 " + wideText(view.title);
    if (windowText(window()) != caption) SetWindowTextW(window(), caption.c_str());

    // The setup view ends here: the error text is set, and while enrolling the Connect button is
    // disabled and the field is read-only.
    if (setup) {
        setText(kConnectError, wideText(status.connectError));
        EnableWindow(child(kConnect), !status.enrolling);
        setText(kConnect, status.enrolling ? L"Connecting\u2026" : L"Connect");
        SendMessageW(child(kCodeField), EM_SETREADONLY, status.enrolling ? TRUE : FALSE, 0);
        InvalidateRect(child(kHeader), nullptr, FALSE);
        return;
    }

    // JSON that cannot be parsed becomes an empty object, so every member read below is empty and
    // the chart has no bars.
    JsonValue json = parseJson(viewJson).value_or(JsonValue::object());
    auto member = [&](std::string_view group, std::string_view key) {
        const JsonValue* g = json.find(group);
        return g ? g->getString(key, "") : std::string();
    };
    setText(kTodayEvents, wideText(member("today", "events")));
    setText(kTodayGames, wideText(member("today", "games")));
    setText(kTodayUploaded, wideText(member("today", "uploaded")));
    setText(kTotalEvents, wideText(member("total", "events") + " in total"));
    setText(kTotalGames, wideText(member("total", "games") + " in total"));
    setText(kRate, wideText(member("chart", "rate")));
    chartValues_.clear();
    chartMax_ = 0.0;
    if (const JsonValue* chart = json.find("chart")) {
        if (const JsonValue* bars = chart->find("bars"); bars && bars->isArray())
            for (const JsonValue& bar : bars->asArray()) chartValues_.push_back(bar.asDouble(0.0));
        // A missing max leaves 0, which drawChart raises to 1.
        if (const JsonValue* max = chart->find("max")) chartMax_ = max->asDouble(0.0);
    }

    // Rows missing from the view, up to five, are blanked and lose their dot, and rows past the
    // fifth are not shown.
    for (int i = 0; i < kDetailRows; ++i) {
        const StatusRow* row =
            i < static_cast<int>(view.rows.size()) ? &view.rows[static_cast<std::size_t>(i)] : nullptr;
        std::uint32_t u = static_cast<std::uint32_t>(i);
        setText(kFirstLabel + u, row ? wideText(row->label) : std::wstring());
        setText(kFirstValue + u, row ? wideText(row->value) : std::wstring());
        dotTone_[i].reset();
        // Tone names map to 0, 1 and 2; any other name leaves the dot out.
        if (row && row->tone == "green") dotTone_[i] = 0;
        if (row && row->tone == "amber") dotTone_[i] = 1;
        if (row && row->tone == "red") dotTone_[i] = 2;
    }

    setText(kPause, status.paused ? L"Resume" : L"Pause");
    // While the button shows Copied, the timer restores its text instead.
    if (!copied_) setText(kCopy, kCopyText);
    SendMessageW(child(kAutostart), BM_SETCHECK, status.startWithWindows ? BST_CHECKED : BST_UNCHECKED, 0);
    // Kept for the Pause button's next request and for the chart's dimming.
    paused_ = status.paused;

    InvalidateRect(child(kChart), nullptr, FALSE);
    for (std::uint32_t i = 0; i < kDetailRows; ++i) InvalidateRect(child(kFirstDot + i), nullptr, FALSE);
    InvalidateRect(child(kHeader), nullptr, FALSE);
}

void NativeWindow::capture(const std::string& path, std::function<void(bool)> done) {
    // Runs at once, on this thread; done gets false when the window was never created or the
    // capture failed.
    const bool ok = created() && captureClientArea(window(), path);
    if (done) done(ok);
}

void NativeWindow::send(UiAction action, std::string code, bool flag) {
    if (!handler_) return;
    UiEvent event;
    event.action = action;
    event.code = std::move(code);
    event.flag = flag;
    handler_(event);
}

void NativeWindow::connect() {
    HWND field = child(kCodeField);
    wchar_t buffer[64] = {};
    // Reads into a fixed buffer; the field's limit of 20 characters keeps the text well inside it.
    int got = GetWindowTextW(field, buffer, 64);
    std::string code = trimBlanks(fromWide(std::wstring(buffer, static_cast<std::size_t>(std::max(got, 0)))));
    // Nothing is sent for an empty or blank code, and the field takes the focus back.
    if (code.empty()) {
        SetFocus(field);
        return;
    }
    bool autostart = SendMessageW(child(kSetupAutostart), BM_GETCHECK, 0, 0) == BST_CHECKED;
    send(UiAction::Connect, std::move(code), autostart);
}

void NativeWindow::command(std::uint32_t id, std::uint32_t code) {
    if (code != BN_CLICKED) return;
    switch (id) {
        case IDOK:
            // IDOK does what the current view's default button does: Connect in setup, Hide in
            // status.
            if (setup_) {
                connect();
            } else {
                send(UiAction::Hide, {}, false);
            }
            break;
        case kConnect:
            connect();
            break;
        case IDCANCEL:
        case kCancel:
        case kHide:
            send(UiAction::Hide, {}, false);
            break;
        case kPause:
            // The flag asks for the opposite of the pause state last reported by update().
            send(UiAction::Pause, {}, !paused_);
            break;
        case kAutostart:
            send(UiAction::StartWithWindows, {}, SendMessageW(child(kAutostart), BM_GETCHECK, 0, 0) == BST_CHECKED);
            break;
        case kCopy:
            // copied_ keeps update() from overwriting Copied until the timer fires; a second click
            // restarts the same timer.
            copied_ = true;
            setText(kCopy, L"Copied");
            SetTimer(window(), kCopiedTimer, kCopiedMs, nullptr);
            send(UiAction::CopyDetails, {}, false);
            break;
        default:
            break;
    }
}

void NativeWindow::onDpiChanged(int dpi) {
    // The fonts, positions and icons follow the new DPI; the window's own size is not set here.
    dpi_ = dpi;
    setWindowIcons(window(), dpi_);
    layout();
}

LRESULT NativeWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            paintBackground();
            return 0;
        case WM_ERASEBKGND:
            // Nonzero reports the background as erased; WM_PAINT fills all of it, so there is no
            // second fill.
            return 1;
        case WM_DRAWITEM:
            drawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return TRUE;
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            return reinterpret_cast<LRESULT>(
                controlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
        case WM_COMMAND:
            command(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case WM_TIMER:
            if (wParam == kCopiedTimer) {
                // One-shot: the timer stops on its first tick and restores the button's text.
                KillTimer(window(), kCopiedTimer);
                copied_ = false;
                setText(kCopy, kCopyText);
                return 0;
            }
            break;
        case WM_SYSCOLORCHANGE:
        case WM_SETTINGCHANGE:
        case WM_THEMECHANGED:
            readHighContrast();
            makeBrushes();
            // break rather than return, so BaseWindow also handles these messages.
            RedrawWindow(window(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
            break;
        case WM_ACTIVATE:
            // A plain window gets the focus itself when activated again; like a dialog, hand it
            // back to the control that had it, or to the first control of the view.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                // Only this window's own controls are remembered.
                lastFocus_ = focus && IsChild(window(), focus) ? focus : nullptr;
                return 0;
            }
            if (!IsIconic(window())) {
                HWND target =
                    lastFocus_ && IsWindowVisible(lastFocus_) ? lastFocus_ : child(setup_ ? kCodeField : kHide);
                SetFocus(target);
                return 0;
            }
            break;
        case WM_USER:
            // Reports the view as the probe base plus the id of the current view's default button.
            return kViewProbeBase + (setup_ ? kConnect : kHide);
        default:
            break;
    }
    return BaseWindow::handleMessage(message, wParam, lParam);
}

std::unique_ptr<StatusWindow> createNativeWindow(HINSTANCE instance, UiEventHandler handler,
                                                 NativeWindowOptions options) {
    auto window = std::make_unique<NativeWindow>(instance, std::move(handler), options);
    // nullptr when the window could not be created.
    if (!window->created()) return nullptr;
    return window;
}

}  // namespace vornet::app

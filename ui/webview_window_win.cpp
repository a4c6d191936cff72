/*
 * Hosts the status page in a WebView2 control inside a top-level window. createWebViewWindow
 * allocates the window and calls start, which sizes the window, reads the page from the program's
 * resources and asks for an environment. onEnvironment then asks for a controller, and
 * onController configures the view, registers its event handlers and loads the page. The one-shot
 * completion then hands the window to the caller or destroys it. Every runtime callback captures
 * the shared alive_ flag, which the destructor clears, so an answer arriving later touches
 * nothing. Page messages go through pageMessageEvent to the UiEvent handler, and update posts view
 * JSON only when it changed.
 */
#include "ui/webview_window_win.h"

#include "ui/window_icon_win.h"

#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text.h"
#include "ui/mark.h"
#include "ui/page_protocol.h"

namespace vornet::app {
namespace {

using namespace vornet::webview2;

constexpr const wchar_t* kClassName = L"ParlowWebViewWindow";
// Client width and height at 96 DPI, scaled to the window's DPI in start.
constexpr int kClientSize = 740;
// Minimum tracking size at 96 DPI, scaled and applied in WM_GETMINMAXINFO.
constexpr int kMinWidth = 480;
constexpr int kMinHeight = 420;

// Win32 and WebView2 calls take wchar_t strings, so the UTF-16 result is copied into a
// std::wstring.
std::wstring wide(std::string_view utf8) {
    const WideString w = utf8ToWide(utf8);
    return std::wstring(w.begin(), w.end());
}

// A null pointer gives an empty string. On Windows wchar_t is 16 bits, so the text can be read as
// char16_t for wideToUtf8.
std::string narrow(const wchar_t* text) {
    if (text == nullptr) return {};
    return wideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), wcslen(text)));
}

// A reference-counted COM object for one handler interface that forwards Invoke to a
// callable. It answers QueryInterface for IUnknown and its own interface only.
template <typename Interface, typename... Args>
class Callback final : public Interface {
public:
    // The interface id is kept so QueryInterface can answer for the one handler interface this
    // object implements.
    Callback(const IID& iid, std::function<HRESULT(Args...)> invoke) : iid_(iid), invoke_(std::move(invoke)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        // The destructor is private, so the last Release is the only way such an object is
        // destroyed.
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

private:
    ~Callback() = default;
    // The count starts at 1 for the creator's reference, which a HandlerRef gives back. Under COM
    // rules the runtime takes its own reference for as long as it keeps the handler.
    std::atomic<ULONG> refs_{1};
    IID iid_;
    std::function<HRESULT(Args...)> invoke_;
};

// Owns one reference to a handler made here, so each path releases it exactly once.
template <typename Interface>
struct HandlerRef {
    Interface* p;
    ~HandlerRef() { p->Release(); }
};

using EnvironmentCompleted =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted =
    Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using NavigationStarting =
    Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using WebMessageReceived =
    Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed =
    Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using CaptureCompleted = Callback<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>;

// Per-monitor DPI functions exist from Windows 10 1607 on: looked up at run time.
UINT windowDpi(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    // The function is looked up once per process. Where it is absent, or the call returns 0, the
    // window counts as 96 DPI.
    static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = (getDpi != nullptr && hwnd != nullptr) ? getDpi(hwnd) : 0;
    return dpi == 0 ? 96 : dpi;
}

BOOL adjustRect(RECT* rect, DWORD style, DWORD exStyle, UINT dpi) {
    using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = reinterpret_cast<AdjustFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    // Without the DPI-aware call, the frame is computed at the system's DPI instead of the
    // window's.
    if (adjust != nullptr) return adjust(rect, style, FALSE, exStyle, dpi);
    return AdjustWindowRectEx(rect, style, FALSE, exStyle);
}

int scaled(int value, UINT dpi) {
    // MulDiv rounds the result: 740 at 144 DPI gives 1110, and 16 at 120 DPI gives 20.
    return MulDiv(value, static_cast<int>(dpi), 96);
}

// The class's background: one brush, kept for the life of the process.
HBRUSH classBackground() {
    static const HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(0xF9F7F6));
    return brush;
}

}  // namespace

WebViewWindow::WebViewWindow(HINSTANCE instance, UiEventHandler onUiEvent, std::function<void()> onProcessFailed,
                             WebViewEnvironmentFactory environmentFactory)
    : BaseWindow({.hideOnCloseAndMinimize = true, .followDpi = true}),
      instance_(instance),
      onUiEvent_(std::move(onUiEvent)),
      onProcessFailed_(std::move(onProcessFailed)),
      environmentFactory_(std::move(environmentFactory)) {
    if (!environmentFactory_) {
        environmentFactory_ = [](const std::wstring& folder,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
            // An empty folder is passed as null instead of as an empty string.
            return createEnvironment(folder.empty() ? nullptr : folder.c_str(), handler);
        };
    }
}

// One capture: the file's stream until the runtime answers, and the completion, called once.
struct WebViewWindow::PendingCapture {
    IStream* stream = nullptr;
    std::wstring path;
    std::function<void(bool)> done;
    bool finished = false;

    // The finished flag makes a second call a no-op, so the destructor and a late runtime answer
    // can both call finish. done is moved into a local before it runs, which leaves the stored
    // function empty.
    void finish(bool ok) {
        if (finished) return;
        finished = true;
        if (ok) stream->Commit(STGC_DEFAULT);
        stream->Release();
        stream = nullptr;
        // Nothing of a failed capture stays behind, not even the empty file.
        if (!ok) DeleteFileW(path.c_str());
        std::function<void(bool)> report = std::move(done);
        report(ok);
    }
};

// alive_ is cleared first, so any callback the runtime delivers during the teardown below does
// nothing. Pending captures are completed before the view they wait on is closed.
WebViewWindow::~WebViewWindow() {
    *alive_ = false;
    // A capture the runtime never answered (its process died, the window is replaced) still
    // completes, as failed.
    for (const std::weak_ptr<PendingCapture>& weak : captures_) {
        if (std::shared_ptr<PendingCapture> pending = weak.lock()) pending->finish(false);
    }
    detach();
    // The tokens are valid only once onController has registered the handlers, which is what
    // handlersAdded_ records.
    if (webview_ != nullptr && handlersAdded_) {
        webview_->remove_NavigationStarting(navigationToken_);
        webview_->remove_NewWindowRequested(newWindowToken_);
        webview_->remove_WebMessageReceived(messageToken_);
        webview_->remove_ProcessFailed(processToken_);
    }
    if (controller_ != nullptr) {
        // The controller is closed before its reference is released, which ends the hosted view.
        controller_->Close();
        controller_->Release();
        controller_ = nullptr;
    }
    if (webview_ != nullptr) {
        webview_->Release();
        webview_ = nullptr;
    }
    destroyWindow();
}

void WebViewWindow::fail(const std::string& error) {
    // The completion is taken out and cleared before it runs because it may delete this object. A
    // later failure then finds it empty and reports nothing a second time.
    if (!completion_) return;
    Completion done = std::move(completion_);
    completion_ = nullptr;
    done(false, error);  // may destroy this object
}

UINT WebViewWindow::dpi() const {
    return windowDpi(window());
}

void WebViewWindow::start(const std::string& userDataFolder, Completion completion) {
    completion_ = std::move(completion);
    // The 800 × 800 size is only a starting value; it is replaced below once the window's DPI is
    // known.
    if (!create(instance_, {kClassName, LoadCursorW(nullptr, IDC_ARROW), classBackground()}, WS_OVERLAPPEDWINDOW,
                CW_USEDEFAULT, CW_USEDEFAULT, 800, 800)) {
        fail("window creation failed");
        return;
    }
    const HWND hwnd = window();

    // The client area is 740 × 740 at the window's DPI, kept inside the work area of the
    // monitor under the mouse cursor and centred in it.
    const UINT windowDpiValue = dpi();
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    // At 120 DPI the client area is 925 × 925, and adjustRect then adds the frame and caption at
    // that DPI.
    RECT frame{0, 0, scaled(kClientSize, windowDpiValue), scaled(kClientSize, windowDpiValue)};
    adjustRect(&frame, style, exStyle, windowDpiValue);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    POINT cursor{};
    GetCursorPos(&cursor);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& work = monitor.rcWork;
        const int workWidth = work.right - work.left;
        const int workHeight = work.bottom - work.top;
        // The window is first cut to the work area and then centred, so a monitor smaller than the
        // window gets it placed at the work area's top-left corner.
        if (width > workWidth) width = workWidth;
        if (height > workHeight) height = workHeight;
        int x = work.left + (workWidth - width) / 2;
        int y = work.top + (workHeight - height) / 2;
        if (x < work.left) x = work.left;
        if (y < work.top) y = work.top;
        SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
        // Without monitor information only the size is applied and the position is left as
        // created.
        SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    }
    setIcons();

    HRSRC resource = FindResourceW(instance_, MAKEINTRESOURCEW(kStatusPageResource), RT_RCDATA);
    HGLOBAL loaded = resource != nullptr ? LoadResource(instance_, resource) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    const DWORD size = resource != nullptr ? SizeofResource(instance_, resource) : 0;
    // A resource that is missing, fails to load or is empty all end creation with the same failure
    // text.
    if (bytes == nullptr || size == 0) {
        fail("UI resource missing");
        return;
    }
    // The page is kept because loadPage loads it again after a render process exits.
    page_.assign(static_cast<const char*>(bytes), size);

    // The flag is copied into a local, so the check after the factory call stays valid even if
    // this object was destroyed during the call.
    std::shared_ptr<bool> alive = alive_;
    HandlerRef<EnvironmentCompleted> handler{new EnvironmentCompleted(
        kIidEnvironmentCompletedHandler, [alive, self = this](HRESULT result, ICoreWebView2Environment* environment) {
            if (*alive) self->onEnvironment(result, environment);
            return S_OK;
        })};
    // The factory may answer synchronously, in which case the whole chain, including the
    // completion, can run before it returns.
    const HRESULT started = environmentFactory_(wide(userDataFolder), handler.p);
    // If the completion already ran and destroyed the window, returning here avoids touching freed
    // members.
    if (!*alive) return;  // completed and destroyed inside the call
    if (FAILED(started)) fail(hresultText("WebView2 runtime not available", static_cast<std::uint32_t>(started)));
}

void WebViewWindow::onEnvironment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        fail(hresultText("WebView2 environment failed", static_cast<std::uint32_t>(result)));
        return;
    }
    std::shared_ptr<bool> alive = alive_;
    HandlerRef<ControllerCompleted> handler{new ControllerCompleted(
        kIidControllerCompletedHandler, [alive, self = this](HRESULT r, ICoreWebView2Controller* controller) {
            if (*alive) self->onController(r, controller);
            return S_OK;
        })};
    // window() becomes the controller's parent, so the view is drawn inside this window's client
    // area.
    const HRESULT requested = environment->CreateCoreWebView2Controller(window(), handler.p);
    if (!*alive) return;
    if (FAILED(requested)) fail(hresultText("WebView2 controller failed", static_cast<std::uint32_t>(requested)));
}

void WebViewWindow::onController(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        fail(hresultText("WebView2 controller failed", static_cast<std::uint32_t>(result)));
        return;
    }
    // The controller passed to the callback is only borrowed, so this object takes its own
    // reference and releases it in the destructor.
    controller->AddRef();
    controller_ = controller;
    ICoreWebView2* webview = nullptr;
    if (FAILED(controller_->get_CoreWebView2(&webview)) || webview == nullptr) {
        fail("WebView2 view missing");
        return;
    }
    // The out parameter already holds a reference, which the destructor releases.
    webview_ = webview;

    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(webview_->get_Settings(&settings)) && settings != nullptr) {
        // The browser's own tools, menus, status bar, zoom and dialogs are turned off; web
        // messages stay on because the page talks to the host only through them.
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreDefaultScriptDialogsEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->Release();
    }

    std::shared_ptr<bool> alive = alive_;
    HandlerRef<NavigationStarting> navigation{
        new NavigationStarting(kIidNavigationStartingEventHandler,
                               [alive, self = this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                   if (!*alive || args == nullptr) return S_OK;
                                   // Only the window's own page load goes through, never a link.
                                   const BOOL cancel = self->allowNextNavigation_ ? FALSE : TRUE;
                                   self->allowNextNavigation_ = false;
                                   args->put_Cancel(cancel);
                                   return S_OK;
                               })};
    HandlerRef<NewWindowRequested> newWindow{new NewWindowRequested(
        kIidNewWindowRequestedEventHandler, [alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marking the request handled means no new window is opened for it.
            if (*alive && args != nullptr) args->put_Handled(TRUE);
            return S_OK;
        })};
    HandlerRef<WebMessageReceived> message{
        new WebMessageReceived(kIidWebMessageReceivedEventHandler,
                               [alive, self = this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                   if (*alive && args != nullptr) self->onWebMessage(args);
                                   return S_OK;
                               })};
    HandlerRef<ProcessFailed> process{new ProcessFailed(
        kIidProcessFailedEventHandler, [alive, self = this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (*alive) self->onProcessFailure(args);
            return S_OK;
        })};
    // The tokens are kept so the destructor can remove each handler.
    webview_->add_NavigationStarting(navigation.p, &navigationToken_);
    webview_->add_NewWindowRequested(newWindow.p, &newWindowToken_);
    webview_->add_WebMessageReceived(message.p, &messageToken_);
    webview_->add_ProcessFailed(process.p, &processToken_);
    handlersAdded_ = true;

    // The bounds are set before loading so the page's first layout uses the real client size.
    // Success is reported only after the handlers are in place.
    fitToClient();
    loadPage();

    Completion done = std::move(completion_);
    completion_ = nullptr;
    if (done) done(true, std::string());
}

void WebViewWindow::loadPage() {
    if (webview_ == nullptr) return;
    // Clearing the last post makes the next update send the view again to the fresh document.
    allowNextNavigation_ = true;
    lastPosted_.clear();
    webview_->NavigateToString(wide(page_).c_str());
}

void WebViewWindow::fitToClient() {
    if (controller_ == nullptr || window() == nullptr) return;
    RECT client{};
    GetClientRect(window(), &client);
    controller_->put_Bounds(client);
}

void WebViewWindow::setIcons() {
    // Both icons are rebuilt at the current DPI: 32 and 16 pixels scaled, so 40 and 20 at 120 DPI.
    const UINT value = dpi();
    win::Icon big(makeIcon(scaled(32, value), 1, false));
    win::Icon small(makeIcon(scaled(16, value), 1, false));
    SendMessageW(window(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
    SendMessageW(window(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
    // The icons they replace are destroyed now that the window no longer shows them.
    bigIcon_ = std::move(big);
    smallIcon_ = std::move(small);
}

void WebViewWindow::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json)) || json == nullptr) return;
    const std::string text = narrow(json);
    // The runtime allocates the string with the COM allocator, so it is freed with CoTaskMemFree
    // after it has been copied.
    CoTaskMemFree(json);
    std::optional<UiEvent> event = pageMessageEvent(text);
    if (!event) return;
    // The page (re)loaded: whatever was posted before is gone with the old document.
    if (event->action == UiAction::Ready) lastPosted_.clear();
    // Events go to the handler unchanged, including the enrollment code, which lives in the
    // event's SecretString.
    if (onUiEvent_) onUiEvent_(*event);
}

void WebViewWindow::onProcessFailure(ICoreWebView2ProcessFailedEventArgs* args) {
    int kind = kBrowserProcessExited;
    // A missing argument or a failed query is treated as the browser process having exited, the
    // case that needs the window replaced.
    if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) kind = kBrowserProcessExited;
    if (kind == kBrowserProcessExited) {
        // Nothing follows this call in the method, because the owner may destroy this window
        // inside it.
        if (onProcessFailed_) onProcessFailed_();  // the caller may destroy this window
    } else if (kind == kRenderProcessExited) {
        // Only the page's renderer died, so reloading the page into the same view is enough; other
        // failure kinds are ignored.
        loadPage();
    }
}

void WebViewWindow::show() {
    if (window() == nullptr) return;
    showWindow();
    if (controller_ != nullptr) {
        controller_->put_IsVisible(TRUE);
        // Focus goes into the page so keyboard input reaches it at once.
        controller_->MoveFocus(kMoveFocusProgrammatic);
    }
}

void WebViewWindow::hide() {
    hideWindow();
}

bool WebViewWindow::isVisible() const {
    return windowVisible();
}

void WebViewWindow::update(const AppStatus&, const StatusView& view, const std::string& viewJson) {
    if (webview_ == nullptr) return;
    std::wstring text = wide(viewJson);
    // Identical JSON is neither posted again nor used to reset the title; the title changes only
    // together with a new post.
    if (text == lastPosted_) return;
    lastPosted_ = std::move(text);
    webview_->PostWebMessageAsJson(lastPosted_.c_str());
    SetWindowTextW(window(), wide(statusWindowTitle(view)).c_str());
}

void WebViewWindow::capture(const std::string& path, std::function<void(bool)> done) {
    if (webview_ == nullptr) {
        // The failure paths call done synchronously, before capture returns.
        done(false);
        return;
    }
    IStream* stream = nullptr;
    // STGM_CREATE truncates an existing file. The stream is committed only when the capture
    // succeeds; otherwise finish deletes the file.
    if (FAILED(SHCreateStreamOnFileEx(wide(path).c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL, TRUE,
                                      nullptr, &stream)) ||
        stream == nullptr) {
        done(false);
        return;
    }
    auto pending = std::make_shared<PendingCapture>();
    pending->stream = stream;
    pending->path = wide(path);
    pending->done = std::move(done);
    // Entries whose capture has already finished and been released are pruned, so the list does
    // not grow with every capture.
    captures_.erase(std::remove_if(captures_.begin(), captures_.end(),
                                   [](const std::weak_ptr<PendingCapture>& weak) { return weak.expired(); }),
                    captures_.end());
    // Only a weak reference is kept here; the handler's lambda owns the capture until the runtime
    // lets the handler go.
    captures_.push_back(pending);
    // The runtime's answer may come after this window is gone: the destructor already failed
    // the capture then, and finish does nothing the second time.
    HandlerRef<CaptureCompleted> handler{new CaptureCompleted(kIidCapturePreviewCompletedHandler, [pending](HRESULT r) {
        pending->finish(SUCCEEDED(r));
        return S_OK;
    })};
    // When the request itself fails, the runtime will never answer, so the capture is finished as
    // failed immediately.
    if (FAILED(webview_->CapturePreview(kCaptureFormatPng, stream, handler.p))) pending->finish(false);
}

void WebViewWindow::onDpiChanged(int) {
    setIcons();
}

LRESULT WebViewWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            // The minimum size is scaled at each request, so it follows the window's current DPI.
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            const UINT value = dpi();
            info->ptMinTrackSize.x = scaled(kMinWidth, value);
            info->ptMinTrackSize.y = scaled(kMinHeight, value);
            return 0;
        }
        case WM_MOVE:
            // The controller is told that its parent moved, because moving the window does not
            // change the client-relative bounds set in fitToClient.
            if (controller_ != nullptr) controller_->NotifyParentWindowPositionChanged();
            return 0;
        case WM_SIZE:
            fitToClient();
            return 0;
        case WM_SETFOCUS:
            // Focus given to the top-level window is passed on into the page.
            if (controller_ != nullptr) controller_->MoveFocus(kMoveFocusProgrammatic);
            return 0;
        default:
            break;
    }
    return BaseWindow::handleMessage(message, wParam, lParam);
}

void createWebViewWindow(HINSTANCE instance, const std::string& userDataFolder, UiEventHandler onUiEvent,
                         std::function<void()> onProcessFailed, WebViewReady onReady,
                         WebViewEnvironmentFactory environmentFactory) {
    // Owned by the creation chain until its one completion: handed over on success,
    // destroyed on failure.
    auto* window =
        new WebViewWindow(instance, std::move(onUiEvent), std::move(onProcessFailed), std::move(environmentFactory));
    // The completion runs exactly once and takes ownership. On failure the window is destroyed
    // before onReady gets the error and a null window.
    window->start(userDataFolder, [window, onReady = std::move(onReady)](bool ok, const std::string& error) {
        std::unique_ptr<StatusWindow> owned(window);
        if (ok) {
            onReady(std::move(owned), std::string());
        } else {
            owned.reset();
            onReady(nullptr, error);
        }
    });
}

}  // namespace vornet::app

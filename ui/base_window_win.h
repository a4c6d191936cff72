// The base of the program's top-level windows (the tray's hidden window and the two status
// windows): the class registration with one window procedure that finds its object again
// from the window (GWLP_USERDATA, set from WM_NCCREATE), the owned window, and what a status
// window answers alike: close and minimise hide it, and a DPI change moves it to the
// rectangle Windows suggests. User-interface thread only.
#pragma once

#include <windows.h>

#include "core/win_handles_win.h"

namespace vornet::app {

class BaseWindow {
public:
    // What the base answers itself before handleMessage sees a message.
    struct Behaviour {
        // WM_CLOSE and the minimise command hide the window: a status window lives until its
        // owner destroys it and comes back from the tray.
        bool hideOnCloseAndMinimize = false;
        // WM_DPICHANGED: the window takes the suggested rectangle, then onDpiChanged runs.
        bool followDpi = false;
    };
    // The window class; its window procedure is always the base's.
    struct Class {
        const wchar_t* name = nullptr;
        HCURSOR cursor = nullptr;
        HBRUSH background = nullptr;  // the class keeps it: it must live as long as the process
    };

    BaseWindow(const BaseWindow&) = delete;
    BaseWindow& operator=(const BaseWindow&) = delete;

    // The window from WM_NCCREATE on; nullptr before, or when creation failed.
    HWND window() const { return window_.get(); }

    // Restores a minimised window or shows a hidden one, and brings it to the foreground.
    void showWindow();
    void hideWindow();
    // Visible and not minimised.
    bool windowVisible() const;

    // From now on the window's messages go to DefWindowProcW, never to this object; the window
    // stays (for an owner that still needs it while it takes itself apart).
    void detach();
    // Detaches and destroys the window.
    void destroyWindow();

protected:
    explicit BaseWindow(Behaviour behaviour) : behaviour_(behaviour) {}
    // Destroys the window unless the derived destructor did (it must, where its own members
    // are still in use by the window until then).
    virtual ~BaseWindow();

    // Registers the class (one an earlier window of this process registered is fine) and
    // creates the window titled "Parlow"; its messages come here from WM_NCCREATE on. False
    // when either fails.
    bool create(HINSTANCE instance, const Class& windowClass, DWORD style, int x, int y, int width, int height);

    // Every message the base does not answer itself; the default is DefWindowProcW.
    virtual LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // After WM_DPICHANGED moved the window (with followDpi): `dpi` is the new one.
    virtual void onDpiChanged(int dpi) {}

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    Behaviour behaviour_;
    win::Window window_;
};

}  // namespace vornet::app

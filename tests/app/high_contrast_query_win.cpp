// Linked only into ParlowHighContrast.exe, the tray program built for the tests: its native
// windows draw the high-contrast palette, as on a PC where the user switched high contrast on
// (wine cannot switch it on).
#include "ui/native_window_win.h"

namespace {

const bool installed = [] {
    vornet::app::setHighContrastQuery([] { return true; });
    return true;
}();

}  // namespace

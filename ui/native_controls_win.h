// The child controls of the native status window: their table (class, text, style, place in
// 96-DPI units, font, the views that show them) and the ids the window addresses them by.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornet::app {

// One child control. Geometry in 96-DPI units; a negative y is measured from the bottom of
// the client area.
struct ControlSpec {
    std::uint32_t id;
    const wchar_t* windowClass;
    const wchar_t* text;
    std::uint32_t style;
    std::int32_t x, y, width, height;
    int font;  // 0 normal, 1 title, 2 large figure, 3 code
    std::uint8_t inSetup;
    std::uint8_t inStatus;
};

// The child controls in creation order.
const std::vector<ControlSpec>& nativeControlTable();

// Ids of the controls the window addresses by name. The five detail rows are kFirstDot + i,
// kFirstLabel + i and kFirstValue + i.
enum : std::uint32_t {
    kHeader = 100,
    kTitle = 101,
    kLine = 102,
    kCodeField = 201,
    kSetupAutostart = 202,
    kConnectError = 203,
    kConnect = 204,
    kCancel = 205,
    kTodayGroup = 300,
    kEventsCaption = 301,
    kUploadedCaption = 303,
    kTodayEvents = 304,
    kTodayGames = 305,
    kTodayUploaded = 306,
    kTotalEvents = 307,
    kTotalGames = 308,
    kChartGroup = 309,
    kChart = 310,
    kChartStart = 311,
    kRate = 312,
    kDetailsGroup = 313,
    kFirstDot = 330,
    kFirstLabel = 340,
    kFirstValue = 350,
    kCopy = 360,
    kAutostart = 361,
    kPause = 362,
    kHide = 363,
};
inline constexpr int kDetailRows = 5;

// The copy button's text while it is not confirming a copy.
inline constexpr const wchar_t* kCopyText = L"Copy details for support";

// UTF-8 to the wide text the controls take.
std::wstring wideText(std::string_view utf8);
// The text of a window or control.
std::wstring windowText(HWND window);

}  // namespace vornet::app

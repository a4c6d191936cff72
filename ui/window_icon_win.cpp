/*
 * Builds window icons from the rendered mark. makeIcon copies renderMark's pixels into a 32-bit
 * top-down DIB section, pairs it with a 1-bit mask and makes an icon; setWindowIcons sizes the
 * icons by DPI and swaps them in with WM_SETICON.
 */
#include "ui/window_icon_win.h"

#include <cstring>
#include <vector>

#include "core/win_handles_win.h"
#include "ui/dpi_win.h"
#include "ui/mark.h"

namespace vornet::app {

HICON makeIcon(int size, int tone, bool badge) {
    if (size < 1) return nullptr;
    std::vector<std::uint32_t> pixels = renderMark(size, tone, badge);

    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = size;
    // A negative height makes the section top-down, so the first pixel row is the icon's top row.
    header.bV5Height = -size;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;

    void* bits = nullptr;
    win::Bitmap color(CreateDIBSection(win::windowDc(nullptr).get().dc, reinterpret_cast<const BITMAPINFO*>(&header),
                                       DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!color || !bits) return nullptr;
    // 0xAARRGGBB in memory on a little-endian machine is blue, green, red, alpha: the layout
    // of the section.
    std::memcpy(bits, pixels.data(), pixels.size() * sizeof(std::uint32_t));
    GdiFlush();

    // The icon gets copies of both bitmaps: they go at the end of this scope.
    win::Bitmap mask(CreateBitmap(size, size, 1, 1, nullptr));
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask.get();
    info.hbmColor = color.get();
    return mask ? CreateIconIndirect(&info) : nullptr;
}

void setWindowIcons(HWND window, int dpi) {
    if (!window) return;
    // A DPI below 1 is treated as 96, the unscaled size; at 144 DPI the icons are 48 and 24
    // pixels.
    if (dpi < 1) dpi = 96;
    HICON big = makeIcon(MulDiv(32, dpi, 96), 1, false);
    HICON small = makeIcon(MulDiv(16, dpi, 96), 1, false);
    auto oldBig = reinterpret_cast<HICON>(SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)));
    auto oldSmall =
        reinterpret_cast<HICON>(SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)));
    // WM_SETICON returns the icon it replaced, which is destroyed unless it is the one just set.
    if (oldBig && oldBig != big) DestroyIcon(oldBig);
    if (oldSmall && oldSmall != small) DestroyIcon(oldSmall);
}

void setWindowIcons(HWND window) {
    setWindowIcons(window, dpiForWindow(window));
}

}  // namespace vornet::app

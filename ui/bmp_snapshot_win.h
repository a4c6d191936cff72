// Images of a window as 32-bit BMP files: what the native status window's capture writes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace vornet::app {

// A 32-bit top-down BMP of w × h pixels (blue, green, red, unused per pixel). A file that
// cannot be written completely is removed.
bool writeBmp(const std::string& path, int w, int h, const std::uint32_t* pixels);

// Redraws `window` with its children and writes its client area to `path` (UTF-8).
bool captureClientArea(HWND window, const std::string& path);

}  // namespace vornet::app

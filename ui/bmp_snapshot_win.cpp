#include "ui/bmp_snapshot_win.h"

#include <algorithm>

#include "core/text.h"
#include "core/win_handles_win.h"

namespace vornet::app {

bool writeBmp(const std::string& path, int w, int h, const std::uint32_t* pixels) {
    if (w < 0 || h < 0) return false;
    const WideString wide = utf8ToWide(path);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    win::FileHandle file(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    auto put16 = [](unsigned char* p, std::uint32_t v) {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [](unsigned char* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    const std::uint32_t pixelBytes = static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(h) * 4;
    unsigned char header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, pixelBytes + 54);
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, static_cast<std::uint32_t>(w));
    put32(header + 22, static_cast<std::uint32_t>(-h));
    put16(header + 26, 1);
    put16(header + 28, 32);
    DWORD written = 0;
    bool ok = WriteFile(file.get(), header, sizeof(header), &written, nullptr) && written == sizeof(header);
    // Pixels are 0x00RRGGBB values: little-endian bytes blue, green, red, 0 as BMP wants.
    const auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    std::uint32_t left = pixelBytes;
    while (ok && left > 0) {
        DWORD chunk = std::min<std::uint32_t>(left, 1u << 20);
        ok = WriteFile(file.get(), bytes, chunk, &written, nullptr) && written == chunk;
        bytes += chunk;
        left -= chunk;
    }
    // Closed here rather than by the owner: a close that fails (data the system could not
    // write) fails the capture too.
    ok = CloseHandle(file.release()) && ok;
    // A capture that failed leaves nothing, rather than a cut-off image.
    if (!ok) DeleteFileW(name);
    return ok;
}

bool captureClientArea(HWND window, const std::string& path) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT client{};
    GetClientRect(window, &client);
    const int w = client.right, h = client.bottom;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Released in reverse order: the section, the memory context, the window's context.
    const win::WindowDc windowDc = win::windowDc(window);
    const HDC dc = windowDc.get().dc;
    const win::MemoryDc memory(CreateCompatibleDC(dc));
    void* bits = nullptr;
    const win::Bitmap section(w > 0 && h > 0 ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0)
                                             : nullptr);
    if (!section || !bits || !memory) return false;

    HGDIOBJ old = SelectObject(memory.get(), section.get());
    auto* pixels = static_cast<std::uint32_t*>(bits);
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // PW_CLIENTONLY | PW_RENDERFULLCONTENT. Wine answers TRUE with an empty image, so an image
    // of one colour counts as a failure too (a status window never is one colour).
    bool printed = PrintWindow(window, memory.get(), PW_CLIENTONLY | 0x2) != FALSE;
    GdiFlush();
    if (printed)
        printed = std::any_of(pixels, pixels + count,
                              [&](std::uint32_t p) { return (p & 0xFFFFFF) != (pixels[0] & 0xFFFFFF); });
    const bool copied = printed || BitBlt(memory.get(), 0, 0, w, h, dc, 0, 0, SRCCOPY);
    GdiFlush();
    SelectObject(memory.get(), old);
    if (!copied) return false;
    for (std::size_t i = 0; i < count; ++i) pixels[i] &= 0xFFFFFF;
    return writeBmp(path, w, h, pixels);
}

}  // namespace vornet::app

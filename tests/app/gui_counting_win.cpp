// Linked only into ParlowCounted.exe, the tray program built for the long runs: it counts the
// GDI and USER objects the program holds, because wine's GetGuiResources always answers 0.
// At start-up it points the program's own import table entries for the functions that create
// and free such objects at counting versions, then writes what is alive, with the process's
// handle and thread counts, to the file named by PARLOW_GUI_COUNTS every half second:
//   {"gdi":N,"dcs":N,"windows":N,"menus":N,"icons":N,"user":N,"handles":N,"threads":N,
//    "heapBytes":N}
// (user = windows + menus + icons; dcs are the device contexts taken with GetDC and not given
// back). The program itself is unchanged: the same objects, linked with this file added.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

std::mutex lock;
std::set<void*> gdiObjects, windows, menus, icons;
std::multiset<void*> borrowedDcs;

void add(std::set<void*>& set, void* handle) {
    if (handle == nullptr) return;
    std::lock_guard guard(lock);
    set.insert(handle);
}
void remove(std::set<void*>& set, void* handle) {
    std::lock_guard guard(lock);
    set.erase(handle);
}

// The real functions, taken from their DLLs (never from the patched table).
template <typename F>
F real(const wchar_t* dll, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(dll), name)));
}

#define PARLOW_REAL(dll, fn) static const auto realFn = real<decltype(&::fn)>(dll, #fn)

HBRUSH WINAPI countedCreateSolidBrush(COLORREF color) {
    PARLOW_REAL(L"gdi32.dll", CreateSolidBrush);
    HBRUSH made = realFn(color);
    add(gdiObjects, made);
    return made;
}
HPEN WINAPI countedCreatePen(int style, int width, COLORREF color) {
    PARLOW_REAL(L"gdi32.dll", CreatePen);
    HPEN made = realFn(style, width, color);
    add(gdiObjects, made);
    return made;
}
HFONT WINAPI countedCreateFontIndirectW(const LOGFONTW* font) {
    PARLOW_REAL(L"gdi32.dll", CreateFontIndirectW);
    HFONT made = realFn(font);
    add(gdiObjects, made);
    return made;
}
HFONT WINAPI countedCreateFontW(int h, int w, int e, int o, int weight, DWORD i, DWORD u, DWORD s, DWORD cs, DWORD op,
                                DWORD cp, DWORD q, DWORD pf, LPCWSTR face) {
    PARLOW_REAL(L"gdi32.dll", CreateFontW);
    HFONT made = realFn(h, w, e, o, weight, i, u, s, cs, op, cp, q, pf, face);
    add(gdiObjects, made);
    return made;
}
HDC WINAPI countedCreateCompatibleDC(HDC dc) {
    PARLOW_REAL(L"gdi32.dll", CreateCompatibleDC);
    HDC made = realFn(dc);
    add(gdiObjects, made);
    return made;
}
HBITMAP WINAPI countedCreateCompatibleBitmap(HDC dc, int w, int h) {
    PARLOW_REAL(L"gdi32.dll", CreateCompatibleBitmap);
    HBITMAP made = realFn(dc, w, h);
    add(gdiObjects, made);
    return made;
}
HBITMAP WINAPI countedCreateBitmap(int w, int h, UINT planes, UINT bits, const void* data) {
    PARLOW_REAL(L"gdi32.dll", CreateBitmap);
    HBITMAP made = realFn(w, h, planes, bits, data);
    add(gdiObjects, made);
    return made;
}
HBITMAP WINAPI countedCreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                       DWORD offset) {
    PARLOW_REAL(L"gdi32.dll", CreateDIBSection);
    HBITMAP made = realFn(dc, info, usage, bits, section, offset);
    add(gdiObjects, made);
    return made;
}
HRGN WINAPI countedCreateRectRgn(int l, int t, int r, int b) {
    PARLOW_REAL(L"gdi32.dll", CreateRectRgn);
    HRGN made = realFn(l, t, r, b);
    add(gdiObjects, made);
    return made;
}
BOOL WINAPI countedDeleteObject(HGDIOBJ object) {
    PARLOW_REAL(L"gdi32.dll", DeleteObject);
    remove(gdiObjects, object);
    return realFn(object);
}
BOOL WINAPI countedDeleteDC(HDC dc) {
    PARLOW_REAL(L"gdi32.dll", DeleteDC);
    remove(gdiObjects, dc);
    return realFn(dc);
}
HDC WINAPI countedGetDC(HWND window) {
    PARLOW_REAL(L"user32.dll", GetDC);
    HDC dc = realFn(window);
    if (dc != nullptr) {
        std::lock_guard guard(lock);
        borrowedDcs.insert(dc);
    }
    return dc;
}
int WINAPI countedReleaseDC(HWND window, HDC dc) {
    PARLOW_REAL(L"user32.dll", ReleaseDC);
    {
        std::lock_guard guard(lock);
        if (auto it = borrowedDcs.find(dc); it != borrowedDcs.end()) borrowedDcs.erase(it);
    }
    return realFn(window, dc);
}
HWND WINAPI countedCreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR name, DWORD style, int x, int y, int w,
                                   int h, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    PARLOW_REAL(L"user32.dll", CreateWindowExW);
    HWND made = realFn(exStyle, className, name, style, x, y, w, h, parent, menu, instance, param);
    add(windows, made);
    return made;
}
HMENU WINAPI countedCreatePopupMenu() {
    PARLOW_REAL(L"user32.dll", CreatePopupMenu);
    HMENU made = realFn();
    add(menus, made);
    return made;
}
HMENU WINAPI countedCreateMenu() {
    PARLOW_REAL(L"user32.dll", CreateMenu);
    HMENU made = realFn();
    add(menus, made);
    return made;
}
BOOL WINAPI countedDestroyMenu(HMENU menu) {
    PARLOW_REAL(L"user32.dll", DestroyMenu);
    remove(menus, menu);
    return realFn(menu);
}
HICON WINAPI countedCreateIconIndirect(PICONINFO info) {
    PARLOW_REAL(L"user32.dll", CreateIconIndirect);
    HICON made = realFn(info);
    add(icons, made);
    return made;
}
HICON WINAPI countedCopyIcon(HICON icon) {
    PARLOW_REAL(L"user32.dll", CopyIcon);
    HICON made = realFn(icon);
    add(icons, made);
    return made;
}
BOOL WINAPI countedDestroyIcon(HICON icon) {
    PARLOW_REAL(L"user32.dll", DestroyIcon);
    remove(icons, icon);
    return realFn(icon);
}

#undef PARLOW_REAL

// Points the entry for `dll`!`name` in this program's import table at `hook`; a function the
// program does not import is left alone.
void patchImport(const char* dll, const char* name, void* hook) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); entry->Name != 0;
         ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
            DWORD previous = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &previous)) continue;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, previous, &previous);
        }
    }
}

// Handles that died without passing through a counted function (a child window destroyed
// with its parent, a menu destroyed with the menu it belonged to) leave the sets here.
void prune() {
    std::lock_guard guard(lock);
    for (auto it = windows.begin(); it != windows.end();)
        it = IsWindow(static_cast<HWND>(*it)) ? std::next(it) : windows.erase(it);
    for (auto it = menus.begin(); it != menus.end();)
        it = IsMenu(static_cast<HMENU>(*it)) ? std::next(it) : menus.erase(it);
}

DWORD threadCount() {
    DWORD count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

// The process's kernel handles. Wine answers GetProcessHandleCount with 0; its handle table
// hands out the lowest free slot, numbered 4, 8, 12 ..., so the live handles are found by
// asking each value in turn until a long run of free ones. (Wine's system-wide handle list,
// NtQuerySystemInformation class 64, is not used: enumerating other processes' handles
// while they exit brought its server down under the long runs.)
DWORD handleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    count = 0;
    constexpr std::uintptr_t kStep = 4, kFreeRun = 1024;
    std::uintptr_t free = 0;
    for (std::uintptr_t value = kStep; free < kFreeRun; value += kStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            free = 0;
        } else {
            ++free;
        }
    }
    return count;
}

// Bytes the program holds on its heaps: the busy blocks of every heap of the process. Under
// wine the resident size also holds wine's own libraries and state; this is what the
// program itself allocated and has not freed.
unsigned long long heapBytes() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    unsigned long long total = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

void writeCounts(const std::wstring& path) {
    prune();
    const DWORD handles = handleCount();
    const DWORD threads = threadCount();
    const unsigned long long heap = heapBytes();
    char text[320];
    {
        std::lock_guard guard(lock);
        const std::size_t user = windows.size() + menus.size() + icons.size();
        std::snprintf(text, sizeof text,
                      "{\"gdi\":%zu,\"dcs\":%zu,\"windows\":%zu,\"menus\":%zu,\"icons\":%zu,\"user\":%zu,"
                      "\"handles\":%lu,\"threads\":%lu,\"heapBytes\":%llu}\n",
                      gdiObjects.size(), borrowedDcs.size(), windows.size(), menus.size(), icons.size(), user,
                      static_cast<unsigned long>(handles), static_cast<unsigned long>(threads), heap);
    }
    const std::wstring partial = path + L".partial";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
    if (ok) MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

const bool installed = [] {
    struct Hook {
        const char* dll;
        const char* name;
        void* function;
    };
    const Hook hooks[] = {
        {"gdi32.dll", "CreateSolidBrush", reinterpret_cast<void*>(&countedCreateSolidBrush)},
        {"gdi32.dll", "CreatePen", reinterpret_cast<void*>(&countedCreatePen)},
        {"gdi32.dll", "CreateFontIndirectW", reinterpret_cast<void*>(&countedCreateFontIndirectW)},
        {"gdi32.dll", "CreateFontW", reinterpret_cast<void*>(&countedCreateFontW)},
        {"gdi32.dll", "CreateCompatibleDC", reinterpret_cast<void*>(&countedCreateCompatibleDC)},
        {"gdi32.dll", "CreateCompatibleBitmap", reinterpret_cast<void*>(&countedCreateCompatibleBitmap)},
        {"gdi32.dll", "CreateBitmap", reinterpret_cast<void*>(&countedCreateBitmap)},
        {"gdi32.dll", "CreateDIBSection", reinterpret_cast<void*>(&countedCreateDIBSection)},
        {"gdi32.dll", "CreateRectRgn", reinterpret_cast<void*>(&countedCreateRectRgn)},
        {"gdi32.dll", "DeleteObject", reinterpret_cast<void*>(&countedDeleteObject)},
        {"gdi32.dll", "DeleteDC", reinterpret_cast<void*>(&countedDeleteDC)},
        {"user32.dll", "GetDC", reinterpret_cast<void*>(&countedGetDC)},
        {"user32.dll", "ReleaseDC", reinterpret_cast<void*>(&countedReleaseDC)},
        {"user32.dll", "CreateWindowExW", reinterpret_cast<void*>(&countedCreateWindowExW)},
        {"user32.dll", "CreatePopupMenu", reinterpret_cast<void*>(&countedCreatePopupMenu)},
        {"user32.dll", "CreateMenu", reinterpret_cast<void*>(&countedCreateMenu)},
        {"user32.dll", "DestroyMenu", reinterpret_cast<void*>(&countedDestroyMenu)},
        {"user32.dll", "CreateIconIndirect", reinterpret_cast<void*>(&countedCreateIconIndirect)},
        {"user32.dll", "CopyIcon", reinterpret_cast<void*>(&countedCopyIcon)},
        {"user32.dll", "DestroyIcon", reinterpret_cast<void*>(&countedDestroyIcon)},
    };
    for (const Hook& hook : hooks) patchImport(hook.dll, hook.name, hook.function);

    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"PARLOW_GUI_COUNTS", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return true;
    std::thread([target = std::wstring(path, length)] {
        for (;;) {
            writeCounts(target);
            Sleep(500);
        }
    }).detach();
    return true;
}();

}  // namespace

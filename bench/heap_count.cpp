// Replaces the global operator new and delete of the program that links it: each goes to
// malloc and free as the standard library's own do, and counts while a HeapCount lives. The
// aligned forms are left to the standard library (they allocate and free outside these).
#include "heap_count.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

bool counting = false;
std::int64_t heldBytes = 0;
std::int64_t peakBytes = 0;

void* allocate(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && counting) {
        heldBytes += static_cast<std::int64_t>(malloc_usable_size(p));
        if (heldBytes > peakBytes) peakBytes = heldBytes;
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (counting) heldBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}

void* allocateOrThrow(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace bench {

HeapCount::HeapCount() {
    heldBytes = 0;
    peakBytes = 0;
    counting = true;
}

HeapCount::~HeapCount() {
    counting = false;
}

std::int64_t HeapCount::held() const {
    return heldBytes;
}
std::int64_t HeapCount::peak() const {
    return peakBytes;
}

}  // namespace bench

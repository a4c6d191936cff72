// Heap bytes held, counted through the global operator new and delete that heap_count.cpp
// puts into the program linking it. Counting is off until a scope asks for it, so the other
// benchmarks in the same program pay one test of a flag per allocation.
#pragma once

#include <cstdint>

namespace bench {

// Counts, while it lives, the bytes that operator new hands out and operator delete takes
// back, as malloc_usable_size reports them (the request rounded up to the allocator's chunk).
// One at a time, on one thread.
class HeapCount {
public:
    HeapCount();
    ~HeapCount();
    HeapCount(const HeapCount&) = delete;
    HeapCount& operator=(const HeapCount&) = delete;

    // Bytes allocated and not yet freed since the count started (negative when more was freed
    // than allocated), and the highest that figure reached.
    std::int64_t held() const;
    std::int64_t peak() const;
};

}  // namespace bench

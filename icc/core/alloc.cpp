/*
 * Backs the library's allocator interface with the C heap, one std call per operation.
 */
#include "icc/core/alloc.h"

#include <cstdlib>

void* icmAllocStd::malloc(unsigned int size) { return std::malloc(size); }

void* icmAllocStd::calloc(unsigned int count, unsigned int size) {
    // count * size must fit in 32 bits; refuse without asking the heap.
    if (size != 0 && count > 4294967295u / size) return nullptr;
    return std::calloc(count, size);
}

void* icmAllocStd::realloc(void* block, unsigned int size) { return std::realloc(block, size); }

void icmAllocStd::free(void* block) { std::free(block); }

void icmAllocStd::del() {
    // new_icmAllocStd builds the object by placement new in calloc memory, so it is destroyed by
    // hand and then freed; delete would not match.
    this->~icmAllocStd();
    std::free(this);
}

icmAlloc* new_icmAllocStd() {
    void* mem = std::calloc(1, sizeof(icmAllocStd));
    if (mem == nullptr) return nullptr;
    return ::new (mem) icmAllocStd();
}

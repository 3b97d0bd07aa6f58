/*
 * Forwards requests to the C heap, numbering them and counting live blocks. The allocating methods
 * consult should_fail before touching the heap, so a planned failure leaves existing blocks and
 * the live count unchanged.
 */
#include "tests/support/failing_alloc.h"

#include <cstdlib>

bool FailingAlloc::should_fail() {
    calls_++;
    if (failAt_ != 0 && calls_ == failAt_) {
        failed_ = true;
        return true;
    }
    return false;
}

void* FailingAlloc::malloc(unsigned int size) {
    if (should_fail()) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) live_++;
    return p;
}

void* FailingAlloc::calloc(unsigned int count, unsigned int size) {
    // An overflowing product is refused before should_fail and takes no allocation number.
    if (size != 0 && count > 4294967295u / size) return nullptr;
    if (should_fail()) return nullptr;
    size_t n = static_cast<size_t>(count) * size;
    void* p = std::calloc(n == 0 ? 1 : n, 1);
    if (p != nullptr) live_++;
    return p;
}

void* FailingAlloc::realloc(void* block, unsigned int size) {
    if (should_fail()) return nullptr;
    void* p = std::realloc(block, size == 0 ? 1 : size);
    // Resizing an existing block leaves the count alone; a null block makes a new one.
    if (p != nullptr && block == nullptr) live_++;
    return p;
}

void FailingAlloc::free(void* block) {
    if (block == nullptr) return;
    live_--;
    std::free(block);
}

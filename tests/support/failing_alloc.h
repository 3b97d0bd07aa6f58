// An allocator for tests: counts live blocks and fails the Nth allocation.
#pragma once

#include <cstddef>

#include "icc/core/alloc.h"

class FailingAlloc : public icmAlloc {
public:
    // failAt: the 1-based number of the allocation that fails (0: none fails).
    explicit FailingAlloc(unsigned long failAt = 0) : failAt_(failAt) {}

    void* malloc(unsigned int size) override;
    void* calloc(unsigned int count, unsigned int size) override;
    void* realloc(void* block, unsigned int size) override;
    void free(void* block) override;
    void del() override {}  // lives on the test's stack

    // The n-th allocation from now fails (0: none fails).
    void fail_at(unsigned long n) { failAt_ = n == 0 ? 0 : calls_ + n; failed_ = false; }
    unsigned long calls() const { return calls_; }     // allocations asked for
    long live() const { return live_; }                // blocks not yet freed
    bool failed() const { return failed_; }            // the planned failure happened

private:
    bool should_fail();
    unsigned long failAt_;
    unsigned long calls_ = 0;
    long live_ = 0;
    bool failed_ = false;
};

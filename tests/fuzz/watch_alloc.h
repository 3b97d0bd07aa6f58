// An allocator for the fuzz targets: the heap, plus a record of the largest
// single request, so that a target can insist that what a small input makes
// the library ask for stays in proportion to the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "icc/core/alloc.h"
#include "icc/tags/named_color.h"

// The most one allocation of a read may ask for per byte of its input (on
// top of a fixed MiB). The largest ratio the formats allow: an 'ncol' colour
// may take a single byte in the file (an empty name, a colour space without
// device channels) and is held as one icmNamedColorVal of 184 bytes; the
// array of them is the largest allocation per byte of any tag.
constexpr size_t kMaxReadBytesPerInputByte = sizeof(icmNamedColorVal);

class WatchAlloc : public icmAlloc {
public:
    void* malloc(unsigned int size) override { return note(std::malloc(size == 0 ? 1 : size), size); }
    void* calloc(unsigned int count, unsigned int size) override {
        if (size != 0 && count > 4294967295u / size) return nullptr;
        return note(std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size), static_cast<size_t>(count) * size);
    }
    void* realloc(void* block, unsigned int size) override { return note(std::realloc(block, size == 0 ? 1 : size), size); }
    void free(void* block) override { std::free(block); }
    void del() override {}

    // Abort (a finding for the fuzzer) when a request exceeded the limit.
    void check(size_t limit, const char* what) const {
        if (largest > limit) {
            std::fprintf(stderr, "%s asked for %zu bytes in one allocation (limit %zu)\n", what, largest, limit);
            std::abort();
        }
    }
    size_t largest = 0;

private:
    void* note(void* p, size_t n) {
        if (n > largest) largest = n;
        return p;
    }
};

// Small helpers shared by the tag type tests: write a tag object to memory,
// dump it to a string, read it directly as a given type, and an allocator
// that records the largest request.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace tagtest {

// Write a tag object at offset 0 of a fresh memory block; status in *rv.
inline std::vector<uint8_t> written(icmTagObject* o, int* rv = nullptr) {
    icc* p = o->owner;
    unsigned int n = o->get_size();
    std::vector<uint8_t> out(n + 1, 0xee);
    icmFile* keep = p->file;
    icmFile* f = new_icmFileMem(out.data(), n + 1);
    p->file = f;
    int r = o->write(0);
    p->file = keep;
    f->del();
    if (rv != nullptr)
        *rv = r;
    else
        EXPECT_EQ(r, 0) << p->errorText;
    out.resize(n);
    return out;
}

inline std::string dumped(icmTagObject* o, int verb) {
    StringFile sf;
    o->dump(&sf, verb);
    return sf.text;
}

// Read the tag under tagSig with a fresh object of typeSig's registered
// constructor and the given length; the object is deleted afterwards.
inline int read_direct(icc* p, unsigned int tagSig, unsigned int typeSig, unsigned int len) {
    int i = p->find_tag(tagSig);
    EXPECT_GE(i, 0);
    if (i < 0) return -1;
    icmTagConstructor make = icm_find_type(typeSig);
    EXPECT_NE(make, nullptr);
    if (make == nullptr) return -1;
    icmTagObject* o = make(p);
    int rv = o->read(len, p->fileOffset + p->tags[i].offset);
    o->del();
    return rv;
}

// A heap allocator that remembers the largest block asked for.
class RecordingAlloc : public icmAllocStd {
public:
    void* malloc(unsigned int size) override {
        note(size);
        return icmAllocStd::malloc(size);
    }
    void* calloc(unsigned int count, unsigned int size) override {
        note(static_cast<unsigned long long>(count) * size);
        return icmAllocStd::calloc(count, size);
    }
    void* realloc(void* block, unsigned int size) override {
        note(size);
        return icmAllocStd::realloc(block, size);
    }
    void del() override {}  // lives on the test's stack
    unsigned long long largest = 0;

private:
    void note(unsigned long long n) {
        if (n > largest) largest = n;
    }
};

}  // namespace tagtest

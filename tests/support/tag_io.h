// Helpers for the tests of tag types: write a tag object into memory, dump a
// tag or a profile to a string, read a tag directly as a given type, hold one
// hand-made tag in a profile, and an allocator that records the largest
// request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "icc/core/alloc.h"
#include "icc/core/icc.h"
#include "icc/encoding/numbers.h"
#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace tagtest {

// Write a tag object at offset 0 of a fresh memory block and return the
// bytes. The status goes to *status when that is given; otherwise a failed
// write fails the test. A write past get_size() always fails the test.
std::vector<uint8_t> written(icmTagObject* o, int* status = nullptr);

// The dump of a tag object, or of a whole profile, at the given verbosity.
std::string dumped(icmTagObject* o, int verb);
std::string dumped(icc* p, int verb);

// A tag of the given type signature with reserved zeros and the payload.
Bytes tag_data(const char* type, const std::string& payload);

// Read the tag under tagSig with a fresh object of typeSig's registered
// constructor and the given length; the object is deleted afterwards.
int read_direct(icc* p, unsigned int tagSig, unsigned int typeSig, unsigned int len);

// One tag under sig in a hand-made profile, read through the profile, or,
// with a constructor, by an object of that type whatever the stored type.
// obj is null when the read failed; error() says why.
template <class T = icmTagObject>
struct OneTag {
    explicit OneTag(const Bytes& tag, icmTagConstructor make = nullptr, const char* sig = "zzzz")
        : pr(make_profile({{sig, tag}}).vec()) {
        EXPECT_EQ(pr.status, 0) << pr.p->errorText;
        if (make == nullptr) {
            obj = static_cast<T*>(pr.p->read_tag(text_to_sig(sig)));
            return;
        }
        own = static_cast<T*>(make(pr.p));
        if (own->read(pr.p->tags[0].size, pr.p->tags[0].offset) == 0) obj = own;
    }
    ~OneTag() {
        if (own != nullptr) own->del();
    }
    OneTag(const OneTag&) = delete;
    OneTag& operator=(const OneTag&) = delete;

    ProfileFromBytes pr;
    T* obj = nullptr;
    T* own = nullptr;
    const char* error() const { return pr.p->errorText; }
};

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

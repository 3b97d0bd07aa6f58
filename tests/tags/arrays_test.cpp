// The numeric array tag types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "icc/tags/arrays.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::written;

namespace {

// The 8 bytes that start an array tag: type signature and reserved zeros. Callers chain the
// elements onto the result.
Bytes tag(const char* sig) { return Bytes().sig(sig).u32(0); }

}  // namespace

// Each type read from a hand-made profile: the registry picks it, the values
// decode (seen in the dump), and the tag writes back byte for byte.
TEST(NumberArrays, ReadDumpWriteBack) {
    struct Case {
        const char* sig;
        Bytes data;
        const char* dump;
    };
    // Fixed-point values are the stored integer divided by 65536: 0x00018000 is 98304, giving 1.5,
    // and 0xffff0000 read as signed is -65536, giving -1. In the XYZ row, Y = 1 gives L = 100, and
    // X = 0 gives a = 500 * (16/116 - 1) = -431.034483.
    const Case cases[] = {
        {"ui08", tag("ui08").u8(0).u8(255), "UInt8Array:\n  No. elements = 2\n    0:  0\n    1:  255\n"},
        {"ui16", tag("ui16").u16(1).u16(65535), "UInt16Array:\n  No. elements = 2\n    0:  1\n    1:  65535\n"},
        {"ui32", tag("ui32").u32(0).u32(4294967295u),
         "UInt32Array:\n  No. elements = 2\n    0:  0\n    1:  4294967295\n"},
        {"ui64", tag("ui64").u64((1ull << 32) | 2).u64(0xffffffffffffffffull),
         "UInt64Array:\n  No. elements = 2\n    0:  h=1, l=2\n    1:  h=4294967295, l=4294967295\n"},
        {"uf32", tag("uf32").u32(0x00018000).u32(0xffffffff),
         "U16Fixed16Array:\n  No. elements = 2\n    0:  1.500000\n    1:  65535.999985\n"},
        {"sf32", tag("sf32").u32(0xffff0000).u32(0x80000000),
         "S15Fixed16Array:\n  No. elements = 2\n    0:  -1.000000\n    1:  -32768.000000\n"},
        {"XYZ ", tag("XYZ ").u32(0).u32(0x10000).u32(0x8000),
         "XYZArray:\n  No. elements = 1\n    0:  0.000000, 1.000000, 0.500000    [Lab 100.000000, -431.034483, "
         "30.740561]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        // Each case is stored under the same tag signature, so the class of the object can only
        // follow from the type signature in the data.
        ProfileFromBytes pr(make_profile({{"zzzz", c.data}}));
        ASSERT_EQ(pr.status, 0) << pr.p->errorText;
        icmTagObject* o = pr.p->read_tag(icm_sig("zzzz"));
        ASSERT_NE(o, nullptr) << pr.p->errorText;
        EXPECT_EQ(o->typeSig, text_to_sig(c.sig));
        EXPECT_EQ(o->get_size(), c.data.size());
        EXPECT_EQ(written(o), c.data.vec());
        EXPECT_EQ(dumped(o, 2), c.dump);
        std::string head = c.dump;
        // Verbosity 1 must print just the first two lines. The inner find stops at the first
        // newline and the outer one at the second; for ui08 these are at 11 and 30, so the
        // expected text is the first 31 characters.
        EXPECT_EQ(dumped(o, 1), head.substr(0, head.find('\n', head.find('\n') + 1) + 1));
        EXPECT_EQ(dumped(o, 0), "");
    }
}

// The element count comes from the tag length; bytes that do not make a
// whole element are ignored and dropped on write.
TEST(NumberArrays, CountFromLength) {
    struct Case {
        const char* sig;
        unsigned int len;
        int status;
        unsigned int size;
        unsigned int elementBytes;
        const char* message;
    };
    // The expected size is (len - 8) / elementBytes, rounded down: 13 bytes of ui16 give 5 / 2 = 2
    // elements, and 31 bytes of XYZ give 23 / 12 = 1. A length of exactly 8 is a legal empty
    // array, while 7 cannot hold the head and is refused.
    const Case cases[] = {
        {"ui16", 8, 0, 0, 2, ""},
        {"ui16", 13, 0, 2, 2, ""},
        {"ui16", 7, 1, 0, 2, "icmUInt16Array_read: Tag too small to be legal"},
        {"XYZ ", 20, 0, 1, 12, ""},
        {"XYZ ", 32, 0, 2, 12, ""},
        {"XYZ ", 31, 0, 1, 12, ""},
        {"XYZ ", 7, 1, 0, 12, "icmXYZArray_read: Tag too small to be legal"},
        {"ui64", 15, 0, 0, 8, ""},
        {"ui08", 9, 0, 1, 1, ""},
        {"sf32", 19, 0, 2, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sig) + " of " + std::to_string(c.len));
        Bytes t = Bytes().sig(c.sig);
        // Each byte after the signature holds its own index, so a shifted or swapped element shows
        // up. It also makes the reserved bytes 4, 5, 6, 7, which the reader must accept.
        for (unsigned int i = 4; i < c.len; i++) t.u8(i);
        ProfileFromBytes pr(make_profile({{"zzzz", t}}));
        ASSERT_EQ(pr.status, 0) << pr.p->errorText;
        icmTagObject* o = pr.p->read_tag(icm_sig("zzzz"));
        // A refused tag gives no object; the reason is left in the profile's errorCode and
        // errorText.
        if (c.status != 0) {
            EXPECT_EQ(o, nullptr);
            EXPECT_EQ(pr.p->errorCode, c.status);
            EXPECT_STREQ(pr.p->errorText, c.message);
            continue;
        }
        ASSERT_NE(o, nullptr) << pr.p->errorText;
        unsigned int bytes = o->get_size();
        // For ui16 of 13 bytes this is 8 + 2 * 2 = 12, so the last byte is no longer part of the
        // tag.
        EXPECT_EQ(bytes, 8 + c.size * c.elementBytes);
        // Written back: the signature, zero reserved bytes, the whole elements.
        std::vector<uint8_t> want(t.vec().begin(), t.vec().begin() + bytes);
        for (int i = 4; i < 8; i++) want[i] = 0;
        EXPECT_EQ(written(o), want);
        std::string d = dumped(o, 1);
        EXPECT_NE(d.find("No. elements = " + std::to_string(c.size) + "\n"), std::string::npos) << d;
    }
}

// Calls read on the tag objects directly, with a bare 12-byte tag as the whole file. No profile
// header is parsed; giving the profile a file is enough, and offset 0 is the tag itself.
TEST(NumberArrays, WrongTypeAndShortFile) {
    Bytes t = tag("ui32").u32(7);
    std::vector<uint8_t> bytes = t.vec();
    icc* p = new_icc();
    icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
    p->file = f;
    icmTagObject* o = new_icmUInt16Array(p);
    EXPECT_EQ(o->read(12, 0), 1);
    EXPECT_STREQ(p->errorText, "icmUInt16Array_read: Wrong tag type for icmUInt16Array");
    // The type is still wrong here, yet the message is about reading: the bytes are fetched before
    // the signature is checked.
    EXPECT_EQ(o->read(16, 0), 1);  // 4 bytes past the end of the file
    EXPECT_STREQ(p->errorText, "icmUInt16Array_read: fseek() or fread() failed");
    o->del();
    o = new_icmUInt32Array(p);
    EXPECT_EQ(o->read(12, 0), 0) << p->errorText;
    EXPECT_EQ(static_cast<icmUInt32Array*>(o)->data[0], 7u);
    o->del();
    // Detached before the file is deleted, so the profile does not keep a pointer to a dead file.
    p->file = nullptr;
    f->del();
    p->del();
}

namespace {

// Set one element, then write: the expected status and message.
template <class T>
void expect_write(icmTagObject* (*make)(icc*), const typename T::Element& v, int status, const char* message) {
    icc* p = new_icc();
    auto* o = static_cast<T*>(make(p));
    // The count has to be set first, since allocate sizes the array from it. A failed ASSERT
    // leaves only this helper, and the calling test goes on with its next value.
    o->size = 1;
    ASSERT_EQ(o->allocate(), 0);
    o->data[0] = v;
    int rv = -1;
    // Passing a status pointer keeps an expected write failure from failing the test inside the
    // helper; the guard byte is still checked.
    written(o, &rv);
    EXPECT_EQ(rv, status);
    if (status != 0) {
        EXPECT_STREQ(p->errorText, message);
    }
    o->del();
    p->del();
}

}  // namespace

// Elements are held in a wider form than they are stored in, so 256 can sit in a UInt8Array and is
// caught only on writing. The values lie at or beyond the limits: 255 and -32768 still fit, while
// 65536, -0.5 in an unsigned type and 40000 in a signed one do not. The two XYZ cases put the bad
// value in the first and then the last component, so checking X alone would not be enough.
TEST(NumberArrays, WriteRefusesValuesOutOfRange) {
    expect_write<icmUInt8Array>(new_icmUInt8Array, 256, 1, "icmUInt8Array_write: write_UInt8umber() failed");
    expect_write<icmUInt8Array>(new_icmUInt8Array, 255, 0, "");
    expect_write<icmUInt16Array>(new_icmUInt16Array, 65536, 1, "icmUInt16Array_write: write_UInt16umber() failed");
    expect_write<icmUInt32Array>(new_icmUInt32Array, 4294967295u, 0, "");
    expect_write<icmUInt64Array>(new_icmUInt64Array, {0xffffffffu, 0xffffffffu}, 0, "");
    expect_write<icmU16Fixed16Array>(new_icmU16Fixed16Array, -0.5, 1,
                                     "icmU16Fixed16Array_write: write_U16Fixed16umber() failed");
    expect_write<icmS15Fixed16Array>(new_icmS15Fixed16Array, 40000.0, 1,
                                     "icmS15Fixed16Array_write: write_S15Fixed16umber() failed");
    expect_write<icmS15Fixed16Array>(new_icmS15Fixed16Array, -32768.0, 0, "");
    expect_write<icmXYZArray>(new_icmXYZArray, {40000.0, 1.0, 1.0}, 1, "icmXYZArray_write: write_XYZumber() failed");
    expect_write<icmXYZArray>(new_icmXYZArray, {0.0, 0.0, -40000.0}, 1, "icmXYZArray_write: write_XYZumber() failed");
}

namespace {

// allocate: overflow keeps the old array, a failed allocation leaves none,
// the same count keeps the contents, a new count gives zeros.
template <class T>
void expect_allocate(icmTagObject* (*make)(icc*), const char* name, const char* overflow) {
    SCOPED_TRACE(name);
    // Declared ahead of the profile because it must outlive everything allocated from it, and is
    // asked for its live blocks at the end.
    FailingAlloc al;
    icc* p = new_icc_with_allocator(&al);
    ASSERT_NE(p, nullptr);
    auto* o = static_cast<T*>(make(p));
    o->size = 3;
    ASSERT_EQ(o->allocate(), 0);
    typename T::Element* before = o->data;
    // The mark tells a kept array from one that was freed and allocated again at the same address,
    // which would come back zeroed.
    reinterpret_cast<unsigned char*>(o->data)[0] = 9;
    ASSERT_EQ(o->allocate(), 0);
    EXPECT_EQ(o->data, before);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(o->data)[0], 9);

    // With 4-byte elements the product is exactly 2^32, which wraps to 0 in 32 bits. Without the
    // check, a tiny block would pass for a huge array.
    o->size = 0x40000000u;  // times 4 or more bytes does not fit 32 bits
    EXPECT_EQ(o->allocate(), 1);
    EXPECT_STREQ(p->errorText, overflow);
    EXPECT_EQ(o->allocatedCount, 3u);
    EXPECT_EQ(o->data, before);

    // A count other than the current 3 forces a new block, and that request is the one made to
    // fail. The old array is already given up by then, so the pointer and allocatedCount must be
    // cleared together.
    o->size = 4;
    al.fail_at(1);
    EXPECT_EQ(o->allocate(), 2);
    EXPECT_EQ(p->errorText, std::string(name) + "_alloc: malloc() of " + name + " data failed");
    EXPECT_EQ(o->data, nullptr);
    EXPECT_EQ(o->allocatedCount, 0u);
    ASSERT_EQ(o->allocate(), 0);  // tries again
    // Zero instead of the earlier 9 shows that the new block was cleared and nothing was carried
    // over.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(o->data)[0], 0);
    // The tag goes before the profile that owns it, and blocks are counted only when both are
    // gone.
    o->del();
    p->del();
    EXPECT_EQ(al.live(), 0);
}

}  // namespace

TEST(NumberArrays, AllocateMessages) {
    expect_allocate<icmUInt8Array>(new_icmUInt8Array, "icmUInt8Array", "icmUInt8Array_alloc: size overflow");
    expect_allocate<icmUInt16Array>(new_icmUInt16Array, "icmUInt16Array", "icmUInt16Array_alloc:: size overflow");
    expect_allocate<icmUInt32Array>(new_icmUInt32Array, "icmUInt32Array", "icmUInt32Array_alloc: size overflow");
    expect_allocate<icmUInt64Array>(new_icmUInt64Array, "icmUInt64Array", "icmUInt64Array_alloc: size overflow");
    expect_allocate<icmU16Fixed16Array>(new_icmU16Fixed16Array, "icmU16Fixed16Array",
                                        "icmU16Fixed16Array_alloc: size overflow");
    expect_allocate<icmS15Fixed16Array>(new_icmS15Fixed16Array, "icmS15Fixed16Array",
                                        "icmS15Fixed16Array_alloc: size overflow");
    expect_allocate<icmXYZArray>(new_icmXYZArray, "icmXYZArray", "icmXYZArray_alloc: size overflow");
}

// The PCS white as an XYZ element dumps with its Lab of about (100, 0, 0).
TEST(NumberArrays, XyzDumpShowsLab) {
    ProfileFromBytes pr(make_profile({{"wtpt", tag("XYZ ").s15f16(0.9642).s15f16(1.0).s15f16(0.8249)}}));
    icmTagObject* o = pr.p->read_tag(icm_sig("wtpt"));
    ASSERT_NE(o, nullptr) << pr.p->errorText;
    std::string d = dumped(o, 2);
    double x, y, z, l, a, b;
    // The result 6 means that the text matched up to the last number, so the layout of the line is
    // checked along with its values.
    ASSERT_EQ(std::sscanf(d.c_str(), "XYZArray:\n  No. elements = 1\n    0:  %lf, %lf, %lf    [Lab %lf, %lf, %lf]", &x,
                          &y, &z, &l, &a, &b),
              6)
        << d;
    // X and Z are rounded to steps of 1/65536, about 0.000015, when stored, which the 1e-4 allows
    // for. Y = 1.0 is stored exactly, so its tolerance can be far tighter.
    EXPECT_NEAR(x, 0.9642, 1e-4);
    EXPECT_NEAR(y, 1.0, 1e-9);
    EXPECT_NEAR(z, 0.8249, 1e-4);
    EXPECT_NEAR(l, 100.0, 1e-3);
    EXPECT_NEAR(a, 0.0, 0.01);
    EXPECT_NEAR(b, 0.0, 0.01);
}

// Every allocation of reading and writing an array tag may fail: each gives
// status 2 with the type's message or the profile's, and nothing leaks.
TEST(NumberArrays, AllocationFailuresWhileReadingAndWriting) {
    Bytes t = tag("XYZ ").s15f16(0.5).s15f16(0.25).s15f16(0.125);
    std::vector<uint8_t> prof = make_profile({{"wtpt", t}}).vec();
    int failures = 0;
    // Each pass starts afresh and lets the k-th allocation fail, so the failure moves one step
    // further through reading and writing until a pass gets by without one. The 100 only bounds
    // the loop.
    for (unsigned long k = 1; k < 100; k++) {
        // Lives outside the inner block, so that the profile and its tag are destroyed before the
        // live blocks are counted.
        FailingAlloc al;
        {
            ProfileFromBytes pr(prof, &al);
            ASSERT_EQ(pr.status, 0);
            // Armed after the profile has been read, so k = 1 is the first allocation of read_tag
            // and not one made while opening the profile.
            al.fail_at(k);
            icmTagObject* o = pr.p->read_tag(icm_sig("wtpt"));
            int rv = 0;
            if (o != nullptr) {
                std::vector<uint8_t> out(o->get_size());
                // Made without the failing allocator, so the output file neither uses up a count
                // of k nor shows among the live blocks.
                icmFile* f = new_icmFileMem(out.data(), static_cast<unsigned int>(out.size()));
                icmFile* keep = pr.p->file;
                pr.p->file = f;
                rv = o->write(0);
                // Restored at once, whether or not the write worked, since the output file is
                // deleted on the next line while the profile lives on.
                pr.p->file = keep;
                f->del();
                if (rv == 0) {
                    EXPECT_EQ(out, t.vec());
                }
            }
            // No failure means that k is past the last allocation: reading and writing ran to the
            // end, and the search is over.
            if (!al.failed()) {
                EXPECT_NE(o, nullptr);
                break;
            }
            failures++;
            EXPECT_EQ(pr.p->errorCode, 2) << k;
            // Without an object the failure came while reading: in the tag's buffer, in its array,
            // or in the profile's own code, whose messages start with "icc_". The rfind from
            // position 0 tests only that start.
            if (o == nullptr) {
                std::string m = pr.p->errorText;
                EXPECT_TRUE(m == "icmXYZArray_read: malloc() failed" ||
                            m == "icmXYZArray_alloc: malloc() of icmXYZArray data failed" ||
                            m.rfind("icc_", 0) == 0)
                    << m;
            } else {
                // With an object the read had succeeded, so the failed allocation must be the one
                // made by write.
                EXPECT_EQ(rv, 2);
                EXPECT_STREQ(pr.p->errorText, "icmXYZArray_write malloc() failed");
            }
        }
        EXPECT_EQ(al.live(), 0) << k;
    }
    // Keeps the test from passing emptily: if the allocator never failed, the loop would stop at k
    // = 1 with a count of 0.
    EXPECT_GE(failures, 3);  // the read buffer, the array and the write buffer
}

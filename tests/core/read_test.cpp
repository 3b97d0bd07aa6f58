// The one-call readers: a profile from a file by name or from bytes, the
// version 4 opt-in, and the reasons of the failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "tests/support/bytes.h"

namespace {

// Gives a 20-byte tag: the type signature, four zero bytes, then three 4-byte s15Fixed16 numbers.
Bytes xyz(double x, double y, double z) { return Bytes().sig("XYZ ").u32(0).s15f16(x).s15f16(y).s15f16(z); }

// A gray display profile of the given major version.
Bytes gray_profile(uint8_t major) {
    Bytes h = make_header("mntr", "GRAY", "XYZ ", major, 0x20);
    // A curve with a count of 1 holds a single gamma in u8Fixed8 form: 0x0233 is 563, and 563 /
    // 256 is about 2.2.
    Bytes gamma = Bytes().sig("curv").u32(0).u32(1).u16(0x0233);
    return make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)}, {"kTRC", gamma}}, h, true);
}

TEST(ReadProfile, FromBytesWithAndWithoutTheVersion4OptIn) {
    // Only version 4 without the flag is refused; the flag must make no difference to version 2.
    struct Case {
        uint8_t major;
        int flags;
        bool reads;
    } cases[] = {{2, 0, true}, {2, icmReadAllowV4, true}, {4, 0, false}, {4, icmReadAllowV4, true}};
    for (const Case& c : cases) {
        Bytes b = gray_profile(c.major);
        // Left uninitialised, so the status 0 expected below must be written by a successful read
        // too.
        icmReadError err;
        icmHandle<icc> p(icmRead_profile_mem(b.data(), b.size(), c.flags, &err));
        EXPECT_EQ(p != nullptr, c.reads) << int(c.major) << " " << c.flags;
        if (p) {
            EXPECT_EQ(p->header->colorSpace, icSigGrayData);
            EXPECT_EQ(err.status, 0);
        } else {
            EXPECT_EQ(err.status, 1);
            EXPECT_STREQ(err.text, "icmHeader_read: ICC V4 not supported!");
        }
    }
}

TEST(ReadProfile, TheCallersBytesNeedNotOutliveTheProfile) {
    Bytes b = gray_profile(2);
    std::string copy(reinterpret_cast<const char*>(b.data()), b.size());
    icmHandle<icc> p(icmRead_profile_mem(copy.data(), copy.size(), 0, nullptr));
    ASSERT_TRUE(p);
    // The length stays the same, so the bytes are overwritten where they lie. A profile still
    // pointing at them would find zeros for its tag types.
    copy.assign(copy.size(), '\0');
    // The tags are read from the profile's own copy.
    EXPECT_EQ(p->load_all_tags(), 0) << p->errorText;
}

TEST(ReadProfile, FailuresSayWhy) {
    icmReadError err;
    EXPECT_EQ(icmRead_profile_file("/nonexistent/profile.icc", 0, &err), nullptr);
    EXPECT_EQ(err.status, 1);
    EXPECT_STREQ(err.text, std::strerror(ENOENT));

    // The other 197 bytes are zero. At 200 bytes the input is longer than a header and tag count
    // (132), so it is the content that gets refused, not the length.
    const unsigned char junk[200] = {1, 2, 3};
    EXPECT_EQ(icmRead_profile_mem(junk, sizeof junk, 0, &err), nullptr);
    EXPECT_EQ(err.status, 1);
    EXPECT_NE(err.text[0], '\0');

    EXPECT_EQ(icmRead_profile_mem(nullptr, 0, 0, &err), nullptr);
    EXPECT_STREQ(err.text, "icmRead_profile_mem: no bytes to read");

    // A file by name reads like the same bytes in memory.
    std::string path = testing::TempDir() + "read_test_gray.icc";
    Bytes b = gray_profile(2);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    // Closing flushes the buffered bytes, which must be in the file before it is opened again by
    // name.
    std::fclose(f);
    icmHandle<icc> p(icmRead_profile_file(path.c_str(), 0, &err));
    ASSERT_TRUE(p) << err.text;
    EXPECT_EQ(p->header->deviceClass, icSigDisplayClass);
    std::remove(path.c_str());
}

}  // namespace

// Allocator, file objects and size arithmetic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "icc/core/file.h"
#include "icc/core/size.h"
#include "tests/support/failing_alloc.h"

// Checks the size helpers, the standard allocator and the memory and stdio file objects, each test
// building and deleting its own objects. An unsigned result that does not fit comes back as MAX,
// which is also the largest unsigned value, so a sum or product that lands exactly on 4294967295
// cannot be told from an overflow. The file tests follow one read/write position through
// successive calls, so their order matters. Where ownership is at stake, a counting allocator must
// be back at zero live blocks after deletion.
constexpr unsigned int MAX = 4294967295u;

TEST(SizeArithmetic, MarkerAndBoundaries) {
    struct Case { const char* what; unsigned int got, want; };
    const Case cases[] = {
        {"add max+0", size_add(MAX, 0), MAX},
        {"add sum equals marker", size_add(4294967294u, 1), MAX},
        {"add fits", size_add(4294967293u, 1), 4294967294u},
        {"add carries marker", size_add(1, MAX), MAX},
        {"sub underflow", size_sub(3, 4), MAX},
        {"sub does not carry marker", size_sub(MAX, 5), MAX - 5},
        {"mul zero beats marker", size_mul(0, MAX), 0},
        {"mul zero beats marker 2", size_mul(MAX, 0), 0},
        {"mul carries marker", size_mul(MAX, 1), MAX},
        {"mul overflow", size_mul(65536, 65536), MAX},
        {"mul fits", size_mul(65535, 65537), MAX},  // 4294967295 is the marker itself
        {"mul fits below", size_mul(65536, 65535), 4294901760u},
        {"pow 16^8", size_pow(16, 8), MAX},
        {"pow 2^31", size_pow(2, 31), 2147483648u},
        {"pow n=0", size_pow(0, 0), 1},
        {"align 13", size_align(4, 13), 16},
        {"align 16", size_align(4, 16), 16},
        {"align 0", size_align(4, 0), 0},
        {"align near top", size_align(4, 4294967292u), 4294967292u},
        {"align overflow", size_align(4, 4294967294u), MAX},
        {"align marker", size_align(4, MAX), MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // These predicates do tell an exact fit from an overflow: (MAX - 1) + 1 is MAX and fits,
    // although size_add returns the marker for that value too.
    EXPECT_EQ(size_add_overflows(MAX, 1), 1);
    EXPECT_EQ(size_add_overflows(MAX - 1, 1), 0);
    EXPECT_EQ(size_sub_underflows(1, 2), 1);
    EXPECT_EQ(size_sub_underflows(2, 2), 0);
    EXPECT_EQ(size_mul_overflows(2147483648u, 2), 1);
    EXPECT_EQ(size_mul_overflows(2147483647u, 2), 0);
}

TEST(AllocStd, CallocRefusesOverflowingProduct) {
    icmAlloc* al = new_icmAllocStd();
    ASSERT_NE(al, nullptr);
    // 2 * 2147483648 is 2^32, which wraps to 0 in 32 bits, so an unchecked product would ask for
    // an empty block.
    EXPECT_EQ(al->calloc(2, 2147483648u), nullptr);
    void* p = al->calloc(4, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, std::vector<char>(16, 0).data(), 16), 0);
    p = al->realloc(p, 64);
    ASSERT_NE(p, nullptr);
    al->free(p);
    al->del();
}

TEST(FileMem, ReadsWholeElementsOnly) {
    unsigned char block[16];
    for (int i = 0; i < 16; i++) block[i] = static_cast<unsigned char>(i);
    icmFile* f = new_icmFileMem(block, sizeof(block));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_size(), 16u);
    ASSERT_EQ(f->seek(6), 0);  // 10 bytes left
    unsigned char out[12] = {};
    // Three elements of 4 need 12 bytes and 10 remain, so two are copied and the position moves to
    // 14. out[8] staying 0 shows that no part of the third element was stored.
    EXPECT_EQ(f->read(out, 4, 3), 2u);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[7], 13);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(f->read(out, 1, 10), 2u);  // the 2 bytes that were left
    EXPECT_EQ(out[0], 14);
    // A zero element size must give a count of 0 rather than a division by zero.
    EXPECT_EQ(f->read(out, 0, 5), 0u);
    EXPECT_EQ(f->del(), 0);
}

TEST(FileMem, SeekBoundsAndWrite) {
    unsigned char block[8] = {};
    icmFile* f = new_icmFileMem(block, sizeof(block));
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->seek(8), 0);  // exactly the end fails
    EXPECT_NE(f->seek(4294967295u), 0);
    ASSERT_EQ(f->seek(7), 0);
    const unsigned char src[4] = {1, 2, 3, 4};
    // The refused write must leave the position at 7, because the next write has to land its
    // single byte there.
    EXPECT_EQ(f->write(src, 2, 2), 0u);  // one byte left: no whole element of 2
    EXPECT_EQ(f->write(src, 1, 4), 1u);
    EXPECT_EQ(block[7], 1);
    ASSERT_EQ(f->seek(0), 0);
    // The return value is the full text length, 2 + 1 + 8 = 11, while the block holds seven
    // characters and the terminator.
    EXPECT_EQ(f->printf("%d-%s", 42, "abcdefgh"), 11);  // bounded to the 8 bytes
    EXPECT_STREQ(reinterpret_cast<char*>(block), "42-abcd");
    f->del();

    icmFile* empty = new_icmFileMem(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    // In an empty file position 0 is already the end, so even this seek fails.
    EXPECT_NE(empty->seek(0), 0);
    empty->del();
}

TEST(FileMem, OwnedBlockAndAllocatorAreReleased) {
    FailingAlloc al;
    void* block = al.malloc(32);
    icmFile* f = new_icmFileMem_owning_block(block, 32, &al);
    ASSERT_NE(f, nullptr);
    // The two live allocations are the data block and the file object; deleting the file has to
    // give back both.
    EXPECT_EQ(al.live(), 2);
    f->del();
    EXPECT_EQ(al.live(), 0);

    unsigned char mine[4];
    FailingAlloc failing(1);
    EXPECT_EQ(new_icmFileMem_with_allocator(mine, 4, &failing), nullptr);
    EXPECT_EQ(failing.live(), 0);
}

TEST(FileStd, SizeIsTakenAtCreationAndCloseIsReported) {
    std::string path = testing::TempDir() + "filestd_size.bin";
    FILE* w = std::fopen(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    std::fwrite("0123456789", 1, 10, w);
    // The flush puts the ten bytes in the file before its size is taken; left in the stdio buffer
    // they could be missed.
    std::fflush(w);
    icmFile* f = new_icmFileStd_open(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::fwrite("abcdef", 1, 6, w);  // the file grows after the object was made
    std::fclose(w);
    EXPECT_EQ(f->get_size(), 10u);
    ASSERT_EQ(f->seek(3), 0);
    char buf[4] = {};
    EXPECT_EQ(f->read(buf, 1, 3), 3u);
    EXPECT_EQ(std::string(buf), "345");
    EXPECT_EQ(f->del(), 0);
    // The parent directory does not exist, so the open fails and no object is made.
    EXPECT_EQ(new_icmFileStd_open((path + ".missing/x").c_str(), "r"), nullptr);

    FILE* s = std::fopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    FailingAlloc al;
    icmFile* wrapped = new_icmFileStd_stream(s, &al);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->get_size(), 16u);
    EXPECT_EQ(wrapped->del(), 0);  // the stream is not owned: still open
    EXPECT_EQ(std::fgetc(s), '0');
    std::fclose(s);
    EXPECT_EQ(al.live(), 0);
    std::remove(path.c_str());
}

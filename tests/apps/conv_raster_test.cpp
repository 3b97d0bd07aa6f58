// The raster header reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "apps/iccconv/conv_raster.h"
#include "tests/apps/conv_support.h"

// Each case writes its bytes to a temporary file, reads the header back through the path and
// compares the printed text first, then the results. The last check covers a file that cannot be
// opened.
TEST(RasterHeader, Kinds) {
    struct Case {
        const char* what;
        std::string bytes;
        int kind;                // 0: refused
        unsigned int w, h;
        // Length of the header in bytes, which is where the pixels begin. "bitmap 2 3 " has 11
        // characters; more white space before the numbers moves the start, to 14 in the fifth
        // case.
        long offset;
        // The whole printed text, not a part of it. Some refusals, such as the 5-byte file, print
        // nothing.
        const char* message;
    };
    const Case cases[] = {
        {"bitmap", "bitmap 2 3 " + std::string(18, 'x'), rasterBitmap, 2, 3, 11, ""},
        {"bitmap32", "bitmap32 1 1 abcd", rasterBitmap32, 1, 1, 13, ""},
        {"cmyk empty", "cmyk 0 0 ", rasterCmyk, 0, 0, 9, ""},
        {"free white space", "bitmap 2\n3 ", rasterBitmap, 2, 3, 11, ""},
        {"leading white space", "bitmap \n 2 \t3 ", rasterBitmap, 2, 3, 14, ""},
        {"newline ends header", "bitmap 2 3\nxxxxxx", 0, 0, 0, 0, "not a bitmap file\n"},
        {"missing height", "bitmap32 7 ", 0, 0, 0, 0, "not a bitmap32 file\n"},
        {"cmyk no numbers", "cmyk abcdef", 0, 0, 0, 0, "not a cmyk file\n"},
        {"cmyk of 8 bytes", "cmyk abc", 0, 0, 0, 0, ""},
        {"magic blank compared", "bitmap\n2 3 xxxxxx", 0, 0, 0, 0, "unrecognized file format\n"},
        {"other magic", "P6 2 3 255\nxxxxxxxx", 0, 0, 0, 0, "unrecognized file format\n"},
        {"shorter than 7", "bitma", 0, 0, 0, 0, ""},
        {"8 bytes not bitmap", "cmyk2345", 0, 0, 0, 0, ""},
        {"7 bytes cmyk-like", "cmyk 1 ", 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        TempFile f(c.bytes);
        CapturedOutput out;
        // No case expects these start values, so a result that is left unset shows up as a
        // mismatch.
        unsigned int w = 99, h = 99;
        long offset = -1;
        const char* name = nullptr;
        int kind = -1;
        FILE* fp = read_raster_header(f.path.c_str(), &w, &h, &offset, &name, &kind, out.fp);
        EXPECT_EQ(out.text(), c.message) << c.what;
        if (c.kind == 0) {
            EXPECT_EQ(fp, nullptr) << c.what;
            continue;
        }
        // Fatal, since the checks below use the stream.
        ASSERT_NE(fp, nullptr) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
        EXPECT_EQ(offset, c.offset) << c.what;
        // The stream must already stand at the first pixel byte, so that a caller can read on
        // without seeking.
        EXPECT_EQ(std::ftell(fp), c.offset) << c.what;
        std::fclose(fp);
    }
    CapturedOutput out;
    unsigned int w, h;
    int kind;
    EXPECT_EQ(read_raster_header("/nonexistent/raster", &w, &h, nullptr, nullptr, &kind, out.fp), nullptr);
    EXPECT_EQ(out.text(), "couldnt open /nonexistent/raster\n");
}

// iccraster convert on the images of real workflows: TIFF layouts made
// with libtiff here (tiles, separate planes, any strip height, palette,
// YCbCr, extra channels) read as their pixels; the output options
// (--compression, --subsampling, --depth) checked by reading the files with
// libtiff and libjpeg directly; many images into a folder with one damaged;
// tiny hostile images refused quickly in little memory; an image above the
// old 1 GiB pixel limit converted within a bounded memory.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "apps/common/common.h"
#include "apps/imageio/image.h"
#include "icc/core/handle.h"
#include "icc/transform/transform.h"
#include "tests/apps/libjpeg_direct.h"
#include "tests/support/run_program.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC and clang name the sanitizers differently, so both branches end in this one macro. The last
// large-image test reads it to skip itself.
#define ICC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test is nested inside the defined() check because a preprocessor without
// __has_feature could not parse the call on the same line.
#define ICC_SANITIZED 1
#endif
#endif

namespace {

// ICC_SOURCE_DIR has to come from the build as a string. The path built from it does not depend on
// the directory the tests are started in.
std::string sample(const std::string& name) { return std::string(ICC_SOURCE_DIR) + "/samples/" + name; }

RunResult raster(const std::vector<std::string>& args) { return run_program("iccraster", args); }

// The program run with its peak resident memory (KiB) and wall time.
struct Measured {
    // Stays -1 when the fork or the wait fails, so a run that never happened matches neither
    // status 0 nor status 1 in the tests.
    int status = -1;
    // Taken from ru_maxrss, which Linux counts in KiB. The limits in the tests are therefore
    // written as MiB * 1024.
    long maxRssKiB = 0;
    double seconds = 0;
    std::string err;
};

// Forks by itself instead of going through run_program because wait4 hands back the resource use
// of this one child. Figures gathered over all children would keep the highest peak of any earlier
// run and could not be pinned on this command.
Measured run_measured(const std::vector<std::string>& args) {
    Measured m;
    TempDir io;
    const std::string err = io / "stderr";
    // The argument vector and the stderr path are made before the fork, so the child only has to
    // open, dup2 and exec and allocates nothing in between.
    const ProgramArgv run("iccraster", args);
    // The clock starts before the fork, so the time includes starting the process as well as the
    // conversion.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fn = open("/dev/null", O_RDWR);
        // Status 126 marks a child that could not set up its files, and 127 below one that could
        // not be executed. Both differ from the 0, 1 and 2 the tests expect of the program.
        if (fe < 0 || fn < 0) _exit(126);
        // Standard input and output both go to /dev/null. Only stderr is kept, since the messages
        // are what the callers compare.
        dup2(fn, 0);
        dup2(fn, 1);
        dup2(fe, 2);
        execv(run.exe.c_str(), run.argv.data());
        // Reached only if execv failed. _exit leaves without running the test process's exit
        // handlers or flushing its copied stdio buffers a second time.
        _exit(127);
    }
    int ws = 0;
    rusage ru{};
    // Any failure returns the defaults, with status -1 and empty err. On success ws and ru belong
    // to exactly this pid.
    if (pid < 0 || wait4(pid, &ws, 0, &ru) != pid) return m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.status = exit_status(ws);
    m.maxRssKiB = ru.ru_maxrss;
    // Read only after the child has ended, so the text is complete.
    m.err = slurp(err);
    return m;
}

// Samples that vary in every channel and reach both ends.
std::vector<unsigned char> noise(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    // Start state of a 32-bit xorshift generator. The same seed gives the same bytes in every run,
    // so failures repeat. A state of zero would stay zero for ever, which the small seeds used
    // here cannot cause.
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Every 97th byte is 0 and every 89th is 255, with 0 winning where both apply, as at index
        // 0. Neither step is a multiple of 3 or 4, so the extremes wander through the channels: in
        // RGB, indices 0, 97 and 194 fall in channels 0, 1 and 2.
        v[i] = static_cast<unsigned char>(i % 97 == 0 ? 0 : i % 89 == 0 ? 255 : x & 0xff);
    }
    return v;
}

// Goes through the program's own reader, so the tests check it and the written file together. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failure the image comes back as the reader left it, so callers check the size
// before they index the pixels.
Image read_back(const std::string& path) {
    Image img;
    std::string error;
    const ImageFormat f = sniff_image(path.c_str(), &error);
    EXPECT_TRUE(f != ImageFormat::none && read_image(path.c_str(), f, &img, &error)) << path << ": " << error;
    return img;
}

// How a TIFF is laid out.
struct Layout {
    // Used for failure messages only. The tests fill this struct by position, so the field order
    // matters: name, tiled, separate, rows per strip, compression.
    const char* name;
    bool tiled = false;
    bool separate = false;
    // Has no effect when tiled is set, since the tile branch of write_tiff_layout uses a fixed
    // tile size.
    uint32_t rowsPerStrip = 0;  // 0: the whole image in one strip
    uint16_t compression = COMPRESSION_NONE;
};

// Writes interleaved pixels (spp samples of bps bits, native order) as a
// TIFF of the layout, through libtiff's strip and tile calls.
bool write_tiff_layout(const std::string& path, uint32_t w, uint32_t h, uint16_t spp, uint16_t bps,
                       uint16_t photometric, const std::vector<unsigned char>& px, const Layout& l,
                       uint16_t extraCount = 0, uint16_t sampleFormat = SAMPLEFORMAT_UINT) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return false;
    const uint16_t planar = l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
    // The chain stops at the first tag libtiff refuses, and ok then keeps the later steps from
    // running while the file is still closed at the end.
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, h) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) && TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sampleFormat);
    // Has to follow SAMPLESPERPIXEL, because libtiff checks the number of extra samples against
    // it.
    if (ok && extraCount > 0) {
        // Unspecified means the channel is not declared as alpha, so nothing gives a reader cause
        // to premultiply or drop it.
        std::vector<uint16_t> types(extraCount, EXTRASAMPLE_UNSPECIFIED);
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, extraCount, types.data());
    }
    // Whole bytes only: the callers pass 8, 16 or 32 bits. Samples of 1, 2 or 4 bits would give sb
    // = 0, which is why the low-depth test packs its rows by hand.
    const size_t sb = bps / 8, pixel = sb * spp;
    const unsigned planes = l.separate ? spp : 1;
    // One plane's (or all interleaved) samples of a rectangle, zero-padded.
    auto block = [&](uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh, unsigned plane) {
        // Bytes copied per pixel: one sample when the planes are separate, otherwise the whole
        // pixel.
        const size_t each = l.separate ? sb : pixel;
        // The buffer always has the full size of the rectangle, as a tile needs even where it
        // hangs over the image edge. Starting at zero fills that overhang.
        std::vector<unsigned char> b(size_t{bw} * bh * each, 0);
        // Both loops stop at the image edge. With w = 37, the tile at x0 = 32 copies columns 32 to
        // 36 and leaves its other 11 columns zero.
        for (uint32_t y = 0; y < bh && y0 + y < h; y++)
            for (uint32_t x = 0; x < bw && x0 + x < w; x++) {
                // Offset of the pixel in the interleaved source, plus the plane's sample within
                // it. For 8-bit RGB 37 wide, plane 1 of pixel (2, 1) is at (1 * 37 + 2) * 3 + 1 =
                // 118. Widening to size_t first keeps the product from wrapping at 32 bits.
                const unsigned char* src = px.data() + (size_t{y0 + y} * w + x0 + x) * pixel + (l.separate ? plane * sb : 0);
                std::memcpy(b.data() + (size_t{y} * bw + x) * each, src, each);
            }
        return b;
    };
    if (ok && l.tiled) {
        // TIFF wants tile sides that are multiples of 16, so this is the smallest tile and gives
        // small test images several tiles with partial edges.
        const uint32_t tw = 16, tl = 16;
        ok = TIFFSetField(t, TIFFTAG_TILEWIDTH, tw) && TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
        // Tiles are written plane by plane, each plane in rows from the top left. A 37 x 29 image
        // takes 3 x 2 = 6 tiles per plane. When the samples are interleaved there is one pass with
        // s = 0.
        for (unsigned s = 0; s < planes && ok; s++)
            for (uint32_t y = 0; y < h && ok; y += tl)
                for (uint32_t x = 0; x < w && ok; x += tw) {
                    std::vector<unsigned char> b = block(x, y, tw, tl, s);
                    ok = TIFFWriteTile(t, b.data(), x, y, 0, static_cast<uint16_t>(s)) >= 0;
                }
    } else if (ok) {
        // A value of 0 becomes the image height, which makes a single strip and also keeps the
        // division below from dividing by zero.
        const uint32_t rps = l.rowsPerStrip == 0 ? h : l.rowsPerStrip;
        ok = TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
        // Rounds up so that leftover rows get a strip of their own. For h = 29 and 7 rows per
        // strip, (29 + 6) / 7 = 5 strips.
        const uint32_t strips = (h + rps - 1) / rps;
        for (unsigned s = 0; s < planes && ok; s++)
            for (uint32_t k = 0; k < strips && ok; k++) {
                // The last strip holds only the rows that are left, here 29 - 4 * 7 = 1. Unlike
                // tiles, strips are not padded to full height.
                const uint32_t rows = std::min(rps, h - k * rps);
                std::vector<unsigned char> b = block(0, k * rps, w, rows, s);
                // With separate planes, TIFF numbers the strips of the first plane, then those of
                // the second, and so on. Plane 1, strip 2 of 5 is number 1 * 5 + 2 = 7.
                ok = TIFFWriteEncodedStrip(t, s * strips + k, b.data(), static_cast<tmsize_t>(b.size())) >= 0;
            }
    }
    // Closing also writes the directory, so the file can be read only after this. It runs after a
    // failure too, so that the handle is released.
    TIFFClose(t);
    return ok;
}

// Only for tags whose value is a single 16-bit number, because libtiff writes through the pointer
// with the tag's own type. A file that does not open gives 0, which is none of the compression
// codes the tests expect. The defaulted call also answers for a tag the file leaves out.
uint16_t tiff_tag16(const std::string& path, ttag_t tag) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    uint16_t v = 0;
    if (t != nullptr) {
        TIFFGetFieldDefaulted(t, tag, &v);
        TIFFClose(t);
    }
    return v;
}

// Every layout reads as the very pixels that were written: RGB 8-bit and
// 16-bit, with an extra channel, in strips of several heights, in tiles
// whose last column and row are partial, and with separate planes.
TEST(IccRasterStream, TiffLayoutsReadAsTheirPixels) {
    TempDir d;
    const uint32_t w = 37, h = 29;  // not multiples of the 16 x 16 tiles
    // Between them the entries cover both tile settings, both plane settings and strip heights
    // that do and do not divide the 29 rows. A new layout needs only a new line here.
    const Layout layouts[] = {
        {"one strip"},
        {"strips of 1 row", false, false, 1},
        {"strips of 7 rows", false, false, 7},
        {"LZW strips of 5 rows", false, false, 5, COMPRESSION_LZW},
        {"tiles", true},
        {"deflate tiles", true, false, 0, COMPRESSION_ADOBE_DEFLATE},
        {"separate planes, one strip", false, true},
        {"separate planes, strips of 4 rows", false, true, 4},
        {"separate planes in tiles", true, true},
    };
    for (const uint16_t bps : {uint16_t{8}, uint16_t{16}}) {
        for (const uint16_t spp : {uint16_t{3}, uint16_t{4}}) {
            // Each depth and channel count gets its own seed (11, 12, 19 or 20), so data left from
            // one round cannot pass in the next. RGB at 8 bits takes 37 * 29 * 3 = 3219 bytes.
            const std::vector<unsigned char> px = noise(size_t{w} * h * spp * bps / 8, bps + spp);
            for (const Layout& l : layouts) {
                SCOPED_TRACE(std::string(l.name) + ", " + std::to_string(bps) + "-bit, " + std::to_string(spp) +
                             " samples");
                const std::string path = d / "in.tif";
                // RGB accounts for three samples, so spp - 3 is the number of extra channels, 0 or
                // 1. The reader has to report the same number in img.extra.
                ASSERT_TRUE(write_tiff_layout(path, w, h, spp, bps, PHOTOMETRIC_RGB, px, l, spp - 3));
                const Image img = read_back(path);
                EXPECT_EQ(img.width, w);
                EXPECT_EQ(img.height, h);
                EXPECT_EQ(img.bits, bps);
                EXPECT_EQ(img.extra, spp - 3u);
                // Compares every byte, extra channel included. Wrapping it in EXPECT_TRUE keeps
                // gtest from printing thousands of values when it fails.
                EXPECT_TRUE(img.pixels == px);
            }
        }
    }
}

// Palette images give the colour map's colours (8 bits), 1-, 2- and 4-bit
// gray is scaled to 8 bits, YCbCr becomes RGB and float samples are read as
// floats.
TEST(IccRasterStream, PaletteLowDepthYCbCrAndFloatTiffs) {
    TempDir d;
    const uint32_t w = 13, h = 5;
    // A 4-bit palette: index i has the colour (17 i, 255 - 17 i, 8 i) in 16 bits.
    {
        TIFF* t = TIFFOpen((d / "pal.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        // A colour map has 2^bits entries per channel, so 16 for 4-bit indices.
        std::vector<uint16_t> r(16), g(16), b(16);
        for (int i = 0; i < 16; i++) {
            // Multiplying by 257 repeats an 8-bit value in both bytes of the 16-bit entry, so
            // reducing it to 8 bits gives it back exactly. For i = 3, 51 * 257 = 0x3333, which
            // reads as 0x33 = 51.
            r[i] = static_cast<uint16_t>(17 * i * 257);
            g[i] = static_cast<uint16_t>((255 - 17 * i) * 257);
            b[i] = static_cast<uint16_t>(8 * i * 257);
        }
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 4);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        // Set after BITSPERSAMPLE, since libtiff uses the depth to know how many entries to take
        // from each of the three arrays.
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        for (uint32_t y = 0; y < h; y++) {
            // Two indices per byte, rounded up: 13 pixels take 7 bytes, and the low half of the
            // last one stays 0.
            std::vector<unsigned char> row((w + 1) / 2);
            // The left pixel of a pair goes in the high four bits. In row 2, pixels 0 and 1 have
            // indices 2 and 3 and give the byte 0x23.
            for (uint32_t x = 0; x < w; x++) row[x / 2] |= static_cast<unsigned char>(((x + y) % 16) << (x % 2 ? 0 : 4));
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        TIFFClose(t);
        const Image img = read_back(d / "pal.tif");
        ASSERT_EQ(img.space, ImageSpace::rgb);
        ASSERT_EQ(img.bits, 8u);
        // An assertion, not an expectation: the loops below index the pixels and must not run on a
        // short buffer.
        ASSERT_EQ(img.pixels.size(), size_t{w} * h * 3);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                // The same formula as for writing. The index wraps at 16, so pixel (12, 4) has
                // index 0 again and the colour (0, 255, 0).
                const unsigned i = (x + y) % 16;
                const unsigned char* p = img.pixels.data() + (size_t{y} * w + x) * 3;
                EXPECT_EQ(p[0], 17 * i);
                EXPECT_EQ(p[1], 255 - 17 * i);
                EXPECT_EQ(p[2], 8 * i);
            }
    }
    // 1, 2 and 4-bit gray: every value v of b bits reads as v * 255 / (2^b - 1).
    for (const uint16_t bps : {uint16_t{1}, uint16_t{2}, uint16_t{4}}) {
        SCOPED_TRACE(bps);
        // Largest value of the depth: 1, 3 or 15. It serves both as the mask when packing and as
        // the divisor when checking.
        const unsigned top = (1u << bps) - 1;
        // Each row starts on a byte boundary, so its bits are rounded up: 13 pixels take 2, 4 or 7
        // bytes at 1, 2 or 4 bits.
        const size_t rowBytes = (size_t{w} * bps + 7) / 8;
        std::vector<unsigned char> packed(rowBytes * h, 0);
        // Packs from the high bits down. At 2 bits, pixel 5 of row 0 has the value 15 & 3 = 3 and
        // starts at bit 10, so it goes into byte 1 shifted left by 8 - 2 - 2 = 4, adding 0x30.
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                packed[y * rowBytes + x * bps / 8] |=
                    static_cast<unsigned char>(((x * 3 + y) & top) << (8 - bps - (x * bps) % 8));
        TIFF* t = TIFFOpen((d / "low.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        // Two rows per strip over five rows leaves a last strip of one row, so the reader meets a
        // short strip at these depths too.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        for (uint32_t y = 0; y < h; y++) ASSERT_EQ(TIFFWriteScanline(t, packed.data() + y * rowBytes, y, 0), 1);
        TIFFClose(t);
        const Image img = read_back(d / "low.tif");
        ASSERT_EQ(img.bits, 8u);
        ASSERT_EQ(img.pixels.size(), size_t{w} * h);
        // Exact equality holds because 255 is divisible by 1, 3 and 15, so no rounding is
        // involved. A 4-bit 7 becomes 7 * 255 / 15 = 119.
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) EXPECT_EQ(img.pixels[y * w + x], ((x * 3 + y) & top) * 255 / top);
    }
    // Uncompressed YCbCr without subsampling, Cb = Cr = 128: gray RGB of Y.
    {
        std::vector<unsigned char> ycc(size_t{w} * h * 3);
        for (size_t i = 0; i < size_t{w} * h; i++) {
            // Wraps past 255 from i = 37 on (259 becomes 3), so the luma has a sharp step as well
            // as a ramp.
            ycc[3 * i] = static_cast<unsigned char>(i * 7);
            // 128 is the zero point of both chroma channels, so each of R, G and B should equal Y.
            ycc[3 * i + 1] = ycc[3 * i + 2] = 128;
        }
        TIFF* t = TIFFOpen((d / "ycc.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        // Must be set: libtiff takes 2 x 2 when the tag is missing, and the plain rows of three
        // samples per pixel written below would not fit that arrangement.
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        for (uint32_t y = 0; y < h; y++) ASSERT_EQ(TIFFWriteScanline(t, ycc.data() + size_t{y} * w * 3, y, 0), 1);
        TIFFClose(t);
        const Image img = read_back(d / "ycc.tif");
        ASSERT_EQ(img.pixels.size(), ycc.size());
        // One step of tolerance allows for rounding in the colour conversion.
        for (size_t i = 0; i < size_t{w} * h; i++)
            for (int c = 0; c < 3; c++) EXPECT_NEAR(img.pixels[3 * i + c], ycc[3 * i], 1) << i;
    }
    // JPEG-compressed YCbCr (4:2:0) as libtiff writes it from RGB: close to
    // the smooth image it was made from.
    {
        // Both sides are multiples of 16, the block size of 4:2:0 JPEG, so no block has to be
        // filled up at the edges.
        const uint32_t jw = 64, jh = 48;
        std::vector<unsigned char> rgb(size_t{jw} * jh * 3);
        for (uint32_t y = 0; y < jh; y++)
            for (uint32_t x = 0; x < jw; x++) {
                unsigned char* p = rgb.data() + (size_t{y} * jw + x) * 3;
                // At most 63 * 4 = 252 here and 47 * 5 = 235 for green, so neither ramp wraps. A
                // jump would cost far more in lossy compression than the bound below allows.
                p[0] = static_cast<unsigned char>(x * 4);
                p[1] = static_cast<unsigned char>(y * 5);
                p[2] = static_cast<unsigned char>(128);
            }
        TIFF* t = TIFFOpen((d / "jpeg.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, jw);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, jh);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        // This setting lives in libtiff's JPEG codec, not in the file, and exists only once the
        // compression has been chosen. With it the codec accepts RGB rows and does the YCbCr
        // conversion and subsampling itself.
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
        // JPEG strips in a TIFF need a height that is a multiple of the block height, 16 rows with
        // 4:2:0.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        for (uint32_t y = 0; y < jh; y++) ASSERT_EQ(TIFFWriteScanline(t, rgb.data() + size_t{y} * jw * 3, y, 0), 1);
        TIFFClose(t);
        const Image img = read_back(d / "jpeg.tif");
        ASSERT_EQ(img.space, ImageSpace::rgb);
        ASSERT_EQ(img.pixels.size(), rgb.size());
        // The largest error of any sample is gathered first, so a bad decoding gives one failure
        // message instead of thousands. The int casts keep the difference from being taken as
        // unsigned.
        int worst = 0;
        for (size_t i = 0; i < rgb.size(); i++) worst = std::max(worst, std::abs(int{img.pixels[i]} - int{rgb[i]}));
        EXPECT_LE(worst, 12);
        // The reader has to report the codec the file used as well as the pixels.
        EXPECT_EQ(img.compression, TiffCompression::jpeg);
    }
    // 32-bit float RGB reads as floats.
    {
        std::vector<float> f(size_t{w} * h * 3);
        for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<float>(i % 11) / 10.0f;
        // Compared as raw bytes, so the floats must come through bit for bit and not just nearly
        // equal.
        std::vector<unsigned char> bytes(f.size() * 4);
        std::memcpy(bytes.data(), f.data(), bytes.size());
        ASSERT_TRUE(write_tiff_layout(d / "float.tif", w, h, 3, 32, PHOTOMETRIC_RGB, bytes, {"float", false, false, 3},
                                      0, SAMPLEFORMAT_IEEEFP));
        const Image img = read_back(d / "float.tif");
        EXPECT_EQ(img.bits, 32u);
        EXPECT_TRUE(img.pixels == bytes);
    }
}

// A float TIFF converts as floats to TIFF (the engine's values, unclipped)
// and to 16 bits for PNG, each equal to the engine's reference.
TEST(IccRasterStream, FloatTiffConvertsThroughTheEngine) {
    TempDir d;
    const uint32_t w = 19, h = 7;
    std::vector<float> f(size_t{w} * h * 3);
    // Values from 0.00 to 1.00 in steps of 0.01. As 101 is prime, stepping by 37 reaches all of
    // them before repeating, and neighbouring samples differ widely.
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<float>((i * 37) % 101) / 100.0f;
    std::vector<unsigned char> bytes(f.size() * 4);
    std::memcpy(bytes.data(), f.data(), bytes.size());
    ASSERT_TRUE(write_tiff_layout(d / "in.tif", w, h, 3, 32, PHOTOMETRIC_RGB, bytes, {"float", false, false, 2}, 0,
                                  SAMPLEFORMAT_IEEEFP));
    // Both paths are looked up before the loop because the loop variable named sample hides the
    // function of that name inside it.
    const std::string src = sample("sample_srgb.icc"), dst = sample("sample_cmyk.icc");
    ProfileFile ps, pd;
    ASSERT_EQ(ps.open(src.c_str()), 0) << ps.error();
    ASSERT_EQ(pd.open(dst.c_str()), 0) << pd.error();
    for (const auto& [out, sample] : std::vector<std::pair<std::string, int>>{{"out.tif", icmSampleF32},
                                                                              {"out16.tif", icmSampleU16}}) {
        SCOPED_TRACE(out);
        std::vector<std::string> args = {"convert", "--quiet", "-i", "r", "--input-profile", src, "--output-profile",
                                         dst, d / "in.tif", d / out};
        // Inserted right after the subcommand. The other case passes no --depth and so checks that
        // float input stays float by default.
        if (sample == icmSampleU16) args.insert(args.begin() + 1, {"--depth", "16"});
        RunResult r = raster(args);
        ASSERT_EQ(r.status, 0) << r.err;
        icmHandle<icmTransform> t(new_icmTransform());
        // Describes the buffers to the engine: three float channels in, four channels of the
        // case's sample type out, as the output profile is CMYK.
        const icmPixelLayout li{icmSampleF32, 3, 0}, lo{sample, 4, 0};
        // The intent has to match the -i r given to the program, or the two results would differ
        // for a reason that is not the program's.
        ASSERT_EQ(t->init_profiles(ps.p, icRelativeColorimetric, pd.p, icRelativeColorimetric, li, lo), 0);
        const size_t outRow = size_t{w} * icm_pixel_bytes(lo);
        std::vector<unsigned char> expect(outRow * h);
        // The expected pixels come from one call over the whole image in this process. An input
        // row is 19 pixels of 3 four-byte floats, 228 bytes, with no padding.
        ASSERT_EQ(t->convert_reference(bytes.data(), size_t{w} * 12, expect.data(), outRow, w, h), 0) << t->errorText;
        const Image img = read_back(d / out);
        EXPECT_EQ(img.bits, sample == icmSampleF32 ? 32u : 16u);
        // Byte equality, so the program may not differ from the reference by even the last bit of
        // a float.
        EXPECT_TRUE(img.pixels == expect);
    }
}

// The formats decoded whole: an interlaced PNG gives its pixels, a
// progressive JPEG what libjpeg itself decodes of it.
TEST(IccRasterStream, InterlacedPngAndProgressiveJpeg) {
    TempDir d;
    const uint32_t w = 41, h = 23;
    const std::vector<unsigned char> px = noise(size_t{w} * h * 3, 11);
    {
        // Written with libpng directly so that the interlacing is set here and does not depend on
        // what write_image offers.
        FILE* fp = std::fopen((d / "adam7.png").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back to this point with a nonzero value, which then
        // fails the assertion.
        ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
        png_init_io(png, fp);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<png_bytep> rows(h);
        // libpng's row type is not const, hence the cast. Writing without transformations only
        // reads the rows.
        for (uint32_t y = 0; y < h; y++) rows[y] = const_cast<png_bytep>(px.data() + size_t{y} * w * 3);
        // Takes the whole image at once and goes through all the interlace passes itself. Writing
        // row by row would need a loop for each pass.
        png_write_image(png, rows.data());
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        // Closing flushes the buffered data, so it must come before the file is read back.
        std::fclose(fp);
        EXPECT_TRUE(read_back(d / "adam7.png").pixels == px);
    }
    {
        // The lambda adjusts the encoder's settings from inside libjpeg_encode. This call replaces
        // the single baseline scan with a series of progressive ones.
        const std::string jpg = libjpeg_encode(w, h, 3, JCS_RGB, px, [](jpeg_compress_struct* c) {
            jpeg_simple_progression(c);
        });
        spit(d / "progressive.jpg", jpg);
        // libjpeg's own decoding of it.
        LibjpegDecoder dc(jpg);
        // Has to be set before the pixels are decoded, as libjpeg fixes the output colour space
        // when decompression starts.
        dc.cinfo.out_color_space = JCS_RGB;
        const std::vector<unsigned char> expect = dc.pixels();
        // Exact equality, not closeness, although JPEG is lossy: both sides decode the same file,
        // so another choice of inverse transform or chroma upsampling in the reader would show
        // here.
        EXPECT_TRUE(read_back(d / "progressive.jpg").pixels == expect);
    }
}

// Conversions of each layout agree with that of the plain strip TIFF, byte
// for byte, and the program refuses what it cannot read with a message.
TEST(IccRasterStream, ConvertGivesOneResultForEveryLayout) {
    TempDir d;
    const uint32_t w = 45, h = 31;
    const std::vector<unsigned char> px = noise(size_t{w} * h * 3, 5);
    const std::string srgb = sample("sample_srgb.icc"), cmyk = sample("sample_cmyk.icc");
    ASSERT_TRUE(write_tiff_layout(d / "plain.tif", w, h, 3, 8, PHOTOMETRIC_RGB, px, {"plain", false, false, 8}));
    // Tiled with separate planes as well, the layout furthest from the plain strips.
    ASSERT_TRUE(write_tiff_layout(d / "tiled.tif", w, h, 3, 8, PHOTOMETRIC_RGB, px, {"tiled", true, true}));
    ASSERT_TRUE(write_tiff_layout(d / "planar.tif", w, h, 3, 8, PHOTOMETRIC_RGB, px, {"planar", false, true, 3}));
    const std::vector<std::string> base = {"convert", "--quiet", "--input-profile", srgb, "--output-profile", cmyk};
    std::string expected;
    // The plain image must come first, because its output becomes the expected value for the other
    // two.
    for (const char* name : {"plain", "tiled", "planar"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = base;
        args.insert(args.end(), {d / (std::string(name) + ".tif"), d / (std::string(name) + "-out.tif")});
        RunResult r = raster(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Image out = read_back(args.back());
        // Filled in the first round only. That round then compares the result with itself, and the
        // later rounds are the real test.
        if (expected.empty()) expected.assign(out.pixels.begin(), out.pixels.end());
        EXPECT_TRUE(std::string(out.pixels.begin(), out.pixels.end()) == expected);
    }
}

// --compression: each codec as libtiff reads it back, lossless ones with
// the same pixels; the default follows a TIFF input's compression and is
// none for other inputs; an 8-bit-only codec refuses 16 bits.
TEST(IccRasterStream, TiffCompressionOptionAndDefault) {
    TempDir d;
    const uint32_t w = 40, h = 33;
    const std::string srgb = sample("sample_srgb.icc");
    const std::vector<unsigned char> px = noise(size_t{w} * h * 3, 9);
    ASSERT_TRUE(write_tiff_layout(d / "lzw.tif", w, h, 3, 8, PHOTOMETRIC_RGB, px, {"lzw", false, false, 8, COMPRESSION_LZW}));
    const std::vector<std::string> base = {"convert", "--quiet", "-i", "r", "--output-profile", srgb};
    struct Case {
        const char* option;
        uint16_t codec;
    };
    std::vector<Case> cases = {{"none", COMPRESSION_NONE},
                               {"lzw", COMPRESSION_LZW},
                               {"deflate", COMPRESSION_ADOBE_DEFLATE},
                               {"jpeg", COMPRESSION_JPEG}};
    // Zstandard is an optional part of libtiff, so the case is added only where the linked library
    // has it.
    if (TIFFIsCODECConfigured(COMPRESSION_ZSTD)) cases.push_back({"zstd", COMPRESSION_ZSTD});
    std::string reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string out = d / (std::string(c.option) + ".out.tif");
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--compression", c.option, d / "lzw.tif", out});
        RunResult r = raster(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The tag is read with libtiff directly, so the check does not rest on the program's own
        // reader.
        EXPECT_EQ(tiff_tag16(out, TIFFTAG_COMPRESSION), c.codec);
        const Image img = read_back(out);
        ASSERT_EQ(img.pixels.size(), px.size());
        // The first case, none, supplies the reference, so a lossless codec has to stay at the
        // head of the list.
        if (reference.empty()) reference.assign(img.pixels.begin(), img.pixels.end());
        // JPEG changes the pixels, so for it only the codec and the size are checked.
        if (c.codec != COMPRESSION_JPEG) {
            EXPECT_TRUE(std::string(img.pixels.begin(), img.pixels.end()) == reference);
        }
    }
    // Defaults: the TIFF's own LZW; none from a PPM.
    std::vector<std::string> args = base;
    args.insert(args.end(), {d / "lzw.tif", d / "default.tif"});
    ASSERT_EQ(raster(args).status, 0);
    EXPECT_EQ(tiff_tag16(d / "default.tif", TIFFTAG_COMPRESSION), COMPRESSION_LZW);
    // Only the size and pixels are set, and the other fields keep their defaults, which have to
    // mean 8-bit RGB for px to fit.
    Image ppm;
    ppm.width = w;
    ppm.height = h;
    ppm.pixels = px;
    std::string error;
    ASSERT_TRUE(write_image((d / "in.ppm").c_str(), ImageFormat::ppm, ppm, ImageWriteOptions(), &error)) << error;
    args = base;
    args.insert(args.end(), {d / "in.ppm", d / "fromppm.tif"});
    ASSERT_EQ(raster(args).status, 0);
    EXPECT_EQ(tiff_tag16(d / "fromppm.tif", TIFFTAG_COMPRESSION), COMPRESSION_NONE);
    // JPEG compression holds 8 bits: refused for --depth 16.
    args = base;
    args.insert(args.end(), {"--compression", "jpeg", "--depth", "16", d / "lzw.tif", d / "j16.tif"});
    RunResult r = raster(args);
    // Status 1, a failed conversion, and not the 2 that the next test expects for mistakes on the
    // command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TIFF JPEG compression holds 8-bit samples only"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d / "j16.tif"));
}

// The sampling factors of a JPEG's first component, as "HxV".
std::string jpeg_sampling(const std::string& path) {
    LibjpegDecoder jpeg(slurp(path));
    // An empty string matches none of the expected factors, so an unreadable file fails the
    // comparison instead of crashing it.
    if (!jpeg.ok()) return "";
    // Component 0 is the luma. With chroma at 1x1, its factors name the scheme: 1x1 is 4:4:4, 2x1
    // is 4:2:2 and 2x2 is 4:2:0.
    return std::to_string(jpeg.cinfo.comp_info[0].h_samp_factor) + "x" +
           std::to_string(jpeg.cinfo.comp_info[0].v_samp_factor);
}

// --subsampling writes the asked factors; by default a JPEG input's are
// kept and other inputs get 4:2:0. --depth sets the output bits.
TEST(IccRasterStream, JpegSubsamplingAndOutputDepth) {
    TempDir d;
    const std::string srgb = sample("sample_srgb.icc");
    Image in;
    in.width = 48;
    in.height = 32;
    // row_bytes depends on the width, so the size has to be set before this line. The same order
    // is kept wherever a test builds an Image.
    in.pixels = noise(in.row_bytes() * in.height, 3);
    std::string error;
    ASSERT_TRUE(write_image((d / "in.png").c_str(), ImageFormat::png, in, ImageWriteOptions(), &error)) << error;
    const std::vector<std::string> base = {"convert", "--quiet", "--input-profile", srgb, "--output-profile", srgb};
    for (const auto& [option, factors] : std::vector<std::pair<std::string, std::string>>{
             {"444", "1x1"}, {"422", "2x1"}, {"420", "2x2"}}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--subsampling", option, d / "in.png", d / (option + ".jpg")});
        ASSERT_EQ(raster(args).status, 0);
        EXPECT_EQ(jpeg_sampling(d / (option + ".jpg")), factors);
        // From that JPEG without the option: its factors are kept.
        args = base;
        // Reads the JPEG just written and passes no --subsampling, so the factors can only come
        // from the input. The 444 and 422 rounds tell this apart from the 4:2:0 default.
        args.insert(args.end(), {d / (option + ".jpg"), d / (option + "-again.jpg")});
        ASSERT_EQ(raster(args).status, 0);
        EXPECT_EQ(jpeg_sampling(d / (option + "-again.jpg")), factors);
    }
    std::vector<std::string> args = base;
    args.insert(args.end(), {d / "in.png", d / "default.jpg"});
    ASSERT_EQ(raster(args).status, 0);
    EXPECT_EQ(jpeg_sampling(d / "default.jpg"), "2x2");
    // --depth 16 from 8 bits, then --depth 8 back.
    args = base;
    args.insert(args.end(), {"--depth", "16", d / "in.png", d / "16.png"});
    ASSERT_EQ(raster(args).status, 0);
    EXPECT_EQ(read_back(d / "16.png").bits, 16u);
    args = base;
    // Takes the 16-bit file from the step above, so that run must have succeeded first.
    args.insert(args.end(), {"--depth", "8", d / "16.png", d / "8.tif"});
    ASSERT_EQ(raster(args).status, 0);
    EXPECT_EQ(read_back(d / "8.tif").bits, 8u);
    // Options for another format, and 16 bits for JPEG, are command-line errors.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--depth", "16", d / "in.png", d / "x.jpg"}, "--depth 16: JPEG holds 8-bit samples only"},
        {{"--depth", "12", d / "in.png", d / "x.png"}, "invalid depth '12' (8 or 16)"},
        {{"--compression", "lzw", d / "in.png", d / "x.png"}, "--compression applies to TIFF output"},
        {{"--compression", "rle", d / "in.png", d / "x.tif"}, "unknown compression 'rle' (none, lzw, deflate, zstd or jpeg)"},
        {{"--subsampling", "422", d / "in.png", d / "x.tif"}, "--subsampling applies to JPEG output"},
        {{"--subsampling", "411", d / "in.png", d / "x.jpg"}, "invalid subsampling '411' (444, 422 or 420)"},
        {{"--bpc", "-i", "a", d / "in.png", d / "x.png"}, "--bpc does not apply to the absolute colorimetric intent"},
    };
    // Each entry pairs the added arguments with the message they must cause. The arguments go
    // after the common ones, so the input and output paths stay last.
    for (const auto& [extra, message] : bad) {
        SCOPED_TRACE(message);
        args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = raster(args);
        EXPECT_EQ(r.status, 2);
        // The whole of stderr is compared, so an extra warning or a second message fails too.
        EXPECT_EQ(r.err, "iccraster: " + message + "\nTry 'iccraster --help' for more information.\n");
    }
    // The bad cases share the output name x, so one check after the loop shows that none of them
    // left a file behind.
    EXPECT_FALSE(std::filesystem::exists(d / "x.jpg") || std::filesystem::exists(d / "x.png") ||
                 std::filesystem::exists(d / "x.tif"));
}

// A gray result written to a .ppm file is PGM, and the program says so.
TEST(IccRasterStream, GrayToPpmNamesPgm) {
    TempDir d;
    Image in;
    in.width = 8;
    in.height = 8;
    in.pixels = noise(in.row_bytes() * in.height, 4);
    std::string error;
    ASSERT_TRUE(write_image((d / "in.png").c_str(), ImageFormat::png, in, ImageWriteOptions(), &error)) << error;
    // Runs without --quiet because the note is what is being tested.
    RunResult r = raster({"convert", "--no-embed", "--input-profile", sample("sample_srgb.icc"), "--output-profile",
                          sample("sample_gray.icc"), d / "in.png", d / "out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Exact equality means that this note must be the only thing printed.
    EXPECT_EQ(r.err, "iccraster: note: " + (d / "out.ppm") + ": the gray result is written as PGM (P5)\n");
    // P5 is the magic number of binary PGM. The header has to state the gray format even though
    // the file name ends in .ppm.
    EXPECT_TRUE(slurp(d / "out.ppm").starts_with("P5\n8 8\n255\n"));
}

// A PNG whose iCCP chunk is damaged: named as damaged with libpng's reason,
// not as a missing profile.
TEST(IccRasterStream, DamagedEmbeddedProfileIsNamedDamaged) {
    TempDir d;
    Image in;
    in.width = 4;
    in.height = 4;
    in.pixels = noise(in.row_bytes() * in.height, 8);
    const std::string srgb = slurp(sample("sample_srgb.icc"));
    in.profile.assign(srgb.begin(), srgb.end());
    std::string error;
    ASSERT_TRUE(write_image((d / "in.png").c_str(), ImageFormat::png, in, ImageWriteOptions(), &error)) << error;
    std::string png = slurp(d / "in.png");
    // A PNG chunk is a 4-byte big-endian length, a 4-byte type, the data and a CRC. The search
    // finds the type, so the length lies in the 4 bytes before it and the data starts 4 bytes
    // after.
    const size_t iccp = png.find("iCCP");
    ASSERT_NE(iccp, std::string::npos);
    // Spoil the compressed profile and make the chunk's CRC right again, so
    // that it is the profile that is damaged.
    const uint32_t len = (uint32_t{static_cast<unsigned char>(png[iccp - 4])} << 24) |
                         (uint32_t{static_cast<unsigned char>(png[iccp - 3])} << 16) |
                         (uint32_t{static_cast<unsigned char>(png[iccp - 2])} << 8) |
                         static_cast<unsigned char>(png[iccp - 1]);
    // Leaves the first 20 data bytes alone and changes the next 20. XOR with a nonzero value
    // alters every one of them and keeps the chunk's length as it was.
    for (size_t i = iccp + 4 + 20; i < iccp + 4 + 40; i++) png[i] = static_cast<char>(png[i] ^ 0x5a);
    // The CRC covers the type and the data but not the length field, hence the start at the type
    // and len + 4 bytes.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + iccp), len + 4);
    // Stored right after the data with the high byte first: i = 0 takes the top 8 bits with a
    // shift of 24.
    for (int i = 0; i < 4; i++) png[iccp + 4 + len + i] = static_cast<char>(crc >> (24 - 8 * i));
    spit(d / "bad.png", png);
    // No --input-profile here, so the program depends on the embedded profile and has to say what
    // is wrong with it.
    RunResult r = raster({"convert", "--output-profile", sample("sample_srgb.icc"), d / "bad.png", d / "out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("iccraster: " + (d / "bad.png") + ": the embedded profile is damaged (libpng: iCCP: "))
        << r.err;
    EXPECT_NE(r.err.find("give --input-profile FILE to use another"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d / "out.png"));
}

// Many images into a folder: each output equals converting that image
// alone, a damaged image and a second input of the same name are reported,
// the rest are converted, the summary says so and the status is 1.
TEST(IccRasterStream, ManyImagesIntoAFolder) {
    TempDir d;
    std::filesystem::create_directories(d / "in/sub");
    std::filesystem::create_directories(d / "out");
    std::filesystem::create_directories(d / "alone");
    const std::string srgb = sample("sample_srgb.icc"), cmyk = sample("sample_cmyk.icc");
    std::vector<std::string> inputs;
    std::string error;
    // Four TIFFs (even numbers) and three JPEGs (odd numbers), each with its own width from 30 to
    // 36 and its own noise, so outputs mixed up between images would not compare equal.
    for (int i = 0; i < 7; i++) {
        Image img;
        img.width = 30 + i;
        img.height = 20;
        img.pixels = noise(img.row_bytes() * img.height, static_cast<unsigned>(i));
        const ImageFormat f = i % 2 == 0 ? ImageFormat::tiff : ImageFormat::jpeg;
        const std::string path = d / ("in/img" + std::to_string(i) + (f == ImageFormat::tiff ? ".tif" : ".jpg"));
        ASSERT_TRUE(write_image(path.c_str(), f, img, ImageWriteOptions(), &error)) << error;
        inputs.push_back(path);
    }
    // 300 bytes keep the start of the JPEG, so the file is still taken for one, and the failure
    // comes from libjpeg.
    spit(d / "in/broken.jpg", slurp(inputs[1]).substr(0, 300));
    // Another folder but the same file name, so both inputs would be written to out/img0.tif.
    std::filesystem::copy_file(inputs[0], d / "in/sub/img0.tif");
    std::vector<std::string> args = {"convert", "--input-profile", srgb, "--output-profile", cmyk, "-o", d / "out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.push_back(d / "in/broken.jpg");
    // Comes after the first img0.tif, so this is the one refused as a duplicate. The summary is
    // expected to list the failures in the order given here.
    args.push_back(d / "in/sub/img0.tif");
    RunResult r = raster(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("iccraster: " + (d / "in/broken.jpg") + ": libjpeg: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("iccraster: " + (d / "in/sub/img0.tif") + ": another input has the same name"),
              std::string::npos)
        << r.err;
    // The summary has to be the last line, whatever other messages come before it. 9 inputs are 7
    // good ones plus these 2.
    EXPECT_TRUE(r.err.ends_with("iccraster: converted 7 of 9 images into " + (d / "out") + "; 2 failed: " +
                                (d / "in/broken.jpg") + ", " + (d / "in/sub/img0.tif") + "\n"))
        << r.err;
    for (const std::string& in : inputs) {
        const std::string name = std::filesystem::path(in).filename().string();
        SCOPED_TRACE(name);
        ASSERT_EQ(raster({"convert", "--quiet", "--input-profile", srgb, "--output-profile", cmyk, in,
                          d / ("alone/" + name)})
                      .status,
                  0);
        // Whole files are compared and not only pixels, so the profile and other metadata written
        // in a batch must match a single conversion too.
        EXPECT_TRUE(slurp(d / ("out/" + name)) == slurp(d / ("alone/" + name)));
    }
    // The damaged image must not leave a partial output behind.
    EXPECT_FALSE(std::filesystem::exists(d / "out/broken.jpg"));
    // With --format the extension follows it; all good gives status 0.
    std::filesystem::create_directories(d / "tiffs");
    // Both inputs are JPEGs, so the .tif names checked below can only come from -f tiff.
    RunResult all = raster({"convert", "--quiet", "-f", "tiff", "--input-profile", srgb, "--output-profile", cmyk,
                            "-o", d / "tiffs", inputs[1], inputs[3]});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_TRUE(std::filesystem::exists(d / "tiffs/img1.tif") && std::filesystem::exists(d / "tiffs/img3.tif"));
}

// Tiny hostile files: an arithmetic-coded JPEG of about a hundred bytes
// whose frame claims 65500 x 65500 pixels, and a 41-byte PNG whose tEXt
// chunk claims 1.4 GB, are refused at once in little memory.
TEST(IccRasterStream, TinyHostileImagesRefusedQuickly) {
    TempDir d;
    // An 8 x 8 arithmetic-coded gray JPEG, its frame then made to claim more.
    {
        std::string jpg = libjpeg_encode(8, 8, 1, JCS_GRAYSCALE, std::vector<unsigned char>(64, 0x80),
                                         [](jpeg_compress_struct* c) {
                                             c->arith_code = TRUE;
                                             c->write_JFIF_header = FALSE;
                                         });
        // FF C9 is the marker that starts an arithmetic-coded sequential frame.
        const size_t sof = jpg.find("\xff\xc9");
        ASSERT_NE(sof, std::string::npos);
        // After the marker come a 2-byte length and a 1-byte precision, so the height is at offset
        // 5 and the width at offset 7. The bytes FF DC written there are 255 * 256 + 220 = 65500.
        for (size_t at : {sof + 5, sof + 7}) {
            jpg[at] = static_cast<char>(0xff);
            jpg[at + 1] = static_cast<char>(0xdc);
        }
        EXPECT_LT(jpg.size(), 200u);
        spit(d / "arith.jpg", jpg);
    }
    // Signature, a 1 x 1 gray IHDR, and a tEXt chunk header claiming 1.4 GB.
    {
        std::string png("\x89PNG\r\n\x1a\n", 8);
        // The length is given explicitly because the literal contains zero bytes. It is 4 bytes of
        // type and 13 of data, and the same 17 bytes are what the CRC covers.
        std::string ihdr("IHDR\0\0\0\1\0\0\0\1\x08\0\0\0\0", 17);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), 17);
        png += std::string("\0\0\0\x0d", 4) + ihdr;
        for (int i = 0; i < 4; i++) png += static_cast<char>(crc >> (24 - 8 * i));
        png += std::string("\x53\x72\x4e\x00", 4) + "tEXt";  // 1,400,000,000 bytes
        // 8 signature bytes, 25 for the complete IHDR chunk, 4 of length and 4 of type. The file
        // ends there, with none of the text it announces.
        ASSERT_EQ(png.size(), 41u);
        spit(d / "text.png", png);
    }
    // An uncompressed 8 x 8 gray TIFF whose header claims 30000 x 30000.
    {
        const std::vector<unsigned char> px(64, 0x40);
        ASSERT_TRUE(write_tiff_layout(d / "small.tif", 8, 8, 1, 8, PHOTOMETRIC_MINISBLACK, px, {"small"}));
        // Opened for update, so only the tags change: the file still holds 64 bytes of pixels
        // while its directory claims 900,000,000.
        TIFF* t = TIFFOpen((d / "small.tif").c_str(), "r+");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 30000u), 1);
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_IMAGELENGTH, 30000u), 1);
        // Raised with the height so that the image is still one strip, in line with the single
        // strip the file has.
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 30000u), 1);
        ASSERT_EQ(TIFFRewriteDirectory(t), 1);
        TIFFClose(t);
    }
    for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
             {"arith.jpg", "image data is short: an arithmetic-coded 65500 x 65500 JPEG cannot fit in "},
             {"text.png", "libpng: "},
             {"small.tif", "image data is short: a 30000 x 30000 TIFF cannot fit in "}}) {
        SCOPED_TRACE(name);
        const Measured m = run_measured({"convert", "--output-profile", sample("sample_srgb.icc"), "--input-profile",
                                         sample("sample_gray.icc"), d / name,
                                         d / "out.tif"});
        EXPECT_EQ(m.status, 1);
        // Only the start of the message is fixed. What follows depends on the file's size or on
        // libpng's wording.
        EXPECT_TRUE(m.err.starts_with("iccraster: " + (d / name) + ": " + message)) << m.err;
        EXPECT_LT(m.seconds, 5.0);
        // 200 MiB is far below what the files claim: about 4.3 GB of JPEG pixels, 1.4 GB of text
        // and 900 MB of TIFF pixels.
        EXPECT_LT(m.maxRssKiB, 200 * 1024) << "KiB";
        EXPECT_FALSE(std::filesystem::exists(d / "out.tif"));
        // import holds whole images: refused before they are allocated too.
        const Measured imported = run_measured({"import", d / name, d / "out.raw"});
        EXPECT_EQ(imported.status, 1);
        EXPECT_LT(imported.maxRssKiB, 200 * 1024) << "KiB";
    }
}

// An image above the old 1 GiB pixel limit (16-bit RGB, 18000 x 10000:
// 1.08 GB of pixels) converts within a bounded memory. Slow under the
// sanitizers, so only in the plain build.
TEST(IccRasterStream, ImageAboveTheOldLimitInBoundedMemory) {
#ifdef ICC_SANITIZED
    GTEST_SKIP() << "a gigabyte through the sanitizers takes too long; the plain build runs it";
#else
    TempDir d;
    // 18000 * 10000 pixels of 6 bytes are 1,080,000,000 bytes, just above 1 GiB (1,073,741,824).
    const uint32_t w = 18000, h = 10000;
    {
        FILE* fp = std::fopen((d / "scan.ppm").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fprintf(fp, "P6\n%u %u\n65535\n", w, h);
        // The input is written a row at a time, 108,000 bytes each, so the test itself does not
        // hold the gigabyte either.
        std::vector<unsigned char> row(size_t{w} * 6);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) {
                    const unsigned v = (x * 3 + y * 5 + static_cast<unsigned>(c) * 7919) & 0xffff;
                    // PPM stores 16-bit samples with the high byte first, whatever the machine's
                    // own order.
                    row[size_t{x} * 6 + c * 2] = static_cast<unsigned char>(v >> 8);
                    row[size_t{x} * 6 + c * 2 + 1] = static_cast<unsigned char>(v);
                }
            ASSERT_EQ(std::fwrite(row.data(), row.size(), 1, fp), 1u);
        }
        // The last buffered bytes are written on closing, so a full disk may show only here.
        ASSERT_EQ(std::fclose(fp), 0);
    }
    const Measured m = run_measured({"convert", "--quiet", "--input-profile", sample("sample_srgb.icc"),
                                     "--output-profile", sample("sample_gray.icc"), "--depth", "8", d / "scan.ppm",
                                     d / "scan.pgm"});
    ASSERT_EQ(m.status, 0) << m.err;
    // 64 MiB is less than the 8-bit gray output alone (180,000,000 bytes), so neither the input
    // nor the output can be held whole.
    EXPECT_LT(m.maxRssKiB, 64 * 1024) << "KiB";
    // One byte per pixel after a 19-byte header, 180,000,019 bytes in all, so a cut-off output
    // would be noticed.
    EXPECT_EQ(std::filesystem::file_size(d / "scan.pgm"), std::string("P5\n18000 10000\n255\n").size() + size_t{w} * h);
#endif
}

// On a terminal, many images show the images done and the current one.
TEST(IccRasterStream, ProgressForManyImages) {
    TempDir d;
    std::filesystem::create_directories(d / "out");
    std::string error;
    std::vector<std::string> args = {"convert", "--input-profile", sample("sample_srgb.icc"), "--output-profile",
                                     sample("sample_srgb.icc"), "-o", d / "out"};
    for (int i = 0; i < 3; i++) {
        Image img;
        img.width = 16;
        img.height = 16;
        img.pixels = noise(img.row_bytes() * img.height, static_cast<unsigned>(i));
        const std::string path = d / ("p" + std::to_string(i) + ".png");
        ASSERT_TRUE(write_image(path.c_str(), ImageFormat::png, img, ImageWriteOptions(), &error)) << error;
        args.push_back(path);
    }
    // Runs the program on a terminal instead of through run_program, because the progress display
    // is meant for terminals.
    const RunResult r = run_on_terminal("iccraster", args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string& err = r.err;
    // The finished state has to appear in full: all three images counted, the bar filled and 100%.
    EXPECT_NE(err.find("iccraster: 3/3 done [########################################] 100%"), std::string::npos)
        << err;
    EXPECT_NE(err.find("/3 done ["), std::string::npos) << err;
    // The inputs are named p0.png to p2.png, so a space followed by p is looked for as the start
    // of such a name.
    EXPECT_NE(err.find(" p"), std::string::npos) << "the current image is named: " << err;
}

}  // namespace

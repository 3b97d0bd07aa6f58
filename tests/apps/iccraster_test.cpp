// iccraster run as a program: rasters survive export and import through
// PNG, TIFF and PPM pixel for pixel, embedded profiles come back byte for
// byte, and every unsupported image or command line is refused clearly.
// Images are also made and checked with libpng and libtiff directly, so
// that the program's readers and writers are not only tested by each other.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <jpeglib.h>
#include <zlib.h>

#include "apps/common/common.h"
#include "apps/imageio/image.h"
#include "icc/core/handle.h"
#include "icc/transform/transform.h"
#include "tests/apps/libjpeg_direct.h"
#include "tests/support/run_program.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

// Goes through the iterators of the byte vector, so zero bytes, which binary profiles are full of,
// are copied like any other and do not end the string.
std::string str(const Bytes& b) { return std::string(b.vec().begin(), b.vec().end()); }

// Pixel bytes that vary in every channel and reach 0 and 255.
std::string pattern(size_t n, unsigned seed) {
    // The bytes depend on n and seed alone, so a test can ask for the same pattern again, and a
    // failure repeats exactly. Byte 0 is forced to 0 and byte 89 is the first forced to 255, so a
    // pattern of fewer than 90 bytes is sure of the 0 only.
    std::string s(n, '\0');
    // The three shifts below form a xorshift generator, which would stay at 0 for ever if it
    // started there. The seed therefore must not equal this constant; the small seeds used in
    // these tests keep the state nonzero.
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The test for 97 comes first, so index 0, a multiple of both numbers, gives 0. Neither 97
        // nor 89 shares a factor with 3 or 4, so the forced values move from channel to channel:
        // with 3 channels, indices 0, 97 and 194 fall on channels 0, 1 and 2.
        s[i] = static_cast<char>(i % 97 == 0 ? 0 : i % 89 == 0 ? 255 : x & 0xff);
    }
    return s;
}

// A raw raster held in memory. Its file form is a text header and then the bare pixel bytes: a 2 x
// 2 bitmap becomes "bitmap 2 2 " followed by 12 bytes. One space separates the height from the
// pixels, and rows have no padding, so comparing whole files checks kind, size and pixels at once.
struct RawRaster {
    std::string kind;
    unsigned w, h, bpp;
    std::string pixels;
    std::string file() const { return kind + " " + std::to_string(w) + " " + std::to_string(h) + " " + pixels; }
};

// Any kind other than "bitmap" gets 4 bytes per pixel. The seed comes from the dimensions, 2 * 31
// + 2 = 64 for 2 x 2, so equal arguments give equal files, and a bitmap32 and a cmyk raster of one
// size share the same pixel bytes.
RawRaster make_raster(const std::string& kind, unsigned w, unsigned h) {
    unsigned bpp = kind == "bitmap" ? 3 : 4;
    return {kind, w, h, bpp, pattern(size_t{w} * h * bpp, w * 31 + h)};
}

// A small RGB or CMYK display/output profile that the library reads.
std::string make_icc(const char* cls, const char* space) {
    Bytes xyz = Bytes().sig("XYZ ").zeros(4).s15f16(0.9642).s15f16(1.0).s15f16(0.8249);
    Bytes text = Bytes().sig("text").zeros(4).str("test profile").u8(0);
    // Both strings are four-character signatures, so a short one must be padded by the caller, as
    // in "RGB " with its trailing space.
    return str(make_profile({{"wtpt", xyz}, {"cprt", text}}, make_header(cls, space, "XYZ ")));
}

// Runs the real program, so each test sees what a user sees: exit status, standard output and
// standard error.
RunResult raster(const std::vector<std::string>& args) { return run_program("iccraster", args); }

// An image through libpng's simplified interface.
bool write_png_simple(const std::string& path, unsigned w, unsigned h, png_uint_32 format, const void* pixels) {
    // The structure has to be zeroed with its version set before libpng accepts it. The pixels
    // must be packed in the layout that format describes, with 16-bit components for the linear
    // formats.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = format;
    // The palette stays all zero, so each of its 256 entries is black. The palette case of the
    // import test relies on this: whatever the indices are, the expanded pixels must be 0.
    png_color palette[256]{};
    if (format & PNG_FORMAT_FLAG_COLORMAP) img.colormap_entries = 256;
    // The first 0 keeps 16-bit components at 16 bits instead of reducing them to 8. The second 0
    // is the row stride and tells libpng that rows follow each other without gaps.
    bool ok = png_image_write_to_file(&img, path.c_str(), 0, pixels, 0,
                                      (format & PNG_FORMAT_FLAG_COLORMAP) ? palette : nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// Reads a PNG with the simplified interface in its own format; "" on failure.
std::string read_png_simple(const std::string& path, png_uint_32* format) {
    // The caller's format is set once the header has been read, so it is left untouched when the
    // file cannot be opened or is not a PNG.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return "";
    *format = img.format;
    // The size macro uses the width, height and format that the begin call filled in, so it cannot
    // be evaluated earlier. Since format is not changed, libpng delivers the samples as the file
    // describes them, without adding or dropping a channel.
    std::string buf(PNG_IMAGE_SIZE(img), '\0');
    // No colour map is passed, so a palette image fails here and gives "" like other failures.
    if (png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr) == 0) return "";
    return buf;
}

// A contiguous 8- or 16-bit TIFF made directly with libtiff.
bool write_tiff_direct(const std::string& path, unsigned w, unsigned h, uint16_t spp, uint16_t bps,
                       uint16_t photometric, const std::string& pixels) {
    // The pixels must hold w * spp * bps / 8 bytes for each of h rows, and 16-bit samples must be
    // in the byte order of the host, because libtiff takes them as native integers.
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Puts the whole image into a single strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    // Bytes in one row: 2 pixels of 3 samples at 16 bits make 2 * 3 * 16 / 8 = 12. The product is
    // taken before the division.
    size_t row = size_t{w} * spp * bps / 8;
    // TIFFWriteScanline takes a pointer to data it may modify, so it gets a copy and the caller's
    // string, which is compared with the result later, stays as it was.
    std::string copy = pixels;
    bool ok = true;
    for (unsigned y = 0; y < h && ok; y++) ok = TIFFWriteScanline(t, copy.data() + row * y, y, 0) == 1;
    // Closing writes the directory that makes the file readable, so it must happen before any
    // reader opens the path. It is also reached after a failed row, which releases the handle.
    TIFFClose(t);
    return ok;
}

TEST(IccRaster, HelpAndVersion) {
    RunResult h = raster({"--help"});
    EXPECT_EQ(h.status, 0);
    // Only the start is compared, so options can be added to the help text without touching this
    // test.
    EXPECT_TRUE(h.out.starts_with("Usage: iccraster [OPTION]... import IMAGE RASTER\n")) << h.out;
    RunResult v = raster({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("iccraster ")) << v.out;
    EXPECT_EQ(v.err, "");
}

TEST(IccRaster, BadCommandLinesExitTwo) {
    TempDir d;
    // A valid raster, so that a refusal below can only come from the command line and not from the
    // input.
    spit(d / "a.bitmap", make_raster("bitmap", 2, 2).file());
    const std::string a = d / "a.bitmap";
    // The raster also stands where a profile is named. Each expected message is about the command
    // line, so these refusals must come before the named files are judged: b.png does not even
    // exist when import is given it as input. In the fourth case the first path is the value of
    // --output-profile, which leaves one operand where two are needed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given (import, export or convert)"},
        {{"convert", a, d / "b.png"}, "convert needs --output-profile FILE"},
        {{"transform", a, d / "b.png"}, "unknown command 'transform'"},
        {{"convert", "--output-profile", a, a}, "convert needs two operands, IMAGE OUTPUT"},
        {{"convert", "--output-profile", a, "-i", "x", a, d / "b.png"}, "invalid intent 'x' (p, r, s, a, P or S)"},
        {{"convert", "--output-profile", a, "--quality", "101", a, d / "b.png"}, "invalid quality '101' (1 to 100)"},
        {{"convert", "--output-profile", a, a, d / "b.gif"},
         "cannot tell the image format of '" + (d / "b.gif") + "'; name it .png, .tif, .jpg or .ppm, or give --format"},
        {{"export", "--no-embed", a, d / "b.png"}, "--no-embed applies to convert"},
        {{"import", "--output-profile", a, d / "b.png", a}, "--output-profile applies to convert"},
        {{"convert", "--embed", a, "--output-profile", a, a, d / "b.png"}, "--embed applies to export"},
        {{"export", a}, "export needs two operands, RASTER IMAGE"},
        {{"import", a, d / "x", d / "y"}, "import needs two operands, IMAGE RASTER"},
        {{"export", "--bogus", a, d / "b.png"}, "unknown option '--bogus'"},
        {{"export", "--embed"}, "option '--embed' needs a value"},
        {{"export", "-f", "gif", a, d / "b.png"}, "unknown format 'gif' (png, tiff, jpeg or ppm)"},
        {{"export", a, d / "b.gif"},
         "cannot tell the image format of '" + (d / "b.gif") + "'; name it .png, .tif, .jpg or .ppm, or give --format"},
        {{"export", "--embed", a, a, d / "b.ppm"}, "a PPM image cannot carry a profile"},
        {{"export", "--extract-profile", d / "p.icc", a, d / "b.png"}, "--extract-profile applies to import"},
        {{"import", "--embed", a, d / "b.png", a}, "--embed applies to export"},
        {{"import", "-f", "png", d / "b.png", a}, "--format applies to export and convert"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = raster(args);
        // Status 2 marks a wrong command line and comes with the hint to try --help. Failures on
        // the files themselves give status 1 and no hint, as the refusal tests further down
        // expect.
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "iccraster: " + message + "\nTry 'iccraster --help' for more information.\n");
        // All cases share one folder, so an image left by one of them would also fail the cases
        // after it. The first message reported is the one to look at.
        EXPECT_FALSE(std::filesystem::exists(d / "b.png") || std::filesystem::exists(d / "b.ppm")) << message;
    }
}

// Export then import gives back the very same raster file, for every kind
// each format can hold; options may stand before or after the command word.
TEST(IccRaster, ExportThenImportReproducesThePixels) {
    // The pairs are those that keep pixels exactly. PNG with CMYK and PPM with a fourth channel
    // are left to the refusal test, and JPEG is absent because it is lossy.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"bitmap", "png"},  {"bitmap", "tif"},   {"bitmap", "ppm"},
        {"bitmap32", "png"}, {"bitmap32", "tiff"}, {"cmyk", "tif"},
    };
    for (const auto& [kind, ext] : pairs) {
        // The single pixel is the smallest raster. The other size has odd dimensions: a row of 37
        // RGB pixels is 111 bytes, not a multiple of 4, so a reader or writer that padded its rows
        // would shift the pixels and fail the comparison.
        for (auto [w, h] : {std::pair{1u, 1u}, std::pair{37u, 23u}}) {
            // A new folder for each round keeps the output of an earlier round from being taken
            // for this one.
            TempDir d;
            RawRaster in = make_raster(kind, w, h);
            spit(d / "in.raw", in.file());
            RunResult e = raster({"export", d / "in.raw", d / ("out." + ext)});
            // A fatal check, because the import below has nothing to read when the export failed.
            ASSERT_EQ(e.status, 0) << kind << " " << ext << ": " << e.err;
            EXPECT_EQ(e.out + e.err, "");
            RunResult i = raster({"import", d / ("out." + ext), d / "back.raw"});
            ASSERT_EQ(i.status, 0) << kind << " " << ext << ": " << i.err;
            EXPECT_EQ(slurp(d / "back.raw"), in.file()) << kind << " via " << ext << " " << w << "x" << h;
        }
    }
    // -f overrides the extension.
    TempDir d;
    RawRaster in = make_raster("bitmap", 4, 3);
    spit(d / "in.raw", in.file());
    // The name out.img tells no format, so the export succeeds only if -f is honoured, here placed
    // before the command word.
    ASSERT_EQ(raster({"-f", "tiff", "export", d / "in.raw", d / "out.img"}).status, 0);
    // "II" is the mark that opens a little-endian TIFF file.
    EXPECT_EQ(slurp(d / "out.img").substr(0, 2), "II");
}

// Options may stand anywhere after the command word, also after both
// operands; "--" ends them, so what follows is an operand.
TEST(IccRaster, OptionsAfterTheOperandsAndDoubleDash) {
    TempDir d;
    RawRaster in = make_raster("bitmap", 5, 4);
    spit(d / "in.raw", in.file());
    // This is a real profile from the source tree, so its colour space has to fit the RGB raster
    // for the export to accept it.
    const std::string profile = std::string(ICC_SOURCE_DIR) + "/samples/sample_srgb.icc";
    RunResult e = raster({"export", d / "in.raw", d / "a.png", "--embed", profile});
    ASSERT_EQ(e.status, 0) << e.err;
    RunResult i = raster({"import", d / "a.png", d / "back.raw", "--extract-profile", d / "p.icc"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(slurp(d / "back.raw"), in.file());
    EXPECT_EQ(slurp(d / "p.icc"), slurp(profile));
    ASSERT_EQ(raster({"export", d / "in.raw", "-f", "tiff", d / "b.img"}).status, 0);
    EXPECT_EQ(slurp(d / "b.img").substr(0, 2), "II");

    // The raster is valid and c.png is a usable name, so the option that follows the operands is
    // the only ground for refusal. An option parser that stopped at the first operand would miss
    // it or count it as a third operand.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        // "--embed" after "--" is the image name.
        {{"export", "--", d / "in.raw", "--embed"},
         "cannot tell the image format of '--embed'; name it .png, .tif, .jpg or .ppm, or give --format"},
        {{"export", d / "in.raw", d / "c.png", "--embed"}, "option '--embed' needs a value"},
        {{"export", d / "in.raw", d / "c.png", "-x"}, "unknown option '-x'"},
        {{"export", d / "in.raw", d / "c.png", "--version=2"}, "option '--version' takes no value"},
    };
    for (const auto& [args, message] : bad) {
        RunResult r = raster(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "iccraster: " + message + "\nTry 'iccraster --help' for more information.\n");
        EXPECT_FALSE(std::filesystem::exists(d / "c.png")) << message;
    }
}

// What the program writes is what libpng and libtiff read, and what they
// write the program reads.
TEST(IccRaster, ImagesAgreeWithLibpngAndLibtiff) {
    TempDir d;
    // PNG written by the program, read by libpng's simplified reader.
    for (const char* kind : {"bitmap", "bitmap32"}) {
        RawRaster in = make_raster(kind, 9, 7);
        spit(d / "in.raw", in.file());
        ASSERT_EQ(raster({"export", d / "in.raw", d / "out.png"}).status, 0);
        png_uint_32 format = 0;
        // This call also fills in format, so it must come before the check of format below. An
        // unreadable file gives "", which differs from the pixels and so fails here.
        EXPECT_EQ(read_png_simple(d / "out.png", &format), in.pixels) << kind;
        EXPECT_EQ(format, std::string(kind) == "bitmap" ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA) << kind;
    }
    // PNG written by libpng, imported by the program.
    std::string rgba = pattern(5 * 4 * 4, 7);
    // The 80 bytes are 5 x 4 pixels of 4 channels. Colour and alpha are stored independently in
    // this format, so noise with arbitrary alpha survives unchanged.
    ASSERT_TRUE(write_png_simple(d / "lib.png", 5, 4, PNG_FORMAT_RGBA, rgba.data()));
    ASSERT_EQ(raster({"import", d / "lib.png", d / "lib.raw"}).status, 0);
    EXPECT_EQ(slurp(d / "lib.raw"), "bitmap32 5 4 " + rgba);
    // CMYK TIFF written by the program: separated, 4 samples.
    RawRaster cmyk = make_raster("cmyk", 6, 5);
    spit(d / "c.raw", cmyk.file());
    ASSERT_EQ(raster({"export", d / "c.raw", d / "c.tif"}).status, 0);
    TIFF* t = TIFFOpen((d / "c.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t photometric = 0, spp = 0, inkset = 0;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // The defaulted getter also answers when the tag is absent, and the TIFF default is CMYK. The
    // check therefore accepts a file that leaves the tag out and rejects one that names another
    // ink set.
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
    std::string got(cmyk.pixels.size(), '\0');
    // A row is 6 pixels of 4 bytes, hence 24. The results of the reads are not tested one by one:
    // a row that fails leaves its zeros in the buffer and shows up in the comparison with the
    // pixels.
    for (unsigned y = 0; y < 5; y++) TIFFReadScanline(t, got.data() + 24 * y, y, 0);
    TIFFClose(t);
    EXPECT_EQ(photometric, PHOTOMETRIC_SEPARATED);
    EXPECT_EQ(spp, 4);
    EXPECT_EQ(inkset, INKSET_CMYK);
    EXPECT_EQ(got, cmyk.pixels);
    // RGB TIFF written by libtiff, imported by the program.
    std::string rgb = pattern(3 * 2 * 3, 9);
    ASSERT_TRUE(write_tiff_direct(d / "lib.tif", 3, 2, 3, 8, PHOTOMETRIC_RGB, rgb));
    ASSERT_EQ(raster({"import", d / "lib.tif", d / "lib2.raw"}).status, 0);
    EXPECT_EQ(slurp(d / "lib2.raw"), "bitmap 3 2 " + rgb);
    // A PPM with a comment and spread-out header fields.
    std::string ppm = pattern(2 * 2 * 3, 3);
    // The header mixes newline, tab and space and has a comment between the fields, all of which
    // the format allows. Exactly one whitespace character follows 255; after it the 12 pixel bytes
    // begin, whatever their values.
    spit(d / "c.ppm", "P6\n# made by hand\n2\t 2\n255\n" + ppm);
    ASSERT_EQ(raster({"import", d / "c.ppm", d / "ppm.raw"}).status, 0);
    EXPECT_EQ(slurp(d / "ppm.raw"), "bitmap 2 2 " + ppm);
}

TEST(IccRaster, EmbeddedProfileRoundTripsByteForByte) {
    TempDir d;
    // One profile for each colour space, because export refuses a profile whose space does not
    // match the pixels.
    const std::string rgbIcc = make_icc("mntr", "RGB "), cmykIcc = make_icc("prtr", "CMYK");
    spit(d / "rgb.icc", rgbIcc);
    spit(d / "cmyk.icc", cmykIcc);
    struct Case {
        std::string kind, ext, icc;
    };
    for (const Case& c : {Case{"bitmap", "png", "rgb.icc"}, Case{"bitmap32", "png", "rgb.icc"},
                          Case{"bitmap", "tif", "rgb.icc"}, Case{"cmyk", "tif", "cmyk.icc"}}) {
        RawRaster in = make_raster(c.kind, 8, 3);
        spit(d / "in.raw", in.file());
        const std::string image = d / ("e." + c.ext);
        RunResult e = raster({"export", "--embed", d / c.icc, d / "in.raw", image});
        ASSERT_EQ(e.status, 0) << c.kind << " " << c.ext << ": " << e.err;
        // Three of the four cases use the same profile, so a file left from the round before would
        // satisfy the comparison even if this import extracted nothing. Removing a file that is
        // not there, as in the first round, is no error.
        std::filesystem::remove(d / "got.icc");
        // Gives the option as one word with "=" and before the command, while the export above
        // gives its option after the command with a separate value. Both spellings are thus
        // covered.
        RunResult i = raster({"--extract-profile=" + (d / "got.icc"), "import", image, d / "back.raw"});
        ASSERT_EQ(i.status, 0) << i.err;
        EXPECT_EQ(slurp(d / "got.icc"), slurp(d / c.icc)) << c.kind << " " << c.ext;
        EXPECT_EQ(slurp(d / "back.raw"), in.file());
    }
    // An image without a profile: extraction fails and no raster is written.
    spit(d / "in.raw", make_raster("bitmap", 2, 2).file());
    ASSERT_EQ(raster({"export", d / "in.raw", d / "plain.png"}).status, 0);
    // The pixels of this image could be imported without trouble. The whole command still has to
    // fail, so the raster must not be left behind when the profile cannot be delivered.
    RunResult none = raster({"import", "--extract-profile", d / "none.icc", d / "plain.png", d / "none.raw"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "iccraster: " + (d / "plain.png") + ": the image carries no embedded profile\n");
    EXPECT_FALSE(std::filesystem::exists(d / "none.raw"));
    EXPECT_FALSE(std::filesystem::exists(d / "none.icc"));
}

TEST(IccRaster, ExportRefusals) {
    TempDir d;
    spit(d / "rgb.raw", make_raster("bitmap", 2, 2).file());
    spit(d / "rgba.raw", make_raster("bitmap32", 2, 2).file());
    spit(d / "cmyk.raw", make_raster("cmyk", 2, 2).file());
    spit(d / "empty.raw", "bitmap 0 3 ");
    // A 2 x 2 bitmap needs 2 * 2 * 3 = 12 bytes and gets the ten letters a to j, the numbers that
    // the expected message quotes.
    spit(d / "short.raw", "bitmap 2 2 abcdefghij");
    // Each dimension alone fits in 32 bits, but 4000000000 * 4000000000 * 4 is 6.4e19, beyond even
    // the 64-bit limit of about 1.8e19. The size must be refused before the product is used, or it
    // would wrap to a wrong smaller number.
    spit(d / "huge.raw", "cmyk 4000000000 4000000000 ");
    spit(d / "bad.raw", "bitmap 2 x ");
    spit(d / "cmyk.icc", make_icc("prtr", "CMYK"));
    spit(d / "junk.icc", "this is not a profile");
    const std::string noSuch = std::filesystem::exists("/no/such/raster") ? "" : "/no/such/raster";
    // The case that embeds rgb.raw uses a 23-byte raster as its profile, shorter than the 128-byte
    // header of an ICC profile, so reading the header is what fails. The case that reads o.png as
    // input depends on the earlier cases having left no such file.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"export", d / "cmyk.raw", d / "o.png"},
         (d / "cmyk.raw") + ": a cmyk raster cannot be written as PNG (PNG holds gray or RGB, not CMYK)"},
        {{"export", d / "rgba.raw", d / "o.ppm"},
         (d / "rgba.raw") + ": a bitmap32 raster cannot be written as PPM (PPM holds no alpha or extra channels)"},
        {{"export", d / "empty.raw", d / "o.tif"}, (d / "empty.raw") + ": an empty 0 x 3 raster cannot be written as TIFF"},
        {{"export", d / "short.raw", d / "o.png"},
         (d / "short.raw") + ": pixel data is short: 12 bytes needed, 10 present"},
        {{"export", d / "huge.raw", d / "o.tif"}, (d / "huge.raw") + ": raster too large"},
        {{"export", d / "bad.raw", d / "o.png"}, (d / "bad.raw") + ": not a bitmap file (bad header)"},
        {{"export", d / "o.png", d / "o2.png"}, (d / "o.png") + ": No such file or directory"},
        {{"export", "--embed", d / "cmyk.icc", d / "rgb.raw", d / "o.png"},
         (d / "cmyk.icc") + ": cannot embed: its colour space CMYK does not match the RGB pixels"},
        {{"export", "--embed", d / "cmyk.icc", d / "rgba.raw", d / "o.tif"},
         (d / "cmyk.icc") + ": cannot embed: its colour space CMYK does not match the RGB pixels"},
        {{"export", "--embed", d / "rgb.raw", d / "cmyk.raw", d / "o.tif"},
         (d / "rgb.raw") + ": cannot embed: icmHeader_read: fseek() or fread() failed"},
        {{"export", "--embed", d / "missing.icc", d / "rgb.raw", d / "o.tif"},
         (d / "missing.icc") + ": No such file or directory"},
        {{"export", d / "rgb.raw", d / "no/dir/o.png"}, (d / "no/dir/o.png") + ": No such file or directory"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = raster(args);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.err, "iccraster: " + message + "\n");
        // The last case writes into a folder that does not exist and so cannot leave a file at any
        // of these names.
        EXPECT_FALSE(std::filesystem::exists(d / "o.png") || std::filesystem::exists(d / "o.tif") ||
                     std::filesystem::exists(d / "o.ppm"))
            << message;
    }
}

// Images the decoders read but no raw raster holds are refused by import
// (convert takes them); images the decoders refuse say why.
TEST(IccRaster, ImportRefusesUnsupportedImages) {
    TempDir d;
    // The same 12 bytes serve two images: 4 x 3 pixels of one gray byte, and 2 x 3 pixels of gray
    // and alpha.
    const std::string gray(4 * 3, '\x40');
    // Six bytes per pixel, three channels of 16 bits. Only the depth is tested, so the sample
    // values do not matter.
    const std::string wide(4 * 3 * 6, '\x10');
    ASSERT_TRUE(write_png_simple(d / "gray.png", 4, 3, PNG_FORMAT_GRAY, gray.data()));
    ASSERT_TRUE(write_png_simple(d / "ga.png", 2, 3, PNG_FORMAT_GA, gray.data()));
    ASSERT_TRUE(write_png_simple(d / "16.png", 4, 3, PNG_FORMAT_LINEAR_RGB, wide.data()));
    ASSERT_TRUE(write_tiff_direct(d / "16.tif", 2, 2, 3, 16, PHOTOMETRIC_RGB, std::string(24, '\x01')));
    ASSERT_TRUE(write_tiff_direct(d / "rgb5.tif", 2, 2, 5, 8, PHOTOMETRIC_RGB, std::string(20, '\x01')));
    spit(d / "16.ppm", "P6 2 2 65535\n" + std::string(24, '\x01'));
    // A maximum above 255 means two bytes per sample, so 2 x 2 pixels take 24 bytes here as well.
    // The data has the right length, and the maximum value alone is the reason to refuse.
    spit(d / "odd.ppm", "P6 2 2 1023\n" + std::string(24, '\x01'));
    spit(d / "text.pgm", "P2 2 2 255\n1 2 3 4\n");
    // Twelve bytes are needed and three are there.
    spit(d / "short.ppm", "P6 2 2 255\nabc");
    // A row would take almost 3 GB, far above the 64 MiB limit. The expected message is the one
    // about width and not the one about short data, so the limit has to be applied first.
    spit(d / "huge.ppm", "P6 999999999 999999999 255\nabc");
    spit(d / "text.txt", "hello, world");
    spit(d / "raw.bitmap", make_raster("bitmap", 1, 1).file());
    // A PNG cut in the middle of its pixel data.
    spit(d / "rgb.raw", make_raster("bitmap", 64, 64).file());
    ASSERT_EQ(raster({"export", d / "rgb.raw", d / "whole.png"}).status, 0);
    std::string whole = slurp(d / "whole.png");
    // Noise hardly compresses, so the 64 x 64 pixels, 12288 bytes before compression, make up
    // nearly the whole file and the middle lies inside them. The header stays whole, and decoding
    // starts before it fails.
    spit(d / "cut.png", whole.substr(0, whole.size() / 2));
    const std::string kinds = "raw rasters hold 8-bit RGB, RGB+1 extra or CMYK pixels, not ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gray.png", kinds + "8-bit gray (convert takes them)"},
        {"ga.png", kinds + "8-bit gray+alpha (convert takes them)"},
        {"16.png", kinds + "16-bit RGB (convert takes them)"},
        {"16.tif", kinds + "16-bit RGB (convert takes them)"},
        {"16.ppm", kinds + "16-bit RGB (convert takes them)"},
        // libtiff counts the samples beyond RGB as extra channels.
        {"rgb5.tif", kinds + "8-bit RGB+2 extra (convert takes them)"},
        {"odd.ppm", "PPM with maximum value 1023 is not supported (255 or 65535 only)"},
        {"text.pgm", "plain (text) PNM is not supported (binary PGM or PPM only)"},
        {"short.ppm", "pixel data is short"},
        {"huge.ppm", "image too wide (rows are limited to 64 MiB)"},
        {"text.txt", "unrecognised image format (PNG, TIFF, JPEG or PPM expected)"},
        {"raw.bitmap", "is a raw raster already (use export to make an image of it)"},
        {"missing.png", "No such file or directory"},
    };
    // The cases share out.raw as output, and each requires it to be absent, so none may create it.
    for (const auto& [file, message] : cases) {
        RunResult r = raster({"import", d / file, d / "out.raw"});
        EXPECT_EQ(r.status, 1) << file;
        EXPECT_EQ(r.err, "iccraster: " + (d / file) + ": " + message + "\n") << file;
        EXPECT_FALSE(std::filesystem::exists(d / "out.raw")) << file;
    }
    // Kept out of the table because the words after "libpng: " belong to the library, so only the
    // start of the message can be fixed.
    RunResult cut = raster({"import", d / "cut.png", d / "out.raw"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.err.starts_with("iccraster: " + (d / "cut.png") + ": libpng: ")) << cut.err;
    EXPECT_FALSE(std::filesystem::exists(d / "out.raw"));
    // A palette PNG is expanded to RGB.
    std::vector<unsigned char> index(4 * 3);
    // Gives twelve different indices from 0 to 220, all within the 256 palette entries.
    for (size_t i = 0; i < index.size(); i++) index[i] = static_cast<unsigned char>(i * 20);
    ASSERT_TRUE(write_png_simple(d / "pal.png", 4, 3, PNG_FORMAT_RGB_COLORMAP, index.data()));
    RunResult pal = raster({"import", d / "pal.png", d / "pal.raw"});
    ASSERT_EQ(pal.status, 0) << pal.err;
    // 4 x 3 pixels of 3 channels are 36 bytes, all 0 because the palette is black. Had the indices
    // been passed on as pixels, there would be fewer bytes and most of them nonzero.
    EXPECT_EQ(slurp(d / "pal.raw"), "bitmap 4 3 " + std::string(36, '\0'));
}

// ---- convert ----

std::string sample(const std::string& name) { return std::string(ICC_SOURCE_DIR) + "/samples/" + name; }

// An image of noise (every sample value, 16-bit ones too) of the given kind.
Image noise_image(ImageSpace space, unsigned extra, bool alpha, unsigned bits, unsigned w, unsigned h, unsigned seed) {
    Image img;
    img.width = w;
    img.height = h;
    img.space = space;
    img.extra = extra;
    // Alpha is counted among the extra channels as well as flagged: an RGBA image has extra 1 and
    // alpha true, while two plain extra channels are extra 2 and alpha false.
    img.alpha = alpha;
    img.bits = bits;
    // The row size follows from the width, space, extra channels and depth, so those fields must
    // be set before this line. No profile is attached; a test that needs one fills it in
    // afterwards.
    std::string p = pattern(img.row_bytes() * h, seed);
    img.pixels.assign(p.begin(), p.end());
    return img;
}

// Decodes with the program's own image code, used as a library. A failure is recorded but not
// fatal, so the caller goes on with whatever the image holds and its later comparisons may fail
// too. The first failure names the path and the reason.
Image read_back(const std::string& path) {
    Image img;
    std::string error;
    ImageFormat f = sniff_image(path.c_str(), &error);
    // An unknown format skips the read, and the error text then comes from the format check.
    EXPECT_TRUE(f != ImageFormat::none && read_image(path.c_str(), f, &img, &error)) << path << ": " << error;
    return img;
}

// A fatal check needs a function returning void, and it leaves only this helper. The calling test
// continues after a failed write and reports further errors from the missing file.
void write_or_fail(const std::string& path, ImageFormat f, const Image& img) {
    std::string error;
    ASSERT_TRUE(write_image(path.c_str(), f, img, ImageWriteOptions(), &error)) << path << ": " << error;
}

// What convert must give: the decoded pixels through the engine.
std::vector<unsigned char> engine_pixels(const Image& in, const std::string& src, const std::string& dst,
                                         ImageSpace dstSpace, unsigned outBits, int intent) {
    // Both profile objects live to the end of the function and so outlast the transform, which is
    // declared after them and destroyed first.
    ProfileFile ps, pd;
    EXPECT_EQ(ps.open(src.c_str()), 0) << ps.error();
    EXPECT_EQ(pd.open(dst.c_str()), 0) << pd.error();
    icmHandle<icmTransform> t(new_icmTransform());
    const icmPixelLayout li{in.bits == 16 ? icmSampleU16 : icmSampleU8, in.colour_channels(), in.extra};
    // The cast uses the ImageSpace value as the number of colour channels, so the enumeration must
    // keep the two equal. Extra channels are those of the input, because a conversion changes the
    // colour channels and carries the others over.
    const icmPixelLayout lo{outBits == 16 ? icmSampleU16 : icmSampleU8, static_cast<unsigned>(dstSpace), in.extra};
    EXPECT_EQ(t->init_profiles(ps.p, intent, pd.p, intent, li, lo), 0) << t->errorText;
    // Rows are packed without padding, as in an Image. For 23 pixels of 16-bit CMYK with alpha a
    // pixel takes 5 * 2 = 10 bytes and a row 230.
    const size_t outRow = size_t{in.width} * icm_pixel_bytes(lo);
    std::vector<unsigned char> out(outRow * in.height);
    // Runs the engine's reference conversion in this process. The program's pixels are compared
    // with it exactly, so any difference in rounding between the two paths is a failure.
    EXPECT_EQ(t->convert_reference(in.pixels.data(), in.row_bytes(), out.data(), outRow, in.width, in.height), 0)
        << t->errorText;
    return out;
}

// The order in which a directory is listed is unspecified. Sorting makes two listings comparable
// with == and lets a test write down the names it expects.
std::vector<std::string> folder(const TempDir& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// For each format and depth, convert gives the engine's pixels for the
// decoded input, keeps alpha and extra channels, keeps 16 bits where the
// output holds them and embeds the destination profile.
TEST(IccRasterConvert, GivesTheEnginesPixelsForEveryFormatAndDepth) {
    using F = ImageFormat;
    using S = ImageSpace;
    // One conversion: how the input image is made and stored, and what comes out. A null srcIcc
    // means that the image carries no profile and the sample sRGB is given on the command line
    // instead.
    struct Case {
        const char* name;
        F inF;
        S space;
        unsigned extra;
        bool alpha;
        unsigned bits;
        const char* srcIcc;
        F outF;
        const char* dstIcc;
        S dstSpace;
    };
    const Case cases[] = {
        {"png8 RGB -> TIFF CMYK", F::png, S::rgb, 0, false, 8, "sample_srgb.icc", F::tiff, "sample_cmyk.icc", S::cmyk},
        {"png16 RGBA -> TIFF16 CMYK+alpha", F::png, S::rgb, 1, true, 16, "sample_srgb.icc", F::tiff, "sample_cmyk.icc",
         S::cmyk},
        {"tiff8 CMYK -> PNG RGB", F::tiff, S::cmyk, 0, false, 8, "sample_cmyk.icc", F::png, "sample_srgb.icc", S::rgb},
        {"tiff16 gray -> PNG16 RGB", F::tiff, S::gray, 0, false, 16, "sample_gray.icc", F::png, "sample_srgb.icc",
         S::rgb},
        {"png8 gray+alpha -> PNG RGBA", F::png, S::gray, 1, true, 8, "sample_gray.icc", F::png, "sample_srgb.icc",
         S::rgb},
        {"tiff8 RGB+2 extra -> TIFF CMYK+2 extra", F::tiff, S::rgb, 2, false, 8, "sample_srgb.icc", F::tiff,
         "sample_cmyk.icc", S::cmyk},
        {"ppm16 RGB -> PGM16 gray", F::ppm, S::rgb, 0, false, 16, nullptr, F::ppm, "sample_gray.icc", S::gray},
        {"jpeg RGB -> TIFF CMYK", F::jpeg, S::rgb, 0, false, 8, "sample_srgb.icc", F::tiff, "sample_cmyk.icc", S::cmyk},
        {"jpeg CMYK -> PNG RGB", F::jpeg, S::cmyk, 0, false, 8, "sample_cmyk.icc", F::png, "sample_srgb.icc", S::rgb},
        {"jpeg gray -> TIFF gray", F::jpeg, S::gray, 0, false, 8, "sample_gray.icc", F::tiff, "sample_gray.icc",
         S::gray},
        {"png16 RGB -> JPEG CMYK (8 bits)", F::png, S::rgb, 0, false, 16, "sample_srgb.icc", F::jpeg, "sample_cmyk.icc",
         S::cmyk},
    };
    // Indexed by the value of ImageFormat, so the order must follow that enumeration: none, PNG,
    // TIFF, JPEG, PPM.
    const std::string ext[] = {"", "png", "tif", "jpg", "ppm"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // An odd width and height, with a seed that varies with the case: 8 bits without extra
        // channels give 56, 16 bits with one give 113.
        Image in = noise_image(c.space, c.extra, c.alpha, c.bits, 23, 7, c.bits * 7 + c.extra);
        const std::string src = c.srcIcc != nullptr ? sample(c.srcIcc) : sample("sample_srgb.icc");
        if (c.srcIcc != nullptr) {
            std::string bytes = slurp(src);
            in.profile.assign(bytes.begin(), bytes.end());
        }
        const std::string inPath = d / ("in." + ext[static_cast<int>(c.inF)]);
        // A gray result goes to .pgm (to .ppm it comes with a note).
        const std::string outPath =
            d / ("out." + (c.outF == F::ppm && c.dstSpace == S::gray ? "pgm" : ext[static_cast<int>(c.outF)]));
        write_or_fail(inPath, c.inF, in);
        // The intent is always given, and it must stay the same as the one passed to the engine
        // below.
        std::vector<std::string> args = {"convert", "--output-profile", sample(c.dstIcc), "-i", "r", inPath, outPath};
        // Position 1 is just behind the command word. The PPM case makes this insertion and the
        // next one, and ends up as convert --no-embed --input-profile and the rest.
        if (c.srcIcc == nullptr) args.insert(args.begin() + 1, {"--input-profile", src});
        // A PPM image cannot carry a profile.
        if (c.outF == F::ppm) args.insert(args.begin() + 1, "--no-embed");
        RunResult r = raster(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        // The expected result starts from the file as decoded, not from the image in memory. A
        // JPEG input has already lost detail when convert reads it, so the original noise would
        // give other pixels.
        const Image decoded = read_back(inPath);
        const unsigned outBits = c.outF == F::jpeg ? 8 : c.bits;
        // Copies size, extra channels and alpha, which a conversion keeps. Space, depth and pixels
        // are then replaced together, so that the image stays consistent when it is written as a
        // JPEG below.
        Image expect = decoded;
        expect.space = c.dstSpace;
        expect.bits = outBits;
        expect.pixels = engine_pixels(decoded, src, sample(c.dstIcc), c.dstSpace, outBits, icRelativeColorimetric);
        if (c.outF == F::jpeg) {
            // The lossy writer is deterministic: the engine's pixels written
            // by it decode to what convert wrote.
            TempDir e;
            // Written to a second folder, because the listing of the first one is checked at the
            // end of the round.
            write_or_fail(e / "expect.jpg", F::jpeg, expect);
            expect.pixels = read_back(e / "expect.jpg").pixels;
        }
        const Image out = read_back(outPath);
        EXPECT_EQ(out.space, c.dstSpace);
        EXPECT_EQ(out.bits, outBits);
        EXPECT_EQ(out.extra, c.extra);
        EXPECT_EQ(out.alpha, c.alpha && c.outF != F::ppm);
        // Compared as a plain truth value, so a mismatch does not print thousands of pixel bytes.
        EXPECT_TRUE(out.pixels == expect.pixels);
        const std::string dstBytes = slurp(sample(c.dstIcc));
        if (c.outF == F::ppm)
            EXPECT_TRUE(out.profile.empty());
        else
            EXPECT_TRUE(std::string(out.profile.begin(), out.profile.end()) == dstBytes);
        // The listing is sorted and "in." comes before "out.", so the input is expected first. A
        // temporary file left by the program would make the list longer.
        EXPECT_EQ(folder(d), (std::vector<std::string>{std::filesystem::path(inPath).filename().string(),
                                                       std::filesystem::path(outPath).filename().string()}))
            << "only the input and the output";
    }
}

// The source profile: an RGB image without one takes the sample sRGB with a
// note; --no-embed leaves the output without a profile; --quiet silences
// the note.
TEST(IccRasterConvert, SampleProfileForUntaggedRgbAndNoEmbed) {
    TempDir d;
    Image in = noise_image(ImageSpace::rgb, 0, false, 8, 9, 4, 3);
    write_or_fail(d / "in.png", ImageFormat::png, in);
    // No intent is given, so the comparison below, which uses the perceptual intent, also fixes
    // the default.
    RunResult r = raster({"convert", "--output-profile", sample("sample_cmyk.icc"), d / "in.png", d / "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The note is checked at both ends only, since the folder before /share depends on where the
    // program was built or installed.
    EXPECT_TRUE(r.err.starts_with("iccraster: note: " + (d / "in.png") + " has no embedded profile; assuming sRGB ("))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("/share/icc_colour/sample_srgb.icc)\n")) << r.err;
    EXPECT_TRUE(read_back(d / "out.tif").pixels ==
                engine_pixels(in, sample("sample_srgb.icc"), sample("sample_cmyk.icc"), ImageSpace::cmyk, 8,
                              icPerceptual));
    // Here -f stands between the two operands and is needed, because out2.img tells no format.
    RunResult q = raster({"convert", "--quiet", "--no-embed", "--output-profile", sample("sample_cmyk.icc"),
                          d / "in.png", "-f", "tiff", d / "out2.img"});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.err, "");
    EXPECT_TRUE(read_back(d / "out2.img").profile.empty());
    EXPECT_EQ(slurp(d / "out2.img").substr(0, 2), "II");
}

// Version 4 profiles on both sides: the engine's pixels, the output
// profile embedded as it was read.
TEST(IccRasterConvert, TakesVersion4Profiles) {
    const std::string src = corpus_dir() + "/colord/sRGB.icc", dst = corpus_dir() + "/colord/ProPhotoRGB.icc";
    // These profiles come from a system package, so the test is skipped and not failed where they
    // are not installed.
    if (!std::filesystem::exists(src) || !std::filesystem::exists(dst)) GTEST_SKIP() << "colord-data not installed";
    TempDir d;
    Image in = noise_image(ImageSpace::rgb, 0, false, 8, 9, 4, 3);
    write_or_fail(d / "in.png", ImageFormat::png, in);
    // The PNG has no profile of its own, so the source has to be named for the version 4 profile
    // to be used in place of the sample sRGB.
    RunResult r = raster({"convert", "--quiet", "-i", "r", "--input-profile", src, "--output-profile", dst,
                          d / "in.png", d / "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto back = read_back(d / "out.png");
    EXPECT_TRUE(back.pixels == engine_pixels(in, src, dst, ImageSpace::rgb, 8, icRelativeColorimetric));
    EXPECT_TRUE(back.profile == read_file_bytes(dst));
}

// Runs the program with a terminal attached, so the output it reserves for terminals can be seen
// in the result.
RunResult raster_on_terminal(const std::vector<std::string>& args) { return run_on_terminal("iccraster", args); }

// The progress bar: on a terminal for an image above 4 megapixels, not for
// a small one, not with --quiet, and never when standard error is a file.
TEST(IccRasterConvert, ProgressBarOnlyOnATerminalForBigImages) {
    TempDir d;
    const std::string srgb = sample("sample_srgb.icc"), bytes = slurp(srgb);
    Image big;
    // 2100 * 2000 is 4.2 million pixels, just above the limit under either meaning of 4
    // megapixels, 4000000 or 4194304. Shrinking the image slightly would make the bar disappear
    // and the test fail.
    big.width = 2100;
    big.height = 2000;
    big.pixels.assign(big.row_bytes() * big.height, 0x80);
    big.profile.assign(bytes.begin(), bytes.end());
    write_or_fail(d / "big.png", ImageFormat::png, big);
    Image small = noise_image(ImageSpace::rgb, 0, false, 8, 64, 64, 1);
    // Both images carry a profile, so no note about an assumed sRGB can appear in the error output
    // that is compared below.
    small.profile = big.profile;
    write_or_fail(d / "small.png", ImageFormat::png, small);
    RunResult bar = raster_on_terminal({"convert", "--output-profile", srgb, d / "big.png", d / "a.tif"});
    EXPECT_EQ(bar.status, 0) << bar.err;
    // The bar starts before the first strip is read.
    EXPECT_TRUE(bar.err.starts_with("\riccraster: converting [........................................]   0%"))
        << bar.err;
    // The bar redraws itself with a carriage return, so all its states stay in the captured text
    // and the final one can be searched for.
    EXPECT_NE(bar.err.find("\riccraster: converting [########################################] 100%"),
              std::string::npos)
        << bar.err;
    RunResult quiet = raster_on_terminal({"convert", "--quiet", "--output-profile", srgb, d / "big.png", d / "b.tif"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    RunResult few = raster_on_terminal({"convert", "--output-profile", srgb, d / "small.png", d / "c.tif"});
    EXPECT_EQ(few.status, 0);
    EXPECT_EQ(few.err, "");
    RunResult file = raster({"convert", "--output-profile", srgb, d / "big.png", d / "d.tif"});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, "");
    // The same conversion with and without a bar gives identical files, so showing progress does
    // not touch the result.
    EXPECT_EQ(slurp(d / "a.tif"), slurp(d / "d.tif"));
}

// A 16-bit PNG header rewritten to claim other dimensions, with its CRC
// made right again, so that libpng reads the header and the program decides.
std::string png_with_size(std::string png, uint32_t w, uint32_t h) {
    // A PNG opens with 8 signature bytes, then the 4-byte length and 4-byte name of the IHDR
    // chunk. Width therefore starts at 16 and height at 20, most significant byte first: 100000 is
    // stored as 00 01 86 A0.
    for (int i = 0; i < 4; i++) {
        png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    // The checksum covers the chunk name at 12 and the 13 header bytes after it, 17 in all, but
    // not the length. It is stored at 12 + 17 = 29, and it must be computed after the new
    // dimensions are in place.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    for (int i = 0; i < 4; i++) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
}

// A baseline JPEG whose frame header claims other dimensions.
std::string jpeg_with_size(std::string jpg, uint16_t w, uint16_t h) {
    // FF C0 marks a baseline frame header. The first such pair in the file is taken, so the same
    // two bytes must not occur earlier, for instance inside an embedded profile. Without a match
    // the result is empty.
    size_t sof = jpg.find("\xff\xc0");
    if (sof == std::string::npos) return "";
    // After the marker come a 2-byte length and one precision byte, so the height is at 5 and the
    // width at 7, each high byte first. 60000 is stored as EA 60.
    jpg[sof + 5] = static_cast<char>(h >> 8);
    jpg[sof + 6] = static_cast<char>(h);
    jpg[sof + 7] = static_cast<char>(w >> 8);
    jpg[sof + 8] = static_cast<char>(w);
    return jpg;
}

// A little-endian TIFF whose width and length entries claim other values.
std::string tiff_with_size(std::string tif, uint32_t w, uint32_t h) {
    // The inner casts to unsigned char keep a byte of 0x80 or more from being sign-extended and
    // spoiling the bits above it.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(tif[at])) | static_cast<unsigned>(static_cast<unsigned char>(tif[at + 1])) << 8; };
    // The 32-bit offset of the first directory is stored at byte 4. The directory holds a 2-byte
    // count and then entries of 12 bytes each: tag, type, count and value.
    size_t ifd = u16(4) | u16(6) << 16;
    unsigned n = u16(ifd);
    for (unsigned i = 0; i < n; i++) {
        size_t e = ifd + 2 + 12 * i;
        unsigned tag = u16(e);
        if (tag != 256 && tag != 257) continue;
        uint32_t v = tag == 256 ? w : h;
        // The type is set along with the value, because a width stored as a 16-bit SHORT could not
        // hold more than 65535. As a LONG the value fills all four bytes at offset 8: 100000
        // becomes A0 86 01 00.
        tif[e + 2] = 4, tif[e + 3] = 0;  // LONG
        for (int k = 0; k < 4; k++) tif[e + 8 + k] = static_cast<char>(v >> (8 * k));
    }
    return tif;
}

// Refusals say why, exit 1 and leave nothing behind: profile spaces that do
// not fit, missing profiles, outputs that would overwrite an input, formats
// that cannot hold the result, unwritable outputs, and damaged, truncated or
// absurd images (these also run under the sanitizers).
TEST(IccRasterConvert, RefusalsLeaveNoOutput) {
    TempDir d;
    const std::string srgb = sample("sample_srgb.icc"), cmyk = sample("sample_cmyk.icc"), gray = sample("sample_gray.icc");
    write_or_fail(d / "rgb.png", ImageFormat::png, noise_image(ImageSpace::rgb, 0, false, 8, 64, 64, 1));
    write_or_fail(d / "rgba.png", ImageFormat::png, noise_image(ImageSpace::rgb, 1, true, 8, 4, 4, 2));
    write_or_fail(d / "cmyk.tif", ImageFormat::tiff, noise_image(ImageSpace::cmyk, 0, false, 8, 64, 64, 3));
    write_or_fail(d / "gray.jpg", ImageFormat::jpeg, noise_image(ImageSpace::gray, 0, false, 8, 64, 64, 4));
    write_or_fail(d / "rgb.jpg", ImageFormat::jpeg, noise_image(ImageSpace::rgb, 0, false, 8, 64, 64, 5));
    // Thirteen bytes of plain text embedded as a profile. The image itself is intact, so convert
    // gets as far as opening the embedded profile and must fail there.
    Image tagged = noise_image(ImageSpace::rgb, 0, false, 8, 4, 4, 6);
    tagged.profile = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
    write_or_fail(d / "badtag.tif", ImageFormat::tiff, tagged);
    const std::string png = slurp(d / "rgb.png"), tif = slurp(d / "cmyk.tif"), jpg = slurp(d / "rgb.jpg");
    spit(d / "cut.png", png.substr(0, png.size() / 2));
    spit(d / "cut.tif", tif.substr(0, tif.size() / 2));
    // Two thirds leave the headers and part of the noise whole, so the decoder runs out of data in
    // the middle of the picture.
    spit(d / "cut.jpg", jpg.substr(0, jpg.size() * 2 / 3));
    std::string zeroed = jpg;
    // The first 20 bytes are kept, so the file is still recognised as a JPEG, while the marker
    // segments that follow are wiped out.
    for (size_t i = 20; i < 200; i++) zeroed[i] = 0;
    spit(d / "damaged.jpg", zeroed);
    std::string flipped = png;
    // Inverts 64 bytes a third of the way into the file, inside the compressed noise. The length
    // stays the same, so this is damage and not truncation.
    for (size_t i = png.size() / 3; i < png.size() / 3 + 64; i++) flipped[i] = static_cast<char>(~flipped[i]);
    spit(d / "damaged.png", flipped);
    spit(d / "huge.png", png_with_size(png, 100000, 100000));
    // Deflate shrinks data by a factor of about 1030 at best, so this file of some 12 KB could
    // never expand to the 300 MB that 10000 x 10000 RGB pixels need. The claim can be refused from
    // the header and the file size alone.
    spit(d / "big.png", png_with_size(png, 10000, 10000));
    spit(d / "huge.jpg", jpeg_with_size(jpg, 60000, 60000));
    spit(d / "big.jpg", jpeg_with_size(jpg, 10000, 10000));
    spit(d / "huge.tif", tiff_with_size(tif, 100000, 100000));
    // Taken when all inputs exist and before the first conversion, so every later listing must
    // match it exactly.
    const std::vector<std::string> before = folder(d);
    const std::string out = d / "out.tif";
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole message, or its start when it ends in '*'
    };
    // The CMYK profile is the output profile throughout, which is why PNG, and JPEG for an image
    // with alpha, cannot hold the result. Writing to the profile itself must be refused as an
    // overwrite, although its name has no image extension either, so that check has to come before
    // the name is judged.
    const std::vector<Case> cases = {
        {{"--input-profile", cmyk, d / "rgb.png", out},
         cmyk + ": the profile's colour space CMYK does not fit the RGB image " + (d / "rgb.png")},
        {{d / "cmyk.tif", out}, (d / "cmyk.tif") + ": a CMYK image without an embedded profile needs --input-profile FILE"},
        {{d / "gray.jpg", out}, (d / "gray.jpg") + ": a gray image without an embedded profile needs --input-profile FILE"},
        {{d / "badtag.tif", out}, (d / "badtag.tif") + " (embedded profile): *"},
        {{d / "rgb.png", d / "rgb.png"}, (d / "rgb.png") + ": the output would overwrite the input image '" + (d / "rgb.png") + "'"},
        {{d / "rgb.png", cmyk}, cmyk + ": the output would overwrite the profile '" + cmyk + "'"},
        {{d / "rgb.png", d / "out.png"}, (d / "out.png") + ": cannot write the CMYK result as PNG: PNG holds gray or RGB, not CMYK"},
        {{d / "rgba.png", d / "out.jpg"},
         (d / "out.jpg") + ": cannot write the CMYK+alpha result as JPEG: JPEG holds no alpha or extra channels"},
        {{d / "rgb.png", d / "no/dir/out.tif"}, (d / "no/dir/out.tif") + ": No such file or directory"},
        {{"-f", "tiff", d / "rgb.png", d.path()}, d.path() + ": not a regular file (a folder); refusing to replace it"},
        {{d / "cut.png", out}, (d / "cut.png") + ": libpng: *"},
        {{d / "damaged.png", out}, (d / "damaged.png") + ": libpng: *"},
        {{d / "cut.tif", out}, (d / "cut.tif") + ": libtiff: *"},
        {{d / "cut.jpg", out}, (d / "cut.jpg") + ": libjpeg: Premature end of JPEG file"},
        {{d / "damaged.jpg", out}, (d / "damaged.jpg") + ": libjpeg: *"},
        {{d / "huge.png", out}, (d / "huge.png") + ": image data is short: a 100000 x 100000 PNG cannot fit in " +
                                    std::to_string(png.size()) + " bytes"},
        {{d / "big.png", out}, (d / "big.png") + ": image data is short: a 10000 x 10000 PNG cannot fit in " +
                                   std::to_string(png.size()) + " bytes"},
        {{d / "huge.jpg", out}, (d / "huge.jpg") + ": image data is short: a 60000 x 60000 JPEG cannot fit in " +
                                    std::to_string(jpg.size()) + " bytes"},
        {{d / "big.jpg", out}, (d / "big.jpg") + ": image data is short: a 10000 x 10000 JPEG cannot fit in " +
                                   std::to_string(jpg.size()) + " bytes"},
        {{d / "huge.tif", out}, (d / "huge.tif") + ": *"},
        {{d / "missing.png", out}, (d / "missing.png") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // With --quiet there is no note about an assumed sRGB for the untagged RGB images, so the
        // whole error output can be compared with one message.
        std::vector<std::string> args = {"convert", "--quiet", "--output-profile", cmyk};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = raster(args);
        EXPECT_EQ(r.status, 1);
        const std::string want = "iccraster: " + c.message;
        // A library may warn before it fails: the failure is the last line.
        const size_t cut = r.err.size() < 2 ? std::string::npos : r.err.rfind('\n', r.err.size() - 2);
        const std::string last = cut == std::string::npos ? r.err : r.err.substr(cut + 1);
        if (want.ends_with("*"))
            EXPECT_TRUE(last.starts_with(want.substr(0, want.size() - 1)) && last.ends_with("\n")) << r.err;
        else
            EXPECT_EQ(r.err, want + "\n");
        // A leftover of any name is caught, a temporary file as well as a partial output.
        EXPECT_EQ(folder(d), before);
    }
    // A failed conversion keeps a file that was there.
    spit(out, "keep me");
    // The cut JPEG fails only while its pixels are being decoded, so the old file must stay in
    // place until the new one is complete.
    EXPECT_EQ(raster({"convert", "--output-profile", cmyk, d / "cut.jpg", out}).status, 1);
    EXPECT_EQ(slurp(out), "keep me");
}

// ---- JPEG profiles ----

// The APP2 ICC_PROFILE markers of a JPEG, in file order, as libjpeg sees them.
std::vector<std::string> icc_markers(const std::string& path) {
    std::vector<std::string> markers;
    // The markers belong to the decoder and are released with it, so they are copied into strings
    // before the function returns. A file that libjpeg rejects gives an empty list.
    LibjpegDecoder jpeg(slurp(path));
    if (!jpeg.ok()) return markers;
    // A marker counts if it has at least 14 bytes: the name with its closing zero, which the
    // comparison of 12 bytes includes, then the sequence number and the number of markers. Other
    // APP2 data is passed over.
    for (jpeg_saved_marker_ptr m = jpeg.cinfo.marker_list; m != nullptr; m = m->next)
        if (m->marker == JPEG_APP0 + 2 && m->data_length >= 14 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0)
            markers.emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
    return markers;
}

// Profiles of one, two and three markers (at most 65,519 profile bytes
// each) read back byte for byte, through the reader and through import.
TEST(IccRasterJpeg, ProfilesSplitOverMarkersReadBackByteForByte) {
    // A marker segment is at most 65535 bytes including its 2-byte length, and 14 more go to the
    // name and the two numbers, which leaves 65519. One byte more needs a second marker, and 2 *
    // 65519 + 7 = 131045 bytes need a third.
    const std::vector<std::pair<size_t, size_t>> sizes = {{1000, 1}, {65519, 1}, {65520, 2}, {2 * 65519 + 7, 3}};
    for (auto [size, count] : sizes) {
        SCOPED_TRACE(size);
        TempDir d;
        Image img = noise_image(ImageSpace::rgb, 0, false, 8, 16, 8, 1);
        // Noise and not a real profile: writing, reading and extracting must pass the bytes on
        // without interpreting them.
        std::string bytes = pattern(size, static_cast<unsigned>(size));
        img.profile.assign(bytes.begin(), bytes.end());
        write_or_fail(d / "p.jpg", ImageFormat::jpeg, img);
        std::vector<std::string> markers = icc_markers(d / "p.jpg");
        // Fatal, because a wrong number of markers would make the checks of each one meaningless.
        ASSERT_EQ(markers.size(), count);
        std::string joined;
        for (size_t i = 0; i < markers.size(); i++) {
            // The subtraction cannot wrap, since markers shorter than 14 bytes were never
            // collected.
            EXPECT_LE(markers[i].size() - 14, 65519u);
            EXPECT_EQ(markers[i][12], static_cast<char>(i + 1));  // sequence number
            EXPECT_EQ(markers[i][13], static_cast<char>(count));
            joined += markers[i].substr(14);
        }
        EXPECT_TRUE(joined == bytes);
        EXPECT_TRUE(read_back(d / "p.jpg").profile == img.profile);
        RunResult r = raster({"import", "--extract-profile", d / "got.icc", d / "p.jpg", d / "p.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(d / "got.icc") == bytes);
    }
}

// Markers stored out of order are joined in sequence order.
TEST(IccRasterJpeg, MarkersAreJoinedInSequenceOrder) {
    TempDir d;
    const std::string path = d / "swapped.jpg";
    // The parts differ in length and content, so joining them in the wrong order cannot give the
    // expected bytes.
    const std::string part1 = pattern(300, 1), part2 = pattern(200, 2);
    std::vector<unsigned char> gray(64);
    for (size_t i = 0; i < gray.size(); i++) gray[i] = static_cast<unsigned char>(i % 8 + 1);
    spit(path, libjpeg_encode(8, 8, 1, JCS_GRAYSCALE, gray, nullptr, [&](jpeg_compress_struct* c) {
        for (auto [seq, part] : {std::pair{2, &part2}, std::pair{1, &part1}}) {
            // The closing zero of the name is added by hand, because the string made from the
            // literal does not contain it. Then come the sequence number and the total, 2. Part 2
            // is written first.
            std::string m = std::string("ICC_PROFILE") + '\0' + static_cast<char>(seq) + '\2' + *part;
            jpeg_write_marker(c, JPEG_APP0 + 2, reinterpret_cast<const JOCTET*>(m.data()),
                              static_cast<unsigned>(m.size()));
        }
    }));
    const Image img = read_back(path);
    EXPECT_EQ(img.space, ImageSpace::gray);
    EXPECT_TRUE(std::string(img.profile.begin(), img.profile.end()) == part1 + part2);
}

// CMYK JPEGs are written with an Adobe marker and inverted values, and read
// back as the same ink values.
TEST(IccRasterJpeg, CmykRoundTripsThroughTheAdobeConvention) {
    TempDir d;
    Image img;
    img.width = 16;
    img.height = 16;
    img.space = ImageSpace::cmyk;
    // Every pixel is the same, so a block has no detail for the compression to lose and the values
    // come back within a few levels. The four inks differ, so a swapped channel or a missing
    // inversion is far outside the tolerance.
    for (unsigned i = 0; i < 16 * 16; i++) {
        unsigned char px[4] = {0, 64, 128, 255};
        img.pixels.insert(img.pixels.end(), px, px + 4);
    }
    write_or_fail(d / "c.jpg", ImageFormat::jpeg, img);
    const Image back = read_back(d / "c.jpg");
    // The sizes are compared before the loop indexes both images.
    ASSERT_EQ(back.pixels.size(), img.pixels.size());
    for (size_t i = 0; i < img.pixels.size(); i++)
        EXPECT_NEAR(back.pixels[i], img.pixels[i], 3) << i;
    // The stored values are inverted: libjpeg alone reads 255 - ink.
    LibjpegDecoder stored(slurp(d / "c.jpg"));
    // The decoder is used without the program's reader, so the inversion is seen as stored. Were
    // it missing in both the writer and the reader, the round trip above would still succeed.
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored.cinfo.saw_Adobe_marker);
    const std::vector<unsigned char> storedPixels = stored.pixels();
    ASSERT_EQ(storedPixels.size(), img.pixels.size());
    EXPECT_NEAR(storedPixels[3], 0, 3);  // K = 255 ink stored as 0
    EXPECT_NEAR(storedPixels[0], 255, 3);
    // YCCK as Adobe's applications write it (inverted CMYK, Adobe marker),
    // made by libjpeg directly, reads as the ink values.
    std::vector<unsigned char> inverted(img.pixels.size());
    // libjpeg stores CMYK samples as they are given, so the inversion has to be done here.
    for (size_t i = 0; i < inverted.size(); i++) inverted[i] = static_cast<unsigned char>(255 - img.pixels[i]);
    spit(d / "ycck.jpg", libjpeg_encode(16, 16, 4, JCS_CMYK, inverted, [](jpeg_compress_struct* c) {
        // Chosen explicitly, because libjpeg stores CMYK input as CMYK by default. Setting YCCK
        // also makes it write the Adobe marker.
        jpeg_set_colorspace(c, JCS_YCCK);
        jpeg_set_quality(c, 95, TRUE);
    }));
    const Image ycck = read_back(d / "ycck.jpg");
    EXPECT_EQ(ycck.space, ImageSpace::cmyk);
    ASSERT_EQ(ycck.pixels.size(), img.pixels.size());
    // The tolerance is one level wider than above. YCCK adds a colour conversion with its own
    // rounding in both directions.
    for (size_t i = 0; i < img.pixels.size(); i++) EXPECT_NEAR(ycck.pixels[i], img.pixels[i], 4) << i;
}

}  // namespace

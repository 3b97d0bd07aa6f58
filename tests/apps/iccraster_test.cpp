// iccraster run as a program: rasters survive export and import through
// PNG, TIFF and PPM pixel for pixel, embedded profiles come back byte for
// byte, and every unsupported image or command line is refused clearly.
// Images are also made and checked with libpng and libtiff directly, so
// that the program's readers and writers are not only tested by each other.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>

#include "tests/apps/run_program.h"
#include "tests/support/bytes.h"

namespace {

std::string str(const Bytes& b) { return std::string(b.vec().begin(), b.vec().end()); }

// Pixel bytes that vary in every channel and reach 0 and 255.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(i % 97 == 0 ? 0 : i % 89 == 0 ? 255 : x & 0xff);
    }
    return s;
}

struct RawRaster {
    std::string kind;
    unsigned w, h, bpp;
    std::string pixels;
    std::string file() const { return kind + " " + std::to_string(w) + " " + std::to_string(h) + " " + pixels; }
};

RawRaster make_raster(const std::string& kind, unsigned w, unsigned h) {
    unsigned bpp = kind == "bitmap" ? 3 : 4;
    return {kind, w, h, bpp, pattern(size_t{w} * h * bpp, w * 31 + h)};
}

// A small RGB or CMYK display/output profile that the library reads.
std::string make_icc(const char* cls, const char* space) {
    Bytes xyz = Bytes().sig("XYZ ").zeros(4).s15f16(0.9642).s15f16(1.0).s15f16(0.8249);
    Bytes text = Bytes().sig("text").zeros(4).str("test profile").u8(0);
    return str(make_profile({{"wtpt", xyz}, {"cprt", text}}, make_header(cls, space, "XYZ ")));
}

RunResult raster(const std::vector<std::string>& args) { return run_program("iccraster", args); }

// An image through libpng's simplified interface.
bool write_png_simple(const std::string& path, unsigned w, unsigned h, png_uint_32 format, const void* pixels) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = format;
    png_color palette[256]{};
    if (format & PNG_FORMAT_FLAG_COLORMAP) img.colormap_entries = 256;
    bool ok = png_image_write_to_file(&img, path.c_str(), 0, pixels, 0,
                                      (format & PNG_FORMAT_FLAG_COLORMAP) ? palette : nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// Reads a PNG with the simplified interface in its own format; "" on failure.
std::string read_png_simple(const std::string& path, png_uint_32* format) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return "";
    *format = img.format;
    std::string buf(PNG_IMAGE_SIZE(img), '\0');
    if (png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr) == 0) return "";
    return buf;
}

// A contiguous 8- or 16-bit TIFF made directly with libtiff.
bool write_tiff_direct(const std::string& path, unsigned w, unsigned h, uint16_t spp, uint16_t bps,
                       uint16_t photometric, const std::string& pixels) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    size_t row = size_t{w} * spp * bps / 8;
    std::string copy = pixels;
    bool ok = true;
    for (unsigned y = 0; y < h && ok; y++) ok = TIFFWriteScanline(t, copy.data() + row * y, y, 0) == 1;
    TIFFClose(t);
    return ok;
}

TEST(IccRaster, HelpAndVersion) {
    RunResult h = raster({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Usage: iccraster [OPTION]... import IMAGE RASTER\n")) << h.out;
    RunResult v = raster({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("iccraster ")) << v.out;
    EXPECT_EQ(v.err, "");
}

TEST(IccRaster, BadCommandLinesExitTwo) {
    TempDir d;
    spit(d / "a.bitmap", make_raster("bitmap", 2, 2).file());
    const std::string a = d / "a.bitmap";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given (import or export)"},
        {{"convert", a, d / "b.png"}, "unknown command 'convert'"},
        {{"export", a}, "export needs two operands, RASTER IMAGE"},
        {{"import", a, d / "x", d / "y"}, "import needs two operands, IMAGE RASTER"},
        {{"export", "--bogus", a, d / "b.png"}, "unknown option '--bogus'"},
        {{"export", "--embed"}, "option '--embed' needs a value"},
        {{"export", "-f", "gif", a, d / "b.png"}, "unknown format 'gif' (png, tiff or ppm)"},
        {{"export", a, d / "b.gif"},
         "cannot tell the image format of '" + (d / "b.gif") + "'; name it .png, .tif or .ppm, or give --format"},
        {{"export", "--embed", a, a, d / "b.ppm"}, "a PPM image cannot carry a profile"},
        {{"export", "--extract-profile", d / "p.icc", a, d / "b.png"}, "--extract-profile applies to import"},
        {{"import", "--embed", a, d / "b.png", a}, "--embed applies to export"},
        {{"import", "-f", "png", d / "b.png", a}, "--format applies to export"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = raster(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "iccraster: " + message + "\nTry 'iccraster --help' for more information.\n");
        EXPECT_FALSE(std::filesystem::exists(d / "b.png") || std::filesystem::exists(d / "b.ppm")) << message;
    }
}

// Export then import gives back the very same raster file, for every kind
// each format can hold; options may stand before or after the command word.
TEST(IccRaster, ExportThenImportReproducesThePixels) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"bitmap", "png"},  {"bitmap", "tif"},   {"bitmap", "ppm"},
        {"bitmap32", "png"}, {"bitmap32", "tiff"}, {"cmyk", "tif"},
    };
    for (const auto& [kind, ext] : pairs) {
        for (auto [w, h] : {std::pair{1u, 1u}, std::pair{37u, 23u}}) {
            TempDir d;
            RawRaster in = make_raster(kind, w, h);
            spit(d / "in.raw", in.file());
            RunResult e = raster({"export", d / "in.raw", d / ("out." + ext)});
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
    ASSERT_EQ(raster({"-f", "tiff", "export", d / "in.raw", d / "out.img"}).status, 0);
    EXPECT_EQ(slurp(d / "out.img").substr(0, 2), "II");
}

// Options may stand anywhere after the command word, also after both
// operands; "--" ends them, so what follows is an operand.
TEST(IccRaster, OptionsAfterTheOperandsAndDoubleDash) {
    TempDir d;
    RawRaster in = make_raster("bitmap", 5, 4);
    spit(d / "in.raw", in.file());
    const std::string profile = std::string(ICC_SOURCE_DIR) + "/samples/sample_srgb.icc";
    RunResult e = raster({"export", d / "in.raw", d / "a.png", "--embed", profile});
    ASSERT_EQ(e.status, 0) << e.err;
    RunResult i = raster({"import", d / "a.png", d / "back.raw", "--extract-profile", d / "p.icc"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(slurp(d / "back.raw"), in.file());
    EXPECT_EQ(slurp(d / "p.icc"), slurp(profile));
    ASSERT_EQ(raster({"export", d / "in.raw", "-f", "tiff", d / "b.img"}).status, 0);
    EXPECT_EQ(slurp(d / "b.img").substr(0, 2), "II");

    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        // "--embed" after "--" is the image name.
        {{"export", "--", d / "in.raw", "--embed"},
         "cannot tell the image format of '--embed'; name it .png, .tif or .ppm, or give --format"},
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
        EXPECT_EQ(read_png_simple(d / "out.png", &format), in.pixels) << kind;
        EXPECT_EQ(format, std::string(kind) == "bitmap" ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA) << kind;
    }
    // PNG written by libpng, imported by the program.
    std::string rgba = pattern(5 * 4 * 4, 7);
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
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
    std::string got(cmyk.pixels.size(), '\0');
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
    spit(d / "c.ppm", "P6\n# made by hand\n2\t 2\n255\n" + ppm);
    ASSERT_EQ(raster({"import", d / "c.ppm", d / "ppm.raw"}).status, 0);
    EXPECT_EQ(slurp(d / "ppm.raw"), "bitmap 2 2 " + ppm);
}

TEST(IccRaster, EmbeddedProfileRoundTripsByteForByte) {
    TempDir d;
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
        std::filesystem::remove(d / "got.icc");
        RunResult i = raster({"--extract-profile=" + (d / "got.icc"), "import", image, d / "back.raw"});
        ASSERT_EQ(i.status, 0) << i.err;
        EXPECT_EQ(slurp(d / "got.icc"), slurp(d / c.icc)) << c.kind << " " << c.ext;
        EXPECT_EQ(slurp(d / "back.raw"), in.file());
    }
    // An image without a profile: extraction fails and no raster is written.
    spit(d / "in.raw", make_raster("bitmap", 2, 2).file());
    ASSERT_EQ(raster({"export", d / "in.raw", d / "plain.png"}).status, 0);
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
    spit(d / "short.raw", "bitmap 2 2 abcdefghij");
    spit(d / "huge.raw", "cmyk 4000000000 4000000000 ");
    spit(d / "bad.raw", "bitmap 2 x ");
    spit(d / "cmyk.icc", make_icc("prtr", "CMYK"));
    spit(d / "junk.icc", "this is not a profile");
    const std::string noSuch = std::filesystem::exists("/no/such/raster") ? "" : "/no/such/raster";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"export", d / "cmyk.raw", d / "o.png"},
         (d / "cmyk.raw") + ": a cmyk raster cannot be written as PNG (PNG holds RGB or RGBA)"},
        {{"export", d / "rgba.raw", d / "o.ppm"},
         (d / "rgba.raw") + ": a bitmap32 raster cannot be written as PPM (PPM holds RGB only)"},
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
        EXPECT_FALSE(std::filesystem::exists(d / "o.png") || std::filesystem::exists(d / "o.tif") ||
                     std::filesystem::exists(d / "o.ppm"))
            << message;
    }
}

TEST(IccRaster, ImportRefusesUnsupportedImages) {
    TempDir d;
    const std::string gray(4 * 3, '\x40');
    const std::string wide(4 * 3 * 6, '\x10');
    ASSERT_TRUE(write_png_simple(d / "gray.png", 4, 3, PNG_FORMAT_GRAY, gray.data()));
    ASSERT_TRUE(write_png_simple(d / "ga.png", 2, 3, PNG_FORMAT_GA, gray.data()));
    ASSERT_TRUE(write_png_simple(d / "16.png", 4, 3, PNG_FORMAT_LINEAR_RGB, wide.data()));
    ASSERT_TRUE(write_png_simple(d / "pal.png", 4, 3, PNG_FORMAT_RGB_COLORMAP, gray.data()));
    ASSERT_TRUE(write_tiff_direct(d / "16.tif", 2, 2, 3, 16, PHOTOMETRIC_RGB, std::string(24, '\x01')));
    ASSERT_TRUE(write_tiff_direct(d / "gray.tif", 2, 2, 1, 8, PHOTOMETRIC_MINISBLACK, std::string(4, '\x01')));
    ASSERT_TRUE(write_tiff_direct(d / "rgb5.tif", 2, 2, 5, 8, PHOTOMETRIC_RGB, std::string(20, '\x01')));
    spit(d / "16.ppm", "P6 2 2 65535\n" + std::string(24, '\x01'));
    spit(d / "gray.pgm", "P5 2 2 255\n" + std::string(4, '\x01'));
    spit(d / "short.ppm", "P6 2 2 255\nabc");
    spit(d / "huge.ppm", "P6 999999999 999999999 255\nabc");
    spit(d / "text.txt", "hello, world");
    spit(d / "raw.bitmap", make_raster("bitmap", 1, 1).file());
    // A PNG cut in the middle of its pixel data.
    spit(d / "rgb.raw", make_raster("bitmap", 64, 64).file());
    ASSERT_EQ(raster({"export", d / "rgb.raw", d / "whole.png"}).status, 0);
    std::string whole = slurp(d / "whole.png");
    spit(d / "cut.png", whole.substr(0, whole.size() / 2));
    const std::string only = " (8-bit RGB or RGBA only)", tiffOnly = " (8-bit RGB or CMYK only)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gray.png", "grayscale PNG is not supported" + only},
        {"ga.png", "grayscale PNG is not supported" + only},
        {"16.png", "16-bit PNG is not supported" + only},
        {"pal.png", "palette PNG is not supported" + only},
        {"16.tif", "16-bit TIFF is not supported" + tiffOnly},
        {"gray.tif", "grayscale TIFF is not supported" + tiffOnly},
        {"rgb5.tif", "RGB TIFF with 5 samples per pixel is not supported (3, or 4 with one extra)"},
        {"16.ppm", "16-bit PPM is not supported (8-bit RGB only)"},
        {"gray.pgm", "grayscale PNM is not supported (8-bit RGB PPM only)"},
        {"short.ppm", "pixel data is short"},
        {"huge.ppm", "image too large"},
        {"text.txt", "unrecognised image format (PNG, TIFF or PPM expected)"},
        {"raw.bitmap", "is a raw raster already (use export to make an image of it)"},
        {"missing.png", "No such file or directory"},
    };
    for (const auto& [file, message] : cases) {
        RunResult r = raster({"import", d / file, d / "out.raw"});
        EXPECT_EQ(r.status, 1) << file;
        EXPECT_EQ(r.err, "iccraster: " + (d / file) + ": " + message + "\n") << file;
        EXPECT_FALSE(std::filesystem::exists(d / "out.raw")) << file;
    }
    RunResult cut = raster({"import", d / "cut.png", d / "out.raw"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.err.starts_with("iccraster: " + (d / "cut.png") + ": libpng: ")) << cut.err;
    EXPECT_FALSE(std::filesystem::exists(d / "out.raw"));
}

}  // namespace

// iccraster convert carries resolution, orientation, EXIF, XMP and IPTC from
// input to output where both formats hold them, fits the colour fields to
// the new pixels, and --strip drops everything. Inputs are made by the
// program's own codecs and given their fields by exiftool, which also reads
// the outputs back, so that the metadata code is judged by a reader it does
// not share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "apps/imageio/image.h"
#include "apps/imageio/metadata.h"
#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "tests/support/bytes.h"
#include "tests/support/run_program.h"

namespace {

std::string str(const Bytes& b) { return std::string(b.vec().begin(), b.vec().end()); }

// A matrix/TRC display profile with wide primaries (D50-adapted Adobe RGB
// colorants, gamma 2.2): an RGB output that is not sRGB.
std::string wide_rgb_profile() {
    auto xyz = [](double x, double y, double z) { return Bytes().sig("XYZ ").zeros(4).s15f16(x).s15f16(y).s15f16(z); };
    Bytes curve = Bytes().sig("curv").zeros(4).u32(1).u16(563).zeros(2);
    Bytes text = Bytes().sig("text").zeros(4).str("wide test profile").u8(0);
    return str(make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)},
                             {"rXYZ", xyz(0.6097, 0.3111, 0.0195)},
                             {"gXYZ", xyz(0.2053, 0.6257, 0.0609)},
                             {"bXYZ", xyz(0.1492, 0.0632, 0.7446)},
                             {"rTRC", curve},
                             {"gTRC", curve},
                             {"bTRC", curve},
                             {"cprt", text}},
                            make_header("mntr", "RGB ", "XYZ ")));
}

std::string sample(const char* name) { return std::string(ICC_SOURCE_DIR) + "/samples/" + name; }

bool have_exiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs exiftool with the arguments; its standard output, or "" on failure.
std::string exiftool(const std::vector<std::string>& args) {
    std::string cmd = "exiftool";
    for (const std::string& a : args) {
        cmd += ' ';
        cmd += quoted(a);
    }
    std::FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return ::pclose(p) == 0 ? out : "";
}

// Every tag of the file as "Group:Tag" -> value, numbers as numbers.
std::map<std::string, std::string> tags_of(const std::string& path) {
    std::map<std::string, std::string> tags;
    const std::string out = exiftool({"-a", "-n", "-G1", "-S", path});
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const size_t close = line.find("] "), colon = line.find(": ", close == std::string::npos ? 0 : close);
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
        tags[line.substr(1, close - 1) + ":" + line.substr(close + 2, colon - close - 2)] = line.substr(colon + 2);
    }
    return tags;
}

std::string tag(const std::map<std::string, std::string>& tags, const std::string& key) {
    auto it = tags.find(key);
    return it == tags.end() ? "(absent)" : it->second;
}

// Tags of the groups that carry metadata (not the file's structure).
std::vector<std::string> metadata_tags(const std::map<std::string, std::string>& tags) {
    std::vector<std::string> found;
    for (const auto& [key, value] : tags) {
        const std::string group = key.substr(0, key.find(':'));
        if (group == "ExifIFD" || group == "GPS" || group == "InteropIFD" || group == "IFD1" || group == "IPTC" ||
            group.rfind("XMP", 0) == 0 || group == "PNG-pHYs" || group == "Photoshop" ||
            key == "IFD0:Artist" || key == "IFD0:Make" || key == "IFD0:XResolution" ||
            (key == "IFD0:Orientation" && value != "1") || (key == "JFIF:ResolutionUnit" && value != "0"))
            found.push_back(key + "=" + value);
    }
    return found;
}

// A small RGB image written by the program's codecs.
void write_plain(const std::string& path, ImageFormat f) {
    Image img;
    img.width = 24;
    img.height = 16;
    img.space = ImageSpace::rgb;
    img.bits = 8;
    img.pixels.resize(img.row_bytes() * img.height);
    for (size_t i = 0; i < img.pixels.size(); i++) img.pixels[i] = static_cast<unsigned char>(i * 37 % 251);
    std::string error;
    ASSERT_TRUE(write_image(path.c_str(), f, img, ImageWriteOptions(), &error)) << error;
}

// An input of format f with resolution 300 dpi, orientation 6, EXIF fields
// (Artist, Make, ColorSpace sRGB, interoperability index R98), an XMP title
// and exif:ColorSpace, IPTC keywords and city where the format holds them,
// and a thumbnail in a JPEG.
void make_input(const std::string& path, ImageFormat f, const std::string& dir) {
    write_plain(path, f);
    std::vector<std::string> args = {"-q", "-overwrite_original", "-IFD0:Orientation#=6", "-IFD0:Artist=Ann Example",
                                     "-IFD0:Make=TestCam", "-ExifIFD:ColorSpace#=1", "-ExifIFD:ExposureTime=0.01",
                                     "-InteropIFD:InteropIndex=R98", "-XMP-dc:Title=Xmp Title",
                                     "-XMP-exif:ColorSpace#=1"};
    if (f == ImageFormat::png) {
        args.insert(args.end(), {"-PNG-pHYs:PixelsPerUnitX=11811", "-PNG-pHYs:PixelsPerUnitY=11811",
                                 "-PNG-pHYs:PixelUnits=meters"});
    } else {
        args.insert(args.end(), {"-IFD0:XResolution=300", "-IFD0:YResolution=300", "-IFD0:ResolutionUnit#=2",
                                 "-IPTC:Keywords=alpha", "-IPTC:Keywords=beta", "-IPTC:City=Paris"});
    }
    if (f == ImageFormat::jpeg) {
        write_plain(dir + "/thumb.jpg", ImageFormat::jpeg);
        args.insert(args.end(), {"-JFIF:XResolution=300", "-JFIF:YResolution=300", "-JFIF:ResolutionUnit#=1",
                                 "-ThumbnailImage<=" + dir + "/thumb.jpg"});
    }
    args.push_back(path);
    exiftool(args);
    const auto tags = tags_of(path);
    ASSERT_EQ(tag(tags, "IFD0:Orientation"), "6") << path;
    ASSERT_EQ(tag(tags, "IFD0:Artist"), "Ann Example") << path;
    ASSERT_EQ(tag(tags, "XMP-dc:Title"), "Xmp Title") << path;
}

const char* extension(ImageFormat f) {
    return f == ImageFormat::jpeg ? "jpg" : f == ImageFormat::png ? "png" : "tif";
}

RunResult convert(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"convert", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("iccraster", all);
}

class Metadata : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_exiftool())
            GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is not installed; the metadata round trips need it "
                            "as the independent reader";
        spit(d / "wide.icc", wide_rgb_profile());
    }
    TempDir d;
};

TEST_F(Metadata, CarriedThroughConversion) {
    using F = ImageFormat;
    const struct {
        F in, out;
        const char* profile;  // wide, sRGB or CMYK output
    } cases[] = {
        {F::jpeg, F::jpeg, "wide"}, {F::jpeg, F::tiff, "wide"}, {F::tiff, F::png, "wide"},
        {F::png, F::jpeg, "wide"},  {F::jpeg, F::jpeg, "sRGB"}, {F::tiff, F::tiff, "sRGB"},
        {F::png, F::jpeg, "CMYK"},  // no JFIF marker: the resolution is in EXIF alone
    };
    for (const auto& c : cases) {
        const std::string kind = c.profile;
        const std::string label = std::string(extension(c.in)) + " -> " + extension(c.out) + " (" + kind + ")";
        SCOPED_TRACE(label);
        const std::string in = d / (std::string("in.") + extension(c.in));
        const std::string out = d / (std::string("out.") + extension(c.out));
        make_input(in, c.in, d.path());
        if (HasFatalFailure()) return;
        const std::string profile = kind == "sRGB"   ? sample("sample_srgb.icc")
                                    : kind == "CMYK" ? sample("sample_cmyk.icc")
                                                     : d / "wide.icc";
        const RunResult r = convert({"--output-profile", profile, in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto t = tags_of(out);
        // A well-formed file: one EXIF block, before the image data.
        EXPECT_EQ(tag(t, "ExifTool:Warning"), "(absent)");
        // Resolution in the output format's own field.
        if (c.out == F::jpeg && kind != "CMYK") {
            EXPECT_EQ(tag(t, "JFIF:XResolution"), "300");
            EXPECT_EQ(tag(t, "JFIF:YResolution"), "300");
            EXPECT_EQ(tag(t, "JFIF:ResolutionUnit"), "1");
        } else if (c.out == F::png) {
            EXPECT_EQ(tag(t, "PNG-pHYs:PixelsPerUnitX"), "11811");
            EXPECT_EQ(tag(t, "PNG-pHYs:PixelUnits"), "1");
        }
        if (c.out != F::png) {
            // TIFF's own tags, and the EXIF copy of a JPEG agreeing with JFIF.
            EXPECT_EQ(tag(t, "IFD0:XResolution"), "300");
            EXPECT_EQ(tag(t, "IFD0:ResolutionUnit"), "2");
        }
        EXPECT_EQ(tag(t, "IFD0:Orientation"), "6");
        EXPECT_EQ(tag(t, "IFD0:Artist"), "Ann Example");
        EXPECT_EQ(tag(t, "IFD0:Make"), "TestCam");
        // libtiff holds EXIF rationals in single precision.
        EXPECT_NEAR(std::atof(tag(t, "ExifIFD:ExposureTime").c_str()), 0.01, 1e-8);
        EXPECT_EQ(tag(t, "XMP-dc:Title"), "Xmp Title");
        // The colour fields now describe the output's colours.
        const std::string colorSpace = kind == "sRGB" ? "1" : "65535";
        EXPECT_EQ(tag(t, "ExifIFD:ColorSpace"), colorSpace);
        EXPECT_EQ(tag(t, "XMP-exif:ColorSpace"), colorSpace);
        EXPECT_EQ(tag(t, "InteropIFD:InteropIndex"), "(absent)");
        EXPECT_EQ(tag(t, "IFD1:ThumbnailLength"), "(absent)");
        if (c.in != F::png && c.out != F::png) {
            EXPECT_EQ(tag(t, "IPTC:Keywords"), "alpha, beta");
            EXPECT_EQ(tag(t, "IPTC:City"), "Paris");
        } else if (c.out == F::png) {
            EXPECT_EQ(tag(t, "IPTC:Keywords"), "(absent)");  // PNG holds no IPTC
        }
        // The pixels were converted, the image is not rotated.
        EXPECT_EQ(tag(t, "Composite:ImageSize"), "24 16");
    }
}

TEST_F(Metadata, StripDropsEverything) {
    using F = ImageFormat;
    make_input(d / "in.jpg", F::jpeg, d.path());
    make_input(d / "in.tif", F::tiff, d.path());
    if (HasFatalFailure()) return;
    for (const auto& [in, out] : {std::pair<std::string, std::string>{"in.jpg", "out.jpg"}, {"in.jpg", "out.tif"},
                                  {"in.tif", "out.png"}, {"in.tif", "out2.jpg"}}) {
        SCOPED_TRACE(in + " -> " + out);
        const RunResult r = convert({"--strip", "--output-profile", d / "wide.icc", d / in, d / out});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto t = tags_of(d / out);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(metadata_tags(t), std::vector<std::string>{});
        // The profile is colour data, not metadata: it stays.
        EXPECT_NE(tag(t, "ICC_Profile:ProfileDescription") + tag(t, "ICC_Profile:ProfileCopyright"),
                  "(absent)(absent)");
    }
}

// A damaged block loses that block, not the conversion: a broken EXIF
// directory is skipped, an XMP packet that does not parse is dropped with a
// warning.
TEST_F(Metadata, DamagedBlocksAreNotFatal) {
    write_plain(d / "plain.jpg", ImageFormat::jpeg);
    const std::string jpeg = slurp(d / "plain.jpg");
    ASSERT_GT(jpeg.size(), 2u);
    const struct {
        const char* name;
        std::string body;
        const char* warning;
    } cases[] = {
        {"exif", std::string("Exif\0\0MM\0*\0\0\0\x08\xff\xff", 16) + std::string(40, '\x7f'), ""},
        {"xmp", std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF broken",
         "out.jpg: warning: XMP not carried: the packet cannot be parsed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string segment = std::string("\xff\xe1", 2) + static_cast<char>((c.body.size() + 2) >> 8) +
                                    static_cast<char>((c.body.size() + 2) & 0xff) + c.body;
        spit(d / "bad.jpg", jpeg.substr(0, 2) + segment + jpeg.substr(2));
        const RunResult r = run_program(
            "iccraster", {"convert", "--output-profile", d / "wide.icc", d / "bad.jpg", d / "out.jpg"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (*c.warning != '\0') {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
        const auto t = tags_of(d / "out.jpg");
        EXPECT_EQ(tag(t, "Composite:ImageSize"), "24 16");
        EXPECT_EQ(tag(t, "XMP-x:XMPToolkit"), "(absent)");
    }
}

// Files converted at once into a folder each keep their own fields.
TEST_F(Metadata, ManyFilesKeepTheirOwn) {
    std::vector<std::string> args = {"--output-profile", d / "wide.icc"};
    for (int i = 1; i <= 6; i++) {
        const std::string in = d / ("p" + std::to_string(i) + ".jpg");
        write_plain(in, ImageFormat::jpeg);
        exiftool({"-q", "-overwrite_original", "-IFD0:Artist=Artist " + std::to_string(i),
                  "-XMP-dc:Title=Title " + std::to_string(i), in});
        args.push_back(in);
    }
    ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
    args.insert(args.end(), {"-o", d / "out"});
    const RunResult r = convert(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 1; i <= 6; i++) {
        const auto t = tags_of(d / ("out/p" + std::to_string(i) + ".jpg"));
        EXPECT_EQ(tag(t, "IFD0:Artist"), "Artist " + std::to_string(i));
        EXPECT_EQ(tag(t, "XMP-dc:Title"), "Title " + std::to_string(i));
    }
}

// An XMP packet above the 64 KiB a JPEG marker holds is dropped with a
// warning from a JPEG output (the rest is kept) and kept whole in a TIFF.
TEST_F(Metadata, BlockTooLargeForJpeg) {
    write_plain(d / "in.tif", ImageFormat::tiff);
    const std::string text(70000, 'x');
    exiftool({"-q", "-overwrite_original", "-IFD0:Artist=Ann Example", "-XMP-dc:Description=" + text, d / "in.tif"});
    ASSERT_EQ(tag(tags_of(d / "in.tif"), "XMP-dc:Description").size(), text.size());
    const RunResult j =
        run_program("iccraster", {"convert", "--output-profile", d / "wide.icc", d / "in.tif", d / "out.jpg"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.err.find("out.jpg: warning: XMP not carried: its "), std::string::npos) << j.err;
    EXPECT_NE(j.err.find(" bytes do not fit a JPEG marker"), std::string::npos) << j.err;
    const auto jt = tags_of(d / "out.jpg");
    EXPECT_EQ(tag(jt, "XMP-dc:Description"), "(absent)");
    EXPECT_EQ(tag(jt, "IFD0:Artist"), "Ann Example");
    const RunResult t = convert({"--output-profile", d / "wide.icc", d / "in.tif", d / "out.tif"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(tag(tags_of(d / "out.tif"), "XMP-dc:Description"), text);
}

// exiv2 reads no BigTIFF: its own fields (resolution, orientation,
// XMLPacket, the descriptive tags) come through libtiff.
TEST_F(Metadata, BigTiffFieldsThroughLibtiff) {
    TIFF* t = TIFFOpen((d / "big.tif").c_str(), "w8");
    ASSERT_NE(t, nullptr);
    const std::string xmp =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt>"
        "<rdf:li xml:lang='x-default'>Big Title</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    TIFFSetField(t, TIFFTAG_ARTIST, "Ann Example");
    TIFFSetField(t, TIFFTAG_ORIENTATION, 6);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
    unsigned char row[12] = {};
    ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(t, row, 1, 0), 1);
    TIFFClose(t);
    const RunResult r =
        run_program("iccraster", {"convert", "--output-profile", d / "wide.icc", d / "big.tif", d / "out.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    const auto o = tags_of(d / "out.jpg");
    EXPECT_EQ(tag(o, "JFIF:XResolution"), "300");
    EXPECT_EQ(tag(o, "IFD0:Orientation"), "6");
    EXPECT_EQ(tag(o, "IFD0:Artist"), "Ann Example");
    EXPECT_EQ(tag(o, "XMP-dc:Title"), "Big Title");
}

// Whether an output is sRGB is told from its colorimetry, not its name.
TEST(MetadataSrgb, ProfileIsSrgbByColorimetry) {
    TempDir d;
    spit(d / "wide.icc", wide_rgb_profile());
    const struct {
        std::string path;
        bool srgb;
    } cases[] = {{sample("sample_srgb.icc"), true}, {d / "wide.icc", false}, {sample("sample_cmyk.icc"), false},
                 {sample("sample_gray.icc"), false}};
    for (const auto& c : cases) {
        icmReadError err;
        icmHandle<icc> p(icmRead_profile_file(c.path.c_str(), 0, &err));
        ASSERT_TRUE(p != nullptr) << c.path << ": " << err.text;
        EXPECT_EQ(profile_is_srgb(p.get()), c.srgb) << c.path;
    }
}

}  // namespace

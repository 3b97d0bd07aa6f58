// The companion programs on profiles as real files make them: a CMYK
// printer with perceptual tables only (library-made always; ghostscript's
// ps_cmyk.icc when installed) converts with every intent in icceval,
// icclink, iccraster and the transform, which agree; --bpc with the absolute
// intent and icclink -g 0 are refused; --no-bpc turns off the automatic step
// of mixed versions; a damaged table's own reason reaches every program's
// message; named colours print; links pass iccshow --check; a version 4
// profile sequence of 'mluc' descriptions dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "icc/colour/lut_fill.h"
#include "icc/core/icc.h"
#include "icc/tags/arrays.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/tags/multi_localized.h"
#include "icc/tags/named_color.h"
#include "icc/tags/profile_sequence.h"
#include "icc/transform/transform.h"
#include "tests/support/memfile.h"
#include "tests/support/run_program.h"

namespace {

// Taken from the source tree through a compile-time macro, so the tests find it from any working
// directory. kPsCmyk below is a system file, and the test that uses it first checks that it
// exists.
const std::string kSrgb = std::string(ICC_SOURCE_DIR) + "/samples/sample_srgb.icc";
const std::string kPsCmyk = "/usr/share/color/icc/ghostscript/ps_cmyk.icc";

// Reads four bytes, highest first, as profile files store their numbers: 00 00 01 02 gives 258.
// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not fit
// when shifted by 24. There is no bounds check, so at + 3 must lie inside b.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The byte offset of the tag sig in a written profile (0 when absent).
size_t tag_offset(const std::vector<uint8_t>& b, const char* sig) {
    // The tag count follows the 128-byte header, and the 12-byte entries start at 132: signature,
    // offset, size. Entry 2 is thus at 156, with its offset at 160.
    for (uint32_t i = 0, n = be32(b, 128); i < n; i++)
        if (std::memcmp(&b[132 + 12 * i], sig, 4) == 0) return be32(b, 132 + 12 * i + 4);
    // Zero cannot be a real offset, since the header lies there, so callers can test for it.
    return 0;
}

// Forward model of the test printer. Each ink lets 1 - c of the light through and the product is
// the paper left: no ink gives L* 100, full K alone gives L* 12, and C and K at 0.5 leave 0.25, so
// L* 34. K does not touch a* or b*, which keeps black ink neutral.
void cmyk_to_lab(void*, double* out, const double* in) {
    double paper = 1.0;
    for (int c = 0; c < 4; c++) paper *= 1.0 - in[c];
    const double ink = 1.0 - paper;
    out[0] = 100.0 - 88.0 * ink;
    out[1] = 20.0 * in[1] - 25.0 * in[0];
    out[2] = 30.0 * in[2] - 10.0 * in[0] - 10.0 * in[1];
}

// Inverts the lightness of cmyk_to_lab for K alone and ignores a* and b*, so greys go round: L* 56
// gives K 0.5, which reads back as L* 56.
void lab_to_cmyk(void*, double* out, const double* in) {
    double k = (100.0 - in[0]) / 88.0;
    // L* below 12 is darker than full K can print; L* 0 would ask for 100 / 88, about 1.14, and is
    // held at 1.
    k = k < 0.0 ? 0.0 : k > 1.0 ? 1.0 : k;
    out[0] = out[1] = out[2] = 0.0;
    out[3] = k;
}

// In a gamut table zero means that the colour can be printed, so this marks every Lab value as
// reachable.
void all_in_gamut(void*, double* out, const double*) { out[0] = 0.0; }

// Adds a 16-bit table whose fill function f maps colours of space in to colours of space out. The
// channel counts, grid and entry counts are set before allocate(), which takes its sizes from
// them. False means that the tag, the memory or the filling failed; p->errorText is left for the
// caller to look at.
bool add_lut(icc* p, const char* tag, unsigned int in, unsigned int out, unsigned int points, icmLutFillFunc f) {
    auto* lut = static_cast<icmLut*>(p->add_tag(text_to_sig(tag), icm_sig("mft2")));
    if (lut == nullptr) return false;
    lut->inputChan = colorspace_channels(in);
    lut->outputChan = colorspace_channels(out);
    lut->clutPoints = points;
    lut->inputEntries = lut->outputEntries = 256;
    return lut->allocate() == 0 &&
           icmLut_set_tables(lut, 0, nullptr, in, out, nullptr, nullptr, nullptr, f, nullptr, nullptr, nullptr) == 0;
}

void add_texts(icc* p) {
    for (const char* t : {"desc", "cprt"}) {
        icmTagObject* o = p->add_tag(text_to_sig(t), icm_sig(t[0] == 'd' ? "desc" : "text"));
        ASSERT_NE(o, nullptr) << p->errorText;
        ASSERT_EQ(o->allocate(), 0) << p->errorText;
    }
}

// Writes the profile into memory and returns a copy that outlives p, so callers may delete p
// afterwards. header->size is read after write() and cuts the copy to the profile's own length.
// EXPECT is used since ASSERT cannot return from a function with a value.
std::vector<uint8_t> written(icc* p) {
    MemSink sink;
    EXPECT_EQ(p->write(sink.f, 0), 0) << p->errorText;
    return std::vector<uint8_t>(sink.buf.begin(), sink.buf.begin() + p->header->size);
}

// A version 4 CMYK printer with only A2B0 and B2A0: written with every
// intent (as the writer wants), the other tables' tags then renamed.
std::vector<uint8_t> perceptual_only_printer() {
    icc* p = new_icc();
    icmHeader* h = p->header;
    h->deviceClass = icSigOutputClass;
    h->colorSpace = icSigCmykData;
    h->pcs = icSigLabData;
    // The version goes into the header and isV4 is set beside it by hand, both before the first
    // tag is added.
    h->majorVersion = 4;
    h->minorVersion = 2;
    p->isV4 = true;
    auto* w = static_cast<icmXYZArray*>(p->add_tag(icm_sig("wtpt"), icm_sig("XYZ ")));
    EXPECT_NE(w, nullptr);
    w->size = 1;
    EXPECT_EQ(w->allocate(), 0);
    // The D50 white of the profile connection space.
    w->data[0] = {0.9642, 1.0, 0.8249};
    add_texts(p);
    // The three rounds, perceptual, relative colorimetric and saturation, store the same colours.
    // The grids differ because nodes grow with the power of the input channels: 9 points for four
    // inks make 6561 nodes, 17 points for three Lab values make 4913.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(add_lut(p, ("A2B" + std::to_string(i)).c_str(), icSigCmykData, icSigLabData, 9, cmyk_to_lab));
        EXPECT_TRUE(add_lut(p, ("B2A" + std::to_string(i)).c_str(), icSigLabData, icSigCmykData, 17, lab_to_cmyk));
    }
    EXPECT_TRUE(add_lut(p, "gamt", icSigLabData, icSigGrayData, 2, all_in_gamut));
    std::vector<uint8_t> b = written(p);
    p->del();
    // Adding 32 turns the first letter to lower case, so A2B1 becomes a2B1 and readers looking for
    // the real name do not find it. Only A2B1, A2B2, B2A1 and B2A2 change: the '0' tables fail the
    // last test and gamt fails the first. One byte changes in place, so all offsets and sizes in
    // the tag table stay right.
    for (uint32_t i = 0, n = be32(b, 128); i < n; i++) {
        uint8_t* s = &b[132 + 12 * i];
        if ((s[0] == 'A' || s[0] == 'B') && s[1] == '2' && s[3] != '0') s[0] = static_cast<uint8_t>(s[0] + 32);
    }
    return b;
}

std::vector<uint8_t> named_colour_profile() {
    icc* p = new_icc();
    p->header->deviceClass = icSigNamedColorClass;
    p->header->colorSpace = icSigRgbData;
    p->header->pcs = icSigLabData;
    auto* w = static_cast<icmXYZArray*>(p->add_tag(icm_sig("wtpt"), icm_sig("XYZ ")));
    EXPECT_NE(w, nullptr);
    w->size = 1;
    EXPECT_EQ(w->allocate(), 0);
    w->data[0] = {0.9642, 1.0, 0.8249};
    add_texts(p);
    auto* nc = static_cast<icmNamedColor*>(p->add_tag(icm_sig("ncl2"), icm_sig("ncl2")));
    EXPECT_NE(nc, nullptr);
    // Both counts are set before allocate() makes the colour array. Three device coordinates match
    // the RGB colour space in the header.
    nc->colorCount = 2;
    nc->deviceCoordCount = 3;
    EXPECT_EQ(nc->allocate(), 0);
    // The order fixes the indexes that the NamedColours test expects: Sky is 0 and Brick is 1.
    std::strcpy(nc->colors[0].rootName, "Sky");
    std::strcpy(nc->colors[1].rootName, "Brick");
    const double lab[2][3] = {{70, -10, -30}, {45, 40, 30}}, dev[2][3] = {{0.4, 0.7, 0.9}, {0.7, 0.25, 0.2}};
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 3; k++) {
            nc->colors[i].pcsCoords[k] = lab[i][k];
            nc->colors[i].deviceCoords[k] = dev[i][k];
        }
    std::vector<uint8_t> b = written(p);
    p->del();
    return b;
}

// The string is built from a range, so zero bytes inside the profile do not cut it short.
void save(const std::string& path, const std::vector<uint8_t>& b) { spit(path, std::string(b.begin(), b.end())); }

// The numbers after "->" on the last line of icceval's output (the one
// colour's result, after the lookup lines of -s).
std::vector<double> eval_output(const std::string& out) {
    std::vector<double> v;
    // The search runs from the end because the lookup lines of -s can hold arrows of their own.
    // Without an arrow the result is empty, which callers catch by checking the size before they
    // index.
    size_t at = out.rfind("->");
    if (at == std::string::npos) return v;
    // Stops before the next '(' so that numbers in a remark are not taken for channels. If there
    // is none, the length becomes huge and substr takes all that is left.
    const std::string rest = out.substr(at + 2, out.find('(', at) - at - 2);
    char* end = nullptr;
    // strtod skips the blanks before a number and moves end past it; when it converts nothing, end
    // stays at s and the loop stops. " 0 0 0 0.5 " gives four values.
    for (const char* s = rest.c_str();; s = end) {
        double x = std::strtod(s, &end);
        if (end == s) break;
        v.push_back(x);
    }
    return v;
}

class V4Programs : public ::testing::Test {
protected:
    // Runs before every test, so a test may damage or overwrite files in dir without touching
    // another's.
    void SetUp() override {
        percOnly = dir / "perc_only.icc";
        save(percOnly, perceptual_only_printer());
        const unsigned char px[] = {0, 0, 0, 30, 30, 30, 128, 128, 128, 255, 255, 255};
        ppm = dir / "grey.ppm";
        // The length is passed explicitly because the first pixel byte is 0, which would end a C
        // string at once.
        spit(ppm, std::string("P6\n4 1\n255\n") + std::string(reinterpret_cast<const char*>(px), sizeof px));
    }
    TempDir dir;
    std::string percOnly, ppm;
};

}  // namespace

// Every intent converts through the perceptual tables in every program, the
// programs and the transform agree, and the fallback is reported.
TEST_F(V4Programs, PerceptualOnlyPrinterConvertsWithEveryIntent) {
    std::vector<std::string> printers = {percOnly};
    if (std::filesystem::exists(kPsCmyk))
        printers.push_back(kPsCmyk);
    else
        std::printf("note: %s is not installed; the library-made printer alone is tested\n", kPsCmyk.c_str());
    for (const std::string& printer : printers)
        for (const char* intent : {"r", "s", "a", "p"}) {
            SCOPED_TRACE(printer + " -i " + intent);
            // Only the perceptual intent finds its own table; the other three must fall back to
            // B2A0 and say so.
            const bool stands_in = std::string(intent) != "p";
            RunResult e = run_program("icceval", {"-s", "-i", intent, kSrgb, printer, "0.3,0.3,0.3"});
            ASSERT_EQ(e.status, 0) << e.err;
            // The absolute intent shares the relative colorimetric table, so "r" and "a" both name
            // B2A1 and "s" names B2A2. For "p" the text is built too, but must not appear.
            const std::string table = std::string("B2A0 in place of the absent B2A") + (intent[0] == 's' ? "2" : "1");
            // Comparing two truth values checks both ways: the notice is there when a table stands
            // in and is missing when none does.
            EXPECT_EQ(e.out.find(table) != std::string::npos, stands_in) << e.out;
            const std::string link = dir / (std::string("link_") + intent + ".icc");
            RunResult l = run_program("icclink", {"-i", intent, "-g", "9", kSrgb, printer, link});
            EXPECT_EQ(l.status, 0) << l.err;
            RunResult r = run_program("iccraster", {"convert", "-i", intent, "--input-profile", kSrgb,
                                                     "--output-profile", printer, ppm, dir / "out.tif"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("its perceptual table B2A0 is used") != std::string::npos, stands_in) << r.err;
            if (intent[0] == 'r') {
                RunResult b = run_program("icclink", {"--bpc", "-i", intent, "-g", "9", kSrgb, printer, link});
                EXPECT_EQ(b.status, 0) << b.err;
            }

            // The transform gives icceval's colour.
            ProfileFromBytes src(read_file_bytes(kSrgb), nullptr, true), dst(read_file_bytes(printer), nullptr, true);
            ASSERT_EQ(src.status, 0);
            ASSERT_EQ(dst.status, 0);
            icmTransform* t = new_icmTransform();
            ASSERT_NE(t, nullptr);
            icmPixelLayout in, out;
            in.sample = out.sample = icmSampleDouble;
            in.channels = 3;
            out.channels = 4;
            const int ii = intent[0] == 'r'   ? icRelativeColorimetric
                           : intent[0] == 's' ? icSaturation
                           : intent[0] == 'a' ? icAbsoluteColorimetric
                                              : icPerceptual;
            // The same intent goes to both profiles, matching the single -i given to icceval
            // above.
            ASSERT_EQ(t->init_profiles(src.p, ii, dst.p, ii, in, out), 0) << t->errorText;
            const double grey[3] = {0.3, 0.3, 0.3};
            double cmyk[4];
            ASSERT_EQ(t->convert(grey, sizeof grey, cmyk, sizeof cmyk, 1, 1), 0) << t->errorText;
            t->del();
            const std::vector<double> shown = eval_output(e.out);
            // The count is asserted first because the loop below indexes four channels.
            ASSERT_EQ(shown.size(), 4u) << e.out;
            for (int c = 0; c < 4; c++) EXPECT_NEAR(shown[c], cmyk[c], 1e-6) << c;
        }
}

// One message for --bpc with the absolute intent, exit 2; --bpc with
// --no-bpc; a given grid of 0.
TEST_F(V4Programs, RefusedCommandLines) {
    // No case may create this file; it is looked for after each run, so a refusal that still left
    // an output would show.
    const std::string out = dir / "never.icc";
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string absolute = "--bpc does not apply to the absolute colorimetric intent\n";
    const Case cases[] = {
        {"icceval", {"--bpc", "-i", "a", kSrgb, percOnly, "0,0,0"}, 2, absolute},
        {"icclink", {"--bpc", "-i", "a", kSrgb, percOnly, out}, 2, absolute},
        {"iccraster", {"convert", "--bpc", "-i", "a", "--output-profile", percOnly, ppm, dir / "x.tif"}, 2, absolute},
        {"icceval", {"--bpc", "--no-bpc", kSrgb, percOnly, "0,0,0"}, 2, "--bpc and --no-bpc exclude each other\n"},
        {"icclink", {"--bpc", "--no-bpc", kSrgb, percOnly, out}, 2, "--bpc and --no-bpc exclude each other\n"},
        {"icceval", {"--no-bpc", kSrgb, "0,0,0"}, 2, "--no-bpc needs two profiles\n"},
        {"icclink", {"-g", "0", kSrgb, percOnly, out}, 1, "a CLUT grid of 0 points cannot be stored (2 to 255)\n"},
        {"icclink", {"-g", "1", kSrgb, percOnly, out}, 1, "a CLUT grid of 1 points cannot be stored (2 to 255)\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_program(c.program, c.args);
        // The trace reads args[0] and args[1], so each case needs at least two arguments.
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, c.status);
        const std::string want = std::string(c.program) + ": " + c.message;
        // Only the start of stderr is compared, so more text may follow. The newline that ends
        // each message still makes the first line match in full.
        EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// sRGB (version 2) into the version 4 perceptual table: compensated by
// default, as icceval -s says, and not with --no-bpc; a version 2 pair gets
// no step.
TEST_F(V4Programs, MixedVersionsCompensateUnlessTurnedOff) {
    RunResult on = run_program("icceval", {"-s", kSrgb, percOnly, "0.2,0.2,0.2"});
    RunResult off = run_program("icceval", {"-s", "--no-bpc", kSrgb, percOnly, "0.2,0.2,0.2"});
    ASSERT_EQ(on.status, 0) << on.err;
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(on.out.find("Black point compensation: on (a version 4 perceptual table meets a version 2 profile)"),
              std::string::npos)
        << on.out;
    EXPECT_EQ(off.out.find("Black point compensation"), std::string::npos) << off.out;
    const std::vector<double> a = eval_output(on.out), b = eval_output(off.out);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    // A dark grey (L* 21) prints lighter (less K) once L* 0 maps onto the
    // reference black: about L* 23.5.
    EXPECT_LT(a[3], b[3] - 0.01);
    const std::string cmyk = std::string(ICC_SOURCE_DIR) + "/samples/sample_cmyk.icc";
    RunResult v2 = run_program("icceval", {"-s", kSrgb, cmyk, "0.02,0.02,0.02"});
    ASSERT_EQ(v2.status, 0) << v2.err;
    EXPECT_EQ(v2.out.find("Black point compensation"), std::string::npos) << v2.out;
}

// A table that cannot be read gives its own reason in every program.
TEST_F(V4Programs, DamagedTableReasonReachesEveryProgram) {
    std::vector<uint8_t> b = perceptual_only_printer();
    // Both directions are damaged because the runs below differ: with bad as the only profile
    // icceval reads A2B0, while as the destination it is read through B2A0.
    for (const char* tag : {"A2B0", "B2A0"}) {
        const size_t at = tag_offset(b, tag);
        // An absent tag gives 0, and the write below would then land in the header.
        ASSERT_NE(at, 0u);
        b[at + 10] = 1;  // the CLUT's grid points
    }
    const std::string bad = dir / "bad.icc";
    save(bad, b);
    const std::string reason = "icmLut_read: CLUT resolution must be at least 2";
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"icceval", {bad, "0,0,0,0"}},
        {"icceval", {"-i", "r", kSrgb, bad, "0,0,0"}},
        {"icclink", {kSrgb, bad, dir / "l.icc"}},
        {"iccraster", {"convert", "--input-profile", kSrgb, "--output-profile", bad, ppm, dir / "x.tif"}},
        {"iccshow", {"-v", "1", bad}},
    };
    for (const auto& [program, args] : runs) {
        RunResult r = run_program(program, args);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_NE(r.err.find(reason), std::string::npos) << program << ": " << r.err;
    }
}

// Checks the three ways to ask for a colour (all, by name, by index), then a missing name, a
// profile without named colours, and a second profile beside --names, which is a usage error with
// status 2.
TEST_F(V4Programs, NamedColours) {
    const std::string named = dir / "named.icc";
    save(named, named_colour_profile());
    RunResult all = run_program("icceval", {"--names", named});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out.substr(0, 16), "0 Sky -> Lab 70.");
    EXPECT_NE(all.out.find("\n1 Brick -> Lab 45.0"), std::string::npos) << all.out;
    RunResult one = run_program("icceval", {"--name", "Brick", "-p", "xyz", named});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.substr(0, 15), "1 Brick -> XYZ ") << one.out;
    // In 16 bits 0.7 is stored as 45874 or 45875 of 65535 and still prints as 0.7000; in 8 bits
    // the nearest steps, 178 and 179 of 255, would print as 0.6980 or 0.7020.
    EXPECT_NE(one.out.find(", RGB 0.7000"), std::string::npos) << one.out;  // 16-bit device values
    RunResult idx = run_program("icceval", {"--index", "0", named});
    EXPECT_EQ(idx.out.substr(0, 6), "0 Sky ") << idx.out;
    RunResult missing = run_program("icceval", {"--name", "Moss", named});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "icceval: " + named + ": icmNamed_by_name: no colour named 'Moss'\n");
    RunResult notNamed = run_program("icceval", {"--names", kSrgb});
    EXPECT_EQ(notNamed.status, 1);
    EXPECT_EQ(notNamed.err, "icceval: " + kSrgb + ": icmNamed_count: the profile has no named colour tag (ncl2)\n");
    EXPECT_EQ(run_program("icceval", {"--names", named, kSrgb}).status, 2);
}

// icclink's links carry the MD5 ID in a version 2 header: --check verifies
// it, and finds a changed byte. A printer that converts through its
// perceptual table still has its missing tables listed.
TEST_F(V4Programs, CheckVerifiesTheIdOfLinks) {
    RunResult missing = run_program("iccshow", {"-v", "0", "--check", percOnly});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Check: icc_check_legal: deviceClass 'prtr' is missing required tag 'B2A1'"),
              std::string::npos)
        << missing.out;
    const std::string link = dir / "link.icc";
    ASSERT_EQ(run_program("icclink", {"-g", "5", kSrgb, percOnly, link}).status, 0);
    RunResult ok = run_program("iccshow", {"-v", "0", "--check", link});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("Check: profile ID matches\n"), std::string::npos) << ok.out;
    std::vector<uint8_t> b = read_file_bytes(link);
    // Flipping one bit changes the byte whatever it held. The place is near the end, well past the
    // header and tag table, so the link's structure stays readable and the ID is what fails.
    b[b.size() - 3] ^= 0x40;
    save(link, b);
    RunResult bad = run_program("iccshow", {"-v", "0", "--check", link});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Check: profile ID mismatch, computed "), std::string::npos) << bad.out;
}

// A version 4 profile sequence of 'mluc' descriptions reads and dumps.
TEST_F(V4Programs, ProfileSequenceOfMultiLocalizedTextsDumps) {
    icc* p = new_icc();
    p->header->deviceClass = icSigDisplayClass;
    p->header->colorSpace = icSigGrayData;
    p->header->pcs = icSigXYZData;
    p->header->majorVersion = 4;
    p->isV4 = true;
    auto* w = static_cast<icmXYZArray*>(p->add_tag(icm_sig("wtpt"), icm_sig("XYZ ")));
    ASSERT_NE(w, nullptr);
    w->size = 1;
    ASSERT_EQ(w->allocate(), 0);
    w->data[0] = {0.9642, 1.0, 0.8249};
    add_texts(p);
    auto* k = static_cast<icmCurve*>(p->add_tag(icm_sig("kTRC"), icm_sig("curv")));
    ASSERT_NE(k, nullptr);
    // The flag is set before allocate(); with it, data[0] holds the exponent 2.2 rather than a
    // curve point.
    k->flag = CurveFlagGamma;
    ASSERT_EQ(k->allocate(), 0);
    k->data[0] = 2.2;
    auto* ps = static_cast<icmProfileSequenceDesc*>(p->add_tag(icm_sig("pseq"), icm_sig("pseq")));
    ASSERT_NE(ps, nullptr);
    ps->descriptionCount = 1;
    ASSERT_EQ(ps->allocate(), 0);
    const char text[] = "Proof press";
    // The loop goes over the addresses of the two pointers, so that each new object is stored in
    // the description itself.
    for (icmMultiLocalizedUnicode** m : {&ps->descriptions[0].manufacturerMluc, &ps->descriptions[0].modelMluc}) {
        *m = static_cast<icmMultiLocalizedUnicode*>(new_icmMultiLocalizedUnicode(p));
        ASSERT_NE(*m, nullptr);
        (*m)->count = 1;
        (*m)->units = sizeof text - 1;
        // count and units are set by now, and records and data exist only after this call. The
        // record then packs two letters to a number, "en" as 0x656E and "US" as 0x5553, and covers
        // 11 units from 0.
        ASSERT_EQ((*m)->allocate(), 0);
        (*m)->records[0] = {('e' << 8) | 'n', ('U' << 8) | 'S', 0, sizeof text - 1};
        // sizeof text is 12 with the closing zero; the condition i + 1 < 12 copies the 11 letters
        // and leaves the zero out, in step with units.
        for (unsigned int i = 0; i + 1 < sizeof text; i++) (*m)->data[i] = static_cast<unsigned short>(text[i]);
    }
    const std::string path = dir / "pseq.icc";
    save(path, written(p));
    p->del();
    RunResult r = run_program("iccshow", {"-v", "3", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Looked for apart from the status, so that a tag reported as unreadable fails the test even
    // if the program ends with 0.
    EXPECT_EQ(r.out.find("Unable to read"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("en_US: \"Proof press\""), std::string::npos) << r.out;
}

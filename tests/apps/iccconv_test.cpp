// The converter end to end: messages, raster kinds, pixels and progress.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "icc/colour/lookup.h"
#include "icc/core/icc.h"
#include "tests/support/memfile.h"
#include "tests/apps/conv_support.h"
#include "tests/support/run_program.h"
#include "apps/iccconv/conv_run.h"

namespace {

// Makes repeatable test bytes. The first 256 are 0 to 255 in order, so every byte value occurs
// once the length allows it; later ones come from a linear congruential generator whose unsigned
// overflow simply wraps. The seed therefore only matters beyond 256 bytes: ramp(24, 3) is 0 to 23,
// just as with any other seed.
std::vector<unsigned char> ramp(size_t n, unsigned int seed = 1) {
    std::vector<unsigned char> v(n);
    unsigned int x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<unsigned char>(i < 256 ? i : (x >> 16));
    }
    return v;
}

// One lookup of a profile, made through the library for an independent check.
struct Lu {
    // Any step that fails leaves lu null, and the caller must check it before a lookup. The
    // profile is read only if the file opened, and the lookup is requested only if the read
    // returned 0.
    Lu(const std::string& path, int func, int intent) {
        p = new_icc();
        f = new_icmFileStd_open(path.c_str(), "r");
        if (f && p->read(f, 0) == 0) lu = p->get_luobj(func, intent, icSigXYZData, icmLuOrdNorm);
    }
    // Releases in the reverse order of creation: the lookup, then the file, then the profile
    // object that the lookup came from.
    ~Lu() {
        if (lu) lu->del();
        if (f) f->del();
        p->del();
    }
    icc* p;
    icmFile* f = nullptr;
    icmLookup* lu = nullptr;
};

// The output pixels computed through the library with the converter's rounding rule.
std::vector<unsigned char> expected_pixels(const std::string& inProf, const std::string& outProf, int intent1,
                                           int intent2, const std::vector<unsigned char>& in, int inBpp, int inCh,
                                           int outBpp, int outCh, std::string* markers) {
    Lu a(inProf, icmFwd, intent1), b(outProf, icmBwd, intent2);
    // A fatal assertion cannot be used in a function that returns a value, so failures are
    // recorded here and the empty result below ends the work.
    EXPECT_NE(a.lu, nullptr);
    EXPECT_NE(b.lu, nullptr);
    std::vector<unsigned char> out;
    if (!a.lu || !b.lu) return out;
    for (size_t i = 0; i + inBpp <= in.size(); i += inBpp) {
        double dev[15] = {}, pcs[15] = {}, res[15] = {};
        for (int k = 0; k < inCh; k++) dev[k] = in[i + k] / 255.0;
        // A return of 1 is accepted as well as 0, because the lookup reports clipping that way;
        // larger values are errors.
        EXPECT_LE(a.lu->lookup(pcs, dev), 1);
        EXPECT_LE(b.lu->lookup(res, pcs), 1);
        for (int n = 0; n < outCh; n++) {
            double d = res[n] * 255.0 + 0.5;
            // The cast drops the fraction toward zero, so a d of -0.9 gives 0 and 255.9 gives 255,
            // both without a marker. Only -1 and below or 256 and above count as clipped. One
            // marker is added for each clipped channel, in pixel and channel order, which the
            // caller compares with the printed text.
            int v = static_cast<int>(d);
            if (v < 0) { out.push_back(0); *markers += "<"; }
            else if (v > 255) { out.push_back(255); *markers += ">"; }
            else out.push_back(static_cast<unsigned char>(v));
        }
        // Bytes beyond the colour channels are copied from the input pixel. From bitmap32 to
        // bitmap32 this carries over the fourth byte; for a cmyk output all four bytes are
        // channels and the loop does nothing.
        for (int k = outCh; k < outBpp; k++) out.push_back(in[i + k]);
    }
    return out;
}

// Checks that the file starts with the header and returns the rest. On a mismatch only the first
// 40 bytes are shown, as the pixels are binary. A file shorter than the header gives an empty
// string, so the pixel comparison fails without an out-of-range access.
std::string pixels_of(const std::string& file, const std::string& header) {
    std::string all = read_text(file);
    EXPECT_EQ(all.compare(0, header.size(), header), 0) << all.substr(0, 40);
    return all.size() >= header.size() ? all.substr(header.size()) : "";
}

}  // namespace

// Five arguments are one too few. The usage text must be the entire output, without the echo of
// the command line that the other runs begin with.
TEST(Iccconv, UsageWithFewerThanSixArguments) {
    EXPECT_EQ(run_iccconv({"a", "b", "c", "d", "e"}),
              "Usage:\n\niccconv in.bitmap in.icc out.bitmap out.icc intent1 intent2\n\n");
}

TEST(Iccconv, StoreRuleRoundsTowardZeroAndClips) {
    // d is x * 255 + 0.5, the value that is truncated toward zero.
    struct Case { double d; int value; char marker; };
    const Case cases[] = {
        {256.1, 255, '>'}, {255.9, 255, 0}, {-0.9, 0, 0}, {-1.01, 0, '<'},
        {128.4, 128, 0},   {0.4, 0, 0},     {1e300, 255, '>'}, {-1e300, 0, '<'},
    };
    for (const Case& c : cases) {
        unsigned char b = 77;
        // Undoes the scaling in advance, so that the function arrives at d again. With d = 128.4
        // it gets 127.9 / 255, which becomes 127.9 + 0.5 = 128.4 and is stored as 128. The byte
        // starts at 77, which no case expects, so a store that does not happen is noticed.
        char m = store_device_value((c.d - 0.5) / 255.0, &b);
        EXPECT_EQ(b, c.value) << c.d;
        EXPECT_EQ(m, c.marker) << c.d;
    }
    unsigned char b = 77;
    // Not-a-number compares false with both limits, so it needs its own check: it must be stored
    // as 0 and give no marker.
    EXPECT_EQ(store_device_value(std::nan(""), &b), 0);
    EXPECT_EQ(b, 0);
}

TEST(Iccconv, InputFailures) {
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        TempFile out("", ".out");
        // The TempFile constructor has already created the file. It is removed here so that a file
        // found after the run can only have come from the converter.
        std::remove(out.path.c_str());
        TempFile shortRaster("bitma");
        TempFile badMagic("P6 1 1 255\nxyz");
        const std::string& rgb = set.rgb;
        struct Case { const char* what; std::string raster; std::string tail; };
        const Case cases[] = {
            {"missing raster", "/nonexistent/in.bitmap", "couldnt open /nonexistent/in.bitmap\n"},
            {"short raster", shortRaster.path, ""},
            {"bad magic", badMagic.path, "unrecognized file format\n"},
        };
        for (const Case& c : cases) {
            std::string got = run_iccconv({c.raster, rgb, out.path, rgb, "r", "r"});
            // The converter first echoes its command line, with a blank before the newline.
            // Comparing the full text also shows that these failures stop the run before it prints
            // the raster's size.
            std::string head = "iccconv " + c.raster + " " + rgb + " " + out.path + " " + rgb + " r r \n";
            EXPECT_EQ(got, head + c.tail) << c.what;
            EXPECT_FALSE(file_exists(out.path)) << c.what;
        }
    }
}

TEST(Iccconv, SessionFailuresCreateNoOutput) {
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        TempFile in(raster("bitmap", 1, 1, {1, 2, 3}));
        TempFile out("", ".out");
        std::remove(out.path.c_str());
        TempFile damaged(std::string(200, 'x'));
        const std::string& rgb = set.rgb;
        struct Case { const char* what; std::string inProf, outProf, i1, i2; std::string after; };
        // The expected text shows how far each run got. A bad input intent fails right after the
        // raster size, while a bad output intent fails only after "RGB -> " and the output size.
        // The rv value separates a profile that could not be opened, 0, from one that was opened
        // but refused, 1.
        std::vector<Case> cases = {
            {"unknown intent", rgb, rgb, "x", "r", "input bitmap = 1 x 1\nerror\nerror\n"},
            {"unknown output intent", rgb, rgb, "r", "q",
             "input bitmap = 1 x 1\nRGB -> \noutput bitmap = 1 x 1\nerror\nerror\n"},
            {"missing profile", "/nonexistent.icc", rgb, "r", "r",
             "input bitmap = 1 x 1\ncouldnt open /nonexistent.icc\nERROR! rv==0\nerror\n"},
            {"damaged profile", damaged.path, rgb, "r", "r", "input bitmap = 1 x 1\nERROR! rv==1\nerror\n"},
            {"empty intent", rgb, rgb, "", "r", "input bitmap = 1 x 1\nerror\nerror\n"},
        };
        // The version 4 path may be empty when the corpus has no such profile, and then the case
        // is left out.
        if (!set.v4.empty()) cases.push_back({"version 4", set.v4, rgb, "r", "r", "input bitmap = 1 x 1\nERROR! rv==1\nerror\n"});
        for (const Case& c : cases) {
            std::string got = run_iccconv({in.path, c.inProf, out.path, c.outProf, c.i1, c.i2});
            std::string head = "iccconv " + in.path + " " + c.inProf + " " + out.path + " " + c.outProf + " " + c.i1 + " " +
                               c.i2 + " \n";
            EXPECT_EQ(got, head + c.after) << c.what;
            // Holds even for a bad output intent, where the output size was already printed: the
            // output file must not be created before both profiles are accepted.
            EXPECT_FALSE(file_exists(out.path)) << c.what;
        }
    }
}

TEST(Iccconv, KindMismatchesAndUnwritableOutput) {
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        TempFile rgb(raster("bitmap", 1, 1, {1, 2, 3}));
        TempFile cmyk(raster("cmyk", 1, 1, {1, 2, 3, 4}));
        TempFile out("", ".out");
        const std::string &rp = set.rgb, &cm = set.cmyk;
        struct Case { const char* what; std::string in, inProf, outPath, outProf; std::string tail; };
        // The first two cases pair a raster with an input profile of the other colour space. In
        // the third everything matches, and only the output's directory is absent.
        const Case cases[] = {
            {"CMYK profile, RGB raster", rgb.path, cm, out.path, rp, "ERROR: CMYK input ICC file, non CMYK input file\n"},
            {"RGB profile, cmyk raster", cmyk.path, rp, out.path, rp, "ERROR: RGB input ICC file, non RGB input file\n"},
            {"unwritable output", rgb.path, rp, "/nonexistent/dir/out", rp, "couldnt open /nonexistent/dir/out\n"},
        };
        for (const Case& c : cases) {
            std::string got = run_iccconv({c.in, c.inProf, c.outPath, c.outProf, "r", "r"});
            // Without this fatal check a short output would make the subtraction below wrap
            // around, and substr would throw instead of reporting the text.
            ASSERT_GE(got.size(), c.tail.size()) << c.what;
            EXPECT_EQ(got.substr(got.size() - c.tail.size()), c.tail) << c.what << "\n" << got;
            EXPECT_EQ(got.find("( "), std::string::npos) << c.what;  // stops before the test conversions
        }
    }
}

TEST(Iccconv, RowsProgressAndShortData) {
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        const std::string& rgb = set.rgb;
        // All cases write to this one path. As "height 0" follows longer outputs and expects the
        // header alone, it also shows that old contents are cut off.
        TempFile out("", ".out");
        struct Case { const char* what; unsigned int w, h; size_t bytes; const char* tail; const char* lacks; };
        // A notice appears once a further row follows ten finished ones: 11 rows print "10 rows
        // processed", exactly 10 rows print none, and 25 rows print two. The tail ")\n" is the end
        // of the last test conversion, so nothing may follow it. In "short rows" a row takes 12
        // bytes and 35 are given, so the third row is one byte short. Width 0 with rows is a read
        // error, but with height 0 no row is read and even the largest width passes.
        const Case cases[] = {
            {"25 rows", 2, 25, 2 * 25 * 3, "10 rows processed\n20 rows processed\n", "read error"},
            {"11 rows", 1, 11, 33, ")\n10 rows processed\n", "20 rows"},
            {"10 rows", 1, 10, 30, ")\n", "rows processed"},
            {"height 0", 5, 0, 0, ")\n", "rows processed"},
            {"short rows", 4, 3, 4 * 3 * 3 - 1, "read error\n", "rows processed"},
            {"zero width", 0, 3, 0, "read error\n", "rows processed"},
            // A header that claims a width no memory holds, over a few bytes.
            {"absurd width", 4000000000u, 2, 10, "read error\n", "rows processed"},
            {"absurd width, no rows", 4294967295u, 0, 0, ")\n", "read error"},
        };
        for (const Case& c : cases) {
            TempFile in(raster("bitmap", c.w, c.h, ramp(c.bytes)));
            std::string got = run_iccconv({in.path, rgb, out.path, rgb, "r", "r"});
            std::string tail = c.tail;
            ASSERT_GE(got.size(), tail.size()) << c.what;
            EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << c.what << "\n" << got;
            // The second half of each check: text that must not appear anywhere, such as a
            // progress notice in a run that fails within its first rows.
            EXPECT_EQ(got.find(c.lacks), std::string::npos) << c.what;
            std::string header = "bitmap " + std::to_string(c.w) + " " + std::to_string(c.h) + " ";
            std::string file = read_text(out.path);
            if (std::string(c.what) == "height 0") {
                EXPECT_EQ(file, header);
            }
            if (std::string(c.what) == "25 rows") {
                EXPECT_EQ(file.size(), header.size() + 2 * 25 * 3);
            }
        }
    }
}

TEST(Iccconv, EveryRasterCombination) {
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        const std::string &rgb = set.rgb, &rgb2 = set.rgb2, &cm = set.cmyk;
        struct Case {
            const char* what;
            const char* inKind;
            std::string inProf, outProf;
            int inBpp, inCh;
            const char* outKind;
            int outBpp, outCh;
            const char* spaces;
        };
        // The output kind follows from the output profile and the input kind. A CMYK profile gives
        // cmyk; an RGB profile gives bitmap32 for a bitmap32 input and bitmap for the others.
        const Case cases[] = {
            {"bitmap RGB to RGB", "bitmap", rgb, rgb2, 3, 3, "bitmap", 3, 3, "RGB -> \n", },
            {"bitmap RGB to CMYK", "bitmap", rgb, cm, 3, 3, "cmyk", 4, 4, "RGB -> \n"},
            {"bitmap32 RGB to RGB", "bitmap32", rgb2, rgb, 4, 3, "bitmap32", 4, 3, "RGB -> \n"},
            {"bitmap32 RGB to CMYK", "bitmap32", rgb, cm, 4, 3, "cmyk", 4, 4, "RGB -> \n"},
            {"cmyk to RGB", "cmyk", cm, rgb, 4, 4, "bitmap", 3, 3, "CMYK -> \n"},
            {"cmyk to CMYK", "cmyk", cm, cm, 4, 4, "cmyk", 4, 4, "CMYK -> \n"},
        };
        // Twelve rows are just enough for one progress notice, and 192 pixels give at least 576
        // bytes, so ramp goes past its ordered part into mixed values.
        const unsigned int w = 16, h = 12;
        for (const Case& c : cases) {
            std::vector<unsigned char> px = ramp(static_cast<size_t>(w) * h * c.inBpp, 7);
            TempFile in(raster(c.inKind, w, h, px));
            TempFile out("", ".out");
            std::string got = run_iccconv({in.path, c.inProf, out.path, c.outProf, "p", "r"});
            std::string markers;
            // The intents 0 and 1 are the numbers for the letters "p" and "r" given to the
            // converter, perceptual and relative colorimetric. They must be changed together.
            std::vector<unsigned char> want =
                expected_pixels(c.inProf, c.outProf, 0, 1, px, c.inBpp, c.inCh, c.outBpp, c.outCh, &markers);
            std::string header = std::string(c.outKind) + " 16 12 ";
            std::string pix = pixels_of(out.path, header);
            // Compared as whole strings, so missing or surplus pixel bytes fail as well as wrong
            // ones.
            EXPECT_EQ(pix, std::string(want.begin(), want.end())) << c.what;
            EXPECT_NE(got.find(std::string("input bitmap = 16 x 12\n") + c.spaces + "output bitmap = 16 x 12\n"),
                      std::string::npos)
                << c.what << "\n" << got;
            const char* outSpaces = c.outCh == 4 ? " -> CMYK\n" : " -> RGB\n";
            EXPECT_NE(got.find(outSpaces), std::string::npos) << c.what;
            EXPECT_NE(got.find("10 rows processed\n"), std::string::npos) << c.what;
            // Eight test conversions.
            size_t tests = 0;
            // Every test conversion prints its input and result as two bracketed groups, so
            // counting the text between them counts the conversions.
            for (size_t at = got.find(") -> ("); at != std::string::npos; at = got.find(") -> (", at + 1)) tests++;
            EXPECT_EQ(tests, 8u) << c.what;
            std::string firstTest = c.inCh == 4 ? "( 255, 255, 255, 0 ) -> " : "( 255, 255, 255 ) -> ";
            EXPECT_NE(got.find(firstTest), std::string::npos) << c.what;
            // The markers printed are exactly those of the independent computation, in order.
            std::string printed;
            size_t start = got.find("output bitmap");
            // Starts after the last test conversion, because the arrows in the earlier lines
            // contain '>' and would be taken for clipping markers. The progress notices that
            // follow contain neither sign, so they may stand between the markers.
            for (size_t i = got.find(")\n", got.rfind(") -> (")); i < got.size(); i++)
                if (got[i] == '<' || got[i] == '>') printed += got[i];
            (void)start;
            EXPECT_EQ(printed, markers) << c.what;
        }
    }
}

TEST(Iccconv, AbsoluteIntentLettersAndWholeWords) {
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        const std::string &rgb = set.rgb, &cm = set.cmyk;
        std::vector<unsigned char> px = ramp(8 * 3, 3);
        TempFile in(raster("bitmap", 8, 1, px));
        struct Case { const char* i1; const char* i2; int n1, n2; };
        // Capital letters select the absolute forms, 97 and 98, where the small "p" and "s" mean 0
        // and 2. Whole words must act like their single letters: "perceptual" gives 0 and
        // "relative" gives 1.
        const Case cases[] = {{"P", "S", 97, 98}, {"perceptual", "relative", 0, 1}, {"a", "s", 3, 2}};
        for (const Case& c : cases) {
            TempFile out("", ".out");
            std::string got = run_iccconv({in.path, rgb, out.path, cm, c.i1, c.i2});
            EXPECT_EQ(got.find("error"), std::string::npos) << got;
            std::string markers;
            // The intents show only in the pixels, so comparing with the library's result for
            // these numbers is what proves that each word was understood.
            std::vector<unsigned char> want = expected_pixels(rgb, cm, c.n1, c.n2, px, 3, 3, 4, 4, &markers);
            EXPECT_EQ(pixels_of(out.path, "cmyk 8 1 "), std::string(want.begin(), want.end())) << c.i1;
        }
    }
}

// Runs the built program through the shell and expects the same text as the in-process call, which
// ties the other tests to the real executable. It needs ICC_BIN_DIR and is skipped without it.
TEST(Iccconv, TheProgramItself) {
    const char* bin = std::getenv("ICC_BIN_DIR");
    if (bin == nullptr) GTEST_SKIP() << "ICC_BIN_DIR not set";
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        const std::string& rgb = set.rgb;
        TempFile in(raster("bitmap", 3, 2, ramp(18)));
        TempFile out("", ".out");
        std::string cmd = std::string(bin) + "/iccconv " + in.path + " " + rgb + " " + out.path + " " + rgb + " r r";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string text;
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        int status = pclose(p);
        EXPECT_EQ(status, 0);
        // The two outputs differ only in the program name in the echoed command line. The first 7
        // characters, "iccconv", are replaced by the full path that the shell was given.
        EXPECT_EQ(text, run_iccconv({in.path, rgb, out.path, rgb, "r", "r"}).replace(0, 7, std::string(bin) + "/iccconv"));
        EXPECT_EQ(read_text(out.path).substr(0, 11), "bitmap 3 2 ");
    }
}

// An output that is the input raster or one of the profiles, by the same
// path, another spelling, a symbolic link or a hard link, is refused before
// it is opened: every input stays byte for byte as it was.
TEST(Iccconv, RefusesToWriteOverItsInputs) {
    TempDir d;
    const std::string src = std::string(ICC_SOURCE_DIR) + "/samples/";
    // The trailing underscore keeps the variable from hiding the function raster, which is called
    // on the next line.
    const std::string raster_ = d / "in.bitmap", inProf = d / "in.icc", outProf = d / "out.icc";
    spit(raster_, raster("bitmap", 4, 3, ramp(36)));
    spit(inProf, read_text(src + "sample_srgb.icc"));
    spit(outProf, read_text(src + "sample_cmyk.icc"));
    // Kept in the order raster, input profile, output profile; the comparisons below use the same
    // indexes.
    const std::string before[3] = {read_text(raster_), read_text(inProf), read_text(outProf)};
    struct Target { std::string path; const char* message; };
    const Target targets[] = {
        {raster_, "output is the same file as the input\n"},
        {inProf, "output is the same file as the input profile\n"},
        {outProf, "output is the same file as the output profile\n"},
    };
    for (const Target& t : targets) {
        const std::string sym = d / "symlink", hard = d / "hardlink";
        ASSERT_EQ(symlink(t.path.c_str(), sym.c_str()), 0);
        // A hard link is a second name for the same file and resolves to no other path, so
        // comparing path names, even resolved ones, cannot detect this case.
        ASSERT_EQ(link(t.path.c_str(), hard.c_str()), 0);
        // The second spelling puts "/./" after the directory: the + 1 skips the slash, so
        // "dir/in.icc" becomes "dir/./in.icc".
        for (const std::string& output : {t.path, d.path() + "/./" + t.path.substr(d.path().size() + 1), sym, hard}) {
            std::string got = run_iccconv({raster_, inProf, output, outProf, "p", "p"});
            // The refusal comes after both profiles were read, as " -> CMYK" is printed before it,
            // and the message names the input that would be overwritten.
            EXPECT_TRUE(got.ends_with("output bitmap = 4 x 3\n -> CMYK\n" + std::string(t.message))) << output << "\n" << got;
            // All three inputs are compared after every run, not only the one aimed at.
            EXPECT_EQ(read_text(raster_), before[0]) << output;
            EXPECT_EQ(read_text(inProf), before[1]) << output;
            EXPECT_EQ(read_text(outProf), before[2]) << output;
        }
        // Both names must be free again, since creating a link fails when the name exists. The
        // next target reuses them, and so does the last case below.
        std::remove(sym.c_str());
        std::remove(hard.c_str());
    }
    // A link to some other file is no clash: the conversion runs.
    spit(d / "other", "x");
    ASSERT_EQ(symlink((d / "other").c_str(), (d / "symlink").c_str()), 0);
    std::string got = run_iccconv({raster_, inProf, d / "symlink", outProf, "p", "p"});
    EXPECT_EQ(got.find("same file"), std::string::npos) << got;
    // The output went through the link: the file it points to now starts with the 9-character
    // header in place of "x".
    EXPECT_EQ(read_text(d / "other").substr(0, 9), "cmyk 4 3 ");
}

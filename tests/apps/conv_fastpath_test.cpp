// The fast row loop against the straightforward one: the same output raster
// and the same printed text, byte for byte, for many rasters, profile pairs,
// intents, thread counts and chunk sizes, and on the failure paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "tests/colour/lut_fixture.h"
#include "tests/apps/conv_support.h"
#include "tests/transform/engine_support.h"
#include "apps/iccconv/conv_run.h"

namespace {

// Runs the converter in-process through iccconv_run_with, once with the reference loop and once
// per fast setting, and compares what comes out. test_pixels builds the input pixels, run_with
// performs one conversion and captures its text and output file, and expect_same does the
// comparing. It hands back the reference result, so that each test can also check that the run did
// what the case is about: two loops that fail alike would otherwise pass. HandMade adds Lut
// profiles that are written when the test starts.
const std::string gs = engine_test::kCorpus;
const std::string colord = "/usr/share/color/icc/colord/";
const std::string samples = engine_test::kSamples;

// The engine's settings worth comparing: the defaults, one thread, many
// threads over tiny chunks, with and without the pixel cache.
std::vector<std::pair<const char*, ConvertOptions>> fast_settings() {
    // Each push_back copies o, so later changes to o leave the stored entries alone. A setting
    // that is not reset carries over to the next entry.
    std::vector<std::pair<const char*, ConvertOptions>> v;
    ConvertOptions o;
    v.push_back({"default", o});
    o.threads = 1;
    v.push_back({"one thread", o});
    o = ConvertOptions();
    o.threads = 5;
    o.chunkRows = 1;
    v.push_back({"5 threads, 1-row chunks", o});
    o.threads = 3;
    o.chunkRows = 4;
    o.pixelCache = false;
    v.push_back({"3 threads, 4-row chunks, no cache", o});
    o = ConvertOptions();
    o.threads = 2;
    o.chunkRows = 7;
    v.push_back({"2 threads, 7-row chunks", o});
    // chunkRows is still 7 from the entry above, so this is one thread without the cache over
    // 7-row chunks.
    o.threads = 1;
    o.pixelCache = false;
    v.push_back({"one thread, no cache", o});
    return v;
}

// exists tells a missing output file from an empty one, since raster is empty in both cases. For
// an output path outside /tmp/ it is false and raster stays empty, which leaves the text as the
// thing compared.
struct RunResult {
    std::string text;
    std::string raster;
    bool exists;
};

// args holds the command line without the program name: input raster, input profile, output
// raster, output profile, two intents. The output path is therefore args[2], though it is argv[3]
// for the converter.
RunResult run_with(const std::vector<std::string>& args, const ConvertOptions& options) {
    std::vector<std::string> all = {"iccconv"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must not grow or be changed after this loop. The
    // closing null pointer is not counted in argc.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A fresh output file per run; never a device such as /dev/full.
    const bool temp = args[2].rfind("/tmp/", 0) == 0;
    if (temp) std::remove(args[2].c_str());
    CapturedOutput cap;
    iccconv_run_with(static_cast<int>(all.size()), argv.data(), cap.fp, options);
    RunResult r;
    r.text = cap.text();
    r.exists = temp && file_exists(args[2]);
    r.raster = r.exists ? read_text(args[2]) : "";
    return r;
}

// Runs the reference loop and every fast setting; returns the reference's
// result after checking that each fast run gives the same.
RunResult expect_same(const std::vector<std::string>& args, const std::string& what) {
    // The reference run comes first, and each fast run writes to the same path afterwards. That
    // works because run_with reads the raster into memory and deletes the old file before the next
    // run.
    ConvertOptions ref;
    ref.reference = true;
    RunResult want = run_with(args, ref);
    for (const auto& [name, options] : fast_settings()) {
        RunResult got = run_with(args, options);
        EXPECT_EQ(got.exists, want.exists) << what << " / " << name;
        // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both binary rasters on
        // a mismatch.
        EXPECT_TRUE(got.raster == want.raster) << what << " / " << name << ": rasters differ";
        EXPECT_EQ(got.text, want.text) << what << " / " << name;
    }
    return want;
}

// Values past channels are dropped, so callers can pass four for an RGB pixel too. channels may be
// at most 4, the size of v.
void put_pixel(std::vector<unsigned char>& px, int channels, int a, int b, int c, int d = 0) {
    const int v[4] = {a, b, c, d};
    for (int k = 0; k < channels; k++) px.push_back(static_cast<unsigned char>(v[k]));
}

// Pixels of every kind that matters, channels values per pixel: every value
// of each channel alone and of all together, the eight primaries, a
// gradient, repeated runs (for the cache and the last-pixel reuse) and
// noise. Padded with noise to whole rows of width w.
std::vector<unsigned char> test_pixels(int channels, int bpp, unsigned int w, unsigned int* h) {
    std::vector<unsigned char> px;
    for (int v = 0; v < 256; v++) {
        for (int c = 0; c < channels; c++) put_pixel(px, channels, c == 0 ? v : 0, c == 1 ? v : 0, c == 2 ? v : 0, c == 3 ? v : 0);
        put_pixel(px, channels, v, v, v, v);
        // 37 and 11 are odd, so these products modulo 256 also pass through all 256 values, in
        // scrambled order: v = 7 gives 259 % 256 = 3.
        put_pixel(px, channels, v, 255 - v, (v * 37) % 256, (v * 11) % 256);
    }
    const int prim[8][3] = {{255, 255, 255}, {0, 0, 0},     {0, 0, 255},   {0, 255, 0},
                            {255, 0, 0},     {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    // Each colour comes as a run of five equal pixels. The fourth channel is 0, 127 and 254 in the
    // three rounds; with three channels it is dropped, and the same eight colours simply return
    // after the others.
    for (int rep = 0; rep < 3; rep++)
        for (const auto& p : prim)
            for (int k = 0; k < 5; k++) put_pixel(px, channels, p[0], p[1], p[2], rep * 127);
    // The first channel moves every second pixel and the others at their own pace, so neighbours
    // differ by small steps.
    for (int i = 0; i < 512; i++) put_pixel(px, channels, i / 2, (i * 3) / 8, 255 - i / 2, i / 4);
    // A fixed seed and unsigned wraparound give the same noise on every run, so a failure can be
    // repeated.
    unsigned int x = 7;
    size_t pixels = px.size() / channels;
    // Leaves room for at least 400 noise pixels and rounds up to whole rows. With three channels
    // there are 1912 pixels so far; at w = 61, 2312 round up to 38 rows, which the next line
    // raises to 41. With four channels there are 2168, which make 43 rows.
    size_t total = ((pixels + 400 + w - 1) / w) * w;
    if (total < size_t(w) * 41) total = size_t(w) * 41;  // progress lines, several chunks
    while (px.size() / channels < total) {
        x = x * 1103515245u + 12345u;
        put_pixel(px, channels, (x >> 8) & 255, (x >> 16) & 255, (x >> 24) & 255, (x >> 4) & 255);
    }
    *h = static_cast<unsigned int>(total / w);
    // Returns here for bitmap (3 and 3) and cmyk (4 and 4). Only bitmap32, three channels in four
    // bytes, goes on.
    if (bpp == channels) return px;
    // A fourth byte of its own per pixel, to be passed through or dropped.
    std::vector<unsigned char> wide;
    for (size_t i = 0; i < px.size(); i += channels) {
        wide.insert(wide.end(), px.begin() + i, px.begin() + i + channels);
        // i advances by 3, so the extra byte changes by 39 modulo 256 from pixel to pixel. A byte
        // taken from the neighbouring pixel would show up in the comparison.
        wide.push_back(static_cast<unsigned char>(i * 13));
    }
    return wide;
}

// A matrix/TRC profile and an RGB Lut profile (table input curves, simplex
// CLUT, XYZ or Lab PCS) written to files, for the Lut input and output paths
// with RGB devices.
struct HandMade {
    TempFile lutXyz{"", ".icc"};
    TempFile lutLab{"", ".icc"};
    bool ok = true;

    HandMade() {
        // The 8-bit type goes with Lab only, as the ICC format defines no 8-bit encoding for XYZ.
        // If the first file fails, the second is not attempted and ok is false.
        ok = write(lutXyz.path, icSigXYZData, "mft2") && write(lutLab.path, icSigLabData, "mft1");
    }

    // Builds one RGB display profile with a forward and a backward table and saves it. A false
    // return ends up in ok, which the test asserts before it uses either path.
    static bool write(const std::string& path, unsigned int pcs, const char* type) {
        lutfix::Prof pr("mntr", icSigRgbData, pcs);
        pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
        auto* desc = static_cast<icmTextDescription*>(pr.p->add_tag(lutfix::sig("desc"), lutfix::sig("desc")));
        auto* cprt = static_cast<icmText*>(pr.p->add_tag(lutfix::sig("cprt"), lutfix::sig("text")));
        if (desc == nullptr || cprt == nullptr) return false;
        // The count of 5 includes the terminating zero of the four-letter text. It has to be set
        // before allocate, and the text copied after it.
        desc->asciiCount = 5;
        cprt->size = 5;
        if (desc->allocate() != 0 || cprt->allocate() != 0) return false;
        std::memcpy(desc->asciiText, "test", 5);
        std::memcpy(cprt->data, "none", 5);
        // An S-shaped curve from 0 to 0.95 that stays within 0..1 for such input: 0.5 gives 0.45 +
        // 0.025 = 0.475. Both tables use it on their device side, as input curve going forward and
        // as output curve going back.
        auto curve = [](double x) { return x * x * (3.0 - 2.0 * x) * 0.9 + 0.05 * x; };
        auto to_pcs = [pcs](const double* g, double* out) {
            lutfix::device_to_xyz(g, out);
            if (pcs == icSigLabData) {
                const double wp[3] = {0.9642, 1.0, 0.8249};
                // Converts in place, with out as both source and result, relative to the same
                // white that the wtpt tag carries.
                icmMath_xyz_to_lab(wp, out, out);
            }
        };
        lutfix::LutSpec fwd;
        fwd.tag = "A2B0";
        fwd.type = type;
        fwd.out_space = pcs;
        fwd.clutPoints = 9;
        fwd.inputEntries = 64;
        fwd.outputEntries = 16;
        fwd.input_curve = curve;
        fwd.clut = to_pcs;
        lutfix::LutSpec bwd;
        bwd.tag = "B2A0";
        bwd.type = type;
        bwd.in_space = pcs;
        bwd.out_space = icSigRgbData;
        bwd.clutPoints = 7;
        bwd.inputEntries = 32;
        bwd.outputEntries = 32;
        bwd.output_curve = curve;
        // A crude inverse, clipped to the device range.
        bwd.clut = [](const double* g, double* out) {
            // Colour accuracy does not matter here, as both loops read the same table. The clamp
            // keeps the entries in 0..1: g[0] = 0.1 with g[1] = 1.0 gives -0.07, stored as 0.
            out[0] = std::clamp(1.3 * g[0] - 0.2 * g[1], 0.0, 1.0);
            out[1] = std::clamp(1.1 * g[1] - 0.15 * g[2], 0.0, 1.0);
            out[2] = std::clamp(1.2 * g[2] - 0.1 * g[0], 0.0, 1.0);
        };
        if (pr.add_lut(fwd) == nullptr || pr.add_lut(bwd) == nullptr) return false;
        icmFile* f = new_icmFileStd_open(path.c_str(), "w");
        if (f == nullptr) return false;
        int rv = pr.p->write(f, 0);
        // The file is closed whether or not the write succeeded, and before the result is checked.
        f->del();
        EXPECT_EQ(rv, 0) << pr.p->errorText;
        return rv == 0;
    }
};

}  // namespace

TEST(FastPath, SameOutputForProfilePairsAndRasterKinds) {
    HandMade made;
    ASSERT_TRUE(made.ok);
    const std::string data = engine_test::kData;
    const std::string table = data + "table_rgb.icc", lutRgb = data + "lut_lab_rgb.icc", lutCmyk = data + "lut_cmyk.icc";
    // i1 and i2 are the two intent arguments, in command-line order. clips marks pairs whose
    // printed text must contain a < or > mark; for the others nothing is asserted about such
    // marks.
    struct Pair {
        const char* what;
        std::string in, out;
        const char* i1;
        const char* i2;
        bool clips = false;
    };
    // The library-made profiles always (table_rgb's primaries are wider
    // than the sample sRGB's), the corpus's when it is installed.
    std::vector<Pair> pairs = {
        {"table curves to matrix, wide to small", table, samples + "sample_srgb.icc", "p", "r", true},
        {"table curves to Lut (Lab PCS)", table, lutCmyk, "r", "p"},
        {"Lut (Lab PCS) to table curves", lutCmyk, table, "p", "r"},
        {"CMYK Lut to CMYK Lut, absolute saturation", lutCmyk, lutCmyk, "S", "a"},
        {"8-bit RGB Lut (Lab PCS) to table curves", lutRgb, table, "P", "r"},
        {"table curves to 8-bit RGB Lut (Lab PCS)", table, lutRgb, "r", "p"},
        {"8-bit RGB Lut to CMYK Lut, absolute", lutRgb, lutCmyk, "s", "a"},
        {"RGB Lut (XYZ PCS) to table curves", made.lutXyz.path, table, "p", "r"},
        {"table curves to hand-made RGB Lut (Lab PCS)", table, made.lutLab.path, "r", "p"},
        {"sample RGB to sample CMYK", samples + "sample_srgb.icc", samples + "sample_cmyk.icc", "r", "r"},
        {"sample CMYK to sample RGB", samples + "sample_cmyk.icc", samples + "sample_srgb.icc", "p", "p"},
    };
    // The corpus only adds pairs. Without it the test still runs on the list above, and the
    // message makes the smaller coverage visible in the log.
    if (engine_test::have_corpus()) {
        const std::string srgb = gs + "srgb.icc", cmyk = gs + "default_cmyk.icc";
        const Pair corpus[] = {
            {"matrix to matrix", srgb, gs + "a98.icc", "r", "r"},
            {"matrix to matrix, wide to small", gs + "rommrgb.icc", srgb, "p", "r", true},
            {"matrix to matrix, absolute", gs + "a98.icc", gs + "esrgb.icc", "a", "a"},
            {"matrix to Lut (Lab PCS)", srgb, cmyk, "r", "p"},
            {"Lut (Lab PCS) to matrix", cmyk, srgb, "p", "r"},
            {"Lut to Lut, absolute saturation", cmyk, cmyk, "S", "a"},
            {"RGB Lut (XYZ PCS) to matrix", made.lutXyz.path, srgb, "p", "r"},
            {"matrix to RGB Lut (Lab PCS)", gs + "rommrgb.icc", made.lutLab.path, "r", "p"},
            {"RGB Lut to CMYK Lut", made.lutLab.path, cmyk, "P", "s"},
        };
        pairs.insert(pairs.end(), std::begin(corpus), std::end(corpus));
    } else {
        std::printf("profile corpus not installed (libgs-common): its pairs are left out\n");
    }
    TempFile out("", ".out");
    for (const Pair& p : pairs) {
        const bool cmykIn = is_cmyk_profile(p.in), cmykOut = is_cmyk_profile(p.out);
        // A CMYK input profile is fed only cmyk rasters, because the converter rejects a raster
        // that does not suit the profile. An RGB profile is tried with both the packed and the
        // four-byte layout.
        std::vector<std::string> kinds = cmykIn ? std::vector<std::string>{"cmyk"}
                                                : std::vector<std::string>{"bitmap", "bitmap32"};
        for (const std::string& kind : kinds) {
            int channels = kind == "cmyk" ? 4 : 3, bpp = kind == "bitmap" ? 3 : 4;
            for (unsigned int w : {61u, 256u}) {
                unsigned int h = 0;
                std::vector<unsigned char> px = test_pixels(channels, bpp, w, &h);
                TempFile in(raster(kind, w, h, px));
                std::string what = std::string(p.what) + ", " + kind + " " + std::to_string(w) + "x" + std::to_string(h);
                // For both 41 and 43 rows, (h - 1) / 10 * 10 is 40, so the reference text must
                // contain "40 rows processed".
                RunResult ref = expect_same({in.path, p.in, out.path, p.out, p.i1, p.i2}, what);
                // The comparison means something only if the run converted every row.
                EXPECT_NE(ref.text.find(std::to_string((h - 1) / 10 * 10) + " rows processed\n"), std::string::npos)
                    << what << "\n" << ref.text.substr(0, 400);
                // A CMYK output profile decides the kind by itself. Otherwise bitmap32 input stays
                // bitmap32, and both bitmap and cmyk input become bitmap.
                std::string outKind = cmykOut ? "cmyk" : kind == "bitmap32" ? "bitmap32" : "bitmap";
                std::string header = outKind + " " + std::to_string(w) + " " + std::to_string(h) + " ";
                // For a 61 x 41 bitmap this is 13 header bytes plus 7503 pixel bytes, 7516 in all.
                // It catches a raster cut short in every run alike, which expect_same would
                // accept.
                EXPECT_EQ(ref.raster.size(), header.size() + size_t(w) * h * (outKind == "bitmap" ? 3 : 4)) << what;
                EXPECT_EQ(ref.raster.compare(0, header.size(), header), 0) << what;
                if (p.clips) {
                    EXPECT_NE(ref.text.find_first_of("<>"), std::string::npos) << what;
                }
            }
        }
    }
}

TEST(FastPath, SameOutputOnFailurePaths) {
    unsigned int h = 0;
    std::vector<unsigned char> px = test_pixels(3, 3, 61, &h);
    // The full raster has 7503 bytes and 3758 are kept: 20 whole rows of 183 bytes and 98 bytes of
    // the next. The data thus ends inside a row and inside a pixel, while the header still
    // promises 41 rows.
    std::vector<unsigned char> cut(px.begin(), px.begin() + px.size() / 2 + 7);
    TempFile shortData(raster("bitmap", 61, h, cut));
    // An empty dimension is tested each way, since the two end differently: zero width is expected
    // to stop with a read error, zero height to run to its normal end.
    TempFile noRows(raster("bitmap", 0, 12, {}));
    TempFile noHeight(raster("bitmap", 9, 0, {}));
    TempFile full(raster("bitmap", 61, h, px));
    // Rows longer than the stream's buffer, so that each write fails at once.
    std::vector<unsigned char> wide(3 * 3000 * 3);
    for (size_t i = 0; i < wide.size(); i++) wide[i] = static_cast<unsigned char>(i * 7);
    TempFile wideRows(raster("bitmap", 3000, 3, wide));
    TempFile cmykRaster(raster("cmyk", 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
    TempFile out("", ".out");
    struct Case {
        const char* what;
        std::string in, inProf, outPath, outProf;
        const char* tail;  // how the reference run ends, so the case tests what it says
    };
    for (const ConvProfiles& set : conv_profile_sets()) {
        SCOPED_TRACE(set.name);
        // Built anew for each profile set, because the cases name that set's profiles. The trace
        // above adds the set's name to failure messages.
        const Case cases[] = {
            {"short data", shortData.path, set.rgb, out.path, set.cmyk, "read error\n"},
            {"zero width", noRows.path, set.rgb, out.path, set.rgb, "read error\n"},
            {"height 0", noHeight.path, set.rgb, out.path, set.rgb, ")\n"},
            {"write error", wideRows.path, set.rgb, "/dev/full", set.cmyk, "write error\n"},
            {"gray input", full.path, set.gray, out.path, set.rgb, "unrecognized input ICC format\n"},
            {"gray output", full.path, set.rgb, out.path, set.gray, "unrecognized output ICC format\n"},
            {"RGB profile, cmyk raster", cmykRaster.path, set.rgb, out.path, set.rgb,
             "ERROR: RGB input ICC file, non RGB input file\n"},
        };
        for (const Case& c : cases) {
            struct stat st;
            // /dev/full refuses each write as if the disk were full. Where it is missing or not a
            // character device, the case is skipped, as opening that path could create an ordinary
            // file. st is read only after stat has succeeded.
            if (c.outPath == "/dev/full" && (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))) continue;
            RunResult ref = expect_same({c.in, c.inProf, c.outPath, c.outProf, "r", "r"}, c.what);
            std::string tail = c.tail;
            // Must come before the substr below: the sizes are unsigned, so a text shorter than
            // the tail would wrap the start position to a huge value and substr would throw.
            ASSERT_GE(ref.text.size(), tail.size()) << c.what;
            // Checking the reference text is enough here, because expect_same has already compared
            // the text of each fast run with it.
            EXPECT_EQ(ref.text.substr(ref.text.size() - tail.size()), tail) << c.what << "\n" << ref.text;
        }
    }
}

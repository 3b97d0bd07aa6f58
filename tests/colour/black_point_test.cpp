// Black point detection and the compensation step: the step's algebra, the
// source and destination methods on hand-made profiles whose black is known
// (a gray curve, a Lut whose backward table saturates at a known lightness),
// the refusals, the corpus profiles, and the darkest sRGB greys on their way
// to the CMYK press profile with and without compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "icc/colour/lookup.h"
#include "icc/colour/lut_fill.h"
#include "icc/core/math.h"
#include "icc/core/handle.h"
#include "icc/core/icc.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/colour/black_point.h"
#include "icc/transform/transform.h"
#include "tests/colour/lut_fixture.h"
#include "tests/support/memfile.h"

namespace {

using lutfix::Prof;
using lutfix::sig;

double lstar_of(const icmVec3 xyz) {
    icmVec3 lab;
    icmMath_xyz_to_lab(icmMath_D50, lab, xyz);
    return lab[0];
}

void apply(const icmPcsStep& s, const icmVec3 in, icmVec3 out) {
    for (int k = 0; k < 3; k++) out[k] = s.scale[k] * in[k] + s.offset[k];
}

void neutral(double l, icmVec3 out) {
    const icmVec3 lab = {l, 0.0, 0.0};
    icmMath_lab_to_xyz(icmMath_D50, out, lab);
}

// A gray display profile whose curve is a straight table from y0 to 1: its
// black is the neutral of Y = y0.
void add_gray_table(Prof& pr, double y0) {
    auto* c = static_cast<icmCurve*>(pr.p->add_tag(sig("kTRC"), sig("curv")));
    ASSERT_NE(c, nullptr);
    c->flag = CurveFlagSpecified;
    c->size = 2;
    ASSERT_EQ(c->allocate(), 0) << pr.p->errorText;
    c->data[0] = y0;
    c->data[1] = 1.0;
}

// A gray printer with Lab PCS whose device black (gray 0) prints L*
// kPaperBlack (A2B: L = black + (100 - black) g), and whose backward tables
// of every intent saturate at the PCS lightness knee: L below it prints
// gray 0, above it gray rises linearly to 1 at L 100.
constexpr double kPaperBlack = 20.0;
struct GrayPrinter {
    double knee;
};

void a2b_gray(void* ctx, double* out, const double* in) {
    (void)ctx;
    out[0] = kPaperBlack + (100.0 - kPaperBlack) * in[0];
    out[1] = out[2] = 0.0;
}

void b2a_gray(void* ctx, double* out, const double* in) {
    const double knee = static_cast<GrayPrinter*>(ctx)->knee;
    double l = in[0];
    double g = l <= knee ? 0.0 : (l - knee) / (100.0 - knee);
    out[0] = g > 1.0 ? 1.0 : g;
}

void add_lut(Prof& pr, const char* tag, unsigned int in, unsigned int out, unsigned int points, icmLutFillFunc f,
             void* ctx) {
    auto* lut = static_cast<icmLut*>(pr.p->add_tag(sig(tag), sig("mft2")));
    ASSERT_NE(lut, nullptr) << pr.p->errorText;
    lut->inputChan = colorspace_channels(in);
    lut->outputChan = colorspace_channels(out);
    lut->clutPoints = points;
    lut->inputEntries = 256;
    lut->outputEntries = 256;
    ASSERT_EQ(lut->allocate(), 0) << pr.p->errorText;
    ASSERT_EQ(icmLut_set_tables(lut, 0, ctx, in, out, nullptr, nullptr, nullptr, f, nullptr, nullptr, nullptr), 0)
        << pr.p->errorText;
}

void make_gray_printer(Prof& pr, GrayPrinter* gp) {
    pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
    for (const char* tag : {"A2B0", "A2B1", "A2B2"}) add_lut(pr, tag, icSigGrayData, icSigLabData, 2, a2b_gray, gp);
    // A 3-D CLUT over Lab that depends on L* alone.
    for (const char* tag : {"B2A0", "B2A1", "B2A2"}) add_lut(pr, tag, icSigLabData, icSigGrayData, 33, b2a_gray, gp);
}

}  // namespace

TEST(BlackPointStep, MapsSourceBlackOntoDestinationBlackAndKeepsWhite) {
    // Lightness pairs: lifting, lowering, equal, from and to zero.
    const double pairs[][2] = {{0.0, 8.5}, {12.0, 3.0}, {5.0, 5.0}, {20.0, 0.0}, {0.0, 0.0}, {49.0, 1.0}};
    for (const auto& pr : pairs) {
        icmVec3 bs, bd, out;
        neutral(pr[0], bs);
        neutral(pr[1], bd);
        icmPcsStep s;
        icmBlackPoint_step(bs, bd, &s);
        EXPECT_TRUE(s.enabled);
        apply(s, bs, out);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], bd[k], 1e-15) << pr[0] << " -> " << pr[1];
        apply(s, icmMath_D50, out);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], icmMath_D50[k], 1e-15);
        // Neutral blacks scale the three components alike, and the step
        // keeps greys grey and in order.
        EXPECT_NEAR(s.scale[0], s.scale[1], 1e-12);
        EXPECT_NEAR(s.scale[2], s.scale[1], 1e-12);
        EXPECT_GT(s.scale[1], 0.0);
    }
}

TEST(BlackPointDetect, GrayCurveBlackIsItsFirstEntry) {
    Prof pr("mntr", icSigGrayData, icSigXYZData);
    pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
    add_gray_table(pr, 0.02);
    icmVec3 b;
    for (int intent : {icPerceptual, icRelativeColorimetric}) {
        ASSERT_EQ(icmBlackPoint_source(pr.p, intent, b), 0) << pr.p->errorText;
        EXPECT_NEAR(b[1], 0.02, 1e-9);
        EXPECT_NEAR(b[0], 0.02 * 0.9642, 1e-9);
        // No Lut: the destination uses the same method.
        ASSERT_EQ(icmBlackPoint_destination(pr.p, intent, b), 0) << pr.p->errorText;
        EXPECT_NEAR(b[1], 0.02, 1e-9);
    }
}

TEST(BlackPointDetect, DestinationFindsWhereTheBackwardTableSaturates) {
    // Knee at 0: the tables map PCS black onto device black, so the
    // destination black is L* 0 for every intent, although the device's
    // black prints L* 20 (the relative round trip is not straight). A knee at
    // 12 is found by the fit of the shadows; a knee at 20 is the relative
    // colorimetric clip, whose round trip is straight: the device black.
    struct Case {
        double knee;
        double want;
        double tol;
    };
    const Case cases[] = {{0.0, 0.0, 0.3}, {12.0, 12.0, 0.6}, {kPaperBlack, kPaperBlack, 0.3}};
    for (const Case& c : cases) {
        Prof pr("prtr", icSigGrayData, icSigLabData);
        GrayPrinter gp{c.knee};
        make_gray_printer(pr, &gp);
        for (int intent : {icPerceptual, icRelativeColorimetric, icSaturation}) {
            icmVec3 b;
            ASSERT_EQ(icmBlackPoint_destination(pr.p, intent, b), 0) << pr.p->errorText;
            EXPECT_NEAR(lstar_of(b), c.want, c.tol) << "knee " << c.knee << " intent " << intent;
            icmVec3 lab;
            icmMath_xyz_to_lab(icmMath_D50, lab, b);
            EXPECT_NEAR(lab[1], 0.0, 1e-9);
            EXPECT_NEAR(lab[2], 0.0, 1e-9);
        }
        // The source method sees the device's own black.
        icmVec3 s;
        ASSERT_EQ(icmBlackPoint_source(pr.p, icRelativeColorimetric, s), 0) << pr.p->errorText;
        EXPECT_NEAR(lstar_of(s), kPaperBlack, 0.05);
    }
}

TEST(BlackPointDetect, RefusesWhatHasNoBlack) {
    {
        // A gray whose darkest colour is Y 0.3 (L* 61.7).
        Prof pr("mntr", icSigGrayData, icSigXYZData);
        pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
        add_gray_table(pr, 0.3);
        icmVec3 b;
        EXPECT_EQ(icmBlackPoint_source(pr.p, icRelativeColorimetric, b), 1);
        EXPECT_STREQ(pr.p->errorText, "icmBlackPoint_source: the darkest colour has L* 61.65, above 50: no black point");
        EXPECT_EQ(icmBlackPoint_destination(pr.p, icPerceptual, b), 1);
        EXPECT_STREQ(pr.p->errorText,
                     "icmBlackPoint_destination: the darkest colour has L* 61.65, above 50: no black point");
        icmPcsStep step;
        icc* failed = nullptr;
        EXPECT_EQ(icmBlackPoint_compensation(pr.p, 1, pr.p, 1, &step, &failed), 1);
        EXPECT_EQ(failed, pr.p);
        EXPECT_FALSE(step.enabled);
    }
    {
        // No lookup at all.
        Prof pr("mntr", icSigRgbData, icSigXYZData);
        icmVec3 b;
        EXPECT_EQ(icmBlackPoint_source(pr.p, icPerceptual, b), 1);
        EXPECT_EQ(std::string(pr.p->errorText).rfind("icmBlackPoint_source: no device to PCS lookup for the intent (",
                                                     0),
                  0u)
            << pr.p->errorText;
    }
    {
        // A printer with backward tables only: no round trip.
        Prof pr("prtr", icSigGrayData, icSigLabData);
        GrayPrinter gp{0.0};
        pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
        add_lut(pr, "B2A1", icSigLabData, icSigGrayData, 9, b2a_gray, &gp);
        icmVec3 b;
        EXPECT_EQ(icmBlackPoint_destination(pr.p, icRelativeColorimetric, b), 1);
        EXPECT_STREQ(pr.p->errorText, "icmBlackPoint_destination: no device to PCS lookup for the round trip "
                                      "(icc_get_luobj: Unable to locate usable conversion (looked for A2B1, A2B0, "
                                      "rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC, kTRC))");
    }
    {
        Prof pr("link", icSigRgbData, icSigCmykData);
        icmVec3 b;
        EXPECT_EQ(icmBlackPoint_destination(pr.p, icPerceptual, b), 1);
        EXPECT_STREQ(pr.p->errorText, "icmBlackPoint_destination: no black point in a profile of class Link");
    }
    {
        // Absolute intents: no compensation, and no detection asked for.
        Prof pr("mntr", icSigGrayData, icSigXYZData);
        pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
        add_gray_table(pr, 0.3);
        icmVec3 b;
        EXPECT_EQ(icmBlackPoint_source(pr.p, icAbsoluteColorimetric, b), 1);
        EXPECT_STREQ(pr.p->errorText,
                     "icmBlackPoint_source: no black point compensation with the intent Absolute Colorimetric");
        icmPcsStep step;
        step.enabled = true;
        EXPECT_EQ(icmBlackPoint_compensation(pr.p, icAbsoluteColorimetric, pr.p, 1, &step), 0);
        EXPECT_FALSE(step.enabled);
    }
}

TEST(BlackPointDetect, CorpusProfiles) {
    if (!corpus_available()) GTEST_SKIP() << "no profiles under " << corpus_dir();
    int detected = 0;
    std::vector<std::string> paths = corpus_profiles();
    for (const char* s : {"sample_srgb.icc", "sample_gray.icc", "sample_cmyk.icc"})
        paths.push_back(std::string(ICC_SOURCE_DIR) + "/samples/" + s);
    for (const std::string& path : paths) {
        // Version 4 profiles too.
        std::vector<uint8_t> bytes = read_file_bytes(path);
        struct {
            icmHandle<icc> h;
            icc* p = nullptr;
        } pf;
        pf.h.reset(new_icc());
        pf.p = pf.h.get();
        pf.p->allowV4 = true;
        icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
        if (f == nullptr || pf.p->read_with_ownership(f, 0, 1) != 0) continue;
        std::string name = std::filesystem::path(path).parent_path().filename().string() + "/" +
                           std::filesystem::path(path).filename().string();
        for (int intent : {icPerceptual, icRelativeColorimetric}) {
            icmVec3 s, d;
            int rs = icmBlackPoint_source(pf.p, intent, s);
            std::string ms = rs != 0 ? pf.p->errorText : "";
            int rd = icmBlackPoint_destination(pf.p, intent, d);
            std::string md = rd != 0 ? pf.p->errorText : "";
            std::printf("black point %-28s %-22s source %s destination %s\n", name.c_str(),
                        intent == 0 ? "perceptual" : "relative colorimetric",
                        rs == 0 ? std::to_string(lstar_of(s)).c_str() : ms.c_str(),
                        rd == 0 ? std::to_string(lstar_of(d)).c_str() : md.c_str());
            for (int k = 0; k < 2; k++) {
                int rv = k == 0 ? rs : rd;
                const double* b = k == 0 ? s : d;
                const std::string& m = k == 0 ? ms : md;
                if (rv != 0) {
                    EXPECT_EQ(m.rfind("icmBlackPoint_", 0), 0u) << name << ": " << m;
                    continue;
                }
                detected++;
                EXPECT_GE(lstar_of(b), 0.0) << name;
                EXPECT_LE(lstar_of(b), 50.0) << name;
            }
        }
    }
    EXPECT_GT(detected, 20);
}

namespace {

const std::string kGs = "/usr/share/color/icc/ghostscript/";

// Profiles read from files for a test, with their tags loaded on demand.
struct Pair {
    ProfileFromBytes src, dst;
    Pair(const std::string& s, const std::string& d) : src(read_file_bytes(s)), dst(read_file_bytes(d)) {}
    bool ok() const { return src.status == 0 && dst.status == 0; }
};

// Converts the pixels through src -> [compensation] -> dst relative
// colorimetric with the engine (its reference path and its fast path must
// agree); out gets 4 samples a pixel.
template <class T>
void convert(Pair& pr, bool bpc, int sample, const std::vector<T>& in, std::vector<T>* out, unsigned int inChan,
             unsigned int outChan) {
    icmHandle<icmTransform> t(new_icmTransform());
    ASSERT_TRUE(t);
    if (bpc) {
        icmPcsStep step;
        ASSERT_EQ(icmBlackPoint_compensation(pr.src.p, icRelativeColorimetric, pr.dst.p, icRelativeColorimetric, &step),
                  0);
        ASSERT_TRUE(step.enabled);
        t->set_pcs_step(step);
    }
    icmPixelLayout li{sample, inChan, 0}, lo{sample, outChan, 0};
    ASSERT_EQ(t->init_profiles(pr.src.p, icRelativeColorimetric, pr.dst.p, icRelativeColorimetric, li, lo), 0)
        << t->errorText;
    unsigned int w = static_cast<unsigned int>(in.size() / inChan);
    out->assign(static_cast<size_t>(w) * outChan, T{});
    std::vector<T> ref(out->size());
    ASSERT_EQ(t->convert(in.data(), in.size() * sizeof(T), out->data(), out->size() * sizeof(T), w, 1), 0)
        << t->errorText;
    ASSERT_EQ(t->convert_reference(in.data(), in.size() * sizeof(T), ref.data(), ref.size() * sizeof(T), w, 1), 0)
        << t->errorText;
    ASSERT_EQ(0, std::memcmp(ref.data(), out->data(), ref.size() * sizeof(T)));
}

}  // namespace

TEST(BlackPointCompensation, DarkestSrgbGreysStayDistinctOnThePressProfile) {
    Pair pr(kGs + "srgb.icc", kGs + "default_cmyk.icc");
    if (!pr.ok()) GTEST_SKIP() << "the ghostscript profiles are not installed";
    // Every second level from black, and white last.
    const unsigned int n = 12;
    std::vector<unsigned char> greys;
    for (unsigned int i = 0; i < n; i++) greys.insert(greys.end(), 3, static_cast<unsigned char>(2 * i));
    greys.insert(greys.end(), 3, 255);
    std::vector<unsigned char> plain, bpc;
    convert(pr, false, icmSampleU8, greys, &plain, 3, 4);
    convert(pr, true, icmSampleU8, greys, &bpc, 3, 4);
    auto cmyk = [](const std::vector<unsigned char>& v, unsigned int i) {
        char b[32];
        std::snprintf(b, sizeof b, "%3u %3u %3u %3u", v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
        return std::string(b);
    };
    unsigned int samePlain = 0, sameBpc = 0;
    for (unsigned int i = 0; i < n; i++) {
        std::printf("grey %2u: without %s   with %s\n", 2 * i, cmyk(plain, i).c_str(), cmyk(bpc, i).c_str());
        if (i > 0 && cmyk(plain, i) == cmyk(plain, i - 1)) samePlain++;
        if (i > 0 && cmyk(bpc, i) == cmyk(bpc, i - 1)) sameBpc++;
        // With compensation, black ink falls with every step.
        if (i > 0) {
            EXPECT_LT(bpc[4 * i + 3], bpc[4 * (i - 1) + 3]) << "grey " << 2 * i;
        }
    }
    EXPECT_GE(samePlain, 4u);
    EXPECT_EQ(sameBpc, 0u);
    // White is untouched by the step.
    EXPECT_EQ(cmyk(plain, n), cmyk(bpc, n));
}

TEST(BlackPointCompensation, GreysLandOnTheScaledLightness) {
    // In doubles, through the destination's forward table again: a source
    // grey of Y y arrives at Yd + y (1 - Yd) (the step in Y), within the
    // tables' error (up to 1.1 L* at black, where the backward tables' knee
    // falls inside a grid cell; the step moves black by 7 and 16.5 L*);
    // black arrives at the destination's black.
    for (const auto& names : {std::pair<std::string, std::string>{kGs + "srgb.icc", kGs + "default_cmyk.icc"},
                              {std::string(ICC_SOURCE_DIR) + "/samples/sample_srgb.icc",
                               std::string(ICC_SOURCE_DIR) + "/samples/sample_cmyk.icc"}}) {
        Pair pr(names.first, names.second);
        if (!pr.ok()) continue;
        icmVec3 bd;
        ASSERT_EQ(icmBlackPoint_destination(pr.dst.p, icRelativeColorimetric, bd), 0) << pr.dst.p->errorText;
        const double yd = bd[1];
        icmHandle<icmLookup> srcFwd(pr.src.p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
        icmHandle<icmLookup> dstFwd(pr.dst.p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
        ASSERT_TRUE(srcFwd && dstFwd);
        const double levels[] = {0.0, 0.02, 0.05, 0.1, 0.2, 0.4, 0.7};
        std::vector<double> in, out;
        for (double v : levels) in.insert(in.end(), 3, v);
        convert(pr, true, icmSampleDouble, in, &out, 3, 4);
        for (size_t i = 0; i < std::size(levels); i++) {
            double xyz[3], back[3];
            ASSERT_LE(srcFwd->lookup(xyz, &in[3 * i]), 1);
            ASSERT_LE(dstFwd->lookup(back, &out[4 * i]), 1);
            icmVec3 want = {0.0, yd + xyz[1] * (1.0 - yd), 0.0};
            EXPECT_NEAR(icmMath_y_to_lstar(back[1]), icmMath_y_to_lstar(want[1]), 1.2)
                << names.second << " grey " << levels[i];
        }
    }
}

TEST(BlackPointDetect, Version4PerceptualTablesUseTheReferenceBlack) {
    // A version 4 printer's perceptual tables are built against the
    // reference medium black; a version 4 matrix profile keeps its own.
    struct Case {
        std::string path;
        double wantY;
    };
    const Case cases[] = {{corpus_dir() + "/ghostscript/ps_cmyk.icc", 0.0034731}, {corpus_dir() + "/colord/sRGB.icc", 0.0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = read_file_bytes(c.path);
        if (bytes.empty()) GTEST_SKIP() << c.path << " is not installed";
        icmHandle<icc> p(new_icc());
        p->allowV4 = true;
        icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(p->read_with_ownership(f, 0, 1), 0) << p->errorText;
        ASSERT_TRUE(p->isV4);
        for (int intent : {icPerceptual, icmDefaultIntent}) {
            icmVec3 s, d;
            ASSERT_EQ(icmBlackPoint_source(p.get(), intent, s), 0) << p->errorText;
            ASSERT_EQ(icmBlackPoint_destination(p.get(), intent, d), 0) << p->errorText;
            EXPECT_DOUBLE_EQ(s[1], c.wantY) << c.path;
            EXPECT_DOUBLE_EQ(d[1], c.wantY) << c.path;
            if (c.wantY > 0.0) {
                EXPECT_DOUBLE_EQ(d[0], 0.00336);
                EXPECT_DOUBLE_EQ(d[2], 0.00287);
            }
        }
    }
}

// The Lut lookup object: real Lut profiles of the corpus (round trips, stage
// split) and hand-made Luts for the interpolation choice, PCS and absolute
// handling, clipping, inverse stages, refusals and degenerate tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "icc/colour/lookup_lut.h"
#include "icc/core/math.h"
#include "tests/colour/lut_fixture.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

using namespace lutfix;

namespace {

constexpr unsigned int XYZ = icSigXYZData;
constexpr unsigned int LAB = icSigLabData;
constexpr unsigned int RGB = icSigRgbData;
constexpr unsigned int CMYK = icSigCmykData;

#define SKIP_WITHOUT_CORPUS() \
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed"

iccLuLut* as_lut(icmLookup* lu) {
    return lu != nullptr && lu->kind == icmLutType ? static_cast<iccLuLut*>(lu) : nullptr;
}

// The lookup over tag with the spaces lookup selection passes to a device
// profile for Forward or Backward.
iccLuLut* device_lut(icc* p, const char* tag, int func, int intent, unsigned int rpcs) {
    unsigned int dev = p->header->colorSpace, pcs = p->header->pcs;
    if (func == icmFwd) return new_iccLuLut(p, sig(tag), dev, pcs, pcs, dev, rpcs, rpcs, intent, func);
    return new_iccLuLut(p, sig(tag), pcs, dev, pcs, rpcs, dev, rpcs, intent, func);
}

double max_abs_diff(const double* a, const double* b, int n) {
    double m = 0.0;
    for (int i = 0; i < n; i++) m = std::fmax(m, std::fabs(a[i] - b[i]));
    return m;
}

std::vector<std::array<double, 4>> cmyk_grid(int steps) {
    std::vector<std::array<double, 4>> g;
    for (int c = 0; c <= steps; c++)
        for (int m = 0; m <= steps; m++)
            for (int y = 0; y <= steps; y++)
                for (int k = 0; k <= steps; k++)
                    g.push_back({c / double(steps), m / double(steps), y / double(steps), k / double(steps)});
    return g;
}

// ---- Corpus ----

TEST(LutLookupCorpus, CmykForwardThenBackwardStaysCloseInLab) {
    SKIP_WITHOUT_CORPUS();
    ProfileFromBytes pr(read_file_bytes(corpus_dir() + "/ghostscript/default_cmyk.icc"));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    Lu fwd(pr.p->get_luobj(icmFwd, icRelativeColorimetric, LAB, icmLuOrdNorm));
    Lu bwd(pr.p->get_luobj(icmBwd, icRelativeColorimetric, LAB, icmLuOrdNorm));
    ASSERT_TRUE(fwd && bwd) << pr.p->errorText;
    ASSERT_EQ(fwd->kind, icmLutType);
    ASSERT_EQ(bwd->kind, icmLutType);
    // The backward table limits total ink and maps dark saturated colours
    // inwards, so a colour counts as in gamut when the backward table itself
    // produced it: start from CMYK, go to Lab, through the backward table and
    // forward again (Lab1, in gamut), then once more (Lab2). Light colours
    // (total ink up to 100%) are in gamut from the start.
    double worst = 0.0, sum = 0.0, light_worst = 0.0;
    int n = 0;
    for (const auto& dev : cmyk_grid(4)) {
        double lab0[3], cmyk[4], lab1[3], lab2[3];
        ASSERT_LE(fwd->lookup(lab0, dev.data()), 1);
        ASSERT_LE(bwd->lookup(cmyk, lab0), 1);
        ASSERT_LE(fwd->lookup(lab1, cmyk), 1);
        ASSERT_LE(bwd->lookup(cmyk, lab1), 1);
        ASSERT_LE(fwd->lookup(lab2, cmyk), 1);
        double de = icmMath_de76(lab1, lab2);
        worst = std::fmax(worst, de);
        sum += de;
        n++;
        if (dev[0] + dev[1] + dev[2] + dev[3] <= 1.0) light_worst = std::fmax(light_worst, icmMath_de76(lab0, lab1));
    }
    std::printf("default_cmyk relative round trip over %d in-gamut colours: mean dE76 %.3f, max %.3f; "
                "light colours from the start: max %.3f\n",
                n, sum / n, worst, light_worst);
    // The backward table is an 8-bit 'mft1', which bounds the precision.
    EXPECT_LT(sum / n, 1.0);
    EXPECT_LT(worst, 3.0);
    EXPECT_LT(light_worst, 2.5);
}

// lookup equals lookup_input, lookup_middle, lookup_output in sequence, for
// separable and non-separable sides.
TEST(LutLookupCorpus, StagesComposeToTheWholeLookup) {
    SKIP_WITHOUT_CORPUS();
    ProfileFromBytes pr(read_file_bytes(corpus_dir() + "/ghostscript/default_cmyk.icc"));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    struct Case {
        int func, intent;
        unsigned int pcs;
        bool in_sep, out_sep;
    } cases[] = {
        {icmFwd, icRelativeColorimetric, LAB, true, true},
        {icmFwd, icRelativeColorimetric, XYZ, true, false},
        {icmFwd, icAbsoluteColorimetric, LAB, true, false},
        {icmBwd, icPerceptual, LAB, true, true},
        {icmBwd, icPerceptual, XYZ, false, true},
        {icmBwd, icmAbsoluteSaturation, LAB, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.func) + " intent " + std::to_string(c.intent) +
                     (c.pcs == LAB ? " Lab" : " XYZ"));
        Lu lu(pr.p->get_luobj(c.func, c.intent, c.pcs, icmLuOrdNorm));
        iccLuLut* ll = as_lut(lu.lu);
        ASSERT_NE(ll, nullptr) << pr.p->errorText;
        EXPECT_EQ(ll->input_separable(), c.in_sep);
        EXPECT_EQ(ll->output_separable(), c.out_sep);
        std::vector<std::array<double, 4>> inputs;
        if (c.func == icmFwd) {
            inputs = cmyk_grid(3);
        } else {
            for (double L : {5.0, 30.0, 50.0, 75.0, 95.0})
                for (double a : {-60.0, 0.0, 40.0})
                    for (double b : {-50.0, 0.0, 70.0}) {
                        double v[3] = {L, a, b};
                        if (c.pcs == XYZ) icmMath_lab_to_xyz(icmMath_D50, v, v);
                        inputs.push_back({v[0], v[1], v[2], 0});
                    }
        }
        for (const auto& in : inputs) {
            double whole[4], split[4];
            ASSERT_LE(ll->lookup(whole, in.data()), 1);
            ASSERT_LE(ll->lookup_input(split, in.data()), 1);
            ASSERT_LE(ll->lookup_middle(split, split), 1);
            ASSERT_LE(ll->lookup_output(split, split), 1);
            int outn = c.func == icmFwd ? 3 : 4;
            EXPECT_LT(max_abs_diff(whole, split, outn), 1e-12);
        }
    }
}

// The CLUT of the real CMYK table: both interpolations give the grid values
// at the grid points.
TEST(LutLookupCorpus, InterpolationsAgreeAtRealGridPoints) {
    SKIP_WITHOUT_CORPUS();
    ProfileFromBytes pr(read_file_bytes(corpus_dir() + "/ghostscript/default_cmyk.icc"));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    auto* lut = static_cast<icmLut*>(pr.p->read_tag(sig("A2B0")));
    ASSERT_NE(lut, nullptr);
    ASSERT_EQ(lut->inputChan, 4u);
    unsigned int n = lut->clutPoints;
    for (unsigned int pt = 0; pt < lut->clutAllocated / 3; pt += 7) {
        double g[4];
        unsigned int rest = pt;
        for (int c = 3; c >= 0; c--) {
            g[c] = (rest % n) / double(n - 1);
            rest /= n;
        }
        double ml[3], sx[3];
        EXPECT_EQ(lut->lookup_clut(ml, g), 0);
        EXPECT_EQ(lut->lookup_clut_simplex(sx, g), 0);
        EXPECT_LT(max_abs_diff(ml, lut->clutTable + pt * 3, 3), 1e-12);
        EXPECT_LT(max_abs_diff(sx, lut->clutTable + pt * 3, 3), 1e-12);
    }
}

// ---- Hand-made Luts ----

// A non-linear 3-channel CLUT whose cells are not affine.
void bumpy(const double* g, double* out) {
    out[0] = (g[0] * g[1] + 0.3 * g[2] * g[2]) / 1.3;
    out[1] = std::sin(3.0 * g[1]) * 0.5 + 0.2 * g[0] * g[2];
    out[2] = g[2] * g[0] * g[1];
}

TEST(LutLookup, InterpolationsAgreeAtGridPointsAndDifferInsideCells) {
    Prof pf("mntr", RGB, RGB);
    LutSpec s;
    s.out_space = RGB;
    s.clut = bumpy;
    ASSERT_NE(pf.add_lut(s), nullptr);
    Lu lu(new_iccLuLut(pf.p, sig("A2B0"), RGB, RGB, RGB, RGB, RGB, RGB, 0, icmFwd));
    iccLuLut* ll = as_lut(lu.lu);
    ASSERT_NE(ll, nullptr) << pf.p->errorText;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++)
            for (int k = 0; k < 5; k++) {
                double in[3] = {i / 4.0, j / 4.0, k / 4.0}, ml[3], sx[3], want[3];
                bumpy(in, want);
                ll->clut_function = &icmLut::lookup_clut;
                ASSERT_EQ(ll->lookup(ml, in), 0);
                ll->clut_function = &icmLut::lookup_clut_simplex;
                ASSERT_EQ(ll->lookup(sx, in), 0);
                EXPECT_LT(max_abs_diff(ml, want, 3), 1e-12);
                EXPECT_LT(max_abs_diff(sx, want, 3), 1e-12);
            }
    double in[3] = {0.1, 0.35, 0.6}, ml[3], sx[3];
    ll->clut_function = &icmLut::lookup_clut;
    ll->lookup(ml, in);
    ll->clut_function = &icmLut::lookup_clut_simplex;
    ll->lookup(sx, in);
    EXPECT_GT(max_abs_diff(ml, sx, 3), 1e-4);
}

// The interpolation is chosen from the native spaces and, for an input space
// of neither kind, from where the output's lightness runs.
TEST(LutLookup, InterpolationChoice) {
    auto diagonal = [](const double* g, double* out) {  // 5 inputs to Lab, lightness along the diagonal
        double s = (g[0] + g[1] + g[2] + g[3] + g[4]) / 5.0;
        out[0] = 100.0 * s;
        out[1] = 10.0 * (g[0] - g[1]);
        out[2] = 0.0;
    };
    auto one_channel = [](const double* g, double* out) {  // lightness along input 2 only
        out[0] = 100.0 * g[2];
        out[1] = 20.0 * g[0];
        out[2] = -10.0 * g[4];
    };
    const unsigned int C5 = sig("5CLR"), C6 = sig("6CLR");
    auto six = [](const double* g, double* out) {
        for (int i = 0; i < 6; i++) out[i] = g[i % 5];
    };
    struct Case {
        const char* name;
        unsigned int in, out;
        ClutFn clut;
        bool simplex;
    } cases[] = {
        {"RGB input", RGB, XYZ, device_to_xyz, true},
        {"Lab input", LAB, RGB, [](const double* g, double* o) { o[0] = g[0]; o[1] = g[1]; o[2] = g[2]; }, false},
        {"5CLR lightness on the diagonal", C5, LAB, diagonal, true},
        {"5CLR lightness on one channel", C5, LAB, one_channel, false},
        {"5CLR to an undecided output", C5, C6, six, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prof pf("scnr", c.in, c.out);
        LutSpec s;
        s.in_space = c.in;
        s.out_space = c.out;
        s.clutPoints = 3;
        s.clut = c.clut;
        ASSERT_NE(pf.add_lut(s), nullptr);
        Lu lu(new_iccLuLut(pf.p, sig("A2B0"), c.in, c.out, c.out, c.in, c.out, c.out, 0, icmFwd));
        iccLuLut* ll = as_lut(lu.lu);
        ASSERT_NE(ll, nullptr) << pf.p->errorText;
        EXPECT_EQ(ll->clut_function == &icmLut::lookup_clut_simplex, c.simplex);
    }
}

// An RGB to XYZ input profile with a media white other than D50.
struct XyzInputProfile {
    Prof pf{"scnr", RGB, XYZ};
    XyzInputProfile() {
        pf.add_xyz("wtpt", 0.9505, 1.0, 1.089);
        LutSpec s;
        s.clutPoints = 9;
        s.clut = device_to_xyz;
        pf.add_lut(s);
    }
};

TEST(LutLookup, RequestedLabPcsAndAbsoluteForward) {
    XyzInputProfile xp;
    icc* p = xp.pf.p;
    p->header->illuminant[0] = 0.9642;
    Lu xyz(device_lut(p, "A2B0", icmFwd, icRelativeColorimetric, XYZ));
    Lu lab(device_lut(p, "A2B0", icmFwd, icRelativeColorimetric, LAB));
    Lu abs_lab(device_lut(p, "A2B0", icmFwd, icAbsoluteColorimetric, LAB));
    ASSERT_TRUE(xyz && lab && abs_lab) << p->errorText;
    const double ill[3] = {p->header->illuminant[0], p->header->illuminant[1], p->header->illuminant[2]};
    for (double v : {0.0, 0.25, 0.5, 1.0}) {
        double in[3] = {v, 0.6, 1.0 - v}, x[3], l[3], al[3], want[3];
        ASSERT_LE(xyz->lookup(x, in), 1);
        ASSERT_LE(lab->lookup(l, in), 1);
        ASSERT_LE(abs_lab->lookup(al, in), 1);
        icmMath_xyz_to_lab(ill, want, x);
        EXPECT_LT(max_abs_diff(l, want, 3), 1e-9);
        // Absolute: to_absolute first, then Lab against the same white.
        double ax[3];
        icmMath_mat3_mul_vec(ax, abs_lab->to_absolute, x);
        icmMath_xyz_to_lab(ill, want, ax);
        EXPECT_LT(max_abs_diff(al, want, 3), 1e-9);
    }
    // The media white is not D50, so the absolute result really differs.
    double in[3] = {1, 1, 1}, l[3], al[3];
    lab->lookup(l, in);
    abs_lab->lookup(al, in);
    EXPECT_GT(max_abs_diff(l, al, 3), 1.0);
}

TEST(LutLookup, AbsoluteBackwardCopiesInputAndAdaptsInTheMiddle) {
    Prof pf("scnr", RGB, XYZ);
    pf.add_xyz("wtpt", 0.9505, 1.0, 1.089);
    LutSpec s;
    s.tag = "B2A1";
    s.in_space = XYZ;
    s.out_space = RGB;
    s.clutPoints = 9;
    s.clut = [](const double* g, double* o) { o[0] = g[0]; o[1] = g[1] * g[1]; o[2] = std::sqrt(g[2]); };
    ASSERT_NE(pf.add_lut(s), nullptr);
    Lu abs(device_lut(pf.p, "B2A1", icmBwd, icAbsoluteColorimetric, XYZ));
    Lu rel(device_lut(pf.p, "B2A1", icmBwd, icRelativeColorimetric, XYZ));
    ASSERT_TRUE(abs && rel) << pf.p->errorText;
    double in[3] = {0.3, 0.4, 0.5}, copy[3], mid[3], adapted[3], want[3];
    EXPECT_EQ(abs->lookup_input(copy, in), 0);
    EXPECT_EQ(max_abs_diff(copy, in, 3), 0.0);
    ASSERT_LE(abs->lookup_middle(mid, copy), 1);
    icmMath_mat3_mul_vec(adapted, abs->from_absolute, in);
    ASSERT_LE(rel->lookup(want, adapted), 1);
    EXPECT_LT(max_abs_diff(mid, want, 3), 1e-12);
    double whole[3];
    ASSERT_LE(abs->lookup(whole, in), 1);
    EXPECT_LT(max_abs_diff(whole, want, 3), 1e-12);
}

// An XYZ input with a non-identity Lut matrix uses it, which makes the input
// side non-separable; the stage split still composes to the lookup.
TEST(LutLookup, LutMatrixOnXyzInput) {
    Prof pf("scnr", RGB, XYZ);
    LutSpec s;
    s.tag = "B2A0";
    s.in_space = XYZ;
    s.out_space = RGB;
    s.clutPoints = 7;
    s.clut = bumpy;
    icmLut* lut = pf.add_lut(s);
    ASSERT_NE(lut, nullptr);
    const icmMat3 m = {{0.9, 0.05, 0.0}, {0.1, 0.8, 0.05}, {0.0, 0.1, 0.95}};
    icmMath_mat3_copy(lut->lutMatrix, m);
    Lu lu(device_lut(pf.p, "B2A0", icmBwd, icPerceptual, XYZ));
    iccLuLut* ll = as_lut(lu.lu);
    ASSERT_NE(ll, nullptr) << pf.p->errorText;
    EXPECT_EQ(ll->use_matrix, 1);
    EXPECT_FALSE(ll->input_separable());
    icmMat3 got;
    ll->get_matrix(got);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(got[r][c], m[r][c]);
    for (double v : {0.1, 0.4, 0.7}) {
        double in[3] = {v, 0.5, 0.9 - v}, whole[3], split[3];
        ASSERT_LE(ll->lookup(whole, in), 1);
        ASSERT_LE(ll->lookup_input(split, in), 1);
        EXPECT_EQ(max_abs_diff(split, in, 3), 0.0);
        ASSERT_LE(ll->lookup_middle(split, split), 1);
        ASSERT_LE(ll->lookup_output(split, split), 1);
        EXPECT_LT(max_abs_diff(whole, split, 3), 1e-12);
        // The inverse matrix undoes the matrix.
        double fwd[3], back[3];
        ll->apply_matrix(fwd, in);
        ASSERT_EQ(ll->inverse_matrix(back, fwd), 0);
        EXPECT_LT(max_abs_diff(back, in, 3), 1e-12);
    }
    // A singular matrix fails its inversion with the matrix message.
    Prof pf2("scnr", RGB, XYZ);
    icmLut* lut2 = pf2.add_lut(s);
    ASSERT_NE(lut2, nullptr);
    const icmMat3 singular = {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}};
    icmMath_mat3_copy(lut2->lutMatrix, singular);
    Lu lu2(device_lut(pf2.p, "B2A0", icmBwd, icPerceptual, XYZ));
    iccLuLut* ll2 = as_lut(lu2.lu);
    ASSERT_NE(ll2, nullptr);
    double in[3] = {0.2, 0.2, 0.2}, out[3];
    EXPECT_EQ(ll2->inverse_matrix(out, in), 2);
    EXPECT_STREQ(pf2.p->errorText, "icc_new_iccLuMatrix: Matrix wasn't invertable");
    EXPECT_EQ(pf2.p->errorCode, 2);
}

TEST(LutLookup, OutOfRangeInputClipsToTheEdge) {
    Prof pf("scnr", RGB, XYZ);
    LutSpec s;
    s.clut = device_to_xyz;
    ASSERT_NE(pf.add_lut(s), nullptr);
    Lu lu(new_iccLuLut(pf.p, sig("A2B0"), RGB, XYZ, XYZ, RGB, XYZ, XYZ, 0, icmFwd));
    ASSERT_TRUE(lu) << pf.p->errorText;
    struct Case {
        double in[3], edge[3];
    } cases[] = {
        {{1.5, 0.5, 0.5}, {1.0, 0.5, 0.5}},
        {{-0.5, 0.5, 2.0}, {0.0, 0.5, 1.0}},
        {{NAN, 0.5, 0.5}, {0.0, 0.5, 0.5}},
    };
    for (const Case& c : cases) {
        double out[3], want[3];
        EXPECT_EQ(lu->lookup(out, c.in), 1);
        EXPECT_EQ(lu->lookup(want, c.edge), 0);
        EXPECT_LT(max_abs_diff(out, want, 3), 1e-12);
    }
}

// Monotonic tables: the inverse stages undo the stages; the reverse indexes
// are built on first use only.
TEST(LutLookup, InverseStagesUndoTheTableStages) {
    Prof pf("scnr", RGB, LAB);
    LutSpec s;
    s.out_space = LAB;
    s.inputEntries = 256;
    s.outputEntries = 1024;
    s.input_curve = [](double x) { return std::pow(x, 2.2); };
    s.output_curve = [](double x) { return std::sqrt(x); };
    s.clut = [](const double* g, double* o) { o[0] = 100 * g[1]; o[1] = 50 * (g[0] - g[1]); o[2] = 40 * (g[1] - g[2]); };
    icmLut* lut = pf.add_lut(s);
    ASSERT_NE(lut, nullptr);
    Lu lu(device_lut(pf.p, "A2B0", icmFwd, icPerceptual, LAB));
    iccLuLut* ll = as_lut(lu.lu);
    ASSERT_NE(ll, nullptr) << pf.p->errorText;
    EXPECT_EQ(lut->inverseInput[0].built, 0);
    EXPECT_EQ(lut->inverseOutput[0].built, 0);
    for (double v : {0.0, 0.05, 0.3, 0.77, 1.0}) {
        double in[3] = {v, 1.0 - v, 0.5}, t[3], back[3];
        ASSERT_EQ(ll->input_stage(t, in), 0);
        ASSERT_EQ(ll->inverse_input_stage(back, t), 0);
        EXPECT_LT(max_abs_diff(back, in, 3), 1e-9);
        ASSERT_EQ(ll->lookup_inverse_input(back, t), 0);
        EXPECT_LT(max_abs_diff(back, in, 3), 1e-9);
        double lab[3] = {100 * v, 60 * v - 30, 20 - 40 * v};
        ASSERT_EQ(ll->output_stage(t, lab), 0);
        ASSERT_EQ(ll->inverse_output_stage(back, t), 0);
        EXPECT_LT(max_abs_diff(back, lab, 3), 1e-6);
    }
    EXPECT_EQ(lut->inverseInput[0].built, 1);
    EXPECT_EQ(lut->inverseOutput[0].built, 1);
    // An effective input other than the native one makes the inverse a copy.
    Lu xyz_in(new_iccLuLut(pf.p, sig("A2B0"), RGB, LAB, LAB, RGB, XYZ, XYZ, 0, icmFwd));
    ASSERT_TRUE(xyz_in);
    EXPECT_TRUE(as_lut(xyz_in.lu)->input_separable());
    Lu bwd_abs(new_iccLuLut(pf.p, sig("A2B0"), RGB, LAB, LAB, RGB, LAB, LAB, 3, icmBwd));
    pf.add_xyz("wtpt", 0.96, 1.0, 0.82);
    bwd_abs.reset(new_iccLuLut(pf.p, sig("A2B0"), RGB, LAB, LAB, RGB, LAB, LAB, 3, icmBwd));
    ASSERT_TRUE(bwd_abs) << pf.p->errorText;
    double in[3] = {0.4, 0.5, 0.6}, out[3];
    EXPECT_EQ(bwd_abs->lookup_inverse_input(out, in), 0);
    EXPECT_EQ(max_abs_diff(out, in, 3), 0.0);
}

// A failed build of the reverse indexes reports the specified message, leaves
// every record unbuilt and succeeds on a later call.
TEST(LutLookup, InverseIndexAllocationFailure) {
    for (bool output : {false, true}) {
        SCOPED_TRACE(output ? "output tables" : "input tables");
        for (unsigned long n = 1;; n++) {
            FailingAlloc al;
            Prof pf("scnr", RGB, XYZ, 0, &al);
            icc* p = pf.p;
            LutSpec s;
            s.inputEntries = 64;
            s.outputEntries = 64;
            s.input_curve = [](double x) { return x * x; };
            s.output_curve = [](double x) { return x * x; };
            ASSERT_NE(pf.add_lut(s), nullptr);
            Lu lu(new_iccLuLut(p, sig("A2B0"), RGB, XYZ, XYZ, RGB, XYZ, XYZ, 0, icmFwd));
            iccLuLut* ll = as_lut(lu.lu);
            ASSERT_NE(ll, nullptr);
            icmLut* lut = ll->lut;
            double in[3] = {0.25, 0.5, 0.75}, out[3];
            al.fail_at(n);
            int rv = output ? ll->inverse_output_stage(out, in) : ll->inverse_input_stage(out, in);
            bool failed = al.failed();
            al.fail_at(0);
            icmInverseTable1D* rec = output ? lut->inverseOutput : lut->inverseInput;
            if (!failed) {
                EXPECT_EQ(rv, 0);
                EXPECT_EQ(rec[0].built, 1);
                break;
            }
            EXPECT_EQ(rv, 2);
            EXPECT_STREQ(p->errorText, "icc_Lut_inv_input: Malloc failure in inverse lookup init.");
            EXPECT_EQ(p->errorCode, 2);
            for (int c = 0; c < 3; c++) EXPECT_EQ(rec[c].built, 0) << "channel " << c;
            rv = output ? ll->inverse_output_stage(out, in) : ll->inverse_input_stage(out, in);
            EXPECT_EQ(rv, 0);
            EXPECT_EQ(rec[0].built, 1);
        }
    }
}

// The constructor refuses what it cannot use; only unknown spaces and a
// missing media white leave a message of their own.
TEST(LutLookup, ConstructorRefusals) {
    const unsigned int YCC = icSigYCbCrData;
    struct Case {
        const char* name;
        unsigned int lut_in, lut_out;       // the tag's channel spaces
        unsigned int nin, nout, ein, eout;  // spaces given to the constructor
        int intent;
        const char* tag;
        const char* message;  // nullptr: none of its own
    } cases[] = {
        {"missing tag", RGB, XYZ, RGB, XYZ, RGB, XYZ, 0, "A2B1", nullptr},
        {"not a Lut", RGB, XYZ, RGB, XYZ, RGB, XYZ, 0, "wtpt", nullptr},
        {"unknown native space", YCC, XYZ, YCC, XYZ, YCC, XYZ, 0, "A2B0", "icc_get_luobj: Unknown colorspace"},
        {"unknown effective space", RGB, XYZ, RGB, XYZ, RGB, YCC, 0, "A2B0",
         "icc_get_luobj: Unknown effective colorspace"},
        {"absolute without white point", RGB, XYZ, RGB, XYZ, RGB, XYZ, 3, "A2B0",
         "icc_lookup: Profile is missing Media White Point Tag"},
        {"input channels do not fit", RGB, XYZ, CMYK, XYZ, CMYK, XYZ, 0, "A2B0", nullptr},
        {"output channels do not fit", RGB, CMYK, RGB, XYZ, RGB, XYZ, 0, "A2B0", nullptr},
        {"effective space of other channels", RGB, XYZ, RGB, XYZ, CMYK, XYZ, 0, "A2B0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prof pf("scnr", c.nin, c.nout);
        LutSpec s;
        s.in_space = c.lut_in;
        s.out_space = c.lut_out;
        ASSERT_NE(pf.add_lut(s), nullptr);
        if (std::string(c.tag) == "wtpt") {
            // A white point tag where a Lut is expected.
            pf.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
        }
        Lu lu(new_iccLuLut(pf.p, sig(c.tag), c.nin, c.nout, c.nout, c.ein, c.eout, c.eout, c.intent, icmFwd));
        EXPECT_FALSE(lu);
        if (c.message) {
            EXPECT_STREQ(pf.p->errorText, c.message);
            EXPECT_EQ(pf.p->errorCode, 1);
        } else if (std::string(c.tag) != "A2B1") {  // the tag read reports a missing tag itself
            // The white point setup clears what the optional tag reads left;
            // the refusal adds nothing.
            EXPECT_EQ(pf.p->errorCode, 0) << pf.p->errorText;
        }
    }
}

// Tables not allocated for the sizes they declare would be read past their
// end: such a Lut is refused.
TEST(LutLookup, TablesNotAllocatedForTheirSizesAreRefused) {
    Prof pf("scnr", RGB, XYZ);
    LutSpec s;
    icmLut* lut = pf.add_lut(s);
    ASSERT_NE(lut, nullptr);
    lut->clutPoints = 9;  // grown without allocate
    Lu lu(new_iccLuLut(pf.p, sig("A2B0"), RGB, XYZ, XYZ, RGB, XYZ, XYZ, 0, icmFwd));
    EXPECT_FALSE(lu);
    lut->clutPoints = 5;
    lut->inputEntries = 300;
    lu.reset(new_iccLuLut(pf.p, sig("A2B0"), RGB, XYZ, XYZ, RGB, XYZ, XYZ, 0, icmFwd));
    EXPECT_FALSE(lu);
    lut->inputEntries = 2;
    lu.reset(new_iccLuLut(pf.p, sig("A2B0"), RGB, XYZ, XYZ, RGB, XYZ, XYZ, 0, icmFwd));
    EXPECT_TRUE(lu);
}

// Luts made in memory with fewer than two grid points or table entries act
// as constants and never read outside their tables (the sanitizer build
// checks that); every stage and inverse stage runs.
TEST(LutLookup, DegenerateTablesStayInsideTheirArrays) {
    struct Case {
        unsigned int clutPoints, inputEntries, outputEntries;
    } cases[] = {{1, 2, 2}, {0, 2, 2}, {2, 1, 1}, {2, 0, 0}, {1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("grid " + std::to_string(c.clutPoints) + " entries " + std::to_string(c.inputEntries) + "/" +
                     std::to_string(c.outputEntries));
        Prof pf("prtr", CMYK, LAB);
        LutSpec s;
        s.tag = "B2A1";
        s.in_space = LAB;
        s.out_space = CMYK;
        s.clutPoints = c.clutPoints;
        s.inputEntries = c.inputEntries;
        s.outputEntries = c.outputEntries;
        s.clut = [](const double*, double* o) { o[0] = 0.2; o[1] = 0.4; o[2] = 0.6; o[3] = 0.8; };
        ASSERT_NE(pf.add_lut(s), nullptr);
        Lu lu(pf.p->get_luobj(icmBwd, icRelativeColorimetric, XYZ, icmLuOrdNorm));
        iccLuLut* ll = as_lut(lu.lu);
        ASSERT_NE(ll, nullptr) << pf.p->errorText;
        for (double L : {0.0, 50.0, 100.0}) {
            double in[4] = {L, 10, -10, 0}, out[4], t[4];
            icmMath_lab_to_xyz(icmMath_D50, in, in);
            EXPECT_LE(ll->lookup(out, in), 1);
            for (double v : out) EXPECT_TRUE(std::isfinite(v));
            EXPECT_LE(ll->lookup_input(t, in), 1);
            EXPECT_LE(ll->lookup_middle(t, t), 1);
            EXPECT_LE(ll->lookup_output(t, t), 1);
            EXPECT_LE(ll->inverse_input_stage(t, in), 1);
            EXPECT_LE(ll->inverse_output_stage(t, out), 1);
        }
        double mx[4];
        double total = pf.p->get_ink_limit(mx);
        EXPECT_GE(total, 0.0);
        EXPECT_LE(total, 4.0);
    }
}

// A Lut read from a file with a one-point grid is refused by the read, so no
// lookup is made from it.
TEST(LutLookup, OnePointGridFromFileIsRefused) {
    Bytes lut;
    lut.sig("mft2").u32(0).u8(3).u8(3).u8(1).u8(0);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) lut.s15f16(r == c ? 1.0 : 0.0);
    lut.u16(2).u16(2);
    for (int i = 0; i < 3; i++) lut.u16(0).u16(65535);  // input tables
    lut.u16(1000).u16(2000).u16(3000);                 // the one CLUT point
    for (int i = 0; i < 3; i++) lut.u16(0).u16(65535);  // output tables
    ProfileFromBytes pr(make_profile({{"A2B0", lut}}, make_header("scnr", "RGB ", "XYZ ")));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    Lu lu(pr.p->get_luobj(icmFwd, icPerceptual, 0, icmLuOrdNorm));
    EXPECT_FALSE(lu);
    // The tag's own reason comes with the message.
    EXPECT_STREQ(pr.p->errorText, "icc_get_luobj: Unable to locate usable conversion (looked for A2B0, rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC, "
                                  "kTRC; A2B0: icmLut_read: CLUT resolution must be at least 2)");
}

TEST(LutLookup, RangesInfoAndNativeSpaces) {
    Prof pf("prtr", CMYK, LAB);
    pf.add_xyz("wtpt", 0.95, 1.0, 0.8);
    pf.add_xyz("bkpt", 0.01, 0.011, 0.009);
    LutSpec s;
    s.tag = "B2A0";
    s.in_space = LAB;
    s.out_space = CMYK;
    icmLut* lut = pf.add_lut(s);
    ASSERT_NE(lut, nullptr);
    Lu lu(device_lut(pf.p, "B2A0", icmBwd, icPerceptual, LAB));
    iccLuLut* ll = as_lut(lu.lu);
    ASSERT_NE(ll, nullptr) << pf.p->errorText;
    double imn[4], imx[4], omn[4], omx[4];
    EXPECT_EQ(ll->get_native_ranges(imn, imx, omn, omx), 0);
    // The legacy 16-bit Lab encoding of 'mft2' tables.
    EXPECT_NEAR(imn[0], 0.0, 1e-12);
    EXPECT_NEAR(imx[0], 100.0 * 65535.0 / 65280.0, 1e-9);
    EXPECT_NEAR(imn[1], -128.0, 1e-12);
    EXPECT_NEAR(imx[1], 127.0 + 255.0 / 256.0, 1e-9);
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(omn[c], 0.0);
        EXPECT_EQ(omx[c], 1.0);
    }
    // With XYZ requested the input side takes the XYZ range.
    Lu xyz(device_lut(pf.p, "B2A0", icmBwd, icPerceptual, XYZ));
    ASSERT_TRUE(xyz);
    double xmn[3], xmx[3], want_mn[3], want_mx[3];
    EXPECT_EQ(xyz->get_ranges(xmn, xmx, nullptr, nullptr), 0);
    ASSERT_EQ(get_space_ranges(pf.p, XYZ, lut->typeSig, want_mn, want_mx), 0);
    EXPECT_EQ(max_abs_diff(xmn, want_mn, 3), 0.0);
    EXPECT_EQ(max_abs_diff(xmx, want_mx, 3), 0.0);
    // Information.
    icmLut* got = nullptr;
    double pw[3], mw[3], bk[3];
    EXPECT_EQ(ll->get_info(&got, pw, mw, bk), lut);
    EXPECT_EQ(got, lut);
    EXPECT_EQ(mw[0], 0.95);
    EXPECT_EQ(bk[1], 0.011);
    EXPECT_EQ(pw[1], 1.0);
    EXPECT_EQ(ll->get_info(nullptr, nullptr, nullptr, nullptr), lut);
    icmMat3 m;
    ll->get_matrix(m);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(m[r][c], r == c ? 1.0 : 0.0);
    unsigned int ins, outs, ps;
    int inn, outn;
    xyz->get_native_spaces(&ins, &inn, &outs, &outn, &ps);
    EXPECT_EQ(ins, LAB);
    EXPECT_EQ(outn, 4);
    xyz->get_spaces(&ins, &inn, &outs, &outn, nullptr, nullptr, nullptr, &ps, nullptr);
    EXPECT_EQ(ins, XYZ);
    EXPECT_EQ(ps, XYZ);
}

}  // namespace

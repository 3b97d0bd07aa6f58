// Lookups over version 4 A/B Luts: an 'mAB '/'mBA ' pair round-trips device
// values; an 'mAB ' without a CLUT runs backward through its inverse stages
// and agrees with the matrix model of the same colorants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "icc/colour/lookup_lut_ab.h"
#include "icc/core/math.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

const double kGamma = std::round(2.2 * 65536) / 65536;  // as 'para' stores it
const double kM[3][3] = {{0.4361, 0.3851, 0.1431}, {0.2225, 0.7169, 0.0606}, {0.0139, 0.0971, 0.7141}};

Bytes xyz(double x, double y, double z) { return Bytes().sig("XYZ ").u32(0).s15f16(x).s15f16(y).s15f16(z); }

void gamma_curves(Bytes& b, double g, int n) {
    for (int i = 0; i < n; i++) b.sig("para").u32(0).u16(0).u16(0).s15f16(g);
}
void linear_curves(Bytes& b, int n) {
    for (int i = 0; i < n; i++) b.sig("curv").u32(0).u32(0);
}

// Device RGB to PCS Lab of the model, and the v4 encoding of Lab.
void model_lab(const double rgb[3], double lab[3]) {
    double lin[3], x[3];
    for (int i = 0; i < 3; i++) lin[i] = std::pow(rgb[i], kGamma);
    for (int r = 0; r < 3; r++) x[r] = kM[r][0] * lin[0] + kM[r][1] * lin[1] + kM[r][2] * lin[2];
    icmMath_xyz_to_lab(icmMath_D50, lab, x);
}

// 'mAB ': A curves linear, a CLUT of device RGB to encoded Lab, B curves
// a 'para' identity.
Bytes mab(unsigned grid) {
    Bytes b;
    b.sig("mAB ").u32(0).u8(3).u8(3).u16(0).zeros(20);
    b.put32(12, static_cast<uint32_t>(b.size()));
    gamma_curves(b, 1.0, 3);
    b.put32(24, static_cast<uint32_t>(b.size()));
    b.u8(grid).u8(grid).u8(grid).zeros(13).u8(2).zeros(3);
    for (unsigned i = 0; i < grid; i++)
        for (unsigned j = 0; j < grid; j++)
            for (unsigned k = 0; k < grid; k++) {
                double rgb[3] = {double(i) / (grid - 1), double(j) / (grid - 1), double(k) / (grid - 1)}, lab[3];
                model_lab(rgb, lab);
                const double enc[3] = {lab[0] / 100.0, (lab[1] + 128.0) / 255.0, (lab[2] + 128.0) / 255.0};
                for (double e : enc) b.u16(static_cast<uint32_t>(std::lround(std::clamp(e, 0.0, 1.0) * 65535)));
            }
    b.align(4);
    b.put32(28, static_cast<uint32_t>(b.size()));
    linear_curves(b, 3);
    return b;
}

// 'mBA ': B curves linear, a CLUT of encoded Lab to linear RGB (inverting
// the model), A curves the inverse gamma.
Bytes mba(unsigned grid) {
    double inv[3][3];
    icmMath_mat3_inverse(inv, kM);
    Bytes b;
    b.sig("mBA ").u32(0).u8(3).u8(3).u16(0).zeros(20);
    b.put32(12, static_cast<uint32_t>(b.size()));
    linear_curves(b, 3);
    b.put32(24, static_cast<uint32_t>(b.size()));
    b.u8(grid).u8(grid).u8(grid).zeros(13).u8(2).zeros(3);
    for (unsigned i = 0; i < grid; i++)
        for (unsigned j = 0; j < grid; j++)
            for (unsigned k = 0; k < grid; k++) {
                double lab[3] = {100.0 * i / (grid - 1), 255.0 * j / (grid - 1) - 128, 255.0 * k / (grid - 1) - 128},
                       x[3];
                icmMath_lab_to_xyz(icmMath_D50, x, lab);
                for (int r = 0; r < 3; r++) {
                    double lin = inv[r][0] * x[0] + inv[r][1] * x[1] + inv[r][2] * x[2];
                    b.u16(static_cast<uint32_t>(std::lround(std::clamp(lin, 0.0, 1.0) * 65535)));
                }
            }
    b.align(4);
    b.put32(28, static_cast<uint32_t>(b.size()));
    gamma_curves(b, 1.0 / 2.2, 3);
    return b;
}

Bytes v4_header(const char* pcs) { return make_header("scnr", "RGB ", pcs, 4, 0x30); }

}  // namespace

TEST(LookupLutAB, PairRoundTripsDeviceValues) {
    ProfileFromBytes pr(make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)}, {"A2B0", mab(33)}, {"B2A0", mba(65)}},
                                     v4_header("Lab ")),
                        nullptr, true);
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    icmLookup* fwd = pr.p->get_luobj(icmFwd, icPerceptual, 0, icmLuOrdNorm);
    icmLookup* bwd = pr.p->get_luobj(icmBwd, icPerceptual, 0, icmLuOrdNorm);
    ASSERT_NE(fwd, nullptr) << pr.p->errorText;
    ASSERT_NE(bwd, nullptr) << pr.p->errorText;
    EXPECT_EQ(fwd->kind, icmLutABType);
    EXPECT_EQ(bwd->kind, icmLutABType);
    double worstLab = 0, worstDev = 0;
    const int n = 10;
    for (int r = 0; r <= n; r++)
        for (int g = 0; g <= n; g++)
            for (int b = 0; b <= n; b++) {
                const double in[3] = {0.25 + 0.5 * r / n, 0.25 + 0.5 * g / n, 0.25 + 0.5 * b / n};
                double lab[3], want[3], back[3];
                ASSERT_LE(fwd->lookup(lab, in), 1);
                model_lab(in, want);
                for (int i = 0; i < 3; i++) worstLab = std::max(worstLab, std::fabs(lab[i] - want[i]));
                ASSERT_LE(bwd->lookup(back, lab), 1);
                for (int i = 0; i < 3; i++) worstDev = std::max(worstDev, std::fabs(back[i] - in[i]));
                // The stages compose to the whole lookup.
                double s[3];
                fwd->lookup_input(s, in);
                fwd->lookup_middle(s, s);
                fwd->lookup_output(s, s);
                for (int i = 0; i < 3; i++) EXPECT_NEAR(s[i], lab[i], 1e-9);
            }
    // Measured on device values 0.25 .. 0.75 (inside the gamut, where the
    // Lab grid of the 'mBA ' has no clamped neighbours): Lab within 0.061 of
    // the model through the 33-point 'mAB ', device values back within
    // 8.7e-4 through the 65-point 'mBA '.
    std::printf("mAB/mBA: Lab error %.3g, device round trip %.3g\n", worstLab, worstDev);
    EXPECT_LT(worstLab, 0.1);
    EXPECT_LT(worstDev, 1.5e-3);
    fwd->del();
    bwd->del();
}

// Intents and PCS: the absolute intent scales by the media white, an XYZ
// request converts the Lab of the tag.
TEST(LookupLutAB, IntentsAndRequestedPcs) {
    ProfileFromBytes pr(make_profile({{"wtpt", xyz(0.9, 0.95, 0.75)}, {"A2B0", mab(9)}, {"B2A0", mba(9)}},
                                     v4_header("Lab ")),
                        nullptr, true);
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    icmLookup* rel = pr.p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm);
    icmLookup* abs = pr.p->get_luobj(icmFwd, icAbsoluteColorimetric, icSigXYZData, icmLuOrdNorm);
    ASSERT_NE(rel, nullptr) << pr.p->errorText;
    ASSERT_NE(abs, nullptr) << pr.p->errorText;
    const double white[3] = {1, 1, 1};
    double r[3], a[3];
    rel->lookup(r, white);
    abs->lookup(a, white);
    EXPECT_NEAR(r[1], 1.0, 2e-3);
    EXPECT_NEAR(a[0], 0.9, 5e-3);
    EXPECT_NEAR(a[1], 0.95, 5e-3);
    EXPECT_NEAR(a[2], 0.75, 5e-3);
    icmLookup* absB = pr.p->get_luobj(icmBwd, icAbsoluteColorimetric, icSigXYZData, icmLuOrdNorm);
    ASSERT_NE(absB, nullptr) << pr.p->errorText;
    double dev[3];
    EXPECT_LE(absB->lookup(dev, a), 1);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(dev[i], 1.0, 1e-2) << i;
    for (icmLookup* l : {rel, abs, absB}) l->del();
    // A version 2 profile does not take the A/B types.
    ProfileFromBytes v2(make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)}, {"A2B0", mab(9)}},
                                     make_header("scnr", "RGB ", "Lab ")));
    ASSERT_EQ(v2.status, 0);
    EXPECT_EQ(v2.p->get_luobj(icmFwd, icPerceptual, 0, icmLuOrdNorm), nullptr);
}

// 'mAB ' of M curves, matrix and B curves into XYZ; with no 'mBA ' the
// backward lookup inverts its stages, and both agree with the matrix model
// of the same colorants and curves.
TEST(LookupLutAB, CurvesAndMatrixRunBackwardAndMatchTheMatrixModel) {
    Bytes m;
    m.sig("mAB ").u32(0).u8(3).u8(3).u16(0).zeros(20);
    m.put32(20, static_cast<uint32_t>(m.size()));  // M curves
    gamma_curves(m, 2.2, 3);
    m.put32(16, static_cast<uint32_t>(m.size()));  // matrix
    // The matrix maps to XYZ encoded as v4 XYZ values (1.0 is 32768/65535).
    const double k = 32768.0 / 65535.0;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) m.s15f16(kM[r][c] * k);
    m.zeros(12);
    m.put32(12, static_cast<uint32_t>(m.size()));  // B curves
    linear_curves(m, 3);
    Bytes para;
    para.sig("para").u32(0).u16(0).u16(0).s15f16(2.2);
    ProfileFromBytes ab(make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)}, {"A2B0", m}}, v4_header("XYZ ")), nullptr,
                        true);
    ProfileFromBytes mx(make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)},
                                      {"rXYZ", xyz(kM[0][0], kM[1][0], kM[2][0])},
                                      {"gXYZ", xyz(kM[0][1], kM[1][1], kM[2][1])},
                                      {"bXYZ", xyz(kM[0][2], kM[1][2], kM[2][2])},
                                      {"rTRC", para},
                                      {"gTRC", para},
                                      {"bTRC", para}},
                                     v4_header("XYZ ")),
                        nullptr, true);
    ASSERT_EQ(ab.status, 0) << ab.p->errorText;
    ASSERT_EQ(mx.status, 0) << mx.p->errorText;
    icmLookup* f = ab.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    icmLookup* b = ab.p->get_luobj(icmBwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    icmLookup* mf = mx.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    ASSERT_NE(f, nullptr) << ab.p->errorText;
    ASSERT_NE(b, nullptr) << ab.p->errorText;
    ASSERT_NE(mf, nullptr) << mx.p->errorText;
    EXPECT_EQ(b->kind, icmLutABType);
    double worst = 0, worstBack = 0;
    for (int i = 0; i <= 8; i++)
        for (int j = 0; j <= 8; j++)
            for (int l = 0; l <= 8; l++) {
                const double in[3] = {i / 8.0, j / 8.0, l / 8.0};
                double x[3], xm[3], back[3];
                ASSERT_LE(f->lookup(x, in), 1);
                ASSERT_EQ(mf->lookup(xm, in), 0);
                for (int c = 0; c < 3; c++) worst = std::max(worst, std::fabs(x[c] - xm[c]));
                ASSERT_LE(b->lookup(back, x), 1);
                for (int c = 0; c < 3; c++) worstBack = std::max(worstBack, std::fabs(back[c] - in[c]));
            }
    // The matrices differ only by their 16.16 rounding.
    EXPECT_LT(worst, 5e-5);
    EXPECT_LT(worstBack, 1e-6);
    for (icmLookup* l : {f, b, mf}) l->del();
}

// Lookups of version 4 profiles: matrix/TRC with parametric curves, the
// 'chad' adaptation of the absolute intents, and agreement with the version 2
// profile of the same colour space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "icc/colour/lookup_mono_matrix.h"
#include "icc/core/math.h"
#include "icc/core/handle.h"
#include "icc/transform/transform.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

Bytes xyz(double x, double y, double z) { return Bytes().sig("XYZ ").u32(0).s15f16(x).s15f16(y).s15f16(z); }

// A matrix display profile whose red curve is 'para' type 1 and whose green
// and blue curves are a gamma 'curv' and a linear 'curv'.
Bytes para_matrix_profile(uint8_t major) {
    Bytes para;
    para.sig("para").u32(0).u16(1).u16(0).s15f16(2.0).s15f16(1.25).s15f16(-0.25);
    return make_profile({{"wtpt", xyz(0.9642, 1.0, 0.8249)},
                         {"rXYZ", xyz(0.5, 0.25, 0.0)},
                         {"gXYZ", xyz(0.25, 0.625, 0.125)},
                         {"bXYZ", xyz(0.2142, 0.125, 0.6999)},
                         {"rTRC", para},
                         {"gTRC", Bytes().sig("curv").u32(0).u32(1).u16(0x0200)},
                         {"bTRC", Bytes().sig("curv").u32(0).u32(0)}},
                        make_header("mntr", "RGB ", "XYZ ", major, 0x20));
}

std::string corpus(const std::string& rel) { return corpus_dir() + "/" + rel; }

}  // namespace

TEST(LookupV4, MatrixWithParametricCurves) {
    ProfileFromBytes v4(para_matrix_profile(4), nullptr, true);
    ASSERT_EQ(v4.status, 0) << v4.p->errorText;
    icmLookup* fwd = v4.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    ASSERT_NE(fwd, nullptr) << v4.p->errorText;
    EXPECT_EQ(fwd->kind, icmMatrixFwdType);
    const double in[3] = {0.6, 0.5, 0.25};
    double out[3];
    EXPECT_EQ(fwd->lookup(out, in), 0);
    // Linear values worked out from the curves: (1.25 * 0.6 - 0.25)^2, 0.5^2, 0.25.
    const double lin[3] = {0.25, 0.25, 0.25};
    const double m[3][3] = {{0.5, 0.25, 0.2142}, {0.25, 0.625, 0.125}, {0.0, 0.125, 0.6999}};
    for (int i = 0; i < 3; i++) {
        double want = 0;
        for (int j = 0; j < 3; j++) want += std::round(m[i][j] * 65536) / 65536 * lin[j];
        EXPECT_NEAR(out[i], want, 1e-12) << i;
    }
    icmLookup* bwd = v4.p->get_luobj(icmBwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    ASSERT_NE(bwd, nullptr) << v4.p->errorText;
    double back[3];
    EXPECT_EQ(bwd->lookup(back, out), 0);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(back[i], in[i], 1e-9) << i;
    fwd->del();
    bwd->del();

    // A version 2 profile keeps to 'curv' curves: no matrix model.
    ProfileFromBytes v2(para_matrix_profile(2));
    ASSERT_EQ(v2.status, 0) << v2.p->errorText;
    EXPECT_EQ(v2.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm), nullptr);
    EXPECT_STREQ(v2.p->errorText, "icc_get_luobj: Unable to locate usable conversion (looked for A2B1, A2B0, "
                                  "rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC, kTRC)");
}

// The version 4 sRGB profile ('para' curves) and the version 2 one (1024-entry
// tables, the same colorants) agree on a grid of device values.
TEST(LookupV4, SrgbAgreesWithTheVersion2Profile) {
    const std::string a = corpus("colord/sRGB.icc"), b = corpus("sRGB.icc");
    if (!std::filesystem::exists(a) || !std::filesystem::exists(b))
        GTEST_SKIP() << "colord-data or icc-profiles-free not installed";
    ProfileFromBytes v4(read_file_bytes(a), nullptr, true), v2(read_file_bytes(b));
    ASSERT_EQ(v4.status, 0) << v4.p->errorText;
    ASSERT_EQ(v2.status, 0) << v2.p->errorText;
    for (int func : {icmFwd, icmBwd}) {
        icmLookup* l4 = v4.p->get_luobj(func, icRelativeColorimetric, 0, icmLuOrdNorm);
        icmLookup* l2 = v2.p->get_luobj(func, icRelativeColorimetric, 0, icmLuOrdNorm);
        ASSERT_NE(l4, nullptr) << v4.p->errorText;
        ASSERT_NE(l2, nullptr) << v2.p->errorText;
        double worst = 0;
        const int n = 16;
        for (int r = 0; r <= n; r++)
            for (int g = 0; g <= n; g++)
                for (int bl = 0; bl <= n; bl++) {
                    double in[3] = {double(r) / n, double(g) / n, double(bl) / n}, o4[3], o2[3];
                    if (func == icmBwd) {
                        // XYZ inside the gamut: the forward image of the grid.
                        icmLookup* f = v2.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm);
                        f->lookup(in, in);
                        f->del();
                    }
                    ASSERT_LE(l4->lookup(o4, in), 1);
                    ASSERT_LE(l2->lookup(o2, in), 1);
                    for (int i = 0; i < 3; i++) worst = std::max(worst, std::fabs(o4[i] - o2[i]));
                }
        // XYZ forward (measured 1.0e-5), device values backward (4.4e-5).
        std::printf("sRGB v4 vs v2, %s: largest difference %.3g\n", func == icmFwd ? "XYZ" : "device", worst);
        EXPECT_LT(worst, func == icmFwd ? 1e-4 : 2e-4);
        l4->del();
        l2->del();
    }
}

// 'chad' takes the absolute intents of a version 4 display profile back to
// the white it was adapted from.
TEST(LookupV4, ChadGivesTheAbsoluteWhite) {
    const std::string a = corpus("colord/sRGB.icc");
    if (!std::filesystem::exists(a)) GTEST_SKIP() << "colord-data not installed";
    ProfileFromBytes v4(read_file_bytes(a), nullptr, true);
    ASSERT_EQ(v4.status, 0) << v4.p->errorText;
    icmLookup* rel = v4.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    icmLookup* abs = v4.p->get_luobj(icmFwd, icAbsoluteColorimetric, 0, icmLuOrdNorm);
    ASSERT_NE(abs, nullptr) << v4.p->errorText;
    const double white[3] = {1, 1, 1};
    double r[3], w[3];
    rel->lookup(r, white);
    abs->lookup(w, white);
    // D50 relative, D65 absolute.
    EXPECT_NEAR(r[0], 0.9642, 2e-4);
    EXPECT_NEAR(r[2], 0.8249, 2e-4);
    EXPECT_NEAR(w[0], 0.9505, 1e-3);
    EXPECT_NEAR(w[1], 1.0, 1e-3);
    EXPECT_NEAR(w[2], 1.089, 1e-3);
    icmVec3 mw;
    abs->get_white_black(mw, nullptr);
    // The colorants sum to the adapted white within their encoding.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(mw[i], w[i], 5e-5) << i;
    // And back again.
    icmLookup* absB = v4.p->get_luobj(icmBwd, icAbsoluteColorimetric, 0, icmLuOrdNorm);
    ASSERT_NE(absB, nullptr);
    double dev[3];
    absB->lookup(dev, w);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(dev[i], 1.0, 1e-6) << i;
    rel->del();
    abs->del();
    absB->del();
}

// The engine's fast paths give the per-pixel reference byte for byte on
// version 4 profiles ('para' curves on both sides).
TEST(LookupV4, EngineEqualsTheReferenceOnVersion4Profiles) {
    const std::string a = corpus("colord/sRGB.icc"), b = corpus("colord/ProPhotoRGB.icc");
    if (!std::filesystem::exists(a) || !std::filesystem::exists(b)) GTEST_SKIP() << "colord-data not installed";
    ProfileFromBytes src(read_file_bytes(a), nullptr, true), dst(read_file_bytes(b), nullptr, true);
    ASSERT_EQ(src.status, 0) << src.p->errorText;
    ASSERT_EQ(dst.status, 0) << dst.p->errorText;
    for (int intent : {icRelativeColorimetric, icAbsoluteColorimetric}) {
        icmHandle<icmTransform> t(new_icmTransform(src.p->allocator));
        ASSERT_NE(t.get(), nullptr);
        icmPixelLayout in, out;
        ASSERT_EQ(t->init_profiles(src.p, intent, dst.p, intent, in, out), 0) << t->errorText;
        const unsigned int w = 613, h = 97;
        std::vector<unsigned char> px(3 * w * h), fast(px.size()), ref(px.size());
        unsigned int x = 12345;
        for (unsigned char& v : px) v = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
        ASSERT_EQ(t->convert(px.data(), 3 * w, fast.data(), 3 * w, w, h), 0) << t->errorText;
        ASSERT_EQ(t->convert_reference(px.data(), 3 * w, ref.data(), 3 * w, w, h), 0) << t->errorText;
        EXPECT_TRUE(fast == ref) << intent;
    }
}

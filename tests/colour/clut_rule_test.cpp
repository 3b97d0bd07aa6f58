// One CLUT interpolation rule whatever tag holds the table: the same grid
// stored as 'mft2' and as 'mAB ' in a version 4 device link gives the same
// colours, simplex for device inputs (and for inputs that say nothing, when
// the grid's darkest and lightest points lie along the diagonal).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "icc/colour/lookup.h"
#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_lut_ab.h"
#include "icc/tags/lut.h"
#include "icc/tags/lut_ab.h"
#include "tests/colour/lut_fixture.h"

namespace {

using lutfix::Lu;
using lutfix::Prof;
using lutfix::sig;

// A smooth, bent function of the inputs (with products of them, where the
// two interpolations part) that gets lighter along the diagonal, so that a
// grid of it reads as device values.
double model(const double* in, unsigned int n, unsigned int out) {
    double s = 0.0, mean = 0.0;
    for (unsigned int i = 0; i < n; i++) {
        s += std::sin(1.3 * (i + 1) * (out + 1) * in[i]) * (0.5 + in[(i + 1) % n]);
        mean += in[i];
    }
    return 0.2 + 0.6 * mean / n + 0.05 * s / n;
}

void fill_grid(double* table, unsigned int n, unsigned int m, unsigned int points) {
    unsigned int g[8] = {};
    unsigned int total = m;
    for (unsigned int i = 0; i < n; i++) total *= points;
    for (unsigned int at = 0; at < total; at += m) {
        double in[8];
        for (unsigned int i = 0; i < n; i++) in[i] = g[i] / (points - 1.0);
        for (unsigned int o = 0; o < m; o++) table[at + o] = model(in, n, o);
        for (int i = static_cast<int>(n) - 1; i >= 0; i--) {
            if (++g[i] < points) break;
            g[i] = 0;
        }
    }
}

}  // namespace

TEST(ClutRule, SameTableAsMft2AndMabGivesTheSameColours) {
    struct Case {
        unsigned int in, out, points;
    };
    const Case cases[] = {
        {icSigRgbData, icSigCmykData, 9},
        {icSigCmykData, icSigRgbData, 7},
        {icSigGrayData, icSigRgbData, 5},
        {icm_sig("5CLR"), icSigCmykData, 5},  // says nothing: the grid decides
    };
    std::mt19937 rng(27);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const Case& c : cases) {
        const unsigned int n = colorspace_channels(c.in), m = colorspace_channels(c.out);
        SCOPED_TRACE(std::to_string(n) + " to " + std::to_string(m) + " channels");
        Prof v2("link", c.in, c.out);
        Prof v4("link", c.in, c.out);
        v4.p->header->majorVersion = 4;
        v4.p->isV4 = true;
        auto* lut = static_cast<icmLut*>(v2.p->add_tag(sig("A2B0"), sig("mft2")));
        ASSERT_NE(lut, nullptr);
        lut->inputChan = n;
        lut->outputChan = m;
        lut->clutPoints = c.points;
        lut->inputEntries = lut->outputEntries = 2;
        ASSERT_EQ(lut->allocate(), 0) << v2.p->errorText;
        for (unsigned int i = 0; i < n * 2; i++) lut->inputTable[i] = i % 2;
        for (unsigned int i = 0; i < m * 2; i++) lut->outputTable[i] = i % 2;
        fill_grid(lut->clutTable, n, m, c.points);
        auto* ab = static_cast<icmLutAB*>(v4.p->add_tag(sig("A2B0"), sig("mAB ")));
        ASSERT_NE(ab, nullptr);
        ab->inputChan = n;
        ab->outputChan = m;
        ab->present[icmLutAB_A] = ab->present[icmLutAB_Clut] = ab->present[icmLutAB_B] = true;
        for (unsigned int d = 0; d < n; d++) ab->gridPoints[d] = c.points;
        ASSERT_EQ(ab->allocate(), 0) << v4.p->errorText;
        fill_grid(ab->clutTable, n, m, c.points);

        Lu a(v2.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
        Lu b(v4.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
        ASSERT_TRUE(a) << v2.p->errorText;
        ASSERT_TRUE(b) << v4.p->errorText;
        ASSERT_EQ(b->kind, icmLutABType);
        EXPECT_EQ(static_cast<iccLuLut*>(a.lu)->clut_function, &icmLut::lookup_clut_simplex);
        EXPECT_TRUE(static_cast<iccLuLutAB*>(b.lu)->simplex);
        double worstMultilinear = 0.0;
        for (int k = 0; k < 400; k++) {
            double in[8], oa[8], ob[8], om[8];
            for (unsigned int i = 0; i < n; i++) in[i] = u(rng);
            ASSERT_LE(a->lookup(oa, in), 1);
            ASSERT_LE(b->lookup(ob, in), 1);
            ab->lookup(om, in);  // the tag's own evaluation: multilinear
            for (unsigned int o = 0; o < m; o++) {
                EXPECT_NEAR(ob[o], oa[o], 1e-9) << "output " << o;
                worstMultilinear = std::fmax(worstMultilinear, std::fabs(om[o] - oa[o]));
            }
        }
        // The two interpolations differ on this table (for more than one
        // input), so the agreement above is the rule's, not the table's.
        if (n > 1) {
            EXPECT_GT(worstMultilinear, 1e-4);
        }
    }
}

// Lab inputs interpolate multilinearly in both tag types.
TEST(ClutRule, LabInputIsMultilinear) {
    Prof v4("abst", icSigLabData, icSigLabData);
    v4.p->header->majorVersion = 4;
    v4.p->isV4 = true;
    v4.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
    auto* ab = static_cast<icmLutAB*>(v4.p->add_tag(sig("A2B0"), sig("mAB ")));
    ASSERT_NE(ab, nullptr);
    ab->inputChan = ab->outputChan = 3;
    ab->present[icmLutAB_A] = ab->present[icmLutAB_Clut] = ab->present[icmLutAB_B] = true;
    for (unsigned int d = 0; d < 3; d++) ab->gridPoints[d] = 5;
    ASSERT_EQ(ab->allocate(), 0) << v4.p->errorText;
    fill_grid(ab->clutTable, 3, 3, 5);
    Lu lu(v4.p->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm));
    ASSERT_TRUE(lu) << v4.p->errorText;
    ASSERT_EQ(lu->kind, icmLutABType);
    EXPECT_FALSE(static_cast<iccLuLutAB*>(lu.lu)->simplex);
}

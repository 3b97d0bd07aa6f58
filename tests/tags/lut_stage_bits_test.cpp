// The Lut's table and simplex stages and a table curve's forward lookup are
// the reference's own arithmetic, so a faster form must give the same bits
// as the plain one it replaced: a stable sort of the fractions (ties in
// channel order) and the floor of the clipped position. The plain forms are
// kept here as the yardstick, and fed ties, grid points, values outside
// 0..1, signed zeros and NaN, on grids that hold NaN, infinities and signed
// zeros (where a zero-weight vertex visited in another order shows). Both
// CLUT interpolations have forms for common channel counts; all are fed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "icc/colour/lut_eval.h"
#include "icc/tags/curve.h"

namespace {

// The clipped position's interval and fraction, with the floor.
int plain_interval(double v, double top, int last, int& i, double& frac) {
    int rv = 0;
    double x = v * top;
    if (!(x >= 0.0)) {
        x = 0.0;
        rv = 1;
    } else if (x > top) {
        x = top;
        rv = 1;
    }
    i = static_cast<int>(std::floor(x));
    if (i > last) i = last;
    frac = x - i;
    return rv;
}

int plain_tables(const double* tables, unsigned int chans, unsigned int n, double* out, const double* in) {
    int rv = 0;
    for (unsigned int c = 0; c < chans; c++) {
        const double* t = tables + c * n;
        int i;
        double frac;
        rv |= plain_interval(in[c], static_cast<double>(n - 1), static_cast<int>(n) - 2, i, frac);
        out[c] = t[i] + frac * (t[i + 1] - t[i]);
    }
    return rv;
}

// The CLUT cell of in: fractions f, the element offset base, the clip status.
int plain_cell(const icmLut* lut, const double* in, double* f, unsigned int& base) {
    int rv = 0;
    for (unsigned int c = 0; c < lut->inputChan; c++) {
        int i;
        rv |= plain_interval(in[c], lut->clutPoints - 1.0, static_cast<int>(lut->clutPoints) - 2, i, f[c]);
        base += static_cast<unsigned int>(i * lut->gridStride[c]);
    }
    return rv;
}

// Simplex interpolation with the channels put in order by insertion.
int plain_simplex(const icmLut* lut, double* out, const double* in) {
    const unsigned int n = lut->inputChan, m = lut->outputChan;
    double f[ICM_LUT_MAX_CHAN];
    unsigned int base = 0;
    const int rv = plain_cell(lut, in, f, base);
    unsigned int ord[ICM_LUT_MAX_CHAN];
    for (unsigned int c = 0; c < n; c++) {
        unsigned int j = c;
        for (; j > 0 && f[ord[j - 1]] < f[c]; j--) ord[j] = ord[j - 1];
        ord[j] = c;
    }
    double acc[ICM_LUT_MAX_CHAN];
    const double* p = lut->clutTable + base;
    for (unsigned int o = 0; o < m; o++) acc[o] = (1.0 - f[ord[0]]) * p[o];
    for (unsigned int s = 0; s < n; s++) {
        p += lut->gridStride[ord[s]];
        const double ws = s + 1 < n ? f[ord[s]] - f[ord[s + 1]] : f[ord[s]];
        for (unsigned int o = 0; o < m; o++) acc[o] += ws * p[o];
    }
    for (unsigned int o = 0; o < m; o++) out[o] = acc[o];
    return rv;
}

// Multilinear interpolation (up to 8 inputs): weights by doubling, corners
// summed in order.
int plain_multilinear(const icmLut* lut, double* out, const double* in) {
    const unsigned int n = lut->inputChan, m = lut->outputChan;
    double f[ICM_LUT_MAX_CHAN];
    unsigned int base = 0;
    const int rv = plain_cell(lut, in, f, base);
    double w[256];
    w[0] = 1.0;
    for (unsigned int c = 0; c < n; c++)
        for (unsigned int j = 0, half = 1u << c; j < half; j++) {
            w[half + j] = w[j] * f[c];
            w[j] = w[j] * (1.0 - f[c]);
        }
    double acc[ICM_LUT_MAX_CHAN];
    const double* g = lut->clutTable + base;
    for (unsigned int o = 0; o < m; o++) acc[o] = w[0] * g[o];
    for (unsigned int k = 1; k < (1u << n); k++)
        for (unsigned int o = 0; o < m; o++) acc[o] += w[k] * g[lut->cubeOffsets[k] + o];
    for (unsigned int o = 0; o < m; o++) out[o] = acc[o];
    return rv;
}

// The same bits, or both NaN: the sign and payload of a NaN follow which
// operand the compiler put first, which the code does not fix.
bool same_bits(const double* a, const double* b, unsigned int n) {
    for (unsigned int k = 0; k < n; k++)
        if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0 && !(std::isnan(a[k]) && std::isnan(b[k]))) return false;
    return true;
}

// Inputs: positions on a coarse set (many ties, grid points, cell edges),
// beyond 0..1, signed zeros and NaN, and random values.
double awkward(std::mt19937& rng) {
    static const double picks[] = {0.0, -0.0, 0.125, 0.25, 0.5, 0.75, 1.0, -0.5, 1.5,
                                   std::numeric_limits<double>::quiet_NaN(), 1.0 / 3.0, 2.0 / 3.0};
    const unsigned int k = rng() % 16;
    if (k < 12) return picks[k];
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

TEST(LutStageBits, ClutAndTablesEqualThePlainForms) {
    icc* p = new_icc();
    ASSERT_NE(p, nullptr);
    std::mt19937 rng(7);
    struct Shape {
        unsigned int in, out, grid, entries;
    } shapes[] = {{1, 3, 5, 2}, {3, 3, 4, 2}, {3, 4, 3, 17}, {4, 3, 3, 256}, {4, 4, 2, 5}, {5, 2, 2, 3}, {8, 1, 2, 4}};
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), -0.0, 0.0};
    for (const Shape& sh : shapes) {
        icmLut* lut = static_cast<icmLut*>(new_icmLut(p));
        ASSERT_NE(lut, nullptr);
        lut->inputChan = sh.in;
        lut->outputChan = sh.out;
        lut->clutPoints = sh.grid;
        lut->inputEntries = sh.entries;
        lut->outputEntries = sh.entries;
        ASSERT_EQ(lut->allocate(), 0) << p->errorText;
        for (unsigned int k = 0; k < lut->clutAllocated; k++)
            lut->clutTable[k] = rng() % 5 == 0 ? specials[rng() % 5] : std::uniform_real_distribution<double>(-1, 2)(rng);
        for (unsigned int k = 0; k < lut->inputAllocated; k++) lut->inputTable[k] = (rng() % 1000) / 999.0;
        for (unsigned int k = 0; k < lut->outputAllocated; k++) lut->outputTable[k] = (rng() % 1000) / 999.0;
        for (int trial = 0; trial < 20000; trial++) {
            double in[ICM_LUT_MAX_CHAN], a[ICM_LUT_MAX_CHAN], b[ICM_LUT_MAX_CHAN];
            for (unsigned int c = 0; c < sh.in; c++) in[c] = awkward(rng);
            ASSERT_EQ(lut->lookup_clut_simplex(a, in), plain_simplex(lut, b, in));
            ASSERT_TRUE(same_bits(a, b, sh.out)) << "simplex, " << sh.in << " inputs, trial " << trial;
            ASSERT_EQ(lut->lookup_clut(a, in), plain_multilinear(lut, b, in));
            ASSERT_TRUE(same_bits(a, b, sh.out)) << "multilinear, " << sh.in << " inputs, trial " << trial;
            ASSERT_EQ(lut->lookup_input_tables(a, in), plain_tables(lut->inputTable, sh.in, sh.entries, b, in));
            ASSERT_TRUE(same_bits(a, b, sh.in)) << "input tables, trial " << trial;
        }
        lut->del();
    }
    p->del();
}

TEST(LutStageBits, TableCurveForwardEqualsThePlainForm) {
    icc* p = new_icc();
    ASSERT_NE(p, nullptr);
    std::mt19937 rng(11);
    for (unsigned int n : {2u, 3u, 256u, 1024u}) {
        icmCurve* cv = static_cast<icmCurve*>(new_icmCurve(p));
        ASSERT_NE(cv, nullptr);
        cv->flag = CurveFlagSpecified;
        cv->size = n;
        ASSERT_EQ(cv->allocate(), 0);
        for (unsigned int i = 0; i < n; i++) cv->data[i] = (rng() % 65536) / 65535.0;
        for (int trial = 0; trial < 20000; trial++) {
            const double x = awkward(rng);
            double a = -7.0, b = -7.0;
            const int sa = cv->lookup_fwd(&a, x);
            int sb = 0;
            if (std::isnan(x)) {
                b = x * (n - 1.0);
            } else {
                sb = plain_tables(cv->data, 1, n, &b, &x);
            }
            ASSERT_EQ(sa, sb) << n << " " << x;
            ASSERT_TRUE(same_bits(&a, &b, 1)) << n << " " << x << ": " << a << " against " << b;
        }
        cv->del();
    }
    p->del();
}

}  // namespace

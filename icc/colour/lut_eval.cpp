// Evaluation of the stages of a Lut tag. Inputs outside the table range are
// clipped to it (status 1); a NaN input counts as clipped to 0, so that no
// index is ever formed from it.
#include "icc/colour/lut_eval.h"

#include <cmath>

int icmLut::lookup_matrix(double* out, const double* in) {
    double i0 = in[0], i1 = in[1], i2 = in[2];
    for (int r = 0; r < 3; r++) out[r] = lutMatrix[r][0] * i0 + lutMatrix[r][1] * i1 + lutMatrix[r][2] * i2;
    return 0;
}

// Where v (nominally 0..1) falls in a table of top + 1 entries (top >= 1):
// the index i of the lower entry of its interval (at most last = top - 1)
// and the fraction along that interval. A value outside 0..1, or NaN, is
// clipped to the table and makes the status 1.
static int table_interval(double v, double top, int last, int& i, double& frac) {
    int rv = 0;
    double x = v * top;
    if (!(x >= 0.0)) {
        x = 0.0;
        rv = 1;
    } else if (x > top) {
        x = top;
        rv = 1;
    }
    i = static_cast<int>(x);  // x is clipped to 0..top: truncation is the floor
    if (i > last) i = last;
    frac = x - i;
    return rv;
}

// Piecewise linear lookup of chans values through tables of n entries each.
// A table of a single entry is a constant.
static int lookup_tables(const double* tables, unsigned int chans, unsigned int n, double* out, const double* in) {
    if (n == 0) {
        for (unsigned int c = 0; c < chans; c++) out[c] = in[c];
        return 0;
    }
    int rv = 0;
    if (n == 1) {
        for (unsigned int c = 0; c < chans; c++) {
            if (!(in[c] >= 0.0 && in[c] <= 1.0)) rv = 1;
            out[c] = tables[c];
        }
        return rv;
    }
    double top = static_cast<double>(n - 1);
    int last = static_cast<int>(n) - 2;
    for (unsigned int c = 0; c < chans; c++) {
        const double* t = tables + c * n;
        int i;
        double frac;
        rv |= table_interval(in[c], top, last, i, frac);
        out[c] = t[i] + frac * (t[i + 1] - t[i]);
    }
    return rv;
}

int icmLut::lookup_input_tables(double* out, const double* in) {
    return lookup_tables(inputTable, inputChan, inputEntries, out, in);
}

int icmLut::lookup_output_tables(double* out, const double* in) {
    return lookup_tables(outputTable, outputChan, outputEntries, out, in);
}

// Locate the CLUT cell of in: the element offset of its base corner and the
// fraction along each input channel. Needs clutPoints >= 2.
static int locate_cell(const icmLut* lut, const double* in, unsigned int& base, double* f) {
    int rv = 0;
    double top = static_cast<double>(lut->clutPoints - 1);
    int last = static_cast<int>(lut->clutPoints) - 2;
    base = 0;
    for (unsigned int c = 0; c < lut->inputChan; c++) {
        int i;
        rv |= table_interval(in[c], top, last, i, f[c]);
        base += static_cast<unsigned int>(i * lut->gridStride[c]);
    }
    return rv;
}

// A CLUT of fewer than two points per dimension is a constant: its single
// point, or 0 for an empty grid. Nothing outside the table is read.
int icmLut::lookup_clut_degenerate(double* out) {
    for (unsigned int o = 0; o < outputChan; o++) out[o] = (clutPoints == 1 && o < clutAllocated) ? clutTable[o] : 0.0;
    return 0;
}

// Status 1 when any input lies outside 0..1 (or is NaN).
static int inputs_clipped(const double* in, unsigned int n) {
    for (unsigned int c = 0; c < n; c++)
        if (!(in[c] >= 0.0 && in[c] <= 1.0)) return 1;
    return 0;
}

// Multilinear interpolation for N inputs and M outputs known when compiled:
// the same operations in the same order as the general loop below, which
// the compiler can then keep in registers.
template <unsigned int N, unsigned int M>
static void multilinear_fixed(const double* g, const int* cubeOffsets, const double* f, double* out) {
    double w[1u << N];
    w[0] = 1.0;
    for (unsigned int c = 0; c < N; c++) {
        const unsigned int half = 1u << c;
        const double fc = f[c];
        for (unsigned int j = 0; j < half; j++) {
            w[half + j] = w[j] * fc;
            w[j] = w[j] * (1.0 - fc);
        }
    }
    double acc[M];
    for (unsigned int o = 0; o < M; o++) acc[o] = w[0] * g[o];
    for (unsigned int k = 1; k < (1u << N); k++) {
        const double* p = g + cubeOffsets[k];
        for (unsigned int o = 0; o < M; o++) acc[o] += w[k] * p[o];
    }
    for (unsigned int o = 0; o < M; o++) out[o] = acc[o];
}

int icmLut::lookup_clut(double* out, const double* in) {
    if (clutPoints < 2) {
        int rv = inputs_clipped(in, inputChan);
        return rv | lookup_clut_degenerate(out);
    }
    unsigned int n = inputChan;
    double f[ICM_LUT_MAX_CHAN];
    unsigned int base;
    int rv = locate_cell(this, in, base, f);
    const double* cell = clutTable + base;
    switch (n * 16 + outputChan) {
    case 3 * 16 + 3: multilinear_fixed<3, 3>(cell, cubeOffsets, f, out); return rv;
    case 3 * 16 + 4: multilinear_fixed<3, 4>(cell, cubeOffsets, f, out); return rv;
    case 4 * 16 + 3: multilinear_fixed<4, 3>(cell, cubeOffsets, f, out); return rv;
    case 4 * 16 + 4: multilinear_fixed<4, 4>(cell, cubeOffsets, f, out); return rv;
    default: break;
    }

    // The weight of corner k is the product, in channel order, of f[c] or
    // 1 - f[c] as bit c of k is set or clear. The weights of the first
    // (up to ICM_LUT_STACK_WEIGHT_CHAN) channels are built by doubling; a
    // corner of more channels multiplies its low part's weight by the
    // factors of the remaining channels in the same order, so the rounding
    // is the same and nothing is allocated (a lookup may run on several
    // threads at once).
    const unsigned int low = n < ICM_LUT_STACK_WEIGHT_CHAN ? n : ICM_LUT_STACK_WEIGHT_CHAN;
    double w[1u << ICM_LUT_STACK_WEIGHT_CHAN];
    w[0] = 1.0;
    for (unsigned int c = 0; c < low; c++) {
        unsigned int half = 1u << c;
        double fc = f[c];
        for (unsigned int j = 0; j < half; j++) {
            w[half + j] = w[j] * fc;
            w[j] = w[j] * (1.0 - fc);
        }
    }

    double acc[ICM_LUT_MAX_CHAN];
    const double* g = clutTable + base;
    unsigned int m = outputChan;
    const unsigned int corners = 1u << low;
    if (n == low) {
        for (unsigned int o = 0; o < m; o++) acc[o] = w[0] * g[o];
        for (unsigned int k = 1; k < corners; k++) {
            const double* p = g + cubeOffsets[k];
            double wk = w[k];
            for (unsigned int o = 0; o < m; o++) acc[o] += wk * p[o];
        }
    } else {
        const unsigned int highCorners = 1u << (n - low);
        for (unsigned int hi = 0; hi < highCorners; hi++)
            for (unsigned int lo = 0; lo < corners; lo++) {
                const unsigned int k = hi << low | lo;
                double wk = w[lo];
                for (unsigned int c = low; c < n; c++) wk = wk * ((hi >> (c - low)) & 1u ? f[c] : 1.0 - f[c]);
                const double* p = g + cubeOffsets[k];
                if (k == 0)
                    for (unsigned int o = 0; o < m; o++) acc[o] = wk * p[o];
                else
                    for (unsigned int o = 0; o < m; o++) acc[o] += wk * p[o];
            }
    }
    for (unsigned int o = 0; o < m; o++) out[o] = acc[o];
    return rv;
}

// Simplex interpolation of the cell at p with fractions f, n inputs and m
// outputs. Channels by fraction, largest first, ties in channel order: each
// channel's place is the count of those that go before it, found by
// comparisons alone (no branch on the data to mispredict). The fractions
// lie in 0..1 (never NaN), so the places are a permutation. Inlined with n
// and m known when compiled for the common shapes (simplex_fixed).
static inline void simplex_sum(const double* p, const int* gridStride, const double* f, unsigned int n,
                               unsigned int m, double* out) {
    unsigned int ord[ICM_LUT_MAX_CHAN];
    for (unsigned int c = 0; c < n; c++) {
        unsigned int r = 0;
        for (unsigned int k = 0; k < c; k++) r += f[k] >= f[c];
        for (unsigned int k = c + 1; k < n; k++) r += f[k] > f[c];
        ord[r] = c;
    }
    double acc[ICM_LUT_MAX_CHAN];
    const double w0 = n > 0 ? 1.0 - f[ord[0]] : 1.0;
    for (unsigned int o = 0; o < m; o++) acc[o] = w0 * p[o];
    for (unsigned int s = 0; s < n; s++) {
        p += gridStride[ord[s]];
        const double ws = s + 1 < n ? f[ord[s]] - f[ord[s + 1]] : f[ord[s]];
        for (unsigned int o = 0; o < m; o++) acc[o] += ws * p[o];
    }
    for (unsigned int o = 0; o < m; o++) out[o] = acc[o];
}

template <unsigned int N, unsigned int M>
static void simplex_fixed(const double* p, const int* gridStride, const double* f, double* out) {
    simplex_sum(p, gridStride, f, N, M, out);
}

int icmLut::lookup_clut_simplex(double* out, const double* in) {
    if (clutPoints < 2) {
        int rv = inputs_clipped(in, inputChan);
        return rv | lookup_clut_degenerate(out);
    }
    unsigned int n = inputChan;
    double f[ICM_LUT_MAX_CHAN];
    unsigned int base;
    int rv = locate_cell(this, in, base, f);
    switch (n * 16 + outputChan) {
    case 3 * 16 + 3: simplex_fixed<3, 3>(clutTable + base, gridStride, f, out); return rv;
    case 3 * 16 + 4: simplex_fixed<3, 4>(clutTable + base, gridStride, f, out); return rv;
    case 4 * 16 + 3: simplex_fixed<4, 3>(clutTable + base, gridStride, f, out); return rv;
    case 4 * 16 + 4: simplex_fixed<4, 4>(clutTable + base, gridStride, f, out); return rv;
    default: break;
    }

    simplex_sum(clutTable + base, gridStride, f, n, outputChan, out);
    return rv;
}

void icmLut::find_min_max(double* min_in, double* max_in, int channel) {
    if (channel < -1 || channel >= static_cast<int>(outputChan) || inputChan > ICM_LUT_MAX_CHAN) return;
    unsigned int points = outputChan > 0 ? clutAllocated / outputChan : 0;
    double smallest = 1e6, largest = -1e6;
    double top = clutPoints > 1 ? static_cast<double>(clutPoints - 1) : 0.0;
    unsigned int g[ICM_LUT_MAX_CHAN] = {};
    for (unsigned int pt = 0; pt < points; pt++) {
        const double* v = clutTable + pt * outputChan;
        double val;
        if (channel >= 0) {
            val = v[channel];
        } else {
            val = 0.0;
            for (unsigned int o = 0; o < outputChan; o++) val += v[o];
        }
        if (val < smallest) {
            smallest = val;
            for (unsigned int c = 0; c < inputChan; c++) min_in[c] = top > 0.0 ? g[c] / top : 0.0;
        }
        if (val > largest) {
            largest = val;
            for (unsigned int c = 0; c < inputChan; c++) max_in[c] = top > 0.0 ? g[c] / top : 0.0;
        }
        for (int c = static_cast<int>(inputChan) - 1; c >= 0; c--) {
            if (++g[c] < clutPoints) break;
            g[c] = 0;
        }
    }
}

// Evaluation of Lut stages: the matrix, the input and output tables, the CLUT
// by multilinear and simplex interpolation, and find_min_max.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "icc/colour/lut_eval.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

using Fn = std::function<void(const double* x, double* out)>;

// A Lut made in memory with linear input and output tables and a CLUT that
// holds fn at every grid point.
struct EvalLut {
    EvalLut(unsigned in, unsigned out, unsigned grid, unsigned ie = 2, unsigned oe = 2, icmAlloc* al = nullptr)
        : p(al ? new_icc_with_allocator(al) : new_icc()), lut(static_cast<icmLut*>(new_icmLut(p))) {
        lut->inputChan = in;
        lut->outputChan = out;
        lut->clutPoints = grid;
        lut->inputEntries = ie;
        lut->outputEntries = oe;
        EXPECT_EQ(lut->allocate(), 0) << p->errorText;
        for (unsigned c = 0; c < in; c++)
            for (unsigned i = 0; i < ie; i++) lut->inputTable[c * ie + i] = i / double(ie - 1);
        for (unsigned c = 0; c < out; c++)
            for (unsigned i = 0; i < oe; i++) lut->outputTable[c * oe + i] = i / double(oe - 1);
    }
    ~EvalLut() {
        lut->del();
        p->del();
    }
    // Grid point coordinates (0..1) of every point in table order.
    void fill(const Fn& fn) {
        unsigned n = lut->inputChan, g = lut->clutPoints;
        unsigned points = lut->clutAllocated / lut->outputChan;
        std::vector<unsigned> idx(n, 0);
        std::vector<double> x(n);
        for (unsigned pt = 0; pt < points; pt++) {
            for (unsigned c = 0; c < n; c++) x[c] = idx[c] / double(g - 1);
            fn(x.data(), lut->clutTable + pt * lut->outputChan);
            for (int c = int(n) - 1; c >= 0; c--) {
                if (++idx[c] < g) break;
                idx[c] = 0;
            }
        }
    }
    icc* p;
    icmLut* lut;
};

std::vector<double> random_point(std::mt19937& rng, unsigned n) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// An affine function of the inputs, different for each output.
void affine(unsigned n, unsigned m, const double* x, double* out) {
    for (unsigned o = 0; o < m; o++) {
        double s = 0.1 * o;
        for (unsigned c = 0; c < n; c++) s += (0.3 + 0.05 * ((c + 2 * o) % 7)) * x[c] * (c % 2 ? -1 : 1);
        out[o] = s;
    }
}

// A function that no interpolation reproduces inside a cell.
void curved(unsigned n, const double* x, double* out) {
    double s = 1.0;
    for (unsigned c = 0; c < n; c++) s *= (0.5 + x[c] * x[c]);
    out[0] = s;
}

}  // namespace

// Input tables, CLUT and output tables that are all the identity give the
// input back, by either interpolation.
TEST(LutEval, IdentityLutGivesInputBack) {
    struct Case {
        unsigned n, grid, ie, oe;
    } cases[] = {{1, 2, 2, 2}, {3, 2, 256, 256}, {3, 17, 2, 4096}, {4, 5, 16, 16}, {8, 3, 2, 2}};
    std::mt19937 rng(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " inputs, grid " + std::to_string(c.grid));
        EvalLut e(c.n, c.n, c.grid, c.ie, c.oe);
        e.fill([&](const double* x, double* out) { std::copy(x, x + c.n, out); });
        for (int t = 0; t < 50; t++) {
            std::vector<double> in = random_point(rng, c.n);
            for (int simplex = 0; simplex < 2; simplex++) {
                std::vector<double> v = in;
                EXPECT_EQ(e.lut->lookup_input_tables(v.data(), v.data()), 0);
                EXPECT_EQ(simplex ? e.lut->lookup_clut_simplex(v.data(), v.data()) : e.lut->lookup_clut(v.data(), v.data()), 0);
                EXPECT_EQ(e.lut->lookup_output_tables(v.data(), v.data()), 0);
                for (unsigned k = 0; k < c.n; k++) ASSERT_NEAR(v[k], in[k], 1e-12) << "simplex " << simplex;
            }
        }
    }
}

// Both methods reproduce an affine CLUT exactly everywhere, for 1 to 9
// inputs (9 takes the allocated weight array).
TEST(LutEval, AffineClutIsReproducedByBothMethods) {
    std::mt19937 rng(2);
    for (unsigned n = 1; n <= 9; n++) {
        SCOPED_TRACE(std::to_string(n) + " inputs");
        const unsigned m = 3;
        EvalLut e(n, m, n <= 4 ? 5 : 2);
        e.fill([&](const double* x, double* out) { affine(n, m, x, out); });
        for (int t = 0; t < 40; t++) {
            std::vector<double> in = random_point(rng, n);
            double want[m], a[m], b[m];
            affine(n, m, in.data(), want);
            ASSERT_EQ(e.lut->lookup_clut(a, in.data()), 0);
            ASSERT_EQ(e.lut->lookup_clut_simplex(b, in.data()), 0);
            for (unsigned o = 0; o < m; o++) {
                EXPECT_NEAR(a[o], want[o], 1e-12);
                EXPECT_NEAR(b[o], want[o], 1e-12);
            }
        }
    }
}

// On non-linear data the methods agree at grid points and along cell edges
// and differ inside a cell.
TEST(LutEval, MethodsAgreeOnGridAndEdgesDifferInside) {
    const unsigned n = 3, g = 4;
    EvalLut e(n, 1, g);
    e.fill([&](const double* x, double* out) { curved(n, x, out); });
    for (unsigned pt = 0; pt < g * g * g; pt++) {
        double in[3] = {(pt / 16) / 3.0, (pt / 4 % 4) / 3.0, (pt % 4) / 3.0}, a, b;
        e.lut->lookup_clut(&a, in);
        e.lut->lookup_clut_simplex(&b, in);
        EXPECT_EQ(a, e.lut->clutTable[pt]);
        EXPECT_EQ(b, e.lut->clutTable[pt]);
    }
    // An edge: two coordinates on the grid, one between grid points.
    for (double t : {0.05, 0.2, 0.31}) {
        double in[3] = {1.0 / 3, t, 2.0 / 3}, a, b;
        e.lut->lookup_clut(&a, in);
        e.lut->lookup_clut_simplex(&b, in);
        EXPECT_NEAR(a, b, 1e-15) << t;
    }
    double in[3] = {0.1, 0.2, 0.25}, a, b;
    e.lut->lookup_clut(&a, in);
    e.lut->lookup_clut_simplex(&b, in);
    EXPECT_GT(std::fabs(a - b), 1e-4);
}

// Known values inside a 2x2 cell with corners (0,0)=0, (0,1)=1, (1,0)=2, (1,1)=4.
TEST(LutEval, KnownValuesInsideACell) {
    EvalLut e(2, 1, 2);
    double corners[4] = {0, 1, 2, 4};
    std::copy(corners, corners + 4, e.lut->clutTable);
    struct Case {
        double x0, x1, multilinear, simplex;
    } cases[] = {
        {0.25, 0.5, 1.125, 1.25},  // simplex: 0.5 x 0 + 0.25 x 1 + 0.25 x 4
        {0.5, 0.5, 1.75, 2.0},
        {0.5, 0.25, 1.375, 1.5},   // 0.5 x 0 + 0.25 x 2 + 0.25 x 4
        {1.0, 0.0, 2.0, 2.0},
    };
    for (const Case& c : cases) {
        double in[2] = {c.x0, c.x1}, a, b;
        EXPECT_EQ(e.lut->lookup_clut(&a, in), 0);
        EXPECT_EQ(e.lut->lookup_clut_simplex(&b, in), 0);
        EXPECT_DOUBLE_EQ(a, c.multilinear) << c.x0 << "," << c.x1;
        EXPECT_DOUBLE_EQ(b, c.simplex) << c.x0 << "," << c.x1;
    }
}

TEST(LutEval, CentreOfAThreeInputCubeIs3_5) {
    EvalLut e(3, 1, 2);
    for (int i = 0; i < 8; i++) e.lut->clutTable[i] = i;
    double in[3] = {0.5, 0.5, 0.5}, a = -1, b = -1;
    EXPECT_EQ(e.lut->lookup_clut(&a, in), 0);
    EXPECT_EQ(e.lut->lookup_clut_simplex(&b, in), 0);
    EXPECT_EQ(a, 3.5);
    EXPECT_EQ(b, 3.5);
}

// 1.0 lands in the last cell with fraction 1 and gives the last grid value
// exactly; out-of-range and NaN inputs are clipped to the edge, status 1.
TEST(LutEval, EdgeAndOutOfRangeInputs) {
    const unsigned g = 5;
    EvalLut e(2, 1, g, 3, 3);
    e.fill([&](const double* x, double* out) { curved(2, x, out); });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* t = e.lut->clutTable;
    struct Case {
        double x0, x1;
        int status;
        double want;
    } cases[] = {
        {1.0, 1.0, 0, t[g * g - 1]}, {1.0, 0.0, 0, t[(g - 1) * g]}, {0.0, 1.0, 0, t[g - 1]},
        {-0.5, 0.0, 1, t[0]},        {1.5, 2.0, 1, t[g * g - 1]},   {nan, 1.0, 1, t[g - 1]},
        {0.0, -1e300, 1, t[0]},
    };
    for (const Case& c : cases) {
        double in[2] = {c.x0, c.x1}, a = -1, b = -1;
        EXPECT_EQ(e.lut->lookup_clut(&a, in), c.status) << c.x0 << "," << c.x1;
        EXPECT_EQ(e.lut->lookup_clut_simplex(&b, in), c.status) << c.x0 << "," << c.x1;
        EXPECT_EQ(a, c.want) << c.x0 << "," << c.x1;
        EXPECT_EQ(b, c.want) << c.x0 << "," << c.x1;
    }
}

TEST(LutEval, TableLookups) {
    EvalLut e(2, 2, 2, 3, 2);
    double in_t[6] = {0.0, 0.5, 0.6, 1.0, 0.2, 0.0};  // channel 0 rising, channel 1 falling
    std::copy(in_t, in_t + 6, e.lut->inputTable);
    e.lut->outputTable[0] = 0.25;
    e.lut->outputTable[1] = 0.75;
    struct Case {
        double x0, x1;
        int status;
        double y0, y1;
    } cases[] = {
        {0.75, 0.25, 0, 0.55, 0.6},  // 0.5 + 0.5 x 0.1; 1.0 + 0.5 x (0.2 - 1.0)
        {0.5, 0.5, 0, 0.5, 0.2},
        {1.0, 0.0, 0, 0.6, 1.0},
        {-0.1, 1.1, 1, 0.0, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.5, 1, 0.0, 0.2},
    };
    for (const Case& c : cases) {
        double v[2] = {c.x0, c.x1};
        EXPECT_EQ(e.lut->lookup_input_tables(v, v), c.status);
        EXPECT_NEAR(v[0], c.y0, 1e-15);
        EXPECT_NEAR(v[1], c.y1, 1e-15);
    }
    double v[2] = {0.5, 1.25}, out[2];
    EXPECT_EQ(e.lut->lookup_output_tables(out, v), 1);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    EXPECT_DOUBLE_EQ(out[1], 1.0);

    // No entries: the values pass through unchanged, whatever their range.
    e.lut->inputEntries = 0;
    double w[2] = {1.5, -0.25};
    EXPECT_EQ(e.lut->lookup_input_tables(w, w), 0);
    EXPECT_EQ(w[0], 1.5);
    EXPECT_EQ(w[1], -0.25);
    // One entry (only possible in memory): a constant, nothing read beyond it.
    e.lut->inputEntries = 1;
    ASSERT_EQ(e.lut->allocate(), 0);
    e.lut->inputTable[0] = 0.125;
    e.lut->inputTable[1] = 0.375;
    double z[2] = {0.9, 0.1};
    EXPECT_EQ(e.lut->lookup_input_tables(z, z), 0);
    EXPECT_EQ(z[0], 0.125);
    EXPECT_EQ(z[1], 0.375);
}

TEST(LutEval, MatrixReadsAllInputsBeforeWriting) {
    EvalLut e(3, 3, 2);
    double m[3][3] = {{1, 2, 3}, {0, -1, 0.5}, {0.25, 0, 0}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) e.lut->lutMatrix[r][c] = m[r][c];
    double v[3] = {1, 2, 4};
    EXPECT_EQ(e.lut->lookup_matrix(v, v), 0);
    EXPECT_EQ(v[0], 17.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], 0.25);
}

TEST(LutEval, FindMinMax) {
    const unsigned g = 3;
    EvalLut e(2, 2, g);
    // Output 0 is largest at grid point (g0 = 1, g1 = 0) and smallest at (2, 2);
    // output 1 is constant, so the first point wins both searches.
    e.fill([&](const double* x, double* out) {
        out[0] = (x[0] == 0.5 && x[1] == 0.0) ? 0.9 : 0.5 - 0.1 * (x[0] + x[1]);
        out[1] = 0.3;
    });
    double lo[2] = {-1, -1}, hi[2] = {-1, -1};
    e.lut->find_min_max(lo, hi, 0);
    EXPECT_EQ(hi[0], 1.0 / (g - 1));
    EXPECT_EQ(hi[1], 0.0);
    EXPECT_EQ(lo[0], 1.0);
    EXPECT_EQ(lo[1], 1.0);
    e.lut->find_min_max(lo, hi, 1);
    EXPECT_EQ(lo[0] + lo[1] + hi[0] + hi[1], 0.0);
    e.lut->find_min_max(lo, hi, -1);  // the sum follows output 0
    EXPECT_EQ(hi[0], 0.5);
    EXPECT_EQ(lo[0], 1.0);
    double a[2] = {-1, -1}, b[2] = {-1, -1};
    e.lut->find_min_max(a, b, 2);  // no such output
    EXPECT_EQ(a[0], -1.0);
    EXPECT_EQ(b[1], -1.0);
}

// No input count allocates (a lookup may run on several threads at once),
// and above eight inputs the sum has the same bits as building every
// corner's weight by doubling over all channels, the lookup's order.
TEST(LutEval, NoAllocationAndSameBitsAboveEightInputs) {
    for (unsigned n : {8u, 9u, 12u, 15u}) {
        SCOPED_TRACE(std::to_string(n) + " inputs");
        FailingAlloc al;
        {
            EvalLut e(n, 2, 2, 2, 2, &al);
            e.fill([&](const double* x, double* out) {
                affine(n, 2, x, out);
                out[1] += std::sin(7.0 * x[n - 1] + x[0]);  // no interpolation reproduces it
            });
            std::mt19937 rng(n);
            for (int trial = 0; trial < 8; trial++) {
                std::vector<double> in = random_point(rng, n);
                // With two grid points per channel the fraction is the input.
                std::vector<double> w(size_t(1) << n);
                w[0] = 1.0;
                for (unsigned c = 0; c < n; c++)
                    for (size_t j = 0, half = size_t(1) << c; j < half; j++) {
                        w[half + j] = w[j] * in[c];
                        w[j] = w[j] * (1.0 - in[c]);
                    }
                double want[2];
                for (unsigned o = 0; o < 2; o++) want[o] = w[0] * e.lut->clutTable[o];
                for (size_t k = 1; k < w.size(); k++)
                    for (unsigned o = 0; o < 2; o++) want[o] += w[k] * e.lut->clutTable[e.lut->cubeOffsets[k] + o];
                const unsigned long before = al.calls();
                double a[2] = {-1, -1}, b[2];
                EXPECT_EQ(e.lut->lookup_clut(a, in.data()), 0);
                EXPECT_EQ(e.lut->lookup_clut_simplex(b, in.data()), 0);
                EXPECT_EQ(al.calls(), before);
                EXPECT_EQ(a[0], want[0]);
                EXPECT_EQ(a[1], want[1]);
            }
        }
        EXPECT_EQ(al.live(), 0);
    }
}

// A grid of fewer than two points (only possible in memory; reading refuses
// it) evaluates as a constant and reads nothing outside the CLUT.
TEST(LutEval, DegenerateGridIsConstant) {
    for (unsigned g : {0u, 1u}) {
        EvalLut e(3, 2, g);
        if (g == 1) {
            e.lut->clutTable[0] = 0.25;
            e.lut->clutTable[1] = 0.75;
        }
        double in[3] = {0.5, 1.0, 0.0}, a[2] = {-1, -1}, b[2] = {-1, -1};
        EXPECT_EQ(e.lut->lookup_clut(a, in), 0);
        EXPECT_EQ(e.lut->lookup_clut_simplex(b, in), 0);
        EXPECT_EQ(a[0], g ? 0.25 : 0.0);
        EXPECT_EQ(a[1], g ? 0.75 : 0.0);
        EXPECT_EQ(b[0], a[0]);
        EXPECT_EQ(b[1], a[1]);
        in[2] = 1.5;
        EXPECT_EQ(e.lut->lookup_clut(a, in), 1);
        double lo[3] = {-1, -1, -1}, hi[3] = {-1, -1, -1};
        e.lut->find_min_max(lo, hi, -1);
        EXPECT_EQ(lo[0], g ? 0.0 : -1.0);
    }
}

// Every Lut of the corpus evaluates over a grid of inputs with status 0 and
// outputs in 0..1, and its two interpolations agree at the CLUT's grid points.
TEST(LutEval, CorpusLutsEvaluate) {
    if (!corpus_available()) GTEST_SKIP() << "no profiles under " << corpus_dir();
    int luts = 0;
    for (const std::string& path : corpus_profiles()) {
        ProfileFromBytes pr(read_file_bytes(path));
        if (pr.status != 0 || pr.p->header->majorVersion != 2) continue;
        for (unsigned i = 0; i < pr.p->tagCount; i++) {
            const icmTag& tag = pr.p->tags[i];
            if (tag.typeSig != icm_sig("mft1") && tag.typeSig != icm_sig("mft2")) continue;
            SCOPED_TRACE(path + " " + sig_to_text(tag.tagSig));
            auto* lut = static_cast<icmLut*>(pr.p->read_tag(tag.tagSig));
            ASSERT_NE(lut, nullptr) << pr.p->errorText;
            luts++;
            unsigned n = lut->inputChan, m = lut->outputChan, g = lut->clutPoints;
            const unsigned steps = n <= 3 ? 6 : 4;
            unsigned total = 1;
            for (unsigned c = 0; c < n; c++) total *= steps;
            for (unsigned k = 0; k < total; k++) {
                double in[15], v[15], a[15], b[15];
                for (unsigned c = 0, r = k; c < n; c++, r /= steps) in[c] = (r % steps) / double(steps - 1);
                ASSERT_EQ(lut->lookup_input_tables(v, in), 0);
                ASSERT_EQ(lut->lookup_clut(a, v), 0);
                ASSERT_EQ(lut->lookup_clut_simplex(b, v), 0);
                // Sums of weights times values in 0..1 may land an ulp outside
                // 0..1; the output tables then clip (status 1) by that ulp only.
                for (unsigned o = 0; o < m; o++) {
                    ASSERT_TRUE(a[o] >= -1e-12 && a[o] <= 1.0 + 1e-12) << a[o];
                    ASSERT_TRUE(b[o] >= -1e-12 && b[o] <= 1.0 + 1e-12) << b[o];
                }
                ASSERT_LE(lut->lookup_output_tables(a, a), 1);
                ASSERT_LE(lut->lookup_output_tables(b, b), 1);
                for (unsigned o = 0; o < m; o++) {
                    ASSERT_TRUE(a[o] >= 0.0 && a[o] <= 1.0) << a[o];
                    ASSERT_TRUE(b[o] >= 0.0 && b[o] <= 1.0) << b[o];
                }
                // The same input on the CLUT's own grid: both methods hit the table value.
                for (unsigned c = 0, r = k; c < n; c++, r /= steps) v[c] = (r % g) / double(g - 1);
                lut->lookup_clut(a, v);
                lut->lookup_clut_simplex(b, v);
                for (unsigned o = 0; o < m; o++) ASSERT_NEAR(a[o], b[o], 1e-12);
            }
        }
    }
    EXPECT_GT(luts, 0);
}

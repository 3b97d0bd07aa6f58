// Set-up of the vector chain: the stage list, the error bounds of its
// approximations, the decision values of a final tone curve, and the
// dispatch to the kernel of the chosen level.
//
// The error bound. Two stages approximate:
//  - XYZ -> Lab: f = t^(1/3) for t > 0.008856. The reference computes
//    pow(t, 0.3333333333333333): within 1 ulp of t^e, and t^e differs from
//    the true cube root by a factor t^(e - 1/3), |e - 1/3| < 1.9e-17, so by
//    less than 1e-16 relative for t <= 8. The kernel keeps a result y only
//    when |y^3 - t| <= 1e-14 t (computed with < 1e-15 relative rounding) and
//    t <= 8, so y is within (1e-14 + 1e-15) / 3 relative of the cube root,
//    hence |y - reference| < 4e-15 * f < 1e-14 absolute (f <= 2). With
//    Ef = 1e-14: |dL| <= 116 Ef, |da| <= 1000 Ef, |db| <= 400 Ef. (The
//    kernel's division-free steps leave residuals below 2e-15.)
//  - Lab -> XYZ: v^3 as v * v * v for v > 24/116: two roundings (each
//    <= 2^-53 relative) against pow's one (< 1 ulp), so < 1e-15 relative;
//    the kernel keeps it for v <= 2 only, so |dX| <= 8e-15 * wx.
// When the input of such a stage already carries an error (a second
// approximating stage, as two Lab-PCS profiles joined through XYZ give),
// that error passes through the exact function's largest slope on the
// kept range: f' <= 7.8 (the linear branch's 7.787, the cube root's slope
// at the knee is the same and falls above it) and (v^3)' <= 12.5 (v <= 2
// plus the tiny input error; the linear branch's 1/7.787 below). The two
// branches do not meet exactly (the constants are rounded), so a lane whose
// input lies within twice its error of the branch point is recomputed: the
// exact input could lie on the other side.
// A later stage maps an input error e to at most slope * e plus the
// difference of its own roundings on the two inputs (a few roundings of
// values of the stage's magnitude, bounded at set-up; the guard band's
// factor 1000 comes on top):
// a matrix by its row sums of |m|, a normalisation by its factor, a 1-D
// table by its largest segment slope (largest entry step x (entries - 1)),
// the CLUT per output o by sum over inputs c of L[o][c] e[c], with L[o][c]
// the largest step of output o between grid neighbours along c x
// (points - 1) (multilinear and simplex interpolation are continuous and
// piecewise smooth, their partial derivatives are such steps); clipping to
// 0..1 has slope 1. The guard band is 1000 x the propagated bound, in units
// of the output's levels (255 or 65535).
#include "icc/transform/internal/simd_plan.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/colour/normalise.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/tags/parametric_curve.h"
#include "icc/transform/internal/stage_kind.h"
#include "icc/transform/store.h"

namespace {

constexpr double kCubeRootError = 1e-14;  // Ef above
constexpr double kCubeError = 1e-15;      // relative, for v^3 <= 8
constexpr double kSafety = 1000.0;
// Absolute error of a tone curve's inverse (pow within 1 ulp of values near
// 1; an inverse table's position, a few roundings of values up to its entry
// count, divided by that count).
constexpr double kCurveError = 1e-15;

bool is_pcs(unsigned int space) { return space == icSigXYZData || space == icSigLabData; }

bool identity_norm(icmNormFunc f, unsigned int chans) {
    const unsigned int spaces[] = {icSigGrayData, 0, icSigRgbData, icSigCmykData};
    if (chans < 1 || chans > 4 || spaces[chans - 1] == 0) return false;
    icmNormFunc copy = nullptr;
    for (int which = 0; which < 4; which++)
        if (get_normalisation_function(nullptr, spaces[chans - 1], icmNormNoLut, which, &copy) == 0 && copy == f)
            return true;
    return false;
}

// Doubles in order as integers, for bisection over every double.
int64_t order_key(double x) {
    int64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b >= 0 ? b : -(b & INT64_MAX);
}

double from_key(int64_t k) {
    int64_t b = k >= 0 ? k : ((-k) | INT64_MIN);
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The code of the store rule for a value: 0 clipped low, 1 + byte, 257
// clipped high.
int store_code(double y) {
    uint8_t b;
    char m = icm_store_u8(y, &b);
    return m == '<' ? 0 : m == '>' ? 257 : 1 + b;
}

}  // namespace

icmSimdLevel icm_simd_best_level() {
    icmSimdLevel best = icmSimdScalar;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        best = icmSimdAvx512;
    else if (__builtin_cpu_supports("avx2"))
        best = icmSimdAvx2;
#endif
    // ICC_SIMD=0, 1 or 2 caps the level (scalar, AVX2, AVX-512).
    if (const char* e = std::getenv("ICC_SIMD"); e != nullptr && e[0] >= '0' && e[0] <= '2' && e[1] == 0) {
        icmSimdLevel cap = static_cast<icmSimdLevel>(e[0] - '0');
        if (cap < best) best = cap;
    }
    return best;
}

bool icmSimdPlan::add(const icmSimdStage& s) {
    if (stageCount == kMaxStages) return false;
    stages[stageCount++] = s;
    return true;
}

namespace {

icmSimdStage mat3_stage(const icmMat3 m) {
    icmSimdStage s;
    s.op = icmSimdMat3;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) s.m[r][c] = m[r][c];
    return s;
}

icmSimdStage lab_stage(int op, const icmVec3 wp) {
    icmSimdStage s;
    s.op = op;
    for (int k = 0; k < 3; k++) s.wp[k] = wp[k];
    return s;
}

icmSimdStage tables_stage(const double* table, unsigned int chans, unsigned int entries) {
    icmSimdStage s;
    s.op = icmSimdTables;
    s.table = table;
    s.chans = chans;
    s.entries = entries;
    return s;
}

// The stage of a normalisation function, or op -1 when it is none known.
icmSimdStage norm_stage(icmNormFunc f, unsigned int chans, bool& identity) {
    icmSimdStage s;
    s.chans = chans;
    s.op = -1;
    identity = false;
    if (f == icmNorm_lab8_from_colour) s.op = icmSimdLab8From;
    else if (f == icmNorm_lab2_from_colour) s.op = icmSimdLab2From;
    else if (f == icmNorm_lab8_to_colour) s.op = icmSimdLab8To;
    else if (f == icmNorm_lab2_to_colour) s.op = icmSimdLab2To;
    else if (f == icmNorm_xyz_from_colour || f == icmNorm_xyz_to_colour) {
        s.op = icmSimdScale;
        for (int k = 0; k < 3; k++) s.a[k] = f == icmNorm_xyz_from_colour ? 0.5000076295109483 : 1.999969482421875;
    } else if (identity_norm(f, chans)) {
        identity = true;
    }
    if (s.op >= 0 && s.op != icmSimdScale && chans != 3) s.op = -1;
    if (s.op == icmSimdScale && chans != 3) s.op = -1;
    return s;
}

}  // namespace

// The stages of pcs_convert(wp, v, from, to, m).
static bool add_pcs_convert(icmSimdPlan& p, bool (icmSimdPlan::*addf)(const icmSimdStage&), const icmVec3 wp,
                            unsigned int from, unsigned int to, const icmMat3* m) {
    if (m != nullptr && is_pcs(from) && is_pcs(to)) {
        if (from == icSigLabData && !(p.*addf)(lab_stage(icmSimdLabToXyz, wp))) return false;
        if (!(p.*addf)(mat3_stage(*m))) return false;
        if (to == icSigLabData && !(p.*addf)(lab_stage(icmSimdXyzToLab, wp))) return false;
        return true;
    }
    if (from == icSigLabData && to == icSigXYZData) return (p.*addf)(lab_stage(icmSimdLabToXyz, wp));
    if (from == icSigXYZData && to == icSigLabData) return (p.*addf)(lab_stage(icmSimdXyzToLab, wp));
    return true;
}

// A Lut lookup's stages from the CLUT on (inverse false: the input side is
// in the byte tables) or whole (inverse true: as the PCS -> device side).
bool icmSimdPlan::add_lut(icmLookup* l, bool whole) {
    iccLuLut* lu = static_cast<iccLuLut*>(l);
    const icmLut* lut = lu->lut;
    const unsigned int n = lut->inputChan, m = lut->outputChan;
    if (n < 1 || n > 4 || m < 1 || m > 4 || lut->clutPoints < 2 || lut->clutTable == nullptr) return false;
    bool identity;
    if (whole) {
        if (n != 3) return false;
        if (!add_pcs_convert(*this, &icmSimdPlan::add, lu->pcs_white, lu->in_space, lu->native_in,
                             lu->input_absolute() ? &lu->from_absolute : nullptr))
            return false;
        if (lu->use_matrix && !add(mat3_stage(lut->lutMatrix))) return false;
        icmSimdStage s = norm_stage(lu->in_from_colour, n, identity);
        if (!identity && (s.op < 0 || !add(s))) return false;
        if (!add(tables_stage(lut->inputTable, n, lut->inputEntries))) return false;
    }
    icmSimdStage c;
    c.op = lu->clut_function == &icmLut::lookup_clut           ? icmSimdClut
           : lu->clut_function == &icmLut::lookup_clut_simplex ? icmSimdClutSimplex
                                                                : -1;
    if (c.op < 0) return false;
    c.lut = lut;
    c.chans = n;
    if (!add(c)) return false;
    if (!add(tables_stage(lut->outputTable, m, lut->outputEntries))) return false;
    icmSimdStage s = norm_stage(lu->out_to_colour, m, identity);
    if (!identity && (s.op < 0 || !add(s))) return false;
    return add_pcs_convert(*this, &icmSimdPlan::add, lu->pcs_white, lu->native_out, lu->out_space,
                           lu->output_absolute() ? &lu->to_absolute : nullptr);
}

// Carries the error bound of the stages through the list (see the top) and
// sets the knee guards of approximating stages with inexact input. mag
// holds a bound of each channel's magnitude (in: the first stage's values),
// which sets the slack of the roundings: an operation rounds within half an
// ulp of its result, 1.1e-16 times its magnitude, and a stage of a few
// operations (a CLUT of several vertices: two per vertex) on two different
// inputs differs by those roundings twice. False when the bound does not
// stay small.
bool icmSimdPlan::propagate(double* err, double* mag, unsigned int& chans) {
    bool after = false;  // past an approximating stage
    for (unsigned int k = 0; k < stageCount; k++) {
        icmSimdStage& s = stages[k];
        double e[4] = {err[0], err[1], err[2], err[3]};
        double o[4] = {e[0], e[1], e[2], e[3]};
        const double* g = mag;
        double om[4] = {g[0], g[1], g[2], g[3]};
        double roundings = 8.0;  // per stage, both inputs
        double scale[4] = {-1.0, -1.0, -1.0, -1.0};  // of the roundings, when not the result's magnitude
        const bool exact = e[0] == 0.0 && e[1] == 0.0 && e[2] == 0.0 && e[3] == 0.0;
        switch (s.op) {
        case icmSimdMat3:
            for (int r = 0; r < 3; r++) {
                o[r] = std::fabs(s.m[r][0]) * e[0] + std::fabs(s.m[r][1]) * e[1] + std::fabs(s.m[r][2]) * e[2];
                om[r] = std::fabs(s.m[r][0]) * g[0] + std::fabs(s.m[r][1]) * g[1] + std::fabs(s.m[r][2]) * g[2];
            }
            chans = 3;
            break;
        case icmSimdAffine:
        case icmSimdScale:
            for (unsigned int c = 0; c < s.chans; c++) {
                o[c] = std::fabs(s.a[c]) * e[c];
                om[c] = std::fabs(s.a[c]) * g[c] + (s.op == icmSimdAffine ? std::fabs(s.b[c]) : 0.0);
            }
            break;
        case icmSimdLab8From:
            o[0] = e[0] / 100.0, o[1] = e[1] / 255.0, o[2] = e[2] / 255.0;
            om[0] = g[0] / 100.0, om[1] = (g[1] + 128.0) / 255.0, om[2] = (g[2] + 128.0) / 255.0;
            break;
        case icmSimdLab2From:
            o[0] = e[0] * 65280.0 / 6553500.0, o[1] = e[1] * 65280.0 / 16711425.0, o[2] = e[2] * 65280.0 / 16711425.0;
            om[0] = g[0] * 65280.0 / 6553500.0;
            om[1] = (g[1] + 128.0) * 65280.0 / 16711425.0, om[2] = (g[2] + 128.0) * 65280.0 / 16711425.0;
            break;
        case icmSimdLab8To:
            o[0] = e[0] * 100.0, o[1] = e[1] * 255.0, o[2] = e[2] * 255.0;
            om[0] = g[0] * 100.0, om[1] = g[1] * 255.0 + 128.0, om[2] = g[2] * 255.0 + 128.0;
            break;
        case icmSimdLab2To:
            o[0] = e[0] * 6553500.0 / 65280.0, o[1] = e[1] * 16711425.0 / 65280.0, o[2] = e[2] * 16711425.0 / 65280.0;
            om[0] = g[0] * 6553500.0 / 65280.0;
            om[1] = g[1] * 16711425.0 / 65280.0 + 128.0, om[2] = g[2] * 16711425.0 / 65280.0 + 128.0;
            break;
        case icmSimdXyzToLab: {
            // |f| <= 2: kept cube roots are of t <= 8, and the kernel
            // recomputes t < -0.1.
            const double fm = 2.0;
            double df[3];
            for (int c = 0; c < 3; c++) {
                if (!(std::fabs(s.wp[c]) > 0.0)) return false;
                const double dt = e[c] / std::fabs(s.wp[c]);
                s.knee[c] = after ? 2.0 * dt : 0.0;
                df[c] = 7.8 * dt + kCubeRootError;
            }
            o[0] = 116.0 * df[1], o[1] = 500.0 * (df[0] + df[1]), o[2] = 200.0 * (df[1] + df[2]);
            om[0] = 116.0 * fm + 16.0, om[1] = 1000.0 * fm, om[2] = 400.0 * fm;
            after = true;
            break;
        }
        case icmSimdLabToXyz: {
            const double fy = e[0] / 116.0;
            const double ef[3] = {e[1] / 500.0 + fy, fy, fy + e[2] / 200.0};
            // |v^3| <= 8 (kept cubes are of v <= 2, the kernel recomputes
            // v < -1); the roundings of v (<= 2) pass through slope 12.
            for (int c = 0; c < 3; c++) {
                s.knee[c] = after ? 2.0 * ef[c] : 0.0;
                o[c] = std::fabs(s.wp[c]) * (12.5 * ef[c] + 8.0 * kCubeError);
                om[c] = 8.0 * std::fabs(s.wp[c]);
            }
            roundings = 16.0;
            after = true;
            break;
        }
        case icmSimdTables:
            for (unsigned int c = 0; c < s.chans; c++) {
                if (s.entries == 0) continue;
                const double* t = s.table + static_cast<size_t>(c) * s.entries;
                double step = 0.0, big = 0.0;
                for (unsigned int i = 0; i < s.entries; i++) {
                    big = std::fmax(big, std::fabs(t[i]));
                    if ((!exact || after) && i + 1 < s.entries) step = std::fmax(step, std::fabs(t[i + 1] - t[i]));
                }
                const double slope = s.entries == 1 ? 0.0 : step * (s.entries - 1);
                o[c] = slope * e[c];
                om[c] = big;
                scale[c] = std::fmax(big, slope * g[c]);
            }
            break;
        case icmSimdCurves:
            for (unsigned int c = 0; c < 3; c++) {
                const unsigned int n = s.curveEntries[c];
                if (n < 2) continue;
                double step = 0.0, big = 0.0;
                for (unsigned int i = 0; i < n; i++) {
                    big = std::fmax(big, std::fabs(s.curve[c][i]));
                    if (i + 1 < n) step = std::fmax(step, std::fabs(s.curve[c][i + 1] - s.curve[c][i]));
                }
                o[c] = step * (n - 1) * e[c];
                om[c] = big;
                scale[c] = std::fmax(big, step * (n - 1) * g[c]);
            }
            break;
        case icmSimdClut:
        case icmSimdClutSimplex: {
            const icmLut* lut = s.lut;
            const unsigned int n = lut->inputChan, m = lut->outputChan, P = lut->clutPoints;
            double L[4][4] = {}, big = 0.0;
            unsigned int points = lut->clutAllocated / m, idx[4] = {};
            for (unsigned int i = 0; i < points * m; i++) big = std::fmax(big, std::fabs(lut->clutTable[i]));
            // The slopes matter only for an inexact input.
            for (unsigned int pt = 0; pt < points && (!exact || after); pt++) {
                const double* gp = lut->clutTable + static_cast<size_t>(pt) * m;
                for (unsigned int c = 0; c < n; c++) {
                    if (idx[c] + 1 >= P) continue;
                    const double* h = gp + lut->gridStride[c];
                    for (unsigned int q = 0; q < m; q++) L[q][c] = std::fmax(L[q][c], std::fabs(h[q] - gp[q]));
                }
                for (int c = static_cast<int>(n) - 1; c >= 0; c--) {
                    if (++idx[c] < P) break;
                    idx[c] = 0;
                }
            }
            for (unsigned int q = 0; q < m; q++) {
                o[q] = 0.0;
                scale[q] = big;
                for (unsigned int c = 0; c < n; c++) {
                    o[q] += L[q][c] * (P - 1) * e[c];
                    scale[q] = std::fmax(scale[q], L[q][c] * (P - 1) * g[c]);
                }
                om[q] = big;
            }
            roundings = 4.0 * ((1u << n) + 2);
            chans = m;
            break;
        }
        default: break;
        }
        for (int c = 0; c < 4; c++) {
            const double slack = roundings * 1.2e-16 * std::fmax(1.0, scale[c] >= 0.0 ? scale[c] : om[c]);
            err[c] = o[c] + (after ? slack : 0.0);
            mag[c] = om[c];
        }
    }
    for (int c = 0; c < 4; c++)
        if (!(err[c] < 1e-6)) return false;
    return true;
}

namespace {

// What the decision values of one final curve rest on: the curve's kind,
// a least slope of its exact inverse near each decision value, and the
// error of its inverse lookup's result.
struct CurveModel {
    int kind = 0;           // 0 linear, 1 gamma, 2 table, 3 parametric
    double gamma = 0.0;     // kind 1
    double minSlope = 1.0;  // kinds 0 and 2, everywhere
    double error = kCurveError;
    const icmParametricCurve* para = nullptr;
    double kneeX = -1.0;    // kind 3: where the segments meet
    double kneeError = 0.0; // the jump of the inverse there
};

// The largest slope of a parametric curve's function on x0..x1 (within
// 0..1); infinity when it is unbounded there. The power segment's slope
// a g (a x + b)^(g - 1) is monotone in x, so its largest value lies at an
// end.
double para_max_slope(const icmParametricCurve* pc, double x0, double x1) {
    const double g = pc->params[0];
    double a = pc->params[1], b = pc->params[2], start = 0.0, linear = 0.0;
    switch (pc->function) {
    case 0: a = 1.0, b = 0.0, start = 0.0; break;
    case 1:
    case 2: start = -b / a; break;
    default: start = pc->params[4], linear = std::fabs(pc->params[3]); break;
    }
    x0 = std::fmax(x0, 0.0), x1 = std::fmin(x1, 1.0);
    double best = 0.0;
    if (x0 < start) best = linear;
    if (x1 >= start) {
        for (double x : {std::fmax(x0, start), x1}) {
            const double base = a * x + b;
            double slope;
            if (base > 0.0) slope = a * g * std::pow(base, g - 1.0);
            else if (g < 1.0) return INFINITY;
            else slope = g == 1.0 ? a : 0.0;
            best = std::fmax(best, slope);
        }
    }
    return std::isfinite(best) ? best : INFINITY;
}

// A parametric curve whose inverse lookup takes its closed form everywhere
// inside its range: a positive exponent, a rising power segment and, for
// the types with a linear segment before d, a rising one that meets it
// within 1e-3 (see the knee below). Its inverse (pow(y - c, 1/g) - b) / a rounds the
// difference, the power (1 ulp), the difference and the quotient: with
// |pow| <= a + |b|, the result is within 8e-16 (1 + |b| / a) (1 / g + 3)
// absolute, plus the quotient's own rounding.
bool para_model(const icmParametricCurve* pc, CurveModel& m) {
    const double g = pc->params[0], a = pc->params[1], b = pc->params[2], c = pc->params[3], d = pc->params[4],
                 e = pc->params[5], f = pc->params[6];
    if (pc->function < 0 || pc->function > 4 || !(g > 0.0) || !(g < 100.0)) return false;
    for (double v : pc->params)
        if (!std::isfinite(v)) return false;
    m.kind = 3;
    m.para = pc;
    if (pc->function == 0) {
        m.error = 1e-15 + 8e-16 * (1.0 / g + 3.0);
        return true;
    }
    if (!(a > 0.0)) return false;
    m.error = 1e-15 + 8e-16 * (1.0 + std::fabs(b) / a) * (1.0 / g + 3.0);
    if (pc->function >= 3 && d > 0.0) {
        if (!(c > 0.0)) return false;
        m.error += 4e-16 * (1.0 + std::fabs(f)) / c;
        if (d < 1.0) {
            const double base = a * d + b;
            const double off = pc->function == 4 ? e : 0.0, lin = pc->function == 4 ? f : 0.0;
            const double yd = (base > 0.0 ? std::pow(base, g) : 0.0) + off;
            // Where the power segment starts above the linear one, the
            // inverse of a value between the two falls back from d + J to
            // d: no decision may lie in d .. d + J.
            m.kneeX = d;
            m.kneeError = std::fmax(0.0, (yd - lin) / c - d);
            if (!(m.kneeError < 1e-3)) return false;
        }
    }
    return true;
}

// The largest slope of a curve's inverse lookup: 1 for the identity, one
// over the least segment slope for a table that rises strictly (its
// inverse is piecewise linear between the entries), else infinity.
double inverse_max_slope(icmToneCurve* curve) {
    if (curve->typeSig != icm_sig("curv")) return INFINITY;
    icmCurve* cv = static_cast<icmCurve*>(curve);
    if (cv->flag == CurveFlagLinear) return 1.0;
    unsigned int n = cv->size <= cv->allocatedCount ? cv->size : cv->allocatedCount;
    if (cv->flag != CurveFlagSpecified || n < 2) return INFINITY;
    double step = INFINITY;
    for (unsigned int i = 0; i + 1 < n; i++) step = std::fmin(step, cv->data[i + 1] - cv->data[i]);
    return step > 0.0 ? 1.0 / (step * (n - 1)) : INFINITY;
}

// The model of a matrix model's final curve, false when it is none known.
bool curve_model(icmToneCurve* curve, CurveModel& m) {
    if (curve->typeSig == icm_sig("para")) return para_model(static_cast<icmParametricCurve*>(curve), m);
    if (curve->typeSig != icm_sig("curv")) return false;
    icmCurve* cv = static_cast<icmCurve*>(curve);
    if (cv->flag == CurveFlagLinear) return true;
    if (cv->flag == CurveFlagGamma) {
        if (cv->allocatedCount < 1 || !(cv->data[0] > 0.0) || !(cv->data[0] < 100.0)) return false;
        m.kind = 1;
        m.gamma = cv->data[0];
        return true;
    }
    if (cv->flag != CurveFlagSpecified) return false;
    m.kind = 2;
    unsigned int n = cv->size <= cv->allocatedCount ? cv->size : cv->allocatedCount;
    if (n == 1) return false;
    if (n >= 2) {
        double step = 0.0;
        for (unsigned int i = 0; i + 1 < n; i++) {
            if (!(cv->data[i + 1] >= cv->data[i])) return false;
            step = std::fmax(step, cv->data[i + 1] - cv->data[i]);
        }
        if (!(step > 0.0)) return false;
        m.minSlope = 1.0 / (step * (n - 1));
    }
    return true;
}

}  // namespace

namespace {

// Two tone curves that give the same inverse lookups: the same kind and
// the same numbers.
bool same_curve(icmToneCurve* a, icmToneCurve* b) {
    if (a == b) return true;
    if (a->typeSig != b->typeSig) return false;
    if (a->typeSig == icm_sig("para")) {
        const icmParametricCurve* pa = static_cast<const icmParametricCurve*>(a);
        const icmParametricCurve* pb = static_cast<const icmParametricCurve*>(b);
        return pa->function == pb->function && std::memcmp(pa->params, pb->params, sizeof pa->params) == 0;
    }
    if (a->typeSig != icm_sig("curv")) return false;
    const icmCurve* ca = static_cast<const icmCurve*>(a);
    const icmCurve* cb = static_cast<const icmCurve*>(b);
    const unsigned int na = ca->size <= ca->allocatedCount ? ca->size : ca->allocatedCount;
    const unsigned int nb = cb->size <= cb->allocatedCount ? cb->size : cb->allocatedCount;
    return ca->flag == cb->flag && ca->size == cb->size && na == nb &&
           (na == 0 || std::memcmp(ca->data, cb->data, na * sizeof(double)) == 0);
}

// Channels whose curves are equal share their decision tables: owner[c]
// is the first channel with c's curve, err[owner] the largest error of
// the values of the channels it serves.
void curve_groups(icmToneCurve* const* curves, const double* vErr, int* owner, double* err) {
    for (int c = 0; c < 3; c++) {
        owner[c] = c;
        for (int k = 0; k < c; k++)
            if (owner[k] == k && same_curve(curves[k], curves[c])) {
                owner[c] = k;
                break;
            }
    }
    for (int c = 0; c < 3; c++) {
        err[c] = 0.0;
        for (int k = 0; k < 3; k++)
            if (owner[k] == c) err[c] = std::fmax(err[c], vErr[k]);
    }
}

}  // namespace


// The decision values of the matrix model's inverse curves (see
// icmSimdCurveCodes). The curve of each channel must be monotone by
// construction: linear, a gamma of positive exponent, a table whose entries
// never decrease, or a rising parametric function. Then the code is a
// non-decreasing function of v, up to the curve's own rounding (the model's
// error in y): a v whose distance d from a decision value T satisfies
// slope * d > 2 error, with slope the least slope of the exact inverse near
// T, has the code that the values give. Each value is first taken from the
// forward curve at the device value where the stored byte changes, and kept
// when the inverse lookup gives a code below on its lower side and the code
// on its upper side (1e-12 relative away); its band then grows by that
// distance, since the inverse changes its code somewhere between. Where
// that check fails, the value is found by bisection on the inverse itself.
// The band adds the propagated error of v itself, all times kSafety.
bool icmSimdPlan::build_codes(icmLookup* l, const double* vErr) {
    iccLuMatrix* lu = static_cast<iccLuMatrix*>(l);
    icmToneCurve* curves[3] = {lu->red_curve, lu->green_curve, lu->blue_curve};
    int owner[3];
    double err[3];
    curve_groups(curves, vErr, owner, err);
    for (int c = 0; c < 3; c++) {
        codeOwner[c] = static_cast<unsigned char>(owner[c]);
        if (owner[c] != c) continue;
        CurveModel model;
        if (!curve_model(curves[c], model)) return false;
        icmToneCurve* cv = curves[c];
        bool failed = false;
        auto code = [cv, &failed](double v) {
            double y;
            if (cv->lookup_bwd(&y, v) > 1) failed = true;
            return store_code(y);
        };
        icmSimdCurveCodes& k = codes[c];
        const int q0 = code(vmin), q1 = code(vmax);
        double extra[512] = {};
        k.thr[0] = -INFINITY;
        int64_t lo = order_key(vmin);
        const int64_t top = order_key(vmax);
        for (int q = 1; q < 512; q++) {
            if (q <= q0) {
                k.thr[q] = -INFINITY;
            } else if (q > q1) {
                k.thr[q] = INFINITY;
            } else {
                double t = 0.0;
                bool found = false;
                if (q >= 2 && cv->lookup_fwd(&t, (q - 1.5) / 255.0) <= 1 && std::isfinite(t)) {
                    const double w = 1e-12 * std::fabs(t) + 1e-18;
                    const double below = t - w, above = t + w;
                    if (order_key(below) > lo && above <= vmax && code(below) < q && code(above) >= q) {
                        k.thr[q] = t;
                        extra[q] = w;
                        lo = order_key(below);
                        found = true;
                    }
                }
                if (!found) {
                    int64_t hi = top;
                    while (hi - lo > 1) {
                        int64_t mid = lo + (hi - lo) / 2;
                        if (code(from_key(mid)) >= q)
                            hi = mid;
                        else
                            lo = mid;
                    }
                    k.thr[q] = from_key(hi);
                }
                if (!(k.thr[q] >= k.thr[q - 1])) return false;
            }
            if (failed) return false;
        }
        // Bands, and the decided interval of each code.
        double band[512];
        for (int q = 0; q < 512; q++) {
            double t = k.thr[q];
            band[q] = 0.0;
            if (!std::isfinite(t)) continue;
            double slope = model.minSlope;
            const double error = model.error;
            if (model.kind == 1) {
                if (!(t > 0.0)) return false;
                double e = 1.0 / model.gamma;
                slope = e * std::fmin(std::pow(t / 2.0, e - 1.0), std::pow(2.0 * t, e - 1.0));
            } else if (model.kind == 3) {
                const double x = (q - 1.5) / 255.0;
                slope = 1.0 / para_max_slope(model.para, x - 2.0 / 255.0, x + 2.0 / 255.0);
                if (x >= model.kneeX - 1e-9 && x <= model.kneeX + model.kneeError + 1e-9) return false;
            }
            if (!(slope > 0.0)) return false;
            band[q] = guardScale * (kSafety * (2.0 * error / slope + err[c]) + 2.0 * extra[q]);
            if (model.kind == 1 && !(band[q] < t / 2.0)) return false;
        }
        // A parametric curve's slope holds within two device steps of the
        // decision value: the band must stay between its neighbours. (Equal
        // neighbours are a jump of the inverse where the segments do not
        // meet: its branch test on v itself decides, without rounding.)
        if (model.kind == 3)
            for (int q = 1; q + 1 < 512; q++) {
                const double t = k.thr[q], below = k.thr[q - 1], above = k.thr[q + 1];
                if (!std::isfinite(t)) continue;
                if (std::isfinite(below) && below != t && !(band[q] < (t - below) / 2.0)) return false;
                if (std::isfinite(above) && above != t && !(band[q] < (above - t) / 2.0)) return false;
            }
        for (int q = 0; q < 512; q++) {
            k.lo[q] = k.thr[q] + band[q];
            k.hi[q] = q + 1 < 512 ? k.thr[q + 1] - band[q + 1] : INFINITY;
        }
        // Each bucket [lower, upper) holds code j below thr[j + 1] and j + 1
        // from it on. With no decision value inside (thr[j + 1] >= upper)
        // every v is decided when lo[j] < lower and hi[j] >= upper (a = b =
        // infinity); with one, v < hi[j] is decided j and v > lo[j + 1] is
        // decided j + 1 when lo[j] < lower and hi[j + 1] >= upper (a = hi[j],
        // b = lo[j + 1]). Anything else is searched. (Buckets rise, so j
        // only grows.)
        int j = 0;
        for (unsigned int b = 0; b < icmSimdCurveCodes::kBuckets; b++) {
            const double lower = from_key((icmSimdCurveCodes::kBucketBase + b) << 44);
            const double upper = from_key((icmSimdCurveCodes::kBucketBase + b + 1) << 44);
            while (j + 1 < 512 && k.thr[j + 1] <= lower) j++;
            double* e = k.entry[b];
            e[0] = -INFINITY, e[1] = INFINITY, e[2] = -1.0, e[3] = 0.0;
            if (j + 1 >= 512 || !(k.lo[j] < lower)) continue;
            if (!(k.thr[j + 1] < upper)) {
                if (k.hi[j] >= upper) e[0] = INFINITY, e[2] = j;
            } else if (j + 2 < 512 && !(k.thr[j + 2] < upper) && k.hi[j + 1] >= upper) {
                e[0] = k.hi[j], e[1] = k.lo[j + 1], e[2] = j;
            }
        }
        // The values must agree with the curve on a fine sampling.
        j = 0;
        for (int i = 0; i <= 1024; i++) {
            double v = vmin + (vmax - vmin) * i / 1024.0;
            while (j + 1 < 512 && k.thr[j + 1] <= v) j++;
            if (code(v) != j || failed) return false;
        }
    }
    return true;
}

bool icmSimdPlan::setup(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inCh,
                        unsigned int outCh, const double (*table)[256], icmSimdLevel lvl) {
    return setup_samples(fwd, bwd, step, inCh, outCh, icmSampleU8, icmSampleU8, table, nullptr, lvl);
}

bool icmSimdPlan::setup_samples(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inCh,
                                unsigned int outCh, int inS, int outS, const double (*table)[256],
                                const double* const* wideIn, icmSimdLevel lvl, icmAlloc* al) {
    ok = false;
    stageCount = 0;
    curveCodes = false;
    exactCurves = false;
    approximate = false;
    release_wide();
    level = lvl;
    inChannels = inCh;
    outChannels = outCh;
    inSample = inS;
    outSample = outS;
    outMax = outS == icmSampleU16 ? 65535.0 : 255.0;
    byteTable = table;
    for (auto& w : wideTable) w = nullptr;
    for (auto& f : finalCurve) f = nullptr;
    if (inCh < 1 || inCh > 4 || outCh < 1 || outCh > 4) return false;
    if ((inS != icmSampleU8 && inS != icmSampleU16) || (outS != icmSampleU8 && outS != icmSampleU16)) return false;
    if (inS == icmSampleU8 && table == nullptr) return false;

    // The forward lookup from after its first stage (in the byte or wide
    // tables), or whole but for the identities (16-bit into a Lut).
    unsigned int chans = 3;
    if (iccLuMatrix* m = icm_matrix_fwd(fwd); m != nullptr) {
        if (inCh != 3) return false;
        if (inS == icmSampleU16) {
            icmToneCurve* curves[3] = {m->red_curve, m->green_curve, m->blue_curve};
            if (icm_curve_interpolates(curves[0]) && icm_curve_interpolates(curves[1]) &&
                icm_curve_interpolates(curves[2])) {
                // The samples' values through the curves' own tables.
                icmSimdStage cs;
                cs.op = icmSimdCurves;
                for (unsigned int c = 0; c < 3; c++) {
                    const icmCurve* cv = static_cast<const icmCurve*>(curves[c]);
                    const bool linear = cv->flag == CurveFlagLinear;
                    cs.curve[c] = linear ? nullptr : cv->data;
                    cs.curveEntries[c] = linear ? 0 : (cv->size <= cv->allocatedCount ? cv->size : cv->allocatedCount);
                }
                if (!add(cs)) return false;
            } else {
                for (unsigned int c = 0; c < 3; c++) {
                    if (wideIn == nullptr || wideIn[c] == nullptr) return false;
                    wideTable[c] = wideIn[c];
                }
            }
        }
        if (!add(mat3_stage(m->matrix))) return false;
        if (icm_is_absolute_intent(m->intent) && !add(mat3_stage(m->to_absolute))) return false;
        if (m->pcs == icSigLabData && !add(lab_stage(icmSimdXyzToLab, m->pcs_white))) return false;
    } else if (iccLuLut* lu = icm_exact_kind<iccLuLut>(fwd); lu != nullptr) {
        // The byte tables hold exactly this input side (the pipeline builds
        // them only then, for 8-bit Lab codes into a Lab input too); 16-bit
        // values run through the input tables, the steps before them being
        // identities.
        const bool labCodes =
            lu->in_space == icSigLabData &&
            ((inS == icmSampleU8 && table != nullptr) ||
             (inS == icmSampleU16 && wideIn != nullptr && wideIn[0] != nullptr && wideIn[1] != nullptr &&
              wideIn[2] != nullptr));
        if (!icm_lut_input_per_channel(lu, inCh) && !labCodes) return false;
        if (inS == icmSampleU16 && labCodes) {
            for (unsigned int c = 0; c < 3; c++) wideTable[c] = wideIn[c];
        } else if (inS == icmSampleU16) {
            bool identity;
            norm_stage(lu->in_from_colour, inCh, identity);
            if (!identity || !add(tables_stage(lu->lut->inputTable, inCh, lu->lut->inputEntries))) return false;
        }
        if (!add_lut(lu, false)) return false;
        chans = lu->lut->outputChan;
    } else {
        return false;
    }

    if (bwd == nullptr) {
        if (chans != outCh) return false;
    } else {
        if (chans != 3) return false;
        if (step.enabled) {
            icmSimdStage a;
            a.op = icmSimdAffine;
            for (int k = 0; k < 3; k++) a.a[k] = step.scale[k], a.b[k] = step.offset[k];
            if (fwd->out_space == icSigLabData && !add(lab_stage(icmSimdLabToXyz, icmMath_D50))) return false;
            if (!add(a)) return false;
            if (fwd->out_space == icSigLabData && !add(lab_stage(icmSimdXyzToLab, icmMath_D50))) return false;
        }
        if (iccLuMatrix* m = icm_matrix_bwd(bwd); m != nullptr) {
            if (outCh != 3) return false;
            if (m->pcs == icSigLabData && !add(lab_stage(icmSimdLabToXyz, m->pcs_white))) return false;
            if (icm_is_absolute_intent(m->intent) && !add(mat3_stage(m->from_absolute))) return false;
            if (!add(mat3_stage(m->inverse))) return false;
            if (outS == icmSampleU8) {
                curveCodes = true;
            } else {
                exactCurves = true;
                finalCurve[0] = m->red_curve, finalCurve[1] = m->green_curve, finalCurve[2] = m->blue_curve;
            }
        } else if (iccLuLut* lu = icm_exact_kind<iccLuLut>(bwd); lu != nullptr) {
            if (lu->lut->outputChan != outCh || !add_lut(lu, true)) return false;
        } else {
            return false;
        }
    }

    bool cubeRoot = false;
    for (unsigned int k = 0; k < stageCount; k++) {
        if (stages[k].op == icmSimdXyzToLab || stages[k].op == icmSimdLabToXyz) approximate = true;
        if (stages[k].op == icmSimdXyzToLab) cubeRoot = true;
    }
    if (cubeRoot)
        // Cube root seeds: t^(-1/3) at the middle of each bucket of 2^-7 .. 8.
        for (int i = 0; i < 1280; i++) {
            int64_t bits = (static_cast<int64_t>(1016 * 128 + i) << 45) | (int64_t(1) << 44);
            double t;
            std::memcpy(&t, &bits, sizeof t);
            cbrtSeed[i] = 1.0 / std::cbrt(t);
        }
    double err[4] = {}, mag[4] = {1.0, 1.0, 1.0, 1.0};
    for (unsigned int c = 0; c < inCh; c++) {
        const double* first = inS == icmSampleU8 ? table[c] : wideTable[c];
        const unsigned int count = inS == icmSampleU8 ? 256 : wideTable[c] != nullptr ? 65536 : 0;
        if (count > 0) mag[c] = 0.0;
        for (unsigned int i = 0; i < count; i++) mag[c] = std::fmax(mag[c], std::fabs(first[i]));
    }
    unsigned int ch = inCh;
    if (!propagate(err, mag, ch)) return false;
    if (curveCodes && !build_codes(bwd, err)) return false;
    // 16-bit output through final curves: their decision tables, else the
    // curves per lane. From an approximate input the latter need a bound of
    // their slope: linear, or a table that rises strictly.
    if (exactCurves && al != nullptr && build_wide_codes(bwd, err, al)) {
        exactCurves = false;
        wideCodes = true;
    }
    double curveSlope[3] = {1.0, 1.0, 1.0};
    if (exactCurves && approximate)
        for (unsigned int c = 0; c < 3; c++)
            if (!(std::isfinite(curveSlope[c] = inverse_max_slope(finalCurve[c])))) return false;
    for (unsigned int c = 0; c < 4; c++)
        band[c] = guardScale * (outMax * kSafety * err[c] * (c < 3 ? curveSlope[c] : 1.0) + 1e-9);
    ok = true;
    return true;
}

void icmSimdPlan::release_wide() {
    for (icmSimdWideCodes& w : wide) {
        if (!w.shared) {
            if (w.thr != nullptr) wideAl->free(w.thr);
            if (w.bucket != nullptr) wideAl->free(w.bucket);
        }
        w = icmSimdWideCodes();
    }
    wideCodes = false;
}

// The decision tables of a matrix model's inverse curves for 16-bit output
// (see icmSimdWideCodes), on the reasoning of build_codes: each decision
// value is the forward curve at the device value where the stored sample
// changes, without a check on the inverse (65,536 of them would cost as
// much as the conversion); its own error (a few roundings of the forward
// curve, below 1e-15 relative) joins the band, whose factor kSafety covers
// it many times. A sampling of the inverse checks the whole at the end.
// Channels with equal curves share one table, built with the largest error
// of their values.
bool icmSimdPlan::build_wide_codes(icmLookup* l, const double* vErr, icmAlloc* al) {
    constexpr unsigned int kCodes = icmSimdWideCodes::kCodes;
    constexpr double M = 65535.0;
    iccLuMatrix* lu = static_cast<iccLuMatrix*>(l);
    icmToneCurve* curves[3] = {lu->red_curve, lu->green_curve, lu->blue_curve};
    release_wide();
    wideAl = al;
    int owner[3];
    double err[3];
    curve_groups(curves, vErr, owner, err);
    double* band = static_cast<double*>(al->malloc(kCodes * sizeof(double)));
    bool ok = band != nullptr;
    for (int c = 0; c < 3 && ok; c++) {
        if (owner[c] != c) {
            wide[c] = wide[owner[c]];
            wide[c].shared = true;
            continue;
        }
        ok = false;
        CurveModel model;
        if (!curve_model(curves[c], model)) break;
        icmToneCurve* cv = curves[c];
        bool failed = false;
        auto code = [cv, &failed](double v) {
            double y;
            if (cv->lookup_bwd(&y, v) > 1) failed = true;
            uint16_t s;
            char m = icm_store_u16(y, &s);
            return m == '<' ? 0 : m == '>' ? 65537 : 1 + int(s);
        };
        const int q0 = code(vmin), q1 = code(vmax);
        if (failed || q0 < 1) break;
        icmSimdWideCodes& w = wide[c];
        w.thr = static_cast<double*>(al->malloc((kCodes + 1) * sizeof(double)));
        w.bucket = static_cast<double (*)[4]>(al->malloc(icmSimdCurveCodes::kBuckets * sizeof(double[4])));
        if (w.thr == nullptr || w.bucket == nullptr) break;
        double* thr = w.thr;
        // Decision values and bands.
        thr[0] = -INFINITY;
        thr[kCodes] = INFINITY;
        band[0] = 0.0;
        bool good = true;
        for (int q = 1; q < int(kCodes) && good; q++) {
            band[q] = 0.0;
            if (q <= q0) {
                thr[q] = -INFINITY;
                continue;
            }
            if (q > q1) {
                thr[q] = INFINITY;
                continue;
            }
            const double x = (q - 1.5) / M;
            double t;
            if (cv->lookup_fwd(&t, x) > 1 || !std::isfinite(t) || !(t >= thr[q - 1])) {
                good = false;
                break;
            }
            thr[q] = t;
            double slope = model.minSlope;
            if (model.kind == 1) {
                // e t^(e - 1) at worst within a factor 2 of t, with t^e = x.
                const double e = 1.0 / model.gamma;
                if (!(t > 0.0)) good = false;
                slope = e * (x * (1.0 - 1e-9) / t) * std::exp2(-std::fabs(e - 1.0));
            } else if (model.kind == 3) {
                // One slope bound per 256 decision values.
                if (q == q0 + 1 || (q & 255) == 0) {
                    const double x1 = std::fmin(1.0, (q + 256 - 1.5) / M);
                    model.minSlope = 1.0 / para_max_slope(model.para, x - 2.0 / M, x1 + 2.0 / M);
                }
                slope = model.minSlope;
                if (x >= model.kneeX - 1e-9 && x <= model.kneeX + model.kneeError + 1e-9) good = false;
            }
            if (!(slope > 0.0)) good = false;
            band[q] = guardScale * kSafety * (2.0 * model.error / slope + err[c] + 1e-15 * std::fabs(t));
            if (model.kind == 1 && !(band[q] < t / 2.0)) good = false;
        }
        if (!good || failed) break;
        if (model.kind == 3)
            for (int q = 1; q + 1 < int(kCodes); q++) {
                const double t = thr[q], below = thr[q - 1], above = thr[q + 1];
                if (!std::isfinite(t)) continue;
                if ((std::isfinite(below) && below != t && !(band[q] < (t - below) / 2.0)) ||
                    (std::isfinite(above) && above != t && !(band[q] < (above - t) / 2.0))) {
                    good = false;
                    break;
                }
            }
        if (!good) break;
        w.first = q0, w.last = q1;
        w.lowEnd = thr[q0 + 1] - band[q0 + 1];
        w.highEnd = q1 + 1 < int(kCodes) ? thr[q1] + band[q1] : INFINITY;
        // Buckets: the count of decision values at or below each end, and
        // the largest band of the values that can bound a v of the bucket:
        // a decided v has thr[j] < v < thr[j + 1], so j runs from the count
        // at the lower end to the count at the upper end.
        auto count = [thr](double v) {
            unsigned int lo = 0, hi = kCodes;  // thr[lo] <= v < thr[hi]
            while (hi - lo > 1) {
                unsigned int mid = (lo + hi) / 2;
                if (thr[mid] <= v) lo = mid;
                else hi = mid;
            }
            return lo;
        };
        for (unsigned int b = 0; b < icmSimdCurveCodes::kBuckets; b++) {
            const double lower = from_key((icmSimdCurveCodes::kBucketBase + b) << 44);
            const double upper = from_key((icmSimdCurveCodes::kBucketBase + b + 1) << 44);
            const unsigned int s = count(lower), e = count(upper);
            double most = 0.0;
            for (unsigned int q = s; q <= e + 1 && q < kCodes; q++) most = std::fmax(most, band[q]);
            w.bucket[b][0] = lower;
            w.bucket[b][1] = (double(e) - double(s)) / (upper - lower);
            w.bucket[b][2] = s;
            w.bucket[b][3] = most;
        }
        // The values must agree with the curve on a fine sampling.
        for (int i = 0; i <= 1024 && good; i++) {
            const double v = vmin + (vmax - vmin) * i / 1024.0;
            good = code(v) == int(count(v)) && !failed;
        }
        ok = good;
    }
    if (band != nullptr) al->free(band);
    if (!ok) release_wide();
    return ok;
}

size_t icmSimdPlan::run(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                        size_t n, ExactPixel exact, const void* ctx) const {
    constexpr size_t kBlock = kIcmBlockPixels;  // the kernels' block
    uint32_t redo[kBlock];
    uint64_t redone = 0;
    size_t done = n;
    for (size_t s = 0; s < n && done == n; s += kBlock) {
        const size_t m = n - s < kBlock ? n - s : kBlock;
        const uint8_t* bi = in + s * inBpp;
        uint8_t* bo = out + s * outBpp;
        uint16_t* bf = clipFlags != nullptr ? clipFlags + s : nullptr;
        size_t r;
        switch (level) {
        case icmSimdAvx512: r = icm_simd_kernel_avx512(*this, bi, inBpp, bo, outBpp, bf, m, redo); break;
        case icmSimdAvx2: r = icm_simd_kernel_avx2(*this, bi, inBpp, bo, outBpp, bf, m, redo); break;
        default: r = icm_simd_kernel_scalar(*this, bi, inBpp, bo, outBpp, bf, m, redo); break;
        }
        redone += r;
        for (size_t k = 0; k < r; k++) {
            const size_t i = redo[k];
            uint16_t f = 0;
            if (exact(ctx, bi + i * inBpp, bo + i * outBpp, &f) > 1) {
                done = s + i;
                break;
            }
            if (bf != nullptr) bf[i] = f;
        }
    }
    pixels.fetch_add(done, std::memory_order_relaxed);
    recomputed.fetch_add(redone, std::memory_order_relaxed);
    return done;
}

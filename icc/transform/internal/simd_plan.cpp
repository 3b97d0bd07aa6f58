// Set-up of the vector chain: the stage list, the error bounds of its
// approximations, the decision values of a final tone curve, and the
// dispatch to the kernel of the chosen level.
//
// The error bound. Only two stages approximate, and a plan holds at most one
// of them, whose input is therefore exact:
//  - XYZ -> Lab: f = t^(1/3) for t > 0.008856. The reference computes
//    pow(t, 0.3333333333333333): within 1 ulp of t^e, and t^e differs from
//    the true cube root by a factor t^(e - 1/3), |e - 1/3| < 1.9e-17, so by
//    less than 1e-16 relative for t <= 8. The kernel keeps a result y only
//    when |y^3 - t| <= 1e-14 t (computed with < 1e-15 relative rounding) and
//    t <= 8, so y is within (1e-14 + 1e-15) / 3 relative of the cube root,
//    hence |y - reference| < 4e-15 * f < 1e-14 absolute (f <= 2). With
//    Ef = 1e-14: |dL| <= 116 Ef, |da| <= 1000 Ef, |db| <= 400 Ef. (Two
//    Halley steps from the 0.3 % seed leave residuals near 2e-15.)
//  - Lab -> XYZ: v^3 as v * v * v for v > 24/116: two roundings (each
//    <= 2^-53 relative) against pow's one (< 1 ulp), so < 1e-15 relative;
//    the kernel keeps it for v <= 2 only, so |dX| <= 8e-15 * wx.
// A later stage maps an input error e to at most slope * e plus the
// difference of its own roundings on the two inputs, bounded by
// kRoundSlack (a few roundings of values below 1000, whose ulp is 1.1e-13;
// the guard band's factor 1000 comes on top):
// a matrix by its row sums of |m|, a normalisation by its factor, a 1-D
// table by its largest segment slope (largest entry step x (entries - 1)),
// the CLUT per output o by sum over inputs c of L[o][c] e[c], with L[o][c]
// the largest step of output o between grid neighbours along c x
// (points - 1) (multilinear and simplex interpolation are continuous and
// piecewise smooth, their partial derivatives are such steps); clipping to
// 0..1 has slope 1. The guard band is 1000 x the propagated bound.
#include "icc/transform/internal/simd_plan.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/colour/normalise.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/transform/store.h"

namespace {

constexpr double kCubeRootError = 1e-14;  // Ef above
constexpr double kCubeError = 1e-15;      // relative, for v^3 <= 8
constexpr double kRoundSlack = 1e-12;
constexpr double kSafety = 1000.0;
// Absolute error of a tone curve's inverse (pow within 1 ulp of values near
// 1; an inverse table's position, a few roundings of values up to its entry
// count, divided by that count).
constexpr double kCurveError = 1e-15;

template <class T>
T* exact_kind(icmLookup* lu) {
    return lu != nullptr && typeid(*lu) == typeid(T) ? static_cast<T*>(lu) : nullptr;
}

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

// Carries the error bound of the stages through the list (see the top).
void icmSimdPlan::propagate(double* err, unsigned int& chans) const {
    bool after = false;  // past the approximating stage
    for (unsigned int k = 0; k < stageCount; k++) {
        const icmSimdStage& s = stages[k];
        double e[4] = {err[0], err[1], err[2], err[3]};
        double o[4] = {e[0], e[1], e[2], e[3]};
        switch (s.op) {
        case icmSimdMat3:
            for (int r = 0; r < 3; r++)
                o[r] = std::fabs(s.m[r][0]) * e[0] + std::fabs(s.m[r][1]) * e[1] + std::fabs(s.m[r][2]) * e[2];
            chans = 3;
            break;
        case icmSimdAffine:
        case icmSimdScale:
            for (unsigned int c = 0; c < s.chans; c++) o[c] = std::fabs(s.a[c]) * e[c];
            break;
        case icmSimdLab8From: o[0] = e[0] / 100.0, o[1] = e[1] / 255.0, o[2] = e[2] / 255.0; break;
        case icmSimdLab2From:
            o[0] = e[0] * 65280.0 / 6553500.0, o[1] = e[1] * 65280.0 / 16711425.0, o[2] = e[2] * 65280.0 / 16711425.0;
            break;
        case icmSimdLab8To: o[0] = e[0] * 100.0, o[1] = e[1] * 255.0, o[2] = e[2] * 255.0; break;
        case icmSimdLab2To:
            o[0] = e[0] * 6553500.0 / 65280.0, o[1] = e[1] * 16711425.0 / 65280.0, o[2] = e[2] * 16711425.0 / 65280.0;
            break;
        case icmSimdXyzToLab:
            o[0] = 116.0 * kCubeRootError, o[1] = 1000.0 * kCubeRootError, o[2] = 400.0 * kCubeRootError;
            after = true;
            break;
        case icmSimdLabToXyz:
            for (int c = 0; c < 3; c++) o[c] = 8.0 * kCubeError * std::fabs(s.wp[c]);
            after = true;
            break;
        case icmSimdTables:
            for (unsigned int c = 0; c < s.chans; c++) {
                if (s.entries == 0) continue;
                if (s.entries == 1) {
                    o[c] = 0.0;
                    continue;
                }
                const double* t = s.table + static_cast<size_t>(c) * s.entries;
                double step = 0.0;
                for (unsigned int i = 0; i + 1 < s.entries; i++) step = std::fmax(step, std::fabs(t[i + 1] - t[i]));
                o[c] = step * (s.entries - 1) * e[c];
            }
            break;
        case icmSimdClut:
        case icmSimdClutSimplex: {
            const icmLut* lut = s.lut;
            const unsigned int n = lut->inputChan, m = lut->outputChan, P = lut->clutPoints;
            double L[4][4] = {};
            unsigned int points = lut->clutAllocated / m, idx[4] = {};
            for (unsigned int pt = 0; pt < points; pt++) {
                const double* g = lut->clutTable + static_cast<size_t>(pt) * m;
                for (unsigned int c = 0; c < n; c++) {
                    if (idx[c] + 1 >= P) continue;
                    const double* h = g + lut->gridStride[c];
                    for (unsigned int q = 0; q < m; q++) L[q][c] = std::fmax(L[q][c], std::fabs(h[q] - g[q]));
                }
                for (int c = static_cast<int>(n) - 1; c >= 0; c--) {
                    if (++idx[c] < P) break;
                    idx[c] = 0;
                }
            }
            for (unsigned int q = 0; q < m; q++) {
                o[q] = 0.0;
                for (unsigned int c = 0; c < n; c++) o[q] += L[q][c] * (P - 1) * e[c];
            }
            chans = m;
            break;
        }
        default: break;
        }
        for (int c = 0; c < 4; c++) err[c] = o[c] + (after ? kRoundSlack : 0.0);
    }
}

// The decision values of the matrix model's inverse curves (see
// icmSimdCurveCodes). The curve of each channel must be monotone by
// construction: linear, a gamma of positive exponent, or a table whose
// entries never decrease. Then the code is a non-decreasing function of v,
// up to the curve's own rounding (kCurveError in y): a v whose distance d
// from a decision value T satisfies slope * d > 2 kCurveError, with slope the
// least slope of the exact inverse near T, has the code that the values
// found by bisection give; the band adds the propagated error of v itself,
// all times kSafety.
bool icmSimdPlan::build_codes(icmLookup* l, const double* vErr) {
    iccLuMatrix* lu = static_cast<iccLuMatrix*>(l);
    icmToneCurve* curves[3] = {lu->red_curve, lu->green_curve, lu->blue_curve};
    for (int c = 0; c < 3; c++) {
        // Only 'curv' tables and gammas are analysed; other curve types
        // ('para' of version 4 profiles) keep the exact path.
        if (curves[c]->typeSig != icm_sig("curv")) return false;
        icmCurve* cv = static_cast<icmCurve*>(curves[c]);
        double minSlope = 1.0, gamma = 0.0;
        if (cv->flag == CurveFlagGamma) {
            if (cv->allocatedCount < 1 || !(cv->data[0] > 0.0) || !(cv->data[0] < 100.0)) return false;
            gamma = cv->data[0];
        } else if (cv->flag == CurveFlagSpecified) {
            unsigned int n = cv->size <= cv->allocatedCount ? cv->size : cv->allocatedCount;
            if (n == 1) return false;
            if (n >= 2) {
                double step = 0.0;
                for (unsigned int i = 0; i + 1 < n; i++) {
                    if (!(cv->data[i + 1] >= cv->data[i])) return false;
                    step = std::fmax(step, cv->data[i + 1] - cv->data[i]);
                }
                if (!(step > 0.0)) return false;
                minSlope = 1.0 / (step * (n - 1));
            }
        } else if (cv->flag != CurveFlagLinear) {
            return false;
        }
        bool failed = false;
        auto code = [cv, &failed](double v) {
            double y;
            if (cv->lookup_bwd(&y, v) > 1) failed = true;
            return store_code(y);
        };
        icmSimdCurveCodes& k = codes[c];
        const int q0 = code(vmin), q1 = code(vmax);
        k.thr[0] = -INFINITY;
        int64_t lo = order_key(vmin);
        for (int q = 1; q < 512; q++) {
            if (q <= q0) {
                k.thr[q] = -INFINITY;
            } else if (q > q1) {
                k.thr[q] = INFINITY;
            } else {
                int64_t hi = order_key(vmax);
                while (hi - lo > 1) {
                    int64_t mid = lo + (hi - lo) / 2;
                    if (code(from_key(mid)) >= q)
                        hi = mid;
                    else
                        lo = mid;
                }
                k.thr[q] = from_key(hi);
            }
            if (failed) return false;
        }
        // Bands, and the decided interval of each code.
        double band[512];
        for (int q = 0; q < 512; q++) {
            double t = k.thr[q];
            band[q] = 0.0;
            if (!std::isfinite(t)) continue;
            double slope = minSlope;
            if (gamma > 0.0) {
                if (!(t > 0.0)) return false;
                double e = 1.0 / gamma;
                slope = e * std::fmin(std::pow(t / 2.0, e - 1.0), std::pow(2.0 * t, e - 1.0));
            }
            band[q] = guardScale * kSafety * (2.0 * kCurveError / slope + vErr[c]);
            if (gamma > 0.0 && !(band[q] < t / 2.0)) return false;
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
        // b = lo[j + 1]). Anything else is searched.
        for (unsigned int b = 0; b < icmSimdCurveCodes::kBuckets; b++) {
            const double lower = from_key((icmSimdCurveCodes::kBucketBase + b) << 44);
            const double upper = from_key((icmSimdCurveCodes::kBucketBase + b + 1) << 44);
            int j = 0;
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
        for (int i = 0; i <= 4096; i++) {
            double v = vmin + (vmax - vmin) * i / 4096.0;
            int j = 0;
            while (j + 1 < 512 && k.thr[j + 1] <= v) j++;
            if (code(v) != j || failed) return false;
        }
    }
    return true;
}

bool icmSimdPlan::setup(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inCh,
                        unsigned int outCh, const double (*table)[256], icmSimdLevel lvl) {
    ok = false;
    stageCount = 0;
    curveCodes = false;
    approximate = false;
    level = lvl;
    inChannels = inCh;
    outChannels = outCh;
    byteTable = table;
    if (table == nullptr || inCh < 1 || inCh > 4 || outCh < 1 || outCh > 4) return false;

    // Cube root seeds: the root at the middle of each bucket of 2^-7 .. 8.
    for (int i = 0; i < 1280; i++) {
        int64_t bits = (static_cast<int64_t>(1016 * 128 + i) << 45) | (int64_t(1) << 44);
        double t;
        std::memcpy(&t, &bits, sizeof t);
        cbrtSeed[i] = std::cbrt(t);
    }

    // The forward lookup from after its first stage (in the byte tables).
    unsigned int chans = 3;
    if (iccLuMatrix* m = exact_kind<iccLuMatrix>(fwd); m != nullptr && m->kind == icmMatrixFwdType) {
        if (inCh != 3 || !add(mat3_stage(m->matrix))) return false;
        if (icm_is_absolute_intent(m->intent) && !add(mat3_stage(m->to_absolute))) return false;
        if (m->pcs == icSigLabData && !add(lab_stage(icmSimdXyzToLab, m->pcs_white))) return false;
    } else if (iccLuLut* lu = exact_kind<iccLuLut>(fwd); lu != nullptr) {
        // The byte tables hold exactly this input side (the pipeline builds
        // them only then).
        if (lu->in_space != lu->native_in || lu->use_matrix != 0 || lu->input_absolute()) return false;
        if (lu->lut->inputChan != inCh || !add_lut(lu, false)) return false;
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
        if (iccLuMatrix* m = exact_kind<iccLuMatrix>(bwd); m != nullptr && m->kind == icmMatrixBwdType) {
            if (outCh != 3) return false;
            if (m->pcs == icSigLabData && !add(lab_stage(icmSimdLabToXyz, m->pcs_white))) return false;
            if (icm_is_absolute_intent(m->intent) && !add(mat3_stage(m->from_absolute))) return false;
            if (!add(mat3_stage(m->inverse))) return false;
            curveCodes = true;
        } else if (iccLuLut* lu = exact_kind<iccLuLut>(bwd); lu != nullptr) {
            if (lu->lut->outputChan != outCh || !add_lut(lu, true)) return false;
        } else {
            return false;
        }
    }

    // At most one approximating stage.
    unsigned int approx = 0;
    for (unsigned int k = 0; k < stageCount; k++)
        if (stages[k].op == icmSimdXyzToLab || stages[k].op == icmSimdLabToXyz) approx++;
    if (approx > 1) return false;
    approximate = approx == 1;
    double err[4] = {};
    unsigned int ch = inCh;
    propagate(err, ch);
    for (unsigned int c = 0; c < 4; c++) band[c] = guardScale * (255.0 * kSafety * err[c] + 1e-9);
    if (curveCodes && !build_codes(bwd, err)) return false;
    ok = true;
    return true;
}

size_t icmSimdPlan::run_u8(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                           size_t n, ExactPixel exact, const void* ctx) const {
    constexpr size_t kBlock = 512;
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

// Black point detection and the compensation step.
//
// Notation: W = the PCS white (D50), L(.) the L* of a PCS colour,
// fwd_i / bwd_i the device -> PCS and PCS -> device lookups of intent i
// (PCS Lab, media-relative).
//
// Source black:  Bs = N(L(fwd_i(d_black)))
//   d_black is the device's darkest colour: all channels 0 for additive
//   spaces (RGB, gray), all 1 for CMY, the PCS black taken back to the
//   device (bwd_i(L* 0)) for CMYK and the other ink spaces (so that the
//   device's ink limit decides), L* 0 for Lab and XYZ device spaces.
//   N(L) is the neutral colour of lightness L: XYZ = W * Y(L).
//   L above 50 is not a black: detection fails.
//
// Destination black, for a Lut backward lookup (matrix and gray profiles use
// the source method):
//   round trip   r(x) = L(fwd_rel(bwd_i(x, 0, 0)))   for L* x in 0..100
//   initial      L0 = L(fwd_rel(bwd_perc(0, 0, 0)))   for the relative intent
//                (r(0) when the profile has no perceptual table),
//                L0 = r(0) for the others            (above 50: fails)
//   relative colorimetric with a straight midrange (|r(x) - x| <= 4 for
//   every x in 20..80 above L0): Bd = N(L0).
//   Otherwise the shadows are fitted: with ymin, ymax the extremes of r,
//   f(x) = (r(x) - ymin) / (ymax - ymin); the points whose f lies in
//   [0.1, 0.5) (relative colorimetric) or [0.03, 0.25) (other intents) are
//   fitted by least squares with f(x) ~ a x^2 + b x + c, and the black is
//   the rising root of the fit, x* = (-b + sqrt(b^2 - 4 a c)) / 2a (the
//   PCS lightness at which the round trip reaches the device's black),
//   clipped to 0..50: Bd = N(x*). Fewer than three points keep N(L0).
//
// Destination blacks of tables of both kinds ('mft1'/'mft2' and the version
// 4 'mAB '/'mBA ') are found this way.
//
// Version 4 perceptual and saturation tables (Lut or A/B Lut lookups,
// either side) are built against the reference medium black, XYZ (0.00336, 0.0034731,
// 0.00287), which is then their black.
//
// Compensation, per XYZ component k (ISO black point scaling):
//   out_k = (in_k - Bs_k) * (W_k - Bd_k) / (W_k - Bs_k) + Bd_k
//         = scale_k * in_k + offset_k,
//   scale_k = (W_k - Bd_k) / (W_k - Bs_k),  offset_k = W_k * (1 - scale_k),
// so Bs lands on Bd and W stays W. The blacks are neutral, so the scale is
// the same for the three components.
#include "icc/colour/black_point.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/encoding/names.h"
#include "icc/encoding/numbers.h"

namespace {

// Points of the grey ramp of the destination round trip.
constexpr int kRampPoints = 256;

// Lightness above which a detected colour is no black.
constexpr double kMaxBlackL = 50.0;

// The perceptual reference medium black of version 4 profiles, whose
// perceptual and saturation tables are built against it.
constexpr icmVec3 kV4PerceptualBlack = {0.00336, 0.0034731, 0.00287};

// Fails with "name: what" followed by the message the profile holds (a
// failed lookup's reason); the message is copied first, since fail()
// rewrites the same buffer.
int fail_with_reason(icc* p, int status, const char* name, const char* what) {
    char reason[sizeof p->errorText];
    std::snprintf(reason, sizeof reason, "%s", p->errorText);
    return p->fail(status, "%s: %s (%s)", name, what, reason);
}

// The lookup a conversion uses: with the perceptual table standing in for
// an absent table of the intent.
icmLookup* conversion_lookup(icc* p, int func, int intent) {
    const bool was = p->intentFallback;
    p->intentFallback = true;
    icmLookup* lu = p->get_luobj(func, intent, icSigLabData, icmLuOrdNorm);
    p->intentFallback = was;
    return lu;
}

void neutral_black(double lstar, icmVec3 black) {
    const icmVec3 lab = {lstar, 0.0, 0.0};
    icmMath_lab_to_xyz(icmMath_D50, black, lab);
}

// Whether the lookup is a perceptual or saturation table of a version 4
// profile, built against the reference black instead of one of its own
// (matrix and gray models of version 4 keep their own black).
bool v4_reference_black(icc* p, int intent, const icmLookup* lu) {
    return p->isV4 && (intent == icPerceptual || intent == icSaturation || intent == icmDefaultIntent) &&
           icm_is_table_lookup(lu);
}

void reference_black(icmVec3 black) {
    for (int k = 0; k < 3; k++) black[k] = kV4PerceptualBlack[k];
}

// The checks both detections make first: a header, a class with a black of
// its own, a relative intent.
int check_profile(icc* p, int intent, const char* name) {
    if (p->header == nullptr) return p->fail(1, "%s: Header is missing", name);
    unsigned int cls = p->header->deviceClass;
    if (cls == icSigLinkClass || cls == icSigAbstractClass || cls == icSigNamedColorClass)
        return p->fail(1, "%s: no black point in a profile of class %s", name, profile_class_name(cls));
    if (icm_is_absolute_intent(intent))
        return p->fail(1, "%s: no black point compensation with the intent %s", name,
                       rendering_intent_name(static_cast<unsigned int>(intent)));
    return 0;
}

// The source method: the device's darkest colour through the forward lookup.
int source_black(icc* p, int intent, icmVec3 black, const char* name) {
    icmHandle<icmLookup> fwd(conversion_lookup(p, icmFwd, intent));
    if (!fwd) return fail_with_reason(p, 1, name, "no device to PCS lookup for the intent");
    if (v4_reference_black(p, intent, fwd.get())) {
        reference_black(black);
        return 0;
    }
    unsigned int space = p->header->colorSpace;
    unsigned int n = colorspace_channels(space);
    if (n < 1 || n > kIcmMaxChannels)
        return p->fail(1, "%s: no black for the colour space %s", name, colorspace_name(space));
    double dev[kIcmMaxChannels] = {};
    if (space == icSigRgbData || space == icSigGrayData || space == icSigLabData || space == icSigXYZData) {
        // Additive and colorimetric spaces: black is all zeros (L* 0, XYZ 0).
    } else if (space == icSigCmyData) {
        for (unsigned int i = 0; i < n; i++) dev[i] = 1.0;
    } else {
        // Ink spaces: the device colour the profile itself prints for the
        // PCS black; without a backward lookup, every ink at its full.
        icmHandle<icmLookup> bwd(conversion_lookup(p, icmBwd, intent));
        if (bwd) {
            double lab[kIcmMaxChannels] = {0.0, 0.0, 0.0};
            if (bwd->lookup(dev, lab) > 1)
                return fail_with_reason(p, 2, name, "the PCS black's device colour could not be found");
        } else {
            for (unsigned int i = 0; i < n; i++) dev[i] = 1.0;
        }
    }
    double lab[kIcmMaxChannels] = {};
    if (fwd->lookup(lab, dev) > 1) return fail_with_reason(p, 2, name, "the device black's lookup failed");
    if (!(lab[0] <= kMaxBlackL))
        return p->fail(1, "%s: the darkest colour has L* %.2f, above %.0f: no black point", name, lab[0], kMaxBlackL);
    neutral_black(lab[0] < 0.0 ? 0.0 : lab[0], black);
    return 0;
}

// Least-squares fit of y ~ a t^2 + b t + c over n points; false when the
// normal equations are singular.
bool fit_quadratic(const double* t, const double* y, int n, double* a, double* b, double* c) {
    double s[5] = {}, r[3] = {};
    for (int i = 0; i < n; i++) {
        double p = 1.0;
        for (int k = 0; k < 5; k++) {
            s[k] += p;
            if (k < 3) r[k] += p * y[i];
            p *= t[i];
        }
    }
    // Unknowns (a, b, c): rows for t^2, t, 1.
    icmMat3 m = {{s[4], s[3], s[2]}, {s[3], s[2], s[1]}, {s[2], s[1], s[0]}}, inv;
    if (icmMath_mat3_inverse(inv, m) != 0) return false;
    const icmVec3 rhs = {r[2], r[1], r[0]};
    icmVec3 abc;
    icmMath_mat3_mul_vec(abc, inv, rhs);
    *a = abc[0];
    *b = abc[1];
    *c = abc[2];
    return std::isfinite(*a) && std::isfinite(*b) && std::isfinite(*c);
}

// The rising root of a t^2 + b t + c (the vertex when there is none); false
// when the fit is flat.
bool rising_root(double a, double b, double c, double* t) {
    if (std::fabs(a) < 1e-9) {
        if (std::fabs(b) < 1e-9) return false;
        *t = -c / b;
        return true;
    }
    double d = b * b - 4.0 * a * c;
    *t = d < 0.0 ? -b / (2.0 * a) : (-b + std::sqrt(d)) / (2.0 * a);
    return std::isfinite(*t);
}

}  // namespace

int icmBlackPoint_source(icc* p, int intent, icmVec3 black) {
    static const char name[] = "icmBlackPoint_source";
    if (p == nullptr) return 1;
    if (int rv = check_profile(p, intent, name); rv != 0) return rv;
    return source_black(p, intent, black, name);
}

int icmBlackPoint_destination(icc* p, int intent, icmVec3 black) {
    static const char name[] = "icmBlackPoint_destination";
    if (p == nullptr) return 1;
    if (int rv = check_profile(p, intent, name); rv != 0) return rv;

    icmHandle<icmLookup> bwd(conversion_lookup(p, icmBwd, intent));
    if (!bwd) return fail_with_reason(p, 1, name, "no PCS to device lookup for the intent");
    if (v4_reference_black(p, intent, bwd.get())) {
        reference_black(black);
        return 0;
    }
    // Matrix and gray models map black to black exactly: the device's
    // darkest colour is their black.
    if (!icm_is_table_lookup(bwd.get())) return source_black(p, intent, black, name);
    icmHandle<icmLookup> fwd(conversion_lookup(p, icmFwd, icRelativeColorimetric));
    if (!fwd) return fail_with_reason(p, 1, name, "no device to PCS lookup for the round trip");
    const bool relative = intent == icRelativeColorimetric;

    double x[kRampPoints], y[kRampPoints];
    for (int i = 0; i < kRampPoints; i++) {
        double v[kIcmMaxChannels] = {100.0 * i / (kRampPoints - 1), 0.0, 0.0};
        x[i] = v[0];
        double dev[kIcmMaxChannels] = {};
        if (bwd->lookup(dev, v) > 1 || fwd->lookup(v, dev) > 1)
            return fail_with_reason(p, 2, name, "the round trip of the grey axis failed");
        y[i] = v[0];
        if (!std::isfinite(y[i])) return p->fail(2, "%s: the round trip of the grey axis is not a number", name);
    }
    double l0 = y[0];
    if (relative) {
        // The first estimate of the relative black: L* 0 through the
        // perceptual table, back through the colorimetric one (the
        // perceptual table maps the PCS black onto the device's own).
        icmHandle<icmLookup> perc(conversion_lookup(p, icmBwd, icPerceptual));
        if (perc) {
            double v[kIcmMaxChannels] = {0.0, 0.0, 0.0};
            double dev[kIcmMaxChannels] = {};
            if (perc->lookup(dev, v) > 1 || fwd->lookup(v, dev) > 1)
                return fail_with_reason(p, 2, name, "the round trip of black through the perceptual table failed");
            if (!std::isfinite(v[0])) return p->fail(2, "%s: the round trip of black is not a number", name);
            l0 = v[0];
        } else {
            p->errorText[0] = '\0';
            p->errorCode = 0;
        }
    }
    if (!(l0 <= kMaxBlackL))
        return p->fail(1, "%s: the round trip of black has L* %.2f, above %.0f: no black point", name, l0,
                       kMaxBlackL);
    if (l0 < 0.0) l0 = 0.0;

    if (relative) {
        bool straight = true;
        for (int i = 0; i < kRampPoints && straight; i++)
            if (x[i] >= 20.0 && x[i] <= 80.0 && x[i] > l0) straight = std::fabs(y[i] - x[i]) <= 4.0;
        if (straight) {
            neutral_black(l0, black);
            return 0;
        }
    }

    double ymin = y[0], ymax = y[0];
    for (int i = 1; i < kRampPoints; i++) {
        if (y[i] < ymin) ymin = y[i];
        if (y[i] > ymax) ymax = y[i];
    }
    if (ymax - ymin < 1.0)
        return p->fail(1, "%s: the round trip of the grey axis is flat (L* %.2f to %.2f): no black point", name, ymin,
                       ymax);
    const double lo = relative ? 0.1 : 0.03, hi = relative ? 0.5 : 0.25;
    double t[kRampPoints], f[kRampPoints];
    int n = 0;
    for (int i = 0; i < kRampPoints; i++) {
        double ff = (y[i] - ymin) / (ymax - ymin);
        if (ff >= lo && ff < hi) {
            t[n] = x[i] / 100.0;  // 0..1 keeps the normal equations well scaled
            f[n] = ff;
            n++;
        }
    }
    double lstar = l0, a, b, c, root;
    if (n >= 3 && fit_quadratic(t, f, n, &a, &b, &c) && rising_root(a, b, c, &root)) {
        lstar = 100.0 * root;
        if (lstar < 0.0) lstar = 0.0;
        if (lstar > kMaxBlackL) lstar = kMaxBlackL;
    }
    neutral_black(lstar, black);
    return 0;
}

void icmBlackPoint_step(const icmVec3 srcBlack, const icmVec3 dstBlack, icmPcsStep* step) {
    step->enabled = true;
    for (int k = 0; k < 3; k++) {
        const double w = icmMath_D50[k];
        step->scale[k] = (w - dstBlack[k]) / (w - srcBlack[k]);
        step->offset[k] = w * (1.0 - step->scale[k]);
    }
}

void icmBlackPoint_apply(const icmPcsStep& step, unsigned int pcs, double* v) {
    if (!step.enabled) return;
    if (pcs == icSigLabData) {
        double xyz[3];
        icmMath_lab_to_xyz(icmMath_D50, xyz, v);
        for (int k = 0; k < 3; k++) xyz[k] = step.scale[k] * xyz[k] + step.offset[k];
        icmMath_xyz_to_lab(icmMath_D50, v, xyz);
    } else {
        for (int k = 0; k < 3; k++) v[k] = step.scale[k] * v[k] + step.offset[k];
    }
}

namespace {

// A lookup of a table of a version 4 profile for a perceptual or saturation
// intent (or the perceptual table standing in for the asked intent).
bool v4_perceptual_table(const icmLookup* lu) {
    return lu->profile->isV4 && icm_is_table_lookup(lu) &&
           (lu->intent == icPerceptual || lu->intent == icSaturation || lu->intent == icmDefaultIntent ||
            lu->missingTag != 0);
}

bool v2_not_absolute(const icmLookup* lu) { return !lu->profile->isV4 && !icm_is_absolute_intent(lu->intent); }

}  // namespace

bool icmBlackPoint_mixed_versions(const icmLookup* fwd, const icmLookup* bwd) {
    if (fwd == nullptr || bwd == nullptr || fwd->profile == nullptr || bwd->profile == nullptr) return false;
    if (icm_is_absolute_intent(fwd->intent) || icm_is_absolute_intent(bwd->intent)) return false;
    return (v4_perceptual_table(fwd) && v2_not_absolute(bwd)) || (v2_not_absolute(fwd) && v4_perceptual_table(bwd));
}

int icmBlackPoint_for_mode(int mode, icc* src, int srcIntent, const icmLookup* fwd, icc* dst, int dstIntent,
                           const icmLookup* bwd, icmPcsStep* step, icc** failed) {
    *step = icmPcsStep{};
    if (failed != nullptr) *failed = nullptr;
    if (mode == icmBpcOn) return icmBlackPoint_compensation(src, srcIntent, dst, dstIntent, step, failed);
    if (mode != icmBpcAuto || !icmBlackPoint_mixed_versions(fwd, bwd)) return 0;
    // Detection reads tags and lookups, which may leave messages behind:
    // an automatic step that cannot be found is no failure of the caller's.
    char srcText[sizeof src->errorText], dstText[sizeof dst->errorText];
    std::memcpy(srcText, src->errorText, sizeof srcText);
    std::memcpy(dstText, dst->errorText, sizeof dstText);
    const int srcCode = src->errorCode, dstCode = dst->errorCode;
    if (icmBlackPoint_compensation(src, srcIntent, dst, dstIntent, step, nullptr) != 0) {
        *step = icmPcsStep{};
        std::memcpy(src->errorText, srcText, sizeof srcText);
        std::memcpy(dst->errorText, dstText, sizeof dstText);
        src->errorCode = srcCode;
        dst->errorCode = dstCode;
    }
    return 0;
}

int icmBlackPoint_compensation(icc* src, int srcIntent, icc* dst, int dstIntent, icmPcsStep* step, icc** failed) {
    *step = icmPcsStep{};
    if (failed != nullptr) *failed = nullptr;
    if (icm_is_absolute_intent(srcIntent) || icm_is_absolute_intent(dstIntent)) return 0;
    icmVec3 bs, bd;
    if (int rv = icmBlackPoint_source(src, srcIntent, bs); rv != 0) {
        if (failed != nullptr) *failed = src;
        return rv;
    }
    if (int rv = icmBlackPoint_destination(dst, dstIntent, bd); rv != 0) {
        if (failed != nullptr) *failed = dst;
        return rv;
    }
    icmBlackPoint_step(bs, bd, step);
    return 0;
}

// Colour mathematics. The constants and the order of the arithmetic are part
// of the results: other code reproduces these values bit for bit, so keep
// every expression as it stands.
#include "icc/core/math.h"

#include <cmath>
#include <cstdio>

namespace {

// CIE lightness function and its inverse, with the library's constants.
constexpr double kLabEpsilon = 0.008856451586;
// Slope of the straight part near black. It meets the cube root at the epsilon: 7.787036979 *
// 0.008856451586 + 16/116 is about 0.2069, and so is the cube root of 0.008856451586, so the curve
// has no visible step there.
constexpr double kLabKappa = 7.787036979;
constexpr double kLabOffset = 16.0 / 116.0;
// The value lab_f reaches at kLabEpsilon (24/116, about 0.2069), so the inverse changes branch at
// the same point as the forward function.
constexpr double kLabFinvKnee = 24.0 / 116.0;
constexpr double kOneThird = 0.3333333333333333;

// The linear branch also takes zero and negative ratios, for which pow with a fractional exponent
// would give NaN. lab_f(0) is 16/116, which makes L* of black come out as 0.
double lab_f(double t) {
    if (t > kLabEpsilon) return std::pow(t, kOneThird);
    return kLabKappa * t + kLabOffset;
}

// Arguments below 16/116 give a negative result, so slightly negative XYZ values survive a round
// trip through Lab instead of being clipped.
double lab_finv(double v) {
    if (v > kLabFinvKnee) return std::pow(v, 3.0);
    return (v - kLabOffset) / kLabKappa;
}

// Below this a denominator or a lightness counts as zero in the Luv and
// W*U*V* routines; the chromaticity of the white is used instead.
constexpr double kTiny = 1e-9;

void set_unity(icmMat3 dst) {
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) dst[r][c] = r == c ? 1.0 : 0.0;
}

}  // namespace

// ---- Matrices ----

void icmMath_mat3_unity(icmMat3 dst) { set_unity(dst); }

void icmMath_mat3_copy(icmMat3 dst, const icmMat3 src) {
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) dst[r][c] = src[r][c];
}

void icmMath_mat3_scale(icmMat3 dst, const icmMat3 src, double s) {
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) dst[r][c] = s * src[r][c];
}

void icmMath_mat3_mul_vec(icmVec3 out, const icmMat3 m, const icmVec3 in) {
    double t[3];
    for (int r = 0; r < 3; r++) t[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
    out[0] = t[0];
    out[1] = t[1];
    out[2] = t[2];
}

void icmMath_mat3_add(icmMat3 dst, const icmMat3 a, const icmMat3 b) {
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) dst[r][c] = a[r][c] + b[r][c];
}

// The copies let dst share storage with u or v, for instance when one of them is a row of dst.
void icmMath_vec_outer(icmMat3 dst, const icmVec3 u, const icmVec3 v) {
    double uu[3] = {u[0], u[1], u[2]};
    double vv[3] = {v[0], v[1], v[2]};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) dst[r][c] = uu[r] * vv[c];
}

// The product is collected in t because icmMath_mat3_premul passes the same matrix as b and dst;
// writing straight into dst would destroy elements that later sums still read.
void icmMath_mat3_mul(icmMat3 dst, const icmMat3 a, const icmMat3 b) {
    icmMat3 t;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) t[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    icmMath_mat3_copy(dst, t);
}

void icmMath_mat3_premul(icmMat3 dst, const icmMat3 a) { icmMath_mat3_mul(dst, a, dst); }

// Transposed cofactors, so that m times the result is det(m) times unity. icmMath_mat3_inverse
// divides this by the determinant to get the inverse.
void icmMath_mat3_adjugate(icmMat3 dst, const icmMat3 m) {
    icmMat3 t;
    t[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    t[0][1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
    t[0][2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
    t[1][0] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    t[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    t[1][2] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
    t[2][0] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    t[2][1] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
    t[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    icmMath_mat3_copy(dst, t);
}

double icmMath_mat3_det(const icmMat3 m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

int icmMath_mat3_inverse(icmMat3 dst, const icmMat3 src) {
    double det = icmMath_mat3_det(src);
    // The limit is absolute and does not follow the scale of the matrix: a diagonal matrix of
    // 0.001 has determinant 1e-9 and is refused. The test comes before any write, so dst is
    // untouched on failure.
    if (std::fabs(det) < 1e-8) return 1;
    icmMat3 adj;
    icmMath_mat3_adjugate(adj, src);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) dst[r][c] = adj[r][c] / det;
    return 0;
}

// ---- Vectors ----

void icmMath_vec_add(icmVec3 out, const icmVec3 a, const icmVec3 b) {
    for (int i = 0; i < 3; i++) out[i] = a[i] + b[i];
}

void icmMath_vec_sub(icmVec3 out, const icmVec3 a, const icmVec3 b) {
    for (int i = 0; i < 3; i++) out[i] = a[i] - b[i];
}

double icmMath_vec_dot(const icmVec3 a, const icmVec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void icmMath_vec_cross(icmVec3 out, const icmVec3 a, const icmVec3 b) {
    // All three components are computed before the first write, so out may be a or b.
    double t0 = a[1] * b[2] - a[2] * b[1];
    double t1 = a[2] * b[0] - a[0] * b[2];
    double t2 = a[0] * b[1] - a[1] * b[0];
    out[0] = t0;
    out[1] = t1;
    out[2] = t2;
}

double icmMath_vec_norm_sq(const icmVec3 v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

double icmMath_vec_norm(const icmVec3 v) { return std::sqrt(icmMath_vec_norm_sq(v)); }

void icmMath_vec_scale(icmVec3 out, const icmVec3 v, double s) {
    for (int i = 0; i < 3; i++) out[i] = s * v[i];
}

// Keeps the direction and changes the length: (3, 4, 0) with len 10 has l = 5 and s = 2, giving
// (6, 8, 0). A negative len reverses the direction. A vector shorter than 1e-8 has no usable
// direction and is refused.
int icmMath_vec_set_length(icmVec3 out, const icmVec3 v, double len) {
    double l = icmMath_vec_norm(v);
    if (l < 1e-8) return 1;
    double s = len / l;
    for (int i = 0; i < 3; i++) out[i] = v[i] * s;
    return 0;
}

double icmMath_vec_dist_sq(const icmVec3 a, const icmVec3 b) {
    double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

double icmMath_vec_dist(const icmVec3 a, const icmVec3 b) { return std::sqrt(icmMath_vec_dist_sq(a, b)); }

// t is the share of a: t = 0 gives b and t = 1 gives a. With a = 10, b = 2 and t = 0.25 the result
// is 4. Values outside 0 to 1 extrapolate along the line.
void icmMath_vec_blend(icmVec3 out, const icmVec3 a, const icmVec3 b, double t) {
    for (int i = 0; i < 3; i++) out[i] = b[i] + t * (a[i] - b[i]);
}

// Gives the point at distance d from b on the line towards a. A d larger than the distance passes
// beyond a, and a negative d moves away from it. Coincident points define no line, hence the
// failure return.
int icmMath_vec_toward(icmVec3 out, const icmVec3 a, const icmVec3 b, double d) {
    double dist = icmMath_vec_dist(a, b);
    if (dist < 1e-8) return 1;
    double s = d / dist;
    for (int i = 0; i < 3; i++) out[i] = b[i] + (a[i] - b[i]) * s;
    return 0;
}

// The matrix takes a exactly to b, length included: a rotation built from the unit vectors,
// multiplied by lb / la.
void icmMath_mat3_rotate_onto(icmMat3 dst, const icmVec3 a, const icmVec3 b) {
    double la = icmMath_vec_norm(a);
    double lb = icmMath_vec_norm(b);
    // A vector without length has no direction to turn from or to, so the result is plain unity
    // with no scaling. icmMath_mat34_map_segment relies on this for degenerate segments.
    if (la < 1e-12 || lb < 1e-12) {
        set_unity(dst);
        return;
    }
    double ua[3] = {a[0] / la, a[1] / la, a[2] / la};
    double ub[3] = {b[0] / lb, b[1] / lb, b[2] / lb};
    double k[3];
    icmMath_vec_cross(k, ua, ub);
    // For unit vectors the cross product k has length sin of the angle between them and the dot
    // product c is its cosine; the rotation is built from these two without calling a
    // trigonometric function.
    double s2 = icmMath_vec_norm_sq(k);
    double c = icmMath_vec_dot(ua, ub);
    double scale = lb / la;
    icmMat3 r;
    // With sin close to zero the factor (1 - c) / s2 below would be 0 / 0 or badly rounded, so
    // parallel and opposite vectors are handled apart.
    if (s2 < 1e-12) {
        if (c >= 0.0) {
            set_unity(r);
        } else {
            // Opposite directions: the axis of the cross product vanishes, so
            // turn half way round an axis perpendicular to a: R = 2 p p^T - I.
            int least = 0;
            // Crossing with the axis on which ua is smallest keeps p well away from zero length:
            // that component is at most 1/sqrt(3) in size, so lp is at least about 0.816 and the
            // division below is sound.
            if (std::fabs(ua[1]) < std::fabs(ua[least])) least = 1;
            if (std::fabs(ua[2]) < std::fabs(ua[least])) least = 2;
            double e[3] = {0.0, 0.0, 0.0};
            e[least] = 1.0;
            double p[3];
            icmMath_vec_cross(p, ua, e);
            double lp = icmMath_vec_norm(p);
            for (int i = 0; i < 3; i++) p[i] = p[i] / lp;
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) r[i][j] = 2.0 * p[i] * p[j] - (i == j ? 1.0 : 0.0);
        }
        icmMath_mat3_scale(dst, r, scale);
        return;
    }
    // Rodrigues' formula, R = c I + [k]x + t k k^T, with k left unnormalised because its length
    // already supplies the sine. For ua = (1,0,0) and ub = (0,1,0), k = (0,0,1), c = 0 and t = 1,
    // so the rows are (0,-1,0), (1,0,0), (0,0,1), a quarter turn about z.
    double t = (1.0 - c) / s2;
    r[0][0] = c + t * k[0] * k[0];
    r[0][1] = t * k[0] * k[1] - k[2];
    r[0][2] = t * k[0] * k[2] + k[1];
    r[1][0] = t * k[0] * k[1] + k[2];
    r[1][1] = c + t * k[1] * k[1];
    r[1][2] = t * k[1] * k[2] - k[0];
    r[2][0] = t * k[0] * k[2] - k[1];
    r[2][1] = t * k[1] * k[2] + k[0];
    r[2][2] = c + t * k[2] * k[2];
    icmMath_mat3_scale(dst, r, scale);
}

void icmMath_mat34_apply(icmVec3 out, const icmMat34 m, const icmVec3 in) {
    double t[3];
    for (int r = 0; r < 3; r++) t[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2] + m[r][3];
    out[0] = t[0];
    out[1] = t[1];
    out[2] = t[2];
}

// Builds the map that takes s0 to d0 and s1 to d1 by rotation, uniform scale and translation. If
// either segment has no length, the linear part is unity and the map only shifts s0 onto d0.
void icmMath_mat34_map_segment(icmMat34 dst, const icmVec3 s1, const icmVec3 s0, const icmVec3 d1,
                               const icmVec3 d0) {
    double ds[3], dd[3], ls0[3];
    icmMath_vec_sub(ds, s1, s0);
    icmMath_vec_sub(dd, d1, d0);
    icmMat3 lin;
    icmMath_mat3_rotate_onto(lin, ds, dd);
    icmMath_mat3_mul_vec(ls0, lin, s0);
    double tr[3];
    // The linear part turns about the origin and moves s0 to ls0, so the translation has to make
    // up the difference d0 - ls0.
    icmMath_vec_sub(tr, d0, ls0);
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) dst[r][c] = lin[r][c];
        dst[r][3] = tr[r];
    }
}

// ---- Colour spaces ----

double icmMath_y_to_lstar(double y) { return 116.0 * lab_f(y) - 16.0; }

// Y is relative to a white of 1, not 100: L* = 50 gives (66/116)^3, about 0.184.
double icmMath_lstar_to_y(double lstar) { return lab_finv((lstar + 16.0) / 116.0); }

// wp must have no zero component, since each one is a divisor. A colour equal to wp has all three
// ratios 1 and gives L* = 100, a* = b* = 0. Nothing is clipped.
void icmMath_xyz_to_lab(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double x = in[0] / wp[0];
    double y = in[1] / wp[1];
    double z = in[2] / wp[2];
    double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    out[0] = 116.0 * fy - 16.0;
    out[1] = 500.0 * (fx - fy);
    out[2] = 200.0 * (fy - fz);
}

void icmMath_lab_to_xyz(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double fy = (in[0] + 16.0) / 116.0;
    double fx = in[1] / 500.0 + fy;
    double fz = fy - in[2] / 200.0;
    // The white is read before the first write, so out may even be the array that holds wp.
    double wx = wp[0], wy = wp[1], wz = wp[2];
    out[0] = wx * lab_finv(fx);
    out[1] = wy * lab_finv(fy);
    out[2] = wz * lab_finv(fz);
}

void icmMath_lab_to_lch(icmVec3 out, const icmVec3 in) {
    double l = in[0], a = in[1], b = in[2];
    double c = std::sqrt(a * a + b * b);
    double h = std::atan2(b, a) * 57.29577951307855;
    // atan2 gives -180 to 180 degrees; negative angles are moved up a full turn, so -90 becomes
    // 270. A neutral colour has a = b = 0 and gets hue 0.
    if (h < 0.0) h += 360.0;
    out[0] = l;
    out[1] = c;
    out[2] = h;
}

void icmMath_lch_to_lab(icmVec3 out, const icmVec3 in) {
    double l = in[0], c = in[1], h = in[2];
    out[0] = l;
    out[1] = c * std::cos(h * 0.017453292519944444);
    out[2] = c * std::sin(h * 0.017453292519944444);
}

void icmMath_xyz_to_yxy(icmVec3 out, const icmVec3 in) {
    double x = in[0], y = in[1], z = in[2];
    double s = x + y + z;
    // A sum near zero has no chromaticity, and the signed test catches negative sums too. The
    // all-zero result goes back to XYZ zero in icmMath_yxy_to_xyz, whose own test on y catches it.
    if (s < 1e-9) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    out[0] = y;
    out[1] = x / s;
    out[2] = y / s;
}

void icmMath_yxy_to_xyz(icmVec3 out, const icmVec3 in) {
    double Y = in[0], x = in[1], y = in[2];
    if (y < 1e-9) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    out[0] = x * Y / y;
    out[1] = Y;
    out[2] = (1.0 - x - y) * Y / y;
}

namespace {

// u', v' (CIE 1976 UCS) of an XYZ value; false when X + 15Y + 3Z is zero.
bool uv_prime(const double* xyz, double* up, double* vp) {
    double den = xyz[0] + 15.0 * xyz[1] + 3.0 * xyz[2];
    // On failure up and vp are not written, so callers must set them beforehand or replace them.
    if (std::fabs(den) < kTiny) return false;
    *up = 4.0 * xyz[0] / den;
    *vp = 9.0 * xyz[1] / den;
    return true;
}

}  // namespace

void icmMath_xyz_to_luv(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double c[3] = {in[0], in[1], in[2]};
    double uw = 0.0, vw = 0.0, u = 0.0, v = 0.0;
    uv_prime(wp, &uw, &vw);
    // Black has no chromaticity; take the white's, so u* = v* = 0.
    if (!uv_prime(c, &u, &v)) {
        u = uw;
        v = vw;
    }
    double l = 116.0 * lab_f(c[1] / wp[1]) - 16.0;
    out[0] = l;
    out[1] = 13.0 * l * (u - uw);
    out[2] = 13.0 * l * (v - vw);
}

void icmMath_luv_to_xyz(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double l = in[0], us = in[1], vs = in[2];
    double uw = 0.0, vw = 0.0;
    uv_prime(wp, &uw, &vw);
    double y = wp[1] * lab_finv((l + 16.0) / 116.0);
    double u = uw, v = vw;
    // u* and v* are scaled by L*, so at L* = 0 they carry no chromaticity and cannot be divided
    // back; the white's values set above remain.
    if (std::fabs(l) >= kTiny) {
        u = us / (13.0 * l) + uw;
        v = vs / (13.0 * l) + vw;
    }
    // v' is a divisor below. When it vanishes X and Z cannot be recovered, so only the luminance
    // is kept.
    if (std::fabs(v) < kTiny) {
        out[0] = 0.0;
        out[1] = y;
        out[2] = 0.0;
        return;
    }
    double x = 9.0 * y * u / (4.0 * v);
    out[0] = x;
    out[1] = y;
    // From v' = 9Y / (X + 15Y + 3Z) the denominator is 9Y / v'. Taking away X and 15Y leaves 3Z.
    out[2] = (9.0 * y / v - x - 15.0 * y) / 3.0;
}

// The CIE 1960 coordinates, written in the order Y, u, v. u equals the u' of uv_prime, while v
// uses 6Y where v' uses 9Y, so the two sets must not be mixed.
void icmMath_xyz_to_yuv(icmVec3 out, const icmVec3 in) {
    double x = in[0], y = in[1], z = in[2];
    double den = x + 15.0 * y + 3.0 * z;
    if (std::fabs(den) < kTiny) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    out[0] = y;
    out[1] = 4.0 * x / den;
    out[2] = 6.0 * y / den;
}

void icmMath_yuv_to_xyz(icmVec3 out, const icmVec3 in) {
    double y = in[0], u = in[1], v = in[2];
    if (std::fabs(v) < kTiny) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    out[0] = 3.0 * u * y / (2.0 * v);
    out[1] = y;
    // Solved from v = 6Y / (X + 15Y + 3Z): the denominator is 6Y / v, and subtracting X and 15Y
    // and dividing by 3 gives this form.
    out[2] = (4.0 - u - 10.0 * v) * y / (2.0 * v);
}

void icmMath_yuv_to_wuv(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double y = in[0], u = in[1], v = in[2];
    double wyuv[3];
    icmMath_xyz_to_yuv(wyuv, wp);
    // The formula expects Y on a scale where white is 100, hence the factor. White gives W* of
    // about 99.04 and Y = 0 gives -17, so zero W* is not black.
    double w = 25.0 * std::pow(100.0 * y / wp[1], kOneThird) - 17.0;
    out[0] = w;
    out[1] = 13.0 * w * (u - wyuv[1]);
    out[2] = 13.0 * w * (v - wyuv[2]);
}

void icmMath_xyz_to_wuv(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double yuv[3];
    double den = in[0] + 15.0 * in[1] + 3.0 * in[2];
    if (std::fabs(den) < kTiny) {
        // Black has no chromaticity; take the white's, so U* = V* = 0.
        double wyuv[3];
        // icmMath_xyz_to_yuv would return zeros for u and v here, and icmMath_yuv_to_wuv would
        // then measure them as a large offset from the white.
        icmMath_xyz_to_yuv(wyuv, wp);
        yuv[0] = in[1];
        yuv[1] = wyuv[1];
        yuv[2] = wyuv[2];
    } else {
        icmMath_xyz_to_yuv(yuv, in);
    }
    icmMath_yuv_to_wuv(wp, out, yuv);
}

void icmMath_wuv_to_xyz(const icmVec3 wp, icmVec3 out, const icmVec3 in) {
    double w = in[0], us = in[1], vs = in[2];
    double wyuv[3];
    icmMath_xyz_to_yuv(wyuv, wp);
    double yuv[3];
    // Undoes the W* formula and the scale of 100: W* = -17 gives Y = 0.
    yuv[0] = std::pow((w + 17.0) / 25.0, 3.0) * wp[1] / 100.0;
    yuv[1] = wyuv[1];
    yuv[2] = wyuv[2];
    // W* is zero at Y = 0.314432 on the 100 scale, not at black. The chromaticity cannot be
    // divided out there, so the white's is used and the luminance is still kept.
    if (std::fabs(w) >= kTiny) {
        yuv[1] = us / (13.0 * w) + wyuv[1];
        yuv[2] = vs / (13.0 * w) + wyuv[2];
    }
    icmMath_yuv_to_xyz(out, yuv);
}

const char* xyz_lab_to_text(const double* xyz) {
    // Each thread has its own buffer, so a returned text lasts until the same thread calls again.
    // Two calls within one print statement would show the same text twice.
    thread_local char buf[100];
    double lab[3];
    icmMath_xyz_to_lab(icmMath_D50, lab, xyz);
    std::snprintf(buf, sizeof buf, "%f, %f, %f    [Lab %f, %f, %f]", xyz[0], xyz[1], xyz[2], lab[0], lab[1],
                  lab[2]);
    return buf;
}

// ---- Colour differences ----

double icmMath_de76_sq(const icmVec3 a, const icmVec3 b) {
    double dl = a[0] - b[0], da = a[1] - b[1], db = a[2] - b[2];
    return dl * dl + da * da + db * db;
}

double icmMath_de76(const icmVec3 a, const icmVec3 b) { return std::sqrt(icmMath_de76_sq(a, b)); }

double icmMath_xyz_de76(const icmVec3 wp, const icmVec3 a, const icmVec3 b) {
    double la[3], lb[3];
    icmMath_xyz_to_lab(wp, la, a);
    icmMath_xyz_to_lab(wp, lb, b);
    return icmMath_de76(la, lb);
}

// CIE94 with the library's own weights 0.048 and 0.014 and the geometric mean
// chroma, so that the difference is symmetric in its two colours.
double icmMath_de94_sq(const icmVec3 a, const icmVec3 b) {
    double dl = a[0] - b[0], da = a[1] - b[1], db = a[2] - b[2];
    double dl2 = dl * dl;
    double de2 = dl2 + da * da + db * db;
    double c1 = std::sqrt(a[1] * a[1] + a[2] * a[2]);
    double c2 = std::sqrt(b[1] * b[1] + b[2] * b[2]);
    // If either colour is neutral the mean chroma is 0 and both weights are 1, so the result falls
    // back to the plain squared Lab distance.
    double cg = std::sqrt(c1 * c2);
    double dc = c2 - c1;
    double dc2 = dc * dc;
    // The hue part is what remains of the squared distance after lightness and chroma. For (50,
    // 10, 0) and (50, 0, 10) it is the whole 200; with cg = 10, sh is 1.14 and the result is about
    // 153.9.
    double dh2 = de2 - dl2 - dc2;
    // Colours of equal hue should leave exactly zero, but rounding can leave a tiny negative
    // remainder.
    if (dh2 < 0.0) dh2 = 0.0;
    double sc = 1.0 + 0.048 * cg;
    double sh = 1.0 + 0.014 * cg;
    return dl2 + dc2 / (sc * sc) + dh2 / (sh * sh);
}

double icmMath_de94(const icmVec3 a, const icmVec3 b) { return std::sqrt(icmMath_de94_sq(a, b)); }

double icmMath_xyz_de94(const icmVec3 wp, const icmVec3 a, const icmVec3 b) {
    double la[3], lb[3];
    icmMath_xyz_to_lab(wp, la, a);
    icmMath_xyz_to_lab(wp, lb, b);
    return icmMath_de94(la, lb);
}

// CIEDE2000 with kL = kC = kH = 1.
double icmMath_de2000_sq(const icmVec3 a, const icmVec3 b) {
    // These two factors differ in their last digits from those in the Lab and LCh conversions.
    // Sharing one pair would change results that must match bit for bit.
    constexpr double kRadToDeg = 57.29577951308238;
    constexpr double kDegToRad = 0.017453292519943278;
    constexpr double k25pow7 = 6103515625.0;

    double l1 = a[0], a1 = a[1], b1 = a[2];
    double l2 = b[0], a2 = b[1], b2 = b[2];

    // 1. a* correction and C'.
    double c1 = std::sqrt(a1 * a1 + b1 * b1);
    double c2 = std::sqrt(a2 * a2 + b2 * b2);
    double cab = (c1 + c2) / 2.0;
    double cab7 = std::pow(cab, 7.0);
    // Stretches a* for colours near the neutral axis: g approaches 0.5 at zero mean chroma, is
    // about 0.146 at 25 and fades to 0 for strong colours.
    double g = 0.5 * (1.0 - std::sqrt(cab7 / (cab7 + k25pow7)));
    double a1p = (1.0 + g) * a1;
    double a2p = (1.0 + g) * a2;
    double c1p = std::sqrt(a1p * a1p + b1 * b1);
    double c2p = std::sqrt(a2p * a2p + b2 * b2);

    // 2. h'.
    double h1p = std::atan2(b1, a1p) * kRadToDeg;
    if (h1p < 0.0) h1p += 360.0;
    // The angle of a colour without chroma is only rounding noise. It must be exactly 0 because
    // the mean hue below adds the two angles in that case.
    if (c1p < 1e-9) h1p = 0.0;
    double h2p = std::atan2(b2, a2p) * kRadToDeg;
    if (h2p < 0.0) h2p += 360.0;
    if (c2p < 1e-9) h2p = 0.0;
    bool achromatic = c1p < 1e-9 || c2p < 1e-9;

    // 3. Differences.
    double dlp = l2 - l1;
    double dcp = c2p - c1p;
    double dhp = 0.0;
    if (!achromatic) {
        // Takes the short way round the circle: from 350 to 10 degrees the raw difference is -340,
        // which becomes 20.
        dhp = h2p - h1p;
        if (dhp > 180.0)
            dhp -= 360.0;
        else if (dhp < -180.0)
            dhp += 360.0;
    }
    // The hue difference as a chord length rather than an angle. Its sign is kept because the
    // rotation term multiplies it by the chroma difference.
    double dHp = 2.0 * std::sqrt(c1p * c2p) * std::sin(dhp / 2.0 * kDegToRad);

    // 4. Means.
    double lbp = (l1 + l2) / 2.0;
    double cbp = (c1p + c2p) / 2.0;
    double hbp;
    if (achromatic) {
        // At least one hue was set to 0 above, so the sum is the hue of the other colour; halving
        // it would be wrong.
        hbp = h1p + h2p;
    } else if (std::fabs(h1p - h2p) > 180.0) {
        // The hues lie across the 0 degree line, so their plain mean points to the opposite side.
        // Hues 350 and 20 sum to 370, giving 5; hues 10 and 200 sum to 210, giving 285.
        double s = h1p + h2p;
        if (s < 360.0)
            s += 360.0;
        else
            s -= 360.0;
        hbp = s / 2.0;
    } else {
        hbp = (h1p + h2p) / 2.0;
    }

    // 5. Hue weighting and rotation.
    double t = 1.0 - 0.17 * std::cos((hbp - 30.0) * kDegToRad) + 0.24 * std::cos((2.0 * hbp) * kDegToRad) +
               0.32 * std::cos((3.0 * hbp + 6.0) * kDegToRad) - 0.20 * std::cos((4.0 * hbp - 63.0) * kDegToRad);
    double hq = (hbp - 275.0) / 25.0;
    // A bell curve of 30 degrees at mean hue 275, down to about 11 at 250 or 300, so the rotation
    // term matters only for blues.
    double dtheta = 30.0 * std::exp(-(hq * hq));
    double cbp7 = std::pow(cbp, 7.0);
    double rc = 2.0 * std::sqrt(cbp7 / (cbp7 + k25pow7));

    // 6. Weights.
    double lq = (lbp - 50.0) * (lbp - 50.0);
    // The lightness weight is 1 at mean L* 50 and rises to about 1.75 at 0 or 100, so differences
    // count for less at the ends.
    double sl = 1.0 + 0.015 * lq / std::sqrt(20.0 + lq);
    double sc = 1.0 + 0.045 * cbp;
    double sh = 1.0 + 0.015 * cbp * t;
    double rt = -std::sin(2.0 * dtheta * kDegToRad) * rc;

    // 7. Result.
    double tl = dlp / sl, tc = dcp / sc, th = dHp / sh;
    // The cross term can be negative, but the size of rt stays at or below 2 sin 60, about 1.73,
    // which is less than the 2 needed to outweigh the two squares. The sum therefore suits the
    // square root taken by icmMath_de2000.
    return tl * tl + tc * tc + th * th + rt * tc * th;
}

double icmMath_de2000(const icmVec3 a, const icmVec3 b) { return std::sqrt(icmMath_de2000_sq(a, b)); }

double icmMath_xyz_de2000(const icmVec3 wp, const icmVec3 a, const icmVec3 b) {
    double la[3], lb[3];
    icmMath_xyz_to_lab(wp, la, a);
    icmMath_xyz_to_lab(wp, lb, b);
    return icmMath_de2000(la, lb);
}

// ---- Adaptation, primaries, clipping ----

void icmMath_chromatic_adaptation(int flags, const icmVec3 dwp, const icmVec3 swp, icmMat3 m) {
    // The inverse Bradford matrix, computed once; the initialisation of a
    // function-local static is thread-safe.
    struct InverseBradford {
        icmMat3 m;
        // The determinant of the Bradford matrix is about 1.79, far from the singular limit, so
        // the return value needs no check.
        InverseBradford() { icmMath_mat3_inverse(m, icmMath_bradford); }
    };
    static const InverseBradford inverse_bradford;

    // With the extend flag m must already hold a valid matrix; the adaptation is then applied
    // after whatever m does.
    if (!(flags & icmMath_adapt_extend)) set_unity(m);

    double dw[3] = {dwp[0], dwp[1], dwp[2]};
    double sw[3] = {swp[0], swp[1], swp[2]};
    if (flags & icmMath_adapt_bradford) {
        icmMath_mat3_mul_vec(dw, icmMath_bradford, dw);
        icmMath_mat3_mul_vec(sw, icmMath_bradford, sw);
    }

    // One gain per channel, destination over source, so the source white lands on the destination
    // white. Each source channel must be nonzero. Equal whites give unity.
    icmMat3 d = {{dw[0] / sw[0], 0.0, 0.0}, {0.0, dw[1] / sw[1], 0.0}, {0.0, 0.0, dw[2] / sw[2]}};

    if (flags & icmMath_adapt_bradford) {
        // Each premultiplication adds a step that acts after the earlier ones, so this order goes
        // into cone space, applies the gains and comes back. Reordering the calls changes the
        // result.
        icmMath_mat3_premul(m, icmMath_bradford);
        icmMath_mat3_premul(m, d);
        icmMath_mat3_premul(m, inverse_bradford.m);
    } else {
        icmMath_mat3_premul(m, d);
    }
}

int icmMath_primaries_to_matrix(const icmVec3 wp, const icmVec3 red, const icmVec3 green,
                                const icmVec3 blue, icmMat3 out) {
    icmMat3 p;
    for (int r = 0; r < 3; r++) {
        p[r][0] = red[r];
        p[r][1] = green[r];
        p[r][2] = blue[r];
    }
    icmMat3 inv;
    // Primaries that are linearly dependent cannot be mixed into an arbitrary white; out is then
    // left as it was.
    if (icmMath_mat3_inverse(inv, p) != 0) return 1;
    double s[3];
    // Solves for the amount of each primary whose sum is the white. Scaling the columns by these
    // amounts makes device (1, 1, 1) map to wp.
    icmMath_mat3_mul_vec(s, inv, wp);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) out[r][c] = p[r][c] * s[c];
    return 0;
}

int icmMath_clip_lab(icmVec3 out, const icmVec3 in) {
    double l = in[0], a = in[1], b = in[2];
    out[0] = l;
    out[1] = a;
    out[2] = b;
    if (l >= 0.0 && l <= 100.0 && a >= -128.0 && a <= 127.0 && b >= -128.0 && b <= 127.0) return 0;

    if (l < 0.0)
        out[0] = 0.0;
    else if (l > 100.0)
        out[0] = 100.0;

    // Scale a* and b* together so that the hue angle stays.
    double v = std::fabs(b) > std::fabs(a) ? b : a;
    // v is whichever of a* and b* is larger in size, and its sign selects the limit. For a* = 60
    // and b* = -256 the factor is 0.5, giving 30 and -128.
    if (v < -128.0 || v > 127.0) {
        double s = v < 0.0 ? -128.0 / v : 127.0 / v;
        out[1] = a * s;
        out[2] = b * s;
    }
    return 1;
}

int icmMath_clip_xyz(icmVec3 out, const icmVec3 in) {
    constexpr double kMax = 1.9999;
    double x = in[0], y = in[1], z = in[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
    if (x >= 0.0 && x <= kMax && y >= 0.0 && y <= kMax && z >= 0.0 && z <= kMax) return 0;

    // Scaling X and Z by the same factor as Y keeps the chromaticity. Y is set to the limit itself
    // so that rounding cannot leave it slightly above.
    if (y > kMax) {
        double s = kMax / y;
        x *= s;
        z *= s;
        y = kMax;
    } else if (y < 0.0) {
        // A negative luminance has no meaningful colour to preserve, so the result is black.
        x = y = z = 0.0;
    }
    if (x >= 0.0 && x <= kMax && z >= 0.0 && z <= kMax) {
        out[0] = x;
        out[1] = y;
        out[2] = z;
        return 1;
    }

    // Move X and Z toward the D50 white of the same luminance.
    double wx = 0.9642 * y, wz = 0.8249 * y;
    // t is the share of the white in the result. The white point at this Y is itself in range,
    // since 0.9642 * 1.9999 is below the limit, so a share between 0 and 1 suffices. For X = -0.1
    // and Y = 0.5, wx is 0.4821 and tx about 0.172, which brings X to 0.
    double t = 0.0;
    double tx = 0.0, tz = 0.0;
    if (x < 0.0)
        tx = (0.0 - x) / (wx - x);
    else if (x > kMax)
        tx = (kMax - x) / (wx - x);
    if (z < 0.0)
        tz = (0.0 - z) / (wz - z);
    else if (z > kMax)
        tz = (kMax - z) / (wz - z);
    // The larger share is used for both components; the smaller would leave the other one outside,
    // and separate shares would not stay on the line to the white.
    if (tx > t) t = tx;
    if (tz > t) t = tz;
    out[0] = t * wx + (1.0 - t) * x;
    out[1] = y;
    out[2] = t * wz + (1.0 - t) * z;
    return 1;
}

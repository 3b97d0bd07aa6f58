// The synthetic CMYK printer behind the bundled sample_cmyk.icc, shared by
// the sample maker and the tests that check the profile against it.
//
// Model (all values relative to the paper, which is the PCS white):
// - Dot gain: an ink amount a (0..1) covers e = a + 0.6 a (1 - a) of the
//   paper (15% gain at 50%).
// - Three-band reflectance: each ink at full coverage transmits a fixed
//   fraction of the light in a red, a green and a blue band; a coverage e
//   passes (1 - e) + e T of the band (a dot mixed with bare paper), and the
//   four inks multiply. Paper reflects 1 in every band.
// - The bands become XYZ through the matrix of the sRGB primaries with a
//   D50 white (so paper is exactly D50), then CIE Lab against D50.
// - Total ink limit 300%.
// Separation (PCS Lab to CMYK): a CMY-only solution gives the gray component
// min(C, M, Y); black generation asks for K = ((gray - 0.3) / 0.7)^1.3 above
// 0.3. Then C, M, Y and K are solved together for the target, with a weak
// pull of K towards that choice (so colours that need more black get it),
// within 0..1 per ink and under the ink limit. Colours out of reach end at
// the nearest colour the search finds (colorimetric clipping).
// Rendering intents: the perceptual mapping scales L* onto the printer's
// black and compresses chroma above 40 smoothly towards 100; saturation
// raises chroma by 15%. The forward tables hold the inverse mappings, so that
// forward and backward tables of one intent agree.
#pragma once

#include <cmath>
#include <utility>

#include "icc/core/math.h"

namespace cmyk_model {

inline constexpr double kInkLimit = 3.0;
inline constexpr double kDotGain = 0.6;
// Fraction of the red, green and blue bands that full coverage passes.
inline constexpr double kInk[4][3] = {
    {0.14, 0.70, 0.92},  // cyan
    {0.88, 0.16, 0.60},  // magenta
    {0.96, 0.90, 0.10},  // yellow
    {0.03, 0.03, 0.03},  // black
};
inline constexpr double kKneeChroma = 40.0;  // perceptual chroma compression starts here
inline constexpr double kKneeRange = 60.0;   // and approaches kKneeChroma + kKneeRange
inline constexpr double kSaturationBoost = 1.15;
// Weight of the pull of K towards the black generation's choice, against
// Lab errors in Delta E: small, so that it only decides between separations
// of the same colour.
inline constexpr double kKWeight = 0.01;
// Separations stay this far under the ink limit, so that the 16-bit rounding
// of the four table values cannot carry a total above it.
inline constexpr double kRoundingRoom = 1e-4;

inline double dot_gain(double a) { return a + kDotGain * a * (1.0 - a); }

// The forward tables' grid coordinate of an ink's coverage e: roughly the
// lightness of the ink's own band, so that the grid is finer where the
// colour changes fast (dark, heavy inks). u runs from 0 to 1 with e, and
// shaped_coverage inverts it.
inline double coverage_shape(int ink, double e) {
    double t = kInk[ink][ink < 3 ? ink : 0];
    return (1.0 - std::cbrt(1.0 - (1.0 - t) * e)) / (1.0 - std::cbrt(t));
}
inline double shaped_coverage(int ink, double u) {
    double t = kInk[ink][ink < 3 ? ink : 0];
    double v = 1.0 - u * (1.0 - std::cbrt(t));
    return (1.0 - v * v * v) / (1.0 - t);
}

class Model {
public:
    Model() {
        // sRGB primaries and a D50 white; XYZ of chromaticity x, y at Y = 1.
        auto xyz = [](double x, double y, icmVec3 out) {
            out[0] = x / y;
            out[1] = 1.0;
            out[2] = (1.0 - x - y) / y;
        };
        icmVec3 r, g, b;
        xyz(0.64, 0.33, r);
        xyz(0.30, 0.60, g);
        xyz(0.15, 0.06, b);
        icmMath_primaries_to_matrix(icmMath_D50, r, g, b, bands_to_xyz_);
        double black[4] = {0.0, 0.0, 0.0, 0.0};
        double lab[3] = {0.0, 0.0, 0.0};
        separate(lab, black, nullptr);
        double k[3];
        device_to_lab(black, k);
        black_l_ = k[0];
    }

    // L* of the darkest colour the separation reaches.
    double black_l() const { return black_l_; }

    // Coverages (after dot gain) to Lab.
    void effective_to_lab(const double* e, double* lab) const {
        icmVec3 band = {1.0, 1.0, 1.0};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 3; j++) band[j] *= (1.0 - e[i]) + e[i] * kInk[i][j];
        icmVec3 xyz;
        icmMath_mat3_mul_vec(xyz, bands_to_xyz_, band);
        icmMath_xyz_to_lab(icmMath_D50, lab, xyz);
    }

    // Ink amounts to Lab.
    void device_to_lab(const double* cmyk, double* lab) const {
        double e[4];
        for (int i = 0; i < 4; i++) e[i] = dot_gain(cmyk[i]);
        effective_to_lab(e, lab);
    }

    // Lab to ink amounts within 0..1 and the ink limit; *de (if given)
    // receives the distance between the target and the colour printed.
    void separate(const double* lab, double* cmyk, double* de) const {
        double x[4];
        initial_guess(lab, x);
        x[3] = 0.0;
        solve(lab, x, true, 0.0);
        double gray = std::fmin(x[0], std::fmin(x[1], x[2]));
        double k = gray <= 0.3 ? 0.0 : std::pow((gray - 0.3) / 0.7, 1.3);
        if (k > 0.0) {
            for (int i = 0; i < 3; i++) x[i] = std::fmax(0.0, x[i] - 0.5 * k);
            x[3] = k;
        }
        // K is free now but held near the black generation's choice by a
        // weak extra residual, so that colours needing more black get it.
        solve(lab, x, false, k);
        for (int i = 0; i < 4; i++) cmyk[i] = x[i];
        if (de != nullptr) {
            double got[3];
            device_to_lab(cmyk, got);
            *de = std::sqrt(dist_sq(got, lab));
        }
    }

    // The intents' mappings of PCS Lab onto the colorimetric Lab to print,
    // and their inverses (used by the forward tables).
    void perceptual_to_colorimetric(const double* in, double* out) const {
        out[0] = black_l_ + in[0] * (100.0 - black_l_) / 100.0;
        scale_chroma(in, out, [](double c) {
            return c <= kKneeChroma ? c : kKneeChroma + kKneeRange * (1.0 - std::exp(-(c - kKneeChroma) / kKneeRange));
        });
    }
    void colorimetric_to_perceptual(const double* in, double* out) const {
        out[0] = (in[0] - black_l_) * 100.0 / (100.0 - black_l_);
        scale_chroma(in, out, [](double c) {
            if (c <= kKneeChroma) return c;
            double f = 1.0 - (c - kKneeChroma) / kKneeRange;
            return f <= 1e-6 ? 200.0 : kKneeChroma - kKneeRange * std::log(f);
        });
    }
    static void saturation_to_colorimetric(const double* in, double* out) {
        out[0] = in[0];
        out[1] = in[1] * kSaturationBoost;
        out[2] = in[2] * kSaturationBoost;
    }
    static void colorimetric_to_saturation(const double* in, double* out) {
        out[0] = in[0];
        out[1] = in[1] / kSaturationBoost;
        out[2] = in[2] / kSaturationBoost;
    }

private:
    template <class F>
    static void scale_chroma(const double* in, double* out, F f) {
        double c = std::sqrt(in[1] * in[1] + in[2] * in[2]);
        double s = c > 1e-12 ? f(c) / c : 1.0;
        out[1] = in[1] * s;
        out[2] = in[2] * s;
    }

    static double dist_sq(const double* a, const double* b) {
        double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
        return d0 * d0 + d1 * d1 + d2 * d2;
    }

    // Ink amounts from the band reflectances the target needs, one ink per
    // band, ignoring the inks' side absorptions and the dot gain.
    void initial_guess(const double* lab, double* cmy) const {
        icmVec3 xyz, band;
        icmMath_lab_to_xyz(icmMath_D50, xyz, lab);
        icmMat3 inv;
        icmMath_mat3_inverse(inv, bands_to_xyz_);
        icmMath_mat3_mul_vec(band, inv, xyz);
        for (int i = 0; i < 3; i++) {
            double a = (1.0 - band[i]) / (1.0 - kInk[i][i]);
            cmy[i] = a < 0.0 ? 0.0 : a > 1.0 ? 1.0 : a;
        }
    }

    // Nearest point of {0 <= x <= 1, x0 + .. + x(n-1) <= limit}.
    static void project(double* x, int n, double limit) {
        double s = 0.0;
        for (int i = 0; i < n; i++) {
            x[i] = x[i] < 0.0 ? 0.0 : x[i] > 1.0 ? 1.0 : x[i];
            s += x[i];
        }
        if (s <= limit) return;
        double lo = 0.0, hi = 1.0;
        for (int it = 0; it < 50; it++) {
            double tau = 0.5 * (lo + hi);
            s = 0.0;
            for (int i = 0; i < n; i++) s += std::fmin(1.0, std::fmax(0.0, x[i] - tau));
            if (s > limit) lo = tau;
            else hi = tau;
        }
        for (int i = 0; i < n; i++) x[i] = std::fmin(1.0, std::fmax(0.0, x[i] - hi));
    }

    // Lab of ink amounts x and its derivatives jac[r][i] = d Lab_r / d x_i.
    void lab_and_jacobian(const double* x, double* lab, double jac[3][4]) const {
        double e[4], de[4], f[4][3];
        icmVec3 band = {1.0, 1.0, 1.0};
        for (int i = 0; i < 4; i++) {
            e[i] = dot_gain(x[i]);
            de[i] = 1.0 + kDotGain * (1.0 - 2.0 * x[i]);
            for (int j = 0; j < 3; j++) {
                f[i][j] = 1.0 - e[i] * (1.0 - kInk[i][j]);
                band[j] *= f[i][j];
            }
        }
        icmVec3 xyz;
        icmMath_mat3_mul_vec(xyz, bands_to_xyz_, band);
        icmMath_xyz_to_lab(icmMath_D50, lab, xyz);
        // d f(t) / d XYZ component, f the Lab companding function.
        double df[3];
        for (int c = 0; c < 3; c++) {
            double t = xyz[c] / icmMath_D50[c];
            df[c] = (t > 216.0 / 24389.0 ? 1.0 / (3.0 * std::cbrt(t * t)) : 24389.0 / 27.0 / 116.0) / icmMath_D50[c];
        }
        for (int i = 0; i < 4; i++) {
            icmVec3 dband, dxyz;
            for (int j = 0; j < 3; j++) dband[j] = -(1.0 - kInk[i][j]) * de[i] * band[j] / f[i][j];
            icmMath_mat3_mul_vec(dxyz, bands_to_xyz_, dband);
            double dfx = df[0] * dxyz[0], dfy = df[1] * dxyz[1], dfz = df[2] * dxyz[2];
            jac[0][i] = 116.0 * dfy;
            jac[1][i] = 500.0 * (dfx - dfy);
            jac[2][i] = 200.0 * (dfy - dfz);
        }
    }

    // Residuals: the Lab error, and with K free a weak pull of K towards
    // kpref. Returns the sum of squares.
    double residuals(const double* lab, const double* x, bool kfixed, double kpref, double* r,
                     double jac[4][4]) const {
        double got[3], j3[3][4];
        lab_and_jacobian(x, got, j3);
        for (int i = 0; i < 3; i++) {
            r[i] = got[i] - lab[i];
            for (int c = 0; c < 4; c++) jac[i][c] = j3[i][c];
        }
        r[3] = kfixed ? 0.0 : kKWeight * (x[3] - kpref);
        for (int c = 0; c < 4; c++) jac[3][c] = (!kfixed && c == 3) ? kKWeight : 0.0;
        return r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3];
    }

    // Projected Levenberg-Marquardt over C, M, Y (and K unless kfixed),
    // within the ink box and the ink limit.
    void solve(const double* lab, double* x, bool kfixed, double kpref) const {
        int n = kfixed ? 3 : 4;
        double limit = (kfixed ? kInkLimit - x[3] : kInkLimit) - kRoundingRoom;
        project(x, n, limit);
        double r[4], jac[4][4];
        double c0 = residuals(lab, x, kfixed, kpref, r, jac);
        double lambda = 1e-4;
        for (int it = 0; it < 60 && c0 > 1e-14; it++) {
            // Variables held at a bound by the descent direction stay out
            // of the step (the active set); so does the ink limit's face
            // when the total sits on it and the descent would raise it.
            double grad[4];
            for (int a = 0; a < 4; a++) {
                grad[a] = 0.0;
                for (int q = 0; q < 4; q++) grad[a] += jac[q][a] * r[q];
            }
            int free_[4], nf = 0;
            double total = 0.0, gsum = 0.0;
            for (int a = 0; a < n; a++) total += x[a];
            for (int a = 0; a < n; a++) {
                bool held = (x[a] <= 0.0 && grad[a] > 0.0) || (x[a] >= 1.0 && grad[a] < 0.0);
                if (!held) free_[nf++] = a, gsum += grad[a];
            }
            if (nf == 0) return;
            double jtj[4][4], jtr[4];
            for (int a = 0; a < nf; a++) {
                jtr[a] = grad[free_[a]];
                for (int b = 0; b < nf; b++) {
                    jtj[a][b] = 0.0;
                    for (int q = 0; q < 4; q++) jtj[a][b] += jac[q][free_[a]] * jac[q][free_[b]];
                }
            }
            bool on_limit = total >= limit - 1e-12 && gsum < 0.0;
            bool improved = false;
            for (int tries = 0; tries < 10 && !improved; tries++) {
                double m[4][5];
                for (int a = 0; a < nf; a++) {
                    for (int b = 0; b < nf; b++) m[a][b] = jtj[a][b];
                    m[a][a] += lambda * (1e-6 + jtj[a][a]);
                    m[a][nf] = jtr[a];
                }
                double dx[4];
                if (!gauss_solve(m, nf, dx)) {
                    lambda *= 10.0;
                    continue;
                }
                if (on_limit) {
                    // Keep the total: remove the step's mean.
                    double s = 0.0;
                    for (int a = 0; a < nf; a++) s += dx[a];
                    if (s < 0.0)
                        for (int a = 0; a < nf; a++) dx[a] -= s / nf;
                }
                double y[4] = {x[0], x[1], x[2], x[3]};
                for (int a = 0; a < nf; a++) y[free_[a]] -= dx[a];
                project(y, n, limit);
                double r2[4], j2[4][4];
                double c1 = residuals(lab, y, kfixed, kpref, r2, j2);
                if (c1 < c0) {
                    improved = true;
                    double moved = 0.0;
                    for (int a = 0; a < n; a++) moved += std::fabs(y[a] - x[a]);
                    for (int a = 0; a < 4; a++) {
                        x[a] = y[a];
                        r[a] = r2[a];
                        for (int b = 0; b < 4; b++) jac[a][b] = j2[a][b];
                    }
                    c0 = c1;
                    lambda = std::fmax(lambda * 0.2, 1e-12);
                    if (moved < 1e-10) return;
                } else {
                    lambda *= 10.0;
                }
            }
            if (!improved) return;  // nearest point found within the constraints
        }
    }

    // Gaussian elimination with partial pivoting of an n x (n + 1) system.
    static bool gauss_solve(double m[4][5], int n, double* x) {
        for (int c = 0; c < n; c++) {
            int piv = c;
            for (int r = c + 1; r < n; r++)
                if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
            if (std::fabs(m[piv][c]) < 1e-300) return false;
            for (int k = 0; k <= n; k++) std::swap(m[c][k], m[piv][k]);
            for (int r = c + 1; r < n; r++) {
                double f = m[r][c] / m[c][c];
                for (int k = c; k <= n; k++) m[r][k] -= f * m[c][k];
            }
        }
        for (int r = n - 1; r >= 0; r--) {
            double s = m[r][n];
            for (int k = r + 1; k < n; k++) s -= m[r][k] * x[k];
            x[r] = s / m[r][r];
        }
        return true;
    }

    icmMat3 bands_to_xyz_;
    double black_l_ = 0.0;
};

}  // namespace cmyk_model

// Tests of the colour mathematics.
#include "icc/core/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// EXPECT_NEAR passes when the difference is at most tol, so callers that pass a tol of 0 demand
// equal values, and a NaN fails at any tolerance.
void expect_vec_near(const double* got, double x, double y, double z, double tol) {
    EXPECT_NEAR(got[0], x, tol);
    EXPECT_NEAR(got[1], y, tol);
    EXPECT_NEAR(got[2], z, tol);
}

// The row and column go into the failure message, because all nine checks share one source line.
void expect_mat_near(const icmMat3 a, const icmMat3 b, double tol) {
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) EXPECT_NEAR(a[r][c], b[r][c], tol) << "element " << r << "," << c;
}

const icmMat3 kIdentity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// ---- Lab, L* and the exact constants ----

TEST(ColourMathLab, WhiteAndBlack) {
    double lab[3];
    // The arguments are white, output, input. Exact comparison is possible because each component
    // divided by itself is exactly 1, which gives L* 116 - 16 = 100 and a* and b* 500 * 0 and 200
    // * 0.
    icmMath_xyz_to_lab(icmMath_D50, lab, icmMath_D50);
    EXPECT_EQ(lab[0], 100.0);
    EXPECT_EQ(lab[1], 0.0);
    EXPECT_EQ(lab[2], 0.0);

    // Black takes the linear segment, where L* is 116 * (16 / 116) - 16; that may round to
    // something just off 0, so a small tolerance is allowed.
    icmMath_xyz_to_lab(icmMath_D50, lab, icmMath_black);
    expect_vec_near(lab, 0.0, 0.0, 0.0, 1e-12);

    const double white_lab[3] = {100.0, 0.0, 0.0};
    double xyz[3];
    // The way back is exact as well: (100 + 16) / 116 is 1, its cube is 1, and the white is
    // multiplied by 1.
    icmMath_lab_to_xyz(icmMath_D65, xyz, white_lab);
    EXPECT_EQ(xyz[0], icmMath_D65[0]);
    EXPECT_EQ(xyz[1], icmMath_D65[1]);
    EXPECT_EQ(xyz[2], icmMath_D65[2]);
}

TEST(ColourMathLab, KnownValues) {
    // Mid grey of Y 0.18, and a saturated red against D50 (reference values
    // computed separately from the published formula).
    EXPECT_NEAR(icmMath_y_to_lstar(0.18), 49.4961, 1e-4);
    // By hand: ((50 + 16) / 116) cubed is 0.568966 cubed, about 0.184187.
    EXPECT_NEAR(icmMath_lstar_to_y(50.0), 0.184187, 1e-6);
    const double red[3] = {0.4361, 0.2225, 0.0139};
    double lab[3];
    icmMath_xyz_to_lab(icmMath_D50, lab, red);
    EXPECT_NEAR(lab[0], 54.2912598981502, 1e-9);
    EXPECT_NEAR(lab[1], 80.82457364748863, 1e-9);
    EXPECT_NEAR(lab[2], 69.91735962458793, 1e-9);
}

TEST(ColourMathLab, ConstantsAreUsedAsWritten) {
    // Between 0.008856451586 and the exact ratio 216/24389 the cube-root branch
    // applies; an exact-ratio threshold would take the linear branch.
    const double t = 0.0088564516;
    // Equality to the last bit pins the expression itself. Replacing the power by std::cbrt or
    // rearranging the terms may change the final digits and fail here.
    EXPECT_EQ(icmMath_y_to_lstar(t), 116.0 * std::pow(t, 0.3333333333333333) - 16.0);
    // The linear segment uses 7.787036979, not 841/108.
    EXPECT_EQ(icmMath_y_to_lstar(0.005), 116.0 * (7.787036979 * 0.005 + 16.0 / 116.0) - 16.0);
    // The two slopes differ by about 5.8e-8, which moves L* by about 3.4e-8 at Y 0.005. This
    // confirms that the difference shows up in a double, so the equality above really tells them
    // apart.
    EXPECT_NE(icmMath_y_to_lstar(0.005), 116.0 * (841.0 / 108.0 * 0.005 + 16.0 / 116.0) - 16.0);
    // L* 5 gives (5 + 16) / 116 = 0.181, below the knee, so the inverse must take its linear
    // branch.
    EXPECT_EQ(icmMath_lstar_to_y(5.0), ((5.0 + 16.0) / 116.0 - 16.0 / 116.0) / 7.787036979);
    // Cubes go through the power function.
    const double v = (60.0 + 16.0) / 116.0;
    EXPECT_EQ(icmMath_lstar_to_y(60.0), std::pow(v, 3.0));
}

TEST(ColourMathLab, RoundTripsInPlace) {
    const double colours[][3] = {
        {0.9642, 1.0, 0.8249}, {0.2, 0.3, 0.1},      {0.001, 0.002, 0.003},  // linear segment
        {1.5, 0.2, 0.05},      {0.05, 0.04, 0.7},    {0.0, 0.0, 0.0},
        {0.0088, 0.009, 0.0087}};                                           // around the knee
    for (const auto& c : colours) {
        // The working copy serves as input and output of both conversions. A conversion that
        // stored its first result before reading the other inputs would corrupt them and miss the
        // starting colour.
        double v[3] = {c[0], c[1], c[2]};
        icmMath_xyz_to_lab(icmMath_D50, v, v);
        icmMath_lab_to_xyz(icmMath_D50, v, v);
        expect_vec_near(v, c[0], c[1], c[2], 1e-12);
    }
}

TEST(ColourMathLab, LchHueRangeAndRoundTrip) {
    double lch[3];
    // atan2(-20, 10) is about -63.4 degrees, so 360 must be added to give 296.6. The chroma is the
    // square root of 10 * 10 + 20 * 20 = 500.
    const double neg_b[3] = {50.0, 10.0, -20.0};
    icmMath_lab_to_lch(lch, neg_b);
    EXPECT_GT(lch[2], 180.0);
    EXPECT_LT(lch[2], 360.0);
    EXPECT_NEAR(lch[1], std::sqrt(500.0), 1e-12);
    EXPECT_EQ(lch[0], 50.0);

    // A neutral colour has no hue direction; the rule kept here is a hue of exactly 0 rather than
    // an arbitrary angle.
    const double neutral[3] = {40.0, 0.0, 0.0};
    icmMath_lab_to_lch(lch, neutral);
    EXPECT_EQ(lch[1], 0.0);
    EXPECT_EQ(lch[2], 0.0);

    // One colour for each quadrant of the a*, b* plane, with hues of about 63.4, 116.6, 243.4 and
    // 296.6 degrees, so a wrong sign or a missing wrap in either direction shows up.
    const double quadrants[][3] = {{50, 10, 20}, {50, -10, 20}, {50, -10, -20}, {50, 10, -20}};
    for (const auto& q : quadrants) {
        double v[3] = {q[0], q[1], q[2]};
        icmMath_lab_to_lch(v, v);
        EXPECT_GE(v[2], 0.0);
        EXPECT_LT(v[2], 360.0);
        icmMath_lch_to_lab(v, v);
        expect_vec_near(v, q[0], q[1], q[2], 1e-9);
    }
}

// ---- Other colour spaces ----

TEST(ColourMathSpaces, YxyBlackAndRoundTrip) {
    double v[3];
    // The chromaticities divide by X + Y + Z, which is 0 for black, so the conversion has to give
    // zeros instead of 0 / 0.
    icmMath_xyz_to_yxy(v, icmMath_black);
    expect_vec_near(v, 0, 0, 0, 0);
    // The order is Y, x, y. Dividing by a y of 1e-10 would give an X of 0.5 * 0.3 / 1e-10 = 1.5e9;
    // a y this small must be treated as black even though Y is 0.5.
    const double tiny_y[3] = {0.5, 0.3, 1e-10};
    icmMath_yxy_to_xyz(v, tiny_y);
    expect_vec_near(v, 0, 0, 0, 0);

    double w[3] = {icmMath_D50[0], icmMath_D50[1], icmMath_D50[2]};
    icmMath_xyz_to_yxy(w, w);
    // The sum is 2.7891, so the white lands at x = 0.3457 and y = 0.3585, with Y moved to the
    // first place.
    double s = 0.9642 + 1.0 + 0.8249;
    expect_vec_near(w, 1.0, 0.9642 / s, 1.0 / s, 1e-15);
    icmMath_yxy_to_xyz(w, w);
    expect_vec_near(w, 0.9642, 1.0, 0.8249, 1e-12);
}

TEST(ColourMathSpaces, LuvYuvWuvRoundTrips) {
    const double colours[][3] = {{0.2, 0.3, 0.1}, {0.9642, 1.0, 0.8249}, {0.001, 0.002, 0.003}, {1.2, 0.5, 0.1}};
    for (const auto& c : colours) {
        // Each space gets a fresh copy of the colour, so rounding left by one round trip does not
        // carry into the next. The calls run in place, which also covers output and input sharing
        // an array.
        double v[3] = {c[0], c[1], c[2]};
        icmMath_xyz_to_luv(icmMath_D50, v, v);
        icmMath_luv_to_xyz(icmMath_D50, v, v);
        expect_vec_near(v, c[0], c[1], c[2], 1e-12);

        double y[3] = {c[0], c[1], c[2]};
        icmMath_xyz_to_yuv(y, y);
        icmMath_yuv_to_xyz(y, y);
        expect_vec_near(y, c[0], c[1], c[2], 1e-12);

        double w[3] = {c[0], c[1], c[2]};
        icmMath_xyz_to_wuv(icmMath_D65, w, w);
        icmMath_wuv_to_xyz(icmMath_D65, w, w);
        expect_vec_near(w, c[0], c[1], c[2], 1e-12);

        // yuv_to_wuv is xyz_to_wuv on an input already in (Y, u, v).
        double yuv[3], a[3], b[3];
        icmMath_xyz_to_yuv(yuv, c);
        icmMath_yuv_to_wuv(icmMath_D65, a, yuv);
        icmMath_xyz_to_wuv(icmMath_D65, b, c);
        // The tolerance of 0 requires both routes to do the same arithmetic, not merely to agree
        // closely.
        expect_vec_near(a, b[0], b[1], b[2], 0);
    }
    // The white: L* 100, no chroma; W* of Y = 100 is 25 * 100^(1/3) - 17.
    double v[3];
    icmMath_xyz_to_luv(icmMath_D50, v, icmMath_D50);
    expect_vec_near(v, 100.0, 0.0, 0.0, 1e-12);
    // The white's Y of 1 counts as 100 in this formula, so W* is 25 * 4.6416 - 17, about 99.04 and
    // not 100.
    icmMath_xyz_to_wuv(icmMath_D50, v, icmMath_D50);
    expect_vec_near(v, 25.0 * std::cbrt(100.0) - 17.0, 0.0, 0.0, 1e-12);
}

TEST(ColourMathSpaces, BlackGivesFiniteValues) {
    // No guard is defined for black; it must at least not produce NaN.
    double v[3];
    // The u and v coordinates divide by a weighted sum of X, Y and Z, which is 0 for black, so
    // this input reaches the division by zero.
    icmMath_xyz_to_luv(icmMath_D50, v, icmMath_black);
    expect_vec_near(v, 0.0, 0.0, 0.0, 1e-12);
    icmMath_luv_to_xyz(icmMath_D50, v, v);
    expect_vec_near(v, 0.0, 0.0, 0.0, 1e-12);
    icmMath_xyz_to_yuv(v, icmMath_black);
    expect_vec_near(v, 0.0, 0.0, 0.0, 0);
    icmMath_yuv_to_xyz(v, v);
    expect_vec_near(v, 0.0, 0.0, 0.0, 0);
    icmMath_xyz_to_wuv(icmMath_D50, v, icmMath_black);
    // With Y = 0 the cube root vanishes and W* is left at its offset, -17; the reverse conversion
    // has to bring this back to Y = 0.
    expect_vec_near(v, -17.0, 0.0, 0.0, 1e-12);
    icmMath_wuv_to_xyz(icmMath_D50, v, v);
    expect_vec_near(v, 0.0, 0.0, 0.0, 1e-12);
    // U* and V* are proportional to W*, so a W* of 0 with U* and V* of 5 matches no real colour
    // and undoing the scaling would divide by 0. Only finite results are required, not particular
    // values.
    const double w0[3] = {0.0, 5.0, 5.0};
    icmMath_wuv_to_xyz(icmMath_D50, v, w0);
    for (double x : v) EXPECT_TRUE(std::isfinite(x));
}

TEST(ColourMathText, XyzLabText) {
    // The call takes no white; the Lab part reading exactly 100, 0, 0 for D50 shows that D50 is
    // the reference it uses.
    EXPECT_STREQ(xyz_lab_to_text(icmMath_D50), "0.964200, 1.000000, 0.824900    [Lab 100.000000, 0.000000, 0.000000]");
    // A huge value would overflow a 100-byte buffer; the text is cut instead.
    const double huge[3] = {1e300, 1e300, 1e300};
    const char* t = xyz_lab_to_text(huge);
    // 1e300 alone has 301 digits before the decimal point, so the cut falls inside the first
    // number. The 99 characters and the terminator fill 100 bytes.
    EXPECT_EQ(std::strlen(t), 99u);
    EXPECT_EQ(std::string(t).substr(0, 4), "1000");
}

// ---- Matrices and vectors ----

TEST(ColourMathMatrix, InverseAndProducts) {
    const icmMat3 m = {{2.0, 1.0, 0.5}, {-1.0, 3.0, 0.25}, {0.5, -0.5, 4.0}};
    icmMat3 inv, prod;
    ASSERT_EQ(icmMath_mat3_inverse(inv, m), 0);
    icmMath_mat3_mul(prod, m, inv);
    expect_mat_near(prod, kIdentity, 1e-14);
    // The determinant is expanded along the first row: 2 * 12.125 + 4.125 - 0.5 = 27.875.
    EXPECT_NEAR(icmMath_mat3_det(m), 2.0 * (12.0 + 0.125) - 1.0 * (-4.0 - 0.125) + 0.5 * (0.5 - 1.5), 1e-12);

    // In place: dst is also an operand.
    icmMat3 a;
    // The destination is now the left operand too. Each product element needs a full row of the
    // old matrix, so writing results straight into a would spoil the later columns.
    icmMath_mat3_copy(a, m);
    icmMath_mat3_mul(a, a, inv);
    expect_mat_near(a, kIdentity, 1e-14);
    icmMath_mat3_copy(a, inv);
    icmMath_mat3_premul(a, m);  // m * inv
    expect_mat_near(a, kIdentity, 1e-14);
    icmMath_mat3_copy(a, m);
    ASSERT_EQ(icmMath_mat3_inverse(a, a), 0);
    // Zero tolerance: inverting in place must give the same bits as inverting into a separate
    // matrix.
    expect_mat_near(a, inv, 0);

    // premul applies a after the old dst: a * dst, not dst * a.
    const icmMat3 s = {{1, 2, 0}, {0, 1, 0}, {0, 0, 1}};
    // s and t do not commute, which makes the order visible: s * t has 1 + 2 * 3 = 7 in the
    // corner, while t * s has 1 there.
    const icmMat3 t = {{1, 0, 0}, {3, 1, 0}, {0, 0, 1}};
    icmMat3 d, expect;
    icmMath_mat3_copy(d, t);
    icmMath_mat3_premul(d, s);
    icmMath_mat3_mul(expect, s, t);
    expect_mat_near(d, expect, 0);
    EXPECT_EQ(d[0][0], 7.0);  // 1*1 + 2*3

    // Adjugate = det * inverse.
    icmMat3 adj, sc;
    icmMath_mat3_adjugate(adj, m);
    icmMath_mat3_scale(sc, inv, icmMath_mat3_det(m));
    expect_mat_near(adj, sc, 1e-12);

    // Matrix times vector, in place.
    double v[3] = {1.0, 2.0, 3.0};
    // The rows give 2 + 2 + 1.5, -1 + 6 + 0.75 and 0.5 - 1 + 12. Storing 5.5 in v[0] too early
    // would spoil the second and third rows.
    icmMath_mat3_mul_vec(v, m, v);
    expect_vec_near(v, 5.5, 5.75, 11.5, 1e-15);
}

TEST(ColourMathMatrix, SingularInverseLeavesOutput) {
    // The second row is twice the first, so the determinant is 0. The other matrix does have an
    // inverse, but its determinant of 5e-9 counts as too small and must be refused too.
    const icmMat3 singular = {{1, 2, 3}, {2, 4, 6}, {0, 1, 1}};
    const icmMat3 nearly = {{1e-3, 0, 0}, {0, 1e-3, 0}, {0, 0, 5e-3}};  // det 5e-9
    for (const auto* m : {&singular, &nearly}) {
        // The sevens make any write visible: on failure the return value is 1 and the caller's
        // matrix keeps its old content.
        icmMat3 dst = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
        EXPECT_EQ(icmMath_mat3_inverse(dst, *m), 1);
        for (auto& row : dst)
            for (double x : row) EXPECT_EQ(x, 7.0);
    }
}

TEST(ColourMathVector, Basics) {
    const double a[3] = {1.0, 2.0, 3.0}, b[3] = {4.0, 5.0, 6.0};
    double v[3];
    icmMath_vec_cross(v, a, b);
    expect_vec_near(v, -3.0, 6.0, -3.0, 0);
    EXPECT_EQ(icmMath_vec_dot(a, b), 32.0);
    EXPECT_EQ(icmMath_vec_dist_sq(a, b), 27.0);
    // The factor weights the first vector: 0 gives b and 1 gives a. Swapping the operands would
    // reverse the meaning of the factor.
    icmMath_vec_blend(v, a, b, 0.0);
    expect_vec_near(v, 4, 5, 6, 0);
    icmMath_vec_blend(v, a, b, 1.0);
    expect_vec_near(v, 1, 2, 3, 0);
    // The last argument is a distance and not a fraction. The points are sqrt(27) apart, so a
    // third of that moves each component of b by 1 toward a.
    icmMath_vec_toward(v, a, b, std::sqrt(27.0) / 3.0);  // a third of the way from b to a
    expect_vec_near(v, 3, 4, 5, 1e-14);

    double u[3] = {3.0, 0.0, 4.0};
    ASSERT_EQ(icmMath_vec_set_length(u, u, 10.0), 0);
    expect_vec_near(u, 6.0, 0.0, 8.0, 1e-14);

    // Neither a vector of length 1e-9 nor two coincident points give a usable direction. Both
    // calls return 1 and must leave the output as it was.
    double keep[3] = {9, 9, 9};
    const double tiny[3] = {1e-9, 0, 0};
    EXPECT_EQ(icmMath_vec_set_length(keep, tiny, 1.0), 1);
    EXPECT_EQ(icmMath_vec_toward(keep, a, a, 1.0), 1);
    expect_vec_near(keep, 9, 9, 9, 0);

    icmMat3 o;
    icmMath_vec_outer(o, a, b);
    // Element [r][c] is a[r] * b[c], so [2][0] is 3 * 4 and [0][2] is 1 * 6; a transposed result
    // would swap the two.
    EXPECT_EQ(o[2][0], 12.0);
    EXPECT_EQ(o[0][2], 6.0);
}

TEST(ColourMathVector, RotateOnto) {
    // Each case is a source vector and its target. In the parallel and opposite cases the cross
    // product is zero and gives no rotation axis, so they need handling apart from the general
    // case.
    const double cases[][2][3] = {
        {{1, 0, 0}, {0, 2, 0}},          {{1, 2, 3}, {-3, 0.5, 2}},  {{0.3, -0.2, 0.9}, {0.6, -0.4, 1.8}},  // parallel
        {{1, 2, 3}, {-2, -4, -6}},       {{0, 0, 1}, {0, 0, -3}},    {{0.6, 0, 0.8}, {-6, 0, -8}},  // opposite
    };
    for (const auto& c : cases) {
        icmMat3 m;
        icmMath_mat3_rotate_onto(m, c[0], c[1]);
        double v[3];
        icmMath_mat3_mul_vec(v, m, c[0]);
        // The target's length must be reached as well as its direction, so the matrix includes a
        // scale.
        expect_vec_near(v, c[1][0], c[1][1], c[1][2], 1e-12);
        // A scaled rotation: m^T m = (lb / la)^2 I.
        double k = icmMath_vec_norm(c[1]) / icmMath_vec_norm(c[0]);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                // This is the dot product of columns i and j. For a scaled rotation the columns
                // are perpendicular and have length k; {1, 0, 0} onto {0, 2, 0} has k = 2 and
                // expects 4 on the diagonal.
                double s = m[0][i] * m[0][j] + m[1][i] * m[1][j] + m[2][i] * m[2][j];
                EXPECT_NEAR(s, i == j ? k * k : 0.0, 1e-12);
            }
    }
    icmMat3 m;
    const double zero[3] = {0, 0, 0}, x[3] = {1, 0, 0};
    // A zero source has neither direction nor a length to divide by, so the result is defined as
    // the exact identity.
    icmMath_mat3_rotate_onto(m, zero, x);
    expect_mat_near(m, kIdentity, 0);
}

TEST(ColourMathVector, MapSegment) {
    const double s0[3] = {0.1, 0.2, 0.3}, s1[3] = {1.0, 0.5, 0.2};
    const double d0[3] = {-1.0, 2.0, 0.5}, d1[3] = {0.0, 4.0, 1.0};
    icmMat34 m;
    // The end points come before the start points in both pairs. Exchanging the order in only one
    // pair would map the segment backwards.
    icmMath_mat34_map_segment(m, s1, s0, d1, d0);
    double v[3];
    icmMath_mat34_apply(v, m, s0);
    expect_vec_near(v, d0[0], d0[1], d0[2], 1e-12);
    icmMath_mat34_apply(v, m, s1);
    expect_vec_near(v, d1[0], d1[1], d1[2], 1e-12);
    // Midpoint maps to midpoint.
    double mid[3] = {0.55, 0.35, 0.25};
    // An affine map keeps midpoints, so this checks a point that was not given to the
    // construction. The call also runs in place.
    icmMath_mat34_apply(mid, m, mid);
    expect_vec_near(mid, -0.5, 3.0, 0.75, 1e-12);
}

// ---- Colour differences ----

TEST(ColourMathDelta, De76AndXyzForms) {
    // The differences are 3, 4 and 12, whose squares add up to 169, so the root is exactly 13.
    const double a[3] = {50, 10, -5}, b[3] = {53, 14, 7};
    EXPECT_EQ(icmMath_de76_sq(a, b), 9.0 + 16.0 + 144.0);
    EXPECT_EQ(icmMath_de76(a, b), 13.0);

    const double xa[3] = {0.2, 0.3, 0.1}, xb[3] = {0.25, 0.28, 0.15};
    double la[3], lb[3];
    icmMath_xyz_to_lab(icmMath_D65, la, xa);
    icmMath_xyz_to_lab(icmMath_D65, lb, xb);
    // The XYZ forms must be exactly the Lab conversion against the given white followed by the Lab
    // formula, hence equality without a tolerance.
    EXPECT_EQ(icmMath_xyz_de76(icmMath_D65, xa, xb), icmMath_de76(la, lb));
    EXPECT_EQ(icmMath_xyz_de94(icmMath_D65, xa, xb), icmMath_de94(la, lb));
    EXPECT_EQ(icmMath_xyz_de2000(icmMath_D65, xa, xb), icmMath_de2000(la, lb));
}

TEST(ColourMathDelta, De94Weights) {
    // Neutral colours: only lightness counts.
    const double n1[3] = {40, 0, 0}, n2[3] = {47.5, 0, 0};
    EXPECT_EQ(icmMath_de94(n1, n2), 7.5);
    // Pure hue difference at chroma 10: weight 1 + 0.014 * 10.
    const double h1[3] = {50, 10, 0}, h2[3] = {50, 0, 10};
    EXPECT_NEAR(icmMath_de94(h1, h2), std::sqrt(200.0) / 1.14, 1e-12);
    // Pure chroma difference: weight 1 + 0.048 * sqrt(10 * 20), the geometric mean.
    const double c1[3] = {50, 10, 0}, c2[3] = {50, 20, 0};
    EXPECT_NEAR(icmMath_de94(c1, c2), 10.0 / (1.0 + 0.048 * std::sqrt(200.0)), 1e-12);
    // The geometric mean makes the result independent of the argument order. Weighting by the
    // first colour's chroma alone would give 10 / 1.48 one way and 10 / 1.96 the other.
    EXPECT_EQ(icmMath_de94(c1, c2), icmMath_de94(c2, c1));
    EXPECT_EQ(icmMath_de94_sq(c1, c2), icmMath_de94(c1, c2) * icmMath_de94(c1, c2));
}

// The published CIEDE2000 test pairs (Lab 1, Lab 2, expected difference).
struct De2000Case {
    double lab1[3];
    double lab2[3];
    double de;
};
// Keep all four decimals. Several pairs lie on either side of exactly opposite hues: moving b*
// from 0.0010 to 0.0011 takes the hue difference across 180 degrees, flips the mean hue and makes
// the result jump from 7.1792 to 7.2195.
const De2000Case kDe2000Cases[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(ColourMathDelta, De2000PublishedPairs) {
    int n = 0;
    for (const auto& c : kDe2000Cases) {
        n++;
        // The expected values are given to four decimals, which sets the tolerance. The reversed
        // call checks symmetry, which the choice of mean hue could easily break.
        EXPECT_NEAR(icmMath_de2000(c.lab1, c.lab2), c.de, 1e-4) << "pair " << n;
        EXPECT_NEAR(icmMath_de2000(c.lab2, c.lab1), c.de, 1e-4) << "pair " << n << " reversed";
        double sq = icmMath_de2000_sq(c.lab1, c.lab2);
        EXPECT_NEAR(std::sqrt(sq), icmMath_de2000(c.lab1, c.lab2), 1e-15);
    }
    // The count catches a pair lost from the table, which the loop alone would not notice.
    EXPECT_EQ(n, 34);
}

TEST(ColourMathDelta, De2000Neutral) {
    // Both hues 0: only lightness counts, weighted by SL.
    const double a[3] = {50, 0, 0}, b[3] = {60, 0, 0};
    // The mean lightness is 55, so (55 - 50) squared is 25 and the root is of 20 + 25. SL is about
    // 1.056 and the difference about 9.47 instead of 10.
    double sl = 1.0 + 0.015 * 25.0 / std::sqrt(45.0);
    EXPECT_NEAR(icmMath_de2000(a, b), 10.0 / sl, 1e-12);
    EXPECT_EQ(icmMath_de2000(a, a), 0.0);
}

// ---- Adaptation and primaries ----

TEST(ColourMathAdapt, EqualWhitesGiveIdentity) {
    for (int flags : {0, icmMath_adapt_bradford}) {
        icmMat3 m;
        // The destination white comes before the source white. Without the extend flag the matrix
        // is output only, so m may start uninitialised.
        icmMath_chromatic_adaptation(flags, icmMath_D65, icmMath_D65, m);
        expect_mat_near(m, kIdentity, 1e-12);
    }
}

TEST(ColourMathAdapt, MapsSourceWhiteToDestinationWhite) {
    for (int flags : {0, icmMath_adapt_bradford}) {
        icmMat3 m;
        icmMath_chromatic_adaptation(flags, icmMath_D50, icmMath_D65, m);
        double w[3] = {icmMath_D65[0], icmMath_D65[1], icmMath_D65[2]};
        icmMath_mat3_mul_vec(w, m, w);
        expect_vec_near(w, icmMath_D50[0], icmMath_D50[1], icmMath_D50[2], 1e-12);
    }
    // Von Kries without the cone space: plain diagonal scaling.
    icmMat3 m;
    // The tolerance of 0 holds because each diagonal element is one division of destination by
    // source white.
    icmMath_chromatic_adaptation(0, icmMath_D50, icmMath_D65, m);
    const icmMat3 diag = {{0.9642 / 0.9505, 0, 0}, {0, 1, 0}, {0, 0, 0.8249 / 1.089}};
    expect_mat_near(m, diag, 0);
    // Bradford D65 to D50: close to the commonly quoted matrix.
    icmMath_chromatic_adaptation(icmMath_adapt_bradford, icmMath_D50, icmMath_D65, m);
    const icmMat3 quoted = {{1.0478, 0.0229, -0.0501}, {0.0295, 0.9905, -0.0171}, {-0.0092, 0.0150, 0.7521}};
    expect_mat_near(m, quoted, 1e-3);
    // And back.
    icmMat3 back, prod;
    // Exchanging the two whites must give the inverse adaptation, so the product of both matrices
    // is the identity.
    icmMath_chromatic_adaptation(icmMath_adapt_bradford, icmMath_D65, icmMath_D50, back);
    icmMath_mat3_mul(prod, back, m);
    expect_mat_near(prod, kIdentity, 1e-12);
}

TEST(ColourMathAdapt, ExtendsGivenMatrix) {
    const icmMat3 base = {{0.5, 0.1, 0.0}, {0.2, 0.7, 0.1}, {0.0, 0.1, 0.9}};
    icmMat3 adapt, ext, expect;
    icmMath_chromatic_adaptation(icmMath_adapt_bradford, icmMath_D50, icmMath_D65, adapt);
    icmMath_mat3_copy(ext, base);
    // With the extend flag the matrix is input as well: ext must hold base on entry and becomes
    // adapt * base, so base acts first and the adaptation second.
    icmMath_chromatic_adaptation(icmMath_adapt_bradford | icmMath_adapt_extend, icmMath_D50, icmMath_D65, ext);
    icmMath_mat3_mul(expect, adapt, base);
    expect_mat_near(ext, expect, 1e-14);
}

TEST(ColourMathPrimaries, SrgbMatrix) {
    // sRGB primaries from their chromaticities, with Y = 1.
    auto from_xy = [](double x, double y, double* out) {
        // Y = 1 for each primary is arbitrary. The matrix construction rescales the primaries so
        // that they add up to the white, and only their chromaticities matter here.
        const double yxy[3] = {1.0, x, y};
        icmMath_yxy_to_xyz(out, yxy);
    };
    double r[3], g[3], b[3];
    from_xy(0.64, 0.33, r);
    from_xy(0.30, 0.60, g);
    from_xy(0.15, 0.06, b);
    icmMat3 m;
    ASSERT_EQ(icmMath_primaries_to_matrix(icmMath_D65, r, g, b, m), 0);
    const icmMat3 srgb = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
    expect_mat_near(m, srgb, 2e-4);
    // Full drive on all three channels adds the columns of the matrix, which must reproduce the
    // white far more closely than the rounded reference matrix can show.
    double w[3] = {1.0, 1.0, 1.0};
    icmMath_mat3_mul_vec(w, m, w);
    expect_vec_near(w, icmMath_D65[0], icmMath_D65[1], icmMath_D65[2], 1e-12);

    icmMat3 keep = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
    // Giving red twice makes two columns equal, so no unique scaling exists. The call returns 1
    // and leaves the output matrix untouched.
    EXPECT_EQ(icmMath_primaries_to_matrix(icmMath_D65, r, r, b, keep), 1);
    for (auto& row : keep)
        for (double x : row) EXPECT_EQ(x, 5.0);
}

// ---- Clipping ----

TEST(ColourMathClip, Lab) {
    struct Case {
        double in[3];
        int ret;
        double out[3];
    };
    // a* and b* are scaled by one common factor. For 200, 100 it is 127 / 200 = 0.635, which gives
    // 127 and 63.5. In the tie, using the b* limit would give a factor of 128 / 254 and push a* to
    // 128, past its upper bound of 127.
    const Case cases[] = {
        {{50, 200, 100}, 1, {50, 127, 63.5}},
        {{-5, 0, 0}, 1, {0, 0, 0}},
        {{120, 10, -20}, 1, {100, 10, -20}},       // only L* clamped
        {{50, -200, 100}, 1, {50, -128, 64}},     // negative side uses -128
        {{50, 254, -254}, 1, {50, 127, -127}},    // tie takes a*
        {{50, 10, -256}, 1, {50, 5, -128}},
        {{100, -128, 127}, 0, {100, -128, 127}},  // bounds are inside
        {{0, 127, -128}, 0, {0, 127, -128}},
    };
    for (const auto& c : cases) {
        double out[3];
        EXPECT_EQ(icmMath_clip_lab(out, c.in), c.ret);
        expect_vec_near(out, c.out[0], c.out[1], c.out[2], 1e-12);
        // The hue angle is kept.
        if (c.in[1] != 0.0 || c.in[2] != 0.0) {
            // Neutral inputs are skipped because they have no hue to keep.
            EXPECT_NEAR(std::atan2(out[2], out[1]), std::atan2(c.in[2], c.in[1]), 1e-12);
        }
    }
}

TEST(ColourMathClip, Xyz) {
    double out[3];
    // Both ends of the range, 0 and 1.9999, count as inside, so the return value is 0 and the
    // values pass unchanged.
    const double inside[3] = {0.0, 1.9999, 1.0};
    EXPECT_EQ(icmMath_clip_xyz(out, inside), 0);
    expect_vec_near(out, 0.0, 1.9999, 1.0, 0);

    // A negative Y has no sensible scaling, so the result is black even though X and Z are in
    // range.
    const double negative_y[3] = {0.5, -0.1, 0.5};
    EXPECT_EQ(icmMath_clip_xyz(out, negative_y), 1);
    expect_vec_near(out, 0, 0, 0, 0);

    // Y too large: scale by Y; here X and Z then fit.
    const double bright[3] = {1.0, 4.0, 2.0};
    EXPECT_EQ(icmMath_clip_xyz(out, bright), 1);
    // The factor is 1.9999 / 4 = 0.499975, applied to all three components, which keeps their
    // ratios.
    expect_vec_near(out, 0.499975, 1.9999, 0.99995, 1e-12);

    // Equal components scale exactly onto the bound, which is inside, so no
    // pull toward the white follows.
    const double grey[3] = {2.5, 2.5, 2.5};
    EXPECT_EQ(icmMath_clip_xyz(out, grey), 1);
    expect_vec_near(out, 1.9999, 1.9999, 1.9999, 0);
    // Scaled by Y, then X and Z are pulled toward the D50 white of that Y.
    const double hot[3] = {3.0, 2.5, 2.0};
    EXPECT_EQ(icmMath_clip_xyz(out, hot), 1);
    EXPECT_EQ(out[1], 1.9999);
    EXPECT_NEAR(out[0], 1.9999, 1e-12);  // the component that set the factor lands on the bound
    double s = 1.9999 / 2.5;
    double x = 3.0 * s, z = 2.0 * s, wx = 0.9642 * 1.9999, wz = 0.8249 * 1.9999;
    // t is the fraction of the way to the white at which X reaches the bound. Here x is 2.39988
    // and wx about 1.9283, so t is about 0.848, and Z moves by the same fraction to about 1.642.
    double t = (1.9999 - x) / (wx - x);
    EXPECT_NEAR(out[2], t * wz + (1 - t) * z, 1e-12);
    EXPECT_GT(out[2], z);  // moved toward the white, which has the larger Z here
    EXPECT_LT(out[2], wz);

    const double neg_x[3] = {-0.1, 0.5, 0.4};
    EXPECT_EQ(icmMath_clip_xyz(out, neg_x), 1);
    EXPECT_NEAR(out[0], 0.0, 1e-15);
    EXPECT_EQ(out[1], 0.5);
    // Y is in range and stays 0.5, so the white's X there is 0.4821. Going from -0.1 to 0 takes t
    // = 0.1 / 0.5821, about 0.172, which moves Z from 0.4 to about 0.4021.
    t = 0.1 / (0.4821 + 0.1);
    EXPECT_NEAR(out[2], t * 0.8249 * 0.5 + (1 - t) * 0.4, 1e-15);
    // Both out of range: the larger factor wins and both land inside.
    const double both[3] = {-0.2, 0.5, 2.5};
    EXPECT_EQ(icmMath_clip_xyz(out, both), 1);
    for (double v : out) {
        EXPECT_GE(v, -1e-12);
        EXPECT_LE(v, 1.9999 + 1e-12);
    }
}

}  // namespace

// Colour mathematics: 3x3 matrices and 3-vectors, conversions between the CIE
// colour spaces, colour differences, chromatic adaptation, primaries to
// matrix and clipping of PCS values.
//
// Every routine takes its output first (after a white point where it needs
// one). Conversions and matrix-times-vector read all their inputs before they
// write, so the output may be the same array as the input. Nothing here
// allocates or reports through a profile; routines that can fail return 1
// and leave their output untouched.
#pragma once

typedef double icmVec3[3];
typedef double icmMat3[3][3];   // row-major, applied to column vectors
typedef double icmMat34[3][4];  // 3x3 linear part, column 3 the translation

inline constexpr icmVec3 icmMath_D50 = {0.9642, 1.0, 0.8249};
inline constexpr icmVec3 icmMath_D50_100 = {96.42, 100.0, 82.49};
inline constexpr icmVec3 icmMath_D65 = {0.9505, 1.0, 1.089};
inline constexpr icmVec3 icmMath_D65_100 = {95.05, 100.0, 108.9};
inline constexpr icmVec3 icmMath_black = {0.0, 0.0, 0.0};
inline constexpr icmMat3 icmMath_bradford = {
    {0.8951, 0.2664, -0.1614},
    {-0.7502, 1.7135, 0.0367},
    {0.0389, -0.0685, 1.0296},
};

// Matrices.
void icmMath_mat3_unity(icmMat3 dst);
void icmMath_mat3_copy(icmMat3 dst, const icmMat3 src);
void icmMath_mat3_scale(icmMat3 dst, const icmMat3 src, double s);
void icmMath_mat3_mul_vec(icmVec3 out, const icmMat3 m, const icmVec3 in);
void icmMath_mat3_add(icmMat3 dst, const icmMat3 a, const icmMat3 b);
void icmMath_vec_outer(icmMat3 dst, const icmVec3 u, const icmVec3 v);
void icmMath_mat3_premul(icmMat3 dst, const icmMat3 a);  // dst = a * dst
void icmMath_mat3_mul(icmMat3 dst, const icmMat3 a, const icmMat3 b);
void icmMath_mat3_adjugate(icmMat3 dst, const icmMat3 src);
double icmMath_mat3_det(const icmMat3 m);
int icmMath_mat3_inverse(icmMat3 dst, const icmMat3 src);

// Vectors.
void icmMath_vec_add(icmVec3 out, const icmVec3 a, const icmVec3 b);
void icmMath_vec_sub(icmVec3 out, const icmVec3 a, const icmVec3 b);
double icmMath_vec_dot(const icmVec3 a, const icmVec3 b);
void icmMath_vec_cross(icmVec3 out, const icmVec3 a, const icmVec3 b);
double icmMath_vec_norm_sq(const icmVec3 v);
double icmMath_vec_norm(const icmVec3 v);
void icmMath_vec_scale(icmVec3 out, const icmVec3 v, double s);
int icmMath_vec_set_length(icmVec3 out, const icmVec3 v, double len);
double icmMath_vec_dist_sq(const icmVec3 a, const icmVec3 b);
double icmMath_vec_dist(const icmVec3 a, const icmVec3 b);
void icmMath_vec_blend(icmVec3 out, const icmVec3 a, const icmVec3 b, double t);
int icmMath_vec_toward(icmVec3 out, const icmVec3 a, const icmVec3 b, double d);
void icmMath_mat3_rotate_onto(icmMat3 dst, const icmVec3 a, const icmVec3 b);
void icmMath_mat34_apply(icmVec3 out, const icmMat34 m, const icmVec3 in);
void icmMath_mat34_map_segment(icmMat34 dst, const icmVec3 s1, const icmVec3 s0, const icmVec3 d1,
                               const icmVec3 d0);

// Colour spaces. wp is the reference white as XYZ.
double icmMath_y_to_lstar(double y);
double icmMath_lstar_to_y(double lstar);
void icmMath_xyz_to_lab(const icmVec3 wp, icmVec3 out, const icmVec3 in);
void icmMath_lab_to_xyz(const icmVec3 wp, icmVec3 out, const icmVec3 in);
void icmMath_lab_to_lch(icmVec3 out, const icmVec3 in);
void icmMath_lch_to_lab(icmVec3 out, const icmVec3 in);
void icmMath_xyz_to_yxy(icmVec3 out, const icmVec3 in);
void icmMath_yxy_to_xyz(icmVec3 out, const icmVec3 in);
void icmMath_xyz_to_luv(const icmVec3 wp, icmVec3 out, const icmVec3 in);
void icmMath_luv_to_xyz(const icmVec3 wp, icmVec3 out, const icmVec3 in);
void icmMath_xyz_to_yuv(icmVec3 out, const icmVec3 in);
void icmMath_yuv_to_xyz(icmVec3 out, const icmVec3 in);
void icmMath_xyz_to_wuv(const icmVec3 wp, icmVec3 out, const icmVec3 in);
void icmMath_wuv_to_xyz(const icmVec3 wp, icmVec3 out, const icmVec3 in);
void icmMath_yuv_to_wuv(const icmVec3 wp, icmVec3 out, const icmVec3 in);

// "X, Y, Z    [Lab L, a, b]" against D50, in one static buffer that each
// call overwrites.
const char* xyz_lab_to_text(const double* xyz);

// Colour differences of Lab values (the xyz_ forms convert with wp first).
double icmMath_de76_sq(const icmVec3 a, const icmVec3 b);
double icmMath_de76(const icmVec3 a, const icmVec3 b);
double icmMath_xyz_de76(const icmVec3 wp, const icmVec3 a, const icmVec3 b);
double icmMath_de94_sq(const icmVec3 a, const icmVec3 b);
double icmMath_de94(const icmVec3 a, const icmVec3 b);
double icmMath_xyz_de94(const icmVec3 wp, const icmVec3 a, const icmVec3 b);
double icmMath_de2000_sq(const icmVec3 a, const icmVec3 b);
double icmMath_de2000(const icmVec3 a, const icmVec3 b);
double icmMath_xyz_de2000(const icmVec3 wp, const icmVec3 a, const icmVec3 b);

// Flags of icmMath_chromatic_adaptation.
inline constexpr int icmMath_adapt_bradford = 1;  // adapt in the Bradford cone space
inline constexpr int icmMath_adapt_extend = 2;    // extend m instead of starting from unity

// m becomes a matrix that maps colours seen under swp to colours seen under dwp.
void icmMath_chromatic_adaptation(int flags, const icmVec3 dwp, const icmVec3 swp, icmMat3 m);
int icmMath_primaries_to_matrix(const icmVec3 wp, const icmVec3 red, const icmVec3 green,
                                const icmVec3 blue, icmMat3 out);
int icmMath_clip_lab(icmVec3 out, const icmVec3 in);
int icmMath_clip_xyz(icmVec3 out, const icmVec3 in);

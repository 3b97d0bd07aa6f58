// Conversions between table values (fractions 0..1, as Luts and the PCS
// number encodings hold them) and the natural values of each colour space,
// and the natural value range of each space.
#pragma once

class icc;

// Converts one colour of a space's channel count; out may be the same array
// as in.
typedef void (*icmNormFunc)(double* out, const double* in);

// Lut tag type argument meaning "not inside a Lut".
inline constexpr unsigned int icmNormNoLut = 0;

// Selectors of get_normalisation_function.
inline constexpr int icmNormInToColour = 0;    // input side, table value to colour value
inline constexpr int icmNormInFromColour = 1;  // input side, colour value to table value
inline constexpr int icmNormOutToColour = 2;
inline constexpr int icmNormOutFromColour = 3;

// The key of a colour space in the tables below: 'Lab ' becomes 'Lab8' in an
// 'mft1' Lut, 'Lab2' in an 'mft2' Lut, and outside a Lut 'Lab4' for a
// version 4 profile, else 'Lab2'. Every other signature is its own key.
// p may be null (taken as a version 2 profile).
unsigned int icmNormKey(icc* p, unsigned int space, unsigned int lutType);

// Stores the conversion for space and returns 0; stores null and returns 1
// when the space has no conversion or which is not 0..3.
int get_normalisation_function(icc* p, unsigned int space, unsigned int lutType, int which,
                               icmNormFunc* func);

// Fills the per-channel minimum and maximum natural values (either pointer may
// be null; each needs room for the space's channel count). Returns 0, or 1
// with nothing filled when the space has no range.
int get_space_ranges(icc* p, unsigned int space, unsigned int lutType, double* min, double* max);

// The individual conversions, for callers that know their encoding.
void icmNorm_xyz_to_colour(double* out, const double* in);   // 3 channels
void icmNorm_xyz_from_colour(double* out, const double* in);
void icmNorm_y_to_colour(double* out, const double* in);     // 1 channel
void icmNorm_y_from_colour(double* out, const double* in);
void icmNorm_lab8_to_colour(double* out, const double* in);  // also the version 4 Lab encoding
void icmNorm_lab8_from_colour(double* out, const double* in);
void icmNorm_lab2_to_colour(double* out, const double* in);  // legacy 16-bit Lab
void icmNorm_lab2_from_colour(double* out, const double* in);
void icmNorm_l8_to_colour(double* out, const double* in);    // 1 channel, also 'L  4'
void icmNorm_l8_from_colour(double* out, const double* in);
void icmNorm_l2_to_colour(double* out, const double* in);    // 1 channel
void icmNorm_l2_from_colour(double* out, const double* in);
void icmNorm_luv_to_colour(double* out, const double* in);
void icmNorm_luv_from_colour(double* out, const double* in);

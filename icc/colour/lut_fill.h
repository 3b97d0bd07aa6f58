// Filling the tables of Lut tags by sampling caller-supplied colour
// functions, and the Gray-code walk over a CLUT grid that the filling uses.
//
// Values handed to the caller's functions are colour-space values (XYZ,
// L*a*b*, device 0..1, ...); they are stored as table values through the
// normalisation functions of the Lut's tag type.
#pragma once

#include <cstdint>

#include "icc/tags/lut.h"

// Visits every point of an n-dimensional grid of r points per dimension once,
// in a Gray-code order, so that consecutive points are close.
struct icmGridWalk {
    int n = 0;              // dimensions
    int r = 0;              // points per dimension
    int bits = 0;           // smallest b with 2^b >= r (0 when r <= 1)
    uint64_t mask = 0;      // 2^(n bits) - 1
    uint64_t count = 0;     // r^n
    uint64_t index = 0;     // current Gray-code index
};

// Sets the walk up for n dimensions of r points, zeroes the n coordinates
// (the first point visited) and returns the number of points r^n. n x bits
// must stay below 64 (any grid whose table can be allocated does).
uint64_t grid_walk_init(icmGridWalk* w, int n, int r, int* coords);
// Back to index 0.
void grid_walk_reset(icmGridWalk* w);
// Moves coords to the next point of the grid; returns 1 when the walk has
// wrapped back to the first point (all points visited), else 0.
int grid_walk_next(icmGridWalk* w, int* coords);

// A caller function: converts one colour in place (out and in are the same
// array). context is passed through unchanged.
typedef void (*icmLutFillFunc)(void* context, double* out, const double* in);

// Flag of the table filling: refine the CLUT with the function's values at
// the cell centres.
inline constexpr int icmLutFillRefine = 1;

// Fills count (1 to 3) Luts of identical structure in one pass over the CLUT
// grid. The CLUT function maps one input colour to the output colours of all
// Luts (count x outputChan values, Lut by Lut). infunc and outfunc may be
// null (identity); a null inmin or inmax, or a null clutmin or clutmax,
// selects the default range. The Luts must have their type, counts and
// tables allocated. Returns 0 (clipping is reported in the profile's
// warningCode and on standard output) or 1 with a message in the profile.
int icmSetMultiLutTables(int count, icmLut** luts, int flags, void* context, unsigned int insig,
                         unsigned int outsig, icmLutFillFunc infunc, const double* inmin,
                         const double* inmax, icmLutFillFunc clutfunc, const double* clutmin,
                         const double* clutmax, icmLutFillFunc outfunc);

// The same for one Lut.
int icmLut_set_tables(icmLut* lut, int flags, void* context, unsigned int insig, unsigned int outsig,
                      icmLutFillFunc infunc, const double* inmin, const double* inmax,
                      icmLutFillFunc clutfunc, const double* clutmin, const double* clutmax,
                      icmLutFillFunc outfunc);

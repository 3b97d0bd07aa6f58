// Evaluation of the stages of a Lut tag: the matrix, the per-channel input
// and output tables (piecewise linear), the CLUT by multilinear or simplex
// interpolation, and the search for the grid points with extreme outputs.
// The operations are members of icmLut (icc/tags/lut.h); this header names
// the limits they work within.
#pragma once

#include "icc/tags/lut.h"

// Up to this many inputs the multilinear weights are built in one array on
// the stack; a corner of more inputs finishes its weight from that array's
// entry. No evaluation allocates.
inline constexpr unsigned int ICM_LUT_STACK_WEIGHT_CHAN = 8;

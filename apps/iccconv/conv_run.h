// The conversion run of the converter.
#pragma once

#include <cstdio>

#include "icc/transform/store.h"

// How the row loop converts pixels. The command line always runs the
// transform engine with the defaults; tests and benchmarks choose the
// straightforward per-pixel loop or other engine settings to compare them.
// Every setting gives the same output raster and the same printed text.
struct ConvertOptions {
    bool reference = false;     // two lookup calls per pixel, in row order, nothing else
    unsigned int threads = 0;   // worker threads; 0 = ICC_THREADS or one per usable core, 1 = none
    bool pixelCache = true;     // cache of converted input pixels
    unsigned int chunkRows = 0; // rows per unit of work; 0 = about 64 KiB of input
};

// Runs the converter on its command line, printing everything to out.
// Always returns 0, as the program's exit status.
int iccconv_run(int argc, char** argv, FILE* out);
int iccconv_run_with(int argc, char** argv, FILE* out, const ConvertOptions& options);

// The converter's store rule is the transform engine's (icc/transform/store.h):
// x * 255 + 0.5 truncated toward zero, saturating at the int range, NaN 0.
inline int device_to_int(double x) { return icm_scale_to_int(x, 255.0); }

// Stores a device value x (0..1) as a byte, clipped to 0..255. Returns '<'
// or '>' when it clipped, else 0.
inline char store_device_value(double x, unsigned char* byte) { return icm_store_u8(x, byte); }

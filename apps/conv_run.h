// The conversion run of the converter.
#pragma once

#include <climits>
#include <cstdio>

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

// x * 255 + 0.5 truncated toward zero. Values beyond the int range saturate
// and NaN gives 0, where a plain conversion would be undefined.
inline int device_to_int(double x) {
    double d = x * 255.0 + 0.5;
    if (d != d) return 0;
    if (d >= 2147483647.0) return INT_MAX;
    if (d <= -2147483648.0) return INT_MIN;
    return static_cast<int>(d);
}

// Stores a device value x (0..1) as a byte: x * 255 + 0.5 truncated toward
// zero and clipped to 0..255. Returns '<' or '>' when it clipped, else 0.
inline char store_device_value(double x, unsigned char* byte) {
    int v = device_to_int(x);
    if (v < 0) {
        *byte = 0;
        return '<';
    }
    if (v > 255) {
        *byte = 255;
        return '>';
    }
    *byte = static_cast<unsigned char>(v);
    return 0;
}

// Raw raster files: a short text header ("bitmap W H ", "bitmap32 W H ",
// "cmyk W H ") followed by the pixel rows.
#pragma once

#include <cstdio>

enum RasterKind { rasterNone = 0, rasterBitmap = 1, rasterBitmap32 = 2, rasterCmyk = 3 };

// Bytes per pixel of a raster kind.
inline unsigned int raster_bytes_per_pixel(int kind) { return kind == rasterBitmap ? 3 : 4; }

// Opens a raster, recognises its kind and leaves the stream on the first
// pixel byte. offset and kindName may be nullptr. Messages go to out. Returns
// nullptr on failure (the stream is closed then).
FILE* read_raster_header(const char* name, unsigned int* width, unsigned int* height, long* offset,
                         const char** kindName, int* kind, FILE* out);

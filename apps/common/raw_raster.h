// The short text header of the converter's raw raster files: "bitmap W H ",
// "bitmap32 W H " or "cmyk W H ", then the pixel rows (3 bytes a pixel for
// bitmap, 4 for the others).
#pragma once

#include <cstdio>

// The kinds by number, as both raster models number them.
constexpr int kRawBitmap = 1;
constexpr int kRawBitmap32 = 2;
constexpr int kRawCmyk = 3;

struct RawRasterHeader {
    int kind = 0;                  // kRawBitmap, kRawBitmap32 or kRawCmyk
    const char* name = nullptr;    // "bitmap", "bitmap32", "cmyk"
    unsigned int width = 0;
    unsigned int height = 0;
};

enum class RawHeaderStatus {
    ok,         // recognised; the stream is on the first pixel byte
    shortFile,  // the file ended while a magic was compared
    badHeader,  // a magic matched (kind and name set) but not "W H "
    unknown,    // no magic matched
};

// Reads the header from the start of fp. The magics are tried in turn
// ("bitmap ", "bitmap32 ", "cmyk "), each compared whole after a rewind, then
// "%u %u" and exactly one blank.
RawHeaderStatus read_raw_raster_header(std::FILE* fp, RawRasterHeader* h);

/*
 * Opens a raster file and turns the shared header reader's status into either a stream ready for
 * pixel reads or nullptr, with a message for most failures.
 */
#include "apps/iccconv/conv_raster.h"

#include "apps/common/raw_raster.h"

// The kind is passed on below as a bare number, so both numberings must agree.
static_assert(rasterBitmap == kRawBitmap && rasterBitmap32 == kRawBitmap32 && rasterCmyk == kRawCmyk);

FILE* read_raster_header(const char* name, unsigned int* width, unsigned int* height, long* offset,
                         const char** kindName, int* kind, FILE* out) {
    FILE* fp = std::fopen(name, "r");
    if (fp == nullptr) {
        std::fprintf(out, "couldnt open %s\n", name);
        return nullptr;
    }
    *kind = rasterNone;
    RawRasterHeader h;
    switch (read_raw_raster_header(fp, &h)) {
        case RawHeaderStatus::ok:
            *width = h.width;
            *height = h.height;
            if (kindName != nullptr) *kindName = h.name;
            *kind = h.kind;
            // For "bitmap 2 1 " this gives 11, the header's length.
            if (offset != nullptr) *offset = std::ftell(fp);
            return fp;
        case RawHeaderStatus::shortFile: break;  // no message
        case RawHeaderStatus::badHeader: std::fprintf(out, "not a %s file\n", h.name); break;
        case RawHeaderStatus::unknown: std::fputs("unrecognized file format\n", out); break;
    }
    // Header failures end here with *kind still rasterNone and *width and *height unwritten.
    std::fclose(fp);
    return nullptr;
}

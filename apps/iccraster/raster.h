// Pixels in memory and the raw raster files of the converter ("bitmap",
// "bitmap32" and "cmyk" with their short text header), and their exchange
// with decoded images (apps/image.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class RawRasterKind { bitmap = 1, bitmap32 = 2, cmyk = 3 };

struct Raster {
    RawRasterKind kind = RawRasterKind::bitmap;
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<unsigned char> pixels;  // rows top to bottom, no padding
    std::vector<unsigned char> profile; // embedded ICC profile, if any

    unsigned int bytes_per_pixel() const { return kind == RawRasterKind::bitmap ? 3 : 4; }
    size_t row_bytes() const { return size_t{width} * bytes_per_pixel(); }
};

const char* raster_kind_name(RawRasterKind kind);

// Each returns true on success; otherwise *error says why (without the file
// name, which the caller prefixes).
bool read_raw_raster(const char* name, Raster* r, std::string* error);
bool write_raw_raster(const char* name, const Raster& r, std::string* error);

struct Image;
// The raster of an 8-bit RGB (bitmap), RGB with one extra channel
// (bitmap32) or CMYK (cmyk) image; otherwise false with *error saying why.
// The pixels and the profile move over.
bool raster_from_image(Image&& img, Raster* r, std::string* error);
// The image of a raster (RGB+alpha for bitmap32).
void image_from_raster(Raster&& r, Image* img);

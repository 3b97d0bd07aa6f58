// Pixels in memory and the raw raster files of the converter ("bitmap",
// "bitmap32" and "cmyk" with their short text header), plus the image
// formats iccraster exchanges them with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class RasterKind { bitmap = 1, bitmap32 = 2, cmyk = 3 };

// Largest pixel block the programs accept (1 GiB), so that a header that
// claims absurd dimensions is refused instead of exhausting memory.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 30;

struct Raster {
    RasterKind kind = RasterKind::bitmap;
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<unsigned char> pixels;  // rows top to bottom, no padding
    std::vector<unsigned char> profile; // embedded ICC profile, if any

    unsigned int bytes_per_pixel() const { return kind == RasterKind::bitmap ? 3 : 4; }
    size_t row_bytes() const { return size_t{width} * bytes_per_pixel(); }
};

const char* raster_kind_name(RasterKind kind);

// Whether a width x height image of bpp bytes per pixel stays within
// kMaxPixelBytes (an empty image always does).
bool pixel_bytes_fit(uint64_t width, uint64_t height, unsigned int bpp);

// Each returns true on success; otherwise *error says why (without the file
// name, which the caller prefixes).
bool read_raw_raster(const char* name, Raster* r, std::string* error);
bool write_raw_raster(const char* name, const Raster& r, std::string* error);

bool read_png(const char* name, Raster* r, std::string* error);
bool write_png(const char* name, const Raster& r, std::string* error);
bool read_tiff(const char* name, Raster* r, std::string* error);
bool write_tiff(const char* name, const Raster& r, std::string* error);
bool read_ppm(const char* name, Raster* r, std::string* error);
bool write_ppm(const char* name, const Raster& r, std::string* error);

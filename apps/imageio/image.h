// Decoded images: pixels in memory with their colour space, depth, extra
// channels and embedded ICC profile, and the readers and writers of PNG,
// TIFF, JPEG and binary PPM/PGM files (through libpng, libtiff and
// libjpeg-turbo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class ImageSpace { gray = 1, rgb = 3, cmyk = 4 };

enum class ImageFormat { none, png, tiff, jpeg, ppm };

// Largest pixel block the programs accept (1 GiB), so that a header that
// claims absurd dimensions is refused instead of exhausting memory.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// Most extra channels an image may carry beside its colour channels.
constexpr unsigned int kMaxExtraChannels = 8;

struct Image {
    unsigned int width = 0;
    unsigned int height = 0;
    ImageSpace space = ImageSpace::rgb;
    unsigned int extra = 0;  // channels after the colour channels, copied through
    bool alpha = false;      // the first extra channel is (unassociated) alpha
    unsigned int bits = 8;   // 8 or 16
    // Rows top to bottom without padding; channels interleaved, 16-bit
    // samples as unsigned shorts in the machine's byte order.
    std::vector<unsigned char> pixels;
    std::vector<unsigned char> profile;  // embedded ICC profile, if any

    unsigned int colour_channels() const { return static_cast<unsigned int>(space); }
    unsigned int channels() const { return colour_channels() + extra; }
    unsigned int sample_bytes() const { return bits / 8; }
    size_t pixel_bytes() const { return size_t{channels()} * sample_bytes(); }
    size_t row_bytes() const { return size_t{width} * pixel_bytes(); }
};

const char* image_space_name(ImageSpace space);   // "gray", "RGB", "CMYK"
// The kind of pixels in words: "RGB", "gray+alpha", "CMYK+2 extra", with
// "16-bit " in front when bits is 16 (8-bit when bits is 8 and named8).
std::string image_kind_text(ImageSpace space, unsigned int extra, bool alpha, unsigned int bits = 0);
const char* image_format_name(ImageFormat f);     // "PNG", "TIFF", "JPEG", "PPM"

// "png", "tiff"/"tif", "jpeg"/"jpg", "ppm"/"pnm"; none for anything else.
ImageFormat image_format_from_name(const char* name);
// The format named by the path's extension; none without a known one.
ImageFormat image_format_from_extension(const char* path);

// Whether width x height pixels of bytesPerPixel stay within kMaxImageBytes
// (an empty image always does).
bool image_bytes_fit(uint64_t width, uint64_t height, uint64_t bytesPerPixel);

// The format from the first bytes of the file; none with *error saying why
// (the file cannot be opened, or its content is no known image).
ImageFormat sniff_image(const char* path, std::string* error);

// Why the format cannot hold an image of this kind ("" when it can). Bit
// depth is not checked: writers of 8-bit-only formats take 8-bit images.
std::string image_format_refusal(ImageFormat f, ImageSpace space, unsigned int extra, bool alpha);
// Whether the format holds 16-bit samples.
bool image_format_holds_16(ImageFormat f);
// Whether the format can carry an ICC profile.
bool image_format_holds_profile(ImageFormat f);

// Options of the writers.
struct ImageWriteOptions {
    int quality = 90;  // JPEG quality 1..100
};

// Each returns true on success; otherwise *error says why (without the file
// name, which the caller prefixes). Readers refuse absurd dimensions and
// damaged or truncated data before or while decoding, never by allocating
// the claimed size first.
bool read_image(const char* name, ImageFormat f, Image* img, std::string* error);
bool write_image(const char* name, ImageFormat f, const Image& img, const ImageWriteOptions& o, std::string* error);

bool read_png(const char* name, Image* img, std::string* error);
bool write_png(const char* name, const Image& img, std::string* error);
bool read_tiff(const char* name, Image* img, std::string* error);
bool write_tiff(const char* name, const Image& img, std::string* error);
bool read_jpeg(const char* name, Image* img, std::string* error);
bool write_jpeg(const char* name, const Image& img, int quality, std::string* error);
bool read_ppm(const char* name, Image* img, std::string* error);
bool write_ppm(const char* name, const Image& img, std::string* error);

// The size of an open file in bytes; false when it is unknown.
bool image_file_size(std::FILE* fp, uint64_t* size);

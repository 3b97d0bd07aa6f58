// Images: their header (colour space, depth, extra channels, embedded ICC
// profile, how the file was written) and the readers and writers of PNG,
// TIFF, JPEG and binary PPM/PGM files (through libpng, libtiff and
// libjpeg-turbo). Readers and writers stream rows, so that an image of any
// size passes through a bounded amount of memory; whole-image helpers on top
// of them serve the programs that hold every pixel (raw rasters).
//
// The codecs print nothing: errors come back as text, warnings in the
// reader's or writer's list for the caller to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum class ImageSpace { gray = 1, rgb = 3, cmyk = 4 };

enum class ImageFormat { none, png, tiff, jpeg, ppm };

// Compressions of TIFF files the writer offers (others are read).
enum class TiffCompression { none, lzw, deflate, zstd, jpeg };

// Chroma subsampling of YCbCr JPEG files.
enum class JpegSubsampling { s444, s422, s420 };

// Most extra channels an image may carry beside its colour channels.
constexpr unsigned int kMaxExtraChannels = 8;

// What a file's header may make a reader allocate before data backs it:
// the longest row (64 MiB), and what is held whole where the format cannot
// be decoded in strips (an interlaced PNG, the coefficients of a
// progressive JPEG, a TIFF strip or row of tiles: 1 GiB). The claimed pixels
// must also fit in the file at the best compression its coding allows.
constexpr uint64_t kMaxRowBytes = uint64_t{1} << 26;
constexpr uint64_t kMaxHeldBytes = uint64_t{1} << 30;

// The most pixel bytes the whole-image helpers hold (1 GiB).
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// EXIF, XMP and IPTC blocks, resolution and orientation (apps/imageio/
// metadata.h). A reader may attach them to the header; a writer that is
// given them writes what its format holds.
struct ImageMetadata;

struct ImageHeader {
    unsigned int width = 0;
    unsigned int height = 0;
    ImageSpace space = ImageSpace::rgb;
    unsigned int extra = 0;  // channels after the colour channels, copied through
    bool alpha = false;      // the first extra channel is (unassociated) alpha
    unsigned int bits = 8;   // 8 or 16 (unsigned), 32 (IEEE float, TIFF only)
    std::vector<unsigned char> profile;  // embedded ICC profile, if any
    // Why an embedded profile was found but could not be taken out of the
    // file (a damaged iCCP chunk, a broken marker sequence); "" otherwise.
    std::string profileDamage;
    // How the file was written, the defaults of an output in its format.
    TiffCompression compression = TiffCompression::none;  // a TIFF's
    JpegSubsampling subsampling = JpegSubsampling::s420;  // a YCbCr JPEG's
    std::shared_ptr<ImageMetadata> metadata;

    unsigned int colour_channels() const { return static_cast<unsigned int>(space); }
    unsigned int channels() const { return colour_channels() + extra; }
    unsigned int sample_bytes() const { return bits / 8; }
    size_t pixel_bytes() const { return size_t{channels()} * sample_bytes(); }
    size_t row_bytes() const { return size_t{width} * pixel_bytes(); }
};

// A whole image: rows top to bottom without padding; channels interleaved,
// 16-bit samples as unsigned shorts and float samples as floats, in the
// machine's byte order.
struct Image : ImageHeader {
    std::vector<unsigned char> pixels;
};

const char* image_space_name(ImageSpace space);   // "gray", "RGB", "CMYK"
// The kind of pixels in words: "RGB", "gray+alpha", "CMYK+2 extra", with
// "16-bit " in front when bits is given.
std::string image_kind_text(ImageSpace space, unsigned int extra, bool alpha, unsigned int bits = 0);
const char* image_format_name(ImageFormat f);     // "PNG", "TIFF", "JPEG", "PPM"
const char* image_format_extension(ImageFormat f);  // ".png", ".tif", ".jpg", ".ppm"
const char* tiff_compression_name(TiffCompression c);  // "none", "lzw", ...
const char* jpeg_subsampling_name(JpegSubsampling s);  // "444", "422", "420"
// false for an unknown name.
bool tiff_compression_from_name(const char* name, TiffCompression* c);
bool jpeg_subsampling_from_name(const char* name, JpegSubsampling* s);
// Whether this libtiff encodes the compression.
bool tiff_compression_available(TiffCompression c);

// "png", "tiff"/"tif", "jpeg"/"jpg", "ppm"; none for anything else.
ImageFormat image_format_from_name(const char* name);
// The format named by the path's extension (also .pnm and .pgm for PPM);
// none without a known one.
ImageFormat image_format_from_extension(const char* path);

// Whether width x height pixels of bytesPerPixel stay within kMaxImageBytes
// (an empty image always does).
bool image_bytes_fit(uint64_t width, uint64_t height, uint64_t bytesPerPixel);

// The format from the first bytes of the file; none with *error saying why
// (the file cannot be opened, or its content is no known image).
ImageFormat sniff_image(const char* path, std::string* error);

// Why the format cannot hold an image of this kind ("" when it can). Bit
// depth is not checked: see image_format_depth_refusal.
std::string image_format_refusal(ImageFormat f, ImageSpace space, unsigned int extra, bool alpha);
// Why the format cannot hold samples of this many bits ("" when it can).
std::string image_format_depth_refusal(ImageFormat f, unsigned int bits);
// Whether the format holds 16-bit samples.
bool image_format_holds_16(ImageFormat f);
// Whether the format can carry an ICC profile.
bool image_format_holds_profile(ImageFormat f);

// Options of the writers.
struct ImageWriteOptions {
    int quality = 90;                                     // JPEG quality 1..100 (also TIFF JPEG)
    TiffCompression compression = TiffCompression::none;  // TIFF
    JpegSubsampling subsampling = JpegSubsampling::s420;  // JPEG of RGB images
};

// Reads an image's rows in order. The header is known once it is open.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    const ImageHeader& header() const { return header_; }
    // Reads the next count rows into rows, stride bytes apart (at least a
    // row). false with *error on damaged or truncated data.
    virtual bool read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) = 0;
    // The decoder's warnings so far, in order (the caller shows them).
    std::vector<std::string> warnings;

protected:
    ImageHeader header_;
};

// Writes an image's rows in order to a file the caller opened (and closes):
// the writer neither reopens nor closes it.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual bool write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) = 0;
    // After the last row: the trailer, then the stream is flushed.
    virtual bool finish(std::string* error) = 0;
    std::vector<std::string> warnings;

protected:
    // Flushes the stream a writer wrote to; false with the system's reason
    // when it or an earlier write failed.
    static bool flush_stream(std::FILE* fp, std::string* error);
};

// Opens the image for reading: checks its header against the limits above,
// before anything of the claimed size is allocated. nullptr with *error
// saying why (without the file name, which the caller prefixes).
std::unique_ptr<ImageReader> open_image_reader(const char* name, ImageFormat f, std::string* error);
// Starts an image of the header's kind (and profile and metadata) on fp.
// nullptr with *error when the format cannot hold it or the encoder fails.
std::unique_ptr<ImageWriter> open_image_writer(std::FILE* fp, ImageFormat f, const ImageHeader& h,
                                               const ImageWriteOptions& o, std::string* error);

// Format-specific openers behind the two above.
std::unique_ptr<ImageReader> open_png_reader(const char* name, std::string* error);
std::unique_ptr<ImageReader> open_tiff_reader(const char* name, std::string* error);
std::unique_ptr<ImageReader> open_jpeg_reader(const char* name, std::string* error);
std::unique_ptr<ImageReader> open_ppm_reader(const char* name, std::string* error);
std::unique_ptr<ImageWriter> open_png_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions& o,
                                             std::string* error);
std::unique_ptr<ImageWriter> open_tiff_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions& o,
                                              std::string* error);
std::unique_ptr<ImageWriter> open_jpeg_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions& o,
                                              std::string* error);
std::unique_ptr<ImageWriter> open_ppm_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions& o,
                                             std::string* error);

// A format's reader made and opened on the file (Reader::open(name, error));
// nullptr when it does not open. The openers above that need no more are this.
template <typename Reader>
std::unique_ptr<ImageReader> make_open_reader(const char* name, std::string* error) {
    auto r = std::make_unique<Reader>();
    if (!r->open(name, error)) return nullptr;
    return r;
}

// Whole images through the readers and writers (at most kMaxImageBytes of
// pixels). Each returns true on success; otherwise *error says why.
// warnings, when given, receives the codec's warnings.
bool read_image(const char* name, ImageFormat f, Image* img, std::string* error,
                std::vector<std::string>* warnings = nullptr);
bool write_image(std::FILE* fp, ImageFormat f, const Image& img, const ImageWriteOptions& o, std::string* error);
// The same, creating (or truncating) the file by name.
bool write_image(const char* name, ImageFormat f, const Image& img, const ImageWriteOptions& o, std::string* error);
// The same through the programs' output writer (apps/common/output_file.h):
// a temporary beside the file, renamed over it when everything is written.
bool write_image_file(const char* name, ImageFormat f, const Image& img, const ImageWriteOptions& o,
                      std::string* error);

// The size of an open regular file in bytes; false for anything else or
// when it is unknown (apps/common/common.h: file_size).
bool image_file_size(std::FILE* fp, uint64_t* size);

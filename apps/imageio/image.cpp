/*
 * Ties the image formats together: it translates enums to and from words, recognises files by
 * content or extension, decides which pixel kinds and depths a format holds, and hands the work to
 * the format's own reader or writer. open_image_writer runs the refusal checks before it picks a
 * codec. The whole-image helpers sit on top: read_image opens a reader, takes its header and pulls
 * all rows, while write_image pushes all rows and then calls finish. write_image_file wraps the
 * stream version in an OutputFile and commits only after success.
 */
#include "apps/imageio/image.h"

#include "apps/common/common.h"
#include "apps/common/names.h"
#include "apps/common/output_file.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

// The stream's error flag stays set after a failed write, so testing it catches a failure from
// earlier rows even when this flush has nothing left to send.
bool ImageWriter::flush_stream(std::FILE* fp, std::string* error) {
    if (std::fflush(fp) == 0 && std::ferror(fp) == 0) return true;
    *error = std::strerror(errno);
    return false;
}

const NamedValue<ImageSpace> kSpaceNames[] = {
    {ImageSpace::gray, "gray"},
    {ImageSpace::rgb, "RGB"},
    {ImageSpace::cmyk, "CMYK"},
};

const char* image_space_name(ImageSpace space) { return name_of(space, kSpaceNames); }

// For RGB with 3 extra channels, alpha set and 16 bits the result is "16-bit RGB+alpha+2 extra":
// alpha is taken out of the count before the rest is named. The alpha flag is ignored when there
// are no extra channels.
std::string image_kind_text(ImageSpace space, unsigned int extra, bool alpha, unsigned int bits) {
    std::string s;
    if (bits != 0) s.append(std::to_string(bits)).append("-bit ");
    s.append(image_space_name(space));
    if (alpha && extra > 0) {
        s.append("+alpha");
        extra--;
    }
    if (extra > 0) s.append("+").append(std::to_string(extra)).append(" extra");
    return s;
}

// Each format's words: its name, the short name it also answers to ("tif",
// "jpg"; the name itself where there is no shorter one), and the extension
// of the files written in it.
const struct {
    ImageFormat format;
    const char* name;
    const char* shortName;
    const char* extension;
} kFormats[] = {
    {ImageFormat::png, "PNG", "png", ".png"},
    {ImageFormat::tiff, "TIFF", "tif", ".tif"},
    {ImageFormat::jpeg, "JPEG", "jpg", ".jpg"},
    {ImageFormat::ppm, "PPM", "ppm", ".ppm"},
};

const char* image_format_name(ImageFormat f) {
    for (const auto& k : kFormats)
        if (k.format == f) return k.name;
    // An unlisted format, including none, still yields a printable string and not a null pointer.
    return "?";
}

const char* image_format_extension(ImageFormat f) {
    for (const auto& k : kFormats)
        if (k.format == f) return k.extension;
    return "";
}

// Case is ignored and both names count, so "TIF" and "tiff" give the same format.
ImageFormat image_format_from_name(const char* s) {
    for (const auto& k : kFormats)
        if (strcasecmp(s, k.name) == 0 || strcasecmp(s, k.shortName) == 0) return k.format;
    return ImageFormat::none;
}

ImageFormat image_format_from_extension(const char* path) {
    // The dot is searched for only from the last slash on, so one in a directory name doesn't
    // count: "out.d/scan" has no extension, while "out.d/scan.PGM" gives ppm.
    const char* slash = std::strrchr(path, '/');
    const char* dot = std::strrchr(slash != nullptr ? slash : path, '.');
    if (dot == nullptr) return ImageFormat::none;
    if (strcasecmp(dot + 1, "pnm") == 0 || strcasecmp(dot + 1, "pgm") == 0) return ImageFormat::ppm;
    return image_format_from_name(dot + 1);
}

bool image_bytes_fit(uint64_t width, uint64_t height, uint64_t bpp) {
    if (width == 0 || height == 0) return true;
    // With both sides capped at 2^30 the product below is at most 2^60 and cannot overflow 64
    // bits. Zero bpp is refused here, before it could become a divisor.
    if (bpp == 0 || width > kMaxImageBytes || height > kMaxImageBytes) return false;
    // Dividing the limit avoids a third multiplication. At 3 bytes per pixel it allows 357913941
    // pixels, so 20000 x 17895 fits and 20000 x 17896 does not.
    return width * height <= kMaxImageBytes / bpp;
}

// The programs' one file-size helper (apps/common/common.h).
bool image_file_size(std::FILE* fp, uint64_t* size) { return file_size(fp, size); }

ImageFormat sniff_image(const char* path, std::string* error) {
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return ImageFormat::none;
    }
    unsigned char b[8] = {};
    // Reading single bytes makes n the exact count, and each test below checks n first, so a file
    // shorter than 8 bytes can still match a short signature.
    size_t n = std::fread(b, 1, sizeof b, fp);
    std::fclose(fp);
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
    // Both byte orders are accepted, for classic TIFF ('*') and BigTIFF ('+'). memcmp is needed
    // because the signatures contain zero bytes.
    if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0 ||
                   std::memcmp(b, "II+\0", 4) == 0 || std::memcmp(b, "MM\0+", 4) == 0))
        return ImageFormat::tiff;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
    // P1 to P7 all map to ppm, so this result names the family and doesn't promise that the
    // variant can be read.
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::ppm;
    if ((n >= 7 && std::memcmp(b, "bitmap ", 7) == 0) || (n >= 8 && std::memcmp(b, "bitmap32", 8) == 0) ||
        (n >= 5 && std::memcmp(b, "cmyk ", 5) == 0))
        *error = "is a raw raster already (use export to make an image of it)";
    else
        *error = "unrecognised image format (PNG, TIFF, JPEG or PPM expected)";
    return ImageFormat::none;
}

// The first reason found is returned, so a CMYK image with extras is refused by PNG for its colour
// space. TIFF accepts every combination at this level.
std::string image_format_refusal(ImageFormat f, ImageSpace space, unsigned int extra, bool alpha) {
    switch (f) {
        case ImageFormat::png:
            if (space == ImageSpace::cmyk) return "PNG holds gray or RGB, not CMYK";
            if (extra > 1 || (extra == 1 && !alpha)) return "PNG holds one alpha channel, no other extra channels";
            return "";
        case ImageFormat::tiff: return "";
        case ImageFormat::jpeg:
            if (extra > 0) return "JPEG holds no alpha or extra channels";
            return "";
        case ImageFormat::ppm:
            if (space == ImageSpace::cmyk) return "PPM holds gray or RGB, not CMYK";
            if (extra > 0) return "PPM holds no alpha or extra channels";
            return "";
        case ImageFormat::none: break;
    }
    return "unknown format for " + image_kind_text(space, extra, alpha);
}

bool image_format_holds_16(ImageFormat f) { return f != ImageFormat::jpeg && f != ImageFormat::none; }

// Depths other than 8, 16 and 32 are refused for every format, as in "12-bit samples are not
// supported". What remains at the end is 16 or 32 bits in a format that lacks them, and the
// message names that format.
std::string image_format_depth_refusal(ImageFormat f, unsigned int bits) {
    if (bits == 8) return "";
    if (bits == 16 && image_format_holds_16(f)) return "";
    if (bits == 32 && f == ImageFormat::tiff) return "";
    if (bits != 16 && bits != 32) return std::to_string(bits) + "-bit samples are not supported";
    return std::string(image_format_name(f)) + (f == ImageFormat::jpeg ? " holds 8-bit samples only"
                                                                       : " holds 8- or 16-bit samples only");
}

bool image_format_holds_profile(ImageFormat f) {
    return f == ImageFormat::png || f == ImageFormat::tiff || f == ImageFormat::jpeg;
}

// One table serves both directions, so each name printed for a compression is also the one looked
// up when parsing.
const NamedValue<TiffCompression> kCompressions[] = {
    {TiffCompression::none, "none"},
    {TiffCompression::lzw, "lzw"},
    {TiffCompression::deflate, "deflate"},
    {TiffCompression::zstd, "zstd"},
    {TiffCompression::jpeg, "jpeg"},
};

const NamedValue<JpegSubsampling> kSubsamplings[] = {
    {JpegSubsampling::s444, "444"},
    {JpegSubsampling::s422, "422"},
    {JpegSubsampling::s420, "420"},
};

const char* tiff_compression_name(TiffCompression c) { return name_of(c, kCompressions); }

const char* jpeg_subsampling_name(JpegSubsampling s) { return name_of(s, kSubsamplings); }

bool tiff_compression_from_name(const char* name, TiffCompression* c) { return value_of(name, kCompressions, c); }

bool jpeg_subsampling_from_name(const char* name, JpegSubsampling* s) { return value_of(name, kSubsamplings, s); }

std::unique_ptr<ImageReader> open_image_reader(const char* name, ImageFormat f, std::string* error) {
    switch (f) {
        case ImageFormat::png: return open_png_reader(name, error);
        case ImageFormat::tiff: return open_tiff_reader(name, error);
        case ImageFormat::jpeg: return open_jpeg_reader(name, error);
        case ImageFormat::ppm: return open_ppm_reader(name, error);
        case ImageFormat::none: break;
    }
    *error = "unknown image format";
    return nullptr;
}

std::unique_ptr<ImageWriter> open_image_writer(std::FILE* fp, ImageFormat f, const ImageHeader& h,
                                               const ImageWriteOptions& o, std::string* error) {
    // Each check runs only while why is empty, so the earliest reason is the one reported. All of
    // them come before a codec is opened on fp.
    std::string why = image_format_refusal(f, h.space, h.extra, h.alpha);
    if (why.empty()) why = image_format_depth_refusal(f, h.bits);
    if (why.empty() && (h.width == 0 || h.height == 0))
        why = "an empty " + std::to_string(h.width) + " x " + std::to_string(h.height) + " image cannot be written";
    // At 8 bytes per pixel (16-bit RGB with alpha) a width of 8388608 is exactly 64 MiB and
    // passes; one pixel more is refused.
    if (why.empty() && h.row_bytes() > kMaxRowBytes) why = "rows longer than 64 MiB are not supported";
    if (!why.empty()) {
        *error = why;
        return nullptr;
    }
    switch (f) {
        case ImageFormat::png: return open_png_writer(fp, h, o, error);
        case ImageFormat::tiff: return open_tiff_writer(fp, h, o, error);
        case ImageFormat::jpeg: return open_jpeg_writer(fp, h, o, error);
        case ImageFormat::ppm: return open_ppm_writer(fp, h, o, error);
        case ImageFormat::none: break;
    }
    *error = "unknown image format";
    return nullptr;
}

bool read_image(const char* name, ImageFormat f, Image* img, std::string* error, std::vector<std::string>* warnings) {
    *img = Image();
    std::unique_ptr<ImageReader> r = open_image_reader(name, f, error);
    if (r == nullptr) return false;
    // Assigns only the ImageHeader part of the image, leaving pixels empty until the size has been
    // checked.
    static_cast<ImageHeader&>(*img) = r->header();
    bool ok = true;
    // A reader can stream an image larger than this, but here every row is held at once, so the
    // limit is applied before the allocation.
    if (!image_bytes_fit(img->width, img->height, img->pixel_bytes())) {
        *error = "image too large to hold whole (" + std::to_string(img->width) + " x " + std::to_string(img->height) +
                 "; the limit is 1 GiB of pixels)";
        ok = false;
    }
    if (ok && img->height > 0) {
        img->pixels.assign(img->row_bytes() * img->height, 0);
        ok = r->read_rows(img->pixels.data(), img->row_bytes(), img->height, error);
    }
    // Copied on failure as well, since the decoder's warnings may help to explain the error.
    if (warnings != nullptr) *warnings = r->warnings;
    // A failed read leaves no half-decoded pixels behind, though the header stays filled in.
    if (!ok) img->pixels.clear();
    return ok;
}

bool write_image(std::FILE* fp, ImageFormat f, const Image& img, const ImageWriteOptions& o, std::string* error) {
    // write_rows is given a pointer and a row count but no buffer size, so a mismatch here would
    // let it read past the end of the pixels.
    if (img.pixels.size() != img.row_bytes() * img.height) {
        *error = "pixel buffer does not match the image size";
        return false;
    }
    std::unique_ptr<ImageWriter> w = open_image_writer(fp, f, img, o, error);
    // The order matters: finish writes the trailer, so it runs only after all rows were accepted.
    // The writer is destroyed on return, while the caller's stream is still open.
    return w != nullptr && w->write_rows(img.pixels.data(), img.row_bytes(), img.height, error) && w->finish(error);
}

bool write_image(const char* name, ImageFormat f, const Image& img, const ImageWriteOptions& o, std::string* error) {
    FILE* fp = std::fopen(name, "wb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    bool ok = write_image(fp, f, img, o, error);
    // The file is closed in every case, but a close error is reported only if writing succeeded,
    // so it can't replace the first reason.
    if (std::fclose(fp) != 0 && ok) {
        *error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

bool write_image_file(const char* name, ImageFormat f, const Image& img, const ImageWriteOptions& o,
                      std::string* error) {
    OutputFile file;
    if (!file.open(name, false, error)) return false;
    // A failure returns before commit, so name is replaced only by a completely written image.
    if (!write_image(file.stream(), f, img, o, error)) {
        *error = file.explain(*error);
        return false;
    }
    return file.commit(error);
}

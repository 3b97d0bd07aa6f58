#include "apps/imageio/image.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

const char* image_space_name(ImageSpace space) {
    switch (space) {
        case ImageSpace::gray: return "gray";
        case ImageSpace::rgb: return "RGB";
        case ImageSpace::cmyk: return "CMYK";
    }
    return "?";
}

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

const char* image_format_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::png: return "PNG";
        case ImageFormat::tiff: return "TIFF";
        case ImageFormat::jpeg: return "JPEG";
        case ImageFormat::ppm: return "PPM";
        case ImageFormat::none: break;
    }
    return "?";
}

ImageFormat image_format_from_name(const char* s) {
    if (strcasecmp(s, "png") == 0) return ImageFormat::png;
    if (strcasecmp(s, "tiff") == 0 || strcasecmp(s, "tif") == 0) return ImageFormat::tiff;
    if (strcasecmp(s, "jpeg") == 0 || strcasecmp(s, "jpg") == 0) return ImageFormat::jpeg;
    if (strcasecmp(s, "ppm") == 0) return ImageFormat::ppm;
    return ImageFormat::none;
}

ImageFormat image_format_from_extension(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* dot = std::strrchr(slash != nullptr ? slash : path, '.');
    if (dot == nullptr) return ImageFormat::none;
    if (strcasecmp(dot + 1, "pnm") == 0 || strcasecmp(dot + 1, "pgm") == 0) return ImageFormat::ppm;
    return image_format_from_name(dot + 1);
}

bool image_bytes_fit(uint64_t width, uint64_t height, uint64_t bpp) {
    if (width == 0 || height == 0) return true;
    if (bpp == 0 || width > kMaxImageBytes || height > kMaxImageBytes) return false;
    return width * height <= kMaxImageBytes / bpp;
}

bool image_file_size(std::FILE* fp, uint64_t* size) {
    long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) return false;
    long end = std::ftell(fp);
    if (end < 0 || std::fseek(fp, here, SEEK_SET) != 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

ImageFormat sniff_image(const char* path, std::string* error) {
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return ImageFormat::none;
    }
    unsigned char b[8] = {};
    size_t n = std::fread(b, 1, sizeof b, fp);
    std::fclose(fp);
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
    if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0 ||
                   std::memcmp(b, "II+\0", 4) == 0 || std::memcmp(b, "MM\0+", 4) == 0))
        return ImageFormat::tiff;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::ppm;
    if ((n >= 7 && std::memcmp(b, "bitmap ", 7) == 0) || (n >= 8 && std::memcmp(b, "bitmap32", 8) == 0) ||
        (n >= 5 && std::memcmp(b, "cmyk ", 5) == 0))
        *error = "is a raw raster already (use export to make an image of it)";
    else
        *error = "unrecognised image format (PNG, TIFF, JPEG or PPM expected)";
    return ImageFormat::none;
}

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

bool image_format_holds_profile(ImageFormat f) {
    return f == ImageFormat::png || f == ImageFormat::tiff || f == ImageFormat::jpeg;
}

bool read_image(const char* name, ImageFormat f, Image* img, std::string* error) {
    *img = Image();
    switch (f) {
        case ImageFormat::png: return read_png(name, img, error);
        case ImageFormat::tiff: return read_tiff(name, img, error);
        case ImageFormat::jpeg: return read_jpeg(name, img, error);
        case ImageFormat::ppm: return read_ppm(name, img, error);
        case ImageFormat::none: break;
    }
    *error = "unknown image format";
    return false;
}

bool write_image(const char* name, ImageFormat f, const Image& img, const ImageWriteOptions& o, std::string* error) {
    std::string why = image_format_refusal(f, img.space, img.extra, img.alpha);
    if (why.empty() && img.bits == 16 && !image_format_holds_16(f))
        why = std::string(image_format_name(f)) + " holds 8-bit samples only";
    if (why.empty() && img.bits != 8 && img.bits != 16) why = "unsupported sample depth";
    if (why.empty() && (img.width == 0 || img.height == 0))
        why = "an empty " + std::to_string(img.width) + " x " + std::to_string(img.height) + " image cannot be written";
    if (why.empty() && img.pixels.size() != img.row_bytes() * img.height) why = "pixel buffer does not match the image size";
    if (!why.empty()) {
        *error = why;
        return false;
    }
    switch (f) {
        case ImageFormat::png: return write_png(name, img, error);
        case ImageFormat::tiff: return write_tiff(name, img, error);
        case ImageFormat::jpeg: return write_jpeg(name, img, o.quality, error);
        case ImageFormat::ppm: return write_ppm(name, img, error);
        case ImageFormat::none: break;
    }
    *error = "unknown image format";
    return false;
}

// TIFF through libtiff: gray, RGB and CMYK at 8 or 16 bits with any extra
// channels (alpha first when the file says so), contiguous strips, with the
// ICC profile in its own tag. Errors and warnings of libtiff go to handlers
// of the one open file, which keep the text for the caller's message.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apps/imageio/image.h"

namespace {

struct TiffMessages {
    std::string error;    // the first error
    std::string warning;  // the last warning
};

std::string format_message(const char* module, const char* fmt, va_list args) {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, args);
    return std::string("libtiff: ") + (module != nullptr ? std::string(module) + ": " : "") + text;
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* m = static_cast<TiffMessages*>(user);
    if (m->error.empty()) m->error = format_message(module, fmt, args);
    return 1;
}

int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    static_cast<TiffMessages*>(user)->warning = format_message(module, fmt, args);
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens the file with handlers that record into m; libtiff may allocate at
// most a little over the largest image for one buffer.
TiffHandle open_tiff(const char* name, const char* mode, TiffMessages* m) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, m);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, m);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxImageBytes + (1 << 20)));
    TIFF* t = TIFFOpenExt(name, mode, opts);
    TIFFOpenOptionsFree(opts);
    return TiffHandle(t);
}

std::string reason(const TiffMessages& m, const char* fallback) {
    if (!m.error.empty()) return m.error;
    if (!m.warning.empty()) return m.warning;
    return fallback;
}

const char kSupported[] = " (gray, RGB or CMYK at 8 or 16 bits)";

// Why the image cannot be read, or "" when it can (then the image's kind is
// set and *minIsWhite says whether gray values run from white).
std::string classify(TIFF* t, Image* img, bool* minIsWhite) {
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, inkset = INKSET_CMYK;
    uint16_t spp = 1, bps = 1, extraCount = 0;
    uint16_t* extraTypes = nullptr;
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return "TIFF without a photometric interpretation";
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    *minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: img->space = ImageSpace::gray; break;
        case PHOTOMETRIC_RGB: img->space = ImageSpace::rgb; break;
        case PHOTOMETRIC_SEPARATED:
            TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
            if (inkset != INKSET_CMYK) return "separated TIFF other than CMYK is not supported";
            img->space = ImageSpace::cmyk;
            break;
        case PHOTOMETRIC_PALETTE: return std::string("palette TIFF is not supported") + kSupported;
        case PHOTOMETRIC_YCBCR: return std::string("YCbCr TIFF is not supported") + kSupported;
        default:
            return "TIFF with photometric interpretation " + std::to_string(photometric) + " is not supported" +
                   kSupported;
    }
    if (bps != 8 && bps != 16) return std::to_string(bps) + "-bit TIFF is not supported" + kSupported;
    if (format != SAMPLEFORMAT_UINT) return "TIFF with non-integer samples is not supported";
    if (TIFFIsTiled(t)) return "tiled TIFF is not supported (strips only)";
    if (planar != PLANARCONFIG_CONTIG) return "TIFF with separate colour planes is not supported";
    const unsigned int colour = img->colour_channels();
    if (spp < colour || spp - colour != extraCount || extraCount > kMaxExtraChannels)
        return std::string(image_space_name(img->space)) + " TIFF with " + std::to_string(spp) +
               " samples per pixel and " + std::to_string(extraCount) + " extra is not supported";
    img->bits = bps;
    img->extra = extraCount;
    img->alpha = extraCount > 0 && extraTypes != nullptr &&
                 (extraTypes[0] == EXTRASAMPLE_UNASSALPHA || extraTypes[0] == EXTRASAMPLE_ASSOCALPHA);
    return "";
}

}  // namespace

bool read_tiff(const char* name, Image* img, std::string* error) {
    TiffMessages m;
    TiffHandle t = open_tiff(name, "r", &m);
    if (t == nullptr) {
        *error = reason(m, "not a TIFF file");
        return false;
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
    bool minIsWhite = false;
    std::string why = classify(t.get(), img, &minIsWhite);
    if (why.empty() && !image_bytes_fit(w, h, img->pixel_bytes()))
        why = "image too large (" + std::to_string(w) + " x " + std::to_string(h) + ")";
    if (!why.empty()) {
        *error = why;
        return false;
    }
    img->width = w;
    img->height = h;
    uint32_t plen = 0;
    void* prof = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &plen, &prof) == 1 && prof != nullptr) {
        auto* b = static_cast<unsigned char*>(prof);
        img->profile.assign(b, b + plen);
    }
    if (static_cast<uint64_t>(TIFFScanlineSize64(t.get())) != img->row_bytes()) {
        *error = "unexpected TIFF row layout";
        return false;
    }
    // Rows are appended as they are decoded, so a truncated file fails
    // before the whole claimed size is ever allocated.
    img->pixels.clear();
    std::vector<unsigned char> row(img->row_bytes());
    for (uint32_t y = 0; y < h; y++) {
        if (TIFFReadScanline(t.get(), row.data(), y, 0) < 0 || !m.error.empty()) {
            *error = reason(m, "read error");
            img->pixels.clear();
            return false;
        }
        img->pixels.insert(img->pixels.end(), row.begin(), row.end());
    }
    if (minIsWhite) {
        if (img->bits == 8) {
            for (unsigned char& v : img->pixels) v = static_cast<unsigned char>(255 - v);
        } else {
            auto* s = reinterpret_cast<uint16_t*>(img->pixels.data());
            for (size_t i = 0; i < img->pixels.size() / 2; i++) s[i] = static_cast<uint16_t>(65535 - s[i]);
        }
    }
    return true;
}

bool write_tiff(const char* name, const Image& img, std::string* error) {
    TiffMessages m;
    TiffHandle t = open_tiff(name, "w", &m);
    if (t == nullptr) {
        *error = reason(m, "cannot create the file");
        return false;
    }
    TIFF* tf = t.get();
    TIFFSetField(tf, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(img.width));
    TIFFSetField(tf, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(img.height));
    TIFFSetField(tf, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(img.bits));
    TIFFSetField(tf, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(img.channels()));
    TIFFSetField(tf, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tf, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tf, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    switch (img.space) {
        case ImageSpace::gray: TIFFSetField(tf, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK); break;
        case ImageSpace::rgb: TIFFSetField(tf, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB); break;
        case ImageSpace::cmyk:
            TIFFSetField(tf, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
            TIFFSetField(tf, TIFFTAG_INKSET, INKSET_CMYK);
            break;
    }
    if (img.extra > 0) {
        std::vector<uint16_t> types(img.extra, EXTRASAMPLE_UNSPECIFIED);
        if (img.alpha) types[0] = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tf, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(img.extra), types.data());
    }
    TIFFSetField(tf, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tf, 0));
    if (!img.profile.empty())
        TIFFSetField(tf, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(img.profile.size()), img.profile.data());
    // libtiff may encode in place, so each row goes through a copy.
    std::vector<unsigned char> row(img.row_bytes());
    bool ok = true;
    for (unsigned int y = 0; y < img.height && ok; y++) {
        std::memcpy(row.data(), img.pixels.data() + img.row_bytes() * y, row.size());
        ok = TIFFWriteScanline(tf, row.data(), y, 0) == 1;
    }
    if (ok) ok = TIFFFlush(tf) == 1;
    t.reset();
    if (ok && !m.error.empty()) ok = false;
    if (!ok) *error = reason(m, "write error");
    return ok;
}

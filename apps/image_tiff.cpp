// TIFF through libtiff: 8-bit RGB (bitmap), RGB with one extra sample
// (bitmap32) and CMYK (cmyk), contiguous strips, with the ICC profile in its
// own tag.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "apps/common.h"
#include "apps/raster.h"

namespace {

// libtiff reports through process-wide handlers; the last error is kept for
// the message of the failing call (the programs are single-threaded).
char g_tiffError[512];

// The message is expanded first and then prefixed, both with bounded writes that cut long text.
// Each call overwrites the previous message, so tiff_error returns the latest one.
void on_error(const char* module, const char* fmt, va_list args) {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, args);
    if (module != nullptr)
        std::snprintf(g_tiffError, sizeof g_tiffError, "libtiff: %s: %s", module, text);
    else
        std::snprintf(g_tiffError, sizeof g_tiffError, "libtiff: %s", text);
}

// Installing an empty handler also replaces libtiff's default one, which would print to stderr.
void on_warning(const char*, const char*, va_list) {
    // Unknown tags and similar notes do not affect the pixels read here.
}

// Has to run before TIFFOpen in each operation. Clearing the buffer keeps an earlier file's error
// out of this one's message, and write_tiff also takes a non-empty buffer as a sign of failure.
void install_handlers() {
    g_tiffError[0] = '\0';
    TIFFSetErrorHandler(on_error);
    TIFFSetWarningHandler(on_warning);
}

// The fallback serves failures for which libtiff reported no text.
std::string tiff_error(const char* fallback) { return g_tiffError[0] != '\0' ? g_tiffError : fallback; }

// Why the image cannot be read as one of the three kinds, or "" when it can
// (then *kind is set).
std::string classify(TIFF* t, uint16_t spp, uint16_t bps, RasterKind* kind) {
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, inkset = INKSET_CMYK;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    // Photometric interpretation has no default in libtiff, so its absence is an error. The tags
    // after it are read with TIFFGetFieldDefaulted, which fills in the standard value when a tag
    // is missing.
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return "TIFF without a photometric interpretation";
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    // The colour model is judged before the depth, so a 1-bit grayscale file is reported as
    // grayscale and not as 1-bit.
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: return "grayscale TIFF is not supported (8-bit RGB or CMYK only)";
        case PHOTOMETRIC_PALETTE: return "palette TIFF is not supported (8-bit RGB or CMYK only)";
        case PHOTOMETRIC_YCBCR: return "YCbCr TIFF is not supported (8-bit RGB or CMYK only)";
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_SEPARATED: break;
        default:
            return "TIFF with photometric interpretation " + std::to_string(photometric) +
                   " is not supported (8-bit RGB or CMYK only)";
    }
    if (bps != 8) return std::to_string(bps) + "-bit TIFF is not supported (8-bit RGB or CMYK only)";
    if (format != SAMPLEFORMAT_UINT) return "TIFF with non-integer samples is not supported";
    // read_tiff decodes with TIFFReadScanline, which works on strips and not on tiles.
    if (TIFFIsTiled(t)) return "tiled TIFF is not supported (strips only)";
    if (planar != PLANARCONFIG_CONTIG) return "TIFF with separate colour planes is not supported";
    // The sample count includes the extra samples, so 4 with one extra means RGB plus one channel.
    // Four samples with no extra declared are refused. The type of the extra sample is not
    // examined.
    if (photometric == PHOTOMETRIC_RGB) {
        if (spp == 3 && extraCount == 0) {
            *kind = RasterKind::bitmap;
            return "";
        }
        if (spp == 4 && extraCount == 1) {
            *kind = RasterKind::bitmap32;
            return "";
        }
        return "RGB TIFF with " + std::to_string(spp) + " samples per pixel is not supported (3, or 4 with one extra)";
    }
    // Reached only for separated images. A missing ink set tag defaults to CMYK, so such a file
    // passes if it has exactly four samples and no extras.
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
    if (inkset != INKSET_CMYK || spp != 4 || extraCount != 0)
        return "separated TIFF other than CMYK is not supported (" + std::to_string(spp) + " samples)";
    *kind = RasterKind::cmyk;
    return "";
}

}  // namespace

// Checks everything the header claims before touching *r, then copies the profile and decodes row
// by row. Each return after a successful open closes the handle.
bool read_tiff(const char* name, Raster* r, std::string* error) {
    install_handlers();
    TIFF* t = TIFFOpen(name, "r");
    if (t == nullptr) {
        *error = tiff_error("not a TIFF file");
        return false;
    }
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    RasterKind kind = RasterKind::bitmap;
    std::string why = classify(t, spp, bps, &kind);
    // With 8-bit samples, which classify has just ensured, spp is also the number of bytes per
    // pixel.
    if (why.empty() && !pixel_bytes_fit(w, h, spp)) why = "image too large";
    if (!why.empty()) {
        *error = why;
        TIFFClose(t);
        return false;
    }
    r->kind = kind;
    r->width = w;
    r->height = h;
    r->profile.clear();
    uint32_t plen = 0;
    void* prof = nullptr;
    // libtiff owns the memory behind prof, so the bytes are copied while the file is still open.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &plen, &prof) == 1 && prof != nullptr) {
        auto* b = static_cast<unsigned char*>(prof);
        r->profile.assign(b, b + plen);
    }
    // TIFFReadScanline writes a full scanline of libtiff's own size into row, which is allocated
    // from row_bytes. Unless the two agree, decoding could run past the buffer or leave part of it
    // unfilled. For 100 RGB pixels libtiff's size is 300.
    if (static_cast<uint64_t>(TIFFScanlineSize64(t)) != r->row_bytes()) {
        *error = "unexpected TIFF row layout";
        TIFFClose(t);
        return false;
    }
    // Rows are appended as they are decoded, so a truncated file fails
    // before the whole claimed size is ever allocated.
    r->pixels.clear();
    std::vector<unsigned char> row(r->row_bytes());
    for (uint32_t y = 0; y < h; y++) {
        // Rows are requested in increasing order, as compressed strips must be decoded from their
        // start.
        if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
            *error = tiff_error("read error");
            TIFFClose(t);
            return false;
        }
        r->pixels.insert(r->pixels.end(), row.begin(), row.end());
    }
    TIFFClose(t);
    return true;
}

bool write_tiff(const char* name, const Raster& r, std::string* error) {
    install_handlers();
    TIFF* t = TIFFOpen(name, "w");
    if (t == nullptr) {
        *error = tiff_error("cannot create the file");
        return false;
    }
    // Samples are one byte each, so bytes per pixel doubles as the sample count.
    const uint16_t spp = static_cast<uint16_t>(r.bytes_per_pixel());
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(r.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(r.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (r.kind == RasterKind::cmyk) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
    } else {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        if (r.kind == RasterKind::bitmap32) {
            // Unassociated alpha means that the colours are not premultiplied. A bitmap32 raster
            // gets this label whatever type of extra sample it was read from.
            const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
    }
    // libtiff derives the default strip height from the scanline size, so width, depth and sample
    // count must be set before this call.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (!r.profile.empty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(r.profile.size()), r.profile.data());
    std::vector<unsigned char> row(r.row_bytes());
    bool ok = true;
    for (unsigned int y = 0; y < r.height && ok; y++) {
        // TIFFWriteScanline takes a non-const buffer and may change it while encoding, so it gets
        // a copy and the caller's raster stays intact.
        std::memcpy(row.data(), r.pixels.data() + r.row_bytes() * y, row.size());
        ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    // The explicit flush brings out the last strip and the directory while a failure can still be
    // returned.
    if (ok) ok = TIFFFlush(t) == 1;
    TIFFClose(t);
    // TIFFClose returns nothing, so an error raised while closing is visible only through the
    // handler's buffer.
    if (ok && g_tiffError[0] != '\0') ok = false;
    if (!ok) *error = tiff_error("write error");
    return ok;
}

/*
 * Carries pixels between raw raster files, the in-memory Raster and decoded Images. Reading parses
 * the header, checks the size it claims against the file and only then allocates and reads the
 * pixels as one block; writing prints the text header and the block, and finishes with the output
 * file's commit. The two exchange functions move the pixel and profile buffers, so the source no
 * longer holds them afterwards.
 */
#include "apps/iccraster/raster.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/common/common.h"
#include "apps/common/names.h"
#include "apps/common/output_file.h"
#include "apps/common/raw_raster.h"
#include "apps/imageio/image.h"

// read_raw_raster casts the header's integer kind straight to the enum, so renumbering either side
// alone must stop the build.
static_assert(static_cast<int>(RawRasterKind::bitmap) == kRawBitmap &&
              static_cast<int>(RawRasterKind::bitmap32) == kRawBitmap32 &&
              static_cast<int>(RawRasterKind::cmyk) == kRawCmyk);

// write_raw_raster puts these words at the head of the file, so changing one changes the file
// format.
const NamedValue<RawRasterKind> kKindNames[] = {
    {RawRasterKind::bitmap, "bitmap"},
    {RawRasterKind::bitmap32, "bitmap32"},
    {RawRasterKind::cmyk, "cmyk"},
};

const char* raster_kind_name(RawRasterKind kind) { return name_of(kind, kKindNames); }

// The header is recognised as the converter does (apps/common/raw_raster.h).
// Unlike the converter, the pixel data must be complete.
bool read_raw_raster(const char* name, Raster* r, std::string* error) {
    FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    RawRasterHeader h;
    switch (read_raw_raster_header(fp, &h)) {
        case RawHeaderStatus::ok: break;
        case RawHeaderStatus::badHeader:
            *error = std::string("not a ") + h.name + " file (bad header)";
            std::fclose(fp);
            return false;
        case RawHeaderStatus::shortFile:
        case RawHeaderStatus::unknown:
            *error = "not a raw raster (bitmap, bitmap32 or cmyk header expected)";
            std::fclose(fp);
            return false;
    }
    r->kind = static_cast<RawRasterKind>(h.kind);
    r->width = h.width;
    r->height = h.height;
    const unsigned int bpp = r->bytes_per_pixel();
    uint64_t left = 0;
    if (!image_bytes_fit(r->width, r->height, bpp)) {
        *error = "raster too large";
        std::fclose(fp);
        return false;
    }
    // Widening comes first so that the product is not formed in 32 bits: 40000 x 40000 bitmap32
    // pixels need 6400000000 bytes.
    const uint64_t need = uint64_t{r->width} * r->height * bpp;
    // Only a shortage is refused; surplus bytes after the pixels are ignored.
    if (!file_bytes_left(fp, &left) || left < need) {
        *error = "pixel data is short: " + std::to_string(need) + " bytes needed, " + std::to_string(left) + " present";
        std::fclose(fp);
        return false;
    }
    r->pixels.assign(need, 0);
    // An empty raster skips the read, because fread returns 0 for a zero size and would look like
    // a failure.
    bool ok = need == 0 || std::fread(r->pixels.data(), need, 1, fp) == 1;
    std::fclose(fp);
    if (!ok) *error = "read error";
    return ok;
}

bool write_raw_raster(const char* name, const Raster& r, std::string* error) {
    OutputFile out;
    if (!out.open(name, false, error)) return false;
    // Cleared so that a nonzero errno after a failure comes from this write and not from an
    // earlier call.
    errno = 0;
    bool ok = std::fprintf(out.stream(), "%s %u %u ", raster_kind_name(r.kind), r.width, r.height) > 0;
    if (ok && !r.pixels.empty()) ok = std::fwrite(r.pixels.data(), r.pixels.size(), 1, out.stream()) == 1;
    if (!ok) {
        *error = out.explain(errno != 0 ? std::strerror(errno) : "write error");
        return false;
    }
    return out.commit(error);
}

bool raster_from_image(Image&& img, Raster* r, std::string* error) {
    // Tested before anything is moved, so a refused image stays whole.
    const bool fits = img.bits == 8 && ((img.space == ImageSpace::rgb && img.extra <= 1) ||
                                        (img.space == ImageSpace::cmyk && img.extra == 0));
    if (!fits) {
        *error = "raw rasters hold 8-bit RGB, RGB+1 extra or CMYK pixels, not " +
                 image_kind_text(img.space, img.extra, img.alpha, img.bits) + " (convert takes them)";
        return false;
    }
    r->kind = img.space == ImageSpace::cmyk ? RawRasterKind::cmyk : img.extra == 1 ? RawRasterKind::bitmap32 : RawRasterKind::bitmap;
    r->width = img.width;
    r->height = img.height;
    r->pixels = std::move(img.pixels);
    r->profile = std::move(img.profile);
    return true;
}

void image_from_raster(Raster&& r, Image* img) {
    *img = Image();
    img->width = r.width;
    img->height = r.height;
    img->space = r.kind == RawRasterKind::cmyk ? ImageSpace::cmyk : ImageSpace::rgb;
    img->extra = r.kind == RawRasterKind::bitmap32 ? 1 : 0;
    // A bitmap32 file does not record what its fourth channel means, so it is taken as alpha.
    img->alpha = img->extra == 1;
    img->bits = 8;
    img->pixels = std::move(r.pixels);
    img->profile = std::move(r.profile);
}

#include "apps/iccraster/raster.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/imageio/image.h"

const char* raster_kind_name(RasterKind kind) {
    switch (kind) {
        case RasterKind::bitmap: return "bitmap";
        case RasterKind::bitmap32: return "bitmap32";
        case RasterKind::cmyk: return "cmyk";
    }
    return "?";
}

namespace {

// The file's size and the current position; false when either is unknown.
bool remaining_bytes(FILE* fp, uint64_t* left) {
    long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) return false;
    long end = std::ftell(fp);
    if (end < here || std::fseek(fp, here, SEEK_SET) != 0) return false;
    *left = static_cast<uint64_t>(end - here);
    return true;
}

}  // namespace

// The header is recognised as the converter does: the magics "bitmap ",
// "bitmap32 " and "cmyk " are tried in turn, then "%u %u" and exactly one
// blank. Unlike the converter, the pixel data must be complete.
bool read_raw_raster(const char* name, Raster* r, std::string* error) {
    FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    static const struct {
        const char* magic;
        RasterKind kind;
    } magics[] = {{"bitmap ", RasterKind::bitmap}, {"bitmap32 ", RasterKind::bitmap32}, {"cmyk ", RasterKind::cmyk}};
    bool found = false;
    for (const auto& m : magics) {
        char buf[16];
        size_t n = std::strlen(m.magic);
        if (std::fread(buf, n, 1, fp) != 1) break;
        if (std::memcmp(buf, m.magic, n) != 0) {
            std::fseek(fp, 0, SEEK_SET);
            continue;
        }
        unsigned int w = 0, h = 0;
        if (std::fscanf(fp, "%u %u", &w, &h) != 2 || std::fgetc(fp) != ' ') {
            *error = std::string("not a ") + raster_kind_name(m.kind) + " file (bad header)";
            std::fclose(fp);
            return false;
        }
        r->kind = m.kind;
        r->width = w;
        r->height = h;
        found = true;
        break;
    }
    if (!found) {
        *error = "not a raw raster (bitmap, bitmap32 or cmyk header expected)";
        std::fclose(fp);
        return false;
    }
    const unsigned int bpp = r->bytes_per_pixel();
    uint64_t left = 0;
    if (!image_bytes_fit(r->width, r->height, bpp)) {
        *error = "raster too large";
        std::fclose(fp);
        return false;
    }
    const uint64_t need = uint64_t{r->width} * r->height * bpp;
    if (!remaining_bytes(fp, &left) || left < need) {
        *error = "pixel data is short: " + std::to_string(need) + " bytes needed, " + std::to_string(left) + " present";
        std::fclose(fp);
        return false;
    }
    r->pixels.assign(need, 0);
    bool ok = need == 0 || std::fread(r->pixels.data(), need, 1, fp) == 1;
    std::fclose(fp);
    if (!ok) *error = "read error";
    return ok;
}

bool write_raw_raster(const char* name, const Raster& r, std::string* error) {
    FILE* fp = std::fopen(name, "wb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    bool ok = std::fprintf(fp, "%s %u %u ", raster_kind_name(r.kind), r.width, r.height) > 0;
    if (ok && !r.pixels.empty()) ok = std::fwrite(r.pixels.data(), r.pixels.size(), 1, fp) == 1;
    if (std::fclose(fp) != 0) ok = false;
    if (!ok) *error = "write error";
    return ok;
}

bool raster_from_image(Image&& img, Raster* r, std::string* error) {
    const bool fits = img.bits == 8 && ((img.space == ImageSpace::rgb && img.extra <= 1) ||
                                        (img.space == ImageSpace::cmyk && img.extra == 0));
    if (!fits) {
        *error = "raw rasters hold 8-bit RGB, RGB+1 extra or CMYK pixels, not " +
                 image_kind_text(img.space, img.extra, img.alpha, img.bits) + " (convert takes them)";
        return false;
    }
    r->kind = img.space == ImageSpace::cmyk ? RasterKind::cmyk : img.extra == 1 ? RasterKind::bitmap32 : RasterKind::bitmap;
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
    img->space = r.kind == RasterKind::cmyk ? ImageSpace::cmyk : ImageSpace::rgb;
    img->extra = r.kind == RasterKind::bitmap32 ? 1 : 0;
    img->alpha = img->extra == 1;
    img->bits = 8;
    img->pixels = std::move(r.pixels);
    img->profile = std::move(r.profile);
}

// PNG through libpng: 8-bit RGB (bitmap) and RGBA (bitmap32), with the ICC
// profile in the iCCP chunk. libpng reports errors by longjmp, so each
// guarded body keeps all of its state in a context owned by the caller.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "apps/common.h"
#include "apps/raster.h"

namespace {

// State of one read or write, reached from the callbacks through libpng's error pointer. Reading
// fills r and writing takes its pixels from cr; the other pointer stays null.
struct PngContext {
    FILE* fp = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Raster* r = nullptr;
    const Raster* cr = nullptr;
    // One pointer per row into the raster's pixels. As a local of a guarded body, this vector
    // would have its destructor skipped by the jump.
    std::vector<png_bytep> rows;
    std::string refusal;   // our reason to refuse the image
    char message[256] = {};  // libpng's error
};

// libpng requires that this handler does not return. The text is copied first, cut to 255
// characters, and the jump then lands at the setjmp of the running body, which returns false.
void on_error(png_structp png, png_const_charp msg) {
    auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(c->message, sizeof c->message, "%s", msg);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp msg) { std::fprintf(stderr, "%s: warning: libpng: %s\n", g_program, msg); }

bool read_body(PngContext* c) {
    // Set before the other libpng calls of this body, because an error in any of them comes back
    // here.
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_init_io(c->png, c->fp);
    // read_png has already consumed the 8 signature bytes, so libpng must not expect them in the
    // stream.
    png_set_sig_bytes(c->png, 8);
    png_read_info(c->png, c->info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(c->png, c->info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        c->refusal = "palette PNG is not supported (8-bit RGB or RGBA only)";
        return false;
    }
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        c->refusal = "grayscale PNG is not supported (8-bit RGB or RGBA only)";
        return false;
    }
    // Palette and gray types are refused first, so a 4-bit palette image is reported as palette
    // and not as 4-bit. Past this test only 8-bit RGB and RGBA remain.
    if (depth != 8) {
        c->refusal = std::to_string(depth) + "-bit PNG is not supported (8-bit RGB or RGBA only)";
        return false;
    }
    Raster* r = c->r;
    r->kind = type == PNG_COLOR_TYPE_RGB_ALPHA ? RasterKind::bitmap32 : RasterKind::bitmap;
    r->width = w;
    r->height = h;
    if (!pixel_bytes_fit(w, h, r->bytes_per_pixel())) {
        c->refusal = "image too large";
        return false;
    }
    png_charp pname = nullptr;
    int compression = 0;
    png_bytep prof = nullptr;
    png_uint_32 plen = 0;
    // The profile is copied because libpng owns the buffer and frees it with the read structures.
    if (png_get_iCCP(c->png, c->info, &pname, &compression, &prof, &plen) != 0 && prof != nullptr)
        r->profile.assign(prof, prof + plen);
    // Must come before png_read_update_info; it lets png_read_image run all the passes of an
    // interlaced image.
    png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);
    // libpng writes whole rows through the pointers set up below, so its row size must equal the
    // raster's: 300 bytes for 100 RGB pixels, 400 for RGBA.
    if (png_get_rowbytes(c->png, c->info) != r->row_bytes()) {
        c->refusal = "unexpected PNG row layout";
        return false;
    }
    r->pixels.assign(r->row_bytes() * h, 0);
    c->rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) c->rows[y] = r->pixels.data() + r->row_bytes() * y;
    png_read_image(c->png, c->rows.data());
    png_read_end(c->png, nullptr);
    return true;
}

// Mirrors read_body: header and profile are set first, since png_write_info writes them out ahead
// of the pixels.
bool write_body(PngContext* c) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    const Raster& r = *c->cr;
    png_init_io(c->png, c->fp);
    png_set_IHDR(c->png, c->info, r.width, r.height, 8,
                 r.kind == RasterKind::bitmap32 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!r.profile.empty()) {
        png_set_iCCP(c->png, c->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, r.profile.data(),
                     static_cast<png_uint_32>(r.profile.size()));
        // libpng can drop a profile it dislikes with a mere warning, so its presence is checked
        // rather than assumed.
        if (png_get_valid(c->png, c->info, PNG_INFO_iCCP) == 0) {
            c->refusal = "libpng refused to embed the profile";
            return false;
        }
    }
    png_write_info(c->png, c->info);
    c->rows.resize(r.height);
    for (unsigned int y = 0; y < r.height; y++)
        c->rows[y] = const_cast<png_bytep>(r.pixels.data() + r.row_bytes() * y);
    png_write_image(c->png, c->rows.data());
    png_write_end(c->png, c->info);
    return true;
}

// Our own refusal comes first, then libpng's message, then a plain "failed" when neither was
// recorded.
std::string failure_text(const PngContext& c) {
    if (!c.refusal.empty()) return c.refusal;
    return std::string("libpng: ") + (c.message[0] != '\0' ? c.message : "failed");
}

}  // namespace

bool read_png(const char* name, Raster* r, std::string* error) {
    PngContext c;
    c.fp = std::fopen(name, "rb");
    if (c.fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    unsigned char sig[8];
    if (std::fread(sig, 8, 1, c.fp) != 1 || png_sig_cmp(sig, 0, 8) != 0) {
        std::fclose(c.fp);
        *error = "not a PNG file";
        return false;
    }
    // Cleared so that an image without an iCCP chunk does not keep a profile from earlier use of
    // the raster.
    r->profile.clear();
    c.r = r;
    c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
    if (c.png != nullptr) c.info = png_create_info_struct(c.png);
    // info also stays null when png could not be created, so this one test covers both
    // allocations.
    bool ok = c.info != nullptr && read_body(&c);
    if (!ok) *error = c.info == nullptr ? "out of memory" : failure_text(c);
    png_destroy_read_struct(&c.png, c.info != nullptr ? &c.info : nullptr, nullptr);
    std::fclose(c.fp);
    return ok;
}

bool write_png(const char* name, const Raster& r, std::string* error) {
    // Refused before the file is opened, because opening for writing would empty an existing one.
    if (r.kind == RasterKind::cmyk) {
        *error = "PNG holds RGB or RGBA pixels only; a cmyk raster cannot be written as PNG";
        return false;
    }
    PngContext c;
    c.cr = &r;
    c.fp = std::fopen(name, "wb");
    if (c.fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    c.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
    if (c.png != nullptr) c.info = png_create_info_struct(c.png);
    bool ok = c.info != nullptr && write_body(&c);
    if (!ok) *error = c.info == nullptr ? "out of memory" : failure_text(c);
    png_destroy_write_struct(&c.png, c.info != nullptr ? &c.info : nullptr);
    // Buffered data may fail to reach the disk only at this point. The file is closed in either
    // case, but an earlier error text is kept.
    if (std::fclose(c.fp) != 0 && ok) {
        ok = false;
        *error = "write error";
    }
    return ok;
}

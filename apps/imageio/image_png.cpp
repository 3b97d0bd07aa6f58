// PNG through libpng: gray, gray+alpha, RGB and RGBA at 8 or 16 bits, with
// palette and low-depth gray images expanded to 8 bits, and the ICC profile
// in the iCCP chunk. libpng reports errors by longjmp, so each guarded body
// keeps all of its state in a context owned by the caller.
#include <png.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "apps/common/common.h"
#include "apps/imageio/image.h"

namespace {

struct PngContext {
    const char* name = nullptr;
    FILE* fp = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Image* img = nullptr;
    const Image* cimg = nullptr;
    uint64_t fileSize = 0;
    std::vector<png_bytep> rows;
    std::string refusal;     // our reason to refuse the image
    char message[256] = {};  // libpng's error
};

void on_error(png_structp png, png_const_charp msg) {
    auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(c->message, sizeof c->message, "%s", msg);
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp msg) {
    auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
    std::fprintf(stderr, "%s: %s: warning: libpng: %s\n", g_program, c->name, msg);
}

// The most a deflate stream inflates to per input byte is a little over
// 1032 bytes, so image data larger than that many times the file cannot be
// in it: such an image is refused before its buffer is allocated.
constexpr uint64_t kMaxInflateRatio = 1033;

bool read_body(PngContext* c) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    png_init_io(c->png, c->fp);
    png_set_sig_bytes(c->png, 8);
    png_read_info(c->png, c->info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(c->png, c->info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(c->png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(c->png);
    if (png_get_valid(c->png, c->info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(c->png);
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(c->png);
    png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);
    const int outType = png_get_color_type(c->png, c->info);
    const int outDepth = png_get_bit_depth(c->png, c->info);
    Image* img = c->img;
    img->width = w;
    img->height = h;
    img->bits = static_cast<unsigned int>(outDepth);
    img->space = (outType & PNG_COLOR_MASK_COLOR) != 0 ? ImageSpace::rgb : ImageSpace::gray;
    img->extra = (outType & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0;
    img->alpha = img->extra == 1;
    if (outDepth != 8 && outDepth != 16) {
        c->refusal = std::to_string(outDepth) + "-bit PNG samples are not supported";
        return false;
    }
    if (!image_bytes_fit(w, h, img->pixel_bytes())) {
        c->refusal = "image too large (" + std::to_string(w) + " x " + std::to_string(h) + ")";
        return false;
    }
    if (png_get_rowbytes(c->png, c->info) != img->row_bytes()) {
        c->refusal = "unexpected PNG row layout";
        return false;
    }
    const uint64_t raw = uint64_t{h} * (1 + (uint64_t{w} * png_get_channels(c->png, c->info) * depth + 7) / 8);
    if (raw / kMaxInflateRatio > c->fileSize + 1024) {
        c->refusal = "image data is short: a " + std::to_string(w) + " x " + std::to_string(h) +
                     " PNG cannot fit in " + std::to_string(c->fileSize) + " bytes";
        return false;
    }
    png_charp pname = nullptr;
    int compression = 0;
    png_bytep prof = nullptr;
    png_uint_32 plen = 0;
    if (png_get_iCCP(c->png, c->info, &pname, &compression, &prof, &plen) != 0 && prof != nullptr)
        img->profile.assign(prof, prof + plen);
    img->pixels.assign(img->row_bytes() * h, 0);
    c->rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) c->rows[y] = img->pixels.data() + img->row_bytes() * y;
    png_read_image(c->png, c->rows.data());
    png_read_end(c->png, nullptr);
    return true;
}

bool write_body(PngContext* c) {
    if (setjmp(png_jmpbuf(c->png))) return false;
    const Image& img = *c->cimg;
    png_init_io(c->png, c->fp);
    const int type = (img.space == ImageSpace::rgb ? PNG_COLOR_MASK_COLOR : 0) | (img.extra == 1 ? PNG_COLOR_MASK_ALPHA : 0);
    png_set_IHDR(c->png, c->info, img.width, img.height, static_cast<int>(img.bits), type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!img.profile.empty()) {
        png_set_iCCP(c->png, c->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, img.profile.data(),
                     static_cast<png_uint_32>(img.profile.size()));
        if (png_get_valid(c->png, c->info, PNG_INFO_iCCP) == 0) {
            c->refusal = "libpng refused to embed the profile";
            return false;
        }
    }
    png_write_info(c->png, c->info);
    if (img.bits == 16 && std::endian::native == std::endian::little) png_set_swap(c->png);
    c->rows.resize(img.height);
    for (unsigned int y = 0; y < img.height; y++)
        c->rows[y] = const_cast<png_bytep>(img.pixels.data() + img.row_bytes() * y);
    png_write_image(c->png, c->rows.data());
    png_write_end(c->png, c->info);
    return true;
}

std::string failure_text(const PngContext& c) {
    if (!c.refusal.empty()) return c.refusal;
    return std::string("libpng: ") + (c.message[0] != '\0' ? c.message : "failed");
}

}  // namespace

bool read_png(const char* name, Image* img, std::string* error) {
    PngContext c;
    c.name = name;
    c.fp = std::fopen(name, "rb");
    if (c.fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    unsigned char sig[8];
    if (!image_file_size(c.fp, &c.fileSize) || std::fread(sig, 8, 1, c.fp) != 1 || png_sig_cmp(sig, 0, 8) != 0) {
        std::fclose(c.fp);
        *error = "not a PNG file";
        return false;
    }
    img->profile.clear();
    c.img = img;
    c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
    if (c.png != nullptr) c.info = png_create_info_struct(c.png);
    bool ok = c.info != nullptr && read_body(&c);
    if (!ok) *error = c.info == nullptr ? "out of memory" : failure_text(c);
    png_destroy_read_struct(&c.png, c.info != nullptr ? &c.info : nullptr, nullptr);
    std::fclose(c.fp);
    if (!ok) img->pixels.clear();
    return ok;
}

bool write_png(const char* name, const Image& img, std::string* error) {
    PngContext c;
    c.name = name;
    c.cimg = &img;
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
    if (std::fclose(c.fp) != 0 && ok) {
        ok = false;
        *error = "write error";
    }
    return ok;
}

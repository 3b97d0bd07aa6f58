// JPEG through libjpeg-turbo: 8-bit gray, RGB (YCbCr or RGB in the file)
// and CMYK (CMYK or YCCK in the file; values inverted when an Adobe marker is
// present, as Adobe's applications write them), with the ICC profile in
// APP2 ICC_PROFILE markers (read in sequence order; written split into
// markers of at most 65,519 profile bytes).
//
// libjpeg's default error handling exits the process; here errors and the
// warnings that mean damaged data longjmp back to the guarded body, which
// keeps all of its state in a context owned by the caller.
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "apps/common/common.h"
#include "apps/imageio/image.h"

namespace {

struct JpegErrors {
    jpeg_error_mgr pub;
    jmp_buf jump;
    const char* name = nullptr;
    char message[JMSG_LENGTH_MAX + 64] = {};
};

[[noreturn]] void fail_with_message(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE)
        std::snprintf(e->message, sizeof e->message, "image too large to decode in memory");
    else
        std::snprintf(e->message, sizeof e->message, "libjpeg: %s", text);
    std::longjmp(e->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { fail_with_message(cinfo); }

// Warnings (level -1) about damaged or truncated data end the decoding: the
// library would otherwise make up the missing pixels. A few harmless ones
// are only shown.
void on_emit_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    const int code = cinfo->err->msg_code;
    if (code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) {
        auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
        char text[JMSG_LENGTH_MAX] = {};
        (*cinfo->err->format_message)(cinfo, text);
        std::fprintf(stderr, "%s: %s: warning: libjpeg: %s\n", g_program, e->name, text);
        return;
    }
    fail_with_message(cinfo);
}

void install_errors(JpegErrors* e, const char* name) {
    jpeg_std_error(&e->pub);
    e->pub.error_exit = on_error_exit;
    e->pub.emit_message = on_emit_message;
    e->name = name;
}

// libjpeg's own working memory (progressive images keep every coefficient).
constexpr long kMaxDecoderMemory = static_cast<long>(kMaxImageBytes);

struct ReadContext {
    jpeg_decompress_struct cinfo;
    JpegErrors err;
    FILE* fp = nullptr;
    uint64_t fileSize = 0;
    Image* img = nullptr;
    JOCTET* icc = nullptr;  // from jpeg_read_icc_profile (malloc)
    unsigned int iccLength = 0;
    std::string refusal;
};

bool read_body(ReadContext* c) {
    if (setjmp(c->err.jump)) return false;
    j_decompress_ptr cinfo = &c->cinfo;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = kMaxDecoderMemory;
    jpeg_stdio_src(cinfo, c->fp);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(cinfo, TRUE);
    Image* img = c->img;
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo->out_color_space = JCS_GRAYSCALE;
            img->space = ImageSpace::gray;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo->out_color_space = JCS_RGB;
            img->space = ImageSpace::rgb;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo->out_color_space = JCS_CMYK;
            img->space = ImageSpace::cmyk;
            break;
        default:
            c->refusal = "JPEG with " + std::to_string(cinfo->num_components) +
                         " components in an unknown colour space is not supported";
            return false;
    }
    img->width = cinfo->image_width;
    img->height = cinfo->image_height;
    img->bits = 8;
    if (!image_bytes_fit(img->width, img->height, img->pixel_bytes())) {
        c->refusal = "image too large (" + std::to_string(img->width) + " x " + std::to_string(img->height) + ")";
        return false;
    }
    // Huffman-coded data spends at least one bit on each 8 x 8 block of the
    // first component, so a file with fewer bytes than that cannot hold the
    // image: refused before its buffer is allocated.
    const uint64_t blocks = ((uint64_t{img->width} + 7) / 8) * ((uint64_t{img->height} + 7) / 8);
    if (!cinfo->arith_code && blocks / 8 > c->fileSize) {
        c->refusal = "image data is short: a " + std::to_string(img->width) + " x " + std::to_string(img->height) +
                     " JPEG cannot fit in " + std::to_string(c->fileSize) + " bytes";
        return false;
    }
    if (jpeg_read_icc_profile(cinfo, &c->icc, &c->iccLength) && c->icc != nullptr)
        img->profile.assign(c->icc, c->icc + c->iccLength);
    jpeg_start_decompress(cinfo);
    if (static_cast<unsigned int>(cinfo->output_components) != img->channels()) {
        c->refusal = "unexpected JPEG output layout";
        return false;
    }
    const size_t rowBytes = img->row_bytes();
    if (!cinfo->arith_code) img->pixels.reserve(rowBytes * img->height);
    // Rows are appended as they are decoded; damaged data stops the loop.
    while (cinfo->output_scanline < cinfo->output_height) {
        const size_t at = img->pixels.size();
        img->pixels.resize(at + rowBytes);
        JSAMPROW row = img->pixels.data() + at;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            c->refusal = "JPEG data ended early";
            return false;
        }
    }
    jpeg_finish_decompress(cinfo);
    if (img->space == ImageSpace::cmyk && cinfo->saw_Adobe_marker)
        for (unsigned char& v : img->pixels) v = static_cast<unsigned char>(255 - v);
    return true;
}

struct WriteContext {
    jpeg_compress_struct cinfo;
    JpegErrors err;
    FILE* fp = nullptr;
    const Image* img = nullptr;
    int quality = 90;
    std::vector<unsigned char> row;
};

bool write_body(WriteContext* c) {
    if (setjmp(c->err.jump)) return false;
    j_compress_ptr cinfo = &c->cinfo;
    const Image& img = *c->img;
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, c->fp);
    cinfo->image_width = img.width;
    cinfo->image_height = img.height;
    cinfo->input_components = static_cast<int>(img.colour_channels());
    cinfo->in_color_space = img.space == ImageSpace::gray  ? JCS_GRAYSCALE
                            : img.space == ImageSpace::rgb ? JCS_RGB
                                                           : JCS_CMYK;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, c->quality, TRUE);
    // CMYK goes out with an Adobe marker and so inverted, as readers expect.
    const bool invert = img.space == ImageSpace::cmyk;
    cinfo->write_Adobe_marker = invert ? TRUE : cinfo->write_Adobe_marker;
    jpeg_start_compress(cinfo, TRUE);
    if (!img.profile.empty())
        jpeg_write_icc_profile(cinfo, img.profile.data(), static_cast<unsigned int>(img.profile.size()));
    const size_t rowBytes = img.row_bytes();
    c->row.resize(rowBytes);
    while (cinfo->next_scanline < cinfo->image_height) {
        const unsigned char* src = img.pixels.data() + rowBytes * cinfo->next_scanline;
        for (size_t i = 0; i < rowBytes; i++) c->row[i] = invert ? static_cast<unsigned char>(255 - src[i]) : src[i];
        JSAMPROW row = c->row.data();
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

bool read_jpeg(const char* name, Image* img, std::string* error) {
    ReadContext c;
    std::memset(&c.cinfo, 0, sizeof c.cinfo);
    c.img = img;
    c.fp = std::fopen(name, "rb");
    if (c.fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    if (!image_file_size(c.fp, &c.fileSize)) {
        std::fclose(c.fp);
        *error = "cannot tell the file's size";
        return false;
    }
    install_errors(&c.err, name);
    c.cinfo.err = &c.err.pub;
    img->profile.clear();
    bool ok = read_body(&c);
    if (!ok) *error = !c.refusal.empty() ? c.refusal : c.err.message;
    std::free(c.icc);
    jpeg_destroy_decompress(&c.cinfo);
    std::fclose(c.fp);
    if (!ok) {
        img->pixels.clear();
        img->profile.clear();
    }
    return ok;
}

bool write_jpeg(const char* name, const Image& img, int quality, std::string* error) {
    if (img.bits != 8 || img.extra != 0) {
        *error = "JPEG holds 8-bit gray, RGB or CMYK pixels only";
        return false;
    }
    WriteContext c;
    std::memset(&c.cinfo, 0, sizeof c.cinfo);
    c.img = &img;
    c.quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    c.fp = std::fopen(name, "wb");
    if (c.fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    install_errors(&c.err, name);
    c.cinfo.err = &c.err.pub;
    bool ok = write_body(&c);
    if (!ok) *error = c.err.message;
    jpeg_destroy_compress(&c.cinfo);
    if (std::fclose(c.fp) != 0 && ok) {
        ok = false;
        *error = "write error";
    }
    return ok;
}

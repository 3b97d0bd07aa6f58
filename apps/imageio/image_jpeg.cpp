// JPEG through libjpeg-turbo: 8-bit gray, RGB (YCbCr or RGB in the file)
// and CMYK (CMYK or YCCK in the file; values inverted when an Adobe marker is
// present, as Adobe's applications write them), with the ICC profile in
// APP2 ICC_PROFILE markers (read in sequence order; written split into
// markers of at most 65,519 profile bytes). Rows stream through the
// decoder and encoder; a progressive or multi-scan file keeps its
// coefficients in the decoder, within kMaxHeldBytes.
//
// libjpeg's default error handling exits the process; here errors and the
// warnings that mean damaged data longjmp back to the guarded call, which
// sets its own jump point (readers and writers may run on any thread).
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "apps/imageio/image.h"
#include "apps/imageio/metadata.h"

namespace {

struct JpegErrors {
    jpeg_error_mgr pub;
    jmp_buf jump;
    std::vector<std::string>* warnings = nullptr;
    char message[JMSG_LENGTH_MAX + 96] = {};
};

[[noreturn]] void fail_with_message(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE)
        std::snprintf(e->message, sizeof e->message,
                      "the decoder needs more memory than its limit of 1 GiB (a progressive or multi-scan JPEG "
                      "keeps every coefficient)");
    else if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY)
        std::snprintf(e->message, sizeof e->message, "out of memory (libjpeg: %s; its limit is 1 GiB)", text);
    else
        std::snprintf(e->message, sizeof e->message, "libjpeg: %s", text);
    std::longjmp(e->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { fail_with_message(cinfo); }

// Warnings (level -1) about damaged or truncated data end the decoding: the
// library would otherwise make up the missing pixels. A few harmless ones
// are only passed on.
void on_emit_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    const int code = cinfo->err->msg_code;
    if (code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) {
        auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
        char text[JMSG_LENGTH_MAX] = {};
        (*cinfo->err->format_message)(cinfo, text);
        try {
            e->warnings->push_back(std::string("libjpeg: ") + text);
        } catch (...) {
            // A warning lost to a memory shortage is no reason to stop.
        }
        return;
    }
    fail_with_message(cinfo);
}

void install_errors(JpegErrors* e, std::vector<std::string>* warnings) {
    jpeg_std_error(&e->pub);
    e->pub.error_exit = on_error_exit;
    e->pub.emit_message = on_emit_message;
    e->warnings = warnings;
}

// Runs step (libjpeg calls that may fail) with the jump point of e set:
// false when libjpeg failed inside it, with e->message saying why. A step
// holds nothing that needs destroying, since the jump skips it.
template <typename Step>
bool guarded(JpegErrors* e, const Step& step) {
    if (setjmp(e->jump)) return false;
    step();
    return true;
}

// Passes count rows, stride bytes apart, one at a time through pass (which
// reads or writes one scanline and returns how many libjpeg took or gave),
// guarded: 0 when every row passed, 1 when one did not, -1 when libjpeg
// failed (e->message says why).
template <typename Pass>
int guarded_scanlines(JpegErrors* e, unsigned char* rows, size_t stride, unsigned int count, const Pass& pass) {
    bool passed = true;
    if (!guarded(e, [&] {
            for (unsigned int i = 0; i < count && passed; i++) passed = pass(rows + stride * i) == 1;
        }))
        return -1;
    return passed ? 0 : 1;
}

// Adobe's CMYK: each sample as 255 minus itself (in place when src is dst).
void invert_samples(const unsigned char* src, unsigned char* dst, size_t n) {
    for (size_t k = 0; k < n; k++) dst[k] = static_cast<unsigned char>(255 - src[k]);
}

// Huffman-coded data spends at least one bit on each 8 x 8 block of the
// first component (also in a progressive file's first DC scan); arithmetic
// coding can spend much less, so a byte per this many blocks is asked of it.
constexpr uint64_t kArithBlocksPerByte = 64;

bool is_icc_marker(const jpeg_saved_marker_ptr m) {
    return m->marker == JPEG_APP0 + 2 && m->data_length >= 14 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0;
}

class JpegReader final : public ImageReader {
public:
    JpegReader() { std::memset(&cinfo, 0, sizeof cinfo); }
    ~JpegReader() override {
        std::free(icc);
        if (created) jpeg_destroy_decompress(&cinfo);
        if (fp != nullptr) std::fclose(fp);
    }
    bool open(const char* name, std::string* error);
    bool read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) override;

    jpeg_decompress_struct cinfo;
    JpegErrors err;
    bool created = false;
    FILE* fp = nullptr;
    uint64_t fileSize = 0;
    JOCTET* icc = nullptr;  // from jpeg_read_icc_profile (malloc)
    unsigned int iccLength = 0;
    bool iccRead = false;
    bool invert = false;  // Adobe CMYK
};

bool read_header(JpegReader* r) {
    return guarded(&r->err, [r] {
        jpeg_create_decompress(&r->cinfo);
        r->created = true;
        // libjpeg's own working memory (progressive images keep every
        // coefficient): beyond it, the decoder fails instead of allocating.
        r->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxHeldBytes);
        jpeg_stdio_src(&r->cinfo, r->fp);
        jpeg_save_markers(&r->cinfo, JPEG_APP0 + 2, 0xffff);
        jpeg_read_header(&r->cinfo, TRUE);
    });
}

bool start(JpegReader* r) {
    return guarded(&r->err, [r] {
        r->iccRead = jpeg_read_icc_profile(&r->cinfo, &r->icc, &r->iccLength) != 0;
        jpeg_start_decompress(&r->cinfo);
    });
}

bool JpegReader::open(const char* name, std::string* error) {
    fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    if (!image_file_size(fp, &fileSize)) {
        *error = "cannot tell the file's size";
        return false;
    }
    install_errors(&err, &warnings);
    cinfo.err = &err.pub;
    if (!read_header(this)) {
        *error = err.message;
        return false;
    }
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo.out_color_space = JCS_GRAYSCALE;
            header_.space = ImageSpace::gray;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo.out_color_space = JCS_RGB;
            header_.space = ImageSpace::rgb;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo.out_color_space = JCS_CMYK;
            header_.space = ImageSpace::cmyk;
            break;
        default:
            *error = "JPEG with " + std::to_string(cinfo.num_components) +
                     " components in an unknown colour space is not supported";
            return false;
    }
    header_.width = cinfo.image_width;
    header_.height = cinfo.image_height;
    header_.bits = 8;
    if (cinfo.num_components == 3) {
        const jpeg_component_info& y = cinfo.comp_info[0];
        const bool chromaOne = cinfo.comp_info[1].h_samp_factor == 1 && cinfo.comp_info[1].v_samp_factor == 1 &&
                               cinfo.comp_info[2].h_samp_factor == 1 && cinfo.comp_info[2].v_samp_factor == 1;
        if (chromaOne && y.h_samp_factor == 1 && y.v_samp_factor == 1) header_.subsampling = JpegSubsampling::s444;
        else if (chromaOne && y.h_samp_factor == 2 && y.v_samp_factor == 1) header_.subsampling = JpegSubsampling::s422;
    }
    // The claimed pixels must fit in the file before anything is allocated
    // for them (the decoder's buffers are sized in jpeg_start_decompress).
    const uint64_t blocks = ((uint64_t{header_.width} + 7) / 8) * ((uint64_t{header_.height} + 7) / 8);
    const uint64_t least = cinfo.arith_code ? blocks / kArithBlocksPerByte : blocks / 8;
    if (least > fileSize) {
        *error = "image data is short: a" + std::string(cinfo.arith_code ? "n arithmetic-coded " : " ") +
                 std::to_string(header_.width) + " x " + std::to_string(header_.height) + " JPEG cannot fit in " +
                 std::to_string(fileSize) + " bytes" +
                 (cinfo.arith_code ? " (at least one byte per 64 blocks of 8 x 8 pixels is asked)" : "");
        return false;
    }
    if (header_.row_bytes() > kMaxRowBytes) {
        *error = "image too wide";
        return false;
    }
    if (!start(this)) {
        *error = err.message;
        return false;
    }
    if (iccRead && icc != nullptr) {
        header_.profile.assign(icc, icc + iccLength);
    } else {
        for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next)
            if (is_icc_marker(m)) {
                header_.profileDamage = "its ICC_PROFILE markers are damaged (a sequence number is missing, "
                                        "repeated or out of range)";
                break;
            }
    }
    std::free(icc);
    icc = nullptr;
    if (static_cast<unsigned int>(cinfo.output_components) != header_.channels()) {
        *error = "unexpected JPEG output layout";
        return false;
    }
    invert = header_.space == ImageSpace::cmyk && cinfo.saw_Adobe_marker;
    return true;
}

bool JpegReader::read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) {
    if (count > cinfo.output_height - cinfo.output_scanline) {
        *error = "read past the last row";
        return false;
    }
    const int read = guarded_scanlines(&err, rows, stride, count,
                                       [this](JSAMPROW row) { return jpeg_read_scanlines(&cinfo, &row, 1); });
    if (read != 0) {
        *error = read > 0 ? "JPEG data ended early" : err.message;
        return false;
    }
    if (invert) {
        const size_t rowBytes = header_.row_bytes();
        for (unsigned int i = 0; i < count; i++) invert_samples(rows + stride * i, rows + stride * i, rowBytes);
    }
    if (cinfo.output_scanline == cinfo.output_height && !guarded(&err, [this] { jpeg_finish_decompress(&cinfo); })) {
        *error = err.message;
        return false;
    }
    return true;
}

class JpegWriter final : public ImageWriter {
public:
    JpegWriter() { std::memset(&cinfo, 0, sizeof cinfo); }
    ~JpegWriter() override {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    bool write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) override;
    bool finish(std::string* error) override;

    jpeg_compress_struct cinfo;
    JpegErrors err;
    bool created = false;
    FILE* fp = nullptr;
    const ImageHeader* h = nullptr;  // during the start only
    ImageWriteOptions options;
    bool invert = false;
    std::vector<unsigned char> row;  // an inverted CMYK row
};

bool start(JpegWriter* w) {
    return guarded(&w->err, [w] {
        j_compress_ptr cinfo = &w->cinfo;
        const ImageHeader& h = *w->h;
        jpeg_create_compress(cinfo);
        w->created = true;
        jpeg_stdio_dest(cinfo, w->fp);
        cinfo->image_width = h.width;
        cinfo->image_height = h.height;
        cinfo->input_components = static_cast<int>(h.colour_channels());
        cinfo->in_color_space = h.space == ImageSpace::gray  ? JCS_GRAYSCALE
                                : h.space == ImageSpace::rgb ? JCS_RGB
                                                             : JCS_CMYK;
        jpeg_set_defaults(cinfo);
        jpeg_set_quality(cinfo, w->options.quality, TRUE);
        if (h.space == ImageSpace::rgb) {
            const JpegSubsampling s = w->options.subsampling;
            cinfo->comp_info[0].h_samp_factor = s == JpegSubsampling::s444 ? 1 : 2;
            cinfo->comp_info[0].v_samp_factor = s == JpegSubsampling::s420 ? 2 : 1;
        }
        // CMYK goes out with an Adobe marker and so inverted, as readers expect.
        if (w->invert) cinfo->write_Adobe_marker = TRUE;
        if (h.metadata != nullptr) jpeg_set_metadata_density(cinfo, *h.metadata);
        jpeg_start_compress(cinfo, TRUE);
        if (h.metadata != nullptr) jpeg_write_metadata(cinfo, *h.metadata);
        if (!h.profile.empty())
            jpeg_write_icc_profile(cinfo, h.profile.data(), static_cast<unsigned int>(h.profile.size()));
    });
}

bool JpegWriter::write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) {
    if (count > cinfo.image_height - cinfo.next_scanline) {
        *error = "write past the last row";
        return false;
    }
    // libjpeg takes rows through non-const pointers but only reads them.
    const int written = guarded_scanlines(&err, const_cast<unsigned char*>(rows), stride, count, [this](JSAMPROW row) {
        if (invert) {
            invert_samples(row, this->row.data(), this->row.size());
            row = this->row.data();
        }
        return jpeg_write_scanlines(&cinfo, &row, 1);
    });
    if (written != 0) {
        *error = written > 0 ? "libjpeg: a row was not taken" : err.message;
        return false;
    }
    return true;
}

bool JpegWriter::finish(std::string* error) {
    if (cinfo.next_scanline != cinfo.image_height) {
        *error = "image ended early";
        return false;
    }
    if (!guarded(&err, [this] { jpeg_finish_compress(&cinfo); })) {
        *error = err.message;
        return false;
    }
    return flush_stream(fp, error);
}

}  // namespace

std::unique_ptr<ImageReader> open_jpeg_reader(const char* name, std::string* error) {
    return make_open_reader<JpegReader>(name, error);
}

std::unique_ptr<ImageWriter> open_jpeg_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions& o,
                                              std::string* error) {
    if (h.bits != 8 || h.extra != 0) {
        *error = "JPEG holds 8-bit gray, RGB or CMYK pixels only";
        return nullptr;
    }
    auto w = std::make_unique<JpegWriter>();
    w->fp = fp;
    w->h = &h;
    w->options = o;
    w->options.quality = o.quality < 1 ? 1 : o.quality > 100 ? 100 : o.quality;
    w->invert = h.space == ImageSpace::cmyk;
    if (w->invert) w->row.resize(h.row_bytes());
    install_errors(&w->err, &w->warnings);
    w->cinfo.err = &w->err.pub;
    if (!start(w.get())) {
        *error = w->err.message;
        return nullptr;
    }
    w->h = nullptr;
    return w;
}

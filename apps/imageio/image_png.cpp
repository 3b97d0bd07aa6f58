// PNG through libpng: gray, gray+alpha, RGB and RGBA at 8 or 16 bits, with
// palette and low-depth gray images expanded to 8 bits, and the ICC profile
// in the iCCP chunk. Rows stream one at a time; an interlaced image is
// decoded whole (within kMaxHeldBytes), as its passes cover every row.
//
// libpng reports errors by longjmp, so each guarded call sets its own jump
// point (readers and writers may run on any thread) and keeps its state in
// the reader or writer object.
#include <png.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "apps/imageio/image.h"
#include "apps/imageio/metadata.h"

namespace {

// What one read or write struct reports through its callbacks.
struct PngReport {
    char message[256] = {};              // libpng's error
    std::vector<std::string>* warnings = nullptr;  // where its warnings go
    std::string* profileDamage = nullptr;          // a warning about the iCCP chunk (reading)
};

void on_error(png_structp png, png_const_charp msg) {
    auto* r = static_cast<PngReport*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", msg);
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp msg) {
    auto* r = static_cast<PngReport*>(png_get_error_ptr(png));
    try {
        const std::string text = std::string("libpng: ") + msg;
        if (r->profileDamage != nullptr && std::strncmp(msg, "iCCP", 4) == 0 && r->profileDamage->empty())
            *r->profileDamage = text;
        else
            r->warnings->push_back(text);
    } catch (...) {
        // A warning lost to a memory shortage is no reason to stop.
    }
}

// The most a deflate stream inflates to per input byte is a little over
// 1032 bytes, so image data larger than that many times the file cannot be
// in it: such an image is refused before anything is allocated for it.
constexpr uint64_t kMaxInflateRatio = 1033;

// Ancillary chunks libpng keeps (text, sPLT, unknown), and the largest
// chunk it allocates: a profile or a text chunk beyond that is refused.
constexpr png_uint_32 kMaxCachedChunks = 1000;
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{16} << 20;
// Widest image: a row of 16-bit RGBA stays within kMaxRowBytes.
constexpr png_uint_32 kMaxWidth = static_cast<png_uint_32>(kMaxRowBytes / 8);

std::string libpng_text(const PngReport& r) {
    return std::string("libpng: ") + (r.message[0] != '\0' ? r.message : "failed");
}

class PngReader final : public ImageReader {
public:
    ~PngReader() override {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (fp != nullptr) std::fclose(fp);
    }
    bool open(const char* name, std::string* error);
    bool read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) override;

    FILE* fp = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReport report;
    uint64_t fileSize = 0;
    bool interlaced = false;
    unsigned int next = 0;               // the next row to hand out
    std::vector<unsigned char> whole;    // an interlaced image
    std::vector<png_bytep> wholeRows;
};

bool guarded_read_info(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_init_io(r->png, r->fp);
    png_set_sig_bytes(r->png, 8);
    png_set_user_limits(r->png, kMaxWidth, PNG_UINT_31_MAX);
    png_set_chunk_cache_max(r->png, kMaxCachedChunks);
    png_set_chunk_malloc_max(r->png, kMaxChunkBytes);
    // Text, palettes of suggestions, EXIF and unknown chunks are skipped
    // unread: the pixels do not need them (metadata is read on its own),
    // and libpng would allocate what their header claims before reading it.
    static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf";
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
    png_read_info(r->png, r->info);
    return true;
}

bool guarded_update_info(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(r->png, r->info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
    if (png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(r->png);
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(r->png);
    png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);
    return true;
}

bool guarded_read_row_range(PngReader* r, unsigned char* rows, size_t stride, unsigned int count) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    for (unsigned int i = 0; i < count; i++) png_read_row(r->png, rows + stride * i, nullptr);
    return true;
}

bool guarded_read_image(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_read_image(r->png, r->wholeRows.data());
    return true;
}

bool guarded_read_end(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_read_end(r->png, nullptr);
    return true;
}

bool PngReader::open(const char* name, std::string* error) {
    report.warnings = &warnings;
    report.profileDamage = &header_.profileDamage;
    fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    unsigned char sig[8];
    if (!image_file_size(fp, &fileSize) || std::fread(sig, 8, 1, fp) != 1 || png_sig_cmp(sig, 0, 8) != 0) {
        *error = "not a PNG file";
        return false;
    }
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &report, on_error, on_warning);
    if (png != nullptr) info = png_create_info_struct(png);
    if (info == nullptr) {
        *error = "out of memory";
        return false;
    }
    if (!guarded_read_info(this)) {
        *error = libpng_text(report);
        return false;
    }
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    // The decoded kind, worked out from the header before libpng allocates
    // its row buffers (in png_read_update_info).
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    header_.width = w;
    header_.height = h;
    header_.bits = depth == 16 ? 16 : 8;
    header_.space = (type & PNG_COLOR_MASK_COLOR) != 0 ? ImageSpace::rgb : ImageSpace::gray;
    header_.extra = (type & PNG_COLOR_MASK_ALPHA) != 0 || trns ? 1 : 0;
    header_.alpha = header_.extra == 1;
    interlaced = interlace != PNG_INTERLACE_NONE;
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    if (header_.row_bytes() > kMaxRowBytes) {
        *error = "image too wide (" + size + "; rows are limited to 64 MiB)";
        return false;
    }
    const uint64_t raw = uint64_t{h} * (1 + (uint64_t{w} * png_get_channels(png, info) * depth + 7) / 8);
    if (raw / kMaxInflateRatio > fileSize + 1024) {
        *error = "image data is short: a " + size + " PNG cannot fit in " + std::to_string(fileSize) + " bytes";
        return false;
    }
    if (interlaced && uint64_t{h} * header_.row_bytes() > kMaxHeldBytes) {
        *error = "an interlaced PNG is decoded whole, and this one (" + size +
                 ") needs more than the limit of 1 GiB; save it without interlacing";
        return false;
    }
    png_charp pname = nullptr;
    int compression = 0;
    png_bytep prof = nullptr;
    png_uint_32 plen = 0;
    if (png_get_iCCP(png, info, &pname, &compression, &prof, &plen) != 0 && prof != nullptr)
        header_.profile.assign(prof, prof + plen);
    if (!guarded_update_info(this)) {
        *error = libpng_text(report);
        return false;
    }
    if (png_get_rowbytes(png, info) != header_.row_bytes()) {
        *error = "unexpected PNG row layout";
        return false;
    }
    return true;
}

bool PngReader::read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) {
    if (count > header_.height - next) {
        *error = "read past the last row";
        return false;
    }
    const size_t rowBytes = header_.row_bytes();
    if (interlaced) {
        if (whole.empty()) {
            try {
                whole.resize(rowBytes * header_.height);
                wholeRows.resize(header_.height);
            } catch (const std::bad_alloc&) {
                *error = "out of memory";
                return false;
            }
            for (unsigned int y = 0; y < header_.height; y++) wholeRows[y] = whole.data() + rowBytes * y;
            if (!guarded_read_image(this)) {
                *error = libpng_text(report);
                return false;
            }
        }
        for (unsigned int i = 0; i < count; i++) std::memcpy(rows + stride * i, wholeRows[next + i], rowBytes);
    } else if (!guarded_read_row_range(this, rows, stride, count)) {
        *error = libpng_text(report);
        return false;
    }
    next += count;
    if (next == header_.height) {
        if (!guarded_read_end(this)) {
            *error = libpng_text(report);
            return false;
        }
        whole = std::vector<unsigned char>();
        wholeRows = std::vector<png_bytep>();
    }
    return true;
}

class PngWriter final : public ImageWriter {
public:
    ~PngWriter() override {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
    bool write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) override;
    bool finish(std::string* error) override;

    FILE* fp = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReport report;
    const ImageHeader* h = nullptr;  // during the start only
    std::string refusal;
};

bool guarded_start(PngWriter* w) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    const ImageHeader& h = *w->h;
    png_init_io(w->png, w->fp);
    const int type = (h.space == ImageSpace::rgb ? PNG_COLOR_MASK_COLOR : 0) | (h.extra == 1 ? PNG_COLOR_MASK_ALPHA : 0);
    png_set_IHDR(w->png, w->info, h.width, h.height, static_cast<int>(h.bits), type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!h.profile.empty()) {
        png_set_iCCP(w->png, w->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, h.profile.data(),
                     static_cast<png_uint_32>(h.profile.size()));
        if (png_get_valid(w->png, w->info, PNG_INFO_iCCP) == 0) {
            w->refusal = "libpng refused to embed the profile";
            return false;
        }
    }
    if (h.metadata != nullptr) png_set_metadata(w->png, w->info, *h.metadata);
    png_write_info(w->png, w->info);
    if (h.bits == 16 && std::endian::native == std::endian::little) png_set_swap(w->png);
    return true;
}

bool guarded_write_rows(PngWriter* w, const unsigned char* rows, size_t stride, unsigned int count) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    for (unsigned int i = 0; i < count; i++) png_write_row(w->png, rows + stride * i);
    return true;
}

bool guarded_write_end(PngWriter* w) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    // Nothing follows the image data; libpng 1.6.39 would write the eXIf
    // chunk a second time after it if given the info.
    png_write_end(w->png, nullptr);
    return true;
}

bool PngWriter::write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) {
    if (!guarded_write_rows(this, rows, stride, count)) {
        *error = libpng_text(report);
        return false;
    }
    return true;
}

bool PngWriter::finish(std::string* error) {
    if (!guarded_write_end(this)) {
        *error = libpng_text(report);
        return false;
    }
    return flush_stream(fp, error);
}

}  // namespace

std::unique_ptr<ImageReader> open_png_reader(const char* name, std::string* error) {
    return make_open_reader<PngReader>(name, error);
}

std::unique_ptr<ImageWriter> open_png_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions&,
                                             std::string* error) {
    auto w = std::make_unique<PngWriter>();
    w->fp = fp;
    w->h = &h;
    w->report.warnings = &w->warnings;
    w->report.profileDamage = nullptr;
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->report, on_error, on_warning);
    if (w->png != nullptr) w->info = png_create_info_struct(w->png);
    if (w->info == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    if (!guarded_start(w.get())) {
        *error = !w->refusal.empty() ? w->refusal : libpng_text(w->report);
        return nullptr;
    }
    w->h = nullptr;
    return w;
}

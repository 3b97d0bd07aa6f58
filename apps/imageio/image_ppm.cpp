// Binary PPM ("P6", RGB) and PGM ("P5", gray), 8 bits (maximum 255) or 16
// bits (maximum 65535, big-endian samples in the file), read and written a
// row at a time.
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/imageio/image.h"

namespace {

// Skips white space and '#' comments (which run to the end of the line).
void skip_space(FILE* fp) {
    // Held as int, since EOF must stay distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(fp)) != EOF) {
        if (c == '#') {
            while ((c = std::fgetc(fp)) != EOF && c != '\n') {
            }
        } else if (!std::isspace(c)) {
            // The first character that belongs to a field goes back, so read_field() sees it as
            // its first digit.
            std::ungetc(c, fp);
            return;
        }
    }
}

// A decimal header field: digits only, no sign, at most 9 of them.
bool read_field(FILE* fp, unsigned int* out) {
    skip_space(fp);
    unsigned int v = 0;
    int digits = 0, c;
    while ((c = std::fgetc(fp)) != EOF && std::isdigit(c)) {
        // Nine digits reach at most 999,999,999, which fits 32 bits, so the sum below cannot wrap;
        // a tenth digit fails the field.
        if (++digits > 9) return false;
        v = v * 10 + static_cast<unsigned int>(c - '0');
    }
    // The character that ended the number stays in the stream. After the maximum value it is the
    // separator that open() reads itself.
    if (c != EOF) std::ungetc(c, fp);
    *out = v;
    return digits > 0;
}

// 16-bit samples are big-endian in the file and native in memory.
void swap_samples(unsigned char* bytes, size_t n) {
    if (std::endian::native == std::endian::big) return;
    // Swapping is its own inverse, so reader and writer share this. An odd last byte would be left
    // alone.
    for (size_t i = 0; i + 1 < n; i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// Owns its FILE: open_ppm_reader() sets fp before it calls open(), and the destructor closes it on
// success and failure alike.
class PpmReader final : public ImageReader {
public:
    ~PpmReader() override {
        if (fp != nullptr) std::fclose(fp);
    }
    std::string open();
    bool read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) override {
        const size_t rowBytes = header_.row_bytes();
        // Rows of an image 0 pixels wide hold nothing: no loop over a height
        // of up to 999,999,999 rows.
        if (rowBytes == 0) return true;
        for (unsigned int i = 0; i < count; i++) {
            unsigned char* row = rows + stride * i;
            // The row is read as one item, so a partly read row counts as 0 items and fails.
            if (std::fread(row, rowBytes, 1, fp) != 1) {
                *error = "pixel data is short";
                return false;
            }
            if (header_.bits == 16) swap_samples(row, rowBytes);
        }
        return true;
    }

    FILE* fp = nullptr;
};

// Returns "" on success, with the stream at the first pixel byte, where read_rows() carries on;
// otherwise the reason.
std::string PpmReader::open() {
    char magic[2] = {};
    if (std::fread(magic, 2, 1, fp) != 1 || magic[0] != 'P') return "not a PPM file";
    if (magic[1] == '4' || magic[1] == '1') return "bitmap PBM is not supported (binary PGM or PPM only)";
    if (magic[1] == '3' || magic[1] == '2') return "plain (text) PNM is not supported (binary PGM or PPM only)";
    if (magic[1] != '5' && magic[1] != '6') return "not a PPM file";
    unsigned int w = 0, h = 0, maxval = 0;
    if (!read_field(fp, &w) || !read_field(fp, &h) || !read_field(fp, &maxval)) return "not a PPM file (bad header)";
    // Exactly one white space character separates the header from the pixels.
    int sep = std::fgetc(fp);
    // Just one character is taken, because a pixel byte may itself have the value of a white space
    // character, such as 10.
    if (sep == EOF || !std::isspace(sep)) return "not a PPM file (bad header)";
    if (maxval != 255 && maxval != 65535)
        return "PPM with maximum value " + std::to_string(maxval) + " is not supported (255 or 65535 only)";
    header_.space = magic[1] == '6' ? ImageSpace::rgb : ImageSpace::gray;
    header_.bits = maxval == 255 ? 8 : 16;
    header_.width = w;
    header_.height = h;
    if (header_.row_bytes() > kMaxRowBytes) return "image too wide (rows are limited to 64 MiB)";
    // The row limit checked above keeps this product well inside 64 bits, even for 999,999,999
    // rows.
    const uint64_t need = uint64_t{h} * header_.row_bytes();
    uint64_t size = 0;
    // The header's length comes off the file size. "P5\n4 2\n255\n" is 11 bytes and its pixels 8,
    // so the file needs at least 19.
    const long here = std::ftell(fp);
    if (here < 0 || !image_file_size(fp, &size) || size - static_cast<uint64_t>(here) < need)
        return "pixel data is short";
    return "";
}

// Writes to a FILE that stays the caller's: finish() flushes it and nothing here closes it.
class PpmWriter final : public ImageWriter {
public:
    bool write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) override {
        for (unsigned int i = 0; i < count; i++) {
            const unsigned char* row = rows + stride * i;
            if (bits == 16) {
                // The caller's rows are const and stay native, so the swap is done on a copy of
                // one row.
                std::memcpy(swapped.data(), row, swapped.size());
                swap_samples(swapped.data(), swapped.size());
                row = swapped.data();
            }
            if (rowBytes != 0 && std::fwrite(row, rowBytes, 1, fp) != 1) {
                *error = std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    bool finish(std::string* error) override { return flush_stream(fp, error); }

    FILE* fp = nullptr;
    unsigned int bits = 8;
    size_t rowBytes = 0;
    std::vector<unsigned char> swapped;
};

}  // namespace

std::unique_ptr<ImageReader> open_ppm_reader(const char* name, std::string* error) {
    auto r = std::make_unique<PpmReader>();
    r->fp = std::fopen(name, "rb");
    if (r->fp == nullptr) {
        *error = std::strerror(errno);
        return nullptr;
    }
    *error = r->open();
    // Returning here destroys the reader, which closes the file.
    if (!error->empty()) return nullptr;
    return r;
}

std::unique_ptr<ImageWriter> open_ppm_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions&,
                                             std::string* error) {
    auto w = std::make_unique<PpmWriter>();
    w->fp = fp;
    w->bits = h.bits;
    w->rowBytes = h.row_bytes();
    // Exactly one row, since write_rows() takes its copy length from this size.
    if (h.bits == 16) w->swapped.resize(w->rowBytes);
    if (std::fprintf(fp, "P%c\n%u %u\n%u\n", h.space == ImageSpace::gray ? '5' : '6', h.width, h.height,
                     h.bits == 16 ? 65535u : 255u) < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    return w;
}

// Binary PPM ("P6", RGB) and PGM ("P5", gray), 8 bits (maximum 255) or 16
// bits (maximum 65535, big-endian samples in the file).
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/imageio/image.h"

namespace {

// Skips white space and '#' comments (which run to the end of the line).
void skip_space(FILE* fp) {
    int c;
    while ((c = std::fgetc(fp)) != EOF) {
        if (c == '#') {
            while ((c = std::fgetc(fp)) != EOF && c != '\n') {
            }
        } else if (!std::isspace(c)) {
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
        if (++digits > 9) return false;
        v = v * 10 + static_cast<unsigned int>(c - '0');
    }
    if (c != EOF) std::ungetc(c, fp);
    *out = v;
    return digits > 0;
}

// 16-bit samples are big-endian in the file and native in memory.
void swap_samples(std::vector<unsigned char>* bytes) {
    if (std::endian::native == std::endian::big) return;
    for (size_t i = 0; i + 1 < bytes->size(); i += 2) std::swap((*bytes)[i], (*bytes)[i + 1]);
}

std::string read_body(FILE* fp, Image* img) {
    char magic[2] = {};
    if (std::fread(magic, 2, 1, fp) != 1 || magic[0] != 'P') return "not a PPM file";
    if (magic[1] == '4' || magic[1] == '1') return "bitmap PBM is not supported (binary PGM or PPM only)";
    if (magic[1] == '3' || magic[1] == '2') return "plain (text) PNM is not supported (binary PGM or PPM only)";
    if (magic[1] != '5' && magic[1] != '6') return "not a PPM file";
    unsigned int w = 0, h = 0, maxval = 0;
    if (!read_field(fp, &w) || !read_field(fp, &h) || !read_field(fp, &maxval)) return "not a PPM file (bad header)";
    // Exactly one white space character separates the header from the pixels.
    int sep = std::fgetc(fp);
    if (sep == EOF || !std::isspace(sep)) return "not a PPM file (bad header)";
    if (maxval != 255 && maxval != 65535)
        return "PPM with maximum value " + std::to_string(maxval) + " is not supported (255 or 65535 only)";
    img->space = magic[1] == '6' ? ImageSpace::rgb : ImageSpace::gray;
    img->bits = maxval == 255 ? 8 : 16;
    if (!image_bytes_fit(w, h, img->pixel_bytes())) return "image too large";
    img->width = w;
    img->height = h;
    const uint64_t need = uint64_t{h} * img->row_bytes();
    uint64_t size = 0;
    const long here = std::ftell(fp);
    if (here < 0 || !image_file_size(fp, &size) || size - static_cast<uint64_t>(here) < need)
        return "pixel data is short";
    img->pixels.assign(need, 0);
    if (need != 0 && std::fread(img->pixels.data(), need, 1, fp) != 1) return "pixel data is short";
    if (img->bits == 16) swap_samples(&img->pixels);
    return "";
}

}  // namespace

bool read_ppm(const char* name, Image* img, std::string* error) {
    FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    *error = read_body(fp, img);
    std::fclose(fp);
    if (!error->empty()) img->pixels.clear();
    return error->empty();
}

bool write_ppm(const char* name, const Image& img, std::string* error) {
    FILE* fp = std::fopen(name, "wb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    bool ok = std::fprintf(fp, "P%c\n%u %u\n%u\n", img.space == ImageSpace::gray ? '5' : '6', img.width, img.height,
                           img.bits == 16 ? 65535u : 255u) > 0;
    if (ok && img.bits == 16) {
        std::vector<unsigned char> be = img.pixels;
        swap_samples(&be);
        ok = std::fwrite(be.data(), be.size(), 1, fp) == 1;
    } else if (ok && !img.pixels.empty()) {
        ok = std::fwrite(img.pixels.data(), img.pixels.size(), 1, fp) == 1;
    }
    if (std::fclose(fp) != 0) ok = false;
    if (!ok) *error = "write error";
    return ok;
}

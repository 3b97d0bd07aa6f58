// Binary PPM ("P6"): 8-bit RGB only.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/raster.h"

namespace {

// Skips white space and '#' comments (which run to the end of the line).
void skip_space(FILE* fp) {
    // Stops with the first significant character still unread, because it is pushed back. The
    // header fields rely on that, since this character is normally their first digit.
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
    // For "640 480" v runs 6, 64, 640, and the space that ends the number goes back to the stream.
    // The limit of 9 digits keeps v at or below 999999999, so the arithmetic cannot wrap in 32
    // bits; a tenth digit fails the field.
    skip_space(fp);
    unsigned int v = 0;
    int digits = 0, c;
    while ((c = std::fgetc(fp)) != EOF && std::isdigit(c)) {
        if (++digits > 9) return false;
        v = v * 10 + static_cast<unsigned int>(c - '0');
    }
    if (c != EOF) std::ungetc(c, fp);
    *out = v;
    // A field without digits also fails, so end of file and a stray letter are both refused here.
    return digits > 0;
}

}  // namespace

bool read_ppm(const char* name, Raster* r, std::string* error) {
    FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    char magic[2] = {};
    unsigned int w = 0, h = 0, maxval = 0;
    // A file shorter than two bytes, or one that doesn't start with 'P', leaves ok false and gets
    // the bad header message below.
    bool ok = std::fread(magic, 2, 1, fp) == 1 && magic[0] == 'P';
    if (ok && magic[1] != '6') {
        *error = magic[1] == '5' || magic[1] == '2'   ? "grayscale PNM is not supported (8-bit RGB PPM only)"
                 : magic[1] == '4' || magic[1] == '1' ? "bitmap PBM is not supported (8-bit RGB PPM only)"
                 : magic[1] == '3'                    ? "plain (text) PPM is not supported (binary P6 only)"
                                                      : "not a PPM file";
        std::fclose(fp);
        return false;
    }
    if (!ok || !read_field(fp, &w) || !read_field(fp, &h) || !read_field(fp, &maxval)) {
        *error = "not a PPM file (bad header)";
        std::fclose(fp);
        return false;
    }
    // Exactly one white space character separates the header from the pixels.
    int sep = std::fgetc(fp);
    // Only one byte may be consumed here. Pixel bytes can themselves equal a space or '#', so
    // calling skip_space would swallow image data.
    if (sep == EOF || !std::isspace(sep)) {
        *error = "not a PPM file (bad header)";
        std::fclose(fp);
        return false;
    }
    if (maxval != 255) {
        *error = maxval > 255 ? "16-bit PPM is not supported (8-bit RGB only)"
                              : "PPM with maximum value " + std::to_string(maxval) + " is not supported (255 only)";
        std::fclose(fp);
        return false;
    }
    // This has to pass before the allocation below, whose size comes straight from the header.
    if (!pixel_bytes_fit(w, h, 3)) {
        *error = "image too large";
        std::fclose(fp);
        return false;
    }
    r->kind = RasterKind::bitmap;
    r->width = w;
    r->height = h;
    r->profile.clear();
    r->pixels.assign(size_t{w} * h * 3, 0);
    // The pixels are read as one item, so a partial read counts as failure. The empty case is
    // split off because fread returns 0 for an item of size zero.
    ok = r->pixels.empty() || std::fread(r->pixels.data(), r->pixels.size(), 1, fp) == 1;
    std::fclose(fp);
    if (!ok) *error = "pixel data is short";
    return ok;
}

bool write_ppm(const char* name, const Raster& r, std::string* error) {
    // Checked before fopen, so a raster of the wrong kind doesn't truncate an existing file.
    if (r.kind != RasterKind::bitmap) {
        *error = std::string("PPM holds RGB pixels only; a ") + raster_kind_name(r.kind) +
                 " raster cannot be written as PPM";
        return false;
    }
    FILE* fp = std::fopen(name, "wb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    bool ok = std::fprintf(fp, "P6\n%u %u\n255\n", r.width, r.height) > 0;
    if (ok && !r.pixels.empty()) ok = std::fwrite(r.pixels.data(), r.pixels.size(), 1, fp) == 1;
    // Buffered bytes may reach the disk only in fclose, so its result decides success too.
    if (std::fclose(fp) != 0) ok = false;
    if (!ok) *error = "write error";
    return ok;
}

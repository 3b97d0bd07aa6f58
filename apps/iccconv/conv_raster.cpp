#include "apps/iccconv/conv_raster.h"

#include <cstring>

FILE* read_raster_header(const char* name, unsigned int* width, unsigned int* height, long* offset,
                         const char** kindName, int* kind, FILE* out) {
    FILE* fp = std::fopen(name, "r");
    if (fp == nullptr) {
        std::fprintf(out, "couldnt open %s\n", name);
        return nullptr;
    }
    *kind = rasterNone;
    struct Magic {
        const char* text;
        const char* name;
        const char* message;
        int kind;
    };
    static const Magic magics[] = {
        {"bitmap ", "bitmap", "not a bitmap file\n", rasterBitmap},
        {"bitmap32 ", "bitmap32", "not a bitmap32 file\n", rasterBitmap32},
        {"cmyk ", "cmyk", "not a cmyk file\n", rasterCmyk},
    };
    for (const Magic& m : magics) {
        size_t n = std::strlen(m.text);
        char buf[16];
        if (std::fread(buf, n, 1, fp) != 1) {
            std::fclose(fp);
            return nullptr;
        }
        if (std::memcmp(buf, m.text, n) != 0) {
            std::fseek(fp, 0, SEEK_SET);
            continue;
        }
        unsigned int w = 0, h = 0;
        if (std::fscanf(fp, "%u %u", &w, &h) != 2 || std::fgetc(fp) != ' ') {
            std::fputs(m.message, out);
            std::fclose(fp);
            return nullptr;
        }
        *width = w;
        *height = h;
        if (kindName != nullptr) *kindName = m.name;
        *kind = m.kind;
        if (offset != nullptr) *offset = std::ftell(fp);
        return fp;
    }
    std::fputs("unrecognized file format\n", out);
    std::fclose(fp);
    return nullptr;
}

/*
 * Identifies a raw raster by trying each known magic in turn, then reads its width and height.
 */
#include "apps/common/raw_raster.h"

#include <cstring>

RawHeaderStatus read_raw_raster_header(std::FILE* fp, RawRasterHeader* h) {
    static const struct {
        const char* magic;
        const char* name;
        int kind;
    } magics[] = {{"bitmap ", "bitmap", kRawBitmap}, {"bitmap32 ", "bitmap32", kRawBitmap32}, {"cmyk ", "cmyk", kRawCmyk}};
    for (const auto& m : magics) {
        char buf[16];
        const size_t n = std::strlen(m.magic);
        if (std::fread(buf, n, 1, fp) != 1) return RawHeaderStatus::shortFile;
        if (std::memcmp(buf, m.magic, n) != 0) {
            // Each magic is compared from the first byte, so the stream must be seekable and the
            // header at its start.
            std::fseek(fp, 0, SEEK_SET);
            continue;
        }
        h->kind = m.kind;
        h->name = m.name;
        unsigned int w = 0, hh = 0;
        // Exactly one blank is taken after the height: "cmyk 640 480 " leaves the stream on the
        // byte that follows.
        if (std::fscanf(fp, "%u %u", &w, &hh) != 2 || std::fgetc(fp) != ' ') return RawHeaderStatus::badHeader;
        h->width = w;
        h->height = hh;
        return RawHeaderStatus::ok;
    }
    return RawHeaderStatus::unknown;
}

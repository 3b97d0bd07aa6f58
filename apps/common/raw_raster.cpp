#include "apps/common/raw_raster.h"

#include <sys/stat.h>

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
            std::fseek(fp, 0, SEEK_SET);
            continue;
        }
        h->kind = m.kind;
        h->name = m.name;
        unsigned int w = 0, hh = 0;
        if (std::fscanf(fp, "%u %u", &w, &hh) != 2 || std::fgetc(fp) != ' ') return RawHeaderStatus::badHeader;
        h->width = w;
        h->height = hh;
        return RawHeaderStatus::ok;
    }
    return RawHeaderStatus::unknown;
}

bool file_size(std::FILE* fp, uint64_t* size) {
    struct stat st {};
    if (::fstat(::fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file_bytes_left(std::FILE* fp, uint64_t* left) {
    uint64_t size = 0;
    const long at = std::ftell(fp);
    if (at < 0 || !file_size(fp, &size) || size < static_cast<uint64_t>(at)) return false;
    *left = size - static_cast<uint64_t>(at);
    return true;
}

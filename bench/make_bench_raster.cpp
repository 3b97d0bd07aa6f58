// Writes the benchmark's rasters in the converter's raw format ("bitmap W H "
// or "cmyk W H ", then the pixel rows), and counts the distinct colours of a
// raster.
//
//   make_bench_raster smooth|noisy rgb|cmyk W H OUT
//   make_bench_raster colours RASTER
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/iccconv/conv_raster.h"
#include "bench/scene.h"

namespace {

// Produces synthetic test rasters and reports how many different colours a raster contains. main
// picks one of the two jobs from the arguments and checks them before a file is opened. Writing
// goes row by row through a single row buffer, while counting gathers the pixels in memory first.
// Both jobs return the process exit status: 1 for a file error, against 2 for wrong arguments.
int usage() {
    std::fputs("usage: make_bench_raster smooth|noisy rgb|cmyk W H OUT\n"
               "       make_bench_raster colours RASTER\n",
               stderr);
    return 2;
}

int write_raster(const std::string& scene, const std::string& space, unsigned int w, unsigned int h,
                 const char* path) {
    // A space other than "rgb" means four channels; main has already limited it to the two known
    // words.
    const int channels = space == "rgb" ? 3 : 4;
    const int noise = scene == "noisy" ? kSceneNoise : 0;
    FILE* fp = std::fopen(path, "wb");
    if (fp == nullptr) {
        std::perror(path);
        return 1;
    }
    std::fprintf(fp, "%s %u %u ", channels == 3 ? "bitmap" : "cmyk", w, h);
    std::vector<unsigned char> row(size_t(w) * channels);
    for (unsigned int y = 0; y < h; y++) {
        for (unsigned int x = 0; x < w; x++) scene_pixel(x, y, w, h, channels, noise, &row[size_t(x) * channels]);
        // The row is written as a single item, so a partial write returns 0 and is caught.
        if (!row.empty() && std::fwrite(row.data(), row.size(), 1, fp) != 1) {
            std::perror(path);
            std::fclose(fp);
            return 1;
        }
    }
    // Closing flushes the buffered bytes, so a full disk may show only here.
    if (std::fclose(fp) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

int count_colours(const char* path) {
    unsigned int w = 0, h = 0;
    int kind = 0;
    FILE* fp = read_raster_header(path, &w, &h, nullptr, nullptr, &kind, stderr);
    if (fp == nullptr) return 1;
    // The stored pixel can be wider than the channels counted, so the file is stepped by this size
    // and just the leading channel bytes are copied.
    const size_t bpp = raster_bytes_per_pixel(kind);
    const int channels = kind == rasterBitmap ? 3 : 4;
    std::vector<unsigned char> all(size_t(w) * h * channels), row(size_t(w) * bpp);
    // Counts complete rows only. If a 20-row file ends after 10, both printed figures cover 10 * w
    // pixels and the unread rest does not count as a colour.
    size_t rows = 0;
    for (; rows < h && std::fread(row.data(), row.size(), 1, fp) == 1; rows++)
        for (unsigned int x = 0; x < w; x++)
            std::memcpy(&all[(rows * w + x) * channels], &row[x * bpp], channels);
    std::fclose(fp);
    std::printf("%llu distinct of %llu pixels\n",
                static_cast<unsigned long long>(scene_distinct(all.data(), uint64_t(rows) * w, channels)),
                static_cast<unsigned long long>(uint64_t(rows) * w));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This form has its own argument count, so it is tested before the check for the writing form.
    if (argc == 3 && std::strcmp(argv[1], "colours") == 0) return count_colours(argv[2]);
    if (argc != 6) return usage();
    std::string scene = argv[1], space = argv[2];
    if ((scene != "smooth" && scene != "noisy") || (space != "rgb" && space != "cmyk")) return usage();
    char* end = nullptr;
    unsigned long w = std::strtoul(argv[3], &end, 10);
    // The end test refuses trailing text such as "12x", and the zero test refuses an empty
    // argument. With the upper limit a CMYK row is at most 65535 * 4 = 262140 bytes.
    if (*end != '\0' || w == 0 || w > 65535) return usage();
    unsigned long h = std::strtoul(argv[4], &end, 10);
    if (*end != '\0' || h == 0 || h > 65535) return usage();
    return write_raster(scene, space, static_cast<unsigned int>(w), static_cast<unsigned int>(h), argv[5]);
}

// The benchmark program of the converter (built as iccconv_bench): runs the
// conversion with a chosen row loop, so that whole runs of the
// straightforward loop and of the fast loop can be timed against each other
// without touching the converter's own command line, and makes the rasters
// the benchmark converts.
//
//   iccconv_bench run [--reference] [--threads N] [--no-cache]
//                                 in.bitmap in.icc out.bitmap out.icc intent1 intent2
//   iccconv_bench make-rgb W H out.bitmap     photo-like RGB raster
//   iccconv_bench make-cmyk W H out.cmyk      photo-like CMYK raster
//   iccconv_bench colours raster              distinct pixel values of a raster
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/conv_run.h"
#include "apps/conv_raster.h"

namespace {

int usage() {
    std::fputs("usage: iccconv_bench run [--reference] [--threads N] [--no-cache] "
               "in.bitmap in.icc out.bitmap out.icc intent1 intent2\n"
               "       iccconv_bench make-rgb|make-cmyk W H out\n"
               "       iccconv_bench colours raster\n",
               stderr);
    return 2;
}

// A smooth scene with sensor noise, like a photograph: large soft gradients,
// shaded round objects, a textured band and a few flat areas, each channel
// with a little independent noise. A CMYK raster is separated from it. Neighbouring pixels are close but rarely
// equal, so the image holds a few hundred thousand distinct colours.
void photo_pixel(unsigned int x, unsigned int y, unsigned int w, unsigned int h, uint32_t& rng, unsigned char* px) {
    double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
    double c[3];
    // Sky to ground.
    c[0] = 60 + 120 * v + 40 * std::sin(6.0 * u);
    c[1] = 110 + 60 * std::cos(3.0 * u + 2.0 * v);
    c[2] = 220 - 150 * v;
    // Shaded discs.
    const double discs[4][3] = {{0.3, 0.6, 0.18}, {0.7, 0.4, 0.22}, {0.55, 0.8, 0.12}, {0.15, 0.25, 0.1}};
    for (int d = 0; d < 4; d++) {
        double dx = u - discs[d][0], dy = v - discs[d][1], r = discs[d][2];
        double q = (dx * dx + dy * dy) / (r * r);
        if (q < 1.0) {
            double shade = 1.0 - 0.6 * q + 0.3 * dx / r;
            c[0] = (d == 0 ? 200 : d == 1 ? 40 : 150) * shade;
            c[1] = (d == 0 ? 60 : d == 1 ? 160 : 140) * shade;
            c[2] = (d == 2 ? 30 : d == 3 ? 230 : 90) * shade;
        }
    }
    // Textured band (foliage-like).
    if (v > 0.85) {
        double t = std::sin(u * 180.0) * std::cos(v * 140.0);
        c[0] = 50 + 30 * t;
        c[1] = 120 + 50 * t;
        c[2] = 40 + 20 * t;
    }
    // A flat sign and a flat wall, as photographs of scenes have.
    bool flat = (u > 0.05 && u < 0.2 && v > 0.5 && v < 0.6) || (u > 0.85 && v < 0.3);
    for (int k = 0; k < 3; k++) {
        double n = 0.0;
        if (!flat) {
            rng = rng * 1664525u + 1013904223u;
            n = static_cast<double>((rng >> 24) % 7) - 3.0;
        }
        double val = c[k] + n;
        px[k] = static_cast<unsigned char>(val < 0 ? 0 : val > 255 ? 255 : val);
    }
}

int make_raster(const char* kind, unsigned int w, unsigned int h, const char* path, int channels) {
    FILE* fp = std::fopen(path, "wb");
    if (fp == nullptr) {
        std::perror(path);
        return 1;
    }
    std::fprintf(fp, "%s %u %u ", kind, w, h);
    std::vector<unsigned char> row(static_cast<size_t>(w) * channels);
    uint32_t rng = 12345;
    for (unsigned int y = 0; y < h; y++) {
        for (unsigned int x = 0; x < w; x++) {
            unsigned char* px = &row[size_t(x) * channels];
            unsigned char rgb[3];
            photo_pixel(x, y, w, h, rng, rgb);
            if (channels == 3) {
                std::memcpy(px, rgb, 3);
            } else {
                // A plain separation with half grey replacement, as a CMYK
                // photograph made from an RGB one has.
                int c = 255 - rgb[0], m = 255 - rgb[1], ye = 255 - rgb[2];
                int k = std::min(c, std::min(m, ye)) / 2;
                px[0] = static_cast<unsigned char>(c - k);
                px[1] = static_cast<unsigned char>(m - k);
                px[2] = static_cast<unsigned char>(ye - k);
                px[3] = static_cast<unsigned char>(k);
            }
        }
        if (!row.empty() && std::fwrite(row.data(), row.size(), 1, fp) != 1) {
            std::perror(path);
            std::fclose(fp);
            return 1;
        }
    }
    return std::fclose(fp) == 0 ? 0 : 1;
}

int count_colours(const char* path) {
    unsigned int w = 0, h = 0;
    int kind = 0;
    FILE* fp = read_raster_header(path, &w, &h, nullptr, nullptr, &kind, stderr);
    if (fp == nullptr) return 1;
    const size_t bpp = raster_bytes_per_pixel(kind);
    const int keyBytes = kind == rasterCmyk ? 4 : 3;
    std::vector<uint64_t> seen((uint64_t(1) << (8 * keyBytes)) / 64);
    std::vector<unsigned char> row(w * bpp);
    uint64_t distinct = 0;
    for (unsigned int y = 0; y < h && std::fread(row.data(), row.size(), 1, fp) == 1; y++)
        for (unsigned int x = 0; x < w; x++) {
            uint32_t key = 0;
            for (int k = 0; k < keyBytes; k++) key |= uint32_t(row[x * bpp + k]) << (8 * k);
            uint64_t bit = uint64_t(1) << (key % 64);
            if (!(seen[key / 64] & bit)) {
                seen[key / 64] |= bit;
                distinct++;
            }
        }
    std::fclose(fp);
    std::printf("%llu distinct of %llu pixels\n", static_cast<unsigned long long>(distinct),
                static_cast<unsigned long long>(uint64_t(w) * h));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if ((cmd == "make-rgb" || cmd == "make-cmyk") && argc == 5) {
        unsigned int w = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
        unsigned int h = static_cast<unsigned int>(std::strtoul(argv[3], nullptr, 10));
        return cmd == "make-rgb" ? make_raster("bitmap", w, h, argv[4], 3) : make_raster("cmyk", w, h, argv[4], 4);
    }
    if (cmd == "colours" && argc == 3) return count_colours(argv[2]);
    if (cmd != "run") return usage();
    ConvertOptions options;
    int i = 2;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        std::string o = argv[i];
        if (o == "--reference") {
            options.reference = true;
        } else if (o == "--threads" && i + 1 < argc) {
            options.threads = static_cast<unsigned int>(std::strtoul(argv[++i], nullptr, 10));
        } else if (o == "--no-cache") {
            options.pixelCache = false;
        } else {
            return usage();
        }
    }
    // The converter's own name first, so the text printed is the program's.
    std::vector<char*> args;
    static char name[] = "iccconv";
    args.push_back(name);
    for (; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    return iccconv_run_with(static_cast<int>(args.size()) - 1, args.data(), stdout, options);
}

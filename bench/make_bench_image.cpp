// Makes the image benchmark's photographs: the photo-like scene (smooth,
// with sensor noise of a few levels) as an 8- or 16-bit RGB TIFF, a JPEG or
// a PNG of any size, written a strip at a time through the programs'
// writers, so that a gigabyte scan takes little memory to make.
//
//   make_bench_image tiff8|tiff16|jpeg|png WIDTH HEIGHT OUT [PROFILE]
//
// PROFILE, when given, is embedded. 16-bit samples are the 8-bit scene
// times 257 plus a noise of their own in the low byte, so that they use the
// whole range.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/common.h"
#include "apps/imageio/image.h"
#include "bench/scene.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s tiff8|tiff16|jpeg|png WIDTH HEIGHT OUT [PROFILE]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    ImageHeader h;
    h.width = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
    h.height = static_cast<unsigned int>(std::strtoul(argv[3], nullptr, 10));
    h.bits = kind == "tiff16" ? 16 : 8;
    const ImageFormat f = kind == "jpeg" ? ImageFormat::jpeg : kind == "png" ? ImageFormat::png : ImageFormat::tiff;
    if (argc > 5 && !read_whole_file(argv[5], &h.profile)) {
        std::perror(argv[5]);
        return 1;
    }
    FILE* fp = std::fopen(argv[4], "wb");
    if (fp == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    std::string error;
    ImageWriteOptions o;
    o.quality = 92;
    std::unique_ptr<ImageWriter> w = open_image_writer(fp, f, h, o, &error);
    if (w == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[4], error.c_str());
        return 1;
    }
    const unsigned int strip = 64;
    std::vector<unsigned char> scene(size_t{h.width} * 3 * strip), rows(h.row_bytes() * strip);
    uint32_t noise = 12345;
    for (unsigned int y = 0; y < h.height; y += strip) {
        const unsigned int n = std::min(strip, h.height - y);
        for (unsigned int r = 0; r < n; r++)
            for (unsigned int x = 0; x < h.width; x++)
                scene_pixel(x, y + r, h.width, h.height, 3, kSceneNoise, scene.data() + (size_t{r} * h.width + x) * 3);
        if (h.bits == 8) {
            std::memcpy(rows.data(), scene.data(), size_t{h.width} * 3 * n);
        } else {
            auto* s = reinterpret_cast<uint16_t*>(rows.data());
            for (size_t i = 0; i < size_t{h.width} * 3 * n; i++) {
                noise = noise * 1664525u + 1013904223u;
                s[i] = static_cast<uint16_t>(std::min(65535u, scene[i] * 257u + (noise >> 24)));
            }
        }
        if (!w->write_rows(rows.data(), h.row_bytes(), n, &error)) {
            std::fprintf(stderr, "%s: %s\n", argv[4], error.c_str());
            return 1;
        }
    }
    if (!w->finish(&error) || std::fclose(fp) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[4], error.c_str());
        return 1;
    }
    return 0;
}

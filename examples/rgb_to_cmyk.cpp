// Converts a buffer of RGB pixels to CMYK through a transform made from an
// RGB and a CMYK profile (relative colorimetric), on the transform's
// threads, and prints a few of the converted pixels.
//
//   rgb_to_cmyk RGB_PROFILE CMYK_PROFILE [WIDTH HEIGHT]   (default 256 x 256)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "icc/core/file.h"
#include "icc/core/handle.h"
#include "icc/core/icc.h"
#include "icc/core/read.h"
#include "icc/transform/transform.h"

namespace {

// Reads a profile; an empty handle (after a message) when that fails.
icmHandle<icc> read_profile(const char* program, const char* path) {
    icmReadError err;
    icmHandle<icc> p(icmRead_profile_file(path, 0, &err));
    if (!p) std::fprintf(stderr, "%s: %s: %s\n", program, path, err.text);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s RGB_PROFILE CMYK_PROFILE [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    unsigned int width = 256, height = 256;
    if (argc == 5) {
        width = static_cast<unsigned int>(std::strtoul(argv[3], nullptr, 10));
        height = static_cast<unsigned int>(std::strtoul(argv[4], nullptr, 10));
    }
    // The profiles first, so that the transform (which uses them) goes first.
    icmHandle<icc> rgb = read_profile(argv[0], argv[1]);
    icmHandle<icc> cmyk = read_profile(argv[0], argv[2]);
    if (!rgb || !cmyk) return 1;

    icmHandle<icmTransform> t(new_icmTransform());
    if (!t) {
        std::fprintf(stderr, "%s: out of memory\n", argv[0]);
        return 1;
    }
    icmPixelLayout in, out;
    in.sample = out.sample = icmSampleU8;
    in.channels = 3;
    out.channels = 4;
    if (t->init_profiles(rgb.get(), icRelativeColorimetric, cmyk.get(), icRelativeColorimetric, in, out) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], t->errorText);
        return 1;
    }

    // A gradient: red across, green down, blue the other way.
    std::vector<unsigned char> pixels(size_t(width) * height * 3), inks(size_t(width) * height * 4);
    for (unsigned int y = 0; y < height; y++)
        for (unsigned int x = 0; x < width; x++) {
            unsigned char* px = &pixels[(size_t(y) * width + x) * 3];
            px[0] = static_cast<unsigned char>(x * 255 / (width > 1 ? width - 1 : 1));
            px[1] = static_cast<unsigned char>(y * 255 / (height > 1 ? height - 1 : 1));
            px[2] = static_cast<unsigned char>(255 - px[0]);
        }
    if (t->convert(pixels.data(), size_t(width) * 3, inks.data(), size_t(width) * 4, width, height) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], t->errorText);
        return 1;
    }
    std::printf("converted %u x %u RGB pixels to CMYK (the transform uses up to %u threads)\n", width, height,
                t->thread_count());
    const size_t corners[] = {0, size_t(width) - 1, size_t(height - 1) * width, size_t(height) * width - 1};
    for (size_t i : corners) {
        const unsigned char* px = &pixels[i * 3];
        const unsigned char* ink = &inks[i * 4];
        std::printf("RGB %3d %3d %3d -> CMYK %3d %3d %3d %3d\n", px[0], px[1], px[2], ink[0], ink[1], ink[2], ink[3]);
    }
    return 0;
}

// Fuzz target: the image decoders (PNG, TIFF, JPEG, PPM/PGM) over arbitrary
// bytes, and for what they decode, the encoder of the same format and the
// decoder again on its output.
//
// Input: the image file itself; the format is recognised from its content
// as iccraster does. The readers take a file name, so the bytes are written
// to a temporary file first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/imageio/image.h"
#include "tests/fuzz/targets.h"

namespace {

// Made once and never destroyed, so that the exit handler that removes the
// temporary files still finds it.
const std::string& temp_dir() {
    static std::string* dir = [] {
        auto* d = new std::string;
        char tmpl[] = "/tmp/icc_fuzz_image_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) *d = tmpl;
        std::atexit([] {
            const std::string& t = temp_dir();
            for (const char* n : {"/in.img", "/out.img"}) std::remove((t + n).c_str());
            std::remove(t.c_str());
        });
        return d;
    }();
    return *dir;
}

// Images above this size are only decoded, so that each input stays quick.
constexpr size_t kMaxRewriteBytes = size_t{1} << 20;

}  // namespace

int fuzz_image(const uint8_t* data, size_t size) {
    const std::string& dir = temp_dir();
    if (dir.empty()) return 0;
    const std::string in = dir + "/in.img", out = dir + "/out.img";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string error;
    const ImageFormat format = sniff_image(in.c_str(), &error);
    Image img;
    if (format == ImageFormat::none || !read_image(in.c_str(), format, &img, &error)) return 0;
    if (img.pixels.size() > kMaxRewriteBytes) return 0;
    if (write_image(out.c_str(), format, img, ImageWriteOptions(), &error)) {
        Image back;
        read_image(out.c_str(), format, &back, &error);
    }
    return 0;
}

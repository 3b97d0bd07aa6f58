// Fuzz target: the image decoders (PNG, TIFF, JPEG, PPM/PGM) over arbitrary
// bytes, and for what they decode, the encoder of the same format and the
// decoder again on its output.
//
// Input: the image file itself; the format is recognised from its content
// as iccraster does. The readers take a file name: the bytes go to a file
// in memory (tests/fuzz/mem_file.h).
#include <string>

#include "apps/imageio/image.h"
#include "tests/fuzz/mem_file.h"
#include "tests/fuzz/targets.h"

namespace {

// Images above this size are only decoded, so that each input stays quick.
constexpr size_t kMaxRewriteBytes = size_t{1} << 20;

}  // namespace

int fuzz_image(const uint8_t* data, size_t size) {
    // Made once and never destroyed: the files live as long as the process.
    static FuzzMemFile* inFile = new FuzzMemFile("fuzz_image_in");
    static FuzzMemFile* outFile = new FuzzMemFile("fuzz_image_out");
    if (!inFile->ok() || !outFile->ok() || !inFile->set(data, size)) return 0;
    const char* in = inFile->name().c_str();
    const char* out = outFile->name().c_str();
    std::string error;
    const ImageFormat format = sniff_image(in, &error);
    Image img;
    if (format == ImageFormat::none || !read_image(in, format, &img, &error)) return 0;
    if (img.pixels.size() > kMaxRewriteBytes) return 0;
    if (write_image(out, format, img, ImageWriteOptions(), &error)) {
        Image back;
        read_image(out, format, &back, &error);
    }
    return 0;
}

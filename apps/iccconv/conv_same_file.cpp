/*
 * Tests the output path against the input raster and the two profiles in turn, comparing file
 * identity where the output already exists and path text otherwise, and returns the message for
 * the first match.
 */
#include "apps/iccconv/conv_same_file.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// True when the two paths name one file. `out` is the output's status, valid
// when `outExists`.
bool same_file(const char* output, const struct stat& out, bool outExists, const char* input) {
    struct stat in {};
    // An input that cannot be examined falls through to the text comparison, even when the output
    // exists.
    if (outExists && ::stat(input, &in) == 0) return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    return std::strcmp(output, input) == 0;
}

}  // namespace

const char* conv_output_clash(const char* output, const char* inRaster, const char* inProfile,
                              const char* outProfile) {
    struct stat out {};
    const bool outExists = ::stat(output, &out) == 0;
    if (same_file(output, out, outExists, inRaster)) return "output is the same file as the input\n";
    if (same_file(output, out, outExists, inProfile)) return "output is the same file as the input profile\n";
    if (same_file(output, out, outExists, outProfile)) return "output is the same file as the output profile\n";
    return nullptr;
}

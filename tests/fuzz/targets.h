// The fuzz targets' one-input functions. Each takes arbitrary bytes, must
// never crash, hang, leak or touch memory it does not own, and returns 0.
// tests/fuzz/driver.cpp turns one of them into a libFuzzer program or into a
// replayer of saved inputs; the regression test calls them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

int fuzz_profile(const uint8_t* data, size_t size);
int fuzz_tag(const uint8_t* data, size_t size);
// The selector byte of a fuzz_tag input for a tag type (Unknown for a type
// that is not implemented).
int fuzz_tag_selector(unsigned int typeSig);
int fuzz_raster(const uint8_t* data, size_t size);
int fuzz_image(const uint8_t* data, size_t size);
int fuzz_transform(const uint8_t* data, size_t size);

// Small hand-made profiles the targets pair fuzzed data with: an RGB
// matrix/TRC display profile and a CMYK output profile with 8-bit Luts.
std::vector<uint8_t> fuzz_rgb_profile();
std::vector<uint8_t> fuzz_cmyk_profile();

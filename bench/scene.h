// The benchmark's photo-like scene: soft sky and ground gradients, shaded
// round objects, a textured band and two flat areas, as a photograph of a
// scene has them. The smooth version is the scene itself; the noisy version
// adds independent noise of a few levels to every channel of every pixel,
// as a camera sensor does, so that almost every pixel is a distinct colour.
// The CMYK version is a plain separation of the RGB scene (with its own
// noise per ink). The same coordinates always give the same pixel.
#pragma once

#include <cstdint>

// Noise of a noisy scene: uniform whole levels in -kSceneNoise..kSceneNoise.
constexpr int kSceneNoise = 6;

// One pixel of the scene: 3 bytes (RGB) or 4 (CMYK); noise 0 = smooth.
void scene_pixel(unsigned int x, unsigned int y, unsigned int w, unsigned int h, int channels, int noise,
                 unsigned char* px);

// Fills rows of a w x h raster (w * channels bytes per row, no padding).
void scene_fill(unsigned char* pixels, unsigned int w, unsigned int h, int channels, int noise);

// Distinct pixel values among count pixels of channels (3 or 4) bytes each.
uint64_t scene_distinct(const unsigned char* pixels, uint64_t count, int channels);

#include "bench/scene.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A well-mixed hash of the position and channel, so that the noise of each
// sample is independent of every other and of the order of generation.
uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

int noise_at(unsigned int x, unsigned int y, int channel, int noise) {
    if (noise == 0) return 0;
    uint64_t r = mix((uint64_t(y) << 36) ^ (uint64_t(x) << 4) ^ uint64_t(channel));
    return static_cast<int>(r % uint64_t(2 * noise + 1)) - noise;
}

// Smooth value noise in -1..1: hashed values on a lattice, blended with a
// smooth step, summed over four octaves (detail at several scales, as
// clouds and foliage have).
double lattice(int64_t i, int64_t j, int octave, int channel) {
    uint64_t r = mix((uint64_t(i) << 40) ^ (uint64_t(j) << 16) ^ (uint64_t(octave) << 8) ^ uint64_t(channel) ^
                     0x5bd1e995ull);
    return double(r >> 11) / double(uint64_t(1) << 52) - 1.0;
}

double texture(double u, double v, int channel) {
    double sum = 0.0, amplitude = 0.5, cells = 6.0;
    for (int octave = 0; octave < 4; octave++, amplitude *= 0.5, cells *= 2.3) {
        double x = u * cells, y = v * cells;
        double fx = std::floor(x), fy = std::floor(y);
        double tx = x - fx, ty = y - fy;
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        int64_t i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
        double a = lattice(i, j, octave, channel), b = lattice(i + 1, j, octave, channel);
        double c = lattice(i, j + 1, octave, channel), d = lattice(i + 1, j + 1, octave, channel);
        sum += amplitude * ((a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty);
    }
    return sum / 0.9375;
}

unsigned char clamp8(double v) { return static_cast<unsigned char>(v <= 0.0 ? 0 : v >= 255.0 ? 255 : v + 0.5); }

// The scene in RGB, 0..255 before rounding; flat is set on the flat areas,
// which stay free of noise.
void scene_rgb(double u, double v, double c[3], bool& flat) {
    // Sky to ground, with the light changing across the picture.
    c[0] = 30 + 170 * v + 45 * std::sin(6.0 * u);
    c[1] = 120 + 90 * std::cos(3.0 * u + 2.0 * v);
    c[2] = 230 - 190 * v + 40 * std::sin(4.0 * u + 1.0);
    // Clouds, haze and the texture of the ground: soft detail of its own
    // in each channel.
    for (int k = 0; k < 3; k++) c[k] += 60 * texture(u, v, k);
    // Shaded discs, lit from the left, their colour turning from top to
    // bottom as a rounded object's does under mixed light.
    const double discs[5][3] = {{0.3, 0.6, 0.18}, {0.7, 0.4, 0.22}, {0.55, 0.8, 0.12}, {0.15, 0.25, 0.1},
                                {0.45, 0.2, 0.14}};
    const double colour[5][3] = {{200, 60, 90}, {40, 160, 90}, {150, 140, 30}, {150, 140, 230}, {230, 190, 150}};
    const double tint[5][3] = {{30, 60, -40}, {70, -30, 50}, {-50, 40, 80}, {60, 40, -60}, {-40, -50, 30}};
    for (int d = 0; d < 5; d++) {
        double dx = u - discs[d][0], dy = v - discs[d][1], r = discs[d][2];
        double q = (dx * dx + dy * dy) / (r * r);
        if (q < 1.0) {
            double shade = 1.0 - 0.6 * q - 0.3 * dx / r;
            for (int k = 0; k < 3; k++) c[k] = colour[d][k] * shade + tint[d][k] * dy / r + 20 * texture(u, v, k + 3);
        }
    }
    // Textured band, like foliage: leaves of varying green and brightness.
    if (v > 0.85) {
        double t = std::sin(u * 180.0) * std::cos(v * 140.0);
        double s = std::sin(u * 37.0 + v * 61.0);
        c[0] = 60 + 35 * t + 30 * s;
        c[1] = 120 + 60 * t;
        c[2] = 50 + 25 * t - 30 * s;
    }
    // A flat sign and a flat wall.
    flat = (u > 0.05 && u < 0.2 && v > 0.5 && v < 0.6) || (u > 0.85 && v < 0.3);
    if (flat) {
        c[0] = u < 0.5 ? 230 : 180;
        c[1] = u < 0.5 ? 220 : 170;
        c[2] = u < 0.5 ? 40 : 160;
    }
}

}  // namespace

void scene_pixel(unsigned int x, unsigned int y, unsigned int w, unsigned int h, int channels, int noise,
                 unsigned char* px) {
    double c[3];
    bool flat = false;
    scene_rgb((x + 0.5) / w, (y + 0.5) / h, c, flat);
    if (flat) noise = 0;
    if (channels == 3) {
        for (int k = 0; k < 3; k++) px[k] = clamp8(c[k] + noise_at(x, y, k, noise));
        return;
    }
    // A plain separation with half grey replacement, as a CMYK photograph
    // made from an RGB one has.
    double cy = 255 - c[0], m = 255 - c[1], ye = 255 - c[2];
    double k = std::min(cy, std::min(m, ye)) / 2;
    const double ink[4] = {cy - k, m - k, ye - k, k};
    for (int i = 0; i < 4; i++) px[i] = clamp8(ink[i] + noise_at(x, y, i, noise));
}

void scene_fill(unsigned char* pixels, unsigned int w, unsigned int h, int channels, int noise) {
    for (unsigned int y = 0; y < h; y++)
        for (unsigned int x = 0; x < w; x++)
            scene_pixel(x, y, w, h, channels, noise, pixels + (size_t(y) * w + x) * channels);
}

uint64_t scene_distinct(const unsigned char* pixels, uint64_t count, int channels) {
    // Sorted keys rather than a bitmap of every value: 4 bytes per pixel
    // instead of 512 MiB for CMYK.
    std::vector<uint32_t> keys(count);
    for (uint64_t i = 0; i < count; i++) {
        uint32_t key = 0;
        for (int k = 0; k < channels; k++) key |= uint32_t(pixels[i * channels + k]) << (8 * k);
        keys[i] = key;
    }
    std::sort(keys.begin(), keys.end());
    return static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

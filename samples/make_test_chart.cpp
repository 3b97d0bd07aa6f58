// Writes the bundled test chart as a raw RGB raster ("bitmap W H " header):
// gray and primary gradients, a hue sweep, a grid of colour patches and a
// two-dimensional gradient.
//
//   make_test_chart OUT.bitmap [WIDTH HEIGHT]     (default 1024 x 768)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Lays the picture out as horizontal zones measured in twelfths of the height and writes it one
// row at a time. main checks the arguments, writes the text header, then fills a single row buffer
// pixel by pixel and sends it to the file before starting the next row. hue and clamp8 turn
// positions into bytes, and the patches table supplies the grid. Bad arguments give exit code 2
// before the file is touched; file errors give 1.
struct Rgb {
    unsigned char r, g, b;
};

unsigned char clamp8(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(v + 0.5);
}

// Hue in 0..1 at full saturation and value.
Rgb hue(double h, double value) {
    double x = h * 6.0;
    // The modulo takes h = 1.0 (x = 6, f = 0) back to sector 0, so both ends of a sweep are the
    // same red. With h = 0.25, x is 1.5: sector 1, q = 0.5, which gives (128, 255, 0) at value 1.
    int sector = static_cast<int>(x) % 6;
    double f = x - std::floor(x);
    double q = 1.0 - f, t = f;
    double r = 0, g = 0, b = 0;
    switch (sector) {
        case 0: r = 1; g = t; break;
        case 1: r = q; g = 1; break;
        case 2: g = 1; b = t; break;
        case 3: g = q; b = 1; break;
        case 4: r = t; b = 1; break;
        default: r = 1; b = q; break;
    }
    return {clamp8(r * value * 255), clamp8(g * value * 255), clamp8(b * value * 255)};
}

// Patch colours: primaries, secondaries, grays, skin and natural tones.
const Rgb patches[] = {
    {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {0, 255, 255},   {255, 0, 255},   {255, 255, 0},
    {255, 255, 255}, {0, 0, 0},       {128, 128, 128}, {64, 64, 64},    {192, 192, 192}, {115, 82, 68},
    {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170}, {214, 126, 44},
    {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},  {56, 61, 150},
    {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},   {243, 243, 242},
    {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},    {20, 20, 20},
};
constexpr int patchCount = sizeof(patches) / sizeof(patches[0]);

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUT.bitmap [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    int w = 1024, h = 768;
    if (argc == 4) {
        w = std::atoi(argv[2]);
        h = std::atoi(argv[3]);
    }
    // atoi returns 0 for text that is no number, so that ends here too. The minimum also keeps
    // band at 5 or more and w - 1 above zero, and both are divisors below.
    if (w < 64 || h < 64) {
        std::fprintf(stderr, "%s: the chart needs at least 64 x 64 pixels\n", argv[0]);
        return 2;
    }
    FILE* fp = std::fopen(argv[1], "wb");
    if (fp == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s\n", argv[0], argv[1]);
        return 1;
    }
    std::fprintf(fp, "bitmap %d %d ", w, h);
    std::vector<Rgb> row(static_cast<size_t>(w));
    // Rounds down, and the last gradient takes the remainder. For h = 768 a band is 64 rows, the
    // grid covers rows 320 to 575 and 192 rows follow it.
    const int band = h / 12;            // each gradient band
    const int gridTop = band * 5;       // bands: gray, red, green, blue, hue
    // 36 patches in 4 rows make 9 columns; a count that is not a multiple of 4 would lose its last
    // patches.
    const int gridRows = 4, gridCols = patchCount / gridRows;
    const int gridBottom = gridTop + band * 4;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            double u = static_cast<double>(x) / (w - 1);
            Rgb c;
            if (y < band * 4) {
                unsigned char v = clamp8(u * 255.0);
                switch (y / band) {
                    case 0: c = {v, v, v}; break;
                    case 1: c = {v, 0, 0}; break;
                    case 2: c = {0, v, 0}; break;
                    default: c = {0, 0, v}; break;
                }
            } else if (y < gridTop) {
                c = hue(u, 1.0);
            } else if (y < gridBottom) {
                int gx = x * gridCols / w, gy = (y - gridTop) * gridRows / (gridBottom - gridTop);
                // The first 4 columns and rows of a cell stay white. At h = 768, the third row
                // below gridTop gives 12 < 16, a gap, and the fourth gives 16, a patch.
                bool gap = (x * gridCols) % w < gridCols * 4 || ((y - gridTop) * gridRows) % (gridBottom - gridTop) < gridRows * 4;
                c = gap ? Rgb{255, 255, 255} : patches[gy * gridCols + gx];
            } else {
                double v = 1.0 - static_cast<double>(y - gridBottom) / (h - gridBottom);
                c = hue(u, v);
            }
            row[static_cast<size_t>(x)] = c;
        }
        // Relies on Rgb being exactly three bytes, so the row goes out as packed pixels.
        if (std::fwrite(row.data(), 3, row.size(), fp) != row.size()) {
            std::fprintf(stderr, "%s: write error on %s\n", argv[0], argv[1]);
            std::fclose(fp);
            return 1;
        }
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show up in this call.
    if (std::fclose(fp) != 0) {
        std::fprintf(stderr, "%s: write error on %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

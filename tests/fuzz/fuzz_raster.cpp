// Fuzz target: the raster header reader and a short conversion run over
// arbitrary raster bytes with fixed profiles.
//
// Input: one selector byte, then the raster file. The selector's low bits
// choose the input/output profile pair, the next bits the two intents. The
// profiles are small hand-made ones (an RGB matrix/TRC display profile and a
// CMYK output profile with 8-bit Luts) plus, when installed, two corpus
// profiles. The converter opens files by name: the raster, its output and
// the hand-made profiles are files in memory (tests/fuzz/mem_file.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/mem_file.h"
#include "tests/fuzz/targets.h"
#include "apps/iccconv/conv_run.h"
#include "apps/iccconv/conv_raster.h"

namespace {

// Big-endian byte builder for the hand-made profiles.
struct Out {
    std::vector<uint8_t> b;
    void u8(unsigned int v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned int v) { u8(v >> 8); u8(v); }
    void u32(unsigned int v) { u16(v >> 16); u16(v); }
    void sig(const char* s) { for (int i = 0; i < 4; i++) u8(static_cast<unsigned char>(s[i])); }
    void s15f16(double v) { u32(static_cast<unsigned int>(static_cast<int>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)))); }
    void xyz(double x, double y, double z) { s15f16(x); s15f16(y); s15f16(z); }
};

struct Tag {
    const char* sig;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> xyz_tag(double x, double y, double z) {
    Out o;
    o.sig("XYZ ");
    o.u32(0);
    o.xyz(x, y, z);
    return o.b;
}

std::vector<uint8_t> gamma_tag(double g) {
    Out o;
    o.sig("curv");
    o.u32(0);
    o.u32(1);
    o.u16(static_cast<unsigned int>(g * 256.0 + 0.5));
    return o.b;
}

// An 8-bit Lut with identity matrix and tables and a 2-point CLUT whose
// values come from f(corner index, output channel).
std::vector<uint8_t> lut8_tag(unsigned int in, unsigned int out, unsigned int (*f)(unsigned int, unsigned int)) {
    Out o;
    o.sig("mft1");
    o.u32(0);
    o.u8(in);
    o.u8(out);
    o.u8(2);
    o.u8(0);
    for (int i = 0; i < 9; i++) o.s15f16(i % 4 == 0 ? 1.0 : 0.0);
    for (unsigned int c = 0; c < in; c++)
        for (unsigned int i = 0; i < 256; i++) o.u8(i);
    for (unsigned int k = 0; k < (1u << in); k++)
        for (unsigned int c = 0; c < out; c++) o.u8(f(k, c));
    for (unsigned int c = 0; c < out; c++)
        for (unsigned int i = 0; i < 256; i++) o.u8(i);
    return o.b;
}

std::vector<uint8_t> profile(const char* cls, const char* space, const char* pcs, const std::vector<Tag>& tags) {
    Out o;
    o.u32(0);  // size, patched below
    o.sig("none");
    o.u32(0x02100000);
    o.sig(cls);
    o.sig(space);
    o.sig(pcs);
    for (int i = 0; i < 6; i++) o.u16(i == 0 ? 2026 : 1);
    o.sig("acsp");
    o.sig("none");
    o.u32(0);
    o.sig("none");
    o.sig("none");
    o.u32(0);
    o.u32(0);
    o.u32(0);
    o.xyz(0.9642, 1.0, 0.8249);
    o.sig("none");
    while (o.b.size() < 128) o.u8(0);
    o.u32(static_cast<unsigned int>(tags.size()));
    size_t at = 132 + 12 * tags.size();
    std::vector<size_t> offsets;
    for (const Tag& t : tags) {
        offsets.push_back(at);
        at += (t.data.size() + 3) & ~size_t(3);
    }
    for (size_t i = 0; i < tags.size(); i++) {
        o.sig(tags[i].sig);
        o.u32(static_cast<unsigned int>(offsets[i]));
        o.u32(static_cast<unsigned int>(tags[i].data.size()));
    }
    for (const Tag& t : tags) {
        o.b.insert(o.b.end(), t.data.begin(), t.data.end());
        while (o.b.size() % 4) o.u8(0);
    }
    const unsigned int n = static_cast<unsigned int>(o.b.size());
    for (int i = 0; i < 4; i++) o.b[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return o.b;
}

// CMYK to Lab: lighter with less ink; Lab to CMYK: ink from lightness.
unsigned int cmyk_to_lab(unsigned int k, unsigned int c) {
    unsigned int ink = __builtin_popcount(k);
    return c == 0 ? 255 - 60 * ink : 128 + (k & (1u << c) ? 40 : 0) - 20;
}
unsigned int lab_to_cmyk(unsigned int k, unsigned int c) { return (k & 1) ? (c == 3 ? 0 : 10 * c) : 200 + 10 * c; }

}  // namespace

std::vector<uint8_t> fuzz_rgb_profile() {
    return profile("mntr", "RGB ", "XYZ ",
                   {{"wtpt", xyz_tag(0.9505, 1.0, 1.089)},
                    {"rXYZ", xyz_tag(0.4361, 0.2225, 0.0139)},
                    {"gXYZ", xyz_tag(0.3851, 0.7169, 0.0971)},
                    {"bXYZ", xyz_tag(0.1431, 0.0606, 0.7141)},
                    {"rTRC", gamma_tag(2.2)},
                    {"gTRC", gamma_tag(1.8)},
                    {"bTRC", gamma_tag(2.4)}});
}

std::vector<uint8_t> fuzz_cmyk_profile() {
    return profile("prtr", "CMYK", "Lab ",
                   {{"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
                    {"A2B0", lut8_tag(4, 3, cmyk_to_lab)},
                    {"B2A0", lut8_tag(3, 4, lab_to_cmyk)}});
}

namespace {

struct Setup {
    FuzzMemFile rgb{"fuzz_raster_rgb"}, cmyk{"fuzz_raster_cmyk"}, in{"fuzz_raster_in"}, out{"fuzz_raster_out"};
    std::vector<std::string> profiles;
    FILE* sink = nullptr;
    bool ok = false;
};

// Made once and never destroyed: the files live as long as the process.
Setup& setup() {
    static Setup* s = [] {
        Setup* r = new Setup;
        const std::vector<uint8_t> rgb = fuzz_rgb_profile(), cmyk = fuzz_cmyk_profile();
        r->ok = r->rgb.set(rgb.data(), rgb.size()) && r->cmyk.set(cmyk.data(), cmyk.size()) && r->out.ok();
        r->profiles.push_back(r->rgb.name());
        r->profiles.push_back(r->cmyk.name());
        for (const char* p : {"/usr/share/color/icc/sRGB.icc", "/usr/share/color/icc/ghostscript/default_cmyk.icc"})
            if (access(p, R_OK) == 0) r->profiles.push_back(p);
        // ICC_FUZZ_VERBOSE shows the converter's messages when replaying.
        r->sink = std::getenv("ICC_FUZZ_VERBOSE") != nullptr ? stdout : std::fopen("/dev/null", "w");
        return r;
    }();
    return *s;
}

}  // namespace

int fuzz_raster(const uint8_t* data, size_t size) {
    Setup& s = setup();
    if (size < 1 || !s.ok || s.sink == nullptr) return 0;
    const uint8_t sel = data[0];
    if (!s.in.set(data + 1, size - 1)) return 0;
    const std::string& in = s.in.name();
    const std::string& out = s.out.name();

    unsigned int w = 0, h = 0;
    long offset = 0;
    const char* kindName = nullptr;
    int kind = 0;
    if (FILE* f = read_raster_header(in.c_str(), &w, &h, &offset, &kindName, &kind, s.sink)) std::fclose(f);

    const size_t np = s.profiles.size();
    const std::string& pin = s.profiles[(sel & 3) % np];
    const std::string& pout = s.profiles[((sel >> 2) & 3) % np];
    static const char* const intents[] = {"p", "r", "s", "a"};
    const char* i1 = intents[(sel >> 4) & 3];
    const char* i2 = intents[(sel >> 6) & 3];
    std::string args[] = {"iccconv", in, pin, out, pout, i1, i2};
    char* argv[7];
    for (int i = 0; i < 7; i++) argv[i] = args[i].data();
    iccconv_run(7, argv, s.sink);
    return 0;
}

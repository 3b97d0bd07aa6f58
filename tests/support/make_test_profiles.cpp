// Writes the small profiles of tests/data that the engine's tests run on
// whatever profiles the machine has, each made by the library's writer:
//   lut_lab_rgb.icc   printer, RGB, Lab PCS: 8-bit Luts ('mft1') of a gamma
//                     2.2 RGB with wide primaries, grid 17
//   table_rgb.icc     display, RGB, XYZ PCS: colorants and 'curv' tables of
//                     256 entries, a different curve per channel
//   v4_para_rgb.icc   version 4 display, RGB, XYZ PCS: colorants and 'para'
//                     curves of function types 3, 4 and 1
//   v4_ab_rgb.icc     version 4 display, RGB, XYZ PCS: 'mAB ' (A curves,
//                     CLUT, B curves) and 'mBA ' (B curves, CLUT, A curves)
//   lut_cmyk.icc      printer, CMYK, Lab PCS: 16-bit Luts ('mft2') of a
//                     simple ink model with black generation
//   lut_9ch.icc       input, 9 channels, Lab PCS: a 'mft2' of 9 inputs
// The same fixed date in every header: the files are the same byte for byte
// on every run.
//
//   make_test_profiles OUTDIR
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "icc/colour/lut_fill.h"
#include "icc/core/icc.h"
#include "icc/core/math.h"
#include "icc/tags/arrays.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/tags/lut_ab.h"
#include "icc/tags/parametric_curve.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "samples/profile_maker.h"

namespace {

const icmProfileMaker kMaker = {"make_test_profiles", {2025, 1, 1, 12, 0, 0},
                                "Test profile made by make_test_profiles. No rights reserved."};

icc* new_profile(unsigned int cls, unsigned int space, unsigned int pcs, bool v4) {
    icc* p = new_icc();
    if (p == nullptr) return nullptr;
    kMaker.set_header(p, cls, space, pcs);
    icmHeader* h = p->header;
    if (v4) {
        h->majorVersion = 4;
        h->minorVersion = 2;
        p->isV4 = true;
    }
    return p;
}

// Finishes a profile: writes it when everything before went well, frees it.
bool finish(icc* p, bool ok, const std::string& path) {
    ok = ok && kMaker.write_profile(p, path);
    p->del();
    return ok;
}

// ---- Colour models ----

// Device RGB of wide primaries (beyond sRGB in green and blue), D50 white,
// as columns of a matrix: XYZ = kWide * linear RGB.
const double kWide[3][3] = {{0.6097, 0.2053, 0.1492}, {0.3111, 0.6257, 0.0632}, {0.0195, 0.0609, 0.7445}};

void wide_to_xyz(const double* lin, double* xyz) {
    for (int r = 0; r < 3; r++) xyz[r] = kWide[r][0] * lin[0] + kWide[r][1] * lin[1] + kWide[r][2] * lin[2];
}

void xyz_to_wide(const double* xyz, double* lin) {
    icmMat3 m, inv;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) m[r][c] = kWide[r][c];
    icmMath_mat3_inverse(inv, m);
    for (int r = 0; r < 3; r++) lin[r] = inv[r][0] * xyz[0] + inv[r][1] * xyz[1] + inv[r][2] * xyz[2];
}

double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

void clamp_lab(double* lab) {
    lab[0] = std::fmin(100.0, std::fmax(0.0, lab[0]));
    for (int i = 1; i < 3; i++) lab[i] = std::fmin(127.0, std::fmax(-128.0, lab[i]));
}

// ---- Lut RGB, Lab PCS ----

void rgb_gamma(void*, double* out, const double* in) {
    for (int i = 0; i < 3; i++) out[i] = std::pow(in[i], 2.2);
}
void rgb_degamma(void*, double* out, const double* in) {
    for (int i = 0; i < 3; i++) out[i] = std::pow(clamp01(in[i]), 1.0 / 2.2);
}
// Lab into the range of a Lut's Lab input tables (8-bit: a*, b* within
// +-127; 16-bit: within +-127.99609375), so that the filling clips nothing.
void lab_in8(void*, double* out, const double* in) {
    out[0] = std::fmin(100.0, std::fmax(0.0, in[0]));
    for (int i = 1; i < 3; i++) out[i] = std::fmin(127.0, std::fmax(-127.0, in[i]));
}
void lab_in16(void*, double* out, const double* in) {
    out[0] = std::fmin(100.0, std::fmax(0.0, in[0]));
    for (int i = 1; i < 3; i++) out[i] = std::fmin(127.99609375, std::fmax(-127.99609375, in[i]));
}

void lin_to_lab(void*, double* out, const double* in) {
    double xyz[3];
    wide_to_xyz(in, xyz);
    icmMath_xyz_to_lab(icmMath_D50, out, xyz);
    clamp_lab(out);
}
void lab_to_lin(void*, double* out, const double* in) {
    double xyz[3], lin[3];
    icmMath_lab_to_xyz(icmMath_D50, xyz, in);
    xyz_to_wide(xyz, lin);
    for (int i = 0; i < 3; i++) out[i] = clamp01(lin[i]);
}
void lab_gamut(void*, double* out, const double* in) {
    double xyz[3], lin[3];
    icmMath_lab_to_xyz(icmMath_D50, xyz, in);
    xyz_to_wide(xyz, lin);
    double over = 0.0;
    for (double v : lin) over = std::fmax(over, std::fmax(-v, v - 1.0));
    out[0] = clamp01(over * 4.0);
}

// The other intents' tags share the perceptual one's data.
bool link_intents(icc* p, const char* a2b0, const char* b2a0) {
    const char* fwd[] = {"A2B1", "A2B2"};
    const char* bwd[] = {"B2A1", "B2A2"};
    for (int i = 0; i < 2; i++)
        if (p->link_tag(text_to_sig(fwd[i]), text_to_sig(a2b0)) == nullptr ||
            p->link_tag(text_to_sig(bwd[i]), text_to_sig(b2a0)) == nullptr)
            return kMaker.report(p, "link");
    return true;
}

// A printer of Lut tags ('mft1' or 'mft2') with a Lab PCS: forward and
// backward tables for the perceptual intent, shared by the other two, and a
// gamut tag.
struct LutPrinter {
    const char* file;
    const char* description;
    const char* type;
    unsigned int space, channels;
    const double* white;
    unsigned int fwdGrid, bwdGrid;
    icmLutFillFunc fwdIn, fwdClut, bwdIn, bwdClut, bwdOut, gamut;
};

bool make_lut_printer(const std::string& dir, const LutPrinter& d) {
    icc* p = new_profile(icm_sig("prtr"), d.space, icm_sig("Lab "), false);
    if (p == nullptr) return false;
    bool ok = kMaker.add_text_tags(p, d.description) && kMaker.add_xyz(p, "wtpt", d.white);
    icmLut* a2b = ok ? kMaker.add_lut(p, "A2B0", d.type, d.channels, 3, d.fwdGrid, 256, 256) : nullptr;
    icmLut* b2a = a2b ? kMaker.add_lut(p, "B2A0", d.type, 3, d.channels, d.bwdGrid, 256, 256) : nullptr;
    icmLut* gamt = b2a ? kMaker.add_lut(p, "gamt", d.type, 3, 1, 9, 256, 256) : nullptr;
    ok = gamt != nullptr;
    ok = ok && icmLut_set_tables(a2b, 0, nullptr, d.space, icm_sig("Lab "), d.fwdIn, nullptr, nullptr, d.fwdClut,
                                 nullptr, nullptr, nullptr) == 0;
    ok = ok && icmLut_set_tables(b2a, 0, nullptr, icm_sig("Lab "), d.space, d.bwdIn, nullptr, nullptr, d.bwdClut,
                                 nullptr, nullptr, d.bwdOut) == 0;
    ok = ok && icmLut_set_tables(gamt, 0, nullptr, icm_sig("Lab "), icm_sig("GRAY"), d.bwdIn, nullptr, nullptr,
                                 d.gamut, nullptr, nullptr, nullptr) == 0;
    ok = ok && link_intents(p, "A2B0", "B2A0");
    if (!ok) kMaker.report(p, d.file);
    return finish(p, ok, dir + "/" + d.file);
}

bool make_lut_lab_rgb(const std::string& dir) {
    const LutPrinter d = {"lut_lab_rgb.icc", "Test RGB printer, Lab PCS, 8-bit Luts", "mft1", icm_sig("RGB "), 3,
                          icmMath_D50, 17, 17, rgb_gamma, lin_to_lab, lab_in8, lab_to_lin, rgb_degamma, lab_gamut};
    return make_lut_printer(dir, d);
}

// ---- Matrix RGB with tables ----

bool add_colorants(icc* p) {
    const char* sigs[] = {"rXYZ", "gXYZ", "bXYZ"};
    for (int c = 0; c < 3; c++) {
        const double col[3] = {kWide[0][c], kWide[1][c], kWide[2][c]};
        if (!kMaker.add_xyz(p, sigs[c], col)) return false;
    }
    return kMaker.add_xyz(p, "wtpt", icmMath_D50);
}

bool make_table_rgb(const std::string& dir) {
    icc* p = new_profile(icm_sig("mntr"), icm_sig("RGB "), icm_sig("XYZ "), false);
    if (p == nullptr) return false;
    bool ok = kMaker.add_text_tags(p, "Test RGB display, 256-entry curves") && add_colorants(p);
    const char* sigs[] = {"rTRC", "gTRC", "bTRC"};
    for (int c = 0; c < 3 && ok; c++) {
        auto* curve = static_cast<icmCurve*>(p->add_tag(text_to_sig(sigs[c]), icm_sig("curv")));
        ok = curve != nullptr;
        if (ok) {
            curve->flag = CurveFlagSpecified;
            curve->size = 256;
            ok = curve->allocate() == 0;
        }
        // Gamma 1.8, an L*-like curve, and gamma 2.4 with a linear toe.
        for (unsigned int i = 0; ok && i < 256; i++) {
            const double x = i / 255.0;
            if (c == 0) curve->data[i] = std::pow(x, 1.8);
            else if (c == 1) curve->data[i] = icmMath_lstar_to_y(100.0 * x);
            else curve->data[i] = x < 0.04 ? x / 12.0 : std::pow((x + 0.055) / 1.055, 2.4);
        }
        if (!ok) kMaker.report(p, sigs[c]);
    }
    return finish(p, ok, dir + "/table_rgb.icc");
}

// ---- Version 4 ----

bool make_v4_para_rgb(const std::string& dir) {
    icc* p = new_profile(icm_sig("mntr"), icm_sig("RGB "), icm_sig("XYZ "), true);
    if (p == nullptr) return false;
    bool ok = kMaker.add_text_tags(p, "Test version 4 RGB display, parametric curves") && add_colorants(p);
    struct Para {
        const char* sig;
        int function;
        double params[7];
    } curves[] = {{"rTRC", 3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0, 0}},
                  {"gTRC", 4, {2.2, 0.95, 0.05, 0.5, 0.1, 0.002, 0.001}},
                  {"bTRC", 1, {2.0, 1.1, -0.1, 0, 0, 0, 0}}};
    for (const Para& c : curves) {
        if (!ok) break;
        auto* para = static_cast<icmParametricCurve*>(p->add_tag(text_to_sig(c.sig), icm_sig("para")));
        ok = para != nullptr;
        if (ok) {
            para->function = c.function;
            for (int k = 0; k < 7; k++) para->params[k] = c.params[k];
            ok = para->allocate() == 0;
        }
        if (!ok) kMaker.report(p, c.sig);
    }
    return finish(p, ok, dir + "/v4_para_rgb.icc");
}

// The coordinates (0..1) of point i of a three-dimensional grid, the first
// channel slowest.
void grid_point(unsigned int i, unsigned int grid, double* x) {
    x[0] = (i / (grid * grid)) / double(grid - 1);
    x[1] = (i / grid % grid) / double(grid - 1);
    x[2] = (i % grid) / double(grid - 1);
}

// XYZ as table values of a version 4 A/B Lut: XYZ / (1 + 32767 / 32768).
constexpr double kXyzScale = 1.0 + 32767.0 / 32768.0;

bool make_v4_ab_rgb(const std::string& dir) {
    icc* p = new_profile(icm_sig("mntr"), icm_sig("RGB "), icm_sig("XYZ "), true);
    if (p == nullptr) return false;
    bool ok = kMaker.add_text_tags(p, "Test version 4 RGB display, A/B Luts") &&
              kMaker.add_xyz(p, "wtpt", icmMath_D50);
    auto* a2b = ok ? static_cast<icmLutAB*>(p->add_tag(icm_sig("A2B0"), icm_sig("mAB "))) : nullptr;
    auto* b2a = a2b ? static_cast<icmLutAB*>(p->add_tag(icm_sig("B2A0"), icm_sig("mBA "))) : nullptr;
    ok = b2a != nullptr;
    const unsigned int fwdGrid = 9, bwdGrid = 17;
    for (icmLutAB* l : {a2b, b2a}) {
        if (!ok) break;
        l->inputChan = l->outputChan = 3;
        l->present[icmLutAB_A] = l->present[icmLutAB_Clut] = l->present[icmLutAB_B] = true;
        for (int c = 0; c < 3; c++) l->gridPoints[c] = l == a2b ? fwdGrid : bwdGrid;
        ok = l->allocate() == 0;
        // A curves: 'para' gammas, 2.2 forward (device to linear) and their
        // inverses backward (linear to device).
        for (unsigned int c = 0; ok && c < 3; c++) {
            auto* para = static_cast<icmParametricCurve*>(l->new_curve(icmLutAB_A, c, icm_sig("para")));
            ok = para != nullptr;
            if (ok) {
                const double g = 2.0 + 0.2 * c;
                para->function = 0;
                para->params[0] = l == a2b ? g : 1.0 / g;
                ok = para->allocate() == 0;
            }
        }
    }
    // The CLUTs: linear RGB with a slight twist to XYZ, and back.
    for (unsigned int i = 0; ok && i < fwdGrid * fwdGrid * fwdGrid; i++) {
        double lin[3];
        grid_point(i, fwdGrid, lin);
        double twisted[3] = {lin[0], lin[1] + 0.05 * lin[0] * (1.0 - lin[1]), lin[2]}, xyz[3];
        wide_to_xyz(twisted, xyz);
        for (int o = 0; o < 3; o++) a2b->clutTable[i * 3 + o] = clamp01(xyz[o] / kXyzScale);
    }
    for (unsigned int i = 0; ok && i < bwdGrid * bwdGrid * bwdGrid; i++) {
        double t[3];
        grid_point(i, bwdGrid, t);
        const double xyz[3] = {t[0] * kXyzScale, t[1] * kXyzScale, t[2] * kXyzScale};
        double lin[3];
        xyz_to_wide(xyz, lin);
        for (int o = 0; o < 3; o++) b2a->clutTable[i * 3 + o] = clamp01(lin[o]);
    }
    if (!ok) kMaker.report(p, "v4_ab_rgb Luts");
    return finish(p, ok, dir + "/v4_ab_rgb.icc");
}

// ---- CMYK ----

// Inks: each of C, M, Y takes away its third of linear RGB, K all three.
void cmyk_to_lab(void*, double* out, const double* in) {
    const double k = 1.0 - 0.92 * in[3];
    double lin[3], xyz[3];
    for (int i = 0; i < 3; i++) lin[i] = (1.0 - 0.95 * in[i]) * k * (1.0 - 0.04 * in[(i + 1) % 3]);
    wide_to_xyz(lin, xyz);
    icmMath_xyz_to_lab(icmMath_D50, out, xyz);
    clamp_lab(out);
}

void lab_to_cmyk(void*, double* out, const double* in) {
    double xyz[3], lin[3];
    icmMath_lab_to_xyz(icmMath_D50, xyz, in);
    xyz_to_wide(xyz, lin);
    double c[3];
    for (int i = 0; i < 3; i++) c[i] = clamp01((1.0 - clamp01(lin[i])) / 0.95);
    const double k = 0.5 * std::fmin(c[0], std::fmin(c[1], c[2]));
    for (int i = 0; i < 3; i++) out[i] = clamp01(c[i] - k);
    out[3] = k;
}

bool make_lut_cmyk(const std::string& dir) {
    static const double paper[3] = {0.9, 0.93, 0.78};
    const LutPrinter d = {"lut_cmyk.icc", "Test CMYK printer, Lab PCS, 16-bit Luts", "mft2", icm_sig("CMYK"), 4, paper,
                          9, 17, nullptr, cmyk_to_lab, lab_in16, lab_to_cmyk, nullptr, lab_gamut};
    return make_lut_printer(dir, d);
}

// ---- Nine channels ----

// Nine inks, three per RGB third, with curved input tables.
void nine_in(void*, double* out, const double* in) {
    for (int i = 0; i < 9; i++) out[i] = std::pow(in[i], 1.0 + 0.1 * i);
}
void nine_to_lab(void*, double* out, const double* in) {
    double lin[3] = {1.0, 1.0, 1.0}, xyz[3];
    for (int i = 0; i < 9; i++) lin[i % 3] *= 1.0 - (0.2 + 0.05 * i) * in[i];
    wide_to_xyz(lin, xyz);
    icmMath_xyz_to_lab(icmMath_D50, out, xyz);
    clamp_lab(out);
}

bool make_lut_9ch(const std::string& dir) {
    icc* p = new_profile(icm_sig("scnr"), icm_sig("9CLR"), icm_sig("Lab "), false);
    if (p == nullptr) return false;
    bool ok = kMaker.add_text_tags(p, "Test nine-channel input, Lab PCS, 16-bit Lut") &&
              kMaker.add_xyz(p, "wtpt", icmMath_D50);
    icmLut* a2b = ok ? kMaker.add_lut(p, "A2B0", "mft2", 9, 3, 2, 64, 64) : nullptr;
    ok = a2b != nullptr;
    ok = ok && icmLut_set_tables(a2b, 0, nullptr, icm_sig("9CLR"), icm_sig("Lab "), nine_in, nullptr, nullptr,
                                 nine_to_lab, nullptr, nullptr, nullptr) == 0;
    if (!ok) kMaker.report(p, "lut_9ch table");
    return finish(p, ok, dir + "/lut_9ch.icc");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_profiles OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = make_lut_lab_rgb(dir);
    ok = make_table_rgb(dir) && ok;
    ok = make_v4_para_rgb(dir) && ok;
    ok = make_v4_ab_rgb(dir) && ok;
    ok = make_lut_cmyk(dir) && ok;
    ok = make_lut_9ch(dir) && ok;
    return ok ? 0 : 1;
}

// Writes the bundled sample profiles into a directory:
//   sample_srgb.icc  display, RGB, XYZ PCS: sRGB primaries adapted to D50,
//                    the sRGB transfer curve as 1024-entry tables
//   sample_gray.icc  display, GRAY, XYZ PCS: gamma 2.2
//   sample_cmyk.icc  printer, CMYK, Lab PCS: Lut tables of the synthetic ink
//                    model in cmyk_model.h, for all three intents, and a
//                    gamut tag
// Every header carries the same fixed creation date, so the files are the
// same byte for byte on every run.
//
//   make_sample_profiles OUTDIR
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "icc/colour/lut_fill.h"
#include "icc/core/math.h"
#include "icc/core/icc.h"
#include "icc/tags/arrays.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "samples/cmyk_model.h"
#include "samples/profile_maker.h"

namespace {

const icmProfileMaker kMaker = {"make_sample_profiles", {2024, 1, 1, 12, 0, 0},
                                "Sample profile made by make_sample_profiles. No rights reserved."};

// D65 as the white of the two display profiles (the display's own white).
const icmVec3 kD65 = {0.3127 / 0.3290, 1.0, (1.0 - 0.3127 - 0.3290) / 0.3290};

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool make_srgb(const std::string& dir) {
    icc* p = new_icc();
    if (p == nullptr) return false;
    kMaker.set_header(p, icm_sig("mntr"), icm_sig("RGB "), icm_sig("XYZ "));
    bool ok = kMaker.add_text_tags(p, "Sample sRGB-like display");

    // Colorants: the sRGB primaries with a D65 white, adapted to D50.
    auto xy = [](double x, double y, icmVec3 out) {
        out[0] = x / y;
        out[1] = 1.0;
        out[2] = (1.0 - x - y) / y;
    };
    icmVec3 r, g, b;
    xy(0.64, 0.33, r);
    xy(0.30, 0.60, g);
    xy(0.15, 0.06, b);
    icmMat3 m, adapt;
    ok = ok && icmMath_primaries_to_matrix(kD65, r, g, b, m) == 0;
    icmMath_chromatic_adaptation(icmMath_adapt_bradford, icmMath_D50, kD65, adapt);
    icmMath_mat3_premul(m, adapt);
    double col[3][3];
    for (int c = 0; c < 3; c++)
        for (int row = 0; row < 3; row++) col[c][row] = m[row][c];
    ok = ok && kMaker.add_xyz(p, "wtpt", kD65) && kMaker.add_xyz(p, "rXYZ", col[0]) &&
         kMaker.add_xyz(p, "gXYZ", col[1]) && kMaker.add_xyz(p, "bXYZ", col[2]);

    if (ok) {
        auto* curve = static_cast<icmCurve*>(p->add_tag(icm_sig("rTRC"), icm_sig("curv")));
        ok = curve != nullptr;
        if (ok) {
            curve->flag = CurveFlagSpecified;
            curve->size = 1024;
            ok = curve->allocate() == 0;
        }
        if (ok)
            for (unsigned int i = 0; i < 1024; i++) curve->data[i] = srgb_to_linear(i / 1023.0);
        // One table serves all three channels.
        ok = ok && p->link_tag(icm_sig("gTRC"), icm_sig("rTRC")) != nullptr &&
             p->link_tag(icm_sig("bTRC"), icm_sig("rTRC")) != nullptr;
        if (!ok) kMaker.report(p, "TRC");
    }
    ok = ok && kMaker.write_profile(p, dir + "/sample_srgb.icc");
    p->del();
    return ok;
}

bool make_gray(const std::string& dir) {
    icc* p = new_icc();
    if (p == nullptr) return false;
    kMaker.set_header(p, icm_sig("mntr"), icm_sig("GRAY"), icm_sig("XYZ "));
    bool ok = kMaker.add_text_tags(p, "Sample gray display, gamma 2.2") && kMaker.add_xyz(p, "wtpt", kD65);
    if (ok) {
        auto* curve = static_cast<icmCurve*>(p->add_tag(icm_sig("kTRC"), icm_sig("curv")));
        ok = curve != nullptr;
        if (ok) {
            curve->flag = CurveFlagGamma;
            ok = curve->allocate() == 0;
        }
        if (ok) curve->data[0] = 2.2;
        else kMaker.report(p, "kTRC");
    }
    ok = ok && kMaker.write_profile(p, dir + "/sample_gray.icc");
    p->del();
    return ok;
}

// ---- CMYK printer ----

const cmyk_model::Model& model() {
    static const cmyk_model::Model m;
    return m;
}

// The widest Lab a 16-bit Lab table holds, and the L* range of the grid.
constexpr double kLabAbMax = 127.99609375;

void clamp_lab(double* lab) {
    lab[0] = std::fmin(100.0, std::fmax(0.0, lab[0]));
    for (int i = 1; i < 3; i++) lab[i] = std::fmin(kLabAbMax, std::fmax(-128.0, lab[i]));
}

// Forward tables: the input curves carry the dot gain and the grid shaping
// of coverage_shape, the CLUT the ink mixing; one CLUT call gives the
// perceptual, colorimetric and saturation Lab of a point. No cell-centre
// refinement: it would move the grid's corners (paper white among them) and,
// in the backward tables, corner ink totals above the ink limit.
void fwd_input(void*, double* out, const double* in) {
    for (int i = 0; i < 4; i++) out[i] = cmyk_model::coverage_shape(i, cmyk_model::dot_gain(in[i]));
}

void fwd_clut(void*, double* out, const double* in) {
    double e[4], lab[3];
    for (int i = 0; i < 4; i++) e[i] = cmyk_model::shaped_coverage(i, in[i]);
    model().effective_to_lab(e, lab);
    model().colorimetric_to_perceptual(lab, out);
    out[3] = lab[0], out[4] = lab[1], out[5] = lab[2];
    cmyk_model::Model::colorimetric_to_saturation(lab, out + 6);
    for (int i = 0; i < 3; i++) clamp_lab(out + 3 * i);
}

// Backward tables: the input curves hold PCS Lab within the grid's range
// (so the tables never clip), the CLUT separates.
void bwd_input(void*, double* out, const double* in) {
    out[0] = std::fmin(100.0, std::fmax(0.0, in[0]));
    for (int i = 1; i < 3; i++) out[i] = std::fmin(kLabAbMax, std::fmax(-kLabAbMax, in[i]));
}

void bwd_clut(void*, double* out, const double* in) {
    double lab[3] = {in[0], in[1], in[2]};
    double target[3];
    model().perceptual_to_colorimetric(lab, target);
    model().separate(target, out, nullptr);
    model().separate(lab, out + 4, nullptr);
    cmyk_model::Model::saturation_to_colorimetric(lab, target);
    model().separate(target, out + 8, nullptr);
}

// Gamut tag: 0 for colours the colorimetric separation reaches within
// 1 Delta E, rising to 1 at 21 Delta E outside.
void gamut_clut(void*, double* out, const double* in) {
    double lab[3] = {in[0], in[1], in[2]}, cmyk[4], de = 0.0;
    model().separate(lab, cmyk, &de);
    out[0] = std::fmin(1.0, std::fmax(0.0, (de - 1.0) / 20.0));
}

bool make_cmyk(const std::string& dir) {
    icc* p = new_icc();
    if (p == nullptr) return false;
    kMaker.set_header(p, icm_sig("prtr"), icm_sig("CMYK"), icm_sig("Lab "));
    // Paper a little darker and bluer than the D50 white.
    const double paper[3] = {0.8620, 0.8920, 0.7620};
    bool ok = kMaker.add_text_tags(p, "Sample CMYK printer (synthetic ink model, 300% ink limit)") &&
              kMaker.add_xyz(p, "wtpt", paper);

    icmLut* fwd[3] = {kMaker.add_lut(p, "A2B0", "mft2", 4, 3, 11, 256, 256),
                      kMaker.add_lut(p, "A2B1", "mft2", 4, 3, 11, 256, 256),
                      kMaker.add_lut(p, "A2B2", "mft2", 4, 3, 11, 256, 256)};
    // Each filling must go without clipping (warningCode 0).
    ok = ok && fwd[0] && fwd[1] && fwd[2];
    ok = ok && icmSetMultiLutTables(3, fwd, 0, nullptr, icm_sig("CMYK"), icm_sig("Lab "),
                                    fwd_input, nullptr, nullptr, fwd_clut, nullptr, nullptr, nullptr) == 0;
    ok = ok && p->warningCode == 0;

    icmLut* bwd[3] = {kMaker.add_lut(p, "B2A0", "mft2", 3, 4, 33, 256, 256),
                      kMaker.add_lut(p, "B2A1", "mft2", 3, 4, 33, 256, 256),
                      kMaker.add_lut(p, "B2A2", "mft2", 3, 4, 33, 256, 256)};
    ok = ok && bwd[0] && bwd[1] && bwd[2];
    ok = ok && icmSetMultiLutTables(3, bwd, 0, nullptr, icm_sig("Lab "), icm_sig("CMYK"), bwd_input, nullptr,
                                    nullptr, bwd_clut, nullptr, nullptr, nullptr) == 0;
    ok = ok && p->warningCode == 0;

    icmLut* gamt = kMaker.add_lut(p, "gamt", "mft2", 3, 1, 17, 256, 256);
    ok = ok && gamt != nullptr;
    ok = ok && icmLut_set_tables(gamt, 0, nullptr, icm_sig("Lab "), icm_sig("GRAY"), bwd_input, nullptr, nullptr,
                                 gamut_clut, nullptr, nullptr, nullptr) == 0;
    ok = ok && p->warningCode == 0;
    if (!ok) kMaker.report(p, "CMYK tables");

    ok = ok && kMaker.write_profile(p, dir + "/sample_cmyk.icc");
    p->del();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_profiles OUTDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    bool ok = make_srgb(dir);
    ok = make_gray(dir) && ok;
    ok = make_cmyk(dir) && ok;
    return ok ? 0 : 1;
}

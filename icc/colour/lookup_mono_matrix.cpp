// Mono (gray tone curve) and matrix/TRC lookup objects.
#include "icc/colour/lookup_mono_matrix.h"

#include "icc/tags/curve.h"
#include "icc/tags/tone_curve.h"

namespace {

constexpr unsigned int sigCurve = icm_sig("curv");

// A tone curve tag: 'curv', or in a version 4 profile also 'para'. A
// version 2 profile keeps to 'curv' alone.
icmToneCurve* read_curve_tag(icc* p, unsigned int sig) {
    icmTagObject* t = p->read_tag(sig);
    if (t == nullptr) return nullptr;
    // The type is tested before the cast, and nullptr stands for a missing tag and a wrong type
    // alike.
    if (t->typeSig == sigCurve || (p->isV4 && icm_is_tone_curve_type(t->typeSig)))
        return static_cast<icmToneCurve*>(t);
    return nullptr;
}

void copy3(double* out, const double* in) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}

}  // namespace

// ---- iccLuMono ----

int iccLuMono::curve_fwd(double* v, double in) {
    // Status 0 and 1 pass through, so a clipped value still counts as a result. From 2 upwards the
    // profile is given the curve's own status, while the caller sees a plain 2.
    int st = gray_curve->lookup_fwd(v, in);
    if (st >= 2) {
        profile->fail(st, "icc_lookup: Curve->lookup_fwd() failed");
        return 2;
    }
    return st;
}

int iccLuMono::curve_bwd(double* out, double v) {
    int st = gray_curve->lookup_bwd(out, v);
    if (st >= 2) {
        profile->fail(st, "icc_lookup: Curve->lookup_bwd() failed");
        return 2;
    }
    return st;
}

// A curve value as a neutral of the native PCS.
void iccLuMono::curve_to_pcs(double* out, double v) {
    // For v = 0.5 this gives Lab (50, 0, 0), or half of each component of pcs_white. The curve
    // value is therefore lightness in one case and linear luminance in the other, and pcs_to_curve
    // has to mirror that choice.
    if (native_pcs == icSigLabData) {
        out[0] = 100.0 * v;
        out[1] = 0.0;
        out[2] = 0.0;
    } else {
        out[0] = pcs_white[0] * v;
        out[1] = pcs_white[1] * v;
        out[2] = pcs_white[2] * v;
    }
}

// Native PCS value to effective PCS value, in place.
void iccLuMono::pcs_fwd(double* out) {
    // The absolute matrix acts on XYZ, so Lab is decoded before it and encoded after it. Both
    // steps use pcs_white, so absolute Lab is still measured against the PCS white and not the
    // media white. Without an absolute intent, equal spaces fall through unchanged.
    if (icm_is_absolute_intent(intent)) {
        if (native_pcs == icSigLabData) icmMath_lab_to_xyz(pcs_white, out, out);
        icmMath_mat3_mul_vec(out, to_absolute, out);
        if (pcs == icSigLabData) icmMath_xyz_to_lab(pcs_white, out, out);
    } else if (native_pcs == icSigLabData && pcs == icSigXYZData) {
        icmMath_lab_to_xyz(pcs_white, out, out);
    } else if (native_pcs == icSigXYZData && pcs == icSigLabData) {
        icmMath_xyz_to_lab(pcs_white, out, out);
    }
}

// Drop the chroma of an effective PCS value (keeping its lightness along the
// white) and convert it to the native PCS.
void iccLuMono::neutralise_bwd(double* out, const double* in) {
    double v[3] = {in[0], in[1], in[2]};
    if (pcs == icSigLabData) {
        // With a Lab neutral_white of (95, 1, -2), an input L of 47.5 is half the white's, so a
        // becomes 0.5 and b becomes -1. With a white of (100, 0, 0) both become zero.
        v[1] = v[0] / neutral_white[0] * neutral_white[1];
        v[2] = v[0] / neutral_white[0] * neutral_white[2];
    } else {
        // In XYZ it is Y that is kept, and X and Z take the white's proportions to it.
        v[0] = v[1] / neutral_white[1] * neutral_white[0];
        v[2] = v[1] / neutral_white[1] * neutral_white[2];
    }
    // neutral_white is expressed in the effective PCS, so the chroma has to be dropped before this
    // conversion and not after it.
    if (icm_is_absolute_intent(intent)) {
        if (pcs == icSigLabData) icmMath_lab_to_xyz(pcs_white, v, v);
        icmMath_mat3_mul_vec(v, from_absolute, v);
        if (native_pcs == icSigLabData) icmMath_xyz_to_lab(pcs_white, v, v);
    } else if (pcs == icSigLabData && native_pcs == icSigXYZData) {
        icmMath_lab_to_xyz(pcs_white, v, v);
    } else if (pcs == icSigXYZData && native_pcs == icSigLabData) {
        icmMath_xyz_to_lab(pcs_white, v, v);
    }
    copy3(out, v);
}

// The curve output that a native PCS neutral corresponds to.
double iccLuMono::pcs_to_curve(const double* in) {
    // Undoes curve_to_pcs: L = 50 gives 0.5, and a Y of half the white's gives 0.5. The other two
    // components are ignored.
    if (native_pcs == icSigLabData) return in[0] / 100.0;
    return in[1] / pcs_white[1];
}

int iccLuMono::lookup(double* out, const double* in) {
    if (kind == icmMonoFwdType) {
        double v;
        int st = curve_fwd(&v, in[0]);
        if (st >= 2) return st;
        curve_to_pcs(out, v);
        pcs_fwd(out);
        return st;
    }
    // neutralise_bwd writes three values but the gray result is a single one, so the PCS value is
    // kept in t and not in out.
    double t[3];
    neutralise_bwd(t, in);
    return curve_bwd(out, pcs_to_curve(t));
}

int iccLuMono::lookup_input(double* out, const double* in) {
    if (kind == icmMonoFwdType) return curve_fwd(out, in[0]);
    copy3(out, in);
    return 0;
}

// Returns 0 in both directions, because a clip is reported only by the stage that runs the curve.
// A caller that chains the three stages has to keep the status of that one.
int iccLuMono::lookup_middle(double* out, const double* in) {
    if (kind == icmMonoFwdType) {
        curve_to_pcs(out, in[0]);
        pcs_fwd(out);
        return 0;
    }
    double t[3];
    neutralise_bwd(t, in);
    out[0] = pcs_to_curve(t);
    return 0;
}

int iccLuMono::lookup_output(double* out, const double* in) {
    if (kind == icmMonoFwdType) {
        copy3(out, in);
        return 0;
    }
    return curve_bwd(out, in[0]);
}

// Undoes lookup_input: forward that was the curve, backward it was a plain copy.
int iccLuMono::lookup_inverse_input(double* out, const double* in) {
    if (kind == icmMonoFwdType) return curve_bwd(out, in[0]);
    copy3(out, in);
    return 0;
}

static iccLuMono* new_iccLuMono(int kind, icc* p, unsigned int native_in, unsigned int native_out,
                                unsigned int native_pcs, unsigned int in_space, unsigned int out_space,
                                unsigned int pcs, int intent, int function) {
    iccLuMono* lu = icm_new_lookup<iccLuMono>(p, kind);
    if (lu == nullptr) return nullptr;
    lu->set_spaces(native_in, native_out, native_pcs, in_space, out_space, pcs, intent, function);
    if (lu->setup_white_black() != 0) {
        lu->del();
        return nullptr;
    }
    const icmHeader* h = p->header;
    // The stages treat a PCS that is not Lab as XYZ and use one device channel, so a profile of
    // another shape has to be refused here.
    if (colorspace_channels(h->colorSpace) != 1 || (h->pcs != icSigXYZData && h->pcs != icSigLabData)) {
        lu->del();
        return nullptr;
    }
    lu->gray_curve = read_curve_tag(p, icm_sig("kTRC"));
    if (lu->gray_curve == nullptr) {
        lu->del();
        return nullptr;
    }
    // The backward lookup's neutral, fixed for the life of the object.
    const double* w = icm_is_absolute_intent(intent) ? lu->media_white : lu->pcs_white;
    // The Lab form is taken relative to pcs_white even when w is the media white, matching the
    // decoding in neutralise_bwd. When w is pcs_white itself, the result is Lab (100, 0, 0).
    if (pcs == icSigLabData)
        icmMath_xyz_to_lab(lu->pcs_white, lu->neutral_white, w);
    else
        copy3(lu->neutral_white, w);
    return lu;
}

iccLuMono* new_iccLuMonoFwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                            unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                            int function) {
    return new_iccLuMono(icmMonoFwdType, p, native_in, native_out, native_pcs, in_space, out_space, pcs, intent,
                         function);
}

iccLuMono* new_iccLuMonoBwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                            unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                            int function) {
    return new_iccLuMono(icmMonoBwdType, p, native_in, native_out, native_pcs, in_space, out_space, pcs, intent,
                         function);
}

// ---- iccLuMatrix ----

// Each channel through its curve, red first; a later curve runs only while
// the combined status is usable.
int iccLuMatrix::curves_fwd(double* out, const double* in) {
    // The curves work on the copy v, so out may be the same array as in and stays untouched on
    // failure. Statuses are OR-ed: a clip (1) followed by a failure (2) gives 3, which the test
    // for 2 and above still catches.
    icmToneCurve* c[3] = {red_curve, green_curve, blue_curve};
    double v[3] = {in[0], in[1], in[2]};
    int st = 0;
    for (int i = 0; i < 3 && st <= 1; i++) st |= c[i]->lookup_fwd(&v[i], v[i]);
    if (st >= 2) {
        profile->fail(st, "icc_lookup: Curve->lookup_fwd() failed");
        return 2;
    }
    copy3(out, v);
    return st;
}

// Follows the copying and status rules of curves_fwd, with the curves run from output to input.
int iccLuMatrix::curves_bwd(double* out, const double* in) {
    icmToneCurve* c[3] = {red_curve, green_curve, blue_curve};
    double v[3] = {in[0], in[1], in[2]};
    int st = 0;
    for (int i = 0; i < 3 && st <= 1; i++) st |= c[i]->lookup_bwd(&v[i], v[i]);
    if (st >= 2) {
        profile->fail(st, "icc_lookup: Curve->lookup_bwd() failed");
        return 2;
    }
    copy3(out, v);
    return st;
}

// The colorants are the columns, so the result is their sum weighted by the three channels; device
// (1, 0, 0) yields the red colorant itself.
void iccLuMatrix::matrix_fwd(double* out, const double* in) { icmMath_mat3_mul_vec(out, matrix, in); }

void iccLuMatrix::matrix_bwd(double* out, const double* in) { icmMath_mat3_mul_vec(out, inverse, in); }

// Relative XYZ to the effective PCS, in place.
void iccLuMatrix::pcs_fwd(double* out) {
    // The matrix already delivers XYZ, so nothing is decoded first as in iccLuMono. The absolute
    // step must precede the Lab encoding, because to_absolute applies to XYZ.
    if (icm_is_absolute_intent(intent)) icmMath_mat3_mul_vec(out, to_absolute, out);
    if (pcs == icSigLabData) icmMath_xyz_to_lab(pcs_white, out, out);
}

// The effective PCS to relative XYZ.
void iccLuMatrix::pcs_bwd(double* out, const double* in) {
    copy3(out, in);
    // The steps of pcs_fwd in reverse: Lab is decoded first so that from_absolute gets XYZ.
    if (pcs == icSigLabData) icmMath_lab_to_xyz(pcs_white, out, out);
    if (icm_is_absolute_intent(intent)) icmMath_mat3_mul_vec(out, from_absolute, out);
}

int iccLuMatrix::lookup(double* out, const double* in) {
    if (kind == icmMatrixFwdType) {
        double t[3];
        int st = curves_fwd(t, in);
        if (st >= 2) return st;
        matrix_fwd(out, t);
        pcs_fwd(out);
        return st;
    }
    // Backward is the forward path in reverse: PCS step, inverse matrix, inverse curves. The
    // intermediate values stay in t, so a failing curve leaves out unwritten.
    double t[3];
    pcs_bwd(t, in);
    matrix_bwd(t, t);
    return curves_bwd(out, t);
}

int iccLuMatrix::lookup_input(double* out, const double* in) {
    if (kind == icmMatrixFwdType) return curves_fwd(out, in);
    copy3(out, in);
    return 0;
}

// Joins the two curve-free ends: linear device values to effective PCS when forward, the opposite
// when backward. As no curve runs here, the status is 0.
int iccLuMatrix::lookup_middle(double* out, const double* in) {
    if (kind == icmMatrixFwdType) {
        matrix_fwd(out, in);
        pcs_fwd(out);
        return 0;
    }
    double t[3];
    pcs_bwd(t, in);
    matrix_bwd(out, t);
    return 0;
}

int iccLuMatrix::lookup_output(double* out, const double* in) {
    if (kind == icmMatrixFwdType) {
        copy3(out, in);
        return 0;
    }
    return curves_bwd(out, in);
}

int iccLuMatrix::lookup_inverse_input(double* out, const double* in) {
    if (kind == icmMatrixFwdType) return curves_bwd(out, in);
    copy3(out, in);
    return 0;
}

static iccLuMatrix* new_iccLuMatrix(int kind, icc* p, unsigned int native_in, unsigned int native_out,
                                    unsigned int native_pcs, unsigned int in_space, unsigned int out_space,
                                    unsigned int pcs, int intent, int function) {
    iccLuMatrix* lu = icm_new_lookup<iccLuMatrix>(p, kind);
    if (lu == nullptr) return nullptr;

    // A version 2 profile's three curves are 'curv' tags; a version 4
    // profile may mix 'curv' and 'para'.
    lu->red_curve = read_curve_tag(p, icm_sig("rTRC"));
    // Reading stops at the first unusable tag and the later pointers become nullptr, so testing
    // blue_curve alone covers all three. The colorants below are read in the same way.
    lu->green_curve = lu->red_curve != nullptr ? read_curve_tag(p, icm_sig("gTRC")) : nullptr;
    lu->blue_curve = lu->green_curve != nullptr ? read_curve_tag(p, icm_sig("bTRC")) : nullptr;
    if (lu->blue_curve == nullptr) {
        lu->del();
        return nullptr;
    }

    lu->red_colorant = icm_read_xyz_tag(p, icm_sig("rXYZ"));
    lu->green_colorant = lu->red_colorant != nullptr ? icm_read_xyz_tag(p, icm_sig("gXYZ")) : nullptr;
    lu->blue_colorant = lu->green_colorant != nullptr ? icm_read_xyz_tag(p, icm_sig("bXYZ")) : nullptr;
    if (lu->blue_colorant == nullptr) {
        lu->del();
        return nullptr;
    }

    // Colorants are the columns: row 0 holds the Xs, row 1 the Ys, row 2 the Zs.
    const icmXYZNumber* col[3] = {&lu->red_colorant->data[0], &lu->green_colorant->data[0],
                                  &lu->blue_colorant->data[0]};
    for (int c = 0; c < 3; c++) {
        lu->matrix[0][c] = col[c]->X;
        lu->matrix[1][c] = col[c]->Y;
        lu->matrix[2][c] = col[c]->Z;
    }

    // Some profiles of this CMM store the colorants scaled by 100.
    if (p->header->cmmId == icm_sig("KCMS")) {
        int big = 0;
        // Five or more of the nine entries above 5.0 mark a scaled matrix. The usual sRGB
        // colorants times 100 have eight such entries (red's Z, about 1.39, is the exception),
        // while unscaled they have none.
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                if (lu->matrix[i][j] > 5.0) big++;
        // Divided, not multiplied by 0.01: the two differ in the last bit
        // for some stored values.
        if (big > 4)
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) lu->matrix[i][j] = lu->matrix[i][j] / 100.0;
    }

    // Inverted after the scaling, so that matrix and inverse stay a pair. Forward lookups go
    // through this as well, so linearly dependent colorants, such as two equal ones, rule out both
    // directions.
    if (icmMath_mat3_inverse(lu->inverse, lu->matrix) != 0) {
        p->fail(2, "icc_new_iccLuMatrix: Matrix wasn't invertable");
        lu->del();
        return nullptr;
    }

    // Comes after the tag checks, so a profile without the curves or colorants returns before
    // setup_white_black can fail.
    lu->set_spaces(native_in, native_out, native_pcs, in_space, out_space, pcs, intent, function);
    if (lu->setup_white_black() != 0) {
        lu->del();
        return nullptr;
    }
    return lu;
}

// The forward and backward objects hold the same curves and matrices; kind alone decides which
// branch the lookup methods take.
iccLuMatrix* new_iccLuMatrixFwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                                unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                                int function) {
    return new_iccLuMatrix(icmMatrixFwdType, p, native_in, native_out, native_pcs, in_space, out_space, pcs, intent,
                           function);
}

iccLuMatrix* new_iccLuMatrixBwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                                unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                                int function) {
    return new_iccLuMatrix(icmMatrixBwdType, p, native_in, native_out, native_pcs, in_space, out_space, pcs, intent,
                           function);
}

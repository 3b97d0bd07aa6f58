// The lookup object over a version 4 A/B Lut.
#include "icc/colour/lookup_lut_ab.h"

#include "icc/colour/lookup_lut.h"

namespace {

void copy_values(double* out, const double* in, unsigned int n) {
    if (out != in)
        for (unsigned int i = 0; i < n; i++) out[i] = in[i];
}

// The key of a space's encoding inside an A/B Lut: Lab in its version 4
// form, every other space as itself.
unsigned int v4_key(unsigned int space) { return space == icSigLabData ? icmSigLabV4Data : space; }

// Adapter for icm_clut_simplex; the cast is unchecked, so ctx must be the icmLutAB handed over
// beside this function.
void lut_ab_min_max(void* ctx, double* dark, double* light, int channel) {
    static_cast<const icmLutAB*>(ctx)->find_min_max(dark, light, channel);
}

}  // namespace

bool iccLuLutAB::input_absolute() const {
    return (function == icmBwd || function == icmGamut || function == icmPreview) && icm_is_absolute_intent(intent);
}

bool iccLuLutAB::output_absolute() const {
    return (function == icmFwd || function == icmPreview) && icm_is_absolute_intent(intent);
}

// The first stage can stand alone only when no PCS conversion has to come before it. lookup_input
// and lookup_middle both rely on this answer; if they disagreed, stage 0 would run twice or not at
// all.
bool iccLuLutAB::input_separable() const { return !reversed && !input_absolute() && in_space == native_in; }

bool iccLuLutAB::output_separable() const { return !reversed && !output_absolute() && out_space == native_out; }

// Works in place on table values. Statuses are OR-ed, so a clip (1) survives later stages that
// return 0, and the loop stops once the combined status is 2 or more. With from = 1 and to = 4 the
// middle three of the five stages run; reversed, k = 0 picks order[4].
int iccLuLutAB::run(double* w, int from, int to) {
    const int* order = lut->stage_order();
    int rv = 0;
    for (int k = from; k < to && rv <= 1; k++) {
        // Reversed, the stages run last to first through their inverses.
        const int e = reversed ? order[4 - k] : order[k];
        if (e == icmLutAB_Clut) {
            // There is no inverse case here because lut_ab_fits refuses a reversed tag that has a
            // CLUT.
            rv |= simplex ? lut->lookup_clut_simplex(w, w) : lut->lookup_clut(w, w);
        } else if (e == icmLutAB_Matrix) {
            rv |= reversed ? lut->lookup_matrix_inverse(w, w) : lut->lookup_matrix(w, w);
        } else {
            rv |= reversed ? lut->lookup_curves_inverse(e, w, w) : lut->lookup_curves(e, w, w);
        }
    }
    return rv;
}

// The stages overwrite their input and may change the channel count, so they run in w; a failed
// run returns before out is written.
int iccLuLutAB::lookup(double* out, const double* in) {
    double w[ICM_LUTAB_MAX_CHAN];
    copy_values(w, in, in_chans());
    // The PCS step works on colour values, so it comes before in_from_colour makes table values of
    // them. On the way out the order is mirrored.
    icm_pcs_convert(pcs_white, w, in_space, native_in, input_absolute() ? &from_absolute : nullptr);
    in_from_colour(w, w);
    int rv = run(w, 0, 5);
    if (rv > 1) return rv;
    out_to_colour(out, w);
    icm_pcs_convert(pcs_white, out, native_out, out_space, output_absolute() ? &to_absolute : nullptr);
    return rv;
}

// Hands back colour values, not table values, so that lookup_middle can normalise its input the
// same way whether or not stage 0 has already run.
int iccLuLutAB::lookup_input(double* out, const double* in) {
    if (!input_separable()) {
        copy_values(out, in, in_chans());
        return 0;
    }
    in_from_colour(out, in);
    int rv = run(out, 0, 1);
    in_to_colour(out, out);
    return rv;
}

int iccLuLutAB::lookup_middle(double* out, const double* in) {
    double w[ICM_LUTAB_MAX_CHAN];
    copy_values(w, in, in_chans());
    if (!input_separable())
        icm_pcs_convert(pcs_white, w, in_space, native_in, input_absolute() ? &from_absolute : nullptr);
    in_from_colour(w, w);
    // With lookup_input and lookup_output this runs the five stages once. If only the input is
    // separable, lookup_input takes stage 0, this call takes stages 1 to 4 and the PCS step, and
    // lookup_output just copies.
    int rv = run(w, input_separable() ? 1 : 0, output_separable() ? 4 : 5);
    if (rv > 1) return rv;
    out_to_colour(out, w);
    if (!output_separable())
        icm_pcs_convert(pcs_white, out, native_out, out_space, output_absolute() ? &to_absolute : nullptr);
    return rv;
}

int iccLuLutAB::lookup_output(double* out, const double* in) {
    if (!output_separable()) {
        copy_values(out, in, out_chans());
        return 0;
    }
    out_from_colour(out, in);
    int rv = run(out, 4, 5);
    out_to_colour(out, out);
    return rv;
}

int iccLuLutAB::lookup_inverse_input(double* out, const double* in) {
    if (!input_separable()) {
        copy_values(out, in, in_chans());
        return 0;
    }
    in_from_colour(out, in);
    const int first = lut->stage_order()[0];
    // A separable input is never reversed, so order[0] is the stage that lookup_input ran;
    // lookup_curves_inverse is called only when that stage is a curve set.
    int rv = first == icmLutAB_Clut || first == icmLutAB_Matrix ? 0 : lut->lookup_curves_inverse(first, out, out);
    in_to_colour(out, out);
    return rv;
}

// Whether the tag fits the spaces and holds what its elements need, so that
// no stage reads or writes outside an array.
static bool lut_ab_fits(icmLutAB* lut, bool reversed, unsigned int native_in, unsigned int native_out,
                        unsigned int in_space, unsigned int out_space) {
    if (!lut->element_channels(icmLutAB_B, nullptr, nullptr)) return false;
    const unsigned int inn = reversed ? lut->outputChan : lut->inputChan;
    const unsigned int outn = reversed ? lut->inputChan : lut->outputChan;
    // Native and effective spaces must agree in channel count, since the PCS conversion between
    // them is done in place.
    if (colorspace_channels(native_in) != inn || colorspace_channels(in_space) != inn) return false;
    if (colorspace_channels(native_out) != outn || colorspace_channels(out_space) != outn) return false;
    if (lut->present[icmLutAB_Clut]) {
        if (reversed) return false;
        unsigned int ci = 0, co = 0;
        lut->element_channels(icmLutAB_Clut, &ci, &co);
        // The allocated size must equal the size computed for these channel counts, or
        // interpolation could index past the table.
        if (lut->clutTable == nullptr || lut->clut_count(ci, co) != lut->clutAllocated) return false;
    }
    // Reversed, the matrix must be square to be inverted.
    if (reversed && lut->present[icmLutAB_Matrix] && (inn != 3 || outn != 3)) return false;
    return true;
}

iccLuLutAB* new_iccLuLutAB(icc* p, unsigned int tagSig, bool reversed, unsigned int native_in,
                           unsigned int native_out, unsigned int native_pcs, unsigned int in_space,
                           unsigned int out_space, unsigned int pcs, int intent, int function) {
    iccLuLutAB* lu = icm_new_lookup<iccLuLutAB>(p);
    if (lu == nullptr) return nullptr;
    lu->set_spaces(native_in, native_out, native_pcs, in_space, out_space, pcs, intent, function);
    if (lu->setup_white_black() != 0) {
        lu->del();
        return nullptr;
    }
    icmTagObject* t = p->read_tag(tagSig);
    // Forward accepts either A/B type, reversed only 'mAB '. This type test is what makes the
    // static_cast below valid.
    const unsigned int want = reversed ? icm_sig("mAB ") : 0;
    if (t == nullptr || (t->typeSig != icm_sig("mAB ") && t->typeSig != icm_sig("mBA ")) ||
        (want != 0 && t->typeSig != want)) {
        lu->del();
        return nullptr;
    }
    lu->lut = static_cast<icmLutAB*>(t);
    lu->reversed = reversed;
    // The tag's values are encoded in the native spaces, hence v4_key on those. Both directions
    // are kept for each side because the separate stages take and return colour values.
    if (get_normalisation_function(p, v4_key(native_in), icmNormNoLut, icmNormInFromColour, &lu->in_from_colour) != 0 ||
        get_normalisation_function(p, v4_key(native_in), icmNormNoLut, icmNormInToColour, &lu->in_to_colour) != 0 ||
        get_normalisation_function(p, v4_key(native_out), icmNormNoLut, icmNormOutFromColour, &lu->out_from_colour) !=
            0 ||
        get_normalisation_function(p, v4_key(native_out), icmNormNoLut, icmNormOutToColour, &lu->out_to_colour) != 0) {
        p->fail(1, "icc_get_luobj: Unknown colorspace");
        lu->del();
        return nullptr;
    }
    // With nullptr nothing is stored; these calls only find out whether the effective spaces are
    // known.
    if (get_normalisation_function(p, v4_key(in_space), icmNormNoLut, icmNormInToColour, nullptr) != 0 ||
        get_normalisation_function(p, v4_key(out_space), icmNormNoLut, icmNormOutToColour, nullptr) != 0) {
        p->fail(1, "icc_get_luobj: Unknown effective colorspace");
        lu->del();
        return nullptr;
    }
    if (!lut_ab_fits(lu->lut, reversed, native_in, native_out, in_space, out_space)) {
        lu->del();
        return nullptr;
    }
    // The CLUT is interpolated as the same table in a version 2 Lut is.
    unsigned int clutIn = 0;
    if (lu->lut->present[icmLutAB_Clut] && lu->lut->element_channels(icmLutAB_Clut, &clutIn, nullptr))
        lu->simplex = icm_clut_simplex(native_in, native_out, clutIn, lut_ab_min_max, lu->lut);
    return lu;
}

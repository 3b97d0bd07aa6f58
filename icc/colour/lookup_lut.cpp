// The Lut lookup object: construction, the whole lookup, its stages and their
// inverses, and the ranges.
#include "icc/colour/lookup_lut.h"

#include <cmath>

#include "icc/colour/lut_eval.h"
#include "icc/encoding/numbers.h"

namespace {

constexpr unsigned int kLut8 = icm_sig("mft1");
constexpr unsigned int kLut16 = icm_sig("mft2");

// Several stages call this with the same array on both sides, and the early return makes that case
// free. Otherwise exactly n values move, so n must be the channel count of the side being copied.
void copy_values(double* out, const double* in, unsigned int n) {
    if (out == in) return;
    for (unsigned int i = 0; i < n; i++) out[i] = in[i];
}

// Adapter that lets icm_clut_simplex reach the Lut through an untyped context pointer. The ctx
// handed over must be an icmLut, as it is in new_iccLuLut.
void lut_min_max(void* ctx, double* dark, double* light, int channel) {
    static_cast<icmLut*>(ctx)->find_min_max(dark, light, channel);
}

}  // namespace

// True selects lookup_clut_simplex, false lookup_clut. Simplex interpolation favours the cell
// diagonal, so it suits tables whose dark to light direction runs along it. Known input spaces
// settle the choice at once; for others the direction is measured from the table through
// find_min_max.
bool icm_clut_simplex(unsigned int ins, unsigned int outs, unsigned int inputChan,
                      void (*find_min_max)(void* ctx, double* dark, double* light, int channel), void* ctx) {
    switch (ins) {
    case icSigGrayData:
    case icSigCmyData:
    case icSigCmykData:
    case icSigRgbData:
    case icm_sig("MCH6"):
    case icSigXYZData:
        return true;
    case icSigLabData:
    case icSigLuvData:
    case icSigYCbCrData:
    case icSigYxyData:
    case icSigHsvData:
    case icSigHlsData:
        // In these spaces one channel carries lightness or the channels play unlike roles, so the
        // neutral axis does not follow the diagonal on which all inputs are equal.
        return false;
    default:
        break;
    }
    // The input space did not decide, so the output space names the channel that tells dark from
    // light: L or Y where it comes first, Y in XYZ, L in HLS, V in HSV.
    int channel;
    switch (outs) {
    case icSigLabData:
    case icSigLuvData:
    case icSigYCbCrData:
    case icSigYxyData:
        channel = 0;
        break;
    case icSigXYZData:
    case icSigHlsData:
        channel = 1;
        break;
    case icSigHsvData:
        channel = 2;
        break;
    case icSigGrayData:
    case icSigCmyData:
    case icSigCmykData:
    case icSigRgbData:
    case icm_sig("MCH6"):
        // Device outputs have no single lightness channel, so -1 is passed in place of a channel
        // index.
        channel = -1;
        break;
    default:
        return true;  // undecided
    }
    double dark[ICM_LUT_MAX_CHAN] = {}, light[ICM_LUT_MAX_CHAN] = {};
    find_min_max(ctx, dark, light, channel);
    const unsigned int n = inputChan < ICM_LUT_MAX_CHAN ? inputChan : ICM_LUT_MAX_CHAN;
    double sumsq = 0.0, sum = 0.0;
    for (unsigned int c = 0; c < n; c++) {
        double d = light[c] - dark[c];
        sumsq += d * d;
        sum += d;
    }
    // When the dark and light points coincide, the length 1 avoids dividing by zero. The sum is
    // then 0 too, and the answer is false.
    double len = sumsq > 0.0 ? std::sqrt(sumsq) : 1.0;
    len *= std::sqrt(static_cast<double>(n));
    // This is the cosine of the angle between the dark to light vector and the diagonal. With
    // three inputs, differences (1, 1, 1) give 3 / (1.732 * 1.732) = 1, hence simplex, while (1,
    // 0, 0) gives 1 / 1.732 = 0.577, hence not.
    double s = sum / len;
    // The sign is dropped because inputs that darken as they grow, such as inks, give a negative
    // sum along the same diagonal.
    return std::fabs(s) > 0.8;
}

namespace {

// Whether the tag's tables are allocated for its current sizes and its
// channel counts fit the spaces, so that no stage reads or writes outside an
// array.
bool lut_fits(const icmLut* lut, unsigned int native_in, unsigned int native_out, unsigned int in_space,
              unsigned int out_space) {
    unsigned int inn = lut->inputChan, outn = lut->outputChan;
    if (inn < 1 || inn > ICM_LUT_MAX_CHAN || outn < 1 || outn > ICM_LUT_MAX_CHAN) return false;
    // Native and effective spaces must both agree with the tag, since the stages copy inputChan or
    // outputChan values to and from the caller's arrays whichever space these are in.
    if (colorspace_channels(native_in) != inn || colorspace_channels(in_space) != inn) return false;
    if (colorspace_channels(native_out) != outn || colorspace_channels(out_space) != outn) return false;
    if (native_in == icSigXYZData && inn != 3) return false;
    // The expected size is outputs times grid points to the power of the inputs: 3 inputs, 17
    // points and 3 outputs need 3 * 4913 = 14739 values. An overflowing product is refused before
    // it is compared with the allocation.
    unsigned int clut = size_mul(outn, size_pow(lut->clutPoints, inn));
    if (clut == ICM_SIZE_OVERFLOW || clut != lut->clutAllocated) return false;
    if (size_mul(inn, lut->inputEntries) != lut->inputAllocated) return false;
    if (size_mul(outn, lut->outputEntries) != lut->outputAllocated) return false;
    return lut->clutTable != nullptr || clut == 0;
}

}  // namespace

// The PCS is on the input side for every function but the forward one, so only these can receive
// absolute values that must be made relative before the table.
bool iccLuLut::input_absolute() const {
    return (function == icmBwd || function == icmGamut || function == icmPreview) && icm_is_absolute_intent(intent);
}

// Gamut is missing here because its output is no PCS value. Preview has a PCS on both sides and so
// appears in both tests.
bool iccLuLut::output_absolute() const {
    return (function == icmFwd || function == icmPreview) && icm_is_absolute_intent(intent);
}

// The input tables work on each channel alone and can be split off as lookup_input only if nothing
// before them mixes channels. lookup_input, lookup_middle and lookup_inverse_input share this
// test, so the tables are applied once, in one stage or the other.
bool iccLuLut::input_separable() const { return !input_absolute() && in_space == native_in && use_matrix == 0; }

bool iccLuLut::output_separable() const { return !output_absolute() && out_space == native_out; }

// ---- Forward stages ----

int iccLuLut::input_abs(double* out, const double* in) {
    copy_values(out, in, lut->inputChan);
    // An absolute intent goes through from_absolute, because the table holds relative values.
    // Without one, the call only changes between Lab and XYZ where the two spaces differ.
    icm_pcs_convert(pcs_white, out, in_space, native_in, input_absolute() ? &from_absolute : nullptr);
    return 0;
}

int iccLuLut::apply_matrix(double* out, const double* in) {
    if (use_matrix) return lut->lookup_matrix(out, in);
    copy_values(out, in, lut->inputChan);
    return 0;
}

// Each separate stage takes and returns colour values, normalising to table values only around its
// own tables. That lets callers stop between stages, at the price of conversions that lookup
// leaves out.
int iccLuLut::input_stage(double* out, const double* in) {
    in_from_colour(out, in);
    int rv = lut->lookup_input_tables(out, out);
    in_to_colour(out, out);
    return rv;
}

int iccLuLut::clut_stage(double* out, const double* in) {
    // The normalised input needs an array of its own: out may have room for fewer channels than
    // the input, as with four inks to a three channel PCS, and in must stay unchanged.
    double t[ICM_LUT_MAX_CHAN];
    in_from_colour(t, in);
    int rv = (lut->*clut_function)(out, t);
    out_to_colour(out, out);
    return rv;
}

int iccLuLut::output_stage(double* out, const double* in) {
    out_from_colour(out, in);
    int rv = lut->lookup_output_tables(out, out);
    out_to_colour(out, out);
    return rv;
}

int iccLuLut::output_abs(double* out, const double* in) {
    copy_values(out, in, lut->outputChan);
    icm_pcs_convert(pcs_white, out, native_out, out_space, output_absolute() ? &to_absolute : nullptr);
    return 0;
}

// ---- Inverse stages ----

int iccLuLut::inverse_output_abs(double* out, const double* in) {
    copy_values(out, in, lut->outputChan);
    // Mirrors output_abs with the two spaces swapped and the opposite matrix, undoing the
    // conversion to absolute.
    icm_pcs_convert(pcs_white, out, out_space, native_out, output_absolute() ? &from_absolute : nullptr);
    return 0;
}

int iccLuLut::build_inverse(icmInverseTable1D* records, unsigned int chans, unsigned int entries,
                            const double* tables) {
    // The first record's flag stands for the whole set, which holds because a failure below frees
    // every record reached so far. The records sit in the Lut, so later calls find them ready.
    if (records[0].built) return 0;
    for (unsigned int c = 0; c < chans; c++) {
        // The tables of all channels lie one after another: with 256 entries, channel 2 starts at
        // value 512.
        int rv = inverse_table_build(profile, &records[c], entries, tables + static_cast<size_t>(c) * entries);
        if (rv != 0) {
            // Leave every record unbuilt, so that the next call starts again.
            for (unsigned int k = 0; k <= c; k++) inverse_table_free(profile, &records[k]);
            return profile->fail(rv, "icc_Lut_inv_input: Malloc failure in inverse lookup init.");
        }
    }
    return 0;
}

int iccLuLut::inverse_output_stage(double* out, const double* in) {
    unsigned int n = lut->outputChan;
    // Tables of no entries pass values through, so their inverse does too.
    if (lut->outputEntries == 0) {
        copy_values(out, in, n);
        return 0;
    }
    // The inverse tables are built on first use, and a failure returns before out is touched.
    if (int rv = build_inverse(lut->inverseOutput, n, lut->outputEntries, lut->outputTable); rv != 0) return rv;
    out_from_colour(out, in);
    int rv = 0;
    // Channels are independent, so each is inverted in place. The statuses are ORed, so clipping
    // in one channel shows in the result.
    for (unsigned int c = 0; c < n; c++) rv |= inverse_table_lookup(&lut->inverseOutput[c], &out[c], out[c]);
    out_to_colour(out, out);
    return rv;
}

int iccLuLut::inverse_input_stage(double* out, const double* in) {
    unsigned int n = lut->inputChan;
    if (lut->inputEntries == 0) {
        copy_values(out, in, n);
        return 0;
    }
    if (int rv = build_inverse(lut->inverseInput, n, lut->inputEntries, lut->inputTable); rv != 0) return rv;
    in_from_colour(out, in);
    int rv = 0;
    for (unsigned int c = 0; c < n; c++) rv |= inverse_table_lookup(&lut->inverseInput[c], &out[c], out[c]);
    in_to_colour(out, out);
    return rv;
}

int iccLuLut::inverse_matrix(double* out, const double* in) {
    if (!use_matrix) {
        copy_values(out, in, lut->inputChan);
        return 0;
    }
    // The inverse is computed once and kept in the lookup. A singular matrix leaves the flag at 0,
    // so each later call tries again and fails with status 2.
    if (!lut_inverse_matrix_done) {
        if (icmMath_mat3_inverse(lut_inverse_matrix, lut->lutMatrix) != 0)
            return profile->fail(2, "icc_new_iccLuMatrix: Matrix wasn't invertable");
        lut_inverse_matrix_done = 1;
    }
    icmMath_mat3_mul_vec(out, lut_inverse_matrix, in);
    return 0;
}

int iccLuLut::inverse_input_abs(double* out, const double* in) {
    copy_values(out, in, lut->inputChan);
    icm_pcs_convert(pcs_white, out, native_in, in_space, input_absolute() ? &to_absolute : nullptr);
    return 0;
}

// ---- The lookup ----

int iccLuLut::lookup(double* out, const double* in) {
    // The input side works in this array, so in and out may be the same and may differ in channel
    // count. Values stay normalised from the input tables to the output tables, without the round
    // trips the separate stages make.
    double w[ICM_LUT_MAX_CHAN];
    int rv = input_abs(w, in);
    if (use_matrix) rv |= lut->lookup_matrix(w, w);
    in_from_colour(w, w);
    rv |= lut->lookup_input_tables(w, w);
    rv |= (lut->*clut_function)(out, w);
    // A status of 1 only means clipped and goes on; a failure stops here, before the output tables
    // are run on values that may not be valid.
    if (rv > 1) return rv;
    rv |= lut->lookup_output_tables(out, out);
    out_to_colour(out, out);
    rv |= output_abs(out, out);
    return rv;
}

// When the input tables cannot be split off, this stage only copies and lookup_middle does the
// work, so running the three stages in order still gives the whole conversion.
int iccLuLut::lookup_input(double* out, const double* in) {
    if (input_separable()) return input_stage(out, in);
    copy_values(out, in, lut->inputChan);
    return 0;
}

int iccLuLut::lookup_middle(double* out, const double* in) {
    int rv = 0;
    if (input_separable()) {
        rv |= clut_stage(out, in);
    } else {
        // Holds the input channels until the table lookup, since out is only sure to have room for
        // the output channels.
        double w[ICM_LUT_MAX_CHAN];
        rv |= input_abs(w, in);
        rv |= apply_matrix(w, w);
        rv |= input_stage(w, w);
        rv |= clut_stage(out, w);
    }
    if (rv > 1) return rv;
    // Takes over the output side when lookup_output will only copy, for example when a Lab table
    // is asked for XYZ values. The output tables must run before the change of space, as they
    // expect native values.
    if (!output_separable()) {
        rv |= output_stage(out, out);
        rv |= output_abs(out, out);
    }
    return rv;
}

int iccLuLut::lookup_output(double* out, const double* in) {
    if (output_separable()) return output_stage(out, in);
    copy_values(out, in, lut->outputChan);
    return 0;
}

// Undoes lookup_input and nothing more, so where that stage merely copies, this one copies too.
int iccLuLut::lookup_inverse_input(double* out, const double* in) {
    if (input_separable()) return inverse_input_stage(out, in);
    copy_values(out, in, lut->inputChan);
    return 0;
}

// ---- Information and ranges ----

icmLut* iccLuLut::get_info(icmLut** lut_out, double* pcs_white_out, double* media_white_out, double* black_out) {
    if (lut_out != nullptr) *lut_out = lut;
    for (int i = 0; i < 3; i++) {
        if (pcs_white_out != nullptr) pcs_white_out[i] = pcs_white[i];
        if (media_white_out != nullptr) media_white_out[i] = media_white[i];
        if (black_out != nullptr) black_out[i] = black_point[i];
    }
    return lut;
}

void iccLuLut::get_matrix(icmMat3 m) {
    // A matrix stored in the tag is reported as unity when the stages ignore it, which is the case
    // for any input space but XYZ.
    if (use_matrix)
        icmMath_mat3_copy(m, lut->lutMatrix);
    else
        icmMath_mat3_unity(m);
}

// The colour values of table values all 0 and all 1, each channel's pair in
// increasing order.
static void table_range(icmNormFunc to_colour, unsigned int n, double* mn, double* mx) {
    double lo[ICM_LUT_MAX_CHAN] = {}, hi[ICM_LUT_MAX_CHAN] = {};
    for (unsigned int c = 0; c < n; c++) hi[c] = 1.0;
    to_colour(lo, lo);
    to_colour(hi, hi);
    for (unsigned int c = 0; c < n; c++) {
        double a = lo[c], b = hi[c];
        // A normalisation may run downwards, so that table value 1 gives the smaller colour value;
        // the swap keeps minimum and maximum in order.
        if (a > b) {
            double t = a;
            a = b;
            b = t;
        }
        if (mn != nullptr) mn[c] = a;
        if (mx != nullptr) mx[c] = b;
    }
}

int iccLuLut::get_native_ranges(double* in_min, double* in_max, double* out_min, double* out_max) {
    table_range(in_to_colour, lut->inputChan, in_min, in_max);
    table_range(out_to_colour, lut->outputChan, out_min, out_max);
    return 0;
}

int iccLuLut::get_ranges(double* in_min, double* in_max, double* out_min, double* out_max) {
    // Both sides get the native ranges first; a side whose effective space differs is then
    // overwritten from the range table.
    get_native_ranges(in_min, in_max, out_min, out_max);
    int rv = 0;
    if (in_space != native_in) rv = get_space_ranges(profile, in_space, lut->typeSig, in_min, in_max);
    if (out_space != native_out) rv = get_space_ranges(profile, out_space, lut->typeSig, out_min, out_max);
    return rv;
}

// ---- Construction ----

iccLuLut* new_iccLuLut(icc* p, unsigned int tagSig, unsigned int native_in, unsigned int native_out,
                       unsigned int native_pcs, unsigned int in_space, unsigned int out_space, unsigned int pcs,
                       int intent, int function) {
    iccLuLut* lu = icm_new_lookup<iccLuLut>(p);
    if (lu == nullptr) return nullptr;
    lu->set_spaces(native_in, native_out, native_pcs, in_space, out_space, pcs, intent, function);
    // Needs the intent recorded by set_spaces just before. It fails when an absolute intent finds
    // no media white, and the half-built lookup is then released.
    if (lu->setup_white_black() != 0) {
        lu->del();
        return nullptr;
    }
    icmTagObject* t = p->read_tag(tagSig);
    // The type is checked before the cast below, because a tag with this signature may hold
    // another kind of object. The Lut stays the profile's, so del on a later failure does not free
    // it.
    if (t == nullptr || (t->typeSig != kLut8 && t->typeSig != kLut16)) {
        lu->del();
        return nullptr;
    }
    icmLut* lut = static_cast<icmLut*>(t);
    lu->lut = lut;
    // A unity matrix counts as none, which saves a step and, more importantly, keeps the input
    // side separable.
    lu->use_matrix = native_in == icSigXYZData && lut->matrix_is_nonunity() ? 1 : 0;

    unsigned int type = lut->typeSig;
    if (get_normalisation_function(p, native_in, type, icmNormInFromColour, &lu->in_from_colour) != 0 ||
        get_normalisation_function(p, native_in, type, icmNormInToColour, &lu->in_to_colour) != 0 ||
        get_normalisation_function(p, native_out, type, icmNormOutFromColour, &lu->out_from_colour) != 0 ||
        get_normalisation_function(p, native_out, type, icmNormOutToColour, &lu->out_to_colour) != 0) {
        p->fail(1, "icc_get_luobj: Unknown colorspace");
        lu->del();
        return nullptr;
    }
    // The effective spaces are only checked for being known. No function is kept, since the tables
    // see native values and icm_pcs_convert handles the change of space.
    if (get_normalisation_function(p, in_space, type, icmNormInToColour, nullptr) != 0 ||
        get_normalisation_function(p, out_space, type, icmNormOutToColour, nullptr) != 0) {
        p->fail(1, "icc_get_luobj: Unknown effective colorspace");
        lu->del();
        return nullptr;
    }
    // A Lut that does not fit the spaces would make the stages read or
    // write outside the caller's arrays or its own tables.
    if (!lut_fits(lut, native_in, native_out, in_space, out_space)) {
        lu->del();
        return nullptr;
    }
    // Chosen from the native spaces, which are the ones the table is indexed by, and only after
    // lut_fits has passed, because the choice may call find_min_max on the Lut.
    lu->clut_function = icm_clut_simplex(native_in, native_out, lut->inputChan, lut_min_max, lut)
                            ? &icmLut::lookup_clut_simplex
                            : &icmLut::lookup_clut;
    return lu;
}

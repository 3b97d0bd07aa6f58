// Operations shared by every lookup kind: spaces, ranges, the white and
// black points and the relative/absolute XYZ conversions.
#include "icc/colour/lookup.h"

#include "icc/colour/normalise.h"
#include "icc/tags/arrays.h"

void icmLookup::del() {
    icmAlloc* al = profile->allocator;
    this->~icmLookup();
    al->free(this);
}

void icmLookup::set_spaces(unsigned int native_in_, unsigned int native_out_, unsigned int native_pcs_,
                           unsigned int in_space_, unsigned int out_space_, unsigned int pcs_, int intent_,
                           int function_) {
    native_in = native_in_;
    native_out = native_out_;
    native_pcs = native_pcs_;
    in_space = in_space_;
    out_space = out_space_;
    pcs = pcs_;
    intent = intent_;
    function = function_;
    for (int i = 0; i < 3; i++) pcs_white[i] = profile->header->illuminant[i];
}

void icmLookup::get_native_spaces(unsigned int* in, int* inn, unsigned int* out, int* outn, unsigned int* pcs_out) {
    if (in != nullptr) *in = native_in;
    if (inn != nullptr) *inn = static_cast<int>(colorspace_channels(native_in));
    if (out != nullptr) *out = native_out;
    if (outn != nullptr) *outn = static_cast<int>(colorspace_channels(native_out));
    if (pcs_out != nullptr) *pcs_out = native_pcs;
}

void icmLookup::get_spaces(unsigned int* in, int* inn, unsigned int* out, int* outn, int* kind_out, int* intent_out,
                           int* function_out, unsigned int* pcs_out, int* order_out) {
    if (in != nullptr) *in = in_space;
    if (inn != nullptr) *inn = static_cast<int>(colorspace_channels(in_space));
    if (out != nullptr) *out = out_space;
    if (outn != nullptr) *outn = static_cast<int>(colorspace_channels(out_space));
    if (kind_out != nullptr) *kind_out = kind;
    if (intent_out != nullptr) *intent_out = intent;
    if (function_out != nullptr) *function_out = function;
    if (pcs_out != nullptr) *pcs_out = pcs;
    if (order_out != nullptr) *order_out = order;
}

void icmLookup::relative_to_absolute(icmVec3 out, const icmVec3 in) { icmMath_mat3_mul_vec(out, to_absolute, in); }

void icmLookup::absolute_to_relative(icmVec3 out, const icmVec3 in) {
    icmMath_mat3_mul_vec(out, from_absolute, in);
}

// Ranges of an input and an output space outside any Lut; returns the status
// of the output side.
static int space_ranges(icc* p, unsigned int ins, unsigned int outs, double* in_min, double* in_max,
                        double* out_min, double* out_max) {
    get_space_ranges(p, ins, icmNormNoLut, in_min, in_max);
    return get_space_ranges(p, outs, icmNormNoLut, out_min, out_max);
}

int icmLookup::get_native_ranges(double* in_min, double* in_max, double* out_min, double* out_max) {
    return space_ranges(profile, native_in, native_out, in_min, in_max, out_min, out_max);
}

int icmLookup::get_ranges(double* in_min, double* in_max, double* out_min, double* out_max) {
    return space_ranges(profile, in_space, out_space, in_min, in_max, out_min, out_max);
}

icmTagObject* icm_read_typed_tag(icc* p, unsigned int sig, unsigned int type) {
    icmTagObject* t = p->read_tag(sig);
    return t != nullptr && t->typeSig == type ? t : nullptr;
}

icmXYZArray* icm_read_xyz_tag(icc* p, unsigned int sig) {
    icmXYZArray* a = static_cast<icmXYZArray*>(icm_read_typed_tag(p, sig, icm_sig("XYZ ")));
    return a != nullptr && a->size >= 1 && a->data != nullptr ? a : nullptr;
}

// The first value of an XYZ tag, when the tag exists, is of type 'XYZ ' and
// holds at least one value.
static bool read_first_xyz(icc* p, unsigned int sig, icmVec3 out) {
    const icmXYZArray* a = icm_read_xyz_tag(p, sig);
    if (a == nullptr) return false;
    out[0] = a->data[0].X;
    out[1] = a->data[0].Y;
    out[2] = a->data[0].Z;
    return true;
}

// A failed tag read leaves its message behind; an optional tag that is
// absent is not an error of the lookup.
static void clear_error(icc* p) {
    p->errorText[0] = '\0';
    p->errorCode = 0;
}

// The 'chad' matrix of a version 4 display or input profile, when the tag
// exists and holds nine values; false otherwise (leaving no error).
static bool read_chad(icc* p, icmMat3 m) {
    const unsigned int cls = p->header->deviceClass;
    if (!p->isV4 || (cls != icSigDisplayClass && cls != icSigInputClass) || p->find_tag(icm_sig("chad")) < 0)
        return false;
    const icmS15Fixed16Array* a =
        static_cast<const icmS15Fixed16Array*>(icm_read_typed_tag(p, icm_sig("chad"), icm_sig("sf32")));
    if (a == nullptr || a->size < 9 || a->data == nullptr) {
        clear_error(p);
        return false;
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) m[i][j] = a->data[3 * i + j];
    return true;
}

int icmLookup::setup_white_black() {
    if (!read_first_xyz(profile, icm_sig("wtpt"), media_white)) {
        if (profile->header->deviceClass != icSigLinkClass && icm_is_absolute_intent(intent))
            return profile->fail(1, "icc_lookup: Profile is missing Media White Point Tag");
        clear_error(profile);
        for (int i = 0; i < 3; i++) media_white[i] = icmMath_D50[i];
    }
    if (read_first_xyz(profile, icm_sig("bkpt"), black_point)) {
        black_assumed = 0;
    } else {
        clear_error(profile);
        for (int i = 0; i < 3; i++) black_point[i] = 0.0;
        black_assumed = 1;
    }
    icmMath_chromatic_adaptation(icmMath_adapt_bradford, media_white, icmMath_D50, to_absolute);
    icmMath_chromatic_adaptation(icmMath_adapt_bradford, icmMath_D50, media_white, from_absolute);
    // A version 4 display or input profile states the white it was adapted
    // from only through its 'chad' matrix: the absolute intents undo that
    // adaptation, and the media white is the white before it.
    icmMat3 chad, undo;
    if (read_chad(profile, chad) && icmMath_mat3_inverse(undo, chad) == 0) {
        icmMath_mat3_mul_vec(media_white, undo, media_white);
        icmMath_mat3_copy(to_absolute, undo);
        icmMath_mat3_copy(from_absolute, chad);
    }
    return 0;
}

static void lab_to_xyz(const icmVec3 wp, double* v) { icmMath_lab_to_xyz(wp, v, v); }
static void xyz_to_lab(const icmVec3 wp, double* v) { icmMath_xyz_to_lab(wp, v, v); }

static bool is_pcs(unsigned int space) { return space == icSigXYZData || space == icSigLabData; }

// Converts a PCS value between two spaces (Lab or XYZ) against wp, through
// the adaptation m when it is given. A side that is no PCS (the device
// spaces of a link profile) is left alone: an XYZ adaptation means nothing
// for device values.
void icm_pcs_convert(const icmVec3 wp, double* v, unsigned int from, unsigned int to, const icmMat3* m) {
    if (m != nullptr && is_pcs(from) && is_pcs(to)) {
        if (from == icSigLabData) lab_to_xyz(wp, v);
        icmMath_mat3_mul_vec(v, *m, v);
        if (to == icSigLabData) xyz_to_lab(wp, v);
        return;
    }
    if (from == icSigLabData && to == icSigXYZData)
        lab_to_xyz(wp, v);
    else if (from == icSigXYZData && to == icSigLabData)
        xyz_to_lab(wp, v);
}

int icmLookup::get_white_black(icmVec3 white, icmVec3 black) {
    for (int i = 0; i < 3; i++) {
        if (white != nullptr) white[i] = media_white[i];
        if (black != nullptr) black[i] = black_point[i];
    }
    return black_assumed;
}

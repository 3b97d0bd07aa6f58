// The lookup object interface: converts colour values through one profile in
// one direction for one rendering intent. Every lookup kind (mono, matrix,
// Lut) derives from icmLookup; the state and the white/black point handling
// shared by all kinds live here.
//
// Values are arrays of doubles: device values in 0..1 per channel, PCS XYZ
// relative to a white of Y = 1.0, PCS Lab as L* 0..100, a*, b*. The lookup
// operations accept the same array as input and output.
//
// Threads: a lookup builds some state on its first use (the reverse index of
// a table curve, a Lut's inverse tables). After one lookup call of each
// direction in use on one thread, lookup calls only read the object and may
// run on several threads at once (the transform engine prepares its lookups
// so). Anything else on a profile, its tags and lookups is for one thread.
#pragma once

#include "icc/core/icc.h"
#include "icc/core/math.h"
#include "icc/tags/arrays.h"

// Lookup kinds (stored in icmLookup::kind).
enum icmLookupKind : int {
    icmMonoFwdType = 0,
    icmMonoBwdType = 1,
    icmMatrixFwdType = 2,
    icmMatrixBwdType = 3,
    icmLutType = 4,
    icmLutABType = 5,  // a version 4 'mAB ' or 'mBA ' tag
};

// Rendering intents as lookups take them.
enum icmRenderingIntent : int {
    icPerceptual = 0,
    icRelativeColorimetric = 1,
    icSaturation = 2,
    icAbsoluteColorimetric = 3,
    icmAbsolutePerceptual = 97,    // 0x61
    icmAbsoluteSaturation = 98,    // 0x62
    icmDefaultIntent = 99,         // 0x63
};

// Lookup functions (directions).
enum icmLookupFunction : int {
    icmFwd = 0,      // device to PCS
    icmBwd = 1,      // PCS to device
    icmGamut = 2,
    icmPreview = 3,
};

// Search order of lookup selection.
enum icmLookupOrder : int {
    icmLuOrdNorm = 0,  // Lut tags tried first
    icmLuOrdRev = 1,   // mono and matrix models tried first
};

// Largest channel count of a colour space a lookup or transform converts (15).
constexpr unsigned int kIcmMaxChannels = 15;

// Whether an intent is one of the three absolute intents (3, 97, 98).
inline bool icm_is_absolute_intent(int intent) {
    return intent == icAbsoluteColorimetric || intent == icmAbsolutePerceptual || intent == icmAbsoluteSaturation;
}

class icmLookup {
public:
    // Frees the object through the profile's allocator. Tag objects it refers
    // to belong to the profile and stay.
    virtual void del();

    // Any pointer may be nullptr and is then skipped. Channel counts come
    // from colorspace_channels.
    virtual void get_native_spaces(unsigned int* in, int* inn, unsigned int* out, int* outn, unsigned int* pcs_out);
    virtual void get_spaces(unsigned int* in, int* inn, unsigned int* out, int* outn, int* kind_out, int* intent_out,
                            int* function_out, unsigned int* pcs_out, int* order_out);

    // out = to_absolute * in and out = from_absolute * in (XYZ, in place allowed).
    virtual void relative_to_absolute(icmVec3 out, const icmVec3 in);
    virtual void absolute_to_relative(icmVec3 out, const icmVec3 in);

    // Per-channel minimum and maximum of the native (effective) input and
    // output spaces; any pointer may be nullptr. The base uses the range
    // table with no Lut tag type and returns the status of the output-side
    // range lookup (0, or 1 when the space has no range entry).
    virtual int get_native_ranges(double* in_min, double* in_max, double* out_min, double* out_max);
    virtual int get_ranges(double* in_min, double* in_max, double* out_min, double* out_max);

    // Reads the media white and black points and builds to_absolute and
    // from_absolute; 1 (with a message) when an absolute intent finds no
    // white point, else 0. Needs intent and the profile set first.
    virtual int setup_white_black();
    // Copies media_white and black_point (either may be nullptr); returns
    // black_assumed.
    virtual int get_white_black(icmVec3 white, icmVec3 black);

    // The whole conversion: lookup_input, lookup_middle, lookup_output in
    // sequence. 0 exact, 1 clipped (usable), 2 or more failure (message in
    // the profile). Stage statuses are ORed.
    virtual int lookup(double* out, const double* in) = 0;
    virtual int lookup_input(double* out, const double* in) = 0;
    virtual int lookup_middle(double* out, const double* in) = 0;
    virtual int lookup_output(double* out, const double* in) = 0;
    virtual int lookup_inverse_input(double* out, const double* in) = 0;

    // Records intent, function, the native and effective spaces and
    // pcs_white (the header's illuminant). Constructors call it before
    // setup_white_black.
    void set_spaces(unsigned int native_in_, unsigned int native_out_, unsigned int native_pcs_, unsigned int in_space_,
                    unsigned int out_space_, unsigned int pcs_, int intent_, int function_);

    int kind;
    icc* profile;
    int intent = 0;
    int function = 0;
    int order = 0;  // written by get_luobj after construction
    // Written by get_luobj: the table tag the lookup runs through (0 for the
    // matrix and gray models), and the tag of the asked intent when it was
    // absent and the perceptual tag (A2B0, B2A0) stands in for it (else 0).
    unsigned int tagSig = 0;
    unsigned int missingTag = 0;
    icmVec3 pcs_white = {0.0, 0.0, 0.0};
    icmVec3 media_white = {0.0, 0.0, 0.0};
    icmVec3 black_point = {0.0, 0.0, 0.0};
    int black_assumed = 0;
    icmMat3 to_absolute = {};
    icmMat3 from_absolute = {};
    unsigned int native_in = 0;
    unsigned int native_out = 0;
    unsigned int native_pcs = 0;
    unsigned int in_space = 0;
    unsigned int out_space = 0;
    unsigned int pcs = 0;

protected:
    icmLookup(icc* profile_, int kind_) : kind(kind_), profile(profile_) {}
    virtual ~icmLookup() = default;
    icmLookup(const icmLookup&) = delete;
    icmLookup& operator=(const icmLookup&) = delete;
};

// Whether the lookup runs through a table tag ('mft1'/'mft2' or
// 'mAB '/'mBA ') rather than a matrix or gray model.
inline bool icm_is_table_lookup(const icmLookup* lu) {
    return lu != nullptr && (lu->kind == icmLutType || lu->kind == icmLutABType);
}

// Allocate and construct a lookup kind through the profile's allocator as
// T(profile, args...); nullptr when the memory is not available.
template <class T, class... Args>
T* icm_new_lookup(icc* profile, Args&&... args) {
    if (profile == nullptr) return nullptr;
    return icm_new<T>(profile->allocator, profile, std::forward<Args>(args)...);
}

// Tags the lookup kinds read from their profile: the tag when it exists and
// is of the given type, else nullptr; and an 'XYZ ' tag holding at least one
// value, else nullptr.
icmTagObject* icm_read_typed_tag(icc* p, unsigned int sig, unsigned int type);
icmXYZArray* icm_read_xyz_tag(icc* p, unsigned int sig);

// Converts a PCS value between two spaces (Lab or XYZ) against wp, in place,
// through the XYZ adaptation m when it is given and both sides are PCS. A
// side that is no PCS (the device spaces of a link profile) is left alone.
void icm_pcs_convert(const icmVec3 wp, double* v, unsigned int from, unsigned int to, const icmMat3* m);

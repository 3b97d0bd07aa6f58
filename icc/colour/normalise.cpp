// Colour-space value normalisation: the conversion table and the range table.
#include "icc/colour/normalise.h"

#include "icc/core/icc.h"
#include "icc/encoding/numbers.h"
#include "icc/encoding/signatures.h"

namespace {

// Gives each colour space signature its pair of conversions between 0..1 table values and natural
// values, and its natural range. Both lookups first turn the space into a key with icmNormKey,
// which settles the Lab encoding, then scan a constant table up to its icmMaxEnumSig terminator.
// The two tables are separate, and YCbCr has a range but no conversion. The conversions keep no
// state, do not clamp, and read each channel before writing it, so they can work in place.
constexpr unsigned int kLut8Type = icm_sig("mft1");
constexpr unsigned int kLut16Type = icm_sig("mft2");

// Device spaces keep their values: table value and colour value are the same.
template <int N>
void copy_values(double* out, const double* in) {
    // The function pointer type carries no channel count, so N is fixed by the table entry and
    // must match its channels value.
    for (int i = 0; i < N; i++) out[i] = in[i];
}

// The key is what icmNormKey returns, so plain 'Lab ' has no entry of its own, only its encodings
// do.
struct NormEntry {
    unsigned int key;
    unsigned int channels;
    icmNormFunc toColour;
    icmNormFunc fromColour;
};

// Searched in order, first match wins. The second 'MCH6' entry is never
// reached; it is kept so the table stays as documented.
const NormEntry kNormTable[] = {
    {icSigXYZData, 3, icmNorm_xyz_to_colour, icmNorm_xyz_from_colour},
    {icmSigYData, 1, icmNorm_y_to_colour, icmNorm_y_from_colour},
    {icmSigLab8Data, 3, icmNorm_lab8_to_colour, icmNorm_lab8_from_colour},
    {icmSigLabV2Data, 3, icmNorm_lab2_to_colour, icmNorm_lab2_from_colour},
    {icmSigLabV4Data, 3, icmNorm_lab8_to_colour, icmNorm_lab8_from_colour},
    {icmSigL8Data, 1, icmNorm_l8_to_colour, icmNorm_l8_from_colour},
    {icmSigLV2Data, 1, icmNorm_l2_to_colour, icmNorm_l2_from_colour},
    {icmSigLV4Data, 1, icmNorm_l8_to_colour, icmNorm_l8_from_colour},
    {icSigLuvData, 3, icmNorm_luv_to_colour, icmNorm_luv_from_colour},
    {icSigYxyData, 3, copy_values<3>, copy_values<3>},
    {icSigRgbData, 3, copy_values<3>, copy_values<3>},
    {icSigGrayData, 1, copy_values<1>, copy_values<1>},
    {icSigHsvData, 3, copy_values<3>, copy_values<3>},
    {icSigHlsData, 3, copy_values<3>, copy_values<3>},
    {icSigCmykData, 4, copy_values<4>, copy_values<4>},
    {icSigCmyData, 3, copy_values<3>, copy_values<3>},
    {icm_sig("MCH6"), 6, copy_values<6>, copy_values<6>},
    {icm_sig("2CLR"), 2, copy_values<2>, copy_values<2>},
    {icm_sig("3CLR"), 3, copy_values<3>, copy_values<3>},
    {icm_sig("4CLR"), 4, copy_values<4>, copy_values<4>},
    {icm_sig("5CLR"), 5, copy_values<5>, copy_values<5>},
    {icm_sig("6CLR"), 6, copy_values<6>, copy_values<6>},
    {icm_sig("7CLR"), 7, copy_values<7>, copy_values<7>},
    {icm_sig("MCH5"), 5, copy_values<5>, copy_values<5>},
    {icm_sig("MCH6"), 6, copy_values<6>, copy_values<6>},
    {icm_sig("MCH7"), 7, copy_values<7>, copy_values<7>},
    {icm_sig("MCH8"), 8, copy_values<8>, copy_values<8>},
    {icm_sig("8CLR"), 8, copy_values<8>, copy_values<8>},
    {icm_sig("9CLR"), 9, copy_values<9>, copy_values<9>},
    {icm_sig("ACLR"), 10, copy_values<10>, copy_values<10>},
    {icm_sig("BCLR"), 11, copy_values<11>, copy_values<11>},
    {icm_sig("CCLR"), 12, copy_values<12>, copy_values<12>},
    {icm_sig("DCLR"), 13, copy_values<13>, copy_values<13>},
    {icm_sig("ECLR"), 14, copy_values<14>, copy_values<14>},
    {icm_sig("FCLR"), 15, copy_values<15>, copy_values<15>},
    {icmMaxEnumSig, 0, nullptr, nullptr},
};

struct RangeEntry {
    unsigned int key;
    bool same;  // the first minimum and maximum apply to every channel
    // Three elements are enough for spaces of up to 15 channels, because entries with same set
    // have only element 0 read.
    double min[3];
    double max[3];
};

// This is 65535 / 32768, the largest value of a 16-bit number with 15 fraction bits.
constexpr double kXyzMax = 1.999969482421875;

// For spaces with a scaling conversion, the limits are what it yields for 0 and 1, so a change to
// one needs the same change to the other. 'Lab2' at 1.0 gives 6553500 / 65280 = 100.390625 for L
// and 255.99609375 - 128 = 127.99609375 for a and b.
const RangeEntry kRangeTable[] = {
    {icSigXYZData, true, {0.0, 0.0, 0.0}, {kXyzMax, kXyzMax, kXyzMax}},
    {icmSigLab8Data, false, {0.0, -128.0, -128.0}, {100.0, 127.0, 127.0}},
    {icmSigLabV2Data, false, {0.0, -128.0, -128.0}, {100.390625, 127.99609375, 127.99609375}},
    {icmSigLabV4Data, false, {0.0, -128.0, -128.0}, {100.0, 127.0, 127.0}},
    {icmSigYData, true, {0.0, 0.0, 0.0}, {kXyzMax, kXyzMax, kXyzMax}},
    {icmSigL8Data, true, {0.0, 0.0, 0.0}, {100.0, 100.0, 100.0}},
    {icmSigLV2Data, true, {0.0, 0.0, 0.0}, {100.390625, 100.390625, 100.390625}},
    {icmSigLV4Data, true, {0.0, 0.0, 0.0}, {100.0, 100.0, 100.0}},
    {icSigLuvData, false, {0.0, -128.0, -128.0}, {100.0, 127.99609375, 127.99609375}},
    {icSigYCbCrData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigYxyData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigRgbData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigGrayData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigHsvData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigHlsData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigCmykData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icSigCmyData, true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("MCH6"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("2CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("3CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("4CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("5CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("6CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("7CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("8CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("MCH5"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("MCH6"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("MCH7"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("MCH8"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("9CLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("ACLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("BCLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("CCLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("DCLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("ECLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icm_sig("FCLR"), true, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
    {icmMaxEnumSig, true, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
};

}  // namespace

// ---- The conversions ----

void icmNorm_xyz_to_colour(double* out, const double* in) {
    // The factor is 65535 / 32768, so a table value of 1.0 becomes the kXyzMax of the range table.
    for (int i = 0; i < 3; i++) out[i] = in[i] * 1.999969482421875;
}

void icmNorm_xyz_from_colour(double* out, const double* in) {
    // The factor is the reciprocal, 32768 / 65535, so an XYZ value of 1.0 becomes about 0.500008,
    // not exactly one half.
    for (int i = 0; i < 3; i++) out[i] = in[i] * 0.5000076295109483;
}

// Same scale as a single XYZ channel, so Y values agree between the two forms.
void icmNorm_y_to_colour(double* out, const double* in) { out[0] = in[0] * 1.999969482421875; }

void icmNorm_y_from_colour(double* out, const double* in) { out[0] = in[0] * 0.5000076295109483; }

void icmNorm_lab8_to_colour(double* out, const double* in) {
    out[0] = 100.0 * in[0];
    // L spans 0 to 100 exactly, while a and b take 255 steps from -128 to 127. Neutral a = 0
    // therefore sits at 128 / 255, about 0.50196, and not at the middle of the table.
    out[1] = 255.0 * in[1] - 128.0;
    out[2] = 255.0 * in[2] - 128.0;
}

void icmNorm_lab8_from_colour(double* out, const double* in) {
    out[0] = in[0] / 100.0;
    // The offset is added before the division, the reverse of the order in icmNorm_lab8_to_colour;
    // a = 127 gives 255 / 255 = 1.0.
    out[1] = (in[1] + 128.0) / 255.0;
    out[2] = (in[2] + 128.0) / 255.0;
}

void icmNorm_lab2_to_colour(double* out, const double* in) {
    // In this encoding the 16-bit code 65280 (0xFF00) stands for L = 100. The constants fold in
    // the 65535 scale: 6553500 is 65535 * 100 and 16711425 is 65535 * 255, so full scale runs
    // slightly past 100 and 127.
    out[0] = in[0] * 6553500.0 / 65280.0;
    out[1] = in[1] * 16711425.0 / 65280.0 - 128.0;
    out[2] = in[2] * 16711425.0 / 65280.0 - 128.0;
}

void icmNorm_lab2_from_colour(double* out, const double* in) {
    // L = 100 gives 65280 / 65535, about 0.9961, and a = 0 gives 32768 / 65535. Values encoded
    // here must be decoded with the lab2 function, since the lab8 one would return about 99.61 for
    // that L.
    out[0] = in[0] * 65280.0 / 6553500.0;
    out[1] = (in[1] + 128.0) * 65280.0 / 16711425.0;
    out[2] = (in[2] + 128.0) * 65280.0 / 16711425.0;
}

// The L channel of the lab8 conversion on its own.
void icmNorm_l8_to_colour(double* out, const double* in) { out[0] = 100.0 * in[0]; }

void icmNorm_l8_from_colour(double* out, const double* in) { out[0] = in[0] / 100.0; }

// The L channel of the lab2 conversion on its own, so 1.0 gives 100.390625 and not 100.
void icmNorm_l2_to_colour(double* out, const double* in) { out[0] = in[0] * 6553500.0 / 65280.0; }

void icmNorm_l2_from_colour(double* out, const double* in) { out[0] = in[0] * 65280.0 / 6553500.0; }

void icmNorm_luv_to_colour(double* out, const double* in) {
    out[0] = 100.0 * in[0];
    // 0.00390625 is 1 / 256: the value is scaled to a 16-bit code, divided by 256 and shifted by
    // 128, giving -128 to 127.99609375. L on the line above uses the plain 0 to 100 scale instead.
    out[1] = in[1] * 65535.0 * 0.00390625 - 128.0;
    out[2] = in[2] * 65535.0 * 0.00390625 - 128.0;
}

void icmNorm_luv_from_colour(double* out, const double* in) {
    out[0] = in[0] / 100.0;
    // Multiplying by 256 undoes the 1 / 256 factor, so u = 0 gives 128 * 256 / 65535, about
    // 0.500008.
    out[1] = (in[1] + 128.0) * 256.0 / 65535.0;
    out[2] = (in[2] + 128.0) * 256.0 / 65535.0;
}

// ---- Lookups ----

unsigned int icmNormKey(icc* p, unsigned int space, unsigned int lutType) {
    if (space != icSigLabData) return space;
    // The Lut type is tested before the profile version, so an 'mft2' Lut keeps the legacy Lab
    // encoding even in a version 4 profile. Any other Lut type falls through to the version test.
    if (lutType == kLut8Type) return icmSigLab8Data;
    if (lutType == kLut16Type) return icmSigLabV2Data;
    if (p != nullptr && p->isV4) return icmSigLabV4Data;
    return icmSigLabV2Data;
}

int get_normalisation_function(icc* p, unsigned int space, unsigned int lutType, int which,
                               icmNormFunc* func) {
    // Cleared before any check, so each failing return leaves null behind. A null func is allowed
    // and merely asks whether a conversion exists.
    if (func != nullptr) *func = nullptr;
    if (which < 0 || which > 3) return 1;
    unsigned int key = icmNormKey(p, space, lutType);
    // The terminator's key is all ones, so an all-ones space never matches.
    for (const NormEntry* e = kNormTable; e->key != icmMaxEnumSig; e++) {
        if (e->key != key) continue;
        // The input and output selectors give the same functions; only the direction matters.
        if (func != nullptr) *func = (which == 0 || which == 2) ? e->toColour : e->fromColour;
        return 0;
    }
    return 1;
}

int get_space_ranges(icc* p, unsigned int space, unsigned int lutType, double* min, double* max) {
    unsigned int key = icmNormKey(p, space, lutType);
    for (const RangeEntry* e = kRangeTable; e->key != icmMaxEnumSig; e++) {
        if (e->key != key) continue;
        // The count comes from the key, not the space passed in, so it belongs to the same
        // encoding as the entry found.
        unsigned int n = colorspace_channels(key);
        // Per-channel ranges exist only for spaces of up to three channels.
        if (!e->same && n > 3) n = 3;
        for (unsigned int c = 0; c < n; c++) {
            // With same set, element 0 serves each channel. The fourth channel of CMYK thus reads
            // min[0] and stays inside the three-element arrays.
            unsigned int i = e->same ? 0 : c;
            if (min != nullptr) min[c] = e->min[i];
            if (max != nullptr) max[c] = e->max[i];
        }
        return 0;
    }
    // No entry matched, so min and max are as the caller left them and must not be read as a
    // range.
    return 1;
}

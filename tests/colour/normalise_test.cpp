// Tests of the colour-space value normalisation.
#include "icc/colour/normalise.h"

#include <gtest/gtest.h>

#include "icc/core/icc.h"
#include "icc/encoding/signatures.h"

namespace {

// Type signatures of the 8-bit and 16-bit Lut tags. Passed as the lut argument, they decide which
// Lab encoding icSigLabData stands for: Lab8 inside mft1, LabV2 inside mft2.
constexpr unsigned int kMft1 = icm_sig("mft1");
constexpr unsigned int kMft2 = icm_sig("mft2");

// A fresh version 2 profile, optionally marked as version 4.
struct Profile {
    // new_icc may return null; the pointer is then kept as null, and both the constructor and the
    // destructor test it before use.
    explicit Profile(bool v4 = false) : p(new_icc()) {
        if (p != nullptr) p->isV4 = v4;
    }
    ~Profile() {
        if (p != nullptr) p->del();
    }
    // Copying is deleted because two holders of one icc would each call del on it.
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    icc* p;
};

// Packs four characters into a signature with the first in the top byte, so "XYZ " gives
// 0x58595A20. Shorter names must be padded with blanks, since t[0] to t[3] are read
// unconditionally. The cast through unsigned char keeps a negative char from spreading its sign
// into the higher bytes.
unsigned int sig_of(const char* t) {
    return static_cast<unsigned int>(static_cast<unsigned char>(t[0])) << 24 |
           static_cast<unsigned int>(static_cast<unsigned char>(t[1])) << 16 |
           static_cast<unsigned int>(static_cast<unsigned char>(t[2])) << 8 |
           static_cast<unsigned int>(static_cast<unsigned char>(t[3]));
}

// Fetches one conversion and records a failure if the call returns non-zero or leaves the pointer
// null. EXPECT is used because ASSERT can only stand in a function returning void, so the test
// goes on with whatever f holds.
icmNormFunc get(icc* p, unsigned int space, unsigned int lut, int which) {
    icmNormFunc f = nullptr;
    EXPECT_EQ(get_normalisation_function(p, space, lut, which, &f), 0);
    EXPECT_NE(f, nullptr);
    return f;
}

TEST(Normalise, XyzScaling) {
    Profile v2;
    icmNormFunc to = get(v2.p, icSigXYZData, icmNormNoLut, icmNormInToColour);
    icmNormFunc from = get(v2.p, icSigXYZData, icmNormNoLut, icmNormOutFromColour);
    double v[3] = {1.0, 0.5, 0.0};
    // Table value 1.0 is the 16-bit code 65535, and code 32768 stands for XYZ 1.0, so the result
    // is 65535 / 32768 = 1.999969482421875.
    to(v, v);
    EXPECT_EQ(v[0], 1.999969482421875);
    EXPECT_EQ(v[1], 0.9999847412109375);
    EXPECT_EQ(v[2], 0.0);
    double w[3] = {1.0, 1.0, 1.0};
    from(w, w);
    // The inverse factor: 32768 / 65535 = 0.5000076295109483.
    EXPECT_EQ(w[0], 0.5000076295109483);
    // v holds converted values by now, so this undoes the first call; the tolerance leaves room
    // for rounding in the two steps.
    from(v, v);
    EXPECT_NEAR(v[0], 1.0, 1e-15);
    EXPECT_NEAR(v[1], 0.5, 1e-15);
}

TEST(Normalise, LabEncodingsOfWhite) {
    Profile v2;
    // Version 2 Lab puts white at code 65280, not 65535: 65280 / 65535 * 100.390625 = 100. For a
    // and b, 32768 / 65535 * 255.99609375 - 128 = 0.
    double lab2[3] = {65280.0 / 65535.0, 32768.0 / 65535.0, 32768.0 / 65535.0};
    get(v2.p, icmSigLabV2Data, icmNormNoLut, icmNormInToColour)(lab2, lab2);
    EXPECT_NEAR(lab2[0], 100.0, 1e-12);
    EXPECT_NEAR(lab2[1], 0.0, 1e-12);
    EXPECT_NEAR(lab2[2], 0.0, 1e-12);
    for (unsigned int key : {icmSigLab8Data, icmSigLabV4Data}) {
        // Here full scale is L 100 itself, and a and b span 255 units from -128, so 128 / 255 *
        // 255 - 128 = 0.
        double lab[3] = {1.0, 128.0 / 255.0, 128.0 / 255.0};
        get(v2.p, key, icmNormNoLut, icmNormOutToColour)(lab, lab);
        EXPECT_NEAR(lab[0], 100.0, 1e-12);
        EXPECT_NEAR(lab[1], 0.0, 1e-12);
        EXPECT_NEAR(lab[2], 0.0, 1e-12);
    }
}

TEST(Normalise, LabKeyResolution) {
    Profile v2, v4(true);
    struct Case {
        icc* p;
        unsigned int lut;
        unsigned int key;
        icmNormFunc to;
    };
    // Inside a Lut the tag type alone decides, so the v2 and v4 rows agree; outside one the
    // version decides, and a null profile counts as version 2.
    const Case cases[] = {
        {v2.p, kMft1, icmSigLab8Data, icmNorm_lab8_to_colour},
        {v4.p, kMft1, icmSigLab8Data, icmNorm_lab8_to_colour},
        {v2.p, kMft2, icmSigLabV2Data, icmNorm_lab2_to_colour},
        {v4.p, kMft2, icmSigLabV2Data, icmNorm_lab2_to_colour},  // version 4 too
        {v2.p, icmNormNoLut, icmSigLabV2Data, icmNorm_lab2_to_colour},
        {v4.p, icmNormNoLut, icmSigLabV4Data, icmNorm_lab8_to_colour},
        {nullptr, icmNormNoLut, icmSigLabV2Data, icmNorm_lab2_to_colour},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(icmNormKey(c.p, icSigLabData, c.lut), c.key);
        // Checked apart from the key, since this call is given the unresolved icSigLabData and has
        // to reach the same choice by itself.
        EXPECT_EQ(get(c.p, icSigLabData, c.lut, icmNormInToColour), c.to);
    }
    // Other spaces are their own key, in or outside a Lut.
    EXPECT_EQ(icmNormKey(v4.p, icSigXYZData, kMft1), icSigXYZData);
    // An explicit encoding wins over the Lut type: icSigLabData in mft2 would become the LabV2
    // key.
    EXPECT_EQ(icmNormKey(v4.p, icmSigLab8Data, kMft2), icmSigLab8Data);
    // The Lab range follows the profile's version outside a Lut.
    double mn[3], mx[3];
    ASSERT_EQ(get_space_ranges(v2.p, icSigLabData, icmNormNoLut, mn, mx), 0);
    EXPECT_EQ(mx[0], 100.390625);
    ASSERT_EQ(get_space_ranges(v4.p, icSigLabData, icmNormNoLut, mn, mx), 0);
    EXPECT_EQ(mx[0], 100.0);
    EXPECT_EQ(mx[1], 127.0);
}

// Every space with a conversion: table values 0 and 1 give the minimum and the
// maximum of its range, conversions round trip, work in place and touch no
// value beyond the space's channel count.
TEST(Normalise, EveryConversionMatchesItsRange) {
    struct Space {
        const char* sig;
        int channels;
    };
    const Space spaces[] = {
        {"XYZ ", 3}, {"Y   ", 1}, {"Lab8", 3}, {"Lab2", 3}, {"Lab4", 3}, {"L  8", 1}, {"L  2", 1},
        {"L  4", 1}, {"Luv ", 3}, {"Yxy ", 3}, {"RGB ", 3}, {"GRAY", 1}, {"HSV ", 3}, {"HLS ", 3},
        {"CMYK", 4}, {"CMY ", 3}, {"MCH6", 6}, {"2CLR", 2}, {"3CLR", 3}, {"4CLR", 4}, {"5CLR", 5},
        {"6CLR", 6}, {"7CLR", 7}, {"MCH5", 5}, {"MCH7", 7}, {"MCH8", 8}, {"8CLR", 8}, {"9CLR", 9},
        {"ACLR", 10}, {"BCLR", 11}, {"CCLR", 12}, {"DCLR", 13}, {"ECLR", 14}, {"FCLR", 15},
    };
    Profile v2;
    // Marks array entries that must stay untouched. It is compared exactly, as no arithmetic may
    // have been done on it.
    constexpr double kSentinel = -999.0;
    for (const auto& s : spaces) {
        SCOPED_TRACE(s.sig);
        unsigned int sig = sig_of(s.sig);
        icmNormFunc to = get(v2.p, sig, icmNormNoLut, icmNormInToColour);
        icmNormFunc from = get(v2.p, sig, icmNormNoLut, icmNormInFromColour);
        // Input and output sides share one pair of conversions, so the checks below need only that
        // pair.
        EXPECT_EQ(get(v2.p, sig, icmNormNoLut, icmNormOutToColour), to);
        EXPECT_EQ(get(v2.p, sig, icmNormNoLut, icmNormOutFromColour), from);

        double mn[16], mx[16];
        // The arrays have 16 entries, one more than the 15 channels of FCLR, so even the widest
        // space has an entry past its end to watch.
        for (int i = 0; i < 16; i++) mn[i] = mx[i] = kSentinel;
        ASSERT_EQ(get_space_ranges(v2.p, sig, icmNormNoLut, mn, mx), 0);
        double lo[16], hi[16], mid[16];
        for (int i = 0; i < 16; i++) {
            lo[i] = i < s.channels ? 0.0 : kSentinel;
            hi[i] = i < s.channels ? 1.0 : kSentinel;
            // A different value per channel, from 0.25 up to 0.25 + 0.03 * 14 = 0.67, so a channel
            // mixed up in one direction shows in the round trip.
            mid[i] = i < s.channels ? 0.25 + 0.03 * i : kSentinel;
        }
        to(lo, lo);
        to(hi, hi);
        for (int i = 0; i < 16; i++) {
            if (i < s.channels) {
                EXPECT_NEAR(lo[i], mn[i], 1e-12) << "channel " << i;
                EXPECT_NEAR(hi[i], mx[i], 1e-12) << "channel " << i;
            } else {
                EXPECT_EQ(mn[i], kSentinel) << "range written beyond channel count";
                EXPECT_EQ(lo[i], kSentinel) << "conversion wrote beyond channel count";
                EXPECT_EQ(hi[i], kSentinel);
            }
        }
        double back[16];
        for (int i = 0; i < 16; i++) back[i] = kSentinel;
        // First into a separate array, which leaves mid as the reference, then back in place.
        to(back, mid);
        from(back, back);
        for (int i = 0; i < 16; i++) {
            if (i < s.channels)
                EXPECT_NEAR(back[i], mid[i], 1e-15);
            else
                EXPECT_EQ(back[i], kSentinel);
        }
    }
}

TEST(Normalise, MissingConversionsAndBadSelector) {
    Profile v2;
    // Preset to a real function before each failing call, so a null afterwards shows that the call
    // cleared it rather than left it alone.
    icmNormFunc f = icmNorm_xyz_to_colour;
    EXPECT_EQ(get_normalisation_function(v2.p, icSigYCbCrData, icmNormNoLut, 0, &f), 1);
    EXPECT_EQ(f, nullptr);
    f = icmNorm_xyz_to_colour;
    EXPECT_EQ(get_normalisation_function(v2.p, icmSigLData, icmNormNoLut, 0, &f), 1);
    EXPECT_EQ(f, nullptr);
    // XYZ has a conversion, so the refusal here comes from the selector alone.
    for (int which : {-1, 4}) {
        f = icmNorm_xyz_to_colour;
        EXPECT_EQ(get_normalisation_function(v2.p, icSigXYZData, icmNormNoLut, which, &f), 1);
        EXPECT_EQ(f, nullptr);
    }
    // The table's terminator is no colour space.
    f = icmNorm_xyz_to_colour;
    EXPECT_EQ(get_normalisation_function(v2.p, icmMaxEnumSig, icmNormNoLut, 0, &f), 1);
    EXPECT_EQ(f, nullptr);
}

TEST(Normalise, Ranges) {
    Profile v2;
    double mn[15], mx[15];
    // YCbCr has a range but no conversion.
    ASSERT_EQ(get_space_ranges(v2.p, icSigYCbCrData, icmNormNoLut, mn, mx), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mn[i], 0.0);
        EXPECT_EQ(mx[i], 1.0);
    }
    // 7.0 lies outside the 0 to 1 range, so entry 9, the first past nine channels, shows if too
    // much is written.
    for (int i = 0; i < 15; i++) mn[i] = mx[i] = 7.0;
    ASSERT_EQ(get_space_ranges(v2.p, icm_sig("9CLR"), icmNormNoLut, mn, mx), 0);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(mn[i], 0.0);
        EXPECT_EQ(mx[i], 1.0);
    }
    EXPECT_EQ(mn[9], 7.0);

    // Per-channel ranges of the Lab and Luv keys.
    struct Case {
        unsigned int key;
        double mn[3], mx[3];
    };
    // The limits can be compared exactly because each is a binary fraction: 127.99609375 is 128 -
    // 1/256 and 1.999969482421875 is 2 - 1/32768.
    const Case cases[] = {
        {icmSigLab8Data, {0, -128, -128}, {100, 127, 127}},
        {icmSigLabV2Data, {0, -128, -128}, {100.390625, 127.99609375, 127.99609375}},
        {icmSigLabV4Data, {0, -128, -128}, {100, 127, 127}},
        {icSigLuvData, {0, -128, -128}, {100, 127.99609375, 127.99609375}},
        {icSigXYZData, {0, 0, 0}, {1.999969482421875, 1.999969482421875, 1.999969482421875}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(get_space_ranges(v2.p, c.key, icmNormNoLut, mn, mx), 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(mn[i], c.mn[i]);
            EXPECT_EQ(mx[i], c.mx[i]);
        }
    }
    // Either output may be null.
    EXPECT_EQ(get_space_ranges(v2.p, icSigRgbData, icmNormNoLut, nullptr, mx), 0);
    EXPECT_EQ(get_space_ranges(v2.p, icSigRgbData, icmNormNoLut, mn, nullptr), 0);

    // No range: nothing filled.
    for (int i = 0; i < 15; i++) mn[i] = mx[i] = 7.0;
    // Plain L has no range, and an unknown signature is refused the same way. Both calls share the
    // 7.0 filling, so one check afterwards covers the two.
    EXPECT_EQ(get_space_ranges(v2.p, icmSigLData, icmNormNoLut, mn, mx), 1);
    EXPECT_EQ(get_space_ranges(v2.p, icm_sig("junk"), icmNormNoLut, mn, mx), 1);
    EXPECT_EQ(mn[0], 7.0);
    EXPECT_EQ(mx[0], 7.0);
}

}  // namespace

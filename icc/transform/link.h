// Device links: one profile that converts from the device space of a source
// profile straight to the device space of a destination profile. The link
// holds the whole chain, source device -> PCS -> [black point compensation]
// -> destination device, as one 16-bit Lut ('mft2' A2B0) sampled on a
// regular grid, with a description, a copyright and the profile sequence of
// the two profiles; it is written as a version 2 profile with the MD5
// profile ID.
#pragma once

#include <cstdint>

#include "icc/colour/lookup.h"
#include "icc/core/icc.h"

constexpr unsigned int kIcmLinkMaxGrid = 255;               // the Lut stores it in one byte
constexpr unsigned int kIcmLinkMaxEntries = 4096;           // the 16-bit Lut's table limit
constexpr uint64_t kIcmLinkMaxClutBytes = uint64_t(256) << 20;  // keeps a typo from filling memory
constexpr int kIcmLinkDefaultEntries = 256;
extern const char kIcmLinkDefaultCopyright[];  // "No copyright; made with icclink."

// How the link is made.
struct icmLinkSettings {
    int intent = icPerceptual;  // of both lookups: perceptual, relative, saturation or absolute
    bool bpc = false;           // black point compensation between the lookups
    // Without bpc: the black point step where a version 4 perceptual or
    // saturation table meets a version 2 profile (icmBlackPoint_mixed_versions);
    // false for none at all.
    bool autoBpc = true;
    int grid = 0;               // CLUT points per input; 0 = 33 up to 3 inputs, 17 for 4, 9 for more
    int inputEntries = kIcmLinkDefaultEntries;
    int outputEntries = kIcmLinkDefaultEntries;
    // The description; nullptr = "Device link A -> B" from the two
    // profiles' descriptions (their names below when they have none).
    const char* description = nullptr;
    const char* copyright = kIcmLinkDefaultCopyright;
    const char* names[2] = {"source", "destination"};
};

// The outcome: the link, or the status and message of what failed. failed
// names the profile the message is about (0 source, 1 destination), -1 when
// it is about neither (a caller puts that profile's name before it).
struct icmLinkResult {
    icc* link = nullptr;  // the caller's to del
    int failed = -1;
    int errorCode = 0;
    char errorText[512] = {};

    int fail(int failedProfile, int status, const char* format, ...) __attribute__((format(printf, 4, 5)));
};

// The default grid for a number of inputs.
unsigned int icmLink_default_grid(unsigned int inputs);

// Whether p may be one end of a link (a device profile, not a link,
// abstract or named colour profile): 0, else 1 with the message in result
// (about profile index which).
int icmLink_check_profile(icc* p, int which, icmLinkResult* result);

// Makes the link of src -> dst; a profile without the table of the intent
// is sampled through its perceptual table (A2B0, B2A0), as the transform
// converts it. 0 with result->link set, else the status
// (1 unsuitable profiles or settings, 2 memory or a failed lookup) with the
// message in result.
int icmLink_make(icc* src, icc* dst, const icmLinkSettings& settings, icmLinkResult* result);

// Writes a link made above with its MD5 profile ID; the status of the write
// (message in link->errorText).
int icmLink_write(icc* link, icmFile* fp);

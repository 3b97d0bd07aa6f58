// iccraster convert: reads an image, converts its pixels from the source
// profile to the destination profile through the transform engine and
// writes the result with the destination profile embedded.
#pragma once

#include <string>

#include "apps/imageio/image.h"
#include "icc/colour/lookup.h"
#include "icc/core/icc.h"

struct ImageConvertOptions {
    const char* inputProfile = nullptr;   // else the embedded one, else the sample sRGB (RGB only)
    const char* outputProfile = nullptr;  // required unless link is given
    const char* link = nullptr;           // a device link in place of the two profiles
    int intent = icPerceptual;            // one intent for both lookups
    bool bpc = false;                     // black point compensation between them
    bool embed = true;                    // embed the destination profile
    ImageFormat format = ImageFormat::none;  // else from the output's extension
    int quality = 90;                     // JPEG quality
    bool quiet = false;                   // no notes, no progress bar
};

// Runs the conversion and returns the exit status (0, 1, or 2 for an output
// format that cannot be told). Messages go to standard error; nothing is
// left at out when it fails.
int convert_image(const char* in, const char* out, const ImageConvertOptions& o);

// Where the bundled sample sRGB profile is: beside the program's install
// tree (BIN/../share/icc_colour), else under the configured data folder; ""
// when neither has it.
std::string sample_srgb_path();

// iccraster convert: reads an image, converts its pixels from the source
// profile to the destination profile through the transform engine and
// writes the result with the destination profile embedded. The image
// streams through in strips: a reader thread decodes, the engine converts
// on its threads, a writer thread encodes, so that memory stays bounded
// whatever the image's size. Many images can be converted into a folder at
// once.
#pragma once

#include <string>
#include <vector>

#include "apps/imageio/image.h"
#include "icc/colour/lookup.h"
#include "icc/core/icc.h"

struct ImageConvertOptions {
    const char* inputProfile = nullptr;   // else the embedded one, else the sample sRGB (RGB only)
    const char* outputProfile = nullptr;  // required unless link is given
    const char* link = nullptr;           // a device link in place of the two profiles
    int intent = icPerceptual;            // one intent for both lookups
    bool bpc = false;                     // black point compensation between them
    bool noBpc = false;                   // none at all, not even the automatic one of mixed versions
    bool embed = true;                    // embed the destination profile
    bool strip = false;                   // carry no metadata
    ImageFormat format = ImageFormat::none;  // else from the output's extension (one output) or the input's format
    int quality = 90;                     // JPEG quality
    bool quiet = false;                   // no notes, no progress bar
    // TIFF output compression; else the input's when it is a TIFF, else none.
    bool compressionGiven = false;
    TiffCompression compression = TiffCompression::none;
    // JPEG output subsampling; else the input's when it is a JPEG, else 4:2:0.
    bool subsamplingGiven = false;
    JpegSubsampling subsampling = JpegSubsampling::s420;
    // Output bits per sample: 8 or 16; 0 keeps the input's where the format
    // holds it.
    unsigned int depth = 0;
};

// Converts one image and returns the exit status (0, 1, or 2 for an output
// format that cannot be told). Messages go to standard error; nothing is
// left at out when it fails.
int convert_image(const char* in, const char* out, const ImageConvertOptions& o);

// Converts each input into the folder dir under its own name (with the
// extension of o.format when that is given and differs), several at once,
// then prints a summary. A failing image is reported and the rest are
// converted; returns 1 when any failed, else 0.
int convert_images(const std::vector<const char*>& inputs, const char* dir, const ImageConvertOptions& o);

// The output name of an input in dir: dir/basename, with the extension
// replaced by that of format when format is not none and differs from the
// input's extension.
std::string output_name_in(const char* dir, const char* input, ImageFormat format);

// Where the bundled sample sRGB profile is: beside the program's install
// tree (BIN/../share/icc_colour), else under the configured data folder; ""
// when neither has it.
std::string sample_srgb_path();

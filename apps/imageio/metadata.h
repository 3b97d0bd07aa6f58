// Image metadata carried through a conversion: resolution and its unit,
// orientation, and the EXIF, XMP and IPTC blocks. It is read once from the
// input file (exiv2 for the blocks, libjpeg and libpng for the JFIF density
// and the pHYs chunk), made to fit the converted pixels and the output
// format, and written through the encoders' own calls before the pixel
// data, so that no output file is ever read back or rewritten.
//
// Colour fields that would lie after a conversion are updated or dropped:
// the EXIF and XMP ColorSpace become sRGB (1) when the output profile is
// sRGB and Uncalibrated (0xFFFF) otherwise; the interoperability directory
// (InteropIndex "R98"/"R03") goes, and so do the EXIF Gamma and the XMP
// profile name, colour mode and TIFF sample layout; the EXIF thumbnail is
// dropped, since its colours are the input's. Orientation is carried as a
// value, never applied to the pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class ImageFormat;
enum class ImageSpace;
class icc;
struct jpeg_compress_struct;
struct png_struct_def;
struct png_info_def;
struct tiff;

enum class ResolutionUnit { none, inch, centimetre };

struct ImageMetadata {
    // Pixels per unit; carried only with a unit (an aspect ratio alone is
    // not).
    double xResolution = 0;
    double yResolution = 0;
    ResolutionUnit resolutionUnit = ResolutionUnit::none;
    unsigned int orientation = 0;  // 1 to 8 as EXIF and TIFF number them; 0 when not stated
    // A TIFF-structured EXIF block (byte-order mark first). As read: the
    // descriptive first-directory fields, the EXIF and GPS directories and
    // the maker note, without resolution, orientation, thumbnail or image
    // structure; after prepare_metadata: the block the output writes.
    std::vector<unsigned char> exif;
    std::string xmp;                  // the XMP packet
    std::vector<unsigned char> iptc;  // IPTC-IIM datasets
    // For a JPEG output after prepare_metadata: the Photoshop resource
    // block of the APP13 marker that carries iptc.
    std::vector<unsigned char> photoshop;

    bool has_resolution() const {
        return resolutionUnit != ResolutionUnit::none && xResolution > 0 && yResolution > 0;
    }
    bool empty() const {
        return !has_resolution() && orientation == 0 && exif.empty() && xmp.empty() && iptc.empty();
    }
};

// Reads what the file at path (of format f) carries into *m. Damaged or
// unreadable metadata does not stop a conversion: what could be read is
// kept and *warning says what was not ("" when everything was read).
void read_image_metadata(const char* path, ImageFormat f, ImageMetadata* m, std::string* warning);

// Whether the profile's colorimetry is sRGB's: its device-to-PCS lookup
// agrees with the sRGB primaries, D65 white and transfer curve (adapted to
// D50) within 0.002 in XYZ on a grid of RGB values.
bool profile_is_srgb(icc* p);

// Makes *m fit pixels converted into the output profile (outputIsSrgb as
// profile_is_srgb tells) and written as an image of format f holding space:
// colour fields updated as described above, resolution and orientation
// folded into the EXIF block for JPEG and PNG (a block is made for an
// orientation, or for the resolution of a CMYK JPEG, which has no JFIF
// density), and what f cannot hold dropped (PNG keeps no IPTC, PPM nothing).
// A block that does not fit the format (a JPEG marker holds 64 KiB) is
// dropped with a warning in *warnings, one line each.
void prepare_metadata(ImageMetadata* m, ImageFormat f, ImageSpace space, bool outputIsSrgb,
                      std::vector<std::string>* warnings);

// What a conversion carries from the input file at path (of format inFormat)
// to an output of format outFormat holding outSpace: read_image_metadata and
// prepare_metadata in one, nullptr when nothing is left to write. Warnings
// (unreadable or oversized blocks) are appended to *warnings.
std::shared_ptr<ImageMetadata> carry_metadata(const char* path, ImageFormat inFormat, ImageFormat outFormat,
                                              ImageSpace outSpace, bool outputIsSrgb,
                                              std::vector<std::string>* warnings);

// The writers' hooks; m has been through prepare_metadata. None allocates or
// keeps anything, so that libjpeg's and libpng's error jumps leak nothing.
// JPEG: the JFIF density, after jpeg_set_defaults and before
// jpeg_start_compress; the APP1 Exif, APP1 XMP and APP13 markers, after
// jpeg_start_compress and before the profile's markers.
void jpeg_set_metadata_density(jpeg_compress_struct* cinfo, const ImageMetadata& m);
void jpeg_write_metadata(jpeg_compress_struct* cinfo, const ImageMetadata& m);
// PNG: pHYs, eXIf and the XMP iTXt chunk, before png_write_info.
void png_set_metadata(png_struct_def* png, png_info_def* info, const ImageMetadata& m);
// TIFF: right after the file is opened, before any field of the image: the
// EXIF and GPS directories are written first, then the image's directory
// gets resolution, orientation, the descriptive fields, XMLPacket and the
// IPTC tag. False when libtiff fails (its handlers hold the reason).
bool tiff_set_metadata(tiff* t, const ImageMetadata& m);

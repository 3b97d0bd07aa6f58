// iccraster: moves pixels between the converter's raw rasters and PNG, TIFF,
// JPEG and binary PPM images, optionally carrying an ICC profile along, and
// converts images from one profile to another in one command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "apps/common/common.h"
#include "apps/common/output_file.h"
#include "apps/imageio/image.h"
#include "apps/iccraster/image_convert.h"
#include "apps/iccraster/raster.h"
#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "icc/encoding/names.h"

namespace {

const char kHelp[] =
    "Usage: iccraster [OPTION]... import IMAGE RASTER\n"
    "       iccraster [OPTION]... export RASTER IMAGE\n"
    "       iccraster [OPTION]... convert --output-profile PROFILE IMAGE OUTPUT\n"
    "       iccraster [OPTION]... convert --link LINK IMAGE OUTPUT\n"
    "       iccraster [OPTION]... convert --output-profile PROFILE IMAGE... -o DIR\n"
    "Convert between the converter's raw rasters (bitmap, bitmap32, cmyk) and\n"
    "PNG, TIFF, JPEG or binary PPM images, or convert an image's colours from\n"
    "one profile to another in one step. Options may stand anywhere, also\n"
    "after the operands; '--' ends the options.\n"
    "\n"
    "  import IMAGE RASTER  read a PNG, TIFF, JPEG or PPM (recognised by its\n"
    "                       content) and write a raw raster: 8-bit RGB gives\n"
    "                       bitmap, RGB with alpha or one extra sample gives\n"
    "                       bitmap32, CMYK gives cmyk\n"
    "  export RASTER IMAGE  write a raw raster as an image: bitmap to PNG, TIFF,\n"
    "                       JPEG or PPM, bitmap32 to PNG (RGBA) or TIFF, cmyk to\n"
    "                       TIFF or JPEG\n"
    "  convert IMAGE OUTPUT convert the pixels of IMAGE (PNG, TIFF, JPEG or PPM;\n"
    "                       gray, RGB or CMYK, 8 or 16 bits, alpha and extra\n"
    "                       channels copied) from the source profile to the\n"
    "                       output profile and write OUTPUT with the output\n"
    "                       profile embedded, keeping the bit depth where the\n"
    "                       format holds it (JPEG: 8 bits); with -o DIR, each\n"
    "                       IMAGE to DIR under its own name, several at once\n"
    "\n"
    "  -f, --format FORMAT        export, convert: png, tiff, jpeg or ppm\n"
    "                             (default: from the extension of the output:\n"
    "                             .png, .tif, .tiff, .jpg, .jpeg, .ppm, .pgm)\n"
    "      --embed PROFILE        export: write PROFILE into the PNG, TIFF or\n"
    "                             JPEG; its colour space must match the pixels\n"
    "      --extract-profile FILE import: save the image's embedded profile in\n"
    "                             FILE, byte for byte (an error if it has none)\n"
    "      --input-profile FILE   convert: the source profile (default: the one\n"
    "                             embedded in IMAGE, else for an RGB image the\n"
    "                             bundled sample sRGB profile, with a note)\n"
    "      --output-profile FILE  convert: the destination profile (required)\n"
    "  -i, --intent LETTER        convert: rendering intent p perceptual\n"
    "                             (default), r relative colorimetric, s\n"
    "                             saturation, a absolute colorimetric, P\n"
    "                             absolute perceptual, S absolute saturation\n"
    "      --bpc                  convert: black point compensation (not with\n"
    "                             the absolute intents)\n"
    "      --no-bpc               convert: none, not even the automatic one\n"
    "                             where a version 4 perceptual or saturation\n"
    "                             table meets a version 2 profile\n"
    "      --link FILE            convert: through the device link FILE in\n"
    "                             place of the two profiles (nothing embedded)\n"
    "      --no-embed             convert: do not embed the output profile\n"
    "  -o, --output-dir DIR       convert: write each IMAGE into DIR under its\n"
    "                             name (extension of --format when given),\n"
    "                             then print a summary\n"
    "      --compression NAME     convert to TIFF: none, lzw, deflate, zstd or\n"
    "                             jpeg (default: the input's when it is a TIFF,\n"
    "                             else none)\n"
    "      --subsampling S        convert to JPEG: 444, 422 or 420 (default:\n"
    "                             the input's when it is a JPEG, else 420)\n"
    "      --depth N              convert: 8 or 16 bits per output sample\n"
    "                             (default: the input's where the format holds\n"
    "                             it)\n"
    "      --strip                convert: carry no metadata (EXIF, XMP, IPTC,\n"
    "                             resolution, orientation)\n"
    "      --quality N            JPEG quality 1 to 100 (default 90)\n"
    "      --quiet                convert: no notes and no progress bar\n"
    "  -h, --help                 show this help and exit\n"
    "      --version              show the version and exit\n"
    "\n"
    "Raw rasters are 8-bit: import refuses 16-bit and gray images (convert\n"
    "takes them). A progress bar appears on standard error for images above\n"
    "4 megapixels, and for many images, when it is a terminal. A failed\n"
    "conversion leaves no output.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, written or\n"
    "converted (with -o DIR: when any image failed), 2 for a bad command line.\n"
    "\n"
    "Examples:\n"
    "  iccraster import photo.png photo.bitmap\n"
    "  iccraster export --embed sRGB.icc result.bitmap result.png\n"
    "  iccraster convert --output-profile printer.icc photo.jpg photo-cmyk.tif\n";

// Checks that the bytes are a profile the library reads and that its colour
// space suits the raster kind; "" when it does, else the reason.
std::string check_profile(std::vector<unsigned char>& bytes, RawRasterKind kind) {
    if (bytes.empty()) return "empty file";
    icmReadError err;
    // The handle deletes the profile on every return. It reads from the caller's bytes, which
    // outlive it.
    icmHandle<icc> p(icmRead_profile_mem(bytes.data(), bytes.size(), 0, &err));
    std::string why;
    // A null result is the sign of failure. Status 2 is given a fixed text here; for the other
    // statuses the reason is in err.text.
    if (p == nullptr) {
        why = err.status == 2 ? "out of memory" : err.text;
    } else {
        const unsigned int want = kind == RawRasterKind::cmyk ? icSigCmykData : icSigRgbData;
        if (p->header->colorSpace != want)
            why = std::string("its colour space ") + colorspace_name(p->header->colorSpace) +
                  " does not match the " + (kind == RawRasterKind::cmyk ? "CMYK" : "RGB") + " pixels";
    }
    return why;
}

// Option values; which command each belongs to is checked after parsing.
struct Options {
    ImageFormat format = ImageFormat::none;
    const char* embed = nullptr;
    const char* extract = nullptr;
    // Filled directly by the parser, so defaults of values that are not given come from
    // ImageConvertOptions. The quality is kept here too, although export also uses it.
    ImageConvertOptions convert;
    // The Given flags exist because a value can equal its default: "import -i p" must be refused
    // although p is what convert would use anyway. The noEmbed and quiet flags are copied into
    // convert only after all checks.
    bool intentGiven = false, qualityGiven = false, noEmbed = false, quiet = false;
    const char* outputDir = nullptr;
    bool depthGiven = false;
};

// Long-only options' codes, beyond every character.
enum : int {
    // The values count up from 256 to 269 for kOptStrip. They are used only by the table and the
    // switch below, so a new code can be inserted anywhere.
    kOptEmbed = 256,
    kOptExtract,
    kOptInput,
    kOptOutput,
    kOptNoEmbed,
    kOptQuality,
    kOptQuiet,
    kOptBpc,
    kOptNoBpc,
    kOptLink,
    kOptCompression,
    kOptSubsampling,
    kOptDepth,
    kOptStrip
};

// Options and operands in any order, the command word being the first
// operand; returns -1 to go on, or an exit status.
int parse_options(int argc, char** argv, Options* o, std::vector<const char*>* operands) {
    static const option longOptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"embed", required_argument, nullptr, kOptEmbed},
        {"extract-profile", required_argument, nullptr, kOptExtract},
        {"input-profile", required_argument, nullptr, kOptInput},
        {"output-profile", required_argument, nullptr, kOptOutput},
        {"intent", required_argument, nullptr, 'i'},
        {"no-embed", no_argument, nullptr, kOptNoEmbed},
        {"quality", required_argument, nullptr, kOptQuality},
        {"quiet", no_argument, nullptr, kOptQuiet},
        {"bpc", no_argument, nullptr, kOptBpc},
        {"no-bpc", no_argument, nullptr, kOptNoBpc},
        {"link", required_argument, nullptr, kOptLink},
        {"output-dir", required_argument, nullptr, 'o'},
        {"compression", required_argument, nullptr, kOptCompression},
        {"subsampling", required_argument, nullptr, kOptSubsampling},
        {"depth", required_argument, nullptr, kOptDepth},
        {"strip", no_argument, nullptr, kOptStrip},
    };
    return parse_command_line(
        argc, argv, kHelp, "f:i:o:", longOptions,
        [&](int c, const char* value) {
            // Each case returns -1 to go on with the next argument, or the status of usage_error
            // to stop.
            switch (c) {
                case 'f':
                    o->format = image_format_from_name(value);
                    // Refusing unknown names here lets a later ImageFormat::none mean that
                    // --format was not given.
                    if (o->format == ImageFormat::none)
                        return usage_error("unknown format '%s' (png, tiff, jpeg or ppm)", value);
                    return -1;
                case kOptEmbed: o->embed = value; return -1;
                case kOptExtract: o->extract = value; return -1;
                case kOptInput: o->convert.inputProfile = value; return -1;
                case kOptOutput: o->convert.outputProfile = value; return -1;
                case 'i':
                    // Only the first letter counts, as in the converter.
                    if (!intent_from_letter(value[0], "prsaPS", &o->convert.intent))
                        return usage_error("invalid intent '%s' (p, r, s, a, P or S)", value);
                    o->intentGiven = true;
                    return -1;
                case kOptNoEmbed: o->noEmbed = true; return -1;
                case kOptQuality:
                    // The number is parsed straight into the options. One out of range is stored
                    // for a moment, but the error return ends the run before it is used.
                    if (!parse_int(value, &o->convert.quality) || o->convert.quality < 1 || o->convert.quality > 100)
                        return usage_error("invalid quality '%s' (1 to 100)", value);
                    o->qualityGiven = true;
                    return -1;
                case kOptQuiet: o->quiet = true; return -1;
                case kOptBpc: o->convert.bpc = true; return -1;
                case kOptNoBpc: o->convert.noBpc = true; return -1;
                case kOptLink: o->convert.link = value; return -1;
                case 'o': o->outputDir = value; return -1;
                case kOptCompression:
                    if (!tiff_compression_from_name(value, &o->convert.compression))
                        return usage_error("unknown compression '%s' (none, lzw, deflate, zstd or jpeg)", value);
                    // Records the choice itself, so that an explicit "none" differs from no
                    // option, where a TIFF input's own compression is to be kept.
                    o->convert.compressionGiven = true;
                    return -1;
                case kOptSubsampling:
                    if (!jpeg_subsampling_from_name(value, &o->convert.subsampling))
                        return usage_error("invalid subsampling '%s' (444, 422 or 420)", value);
                    o->convert.subsamplingGiven = true;
                    return -1;
                case kOptDepth: {
                    // Parsed into a local int because parse_int fills an int while the option
                    // field is unsigned. The cast is fine since only 8 and 16 get past the test.
                    int depth = 0;
                    if (!parse_int(value, &depth) || (depth != 8 && depth != 16))
                        return usage_error("invalid depth '%s' (8 or 16)", value);
                    o->convert.depth = static_cast<unsigned int>(depth);
                    o->depthGiven = true;
                    return -1;
                }
                case kOptStrip: o->convert.strip = true; return -1;
            }
            return -1;
        },
        operands);
}

// The image is decoded into an Image, turned into a Raster, and the embedded profile is saved
// before the raster. Every failure is reported under the name of the file it concerns.
int do_import(const char* image, const char* raster, const Options& o) {
    std::string error;
    ImageFormat f = sniff_image(image, &error);
    Image img;
    Raster r;
    std::vector<std::string> warnings;  // the decoder's, shown before its result
    // An unrecognised file skips read_image, so error still holds the reason from sniff_image when
    // it is reported below.
    const bool read = f != ImageFormat::none && read_image(image, f, &img, &error, &warnings);
    // Printed whether or not decoding succeeded, since a warning may help to explain the error
    // that follows.
    for (const std::string& w : warnings) report("%s: warning: %s", image, w.c_str());
    // The pixels are moved, not copied, so img must not be used after this line. The two steps
    // share error, which holds the reason of the one that failed.
    if (!read || !raster_from_image(std::move(img), &r, &error)) {
        report("%s: %s", image, error.c_str());
        return kExitFail;
    }
    if (o.extract != nullptr) {
        // The profile has come along from the image through raster_from_image. Testing it before
        // the raster is written means that a missing profile leaves no raster behind.
        if (r.profile.empty()) {
            report("%s: the image carries no embedded profile", image);
            return kExitFail;
        }
        if (!write_output_file(o.extract, r.profile.data(), r.profile.size(), &error)) {
            report("%s: %s", o.extract, error.c_str());
            return kExitFail;
        }
    }
    if (!write_raw_raster(raster, r, &error)) {
        report("%s: %s", raster, error.c_str());
        return kExitFail;
    }
    return kExitOk;
}

// Settles the format, reads the raster, checks that the format can hold it, adds the profile and
// passes everything to write_image_file as an Image. Nothing is written before all checks have
// passed.
int do_export(const char* raster, const char* image, const Options& o) {
    // An explicit --format wins over the extension: "-f jpeg out.png" writes a JPEG under that
    // name.
    ImageFormat f = o.format != ImageFormat::none ? o.format : image_format_from_extension(image);
    if (f == ImageFormat::none)
        return usage_error("cannot tell the image format of '%s'; name it .png, .tif, .jpg or .ppm, or give --format",
                           image);
    // Decided from the command line alone, so it is reported as a usage error before the raster is
    // read.
    if (f == ImageFormat::ppm && o.embed != nullptr) return usage_error("a PPM image cannot carry a profile");
    std::string error;
    Raster r;
    if (!read_raw_raster(raster, &r, &error)) {
        report("%s: %s", raster, error.c_str());
        return kExitFail;
    }
    // The raster kind is translated into a colour space and a count of extra channels: bitmap is
    // RGB with 0, bitmap32 is RGB with 1, cmyk is CMYK with 0. An empty answer means that the
    // format can hold it.
    const std::string refusal = image_format_refusal(f, r.kind == RawRasterKind::cmyk ? ImageSpace::cmyk : ImageSpace::rgb,
                                                     r.kind == RawRasterKind::bitmap32 ? 1 : 0, true);
    if (!refusal.empty()) {
        report("%s: a %s raster cannot be written as %s (%s)", raster, raster_kind_name(r.kind), image_format_name(f),
               refusal.c_str());
        return kExitFail;
    }
    // One zero dimension is enough to refuse, as a 0 x 100 raster has no pixels either.
    if (r.width == 0 || r.height == 0) {
        report("%s: an empty %u x %u raster cannot be written as %s", raster, r.width, r.height, image_format_name(f));
        return kExitFail;
    }
    if (o.embed != nullptr) {
        // Stored in the raster so that it travels with the pixels into the Image made below.
        if (!read_whole_file(o.embed, &r.profile)) {
            report("%s: %s", o.embed, std::strerror(errno));
            return kExitFail;
        }
        std::string why = check_profile(r.profile, r.kind);
        if (!why.empty()) {
            report("%s: cannot embed: %s", o.embed, why.c_str());
            return kExitFail;
        }
    }
    Image img;
    // The raster is given away here; its kind, size and profile must have been checked before this
    // point.
    image_from_raster(std::move(r), &img);
    ImageWriteOptions wo;
    // Quality is the only setting export takes over; the remaining write options keep their
    // defaults. Without --quality the default of ImageConvertOptions applies.
    wo.quality = o.convert.quality;
    if (!write_image_file(image, f, img, wo, &error)) {
        report("%s: %s", image, error.c_str());
        return kExitFail;
    }
    return kExitOk;
}

}  // namespace

// Works from the general to the particular: the options, the command word, the operand count,
// misplaced options, and then the rules of convert alone. All checks made here come before the
// command functions open a file, so a bad command line has no effect on disk.
static int iccraster_main(int argc, char** argv) {
    Options o;
    std::vector<const char*> operands;
    // Zero is a final status too, which is why the test is for 0 or more and not for a nonzero
    // value.
    if (int rv = parse_options(argc, argv, &o, &operands); rv >= 0) return rv;
    if (operands.empty()) return usage_error("no command given (import, export or convert)");
    const std::string command = operands[0];
    if (command != "import" && command != "export" && command != "convert")
        return usage_error("unknown command '%s'", command.c_str());
    // With import or export, -o does not switch to this mode. The run then goes through the normal
    // operand count, and the table below reports that --output-dir applies to convert.
    const bool many = command == "convert" && o.outputDir != nullptr;
    // The command word counts as an operand, so 2 means one image. There is no upper limit in this
    // mode.
    if (many && operands.size() < 2) return usage_error("convert -o DIR needs at least one IMAGE");
    // Without a directory it must be exactly the command word and two names; "convert a.png b.png
    // c.png" gives 4 and is refused.
    if (!many && operands.size() != 3)
        return usage_error("%s needs two operands, %s", command.c_str(),
                           command == "import" ? "IMAGE RASTER" : command == "export" ? "RASTER IMAGE" : "IMAGE OUTPUT");
    // Each option belongs to some commands; the first misplaced one is named.
    const struct {
        // Whether the option appeared on the command line, worked out from a Given flag, a
        // non-null pointer or a value that differs from "not given".
        bool given;
        const char* name;
        // The commands that accept the option. An option without a row here would be silently
        // ignored by commands that do not use it, so a new option needs one.
        bool import, exportRaster, convert;
    } uses[] = {
        {o.format != ImageFormat::none, "--format", false, true, true},
        {o.embed != nullptr, "--embed", false, true, false},
        {o.extract != nullptr, "--extract-profile", true, false, false},
        {o.convert.inputProfile != nullptr, "--input-profile", false, false, true},
        {o.convert.outputProfile != nullptr, "--output-profile", false, false, true},
        {o.intentGiven, "--intent", false, false, true},
        {o.noEmbed, "--no-embed", false, false, true},
        {o.qualityGiven, "--quality", false, true, true},
        {o.quiet, "--quiet", false, false, true},
        {o.convert.bpc, "--bpc", false, false, true},
        {o.convert.noBpc, "--no-bpc", false, false, true},
        {o.convert.link != nullptr, "--link", false, false, true},
        {o.outputDir != nullptr, "--output-dir", false, false, true},
        {o.convert.compressionGiven, "--compression", false, false, true},
        {o.convert.subsamplingGiven, "--subsampling", false, false, true},
        {o.depthGiven, "--depth", false, false, true},
        {o.convert.strip, "--strip", false, false, true},
    };
    for (const auto& u : uses) {
        // Picks the column of the current command; the command word has been checked, so anything
        // but import and export is convert.
        const bool fits = command == "import" ? u.import : command == "export" ? u.exportRaster : u.convert;
        if (u.given && !fits) {
            // Builds the list of commands for the message. For --format the import part is empty,
            // export gives "export" and convert makes it "export and convert"; for
            // --extract-profile it stays "import".
            std::string where = u.import ? "import" : "";
            if (u.exportRaster) where += where.empty() ? "export" : " and export";
            if (u.convert) where += where.empty() ? "convert" : " and convert";
            return usage_error("%s applies to %s", u.name, where.c_str());
        }
    }
    // Import and export leave here, so everything below concerns convert only.
    if (command == "import") return do_import(operands[1], operands[2], o);
    if (command == "export") return do_export(operands[1], operands[2], o);
    if (o.convert.link != nullptr) {
        // The link holds the whole chain, intent and compensation included.
        if (o.convert.inputProfile != nullptr || o.convert.outputProfile != nullptr)
            return usage_error("--link replaces --input-profile and --output-profile");
        if (o.intentGiven) return usage_error("--intent does not apply to a device link (it holds its own)");
        if (o.convert.bpc) return usage_error("--bpc does not apply to a device link (it has no PCS)");
        if (o.convert.noBpc) return usage_error("--no-bpc does not apply to a device link (it has no PCS)");
    } else if (o.convert.outputProfile == nullptr) {
        // Only the output profile is mandatory; a missing input profile is left for the conversion
        // to settle from the image.
        return usage_error("convert needs --output-profile FILE");
    }
    // With --link both flags are false by now, so this matters only for a conversion between
    // profiles. It comes after parsing because the flags and the intent may be given in any order.
    if (int bad = check_bpc_options(o.convert.bpc, o.convert.noBpc, o.convert.intent); bad >= 0) return bad;
    // With an output directory these checks are skipped, since without --format each image may be
    // written in a different format.
    if (!many) {
        // One output: options for another format than its own are mistakes.
        const ImageFormat f = o.format != ImageFormat::none ? o.format : image_format_from_extension(operands[2]);
        // An unknown format does not trigger these three errors; it is passed on to convert_image
        // as it is.
        if (o.convert.compressionGiven && f != ImageFormat::none && f != ImageFormat::tiff)
            return usage_error("--compression applies to TIFF output");
        if (o.convert.subsamplingGiven && f != ImageFormat::none && f != ImageFormat::jpeg)
            return usage_error("--subsampling applies to JPEG output");
        // Only 16 needs this test, because an 8-bit request is within reach of every format.
        if (o.convert.depth == 16 && f != ImageFormat::none && !image_format_holds_16(f))
            return usage_error("--depth 16: %s holds 8-bit samples only", image_format_name(f));
    }
    // Passes on the general options that the parser kept outside convert. The format stays none
    // when --format was not given, and noEmbed is inverted because the conversion asks whether to
    // embed.
    o.convert.format = o.format;
    o.convert.embed = !o.noEmbed;
    o.convert.quiet = o.quiet;
    // The first operand is the command word and is left out; all the others are images, in the
    // order given.
    if (many)
        return convert_images(std::vector<const char*>(operands.begin() + 1, operands.end()), o.outputDir, o.convert);
    return convert_image(operands[1], operands[2], o.convert);
}

int main(int argc, char** argv) { return run_program("iccraster", iccraster_main, argc, argv); }

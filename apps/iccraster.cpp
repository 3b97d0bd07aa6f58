// iccraster: moves pixels between the converter's raw rasters and PNG, TIFF
// and binary PPM images, optionally carrying an ICC profile along.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "apps/common.h"
#include "apps/raster.h"
#include "icc/encoding/names.h"

namespace {

const char kHelp[] =
    "Usage: iccraster [OPTION]... import IMAGE RASTER\n"
    "       iccraster [OPTION]... export RASTER IMAGE\n"
    "Convert between the converter's raw rasters (bitmap, bitmap32, cmyk) and\n"
    "PNG, TIFF or binary PPM images. Options may stand anywhere, also after the\n"
    "operands; '--' ends the options.\n"
    "\n"
    "  import IMAGE RASTER  read a PNG, TIFF or PPM (recognised by its content)\n"
    "                       and write a raw raster: RGB gives bitmap, RGB with\n"
    "                       alpha or one extra sample gives bitmap32, CMYK gives\n"
    "                       cmyk\n"
    "  export RASTER IMAGE  write a raw raster as an image: bitmap to PNG, TIFF\n"
    "                       or PPM, bitmap32 to PNG (RGBA) or TIFF, cmyk to TIFF\n"
    "\n"
    "  -f, --format FORMAT        export: png, tiff or ppm (default: from the\n"
    "                             extension of IMAGE: .png, .tif, .tiff, .ppm)\n"
    "      --embed PROFILE        export: write PROFILE into the PNG or TIFF; its\n"
    "                             colour space must match the pixels\n"
    "      --extract-profile FILE import: save the image's embedded profile in\n"
    "                             FILE, byte for byte (an error if it has none)\n"
    "  -h, --help                 show this help and exit\n"
    "      --version              show the version and exit\n"
    "\n"
    "Only 8-bit images are accepted; 16-bit, palette, grayscale and other\n"
    "colour spaces are refused.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, written or\n"
    "converted, 2 for a bad command line.\n"
    "\n"
    "Examples:\n"
    "  iccraster import photo.png photo.bitmap\n"
    "  iccraster export --embed sRGB.icc result.bitmap result.png\n";

// The value none has two uses: an option that was not given, and a name, extension or content that
// was not recognised.
enum class Format { none, png, tiff, ppm };

// Case is ignored, so "PNG" and "Tif" match. This serves the -f value directly and also file
// extensions, which are passed without their dot.
Format format_from_name(const char* s) {
    if (strcasecmp(s, "png") == 0) return Format::png;
    if (strcasecmp(s, "tiff") == 0 || strcasecmp(s, "tif") == 0) return Format::tiff;
    if (strcasecmp(s, "ppm") == 0) return Format::ppm;
    return Format::none;
}

// Takes the text after the last dot of the file name proper and looks it up as a format name.
Format format_from_extension(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // Searching from the last slash keeps dots in directory names out: "shots.v2/photo" is
    // searched as "/photo", has no dot and gives none. In "a.b.tiff" the last dot counts and gives
    // "tiff".
    const char* dot = std::strrchr(slash != nullptr ? slash : path, '.');
    if (dot == nullptr) return Format::none;
    // The extension .pnm is accepted only here, so "-f pnm" is still an unknown format.
    if (strcasecmp(dot + 1, "pnm") == 0) return Format::ppm;
    return format_from_name(dot + 1);
}

const char* format_name(Format f) {
    switch (f) {
        case Format::png: return "PNG";
        case Format::tiff: return "TIFF";
        case Format::ppm: return "PPM";
        // The value none leaves the switch and gets the "?" below; listing it keeps every
        // enumerator covered.
        case Format::none: break;
    }
    return "?";
}

// The image format from the first bytes of the file.
Format sniff(const char* path, std::string* error) {
    // On none the reason is left in *error: the system's text when the file cannot be opened,
    // otherwise a remark on its content.
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        *error = std::strerror(errno);
        return Format::none;
    }
    // Eight bytes are enough for the longest signature tested, that of PNG. Each test also checks
    // n, so a shorter file is not matched against the zero filling.
    unsigned char b[8] = {};
    size_t n = std::fread(b, 1, sizeof b, fp);
    std::fclose(fp);
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::png;
    // Both byte orders are covered, "II" little-endian and "MM" big-endian, with 42 ('*') for
    // classic TIFF and 43 ('+') for BigTIFF. The signatures contain a zero byte, which is why
    // memcmp with a length is used and not a string compare.
    if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0 ||
                   std::memcmp(b, "II+\0", 4) == 0 || std::memcmp(b, "MM\0+", 4) == 0))
        return Format::tiff;
    // The whole range P1 to P7 is passed on as PPM, so read_ppm decides which of these variants it
    // takes.
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::ppm;
    // A raw raster starts with its kind as text. It is recognised only to give a more helpful
    // message, since the user probably meant export; the result is none all the same.
    if ((n >= 7 && std::memcmp(b, "bitmap ", 7) == 0) || (n >= 8 && std::memcmp(b, "bitmap32", 8) == 0) ||
        (n >= 5 && std::memcmp(b, "cmyk ", 5) == 0))
        *error = "is a raw raster already (use export to make an image of it)";
    else
        *error = "unrecognised image format (PNG, TIFF or PPM expected)";
    return Format::none;
}

// Checks that the bytes are a profile the library reads and that its colour
// space suits the raster kind; "" when it does, else the reason.
std::string check_profile(std::vector<unsigned char>& bytes, RasterKind kind) {
    if (bytes.empty()) return "empty file";
    icc* p = new_icc();
    // The file object is attempted only when the icc object exists, so a null f stands for either
    // allocation having failed.
    icmFile* f = p != nullptr ? new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size())) : nullptr;
    if (f == nullptr) {
        if (p != nullptr) p->del();
        return "out of memory";
    }
    std::string why;
    // Nothing here deletes f after this call; p is relied on to release it, on failure as on
    // success. The bytes must stay in place until p is deleted.
    if (p->read_with_ownership(f, 0, 1) != 0) {
        // The text is copied into a string because errorText belongs to p, which is deleted before
        // the return.
        why = p->errorText;
    } else {
        // Only the cmyk kind wants a CMYK profile; bitmap and bitmap32 both count as RGB, as the
        // fourth sample does not change the colour space.
        const unsigned int want = kind == RasterKind::cmyk ? icSigCmykData : icSigRgbData;
        if (p->header->colorSpace != want)
            why = std::string("its colour space ") + colorspace_name(p->header->colorSpace) +
                  " does not match the " + (kind == RasterKind::cmyk ? "CMYK" : "RGB") + " pixels";
    }
    p->del();
    return why;
}

// A null pointer or Format::none means that the option was not given, which main uses to refuse
// options of the other command.
struct Options {
    Format format = Format::none;
    const char* embed = nullptr;
    const char* extract = nullptr;
};

// Long-only options' codes, beyond every character.
enum : int { kOptEmbed = 256, kOptExtract, kOptVersion };

// Options and operands in any order, the command word being the first
// operand; returns -1 to go on, or an exit status.
int parse_options(int argc, char** argv, Options* o, std::vector<const char*>* operands) {
    static const option longOptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"embed", required_argument, nullptr, kOptEmbed},
        {"extract-profile", required_argument, nullptr, kOptExtract},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    // The callback's result steers the parsing: -1 goes on to the next argument, while an exit
    // status ends it and becomes the result of the program.
    return parse_command_line(
        argc, argv, "f:h", longOptions,
        [&](int c, const char* value) {
            switch (c) {
                case 'f':
                    o->format = format_from_name(value);
                    if (o->format == Format::none)
                        return usage_error("unknown format '%s' (png, tiff or ppm)", value);
                    return -1;
                // Only the pointer is kept, so the argument's text must stay valid until the
                // command has run.
                case kOptEmbed: o->embed = value; return -1;
                case kOptExtract: o->extract = value; return -1;
                case 'h': std::fputs(kHelp, stdout); return kExitOk;
                // Reached by kOptVersion, the one code in the table without a case of its own.
                default: print_version(); return kExitOk;
            }
        },
        operands);
}

// Recognises the image by content, decodes it, saves the embedded profile if asked, and writes the
// raster last.
int do_import(const char* image, const char* raster, const Options& o) {
    std::string error;
    Format f = sniff(image, &error);
    if (f == Format::none) {
        report("%s: %s", image, error.c_str());
        return kExitFail;
    }
    Raster r;
    // The value none has been dealt with above, so the last branch can only be PPM.
    bool ok = f == Format::png ? read_png(image, &r, &error)
              : f == Format::tiff ? read_tiff(image, &r, &error)
                                  : read_ppm(image, &r, &error);
    if (!ok) {
        report("%s: %s", image, error.c_str());
        return kExitFail;
    }
    if (o.extract != nullptr) {
        // Tested before the raster is written, so an image without a profile ends a
        // --extract-profile run with no output at all.
        if (r.profile.empty()) {
            report("%s: the image carries no embedded profile", image);
            return kExitFail;
        }
        if (!write_whole_file(o.extract, r.profile)) {
            report("%s: %s", o.extract, std::strerror(errno));
            return kExitFail;
        }
    }
    if (!write_raw_raster(raster, r, &error)) {
        report("%s: %s", raster, error.c_str());
        // Removes whatever a failed write may have left under the output name, so that a partial
        // raster is not taken for a good one.
        std::remove(raster);
        return kExitFail;
    }
    return kExitOk;
}

// Settles the format first, then reads the raster and checks that it fits, and creates the image
// only when the profile has passed as well.
int do_export(const char* raster, const char* image, const Options& o) {
    // A format given with -f wins over the extension, so "-f tiff out.png" writes a TIFF under
    // that name.
    Format f = o.format != Format::none ? o.format : format_from_extension(image);
    if (f == Format::none)
        return usage_error("cannot tell the image format of '%s'; name it .png, .tif or .ppm, or give --format", image);
    // This depends on the command line alone, so it is a usage error and is settled before any
    // file is read.
    if (f == Format::ppm && o.embed != nullptr) return usage_error("a PPM image cannot carry a profile");
    std::string error;
    Raster r;
    if (!read_raw_raster(raster, &r, &error)) {
        report("%s: %s", raster, error.c_str());
        return kExitFail;
    }
    // TIFF takes all three kinds, PNG takes bitmap and bitmap32, and PPM takes bitmap only.
    const bool fits = f == Format::tiff || (f == Format::png && r.kind != RasterKind::cmyk) ||
                      (f == Format::ppm && r.kind == RasterKind::bitmap);
    // TIFF always fits, so the reason in the message has to choose between PNG and PPM only.
    if (!fits) {
        report("%s: a %s raster cannot be written as %s (%s)", raster, raster_kind_name(r.kind), format_name(f),
               f == Format::png ? "PNG holds RGB or RGBA" : "PPM holds RGB only");
        return kExitFail;
    }
    if (r.width == 0 || r.height == 0) {
        report("%s: an empty %u x %u raster cannot be written as %s", raster, r.width, r.height, format_name(f));
        return kExitFail;
    }
    if (o.embed != nullptr) {
        // The profile is read straight into the raster, which carries it to the PNG or TIFF
        // writer.
        if (!read_whole_file(o.embed, &r.profile)) {
            report("%s: %s", o.embed, std::strerror(errno));
            return kExitFail;
        }
        // Checking before the writer is called means that an unsuitable profile creates no image
        // file.
        std::string why = check_profile(r.profile, r.kind);
        if (!why.empty()) {
            report("%s: cannot embed: %s", o.embed, why.c_str());
            return kExitFail;
        }
    }
    bool ok = f == Format::png ? write_png(image, r, &error)
              : f == Format::tiff ? write_tiff(image, r, &error)
                                  : write_ppm(image, r, &error);
    if (!ok) {
        report("%s: %s", image, error.c_str());
        std::remove(image);
        return kExitFail;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before parse_options, the first call here that may print a message.
    g_program = "iccraster";
    Options o;
    std::vector<const char*> operands;
    // Help, version and bad options all end here with the status they returned; only -1 goes on.
    if (int rv = parse_options(argc, argv, &o, &operands); rv >= 0) return rv;
    if (operands.empty()) return usage_error("no command given (import or export)");
    const std::string command = operands[0];
    if (command != "import" && command != "export") return usage_error("unknown command '%s'", command.c_str());
    // The count includes the command word: "import a.png" gives 2 operands and is refused, "import
    // a.png a.bitmap" gives 3.
    if (operands.size() != 3)
        return usage_error("%s needs two operands, %s", command.c_str(),
                           command == "import" ? "IMAGE RASTER" : "RASTER IMAGE");
    if (command == "import") {
        // Options of the other command are refused instead of being ignored. An unknown -f name
        // has already failed in parsing, so none can only mean that -f was not given.
        if (o.embed != nullptr) return usage_error("--embed applies to export");
        if (o.format != Format::none) return usage_error("--format applies to export");
        return do_import(operands[1], operands[2], o);
    }
    if (o.extract != nullptr) return usage_error("--extract-profile applies to import");
    return do_export(operands[1], operands[2], o);
}

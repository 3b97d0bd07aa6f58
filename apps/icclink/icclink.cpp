// icclink: makes a device link profile from a source and a destination
// profile. The link holds the whole chain, source device -> PCS ->
// [black point compensation] -> destination device, as one 16-bit Lut
// ('mft2' A2B0) sampled on a regular grid, with a description, a copyright
// and the profile sequence of the two profiles; it is written as a version 2
// profile with the MD5 profile ID.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/common.h"
#include "apps/common/output_file.h"
#include "icc/core/handle.h"
#include "icc/transform/link.h"

namespace {

const char kHelp[] =
    "Usage: icclink [OPTION...] SOURCE DESTINATION OUTPUT\n"
    "Make a device link profile that converts from the device space of the\n"
    "SOURCE profile to the device space of the DESTINATION profile, and write\n"
    "it to OUTPUT.\n"
    "\n"
    "  -i, --intent LETTER      rendering intent: p perceptual (default),\n"
    "                           r relative colorimetric, s saturation,\n"
    "                           a absolute colorimetric\n"
    "  -b, --bpc                black point compensation (not with -i a)\n"
    "      --no-bpc             no black point compensation, not even the\n"
    "                           automatic one where a version 4 perceptual or\n"
    "                           saturation table meets a version 2 profile\n"
    "  -g, --grid N             CLUT grid points per input channel, 2 to 255\n"
    "                           (default 33 for up to 3 inputs, 17 for 4,\n"
    "                           9 for more)\n"
    "      --input-entries N    entries of each input table, 2 to 4096 (256)\n"
    "      --output-entries N   entries of each output table, 2 to 4096 (256)\n"
    "  -D, --description TEXT   the link's description (default: the two\n"
    "                           profiles' descriptions)\n"
    "  -C, --copyright TEXT     the link's copyright text\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "The link is a version 2 profile of class 'link' with a 16-bit Lut, the\n"
    "description, copyright and profile sequence tags and the MD5 profile ID.\n"
    "Its CLUT takes at most 256 MiB. Nothing is written when anything fails.\n"
    "A profile without the table of the intent is taken through its\n"
    "perceptual table.\n"
    "\n"
    "Exit status: 0 when the link was written, 1 when it could not be made\n"
    "(unreadable or unsuitable profiles, sizes out of range), 2 for a bad\n"
    "command line.\n"
    "\n"
    "Examples:\n"
    "  icclink -i r --bpc srgb.icc press_cmyk.icc srgb_to_press.icc\n"
    "  icclink -g 17 -D 'Proof link' sample_cmyk.icc sample_srgb.icc proof.icc\n";

}  // namespace

// Parses the options, opens and checks both profiles, has icmLink_make build the link, serialises
// it into memory and only then hands the bytes to write_output_file. Each step reports its own
// failure and returns at once, so the output name is not written to before every earlier step has
// passed.
static int icclink_main(int argc, char** argv) {
    int intent = icPerceptual;
    bool bpc = false, noBpc = false, gridGiven = false;
    int grid = 0, inEntries = kIcmLinkDefaultEntries, outEntries = kIcmLinkDefaultEntries;
    std::string description, copyright = kIcmLinkDefaultCopyright;
    bool haveDescription = false;
    // The codes run from 256 to 258, so they cannot collide with the short option letters handled
    // by the same switch.
    enum { kOptInputEntries = 256, kOptOutputEntries, kOptNoBpc };
    // Help and version have no row here and no case in the callback; kHelp is passed to
    // parse_command_line for them.
    static const option longOptions[] = {
        {"intent", required_argument, nullptr, 'i'},
        {"bpc", no_argument, nullptr, 'b'},
        {"no-bpc", no_argument, nullptr, kOptNoBpc},
        {"grid", required_argument, nullptr, 'g'},
        {"input-entries", required_argument, nullptr, kOptInputEntries},
        {"output-entries", required_argument, nullptr, kOptOutputEntries},
        {"description", required_argument, nullptr, 'D'},
        {"copyright", required_argument, nullptr, 'C'},
    };
    std::vector<const char*> operands;
    const int parsed = parse_command_line(
        argc, argv, kHelp, "i:bg:D:C:", longOptions,
        [&](int c, const char* value) {
            switch (c) {
                case 'i':
                    // The length test comes first because intent_from_letter sees a single
                    // character: "rel" would otherwise pass as "r". An empty value fails it too.
                    if (std::strlen(value) != 1 || !intent_from_letter(value[0], "prsa", &intent))
                        return usage_error("invalid intent '%s' (p, r, s or a)", value);
                    return -1;
                case 'b': bpc = true; return -1;
                case kOptNoBpc: noBpc = true; return -1;
                case 'g':
                    if (!parse_int(value, &grid)) return usage_error("invalid grid size '%s'", value);
                    // Both "-g 0" and no -g leave grid at 0; this flag tells them apart for the
                    // test after parsing.
                    gridGiven = true;
                    return -1;
                case kOptInputEntries:
                case kOptOutputEntries:
                    // Both size options share this code, and c picks the variable that receives
                    // the number. No range is tested here; the values go into the settings as
                    // parsed.
                    if (!parse_int(value, c == kOptInputEntries ? &inEntries : &outEntries))
                        return usage_error("invalid table size '%s'", value);
                    return -1;
                case 'D':
                    description = value;
                    // Keeps an empty -D text distinct from no -D: the first is passed on as an
                    // empty string, the second as a null pointer.
                    haveDescription = true;
                    return -1;
                case 'C': copyright = value; return -1;
            }
            return -1;
        },
        &operands);
    if (parsed >= 0) return parsed;
    // This must wait until parsing is over, because -b and -i may come in either order and the
    // clash shows only in the final values.
    if (int bad = check_bpc_options(bpc, noBpc, intent); bad >= 0) return bad;
    if (operands.size() != 3)
        return usage_error(operands.size() < 3 ? "a source, a destination and an output file are needed"
                                               : "too many arguments");
    // 0 is the library's "default grid": given, it is as out of range as 1.
    if (gridGiven && grid == 0) {
        report("a CLUT grid of 0 points cannot be stored (2 to %u)", kIcmLinkMaxGrid);
        return kExitFail;
    }
    const char* names[2] = {operands[0], operands[1]};
    const char* outName = operands[2];
    // The output is compared with both inputs before anything is opened or written, so a link
    // cannot overwrite a profile it is made from.
    for (const char* in : names)
        if (same_file(outName, in)) {
            report("%s: the output is the same file as the profile %s", outName, in);
            return kExitFail;
        }

    // These own the opened profiles; the profiles array only borrows their pointers, so pf has to
    // live until icmLink_make is done.
    ProfileFile pf[2];
    icc* profiles[2];
    for (int i = 0; i < 2; i++) {
        if (pf[i].open(names[i]) != 0) {
            report("%s: %s", names[i], pf[i].error().c_str());
            return kExitFail;
        }
        profiles[i] = pf[i].p;
        icmLinkResult refused;
        // The index passed along is the profile's role, 0 for the source and 1 for the
        // destination. Checking here lets the message name the file that is at fault.
        if (icmLink_check_profile(profiles[i], i, &refused) != 0) {
            report("%s: %s", names[i], refused.errorText);
            return kExitFail;
        }
    }

    icmLinkSettings settings;
    settings.intent = intent;
    settings.bpc = bpc;
    // Together with bpc this gives three states: no flag is bpc false and autoBpc true, --bpc
    // makes both true, and --no-bpc makes both false.
    settings.autoBpc = !noBpc;
    settings.grid = grid;
    settings.inputEntries = inEntries;
    settings.outputEntries = outEntries;
    settings.description = haveDescription ? description.c_str() : nullptr;
    settings.copyright = copyright.c_str();
    settings.names[0] = names[0];
    settings.names[1] = names[1];
    icmLinkResult made;
    if (icmLink_make(profiles[0], profiles[1], settings, &made) != 0) {
        // A failed value of 0 or 1 is an index into names and adds that file to the message; a
        // negative one means the error belongs to neither profile.
        if (made.failed >= 0)
            report("%s: %s", names[made.failed], made.errorText);
        else
            report("%s", made.errorText);
        return kExitFail;
    }
    // From here the handle owns the link, so every later return releases it.
    icmHandle<icc> link(made.link);

    // The whole profile in memory first, so that a failure leaves no file.
    unsigned int size = link->get_size();
    // A size of 0 or 1 counts as failure, with the reason in errorText. The overflow value is
    // tested separately and has a fixed message; neither may be used as the buffer length below.
    if (size <= 1 || size == ICM_SIZE_OVERFLOW) {
        report("%s", size <= 1 ? link->errorText : "the link is too large to be written");
        return kExitFail;
    }
    std::vector<unsigned char> bytes(size);
    // The memory file writes into bytes, which is declared first and is therefore destroyed after
    // it. The vector must not be resized while mem exists.
    icmHandle<icmFile> mem(new_icmFileMem(bytes.data(), size));
    if (mem == nullptr) {
        report("out of memory");
        return kExitFail;
    }
    if (icmLink_write(link.get(), mem.get()) != 0) {
        report("%s", link->errorText);
        return kExitFail;
    }
    std::string error;
    if (!write_output_file(outName, bytes.data(), bytes.size(), &error)) {
        report("%s: cannot write: %s", outName, error.c_str());
        return kExitFail;
    }
    return kExitOk;
}

int main(int argc, char** argv) { return run_program("icclink", icclink_main, argc, argv); }

// iccshow: prints the dump of each profile named on the command line, and on
// request whether it carries its required tags and whether its ID matches.
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/common/common.h"
#include "icc/core/handle.h"
#include "icc/core/profile_id.h"

namespace {

const char kHelp[] =
    "Usage: iccshow [-v LEVEL] [--check] PROFILE...\n"
    "Print a readable dump of each ICC profile.\n"
    "\n"
    "  -v, --verbose LEVEL  dump detail, 0 (nothing) to 3 or more (default 2)\n"
    "  -c, --check          after each dump, report whether the profile has the\n"
    "                       tags its device class requires and whether its\n"
    "                       profile ID is not set, matches or mismatches\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "With more than one profile, each dump is headed by '==> PROFILE <=='.\n"
    "A profile that cannot be read is reported on standard error and the\n"
    "others are still shown.\n"
    "\n"
    "Options may also follow the profiles; '--' ends the options.\n"
    "\n"
    "Exit status: 0 when every profile and (with a level above 0) every tag\n"
    "was read (and, with --check, passed both checks), 1 otherwise, 2 for a\n"
    "bad command line.\n"
    "\n"
    "Example:\n"
    "  iccshow -v 1 --check /usr/share/color/icc/sRGB.icc\n";

// Whether every tag of the profile can be read (the dump says "Unable to
// read" for one that cannot); each failure is reported on standard error.
bool tags_readable(icc* p, const char* name) {
    bool ok = true;
    for (unsigned int i = 0; i < p->tagCount; i++) {
        const unsigned int sig = p->tags[i].tagSig;
        // Tags are read by signature, so an entry is skipped when the lookup leads to a different
        // index: if entries 0 and 3 share a signature and find_tag gives 0, entry 3 is passed
        // over. An entry that already has its object has been read, and it is left loaded.
        if (p->find_tag(sig) != static_cast<int>(i) || p->tags[i].object != nullptr) continue;
        if (p->read_tag(sig) == nullptr) {
            report("%s: tag %s cannot be read: %s", name, sig_to_text(sig), p->errorText);
            ok = false;
        } else {
            // Undoes the read made for the test, so that testing a profile does not leave its tags
            // loaded.
            p->unread_tag(sig);
        }
    }
    return ok;
}

// Prints the two check results; true when both pass.
bool print_checks(icc* p) {
    bool ok = true;
    // 0 means the tags are complete; otherwise errorText holds the reason. A failure here does not
    // end the function, so the ID result is printed as well.
    if (icc_check_legal(p) == 0) {
        std::printf("Check: required tags present\n");
    } else {
        std::printf("Check: %s\n", p->errorText);
        ok = false;
    }
    unsigned char computed[16] = {};
    // The ID as stored, also in a version 2 header (links carry one).
    switch (icmProfile_check_stored_id(p, computed)) {
        case 0: std::printf("Check: profile ID matches\n"); break;
        case 1: std::printf("Check: profile ID not set\n"); break;
        case 2:
            std::printf("Check: profile ID mismatch, computed ");
            for (unsigned char b : computed) std::printf("%02X", b);
            std::printf("\n");
            ok = false;
            break;
        default:
            std::printf("Check: profile ID could not be checked: %s\n", p->errorText);
            ok = false;
            break;
    }
    return ok;
}

}  // namespace

// Parses the command line, then opens, dumps and checks the profiles one at a time in the order
// given. The status starts as success and is only ever changed to failure, so one bad profile
// marks the whole run while later ones are still shown.
static int iccshow_main(int argc, char** argv) {
    int verbose = 2;
    bool check = false;
    static const option longOptions[] = {
        {"verbose", required_argument, nullptr, 'v'},
        {"check", no_argument, nullptr, 'c'},
    };
    std::vector<const char*> profiles;
    const int rv = parse_command_line(
        argc, argv, kHelp, "v:c", longOptions,
        [&](int c, const char* value) {
            switch (c) {
                case 'v':
                    if (!parse_int(value, &verbose) || verbose < 0)
                        return usage_error("invalid verbosity '%s' (a number 0 or more)", value);
                    return -1;
                case 'c': check = true; return -1;
            }
            return -1;
        },
        &profiles);
    // A result of 0 or more is an exit status that ends the run, such as the one usage_error gives
    // through the callback; a negative one means there is work to do.
    if (rv >= 0) return rv;
    if (profiles.empty()) return usage_error("no profile given");

    icmHandle<icmFile> out(new_icmFileStd_stream(stdout));
    if (out == nullptr) {
        report("out of memory");
        return kExitFail;
    }
    int status = kExitOk;
    const bool several = profiles.size() > 1;
    for (size_t i = 0; i < profiles.size(); i++) {
        const char* name = profiles[i];
        // From the second profile on, an empty line separates the heading from the previous dump.
        if (several) std::printf("%s==> %s <==\n", i > 0 ? "\n" : "", name);
        // Declared inside the loop so that each profile is released before the next is opened.
        ProfileFile pf;
        if (pf.open(name) != 0) {
            // stdout is flushed before anything goes to standard error, so that the message
            // appears after the heading it belongs to when both streams share a terminal or file.
            std::fflush(stdout);
            report("%s: %s", name, pf.error().c_str());
            status = kExitFail;
            continue;
        }
        if (pf.p->isV4 && verbose > 0)
            std::printf("version 4 profile (%d.%d.%d)\n", pf.p->header->majorVersion, pf.p->header->minorVersion,
                        pf.p->header->bugFixVersion);
        pf.p->dump(out.get(), verbose);
        out->flush();
        // Level 0 leaves out the tag reading test along with the dump; --check still runs at that
        // level.
        if (verbose > 0) {
            std::fflush(stdout);
            if (!tags_readable(pf.p, name)) status = kExitFail;
        }
        if (check && !print_checks(pf.p)) status = kExitFail;
        std::fflush(stdout);
    }
    return status;
}

int main(int argc, char** argv) { return run_program("iccshow", iccshow_main, argc, argv); }

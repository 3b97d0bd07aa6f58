// icceval: converts colour values through one lookup object of a profile and
// prints each input, its output and the lookup status.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <strings.h>
#include <vector>

#include "apps/common/common.h"
#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/encoding/names.h"
#include "icc/colour/black_point.h"
#include "icc/colour/named.h"

namespace {

const char kHelp[] =
    "Usage: icceval [-d f|b] [-i INTENT] [-p xyz|lab] [-m] [-s] [-r SCALE] PROFILE [VALUE...]\n"
    "       icceval [-i INTENT] [-p xyz|lab] [-m] [-s] [-r SCALE] [-b] PROFILE OUT-PROFILE [VALUE...]\n"
    "       icceval [-s] [-r SCALE] --link LINK [VALUE...]\n"
    "       icceval [-p xyz|lab] --name NAME... | --index N... | --names PROFILE\n"
    "Convert colour values through one lookup of an ICC profile, or device to\n"
    "device through two profiles (PROFILE's device to PCS lookup, then\n"
    "OUT-PROFILE's PCS to device lookup), or through a device link.\n"
    "\n"
    "  -d, --direction f|b  f: device to PCS (default), b: PCS to device\n"
    "  -i, --intent LETTER  rendering intent by its first letter: p perceptual,\n"
    "                       r relative colorimetric, s saturation, a absolute\n"
    "                       colorimetric, P absolute perceptual, S absolute\n"
    "                       saturation, d the default intent (default d)\n"
    "  -p, --pcs xyz|lab    the PCS to see, or between two profiles (default:\n"
    "                       the profile's own; XYZ between two profiles)\n"
    "  -m, --matrix-first   try the mono and matrix models before the Luts\n"
    "  -s, --spaces         first print the lookup's kind and spaces\n"
    "  -r, --range SCALE    device values run from 0 to SCALE (for example 255\n"
    "                       or 100) instead of 0 to 1, in and out\n"
    "  -b, --bpc            black point compensation between two profiles (not\n"
    "                       with the absolute intents)\n"
    "      --no-bpc         no black point compensation, not even the automatic\n"
    "                       one where a version 4 perceptual or saturation table\n"
    "                       meets a version 2 profile\n"
    "      --link LINK      convert device to device through the device link\n"
    "                       LINK; every operand is a colour\n"
    "      --name NAME      print the named colour NAME of a named colour profile\n"
    "                       (its PCS value and device values); may be repeated\n"
    "      --index N        the same for the colour at index N (from 0)\n"
    "      --names          list every colour of a named colour profile\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "The second operand is OUT-PROFILE when it is not a colour but a file.\n"
    "Each VALUE is one colour with its components separated by commas, such as\n"
    "1,0.5,0. Without VALUEs, colours are read from standard input, one a line,\n"
    "separated by blanks or commas; empty lines and lines starting with '#' are\n"
    "skipped. Device values are 0 to 1 (0 to SCALE with -r; without it a device\n"
    "value above 1 gets a note on standard error), XYZ has a white of Y = 1, Lab\n"
    "has L* 0 to 100. Each colour prints as\n"
    "  INPUT -> OUTPUT (STATUS)\n"
    "where STATUS is '0 exact' or '1 clipped'. A colour with the wrong number of\n"
    "components or a failed lookup is reported on standard error. With -s, a\n"
    "profile without the table of the intent says which table stands in for\n"
    "it (its perceptual one, as conversions then use).\n"
    "\n"
    "A named colour prints as\n"
    "  INDEX NAME -> PCS VALUES, DEVICE-SPACE VALUES\n"
    "\n"
    "Options may also follow the operands, and '--' ends the options. A VALUE\n"
    "may start with a minus sign (-0.1,0,0): no option is a digit.\n"
    "\n"
    "Exit status: 0 when every colour converted, 1 otherwise, 2 for a bad\n"
    "command line.\n"
    "\n"
    "Examples:\n"
    "  icceval -s /usr/share/color/icc/sRGB.icc 1,1,1 0.5,0.5,0.5\n"
    "  echo '50 0 0' | icceval -d b -i r -p lab /usr/share/color/icc/sRGB.icc\n"
    "  icceval -r 255 -i r sRGB.icc printer.icc 255,128,0\n";

// The lookup kinds by number (icmLookupKind).
const char* kind_name(int kind) {
    // The bound in the next line has to grow with this table, whose order is that of the kind
    // numbers.
    static const char* const names[] = {"MonoFwd", "MonoBwd", "MatrixFwd", "MatrixBwd", "Lut", "LutAB"};
    return kind >= 0 && kind < 6 ? names[kind] : "unknown";
}

// Limit for both sides of every stage. open_stage enforces it, and eval relies on it for its fixed
// arrays, which also carry the values from one stage to the next.
constexpr int kMaxChannels = 15;

// Decides which values the -r scale touches: everything except XYZ and Lab counts as device, so
// PCS values pass through eval as they are.
bool is_device_space(unsigned int space) { return space != icSigXYZData && space != icSigLabData; }

// One lookup of the chain with its spaces.
struct Stage {
    // The handle owns the lookup, so dropping a Stage releases it. The lookup still refers to its
    // profile, which therefore has to outlive the Stage.
    icmHandle<icmLookup> lu;
    int inn = 0, outn = 0, kind = 0, intent = 0;
    unsigned int inSpace = 0, outSpace = 0, pcs = 0;
    bool v4 = false;  // the profile is version 4
    // missingTag stays 0 when the profile has the table that was asked for.
    unsigned int tag = 0, missingTag = 0;  // the table used, and the absent one it stands in for
};

// The four characters of a tag signature.
std::string sig_text(unsigned int sig) {
    // Takes the bytes from the highest down, with shifts of 24, 16, 8 and 0: 0x41324230 gives
    // 0x41, 0x32, 0x42, 0x30, which is "A2B0".
    std::string s;
    for (int i = 0; i < 4; i++) s += static_cast<char>((sig >> (24 - 8 * i)) & 0xff);
    return s;
}

// Converts colours through one or two lookups, scaling device values.
struct Evaluator {
    // One stage for a single profile or a device link, two for a pair of profiles. eval uses the
    // front and the back, so it must not run while this is empty.
    std::vector<Stage> stages;
    double scale = 1.0;      // device values run from 0 to scale
    bool scaleGiven = false;
    bool noted = false;      // the note about device values above 1 is out
    icmPcsStep step;         // black point compensation after the first stage

    // Converts and prints one colour; false when it could not be.
    bool eval(const std::string& text, const std::string& where) {
        const Stage& first = stages.front();
        const Stage& last = stages.back();
        std::vector<double> v;
        if (!parse_numbers(text, &v)) {
            report("%s: '%s' is not a list of numbers", where.c_str(), text.c_str());
            return false;
        }
        // Only the first stage's input count matters to the user's text; how the stages fit
        // together was settled in icceval_main before any colour is read.
        if (static_cast<int>(v.size()) != first.inn) {
            report("%s: '%s' has %zu values, %s needs %d", where.c_str(), text.c_str(), v.size(),
                   colorspace_name(first.inSpace), first.inn);
            return false;
        }
        const bool deviceIn = is_device_space(first.inSpace), deviceOut = is_device_space(last.outSpace);
        // shown keeps the numbers as typed for the printout, because in is scaled and then
        // overwritten by the output of each stage.
        double shown[kMaxChannels + 1] = {}, in[kMaxChannels + 1] = {}, out[kMaxChannels + 1] = {};
        for (int i = 0; i < first.inn; i++) {
            shown[i] = v[static_cast<size_t>(i)];
            // With -r 255 an input of 128 enters the lookup as 128 / 255 = 0.501961, and a device
            // output of 0.5 is printed as 127.500000.
            in[i] = deviceIn ? shown[i] / scale : shown[i];
            // The note appears once per run at most, and the value is still converted as given.
            // Any -r silences it, even -r 1, since scaleGiven is tested and not the scale.
            if (deviceIn && !scaleGiven && shown[i] > 1.0 && !noted) {
                std::fprintf(stderr,
                             "%s: note: %s: device values run from 0 to 1; give -r 255 (or -r 100) for values on "
                             "another scale\n",
                             g_program, where.c_str());
                noted = true;
            }
        }
        int status = 0;
        for (const Stage& st : stages) {
            int rv = st.lu->lookup(out, in);
            if (rv > 1) {
                report("%s: '%s': lookup failed: %s", where.c_str(), text.c_str(), st.lu->profile->errorText);
                return false;
            }
            // One clipped stage marks the whole colour: results of 1 and then 0 print as "1
            // clipped". Values above 1 have already returned, so status stays 0 or 1.
            status = std::max(status, rv);
            // The output becomes the next stage's input. The copy uses this stage's output count,
            // which icceval_main has checked against the input count of the second stage.
            for (int i = 0; i < st.outn; i++) in[i] = out[i];
            // Compensation belongs between the two lookups, so it follows the first stage only and
            // works in that stage's output space. With a single stage it changes just in, while
            // the printed values come from out, so the result is not affected.
            if (&st == &stages.front()) icmBlackPoint_apply(step, st.outSpace, in);
        }
        for (int i = 0; i < first.inn; i++) std::printf(i == 0 ? "%.6f" : " %.6f", shown[i]);
        std::printf(" ->");
        // The input and the output are scaled independently: from Lab to device the Lab numbers
        // stay as typed and only the device side is multiplied.
        for (int i = 0; i < last.outn; i++) std::printf(" %.6f", deviceOut ? out[i] * scale : out[i]);
        std::printf(status == 0 ? " (0 exact)\n" : " (1 clipped)\n");
        return true;
    }
};

// Whether an operand names a second profile rather than a colour.
bool is_profile_operand(const char* text) {
    // Numbers win over files: a text that parses as a colour is never tried as a file name, even
    // if such a file exists. A text that is neither stays an ordinary value, and eval then reports
    // it as not a list of numbers.
    std::vector<double> v;
    if (parse_numbers(text, &v) && !v.empty()) return false;
    FILE* fp = std::fopen(text, "rb");
    if (fp == nullptr) return false;
    std::fclose(fp);
    return true;
}

// Opens the profile and its lookup into st; false after reporting why.
bool open_stage(ProfileFile* pf, const char* name, int func, int intent, unsigned int pcs, int order, Stage* st) {
    // pf belongs to the caller because the lookup placed in st goes on using its profile, for
    // instance for the error text that eval prints. It must stay open for as long as st holds the
    // lookup.
    if (pf->open(name) != 0) {
        report("%s: %s", name, pf->error().c_str());
        return false;
    }
    // A profile without the table of the intent converts through its
    // perceptual table, as the transform does.
    pf->p->intentFallback = true;
    st->lu.reset(pf->p->get_luobj(func, intent, pcs, order));
    if (st->lu == nullptr) {
        report("%s: %s", name, pf->p->errorText);
        return false;
    }
    st->v4 = pf->p->isV4;
    st->tag = st->lu->tagSig;
    st->missingTag = st->lu->missingTag;
    st->lu->get_spaces(&st->inSpace, &st->inn, &st->outSpace, &st->outn, &st->kind, &st->intent, nullptr, &st->pcs,
                       nullptr);
    // A lookup outside the limits is left in st, where its handle releases it later; the false
    // result keeps icceval_main from evaluating with it.
    if (st->inn < 1 || st->inn > kMaxChannels || st->outn < 1 || st->outn > kMaxChannels) {
        report("%s: the lookup has %d input and %d output channels (1 to %d supported)", name, st->inn, st->outn,
               kMaxChannels);
        return false;
    }
    return true;
}

// Prints one named colour: INDEX NAME -> PCS VALUES, DEVICE-SPACE VALUES.
void print_named(const icmNamedColour& c) {
    std::printf("%u %s -> %s", c.index, c.name, colorspace_name(c.pcs));
    for (double v : c.pcsValue) std::printf(" %.6f", v);
    std::printf(", %s", colorspace_name(c.deviceSpace));
    // A colour without device components prints no numbers here, so its line ends with the name of
    // the device space.
    for (unsigned int k = 0; k < c.deviceCount; k++) std::printf(" %.6f", c.device[k]);
    std::printf("\n");
}

// The named colour requests on one profile: the names, the indexes, or
// every colour; the exit status.
int eval_named(const char* file, const std::vector<std::string>& names, const std::vector<unsigned int>& indexes,
               bool all, unsigned int pcs) {
    ProfileFile pf;
    if (pf.open(file) != 0) {
        report("%s: %s", file, pf.error().c_str());
        return kExitFail;
    }
    const int count = icmNamed_count(pf.p);
    // Only a negative count is an error, such as for a profile this cannot be read from. A count
    // of 0 makes --names print nothing and succeed.
    if (count < 0) {
        report("%s: %s", file, pf.p->errorText);
        return kExitFail;
    }
    int status = kExitOk;
    icmNamedColour c;
    // A failure ends the listing at once, whereas a failed name or index below only sets the exit
    // status and the next request is still served.
    if (all) {
        for (int i = 0; i < count; i++) {
            if (icmNamed_by_index(pf.p, static_cast<unsigned int>(i), pcs, &c) != 0) {
                report("%s: %s", file, pf.p->errorText);
                return kExitFail;
            }
            print_named(c);
        }
    }
    // The requests add up, and they are served by kind and not in command line order: "--index 3
    // --name Red" prints Red first. A colour asked for twice is printed twice.
    for (const std::string& n : names) {
        if (icmNamed_by_name(pf.p, n.c_str(), pcs, &c) != 0) {
            report("%s: %s", file, pf.p->errorText);
            status = kExitFail;
        } else {
            print_named(c);
        }
    }
    for (unsigned int i : indexes) {
        if (icmNamed_by_index(pf.p, i, pcs, &c) != 0) {
            report("%s: %s", file, pf.p->errorText);
            status = kExitFail;
        } else {
            print_named(c);
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

static int icceval_main(int argc, char** argv) {
    int func = icmFwd, intent = icmDefaultIntent, order = icmLuOrdNorm;
    // 0 means that -p was not given. Later tests rely on this, both to refuse -p with a device
    // link and to choose XYZ between two profiles.
    unsigned int pcs = 0;
    bool spaces = false, directionGiven = false, bpc = false, noBpc = false, listNames = false;
    std::vector<std::string> colourNames;
    std::vector<unsigned int> colourIndexes;
    // Values from 256 up lie above every character code, so these long-only options cannot collide
    // with a short option letter.
    enum { kOptNoBpc = 256, kOptName, kOptIndex, kOptNames };
    const char* linkName = nullptr;
    // Declared ahead of the parsing because -r writes its scale straight into it. It is therefore
    // also older than the profiles below, which matters for the cleanup at the end.
    Evaluator ev;
    static const option longOptions[] = {
        {"direction", required_argument, nullptr, 'd'},
        {"intent", required_argument, nullptr, 'i'},
        {"pcs", required_argument, nullptr, 'p'},
        {"matrix-first", no_argument, nullptr, 'm'},
        {"spaces", no_argument, nullptr, 's'},
        {"range", required_argument, nullptr, 'r'},
        {"bpc", no_argument, nullptr, 'b'},
        {"no-bpc", no_argument, nullptr, kOptNoBpc},
        {"name", required_argument, nullptr, kOptName},
        {"index", required_argument, nullptr, kOptIndex},
        {"names", no_argument, nullptr, kOptNames},
        {"link", required_argument, nullptr, 'L'},
    };
    std::vector<const char*> operands;
    // The handler answers -1 to go on and an exit status to stop, and rv follows the same
    // convention. Checks that involve several options wait until parsing is over, as the options
    // can come in any order.
    const int rv = parse_command_line(
        argc, argv, kHelp, "d:i:p:msr:b", longOptions,
        [&](int c, const char* value) {
            switch (c) {
                case 'd':
                    if (std::strcmp(value, "f") == 0)
                        func = icmFwd;
                    else if (std::strcmp(value, "b") == 0)
                        func = icmBwd;
                    else
                        return usage_error("invalid direction '%s' (f or b)", value);
                    directionGiven = true;
                    return -1;
                case 'i':
                    // Only the first letter counts, as in the converter.
                    if (!intent_from_letter(value[0], "prsaPSd", &intent))
                        return usage_error("invalid intent '%s' (p, r, s, a, P, S or d)", value);
                    return -1;
                case 'p':
                    if (strcasecmp(value, "xyz") == 0)
                        pcs = icSigXYZData;
                    else if (strcasecmp(value, "lab") == 0)
                        pcs = icSigLabData;
                    else
                        return usage_error("invalid PCS '%s' (xyz or lab)", value);
                    return -1;
                case 'm': order = icmLuOrdRev; return -1;
                case 's': spaces = true; return -1;
                case 'r': {
                    std::vector<double> v;
                    // The scale is a divisor in eval, so 0 is refused. Negating the comparison
                    // also catches NaN, for which "v[0] <= 0.0" would be false and let it through.
                    if (!parse_numbers(value, &v) || v.size() != 1 || !(v[0] > 0.0))
                        return usage_error("invalid range '%s' (a number above 0, such as 255)", value);
                    ev.scale = v[0];
                    ev.scaleGiven = true;
                    return -1;
                }
                case 'b': bpc = true; return -1;
                case kOptNoBpc: noBpc = true; return -1;
                case kOptName: colourNames.push_back(value); return -1;
                case kOptIndex: {
                    int i;
                    // The sign is tested before the cast, which would turn -1 into 4294967295 with
                    // a 32-bit unsigned int.
                    if (!parse_int(value, &i) || i < 0) return usage_error("invalid index '%s' (0 or more)", value);
                    colourIndexes.push_back(static_cast<unsigned int>(i));
                    return -1;
                }
                case kOptNames: listNames = true; return -1;
                case 'L': linkName = value; return -1;
            }
            return -1;
        },
        &operands);
    if (rv >= 0) return rv;
    // Needs the final intent, so it cannot run inside the handler: -i may follow --bpc on the
    // command line. A negative result means that the combination is accepted.
    if (int bad = check_bpc_options(bpc, noBpc, intent); bad >= 0) return bad;
    // Any of the three requests switches to named colours, and the run ends in this block: no
    // lookup is made and standard input is not read.
    if (listNames || !colourNames.empty() || !colourIndexes.empty()) {
        if (linkName != nullptr || directionGiven || bpc || noBpc || spaces || ev.scaleGiven)
            return usage_error("--name, --index and --names take a named colour profile and -p alone");
        if (operands.size() != 1)
            return usage_error(operands.empty() ? "no profile given" : "one named colour profile is needed");
        return eval_named(operands[0], colourNames, colourIndexes, listNames, pcs);
    }
    if (linkName != nullptr) {
        // The link holds the whole chain: every operand is a colour.
        if (directionGiven || pcs != 0 || bpc || noBpc)
            return usage_error("%s does not apply to a device link",
                               directionGiven ? "-d" : pcs != 0 ? "-p" : bpc ? "--bpc" : "--no-bpc");
    } else if (operands.empty()) {
        return usage_error("no profile given");
    }
    const char* name = linkName != nullptr ? linkName : operands[0];
    // Index of the first operand that is a colour. With --link it is 0; for "a.icc 1,0,0" it is 1;
    // for "a.icc b.icc 1,0,0" the increment below moves it to 2 once b.icc is taken as the output
    // profile.
    size_t next = linkName != nullptr ? 0 : 1;
    const char* outName = linkName == nullptr && next < operands.size() && is_profile_operand(operands[next])
                              ? operands[next++]
                              : nullptr;
    // These tests wait until the second operand has been classified, since only outName tells two
    // profiles from one profile with colours.
    if (outName != nullptr && directionGiven)
        return usage_error("-d does not apply to two profiles (device to PCS to device)");
    if (bpc && outName == nullptr) return usage_error("--bpc needs two profiles");
    if (noBpc && outName == nullptr) return usage_error("--no-bpc needs two profiles");

    // Two profiles connect through the PCS, XYZ unless -p says otherwise.
    const unsigned int linkPcs = pcs != 0 ? pcs : icSigXYZData;
    // From here to the clearing of the stages there must be no early return. Locals are destroyed
    // in reverse order, so these profiles would go before ev and leave its lookups without them.
    // Failures therefore set ok to false and run on to the common end.
    ProfileFile pf, pf2;
    ev.stages.resize(outName != nullptr ? 2 : 1);
    // With two profiles both stages are asked for the same linkPcs, so that the output of the
    // first is in the space the second expects. A single profile or a link gets pcs as it is,
    // where 0 keeps the profile's own.
    bool ok = open_stage(&pf, name, outName != nullptr ? icmFwd : func, intent, outName != nullptr ? linkPcs : pcs,
                         order, &ev.stages[0]);
    if (ok && outName != nullptr) ok = open_stage(&pf2, outName, icmBwd, intent, linkPcs, order, &ev.stages[1]);
    // eval hands the first stage's outn values straight to the second lookup, which reads its own
    // inn, so unequal counts cannot be run.
    if (ok && outName != nullptr && ev.stages[0].outn != ev.stages[1].inn) {
        report("%s: the lookups do not connect (%d PCS channels, %d expected)", outName, ev.stages[0].outn,
               ev.stages[1].inn);
        ok = false;
    }
    // The class can be tested only after the profile has been opened. An ordinary profile given to
    // --link may well have opened and yielded a lookup by now, and is turned away here.
    if (ok && linkName != nullptr && pf.p->header->deviceClass != icSigLinkClass) {
        report("%s: not a device link (profile class %s)", name, profile_class_name(pf.p->header->deviceClass));
        ok = false;
    }
    icc* failed = nullptr;
    // Between two profiles: --bpc, --no-bpc, else the automatic step where
    // the versions mix.
    const int bpcMode = bpc ? icmBpcOn : noBpc ? icmBpcOff : icmBpcAuto;
    // Needs both lookups, which is why it comes after both stages are open. On failure, failed
    // points to the profile with the error text, and comparing it with pf.p picks the matching
    // file name for the message.
    if (ok && outName != nullptr &&
        icmBlackPoint_for_mode(bpcMode, pf.p, intent, ev.stages[0].lu.get(), pf2.p, intent, ev.stages[1].lu.get(),
                               &ev.step, &failed) != 0) {
        report("%s: %s", failed == pf.p ? name : outName, failed->errorText);
        ok = false;
    }
    int status = kExitOk;
    if (ok && spaces) {
        // The name functions share rotating buffers: one call per statement.
        for (const Stage& st : ev.stages) {
            std::printf("Lookup %s: %s (%d)", kind_name(st.kind), colorspace_name(st.inSpace), st.inn);
            std::printf(" -> %s (%d)", colorspace_name(st.outSpace), st.outn);
            std::printf(", intent %s", rendering_intent_name(static_cast<unsigned int>(st.intent)));
            std::printf(", PCS %s%s", colorspace_name(st.pcs), st.v4 ? ", version 4" : "");
            // Where a colorimetric table is absent and the perceptual one is used, this adds for
            // example ", A2B0 in place of the absent A2B1".
            if (st.missingTag != 0)
                std::printf(", %s in place of the absent %s", sig_text(st.tag).c_str(), sig_text(st.missingTag).c_str());
            std::printf("\n");
        }
        // The step itself is asked, not the option, because the automatic mode can turn
        // compensation on without --bpc; the text then gives the reason.
        if (ev.step.enabled)
            std::printf("Black point compensation: %s\n", bpc ? "on" : "on (a version 4 perceptual table meets a version 2 profile)");
    }
    if (ok && next < operands.size()) {
        // Colours are numbered from 1 whatever comes before them: after two profiles next is 2, so
        // operand 2 is "value 1". A failed colour does not stop the others.
        for (size_t i = next; i < operands.size(); i++)
            if (!ev.eval(operands[i], "value " + std::to_string(i - next + 1))) status = kExitFail;
    } else if (ok) {
        std::string line;
        for (int n = 1; std::getline(std::cin, line); n++) {
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            if (!ev.eval(line.substr(first), "line " + std::to_string(n))) status = kExitFail;
        }
    }
    std::fflush(stdout);
    ev.stages.clear();  // the lookups go before their profiles
    // status covers the colours alone; a failure while setting up leaves it at kExitOk, so ok has
    // to be looked at first.
    return ok ? status : kExitFail;
}

int main(int argc, char** argv) { return run_program("icceval", icceval_main, argc, argv); }

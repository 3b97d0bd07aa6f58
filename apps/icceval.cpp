// icceval: converts colour values through one lookup object of a profile and
// prints each input, its output and the lookup status.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <strings.h>
#include <vector>

#include "apps/common.h"
#include "icc/colour/lookup.h"
#include "icc/encoding/names.h"

namespace {

const char kHelp[] =
    "Usage: icceval [-d f|b] [-i INTENT] [-p xyz|lab] [-m] [-s] PROFILE [VALUE...]\n"
    "Convert colour values through one lookup of an ICC profile.\n"
    "\n"
    "  -d, --direction f|b  f: device to PCS (default), b: PCS to device\n"
    "  -i, --intent LETTER  rendering intent by its first letter: p perceptual,\n"
    "                       r relative colorimetric, s saturation, a absolute\n"
    "                       colorimetric, P absolute perceptual, S absolute\n"
    "                       saturation, d the default intent (default d)\n"
    "  -p, --pcs xyz|lab    the PCS to see (default: the profile's own)\n"
    "  -m, --matrix-first   try the mono and matrix models before the Luts\n"
    "  -s, --spaces         first print the lookup's kind and spaces\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Each VALUE is one colour with its components separated by commas, such as\n"
    "1,0.5,0. Without VALUEs, colours are read from standard input, one a line,\n"
    "separated by blanks or commas; empty lines and lines starting with '#' are\n"
    "skipped. Device values are 0 to 1, XYZ has a white of Y = 1, Lab has L* 0\n"
    "to 100. Each colour prints as\n"
    "  INPUT -> OUTPUT (STATUS)\n"
    "where STATUS is '0 exact' or '1 clipped'. A colour with the wrong number of\n"
    "components or a failed lookup is reported on standard error.\n"
    "\n"
    "Options may also follow the operands, and '--' ends the options. A VALUE\n"
    "may start with a minus sign (-0.1,0,0): no option is a digit.\n"
    "\n"
    "Exit status: 0 when every colour converted, 1 otherwise, 2 for a bad\n"
    "command line.\n"
    "\n"
    "Examples:\n"
    "  icceval -s /usr/share/color/icc/sRGB.icc 1,1,1 0.5,0.5,0.5\n"
    "  echo '50 0 0' | icceval -d b -i r -p lab /usr/share/color/icc/sRGB.icc\n";

// The lookup kinds by number (icmLookupKind).
const char* kind_name(int kind) {
    static const char* const names[] = {"MonoFwd", "MonoBwd", "MatrixFwd", "MatrixBwd", "Lut"};
    // The bound must match the five entries above; a negative or larger kind gives "unknown"
    // instead of reading outside the table.
    return kind >= 0 && kind < 5 ? names[kind] : "unknown";
}

// Largest channel count on either side of a lookup. main refuses anything beyond it, which lets
// eval work with fixed arrays.
constexpr int kMaxChannels = 15;

// Converts one colour at a time through a lookup that it only borrows: main fills the fields from
// get_spaces before the first eval and deletes the lookup after the last one.
struct Evaluator {
    icmLookup* lu = nullptr;
    int inn = 0, outn = 0;
    unsigned int inSpace = 0;

    // Converts and prints one colour; false when it could not be.
    bool eval(const std::string& text, const std::string& where) {
        std::vector<double> v;
        if (!parse_numbers(text, &v)) {
            report("%s: '%s' is not a list of numbers", where.c_str(), text.c_str());
            return false;
        }
        // The copy below reads inn values, so the count has to match first. With three input
        // channels, "1,0.5" is reported as 2 values where 3 are needed; nothing is padded or
        // dropped.
        if (static_cast<int>(v.size()) != inn) {
            report("%s: '%s' has %zu values, %s needs %d", where.c_str(), text.c_str(), v.size(),
                   colorspace_name(inSpace), inn);
            return false;
        }
        double in[kMaxChannels + 1] = {}, out[kMaxChannels + 1] = {};
        for (int i = 0; i < inn; i++) in[i] = v[static_cast<size_t>(i)];
        int rv = lu->lookup(out, in);
        // 0 and 1 both leave a usable colour in out, 1 meaning that it was clipped. Higher values
        // are failures, with the reason in the error text of the lookup's profile.
        if (rv > 1) {
            report("%s: '%s': lookup failed: %s", where.c_str(), text.c_str(), lu->profile->errorText);
            return false;
        }
        for (int i = 0; i < inn; i++) std::printf(i == 0 ? "%.6f" : " %.6f", in[i]);
        std::printf(" ->");
        for (int i = 0; i < outn; i++) std::printf(" %.6f", out[i]);
        std::printf(rv == 0 ? " (0 exact)\n" : " (1 clipped)\n");
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    g_program = "icceval";
    int func = icmFwd, intent = icmDefaultIntent, order = icmLuOrdNorm;
    // 0 stands for no -p, which leaves the profile's own PCS in place.
    unsigned int pcs = 0;
    bool spaces = false;
    static const option longOptions[] = {
        {"direction", required_argument, nullptr, 'd'},
        {"intent", required_argument, nullptr, 'i'},
        {"pcs", required_argument, nullptr, 'p'},
        {"matrix-first", no_argument, nullptr, 'm'},
        {"spaces", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<const char*> operands;
    // The handler returns -1 to carry on with the next option, or an exit status to stop. The
    // result of the whole call is read the same way, so --help ends the program just as a usage
    // error does.
    const int rv = parse_command_line(
        argc, argv, "d:i:p:msh", longOptions,
        [&](int c, const char* value) {
            switch (c) {
                case 'd':
                    // The whole word is compared here, so "-d forward" is refused, while -i below
                    // accepts "perceptual" for its p.
                    if (std::strcmp(value, "f") == 0)
                        func = icmFwd;
                    else if (std::strcmp(value, "b") == 0)
                        func = icmBwd;
                    else
                        return usage_error("invalid direction '%s' (f or b)", value);
                    return -1;
                case 'i':
                    // Only the first letter counts, as in the converter.
                    if (!intent_from_letter(value[0], &intent))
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
                case 'h': std::fputs(kHelp, stdout); return kExitOk;
                // --version arrives here as 'V', which is not in the short option list, so there
                // is no -V.
                default: print_version(); return kExitOk;
            }
        },
        &operands);
    if (rv >= 0) return rv;
    if (operands.empty()) return usage_error("no profile given");
    const char* name = operands[0];

    ProfileFile pf;
    if (pf.open(name) != 0) {
        report("%s: %s", name, pf.error().c_str());
        return kExitFail;
    }
    Evaluator ev;
    ev.lu = pf.p->get_luobj(func, intent, pcs, order);
    if (ev.lu == nullptr) {
        report("%s: %s", name, pf.p->errorText);
        return kExitFail;
    }
    unsigned int outSpace = 0, lpcs = 0;
    int kind = 0, lintent = 0;
    ev.lu->get_spaces(&ev.inSpace, &ev.inn, &outSpace, &ev.outn, &kind, &lintent, nullptr, &lpcs, nullptr);
    int status = kExitOk;
    // Checked before any colour is evaluated, because eval indexes its arrays with these counts
    // without a test of its own.
    if (ev.inn < 1 || ev.inn > kMaxChannels || ev.outn < 1 || ev.outn > kMaxChannels) {
        report("%s: the lookup has %d input and %d output channels (1 to %d supported)", name, ev.inn, ev.outn,
               kMaxChannels);
        // ev does not release its lookup, so a return after get_luobj has succeeded must delete it
        // by hand.
        ev.lu->del();
        return kExitFail;
    }
    if (spaces) {
        // The name functions share rotating buffers: one call per statement.
        std::printf("Lookup %s: %s (%d)", kind_name(kind), colorspace_name(ev.inSpace), ev.inn);
        std::printf(" -> %s (%d)", colorspace_name(outSpace), ev.outn);
        std::printf(", intent %s", rendering_intent_name(static_cast<unsigned int>(lintent)));
        std::printf(", PCS %s\n", colorspace_name(lpcs));
    }
    if (operands.size() > 1) {
        // Operand 0 is the profile, so the index doubles as the colour's number and the first
        // colour is "value 1". A colour that fails only changes the exit status; those after it
        // are still converted.
        for (size_t i = 1; i < operands.size(); i++)
            if (!ev.eval(operands[i], "value " + std::to_string(i))) status = kExitFail;
    } else {
        std::string line;
        for (int n = 1; std::getline(std::cin, line); n++) {
            // With the carriage return among the blanks, an empty line that ends in CR LF is
            // skipped as well.
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            if (!ev.eval(line.substr(first), "line " + std::to_string(n))) status = kExitFail;
        }
    }
    std::fflush(stdout);
    // The lookup goes while pf, which holds its profile, is still in scope.
    ev.lu->del();
    return status;
}

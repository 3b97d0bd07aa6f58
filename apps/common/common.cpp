/*
 * Carries a command-line program from its start to its exit status and supplies helpers for the
 * way. run_program calls the program's body, turns escaping exceptions into messages and finally
 * closes both output streams. Within the body, parse_command_line gathers the operands and hands
 * options to a callback. It and check_bpc_options return -1 for "go on" and an exit status
 * otherwise, so a caller can pass on any value from 0 up as it is. The messages share g_program,
 * which run_program sets before the body runs.
 */
#include "apps/common/common.h"

#include "icc/core/read.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <new>
#include <system_error>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "icc/colour/lookup.h"

const char* g_program = "icc";

namespace {

// "PROGRAM: " and the formatted message on stderr, without the newline.
void vreport(const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", g_program);
    std::vfprintf(stderr, format, args);
}

}  // namespace

void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

namespace {

// Flushes and closes the stream; false when anything written to it was
// lost, with errno the reason (0 when an earlier write failed unseen).
bool close_stream(FILE* fp) {
    // Read before the close, since the stream may not be touched afterwards. It catches an earlier
    // failed write even when the final flush succeeds.
    const bool hadError = std::ferror(fp) != 0;
    errno = 0;
    if (std::fflush(fp) != 0) {
        // The close may change errno, so the reason for the failed flush is kept across it.
        const int saved = errno;
        std::fclose(fp);
        errno = saved;
        return false;
    }
    if (std::fclose(fp) != 0) return false;
    if (hadError) {
        errno = 0;
        return false;
    }
    return true;
}

}  // namespace

int run_program(const char* name, int (*body)(int argc, char** argv), int argc, char** argv) {
    g_program = name;
    int status = kExitFail;
    try {
        status = body(argc, argv);
    } catch (const std::bad_alloc&) {
        report("out of memory");
        status = kExitFail;
    } catch (const std::exception& e) {
        report("%s", e.what());
        status = kExitFail;
    } catch (...) {
        report("unexpected failure");
        status = kExitFail;
    }
    // Standard output is closed first because its failure can still be reported on stderr. Both
    // streams are gone after this, so nothing may print once run_program has returned.
    if (!close_stream(stdout)) {
        const int saved = errno;
        report("write error%s%s", saved != 0 ? ": " : "", saved != 0 ? std::strerror(saved) : "");
        status = kExitFail;
    }
    // Nowhere is left to report a failure of standard error itself.
    if (!close_stream(stderr) && status == kExitOk) status = kExitFail;
    return status;
}

void print_version() { std::printf("%s %s\n", g_program, ICC_VERSION); }

int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", g_program);
    return kExitUsage;
}

namespace {

// The usage error for an option getopt refused ('?' unknown, ':' no value);
// `element` is the argument being parsed when it was refused.
int option_error(int code, const char* element, const option* longOptions) {
    if (std::strncmp(element, "--", 2) != 0) {
        // Short options may be clustered ("-cq"): name the one refused.
        return code == ':' ? usage_error("option '-%c' needs a value", optopt)
                           : usage_error("unknown option '-%c'", optopt);
    }
    // The name is the part before any '='. For "--quiet=3" it is the 7 characters "--quiet",
    // shorter than the element, so the table is searched for "quiet" as an option without a value.
    // If none matches, the message quotes the whole element.
    const std::string name(element, std::strcspn(element, "="));
    if (code == ':') return usage_error("option '%s' needs a value", name.c_str());
    if (name.size() < std::strlen(element)) {
        for (const option* o = longOptions; o->name != nullptr; o++)
            if (o->has_arg == no_argument && name.compare(2, std::string::npos, o->name) == 0)
                return usage_error("option '%s' takes no value", name.c_str());
    }
    return usage_error("unknown option '%s'", element);
}

bool looks_negative(const char* a) {
    // Accepts "-5" and "-.5" but not "-" or "-x". The tests run left to right and stop at the
    // terminating null, so a short string is never read past its end.
    return a[0] == '-' && ((a[1] >= '0' && a[1] <= '9') || (a[1] == '.' && a[2] >= '0' && a[2] <= '9'));
}

}  // namespace

int parse_command_line(int argc, char** argv, const char* help, const char* shortOptions,
                       std::span<const option> longOptions, const OptionHandler& onOption,
                       std::vector<const char*>* operands) {
    // The program's options, the two every program has, and the all-zero
    // entry that ends the table for getopt_long.
    constexpr int kOptVersion = 0x10000;  // beyond every program's own codes
    std::vector<option> longs(longOptions.begin(), longOptions.end());
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({"version", no_argument, nullptr, kOptVersion});
    longs.push_back({nullptr, 0, nullptr, 0});
    // '-': operands come back in place as code 1, so options and operands
    // mix whatever POSIXLY_CORRECT says; ':': report a missing value as ':'.
    const std::string spec = std::string("-:") + shortOptions + "h";
    // No option is a digit, so "-0.5,1,1" is a negative number: an operand.
    const bool digitOptions = std::strpbrk(shortOptions, "0123456789") != nullptr;
    opterr = 0;
    operands->clear();
    int last = -1;  // the element the previous call started at
    for (;;) {
        // Parsing begins at the current optind, and nothing here rewinds it. The index is kept
        // because getopt_long may move optind past the element that an error message has to name.
        const int at = optind;
        // A new element (not the rest of a cluster such as "-cv").
        if (at != last && at < argc && !digitOptions && looks_negative(argv[at])) {
            // Advancing optind by hand steps over the number, so getopt_long never sees it as an
            // option. A number that is the value of an option, as in "-v -1" where v requires one,
            // does not come here: the call that reads "-v" takes it too.
            operands->push_back(argv[optind++]);
            last = -1;
            continue;
        }
        last = at;
        const int c = getopt_long(argc, argv, spec.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        if (c == 1) {
            operands->push_back(optarg);
            continue;
        }
        if (c == '?' || c == ':') return option_error(c, at < argc ? argv[at] : "", longs.data());
        if (c == 'h') {
            std::fputs(help, stdout);
            return kExitOk;
        }
        if (c == kOptVersion) {
            print_version();
            return kExitOk;
        }
        // Any status from 0 up stops the parse at once, kExitOk included, with the operands found
        // so far left in the vector.
        if (int rv = onOption(c, optarg); rv >= 0) return rv;
    }
    // Whatever follows "--".
    for (int i = optind; i < argc; i++) operands->push_back(argv[i]);
    return -1;
}

int check_bpc_options(bool bpc, bool noBpc, int intent) {
    if (bpc && noBpc) return usage_error("--bpc and --no-bpc exclude each other");
    if (!bpc) return -1;
    // Only the three absolute intents get a wording. Any other leaves the pointer null, which
    // becomes -1 below.
    const char* absolute = intent == icAbsoluteColorimetric ? "absolute colorimetric"
                           : intent == icmAbsolutePerceptual ? "absolute perceptual"
                           : intent == icmAbsoluteSaturation ? "absolute saturation"
                                                             : nullptr;
    return absolute != nullptr ? usage_error("--bpc does not apply to the %s intent", absolute) : -1;
}

ProfileFile::~ProfileFile() {
    if (p != nullptr) p->del();
}

int ProfileFile::open(const char* name) {
    if (p != nullptr) {
        p->del();
        p = nullptr;
    }
    // The companion programs read version 4 profiles as well.
    icmReadError err;
    p = icmRead_profile_file(name, icmReadAllowV4, &err);
    if (p != nullptr) return 0;
    // Status 2 gets a fixed text; for other failures the reader's own text is copied, as err ends
    // with this call. p is null after a failed open.
    error_ = err.status == 2 ? "out of memory" : err.text;
    return err.status;
}

bool intent_from_letter(char c, const char* allowed, int* intent) {
    // strchr also finds the terminating null of allowed, so a null letter is turned away first.
    // With allowed "prsa", 'P' stops here although the switch knows it, and *intent is left alone.
    if (c == '\0' || std::strchr(allowed, c) == nullptr) return false;
    switch (c) {
        case 'p': *intent = icPerceptual; return true;
        case 'r': *intent = icRelativeColorimetric; return true;
        case 's': *intent = icSaturation; return true;
        case 'a': *intent = icAbsoluteColorimetric; return true;
        case 'P': *intent = icmAbsolutePerceptual; return true;
        case 'S': *intent = icmAbsoluteSaturation; return true;
        case 'd': *intent = icmDefaultIntent; return true;
        default: return false;
    }
}

bool parse_int(const char* text, int* out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // strtol skips leading blanks, so " 7" passes, but "7 " leaves end on the blank and is
    // refused. *out is written only on success.
    if (errno != 0 || *end != '\0' || v < -1000000 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_numbers(const std::string& text, std::vector<double>* out) {
    out->clear();
    const char* s = text.c_str();
    for (;;) {
        while (*s == ' ' || *s == '\t' || *s == ',' || *s == '\r' || *s == '\n') s++;
        if (*s == '\0') return true;
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(s, &end);
        // "abc" consumes nothing, "1e999" overflows, and "nan" or "inf" parses but is not finite;
        // each fails. Numbers already read stay in out.
        if (end == s || errno == ERANGE || !std::isfinite(v)) return false;
        // A number must end at a separator or the end of the text: "0.5,1" gives two values, while
        // "0.5x" fails instead of yielding 0.5. Text with separators alone succeeds with an empty
        // list.
        if (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',' && *end != '\r' && *end != '\n') return false;
        out->push_back(v);
        s = end;
    }
}

bool read_whole_file(const char* name, std::vector<unsigned char>* out) {
    out->clear();
    FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr) return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out->insert(out->end(), buf, buf + n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before the close.
    bool ok = !std::ferror(fp);
    std::fclose(fp);
    // Set last, because fclose may change errno.
    if (!ok) errno = EIO;
    return ok;
}

bool file_size(std::FILE* fp, uint64_t* size) {
    struct stat st {};
    if (::fstat(::fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file_bytes_left(std::FILE* fp, uint64_t* left) {
    uint64_t size = 0;
    const long at = std::ftell(fp);
    // ftell fails on a pipe. A position beyond the end is refused because the unsigned subtraction
    // would wrap; at 40 in a file of 100 bytes, 60 are left.
    if (at < 0 || !file_size(fp, &size) || size < static_cast<uint64_t>(at)) return false;
    *left = size - static_cast<uint64_t>(at);
    return true;
}

bool same_file(const char* a, const char* b) {
    struct stat sa {}, sb {};
    // An output not yet created fails stat, so the comparison falls through to the paths.
    if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Passing an error code keeps a failed path lookup from throwing.
    std::error_code ec;
    return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

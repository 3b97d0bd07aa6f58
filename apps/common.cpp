/*
 * Gives command-line programs their shared plumbing: messages on stderr under the program's name,
 * profile loading, strict number parsing and whole-file reads and writes. The parsing and file
 * helpers report failure by return value and print nothing, which leaves the message and exit
 * status to the caller. ProfileFile owns the profile it opens and drops it on reopening or
 * destruction.
 */
#include "apps/common.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

const char* g_program = "icc";

void report(const char* format, ...) {
    std::fprintf(stderr, "%s: ", g_program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void print_version() { std::printf("%s %s\n", g_program, ICC_VERSION); }

int usage_error(const char* format, ...) {
    std::fprintf(stderr, "%s: ", g_program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", g_program);
    return kExitUsage;
}

ProfileFile::~ProfileFile() {
    if (p != nullptr) p->del();
}

int ProfileFile::open(const char* name) {
    if (p != nullptr) {
        p->del();
        p = nullptr;
    }
    p = new_icc();
    if (p == nullptr) {
        error_ = "out of memory";
        return 2;
    }
    icmFile* f = new_icmFileStd_open(name, "r");
    if (f == nullptr) {
        // With errno at 0 there is no system reason to quote, so ENOENT's text is used. The
        // profile object stays in p after this failure, until the next open or the destructor
        // releases it.
        error_ = std::strerror(errno != 0 ? errno : ENOENT);
        return 1;
    }
    // The profile takes the file: it is released with the profile.
    int rv = p->read_with_ownership(f, 0, 1);
    if (rv != 0) error_ = p->errorText;
    return rv;
}

bool parse_int(const char* text, int* out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // "12x" leaves end on the 'x' and is refused; a value too large for long sets errno. The limit
    // of a million either way makes the narrowing to int lossless.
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
        if (end == s || errno == ERANGE || !std::isfinite(v)) return false;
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
    bool ok = !std::ferror(fp);
    std::fclose(fp);
    if (!ok) errno = EIO;
    return ok;
}

bool write_whole_file(const char* name, const std::vector<unsigned char>& bytes) {
    FILE* fp = std::fopen(name, "wb");
    if (fp == nullptr) return false;
    // Written as one item, so 1 means every byte was accepted. An empty vector skips the call,
    // because fwrite returns 0 for a zero size.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, fp) == 1;
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    if (std::fclose(fp) != 0) ok = false;
    return ok;
}

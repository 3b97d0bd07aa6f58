// Shared pieces of the companion programs: the profile a program opens, the
// version line, message printing and small parsing helpers.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "icc/core/icc.h"

#ifndef ICC_VERSION
#define ICC_VERSION "unknown"
#endif

// Exit statuses shared by the programs.
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;   // bad input, unreadable file, failed conversion
constexpr int kExitUsage = 2;  // bad command line

// The program name used in messages (set once by main).
extern const char* g_program;

// Runs a program's body as its main: names the program in g_program; any
// exception that escapes the body is reported ("out of memory" for
// std::bad_alloc) with status 1, after the objects it unwinds have removed
// their temporaries; standard output and standard error are then flushed
// and checked, and a failed write (a full disk, /dev/full) is reported with
// status 1 as the usual command-line programs do.
int run_program(const char* name, int (*body)(int argc, char** argv), int argc, char** argv);

// "PROGRAM: " followed by the formatted message and a newline, on stderr.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "PROGRAM VERSION" on stdout.
void print_version();

// A usage error: the message, then a hint to --help; returns kExitUsage.
int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Handles one option: its getopt code and value (nullptr when it takes none).
// Returns -1 to go on, or the exit status to stop with.
using OptionHandler = std::function<int(int code, const char* value)>;

// Parses the command line in the usual GNU manner: options may stand before,
// between and after the operands, and "--" ends the options (everything after
// it is an operand). Short options are given as for getopt ("v:c"), long ones
// as for getopt_long but without the closing all-zero entry. An unknown option, or one without its value, is a usage
// error. Every program has --help (also -h), which prints help on stdout, and
// --version, which prints the version line; either stops the parse with
// kExitOk. The parser handles both itself: the program's options leave out
// -h, --help and --version. Returns -1 with the operands in their order, or
// an exit status.
int parse_command_line(int argc, char** argv, const char* help, const char* shortOptions,
                       std::span<const option> longOptions, const OptionHandler& onOption,
                       std::vector<const char*>* operands);

// The usage error for --bpc given with --no-bpc, or with an absolute intent
// (which keeps the white and black points as they are); -1 when neither.
int check_bpc_options(bool bpc, bool noBpc, int intent);

// A profile read from a file by name. The profile owns its file object.
class ProfileFile {
public:
    ProfileFile() = default;
    ~ProfileFile();
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    // 0 on success; otherwise the reason is in error().
    int open(const char* name);
    const std::string& error() const { return error_; }

    icc* p = nullptr;

private:
    std::string error_;
};

// The rendering intent of a letter: the converter's p perceptual, r
// relative colorimetric, s saturation, a absolute colorimetric, P absolute
// perceptual, S absolute saturation, and d for the default intent. Each
// program names the letters it takes in allowed ("prsa", "prsaPS", ...);
// false for any other letter.
bool intent_from_letter(char c, const char* allowed, int* intent);

// Parses a whole decimal integer; false for anything else.
bool parse_int(const char* text, int* out);

// Splits a colour into numbers separated by blanks, tabs or commas. False
// when a piece is not a finite number.
bool parse_numbers(const std::string& text, std::vector<double>* out);

// Reads a whole file; false (with errno set) when it cannot be read.
bool read_whole_file(const char* name, std::vector<unsigned char>* out);
// Files are written through apps/common/output_file.h.

// The size of an open regular file in bytes; false for anything else (a
// pipe, a device) or when it cannot be told.
bool file_size(std::FILE* fp, uint64_t* size);
// The bytes from the stream's position to the end of a regular file.
bool file_bytes_left(std::FILE* fp, uint64_t* left);

// Whether two paths name one file: the same device and inode when both
// exist (through any symbolic or hard link), else the same path once made
// absolute and normal. A program refuses an output that is one of its inputs
// before it writes anything.
bool same_file(const char* a, const char* b);

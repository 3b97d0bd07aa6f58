// Helpers for the converter's tests: temporary files and captured output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// A file with the given contents, removed again by the destructor.
struct TempFile {
    explicit TempFile(const std::string& contents = "", const std::string& suffix = "");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path;
};

// A temporary stream that collects what the converter prints.
struct CapturedOutput {
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string text();
    FILE* fp;
};

std::string read_text(const std::string& path);
bool file_exists(const std::string& path);

// A raster file: its header text, then the pixel bytes.
std::string raster(const std::string& kind, unsigned int w, unsigned int h, const std::vector<unsigned char>& pixels);

// The profiles a converter test runs on, by role: two RGB profiles, a CMYK
// one, a gray one (refused by the converter) and a version 4 one (refused
// too; empty when there is none).
struct ConvProfiles {
    const char* name;
    std::string rgb, rgb2, cmyk, gray, v4;
};

// The library-made profiles of tests/data (with the bundled gray sample)
// always, then the distribution's corpus when it is installed, so that no
// converter test is skipped on a machine without it.
std::vector<ConvProfiles> conv_profile_sets();

// Whether a profile file's colour space is CMYK.
bool is_cmyk_profile(const std::string& path);

// Runs the converter in this process with the six arguments; returns what it printed.
std::string run_iccconv(const std::vector<std::string>& args);

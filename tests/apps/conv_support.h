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

// Runs the converter in this process with the six arguments; returns what it printed.
std::string run_iccconv(const std::vector<std::string>& args);

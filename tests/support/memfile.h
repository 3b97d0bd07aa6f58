// Helpers for tests that read and write profiles in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "tests/support/bytes.h"

// Read a whole file into a byte vector (empty when it cannot be read).
std::vector<uint8_t> read_file_bytes(const std::string& path);

// A profile read from bytes held by this object; the profile, its file and
// the bytes live as long as the object. status is the result of read.
struct ProfileFromBytes {
    // allowV4 is set on the profile before the read.
    explicit ProfileFromBytes(std::vector<uint8_t> bytes, icmAlloc* al = nullptr, bool allowV4 = false);
    explicit ProfileFromBytes(const Bytes& bytes, icmAlloc* al = nullptr, bool allowV4 = false)
        : ProfileFromBytes(bytes.vec(), al, allowV4) {}
    ~ProfileFromBytes();
    ProfileFromBytes(const ProfileFromBytes&) = delete;
    ProfileFromBytes& operator=(const ProfileFromBytes&) = delete;

    std::vector<uint8_t> data;
    icc* p = nullptr;
    icmFile* f = nullptr;
    int status = -1;
};

// A memory file that collects what is written or printed to it.
struct MemSink {
    explicit MemSink(unsigned int capacity = 1u << 22);
    ~MemSink();
    MemSink(const MemSink&) = delete;
    MemSink& operator=(const MemSink&) = delete;
    std::vector<uint8_t> buf;
    icmFile* f = nullptr;
};

// A file object that captures printf output into a string (for dumps).
class StringFile : public icmFile {
public:
    unsigned int get_size() override { return static_cast<unsigned int>(text.size()); }
    int seek(unsigned int) override { return 1; }
    size_t read(void*, size_t, size_t) override { return 0; }
    size_t write(const void* b, size_t s, size_t c) override {
        text.append(static_cast<const char*>(b), s * c);
        return c;
    }
    int vprintf(const char* format, va_list args) override;
    int flush() override { return 0; }
    int del() override { return 0; }
    std::string text;
};

// The real-world profile corpus, when installed.
std::string corpus_dir();                           // "/usr/share/color/icc"
std::vector<std::string> corpus_profiles();         // every .icc/.icm below it, sorted
bool corpus_available();

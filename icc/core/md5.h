// The MD5 message digest and a file object that digests what is written to
// it, used to compute and check the profile ID.
#pragma once

#include "icc/core/alloc.h"
#include "icc/core/file.h"

class icmMD5 {
public:
    // Initial chaining values; byte count and finished flag cleared.
    void reset();
    // Feed bytes; ignored once the digest has been finalised.
    void add_bytes(const unsigned char* bytes, unsigned int count);
    // Finalise on the first call and write the 16-byte digest.
    void get_digest(unsigned char* out);
    void del();

    icmAlloc* allocator = nullptr;
    bool finished = false;
    unsigned int sum[4] = {};
    unsigned int byteCount = 0;  // the digest covers at most 4294967295 bytes
    unsigned char block[64] = {};

private:
    void transform(const unsigned char* chunk);
};

icmMD5* new_icmMD5(icmAlloc* al);

// A strictly sequential write-only file whose bytes all go to a digest. A
// seek to any position other than the current one is remembered as error 1,
// a printf as error 2; both are read back with get_error.
class icmFileMD5 : public icmFile {
public:
    unsigned int get_size() override { return size; }
    int seek(unsigned int offset) override;
    size_t read(void* buffer, size_t size, size_t count) override;
    size_t write(const void* buffer, size_t size, size_t count) override;
    int vprintf(const char* format, va_list args) override;
    int flush() override { return 0; }
    // Frees the object, not the digest.
    int del() override;
    int get_error() { return errorCode; }

    unsigned int size = 0;
    icmAlloc* allocator = nullptr;
    icmMD5* digest = nullptr;  // not owned
    unsigned int position = 0;
    int errorCode = 0;
};

icmFileMD5* new_icmFileMD5(icmMD5* digest, icmAlloc* al);

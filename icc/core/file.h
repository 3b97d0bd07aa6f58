// File interface of the library: a stream file and a memory file.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "icc/core/alloc.h"

// Every byte the library reads or writes goes through an icmFile.
class icmFile {
public:
    virtual unsigned int get_size() = 0;
    // Absolute positioning only; 0 on success.
    virtual int seek(unsigned int offset) = 0;
    // Whole elements moved.
    virtual size_t read(void* buffer, size_t size, size_t count) = 0;
    virtual size_t write(const void* buffer, size_t size, size_t count) = 0;
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual int vprintf(const char* format, va_list args) = 0;
    virtual int flush() = 0;
    // Releases the object; 0, or 2 when closing the underlying stream failed.
    virtual int del() = 0;

protected:
    virtual ~icmFile() = default;
};

// A file object over a buffered standard stream.
class icmFileStd : public icmFile {
public:
    unsigned int get_size() override;
    int seek(unsigned int offset) override;
    size_t read(void* buffer, size_t size, size_t count) override;
    size_t write(const void* buffer, size_t size, size_t count) override;
    int vprintf(const char* format, va_list args) override;
    int flush() override;
    int del() override;

    unsigned int size = 0;         // size of the file when the object was made
    icmAlloc* allocator = nullptr;
    bool ownsAllocator = false;
    FILE* stream = nullptr;
    bool ownsStream = false;
};

icmFile* new_icmFileStd_stream(FILE* stream, icmAlloc* al = nullptr);
icmFile* new_icmFileStd_open(const char* name, const char* mode, icmAlloc* al = nullptr);

// A file object over a block of memory.
class icmFileMem : public icmFile {
public:
    unsigned int get_size() override;
    int seek(unsigned int offset) override;
    size_t read(void* buffer, size_t size, size_t count) override;
    size_t write(const void* buffer, size_t size, size_t count) override;
    int vprintf(const char* format, va_list args) override;
    int flush() override;
    int del() override;

    unsigned int size = 0;
    icmAlloc* allocator = nullptr;
    bool ownsAllocator = false;
    bool ownsBuffer = false;
    unsigned char* start = nullptr;
    unsigned char* current = nullptr;
    unsigned char* end = nullptr;
};

icmFile* new_icmFileMem_with_allocator(void* block, unsigned int length, icmAlloc* al);
icmFile* new_icmFileMem_owning_block(void* block, unsigned int length, icmAlloc* al);
icmFile* new_icmFileMem(void* block, unsigned int length);

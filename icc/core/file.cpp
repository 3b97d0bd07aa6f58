/*
 * Moves the library's bytes to and from either a standard stream or a block of memory behind one
 * interface. The factory functions build the object through an allocator and set flags that say
 * whether it also owns its stream, block or allocator. Reads and writes work from the current
 * position, which seek sets. del() follows those flags and releases an owned allocator last,
 * because the object itself lives in its memory.
 */
#include "icc/core/file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "icc/core/size.h"

int icmFile::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

// ---- icmFileStd ----

unsigned int icmFileStd::get_size() { return size; }

int icmFileStd::seek(unsigned int offset) { return std::fseek(stream, static_cast<long>(offset), SEEK_SET); }

size_t icmFileStd::read(void* buffer, size_t sz, size_t count) { return std::fread(buffer, sz, count, stream); }

size_t icmFileStd::write(const void* buffer, size_t sz, size_t count) {
    return std::fwrite(buffer, sz, count, stream);
}

int icmFileStd::vprintf(const char* format, va_list args) { return std::vfprintf(stream, format, args); }

int icmFileStd::flush() { return std::fflush(stream); }

int icmFileStd::del() {
    int rv = 0;
    // A failed close is remembered as 2, and the rest of the release still runs.
    if (ownsStream && std::fclose(stream) != 0) rv = 2;
    // Copied out because the members are gone once icm_destroy returns.
    icmAlloc* al = allocator;
    bool ownAl = ownsAllocator;
    icm_destroy(al, this);
    if (ownAl) al->del();
    return rv;
}

static icmFileStd* make_file_std(FILE* stream, icmAlloc* al) {
    bool ownAl = false;
    if (al == nullptr) {
        al = new_icmAllocStd();
        if (al == nullptr) return nullptr;
        ownAl = true;
    }
    icmFileStd* f = icm_new<icmFileStd>(al);
    if (f == nullptr) {
        if (ownAl) al->del();
        return nullptr;
    }
    f->allocator = al;
    f->ownsAllocator = ownAl;
    f->stream = stream;
    struct stat st;
    // An unknown or too large size leaves get_size() at 0. The value is taken once and does not
    // follow later writes.
    if (fstat(fileno(stream), &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < ICM_SIZE_OVERFLOW)
        f->size = static_cast<unsigned int>(st.st_size);
    return f;
}

// The stream stays the caller's: del() leaves it open.
icmFile* new_icmFileStd_stream(FILE* stream, icmAlloc* al) { return make_file_std(stream, al); }

icmFile* new_icmFileStd_open(const char* name, const char* mode, icmAlloc* al) {
    FILE* stream = std::fopen(name, mode);
    if (stream == nullptr) return nullptr;
    icmFileStd* f = make_file_std(stream, al);
    if (f == nullptr) {
        // The stream was opened here and no object owns it yet, so it is closed before failing.
        std::fclose(stream);
        return nullptr;
    }
    f->ownsStream = true;
    return f;
}

// ---- icmFileMem ----

unsigned int icmFileMem::get_size() { return size; }

int icmFileMem::seek(unsigned int offset) {
    // Positions are compared as addresses; a seek to the end itself fails.
    uintptr_t base = reinterpret_cast<uintptr_t>(start);
    uintptr_t pos = base + offset;
    // The first test catches an address that wrapped round. In a 128-byte block offset 127 is
    // accepted and 128 returns 1, leaving the position unchanged.
    if (pos < base || pos >= reinterpret_cast<uintptr_t>(end)) return 1;
    current = start + offset;
    return 0;
}

size_t icmFileMem::read(void* buffer, size_t sz, size_t count) {
    size_t left = static_cast<size_t>(end - current);
    // Cut to the whole elements that fit: with 10 bytes left, size 4 and count 3 give 2 elements
    // and 8 bytes. A zero size moves nothing and does not reach the division.
    if (sz == 0 || count > left / sz) count = sz == 0 ? 0 : left / sz;
    size_t n = sz * count;
    if (n > 0) std::memcpy(buffer, current, n);
    current += n;
    return count;
}

size_t icmFileMem::write(const void* buffer, size_t sz, size_t count) {
    size_t left = static_cast<size_t>(end - current);
    // The block does not grow, so a returned count below the requested one is how a caller learns
    // that it is full.
    if (sz == 0 || count > left / sz) count = sz == 0 ? 0 : left / sz;
    size_t n = sz * count;
    if (n > 0) std::memcpy(current, buffer, n);
    current += n;
    return count;
}

// The text goes to the current position, bounded by the space left; the
// position stays where it was.
int icmFileMem::vprintf(const char* format, va_list args) {
    size_t left = static_cast<size_t>(end - current);
    // vsnprintf returns the length of the full text, so a result of left or more means the text
    // was cut.
    return std::vsnprintf(reinterpret_cast<char*>(current), left, format, args);
}

int icmFileMem::flush() { return 0; }

int icmFileMem::del() {
    icmAlloc* al = allocator;
    bool ownAl = ownsAllocator;
    // The block goes back through this object's allocator, so an owned block must have come from
    // the same one.
    if (ownsBuffer && start != nullptr) al->free(start);
    icm_destroy(al, this);
    if (ownAl) al->del();
    return 0;
}

static icmFileMem* make_file_mem(void* block, unsigned int length, icmAlloc* al) {
    icmFileMem* f = icm_new<icmFileMem>(al);
    if (f == nullptr) return nullptr;
    f->allocator = al;
    f->size = length;
    f->start = static_cast<unsigned char*>(block);
    f->current = f->start;
    f->end = f->start + length;
    return f;
}

icmFile* new_icmFileMem_with_allocator(void* block, unsigned int length, icmAlloc* al) {
    return make_file_mem(block, length, al);
}

icmFile* new_icmFileMem_owning_block(void* block, unsigned int length, icmAlloc* al) {
    icmFileMem* f = make_file_mem(block, length, al);
    // Set only on success: after nullptr the caller still has to free the block.
    if (f != nullptr) f->ownsBuffer = true;
    return f;
}

icmFile* new_icmFileMem(void* block, unsigned int length) {
    icmAlloc* al = new_icmAllocStd();
    if (al == nullptr) return nullptr;
    icmFileMem* f = make_file_mem(block, length, al);
    if (f == nullptr) {
        al->del();
        return nullptr;
    }
    f->ownsAllocator = true;
    return f;
}

/*
 * Creates an empty profile, gives it a file object and lets it parse itself; the file is either
 * opened by name or wrapped around a private copy of the caller's bytes. Both routes meet in
 * read_from, where the profile takes over the file, so deleting the profile is the only cleanup
 * after that point. Failures go through failed, which reports and returns nullptr.
 */
#include "icc/core/read.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

icc* failed(icmReadError* err, int status, const char* text, icc* p) {
    if (err != nullptr) {
        err->status = status;
        std::snprintf(err->text, sizeof err->text, "%s", text);
    }
    // Deleted last, because text may point into the profile's own errorText.
    if (p != nullptr) p->del();
    return nullptr;
}

// Reads p from f, which it takes; the profile is released on failure.
icc* read_from(icc* p, icmFile* f, int flags, icmReadError* err) {
    p->allowV4 = (flags & icmReadAllowV4) != 0;
    int rv = p->read_with_ownership(f, 0, 1);
    if (rv != 0) return failed(err, rv, p->errorText, p);
    if (err != nullptr) *err = icmReadError{};
    return p;
}

}  // namespace

icc* icmRead_profile_file(const char* name, int flags, icmReadError* err) {
    icc* p = new_icc();
    if (p == nullptr) return failed(err, 2, "icmRead_profile_file: malloc() failed", nullptr);
    // Cleared so that a stale error is not reported; ENOENT stands in when opening sets none.
    errno = 0;
    icmFile* f = new_icmFileStd_open(name, "r");
    if (f == nullptr) return failed(err, 1, std::strerror(errno != 0 ? errno : ENOENT), p);
    return read_from(p, f, flags, err);
}

icc* icmRead_profile_mem(const void* data, size_t size, int flags, icmReadError* err) {
    if (data == nullptr || size == 0) return failed(err, 1, "icmRead_profile_mem: no bytes to read", nullptr);
    // Guards the narrowing casts to unsigned int below.
    if (size > 0xffffffffu) return failed(err, 1, "icmRead_profile_mem: too large to be a profile", nullptr);
    icc* p = new_icc();
    // The file keeps its own allocator and copy, independent of the profile's.
    icmAlloc* al = p != nullptr ? new_icmAllocStd() : nullptr;
    void* block = al != nullptr ? al->malloc(static_cast<unsigned int>(size)) : nullptr;
    icmFile* f = block != nullptr ? new_icmFileMem_owning_block(block, static_cast<unsigned int>(size), al) : nullptr;
    if (f == nullptr) {
        // Without a file object, nothing else owns the block or its allocator.
        if (block != nullptr) al->free(block);
        if (al != nullptr) al->del();
        return failed(err, 2, "icmRead_profile_mem: malloc() failed", p);
    }
    static_cast<icmFileMem*>(f)->ownsAllocator = true;
    std::memcpy(block, data, size);
    return read_from(p, f, flags, err);
}

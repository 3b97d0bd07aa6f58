// Reading a whole profile in one call: from a file by name or from bytes in
// memory, version 4 on request. The profile owns the file object it was read
// from and releases it with itself.
#pragma once

#include <cstddef>

#include "icc/core/icc.h"

// Flags of the readers.
inline constexpr int icmReadAllowV4 = 1;  // accept a version 4 profile (allowV4)

// Why a read failed: the status (1 the file cannot be opened or the profile
// cannot be read, 2 memory failed) and the reason, bounded and terminated.
struct icmReadError {
    int status = 0;
    char text[512] = {};
};

// Reads the profile in the file name. Returns the profile, or nullptr with
// err (when not nullptr) set: the system's reason when the file cannot be
// opened, the profile's errorText when it cannot be read.
icc* icmRead_profile_file(const char* name, int flags, icmReadError* err);

// Reads a profile from size bytes at data, which are copied: the caller's
// buffer need not outlive the profile.
icc* icmRead_profile_mem(const void* data, size_t size, int flags, icmReadError* err);

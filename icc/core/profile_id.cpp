// The stored profile ID of any version, checked by the profile's own ID check.
#include "icc/core/profile_id.h"

#include <cstring>

int icmProfile_check_stored_id(icc* p, unsigned char* idOut, unsigned char* storedOut) {
    if (p == nullptr) return 3;
    if (p->header == nullptr) return p->fail(3, "icmProfile_check_stored_id: No header defined");
    unsigned char buf[128];
    if (p->file == nullptr || p->file->seek(p->fileOffset) != 0 || p->file->read(buf, 1, 128) != 128)
        return p->fail(3, "icmProfile_check_stored_id: fseek() or fread() failed");
    if (storedOut != nullptr) std::memcpy(storedOut, buf + 84, 16);
    // check_id compares against the header's ID: it is the stored one for
    // the time of the check.
    unsigned char kept[16];
    std::memcpy(kept, p->header->id, 16);
    std::memcpy(p->header->id, buf + 84, 16);
    const int rv = p->check_id(idOut);
    std::memcpy(p->header->id, kept, 16);
    return rv;
}

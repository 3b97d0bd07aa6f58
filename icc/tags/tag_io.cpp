// The read and write steps every tag type shares: the whole tag's bytes in
// one buffer, the type signature and reserved bytes, the single file write.
#include "icc/tags/tag.h"

// Carries tag bytes between the file and a temporary buffer for the tag types. A read gets the
// bytes first and then has their signature checked; a write begins the buffer, lets the tag type
// fill it from byte 8, and ends with one file write. Failures are recorded in the owner and
// returned as a status, which the caller must test before using the buffer.
int icm_tag_read_bytes(icc* owner, const char* name, unsigned int len, unsigned int offset, unsigned int minLen,
                       icmBuffer& buf) {
    if (len < minLen) return owner->fail(1, "%s_read: Tag too small to be legal", name);
    // The file must hold the whole tag before its size drives an allocation.
    if (!icm_file_holds(owner->file, offset, len)) return owner->fail(1, "%s_read: fseek() or fread() failed", name);
    if (!buf.allocate(len)) return owner->fail(2, "%s_read: malloc() failed", name);
    icmFile* fp = owner->file;
    // The seek is needed again because icm_file_holds() left the file position after the tag's
    // last byte.
    if (fp->seek(offset) != 0 || fp->read(buf.get(), 1, len) != len)
        return owner->fail(1, "%s_read: fseek() or fread() failed", name);
    return 0;
}

int icm_tag_check_type(icc* owner, const char* name, const unsigned char* bp, unsigned int typeSig) {
    // Reads four bytes without a length test, so the caller must have made sure that the tag has
    // them.
    if (static_cast<unsigned int>(read_SInt32Number(bp)) != typeSig)
        return owner->fail(1, "%s_read: Wrong tag type for %s", name, name);
    return 0;
}

int icm_tag_write_begin(icc* owner, const char* name, unsigned int len, unsigned int typeSig, icmBuffer& buf) {
    // Tested here as well because some writes, such as icmSignature's, come without calling
    // icm_tag_write_check().
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "%s_write get_size overflow", name);
    if (!buf.allocate(len)) return owner->fail(2, "%s_write malloc() failed", name);
    unsigned char* bp = buf.get();
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "%s_write: write_SInt32Number() failed", name);
    write_SInt32Number(0, bp + 4);
    return 0;
}

int icm_tag_write_check(icc* owner, const char* name, unsigned int len, bool held, const char* what) {
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "%s_write get_size overflow", name);
    if (!held) return owner->fail(1, "%s_write: %s", name, what);
    return 0;
}

int icm_tag_write_end(icc* owner, const char* name, unsigned int offset, const icmBuffer& buf, unsigned int len) {
    icmFile* fp = owner->file;
    // A partial write counts as a failure, though some bytes may already have reached the file.
    if (fp->seek(offset) != 0 || fp->write(buf.get(), 1, len) != len)
        return owner->fail(2, "%s_write fseek() or fwrite() failed", name);
    return 0;
}

// Signature tags: one 4-byte signature.
#include "icc/tags/signature.h"

#include "icc/encoding/names.h"

icmTagObject* new_icmSignature(icc* owner) { return icm_new_tag<icmSignature>(owner); }

unsigned int icmSignature::get_size() { return 12; }

int icmSignature::read(unsigned int len, unsigned int offset) {
    if (len < 12) return owner->fail(1, "icmSignature_read: Tag too small to be legal");
    // The file must hold the whole tag before its size drives an allocation.
    if (!icm_file_holds(owner->file, offset, len))
        return owner->fail(1, "icmSignature_read: fseek() or fread() failed");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmSignature_read: malloc() failed");
    icmFile* fp = owner->file;
    if (fp->seek(offset) != 0 || fp->read(buf.get(), 1, len) != len)
        return owner->fail(1, "icmSignature_read: fseek() or fread() failed");
    const unsigned char* bp = buf.get();
    if (static_cast<unsigned int>(read_SInt32Number(bp)) != typeSig)
        return owner->fail(1, "icmSignaturSignatureng tag type for icmSignature");
    signature = static_cast<unsigned int>(read_SInt32Number(bp + 8));
    return 0;
}

int icmSignature::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmSignature_write get_size overflow");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmSignature_write malloc() failed");
    unsigned char* bp = buf.get();
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "icmSignature_write: write_SInt32Number() failed");
    write_SInt32Number(0, bp + 4);
    if (int rv = write_SInt32Number(static_cast<int>(signature), bp + 8); rv != 0)
        return owner->fail(rv, "icmSignaturea_write: write_SInt32Number() failed");
    icmFile* fp = owner->file;
    if (fp->seek(offset) != 0 || fp->write(bp, 1, len) != len)
        return owner->fail(2, "icmSignature_write fseek() or fwrite() failed");
    return 0;
}

void icmSignature::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Signature\n");
    op->printf("  Technology = %s\n", technology_name(signature));
}

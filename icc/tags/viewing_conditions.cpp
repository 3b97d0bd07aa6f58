// Viewing conditions: absolute illuminant and surround XYZ, illuminant type.
#include "icc/tags/viewing_conditions.h"

#include "icc/encoding/names.h"

icmTagObject* new_icmViewingConditions(icc* owner) { return icm_new_tag<icmViewingConditions>(owner); }

unsigned int icmViewingConditions::get_size() { return 36; }

int icmViewingConditions::read(unsigned int len, unsigned int offset) {
    if (len < 36) return owner->fail(1, "icmViewingConditions_read: Tag too small to be legal");
    // The file must hold the whole tag before its size drives an allocation.
    if (!icm_file_holds(owner->file, offset, len))
        return owner->fail(1, "icmViewingConditions_read: fseek() or fread() failed");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmViewingConditions_read: malloc() failed");
    icmFile* fp = owner->file;
    if (fp->seek(offset) != 0 || fp->read(buf.get(), 1, len) != len)
        return owner->fail(1, "icmViewingConditions_read: fseek() or fread() failed");
    const unsigned char* bp = buf.get();
    if (static_cast<unsigned int>(read_SInt32Number(bp)) != typeSig)
        return owner->fail(1, "icmViewingConditions_read: Wrong tag type for icmViewingConditions");
    read_XYZNumber(illuminantXYZ, bp + 8);
    read_XYZNumber(surroundXYZ, bp + 20);
    illuminantType = static_cast<unsigned int>(read_SInt32Number(bp + 32));
    return 0;
}

int icmViewingConditions::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmViewingConditions_write get_size overflow");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmViewingConditions_write malloc() failed");
    unsigned char* bp = buf.get();
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "icmViewingConditions_write: write_SInt32Number() failed");
    write_SInt32Number(0, bp + 4);
    if (int rv = write_XYZNumber(illuminantXYZ, bp + 8); rv != 0)
        return owner->fail(rv, "icmViewingConditions: write_XYZNumber error");
    if (int rv = write_XYZNumber(surroundXYZ, bp + 20); rv != 0)
        return owner->fail(rv, "icmViewingConditions: write_XYZNumber error");
    if (int rv = write_SInt32Number(static_cast<int>(illuminantType), bp + 32); rv != 0)
        return owner->fail(rv, "icmViewingConditionsa_write: write_SInt32Number() failed");
    icmFile* fp = owner->file;
    if (fp->seek(offset) != 0 || fp->write(bp, 1, len) != len)
        return owner->fail(2, "icmViewingConditions_write fseek() or fwrite() failed");
    return 0;
}

void icmViewingConditions::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Viewing Conditions:\n");
    op->printf("  XYZ value of illuminant in cd/m^2 = %s\n", xyz_to_text(illuminantXYZ));
    op->printf("  XYZ value of surround in cd/m^2   = %s\n", xyz_to_text(surroundXYZ));
    op->printf("  Illuminant type = %s\n", illuminant_name(illuminantType));
}

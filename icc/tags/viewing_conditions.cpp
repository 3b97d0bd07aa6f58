// Viewing conditions: absolute illuminant and surround XYZ, illuminant type.
#include "icc/tags/viewing_conditions.h"

#include "icc/encoding/names.h"

// Moves two XYZ triples and an illuminant code between a fixed 36-byte layout and plain members.
// No arrays are involved, so there is no allocation step to keep in line with counts, and read()
// and write() mirror each other field by field at the same offsets.
icmTagObject* new_icmViewingConditions(icc* owner) { return icm_new_tag<icmViewingConditions>(owner); }

// Eight header bytes, two XYZ triples of 12 bytes each and a 4-byte illuminant type.
unsigned int icmViewingConditions::get_size() { return 36; }

int icmViewingConditions::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmViewingConditions", len, offset, 36, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, "icmViewingConditions", bp, typeSig); rv != 0) return rv;
    read_XYZNumber(illuminantXYZ, bp + 8);
    read_XYZNumber(surroundXYZ, bp + 20);
    // Read as signed and cast to unsigned; write() casts back, so a code with its top bit set
    // survives the round trip.
    illuminantType = static_cast<unsigned int>(read_SInt32Number(bp + 32));
    return 0;
}

int icmViewingConditions::write(unsigned int offset) {
    unsigned int len = get_size();
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmViewingConditions", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // The fields are encoded into the buffer first, and a value that cannot be encoded returns
    // before icm_tag_write_end, the one call here that is given the offset.
    if (int rv = write_XYZNumber(illuminantXYZ, bp + 8); rv != 0)
        return owner->fail(rv, "icmViewingConditions: write_XYZNumber error");
    if (int rv = write_XYZNumber(surroundXYZ, bp + 20); rv != 0)
        return owner->fail(rv, "icmViewingConditions: write_XYZNumber error");
    if (int rv = write_SInt32Number(static_cast<int>(illuminantType), bp + 32); rv != 0)
        return owner->fail(rv, "icmViewingConditionsa_write: write_SInt32Number() failed");
    return icm_tag_write_end(owner, "icmViewingConditions", offset, buf, len);
}

void icmViewingConditions::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Viewing Conditions:\n");
    op->printf("  XYZ value of illuminant in cd/m^2 = %s\n", xyz_to_text(illuminantXYZ));
    op->printf("  XYZ value of surround in cd/m^2   = %s\n", xyz_to_text(surroundXYZ));
    // The stored code is turned into a name for printing; the member itself keeps the number.
    op->printf("  Illuminant type = %s\n", illuminant_name(illuminantType));
}

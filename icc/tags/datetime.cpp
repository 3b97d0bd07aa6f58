// The date-time type.
#include "icc/tags/datetime.h"

// Moves a single date and time between the tag's bytes and the inherited date-time members,
// starting from the current time. The date-time helpers work on the object itself, so there is no
// separate storage to size or release.
icmDateTimeNumber::icmDateTimeNumber(icc* owner_) : icmTagObject(owner_, icm_sig("dtim")), icmDateTime{} {
    datetime_set_now(this);
}

icmTagObject* new_icmDateTimeNumber(icc* owner) { return icm_new_tag<icmDateTimeNumber>(owner); }

// Fixed length: 8 bytes of type head and 12 for the date and time, which is why the value starts
// at bp + 8.
unsigned int icmDateTimeNumber::get_size() { return 20; }

int icmDateTimeNumber::allocate() { return 0; }

int icmDateTimeNumber::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmDateTimeNumber", len, offset, 20, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, "icmDateTimeNumber", bp, typeSig); rv != 0) return rv;
    read_DateTimeNumber(this, bp + 8);  // repairs an invalid value, never fails
    return 0;
}

int icmDateTimeNumber::write(unsigned int offset) {
    unsigned int len = get_size();
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmDateTimeNumber", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // Unlike reading, writing can fail on the value; the tag is then abandoned before
    // icm_tag_write_end.
    if (int rv = write_DateTimeNumber(this, bp + 8); rv != 0)
        return owner->fail(rv, "icmDateTimeNumber_write: write_DateTimeNumber() failed");
    return icm_tag_write_end(owner, "icmDateTimeNumber", offset, buf, len);
}

void icmDateTimeNumber::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("DateTimeNumber:\n");
    op->printf("  Date = %s\n", datetime_to_text(this));
}

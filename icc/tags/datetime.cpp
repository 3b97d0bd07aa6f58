// The date-time type.
#include "icc/tags/datetime.h"

icmDateTimeNumber::icmDateTimeNumber(icc* owner_) : icmTagObject(owner_, icm_sig("dtim")), icmDateTime{} {
    datetime_set_now(this);
}

icmTagObject* new_icmDateTimeNumber(icc* owner) { return icm_new_tag<icmDateTimeNumber>(owner); }

unsigned int icmDateTimeNumber::get_size() { return 20; }

int icmDateTimeNumber::allocate() { return 0; }

int icmDateTimeNumber::read(unsigned int len, unsigned int offset) {
    if (len < 20) return owner->fail(1, "icmDateTimeNumber_read: Tag too small to be legal");
    // The file must hold the whole tag before its size drives an allocation.
    if (!icm_file_holds(owner->file, offset, len))
        return owner->fail(1, "icmDateTimeNumber_read: fseek() or fread() failed");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmDateTimeNumber_read: malloc() failed");
    icmFile* fp = owner->file;
    if (fp->seek(offset) != 0 || fp->read(buf.get(), 1, len) != len)
        return owner->fail(1, "icmDateTimeNumber_read: fseek() or fread() failed");
    const unsigned char* bp = buf.get();
    if (static_cast<unsigned int>(read_SInt32Number(bp)) != typeSig)
        return owner->fail(1, "icmDateTimeNumber_read: Wrong tag type for icmDateTimeNumber");
    read_DateTimeNumber(this, bp + 8);  // repairs an invalid value, never fails
    return 0;
}

int icmDateTimeNumber::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmDateTimeNumber_write get_size overflow");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmDateTimeNumber_write malloc() failed");
    unsigned char* bp = buf.get();
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "icmDateTimeNumber_write: write_SInt32Number() failed");
    write_SInt32Number(0, bp + 4);
    if (int rv = write_DateTimeNumber(this, bp + 8); rv != 0)
        return owner->fail(rv, "icmDateTimeNumber_write: write_DateTimeNumber() failed");
    icmFile* fp = owner->file;
    if (fp->seek(offset) != 0 || fp->write(bp, 1, len) != len)
        return owner->fail(2, "icmDateTimeNumber_write fseek() or fwrite() failed");
    return 0;
}

void icmDateTimeNumber::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("DateTimeNumber:\n");
    op->printf("  Date = %s\n", datetime_to_text(this));
}

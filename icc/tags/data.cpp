// The data type.
#include "icc/tags/data.h"

#include <cstring>

#include "icc/tags/text_rows.h"

// Carries a block of bytes between the tag and an array, marked as ASCII text or binary by flag.
// read takes the size from the tag length, checks the kind and the text's terminator, then
// allocates and copies. A caller building a tag sets flag and size, calls allocate and fills data
// before write. A new object has an undefined flag, which dump accepts but write refuses.
icmData::icmData(icc* owner_) : icmTagObject(owner_, icm_sig("data")) {}

icmData::~icmData() { icm_free_array(owner, data); }

icmTagObject* new_icmData(icc* owner) { return icm_new_tag<icmData>(owner); }

unsigned int icmData::get_size() { return size_add(12, size_mul(size, 1)); }

int icmData::allocate() {
    return icm_resize_array(owner, data, allocatedCount, size, "icmData_alloc: size overflow",
                            "icmData_alloc: malloc() of icmData data failed");
}

int icmData::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmData", len, offset, 12, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    // The body has no count of its own: whatever follows the 12-byte head is data, so a 20-byte
    // tag holds 8 bytes.
    size = len - 12;
    if (int rv = icm_tag_check_type(owner, "icmData", bp, typeSig); rv != 0) return rv;
    unsigned int f = read_UInt32Number(bp + 8);
    if (f == 0)
        flag = icmDataFlagASCII;
    else if (f == 1 || f == 0x01000000)  // the latter: a flag stored in the wrong byte order
        flag = icmDataFlagBinary;
    else
        return owner->fail(1, "icmData_read: Unknown flag value 0x%x", f);
    // An empty body is accepted for either kind, without a terminator check or an allocation.
    if (size == 0) return 0;
    // Checked in the file buffer, so unterminated text is refused before the array is resized or
    // overwritten.
    if (flag == icmDataFlagASCII && is_unterminated_string(bp + 12, size))
        return owner->fail(1, "icmData_read: ACSII is not null terminated");
    if (int rv = allocate(); rv != 0) return rv;
    std::memcpy(data, bp + 12, size);
    return 0;
}

int icmData::write(unsigned int offset) {
    unsigned int len = get_size();
    // Without data the bytes are zeros; data must hold the whole size.
    if (int rv = icm_tag_write_check(owner, "icmData", len, data == nullptr || size <= allocatedCount,
                                     "data is not allocated for the current size");
        rv != 0)
        return rv;
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmData", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    if (flag == icmDataFlagASCII)
        write_UInt32Number(0, bp + 8);
    else if (flag == icmDataFlagBinary)
        write_UInt32Number(1, bp + 8);
    else
        return owner->fail(1, "icmData_write: Unknown Data Flag value");
    // Gives the body defined contents when there is no array to copy; for ASCII that reads as an
    // empty string.
    std::memset(bp + 12, 0, size);
    if (data != nullptr) {
        // Applies the same rule as read, so text that write accepts from data also passes when it
        // is read back.
        if (flag == icmDataFlagASCII && is_unterminated_string(data, size))
            return owner->fail(1, "icmData_write: ASCII is not null terminated");
        std::memcpy(bp + 12, data, size);
    }
    return icm_tag_write_end(owner, "icmData", offset, buf, len);
}

void icmData::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Data:\n");
    switch (flag) {
        case icmDataFlagASCII: op->printf("  ASCII data\n"); break;
        case icmDataFlagBinary: op->printf("  Binary data\n"); break;
        case icmDataFlagUndefined: op->printf("  Undefined data\n"); break;
        default: break;
    }
    op->printf("  No. elements = %lu\n", static_cast<unsigned long>(size));
    // Text is shown without its final NUL: a size of 6 prints 5 characters. A flag outside the
    // three known values shows no bytes.
    unsigned int shown = 0;
    if (flag == icmDataFlagASCII)
        shown = size > 0 ? size - 1 : 0;
    else if (flag == icmDataFlagBinary || flag == icmDataFlagUndefined)
        shown = size;
    if (data == nullptr) shown = 0;
    // size may have been changed since allocate ran, so the rows stop at what the array really
    // holds.
    if (shown > allocatedCount) shown = allocatedCount;
    // Text has one row format; other data is shown in hex, with characters added from verbosity 3.
    if (flag == icmDataFlagASCII)
        icm_dump_rows(op, icmRowItem::Char, data, shown, verb >= 2);
    else if (verb >= 3)
        icm_dump_hex_char_rows(op, data, shown);
    else
        icm_dump_rows(op, icmRowItem::Hex8, data, shown, verb >= 2);
}

// The Unknown type: the raw bytes of a tag whose type is not implemented.
#include "icc/tags/tag.h"
#include "icc/tags/text_rows.h"

// Carries a tag through unchanged when its type has no class of its own. The object itself is
// marked icmSigUnknownType, while storedTypeSig keeps the signature found in the data, and write()
// puts that one back. The bytes after the 8-byte header go into data; code that sets size itself
// must call allocate() and fill data before writing.
icmUnknown::icmUnknown(icc* owner_) : icmTagObject(owner_, icmSigUnknownType), storedTypeSig(icmSigUnknownType) {}

icmUnknown::~icmUnknown() { icm_free_array(owner, data); }

icmTagObject* new_icmUnknown(icc* owner) { return icm_new_tag<icmUnknown>(owner); }

unsigned int icmUnknown::get_size() { return size_add(8, size_mul(size, 1)); }

int icmUnknown::allocate() {
    return icm_resize_array(owner, data, allocatedCount, size, "icmUnknown_alloc: size overflow",
                            "icmUnknown_alloc: malloc() of icmUnknown data failed");
}

int icmUnknown::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmUnknown", len, offset, 8, buf); rv != 0) return rv;
    // The minimum of 8 asked for above keeps this subtraction from wrapping; a tag of exactly 8
    // bytes has an empty payload.
    size = len - 8;
    if (int rv = allocate(); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    // No type check is made here, since any signature is acceptable; it is just remembered.
    storedTypeSig = static_cast<unsigned int>(read_SInt32Number(bp));
    for (unsigned int i = 0; i < size; i++) data[i] = static_cast<unsigned char>(read_UInt8Number(bp + 8 + i));
    return 0;
}

int icmUnknown::write(unsigned int offset) {
    unsigned int len = get_size();
    if (int rv = icm_tag_write_check(owner, "icmUnknown", len, size <= allocatedCount,
                                     "data is not allocated for the current size");
        rv != 0)
        return rv;
    // The shared start repeats the size check, which has passed by now.
    icmBuffer buf(owner->allocator);
    // Passing typeSig here would replace the tag's real signature with the unknown marker.
    if (int rv = icm_tag_write_begin(owner, "icmUnknown", len, storedTypeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    for (unsigned int i = 0; i < size; i++)
        if (int rv = write_UInt8Number(data[i], bp + 8 + i); rv != 0)
            return owner->fail(rv, "icmUnknown_write: write_UInt8umber() failed");
    return icm_tag_write_end(owner, "icmUnknown", offset, buf, len);
}

void icmUnknown::dump(icmFile* op, int verb) {
    if (verb <= 1) return;
    op->printf("Unknown:\n");
    op->printf("  Payload size in bytes = %u\n", size);
    // Only the bytes actually held are shown.
    const unsigned int n = size <= allocatedCount ? size : allocatedCount;
    // The loop body runs once even for an empty payload and then prints a row without bytes. At
    // verb 2 it stops after the first row: 50 bytes give bytes 0 to 20 and then the dots, while a
    // higher verb goes on with 21 to 41 and 42 to 49.
    unsigned int i = 0;
    do {
        unsigned int end = i + 21 < n ? i + 21 : n;
        icm_dump_hex_char_row(op, data, i, end);
        i = end;
        if (verb == 2) {
            if (i < n) op->printf("    ...\n");
            break;
        }
    } while (i < n);
}

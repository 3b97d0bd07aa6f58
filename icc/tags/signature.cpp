// Signature tags: one 4-byte signature.
#include "icc/tags/signature.h"

#include "icc/encoding/names.h"

// Moves a single 32-bit value between memory and a fixed 12-byte tag: type signature, reserved
// word, then the value at byte 8. Reading and writing both work through a buffer with the shared
// tag steps, so a failed conversion leaves the file unwritten.
icmTagObject* new_icmSignature(icc* owner) { return icm_new_tag<icmSignature>(owner); }

unsigned int icmSignature::get_size() { return 12; }

int icmSignature::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // At least 12 bytes are needed for the value at offset 8; a longer tag is accepted and its
    // extra bytes are ignored.
    if (int rv = icm_tag_read_bytes(owner, "icmSignature", len, offset, 12, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (static_cast<unsigned int>(read_SInt32Number(bp)) != typeSig)
        return owner->fail(1, "icmSignaturSignatureng tag type for icmSignature");
    signature = static_cast<unsigned int>(read_SInt32Number(bp + 8));
    return 0;
}

int icmSignature::write(unsigned int offset) {
    unsigned int len = get_size();
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmSignature", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    if (int rv = write_SInt32Number(static_cast<int>(signature), bp + 8); rv != 0)
        return owner->fail(rv, "icmSignaturea_write: write_SInt32Number() failed");
    return icm_tag_write_end(owner, "icmSignature", offset, buf, len);
}

void icmSignature::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Signature\n");
    // The value is looked up as a technology name, whichever tag it came from.
    op->printf("  Technology = %s\n", technology_name(signature));
}

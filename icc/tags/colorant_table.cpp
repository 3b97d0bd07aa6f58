// Colorant table tags: 'clrt' entries of a 32-byte name and a PCS value.
#include "icc/tags/colorant_table.h"
#include "icc/tags/named_color.h"

#include <cstring>

namespace {

// The size on disk: 32 bytes of name plus three 2-byte coordinates. Entry i starts at byte 12 + 38
// * i, and sizeof(icmColorantTableVal) must not be used for this.
constexpr unsigned int kEntrySize = 38;

// The encoding of a colorant PCS value ('Lab ' resolves by the version
// flag), or 0 when the PCS is neither XYZ nor Lab.
unsigned int clrt_encoding(unsigned int pcs) {
    if (pcs == icSigXYZData || pcs == icSigLabData) return pcs;
    return 0;
}

int read_entry(icmColorantTableVal* e, icc* p, const unsigned char* bp, const unsigned char* end, unsigned int pcs) {
    // The position is tested before the subtraction, and the length before the name is looked at,
    // so nothing past the end is read.
    if (bp > end || end - bp < static_cast<long>(kEntrySize))
        return p->fail(1, "icmColorantTableVal_read: Data too short to read");
    // The terminator must lie within the 32 bytes, leaving at most 31 characters. After the copy
    // colorantName can be used as a C string.
    if (is_unterminated_string(bp, 32)) return p->fail(1, "icmColorantTableVal_read: Name string not terminated");
    std::memcpy(e->colorantName, bp, 32);
    unsigned int enc = clrt_encoding(pcs);
    if (enc == 0) return 1;  // no message of its own
    read_PCSNumber(p, enc, e->pcsCoords, bp + 32);
    return 0;
}

// Mirrors read_entry, but without a bounds test: the caller must provide 38 writable bytes at bp,
// which get_size accounts for.
int write_entry(const icmColorantTableVal* e, icc* p, unsigned char* bp, unsigned int pcs) {
    if (is_unterminated_string(reinterpret_cast<const unsigned char*>(e->colorantName), 32))
        return p->fail(1, "icmColorantTableVal_write: Name string is unterminated");
    std::memcpy(bp, e->colorantName, 32);
    unsigned int enc = clrt_encoding(pcs);
    if (enc == 0) return p->fail(1, "icmColorantTableVal_write: Unknown PCS");
    // The encoder's own code is dropped here and each failure is returned as 1.
    if (write_PCSNumber(p, enc, e->pcsCoords, bp + 32) != 0)
        return p->fail(1, "icmColorantTableVal_write: write of PCS coord failed");
    return 0;
}

}  // namespace

icmColorantTable::icmColorantTable(icc* owner_) : icmTagObject(owner_, icm_sig("clrt")) {}

icmColorantTable::~icmColorantTable() { icm_free_array(owner, colorants); }

icmTagObject* new_icmColorantTable(icc* owner) { return icm_new_tag<icmColorantTable>(owner); }

unsigned int icmColorantTable::table_pcs() const {
    // In a device link the header field describes the output side of the link, which may be a
    // device space such as CMYK, so it cannot select the coordinate encoding.
    if (owner->header->deviceClass == icSigLinkClass) return icSigLabData;
    return owner->header->pcs;
}

// The fixed 12 bytes are the 8-byte tag header and the 4-byte count. Four colorants give 12 + 4 *
// 38 = 164.
unsigned int icmColorantTable::get_size() { return size_add(12, size_mul(kEntrySize, colorantCount)); }

int icmColorantTable::allocate() {
    // An unchanged count leaves the entries as they are, including the owner pointers set earlier.
    if (colorantCount == allocatedCount) return 0;
    if (int rv = icm_resize_array(owner, colorants, allocatedCount, colorantCount, "icmColorantTable_alloc: count overflow",
                                  "icmColorantTable_alloc: malloc() of icmColorantTable data failed");
        rv != 0)
        return rv;
    // Runs over the whole array after a resize, so added entries have their owner too.
    for (unsigned int i = 0; i < colorantCount; i++) colorants[i].owner = owner;
    return 0;
}

int icmColorantTable::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // Four bytes are enough to read the type. The full minimum of 12 is tested after the type, so
    // a short tag of another type is reported as a wrong type.
    if (int rv = icm_tag_read_bytes(owner, "icmColorantTable", len, offset, 4, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    const unsigned char* end = bp + len;
    typeSig = static_cast<unsigned int>(read_SInt32Number(bp));
    if (typeSig != icm_sig("clrt")) return owner->fail(1, "icmColorantTable_read: Wrong tag type for icmColorantTable");
    if (len < 12) return owner->fail(1, "icmColorantTable_read: Tag too small to be legal");
    colorantCount = read_UInt32Number(bp + 8);
    // Dividing avoids an overflowing product. With len 88 there is room for (88 - 12) / 38 = 2
    // entries, so a count of 3 is refused before memory is requested.
    if (colorantCount > (len - 12) / kEntrySize) return owner->fail(1, "icmColorantTable_read count overflow");
    if (int rv = allocate(); rv != 0) return rv;
    // Depends on the header's device class and PCS, which must be in place before the table is
    // read or written.
    unsigned int pcs = table_pcs();
    const unsigned char* cp = bp + 12;
    for (unsigned int i = 0; i < colorantCount; i++, cp += kEntrySize)
        if (int rv = read_entry(&colorants[i], owner, cp, end, pcs); rv != 0) return rv;
    return 0;
}

int icmColorantTable::write(unsigned int offset) {
    unsigned int len = get_size();
    if (int rv = icm_tag_write_check(owner, "icmColorantTable", len, colorantCount <= allocatedCount,
                                     "colorants are not allocated for the current count");
        rv != 0)
        return rv;
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmColorantTable", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    if (int rv = write_UInt32Number(colorantCount, bp + 8); rv != 0)
        return owner->fail(rv, "icmColorantTable_write: write_UInt32Number() failed");
    unsigned int pcs = table_pcs();
    unsigned char* cp = bp + 12;
    for (unsigned int i = 0; i < colorantCount; i++, cp += kEntrySize)
        if (int rv = write_entry(&colorants[i], owner, cp, pcs); rv != 0) return rv;
    // Reached once all entries are encoded; an earlier failure returns without passing the buffer
    // on.
    return icm_tag_write_end(owner, "icmColorantTable", offset, buf, len);
}

void icmColorantTable::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("ColorantTable:\n");
    op->printf("  No. colorants  = %u\n", colorantCount);
    if (verb < 2) return;
    unsigned int pcs = table_pcs();
    // Only the colorants held are shown.
    const unsigned int n = icm_held(colorantCount, allocatedCount);
    for (unsigned int i = 0; i < n; i++) {
        const icmColorantTableVal& c = colorants[i];
        op->printf("    Colorant %lu:\n", static_cast<unsigned long>(i));
        // The temporary icmNameField lives until the end of the full expression, so its text
        // remains valid during the printf call.
        op->printf("      Name = '%s'\n", icmNameField(c.colorantName).text);
        // Uses the same PCS choice as read and write, so device link values are labelled Lab.
        if (pcs == icSigLabData)
            op->printf("      Lab = %f, %f, %f\n", c.pcsCoords[0], c.pcsCoords[1], c.pcsCoords[2]);
        else if (pcs == icSigXYZData)
            op->printf("      XYZ = %f, %f, %f\n", c.pcsCoords[0], c.pcsCoords[1], c.pcsCoords[2]);
        else
            op->printf("      Unexpected PCS\n");
    }
}

// The CRD information type.
#include "icc/tags/crd_info.h"

#include <cstring>

#include "icc/tags/text_rows.h"

namespace {

// Bytes left before end, or 0 once bp has reached or passed it. Without the comparison a negative
// difference would turn into a huge unsigned length and pass the size checks.
unsigned int remaining(const unsigned char* bp, const unsigned char* end) {
    return bp < end ? static_cast<unsigned int>(end - bp) : 0;
}

// The bytes of a name that are safe to look at.
unsigned int held(const char* s, unsigned int size, unsigned int allocated) {
    return s == nullptr ? 0 : (size < allocated ? size : allocated);
}

// The size includes the terminator, and the count printed does too, but the rows leave it out. A
// size of 5 gives n = 4; if just 3 bytes are allocated, n drops to 3.
void dump_name(icmFile* op, int verb, const char* s, unsigned int size, unsigned int allocated) {
    op->printf("    No. chars = %lu\n", static_cast<unsigned long>(size));
    unsigned int n = size == 0 ? 0 : size - 1;
    unsigned int have = held(s, size, allocated);
    if (n > have) n = have;
    icm_dump_rows(op, icmRowItem::Char, s, n, verb >= 2, "      0x%04lx: ", 72);
}

}  // namespace

icmTagObject* new_icmCrdInfo(icc* owner) { return icm_new_tag<icmCrdInfo>(owner); }

// All five strings are separate allocations and are released through owner, which must still be
// valid.
icmCrdInfo::~icmCrdInfo() {
    icm_free_array(owner, productName);
    for (char*& s : crdName) icm_free_array(owner, s);
}

// The 8-byte header is followed by five strings, each with a 4-byte length in front. With all of
// them empty the size is 8 + 5 * 4 = 28, the minimum that read passes on.
unsigned int icmCrdInfo::get_size() {
    unsigned int len = size_add(8, size_add(4, size_mul(productNameSize, 1)));
    for (unsigned int n : crdNameSize) len = size_add(len, size_add(4, size_mul(n, 1)));
    return len;
}

// Handles each string separately and skips those whose size already matches. This lets read call
// it again after each length without losing names copied earlier. A string whose size changed is
// replaced by a zeroed buffer, so its old text is gone.
int icmCrdInfo::allocate() {
    if (productNameSize != productNameAllocated) {
        if (size_mul_overflows(productNameSize, 1)) return owner->fail(1, "icmCrdInfo_alloc: size overflow");
        icm_free_array(owner, productName);
        // Cleared between freeing and allocating, so a failed allocation leaves a size of zero on
        // record and write rejects the string.
        productNameAllocated = 0;
        productName = static_cast<char*>(owner->allocator->calloc(productNameSize, 1));
        if (productName == nullptr) return owner->fail(2, "icmCrdInfo_alloc: malloc() of string data failed");
        productNameAllocated = productNameSize;
    }
    for (int i = 0; i < 4; i++) {
        if (crdNameSize[i] == crdNameAllocated[i]) continue;
        if (size_mul_overflows(crdNameSize[i], 1)) return owner->fail(1, "icmCrdInfo_alloc: size overflow");
        icm_free_array(owner, crdName[i]);
        crdNameAllocated[i] = 0;
        crdName[i] = static_cast<char*>(owner->allocator->calloc(crdNameSize[i], 1));
        // Strings handled before the failure keep their new buffers and sizes.
        if (crdName[i] == nullptr) return owner->fail(2, "icmCrdInfo_alloc: malloc() of CRD%d name string failed", i);
        crdNameAllocated[i] = crdNameSize[i];
    }
    return 0;
}

// The strings have variable length, so each position is known only after the previous string has
// been passed; cp carries it forward.
int icmCrdInfo::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmCrdInfo", len, offset, 28, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    const unsigned char* end = bp + len;
    if (int rv = icm_tag_check_type(owner, "icmCrdInfo", bp, typeSig); rv != 0) return rv;

    const unsigned char* cp = bp + 8;
    if (remaining(cp, end) < 4)
        return owner->fail(1, "icmCrdInfo_read: Data too short to read Postscript product name");
    productNameSize = read_UInt32Number(cp);
    cp += 4;
    // An empty string is a zero length with no bytes after it, not even a terminator.
    if (productNameSize != 0) {
        // The length comes from the data, so it is compared with what is left before the
        // terminator test, the allocation and the copy use it.
        if (productNameSize > remaining(cp, end))
            return owner->fail(1, "icmCrdInfo_read: Data to short to read Postscript product string");
        if (is_unterminated_string(cp, productNameSize))
            return owner->fail(1, "icmCrdInfo_read: Postscript product name is not terminated");
        // In a new tag the CRD sizes are still zero here, so this call allocates the product name
        // alone.
        if (int rv = allocate(); rv != 0) return rv;
        std::memcpy(productName, cp, productNameSize);
        cp += productNameSize;
    }

    for (long i = 0; i < 4; i++) {
        if (remaining(cp, end) < 4) return owner->fail(1, "icmCrdInfo_read: Data too short to read CRD%ld name", i);
        crdNameSize[i] = read_UInt32Number(cp);
        cp += 4;
        if (crdNameSize[i] == 0) continue;
        if (crdNameSize[i] > remaining(cp, end))
            return owner->fail(1, "icmCrdInfo_read: Data to short to read CRD%ld string", i);
        if (is_unterminated_string(cp, crdNameSize[i]))
            return owner->fail(1, "icmCrdInfo_read: CRD%ld name is not terminated", i);
        // The product name and earlier CRD names already have matching sizes, so their contents
        // survive; the new name gets its buffer.
        if (int rv = allocate(); rv != 0) return rv;
        std::memcpy(crdName[i], cp, crdNameSize[i]);
        cp += crdNameSize[i];
    }
    return 0;
}

int icmCrdInfo::write(unsigned int offset) {
    unsigned int len = get_size();
    if (int rv = icm_tag_write_check(owner, "icmCrdInfo", len, productNameSize <= productNameAllocated,
                                     "product name is not allocated for the current size");
        rv != 0)
        return rv;
    // Sizes are public and may have been raised without allocate, so each is checked before the
    // copies below read that many bytes.
    for (long i = 0; i < 4; i++)
        if (crdNameSize[i] > crdNameAllocated[i])
            return owner->fail(1, "icmCrdInfo_write: CRD%ld name is not allocated for the current size", i);
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmCrdInfo", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    unsigned char* cp = bp + 8;
    if (int rv = write_UInt32Number(productNameSize, cp); rv != 0)
        return owner->fail(rv, "icmCrdInfo_write: write_UInt32Number() failed");
    cp += 4;
    if (productNameSize != 0) {
        // The text may have been changed since it was allocated, so the terminator is tested
        // again; read would refuse a string without one.
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(productName), productNameSize))
            return owner->fail(1, "icmCrdInfo_write: Postscript product name is not terminated");
        std::memcpy(cp, productName, productNameSize);
        cp += productNameSize;
    }
    for (long i = 0; i < 4; i++) {
        if (int rv = write_UInt32Number(crdNameSize[i], cp); rv != 0)
            return owner->fail(rv, "icmCrdInfo_write: write_UInt32Number() failed");
        cp += 4;
        // Just the zero length is written. The pointer may be null in this case and is not used.
        if (crdNameSize[i] == 0) continue;
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(crdName[i]), crdNameSize[i]))
            return owner->fail(1, "icmCrdInfo_write: CRD%ld name is not terminated", i);
        std::memcpy(cp, crdName[i], crdNameSize[i]);
        cp += crdNameSize[i];
    }
    // The fields written must stay in step with get_size, since the buffer was sized from it and
    // cp is not checked against an end.
    return icm_tag_write_end(owner, "icmCrdInfo", offset, buf, len);
}

void icmCrdInfo::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("PostScript Product name and CRD names:\n");
    op->printf("  Product name:\n");
    // The allocated size goes along with the wanted one, so a name whose size was raised without
    // allocate is not read past its buffer.
    dump_name(op, verb, productName, productNameSize, productNameAllocated);
    for (long i = 0; i < 4; i++) {
        op->printf("  CRD%ld name:\n", i);
        dump_name(op, verb, crdName[i], crdNameSize[i], crdNameAllocated[i]);
    }
}

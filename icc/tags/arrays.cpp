// The numeric array tag types: one implementation for all seven, with the
// element codecs and dump lines of each type in its traits record.
#include "icc/tags/arrays.h"

#include "icc/core/math.h"

// ---- Element codecs and value lines ----

void icmUInt8ArrayTraits::decode(Element* e, const unsigned char* p) { *e = read_UInt8Number(p); }
// A nonzero return marks a value that could not be encoded; write passes that code on as its own
// result.
int icmUInt8ArrayTraits::encode(const Element* e, unsigned char* p) { return write_UInt8Number(*e, p); }
void icmUInt8ArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    op->printf("    %lu:  %u\n", i, *e);
}

void icmUInt16ArrayTraits::decode(Element* e, const unsigned char* p) { *e = read_UInt16Number(p); }
int icmUInt16ArrayTraits::encode(const Element* e, unsigned char* p) { return write_UInt16Number(*e, p); }
void icmUInt16ArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    op->printf("    %lu:  %u\n", i, *e);
}

void icmUInt32ArrayTraits::decode(Element* e, const unsigned char* p) { *e = read_UInt32Number(p); }
int icmUInt32ArrayTraits::encode(const Element* e, unsigned char* p) { return write_UInt32Number(*e, p); }
void icmUInt32ArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    op->printf("    %lu:  %u\n", i, *e);
}

// The element is a struct rather than one integer, so the codec fills it through the pointer
// instead of returning a value.
void icmUInt64ArrayTraits::decode(Element* e, const unsigned char* p) { read_UInt64Number(e, p); }
int icmUInt64ArrayTraits::encode(const Element* e, unsigned char* p) { return write_UInt64Number(e, p); }
void icmUInt64ArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    // The casts make the arguments match %lu whatever the width of the members.
    op->printf("    %lu:  h=%lu, l=%lu\n", i, static_cast<unsigned long>(e->h), static_cast<unsigned long>(e->l));
}

void icmU16Fixed16ArrayTraits::decode(Element* e, const unsigned char* p) { *e = read_U16Fixed16Number(p); }
int icmU16Fixed16ArrayTraits::encode(const Element* e, unsigned char* p) { return write_U16Fixed16Number(*e, p); }
void icmU16Fixed16ArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    op->printf("    %lu:  %f\n", i, *e);
}

void icmS15Fixed16ArrayTraits::decode(Element* e, const unsigned char* p) { *e = read_S15Fixed16Number(p); }
int icmS15Fixed16ArrayTraits::encode(const Element* e, unsigned char* p) { return write_S15Fixed16Number(*e, p); }
void icmS15Fixed16ArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    op->printf("    %lu:  %f\n", i, *e);
}

void icmXYZArrayTraits::decode(Element* e, const unsigned char* p) {
    double v[3];
    // The XYZ codec works on an array of three doubles, so values are copied member by member and
    // nothing depends on the struct's layout.
    read_XYZNumber(v, p);
    e->X = v[0];
    e->Y = v[1];
    e->Z = v[2];
}

int icmXYZArrayTraits::encode(const Element* e, unsigned char* p) {
    const double v[3] = {e->X, e->Y, e->Z};
    return write_XYZNumber(v, p);
}

void icmXYZArrayTraits::dump_value(icmFile* op, unsigned long i, const Element* e) {
    const double v[3] = {e->X, e->Y, e->Z};
    op->printf("    %lu:  %s\n", i, xyz_lab_to_text(v));
}

// ---- The shared implementation ----

template <class Traits>
icmNumberArray<Traits>::~icmNumberArray() {
    // The array is released through owner, so owner must still be valid when the tag is destroyed.
    icm_free_array(owner, data);
}

// Counts bytes on disk, not in memory: three XYZ numbers give 8 + 3 * 12 = 44, although each takes
// three doubles in memory.
template <class Traits>
unsigned int icmNumberArray<Traits>::get_size() {
    return size_add(8, size_mul(size, Traits::bytes));
}

// Makes data match size. When the count changes, the old array is freed and a zeroed one takes its
// place, so earlier values are lost; set size, call this, then fill data.
template <class Traits>
int icmNumberArray<Traits>::allocate() {
    // An unchanged count keeps the array and its contents. A new tag with size 0 also returns
    // here, with data still null.
    if (size == allocatedCount) return 0;
    // The check uses the size in memory, which can exceed the size on disk: a 4-byte fixed-point
    // number becomes a double.
    if (size_mul_overflows(size, sizeof(Element))) return owner->fail(1, "%s", Traits::allocOverflowMsg);
    icm_free_array(owner, data);
    // Cleared before the new allocation so that, if it fails, the count does not describe the
    // freed array and write refuses the tag.
    allocatedCount = 0;
    data = static_cast<Element*>(owner->allocator->calloc(size, sizeof(Element)));
    if (data == nullptr) return owner->fail(2, "%s_alloc: malloc() of %s data failed", Traits::name, Traits::name);
    allocatedCount = size;
    return 0;
}

// The tag stores no element count, so it is derived from len. With len 31 and 4-byte elements,
// size is 23 / 4 = 5 and 3 bytes are left over.
template <class Traits>
int icmNumberArray<Traits>::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // The subtraction of 8 below relies on len being at least 8, which is the minimum passed here.
    if (int rv = icm_tag_read_bytes(owner, Traits::name, len, offset, 8, buf); rv != 0) return rv;
    // Trailing bytes that do not make a whole element are ignored.
    size = (len - 8) / Traits::bytes;
    if (int rv = allocate(); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    // The type is compared after size and data have been set, so a mismatch returns with the new
    // count in place and no element decoded.
    if (int rv = icm_tag_check_type(owner, Traits::name, bp, typeSig); rv != 0) return rv;
    for (unsigned int i = 0; i < size; i++) Traits::decode(&data[i], bp + 8 + i * Traits::bytes);
    return 0;
}

template <class Traits>
int icmNumberArray<Traits>::write(unsigned int offset) {
    unsigned int len = get_size();
    // The encoding loop reads size elements, so they must exist. Lowering size without calling
    // allocate is accepted and writes just the leading elements.
    if (int rv = icm_tag_write_check(owner, Traits::name, len, size <= allocatedCount,
                                     "data is not allocated for the current size");
        rv != 0)
        return rv;
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, Traits::name, len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // Elements start at byte 8, behind the tag header. A failed element returns before
    // icm_tag_write_end is reached.
    for (unsigned int i = 0; i < size; i++)
        if (int rv = Traits::encode(&data[i], bp + 8 + i * Traits::bytes); rv != 0)
            return owner->fail(rv, "%s_write: %s() failed", Traits::name, Traits::encoderName);
    return icm_tag_write_end(owner, Traits::name, offset, buf, len);
}

template <class Traits>
void icmNumberArray<Traits>::dump(icmFile* op, int verb) {
    // Level 1 prints the heading and count; level 2 and above add the values.
    if (verb <= 0) return;
    op->printf("%s", Traits::heading);
    op->printf("  No. elements = %lu\n", static_cast<unsigned long>(size));
    if (verb < 2 || data == nullptr) return;
    // Both counts bound the loop because size is public and may have been raised without a call to
    // allocate.
    for (unsigned int i = 0; i < size && i < allocatedCount; i++) Traits::dump_value(op, i, &data[i]);
}

// The member definitions live in this source file, so the instantiations here supply the code for
// other users. A new traits record needs a line here and a matching extern line in the header.
template class icmNumberArray<icmUInt8ArrayTraits>;
template class icmNumberArray<icmUInt16ArrayTraits>;
template class icmNumberArray<icmUInt32ArrayTraits>;
template class icmNumberArray<icmUInt64ArrayTraits>;
template class icmNumberArray<icmU16Fixed16ArrayTraits>;
template class icmNumberArray<icmS15Fixed16ArrayTraits>;
template class icmNumberArray<icmXYZArrayTraits>;

icmTagObject* new_icmUInt8Array(icc* owner) { return icm_new_tag<icmUInt8Array>(owner); }
icmTagObject* new_icmUInt16Array(icc* owner) { return icm_new_tag<icmUInt16Array>(owner); }
icmTagObject* new_icmUInt32Array(icc* owner) { return icm_new_tag<icmUInt32Array>(owner); }
icmTagObject* new_icmUInt64Array(icc* owner) { return icm_new_tag<icmUInt64Array>(owner); }
icmTagObject* new_icmU16Fixed16Array(icc* owner) { return icm_new_tag<icmU16Fixed16Array>(owner); }
icmTagObject* new_icmS15Fixed16Array(icc* owner) { return icm_new_tag<icmS15Fixed16Array>(owner); }
icmTagObject* new_icmXYZArray(icc* owner) { return icm_new_tag<icmXYZArray>(owner); }

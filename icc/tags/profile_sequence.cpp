// The profile sequence description type.
#include "icc/tags/profile_sequence.h"

#include <new>

#include "icc/encoding/names.h"

namespace {

unsigned int remaining(const unsigned char* bp, const unsigned char* end) {
    return bp < end ? static_cast<unsigned int>(end - bp) : 0;
}

constexpr unsigned int kMluc = icm_sig("mluc");

// The fewest bytes an entry occupies: 20 fixed bytes and two descriptions of
// at least 16 bytes each (an 'mluc' without records; a 'desc' takes more).
constexpr unsigned int kMinEntry = 20 + 16 + 16;

// How many entries a tag of len bytes can hold at most.
unsigned int entries_that_fit(unsigned int len) { return len < 12 ? 0 : (len - 12) / kMinEntry; }

// How many entries of 'desc' descriptions (at least 90 bytes each; the last
// may lack its 67-byte ScriptCode area) fit: beyond this count the entries
// must be small 'mluc' ones, which are found before the array for them is
// allocated (an entry object is far larger than such an entry's bytes).
unsigned int desc_entries_that_fit(unsigned int len) {
    constexpr unsigned int kDescEntry = 20 + 90 + 90, kLastDescEntry = 20 + 90 + 23;
    if (len < 12 + kLastDescEntry) return 0;
    return (len - 12 - kLastDescEntry) / kDescEntry + 1;
}

void drop_mluc(icmMultiLocalizedUnicode*& m) {
    if (m != nullptr) m->del();
    m = nullptr;
}

// One description at the cursor: an 'mluc' into m (made when needed), else
// a 'desc' into d (and m dropped).
int read_description(icc* p, icmTextDescription* d, icmMultiLocalizedUnicode*& m, const unsigned char*& bp,
                     const unsigned char* end) {
    if (remaining(bp, end) >= 4 && read_UInt32Number(bp) == kMluc) {
        if (m == nullptr) {
            m = static_cast<icmMultiLocalizedUnicode*>(new_icmMultiLocalizedUnicode(p));
            if (m == nullptr) return p->fail(2, "icmDescStruct_read: malloc() of a multi-localized description failed");
        }
        return m->decode(bp, end);
    }
    drop_mluc(m);
    return d->decode(bp, end);
}

int read_entry(icmDescStruct* e, const unsigned char*& bp, const unsigned char* end) {
    if (remaining(bp, end) < 20) return e->owner->fail(1, "icmDescStruct_read: Data too short read header");
    e->deviceManufacturer = static_cast<unsigned int>(read_SInt32Number(bp));
    e->deviceModel = read_UInt32Number(bp + 4);
    read_UInt64Number(&e->deviceAttributes, bp + 8);
    e->technology = read_UInt32Number(bp + 16);
    bp += 20;
    if (int rv = read_description(e->owner, &e->manufacturerDescription, e->manufacturerMluc, bp, end); rv != 0)
        return rv;
    return read_description(e->owner, &e->modelDescription, e->modelMluc, bp, end);
}

// A description without ASCII text is written with an ASCII count of 1 and
// a single NUL; the object itself is left as it was.
int encode_description(icmTextDescription* d, unsigned char*& bp) {
    if (d->asciiCount != 0) return d->encode(bp);
    char empty[1] = {0};
    char* text = d->asciiText;
    unsigned int allocated = d->asciiAllocated;
    d->asciiCount = 1;
    d->asciiText = empty;
    d->asciiAllocated = 1;
    int rv = d->encode(bp);
    d->asciiCount = 0;
    d->asciiText = text;
    d->asciiAllocated = allocated;
    return rv;
}

unsigned int description_size(icmTextDescription* d, icmMultiLocalizedUnicode* m) {
    if (m != nullptr) return m->get_size();
    return size_add(d->get_size(), d->asciiCount == 0 ? 1 : 0);
}

int write_entry(icmDescStruct* e, unsigned char*& bp) {
    icc* p = e->owner;
    if (int rv = write_SInt32Number(static_cast<int>(e->deviceManufacturer), bp); rv != 0)
        return p->fail(rv, "icmDescStruct_write: write_SInt32Number() failed");
    if (int rv = write_UInt32Number(e->deviceModel, bp + 4); rv != 0)
        return p->fail(rv, "icmDescStruct_write: write_UInt32Number() failed");
    if (int rv = write_UInt64Number(&e->deviceAttributes, bp + 8); rv != 0)
        return p->fail(rv, "icmDescStruct_write: write_UInt64Number() failed");
    if (int rv = write_UInt32Number(e->technology, bp + 16); rv != 0)
        return p->fail(rv, "icmDescStruct_write: write_UInt32Number() failed");
    bp += 20;
    if (int rv = e->manufacturerMluc != nullptr ? e->manufacturerMluc->encode(bp)
                                                : encode_description(&e->manufacturerDescription, bp);
        rv != 0)
        return rv;
    return e->modelMluc != nullptr ? e->modelMluc->encode(bp) : encode_description(&e->modelDescription, bp);
}

void dump_entry(icmDescStruct* e, icmFile* op, int verb, unsigned int index) {
    if (verb <= 0) return;
    op->printf("DescStruct %u:\n", index);
    op->printf("  Dev. Mnfctr.    = %s\n", sig_to_text(e->deviceManufacturer));
    op->printf("  Dev. Model      = %s\n", sig_to_text(e->deviceModel));
    op->printf("  Dev. Attrbts    = %s\n", device_attributes_text(e->deviceAttributes.l));
    op->printf("  Dev. Technology = %s\n", technology_name(e->technology));
    if (e->manufacturerMluc != nullptr)
        e->manufacturerMluc->dump(op, verb);
    else
        e->manufacturerDescription.dump(op, verb);
    if (e->modelMluc != nullptr)
        e->modelMluc->dump(op, verb);
    else
        e->modelDescription.dump(op, verb);
    op->printf("\n");
}

}  // namespace

void icmDescStruct_init(icmDescStruct* e, icc* p) {
    ::new (static_cast<void*>(e)) icmDescStruct();
    e->owner = p;
    icmTextDescription_init(&e->manufacturerDescription, p);
    icmTextDescription_init(&e->modelDescription, p);
}

void icmDescStruct_release(icmDescStruct* e) {
    release_texts(&e->manufacturerDescription);
    release_texts(&e->modelDescription);
    drop_mluc(e->manufacturerMluc);
    drop_mluc(e->modelMluc);
}

int icmDescStruct::allocate() {
    if (int rv = manufacturerDescription.allocate(); rv != 0) return rv;
    return modelDescription.allocate();
}

icmTagObject* new_icmProfileSequenceDesc(icc* owner) { return icm_new_tag<icmProfileSequenceDesc>(owner); }

icmProfileSequenceDesc::~icmProfileSequenceDesc() { free_entries(); }

void icmProfileSequenceDesc::free_entries() {
    if (descriptions != nullptr)
        for (unsigned int i = 0; i < allocatedCount; i++) icmDescStruct_release(&descriptions[i]);
    icm_free_array(owner, descriptions);
    allocatedCount = 0;
}

int icmProfileSequenceDesc::allocate() {
    if (descriptionCount == allocatedCount) return 0;
    if (size_mul_overflows(descriptionCount, static_cast<unsigned int>(sizeof(icmDescStruct))))
        return owner->fail(1, "icmProfileSequenceDesc_allocate: size overflow");
    free_entries();
    if (descriptionCount == 0) return 0;
    void* mem = owner->allocator->calloc(descriptionCount, static_cast<unsigned int>(sizeof(icmDescStruct)));
    if (mem == nullptr) return owner->fail(2, "icmProfileSequenceDesc_allocate Allocation of DescStruct array failed");
    descriptions = static_cast<icmDescStruct*>(mem);
    for (unsigned int i = 0; i < descriptionCount; i++) icmDescStruct_init(&descriptions[i], owner);
    allocatedCount = descriptionCount;
    return 0;
}

unsigned int icmProfileSequenceDesc::get_size() {
    unsigned int len = 12;
    const unsigned int n = descriptionCount <= allocatedCount ? descriptionCount : allocatedCount;
    for (unsigned int i = 0; i < n; i++) {
        len = size_add(len, 20);
        len = size_add(len, description_size(&descriptions[i].manufacturerDescription, descriptions[i].manufacturerMluc));
        len = size_add(len, description_size(&descriptions[i].modelDescription, descriptions[i].modelMluc));
    }
    return len;
}

int icmProfileSequenceDesc::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmProfileSequenceDesc", len, offset, 12, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    const unsigned char* end = bp + len;
    if (int rv = icm_tag_check_type(owner, "icmProfileSequenceDesc", bp, typeSig); rv != 0) return rv;
    const unsigned int count = read_UInt32Number(bp + 8);
    const unsigned char* cp = bp + 12;

    // A count whose array size overflows fails as allocate() would. One
    // beyond what the data can hold fails at the first entry that is bad or
    // missing, found with one scratch entry before the array for all of them
    // is allocated.
    if (size_mul_overflows(count, static_cast<unsigned int>(sizeof(icmDescStruct))))
        return owner->fail(1, "icmProfileSequenceDesc_allocate: size overflow");
    const unsigned int fit = entries_that_fit(len);
    if (count > desc_entries_that_fit(len)) {
        alignas(icmDescStruct) unsigned char scratch[sizeof(icmDescStruct)];
        icmDescStruct* e = reinterpret_cast<icmDescStruct*>(scratch);
        icmDescStruct_init(e, owner);
        int rv = 0;
        const unsigned char* sp = cp;
        const unsigned int scan = count > fit ? fit + 1 : count;
        for (unsigned int i = 0; i < scan && rv == 0; i++) rv = read_entry(e, sp, end);
        icmDescStruct_release(e);
        // Entry number fit cannot be complete, so rv is set then.
        if (count > fit) return rv != 0 ? rv : owner->fail(1, "icmDescStruct_read: Data too short read header");
        if (rv != 0) return rv;
    }

    descriptionCount = count;
    if (int rv = allocate(); rv != 0) return rv;
    for (unsigned int i = 0; i < descriptionCount; i++)
        if (int rv = read_entry(&descriptions[i], cp, end); rv != 0) return rv;
    return 0;
}

int icmProfileSequenceDesc::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmProfileSequenceDesc_write get_size overflow");
    // A count changed without allocate() would take the write past the entries.
    if (descriptionCount > allocatedCount)
        return owner->fail(1, "icmProfileSequenceDesc_write: entries are not allocated for the current count");
    // The shared start repeats the size check, which has passed by now.
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmProfileSequenceDesc", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    if (int rv = write_UInt32Number(descriptionCount, bp + 8); rv != 0)
        return owner->fail(rv, "icmProfileSequenceDesc_write: write_UInt32Number() failed");
    unsigned char* cp = bp + 12;
    for (unsigned int i = 0; i < descriptionCount; i++)
        if (int rv = write_entry(&descriptions[i], cp); rv != 0) return rv;
    return icm_tag_write_end(owner, "icmProfileSequenceDesc", offset, buf, len);
}

void icmProfileSequenceDesc::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("ProfileSequenceDesc:\n");
    op->printf("  No. elements = %u\n", descriptionCount);
    if (verb < 2) return;
    const unsigned int n = descriptionCount <= allocatedCount ? descriptionCount : allocatedCount;
    for (unsigned int i = 0; i < n; i++) dump_entry(&descriptions[i], op, verb - 1, i);
}

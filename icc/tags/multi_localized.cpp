// The multi-localised Unicode tag type.
#include "icc/tags/multi_localized.h"

#include <cstring>

namespace {

// Reads, writes and prints a set of UTF-16 texts that share one array of 16-bit units. Both ways
// in, read for a whole tag and decode for one embedded in another tag, end in parse, which checks
// the records before it changes the object; both ways out, write and encode, check the records
// against the arrays and then share serialise. In memory a text is a start and a length in units,
// counted from the string area and not from the tag, so the area can move when the record table
// changes size. count and units must be set before allocate sizes the arrays from them.
constexpr const char* kName = "icmMultiLocalizedUnicode";
// Language 2, country 2, length 4 and offset 4 bytes. Reading accepts a larger record size and
// steps over the extra bytes; writing uses this size.
constexpr unsigned int kRecordSize = 12;

// Append the UTF-8 bytes of code point cp to buf while they fit before the
// terminator (w counts those written, and none are once one did not fit);
// n counts every byte the text needs.
void put_utf8(unsigned int cp, char* buf, unsigned int size, unsigned int& n, unsigned int& w, bool& full) {
    unsigned char b[4];
    unsigned int k;
    if (cp < 0x80) {
        b[0] = static_cast<unsigned char>(cp);
        k = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<unsigned char>(0xc0 | (cp >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
        k = 2;
    } else if (cp < 0x10000) {
        // For example 0x20ac gives e2 82 ac: the top 4 bits, then two groups of 6.
        b[0] = static_cast<unsigned char>(0xe0 | (cp >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
        b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
        k = 3;
    } else {
        b[0] = static_cast<unsigned char>(0xf0 | (cp >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3f));
        b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
        b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
        k = 4;
    }
    // The strict comparison keeps a byte for the terminator: a 3-byte character fits an empty
    // buffer of 4 but not one of 3. Once full is set, a later short character cannot slip in
    // behind a dropped one.
    if (!full && w + k < size) {
        std::memcpy(buf + w, b, k);
        w += k;
    } else {
        full = true;
    }
    n += k;
}

}  // namespace

icmMultiLocalizedUnicode::~icmMultiLocalizedUnicode() {
    icm_free_array(owner, records);
    icm_free_array(owner, data);
}

icmTagObject* new_icmMultiLocalizedUnicode(icc* owner) { return icm_new_tag<icmMultiLocalizedUnicode>(owner); }

// The saturating helpers carry an overflow through to the result, which the writers test before
// they use the size.
unsigned int icmMultiLocalizedUnicode::get_size() {
    return size_add(size_add(16, size_mul(count, kRecordSize)), size_mul(units, 2));
}

int icmMultiLocalizedUnicode::allocate() {
    if (int rv = icm_resize_array(owner, records, recordsAllocated, count, "icmMultiLocalizedUnicode_alloc: size overflow",
                                  "icmMultiLocalizedUnicode_alloc: malloc() of records failed");
        rv != 0)
        return rv;
    return icm_resize_array(owner, data, dataAllocated, units, "icmMultiLocalizedUnicode_alloc: size overflow",
                            "icmMultiLocalizedUnicode_alloc: malloc() of text failed");
}

int icmMultiLocalizedUnicode::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // 16 bytes is the least length, because parse reads the header up to byte 16 and subtracts 16
    // from len.
    if (int rv = icm_tag_read_bytes(owner, kName, len, offset, 16, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, kName, bp, typeSig); rv != 0) return rv;
    return parse(bp, len);
}

// Finds the extent from the records first, because an embedded tag carries no length of its own,
// then parses exactly that many bytes. The cursor moves on success alone; after a failure it still
// points at the start of the tag.
int icmMultiLocalizedUnicode::decode(const unsigned char*& bp, const unsigned char* end) {
    const unsigned int have = bp < end ? static_cast<unsigned int>(end - bp) : 0;
    if (have < 16) return owner->fail(1, "icmMultiLocalizedUnicode_read: Data too short to read the header");
    if (read_UInt32Number(bp) != typeSig)
        return owner->fail(1, "icmMultiLocalizedUnicode_read: Wrong tag type (%s) for icmMultiLocalizedUnicode",
                           sig_to_text(read_UInt32Number(bp)));
    const unsigned int n = read_UInt32Number(bp + 8);
    const unsigned int recSize = read_UInt32Number(bp + 12);
    if (recSize < kRecordSize) return owner->fail(1, "icmMultiLocalizedUnicode_read: record size %u too small", recSize);
    // Dividing instead of multiplying keeps a huge n from wrapping; once this holds, 16 + n *
    // recSize cannot exceed have.
    if (n > (have - 16) / recSize) return owner->fail(1, "icmMultiLocalizedUnicode_read: records run past the data");
    // The embedded tag ends where its last text (or record) does.
    unsigned int extent = 16 + n * recSize;
    for (unsigned int i = 0; i < n; i++) {
        const unsigned char* r = bp + 16 + i * recSize;
        const unsigned int l = read_UInt32Number(r + 4), o = read_UInt32Number(r + 8);
        // The offset is tested first so that have - o cannot wrap. Odd lengths and texts that
        // overlap the records are left to parse.
        if (o > have || l > have - o)
            return owner->fail(1, "icmMultiLocalizedUnicode_read: record %u text lies outside the data", i);
        // One 12-byte record with a 10-byte text at offset 28 gives an extent of 38, whatever
        // follows in the data.
        if (o + l > extent) extent = o + l;
    }
    if (int rv = parse(bp, extent); rv != 0) return rv;
    bp += extent;
    return 0;
}

// The callers have checked the type signature and that len is at least 16. Failures found in the
// records leave the former contents in place, because the members are first changed after the
// checking loop.
int icmMultiLocalizedUnicode::parse(const unsigned char* bp, unsigned int len) {
    const unsigned int n = read_UInt32Number(bp + 8);
    const unsigned int recSize = read_UInt32Number(bp + 12);
    if (recSize < kRecordSize) return owner->fail(1, "icmMultiLocalizedUnicode_read: record size %u too small", recSize);
    // Every bound is checked against the tag before count drives an allocation.
    if (n > (len - 16) / recSize) return owner->fail(1, "icmMultiLocalizedUnicode_read: records run past the tag");
    // The string area starts right after the records, at the record size the tag itself gives.
    const unsigned int area = 16 + n * recSize;
    for (unsigned int i = 0; i < n; i++) {
        const unsigned char* r = bp + 16 + i * recSize;
        const unsigned int l = read_UInt32Number(r + 4), o = read_UInt32Number(r + 8);
        if (l % 2 != 0) return owner->fail(1, "icmMultiLocalizedUnicode_read: record %u has an odd length", i);
        if (o < area || o > len || l > len - o)
            return owner->fail(1, "icmMultiLocalizedUnicode_read: record %u text lies outside the tag", i);
        // data holds whole units counted from area, so a text at an odd distance from it has no
        // start index.
        if ((o - area) % 2 != 0)
            return owner->fail(1, "icmMultiLocalizedUnicode_read: record %u text is not on a 16-bit unit", i);
    }
    count = n;
    // The area runs to the end of the tag, including units that no record refers to; an odd last
    // byte is dropped.
    units = (len - area) / 2;
    if (int rv = allocate(); rv != 0) return rv;
    for (unsigned int i = 0; i < n; i++) {
        const unsigned char* r = bp + 16 + i * recSize;
        records[i].language = read_UInt16Number(r);
        records[i].country = read_UInt16Number(r + 2);
        records[i].length = read_UInt32Number(r + 4) / 2;
        // With two 16-byte records area is 48, so a text at offset 52 starts at unit 2. Written
        // back with 12-byte records, area is 40 and the same text goes to offset 44.
        records[i].start = (read_UInt32Number(r + 8) - area) / 2;
    }
    for (unsigned int u = 0; u < units; u++) data[u] = static_cast<unsigned short>(read_UInt16Number(bp + area + 2 * u));
    return 0;
}

int icmMultiLocalizedUnicode::write(unsigned int offset) {
    if (count > recordsAllocated)
        return owner->fail(1, "icmMultiLocalizedUnicode_write: records are not allocated for the current count");
    if (units > dataAllocated)
        return owner->fail(1, "icmMultiLocalizedUnicode_write: text is not allocated for the current count");
    // The public fields may have been edited since the read, so the texts are checked against
    // units again. The comparison by subtraction does not wrap for a large start or length.
    for (unsigned int i = 0; i < count; i++)
        if (records[i].start > units || records[i].length > units - records[i].start)
            return owner->fail(1, "icmMultiLocalizedUnicode_write: record %u text lies outside the data", i);
    unsigned int len = get_size();
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, kName, len, typeSig, buf); rv != 0) return rv;
    if (int rv = serialise(buf.get()); rv != 0) return rv;
    return icm_tag_write_end(owner, kName, offset, buf, len);
}

// The caller provides get_size() bytes at the cursor. The checks are those of write; here the
// signature and reserved bytes are written directly, as no icm_tag_write_begin prepares the
// buffer.
int icmMultiLocalizedUnicode::encode(unsigned char*& bp) {
    if (count > recordsAllocated)
        return owner->fail(1, "icmMultiLocalizedUnicode_write: records are not allocated for the current count");
    if (units > dataAllocated)
        return owner->fail(1, "icmMultiLocalizedUnicode_write: text is not allocated for the current count");
    for (unsigned int i = 0; i < count; i++)
        if (records[i].start > units || records[i].length > units - records[i].start)
            return owner->fail(1, "icmMultiLocalizedUnicode_write: record %u text lies outside the data", i);
    if (get_size() == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmMultiLocalizedUnicode_write: size overflow");
    write_UInt32Number(typeSig, bp);
    write_UInt32Number(0, bp + 4);
    if (int rv = serialise(bp); rv != 0) return rv;
    bp += get_size();
    return 0;
}

// Everything after the type signature and the reserved bytes, into a
// buffer of get_size() bytes.
int icmMultiLocalizedUnicode::serialise(unsigned char* bp) {
    // This cannot wrap: both callers have already refused an overflowing get_size(), which
    // includes the same product.
    const unsigned int area = 16 + count * kRecordSize;
    write_UInt32Number(count, bp + 8);
    write_UInt32Number(kRecordSize, bp + 12);
    for (unsigned int i = 0; i < count; i++) {
        unsigned char* r = bp + 16 + i * kRecordSize;
        // The record fields are wider than the 16 bits stored, so the result of these two writes
        // is checked.
        if (write_UInt16Number(records[i].language, r) != 0 || write_UInt16Number(records[i].country, r + 2) != 0)
            return owner->fail(1, "icmMultiLocalizedUnicode_write: record %u language or country", i);
        write_UInt32Number(records[i].length * 2, r + 4);
        write_UInt32Number(area + records[i].start * 2, r + 8);
    }
    // The area goes out as one block, so texts that share or overlap units stay shared.
    for (unsigned int u = 0; u < units; u++) write_UInt16Number(data[u], bp + area + 2 * u);
    return 0;
}

unsigned int icmMultiLocalizedUnicode::get_utf8(unsigned int i, char* buf, unsigned int size) const {
    unsigned int n = 0, w = 0;
    bool full = false;
    if (i < count && i < recordsAllocated) {
        const icmMlucRecord& r = records[i];
        // The counts are public and may be ahead of the allocation, so the smaller of the two
        // bounds the text.
        const unsigned int have = dataAllocated < units ? dataAllocated : units;
        // A text outside the held units gets end 0, which makes the loop below run over nothing
        // and yields an empty string.
        const unsigned int end = r.start <= have && r.length <= have - r.start ? r.start + r.length : 0;
        for (unsigned int u = end == 0 ? 0 : r.start; u < end; u++) {
            unsigned int cp = data[u];
            if (cp >= 0xd800 && cp < 0xdc00 && u + 1 < end && data[u + 1] >= 0xdc00 && data[u + 1] < 0xe000) {
                // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The extra
                // step skips the low half.
                cp = 0x10000 + ((cp - 0xd800) << 10) + (data[u + 1] - 0xdc00);
                u++;
            } else if (cp >= 0xd800 && cp < 0xe000) {
                cp = 0xfffd;
            }
            put_utf8(cp, buf, size, n, w, full);
        }
    }
    // With size 0 buf is not touched, and the result still tells how large a buffer the text
    // needs.
    if (size > 0) buf[w] = '\0';
    return n;
}

void icmMultiLocalizedUnicode::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Multi-Localized Unicode:\n");
    op->printf("  No. records = %u\n", count);
    // Level 1 shows the first record and marks the rest with dots, level 2 shows them all, and
    // level 3 adds the unit ranges.
    const unsigned int shown = verb >= 2 ? count : (count > 0 ? 1 : 0);
    for (unsigned int i = 0; i < shown && i < recordsAllocated; i++) {
        const icmMlucRecord& r = records[i];
        char text[1024];
        unsigned int need = get_utf8(i, text, sizeof(text));
        auto ch = [](unsigned int v) { return v >= 0x20 && v < 0x7f ? static_cast<char>(v) : '?'; };
        op->printf("  %c%c_%c%c: \"%s\"%s\n", ch(r.language >> 8), ch(r.language & 0xff), ch(r.country >> 8),
                   ch(r.country & 0xff), text, need >= sizeof(text) ? " ..." : "");
        if (verb >= 3) op->printf("    units %u at %u\n", r.length, r.start);
    }
    if (shown < count) op->printf("  ...\n");
}

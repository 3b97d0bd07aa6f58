// The undercolour removal and black generation type.
#include "icc/tags/ucr_bg.h"

#include <cstring>

#include "icc/tags/text_rows.h"

namespace {

// Converts a tag made of two counted value lists and a closing NUL-terminated text between its
// stored bytes and arrays held by the object. The parts have no stored offsets, so a cursor passed
// by reference must go through UCR, BG and text in that order, and remaining() yields 0 once it
// reaches or passes the end. Reading sets one count at a time and calls allocate() before filling
// that array. Code that changes a count itself must call allocate() and fill the array before
// write(), which refuses a count larger than its allocation.
unsigned int remaining(const unsigned char* bp, const unsigned char* end) {
    return bp < end ? static_cast<unsigned int>(end - bp) : 0;
}

// Read count values at the cursor into v (allocated for count); with one
// value it is a percentage, otherwise a 16-bit device value.
void read_values(double* v, unsigned int count, const unsigned char*& bp) {
    for (unsigned int i = 0; i < count; i++, bp += 2) {
        unsigned int raw = read_UInt16Number(bp);
        // The count alone decides the scale: a raw 50 becomes 50.0 when it is the single value,
        // while in a curve 65535 becomes 1.0.
        v[i] = count == 1 ? static_cast<double>(raw) : raw / 65535.0;
    }
}

// Write count values from v (allocated for count).
int write_values(icc* p, const double* v, unsigned int count, unsigned char*& bp) {
    for (unsigned int i = 0; i < count; i++, bp += 2) {
        double x = v[i];
        if (count == 1) {
            // Rounded; a negative percentage cannot be stored either.
            double r = x + 0.5;
            // The range is tested before the cast because converting an out-of-range double to
            // unsigned is undefined. 49.6 becomes 50.1 and is stored as 50; -1.0 becomes -0.5 and
            // is replaced by a number that does not fit 16 bits. NaN fails both comparisons and
            // takes the same path.
            unsigned int u = r >= 0.0 && r < 4294967296.0 ? static_cast<unsigned int>(r) : 0xffffffffu;
            if (int rv = write_UInt16Number(u, bp); rv != 0)
                return p->fail(rv, "icmUcrBg_write: write_UInt16umber() failed");
        } else {
            if (int rv = write_DCS16Number(x, bp); rv != 0)
                return p->fail(rv, "icmUcrBg_write: write_DCS16umber(%f) failed", x);
        }
    }
    return 0;
}

// have is the number of values allocated, which may be lower than count when a count was raised
// without allocate(); no element at or beyond it is read.
void dump_values(icmFile* op, int verb, const char* name, const double* v, unsigned int count, unsigned int have) {
    if (count == 0) {
        op->printf("  %s: Not specified\n", name);
    } else if (count == 1) {
        op->printf("  %s: %f%%\n", name, have >= 1 ? v[0] : 0.0);
    } else {
        op->printf("  %s curve no. elements = %u\n", name, count);
        if (verb >= 2)
            for (unsigned int i = 0; i < count && i < have; i++)
                op->printf("  %3lu:  %f\n", static_cast<unsigned long>(i), v[i]);
    }
}

}  // namespace

icmTagObject* new_icmUcrBg(icc* owner) { return icm_new_tag<icmUcrBg>(owner); }

icmUcrBg::~icmUcrBg() {
    icm_free_array(owner, ucrCurve);
    icm_free_array(owner, bgCurve);
    icm_free_array(owner, text);
}

unsigned int icmUcrBg::get_size() {
    // Eight header bytes, then a 4-byte count and 2 bytes per value for each list, then the text.
    // One UCR value, 256 BG values and 10 text bytes give 8 + 6 + 516 + 10 = 540.
    unsigned int len = size_add(8, size_add(4, size_mul(2, ucrCount)));
    len = size_add(len, size_add(4, size_mul(2, bgCount)));
    return size_add(len, textSize);
}

// Resizes all three arrays to the current counts, stopping at the first failure with the earlier
// ones already resized. read() calls this again after ucrCurve and bgCurve are filled, so a resize
// to an unchanged count has to keep the contents.
int icmUcrBg::allocate() {
    if (int rv = icm_resize_array(owner, ucrCurve, ucrAllocated, ucrCount, "icmUcrBg_allocate: size overflow",
                                  "icmUcrBg_allocate: malloc() of UCR curve data failed");
        rv != 0)
        return rv;
    if (int rv = icm_resize_array(owner, bgCurve, bgAllocated, bgCount, "icmUcrBg_allocate: size overflow",
                                  "icmUcrBg_allocate: malloc() of BG curve data failed");
        rv != 0)
        return rv;
    return icm_resize_array(owner, text, textAllocated, textSize, "icmUcrBg_allocate: size overflow",
                            "icmUcrBg_allocate: malloc() of string data failed");
}

int icmUcrBg::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // The minimum of 16 is the 8-byte header plus the two 4-byte counts, so the UCR count can be
    // read without a further check.
    if (int rv = icm_tag_read_bytes(owner, "icmUcrBg", len, offset, 16, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    const unsigned char* end = bp + len;
    if (int rv = icm_tag_check_type(owner, "icmUcrBg", bp, typeSig); rv != 0) return rv;

    // UCR. A count whose curve size overflows fails as allocate() would; one
    // that the data cannot hold fails as its first missing value would. Both
    // fail before the curve is allocated.
    const unsigned char* cp = bp + 8;
    ucrCount = read_UInt32Number(cp);
    cp += 4;
    if (ucrCount != 0) {
        if (size_mul_overflows(ucrCount, sizeof(double))) return owner->fail(1, "icmUcrBg_allocate: size overflow");
        // Halving the bytes left, instead of doubling the count, keeps a huge count from wrapping
        // round. With 9 bytes left, 4 values are accepted and 5 refused.
        if (ucrCount > remaining(cp, end) / 2) return owner->fail(1, "icmUcrBg_read: Data too short to read UCR Data");
        if (int rv = allocate(); rv != 0) return rv;
        read_values(ucrCurve, ucrCount, cp);
    }

    // BG
    if (remaining(cp, end) < 4) return owner->fail(1, "icmData_read: Data too short to read Black Gen count");
    // The minimum length does not guarantee this count once UCR values have used some of the
    // bytes: in a 16-byte tag a single UCR value leaves 2. Hence the separate check before it.
    bgCount = read_UInt32Number(cp);
    cp += 4;
    if (bgCount != 0) {
        if (size_mul_overflows(bgCount, sizeof(double))) return owner->fail(1, "icmUcrBg_allocate: size overflow");
        if (bgCount > remaining(cp, end) / 2) return owner->fail(1, "icmUcrBg_read: Data too short to read BG Data");
        if (int rv = allocate(); rv != 0) return rv;
        read_values(bgCurve, bgCount, cp);
    }

    // The rest is the text, kept up to and including its first NUL.
    const unsigned int left = remaining(cp, end);
    // Data that ends right after the BG values is valid and means there is no text.
    if (left == 0) {
        textSize = 0;
        return 0;
    }
    const void* nul = std::memchr(cp, 0, left);
    if (nul == nullptr) return owner->fail(1, "icmUcrBg_read: string is not null terminated");
    // The added 1 counts the NUL itself, so "abc" followed by a NUL and further bytes gives 4.
    // Whatever follows the first NUL is dropped and will not be written back.
    textSize = static_cast<unsigned int>(static_cast<const unsigned char*>(nul) - cp) + 1;
    if (int rv = allocate(); rv != 0) return rv;
    std::memcpy(text, cp, textSize);
    return 0;
}

int icmUcrBg::write(unsigned int offset) {
    unsigned int len = get_size();
    // All three counts are compared with their allocations before the output buffer is made,
    // because the loops and the copy below run to the counts without looking at the allocated
    // sizes.
    if (int rv = icm_tag_write_check(owner, "icmUcrBg", len, ucrCount <= ucrAllocated,
                                     "UCR curve is not allocated for the current count");
        rv != 0)
        return rv;
    if (bgCount > bgAllocated) return owner->fail(1, "icmUcrBg_write: BG curve is not allocated for the current count");
    if (textSize > textAllocated) return owner->fail(1, "icmUcrBg_write: text is not allocated for the current size");
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmUcrBg", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    unsigned char* cp = bp + 8;
    if (int rv = write_UInt32Number(ucrCount, cp); rv != 0)
        return owner->fail(rv, "icmUcrBg_write: write_UInt32Number() failed");
    cp += 4;
    if (int rv = write_values(owner, ucrCurve, ucrCount, cp); rv != 0) return rv;
    if (int rv = write_UInt32Number(bgCount, cp); rv != 0)
        return owner->fail(rv, "icmUcrBg_write: write_UInt32Number() failed");
    cp += 4;
    if (int rv = write_values(owner, bgCurve, bgCount, cp); rv != 0) return rv;
    if (textSize != 0) {
        // The reader rejects text without a NUL, so such text is refused here as well.
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(text), textSize))
            return owner->fail(1, "icmUcrBg_write: text is not null terminated");
        std::memcpy(cp, text, textSize);
    }
    return icm_tag_write_end(owner, "icmUcrBg", offset, buf, len);
}

void icmUcrBg::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Undercolor Removal Curve & Black Generation:\n");
    dump_values(op, verb, "UCR", ucrCurve, ucrCount, ucrCurve == nullptr ? 0 : ucrAllocated);
    dump_values(op, verb, "BG", bgCurve, bgCount, bgCurve == nullptr ? 0 : bgAllocated);
    op->printf("  Description:\n");
    op->printf("    No. chars = %lu\n", static_cast<unsigned long>(textSize));
    // The NUL is counted in textSize but not printed. The clamp that follows covers a textSize
    // raised without allocate().
    unsigned int n = textSize == 0 || text == nullptr ? 0 : textSize - 1;
    if (n > textAllocated) n = textAllocated;
    // The prefix is two characters wider than the standard one, yet the row printer still starts
    // counting at 11, so the limit drops from 74 to 72 to keep the same right edge.
    icm_dump_rows(op, icmRowItem::Char, text, n, verb >= 2, "      0x%04lx: ", 72);
}

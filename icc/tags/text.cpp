// The text type.
#include "icc/tags/text.h"

#include <cstring>

#include "icc/tags/text_rows.h"

// Keeps a block of text whose size includes the terminating NUL, stored in the file after an
// 8-byte head. read() derives the size from the tag length, checks the terminator and copies the
// text into an array from allocate(); write() checks the array against the size and the terminator
// again before the bytes go out.
icmText::icmText(icc* owner_) : icmTagObject(owner_, icm_sig("text")) {}

icmText::~icmText() { icm_free_array(owner, data); }

icmTagObject* new_icmText(icc* owner) { return icm_new_tag<icmText>(owner); }

// "Hello" has size 6 with its NUL and makes a tag of 14 bytes.
unsigned int icmText::get_size() { return size_add(8, size_mul(size, 1)); }

int icmText::allocate() {
    return icm_resize_array(owner, data, allocatedCount, size, "icmText_alloc: size overflow",
                            "icmText_alloc: malloc() of icmText data failed");
}

int icmText::read(unsigned int len, unsigned int offset) {
    // This type's message says "short"; the shared step checks no length.
    if (len < 8) return owner->fail(1, "icmText_read: Tag too short to be legal");
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmText", len, offset, 0, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    size = len - 8;
    if (int rv = icm_tag_check_type(owner, "icmText", bp, typeSig); rv != 0) return rv;
    // A tag that is just its head holds no text, not even a NUL, so the terminator test must not
    // be reached.
    if (size == 0) return 0;
    if (is_unterminated_string(bp + 8, size)) return owner->fail(1, "icmText_read: text is not null terminated");
    if (int rv = allocate(); rv != 0) return rv;
    // All counted bytes are kept, including those that follow an early NUL.
    std::memcpy(data, bp + 8, size);
    return 0;
}

int icmText::write(unsigned int offset) {
    unsigned int len = get_size();
    // Without data the bytes are zeros; data must hold the whole size.
    if (int rv = icm_tag_write_check(owner, "icmText", len, data == nullptr || size <= allocatedCount,
                                     "data is not allocated for the current size");
        rv != 0)
        return rv;
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmText", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // With no array, a nonzero size is written as that many zeros, which read back as an empty
    // string.
    std::memset(bp + 8, 0, size);
    if (data != nullptr) {
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(data), size))
            return owner->fail(1, "icmText_write: text is not null terminated");
        std::memcpy(bp + 8, data, size);
    }
    return icm_tag_write_end(owner, "icmText", offset, buf, len);
}

void icmText::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Text:\n");
    op->printf("  No. chars = %lu\n", static_cast<unsigned long>(size));
    // Leaves out the terminating NUL; the test for zero stops the subtraction from wrapping.
    unsigned int shown = size > 0 ? size - 1 : 0;
    // Caps the characters at what the array holds: size 10 with 6 bytes allocated asks for 9 and
    // gets 6, and without an array nothing is shown.
    if (data == nullptr || shown > allocatedCount) shown = data == nullptr ? 0 : allocatedCount;
    icm_dump_rows(op, icmRowItem::Char, data, shown, verb >= 2);
}

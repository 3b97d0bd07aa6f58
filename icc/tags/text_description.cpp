// The text description type.
#include "icc/tags/text_description.h"

#include <cstring>
#include <new>

#include "icc/tags/text_rows.h"

namespace {

// Bytes left between the cursor and the end; 0 when the cursor lies at or
// past the end.
unsigned int remaining(const unsigned char* bp, const unsigned char* end) {
    // Without the comparison, a cursor past the end would give a negative difference that the cast
    // turns into a huge length. decode() can leave its cursor there when the ScriptCode area is
    // cut short.
    return bp < end ? static_cast<unsigned int>(end - bp) : 0;
}

}  // namespace

icmTextDescription::icmTextDescription(icc* owner_) : icmTagObject(owner_, icm_sig("desc")) {}

icmTextDescription::~icmTextDescription() { release_texts(); }

// Builds the object in place over cleared memory. Arrays that obj already holds are forgotten, not
// freed, so call this on raw memory or after release_texts().
void icmTextDescription_init(icmTextDescription* obj, icc* p) {
    std::memset(static_cast<void*>(obj), 0, sizeof(icmTextDescription));
    ::new (static_cast<void*>(obj)) icmTextDescription(p);
}

void release_texts(icmTextDescription* obj) { obj->release_texts(); }

icmTagObject* new_icmTextDescription(icc* owner) {
    void* mem = owner->allocator->calloc(1, static_cast<unsigned int>(sizeof(icmTextDescription)));
    // A failed allocation returns nullptr without recording a message in the owner.
    if (mem == nullptr) return nullptr;
    icmTextDescription* obj = static_cast<icmTextDescription*>(mem);
    icmTextDescription_init(obj, owner);
    return obj;
}

// Frees both arrays but leaves the counts alone. With a nonzero count, check_held() then refuses a
// write until allocate() has run again. Calling this twice is harmless because the pointers are
// null after the first call.
void icmTextDescription::release_texts() {
    icm_free_array(owner, asciiText);
    icm_free_array(owner, unicodeText);
    asciiAllocated = 0;
    unicodeAllocated = 0;
}

// Must match what encode() writes byte for byte, since write() sizes its buffer from it. An ASCII
// count of 3 without Unicode gives 8 + 7 + 8 + 3 = 26 bytes plus the ScriptCode area, which is
// counted in full whatever scriptCount is.
unsigned int icmTextDescription::get_size() {
    unsigned int len = size_add(8, size_add(4, asciiCount));
    len = size_add(len, size_add(8, size_mul(2, unicodeCount)));
    return size_add(len, 3 + icmScriptCodeAreaSize);
}

// Each array is replaced only when its own count differs from its allocation. decode() relies on
// this: its second call, made for the Unicode text, leaves the ASCII text already copied in place.
// If the ASCII step fails, the Unicode array is not touched.
int icmTextDescription::allocate() {
    if (int rv = icm_resize_array(owner, asciiText, asciiAllocated, asciiCount, "icmTextDescription_alloc: size overflow",
                                  "icmTextDescription_alloc: malloc() of Ascii description failed");
        rv != 0)
        return rv;
    return icm_resize_array(owner, unicodeText, unicodeAllocated, unicodeCount, "icmTextDescription_alloc: size overflow",
                            "icmTextDescription_alloc: malloc() of Unicode description failed");
}

int icmTextDescription::read(unsigned int len, unsigned int offset) {
    // Header, then the three count headers of 4, 8 and 3 bytes; the
    // ScriptCode area itself is not required.
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmTextDescription", len, offset, 23, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    return decode(bp, buf.get() + len);
}

// Takes the cursor by reference and moves it past the description, so a caller can go on with
// whatever follows in the same buffer. On failure the cursor stays at the part that failed, and
// fields decoded before it keep their new values.
int icmTextDescription::decode(const unsigned char*& bp, const unsigned char* end) {
    // Tested again although read() asks for 23 bytes, because this method accepts any range from
    // its caller.
    if (remaining(bp, end) < 8) return owner->fail(1, "icmTextDescription_read: Data too short to type descriptor");
    unsigned int sig = static_cast<unsigned int>(read_SInt32Number(bp));
    if (sig != typeSig)
        return owner->fail(1, "icmTextDescription_read: Wrong tag type (%s) for icmTextDescription",
                           sig_to_text(sig));
    bp += 8;

    // ASCII
    if (remaining(bp, end) < 4) return owner->fail(1, "icmTextDescription_read: Data too short to read Ascii header");
    asciiCount = read_UInt32Number(bp);
    bp += 4;
    if (asciiCount != 0) {
        // Comparing the count with the bytes left, before allocate(), means that the data's real
        // length limits how much memory a count can ask for.
        if (asciiCount > remaining(bp, end))
            return owner->fail(1, "icmTextDescription_read: Data too short to read Ascii string");
        // The strlen() below depends on this test to stop inside the counted bytes.
        if (is_unterminated_string(bp, asciiCount))
            return owner->fail(1, "icmTextDescription_read: ascii string is not terminated");
        if (int rv = allocate(); rv != 0) return rv;
        // Up to and including the first NUL; the counted bytes after it are
        // not kept (the write zero-fills them).
        unsigned int n = static_cast<unsigned int>(std::strlen(reinterpret_cast<const char*>(bp))) + 1;
        std::memcpy(asciiText, bp, n);
        // The cursor moves by the full count, not by what was copied: for a count of 6 holding
        // "Hi", a NUL and three more bytes, 3 bytes are kept and 6 are passed over.
        bp += asciiCount;
    }

    // Unicode
    if (remaining(bp, end) < 8)
        return owner->fail(1, "icmTextDescription_read: Data too short to read Unicode string");
    unicodeLanguage = read_UInt32Number(bp);
    unicodeCount = read_UInt32Number(bp + 4);
    bp += 8;
    if (unicodeCount != 0) {
        // Halving the space avoids doubling an untested count, which could wrap. With 7 bytes left
        // there is room for 3 units, so a count of 4 fails.
        if (unicodeCount > remaining(bp, end) / 2)
            return owner->fail(1, "icmTextDescription_read: Data too short to read Unicode string");
        if (is_unterminated_string16(bp, unicodeCount))
            return owner->fail(1, "icmTextDescription_read: Unicode string is not terminated");
        if (int rv = allocate(); rv != 0) return rv;
        unsigned int i = 0;
        // The loop has no bound of its own: the terminator test above guarantees a zero unit
        // within unicodeCount, so neither this index nor the closing zero passes the end of the
        // array.
        for (; read_UInt16Number(bp + 2 * i) != 0; i++)
            unicodeText[i] = static_cast<unsigned short>(read_UInt16Number(bp + 2 * i));
        unicodeText[i] = 0;
        bp += 2 * unicodeCount;
    }

    // ScriptCode
    if (remaining(bp, end) < 3)
        return owner->fail(1, "icmTextDescription_read: Data too short to read ScriptCode header");
    scriptCode = static_cast<unsigned short>(read_UInt16Number(bp));
    scriptCount = read_UInt8Number(bp + 2);
    bp += 3;
    if (scriptCount == 0) {
        // Clears text left from an earlier read into the same object.
        std::memset(scriptText, 0, icmScriptCodeAreaSize);
    } else {
        // The count comes from a byte in the file and must be checked against the fixed array
        // before the copy.
        if (scriptCount > icmScriptCodeAreaSize)
            return owner->fail(1, "icmTextDescription_read: ScriptCode string too long");
        if (scriptCount > remaining(bp, end))
            return owner->fail(1, "icmTextDescription_read: Data too short to read ScriptCode string");
        std::memcpy(scriptText, bp, scriptCount);
        // An unterminated string is accepted, shortened by its last byte.
        if (is_unterminated_string(scriptText, scriptCount)) scriptText[scriptCount - 1] = 0;
    }
    // The area has a fixed size in the layout, so the cursor passes all of it whatever scriptCount
    // says. If the data ends early the cursor lies beyond the end, so a caller that reads on must
    // compare it with the end first.
    bp += icmScriptCodeAreaSize;
    return 0;
}

// Size and allocation are checked before the buffer is made, and the file is touched last, so a
// text that encode() refuses leaves the file as it was.
int icmTextDescription::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmTextDescription_write get_size overflow");
    if (int rv = check_held(); rv != 0) return rv;
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmTextDescription_write malloc() failed");
    unsigned char* bp = buf.get();
    if (int rv = encode(bp); rv != 0) return rv;
    return icm_tag_write_end(owner, "icmTextDescription", offset, buf, len);
}

// A count raised without allocate() would make the encoder read past its array: a count of 5 with
// 3 allocated fails here. Counts below the allocation pass, and a count of zero needs no array.
int icmTextDescription::check_held() {
    if (asciiCount > asciiAllocated)
        return owner->fail(1, "icmTextDescription_write: Ascii text is not allocated for the current count");
    if (unicodeCount > unicodeAllocated)
        return owner->fail(1, "icmTextDescription_write: Unicode text is not allocated for the current count");
    return 0;
}

// Writes get_size() bytes at the cursor and moves it past them. It does not check for room, so the
// caller must provide that many bytes.
int icmTextDescription::encode(unsigned char*& bp) {
    // Repeated from write() because this method can also be called directly with a caller's own
    // buffer.
    if (int rv = check_held(); rv != 0) return rv;
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "icmTextDescription_write: write_SInt32Number() failed");
    write_SInt32Number(0, bp + 4);
    bp += 8;

    // ASCII
    if (int rv = write_UInt32Number(asciiCount, bp); rv != 0)
        return owner->fail(rv, "icmTextDescription_write: write_UInt32Number() failed");
    bp += 4;
    if (asciiCount != 0) {
        // Makes sure that the strlen() below finds its NUL within asciiCount bytes.
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(asciiText), asciiCount))
            return owner->fail(1, "icmTextDescription_write: ascii string is not terminated");
        unsigned int n = static_cast<unsigned int>(std::strlen(asciiText));
        std::memcpy(bp, asciiText, n);
        // Zeros replace the NUL and whatever the array holds after it: "Hi" with a count of 6
        // becomes two characters and four zeros.
        std::memset(bp + n, 0, asciiCount - n);
        bp += asciiCount;
    }

    // Unicode
    if (int rv = write_UInt32Number(unicodeLanguage, bp); rv != 0)
        return owner->fail(rv, "icmTextDescription_write: write_UInt32Number() failed");
    bp += 4;
    if (int rv = write_UInt32Number(unicodeCount, bp); rv != 0)
        return owner->fail(rv, "icmTextDescription_write: write_UInt32Number() failed");
    bp += 4;
    if (unicodeCount != 0) {
        unsigned int n = 0;
        while (n < unicodeCount && unicodeText[n] != 0) n++;
        // Reaching the count means that no zero unit was found, and the text is refused before any
        // of its units are written.
        if (n == unicodeCount) return owner->fail(1, "icmTextDescription_write: Unicode string is not terminated");
        for (unsigned int i = 0; i < unicodeCount; i++) {
            // Units from the first zero onwards are written as zero, whatever the array holds:
            // with a count of 5 and two characters, units 2 to 4 become zero.
            unsigned int c = i < n ? unicodeText[i] : 0;
            if (int rv = write_UInt16Number(c, bp); rv != 0)
                return owner->fail(rv, "icmTextDescription_write: write_UInt16Number() failed");
            bp += 2;
        }
    }

    // ScriptCode
    if (int rv = write_UInt16Number(scriptCode, bp); rv != 0)
        return owner->fail(rv, "icmTextDescription_write: write_UInt16Number() failed");
    bp += 2;
    if (int rv = write_UInt8Number(scriptCount, bp); rv != 0)
        return owner->fail(rv, "icmTextDescription_write: write_UInt8Number() failed");
    bp += 1;
    if (scriptCount != 0) {
        if (scriptCount > icmScriptCodeAreaSize)
            return owner->fail(1, "icmTextDescription_write: ScriptCode string too long");
        // Stricter than decode(), which accepts an unterminated string and cuts its last byte;
        // text set by a caller must already be terminated.
        if (is_unterminated_string(scriptText, scriptCount))
            return owner->fail(1, "icmTextDescription_write: ScriptCode string is not terminated");
        // Copies the whole area, not just scriptCount bytes, so bytes of scriptText beyond the
        // count reach the file too.
        std::memcpy(bp, scriptText, icmScriptCodeAreaSize);
    } else {
        // The area is part of the tag even without ScriptCode text, so it is filled instead of
        // skipped.
        std::memset(bp, 0, icmScriptCodeAreaSize);
    }
    bp += icmScriptCodeAreaSize;
    return 0;
}

// Prints each of the three texts on its own, or a line saying that it has no data. The lengths
// shown are the stored counts, while the characters shown are limited to what the object holds, so
// a count raised without allocate() can still be dumped.
void icmTextDescription::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    bool all = verb >= 2;
    op->printf("TextDescription:\n");

    if (asciiCount == 0) {
        op->printf("  No ASCII data\n");
    } else {
        op->printf("  ASCII data, length %lu chars:\n", static_cast<unsigned long>(asciiCount));
        // Drops the terminating NUL; this branch has a nonzero count, so the subtraction cannot
        // wrap.
        unsigned int n = asciiCount - 1;
        if (asciiText == nullptr) n = 0;
        // With a count of 10 and 4 bytes allocated, n falls from 9 to 4.
        if (n > asciiAllocated) n = asciiAllocated;
        icm_dump_rows(op, icmRowItem::Char, asciiText, n, all);
    }

    if (unicodeCount == 0) {
        op->printf("  No Unicode data\n");
    } else {
        op->printf("  Unicode Data, Language code 0x%x, length %lu chars\n", unicodeLanguage,
                   static_cast<unsigned long>(unicodeCount));
        // Unlike the ASCII part, this keeps the terminator, so the closing zero unit is passed on
        // as well.
        unsigned int n = unicodeText == nullptr ? 0 : unicodeCount;
        if (n > unicodeAllocated) n = unicodeAllocated;
        icm_dump_rows(op, icmRowItem::Hex16, unicodeText, n, all);
    }

    if (scriptCount == 0) {
        op->printf("  No ScriptCode data\n");
    } else {
        op->printf("  ScriptCode Data, Code 0x%x, length %lu chars\n", scriptCode,
                   static_cast<unsigned long>(scriptCount));
        // A caller can set scriptCount above the size of the fixed array, so the smaller of the
        // two is used.
        unsigned int n = scriptCount < icmScriptCodeAreaSize ? scriptCount : icmScriptCodeAreaSize;
        icm_dump_rows(op, icmRowItem::Hex8, scriptText, n, all);
    }
}

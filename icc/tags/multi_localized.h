// The multi-localised Unicode tag type ('mluc'): texts in UTF-16, one per
// language and country. The texts share one array of 16-bit units that
// holds the tag's string area as stored, so that shared and overlapping
// strings keep their layout through a read and a write.
#pragma once

#include "icc/tags/tag.h"

struct icmMlucRecord {
    unsigned int language;  // two ASCII characters, first in the high byte ('en')
    unsigned int country;   // likewise ('US'), or 0
    unsigned int start;     // first unit of the text in data
    unsigned int length;    // units of the text
};

class icmMultiLocalizedUnicode : public icmTagObject {
public:
    explicit icmMultiLocalizedUnicode(icc* owner_) : icmTagObject(owner_, icm_sig("mluc")) {}
    ~icmMultiLocalizedUnicode() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    // Sizes records for count and data for units (zero-filled).
    int allocate() override;

    // An 'mluc' embedded in another tag (a profile sequence entry of a
    // version 4 profile): decode parses one from the cursor, type signature
    // included, its extent being the end of its last text (or of its
    // records); end points one past the last valid byte; the cursor ends just
    // past it. encode emits get_size() bytes at the cursor and moves it on.
    int decode(const unsigned char*& bp, const unsigned char* end);
    int encode(unsigned char*& bp);

    // Text i as UTF-8 into buf of size bytes (always terminated, cut at a
    // whole character); returns the bytes the whole text needs without the
    // terminator. Unpaired surrogates become U+FFFD.
    unsigned int get_utf8(unsigned int i, char* buf, unsigned int size) const;

    unsigned int recordsAllocated = 0;
    unsigned int dataAllocated = 0;
    unsigned int count = 0;  // records
    unsigned int units = 0;  // 16-bit units of the string area
    icmMlucRecord* records = nullptr;
    unsigned short* data = nullptr;

private:
    int parse(const unsigned char* bp, unsigned int len);
    int serialise(unsigned char* bp);
};

icmTagObject* new_icmMultiLocalizedUnicode(icc* owner);

// The multi-localised Unicode tag type: records, UTF-8 text, the encoding and
// damaged tags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icc/tags/multi_localized.h"
#include "tests/support/bytes.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::OneTag;
using tagtest::written;

namespace {

// Length and offset are in bytes, and the offset counts from the start of the tag, as stored in
// the file. The records in the object use 16-bit units instead.
struct Rec {
    uint32_t lang, country, length, offset;
};

// Text begins at 16 + recSize * records, so at 28 for one 12-byte record and 52 for three. Lengths
// and offsets are written as given, which lets callers build damaged tags. With any records,
// recSize must be at least 12, or the padding count would wrap.
Bytes mluc(const std::vector<Rec>& recs, const std::vector<uint16_t>& units, uint32_t recSize = 12) {
    Bytes b;
    b.sig("mluc").u32(0).u32(static_cast<uint32_t>(recs.size())).u32(recSize);
    for (const Rec& r : recs) {
        b.u16(r.lang).u16(r.country).u32(r.length).u32(r.offset);
        b.zeros(recSize - 12);
    }
    for (uint16_t u : units) b.u16(u);
    return b;
}

// The buffer starts zeroed, so an index past the last record gives an empty string even if nothing
// is written. The size must be at least 1.
std::string text(const icmMultiLocalizedUnicode* m, unsigned int i, unsigned int size = 256) {
    std::vector<char> buf(size);
    m->get_utf8(i, buf.data(), size);
    return buf.data();
}

}  // namespace

TEST(MultiLocalized, ReadsRecordsAsUtf8) {
    // en_US "Ab\u00e9\u20ac", de_DE a pair and an unpaired surrogate, fr the
    // last two units of the first text.
    const Bytes b = mluc({{0x656e, 0x5553, 8, 52}, {0x6465, 0x4445, 6, 60}, {0x6672, 0, 4, 56}},
                         {'A', 'b', 0x00e9, 0x20ac, 0xd83d, 0xde00, 0xdc00});
    OneTag<icmMultiLocalizedUnicode> t(b);
    ASSERT_NE(t.obj, nullptr) << t.error();
    ASSERT_EQ(t.obj->count, 3u);
    EXPECT_EQ(t.obj->records[1].language, 0x6465u);
    EXPECT_EQ(text(t.obj, 0), "Ab\xc3\xa9\xe2\x82\xac");
    // The pair d83d de00 combines to U+1F600, four bytes in UTF-8. The lone dc00 has no partner
    // and becomes U+FFFD, ef bf bd.
    EXPECT_EQ(text(t.obj, 1), "\xf0\x9f\x98\x80\xef\xbf\xbd");
    EXPECT_EQ(text(t.obj, 2), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(text(t.obj, 3), "");
    // A small buffer cuts at a whole character and reports the full need.
    char small[5];
    EXPECT_EQ(t.obj->get_utf8(0, small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "Ab\xc3\xa9");
    // Shared and overlapping texts keep their layout.
    EXPECT_EQ(written(t.obj), b.vec());

    const std::string d1 = dumped(t.obj, 1), d2 = dumped(t.obj, 2);
    EXPECT_EQ(dumped(t.obj, 0), "");
    EXPECT_EQ(d1, "Multi-Localized Unicode:\n  No. records = 3\n  en_US: \"Ab\xc3\xa9\xe2\x82\xac\"\n  ...\n");
    EXPECT_NE(d2.find("  fr_??: \"\xc3\xa9\xe2\x82\xac\"\n"), std::string::npos) << d2;
    // The byte offset 56 becomes (56 - 52) / 2 = unit 2, and 4 bytes become 2 units.
    EXPECT_NE(dumped(t.obj, 3).find("units 2 at 2"), std::string::npos);
}

TEST(MultiLocalized, LongerRecordsAreReadAndWrittenAsTwelveBytes) {
    // With 16-byte records the text starts at 32. Writing drops the four extra bytes, so the
    // offset must be recomputed to 28.
    OneTag<icmMultiLocalizedUnicode> t(mluc({{0x656e, 0x5553, 4, 16 + 16}}, {'h', 'i'}, 16));
    ASSERT_NE(t.obj, nullptr) << t.error();
    EXPECT_EQ(text(t.obj, 0), "hi");
    EXPECT_EQ(written(t.obj), mluc({{0x656e, 0x5553, 4, 28}}, {'h', 'i'}).vec());
}

TEST(MultiLocalized, DamagedTagsFailBeforeAllocating) {
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;
    };
    // Several cases aim at 32-bit wrap-around: 16 + 0x7fffffff * 12 would wrap to 4, and
    // 0xfffffffe + 4 to 2, both seemingly inside the tag. Offset 33 is refused in a 32-byte tag
    // even for an empty text. Offset 29 with length 2 stays within the tag, so only the alignment
    // check catches it.
    const Case cases[] = {
        {"short", Bytes().sig("mluc").u32(0).u32(0), "icmMultiLocalizedUnicode_read: Tag too small to be legal"},
        {"record size 8", mluc({}, {}, 8), "icmMultiLocalizedUnicode_read: record size 8 too small"},
        {"huge count", Bytes().sig("mluc").u32(0).u32(0x7fffffff).u32(12).zeros(12),
         "icmMultiLocalizedUnicode_read: records run past the tag"},
        {"odd length", mluc({{0x656e, 0x5553, 3, 28}}, {'a', 'b'}),
         "icmMultiLocalizedUnicode_read: record 0 has an odd length"},
        {"length past the end", mluc({{0x656e, 0x5553, 6, 28}}, {'a', 'b'}),
         "icmMultiLocalizedUnicode_read: record 0 text lies outside the tag"},
        {"offset past the end", mluc({{0x656e, 0x5553, 0, 33}}, {'a', 'b'}),
         "icmMultiLocalizedUnicode_read: record 0 text lies outside the tag"},
        {"offset wraps", mluc({{0x656e, 0x5553, 4, 0xfffffffe}}, {'a', 'b'}),
         "icmMultiLocalizedUnicode_read: record 0 text lies outside the tag"},
        {"text in the records", mluc({{0x656e, 0x5553, 2, 0}, {0x656e, 0x5553, 2, 8}}, {'a'}),
         "icmMultiLocalizedUnicode_read: record 0 text lies outside the tag"},
        {"odd offset", mluc({{0x656e, 0x5553, 2, 29}}, {'a', 'b'}),
         "icmMultiLocalizedUnicode_read: record 0 text is not on a 16-bit unit"},
    };
    for (const Case& c : cases) {
        tagtest::RecordingAlloc al;
        ProfileFromBytes pr(make_profile({{"desc", c.tag}}).vec(), &al);
        ASSERT_EQ(pr.status, 0) << c.what;
        // Opening the profile allocates too; the reset leaves only what read_tag() asks for.
        al.largest = 0;
        EXPECT_EQ(pr.p->read_tag(icm_sig("desc")), nullptr) << c.what;
        EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
        EXPECT_LE(al.largest, c.tag.size() + 64) << c.what;
    }
}

TEST(MultiLocalized, BuiltInMemory) {
    icc* p = new_icc();
    auto* m = static_cast<icmMultiLocalizedUnicode*>(p->add_tag(icm_sig("cprt"), icm_sig("mluc")));
    ASSERT_NE(m, nullptr) << p->errorText;
    // Both sizes must be set before allocate(), which makes room for the records and the text from
    // them.
    m->count = 1;
    m->units = 2;
    ASSERT_EQ(m->allocate(), 0);
    // The offset comes before the length here, the reverse of Rec. Offset 0 and length 2 in units
    // are written as byte offset 28 and byte length 4.
    m->records[0] = {0x656e, 0x5553, 0, 2};
    m->data[0] = 'O';
    m->data[1] = 'k';
    EXPECT_EQ(written(m), mluc({{0x656e, 0x5553, 4, 28}}, {'O', 'k'}).vec());
    // A record beyond the data is refused.
    m->records[0].length = 3;
    int status = 0;
    // Three units from offset 0 run past the two that were allocated, so the write must stop with
    // status 1.
    written(m, &status);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(p->errorText, "icmMultiLocalizedUnicode_write: record 0 text lies outside the data");
    p->del();
}

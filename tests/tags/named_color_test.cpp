// Named colour ('ncol', 'ncl2') and colorant table ('clrt') tags.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "icc/tags/colorant_table.h"
#include "icc/tags/named_color.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::read_direct;
using tagtest::written;

namespace {

// A string in a zero-padded field of n bytes.
Bytes field(const std::string& s, size_t n = 32) {
    Bytes b;
    // The subtraction is unsigned, so s must not be longer than n. A string of exactly 32
    // characters gets no zero at all, which gives the unterminated field that the string tests
    // need.
    b.str(s).zeros(n - s.size());
    return b;
}

// 'ncl2' with two colours, three device values each.
Bytes ncl2_tag() {
    Bytes t;
    // The fixed part is five 32-bit words (type, reserved, vendor flag, colour count, device
    // count) and two 32-byte name fields, 20 + 64 = 84 bytes. The colour count is at offset 12,
    // where the count test patches it.
    t.sig("ncl2").u32(0).u32(0xabcd).u32(2).u32(3).append(field("Pre")).append(field("Suf"));
    // An entry is a 32-byte name, three 16-bit PCS values and three 16-bit device values, 44
    // bytes. In version 2 Lab, L* is v * 100 / 0xff00 and a* and b* are v / 256 - 128, so 0xff00,
    // 0x8000, 0x9000 means 100, 0, 16 and Green's 0x7f80, 0x7000, 0x8000 means 50, -16, 0.
    t.append(field("Red")).u16(0xff00).u16(0x8000).u16(0x9000).u16(0xffff).u16(0).u16(0);
    t.append(field("Green")).u16(0x7f80).u16(0x7000).u16(0x8000).u16(0).u16(0x8000).u16(0xffff);
    return t;  // 84 + 2 * 44 = 172 bytes
}

// 'ncol' with two colours for an RGB profile.
Bytes ncol_tag() {
    Bytes t;
    // The layout stores no device count and no PCS values, and its strings are packed with their
    // terminators instead of padded. The running offsets are 16 after the four words, 20 after
    // "Pre", 24 after "Suf", 31 after Red and 40 after Green; the truncation test depends on them.
    t.sig("ncol").u32(0).u32(7).u32(2).str("Pre").u8(0).str("Suf").u8(0);
    t.str("Red").u8(0).u8(0xff).u8(0).u8(0);
    t.str("Green").u8(0).u8(0).u8(0x80).u8(0xff);
    return t;  // 40 bytes
}

// 'clrt' with two colorants.
Bytes clrt_tag(uint16_t a = 0xff00, uint16_t b = 0x8000, uint16_t c = 0x9000) {
    Bytes t;
    // There is no vendor flag here, so the count is at offset 8 and the entries start at 12. An
    // entry is a 32-byte name and three 16-bit PCS values, 38 bytes, with no device values. The
    // default arguments are the version 2 encoding of Lab 100, 0, 16.
    t.sig("clrt").u32(0).u32(2);
    t.append(field("Cyan")).u16(a).u16(b).u16(c);
    t.append(field("Magenta")).u16(0x7f80).u16(0x7000).u16(0x8000);
    return t;  // 12 + 2 * 38 = 88 bytes
}

// Builds a profile whose tag table holds just this one tag. The class, colour space and PCS go
// into the header because the readers take facts from there that the tag does not hold: the 'ncol'
// device count from the space, and the meaning of the PCS values from the PCS and class.
Bytes profile_with(const char* tagSig, const Bytes& tag, const char* cls = "nmcl", const char* space = "RGB ",
                   const char* pcs = "Lab ") {
    return make_profile({{tagSig, tag}}, make_header(cls, space, pcs));
}

}  // namespace

TEST(NamedColor2, ReadWriteDump) {
    ProfileFromBytes pr(profile_with("ncl2", ncl2_tag()).vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    auto* nc = static_cast<icmNamedColor*>(pr.p->read_tag(icm_sig("ncl2")));
    ASSERT_NE(nc, nullptr) << pr.p->errorText;
    EXPECT_EQ(nc->typeSig, icm_sig("ncl2"));
    EXPECT_EQ(nc->vendorFlag, 0xabcdu);
    ASSERT_EQ(nc->colorCount, 2u);
    EXPECT_EQ(nc->deviceCoordCount, 3u);
    EXPECT_STREQ(nc->colors[1].rootName, "Green");
    EXPECT_DOUBLE_EQ(nc->colors[1].pcsCoords[0], 50.0);  // version 2 Lab: 0x7f80 is L* 50
    EXPECT_DOUBLE_EQ(nc->colors[1].pcsCoords[1], -16.0);
    EXPECT_DOUBLE_EQ(nc->colors[0].deviceCoords[0], 1.0);
    EXPECT_EQ(nc->get_size(), 172u);
    // Writing the object back must give the input byte for byte, so the reserved word, the padding
    // and the rounding of each value are checked along with the fields above.
    EXPECT_EQ(written(nc), ncl2_tag().vec());

    const std::string head =
        "NamedColor2:\n  Vendor Flag = 0xabcd\n  No. colors  = 2\n  No. dev. coords = 3\n"
        "  Name prefix = 'Pre'\n  Name suffix = 'Suf'\n";
    // The device value 0x8000 prints as 0.500008 because 16-bit device values are divided by
    // 65535, not 65536: 32768 / 65535 = 0.5000076.
    const std::string colours =
        "    Color 0:\n      Name root = 'Red'\n      Lab = 100.000000, 0.000000, 16.000000\n"
        "      Device Coords = 1.000000, 0.000000, 0.000000\n"
        "    Color 1:\n      Name root = 'Green'\n      Lab = 50.000000, -16.000000, 0.000000\n"
        "      Device Coords = 0.000000, 0.500008, 1.000000\n";
    // Level 0 prints nothing, level 1 the header fields, and level 2 adds the entries. Level 3 has
    // nothing further to add for this type, so it must equal level 2.
    EXPECT_EQ(dumped(nc, 0), "");
    EXPECT_EQ(dumped(nc, 1), head);
    EXPECT_EQ(dumped(nc, 2), head + colours);
    EXPECT_EQ(dumped(nc, 3), head + colours);
}

TEST(NamedColor, NcolReadWriteDump) {
    ProfileFromBytes pr(profile_with("ncol", ncol_tag(), "nmcl", "RGB ", "XYZ ").vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    auto* nc = static_cast<icmNamedColor*>(pr.p->read_tag(icm_sig("ncol")));
    ASSERT_NE(nc, nullptr) << pr.p->errorText;
    EXPECT_EQ(nc->typeSig, icm_sig("ncol"));
    EXPECT_STREQ(nc->prefix, "Pre");
    EXPECT_STREQ(nc->suffix, "Suf");
    ASSERT_EQ(nc->colorCount, 2u);
    EXPECT_STREQ(nc->colors[1].rootName, "Green");
    // Device values in this layout are single bytes divided by 255, so 0x80 is 0.501961 here,
    // where 0x8000 in 'ncl2' gives 0.500008.
    EXPECT_DOUBLE_EQ(nc->colors[1].deviceCoords[1], 128.0 / 255.0);
    // The size depends on the string lengths: 16 for the fixed words, 4 + 4 for prefix and suffix,
    // 4 + 3 for Red and 6 + 3 for Green, 40 in total.
    EXPECT_EQ(nc->get_size(), 40u);
    EXPECT_EQ(written(nc), ncol_tag().vec());

    const std::string head =
        "NamedColor:\n  Vendor Flag = 0x7\n  No. colors  = 2\n  No. dev. coords = 3\n"
        "  Name prefix = 'Pre'\n  Name suffix = 'Suf'\n";
    const std::string colours =  // no PCS line in the old layout
        "    Color 0:\n      Name root = 'Red'\n      Device Coords = 1.000000, 0.000000, 0.000000\n"
        "    Color 1:\n      Name root = 'Green'\n      Device Coords = 0.000000, 0.501961, 1.000000\n";
    EXPECT_EQ(dumped(nc, 1), head);
    EXPECT_EQ(dumped(nc, 2), head + colours);
    EXPECT_EQ(dumped(nc, 3), head + colours);
}

TEST(ColorantTable, ReadWriteDump) {
    // The header is CMYK, yet the table holds two colorants. The count comes from the tag, and a
    // difference from the number of channels in the header does not make the read fail.
    ProfileFromBytes pr(profile_with("clrt", clrt_tag(), "prtr", "CMYK", "Lab ").vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    auto* ct = static_cast<icmColorantTable*>(pr.p->read_tag(icm_sig("clrt")));
    ASSERT_NE(ct, nullptr) << pr.p->errorText;
    ASSERT_EQ(ct->colorantCount, 2u);
    EXPECT_STREQ(ct->colorants[1].colorantName, "Magenta");
    EXPECT_EQ(ct->get_size(), 88u);
    EXPECT_EQ(written(ct), clrt_tag().vec());
    const std::string head = "ColorantTable:\n  No. colorants  = 2\n";
    const std::string entries =
        "    Colorant 0:\n      Name = 'Cyan'\n      Lab = 100.000000, 0.000000, 16.000000\n"
        "    Colorant 1:\n      Name = 'Magenta'\n      Lab = 50.000000, -16.000000, 0.000000\n";
    EXPECT_EQ(dumped(ct, 0), "");
    EXPECT_EQ(dumped(ct, 1), head);
    EXPECT_EQ(dumped(ct, 2), head + entries);
    EXPECT_EQ(dumped(ct, 3), head + entries);
}

// Every truncation of the hand-made tags fails with the message of the first
// field that no longer fits (run under the sanitizer build to check that no
// byte beyond the tag's length is read).
TEST(NamedColorAndColorantTable, TruncationsFailWithTheRightMessage) {
    struct Range {
        // The ranges of a fixture must be in ascending order, since the loop below carries len on
        // from one range to the next. A range thus starts where the one before it ended.
        unsigned int below;  // lengths up to this (exclusive) give the message
        const char* message;
    };
    struct Fixture {
        const char* name;
        Bytes tag;
        const char* sig;
        const char* space;
        std::vector<Range> ranges;
    };
    // For 'ncol' the limits are the offsets at which a field becomes complete: lengths 16 to 19
    // cut the prefix, 20 to 23 the suffix, 24 to 27 the name Red and 28 to 30 its three device
    // bytes. For 'ncl2' a cut anywhere in a fixed-size entry gives one message. For 'clrt' the
    // count is compared with the length, so 12 to 87 fail alike.
    const Fixture fixtures[] = {
        {"ncol", ncol_tag(), "ncol", "RGB ",
         {{16, "icmNamedColor_read: Tag too small to be legal"},
          {20, "icmNamedColor_read: Color prefix is not null terminated"},
          {24, "icmNamedColor_read: Color suffix is not null terminated"},
          {28, "icmNamedColorVal_read: Root name string not terminated"},
          {31, "icmNamedColorVal_read: Data too short to read device coords"},
          {37, "icmNamedColorVal_read: Root name string not terminated"},
          {40, "icmNamedColorVal_read: Data too short to read device coords"}}},
        {"ncl2", ncl2_tag(), "ncl2", "RGB ",
         {{84, "icmNamedColor_read: Tag too small to be legal"},
          {172, "icmNamedColorVal2_read: Data too short to read"}}},
        {"clrt", clrt_tag(), "clrt", "CMYK",
         {{12, "icmColorantTable_read: Tag too small to be legal"}, {88, "icmColorantTable_read count overflow"}}},
    };
    for (const Fixture& fx : fixtures) {
        ProfileFromBytes pr(profile_with(fx.sig, fx.tag, "nmcl", fx.space).vec());
        ASSERT_EQ(pr.status, 0) << fx.name << ": " << pr.p->errorText;
        // The cast turns the pointer back into the five-character array, four letters and the
        // terminator, that icm_sig is given elsewhere as a literal. It is valid only while sig
        // points to a literal of exactly four characters.
        unsigned int typeSig = icm_sig(*reinterpret_cast<const char(*)[5]>(fx.sig));
        // The full length is read first and must succeed, so the failures that follow come from
        // the shorter length and not from a fault in the fixture.
        EXPECT_EQ(read_direct(pr.p, typeSig, typeSig, static_cast<unsigned int>(fx.tag.size())), 0) << fx.name;
        unsigned int len = 0;
        for (const Range& r : fx.ranges) {
            for (; len < r.below; len++) {
                // The text is cleared for each length; otherwise a read that failed without
                // setting a message would pass on the message left by the length before.
                pr.p->errorText[0] = '\0';
                EXPECT_EQ(read_direct(pr.p, typeSig, typeSig, len), 1) << fx.name << " length " << len;
                EXPECT_STREQ(pr.p->errorText, r.message) << fx.name << " length " << len;
            }
        }
        // Ending at the tag's size shows that the ranges covered each length from 0 to one byte
        // short of the whole tag. If a fixture grows and its table is not extended, this fails.
        EXPECT_EQ(len, fx.tag.size()) << fx.name;
    }
}

// A count that cannot fit in the tag fails before the array for all entries
// is allocated: one whose array size overflows 32 bits with the allocation's
// message, a smaller one with the message of the first entry that is bad or
// missing.
TEST(NamedColorAndColorantTable, AbsurdCountsFailBeforeAllocating) {
    struct Case {
        const char* what;
        const char* sig;
        Bytes tag;
        const char* message;
    };
    Bytes ncolHuge = ncol_tag();
    // Two colours are present and end at byte 40, the end of the tag, so the search for the third
    // name finds no terminator.
    ncolHuge.put32(12, 20000000u);  // 3.7 GB of entries: no size overflow to stop it
    Bytes ncl2Huge = ncl2_tag();
    ncl2Huge.put32(12, 0xffffffffu);
    Bytes ncl2Overflow = ncl2_tag();
    // 0x10000000 is 2^28, and 2^28 entries pass 32 bits once an entry takes 16 bytes. The 32-byte
    // name alone is more than that, so the product overflows although the count looks less extreme
    // than 0xffffffff.
    ncl2Overflow.put32(12, 0x10000000u);
    Bytes ncolOverflow = ncol_tag();
    ncolOverflow.put32(12, 0xffffffffu);
    Bytes ncl2HugeBadName = ncl2_tag();
    ncl2HugeBadName.put32(12, 20000000u);
    // Offset 84 + 44 is the start of the second entry. Filling its 32 name bytes leaves no
    // terminator, while the first entry stays valid. The expected message is about this name and
    // not about missing data, so the entries must be examined in order, before memory for 20000000
    // of them is asked for.
    for (int i = 0; i < 32; i++) ncl2HugeBadName.vec()[84 + 44 + i] = 'x';  // second colour's name
    Bytes ncl2Empty;
    // The tag stops at byte 84 with no entry at all. The device count is 15, the highest allowed,
    // so the read passes the channel limit and fails on the first entry, which would need 32 + 6 +
    // 30 = 68 bytes.
    ncl2Empty.sig("ncl2").u32(0).u32(0).u32(20000000u).u32(15).append(field("")).append(field(""));
    Bytes clrtHuge = clrt_tag();
    clrtHuge.put32(8, 0xffffffffu);
    const Case cases[] = {
        {"ncol, third colour missing", "ncol", ncolHuge, "icmNamedColorVal_read: Root name string not terminated"},
        {"ncol, size overflow", "ncol", ncolOverflow, "icmNamedColor_alloc: size overflow"},
        {"ncl2, all-ones count", "ncl2", ncl2Huge, "icmNamedColor_alloc: size overflow"},
        {"ncl2, size overflow", "ncl2", ncl2Overflow, "icmNamedColor_alloc: size overflow"},
        {"ncl2, bad second colour first", "ncl2", ncl2HugeBadName,
         "icmNamedColorVal2_read: Root name string not terminated"},
        {"ncl2, no colour at all", "ncl2", ncl2Empty, "icmNamedColorVal2_read: Data too short to read"},
        {"clrt", "clrt", clrtHuge, "icmColorantTable_read count overflow"},
    };
    for (const Case& c : cases) {
        // The allocator is declared outside the inner block so that it outlives the profile, which
        // still uses it when it is destroyed.
        tagtest::RecordingAlloc al;
        {
            ProfileFromBytes pr(profile_with(c.sig, c.tag).vec(), &al);
            ASSERT_EQ(pr.status, 0) << c.what;
            EXPECT_EQ(pr.p->read_tag(icm_sig(*reinterpret_cast<const char(*)[5]>(c.sig))), nullptr) << c.what;
            EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
            // Code 1 marks bad data. A failed allocation gives 2, as the allocation test below
            // checks, so this also shows that the read did not get as far as an allocation that
            // was refused.
            EXPECT_EQ(pr.p->errorCode, 1) << c.what;
        }
        // The limit covers opening the profile as well as reading the tag. It is far above what
        // these small profiles need and far below the array for 20000000 entries, so a change that
        // allocates first and checks later is caught here.
        EXPECT_LT(al.largest, 4096u) << c.what;
    }
}

TEST(NamedColor, DeviceChannelLimit) {
    struct Case {
        unsigned int n;
        int status;
    };
    // 15 is the last count accepted and 16 the first refused. 0 is legal and gives entries with a
    // name and PCS values only. The largest 32-bit count must meet the same limit and not wrap in
    // a size calculation.
    for (Case c : {Case{0, 0}, Case{15, 0}, Case{16, 1}, Case{0xffffffffu, 1}}) {
        Bytes t;
        t.sig("ncl2").u32(0).u32(0).u32(1).u32(c.n).append(field("")).append(field(""));
        t.append(field("N")).u16(0).u16(0x8000).u16(0x8000);
        // Device values are appended only for the counts that should read. With 16 the entry is
        // therefore too short as well, and the expected message shows that the limit is checked
        // before the entry's length.
        if (c.n <= 15) t.zeros(2 * c.n);
        ProfileFromBytes pr(profile_with("ncl2", t).vec());
        ASSERT_EQ(pr.status, 0);
        icmTagObject* o = pr.p->read_tag(icm_sig("ncl2"));
        if (c.status == 0) {
            ASSERT_NE(o, nullptr) << c.n << ": " << pr.p->errorText;
            EXPECT_EQ(static_cast<icmNamedColor*>(o)->deviceCoordCount, c.n);
            EXPECT_EQ(written(o), t.vec());
        } else {
            EXPECT_EQ(o, nullptr) << c.n;
            EXPECT_STREQ(pr.p->errorText, "icmNamedColor_read: Can't handle more than 15 device channels");
        }
    }
}

// 'ncol' takes its device value count from the header's colour space.
TEST(NamedColor, NcolChannelsFollowHeader) {
    Bytes t;
    // The four device bytes decode as v / 255: 0xff is 1.0, 0x33 is 51 / 255 = 0.2, 0x66 is 0.4
    // and 0x99 is 0.6.
    t.sig("ncol").u32(0).u32(0).u32(1).u8(0).u8(0).str("X").u8(0).u8(0xff).u8(0x33).u8(0x66).u8(0x99);
    struct Case {
        const char* space;
        unsigned int n;
    };
    // The same 24 bytes serve all three spaces. GRAY uses one device byte and RGB three, which
    // leaves three bytes and one byte over at the end; such a remainder must not make the read
    // fail.
    for (Case c : {Case{"GRAY", 1}, Case{"RGB ", 3}, Case{"CMYK", 4}}) {
        ProfileFromBytes pr(profile_with("ncol", t, "nmcl", c.space, "XYZ ").vec());
        ASSERT_EQ(pr.status, 0) << c.space;
        auto* nc = static_cast<icmNamedColor*>(pr.p->read_tag(icm_sig("ncol")));
        ASSERT_NE(nc, nullptr) << c.space << ": " << pr.p->errorText;
        EXPECT_EQ(nc->deviceCoordCount, c.n) << c.space;
        const double want[4] = {1.0, 0.2, 0.4, 0.6};
        for (unsigned int i = 0; i < c.n; i++) EXPECT_DOUBLE_EQ(nc->colors[0].deviceCoords[i], want[i]) << c.space;
        // The size follows the values in use and not the length read: 21 for GRAY, 23 for RGB and
        // 24 for CMYK.
        EXPECT_EQ(nc->get_size(), 20u + c.n) << c.space;  // 16, two empty strings, "X", n
    }
}

TEST(NamedColor, UnterminatedStringsOnRead) {
    // A name has room for 32 bytes including its terminator, so 31 characters is the longest that
    // reads and 32 the shortest that fails.
    const std::string s31(31, 'p'), s32(32, 'p');
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;  // nullptr: reads
    };
    auto ncol = [](const std::string& pre, const std::string& suf, const std::string& root) {
        Bytes t;
        // The terminator is always written, so a 32-character string here does end, at its 33rd
        // byte. It must still be refused, because the terminator has to lie within the first 32
        // bytes. The three zeros are the device values of the default RGB header.
        t.sig("ncol").u32(0).u32(0).u32(1).str(pre).u8(0).str(suf).u8(0).str(root).u8(0).zeros(3);
        return t;
    };
    auto ncl2 = [](Bytes pre, Bytes suf, Bytes root) {
        Bytes t;
        // A device count of 0 keeps the entry to its name and PCS values. Each name arrives as a
        // ready 32-byte field, so field(s32) has no terminator, and the next field follows it
        // directly.
        t.sig("ncl2").u32(0).u32(0).u32(1).u32(0).append(pre).append(suf).append(root).u16(0).u16(0).u16(0);
        return t;
    };
    const Case cases[] = {
        {"ncol prefix of 31", ncol(s31, "", ""), nullptr},
        {"ncol prefix of 32", ncol(s32, "", ""), "icmNamedColor_read: Color prefix is not null terminated"},
        {"ncol suffix of 32", ncol("", s32, ""), "icmNamedColor_read: Color suffix is not null terminated"},
        {"ncol root of 31", ncol("", "", s31), nullptr},
        {"ncol root of 32", ncol("", "", s32), "icmNamedColorVal_read: Root name string not terminated"},
        {"ncl2 prefix of 31", ncl2(field(s31), field(""), field("")), nullptr},
        {"ncl2 prefix of 32", ncl2(field(s32), field(""), field("")),
         "icmNamedColor_read: Color prefix is not null terminated"},
        {"ncl2 suffix of 32", ncl2(field(""), field(s32), field("")),
         "icmNamedColor_read: Color suffix is not null terminated"},
        {"ncl2 root of 32", ncl2(field(""), field(""), field(s32)),
         "icmNamedColorVal2_read: Root name string not terminated"},
    };
    for (const Case& c : cases) {
        // The tag type is taken from the case's description: the fourth character is 'l' in "ncol"
        // and '2' in "ncl2". New cases must keep one of these words at the start.
        const char* sig = c.what[3] == 'l' ? "ncol" : "ncl2";
        ProfileFromBytes pr(profile_with(sig, c.tag).vec());
        ASSERT_EQ(pr.status, 0) << c.what;
        icmTagObject* o = pr.p->read_tag(icm_sig(*reinterpret_cast<const char(*)[5]>(sig)));
        if (c.message == nullptr) {
            ASSERT_NE(o, nullptr) << c.what << ": " << pr.p->errorText;
            EXPECT_EQ(written(o), c.tag.vec()) << c.what;
        } else {
            EXPECT_EQ(o, nullptr) << c.what;
            EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
        }
    }
}

TEST(NamedColorAndColorantTable, WrongTypeSignature) {
    // The tag is filed as 'zzzz' with an unknown type inside, and the profile still opens, so the
    // type is not checked at that point. read_direct then hands the tag to a reader chosen by its
    // third argument. The length of 200 is above the smallest legal size of both types, 84 and 12,
    // so the failure is about the signature and not about size.
    ProfileFromBytes pr(profile_with("zzzz", Bytes().sig("ncl3").zeros(200)).vec());
    ASSERT_EQ(pr.status, 0);
    EXPECT_EQ(read_direct(pr.p, icm_sig("zzzz"), icm_sig("ncl2"), 200), 1);
    EXPECT_STREQ(pr.p->errorText, "icmNamedColor_read: Wrong tag type for icmNamedColor");
    EXPECT_EQ(read_direct(pr.p, icm_sig("zzzz"), icm_sig("clrt"), 200), 1);
    EXPECT_STREQ(pr.p->errorText, "icmColorantTable_read: Wrong tag type for icmColorantTable");
}

// The PCS encodings: 'ncl2' Lab is always version 2; a colorant table's Lab
// follows the version flag and is Lab in a device link whatever the header's
// PCS field says.
TEST(NamedColorAndColorantTable, PcsEncodings) {
    struct Case {
        const char* what;
        const char* sig;
        const char* cls;
        const char* pcs;
        bool v4;
        uint16_t raw[3];
        double want[3];
        const char* dumpLine;
    };
    // XYZ values decode as v / 32768, so 0x4000 is 0.5. Version 4 Lab uses L* = v * 100 / 65535
    // and a*, b* = v / 257 - 128, so 0xffff, 0x8080, 0x9090 is 100, 0, 16. Reading version 2 data
    // that way would give about 99.6 for 0xff00 and 15.4 for 0x9000, far outside the tolerance, so
    // a wrong choice of encoding shows.
    const Case cases[] = {
        {"ncl2 XYZ", "ncl2", "nmcl", "XYZ ", false, {0x8000, 0x4000, 0x2000}, {1.0, 0.5, 0.25}, "      XYZ = "},
        {"ncl2 Lab v2", "ncl2", "nmcl", "Lab ", false, {0xff00, 0x8000, 0x9000}, {100, 0, 16}, "      Lab = "},
        {"ncl2 Lab with v4 flag", "ncl2", "nmcl", "Lab ", true, {0xff00, 0x8000, 0x9000}, {100, 0, 16}, "      Lab = "},
        {"clrt XYZ", "clrt", "prtr", "XYZ ", false, {0x8000, 0x4000, 0x2000}, {1.0, 0.5, 0.25}, "      XYZ = "},
        {"clrt Lab v2", "clrt", "prtr", "Lab ", false, {0xff00, 0x8000, 0x9000}, {100, 0, 16}, "      Lab = "},
        {"clrt Lab v4", "clrt", "prtr", "Lab ", true, {0xffff, 0x8080, 0x9090}, {100, 0, 16}, "      Lab = "},
        {"clrt in a link with XYZ", "clrt", "link", "XYZ ", false, {0xff00, 0x8000, 0x9000}, {100, 0, 16},
         "      Lab = "},
    };
    for (const Case& c : cases) {
        Bytes t;
        // The second letter tells the types apart: 'c' in "ncl2", 'l' in "clrt". The same test
        // below picks the class to cast to, so the two must agree.
        if (c.sig[1] == 'c') {
            t.sig("ncl2").u32(0).u32(0).u32(1).u32(0).append(field("")).append(field(""));
        } else {
            t.sig("clrt").u32(0).u32(1);
        }
        t.append(field("A")).u16(c.raw[0]).u16(c.raw[1]).u16(c.raw[2]);
        ProfileFromBytes pr(profile_with(c.sig, t, c.cls, "RGB ", c.pcs).vec());
        ASSERT_EQ(pr.status, 0) << c.what << ": " << pr.p->errorText;
        // The flag is set by hand after the profile is opened and before the tag is read, because
        // the values are converted during the read. It stays set for the write, which must use the
        // same encoding to give the original bytes back.
        pr.p->isV4 = c.v4;
        icmTagObject* o = pr.p->read_tag(icm_sig(*reinterpret_cast<const char(*)[5]>(c.sig)));
        ASSERT_NE(o, nullptr) << c.what << ": " << pr.p->errorText;
        const double* got = c.sig[1] == 'c' ? static_cast<icmNamedColor*>(o)->colors[0].pcsCoords
                                              : static_cast<icmColorantTable*>(o)->colorants[0].pcsCoords;
        for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.what << " " << i;
        EXPECT_EQ(written(o), t.vec()) << c.what;
        EXPECT_NE(dumped(o, 2).find(c.dumpLine), std::string::npos) << c.what;
    }
}

// A PCS that is neither XYZ nor Lab fails an entry read with status 1 and no
// message of its own; writing such an entry names the problem.
TEST(NamedColorAndColorantTable, UnknownPcs) {
    Bytes n2;
    n2.sig("ncl2").u32(0).u32(0).u32(1).u32(0).append(field("")).append(field("")).append(field("A")).zeros(6);
    Bytes ct;
    ct.sig("clrt").u32(0).u32(1).append(field("A")).zeros(6);
    struct Case {
        const char* sig;
        Bytes tag;
        const char* writeMessage;
    };
    for (const Case& c : {Case{"ncl2", n2, "icmNamedColorVal2_write: Unknown PCS"},
                          Case{"clrt", ct, "icmColorantTableVal_write: Unknown PCS"}}) {
        // The header starts with a Lab PCS so that the first read succeeds and there is an object
        // to dump and write.
        ProfileFromBytes pr(make_profile({{c.sig, c.tag}}, make_header("prtr", "RGB ", "Lab ")).vec());
        ASSERT_EQ(pr.status, 0);
        icmTagObject* o = pr.p->read_tag(icm_sig(*reinterpret_cast<const char(*)[5]>(c.sig)));
        ASSERT_NE(o, nullptr);
        // From here on the object was read under Lab but the header names a PCS that the entries
        // cannot use. The second read, the dump and the write below all meet this state.
        pr.p->header->pcs = icm_sig("RGB ");
        // A known text is planted so that the check after the read can tell an untouched message
        // from one that was set or cleared.
        std::strcpy(pr.p->errorText, "earlier");
        pr.p->errorCode = 0;
        unsigned int typeSig = o->typeSig;
        EXPECT_EQ(read_direct(pr.p, typeSig, typeSig, static_cast<unsigned int>(c.tag.size())), 1) << c.sig;
        EXPECT_STREQ(pr.p->errorText, "earlier") << c.sig;
        // The dump does not fail on the unknown PCS; it prints a line in place of the coordinates.
        EXPECT_NE(dumped(o, 2).find("      Unexpected PCS\n"), std::string::npos) << c.sig;
        int rv = 0;
        written(o, &rv);
        EXPECT_EQ(rv, 1) << c.sig;
        EXPECT_STREQ(pr.p->errorText, c.writeMessage);
    }
}

TEST(NamedColorAndColorantTable, WriteFailures) {
    struct Case {
        const char* what;
        const char* sig;
        // Damages one field of an object that has been read without error. A plain function
        // pointer is enough because the lambdas capture nothing.
        void (*spoil)(icmTagObject*);
        const char* message;
    };
    // The numeric cases lie outside what the encoding can hold: device values must be in 0 to 1,
    // version 2 L* ends at 65535 * 100 / 65280, about 100.4, and a* just below 128. Several cases
    // spoil the second entry, so a write that checked only the first would be caught.
    const Case cases[] = {
        {"ncl2 device 1.5", "ncl2", [](icmTagObject* o) { static_cast<icmNamedColor*>(o)->colors[1].deviceCoords[2] = 1.5; },
         "icmNamedColorVal2_write: write of device coord failed"},
        {"ncl2 L* 200", "ncl2", [](icmTagObject* o) { static_cast<icmNamedColor*>(o)->colors[0].pcsCoords[0] = 200; },
         "icmNamedColorVal2_write: write of PCS coord failed"},
        {"ncl2 prefix", "ncl2", [](icmTagObject* o) { std::memset(static_cast<icmNamedColor*>(o)->prefix, 'a', 32); },
         "icmNamedColor_write: Color prefix is not null terminated"},
        {"ncl2 suffix", "ncl2", [](icmTagObject* o) { std::memset(static_cast<icmNamedColor*>(o)->suffix, 'a', 32); },
         "icmNamedColor_write: Color sufix is not null terminated"},
        {"ncl2 root", "ncl2",
         [](icmTagObject* o) { std::memset(static_cast<icmNamedColor*>(o)->colors[1].rootName, 'a', 32); },
         "icmNamedColorVal2_write: Root string names is unterminated"},
        {"ncol device -0.1", "ncol",
         [](icmTagObject* o) { static_cast<icmNamedColor*>(o)->colors[0].deviceCoords[0] = -0.1; },
         "icmNamedColorVal_write: write of device coord failed"},
        {"ncol prefix", "ncol", [](icmTagObject* o) { std::memset(static_cast<icmNamedColor*>(o)->prefix, 'a', 32); },
         "icmNamedColor_write: Color prefix is not null terminated"},
        {"ncol suffix", "ncol", [](icmTagObject* o) { std::memset(static_cast<icmNamedColor*>(o)->suffix, 'a', 32); },
         "icmNamedColor_write: Color sufix is not null terminated"},
        {"ncol root", "ncol",
         [](icmTagObject* o) { std::memset(static_cast<icmNamedColor*>(o)->colors[1].rootName, 'a', 32); },
         "icmNamedColorVal_write: Root string names is unterminated"},
        {"ncol 16 device values", "ncol", [](icmTagObject* o) { static_cast<icmNamedColor*>(o)->deviceCoordCount = 16; },
         "icmNamedColor_write: Can't handle more than 15 device channels"},
        {"clrt name", "clrt",
         [](icmTagObject* o) { std::memset(static_cast<icmColorantTable*>(o)->colorants[0].colorantName, 'a', 32); },
         "icmColorantTableVal_write: Name string is unterminated"},
        {"clrt a* 200", "clrt", [](icmTagObject* o) { static_cast<icmColorantTable*>(o)->colorants[1].pcsCoords[1] = 200; },
         "icmColorantTableVal_write: write of PCS coord failed"},
    };
    for (const Case& c : cases) {
        // The order of the tests matters: "ncol" and "ncl2" both have 'c' as second letter, so
        // "ncol" has to be picked out first by its final 'l'. What is left after the 'c' test is
        // "clrt".
        Bytes t = c.sig[3] == 'l' ? ncol_tag() : c.sig[1] == 'c' ? ncl2_tag() : clrt_tag();
        ProfileFromBytes pr(profile_with(c.sig, t).vec());
        icmTagObject* o = pr.p->read_tag(icm_sig(*reinterpret_cast<const char(*)[5]>(c.sig)));
        ASSERT_NE(o, nullptr) << c.what << ": " << pr.p->errorText;
        c.spoil(o);
        // rv starts at 0, so the 1 expected below can only have been stored by the failed write.
        int rv = 0;
        written(o, &rv);
        EXPECT_EQ(rv, 1) << c.what;
        EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
    }
}

// Name fields that a caller filled to all 32 bytes (no terminator) dump as
// exactly those 32 characters, without running into the neighbouring fields.
TEST(NamedColorAndColorantTable, FullNameFieldsDumpWhole) {
    // Each field gets its own letter, so a dump that ran past the end of one field would show
    // letters or bytes from another before the closing quote.
    const std::string a32(32, 'a'), b32(32, 'b'), c32(32, 'c');
    {
        ProfileFromBytes pr(profile_with("ncl2", ncl2_tag()).vec());
        auto* nc = static_cast<icmNamedColor*>(pr.p->read_tag(icm_sig("ncl2")));
        ASSERT_NE(nc, nullptr) << pr.p->errorText;
        std::memset(nc->prefix, 'a', 32);
        std::memset(nc->suffix, 'b', 32);
        std::memset(nc->colors[0].rootName, 'c', 32);
        const std::string d = dumped(nc, 2);
        EXPECT_NE(d.find("  Name prefix = '" + a32 + "'\n  Name suffix = '" + b32 + "'\n"), std::string::npos) << d;
        EXPECT_NE(d.find("    Color 0:\n      Name root = '" + c32 + "'\n      Lab = "), std::string::npos) << d;
    }
    {
        ProfileFromBytes pr(profile_with("clrt", clrt_tag(), "prtr", "CMYK", "Lab ").vec());
        auto* ct = static_cast<icmColorantTable*>(pr.p->read_tag(icm_sig("clrt")));
        ASSERT_NE(ct, nullptr) << pr.p->errorText;
        std::memset(ct->colorants[0].colorantName, 'a', 32);
        const std::string d = dumped(ct, 2);
        EXPECT_NE(d.find("    Colorant 0:\n      Name = '" + a32 + "'\n      Lab = "), std::string::npos) << d;
    }
}

// Tags built in memory through the profile write the same bytes as the
// hand-made ones.
TEST(NamedColorAndColorantTable, BuiltTagsMatchHandMadeBytes) {
    ProfileFromBytes pr(make_profile({}, make_header("nmcl", "RGB ", "Lab ")).vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;

    // The tags are made in an empty profile, which already has its header, because a new 'ncol'
    // object takes its device count from there.
    auto* ncol = static_cast<icmNamedColor*>(pr.p->add_tag(icm_sig("ncol"), icm_sig("ncol")));
    ASSERT_NE(ncol, nullptr) << pr.p->errorText;
    EXPECT_EQ(ncol->typeSig, icm_sig("ncol"));
    EXPECT_EQ(ncol->deviceCoordCount, 3u);  // from the header's RGB space
    ncol->vendorFlag = 7;
    ncol->colorCount = 2;
    // The count must be set before allocate(), which makes the entry array from it. Entries may be
    // filled only after this call.
    ASSERT_EQ(ncol->allocate(), 0);
    EXPECT_EQ(ncol->colors[1].owner, pr.p);
    std::strcpy(ncol->prefix, "Pre");
    std::strcpy(ncol->suffix, "Suf");
    std::strcpy(ncol->colors[0].rootName, "Red");
    ncol->colors[0].deviceCoords[0] = 1.0;
    std::strcpy(ncol->colors[1].rootName, "Green");
    // Red's second and third device values and Green's first are not set here. They must be 0 for
    // the bytes to match, so the test also relies on allocate() giving zeroed entries.
    ncol->colors[1].deviceCoords[1] = 128.0 / 255.0;
    ncol->colors[1].deviceCoords[2] = 1.0;
    EXPECT_EQ(written(ncol), ncol_tag().vec());

    auto* ncl2 = static_cast<icmNamedColor*>(pr.p->add_tag(icm_sig("ncl2"), icm_sig("ncl2")));
    ASSERT_NE(ncl2, nullptr) << pr.p->errorText;
    // The device count is not set for this object either. The comparison below needs the stored
    // count to be 3, so it has to come from the creation of the tag.
    ncl2->vendorFlag = 0xabcd;
    ncl2->colorCount = 2;
    ASSERT_EQ(ncl2->allocate(), 0);
    std::strcpy(ncl2->prefix, "Pre");
    std::strcpy(ncl2->suffix, "Suf");
    const double pcs[2][3] = {{100, 0, 16}, {50, -16, 0}};
    // 32768 / 65535 is the exact value of 0x8000 in a 16-bit device field. A plain 0.5 would fall
    // halfway between two codes and make the result depend on rounding.
    const double dev[2][3] = {{1, 0, 0}, {0, 32768.0 / 65535.0, 1}};
    const char* names[2] = {"Red", "Green"};
    for (int i = 0; i < 2; i++) {
        std::strcpy(ncl2->colors[i].rootName, names[i]);
        std::memcpy(ncl2->colors[i].pcsCoords, pcs[i], sizeof(pcs[i]));
        // sizeof(dev[i]) is three doubles, so only the first three device slots of the entry are
        // written.
        std::memcpy(ncl2->colors[i].deviceCoords, dev[i], sizeof(dev[i]));
    }
    EXPECT_EQ(written(ncl2), ncl2_tag().vec());

    auto* ct = static_cast<icmColorantTable*>(pr.p->add_tag(icm_sig("clrt"), icm_sig("clrt")));
    ASSERT_NE(ct, nullptr) << pr.p->errorText;
    ct->colorantCount = 2;
    ASSERT_EQ(ct->allocate(), 0);
    std::strcpy(ct->colorants[0].colorantName, "Cyan");
    std::memcpy(ct->colorants[0].pcsCoords, pcs[0], sizeof(pcs[0]));
    std::strcpy(ct->colorants[1].colorantName, "Magenta");
    std::memcpy(ct->colorants[1].pcsCoords, pcs[1], sizeof(pcs[1]));
    EXPECT_EQ(written(ct), clrt_tag().vec());
}

// Every allocation of a read can fail: the read reports it with status 2 and
// nothing leaks.
TEST(NamedColorAndColorantTable, AllocationFailures) {
    struct Fixture {
        const char* sig;
        Bytes tag;
        std::set<std::string> expected;
    };
    const Fixture fixtures[] = {
        {"ncol", ncol_tag(), {"icmNamedColor_read: malloc() failed", "icmNamedColor_alloc: malloc() of icmNamedColor data failed"}},
        {"ncl2", ncl2_tag(), {"icmNamedColor_read: malloc() failed", "icmNamedColor_alloc: malloc() of icmNamedColor data failed"}},
        {"clrt", clrt_tag(),
         {"icmColorantTable_read: malloc() failed", "icmColorantTable_alloc: malloc() of icmColorantTable data failed"}},
    };
    for (const Fixture& fx : fixtures) {
        // Collects the different messages met while the point of failure moves through the read,
        // for the comparison with the expected set at the end.
        std::set<std::string> seen;
        // Round n makes one allocation fail, and n grows until a read finishes without meeting the
        // failure. That way the test needs no fixed number of allocations and follows the reader
        // if it changes.
        for (unsigned long n = 1;; n++) {
            FailingAlloc al;
            bool done = false;
            {
                ProfileFromBytes pr(profile_with(fx.sig, fx.tag).vec(), &al);
                ASSERT_EQ(pr.status, 0);
                // The failure is armed after the profile has opened, so the status check above is
                // not affected.
                al.fail_at(n);
                icmTagObject* o = pr.p->read_tag(icm_sig(*reinterpret_cast<const char(*)[5]>(fx.sig)));
                // No allocation failed, so n is past the last one the read makes. The read must
                // then have succeeded, and this fixture is finished.
                if (!al.failed()) {
                    ASSERT_NE(o, nullptr) << fx.sig << ": " << pr.p->errorText;
                    done = true;
                } else {
                    EXPECT_EQ(o, nullptr) << fx.sig << " allocation " << n;
                    EXPECT_EQ(pr.p->errorCode, 2) << fx.sig << " allocation " << n;
                    seen.insert(pr.p->errorText);
                }
            }
            // The profile is gone at the end of the inner block, while the allocator still exists,
            // so a block that is still live here was leaked by the failed or finished read.
            EXPECT_EQ(al.live(), 0) << fx.sig << " allocation " << n;
            // The upper bound stops the loop if a read never completes, for example when the
            // allocator keeps reporting a failure.
            if (done || n > 10) break;
        }
        // Each expected message must have been seen, which shows that both the object and its
        // array were made to fail. Other messages may occur as well and are not an error here.
        for (const std::string& m : fx.expected) EXPECT_EQ(seen.count(m), 1u) << fx.sig << ": " << m;
    }
}

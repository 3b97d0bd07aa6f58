// Undercolour removal and black generation ('bfd '), video card gamma
// ('vcgt') and CRD information ('crdi') tags.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "icc/tags/crd_info.h"
#include "icc/tags/ucr_bg.h"
#include "icc/tags/video_card_gamma.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::read_direct;
using tagtest::written;

namespace {

// UCR curve of three values, BG percentage 85, text "Hi there": 33 bytes.
Bytes bfd_tag() {
    Bytes t;
    // Byte offsets matter here, because other tests patch or cut this tag by position: UCR count
    // at 8, UCR values at 12, BG count at 18, BG value at 22, text at 24. The final u8(0) is the
    // text's NUL, so the text takes 9 bytes, 24 to 32.
    t.sig("bfd ").u32(0).u32(3).u16(0).u16(0x8000).u16(0xffff).u32(1).u16(85).str("Hi there").u8(0);
    return t;
}

// Three channels of four two-byte entries: 42 bytes.
Bytes vcgt_table() {
    Bytes t;
    t.sig("vcgt").u32(0).u32(0).u16(3).u16(4).u16(2);
    // Channel and entry both show in the value, so swapped indexes would be noticed: channel 1,
    // entry 3 is 0x100 + 3 * 0x5000 = 61696. The largest value, 2 * 0x100 + 3 * 0x5000 = 61952,
    // still fits in 16 bits.
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t e = 0; e < 4; e++) t.u16(c * 0x100 + e * 0x5000);
    return t;
}

Bytes vcgt_formula() {
    Bytes t;
    t.sig("vcgt").u32(0).u32(1);
    t.s15f16(2.2).s15f16(0).s15f16(1);
    t.s15f16(1.8).s15f16(0.1).s15f16(0.9);
    t.s15f16(1).s15f16(0.25).s15f16(0.5);
    return t;  // 48 bytes
}

// Product name, CRD 0, empty CRD 1, CRD 2 and CRD 3: 48 bytes.
Bytes crdi_tag() {
    Bytes t;
    // The counts include the terminating NUL: 7 for "PSProd" and, on the next line, 5 for "Perc".
    // An empty name is a zero count with no bytes after it, not even a NUL.
    t.sig("crdi").u32(0).u32(7).str("PSProd").u8(0);
    t.u32(5).str("Perc").u8(0).u32(0).u32(4).str("Sat").u8(0).u32(4).str("Abs").u8(0);
    return t;
}

// Wraps one tag in a profile. The signature for the tag table is passed apart from the tag's own
// bytes, so a test can make the two disagree.
Bytes profile_with(const char* sig, const Bytes& tag) { return make_profile({{sig, tag}}); }

// Reads a tag through the profile's normal lookup. The cast is unchecked, so T must be the class
// that belongs to sig. A failed read gives a null pointer, which callers must test before use, and
// the tests use the object only while pr is alive.
template <class T>
T* read_as(ProfileFromBytes& pr, const char* sig) {
    EXPECT_EQ(pr.status, 0) << pr.p->errorText;
    return static_cast<T*>(pr.p->read_tag(text_to_sig(sig)));
}

// One run of tag lengths that share an outcome. A run starts where the previous one ended, so a
// list must be in ascending order: {16, a}, {18, b} means a for lengths 0 to 15 and b for 16 and
// 17.
struct Range {
    unsigned int below;   // lengths up to this (exclusive)
    const char* message;  // nullptr: the read succeeds
};

// Read the tag under sig directly at every length from 0 to its size and
// compare with the ranges. Under the sanitizer build this also shows that
// nothing past the length is read.
void check_truncations(const char* name, const char* sig, const Bytes& tag, const std::vector<Range>& ranges) {
    // The profile holds the whole tag throughout; just the length given to the direct read
    // changes.
    ProfileFromBytes pr(profile_with(sig, tag));
    ASSERT_EQ(pr.status, 0) << name;
    unsigned int s = text_to_sig(sig);
    // Declared outside the loops so that it carries on from one range to the next and no length is
    // tried twice.
    unsigned int len = 0;
    for (const Range& r : ranges) {
        for (; len < r.below; len++) {
            // Clear the text left by the previous length, or a read that failed without setting a
            // message could pass on the old one.
            pr.p->errorText[0] = '\0';
            int rv = read_direct(pr.p, s, s, len);
            if (r.message == nullptr) {
                EXPECT_EQ(rv, 0) << name << " length " << len << ": " << pr.p->errorText;
            } else {
                EXPECT_EQ(rv, 1) << name << " length " << len;
                EXPECT_STREQ(pr.p->errorText, r.message) << name << " length " << len;
            }
        }
    }
    // The last range must end one past the tag size, so that the full length is tried too. A list
    // that stops early, or a builder whose size has changed, is caught here.
    EXPECT_EQ(len, tag.size() + 1) << name;
}

// sig is the name the tag is filed under in the profile. The first four bytes of tag may differ
// from it, which is how the wrong-signature cases are made.
struct BadCase {
    const char* what;
    const char* sig;
    Bytes tag;
    const char* message;
};

// Each case fails to read with its message, status 1, and no allocation
// larger than a few kilobytes is asked for on the way.
void check_bad_reads(const std::vector<BadCase>& cases) {
    for (const BadCase& c : cases) {
        // Lives outside the inner block because the profile uses it until its destructor has run;
        // the largest request is looked at after that.
        tagtest::RecordingAlloc al;
        {
            ProfileFromBytes pr(profile_with(c.sig, c.tag).vec(), &al);
            // Opening has to succeed even with a malformed tag inside, so the failure checked
            // below comes from reading the tag itself.
            ASSERT_EQ(pr.status, 0) << c.what;
            unsigned int s = text_to_sig(c.sig);
            EXPECT_EQ(read_direct(pr.p, s, s, static_cast<unsigned int>(c.tag.size())), 1) << c.what;
            EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
            EXPECT_EQ(pr.p->errorCode, 1) << c.what;
        }
        // This limit shows that a count is compared with the bytes present before memory is
        // requested for it. A UCR count of 0x10000000 would otherwise ask for 2 GB before the
        // short data was noticed.
        EXPECT_LT(al.largest, 4096u) << c.what;
    }
}

// Fail each allocation of a read in turn: status 2, a known message, no leak.
void check_allocation_failures(const char* sig, const Bytes& tag, const std::vector<std::string>& allowed,
                               int expectedFailures) {
    int failures = 0;
    // Runs until a read finishes without reaching the nth allocation. With five allocations, n = 1
    // to 5 fail and n = 6 succeeds, giving failures = 5. The bound of 50 stops the loop if no read
    // ever succeeds, and the final count then fails the test.
    for (unsigned long n = 1; n < 50; n++) {
        FailingAlloc fa;
        bool done = false;
        {
            ProfileFromBytes pr(profile_with(sig, tag).vec(), &fa);
            ASSERT_EQ(pr.status, 0);
            // Armed after the profile is open, so that the failure falls in the tag read and not
            // in the setup.
            fa.fail_at(n);
            icmTagObject* o = pr.p->read_tag(text_to_sig(sig));
            if (!fa.failed()) {
                EXPECT_NE(o, nullptr) << pr.p->errorText;
                done = true;
            } else {
                failures++;
                EXPECT_EQ(o, nullptr);
                EXPECT_EQ(pr.p->errorCode, 2) << pr.p->errorText;
                // This message is accepted for every tag type, so callers list just the messages
                // of their own type and count one more failure than they list.
                bool known = std::string(pr.p->errorText) == "icc_read_tag: malloc() failed";
                for (const std::string& m : allowed) known = known || m == pr.p->errorText;
                EXPECT_TRUE(known) << pr.p->errorText;
            }
        }
        // Checked after the profile is gone, so anything still live has leaked. It comes before
        // the break so that the successful last round is checked as well.
        EXPECT_EQ(fa.live(), 0) << sig << " allocation " << n;
        if (done) break;
    }
    EXPECT_EQ(failures, expectedFailures) << sig;
}

}  // namespace

// ------------------------------------------------------------------ 'bfd '

TEST(UcrBg, ReadWriteDump) {
    ProfileFromBytes pr(profile_with("bfd ", bfd_tag()));
    auto* u = read_as<icmUcrBg>(pr, "bfd ");
    ASSERT_NE(u, nullptr) << pr.p->errorText;
    ASSERT_EQ(u->ucrCount, 3u);
    // With more than one value the entries are curve points, scaled by 65535: 0x8000 becomes 32768
    // / 65535, which the dump shows as 0.500008.
    EXPECT_DOUBLE_EQ(u->ucrCurve[1], 32768.0 / 65535.0);
    EXPECT_DOUBLE_EQ(u->ucrCurve[2], 1.0);
    ASSERT_EQ(u->bgCount, 1u);
    EXPECT_DOUBLE_EQ(u->bgCurve[0], 85.0);  // a single value is the percentage itself
    // The size counts the NUL: eight characters plus one.
    EXPECT_EQ(u->textSize, 9u);
    EXPECT_STREQ(u->text, "Hi there");
    EXPECT_EQ(written(u), bfd_tag().vec());

    const std::string head = "Undercolor Removal Curve & Black Generation:\n  UCR curve no. elements = 3\n";
    const std::string values = "    0:  0.000000\n    1:  0.500008\n    2:  1.000000\n";
    const std::string rest = "  BG: 85.000000%\n  Description:\n    No. chars = 9\n      0x0000: Hi there\n";
    // Level 0 prints nothing, level 1 gives counts, percentage and text, and level 2 adds the
    // curve values. Level 3 has nothing further to add for this tag.
    EXPECT_EQ(dumped(u, 0), "");
    EXPECT_EQ(dumped(u, 1), head + rest);
    EXPECT_EQ(dumped(u, 2), head + values + rest);
    EXPECT_EQ(dumped(u, 3), head + values + rest);
}

TEST(UcrBg, SpecialLayouts) {
    struct Case {
        const char* what;
        Bytes tag;
        Bytes back;  // what it writes back as
        const char* dump;
    };
    // Two zero counts and no text make the smallest legal tag. Zero counts are dumped as "Not
    // specified", and the missing text as zero characters.
    Bytes empty = Bytes().sig("bfd ").u32(0).u32(0).u32(0);
    // The reverse of bfd_tag(): the single value is now on the UCR side, so 40 is a percentage,
    // and BG is a two-point curve. The four bytes of "junk" lie after the text's NUL.
    Bytes trailing = Bytes().sig("bfd ").u32(0).u32(1).u16(40).u32(2).u16(0xffff).u16(0).str("ab").u8(0).str("junk");
    Bytes trimmed = Bytes().sig("bfd ").u32(0).u32(1).u16(40).u32(2).u16(0xffff).u16(0).str("ab").u8(0);
    const Case cases[] = {
        {"16 bytes, nothing specified", empty, empty,
         "Undercolor Removal Curve & Black Generation:\n  UCR: Not specified\n  BG: Not specified\n"
         "  Description:\n    No. chars = 0\n\n"},
        {"bytes after the text's NUL are dropped", trailing, trimmed,
         "Undercolor Removal Curve & Black Generation:\n  UCR: 40.000000%\n  BG curve no. elements = 2\n"
         "  Description:\n    No. chars = 3\n      0x0000: ab\n"},
    };
    for (const Case& c : cases) {
        ProfileFromBytes pr(profile_with("bfd ", c.tag));
        auto* u = read_as<icmUcrBg>(pr, "bfd ");
        ASSERT_NE(u, nullptr) << c.what << ": " << pr.p->errorText;
        // The written bytes are compared with back, not with the input, because trailing bytes are
        // not kept.
        EXPECT_EQ(written(u), c.back.vec()) << c.what;
        EXPECT_EQ(dumped(u, 1), c.dump) << c.what;
    }
}

// Below 16 bytes the two counts cannot fit even with empty curves. From there the message follows
// the first field that is cut: three UCR values end at 18, the BG count at 22 and its value at 24.
// Exactly 24 bytes is legal, but lengths 25 to 32 hold a text without its NUL.
TEST(UcrBg, TruncationsFailWithTheRightMessage) {
    // count 8..12, UCR values 12..18, BG count 18..22, BG value 22..24, text.
    check_truncations("bfd ", "bfd ", bfd_tag(),
                      {{16, "icmUcrBg_read: Tag too small to be legal"},
                       {18, "icmUcrBg_read: Data too short to read UCR Data"},
                       {22, "icmData_read: Data too short to read Black Gen count"},
                       {24, "icmUcrBg_read: Data too short to read BG Data"},
                       {25, nullptr},  // no text at all is fine
                       {33, "icmUcrBg_read: string is not null terminated"},
                       {34, nullptr}});
}

// The messages fix an order of checks. A count whose curve size overflows is reported as an
// overflow although the data is short too; a count that does not overflow is reported as short
// data, without the large allocation being tried.
TEST(UcrBg, BadAndAbsurdCounts) {
    Bytes hugeUcr = bfd_tag();
    hugeUcr.put32(8, 0x40000000u);  // 8 GB of doubles: overflows the size
    Bytes bigUcr = bfd_tag();
    bigUcr.put32(8, 0x10000000u);  // 2 GB of doubles
    Bytes hugeBg = bfd_tag();
    hugeBg.put32(18, 0xffffffffu);
    Bytes bigBg = bfd_tag();
    // 0x1fffffff * 8 is 0xfffffff8, which fits in 32 bits; one more entry would make 2^32.
    bigBg.put32(18, 0x1fffffffu);  // the largest count whose curve size does not overflow
    check_bad_reads({
        {"UCR count", "bfd ", hugeUcr, "icmUcrBg_allocate: size overflow"},
        {"UCR count, no overflow", "bfd ", bigUcr, "icmUcrBg_read: Data too short to read UCR Data"},
        {"BG count", "bfd ", hugeBg, "icmUcrBg_allocate: size overflow"},
        {"BG count, no overflow", "bfd ", bigBg, "icmUcrBg_read: Data too short to read BG Data"},
        {"signature", "bfd ", Bytes().sig("bfdx").u32(0).u32(0).u32(0), "icmUcrBg_read: Wrong tag type for icmUcrBg"},
    });
}

// The count selects the encoding, and so the legal range. One value is a percentage stored as a
// 16-bit integer, so 1.5 would be in range there, but with two values it is a curve point and must
// not exceed 1.
TEST(UcrBg, WriteFailures) {
    struct Case {
        const char* what;
        unsigned int ucrCount;
        double value;
        const char* text;  // nullptr: unterminated text
        const char* message;
    };
    const Case cases[] = {
        {"percentage above 65535", 1, 65535.5, "", "icmUcrBg_write: write_UInt16umber() failed"},
        {"negative percentage", 1, -3.0, "", "icmUcrBg_write: write_UInt16umber() failed"},
        {"curve value above 1", 2, 1.5, "", "icmUcrBg_write: write_DCS16umber(1.500000) failed"},
        {"unterminated text", 1, 10.0, nullptr, "icmUcrBg_write: text is not null terminated"},
    };
    for (const Case& c : cases) {
        icc* p = new_icc();
        auto* u = static_cast<icmUcrBg*>(new_icmUcrBg(p));
        u->ucrCount = c.ucrCount;
        u->textSize = 2;
        // The counts must be set first, since allocate() sizes the buffers from them.
        ASSERT_EQ(u->allocate(), 0);
        u->ucrCurve[0] = c.value;
        // Two bytes are copied either way: "a" brings its NUL along, while "ab" fills the buffer
        // and leaves no terminator.
        std::memcpy(u->text, c.text == nullptr ? "ab" : "a", 2);
        int rv = 0;
        written(u, &rv);
        EXPECT_EQ(rv, 1) << c.what;
        EXPECT_STREQ(p->errorText, c.message) << c.what;
        // The test created both objects itself, so it deletes both, the tag before the icc object
        // it was created with.
        u->del();
        p->del();
    }
}

// A text longer than a row: 62 characters per row, the first row alone at 1.
TEST(UcrBg, LongTextRows) {
    // 70 characters plus the NUL give the 71 in the dump.
    Bytes t = Bytes().sig("bfd ").u32(0).u32(0).u32(0).str(std::string(70, 'x')).u8(0);
    ProfileFromBytes pr(profile_with("bfd ", t));
    auto* u = read_as<icmUcrBg>(pr, "bfd ");
    ASSERT_NE(u, nullptr) << pr.p->errorText;
    const std::string head =
        "Undercolor Removal Curve & Black Generation:\n  UCR: Not specified\n  BG: Not specified\n"
        "  Description:\n    No. chars = 71\n      0x0000: " +
        std::string(62, 'x') + "\n";
    // Level 1 replaces the remaining rows with "...". Level 2 prints them, and the second row
    // starts at offset 0x3e = 62 with the 8 characters left over.
    EXPECT_EQ(dumped(u, 1), head + "...\n");
    EXPECT_EQ(dumped(u, 2), head + "      0x003e: " + std::string(8, 'x') + "\n");
}

TEST(UcrBg, AllocationFailuresAreCleanedUp) {
    // Both curves and the text are non-empty, so each needs its own buffer. With the object and
    // the read buffer that makes five allocations.
    check_allocation_failures("bfd ", bfd_tag(),
                              {"icmUcrBg_read: malloc() failed", "icmUcrBg_allocate: malloc() of UCR curve data failed",
                               "icmUcrBg_allocate: malloc() of BG curve data failed",
                               "icmUcrBg_allocate: malloc() of string data failed"},
                              5);
}

// ------------------------------------------------------------------ 'vcgt'

TEST(VideoCardGamma, TableReadWriteDump) {
    ProfileFromBytes pr(profile_with("vcgt", vcgt_table()));
    auto* v = read_as<icmVideoCardGamma>(pr, "vcgt");
    ASSERT_NE(v, nullptr) << pr.p->errorText;
    EXPECT_EQ(v->gammaFormat, 0u);
    EXPECT_EQ(v->channelCount, 3);
    EXPECT_EQ(v->entryCount, 4);
    EXPECT_EQ(v->entrySize, 2);
    // The table is stored channel after channel, so the index is channel * entryCount + entry.
    EXPECT_EQ(static_cast<unsigned short*>(v->tableData)[4 + 3], 0x100 + 3 * 0x5000);  // channel 1, entry 3
    EXPECT_EQ(v->get_size(), 42u);
    EXPECT_EQ(written(v), vcgt_table().vec());

    const std::string head = "VideoCardGammaTable:\n  channels  = 3\n  entries   = 4\n  entrysize = 2\n";
    // The expected rows use the raw integers; the dump does not scale table entries to 0..1.
    std::string values;
    for (int c = 0; c < 3; c++) {
        values += "  channel #" + std::to_string(c) + "\n";
        for (int e = 0; e < 4; e++)
            values += "    " + std::to_string(e) + ": " + std::to_string(c * 0x100 + e * 0x5000) + "\n";
    }
    EXPECT_EQ(dumped(v, 0), "");
    EXPECT_EQ(dumped(v, 1), head);
    EXPECT_EQ(dumped(v, 2), head + values);
    EXPECT_EQ(dumped(v, 3), head + values);
}

TEST(VideoCardGamma, FormulaReadWriteDump) {
    ProfileFromBytes pr(profile_with("vcgt", vcgt_formula()));
    auto* v = read_as<icmVideoCardGamma>(pr, "vcgt");
    ASSERT_NE(v, nullptr) << pr.p->errorText;
    EXPECT_EQ(v->gammaFormat, 1u);
    EXPECT_EQ(v->channelCount, 3);
    // Rounding to 1/65536 moves a value by at most about 7.6e-6, hence the tolerance of 1e-5. 2.2
    // is stored as 144179 / 65536 = 2.199997, the number the dump shows.
    EXPECT_NEAR(v->redGamma, 2.2, 1e-5);
    EXPECT_NEAR(v->greenMin, 0.1, 1e-5);
    EXPECT_DOUBLE_EQ(v->blueMax, 0.5);
    // The rounded values encode to the same fixed-point numbers again, so the bytes match exactly
    // even though 2.2 itself was not preserved.
    EXPECT_EQ(written(v), vcgt_formula().vec());
    const std::string text =
        "VideoCardGammaFormula:\n"
        "  red gamma   = 2.199997\n  red min     = 0.000000\n  red max     = 1.000000\n"
        "  green gamma = 1.800003\n  green min   = 0.100006\n  green max   = 0.899994\n"
        "  blue gamma  = 1.000000\n  blue min    = 0.250000\n  blue max    = 0.500000\n";
    EXPECT_EQ(dumped(v, 0), "");
    EXPECT_EQ(dumped(v, 1), text);
    EXPECT_EQ(dumped(v, 3), text);
}

TEST(VideoCardGamma, Lookup) {
    // A one-byte ramp 0..255 on three channels.
    Bytes ramp = Bytes().sig("vcgt").u32(0).u32(0).u16(3).u16(256).u16(1);
    for (int c = 0; c < 3; c++)
        for (int e = 0; e < 256; e++) ramp.u8(c == 2 ? 255 - e : e);
    ProfileFromBytes pt(profile_with("vcgt", ramp));
    auto* t = read_as<icmVideoCardGamma>(pt, "vcgt");
    ASSERT_NE(t, nullptr) << pt.p->errorText;
    ProfileFromBytes pf(profile_with("vcgt", vcgt_formula()));
    auto* f = read_as<icmVideoCardGamma>(pf, "vcgt");
    ASSERT_NE(f, nullptr) << pf.p->errorText;

    // The cases keep plain pointers into the two profiles, so pt and pf must outlive the loop.
    struct Case {
        icmVideoCardGamma* v;
        int channel;
        double in, out;
    };
    // Taken from the object because the stored gamma is not exactly 2.2, and the comparison below
    // allows just 1e-12. The check against the nominal 2.2 comes later with a wider tolerance.
    const double g = f->redGamma;
    // Tables interpolate between entries: 0.5 * 255 = 127.5 lies midway between entries 127 and
    // 128, giving 127.5 / 255 = 0.5. The formula is min + (max - min) * in^gamma, so blue at 0.5
    // gives 0.25 + 0.25 * 0.5 = 0.375. A bad channel or an input outside 0..1 returns the input.
    const Case cases[] = {
        {t, 0, 0.5, 0.5},
        {t, 0, 0.0, 0.0},
        {t, 0, 1.0, 1.0},  // the last interval, f = 1
        {t, 2, 0.25, 1.0 - 0.25},
        {t, 0, 1.5, 1.5},   // out of range: unchanged
        {t, 3, 0.3, 0.3},   // no such channel
        {t, -1, 0.3, 0.3},
        {f, 0, 0.5, std::pow(0.5, g)},
        {f, 1, 0.5, f->greenMin + (f->greenMax - f->greenMin) * std::pow(0.5, f->greenGamma)},
        {f, 2, 0.5, 0.375},
        {f, 3, 0.5, 0.5},
        {f, 0, -0.1, -0.1},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.v->lookup(c.channel, c.in), c.out, 1e-12) << c.channel << " " << c.in;
    EXPECT_NEAR(f->lookup(0, 0.5), std::pow(0.5, 2.2), 1e-5);

    // A single entry is the result for every value; other formats give 0.
    Bytes single = Bytes().sig("vcgt").u32(0).u32(0).u16(1).u16(1).u16(2).u16(0x8000);
    // With one entry there is no interval to interpolate in, so this case guards the lookup
    // against an index past the end.
    ProfileFromBytes ps(profile_with("vcgt", single));
    auto* s = read_as<icmVideoCardGamma>(ps, "vcgt");
    ASSERT_NE(s, nullptr) << ps.p->errorText;
    EXPECT_DOUBLE_EQ(s->lookup(0, 0.9), 32768.0 / 65535.0);
    f->gammaFormat = 2;
    EXPECT_EQ(f->lookup(0, 0.5), 0.0);
    f->gammaFormat = 1;
}

TEST(VideoCardGamma, TruncationsAndBadTags) {
    // Unlike 'bfd ', a cut anywhere gives the same message, because the needed size is compared as
    // a whole: 18 + 3 * 4 * 2 = 42 for the table and 12 + 9 * 4 = 48 for the formula.
    check_truncations("table", "vcgt", vcgt_table(),
                      {{42, "icmVideoCardGamma_read: Tag too small to be legal"}, {43, nullptr}});
    check_truncations("formula", "vcgt", vcgt_formula(),
                      {{48, "icmVideoCardGamma_read: Tag too small to be legal"}, {49, nullptr}});
    // 1 * 2 * 3 = 6 data bytes are supplied, so the length is right and the entry size is the sole
    // reason to refuse it.
    Bytes size3 = Bytes().sig("vcgt").u32(0).u32(0).u16(1).u16(2).u16(3).zeros(6);
    // 65535 * 65535 * 2 does not fit in 32 bits; a wrapped product could look small enough for the
    // tag.
    Bytes huge = Bytes().sig("vcgt").u32(0).u32(0).u16(0xffff).u16(0xffff).u16(2).zeros(22);
    // 65535 * 65535 = 4294836225 still fits in 32 bits, so this one must be refused by comparing
    // it with the 40 bytes present.
    Bytes big = Bytes().sig("vcgt").u32(0).u32(0).u16(0xffff).u16(0xffff).u16(1).zeros(22);
    // The format and signature cases are padded to 48 bytes, the size of a full formula tag, so
    // that being too short cannot be the cause.
    check_bad_reads({
        {"entry size 3", "vcgt", size3, "icmVideoCardGamma_alloc: unsupported table entry size"},
        {"table size overflows", "vcgt", huge, "icmVideoCardGamma_read: Tag too small to be legal"},
        {"4 GB table in 40 bytes", "vcgt", big, "icmVideoCardGamma_read: Tag too small to be legal"},
        {"format 2", "vcgt", Bytes().sig("vcgt").u32(0).u32(2).zeros(36),
         "icmVideoCardGammaTable_read: Unknown gamma format for icmVideoCardGamma"},
        {"signature", "vcgt", Bytes().sig("vcgx").u32(0).u32(1).zeros(36),
         "icmVideoCardGamma_read: Wrong tag type for icmVideoCardGamma"},
    });
}

TEST(VideoCardGamma, WriteFailuresAndEdgeForms) {
    icc* p = new_icc();
    auto* v = static_cast<icmVideoCardGamma*>(new_icmVideoCardGamma(p));
    int rv = 0;

    // Zero channels: an 18-byte table, whatever the entry size.
    v->entrySize = 7;
    // With no entries to encode, the entry size is written out as it stands. The same size 7 is
    // refused below once the table has two entries.
    EXPECT_EQ(written(v), Bytes().sig("vcgt").u32(0).u32(0).u16(0).u16(0).u16(7).vec());
    v->channelCount = 1;
    v->entryCount = 2;
    written(v, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmVideoCardGamma_write: unsupported table entry size");

    // Counts raised without allocate(): the write is refused, the dump shows
    // the entries held.
    v->entrySize = 1;
    ASSERT_EQ(v->allocate(), 0);
    static_cast<unsigned char*>(v->tableData)[0] = 9;
    static_cast<unsigned char*>(v->tableData)[1] = 8;
    // The current sizes now call for 4 bytes while the buffer holds 2; writing by the counts alone
    // would run past its end.
    v->channelCount = 2;
    written(v, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmVideoCardGamma_write: table is not allocated for the current sizes");
    EXPECT_EQ(dumped(v, 2),
              "VideoCardGammaTable:\n  channels  = 2\n  entries   = 2\n  entrysize = 1\n"
              "  channel #0\n    0: 9\n    1: 8\n  channel #1\n");
    // As with a channel number out of range, the input comes back unchanged.
    EXPECT_EQ(v->lookup(1, 0.5), 0.5);  // channel 1 is not in the table

    // Switching to the formula keeps the table for a switch back.
    v->gammaFormat = 1;
    v->channelCount = 3;
    // The signed 15.16 format ends just below 32768, so 40000 cannot be encoded.
    v->redGamma = 40000.0;
    written(v, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmVideoCardGamma_write: write_S15Fixed16Number() failed");
    v->gammaFormat = 5;
    // An unknown format has no body: signature, reserved word and format word make 12 bytes.
    EXPECT_EQ(v->get_size(), 12u);
    written(v, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmVideoCardGammaTable_write: Unknown gamma format for icmVideoCardGamma");
    EXPECT_EQ(dumped(v, 1), "  Unknown tag format\n");

    // The size and output messages of this type name the viewing conditions.
    v->gammaFormat = 0;
    // One channel of two one-byte entries matches the buffer allocated earlier, so the write
    // passes the table check and gets as far as the output.
    v->channelCount = 1;
    unsigned char small[10];
    icmFile* keep = p->file;
    // The tag needs 18 + 2 = 20 bytes and the memory file holds 10, which makes the output step
    // fail with status 2.
    icmFile* f = new_icmFileMem(small, sizeof small);
    p->file = f;
    EXPECT_EQ(v->write(0), 2);
    // Put the old file back before deleting the small one, so that p is not left pointing at a
    // deleted file.
    p->file = keep;
    f->del();
    EXPECT_STREQ(p->errorText, "icmViewingConditions_write fseek() or fwrite() failed");
    v->channelCount = 0xffff;
    v->entryCount = 0xffff;
    v->entrySize = 2;
    // 18 + 65535 * 65535 * 2 exceeds 32 bits, and the maximum value is returned as the overflow
    // mark. write() then stops with status 1, unlike the status 2 of a failed output.
    EXPECT_EQ(v->get_size(), 0xffffffffu);
    f = new_icmFileMem(small, sizeof small);
    p->file = f;
    EXPECT_EQ(v->write(0), 1);
    p->file = keep;
    f->del();
    EXPECT_STREQ(p->errorText, "icmViewingConditions_write get_size overflow");
    EXPECT_EQ(v->allocate(), 1);
    EXPECT_STREQ(p->errorText, "icmVideoCardGamma_alloc: size overflow");
    v->del();
    p->del();
}

TEST(VideoCardGamma, AllocationFailuresAreCleanedUp) {
    // Three allocations: the object, the read buffer and the table data.
    check_allocation_failures("vcgt", vcgt_table(),
                              {"icmVideoCardGamma_read: malloc() failed",
                               "icmVideoCardGamma_alloc: malloc() of table data failed"},
                              3);
    FailingAlloc fa(1);
    icc* p = new_icc();
    icmAlloc* keep = p->allocator;
    auto* v = static_cast<icmVideoCardGamma*>(new_icmVideoCardGamma(p));
    // Swapped in after the tag object exists, so that the first allocation to fail is the buffer
    // write() asks for.
    p->allocator = &fa;
    int rv = 0;
    written(v, &rv);
    EXPECT_EQ(rv, 2);
    EXPECT_STREQ(p->errorText, "icmViewingConditions_write malloc() failed");
    // Restored before the deletes, so that the objects are freed through the allocator they were
    // created with.
    p->allocator = keep;
    v->del();
    p->del();
}

// The display profiles shipped with colord carry 'vcgt' tags, but inside
// version 4 profiles; their tag bytes are placed in a version 2 profile.
TEST(VideoCardGamma, CorpusTablesInVersion2Profiles) {
    std::vector<std::string> files;
    for (const std::string& f : corpus_profiles())
        if (f.find("/colord/") != std::string::npos) files.push_back(f);
    // The profiles are an optional install, so their absence skips the test and does not fail it.
    if (files.empty()) GTEST_SKIP() << "colord-data profiles not installed under " << corpus_dir();
    int found = 0;
    for (const std::string& path : files) {
        std::vector<uint8_t> d = read_file_bytes(path);
        auto be32 = [&](size_t at) {
            return static_cast<uint32_t>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
        };
        // An ICC profile has a 128-byte header followed by a 4-byte tag count; anything shorter
        // has no tag table to walk.
        if (d.size() < 132) continue;
        uint32_t n = be32(128);
        // Table entry i covers bytes 132 + 12 * i up to 144 + 12 * i: signature, offset and
        // length. The second condition keeps be32() inside the data when the count claims more
        // entries than the file holds.
        for (uint32_t i = 0; i < n && 144 + 12 * i <= d.size(); i++) {
            if (be32(132 + 12 * i) != text_to_sig("vcgt")) continue;
            uint32_t off = be32(136 + 12 * i), len = be32(140 + 12 * i);
            // One operand is widened before the addition, so that a large offset plus length does
            // not wrap round in 32 bits and pass.
            ASSERT_LE(static_cast<size_t>(off) + len, d.size()) << path;
            Bytes tag;
            tag.raw(std::vector<uint8_t>(d.begin() + off, d.begin() + off + len));
            found++;
            ProfileFromBytes pr(profile_with("vcgt", tag));
            auto* v = read_as<icmVideoCardGamma>(pr, "vcgt");
            ASSERT_NE(v, nullptr) << path << ": " << pr.p->errorText;
            // Besides the values, this requires that the tag has no bytes beyond its table, since
            // those would not be written back.
            EXPECT_EQ(written(v), tag.vec()) << path;
            EXPECT_EQ(v->get_size(), len) << path;
            std::string dump = dumped(v, 3);
            EXPECT_EQ(dump.compare(0, 21, "VideoCardGammaTable:\n"), 0) << path;
            if (v->gammaFormat != 0) continue;
            // Endpoints are the raw entries scaled, and the ramps rise.
            for (int c = 0; c < v->channelCount; c++) {
                double lo = v->lookup(c, 0.0), hi = v->lookup(c, 1.0);
                unsigned int last = v->entryCount - 1u;
                double raw = v->entrySize == 2
                                 ? static_cast<unsigned short*>(v->tableData)[c * v->entryCount + last] / 65535.0
                                 : static_cast<unsigned char*>(v->tableData)[c * v->entryCount + last] / 255.0;
                // An input of 1.0 must land exactly on the last entry, scaled by 65535 or 255
                // according to the entry size.
                EXPECT_DOUBLE_EQ(hi, raw) << path;
                // Compares just the two ends of the channel, not the steps between them.
                EXPECT_LT(lo, hi) << path << " channel " << c;
            }
        }
    }
    // Without this, profiles that carry no 'vcgt' tag would let the test pass with nothing
    // checked.
    if (found == 0) GTEST_SKIP() << "no 'vcgt' tag in the colord-data profiles";
}

// ------------------------------------------------------------------ 'crdi'

TEST(CrdInfo, ReadWriteDump) {
    ProfileFromBytes pr(profile_with("crdi", crdi_tag()));
    auto* c = read_as<icmCrdInfo>(pr, "crdi");
    ASSERT_NE(c, nullptr) << pr.p->errorText;
    EXPECT_STREQ(c->productName, "PSProd");
    EXPECT_EQ(c->crdNameSize[1], 0u);
    // A zero count leaves the name pointer null, so code that uses a CRD name has to look at its
    // size or pointer first.
    EXPECT_EQ(c->crdName[1], nullptr);
    EXPECT_STREQ(c->crdName[2], "Sat");
    EXPECT_EQ(c->get_size(), 48u);
    EXPECT_EQ(written(c), crdi_tag().vec());
    const std::string text =
        "PostScript Product name and CRD names:\n"
        "  Product name:\n    No. chars = 7\n      0x0000: PSProd\n"
        "  CRD0 name:\n    No. chars = 5\n      0x0000: Perc\n"
        "  CRD1 name:\n    No. chars = 0\n\n"
        "  CRD2 name:\n    No. chars = 4\n      0x0000: Sat\n"
        "  CRD3 name:\n    No. chars = 4\n      0x0000: Abs\n";
    // The names are printed in full from level 1 on, and level 3 adds nothing.
    EXPECT_EQ(dumped(c, 0), "");
    EXPECT_EQ(dumped(c, 1), text);
    EXPECT_EQ(dumped(c, 3), text);

    Bytes empty = Bytes().sig("crdi").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    // Signature, reserved word and five zero counts: the smallest legal tag, and the limit used by
    // the size check in the truncation test.
    ASSERT_EQ(empty.size(), 28u);
    ProfileFromBytes pe(profile_with("crdi", empty));
    auto* e = read_as<icmCrdInfo>(pe, "crdi");
    ASSERT_NE(e, nullptr) << pe.p->errorText;
    EXPECT_EQ(written(e), empty.vec());
}

TEST(CrdInfo, TruncationsAndBadTags) {
    // Product 8..19, CRD0 19..28, CRD1 count 28..32, CRD2 32..40, CRD3 40..48.
    check_truncations("crdi", "crdi", crdi_tag(),
                      {{28, "icmCrdInfo_read: Tag too small to be legal"},
                       {32, "icmCrdInfo_read: Data too short to read CRD1 name"},
                       {36, "icmCrdInfo_read: Data too short to read CRD2 name"},
                       {40, "icmCrdInfo_read: Data to short to read CRD2 string"},
                       {44, "icmCrdInfo_read: Data too short to read CRD3 name"},
                       {48, "icmCrdInfo_read: Data to short to read CRD3 string"},
                       {49, nullptr}});
    Bytes hugeProduct = crdi_tag();
    // 12 + 0xffffffff wraps to 11 in 32 bits, so a length check made with a plain 32-bit sum would
    // accept this count.
    hugeProduct.put32(8, 0xffffffffu);
    Bytes longProduct = crdi_tag();
    longProduct.put32(8, 37);  // one byte more than the tag holds
    Bytes productNul = crdi_tag();
    // Byte 18 is the product name's NUL: the text starts at 12 and is 7 bytes long. The count is
    // untouched, so the terminator is the one thing wrong.
    productNul.vec()[18] = 'x';
    Bytes crd0Nul = crdi_tag();
    // CRD0's count is at 19 and its 5 bytes start at 23, so its NUL is at 27.
    crd0Nul.vec()[27] = 'x';
    Bytes hugeCrd3 = crdi_tag();
    hugeCrd3.put32(40, 0x80000000u);
    check_bad_reads({
        {"product count", "crdi", hugeProduct, "icmCrdInfo_read: Data to short to read Postscript product string"},
        {"product count by one", "crdi", longProduct,
         "icmCrdInfo_read: Data to short to read Postscript product string"},
        {"product NUL", "crdi", productNul, "icmCrdInfo_read: Postscript product name is not terminated"},
        {"CRD0 NUL", "crdi", crd0Nul, "icmCrdInfo_read: CRD0 name is not terminated"},
        {"CRD3 count", "crdi", hugeCrd3, "icmCrdInfo_read: Data to short to read CRD3 string"},
        {"signature", "crdi", Bytes().sig("crdx").zeros(24), "icmCrdInfo_read: Wrong tag type for icmCrdInfo"},
    });
}

TEST(CrdInfo, BuiltInMemory) {
    icc* p = new_icc();
    auto* c = static_cast<icmCrdInfo*>(new_icmCrdInfo(p));
    // Sizes include the NUL and have to be set before allocate(), which creates the buffers from
    // them.
    c->productNameSize = 3;
    c->crdNameSize[0] = 2;
    c->crdNameSize[3] = 2;
    ASSERT_EQ(c->allocate(), 0);
    std::memcpy(c->productName, "PS", 3);
    std::memcpy(c->crdName[0], "P", 2);
    std::memcpy(c->crdName[3], "A", 2);
    // CRD 1 and 2 empty: zero counts and no bytes.
    EXPECT_EQ(written(c), Bytes().sig("crdi").u32(0).u32(3).str("PS").u8(0).u32(2).str("P").u8(0).u32(0).u32(0)
                              .u32(2).str("A").u8(0).vec());

    // A name without a NUL in its counted bytes is refused.
    int rv = 0;
    // Three letters fill the three counted bytes and overwrite the NUL.
    std::memcpy(c->productName, "PSX", 3);
    written(c, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmCrdInfo_write: Postscript product name is not terminated");
    // Repair the product name first, or its error would be reported again and the CRD3 check would
    // not be reached.
    std::memcpy(c->productName, "PS", 3);
    std::memcpy(c->crdName[3], "AB", 2);
    written(c, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmCrdInfo_write: CRD3 name is not terminated");
    // A size raised without allocate() is refused; a smaller one writes.
    std::memcpy(c->crdName[3], "A", 2);
    c->crdNameSize[0] = 40;
    written(c, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmCrdInfo_write: CRD0 name is not allocated for the current size");
    // Zero is below the 2 bytes held, so it passes the size check and CRD0 is written as an empty
    // name.
    c->crdNameSize[0] = 0;
    written(c, &rv);
    EXPECT_EQ(rv, 0) << p->errorText;
    c->del();
    p->del();
}

TEST(CrdInfo, AllocationFailuresAreCleanedUp) {
    // CRD1 is empty and needs no buffer, so it has no message in the list. The object, the read
    // buffer, the product name and three CRD names make six allocations.
    check_allocation_failures("crdi", crdi_tag(),
                              {"icmCrdInfo_read: malloc() failed", "icmCrdInfo_alloc: malloc() of string data failed",
                               "icmCrdInfo_alloc: malloc() of CRD0 name string failed",
                               "icmCrdInfo_alloc: malloc() of CRD2 name string failed",
                               "icmCrdInfo_alloc: malloc() of CRD3 name string failed"},
                              6);
}

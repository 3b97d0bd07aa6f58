// Profile sequence description tags ('pseq') with their embedded text
// descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icc/tags/profile_sequence.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::read_direct;
using tagtest::written;

namespace {

// One 'desc' element. ascii is stored with its NUL unless asciiCount0 asks
// for an ASCII count of 0; script, when given, is stored with its NUL in the
// 67-byte area.
Bytes desc(const std::string& ascii, const std::vector<uint16_t>& unicode = {}, const std::string& script = "",
           bool asciiCount0 = false) {
    Bytes b;
    b.sig("desc").u32(0);
    if (asciiCount0) {
        b.u32(0);
    } else {
        b.u32(static_cast<uint32_t>(ascii.size() + 1)).str(ascii).u8(0);
    }
    b.u32(unicode.empty() ? 0 : 0x656e7573);
    b.u32(unicode.empty() ? 0 : static_cast<uint32_t>(unicode.size() + 1));
    if (!unicode.empty()) {
        for (uint16_t c : unicode) b.u16(c);
        b.u16(0);
    }
    b.u16(script.empty() ? 0 : 7);
    b.u8(script.empty() ? 0 : static_cast<uint32_t>(script.size() + 1));
    b.str(script).zeros(67 - script.size());
    return b;
}

Bytes entry(const char* mnfr, const char* model, uint64_t attributes, const char* tech, const Bytes& m,
            const Bytes& d) {
    Bytes b;
    b.sig(mnfr).sig(model).u64(attributes).sig(tech).append(m).append(d);
    return b;
}

Bytes pseq(const std::vector<Bytes>& entries) {
    Bytes b;
    b.sig("pseq").u32(0).u32(static_cast<uint32_t>(entries.size()));
    for (const Bytes& e : entries) b.append(e);
    return b;
}

const std::string kLong(100, 'L');  // longer than one dump row of 64

// Two entries: texts in all three forms, and a text that takes two rows.
Bytes two_entries() {
    return pseq({entry("APPL", "abcd", 0x0000000500000003ull, "CRT ", desc("Maker", {'M', 'k'}), desc("Model", {}, "sc")),
                 entry("EPSO", "\0\0\0\0", 0, "fprn", desc("E"), desc(kLong))});
}

Bytes short_entry() { return entry("APPL", "abcd", 1, "vidm", desc("Mk"), desc("Md")); }
// One short entry, for the truncation table: 218 bytes.
Bytes one_entry() { return pseq({short_entry()}); }

Bytes profile_with(const Bytes& tag) { return make_profile({{"pseq", tag}}); }

icmProfileSequenceDesc* read_pseq(ProfileFromBytes& pr) {
    EXPECT_EQ(pr.status, 0) << pr.p->errorText;
    return static_cast<icmProfileSequenceDesc*>(pr.p->read_tag(icm_sig("pseq")));
}

}  // namespace

TEST(ProfileSequenceDesc, ReadWriteDump) {
    ProfileFromBytes pr(profile_with(two_entries()));
    icmProfileSequenceDesc* ps = read_pseq(pr);
    ASSERT_NE(ps, nullptr) << pr.p->errorText;
    ASSERT_EQ(ps->descriptionCount, 2u);
    const icmDescStruct& e0 = ps->descriptions[0];
    EXPECT_EQ(e0.deviceManufacturer, icm_sig("APPL"));
    EXPECT_EQ(e0.deviceModel, icm_sig("abcd"));
    EXPECT_EQ(e0.deviceAttributes.h, 5u);
    EXPECT_EQ(e0.deviceAttributes.l, 3u);
    EXPECT_EQ(e0.technology, icm_sig("CRT "));
    EXPECT_STREQ(e0.manufacturerDescription.asciiText, "Maker");
    ASSERT_EQ(e0.manufacturerDescription.unicodeCount, 3u);
    EXPECT_EQ(e0.manufacturerDescription.unicodeText[1], 'k');
    EXPECT_EQ(e0.modelDescription.scriptCount, 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(e0.modelDescription.scriptText), "sc");
    EXPECT_EQ(ps->descriptions[1].modelDescription.asciiCount, 101u);
    EXPECT_EQ(ps->get_size(), two_entries().size());
    EXPECT_EQ(written(ps), two_entries().vec());

    const std::string head = "ProfileSequenceDesc:\n  No. elements = 2\n";
    auto entries = [](const std::string& longRows) {
        return "DescStruct 0:\n"
               "  Dev. Mnfctr.    = 'APPL'\n"
               "  Dev. Model      = 'abcd'\n"
               "  Dev. Attrbts    = Transparency, Matte\n"
               "  Dev. Technology = Cathode Ray Tube Display\n"
               "TextDescription:\n"
               "  ASCII data, length 6 chars:\n"
               "    0x0000: Maker\n"
               "  Unicode Data, Language code 0x656e7573, length 3 chars\n"
               "    0x0000: 004d 006b 0000 \n"
               "  No ScriptCode data\n"
               "TextDescription:\n"
               "  ASCII data, length 6 chars:\n"
               "    0x0000: Model\n"
               "  No Unicode data\n"
               "  ScriptCode Data, Code 0x7, length 3 chars\n"
               "    0x0000: 73 63 00 \n"
               "\n"
               "DescStruct 1:\n"
               "  Dev. Mnfctr.    = 'EPSO'\n"
               "  Dev. Model      = 0x0\n"
               "  Dev. Attrbts    = Reflective, Glossy\n"
               "  Dev. Technology = Film Writer\n"
               "TextDescription:\n"
               "  ASCII data, length 2 chars:\n"
               "    0x0000: E\n"
               "  No Unicode data\n"
               "  No ScriptCode data\n"
               "TextDescription:\n"
               "  ASCII data, length 101 chars:\n" +
               longRows +
               "  No Unicode data\n"
               "  No ScriptCode data\n"
               "\n";
    };
    const std::string first = "    0x0000: " + std::string(64, 'L') + "\n";
    EXPECT_EQ(dumped(ps, 0), "");
    EXPECT_EQ(dumped(ps, 1), head);
    // Entries at one verbosity less: texts in their first row only at 2.
    EXPECT_EQ(dumped(ps, 2), head + entries(first + "...\n"));
    EXPECT_EQ(dumped(ps, 3), head + entries(first + "    0x0040: " + std::string(36, 'L') + "\n"));
}

TEST(ProfileSequenceDesc, EmptyTagOf12Bytes) {
    Bytes t = pseq({});
    ASSERT_EQ(t.size(), 12u);
    ProfileFromBytes pr(profile_with(t));
    icmProfileSequenceDesc* ps = read_pseq(pr);
    ASSERT_NE(ps, nullptr) << pr.p->errorText;
    EXPECT_EQ(ps->descriptionCount, 0u);
    EXPECT_EQ(written(ps), t.vec());
    EXPECT_EQ(dumped(ps, 3), "ProfileSequenceDesc:\n  No. elements = 0\n");
}

// A description without ASCII text is written with an ASCII count of 1 and a
// NUL, one byte longer than its own size; the object keeps its count 0.
TEST(ProfileSequenceDesc, AsciiCountZeroIsWrittenAsEmptyString) {
    Bytes stored = pseq({entry("APPL", "abcd", 0, "CRT ", desc("", {'u'}, "", true), desc("Model"))});
    Bytes expected = pseq({entry("APPL", "abcd", 0, "CRT ", desc("", {'u'}), desc("Model"))});
    ASSERT_EQ(expected.size(), stored.size() + 1);

    ProfileFromBytes pr(profile_with(stored));
    icmProfileSequenceDesc* ps = read_pseq(pr);
    ASSERT_NE(ps, nullptr) << pr.p->errorText;
    icmTextDescription& m = ps->descriptions[0].manufacturerDescription;
    EXPECT_EQ(m.asciiCount, 0u);
    EXPECT_EQ(ps->get_size(), expected.size());
    EXPECT_EQ(written(ps), expected.vec());
    EXPECT_EQ(m.asciiCount, 0u);
    EXPECT_EQ(m.asciiText, nullptr);

    ProfileFromBytes back(profile_with(expected));
    icmProfileSequenceDesc* ps2 = read_pseq(back);
    ASSERT_NE(ps2, nullptr) << back.p->errorText;
    EXPECT_EQ(ps2->descriptions[0].manufacturerDescription.asciiCount, 1u);
    EXPECT_STREQ(ps2->descriptions[0].manufacturerDescription.asciiText, "");
    EXPECT_EQ(ps2->descriptions[0].manufacturerDescription.unicodeText[0], 'u');

    // A failing encode leaves the substituted count and text restored too.
    m.scriptCount = 68;
    int rv = 0;
    written(ps, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(pr.p->errorText, "icmTextDescription_write: ScriptCode string too long");
    EXPECT_EQ(m.asciiCount, 0u);
    EXPECT_EQ(m.asciiText, nullptr);
    EXPECT_EQ(m.asciiAllocated, 0u);
}

// A tag built in memory: set the count, allocate, fill the entries.
TEST(ProfileSequenceDesc, BuiltInMemory) {
    icc* p = new_icc();
    auto* ps = static_cast<icmProfileSequenceDesc*>(new_icmProfileSequenceDesc(p));
    ASSERT_NE(ps, nullptr);
    ps->descriptionCount = 3;
    ASSERT_EQ(ps->allocate(), 0);
    ps->descriptionCount = 1;  // a new count discards the entries
    ASSERT_EQ(ps->allocate(), 0);
    ASSERT_EQ(ps->allocatedCount, 1u);
    icmDescStruct& e = ps->descriptions[0];
    EXPECT_EQ(e.owner, p);
    EXPECT_EQ(e.manufacturerDescription.typeSig, icm_sig("desc"));
    EXPECT_EQ(e.modelDescription.owner, p);
    e.deviceManufacturer = icm_sig("APPL");
    e.deviceModel = icm_sig("abcd");
    e.deviceAttributes = {1, 0};
    e.technology = icm_sig("vidm");
    e.manufacturerDescription.asciiCount = 3;
    e.modelDescription.asciiCount = 3;
    ASSERT_EQ(e.allocate(), 0);
    std::strcpy(e.manufacturerDescription.asciiText, "Mk");
    std::strcpy(e.modelDescription.asciiText, "Md");
    EXPECT_EQ(written(ps), one_entry().vec());

    // Entries counted beyond the allocated ones are refused, not overrun.
    ps->descriptionCount = 2;
    int rv = 0;
    written(ps, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmProfileSequenceDesc_write: entries are not allocated for the current count");
    EXPECT_EQ(dumped(ps, 1), "ProfileSequenceDesc:\n  No. elements = 2\n");
    ps->del();
    p->del();
}

// Every truncation of a one-entry tag fails with the message of the first
// field that no longer fits, except that the last 67-byte ScriptCode area
// may be missing. Run under the sanitizer build: nothing past the length is
// read.
TEST(ProfileSequenceDesc, TruncationsFailWithTheRightMessage) {
    struct Range {
        unsigned int below;
        const char* message;  // nullptr: reads
    };
    const std::string td = "icmTextDescription_read: ";
    const std::string types = td + "Data too short to type descriptor";
    const std::string asciiHead = td + "Data too short to read Ascii header";
    const std::string ascii = td + "Data too short to read Ascii string";
    const std::string uni = td + "Data too short to read Unicode string";
    const std::string script = td + "Data too short to read ScriptCode header";
    // Tag: 12 header, entry header 32, manufacturer 'desc' at 32 (ASCII at
    // 44, Unicode at 47, ScriptCode at 55, area 58..125), model at 125.
    const std::vector<Range> ranges = {
        {12, "icmProfileSequenceDesc_read: Tag too small to be legal"},
        {32, "icmDescStruct_read: Data too short read header"},
        {40, types.c_str()},
        {44, asciiHead.c_str()},
        {47, ascii.c_str()},
        {55, uni.c_str()},
        {58, script.c_str()},
        {133, types.c_str()},
        {137, asciiHead.c_str()},
        {140, ascii.c_str()},
        {148, uni.c_str()},
        {151, script.c_str()},
        {219, nullptr},
    };
    Bytes t = one_entry();
    ASSERT_EQ(t.size(), 218u);
    ProfileFromBytes pr(profile_with(t));
    ASSERT_EQ(pr.status, 0);
    unsigned int len = 0;
    for (const Range& r : ranges) {
        for (; len < r.below; len++) {
            pr.p->errorText[0] = '\0';
            int rv = read_direct(pr.p, icm_sig("pseq"), icm_sig("pseq"), len);
            if (r.message == nullptr) {
                EXPECT_EQ(rv, 0) << "length " << len << ": " << pr.p->errorText;
            } else {
                EXPECT_EQ(rv, 1) << "length " << len;
                EXPECT_STREQ(pr.p->errorText, r.message) << "length " << len;
            }
        }
    }
}

TEST(ProfileSequenceDesc, BadEmbeddedDescriptions) {
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;
    };
    Bytes wrongSig = one_entry();
    std::memcpy(wrongSig.data() + 125, "dexc", 4);  // model description
    Bytes unterminated = one_entry();
    unterminated.vec()[46] = 'x';  // manufacturer ASCII "Mk" loses its NUL
    const Case cases[] = {
        {"model signature", wrongSig, "icmTextDescription_read: Wrong tag type ('dexc') for icmTextDescription"},
        {"ASCII NUL", unterminated, "icmTextDescription_read: ascii string is not terminated"},
        {"tag signature", Bytes().sig("pseX").u32(0).u32(0),
         "icmProfileSequenceDesc_read: Wrong tag type for icmProfileSequenceDesc"},
    };
    for (const Case& c : cases) {
        ProfileFromBytes pr(make_profile({{"zzzz", c.tag}}));
        ASSERT_EQ(pr.status, 0) << c.what;
        EXPECT_EQ(read_direct(pr.p, icm_sig("zzzz"), icm_sig("pseq"), static_cast<unsigned int>(c.tag.size())), 1)
            << c.what;
        EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
    }
}

// A count whose array size overflows fails as allocate() does; one the data
// cannot hold fails with the message of the first entry that is bad or
// missing. Both fail before an array for all of them is asked for.
TEST(ProfileSequenceDesc, AbsurdCountsFailBeforeAllocating) {
    struct Case {
        const char* what;
        uint32_t count;
        Bytes tag;
        const char* message;
    };
    Bytes badFirst = one_entry();
    std::memcpy(badFirst.data() + 32, "dexc", 4);
    Bytes truncatedFirst = one_entry();
    truncatedFirst.vec().resize(140);
    const Case cases[] = {
        {"array size overflows", 0xffffffffu, one_entry(), "icmProfileSequenceDesc_allocate: size overflow"},
        {"no entries present", 10000000u, pseq({}), "icmDescStruct_read: Data too short read header"},
        {"second entry missing", 10000000u, one_entry(), "icmDescStruct_read: Data too short read header"},
        {"first entry bad", 10000000u, badFirst,
         "icmTextDescription_read: Wrong tag type ('dexc') for icmTextDescription"},
        {"first entry cut", 1000u, truncatedFirst, "icmTextDescription_read: Data too short to read Unicode string"},
    };
    for (const Case& c : cases) {
        Bytes t = c.tag;
        t.put32(8, c.count);
        tagtest::RecordingAlloc al;
        {
            ProfileFromBytes pr(profile_with(t).vec(), &al);
            ASSERT_EQ(pr.status, 0) << c.what;
            EXPECT_EQ(pr.p->read_tag(icm_sig("pseq")), nullptr) << c.what;
            EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
            EXPECT_EQ(pr.p->errorCode, 1) << c.what;
        }
        EXPECT_LT(al.largest, 4096u) << c.what;
    }
    // A count that the entries present do satisfy reads as usual.
    Bytes three = pseq({short_entry(), entry("A   ", "B   ", 0, "C   ", desc(""), desc("")),
                        entry("D   ", "E   ", 0, "F   ", desc("x"), desc("y"))});
    ProfileFromBytes pr(profile_with(three));
    icmProfileSequenceDesc* ps = read_pseq(pr);
    ASSERT_NE(ps, nullptr) << pr.p->errorText;
    EXPECT_EQ(ps->descriptionCount, 3u);
    EXPECT_EQ(written(ps), three.vec());
}

// Every allocation of a read can fail: status 2, and nothing leaks.
TEST(ProfileSequenceDesc, AllocationFailuresAreCleanedUp) {
    const std::string allowed[] = {
        "icmProfileSequenceDesc_read: malloc() failed",
        "icmProfileSequenceDesc_allocate Allocation of DescStruct array failed",
        "icmTextDescription_alloc: malloc() of Ascii description failed",
        "icmTextDescription_alloc: malloc() of Unicode description failed",
        "icc_read_tag: malloc() failed",
    };
    int failures = 0;
    for (unsigned long n = 1; n < 100; n++) {
        FailingAlloc fa;
        bool done = false;
        {
            ProfileFromBytes pr(profile_with(two_entries()).vec(), &fa);
            ASSERT_EQ(pr.status, 0);
            fa.fail_at(n);
            icmTagObject* o = pr.p->read_tag(icm_sig("pseq"));
            if (!fa.failed()) {
                EXPECT_NE(o, nullptr) << pr.p->errorText;
                done = true;
            } else {
                failures++;
                EXPECT_EQ(o, nullptr);
                EXPECT_EQ(pr.p->errorCode, 2) << pr.p->errorText;
                bool known = false;
                for (const std::string& m : allowed) known = known || m == pr.p->errorText;
                EXPECT_TRUE(known) << pr.p->errorText;
            }
        }
        EXPECT_EQ(fa.live(), 0) << "allocation " << n;
        if (done) break;
    }
    // The object, the tag buffer, the array and the five texts of the four
    // descriptions.
    EXPECT_EQ(failures, 8);
}

namespace {

// One 'mluc' element (as a version 4 profile sequence holds its
// descriptions): records of 12 bytes, then the UTF-16 texts.
Bytes mluc(const std::vector<std::pair<std::string, std::string>>& texts) {
    Bytes b;
    b.sig("mluc").u32(0).u32(static_cast<uint32_t>(texts.size())).u32(12);
    uint32_t at = 16 + 12 * static_cast<uint32_t>(texts.size());
    for (const auto& [lang, text] : texts) {
        b.u8(lang[0]).u8(lang[1]).u8(lang[2]).u8(lang[3]).u32(static_cast<uint32_t>(2 * text.size())).u32(at);
        at += static_cast<uint32_t>(2 * text.size());
    }
    for (const auto& t : texts)
        for (char c : t.second) b.u16(static_cast<uint8_t>(c));
    return b;
}

}  // namespace

// Version 4 entries hold 'mluc' descriptions, alone or beside 'desc' ones:
// read, dumped with their texts, written back byte for byte; an embedded
// 'mluc' that runs past the tag fails with its own message.
TEST(ProfileSequenceDesc, MultiLocalizedDescriptions) {
    const Bytes tag = pseq({entry("APPL", "abcd", 1, "CRT ", mluc({{"enUS", "Maker"}, {"deDE", "Hersteller"}}),
                                  mluc({{"enUS", "Display"}})),
                            entry("EPSO", "wxyz", 0, "fprn", desc("Printer maker"), mluc({{"enUS", "Model 2"}}))});
    ProfileFromBytes pr(profile_with(tag));
    icmProfileSequenceDesc* ps = read_pseq(pr);
    ASSERT_NE(ps, nullptr) << pr.p->errorText;
    ASSERT_EQ(ps->descriptionCount, 2u);
    ASSERT_NE(ps->descriptions[0].manufacturerMluc, nullptr);
    ASSERT_NE(ps->descriptions[0].modelMluc, nullptr);
    EXPECT_EQ(ps->descriptions[1].manufacturerMluc, nullptr);
    ASSERT_NE(ps->descriptions[1].modelMluc, nullptr);
    EXPECT_EQ(ps->descriptions[1].deviceModel, icm_sig("wxyz"));
    char text[32];
    ps->descriptions[0].manufacturerMluc->get_utf8(1, text, sizeof text);
    EXPECT_STREQ(text, "Hersteller");
    EXPECT_EQ(ps->get_size(), tag.size());
    EXPECT_EQ(written(ps), tag.vec());
    const std::string d = dumped(ps, 3);
    for (const char* want : {"en_US: \"Maker\"", "de_DE: \"Hersteller\"", "en_US: \"Display\"", "Printer maker",
                             "en_US: \"Model 2\""})
        EXPECT_NE(d.find(want), std::string::npos) << want << " in\n" << d;

    Bytes cut = mluc({{"enUS", "Model"}});
    cut.vec().resize(cut.vec().size() - 4);  // the text's last units missing
    ProfileFromBytes broken(profile_with(pseq({entry("APPL", "abcd", 0, "CRT ", mluc({{"enUS", "M"}}), cut)})));
    EXPECT_EQ(broken.status, 0);
    EXPECT_EQ(broken.p->read_tag(icm_sig("pseq")), nullptr);
    EXPECT_STREQ(broken.p->errorText, "icmMultiLocalizedUnicode_read: record 0 text lies outside the data");
}

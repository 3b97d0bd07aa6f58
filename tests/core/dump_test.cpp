// The profile dump and the header dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::tag_data;

namespace {

// The one %d is the profile size, filled in by header_text(). All other fields are fixed text, so
// the tests that use it hold only while make_header() produces exactly these values. Since this is
// a printf format, a literal percent sign added here would have to be doubled.
const char* const handMadeHeader =
    "Header:\n"
    "  size         = %d bytes\n"
    "  CMM          = 'test'\n"
    "  Version      = 2.1.0\n"
    "  Device Class = Display\n"
    "  Color Space  = RGB\n"
    "  Conn. Space  = XYZ\n"
    "  Date, Time   = 7 Mar 2003, 9:05:00\n"
    "  Platform     = Macintosh\n"
    "  Flags        = Not Embedded Profile, Use anywhere\n"
    "  Dev. Mnfctr. = 'mfgr'\n"
    "  Dev. Model   = 'modl'\n"
    "  Dev. Attrbts = Reflective, Glossy\n"
    "  Rndrng Intnt = Perceptual\n"
    "  Illuminant   = 0.964203, 1.000000, 0.824905    [Lab 100.000000, 0.000498, -0.000436]\n"
    "  Creator      = 'crea'\n"
    "\n";

// Gives the header block expected for a profile of that many bytes: 132 yields the line "size
// = 132 bytes". The cast matches the %d, and text beyond the buffer would be cut off by snprintf,
// so a much longer format needs a larger buffer.
std::string header_text(unsigned int size) {
    char buf[2048];
    std::snprintf(buf, sizeof(buf), handMadeHeader, static_cast<int>(size));
    return buf;
}

// getline drops the newline, so "a\nb" and "a\nb\n" both give two lines. Empty lines in between
// are kept and hold their place in the numbering.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Compare a dump with a golden file line by line; ICC_UPDATE_GOLDEN=1
// rewrites the golden instead, for review in the commit.
void expect_golden(const std::string& got, const std::string& name) {
    const std::string path = std::string(ICC_SOURCE_DIR) + "/tests/data/" + name;
    // Only the variable's presence counts: ICC_UPDATE_GOLDEN=0 rewrites the golden too.
    if (std::getenv("ICC_UPDATE_GOLDEN") != nullptr) {
        // The temporary stream is flushed and closed at the end of this statement. Binary mode
        // keeps the newlines as they were dumped. Nothing is compared in this mode.
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    std::vector<uint8_t> raw = read_file_bytes(path);
    // A fatal failure here leaves only this function; the caller's loop goes on to the next
    // verbosity.
    ASSERT_FALSE(raw.empty()) << "missing golden " << path;
    std::vector<std::string> want = lines_of(std::string(raw.begin(), raw.end()));
    std::vector<std::string> have = lines_of(got);
    // Stops at the shorter of the two, so that a missing or extra line is reported by the count
    // below instead of by reading past the end.
    for (size_t i = 0; i < want.size() && i < have.size(); i++) EXPECT_EQ(have[i], want[i]) << name << " line " << i + 1;
    EXPECT_EQ(have.size(), want.size()) << name;
    // Catches what the split into lines hides, such as a missing newline at the very end.
    EXPECT_EQ(got, std::string(raw.begin(), raw.end())) << name;
}

}  // namespace

TEST(ProfileDump, NothingBelowVerbosityOne) {
    icc* p = new_icc();
    // Gives the profile a tag, so that an empty dump shows tags are silenced as well as the
    // header.
    p->add_tag(text_to_sig("aaaa"), icmSigUnknownType);
    EXPECT_EQ(dumped(p, 0), "");
    EXPECT_EQ(dumped(p, -3), "");
    StringFile s;
    p->header->dump(&s, 0);
    EXPECT_EQ(s.text, "");
    p->del();
}

TEST(ProfileDump, ProfileWithoutTagsPrintsTheHeaderOnly) {
    Bytes in = make_profile({}, make_header());
    ProfileFromBytes r(in.vec());
    ASSERT_EQ(r.status, 0) << r.p->errorText;
    // 132 is the 128-byte header plus the 4-byte tag count, which is 0 here.
    EXPECT_EQ(dumped(r.p, 1), "icc:\n" + header_text(132));
    EXPECT_EQ(dumped(r.p, 5), "icc:\n" + header_text(132));
}

TEST(ProfileDump, IdLineOnlyForVersion4) {
    icc* p = new_icc();
    // Setting the first and the last byte shows that the whole ID is printed in order, with its
    // zeros.
    p->header->id[0] = 0xAB;
    p->header->id[15] = 0x01;
    StringFile v2;
    p->header->dump(&v2, 1);
    EXPECT_EQ(v2.text.find("  ID "), std::string::npos);
    // Only this flag changes between the two dumps, so it alone decides whether the ID line
    // appears.
    p->isV4 = true;
    StringFile set;
    p->header->dump(&set, 1);
    EXPECT_NE(set.text.find("  Creator      = 'tovu'\n  ID           = AB000000000000000000000000000001\n\n"),
              std::string::npos)
        << set.text;
    std::memset(p->header->id, 0, 16);
    StringFile unset;
    p->header->dump(&unset, 1);
    EXPECT_NE(unset.text.find("  ID           = <Not set>\n\n"), std::string::npos) << unset.text;
    // The last line of the block is the empty line.
    EXPECT_EQ(unset.text.substr(unset.text.size() - 2), "\n\n");
    p->del();
}

// A hand-made profile: a long and a short unknown payload, a damaged tag and
// a tag after it, so that the dump shows the read failure and goes on.
Bytes golden_profile() {
    // The data starts at 128 + 4 + 4 * 12 = 180. The sizes are 58, 11, 4 and 13 bytes, each start
    // rounded up to a multiple of 4: 180, 240, 252 and 256. The last tag ends at 269, padded to
    // 272. Changing a payload moves these numbers, which the tests below spell out, and the stored
    // files.
    return make_profile({{"aaaa", tag_data("zzzz", "Hello, world! This payload is longer than one row.")},
                         {"bbbb", tag_data("yyyy", std::string("\x01\x02\x03", 3))},
                         {"bad ", Bytes().sig("xxxx")},
                         {"cccc", tag_data("zzzz", "after")}},
                        make_header());
}

TEST(ProfileDump, GoldenFilesAtVerbosityOneToThree) {
    const std::string icc = std::string(ICC_SOURCE_DIR) + "/tests/data/dump_handmade.icc";
    if (std::getenv("ICC_UPDATE_GOLDEN") != nullptr) {
        Bytes b = golden_profile();
        // Must come before the read below, which then sees the new file.
        std::ofstream(icc, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    std::vector<uint8_t> bytes = read_file_bytes(icc);
    ASSERT_FALSE(bytes.empty()) << "missing " << icc;
    // Ties the stored profile to golden_profile(), so a change to the builder alone shows up here
    // and not as puzzling differences in the dumps.
    EXPECT_EQ(bytes, golden_profile().vec()) << "the fixture file and its builder disagree";
    ProfileFromBytes r(bytes);
    ASSERT_EQ(r.status, 0) << r.p->errorText;
    for (int verb = 1; verb <= 3; verb++) {
        std::string got = dumped(r.p, verb);
        EXPECT_TRUE(got.starts_with("icc:\n" + header_text(272))) << verb;
        expect_golden(got, "dump_handmade.icc." + std::to_string(verb) + ".txt");
    }
}

TEST(ProfileDump, DamagedTagIsReportedAndTheDumpGoesOn) {
    ProfileFromBytes r(golden_profile().vec());
    ASSERT_EQ(r.status, 0) << r.p->errorText;
    std::string got = dumped(r.p, 1);
    const std::string want =
        "tag 2:\n"
        "  sig      'bad '\n"
        "  type     'xxxx'\n"
        "  offset   252\n"
        "  size     4\n"
        "Unable to read: 1, icmUnknown_read: Tag too small to be legal\n"
        "\n"
        "tag 3:\n"
        "  sig      'cccc'\n"
        "  type     'zzzz'\n"
        "  offset   256\n"
        "  size     13\n"
        "\n";
    // Without this, a dump shorter than the expected text would make the unsigned subtraction
    // below wrap around.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
}

TEST(ProfileDump, LoadedTagsAreLeftAsTheyWere) {
    ProfileFromBytes r(golden_profile().vec());
    ASSERT_EQ(r.status, 0);
    dumped(r.p, 3);
    // Reading a tag in order to print it must leave no object behind in its entry.
    for (unsigned int i = 0; i < r.p->tagCount; i++) EXPECT_EQ(r.p->tags[i].object, nullptr) << i;

    icmTagObject* b = r.p->read_tag(text_to_sig("bbbb"));
    ASSERT_NE(b, nullptr);
    dumped(r.p, 3);
    EXPECT_EQ(r.p->tags[1].object, b);
    // Still the one reference from read_tag(): the dump neither keeps one of its own nor gives up
    // the caller's.
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(r.p->tags[0].object, nullptr);
    EXPECT_EQ(r.p->tags[3].object, nullptr);
}

TEST(ProfileDump, SharedTagReadForTheDumpKeepsTheCallersObject) {
    Bytes curve = tag_data("zzzz", "shared-curve");
    Bytes in = make_profile({{"rTRC", curve}, {"gTRC", curve}}, make_header(), true);
    ProfileFromBytes r(in.vec());
    ASSERT_EQ(r.status, 0);
    // The test means something only if both entries point at the same data.
    ASSERT_EQ(r.p->tags[0].offset, r.p->tags[1].offset);
    // Loads the object through the first entry only; the second is still unloaded when the dump
    // reaches it.
    icmTagObject* red = r.p->read_tag(text_to_sig("rTRC"));
    ASSERT_NE(red, nullptr);
    std::string got = dumped(r.p, 3);
    // Both entries print the one object.
    size_t first = got.find("Unknown:\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(got.find("Unknown:\n", first + 1), std::string::npos);
    EXPECT_EQ(r.p->tags[0].object, red);
    EXPECT_EQ(red->refCount, 1);
    EXPECT_EQ(r.p->tags[1].object, nullptr);
    // The payload "shared-curve" is 12 bytes. Reading it after the dump also relies on the object
    // still being alive.
    EXPECT_EQ(static_cast<icmUnknown*>(red)->size, 12u);
}

TEST(ProfileDump, DuplicateSignatureDoesNotUnloadTheFirstEntry) {
    // A file may list one signature twice; the tag read goes by signature and
    // finds the first entry, which the caller had loaded.
    Bytes in = make_profile({{"aaaa", tag_data("zzzz", "first")}, {"aaaa", tag_data("zzzz", "second")}},
                            make_header());
    ProfileFromBytes r(in.vec());
    ASSERT_EQ(r.status, 0);
    icmTagObject* a = r.p->read_tag(text_to_sig("aaaa"));
    ASSERT_NE(a, nullptr);
    dumped(r.p, 3);
    EXPECT_EQ(r.p->tags[0].object, a);
    EXPECT_EQ(a->refCount, 1);
    // Releasing by signature after printing this entry would hit entry 0 and drop the caller's
    // object.
    EXPECT_EQ(r.p->tags[1].object, nullptr);
}

TEST(ProfileDump, AddedTagShowsItsPlacementAfterWrite) {
    icc* p = new_icc();
    icmUnknown* u = static_cast<icmUnknown*>(p->add_tag(text_to_sig("aaaa"), icmSigUnknownType));
    u->size = 6;
    ASSERT_EQ(u->allocate(), 0);
    const std::string before = dumped(p, 1);
    // The escaped question marks keep the last two and the quote from being read as a trigraph.
    // Offset and size stay 0 until the profile is written.
    EXPECT_NE(before.find("tag 0:\n  sig      'aaaa'\n  type     '\?\?\?\?'\n  offset   0\n  size     0\n\n"),
              std::string::npos)
        << before;
    EXPECT_NE(before.find("  size         = 0 bytes\n"), std::string::npos);
    MemSink sink(4096);
    ASSERT_EQ(p->write(sink.f, 0), 0) << p->errorText;
    const std::string after = dumped(p, 1);
    // One tag puts the data at 128 + 4 + 12 = 144. Its size is 8 bytes of type header plus the 6
    // allocated, and the end at 158 is padded to 160.
    EXPECT_NE(after.find("  offset   144\n  size     14\n"), std::string::npos) << after;
    EXPECT_NE(after.find("  size         = 160 bytes\n"), std::string::npos);
    p->del();
}

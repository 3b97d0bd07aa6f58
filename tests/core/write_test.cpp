// Size prediction, the legality check and the write of a profile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::tag_data;

namespace {

// Reads a big-endian number, the byte order of ICC files. Bytes are widened to uint32_t before the
// shift, so a top byte of 0x80 or more cannot run into the sign bit of an int. There is no range
// check: at + 3 must lie inside b.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Add an unknown-type tag with a payload of n bytes (tag size 8 + n).
icmUnknown* add_unknown(icc* p, const char* sig, unsigned int n, unsigned char first = 1) {
    icmUnknown* u = static_cast<icmUnknown*>(p->add_tag(text_to_sig(sig), icmSigUnknownType));
    if (u == nullptr) return nullptr;
    // This signature is what the write puts in the first four bytes of the tag data;
    // icmSigUnknownType only selects the object class.
    u->storedTypeSig = text_to_sig("zzzz");
    // The size must be set before allocate(), which takes no argument and has to provide the n
    // bytes filled below.
    u->size = n;
    if (u->allocate() != 0) return nullptr;
    // The payload counts up from first, so a misplaced byte shows: n = 6 gives 1 to 6.
    for (unsigned int i = 0; i < n; i++) u->data[i] = static_cast<unsigned char>(first + i);
    return u;
}

// Write into a sink pre-filled with 0xAA, so that padding shows as zeros.
struct Written {
    explicit Written(icc* p, unsigned int offset = 0, unsigned int capacity = 8192) : sink(capacity) {
        std::fill(sink.buf.begin(), sink.buf.end(), 0xAA);
        status = p->write(sink.f, offset);
        // bytes starts at the profile and not at the sink, so tests index it from 0 whatever the
        // offset. After a failed write it stays empty.
        if (status == 0) bytes.assign(sink.buf.begin() + offset, sink.buf.begin() + offset + p->header->size);
    }
    // The profile keeps using sink.f after the write, and the sink deletes that file, so this
    // object must outlive any further file access through the profile.
    MemSink sink;
    int status;
    std::vector<uint8_t> bytes;
};

}  // namespace

// The 132 bytes are the 128-byte header and the 4-byte tag count. The unset device class does not
// stop the write, since the legality check passes classes it has no row for.
TEST(ProfileWrite, EmptyDefaultProfileIs132Bytes) {
    icc* p = new_icc();
    EXPECT_EQ(p->get_size(), 132u);
    Written w(p);
    ASSERT_EQ(w.status, 0) << p->errorText;
    ASSERT_EQ(w.bytes.size(), 132u);
    EXPECT_EQ(be32(w.bytes, 0), 132u);
    EXPECT_EQ(be32(w.bytes, 12), 0xFFFFFFFFu);  // device class never set
    EXPECT_EQ(be32(w.bytes, 36), text_to_sig("acsp"));
    EXPECT_EQ(be32(w.bytes, 128), 0u);
    EXPECT_EQ(w.sink.buf[132], 0xAA);  // nothing beyond the profile
    p->del();
}

TEST(ProfileWrite, PlacementAndPadding) {
    icc* p = new_icc();
    add_unknown(p, "aaaa", 6);  // 14 bytes: 2 padding
    // One table entry moves the first tag to 128 + 4 + 12 = 144, and 14 bytes padded to 16 end at
    // 160.
    EXPECT_EQ(p->get_size(), 160u);
    add_unknown(p, "bbbb", 1);  // 9 bytes: 3 padding
    add_unknown(p, "cccc", 4);  // 12 bytes: none
    // Table: 128 + 4 + 36 = 168; tags at 168, 184, 196; total 208.
    EXPECT_EQ(p->get_size(), 208u);
    Written w(p);
    ASSERT_EQ(w.status, 0) << p->errorText;
    ASSERT_EQ(w.bytes.size(), 208u);
    EXPECT_EQ(be32(w.bytes, 0), 208u);
    EXPECT_EQ(be32(w.bytes, 128), 3u);
    struct Want { const char* sig; uint32_t offset, size, padding; };
    const Want want[] = {{"aaaa", 168, 14, 2}, {"bbbb", 184, 9, 3}, {"cccc", 196, 12, 0}};
    for (int i = 0; i < 3; i++) {
        // Table entries are 12 bytes from byte 132: signature, offset, size. The stored size
        // leaves out the padding, which is kept only in the tag in memory.
        EXPECT_EQ(be32(w.bytes, 132 + 12 * i), text_to_sig(want[i].sig));
        EXPECT_EQ(be32(w.bytes, 136 + 12 * i), want[i].offset) << want[i].sig;
        EXPECT_EQ(be32(w.bytes, 140 + 12 * i), want[i].size) << want[i].sig;
        // The write also records the placement in the profile's own tags, so memory and file must
        // agree.
        EXPECT_EQ(p->tags[i].offset, want[i].offset);
        EXPECT_EQ(p->tags[i].size, want[i].size);
        EXPECT_EQ(p->tags[i].padding, want[i].padding);
        EXPECT_EQ(be32(w.bytes, want[i].offset), text_to_sig("zzzz"));
        for (uint32_t k = 0; k < want[i].padding; k++)
            EXPECT_EQ(w.bytes[want[i].offset + want[i].size + k], 0) << want[i].sig << " padding " << k;
    }
    // The tag starts at 168 and its payload follows 8 bytes later, after the type signature and
    // the reserved word.
    EXPECT_EQ(w.bytes[176], 1);  // first payload byte of 'aaaa'
    p->del();
}

// The last tag is padded too. Data starts at 144 and the payload at 152, so its six bytes end at
// 157 and two zeros bring the total to 160.
TEST(ProfileWrite, SingleTagOf14Bytes) {
    icc* p = new_icc();
    add_unknown(p, "aaaa", 6);
    Written w(p);
    ASSERT_EQ(w.status, 0) << p->errorText;
    ASSERT_EQ(w.bytes.size(), 160u);
    EXPECT_EQ(be32(w.bytes, 136), 144u);
    EXPECT_EQ(w.bytes[157], 6);  // last payload byte
    EXPECT_EQ(w.bytes[158], 0);
    EXPECT_EQ(w.bytes[159], 0);
    p->del();
}

TEST(ProfileWrite, SharedObjectIsSizedAndWrittenOnce) {
    icc* p = new_icc();
    add_unknown(p, "aaaa", 5);
    ASSERT_NE(p->link_tag(text_to_sig("bbbb"), text_to_sig("aaaa")), nullptr);
    add_unknown(p, "cccc", 2, 0x40);
    ASSERT_NE(p->link_tag(text_to_sig("dddd"), text_to_sig("aaaa")), nullptr);
    // The first entry and its two links each hold one reference to the object.
    EXPECT_EQ(p->tags[0].object->refCount, 3);
    // Table 128 + 4 + 48 = 180; 'aaaa' 13 (+3) at 180; 'cccc' 10 (+2) at 196.
    EXPECT_EQ(p->get_size(), 208u);
    Written w(p);
    ASSERT_EQ(w.status, 0) << p->errorText;
    ASSERT_EQ(w.bytes.size(), 208u);
    // 'dddd' comes after 'cccc' yet points back to 180, so sharing must work between entries that
    // are not neighbours.
    const uint32_t wantOffset[] = {180, 180, 196, 180};
    const uint32_t wantSize[] = {13, 13, 10, 13};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(be32(w.bytes, 136 + 12 * i), wantOffset[i]) << i;
        EXPECT_EQ(be32(w.bytes, 140 + 12 * i), wantSize[i]) << i;
    }
    EXPECT_EQ(w.bytes[196 + 8], 0x40);

    // Read back: the entries share one object again.
    ProfileFromBytes r(w.bytes);
    ASSERT_EQ(r.status, 0) << r.p->errorText;
    ASSERT_EQ(r.p->load_all_tags(), 0);
    // Sharing is rebuilt from the table: entries with the same offset and size get one object when
    // the tags are loaded.
    EXPECT_EQ(r.p->tags[0].object, r.p->tags[3].object);
    EXPECT_EQ(r.p->tags[0].object->refCount, 3);
    p->del();
}

TEST(ProfileWrite, RoundTripOfHandMadeProfileIsByteExact) {
    // Tags that a file shares are kept shared; sizes exercise every padding.
    std::vector<TagSpec> tags = {
        {"aaaa", tag_data("zzzz", "abcde")},
        {"bbbb", tag_data("yyyy", "0123456789")},
        {"cccc", tag_data("zzzz", "abcde")},
        {"dddd", tag_data("xxxx", "")},
        {"eeee", tag_data("wwww", "1234567")},
    };
    // The tag sizes are 13, 18, 8 and 15, with 'cccc' sharing the data of 'aaaa', so the paddings
    // are 3, 2, 0 and 1. The table ends at 128 + 4 + 60 = 192, and 16 + 20 + 8 + 16 more bytes
    // make 252.
    Bytes in = make_profile(tags, make_header("abcd", "RGB ", "XYZ "), true);
    ProfileFromBytes r(in.vec());
    ASSERT_EQ(r.status, 0) << r.p->errorText;
    // The write needs every tag object in memory, so loading comes first.
    ASSERT_EQ(r.p->load_all_tags(), 0) << r.p->errorText;
    EXPECT_EQ(r.p->tags[0].object, r.p->tags[2].object);
    EXPECT_EQ(r.p->get_size(), in.size());
    Written w(r.p);
    ASSERT_EQ(w.status, 0) << r.p->errorText;
    EXPECT_EQ(w.bytes, in.vec());

    // At a non-zero offset the whole profile moves; tag offsets stay relative.
    Written at(r.p, 20);
    ASSERT_EQ(at.status, 0) << r.p->errorText;
    EXPECT_EQ(at.bytes, in.vec());
    EXPECT_EQ(at.sink.buf[19], 0xAA);
    icc* q = new_icc();
    // Reading at the same base of 20 finds the tags only if their offsets count from the start of
    // the profile and not of the file.
    ASSERT_EQ(q->read(at.sink.f, 20), 0) << q->errorText;
    ASSERT_EQ(q->load_all_tags(), 0) << q->errorText;
    // The cast holds because 'yyyy' has no implementation, so its data is loaded as icmUnknown.
    icmUnknown* u = static_cast<icmUnknown*>(q->tags[1].object);
    ASSERT_EQ(u->size, 10u);
    EXPECT_EQ(std::memcmp(u->data, "0123456789", 10), 0);
    q->del();
}

// A read fills only the tag table and leaves the objects null until they are loaded. Sizing and
// writing both refuse such a profile, and get_size() reports the error as 0, a size no real
// profile can have.
TEST(ProfileWrite, TagsMustBeLoaded) {
    Bytes in = make_profile({{"aaaa", tag_data("zzzz", "abc")}}, make_header("abcd"));
    ProfileFromBytes r(in.vec());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.p->get_size(), 0u);
    EXPECT_STREQ(r.p->errorText, "icc_get_size: Internal error - NULL tag element");
    EXPECT_EQ(r.p->errorCode, 1);
    MemSink sink(4096);
    EXPECT_EQ(r.p->write(sink.f, 0), 1);
    EXPECT_STREQ(r.p->errorText, "icc_write: Internal error - NULL tag element");
    // Byte 36 would hold the 'a' of 'acsp' had the header gone out.
    EXPECT_EQ(sink.buf[36], 0);  // nothing written
    // The profile now uses the file it was written to.
    EXPECT_EQ(r.p->get_file(), sink.f);
}

TEST(ProfileWrite, OutputFailuresReportTheFailingObject) {
    icc* p = new_icc();
    add_unknown(p, "aaaa", 40);
    struct Case { unsigned int capacity; int status; const char* msg; };
    // The header ends at 128, the tag table at 144 and the 48-byte tag at 192. Room for 100 bytes
    // therefore stops in the header, 140 in the table and 160 in the tag data. Status 2 comes from
    // an object's own writer and 1 from icc_write itself.
    const Case cases[] = {
        {100, 2, "icmHeader_write fseek() or fwrite() failed"},
        {140, 1, "icc_write: seek() or write() failed"},
        {160, 2, "icmUnknown_write fseek() or fwrite() failed"},
    };
    for (const Case& c : cases) {
        MemSink sink(c.capacity);
        // The same profile is written each time, so a failed write must leave it fit for another
        // try.
        EXPECT_EQ(p->write(sink.f, 0), c.status) << c.capacity;
        EXPECT_STREQ(p->errorText, c.msg) << c.capacity;
    }
    p->del();
}

TEST(ProfileWrite, AllocationFailuresAreCleanedUp) {
    FailingAlloc fa;
    icc* p = new_icc_with_allocator(&fa);
    ASSERT_NE(p, nullptr);
    add_unknown(p, "aaaa", 5);
    MemSink sink(4096);
    // The count starts at this call: the first allocation of the write is icc_write's own buffer,
    // the second the header's.
    fa.fail_at(1);
    EXPECT_EQ(p->write(sink.f, 0), 2);
    EXPECT_STREQ(p->errorText, "icc_write calloc() failed");
    fa.fail_at(2);
    EXPECT_EQ(p->write(sink.f, 0), 2);
    EXPECT_STREQ(p->errorText, "icmHeader_write calloc() failed");
    fa.fail_at(0);
    p->del();
    // Zero live blocks also shows that icc_write freed its own buffer when the header's allocation
    // failed.
    EXPECT_EQ(fa.live(), 0);
}

TEST(ProfileWrite, FileOwnership) {
    // Taken: the profile deletes the file with itself.
    FailingAlloc fa;
    {
        icc* p = new_icc_with_allocator(&fa);
        std::vector<uint8_t> buf(4096);
        icmFile* f = new_icmFileMem_with_allocator(buf.data(), 4096, &fa);
        // The last argument hands the file over. File and profile come from the same counting
        // allocator, so zero live blocks after del() proves that both are gone.
        EXPECT_EQ(p->write_with_ownership(f, 0, 1), 0);
        EXPECT_TRUE(p->ownsFile);
        p->del();
        EXPECT_EQ(fa.live(), 0);
    }
    // A file taken by a read is released when the profile writes to a file
    // of the caller's, and the caller's file is not deleted with the profile.
    {
        Bytes in = make_profile({{"aaaa", tag_data("zzzz", "abc")}}, make_header("abcd"));
        icc* p = new_icc_with_allocator(&fa);
        icmFile* f = new_icmFileMem_with_allocator(in.data(), static_cast<unsigned int>(in.size()), &fa);
        ASSERT_EQ(p->read_with_ownership(f, 0, 1), 0);
        // Loading has to come before the write, because the write releases the file that the tag
        // data is read from.
        ASSERT_EQ(p->load_all_tags(), 0);
        MemSink sink(4096);
        // Writing without ownership deletes the file taken by the read and clears ownsFile, so
        // del() leaves the sink's file alone.
        EXPECT_EQ(p->write(sink.f, 0), 0) << p->errorText;
        EXPECT_FALSE(p->ownsFile);
        p->del();
        EXPECT_EQ(fa.live(), 0);
        EXPECT_EQ(sink.f->seek(0), 0);  // still alive; the sink deletes it
    }
}

// ---- legality ----

namespace {

// One profile to check: its header signatures, blanks included, the tags it holds, and the tag
// that the error message must name.
struct LegalCase {
    const char* what;
    const char* cls;
    const char* space;
    const char* pcs;
    std::vector<std::string> tags;
    const char* missing;  // nullptr: legal
};

// Run icc_check_legal on a read profile holding the given tags, each with its
// usual type (which the check requires to be implemented).
void check_legal_case(const LegalCase& c) {
    // Exact names are tested before the second-letter rules: 'X' catches the rXYZ group, 'T' the
    // TRC curves, and what is left, the Lut tags and 'gamt', gets mft2.
    auto type_of = [](const std::string& sig) -> const char* {
        if (sig == "desc") return "desc";
        if (sig == "cprt") return "text";
        if (sig == "wtpt" || sig[1] == 'X') return "XYZ ";
        if (sig[1] == 'T') return "curv";
        if (sig == "pseq") return "pseq";
        if (sig == "ncl2") return "ncl2";
        if (sig == "ncol") return "ncol";
        return "mft2";
    };
    std::vector<TagSpec> tags;
    // The payloads are empty because the tags are never loaded here; the check looks only at their
    // presence and type.
    for (const std::string& s : c.tags) tags.push_back({s, tag_data(type_of(s), "")});
    Bytes in = make_profile(tags, make_header(c.cls, c.space, c.pcs));
    ProfileFromBytes r(in.vec());
    // ASSERT_EQ leaves with a plain return, so this function must stay void, and a failure here
    // ends only this case.
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.p->errorText;
    // Clearing the text first ensures that a message seen below comes from the check itself.
    r.p->errorText[0] = 0;
    int rv = icc_check_legal(r.p);
    if (c.missing == nullptr) {
        EXPECT_EQ(rv, 0) << c.what << ": " << r.p->errorText;
    } else {
        EXPECT_EQ(rv, 1) << c.what;
        std::string want = std::string("icc_check_legal: deviceClass '") + c.cls + "' is missing required tag '" +
                           c.missing + "'";
        EXPECT_EQ(std::string(r.p->errorText), want) << c.what;
    }
}

// Stops at the first type without an implementation; an empty list gives true.
bool types_registered(std::initializer_list<const char*> types) {
    for (const char* t : types)
        if (icm_find_type(text_to_sig(t)) == nullptr) return false;
    return true;
}

// The order matters to the test that removes bTRC by its index, 6.
const std::vector<std::string> matrixTags = {"desc", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC", "wtpt", "cprt"};

}  // namespace

TEST(ProfileLegality, RowsThatNeedNoImplementedType) {
    // These profiles hold no tags, so a row that applies fails at once on 'desc', and a profile
    // that no row applies to is legal. Neither outcome depends on which types are implemented.
    const LegalCase cases[] = {
        {"class without a row", "abcd", "RGB ", "XYZ ", {}, nullptr},
        {"abstract needs PCS data space", "abst", "RGB ", "Lab ", {}, nullptr},
        {"display decided by the -100 row", "mntr", "RGB ", "XYZ ", {}, "desc"},
        {"output, 4 channels: alternative then -100 row", "prtr", "CMYK", "Lab ", {}, "desc"},
        {"named colour: -200 row is an alternative", "nmcl", "RGB ", "XYZ ", {}, "desc"},
        {"link: any spaces", "link", "CMYK", "RGB ", {}, "desc"},
        {"input with PCS outside the rows", "scnr", "RGB ", "CMYK", {}, nullptr},
    };
    for (const LegalCase& c : cases) check_legal_case(c);

    // A required tag stored with a type that has no implementation counts as missing.
    Bytes in = make_profile({{"desc", tag_data("qqqq", "")}}, make_header("mntr", "RGB ", "XYZ "));
    ProfileFromBytes r(in.vec());
    ASSERT_EQ(r.status, 0);
    // locate_tag returns 1 for a tag that is in the table but has an unimplemented type, and the
    // legality check treats that as absent.
    EXPECT_EQ(r.p->locate_tag(text_to_sig("desc")), 1);
    EXPECT_EQ(icc_check_legal(r.p), 1);
    EXPECT_STREQ(r.p->errorText, "icc_check_legal: deviceClass 'mntr' is missing required tag 'desc'");
}

TEST(ProfileLegality, NothingIsWrittenWhenIllegal) {
    icc* p = new_icc();
    p->header->deviceClass = text_to_sig("mntr");
    p->header->colorSpace = text_to_sig("RGB ");
    p->header->pcs = text_to_sig("XYZ ");
    // The tag is already in memory, so the refusal can only come from the legality check and not
    // from a null object.
    add_unknown(p, "aaaa", 3);
    Written w(p);
    EXPECT_EQ(w.status, 1);
    EXPECT_STREQ(p->errorText, "icc_check_legal: deviceClass 'mntr' is missing required tag 'desc'");
    // The check runs before any output, so even the first byte keeps its fill value.
    EXPECT_EQ(w.sink.buf[0], 0xAA);
    p->del();
}

TEST(ProfileLegality, RowsWithImplementedTypes) {
    // Without these types every required tag would count as missing and the legal cases would
    // fail, so the test is skipped.
    if (!types_registered({"desc", "text", "XYZ ", "curv", "mft2"}))
        GTEST_SKIP() << "needs the desc, text, XYZ, curv and mft2 types registered";
    std::vector<std::string> noBlue = matrixTags;
    // Index 6 is bTRC.
    noBlue.erase(noBlue.begin() + 6);
    std::vector<std::string> lutDisplay = {"desc", "A2B0", "wtpt", "cprt"};
    std::vector<std::string> grey = {"desc", "kTRC", "wtpt", "cprt"};
    // Rows for the same class and spaces are alternatives: one complete row is enough, and if none
    // is, the last one tried names the missing tag. A display without bTRC fails the matrix row,
    // then the Lut row, so the message says A2B0. In the same way CMYK output without B2A2 also
    // lacks A2B0 for the ten-tag row, but the fallback row reports B2A2.
    const LegalCase cases[] = {
        {"display matrix complete", "mntr", "RGB ", "XYZ ", matrixTags, nullptr},
        {"display matrix without bTRC: the -100 row decides", "mntr", "RGB ", "XYZ ", noBlue, "A2B0"},
        {"display matrix with Lab PCS: only the Lut row applies", "mntr", "RGB ", "Lab ", matrixTags, "A2B0"},
        {"display Lut", "mntr", "RGB ", "Lab ", lutDisplay, nullptr},
        {"grey display", "mntr", "GRAY", "XYZ ", grey, nullptr},
        {"input matrix needs XYZ PCS, any space", "scnr", "YCbr", "XYZ ", matrixTags, nullptr},
        {"output grey", "prtr", "GRAY", "Lab ", grey, nullptr},
        {"output CMYK with only B2A tags", "prtr", "CMYK", "Lab ",
         {"desc", "B2A0", "B2A1", "B2A2", "wtpt", "cprt"}, nullptr},
        {"output CMYK without B2A2", "prtr", "CMYK", "Lab ", {"desc", "B2A0", "B2A1", "wtpt", "cprt"}, "B2A2"},
        {"output CMYK with all ten Lut tags", "prtr", "CMYK", "Lab ",
         {"desc", "A2B0", "B2A0", "gamt", "A2B1", "B2A1", "A2B2", "B2A2", "wtpt", "cprt"}, nullptr},
        {"colour space class without A2B0", "spac", "RGB ", "XYZ ", {"desc", "B2A0", "wtpt", "cprt"}, "A2B0"},
    };
    for (const LegalCase& c : cases) check_legal_case(c);
}

// A tag table entry may claim far more bytes than the file holds (the header
// size is the only bound the table is checked against). Every tag type's
// read then fails as the short read it is, with its own read-failure
// message and status 1, before it asks for a buffer of the claimed size.
#include <gtest/gtest.h>

#include <string>

#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

namespace {

struct Case {
    const char* type;
    const char* message;
};

// The tag data is only the type signature and reserved bytes: the table
// says the tag is 3.25 GB long.
TEST(TagSize, ClaimBeyondTheFileFailsBeforeAllocating) {
    static const Case cases[] = {
        {"curv", "icmCurve_read: fseek() or fread() failed"},
        {"XYZ ", "icmXYZArray_read: fseek() or fread() failed"},
        {"ui16", "icmUInt16Array_read: fseek() or fread() failed"},
        {"sf32", "icmS15Fixed16Array_read: fseek() or fread() failed"},
        {"data", "icmData_read: fseek() or fread() failed"},
        {"text", "icmText_read: fseek() or fread() failed"},
        {"desc", "icmTextDescription_read: fseek() or fread() failed"},
        {"dtim", "icmDateTimeNumber_read: fseek() or fread() failed"},
        {"mft2", "icmLut_read: fseek() or fread() failed"},
        {"meas", "icmMeasurement_read: fseek() or fread() failed"},
        {"ncl2", "icmNamedColor_read: fseek() or fread() failed"},
        {"clrt", "icmColorantTable_read: fseek() or fread() failed"},
        {"scrn", "icmScreening_read: fseek() or fread() failed"},
        {"sig ", "icmSignature_read: fseek() or fread() failed"},
        {"view", "icmViewingConditions_read: fseek() or fread() failed"},
        {"pseq", "icmProfileSequenceDesc_read: fseek() or fread() failed"},
        {"bfd ", "icmUcrBg_read: fseek() or fread() failed"},
        {"vcgt", "icmVideoCardGamma_read: fseek() or fread() failed"},
        {"crdi", "icmCrdInfo_read: fseek() or fread() failed"},
        {"zzzz", "icmUnknown_read: fseek() or fread() failed"},
    };
    const unsigned int claimed = 0xD0000000u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Bytes b = make_profile({{"tag1", Bytes().sig(c.type).u32(0).zeros(64)}});
        b.put32(0, 0xF0000000u);         // header size
        b.put32(128 + 4 + 8, claimed);    // the entry's size
        tagtest::RecordingAlloc al;
        {
            ProfileFromBytes pf(b, &al);
            ASSERT_EQ(pf.status, 0) << pf.p->errorText;
            EXPECT_EQ(pf.p->read_tag(icm_sig("tag1")), nullptr);
            EXPECT_EQ(pf.p->errorCode, 1);
            EXPECT_STREQ(pf.p->errorText, c.message);
        }
        EXPECT_LT(al.largest, 1u << 20);  // the objects themselves, not the claim
    }
}

// The same for the tag count: a header that claims 3.75 GB lets the count
// reach millions, but a file of a few bytes fails as the short table read
// it is, without a table being allocated for the count.
TEST(TagSize, TagCountBeyondTheFileFailsBeforeAllocating) {
    Bytes b = make_profile({{"wtpt", Bytes().sig("XYZ ").u32(0).zeros(12)}});
    b.put32(0, 0xF0000000u);
    b.put32(128, 5000000u);
    tagtest::RecordingAlloc al;
    {
        ProfileFromBytes pf(b, &al);
        EXPECT_EQ(pf.status, 1);
        EXPECT_STREQ(pf.p->errorText, "icc_read: fseek() or fread() failed on tag table");
        EXPECT_EQ(pf.p->tagCount, 0u);
    }
    EXPECT_LT(al.largest, 4096u);
}

// A claim that ends exactly at the end of the file is read as before.
TEST(TagSize, TagEndingAtTheLastByteOfTheFileReads) {
    Bytes b = make_profile({{"wtpt", Bytes().sig("XYZ ").u32(0).s15f16(0.9642).s15f16(1.0).s15f16(0.8249)}});
    ProfileFromBytes pf(b);
    ASSERT_EQ(pf.status, 0) << pf.p->errorText;
    ASSERT_EQ(pf.p->tags[0].offset + pf.p->tags[0].size, b.size());
    EXPECT_NE(pf.p->read_tag(icm_sig("wtpt")), nullptr) << pf.p->errorText;
}

}  // namespace

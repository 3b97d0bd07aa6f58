// The Unknown type, the registry and the tag signature table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::written;

// Hand-built profile bytes go through ProfileFromBytes and read_tag, and the objects that come
// back are checked by field, by written bytes and by dump text. One test instead makes its object
// straight from new_icmUnknown, to watch how allocate treats an existing array. The remaining
// tests walk the static type and tag tables, which end in an icmMaxEnumSig entry, and call each
// registered constructor. Objects a test constructs itself are released with del before their icc.
TEST(Unknown, EmptyPayloadRoundTrip) {
    Bytes t;
    t.sig("abcd").u32(0x12345678);  // reserved bytes are dropped on write
    ProfileFromBytes pr(make_profile({{"zzzz", t}}));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    icmTagObject* o = pr.p->read_tag(icm_sig("zzzz"));
    ASSERT_NE(o, nullptr) << pr.p->errorText;
    auto* u = static_cast<icmUnknown*>(o);
    EXPECT_EQ(u->size, 0u);
    // The object carries the fallback's own signature in typeSig and the file's in storedTypeSig;
    // the write below puts the stored one back.
    EXPECT_EQ(u->typeSig, icmSigUnknownType);
    EXPECT_EQ(u->storedTypeSig, icm_sig("abcd"));
    EXPECT_EQ(written(o), (Bytes().sig("abcd").u32(0).vec()));
    // An empty payload still dumps one row, an offset line and a blank text line; at verbosity 1
    // nothing is printed.
    EXPECT_EQ(dumped(o, 3), "Unknown:\n  Payload size in bytes = 0\n    0x0000: \n           \n");
    EXPECT_EQ(dumped(o, 1), "");
}

TEST(Unknown, DumpRowsByVerbosity) {
    std::vector<uint8_t> payload(50);
    // Rows hold 21 bytes, so the first covers 0 to 20, where 'A' is the only printable value.
    for (int i = 0; i < 50; i++) payload[i] = static_cast<uint8_t>(i == 1 ? 'A' : i);
    Bytes t;
    t.sig("abcd").u32(0).raw(payload);
    ProfileFromBytes pr(make_profile({{"zzzz", t}}));
    icmTagObject* o = pr.p->read_tag(icm_sig("zzzz"));
    ASSERT_NE(o, nullptr);
    std::string v2 = dumped(o, 2);
    EXPECT_EQ(v2.find("Unknown:\n  Payload size in bytes = 50\n    0x0000: 00 41 02 "), 0u) << v2;
    // The text line sits under the hex: 12 columns of offset plus 3 for byte 0 put 'A' after 15
    // spaces.
    EXPECT_NE(v2.find("\n               A    "), std::string::npos) << v2;
    EXPECT_EQ(v2.substr(v2.size() - 8), "    ...\n");
    std::string v3 = dumped(o, 3);
    EXPECT_NE(v3.find("    0x0015: 15 "), std::string::npos);
    // The third row starts at 42 (0x2a) and holds the last 50 - 42 = 8 bytes.
    EXPECT_NE(v3.find("    0x002a: 2a 2b 2c 2d 2e 2f 30 31 \n"), std::string::npos) << v3;
    EXPECT_EQ(v3.find("..."), std::string::npos);
    EXPECT_EQ(written(o), t.vec());
}

TEST(Unknown, AllocateKeepsOrResets) {
    icc* p = new_icc();
    auto* u = static_cast<icmUnknown*>(new_icmUnknown(p));
    ASSERT_NE(u, nullptr);
    u->size = 4;
    ASSERT_EQ(u->allocate(), 0);
    // A nonzero mark tells a kept array from a fresh one.
    u->data[0] = 7;
    ASSERT_EQ(u->allocate(), 0);
    EXPECT_EQ(u->data[0], 7);  // same count: untouched
    u->size = 5;
    ASSERT_EQ(u->allocate(), 0);
    EXPECT_EQ(u->data[0], 0);  // new count: a fresh zero-filled array
    u->del();
    p->del();
}

TEST(Registry, TablesInOrder) {
    const char* types[] = {"clrt", "crdi", "curv", "data", "dtim", "mft2", "mft1", "meas", "ncol",
                           "ncl2", "pseq", "sf32", "scrn", "sig ", "desc", "text", "uf32", "bfd ",
                           "vcgt", "ui16", "ui32", "ui64", "ui08", "view", "XYZ "};
    for (size_t i = 0; i < 25; i++) EXPECT_EQ(icmTypeRegistry[i].typeSig, text_to_sig(types[i])) << i;
    // The version 4 types follow the others.
    const char* v4[] = {"mluc", "para", "mAB ", "mBA "};
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(icmTypeRegistry[25 + i].typeSig, text_to_sig(v4[i])) << v4[i];
    // 25 + 4 entries put the end mark at index 29; loops over the registry stop on it.
    EXPECT_EQ(icmTypeRegistry[29].typeSig, icmMaxEnumSig);
    int n = 0;
    while (icmTagSigTable[n].tagSig != icmMaxEnumSig) n++;
    EXPECT_EQ(n, 47);
    EXPECT_EQ(icmTagSigTable[46].tagSig, icm_sig("chad"));
    EXPECT_EQ(icmTagSigTable[0].tagSig, icm_sig("A2B0"));
    EXPECT_EQ(icmTagSigTable[20].tagSig, icm_sig("lumi"));
    EXPECT_EQ(icmTagSigTable[45].tagSig, icm_sig("view"));
    EXPECT_TRUE(icm_tag_allows_type(icm_sig("A2B1"), icm_sig("mft1")));
    EXPECT_FALSE(icm_tag_allows_type(icm_sig("A2B1"), icm_sig("curv")));
    EXPECT_TRUE(icm_tag_allows_type(icm_sig("abcd"), icm_sig("XYZ ")));
}

// Every registered type has its constructor, and a tag of each type reads as
// that type, not as icmUnknown.
TEST(Registry, EveryTypeIsImplemented) {
    icc* p = new_icc();
    for (const icmTypeEntry* e = icmTypeRegistry; e->typeSig != icmMaxEnumSig; e++) {
        // Checked first because the next line calls through this pointer.
        ASSERT_NE(e->constructor, nullptr) << sig_to_text(e->typeSig);
        icmTagObject* o = e->constructor(p);
        ASSERT_NE(o, nullptr) << sig_to_text(e->typeSig);
        // One reference at birth means the single del below releases the object.
        EXPECT_EQ(o->refCount, 1);
        EXPECT_EQ(o->owner, p);
        // Types that serve two signatures start with their default one.
        if (e->typeSig == icm_sig("mft1")) {
            EXPECT_EQ(o->typeSig, icm_sig("mft2"));
        } else if (e->typeSig == icm_sig("ncol")) {
            EXPECT_EQ(o->typeSig, icm_sig("ncl2"));
        } else {
            EXPECT_EQ(o->typeSig, e->typeSig) << sig_to_text(e->typeSig);
        }
        o->del();
    }
    p->del();
    // A type outside the registry reads as Unknown.
    Bytes t;
    t.sig("abcd").u32(0).u32(1);
    ProfileFromBytes pr(make_profile({{"zzzz", t}}));
    icmTagObject* o = pr.p->read_tag(icm_sig("zzzz"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->typeSig, icmSigUnknownType);
    // locate_tag answers 1 here although read_tag has just returned an object for the tag.
    EXPECT_EQ(pr.p->locate_tag(icm_sig("zzzz")), 1);
}

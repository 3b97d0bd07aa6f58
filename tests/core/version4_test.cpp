// Version 4 profiles: the opt-in that accepts their header, and every
// version 4 profile of the corpus through read, load, dump, write and the ID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

Bytes xyz(double x, double y, double z) { return Bytes().sig("XYZ ").u32(0).s15f16(x).s15f16(y).s15f16(z); }

// A version 4.3 matrix display profile with intent, flags and an ID in its
// header; texts as 'mluc', curves as 'para'.
Bytes v4_profile(uint8_t major = 0x04) {
    Bytes h = make_header("mntr", "RGB ", "XYZ ", major, 0x30);
    h.put32(44, 0x00000003);   // flags
    h.put32(64, 1);            // relative colorimetric
    for (int i = 0; i < 16; i++) h.data()[84 + i] = static_cast<uint8_t>(0xa0 + i);
    Bytes text;
    text.sig("mluc").u32(0).u32(1).u32(12).u16(0x656e).u16(0x5553).u32(4).u32(28).u16('v').u16('4');
    Bytes gamma;
    gamma.sig("para").u32(0).u16(0).u16(0).s15f16(2.2);
    return make_profile({{"desc", text},
                         {"cprt", text},
                         {"wtpt", xyz(0.9642, 1.0, 0.8249)},
                         {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
                         {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
                         {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
                         {"rTRC", gamma},
                         {"gTRC", gamma},
                         {"bTRC", gamma}},
                        h, true);
}

std::string dump_of(icc* p, int verb) {
    StringFile s;
    p->dump(&s, verb);
    return s.text;
}

std::vector<uint8_t> write_to_memory(icc* p) {
    MemSink sink(1u << 22);
    if (p->write(sink.f, 0) != 0) return {};
    return std::vector<uint8_t>(sink.buf.begin(), sink.buf.begin() + p->header->size);
}

std::vector<uint8_t> tag_bytes(const std::vector<uint8_t>& file, const icmTag& t) {
    return std::vector<uint8_t>(file.begin() + t.offset, file.begin() + t.offset + t.size);
}

}  // namespace

TEST(Version4, PlainReadRefusesAndTheOptInAccepts) {
    const Bytes b = v4_profile();
    ProfileFromBytes plain(b);
    EXPECT_EQ(plain.status, 1);
    EXPECT_STREQ(plain.p->errorText, "icmHeader_read: ICC V4 not supported!");
    EXPECT_EQ(plain.p->tagCount, 0u);

    ProfileFromBytes v4(b, nullptr, true);
    ASSERT_EQ(v4.status, 0) << v4.p->errorText;
    const icmHeader* h = v4.p->header;
    EXPECT_TRUE(v4.p->isV4);
    EXPECT_EQ(h->majorVersion, 4);
    EXPECT_EQ(h->minorVersion, 3);
    EXPECT_EQ(h->flags, 3u);
    EXPECT_EQ(h->renderingIntent, 1);
    EXPECT_EQ(h->id[0], 0xa0);
    EXPECT_EQ(h->id[15], 0xaf);
    EXPECT_EQ(v4.p->tagCount, 9u);
    // The stored ID is not this file's digest.
    EXPECT_EQ(v4.p->check_id(nullptr), 2);
    EXPECT_NE(dump_of(v4.p, 1).find("  ID           = A0A1A2A3"), std::string::npos);

    // Written back, the profile carries its own digest.
    ASSERT_EQ(v4.p->load_all_tags(), 0) << v4.p->errorText;
    const std::vector<uint8_t> w = write_to_memory(v4.p);
    ASSERT_FALSE(w.empty()) << v4.p->errorText;
    ProfileFromBytes back(w, nullptr, true);
    ASSERT_EQ(back.status, 0) << back.p->errorText;
    EXPECT_EQ(back.p->check_id(nullptr), 0);
    EXPECT_EQ(back.p->header->renderingIntent, 1);
    EXPECT_EQ(back.p->header->minorVersion, 3);

    // Later major versions stay refused under the opt-in.
    for (uint8_t major : {0x05, 0x10}) {
        ProfileFromBytes later(v4_profile(major), nullptr, true);
        EXPECT_EQ(later.status, 1) << int(major);
        EXPECT_STREQ(later.p->errorText, "icmHeader_read: ICC V4 not supported!");
    }
}

// Every version 4 profile of the corpus reads, matches its ID, loads every
// tag, dumps at every verbosity and writes back with the same tags, each byte
// for byte, and a written copy matches its new ID.
TEST(Version4, CorpusProfilesReadDumpAndWriteBack) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed (icc-profiles-free, libgs-common, colord-data)";
    int seen = 0;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> bytes = read_file_bytes(path);
        if (bytes.size() < 128 || bytes[8] != 4) continue;
        SCOPED_TRACE(path);
        seen++;
        ProfileFromBytes in(bytes, nullptr, true);
        ASSERT_EQ(in.status, 0) << in.p->errorText;
        bool hasId = false;
        for (int i = 84; i < 100; i++) hasId = hasId || bytes[i] != 0;
        EXPECT_EQ(in.p->check_id(nullptr), hasId ? 0 : 1);
        ASSERT_EQ(in.p->load_all_tags(), 0) << in.p->errorText;
        EXPECT_EQ(dump_of(in.p, 0), "");
        std::string last;
        for (int verb = 1; verb <= 3; verb++) {
            std::string d = dump_of(in.p, verb);
            EXPECT_EQ(d.find("Unable to read"), std::string::npos) << verb;
            EXPECT_GE(d.size(), last.size()) << verb;
            last = d;
        }
        if (icc_check_legal(in.p) != 0) {
            // The writer refuses it as it refuses a version 2 profile that
            // lacks a tag its class requires (the output profiles have no
            // colorimetric tables).
            EXPECT_EQ(in.p->header->deviceClass, icm_sig("prtr"));
            EXPECT_NE(std::string(in.p->errorText).find("is missing required tag 'B2A1'"), std::string::npos);
            continue;
        }
        const std::vector<uint8_t> w = write_to_memory(in.p);
        ASSERT_FALSE(w.empty()) << in.p->errorText;
        ProfileFromBytes back(w, nullptr, true);
        ASSERT_EQ(back.status, 0) << back.p->errorText;
        EXPECT_EQ(back.p->check_id(nullptr), 0);
        ASSERT_EQ(back.p->tagCount, in.p->tagCount);
        for (unsigned int i = 0; i < in.p->tagCount; i++) {
            const icmTag& a = in.p->tags[i];
            const icmTag& b = back.p->tags[i];
            EXPECT_EQ(b.tagSig, a.tagSig);
            EXPECT_EQ(b.typeSig, a.typeSig);
            EXPECT_EQ(dynamic_cast<icmUnknown*>(a.object) != nullptr, icm_find_type(a.typeSig) == nullptr);
            EXPECT_TRUE(tag_bytes(w, b) == tag_bytes(bytes, a)) << sig_to_text(a.tagSig);
        }
    }
    if (seen == 0) GTEST_SKIP() << "no version 4 profile in the corpus";
    EXPECT_GE(seen, 25);
}

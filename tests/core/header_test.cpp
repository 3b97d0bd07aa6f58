// The 128-byte header: reading, checks, writing and the defaults of a new profile.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

// A header followed by a zero tag count, with the size field set to the bytes.
std::vector<uint8_t> header_bytes(Bytes h) {
    // The tag count makes a bare 128-byte header 132 bytes long, and that total is what the size
    // field at offset 0 then holds.
    h.u32(0);
    h.put32(0, static_cast<uint32_t>(h.size()));
    return h.vec();
}

// Reads only the header, from a memory file over its own copy of the bytes. A refused read still
// leaves a usable object, so tests can look at the status, the error text and the fields decoded
// so far.
struct HeaderRead {
    explicit HeaderRead(std::vector<uint8_t> b) : bytes(std::move(b)) {
        p = new_icc();
        // The file works on this buffer in place, so the bytes must stay in the struct, unresized,
        // for as long as the file is used.
        f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
        p->file = f;
        status = p->header->read(128, 0);
    }
    // The profile and the file are released separately, the profile first because it holds a
    // pointer to the file.
    ~HeaderRead() {
        p->del();
        f->del();
    }
    std::vector<uint8_t> bytes;
    icc* p;
    icmFile* f;
    int status;
};

}  // namespace

TEST(Header, DecodesEveryField) {
    // The version bytes hold one decimal digit per half byte after the major number: 0x41 is minor
    // 4, bug fix 1, so this header is version 2.4.1.
    Bytes h = make_header("prtr", "CMYK", "Lab ", 0x02, 0x41);
    h.put32(44, 0x00010002);   // flags
    h.put32(56, 0x00000001);   // attributes high half
    h.put32(60, 0x80000003);   // attributes low half
    h.put32(64, 3);            // intent
    h.put32(84, 0xdeadbeef);   // a v2 ID is not taken
    HeaderRead r(header_bytes(h));
    ASSERT_EQ(r.status, 0) << r.p->errorText;
    const icmHeader* hd = r.p->header;
    EXPECT_EQ(hd->size, 132u);
    EXPECT_EQ(hd->cmmId, icm_sig("test"));
    EXPECT_EQ(hd->majorVersion, 2);
    EXPECT_EQ(hd->minorVersion, 4);
    EXPECT_EQ(hd->bugFixVersion, 1);
    EXPECT_EQ(hd->deviceClass, icm_sig("prtr"));
    EXPECT_EQ(hd->colorSpace, icm_sig("CMYK"));
    EXPECT_EQ(hd->pcs, icm_sig("Lab "));
    EXPECT_EQ(hd->date.year, 2003u);
    EXPECT_EQ(hd->date.minutes, 5u);
    EXPECT_EQ(hd->platform, icm_sig("APPL"));
    EXPECT_EQ(hd->flags, 0x00010002u);
    EXPECT_EQ(hd->manufacturer, icm_sig("mfgr"));
    EXPECT_EQ(hd->model, icm_sig("modl"));
    // The 64-bit attributes are kept as two halves, the high one from offset 56 and the low one
    // from offset 60.
    EXPECT_EQ(hd->attributes.h, 1u);
    EXPECT_EQ(hd->attributes.l, 0x80000003u);
    EXPECT_EQ(hd->renderingIntent, 3);
    EXPECT_NEAR(hd->illuminant[0], 0.9642, 1e-4);
    EXPECT_NEAR(hd->illuminant[2], 0.8249, 1e-4);
    EXPECT_EQ(hd->creator, icm_sig("crea"));
    EXPECT_EQ(std::vector<uint8_t>(hd->id, hd->id + 16), std::vector<uint8_t>(16, 0));
    EXPECT_FALSE(r.p->isV4);
}

// Each refusal must return 1, store the same code in the profile and leave its exact message. Only
// a version refusal may set isV4.
TEST(Header, Refusals) {
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        uint8_t major;
        const char* message;
        bool v4;
    };
    // Each row changes one 32-bit word. The version rows write back the size of 132 that is
    // already there, so the major byte alone causes their refusal. That byte is two decimal
    // digits, which makes 0x10 version 10 rather than 16.
    const Case cases[] = {
        {"bad magic", 36, 0x61637371, 2, "icmHeader_read: wrong magic number 0x61637371", false},
        {"size 131", 0, 131, 2, "icmHeader_read: file size 131 too small to be legal", false},
        {"version 4", 0, 132, 0x04, "icmHeader_read: ICC V4 not supported!", true},
        {"version 10", 0, 132, 0x10, "icmHeader_read: ICC V4 not supported!", true},
    };
    for (const Case& c : cases) {
        Bytes h = make_header("mntr", "RGB ", "XYZ ", c.major);
        std::vector<uint8_t> b = header_bytes(h);
        Bytes patched;
        // Patched after header_bytes, which sets the size itself and would turn the 131 of the
        // second case back into 132.
        patched.raw(b).put32(c.at, c.value);
        HeaderRead r(patched.vec());
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.p->errorCode, 1) << c.what;
        EXPECT_STREQ(r.p->errorText, c.message) << c.what;
        EXPECT_EQ(r.p->isV4, c.v4) << c.what;
        if (c.v4) {  // decoded in full before the refusal
            EXPECT_EQ(r.p->header->deviceClass, icm_sig("mntr")) << c.what;
            EXPECT_EQ(r.p->header->creator, icm_sig("crea")) << c.what;
        }
    }
    // The other side of the size limit: 131 is refused above, and 132, a header with an empty tag
    // table, is accepted.
    Bytes ok132 = make_header();
    HeaderRead r132(header_bytes(ok132));
    EXPECT_EQ(r132.status, 0);

    HeaderRead shortRead(std::vector<uint8_t>(100, 0));
    EXPECT_EQ(shortRead.status, 1);
    EXPECT_STREQ(shortRead.p->errorText, "icmHeader_read: fseek() or fread() failed");
    // The length is checked before the file is touched: 127 bytes cannot be read from these 100
    // either, yet the message is about the length.
    EXPECT_EQ(shortRead.p->header->read(127, 0), 1);
    EXPECT_STREQ(shortRead.p->errorText, "icmHeader_read: Length expected to be 128");
}

TEST(Header, WriteReproducesTheBytesWithZeroReservedAndV2Id) {
    Bytes h = make_header("scnr", "RGB ", "Lab ", 0x02, 0x30);
    h.put32(44, 5).put32(64, 1).put32(84, 0x01020304);  // non-zero stored ID
    // The word becomes 0x0230abcd, so the version stays 2.3.0 and just the two bytes after it
    // change.
    h.put32(8, 0x02300000 | 0xabcd);                     // reserved bytes 10, 11 set
    h.put32(100, 0xffffffff);                            // reserved tail set
    std::vector<uint8_t> in = header_bytes(h);
    HeaderRead r(in);
    ASSERT_EQ(r.status, 0) << r.p->errorText;

    // The 0xee filling exposes any byte the writer skips, since the comparison covers all 128.
    std::vector<uint8_t> out(128, 0xee);
    icmFile* of = new_icmFileMem(out.data(), 128);
    r.p->file = of;
    ASSERT_EQ(r.p->header->write(0, 0), 0) << r.p->errorText;
    std::vector<uint8_t> want(in.begin(), in.begin() + 128);
    want[10] = want[11] = 0;
    // Bytes 84 to 99 are the ID and 100 to 127 the reserved tail.
    for (int i = 84; i < 128; i++) want[i] = 0;
    EXPECT_EQ(out, want);

    // This write goes over the first one, which left 5 in the flags and 1 in the intent, so the
    // zeros must really be written.
    ASSERT_EQ(r.p->header->write(0, 1), 0);  // ID computation: flags, intent, ID zero
    for (int i : {44, 45, 46, 47, 64, 65, 66, 67}) EXPECT_EQ(out[i], 0) << i;
    // Puts the first file back before the other is deleted, so that the profile does not hold a
    // dangling pointer when the destructor of r runs.
    r.p->file = r.f;
    of->del();
}

TEST(Header, WriteChecksVersionBeforeWriting) {
    icc* p = new_icc();
    std::vector<uint8_t> out(128, 0xee);
    icmFile* of = new_icmFileMem(out.data(), 128);
    p->file = of;
    struct Case { int major, minor, bug; };
    // Each case breaks one limit: the major number has two decimal digits, minor and bug fix have
    // one each, and negative numbers are refused.
    for (Case c : {Case{100, 0, 0}, Case{2, 10, 0}, Case{2, 0, 10}, Case{-1, 0, 0}, Case{2, -1, 0}}) {
        p->header->majorVersion = c.major;
        p->header->minorVersion = c.minor;
        p->header->bugFixVersion = c.bug;
        EXPECT_EQ(p->header->write(0, 0), 1);
        EXPECT_STREQ(p->errorText, "icmHeader_write: version number");
    }
    // After five refused writes the buffer still holds its filling, so not even part of a header
    // went out.
    EXPECT_EQ(out, std::vector<uint8_t>(128, 0xee));
    p->del();
    of->del();
}

TEST(Header, NewProfileDefaults) {
    icc* p = new_icc();
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> out(128, 0);
    icmFile* of = new_icmFileMem(out.data(), 128);
    p->file = of;
    const icmHeader* h = p->header;
    EXPECT_EQ(h->majorVersion, 2);
    EXPECT_EQ(h->minorVersion, 2);
    EXPECT_EQ(h->creator, icm_sig("tovu"));
    EXPECT_EQ(h->cmmId, icm_sig("tovu"));
    EXPECT_EQ(h->platform, icm_sig("MSFT"));
    EXPECT_GE(h->date.year, 2000u);
    ASSERT_EQ(p->header->write(0, 0), 0) << p->errorText;
    // An unset device class does not stop the write; it goes out as 0xffffffff.
    for (int i = 12; i < 16; i++) EXPECT_EQ(out[i], 0xff) << "device class never set";
    EXPECT_EQ(out[8], 0x02);
    // Minor version 2 sits in the high half of the byte and bug fix 0 in the low half, giving
    // 0x20.
    EXPECT_EQ(out[9], 0x20);

    struct Case { int sel, minor, rv; };
    // The order matters: selector 3 is refused and must leave the minor version at the 4 set by
    // the case before it.
    for (Case c : {Case{0, 2, 0}, Case{1, 3, 0}, Case{2, 4, 0}, Case{3, 4, 1}}) {
        EXPECT_EQ(p->set_version(c.sel), c.rv);
        EXPECT_EQ(p->header->minorVersion, c.minor);
    }
    EXPECT_STREQ(p->errorText, "icc_set_version: Unsupported version 0x3");
    p->del();
    of->del();
}

// A failed allocation returns 2, which sets it apart from the 1 of a bad header or version.
TEST(Header, AllocationFailuresAreReported) {
    std::vector<uint8_t> in = header_bytes(make_header());
    FailingAlloc al;
    icc* p = new_icc_with_allocator(&al);
    ASSERT_NE(p, nullptr);
    icmFile* f = new_icmFileMem(in.data(), static_cast<unsigned int>(in.size()));
    p->file = f;
    // The count starts at this call, not at the creation of the allocator, so the very next
    // allocation fails. It is armed again before the write.
    al.fail_at(1);
    EXPECT_EQ(p->header->read(128, 0), 2);
    EXPECT_STREQ(p->errorText, "icmHeader_read: malloc() failed");
    al.fail_at(1);
    EXPECT_EQ(p->header->write(0, 0), 2);
    EXPECT_STREQ(p->errorText, "icmHeader_write calloc() failed");
    p->del();
    f->del();
    // Checked only after the profile is gone, as its own blocks come from this allocator too.
    EXPECT_EQ(al.live(), 0);

    // Creating a profile takes at least two allocations. When the second fails, the block from the
    // first must be given back, which the zero live count proves.
    for (unsigned long n = 1; n <= 2; n++) {
        FailingAlloc a(n);
        EXPECT_EQ(new_icc_with_allocator(&a), nullptr);
        EXPECT_EQ(a.live(), 0);
    }
}

TEST(Header, CorpusHeaders) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed (icc-profiles-free, libgs-common, colord-data)";
    {
        ProfileFromBytes srgb(read_file_bytes(corpus_dir() + "/ghostscript/srgb.icc"));
        ASSERT_EQ(srgb.status, 0) << srgb.p->errorText;
        EXPECT_EQ(srgb.p->header->majorVersion, 2);
        EXPECT_EQ(srgb.p->header->minorVersion, 1);
        EXPECT_EQ(srgb.p->header->bugFixVersion, 0);
        EXPECT_EQ(srgb.p->header->deviceClass, icm_sig("mntr"));
        EXPECT_EQ(srgb.p->header->colorSpace, icm_sig("RGB "));
        EXPECT_EQ(srgb.p->header->pcs, icm_sig("XYZ "));
    }
    int v4 = 0, v2 = 0;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> b = read_file_bytes(path);
        // Too short to hold a header, and the version byte at offset 8 might not exist.
        if (b.size() < 128) continue;
        ProfileFromBytes pr(b);
        // The raw major version byte decides which outcome is expected, independently of what the
        // library decoded.
        if (b[8] >= 4) {
            v4++;
            EXPECT_EQ(pr.status, 1) << path;
            EXPECT_STREQ(pr.p->errorText, "icmHeader_read: ICC V4 not supported!") << path;
        } else {
            v2++;
            EXPECT_EQ(pr.status, 0) << path << ": " << pr.p->errorText;
        }
    }
    // Keeps the loop from passing without having tested anything when few or no profiles are
    // found.
    EXPECT_GT(v2, 10);
    // Version 4 profiles are only demanded when this directory is installed.
    if (std::filesystem::exists(corpus_dir() + "/colord")) {
        EXPECT_GT(v4, 0);
    }
}

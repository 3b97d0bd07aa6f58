// MD5 digest, the digesting file object and the profile ID check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/core/md5.h"
#include "icc/tags/tag.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

std::string hex(const unsigned char* d, size_t n = 16) {
    std::string s;
    // Room for two hex digits and the terminator that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

// Owns an allocator and a digest object made from it. The allocator is declared first so that it
// is initialised first, and the destructor deletes in the reverse order. A copy would share both
// pointers and delete them twice, so do not pass it by value.
struct Digest {
    Digest() : al(new_icmAllocStd()), m(new_icmMD5(al)) {}
    ~Digest() {
        m->del();
        al->del();
    }
    // Asking for the digest also finishes it: bytes added afterwards have no effect until reset().
    std::string get() {
        unsigned char d[16];
        m->get_digest(d);
        return hex(d);
    }
    icmAlloc* al;
    icmMD5* m;
};

std::string md5_of(const std::string& s) {
    Digest d;
    d.m->add_bytes(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned int>(s.size()));
    return d.get();
}

}  // namespace

TEST(MD5, Rfc1321TestSuite) {
    struct Case { const char* in; const char* want; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(md5_of(c.in), c.want) << "input \"" << c.in << "\"";
}

TEST(MD5, LongInputAndPaddingBoundaries) {
    // A million 'a': many blocks and a length beyond 16 bits.
    EXPECT_EQ(md5_of(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
    // 55 bytes leave room for the length in the last block, 56 do not.
    EXPECT_EQ(md5_of(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // The padding adds one marker byte and an 8-byte length. 55 + 9 is exactly 64, while 56 + 9
    // needs a second block. At 64 the data fills one block and the padding takes a whole further
    // one.
    EXPECT_EQ(md5_of(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5_of(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(MD5, ChunkingDoesNotChangeTheDigest) {
    std::vector<unsigned char> data(300);
    // A varying pattern, because with equal bytes a chunk copied to the wrong place in the block
    // buffer would go unnoticed. 300 bytes are four full 64-byte blocks and 44 more.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7 + 3);
    Digest whole;
    whole.m->add_bytes(data.data(), static_cast<unsigned int>(data.size()));
    const std::string want = whole.get();
    // The sizes lie below, at and above the 64-byte block, so pieces fill a partial block,
    // complete it exactly or run over into the next ones.
    for (unsigned int piece : {1u, 3u, 63u, 64u, 65u, 127u, 200u}) {
        Digest d;
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be shorter: pieces of 200 give 200 and then 100 bytes.
            unsigned int n = static_cast<unsigned int>(std::min<size_t>(piece, data.size() - at));
            d.m->add_bytes(data.data() + at, n);
        }
        EXPECT_EQ(d.get(), want) << "pieces of " << piece;
    }
    // Exactly one block, once in a single call and once byte by byte, so the buffer becomes full
    // with nothing left over.
    Digest one, bytewise;
    one.m->add_bytes(data.data(), 64);
    for (int i = 0; i < 64; i++) bytewise.m->add_bytes(data.data() + i, 1);
    EXPECT_EQ(one.get(), bytewise.get());
}

TEST(MD5, FinishedDigestIgnoresLaterBytesAndResetStartsOver) {
    Digest d;
    d.m->add_bytes(reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_EQ(d.get(), "900150983cd24fb0d6963f7d28e17f72");
    d.m->add_bytes(reinterpret_cast<const unsigned char*>("xyz"), 3);
    EXPECT_EQ(d.get(), "900150983cd24fb0d6963f7d28e17f72");
    d.m->reset();
    d.m->add_bytes(reinterpret_cast<const unsigned char*>("a"), 1);
    EXPECT_EQ(d.get(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(FileMD5, DigestsWritesAndRecordsMisuse) {
    icmAlloc* al = new_icmAllocStd();
    icmMD5* m = new_icmMD5(al);
    icmFileMD5* f = new_icmFileMD5(m, al);
    ASSERT_NE(f, nullptr);
    // The file starts at position 0, so this seek goes nowhere and records no error.
    EXPECT_EQ(f->seek(0), 0);
    EXPECT_EQ(f->write("ab", 1, 2), 2u);
    EXPECT_EQ(f->write("c", 1, 1), 1u);
    EXPECT_EQ(f->position, 3u);
    EXPECT_EQ(f->seek(3), 0);  // in order: no error
    EXPECT_EQ(f->get_error(), 0);
    // The object only takes writes: reading returns 0 items and the size is reported as 0. The
    // digest taken below is that of "abc", so neither call disturbed it.
    char buf[4];
    EXPECT_EQ(f->read(buf, 1, 4), 0u);
    EXPECT_EQ(f->get_size(), 0u);
    unsigned char d[16];
    m->get_digest(d);
    EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");

    // A seek away from the current position is not refused, only recorded.
    EXPECT_EQ(f->write("12345", 1, 5), 5u);  // 8 bytes written in all
    // The position is 8, so seeking to 10 leaves a gap that a running digest cannot represent. The
    // call still returns 0, and the caller has to ask get_error() to learn of it.
    EXPECT_EQ(f->seek(10), 0);
    EXPECT_EQ(f->get_error(), 1);
    // Cleared by hand so that the code seen next can only come from printf, which records 2 where
    // a bad seek records 1.
    f->errorCode = 0;
    EXPECT_EQ(f->printf("x%d", 1), 0);
    EXPECT_EQ(f->get_error(), 2);
    EXPECT_EQ(f->del(), 0);
    m->del();  // the file does not own the digest
    al->del();
}

namespace {

// A tag that writes a fixed pattern, optionally at the wrong place or
// through printf, to see what the ID computation makes of it.
class ProbeTag : public icmTagObject {
public:
    explicit ProbeTag(icc* o) : icmTagObject(o, icm_sig("prob")) {}
    // Must match the 12 bytes that write() puts out.
    unsigned int get_size() override { return 12; }
    int read(unsigned int, unsigned int) override { return 0; }
    // Writes through owner->file, which is the digesting file while the ID is computed and the
    // caller's file afterwards. The same code therefore serves both passes, and writes counts how
    // often a pass got through.
    int write(unsigned int offset) override {
        unsigned char b[12] = {'p', 'r', 'o', 'b', 0, 0, 0, 0, 1, 2, 3, 4};
        if (owner->file->seek(offset + skew) != 0) return owner->fail(2, "probe seek");
        // The result is ignored on purpose: the digesting file reports the misuse through its
        // error code, so the write itself still succeeds.
        if (usePrintf) owner->file->printf("oops");
        if (owner->file->write(b, 1, 12) != 12) return owner->fail(2, "probe write");
        writes++;
        return 0;
    }
    void dump(icmFile*, int) override {}
    int allocate() override { return 0; }
    unsigned int skew = 0;
    bool usePrintf = false;
    int writes = 0;
};

// A version 4 profile with one probe tag under 'prob'.
icc* v4_profile_with_probe(ProbeTag** probe) {
    icc* p = new_icc();
    p->isV4 = true;
    p->header->majorVersion = 4;
    p->header->minorVersion = 2;
    icmTagObject* u = p->add_tag(icm_sig("prob"), icmSigUnknownType);
    // The object made by add_tag is deleted and its table entry is then overwritten with the
    // probe, both pointer and type. The profile takes over the probe, so the tests delete only the
    // profile.
    u->del();
    *probe = icm_new_tag<ProbeTag>(p);
    p->tags[0].object = *probe;
    p->tags[0].typeSig = icm_sig("prob");
    return p;
}

}  // namespace

TEST(ProfileId, OutOfOrderWriteOrPrintfFailsTheComputation) {
    struct Case { unsigned int skew; bool usePrintf; int code; };
    // The codes are those of the digesting file: 1 for a seek off the current position, 2 for
    // printf. A skew of 2 causes the first.
    for (const Case c : {Case{2, false, 1}, Case{0, true, 2}}) {
        ProbeTag* probe = nullptr;
        icc* p = v4_profile_with_probe(&probe);
        probe->skew = c.skew;
        probe->usePrintf = c.usePrintf;
        MemSink sink(4096);
        EXPECT_EQ(p->write(sink.f, 0), c.code);
        char want[64];
        std::snprintf(want, sizeof(want), "icc_write compute ID failed with code %d", c.code);
        EXPECT_STREQ(p->errorText, want);
        EXPECT_EQ(p->errorCode, c.code);
        // The real file is back in place and nothing reached it.
        EXPECT_EQ(p->file, sink.f);
        // One write means that the tag went to the digesting file only. In the ICC format byte 36
        // begins the file signature, so a 0 there shows that no header reached the sink.
        EXPECT_EQ(probe->writes, 1);
        EXPECT_EQ(sink.buf[36], 0);
        p->del();
    }
}

TEST(ProfileId, FailedAllocationsLeaveTheProfileWithItsOwnFile) {
    FailingAlloc fa;
    icc* p = new_icc_with_allocator(&fa);
    ASSERT_NE(p, nullptr);
    p->isV4 = true;
    p->header->majorVersion = 4;
    icmUnknown* u = static_cast<icmUnknown*>(p->add_tag(icm_sig("zzzz"), icmSigUnknownType));
    u->size = 3;
    ASSERT_EQ(u->allocate(), 0);
    MemSink sink(4096);
    // Taken after the setup, so that it counts only what the profile itself holds; a failed write
    // must return to this number.
    const long base = fa.live();
    // Fail each allocation of the write in turn: table, digest, MD5 file,
    // then the buffers of the header and tag writes.
    bool sawMd5 = false, sawFile = false;
    unsigned long n = 1;
    // Each round fails one allocation later than the round before. The first round in which
    // nothing failed has run past the last allocation, so the write must succeed and the loop
    // ends.
    for (;; n++) {
        fa.fail_at(n);
        int rv = p->write(sink.f, 0);
        if (!fa.failed()) {
            EXPECT_EQ(rv, 0) << p->errorText;
            break;
        }
        EXPECT_EQ(rv, 2) << "allocation " << n << ": " << p->errorText;
        sawMd5 = sawMd5 || std::string(p->errorText) == "icc_write: new_icmMD5 failed";
        sawFile = sawFile || std::string(p->errorText) == "icc_write: new_icmFileMD5 failed";
        EXPECT_EQ(p->file, sink.f);
        EXPECT_EQ(fa.live(), base) << "allocation " << n;
    }
    EXPECT_TRUE(sawMd5);
    EXPECT_TRUE(sawFile);
    // The loop leaves n at the first round without a failure, so at least five different
    // allocations were made to fail.
    EXPECT_GT(n, 5u);
    // Turns the failures off before the profile is deleted. The allocator is a local object
    // declared before the profile and must outlive it.
    fa.fail_at(0);
    p->del();
    EXPECT_EQ(fa.live(), 0);
}

namespace {

// A file object that fails every operation and counts how often it was used.
class CountingFile : public icmFile {
public:
    unsigned int get_size() override { calls++; return 0; }
    int seek(unsigned int) override { calls++; return 1; }
    size_t read(void*, size_t, size_t) override { calls++; return 0; }
    size_t write(const void*, size_t, size_t) override { calls++; return 0; }
    int vprintf(const char*, va_list) override { calls++; return 0; }
    int flush() override { calls++; return 0; }
    // Frees nothing and is not counted, because the object lives on the test's stack.
    int del() override { return 0; }
    int calls = 0;
};

// A written version 4 profile with some tags.
std::vector<uint8_t> written_v4_profile(unsigned char idOut[16]) {
    icc* p = new_icc();
    p->isV4 = true;
    p->header->majorVersion = 4;
    // Flags and intent are nonzero so that leaving them out of the ID makes a difference the tests
    // can see.
    p->header->flags = 0x3;
    p->header->renderingIntent = 1;
    for (const char* sig : {"aaaa", "bbbb"}) {
        icmUnknown* u = static_cast<icmUnknown*>(p->add_tag(text_to_sig(sig), icmSigUnknownType));
        u->size = 5;
        u->allocate();
        for (unsigned int i = 0; i < u->size; i++) u->data[i] = static_cast<unsigned char>(sig[0] + i);
    }
    MemSink sink(4096);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a vector.
    EXPECT_EQ(p->write(sink.f, 0), 0) << p->errorText;
    std::memcpy(idOut, p->header->id, 16);
    // The sink is larger than the profile; the size in the header, set by the write, tells where
    // the profile ends.
    std::vector<uint8_t> out(sink.buf.begin(), sink.buf.begin() + p->header->size);
    p->del();
    return out;
}

}  // namespace

TEST(ProfileId, UnsetIdIsNotCheckedAndDoesNotTouchTheFile) {
    icc* p = new_icc();
    CountingFile f;
    p->file = &f;
    // The 7 shows whether the output is written: with no ID set, the call returns 1 before it
    // touches the file or out.
    unsigned char out[16] = {7};
    EXPECT_EQ(p->check_id(out), 1);
    EXPECT_EQ(f.calls, 0);
    EXPECT_EQ(out[0], 7);
    p->header->id[15] = 1;  // now set: the failing file is read
    EXPECT_EQ(p->check_id(nullptr), 3);
    EXPECT_STREQ(p->errorText, "icc_check_id: fseek() or fread() failed");
    EXPECT_EQ(p->errorCode, 3);
    // Detaches the stack object before the profile is deleted.
    p->file = nullptr;
    p->del();
}

TEST(ProfileId, WrittenV4ProfileVerifies) {
    unsigned char id[16];
    std::vector<uint8_t> bytes = written_v4_profile(id);
    // The header takes 128 bytes, the tag count 4 and two table entries 12 each. Each tag has an
    // 8-byte type header and 5 data bytes, 13 in all, padded to 16.
    ASSERT_EQ(bytes.size(), 128u + 4 + 24 + 16 + 16);
    // The stored ID is the digest of the file with flags, intent and ID zeroed.
    EXPECT_EQ(hex(bytes.data() + 84), hex(id));
    EXPECT_NE(hex(id), std::string(32, '0'));
    std::vector<uint8_t> z = bytes;
    // The flags are at byte 44, the rendering intent at 64 and the ID at 84. The ID cannot cover
    // itself, so it counts as zeros too.
    std::memset(z.data() + 44, 0, 4);
    std::memset(z.data() + 64, 0, 4);
    std::memset(z.data() + 84, 0, 16);
    Digest d;
    d.m->add_bytes(z.data(), static_cast<unsigned int>(z.size()));
    EXPECT_EQ(d.get(), hex(id));
    // The real write keeps the flags and intent.
    EXPECT_EQ(bytes[47], 3);
    EXPECT_EQ(bytes[67], 1);

    struct Case { const char* what; size_t at; int want; };
    // The tags start at byte 156 and the second at 172, so byte 180 is its first data byte. The
    // last byte, 187, is padding, which shows that the ID covers the padding as well.
    const Case cases[] = {
        {"unchanged", 0, 0},          // at 0 with a no-op change
        {"rendering intent", 66, 0},  // not covered by the ID
        {"flags", 45, 0},
        {"creator", 81, 2},
        {"tag data", 180, 2},
        {"last byte", bytes.size() - 1, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        if (std::string(c.what) != "unchanged") b[c.at] ^= 0x5a;
        // A version 4 profile reads its header (then refuses the rest).
        ProfileFromBytes r(b);
        EXPECT_EQ(r.status, 1);
        EXPECT_STREQ(r.p->errorText, "icmHeader_read: ICC V4 not supported!");
        unsigned char out[16] = {};
        // The failed read has already stored the header with its ID and size, which is what
        // check_id needs. It returns 0 for a match and 2 for a difference.
        EXPECT_EQ(r.p->check_id(out), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(hex(out), hex(id)) << c.what;
        }
    }
}

TEST(ProfileId, ShortFileFailsTheCheck) {
    unsigned char id[16];
    std::vector<uint8_t> bytes = written_v4_profile(id);
    // The byte removed is only padding, so no tag data is lost; the check must still fail because
    // it cannot read the full size.
    bytes.resize(bytes.size() - 1);  // the header still claims the full size
    icc* p = new_icc();
    icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
    EXPECT_EQ(p->read(f, 0), 1);
    // Code 3 stands for a file error and is distinct from 2, a digest that differs. The message
    // differs from the one for a file that fails at its first access.
    EXPECT_EQ(p->check_id(nullptr), 3);
    EXPECT_STREQ(p->errorText, "icc_check_id: fread() failed");
    p->del();
    f->del();
}

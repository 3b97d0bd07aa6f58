// The profile object: reading the tag table and the tag operations.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

Bytes unknown_tag(const char* type, std::vector<uint8_t> payload) {
    Bytes b;
    b.sig(type).u32(0).raw(payload);
    return b;
}

// A header, tag count and table written by hand: entries of (sig, offset, size).
struct Entry { const char* sig; uint32_t offset, size; };
std::vector<uint8_t> raw_profile(uint32_t headerSize, uint32_t count, const std::vector<Entry>& entries,
                                 size_t totalBytes) {
    Bytes b = make_header();
    b.u32(count);
    for (const Entry& e : entries) b.sig(e.sig).u32(e.offset).u32(e.size);
    while (b.size() < totalBytes) b.sig("abcd");
    b.put32(0, headerSize);
    return b.vec();
}

}  // namespace

TEST(ProfileRead, TagCountBounds) {
    {
        ProfileFromBytes pr(raw_profile(132, 0, {}, 132));
        EXPECT_EQ(pr.status, 0) << pr.p->errorText;
        EXPECT_EQ(pr.p->tagCount, 0u);
    }
    struct Case { uint32_t headerSize, count; const char* msg; };
    const Case cases[] = {
        {132, 1, "icc_read: tag count 1 is too large to be legal"},
        {155, 2, "icc_read: tag count 2 is too large to be legal"},
        {0xfffffff0u, 357913941u, "icc_read: tag count 357913941 is too large to be legal"},
    };
    for (const Case& c : cases) {
        ProfileFromBytes pr(raw_profile(c.headerSize, c.count, {}, 200));
        EXPECT_EQ(pr.status, 1);
        EXPECT_STREQ(pr.p->errorText, c.msg);
        EXPECT_EQ(pr.p->tagCount, 0u);
        EXPECT_EQ(pr.p->tags, nullptr);
    }
    // A count that the header allows but the file does not hold.
    ProfileFromBytes big(raw_profile(100000, 1000, {}, 200));
    EXPECT_EQ(big.status, 1);
    EXPECT_STREQ(big.p->errorText, "icc_read: fseek() or fread() failed on tag table");
    EXPECT_EQ(big.p->tags, nullptr);
}

TEST(ProfileRead, EntryRangeChecks) {
    // One entry: T = 144. The header size is 200.
    struct Case { const char* what; uint32_t offset, size; bool ok; };
    const Case cases[] = {
        {"inside the table", 143, 8, false},
        {"at the end of the table", 144, 8, true},
        {"size 3", 144, 3, false},
        {"size 4", 144, 4, true},
        {"ends one byte past", 192, 9, false},
        {"ends exactly", 192, 8, true},
        {"wraps", 0xfffffff8u, 16, false},
        {"offset past size", 201, 4, false},
    };
    for (const Case& c : cases) {
        ProfileFromBytes pr(raw_profile(200, 1, {{"abcd", c.offset, c.size}}, 200));
        if (c.ok) {
            EXPECT_EQ(pr.status, 0) << c.what << ": " << pr.p->errorText;
            EXPECT_EQ(pr.p->tagCount, 1u);
        } else {
            EXPECT_EQ(pr.status, 1) << c.what;
            EXPECT_STREQ(pr.p->errorText, "icc_read: tag 0 is out of range of the nominated file size") << c.what;
            EXPECT_EQ(pr.p->tagCount, 0u) << c.what;
        }
    }
    // The index is that of the first bad entry.
    ProfileFromBytes pr(raw_profile(200, 3, {{"aaaa", 168, 8}, {"bbbb", 176, 8}, {"cccc", 190, 11}}, 200));
    EXPECT_STREQ(pr.p->errorText, "icc_read: tag 2 is out of range of the nominated file size");
    // The header's size is the measure: a tag beyond the real file fails when read.
    ProfileFromBytes beyond(raw_profile(400, 1, {{"abcd", 300, 8}}, 200));
    EXPECT_EQ(beyond.status, 1);
    EXPECT_STREQ(beyond.p->errorText, "icc_read: fseek() or fread() failed on tag headers");
}

TEST(ProfileRead, AtAnOffsetWithinTheFile) {
    Bytes prof = make_profile({{"abcd", unknown_tag("wxyz", {1, 2, 3})}});
    Bytes file;
    file.zeros(64).append(prof);
    icc* p = new_icc();
    icmFile* f = new_icmFileMem(file.data(), static_cast<unsigned int>(file.size()));
    ASSERT_EQ(p->read(f, 64), 0) << p->errorText;
    icmTagObject* o = p->read_tag(icm_sig("abcd"));
    ASSERT_NE(o, nullptr) << p->errorText;
    auto* u = static_cast<icmUnknown*>(o);
    EXPECT_EQ(u->storedTypeSig, icm_sig("wxyz"));
    ASSERT_EQ(u->size, 3u);
    EXPECT_EQ(u->data[2], 3);
    p->del();
    f->del();
}

TEST(ProfileTags, SharingAndUnread) {
    Bytes t = unknown_tag("wxyz", {9, 8, 7, 6});
    ProfileFromBytes pr(make_profile({{"aaaa", t}, {"bbbb", t}, {"cccc", unknown_tag("wxyz", {1})}}, make_header(), true));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    icc* p = pr.p;
    EXPECT_EQ(p->tags[0].offset, p->tags[1].offset);
    icmTagObject* a = p->read_tag(icm_sig("aaaa"));
    icmTagObject* b = p->read_tag(icm_sig("bbbb"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount, 2);
    EXPECT_EQ(p->unread_tag(icm_sig("aaaa")), 0);
    EXPECT_EQ(p->tags[0].object, nullptr);
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(static_cast<icmUnknown*>(b)->data[0], 9);  // still alive for the other entry
    EXPECT_EQ(p->unread_tag(icm_sig("aaaa")), 2);
    EXPECT_STREQ(p->errorText, "icc_unread_tag: Tag 'Unrecognized - 'aaaa'' not currently loaded");
    EXPECT_EQ(p->locate_tag(icm_sig("cccc")), 1);
    EXPECT_EQ(p->locate_tag(icm_sig("dddd")), 2);
    EXPECT_EQ(p->read_tag(icm_sig("dddd")), nullptr);
    EXPECT_EQ(p->errorCode, 2);
    EXPECT_EQ(p->load_all_tags(), 0);
    EXPECT_NE(p->tags[2].object, nullptr);
}

TEST(ProfileTags, AFailedTagReadLeavesTheEntryEmpty) {
    // The table says 8 bytes, but the tag is 7 bytes long: too small for any type.
    Bytes prof = make_profile({{"abcd", unknown_tag("wxyz", {})}});
    prof.put32(128 + 4 + 8, 7);
    ProfileFromBytes pr(prof.vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    EXPECT_EQ(pr.p->read_tag(icm_sig("abcd")), nullptr);
    EXPECT_STREQ(pr.p->errorText, "icmUnknown_read: Tag too small to be legal");
    EXPECT_EQ(pr.p->load_all_tags(), 1);
    EXPECT_EQ(pr.p->tags[0].object, nullptr);
}

TEST(ProfileTags, AddLinkRenameDelete) {
    icc* p = new_icc();
    struct AddCase { const char* sig; const char* type; const char* err; };
    const AddCase adds[] = {
        {"rXYZ", "????", nullptr},
        {"rXYZ", "curv", "icc_add_tag: wrong tag type for signature"},
        {"abcd", "wxyz", "icc_add_tag: unsupported tag type"},
        {"rXYZ", "????", "icc_add_tag: Already have tag ''rXYZ'' in profile"},
        {"efgh", "????", nullptr},
    };
    for (const AddCase& c : adds) {
        icmTagObject* o = p->add_tag(text_to_sig(c.sig), text_to_sig(c.type));
        if (c.err == nullptr) {
            ASSERT_NE(o, nullptr) << c.sig << " " << p->errorText;
            EXPECT_EQ(o->refCount, 1);
            EXPECT_EQ(o->typeSig, text_to_sig(c.type));
        } else {
            EXPECT_EQ(o, nullptr) << c.sig;
            EXPECT_STREQ(p->errorText, c.err);
            EXPECT_EQ(p->errorCode, 1);
        }
    }
    ASSERT_EQ(p->tagCount, 2u);
    icmTagObject* l = p->link_tag(icm_sig("ijkl"), icm_sig("efgh"));
    ASSERT_NE(l, nullptr) << p->errorText;
    EXPECT_EQ(l->refCount, 2);
    EXPECT_EQ(p->link_tag(icm_sig("gXYZ"), icm_sig("efgh")), nullptr);  // no exemption for '????'
    EXPECT_STREQ(p->errorText, "icc_link_tag: wrong tag type for signature");
    EXPECT_EQ(p->link_tag(icm_sig("mnop"), icm_sig("zzzz")), nullptr);
    EXPECT_STREQ(p->errorText, "icc_link_tag: Can't find existing tag ''zzzz''");
    EXPECT_EQ(p->link_tag(icm_sig("rXYZ"), icm_sig("efgh")), nullptr);
    EXPECT_EQ(p->rename_tag(icm_sig("ijkl"), icm_sig("rTRC")), 1);
    EXPECT_STREQ(p->errorText, "icc_rename_tag: wrong signature for tag type");
    EXPECT_EQ(p->rename_tag(icm_sig("ijkl"), icm_sig("qrst")), 0);
    EXPECT_EQ(p->rename_tag(icm_sig("ijkl"), icm_sig("qrst")), 2);

    // Delete the first of three: the other two keep their order.
    ASSERT_EQ(p->tagCount, 3u);
    EXPECT_EQ(p->delete_tag(icm_sig("rXYZ")), 0);
    ASSERT_EQ(p->tagCount, 2u);
    EXPECT_EQ(p->tags[0].tagSig, icm_sig("efgh"));
    EXPECT_EQ(p->tags[1].tagSig, icm_sig("qrst"));
    EXPECT_EQ(l->refCount, 2);
    EXPECT_EQ(p->delete_tag(icm_sig("efgh")), 0);
    EXPECT_EQ(l->refCount, 1);
    EXPECT_EQ(p->delete_tag(icm_sig("efgh")), 2);
    EXPECT_STREQ(p->errorText, "icc_delete_tag: Tag 'Unrecognized - 'efgh'' not found");
    p->del();
}

TEST(ProfileTags, AllocationFailuresLeaveNoBlocks) {
    // A profile with a few tags, read and loaded under an allocator that fails
    // each allocation in turn.
    Bytes prof = make_profile({{"aaaa", unknown_tag("wxyz", {1, 2})}, {"bbbb", unknown_tag("wxyz", {3})}});
    std::vector<uint8_t> bytes = prof.vec();
    bool sawSuccess = false;
    for (unsigned long n = 1; n < 40 && !sawSuccess; n++) {
        FailingAlloc al;
        icc* p = new_icc_with_allocator(&al);
        ASSERT_NE(p, nullptr);
        icmFile* f = new_icmFileMem_with_allocator(bytes.data(), static_cast<unsigned int>(bytes.size()), &al);
        ASSERT_NE(f, nullptr);
        al.fail_at(n);
        int rv = p->read(f, 0);
        if (rv == 0) rv = p->load_all_tags();
        if (al.failed()) {
            // A failed header read returns 1; its status 2 is in errorCode.
            EXPECT_NE(rv, 0) << "allocation " << n;
            EXPECT_EQ(p->errorCode, 2) << "allocation " << n;
            EXPECT_NE(std::string(p->errorText).find("failed"), std::string::npos) << p->errorText;
        } else {
            EXPECT_EQ(rv, 0);
            sawSuccess = true;
        }
        p->del();
        f->del();
        EXPECT_EQ(al.live(), 0) << "allocation " << n;
    }
    EXPECT_TRUE(sawSuccess);
}

// An allocator that records the sizes the tag table is grown to and refuses
// every growth.
class RecordingAlloc : public icmAlloc {
public:
    void* malloc(unsigned int size) override { smallest = size < smallest ? size : smallest; return nullptr; }
    void* calloc(unsigned int count, unsigned int size) override { return std::calloc(count, size); }
    void* realloc(void*, unsigned int size) override { smallest = size < smallest ? size : smallest; return nullptr; }
    void free(void* block) override { std::free(block); }
    void del() override {}
    unsigned int smallest = 0xffffffffu;
};

// A table as large as its 32-bit byte count allows: linking one more tag
// must not ask for a byte count that wrapped around (a realloc to a few
// bytes, or to none, which releases the table under the profile).
TEST(ProfileTags, LinkBeyondTheLargestTableFails) {
    const unsigned int n = 0xffffffffu / sizeof(icmTag);
    const size_t bytes = size_t(n) * sizeof(icmTag);
    // Untouched anonymous pages read as zeros without being backed.
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) GTEST_SKIP() << "no address space for a table of " << n << " entries";
    RecordingAlloc al;
    icc* p = new_icc_with_allocator(&al);
    ASSERT_NE(p, nullptr);
    icmTagObject* obj = new_icmUnknown(p);
    ASSERT_NE(obj, nullptr);
    p->tags = static_cast<icmTag*>(mem);
    p->tagCount = n;
    p->tags[0] = icmTag{icm_sig("aaaa"), icmSigUnknownType, 0, 0, 0, obj};
    EXPECT_EQ(p->link_tag(icm_sig("zzzz"), icm_sig("aaaa")), nullptr);
    EXPECT_EQ(p->errorCode, 2);
    EXPECT_STREQ(p->errorText, "icc_link_tag: Tag table realloc() failed");
    EXPECT_EQ(al.smallest, 0xffffffffu) << "the table was grown to " << al.smallest << " bytes";
    EXPECT_EQ(p->tagCount, n);
    EXPECT_EQ(obj->refCount, 1);
    p->tags = nullptr;
    p->tagCount = 0;
    munmap(mem, bytes);
    obj->del();
    p->del();
}

TEST(ProfileRead, CorpusTagTables) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed (icc-profiles-free, libgs-common)";
    int read = 0;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> b = read_file_bytes(path);
        if (b.size() < 132 || b[8] >= 4) continue;
        ProfileFromBytes pr(b);
        ASSERT_EQ(pr.status, 0) << path << ": " << pr.p->errorText;
        EXPECT_GT(pr.p->tagCount, 0u) << path;
        read++;
    }
    EXPECT_GT(read, 10);
}

TEST(ProfileRead, CorpusAllocationFailures) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed";
    std::vector<uint8_t> bytes = read_file_bytes(corpus_dir() + "/ghostscript/srgb.icc");
    ASSERT_FALSE(bytes.empty());
    for (unsigned long n = 1;; n++) {
        FailingAlloc al;
        icc* p = new_icc_with_allocator(&al);
        icmFile* f = new_icmFileMem_with_allocator(bytes.data(), static_cast<unsigned int>(bytes.size()), &al);
        al.fail_at(n);
        int rv = p->read(f, 0);
        if (rv == 0) rv = p->load_all_tags();
        bool failed = al.failed();
        if (failed) {
            EXPECT_NE(rv, 0) << "allocation " << n;
            EXPECT_EQ(p->errorCode, 2) << "allocation " << n << ": " << p->errorText;
        } else {
            EXPECT_EQ(rv, 0) << p->errorText;
        }
        p->del();
        f->del();
        EXPECT_EQ(al.live(), 0) << "allocation " << n;
        if (!failed) break;
        ASSERT_LT(n, 10000u);
    }
}

TEST(ProfileRead, FileOwnershipFollowsTheLastRead) {
    std::vector<uint8_t> bytes = make_profile({{"abcd", unknown_tag("wxyz", {1})}}).vec();
    FailingAlloc al;
    icc* p = new_icc_with_allocator(&al);
    icmFile* first = new_icmFileMem_with_allocator(bytes.data(), static_cast<unsigned int>(bytes.size()), &al);
    icmFile* second = new_icmFileMem_with_allocator(bytes.data(), static_cast<unsigned int>(bytes.size()), &al);
    ASSERT_EQ(p->read_with_ownership(first, 0, 1), 0);
    ASSERT_EQ(p->read(second, 0), 0);  // the owned first file is released here
    EXPECT_FALSE(p->ownsFile);
    p->del();
    EXPECT_EQ(al.live(), 1);  // only the caller's second file is left
    second->del();
    EXPECT_EQ(al.live(), 0);

    // Reading the owned file again without handing it over keeps it owned,
    // so that it is still deleted with the profile.
    p = new_icc_with_allocator(&al);
    first = new_icmFileMem_with_allocator(bytes.data(), static_cast<unsigned int>(bytes.size()), &al);
    ASSERT_EQ(p->read_with_ownership(first, 0, 1), 0);
    ASSERT_EQ(p->read(first, 0), 0);
    EXPECT_TRUE(p->ownsFile);
    p->del();
    EXPECT_EQ(al.live(), 0);

    icc* q = new_icc();
    EXPECT_EQ(q->read(nullptr, 0), 1);
    EXPECT_STREQ(q->errorText, "icmHeader_read: fseek() or fread() failed");
    q->del();
}

// A named colour entry with a PCS that is neither XYZ nor Lab fails without a
// message of its own; load_all_tags still reports the failure.
TEST(ProfileTags, SilentTagFailureStillFailsLoadAll) {
    Bytes n2;
    n2.sig("ncl2").u32(0).u32(0).u32(1).u32(0).zeros(64);  // flags, count 1, 0 device values, prefix, suffix
    n2.str("A").zeros(31).zeros(6);                          // root name, PCS
    ProfileFromBytes pr(make_profile({{"ncl2", n2}}, make_header("prtr", "RGB ", "RGB ")));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    std::strcpy(pr.p->errorText, "earlier");
    pr.p->errorCode = 0;
    EXPECT_EQ(pr.p->load_all_tags(), 1);
    EXPECT_EQ(pr.p->errorCode, 1);
    EXPECT_STREQ(pr.p->errorText, "earlier");
    EXPECT_EQ(pr.p->tags[0].object, nullptr);
}

// The text description type: reading and its checks, writing, dumps, the
// cursor codecs used by embedding types, truncations and the real corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::written;

namespace {

// A description as stored: ascii holds exactly A bytes, unicode exactly U
// characters, script the bytes of the ScriptCode area that are present.
struct Desc {
    std::string ascii;
    uint32_t language = 0;
    std::vector<uint16_t> unicode;
    uint16_t scriptCode = 0;
    uint32_t scriptCount = 0;
    std::vector<uint8_t> script = std::vector<uint8_t>(67, 0);

    Bytes bytes() const {
        Bytes b;
        b.sig("desc").u32(0).u32(static_cast<uint32_t>(ascii.size())).str(ascii);
        b.u32(language).u32(static_cast<uint32_t>(unicode.size()));
        for (uint16_t c : unicode) b.u16(c);
        b.u16(scriptCode).u8(scriptCount).raw(script);
        return b;
    }
};

std::vector<uint16_t> utf16(const std::string& s) {
    std::vector<uint16_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

Desc full_desc() {
    Desc d;
    d.ascii = std::string("Display\0", 8);
    d.language = 0x656e5553;  // "enUS"
    d.unicode = utf16("Display");
    d.unicode[0] = 0x00c9;  // a character beyond ASCII
    d.scriptCode = 0x0102;
    d.scriptCount = 5;
    d.script = std::vector<uint8_t>(67, 0);
    std::memcpy(d.script.data(), "Disp\0", 5);
    d.script[40] = 0x77;  // past the count: not read
    return d;
}

// One tag under 'desc', read through the profile, or, when direct, by a text
// description object whatever the stored type.
struct OneTag : tagtest::OneTag<icmTextDescription> {
    explicit OneTag(const Bytes& tag, bool direct = false)
        : tagtest::OneTag<icmTextDescription>(tag, direct ? new_icmTextDescription : nullptr, "desc") {}
};

// n letters cycling through the alphabet, starting at first.
std::string letters(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (first - 'a' + i) % 26);
    return s;
}

const std::string kPrefix = "icmTextDescription_read: ";

// The message for the first len bytes of a description with the given
// counts ("" when the prefix reads), worked out from the layout alone. The
// tag read has a minimum length; decode() alone has only its field checks.
std::string expected_truncation_message(size_t len, uint32_t A, uint32_t U, uint32_t S, bool viaRead) {
    if (viaRead && len < 23) return kPrefix + "Tag too small to be legal";
    if (len < 8) return kPrefix + "Data too short to type descriptor";
    if (len < 12) return kPrefix + "Data too short to read Ascii header";
    if (A != 0 && len < 12 + A) return kPrefix + "Data too short to read Ascii string";
    if (len < 20 + A) return kPrefix + "Data too short to read Unicode string";
    if (U != 0 && len < 20 + A + 2 * U) return kPrefix + "Data too short to read Unicode string";
    if (len < 23 + A + 2 * U) return kPrefix + "Data too short to read ScriptCode header";
    if (S != 0 && len < 23 + A + 2 * U + S) return kPrefix + "Data too short to read ScriptCode string";
    return "";
}

// Read every prefix of a description both through the profile and by
// decode() over a heap block of exactly that many bytes, so that the
// sanitizer build sees any byte read past the end.
void check_truncations(const std::vector<uint8_t>& tag) {
    uint32_t A = read_UInt32Number(tag.data() + 8);
    uint32_t U = read_UInt32Number(tag.data() + 16 + A);
    uint32_t S = tag[22 + A + 2 * U];
    for (size_t len = 0; len <= tag.size(); len++) {
        SCOPED_TRACE("length " + std::to_string(len));
        if (len >= 4) {  // the profile itself refuses shorter tags
            std::string want = expected_truncation_message(len, A, U, S, true);
            Bytes prefix;
            prefix.raw(std::vector<uint8_t>(tag.begin(), tag.begin() + len));
            OneTag t(prefix);
            if (want.empty()) {
                EXPECT_NE(t.obj, nullptr) << t.error();
            } else {
                EXPECT_EQ(t.obj, nullptr);
                EXPECT_EQ(t.error(), want);
                EXPECT_EQ(t.pr.p->errorCode, 1);
            }
        }

        icc* p = new_icc();
        auto* d = static_cast<icmTextDescription*>(new_icmTextDescription(p));
        std::vector<uint8_t> exact(tag.begin(), tag.begin() + len);
        const unsigned char* start = exact.data();
        const unsigned char* bp = start;
        int rv = d->decode(bp, start + len);
        std::string want = expected_truncation_message(len, A, U, S, false);
        if (want.empty()) {
            EXPECT_EQ(rv, 0) << p->errorText;
            // The ScriptCode area is skipped whether or not it is there.
            EXPECT_EQ(bp - start, static_cast<long>(23 + A + 2 * U + 67));
        } else {
            EXPECT_EQ(rv, 1);
            EXPECT_EQ(p->errorText, want);
        }
        d->del();
        p->del();
    }
}

}  // namespace

TEST(TextDescription, ReadChecks) {
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;  // nullptr: reads
    };
    Bytes minimal;  // the three counts, no ScriptCode area
    minimal.sig("desc").u32(0).u32(0).u32(0).u32(0).u16(0).u8(0);
    Bytes tooSmall;
    tooSmall.sig("desc").u32(0).u32(0).u32(0).u32(0).u16(0);
    Desc asciiLong;
    asciiLong.ascii = "abc";
    Bytes asciiBeyond;
    asciiBeyond.sig("desc").u32(0).u32(100).zeros(11);
    Desc unicodeNoZero;
    unicodeNoZero.unicode = {0x41, 0x42};
    Bytes unicodeBeyond;  // U = 6 with only 11 bytes left: more than half
    unicodeBeyond.sig("desc").u32(0).u32(0).u32(0).u32(6).u16(0x41).u16(0x42).u16(0).u16(0).u16(0).u8(0);
    Bytes unicodeHeaderCut;
    unicodeHeaderCut.sig("desc").u32(0).u32(4).str(std::string("abc\0", 4)).u32(0).u16(0).u8(0);
    Bytes scriptHeaderCut;
    scriptHeaderCut.sig("desc").u32(0).u32(2).str(std::string("a\0", 2)).u32(0).u32(0).u8(0);
    Desc script68;
    script68.scriptCount = 68;
    Bytes script68Short;  // too long is tested before too short
    script68Short.sig("desc").u32(0).u32(0).u32(0).u32(0).u16(0).u8(68);
    Bytes scriptBeyond;
    scriptBeyond.sig("desc").u32(0).u32(0).u32(0).u32(0).u16(0).u8(5).str("ab");
    const Case cases[] = {
        {"23 bytes, all counts 0", minimal, nullptr},
        {"22 bytes", tooSmall, "icmTextDescription_read: Tag too small to be legal"},
        {"ASCII unterminated", asciiLong.bytes(), "icmTextDescription_read: ascii string is not terminated"},
        {"ASCII beyond the data", asciiBeyond, "icmTextDescription_read: Data too short to read Ascii string"},
        {"Unicode header cut", unicodeHeaderCut, "icmTextDescription_read: Data too short to read Unicode string"},
        {"Unicode beyond half the rest", unicodeBeyond,
         "icmTextDescription_read: Data too short to read Unicode string"},
        {"Unicode unterminated", unicodeNoZero.bytes(), "icmTextDescription_read: Unicode string is not terminated"},
        {"ScriptCode header cut", scriptHeaderCut,
         "icmTextDescription_read: Data too short to read ScriptCode header"},
        {"ScriptCode 68", script68.bytes(), "icmTextDescription_read: ScriptCode string too long"},
        {"ScriptCode 68 and short", script68Short, "icmTextDescription_read: ScriptCode string too long"},
        {"ScriptCode beyond the data", scriptBeyond,
         "icmTextDescription_read: Data too short to read ScriptCode string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneTag t(c.tag);
        if (c.message == nullptr) {
            EXPECT_NE(t.obj, nullptr) << t.error();
        } else {
            EXPECT_EQ(t.obj, nullptr);
            EXPECT_EQ(t.pr.p->errorCode, 1);
            EXPECT_STREQ(t.error(), c.message);
        }
    }

    // The type is checked by the object itself, so read another type directly.
    Bytes wrong = Desc().bytes();
    wrong.put32(0, icm_sig("text"));
    OneTag w(wrong, true);
    EXPECT_EQ(w.obj, nullptr);
    EXPECT_STREQ(w.error(), "icmTextDescription_read: Wrong tag type ('text') for icmTextDescription");
}

TEST(TextDescription, FullRoundTrip) {
    Desc d = full_desc();
    Bytes tag = d.bytes();
    OneTag t(tag);
    ASSERT_NE(t.obj, nullptr) << t.error();
    icmTextDescription* o = t.obj;
    EXPECT_EQ(o->asciiCount, 8u);
    EXPECT_STREQ(o->asciiText, "Display");
    EXPECT_EQ(o->unicodeLanguage, 0x656e5553u);
    ASSERT_EQ(o->unicodeCount, 8u);
    EXPECT_EQ(o->unicodeText[0], 0x00c9);
    EXPECT_EQ(o->unicodeText[6], 'y');
    EXPECT_EQ(o->unicodeText[7], 0);
    EXPECT_EQ(o->scriptCode, 0x0102);
    EXPECT_EQ(o->scriptCount, 5u);
    EXPECT_STREQ(reinterpret_cast<const char*>(o->scriptText), "Disp");
    EXPECT_EQ(o->scriptText[40], 0);
    EXPECT_EQ(o->get_size(), 90u + 8 + 16);
    // The only byte that changes is the one past the ScriptCode count.
    Bytes want = tag;
    want.vec()[23 + 8 + 16 + 40] = 0;
    EXPECT_EQ(written(o), want.vec());

    EXPECT_EQ(dumped(o, 0), "");
    std::string v1 =
        "TextDescription:\n"
        "  ASCII data, length 8 chars:\n"
        "    0x0000: Display\n"
        "  Unicode Data, Language code 0x656e5553, length 8 chars\n"
        "    0x0000: 00c9 0069 0073 0070 006c 0061 0079 0000 \n"
        "  ScriptCode Data, Code 0x102, length 5 chars\n"
        "    0x0000: 44 69 73 70 00 \n";
    EXPECT_EQ(dumped(o, 1), v1);
    EXPECT_EQ(dumped(o, 2), v1);
    EXPECT_EQ(dumped(o, 3), v1);
}

TEST(TextDescription, EarlyNulAndScriptCodeRepair) {
    // ASCII count 10 with the NUL at byte 3: the Unicode header is taken at
    // 12 + A, and the bytes after the NUL are written back as zeros.
    Desc d;
    d.ascii = std::string("hi\0junkjun", 10);
    d.language = 0x12345678;
    Bytes tag = d.bytes();
    OneTag t(tag);
    ASSERT_NE(t.obj, nullptr) << t.error();
    EXPECT_EQ(t.obj->asciiCount, 10u);
    EXPECT_STREQ(t.obj->asciiText, "hi");
    EXPECT_EQ(t.obj->unicodeLanguage, 0x12345678u);
    Desc clean = d;
    clean.ascii = std::string("hi\0\0\0\0\0\0\0\0", 10);
    EXPECT_EQ(written(t.obj), clean.bytes().vec());
    std::string nuls;
    for (int i = 0; i < 7; i++) nuls += "\\000";
    EXPECT_EQ(dumped(t.obj, 1), "TextDescription:\n  ASCII data, length 10 chars:\n    0x0000: hi" + nuls +
                                    "\n  No Unicode data\n  No ScriptCode data\n");

    // ScriptCode count 67 with no NUL: accepted, the 67th byte becomes NUL.
    Desc s;
    s.scriptCount = 67;
    s.script = std::vector<uint8_t>(67, 'x');
    OneTag u(s.bytes());
    ASSERT_NE(u.obj, nullptr) << u.error();
    EXPECT_EQ(u.obj->scriptText[65], 'x');
    EXPECT_EQ(u.obj->scriptText[66], 0);
    Desc fixed = s;
    fixed.script[66] = 0;
    EXPECT_EQ(written(u.obj), fixed.bytes().vec());
}

TEST(TextDescription, WriteChecks) {
    icc* p = new_icc();
    auto* d = static_cast<icmTextDescription*>(new_icmTextDescription(p));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->typeSig, icm_sig("desc"));
    EXPECT_EQ(d->refCount, 1);

    // All counts zero: 90 bytes.
    Bytes empty;
    empty.sig("desc").u32(0).u32(0).u32(0).u32(0).u16(0).u8(0).zeros(67);
    EXPECT_EQ(written(d), empty.vec());

    struct Case {
        const char* what;
        void (*set)(icmTextDescription*);
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"ScriptCode count 300", [](icmTextDescription* o) { o->scriptCount = 300; }, 1,
         "icmTextDescription_write: write_UInt8Number() failed"},
        {"ScriptCode count 68", [](icmTextDescription* o) { o->scriptCount = 68; }, 1,
         "icmTextDescription_write: ScriptCode string too long"},
        {"ScriptCode unterminated",
         [](icmTextDescription* o) {
             o->scriptCount = 3;
             std::memcpy(o->scriptText, "abcd", 4);
         },
         1, "icmTextDescription_write: ScriptCode string is not terminated"},
        {"ASCII unterminated",
         [](icmTextDescription* o) {
             o->asciiCount = 3;
             o->allocate();
             std::memcpy(o->asciiText, "abc", 3);
         },
         1, "icmTextDescription_write: ascii string is not terminated"},
        {"ASCII count without a buffer", [](icmTextDescription* o) { o->asciiCount = 5; }, 1,
         "icmTextDescription_write: Ascii text is not allocated for the current count"},
        {"Unicode unterminated",
         [](icmTextDescription* o) {
             o->unicodeCount = 2;
             o->allocate();
             o->unicodeText[0] = 'a';
             o->unicodeText[1] = 'b';
         },
         1, "icmTextDescription_write: Unicode string is not terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* o = static_cast<icmTextDescription*>(new_icmTextDescription(p));
        c.set(o);
        int rv = -1;
        written(o, &rv);
        EXPECT_EQ(rv, c.status);
        EXPECT_STREQ(p->errorText, c.message);
        o->del();
    }
    d->del();
    p->del();
}

TEST(TextDescription, DumpRows) {
    Desc d;
    d.ascii = letters(200) + std::string("\0", 1);
    d.unicode = utf16(letters(13));  // 14 characters: 13 on a row
    d.scriptCount = 23;
    d.script = std::vector<uint8_t>(67, 0);
    for (int i = 0; i < 22; i++) d.script[i] = static_cast<uint8_t>(0x30 + i);
    OneTag t(d.bytes());
    ASSERT_NE(t.obj, nullptr) << t.error();

    std::string uni1 = "    0x0000: ";
    for (int i = 0; i < 13; i++) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x ", 'a' + i);
        uni1 += b;
    }
    std::string sc1 = "    0x0000: ";
    for (int i = 0; i < 22; i++) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x ", 0x30 + i);
        sc1 += b;
    }
    std::string v1 = "TextDescription:\n  ASCII data, length 201 chars:\n    0x0000: " + letters(64) + "\n...\n" +
                     "  Unicode Data, Language code 0x0, length 14 chars\n" + uni1 + "\n...\n" +
                     "  ScriptCode Data, Code 0x0, length 23 chars\n" + sc1 + "\n...\n";
    EXPECT_EQ(dumped(t.obj, 1), v1);
    std::string v2 = "TextDescription:\n  ASCII data, length 201 chars:\n"
                     "    0x0000: " + letters(64) + "\n"
                     "    0x0040: " + letters(64, 'm') + "\n"
                     "    0x0080: " + letters(64, 'y') + "\n"
                     "    0x00c0: " + letters(8, 'k') + "\n"
                     "  Unicode Data, Language code 0x0, length 14 chars\n" + uni1 + "\n    0x000d: 0000 \n" +
                     "  ScriptCode Data, Code 0x0, length 23 chars\n" + sc1 + "\n    0x0016: 00 \n";
    EXPECT_EQ(dumped(t.obj, 2), v2);
    EXPECT_EQ(dumped(t.obj, 3), v2);

    // An ASCII count of 1 shows the heading and an empty line.
    Desc one;
    one.ascii = std::string("\0", 1);
    OneTag u(one.bytes());
    ASSERT_NE(u.obj, nullptr) << u.error();
    EXPECT_EQ(dumped(u.obj, 1), "TextDescription:\n  ASCII data, length 1 chars:\n\n  No Unicode data\n"
                                "  No ScriptCode data\n");
}

// The cursor codecs and in-place set-up that embedding types use: two
// descriptions back to back in one buffer, objects living inside a caller's
// block, and a failure leaving the cursor at its field.
TEST(TextDescription, EmbeddedCodecs) {
    icc* p = new_icc();
    Bytes both = full_desc().bytes();
    Desc second;
    second.ascii = std::string("Model\0", 6);
    both.append(second.bytes());

    struct Holder {
        int before;
        icmTextDescription a;
        icmTextDescription b;
        int after;
    };
    auto* h = static_cast<Holder*>(p->allocator->calloc(1, sizeof(Holder)));
    ASSERT_NE(h, nullptr);
    h->before = 11;
    h->after = 22;
    icmTextDescription_init(&h->a, p);
    icmTextDescription_init(&h->b, p);
    EXPECT_EQ(h->before, 11);
    EXPECT_EQ(h->after, 22);
    EXPECT_EQ(h->a.typeSig, icm_sig("desc"));
    EXPECT_EQ(h->a.owner, p);
    EXPECT_EQ(h->a.refCount, 1);
    EXPECT_EQ(h->a.asciiCount, 0u);

    const unsigned char* start = both.data();
    const unsigned char* end = start + both.size();
    const unsigned char* bp = start;
    ASSERT_EQ(h->a.decode(bp, end), 0) << p->errorText;
    EXPECT_EQ(bp - start, 114);
    ASSERT_EQ(h->b.decode(bp, end), 0) << p->errorText;
    EXPECT_EQ(bp, end);
    EXPECT_STREQ(h->b.asciiText, "Model");

    std::vector<uint8_t> out(h->a.get_size() + h->b.get_size(), 0xee);
    unsigned char* wp = out.data();
    ASSERT_EQ(h->a.encode(wp), 0);
    ASSERT_EQ(h->b.encode(wp), 0);
    EXPECT_EQ(wp, out.data() + out.size());
    both.vec()[23 + 8 + 16 + 40] = 0;  // past the first ScriptCode count: not kept
    EXPECT_EQ(out, both.vec());

    // An ASCII count beyond the data stops the cursor after the count.
    Bytes bad;
    bad.sig("desc").u32(0).u32(50).zeros(20);
    bp = bad.data();
    EXPECT_EQ(h->a.decode(bp, bad.data() + bad.size()), 1);
    EXPECT_EQ(bp, bad.data() + 12);
    // A wrong signature leaves the cursor where it was.
    bad.put32(0, icm_sig("text"));
    bp = bad.data();
    EXPECT_EQ(h->a.decode(bp, bad.data() + bad.size()), 1);
    EXPECT_EQ(bp, bad.data());
    // A cursor already past the end fails the first length test.
    bp = bad.data() + bad.size() + 4;
    EXPECT_EQ(h->b.decode(bp, bad.data() + bad.size()), 1);
    EXPECT_STREQ(p->errorText, "icmTextDescription_read: Data too short to type descriptor");

    release_texts(&h->a);
    release_texts(&h->b);
    EXPECT_EQ(h->a.asciiText, nullptr);
    EXPECT_EQ(h->a.unicodeText, nullptr);
    EXPECT_EQ(h->a.asciiAllocated, 0u);
    p->allocator->free(h);
    p->del();
}

TEST(TextDescription, AllocateKeepsOrReplaces) {
    icc* p = new_icc();
    auto* d = static_cast<icmTextDescription*>(new_icmTextDescription(p));
    d->asciiCount = 4;
    d->unicodeCount = 3;
    ASSERT_EQ(d->allocate(), 0);
    d->asciiText[0] = 'q';
    d->unicodeText[0] = 0x1234;
    ASSERT_EQ(d->allocate(), 0);
    EXPECT_EQ(d->asciiText[0], 'q');
    EXPECT_EQ(d->unicodeText[0], 0x1234);
    d->unicodeCount = 5;
    ASSERT_EQ(d->allocate(), 0);
    EXPECT_EQ(d->asciiText[0], 'q');
    for (int i = 0; i < 5; i++) EXPECT_EQ(d->unicodeText[i], 0);
    d->unicodeCount = 0x80000000u;
    EXPECT_EQ(d->allocate(), 1);
    EXPECT_STREQ(p->errorText, "icmTextDescription_alloc: size overflow");
    d->del();
    p->del();
}

TEST(TextDescription, TruncationsOfHandMadeTag) { check_truncations(full_desc().bytes().vec()); }

TEST(TextDescription, AllocationFailuresLeakNothing) {
    const std::set<std::string> messages = {"icmTextDescription_read: malloc() failed",
                                            "icmTextDescription_alloc: malloc() of Ascii description failed",
                                            "icmTextDescription_alloc: malloc() of Unicode description failed",
                                            "icc_read_tag: malloc() failed"};
    Bytes tag = full_desc().bytes();
    for (unsigned long n = 1;; n++) {
        FailingAlloc fa;
        bool done = false;
        {
            ProfileFromBytes pr(make_profile({{"desc", tag}}).vec(), &fa);
            ASSERT_EQ(pr.status, 0);
            fa.fail_at(n);
            icmTagObject* o = pr.p->read_tag(icm_sig("desc"));
            if (!fa.failed()) {
                EXPECT_NE(o, nullptr);
                done = true;
            } else {
                EXPECT_EQ(o, nullptr);
                EXPECT_EQ(pr.p->errorCode, 2);
                EXPECT_TRUE(messages.count(pr.p->errorText)) << pr.p->errorText;
            }
        }
        EXPECT_EQ(fa.live(), 0) << "allocation " << n;
        if (done) break;
    }
}

// ---------------------------------------------------------------- corpus

namespace {

// The raw bytes of tag i of a profile held in memory.
std::vector<uint8_t> tag_bytes(const ProfileFromBytes& pr, unsigned int i) {
    const icmTag& t = pr.p->tags[i];
    return std::vector<uint8_t>(pr.data.begin() + t.offset, pr.data.begin() + t.offset + t.size);
}

// What the writer makes of a stored description: reserved bytes zero, the
// bytes after each terminator zero, nothing after the ScriptCode area.
std::vector<uint8_t> canonical_desc(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> c(raw);
    for (int i = 4; i < 8; i++) c[i] = 0;
    uint32_t A = read_UInt32Number(c.data() + 8);
    size_t i = 12;
    while (i < 12 + A && c[i] != 0) i++;
    for (; i < 12 + A; i++) c[i] = 0;
    uint32_t U = read_UInt32Number(c.data() + 16 + A);
    size_t u = 0;
    while (u < U && (c[20 + A + 2 * u] | c[21 + A + 2 * u]) != 0) u++;
    for (; u < U; u++) c[20 + A + 2 * u] = c[21 + A + 2 * u] = 0;
    // Only the counted ScriptCode bytes are read; an unterminated string
    // loses its last byte to a NUL.
    size_t sc = 22 + A + 2 * U;
    unsigned int S = c[sc];
    for (size_t k = S; k < 67 && sc + 1 + k < c.size(); k++) c[sc + 1 + k] = 0;
    if (S != 0 && std::memchr(&c[sc + 1], 0, S) == nullptr) c[sc + S] = 0;
    c.resize(sc + 1 + 67, 0);
    return c;
}

}  // namespace

// Every 'desc' and 'text' typed tag of every version 2 profile of the corpus
// reads, writes back as the writer normalises it, and dumps; the first real
// description also goes through every truncation.
TEST(TextDescription, CorpusTagsReadAndWriteBack) {
    if (!corpus_available()) GTEST_SKIP() << "no profile corpus under " << corpus_dir();
    int descs = 0, texts = 0, profiles = 0, normalised = 0;
    std::vector<uint8_t> firstDesc;
    for (const std::string& path : corpus_profiles()) {
        ProfileFromBytes pr(read_file_bytes(path));
        if (pr.status != 0) {
            // Version 4 profiles are refused by the header read.
            EXPECT_STREQ(pr.p->errorText, "icmHeader_read: ICC V4 not supported!") << path;
            continue;
        }
        profiles++;
        for (unsigned int i = 0; i < pr.p->tagCount; i++) {
            unsigned int type = pr.p->tags[i].typeSig;
            if (type != icm_sig("desc") && type != icm_sig("text")) continue;
            SCOPED_TRACE(path + " tag " + sig_to_text(pr.p->tags[i].tagSig));
            icmTagObject* o = pr.p->read_tag(pr.p->tags[i].tagSig);
            ASSERT_NE(o, nullptr) << pr.p->errorText;
            std::vector<uint8_t> raw = tag_bytes(pr, i);
            std::vector<uint8_t> out = written(o);
            std::vector<uint8_t> want;
            if (type == icm_sig("desc")) {
                descs++;
                if (firstDesc.empty()) firstDesc = raw;
                want = canonical_desc(raw);
            } else {
                texts++;
                want = raw;
                for (int k = 4; k < 8; k++) want[k] = 0;
            }
            EXPECT_EQ(out, want);
            if (out != raw) {
                normalised++;
                size_t k = 0;
                while (k < out.size() && k < raw.size() && out[k] == raw[k]) k++;
                std::printf("normalised: %s %s, %zu bytes stored, %zu written, first difference at %zu\n",
                            path.c_str(), sig_to_text(pr.p->tags[i].tagSig), raw.size(), out.size(), k);
            }
            for (int v = 1; v <= 3; v++) EXPECT_FALSE(dumped(o, v).empty());
        }
    }
    std::printf("corpus: %d v2 profiles, %d desc and %d text tags, %d normalised on write\n", profiles, descs,
                texts, normalised);
    EXPECT_GT(descs, 0);
    ASSERT_FALSE(firstDesc.empty());
    check_truncations(firstDesc);
}

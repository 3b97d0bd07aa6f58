// The data, text and date-time tag types.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "icc/tags/data.h"
#include "icc/tags/datetime.h"
#include "icc/tags/text.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::written;

namespace {

// The flag is stored as given, valid or not, and the payload starts at byte 12. No terminator is
// added, so ASCII rows have to bring their own.
Bytes data_tag(uint32_t flag, const std::vector<uint8_t>& payload) {
    Bytes b;
    b.sig("data").u32(0).u32(flag).raw(payload);
    return b;
}

// Appends the text from byte 8 without a terminator. A NUL has to be part of the string, which
// takes the std::string constructor with an explicit length, since a plain literal would end at
// the first NUL.
Bytes text_tag(const std::string& s) {
    Bytes b;
    b.sig("text").u32(0).str(s);
    return b;
}

// Six 16-bit fields after the 8-byte head make 20 bytes. Values are not checked, so a test can
// store month 13.
Bytes dtim_tag(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
    Bytes b;
    b.sig("dtim").u32(0).u16(y).u16(mo).u16(d).u16(h).u16(mi).u16(s);
    return b;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One tag under 'zzzz' in a hand-made profile, read through the profile, or,
// with a constructor, by an object of that type whatever the stored type.
using OneTag = tagtest::OneTag<>;

// Sixty-four characters of a line, cycling through the alphabet from start.
std::string letters(size_t n, char first = 'a') {
    // The remainder is added to first, so a start other than 'a' can run past 'z'. From 'm' there
    // is room for 14 letters; the dump test asks for 6.
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>(first + i % 26);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- data

TEST(Data, ReadCases) {
    struct Case {
        const char* what;
        Bytes tag;
        int status;
        const char* message;  // on failure
        int flag;
        unsigned int size;
    };
    // One byte short of the 12 that hold the signature, the reserved word and the flag.
    Bytes shortTag;
    shortTag.sig("data").u32(0).u8(0).u8(0).u8(0);  // 11 bytes
    // A well-formed data tag with its signature overwritten afterwards, so the type is the one
    // thing wrong with it.
    Bytes wrong = data_tag(0, {'a', 0});
    wrong.put32(0, icm_sig("text"));
    // ASCII content needs a NUL somewhere, not necessarily at the end: {'a', 0, 'b'} is accepted
    // with all three bytes, {'a', 'b'} is refused, and no content at all is accepted. The flag
    // 0x01000000 is 1 with its bytes reversed and reads as binary, while 0x100 is an unknown
    // value.
    const Case cases[] = {
        {"empty ASCII", data_tag(0, {}), 0, "", icmDataFlagASCII, 0},
        {"empty binary", data_tag(1, {}), 0, "", icmDataFlagBinary, 0},
        {"ASCII", data_tag(0, bytes_of(std::string("hi\0", 3))), 0, "", icmDataFlagASCII, 3},
        {"ASCII with NUL inside", data_tag(0, {'a', 0, 'b'}), 0, "", icmDataFlagASCII, 3},
        {"binary without NUL", data_tag(1, {1, 2, 3}), 0, "", icmDataFlagBinary, 3},
        {"byte-swapped binary flag", data_tag(0x01000000, {9, 8}), 0, "", icmDataFlagBinary, 2},
        {"flag 2", data_tag(2, {}), 1, "icmData_read: Unknown flag value 0x2", 0, 0},
        {"flag 0x100", data_tag(0x100, {1}), 1, "icmData_read: Unknown flag value 0x100", 0, 0},
        {"ASCII without NUL", data_tag(0, {'a', 'b'}), 1, "icmData_read: ACSII is not null terminated", 0, 0},
        {"11 bytes", shortTag, 1, "icmData_read: Tag too small to be legal", 0, 0},
        {"wrong type", wrong, 1, "icmData_read: Wrong tag type for icmData", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing the constructor makes an icmData do the reading even when the stored signature
        // is "text", which the wrong type row relies on to reach the message of icmData.
        OneTag t(c.tag, new_icmData);
        if (c.status != 0) {
            EXPECT_EQ(t.obj, nullptr);
            EXPECT_EQ(t.pr.p->errorCode, c.status);
            EXPECT_STREQ(t.error(), c.message);
            continue;
        }
        ASSERT_NE(t.obj, nullptr) << t.error();
        auto* d = static_cast<icmData*>(t.obj);
        EXPECT_EQ(d->typeSig, icm_sig("data"));
        EXPECT_EQ(d->flag, c.flag);
        EXPECT_EQ(d->size, c.size);
        if (c.size == 0) {
            // An empty payload leaves no array at all, so code that uses data has to look at size
            // first.
            EXPECT_EQ(d->data, nullptr);
        } else {
            ASSERT_NE(d->data, nullptr);
            EXPECT_EQ(std::memcmp(d->data, c.tag.vec().data() + 12, c.size), 0);
        }
        // Written back as it was, except the swapped flag, which is normalised.
        Bytes want = c.tag;
        // Recognises the swapped row by its stored flag. The object keeps plain icmDataFlagBinary,
        // so the written flag is 1.
        if (read_UInt32Number(want.data() + 8) == 0x01000000) want.put32(8, 1);
        EXPECT_EQ(written(t.obj), want.vec());
    }
}

TEST(Data, WriteRefusesBadContents) {
    icc* p = new_icc();
    auto* d = static_cast<icmData*>(new_icmData(p));
    ASSERT_NE(d, nullptr);
    // A new object has no kind yet, and writing it is refused until the flag is set.
    EXPECT_EQ(d->flag, icmDataFlagUndefined);
    int rv = -1;
    written(d, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmData_write: Unknown Data Flag value");

    // Three letters fill the whole array, leaving no NUL for the ASCII check to find.
    d->flag = icmDataFlagASCII;
    d->size = 3;
    ASSERT_EQ(d->allocate(), 0);
    std::memcpy(d->data, "abc", 3);
    written(d, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmData_write: ASCII is not null terminated");

    // The same bytes are fine as binary data.
    d->flag = icmDataFlagBinary;
    EXPECT_EQ(written(d), (Bytes().sig("data").u32(0).u32(1).str("abc").vec()));

    // A count with no array behind it writes zeros.
    d->del();
    d = static_cast<icmData*>(new_icmData(p));
    // allocate() is left out on purpose: size says 2 while no array was ever requested.
    d->flag = icmDataFlagBinary;
    d->size = 2;
    EXPECT_EQ(written(d), (Bytes().sig("data").u32(0).u32(1).u8(0).u8(0).vec()));
    d->del();
    p->del();
}

TEST(Data, DumpByVerbosity) {
    // ASCII: shown as text lines, the terminator not shown.
    {
        // The explicit length 1 keeps the NUL, since "\0" alone would convert to an empty string.
        // It counts as an element, which is why the dump says 71 for 70 letters.
        OneTag t(data_tag(0, bytes_of(letters(70) + std::string("\0", 1))));
        ASSERT_NE(t.obj, nullptr) << t.error();
        std::string head = "Data:\n  ASCII data\n  No. elements = 71\n";
        EXPECT_EQ(dumped(t.obj, 0), "");
        // Verbosity 1 stops after the first line and marks the rest with dots; 2 and 3 print all
        // of it.
        EXPECT_EQ(dumped(t.obj, 1), head + "    0x0000: " + letters(64) + "\n...\n");
        // The second line starts at byte 0x40 = 64, and 64 % 26 = 12 makes its first letter 'm'.
        std::string all = head + "    0x0000: " + letters(64) + "\n    0x0040: " + letters(6, 'm') + "\n";
        EXPECT_EQ(dumped(t.obj, 2), all);
        EXPECT_EQ(dumped(t.obj, 3), all);
    }
    // Binary: 22 bytes per hexadecimal line; rows of 21 with characters at 3.
    {
        std::vector<uint8_t> payload(25);
        // 'A' is the one printable byte. The others are 1 to 24, control codes that the character
        // row shows as blanks.
        for (int i = 0; i < 25; i++) payload[i] = static_cast<uint8_t>(i == 0 ? 'A' : i);
        OneTag t(data_tag(1, payload));
        ASSERT_NE(t.obj, nullptr) << t.error();
        std::string head = "Data:\n  Binary data\n  No. elements = 25\n";
        std::string line1 = "    0x0000: 41 ";
        // Braces build a string of three characters: the high digit, the low digit and a space.
        // One comparison is enough for the high digit because i stays below 32.
        for (int i = 1; i < 22; i++) line1 += std::string{i < 16 ? '0' : '1', "0123456789abcdef"[i % 16], ' '};
        EXPECT_EQ(dumped(t.obj, 1), head + line1 + "\n...\n");
        // The second line is labelled 0x0016, which is 22, the number of bytes on the first. Bytes
        // 22 to 24 are left and print as 16 17 18.
        EXPECT_EQ(dumped(t.obj, 2), head + line1 + "\n    0x0016: 16 17 18 \n");
        std::string v3 = dumped(t.obj, 3);
        std::string row1 = "    0x0000: 41 ";
        for (int i = 1; i < 21; i++) row1 += std::string{i < 16 ? '0' : '1', "0123456789abcdef"[i % 16], ' '};
        // A character row is indented by 11 and gives each byte three columns with the character
        // in the middle. Eleven blanks followed by " A " make the literal here, and the other 20
        // bytes add 60 blanks.
        std::string chars1 = "            A " + std::string(20 * 3, ' ');
        // Rows hold 21 bytes at this level, so the second starts at 0x0015 with four bytes left.
        // Its character row is all blanks: 11 of indent and 4 * 3 = 12 of columns.
        EXPECT_EQ(v3, head + row1 + "\n" + chars1 + "\n    0x0015: 15 16 17 18 \n" + std::string(11 + 12, ' ') + "\n");
    }
    // No bytes to show: one empty line.
    {
        OneTag t(data_tag(1, {}));
        ASSERT_NE(t.obj, nullptr);
        EXPECT_EQ(dumped(t.obj, 3), "Data:\n  Binary data\n  No. elements = 0\n\n");
    }
    // Made directly, because a stored tag with an undefined flag would be refused on reading.
    icc* p = new_icc();
    icmTagObject* d = new_icmData(p);
    EXPECT_EQ(dumped(d, 2), "Data:\n  Undefined data\n  No. elements = 0\n\n");
    d->del();
    p->del();
}

// ---------------------------------------------------------------- text

TEST(Text, ReadCases) {
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;  // nullptr: reads
        unsigned int size;
    };
    // One byte short of the 8 that hold the signature and the reserved word.
    Bytes seven;
    seven.sig("text").u8(0).u8(0).u8(0);
    Bytes wrong = text_tag(std::string("a\0", 2));
    wrong.put32(0, icm_sig("desc"));
    // The whole payload is kept, including what follows the first NUL: "ab\0cd" reads as five
    // bytes and writes back as five, although its last byte is not a NUL. Empty text is accepted
    // without a terminator.
    const Case cases[] = {
        {"empty", text_tag(""), nullptr, 0},
        {"abc", text_tag(std::string("abc\0", 4)), nullptr, 4},
        {"early NUL", text_tag(std::string("ab\0cd", 5)), nullptr, 5},
        {"7 bytes", seven, "icmText_read: Tag too short to be legal", 0},
        {"no NUL", text_tag("abc"), "icmText_read: text is not null terminated", 0},
        {"wrong type", wrong, "icmText_read: Wrong tag type for icmText", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneTag t(c.tag, new_icmText);
        if (c.message != nullptr) {
            EXPECT_EQ(t.obj, nullptr);
            EXPECT_EQ(t.pr.p->errorCode, 1);
            EXPECT_STREQ(t.error(), c.message);
            continue;
        }
        ASSERT_NE(t.obj, nullptr) << t.error();
        auto* x = static_cast<icmText*>(t.obj);
        EXPECT_EQ(x->size, c.size);
        // With no characters there may be no array, and memcmp must not be given a null pointer.
        if (c.size != 0) {
            EXPECT_EQ(std::memcmp(x->data, c.tag.vec().data() + 8, c.size), 0);
        }
        EXPECT_EQ(written(t.obj), c.tag.vec());
    }
}

TEST(Text, DumpLines) {
    struct Case {
        const char* what;
        std::string text;  // without the terminator
        int verb;
        std::string lines;  // what follows the count line
    };
    // Each of these bytes prints as a backslash and three octal digits. A line of 64 columns
    // therefore holds 16 of them and 4 are left over. The second label is 0x0010 because it counts
    // bytes of text, not columns.
    std::string escapes20(20, '\001');
    std::string esc16;
    for (int i = 0; i < 16; i++) esc16 += "\\001";
    // The limit applies to printed characters without the terminator: 64 letters fit on one line,
    // the 65th starts another. At verbosity 1 that second line becomes dots. 0xe9 is 351 in octal.
    const Case cases[] = {
        {"empty at 1", "", 1, "\n"},
        {"abc", "abc", 1, "    0x0000: abc\n"},
        {"bell", "a\007b", 1, "    0x0000: a\\007b\n"},
        {"high byte", "\xe9", 2, "    0x0000: \\351\n"},
        {"64 fit one line", letters(64), 1, "    0x0000: " + letters(64) + "\n"},
        {"65 abbreviated", letters(65), 1, "    0x0000: " + letters(64) + "\n...\n"},
        {"65 in full", letters(65), 2, "    0x0000: " + letters(64) + "\n    0x0040: m\n"},
        {"escapes take 4 columns", escapes20, 2, "    0x0000: " + esc16 + "\n    0x0010: \\001\\001\\001\\001\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneTag t(text_tag(c.text + std::string("\0", 1)));
        ASSERT_NE(t.obj, nullptr) << t.error();
        // The reported count includes the terminator, so the empty string counts as 1.
        std::string head = "Text:\n  No. chars = " + std::to_string(c.text.size() + 1) + "\n";
        EXPECT_EQ(dumped(t.obj, c.verb), head + c.lines);
    }
    // A tag without even a terminator reports 0 characters and still prints one empty line.
    OneTag empty(text_tag(""));
    ASSERT_NE(empty.obj, nullptr);
    EXPECT_EQ(dumped(empty.obj, 1), "Text:\n  No. chars = 0\n\n");
    EXPECT_EQ(dumped(empty.obj, 0), "");
}

TEST(Text, WriteRefusesUnterminatedText) {
    icc* p = new_icc();
    auto* x = static_cast<icmText*>(new_icmText(p));
    ASSERT_NE(x, nullptr);
    // Text of size 0 needs no terminator and writes as the bare 8-byte head.
    EXPECT_EQ(written(x), (Bytes().sig("text").u32(0).vec()));
    x->size = 3;
    ASSERT_EQ(x->allocate(), 0);
    std::memcpy(x->data, "abc", 3);
    int rv = -1;
    written(x, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmText_write: text is not null terminated");
    // Overwrites the 'c', so the size stays 3 and the same array becomes valid text.
    x->data[2] = 0;
    EXPECT_EQ(written(x), (Bytes().sig("text").u32(0).str(std::string("ab\0", 3)).vec()));
    x->del();
    p->del();
}

// ---------------------------------------------------------------- date-time

TEST(DateTimeNumber, ReadRepairWriteAndDump) {
    {
        // Single-digit fields show the dump format: day and hour are not padded, minutes and
        // seconds take two digits.
        Bytes t = dtim_tag(2003, 3, 7, 9, 5, 0);
        OneTag o(t);
        ASSERT_NE(o.obj, nullptr) << o.error();
        auto* d = static_cast<icmDateTimeNumber*>(o.obj);
        EXPECT_EQ(d->year, 2003u);
        EXPECT_EQ(d->month, 3u);
        EXPECT_EQ(d->seconds, 0u);
        EXPECT_EQ(written(o.obj), t.vec());
        EXPECT_EQ(dumped(o.obj, 1), "DateTimeNumber:\n  Date = 7 Mar 2003, 9:05:00\n");
        EXPECT_EQ(dumped(o.obj, 0), "");
    }
    {
        // A month above 12 does not fail the read. It is brought down to 12, and the object then
        // writes the repaired value, not the stored one.
        OneTag o(dtim_tag(2020, 13, 1, 0, 0, 0));
        ASSERT_NE(o.obj, nullptr) << o.error();
        EXPECT_EQ(static_cast<icmDateTimeNumber*>(o.obj)->month, 12u);
        EXPECT_EQ(written(o.obj), dtim_tag(2020, 12, 1, 0, 0, 0).vec());
    }
    Bytes nineteen;
    // 8 + 11 = 19 bytes, one short of a full date.
    nineteen.sig("dtim").u32(0).zeros(11);
    OneTag small(nineteen);
    EXPECT_EQ(small.obj, nullptr);
    EXPECT_STREQ(small.error(), "icmDateTimeNumber_read: Tag too small to be legal");
    Bytes wrong = dtim_tag(2003, 3, 7, 9, 5, 0);
    wrong.put32(0, icm_sig("data"));
    OneTag bad(wrong, new_icmDateTimeNumber);
    EXPECT_EQ(bad.obj, nullptr);
    EXPECT_STREQ(bad.error(), "icmDateTimeNumber_read: Wrong tag type for icmDateTimeNumber");
}

TEST(DateTimeNumber, NewHoldsNowAndInvalidFailsToWrite) {
    icc* p = new_icc();
    // The clock is read on both sides of the constructor, so the bounds hold even if the year
    // changes while the test runs.
    std::time_t before = std::time(nullptr);
    auto* d = static_cast<icmDateTimeNumber*>(new_icmDateTimeNumber(p));
    std::time_t after = std::time(nullptr);
    ASSERT_NE(d, nullptr);
    // localtime returns a pointer to shared storage, so the result is copied before the second
    // call can overwrite it.
    std::tm lo = *std::localtime(&before);
    std::tm hi = *std::localtime(&after);
    EXPECT_GE(d->year, static_cast<unsigned int>(lo.tm_year + 1900));
    EXPECT_LE(d->year, static_cast<unsigned int>(hi.tm_year + 1900));
    EXPECT_TRUE(datetime_is_valid(d));

    // Written and read back, it is the same instant.
    std::vector<uint8_t> bytes = written(d);
    // The written bytes become the only tag of a new profile, so the read goes through the normal
    // path, not back into the same object.
    ProfileFromBytes pr(make_profile({{"calt", Bytes().raw(bytes)}}).vec());
    auto* back = static_cast<icmDateTimeNumber*>(pr.p->read_tag(icm_sig("calt")));
    ASSERT_NE(back, nullptr) << pr.p->errorText;
    EXPECT_EQ(back->year, d->year);
    EXPECT_EQ(back->month, d->month);
    EXPECT_EQ(back->day, d->day);
    EXPECT_EQ(back->hours, d->hours);
    EXPECT_EQ(back->minutes, d->minutes);
    EXPECT_EQ(back->seconds, d->seconds);

    // Hours end at 23. Reading repairs a month that is too large, but writing refuses the whole
    // date.
    d->hours = 24;
    int rv = -1;
    written(d, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(p->errorText, "icmDateTimeNumber_write: write_DateTimeNumber() failed");
    d->del();
    p->del();
}

// ---------------------------------------------------------------- all three

// Every prefix of a valid tag either reads or fails with its type's message;
// under the sanitizer build this also shows that no read leaves the tag.
TEST(DataTextDateTime, TruncationsFailCleanly) {
    struct Case {
        const char* what;
        Bytes tag;
        unsigned int minimum;
        std::string tooSmall;
        std::string contentError;  // a prefix that cuts the content
    };
    const Case cases[] = {
        {"ascii data", data_tag(0, bytes_of(std::string("hello\0", 6))), 12, "icmData_read: Tag too small to be legal",
         "icmData_read: ACSII is not null terminated"},
        {"binary data", data_tag(1, {1, 2, 3, 4, 5}), 12, "icmData_read: Tag too small to be legal", ""},
        {"text", text_tag(std::string("hello\0", 6)), 8, "icmText_read: Tag too short to be legal",
         "icmText_read: text is not null terminated"},
        {"dtim", dtim_tag(2001, 2, 3, 4, 5, 6), 20, "icmDateTimeNumber_read: Tag too small to be legal", ""},
    };
    for (const Case& c : cases) {
        // The profile itself refuses tags shorter than a type signature.
        for (size_t len = 4; len <= c.tag.size(); len++) {
            SCOPED_TRACE(std::string(c.what) + " length " + std::to_string(len));
            Bytes prefix;
            prefix.raw(std::vector<uint8_t>(c.tag.vec().begin(), c.tag.vec().begin() + len));
            OneTag t(prefix);
            if (len < c.minimum) {
                EXPECT_EQ(t.obj, nullptr);
                // The expected message is a std::string, so EXPECT_EQ compares the text and not
                // two pointers.
                EXPECT_EQ(t.error(), c.tooSmall);
            } else if (len < c.tag.size() && !c.contentError.empty() && len > c.minimum) {
                EXPECT_EQ(t.obj, nullptr);
                EXPECT_EQ(t.error(), c.contentError);
            } else {
                EXPECT_NE(t.obj, nullptr) << t.error();
            }
        }
    }
}

// Every allocation of a read fails in turn: status 2, a malloc message, and
// nothing left allocated once the profile is gone.
TEST(DataTextDateTime, AllocationFailuresLeakNothing) {
    const Bytes tags[] = {data_tag(0, bytes_of(std::string("abc\0", 4))), text_tag(std::string("abc\0", 4)),
                          dtim_tag(2001, 2, 3, 4, 5, 6)};
    const std::set<std::string> messages = {
        "icmData_read: malloc() failed",        "icmData_alloc: malloc() of icmData data failed",
        "icmText_read: malloc() failed",        "icmText_alloc: malloc() of icmText data failed",
        "icmDateTimeNumber_read: malloc() failed"};
    for (const Bytes& tag : tags) {
        // Has no upper bound: it ends at the first n that exceeds the number of allocations a read
        // makes.
        for (unsigned long n = 1;; n++) {
            // A new allocator for each n starts with clean counts. It is declared outside the
            // inner block so that it outlives the profile and can be queried afterwards.
            FailingAlloc fa;
            bool done = false;
            {
                ProfileFromBytes pr(make_profile({{"zzzz", tag}}).vec(), &fa);
                ASSERT_EQ(pr.status, 0);
                // Armed after the profile is open, so n counts allocations of the tag read and not
                // those of opening the profile.
                fa.fail_at(n);
                icmTagObject* o = pr.p->read_tag(icm_sig("zzzz"));
                // No failure was triggered, so the read had fewer than n allocations and must have
                // succeeded. This pass still goes on to the leak check.
                if (!fa.failed()) {
                    EXPECT_NE(o, nullptr);
                    done = true;
                } else if (o == nullptr && pr.p->errorCode == 2) {
                    // The constructor's own allocation leaves its message to
                    // the profile; the rest are the type's messages.
                    if (std::string(pr.p->errorText).find("icc_read_tag") == std::string::npos) {
                        EXPECT_TRUE(messages.count(pr.p->errorText)) << pr.p->errorText;
                    }
                } else {
                    // Reached when an allocation failed but the read returned an object or
                    // reported a status other than 2.
                    ADD_FAILURE() << "allocation " << n << " failed unnoticed: " << pr.p->errorText;
                }
            }
            // The inner block has ended and destroyed the profile. The object from read_tag is not
            // deleted by the test, so on the successful pass a count of 0 also shows that the
            // profile owns and releases it.
            EXPECT_EQ(fa.live(), 0) << "allocation " << n;
            if (done) break;
        }
    }
}

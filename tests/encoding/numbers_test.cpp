// Number encodings, signature text, channel tables and date-time values.
// Expected bytes are written out by hand so that a fault in an encoder
// cannot hide behind the matching decoder.
#include "icc/encoding/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/encoding/signatures.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs a writer on a buffer pre-filled with a marker, returning the status
// and the buffer, so that "nothing stored on failure" can be checked.
template <class F>
std::pair<int, Bytes> run_writer(F f, size_t width) {
    // The vector holds exactly width bytes with no slack, so width must cover everything f stores.
    // An expected success value should differ from 0xAA in some byte, or a writer that stored
    // nothing would go unnoticed.
    Bytes b(width, 0xAA);
    int rv = f(b.data());
    return {rv, b};
}

// Builds the expected big-endian bytes from the last one back: be(0x0100, 2) puts 0x00 in b[1] and
// then 0x01 in b[0]. Bits above the given width are dropped, and width must stay at 8 or less
// because a 64-bit value cannot be shifted by 64.
Bytes be(uint64_t raw, size_t width) {
    Bytes b(width);
    for (size_t i = 0; i < width; i++) b[width - 1 - i] = static_cast<unsigned char>(raw >> (8 * i));
    return b;
}

// ---- Fixed-point and device-value writers ----

using DoubleWriter = int (*)(double, unsigned char*);

struct DoubleWriterInfo {
    const char* name;
    DoubleWriter fn;
    // Field size in bytes. It sizes both the marked buffer and the expected bytes, so it must
    // match what fn stores.
    size_t width;
};

const DoubleWriterInfo kU8F8{"U8Fixed8", write_U8Fixed8Number, 2};
const DoubleWriterInfo kU16F16{"U16Fixed16", write_U16Fixed16Number, 4};
const DoubleWriterInfo kS15F16{"S15Fixed16", write_S15Fixed16Number, 4};
const DoubleWriterInfo kDCS8{"DCS8", write_DCS8Number, 1};
const DoubleWriterInfo kDCS16{"DCS16", write_DCS16Number, 2};

struct DoubleWriteCase {
    DoubleWriterInfo w;
    double value;
    // 0 means the value was stored, 1 means it was rejected.
    int status;
    uint64_t raw;  // expected stored value when status is 0
};

TEST(FixedPointWrite, RoundsHalfUpAndRejectsOutOfRange) {
    // The rows follow floor(value * scale + 0.5) with the range check made on the rounded result.
    // For example 255.998 * 256 is 65535.488, which rounds to 65535 and fits, while -0.002 * 256
    // is -0.512, which rounds to -1 and is rejected. The scale is 256 or 65536 for the fixed-point
    // forms and 255 or 65535 for the DCS forms, so DCS8 0.5 gives 127.5 and is stored as 128.
    const DoubleWriteCase cases[] = {
        {kU8F8, 1.0, 0, 0x0100},
        {kU8F8, 255.998, 0, 0xFFFF},
        {kU8F8, 255.998046875, 1, 0},  // rounds to 65536
        {kU8F8, 0.5 / 256, 0, 1},      // exactly one half rounds up
        {kU8F8, -0.001, 0, 0},         // a little below zero still encodes
        {kU8F8, -0.002, 1, 0},
        {kU16F16, 65535.99999, 0, 0xFFFFFFFF},
        {kU16F16, 65536.0, 1, 0},
        {kU16F16, 32768.0, 0, 0x80000000},  // upper half of the unsigned range
        {kU16F16, 40000.5, 0, 0x9C408000},
        {kU16F16, -0.5 / 65536, 0, 0},
        {kU16F16, -0.6 / 65536, 1, 0},
        {kS15F16, 1.0, 0, 0x00010000},
        {kS15F16, -1.0, 0, 0xFFFF0000},
        {kS15F16, -0.5 / 65536, 0, 0},
        {kS15F16, -1.5 / 65536, 0, 0xFFFFFFFF},  // floor, not truncation toward zero
        {kS15F16, -2.5 / 65536, 0, 0xFFFFFFFE},
        {kS15F16, 32767.99999, 0, 0x7FFFFFFF},
        {kS15F16, 2147483647.5 / 65536, 1, 0},  // rounds to 2^31
        {kS15F16, -32768.0, 0, 0x80000000},
        {kS15F16, -32768.00001, 1, 0},
        {kDCS8, 1.0, 0, 0xFF},
        {kDCS8, 0.5, 0, 0x80},
        {kDCS8, -0.5 / 255, 0, 0},
        {kDCS8, -0.50001 / 255, 1, 0},
        {kDCS8, 1.0 + 0.5 / 255, 1, 0},
        {kDCS16, 1.0, 0, 0xFFFF},
        {kDCS16, 0.5, 0, 0x8000},
        {kDCS16, -0.6 / 65535, 1, 0},
        {kDCS16, 1.0 + 0.5 / 65535, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.w.name) + " " + std::to_string(c.value));
        auto [rv, b] = run_writer([&](unsigned char* p) { return c.w.fn(c.value, p); }, c.w.width);
        EXPECT_EQ(rv, c.status);
        // The raw column is read for successful rows alone, so the 0 in a failing row is filler
        // and not an expected encoding.
        if (c.status == 0)
            EXPECT_EQ(b, be(c.raw, c.w.width));
        else
            EXPECT_EQ(b, Bytes(c.w.width, 0xAA)) << "a failing writer stored something";
    }
}

// NaN compares false with everything, so a range check that merely rejects values below the
// minimum or above the maximum would let it through to the integer conversion. Both signs are
// tried because -kNaN differs from kNaN in its sign bit.
TEST(FixedPointWrite, NaNAndInfinityFailInEveryWriter) {
    for (const auto& w : {kU8F8, kU16F16, kS15F16, kDCS8, kDCS16}) {
        for (double v : {kNaN, -kNaN, kInf, -kInf}) {
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(v));
            auto [rv, b] = run_writer([&](unsigned char* p) { return w.fn(v, p); }, w.width);
            EXPECT_EQ(rv, 1);
            EXPECT_EQ(b, Bytes(w.width, 0xAA));
        }
    }
}

// ---- Integer writers ----

struct IntWriteCase {
    const char* name;
    // One signature for signed and unsigned writers lets them share a table. long long holds the
    // full range of both, including 0xDEADBEEF and INT_MIN.
    int (*fn)(long long, unsigned char*);
    size_t width;
    long long value;
    int status;
    uint64_t raw;
};

// These adapters narrow the table value to the writer's own parameter type before the call. A row
// of -1 therefore reaches an unsigned writer as 0xFFFFFFFF and is rejected for being too large.
// Row values must fit in 32 bits, or the cast would quietly test a different number.
int w_u8(long long v, unsigned char* p) { return write_UInt8Number(static_cast<unsigned int>(v), p); }
int w_u16(long long v, unsigned char* p) { return write_UInt16Number(static_cast<unsigned int>(v), p); }
int w_u32(long long v, unsigned char* p) { return write_UInt32Number(static_cast<unsigned int>(v), p); }
int w_s8(long long v, unsigned char* p) { return write_SInt8Number(static_cast<int>(v), p); }
int w_s16(long long v, unsigned char* p) { return write_SInt16Number(static_cast<int>(v), p); }
int w_s32(long long v, unsigned char* p) { return write_SInt32Number(static_cast<int>(v), p); }

TEST(IntegerWrite, RangeRulesAndTwosComplement) {
    // Each narrow type is tried at its limits and one step beyond. The 32-bit types have no
    // failing rows, since whatever their 32-bit argument holds fits the field.
    const IntWriteCase cases[] = {
        {"UInt8", w_u8, 1, 255, 0, 0xFF},
        {"UInt8", w_u8, 1, 256, 1, 0},
        {"UInt8", w_u8, 1, -1, 1, 0},  // tested as unsigned: 0xFFFFFFFF
        {"UInt16", w_u16, 2, 65535, 0, 0xFFFF},
        {"UInt16", w_u16, 2, 65536, 1, 0},
        {"UInt32", w_u32, 4, 0xDEADBEEF, 0, 0xDEADBEEF},
        {"SInt8", w_s8, 1, -128, 0, 0x80},
        {"SInt8", w_s8, 1, 127, 0, 0x7F},
        {"SInt8", w_s8, 1, -1, 0, 0xFF},
        {"SInt8", w_s8, 1, 128, 1, 0},
        {"SInt8", w_s8, 1, -129, 1, 0},
        {"SInt16", w_s16, 2, -32768, 0, 0x8000},
        {"SInt16", w_s16, 2, 32767, 0, 0x7FFF},
        {"SInt16", w_s16, 2, -2, 0, 0xFFFE},
        {"SInt16", w_s16, 2, 32768, 1, 0},
        {"SInt16", w_s16, 2, -32769, 1, 0},
        {"SInt32", w_s32, 4, INT_MIN, 0, 0x80000000},
        {"SInt32", w_s32, 4, -1, 0, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        auto [rv, b] = run_writer([&](unsigned char* p) { return c.fn(c.value, p); }, c.width);
        EXPECT_EQ(rv, c.status);
        // Both outcomes are compared over the whole field, so a rejected value must leave all of
        // its bytes at the marker.
        EXPECT_EQ(b, c.status == 0 ? be(c.raw, c.width) : Bytes(c.width, 0xAA));
    }
}

// ---- Readers ----

TEST(IntegerRead, SignExtensionAndUnsignedForms) {
    // One byte pattern is read both ways: {0xFF, 0xFE} is 65534 unsigned and, with the top bit
    // taken as the sign, 65534 - 65536 = -2.
    struct Case {
        Bytes bytes;
        long long asUnsigned;
        long long asSigned;
    };
    const Case cases[] = {
        {{0x7F}, 127, 127},
        {{0x80}, 128, -128},
        {{0xFF}, 255, -1},
        {{0xFF, 0xFE}, 65534, -2},
        {{0x80, 0x00}, 32768, -32768},
        {{0x7F, 0xFF}, 32767, 32767},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL, -1},
        {{0x80, 0x00, 0x00, 0x00}, 2147483648LL, INT_MIN},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678, 0x12345678},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const unsigned char* p = c.bytes.data();
        // The number of bytes in the row selects the pair of readers.
        switch (c.bytes.size()) {
        case 1:
            EXPECT_EQ(read_UInt8Number(p), c.asUnsigned);
            EXPECT_EQ(read_SInt8Number(p), c.asSigned);
            break;
        case 2:
            EXPECT_EQ(read_UInt16Number(p), c.asUnsigned);
            EXPECT_EQ(read_SInt16Number(p), c.asSigned);
            break;
        // This branch reads four bytes, so a new row must be 1, 2 or 4 bytes long; a three-byte
        // row would be read past its end.
        default:
            // The comparison is made in long long, which keeps 4294967295 distinct from -1.
            EXPECT_EQ(read_UInt32Number(p), c.asUnsigned);
            EXPECT_EQ(read_SInt32Number(p), c.asSigned);
        }
    }
}

TEST(FixedPointRead, DividesRawValue) {
    // The four-byte arrays also serve the narrower readers, which take just the leading bytes:
    // half is 0x80000000 to a 32-bit reader and 0x8000 to a 16-bit one.
    const unsigned char ffff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const unsigned char neg1[4] = {0xFF, 0xFF, 0x00, 0x00};
    const unsigned char half[4] = {0x80, 0x00, 0x00, 0x00};
    EXPECT_DOUBLE_EQ(read_U8Fixed8Number(ffff), 65535.0 / 256);
    EXPECT_DOUBLE_EQ(read_U16Fixed16Number(ffff), 4294967295.0 / 65536);
    EXPECT_DOUBLE_EQ(read_U16Fixed16Number(half), 32768.0);
    EXPECT_DOUBLE_EQ(read_S15Fixed16Number(neg1), -1.0);
    // The same bytes that read as 32768.0 in the unsigned format are the most negative value here,
    // because the top bit carries the sign.
    EXPECT_DOUBLE_EQ(read_S15Fixed16Number(half), -32768.0);
    EXPECT_DOUBLE_EQ(read_DCS8Number(ffff), 1.0);
    EXPECT_DOUBLE_EQ(read_DCS16Number(ffff), 1.0);
    // The divisor is 65535 and not 65536, so that 0xFFFF reads as exactly 1.0. As a result 0x8000
    // reads as about 0.5000076, not as 0.5.
    EXPECT_DOUBLE_EQ(read_DCS16Number(half), 32768.0 / 65535);
}

TEST(Int64, HighHalfFirstOnDisk) {
    // The pair is initialised low half first, the reverse of its order in the bytes: l is
    // 0x89ABCDEF and h is 0x01234567. The two halves differ in every byte, so a swapped half or a
    // reversed byte order shows up.
    icmUInt64Pair u{0x89ABCDEF, 0x01234567};
    auto [rv, b] = run_writer([&](unsigned char* p) { return write_UInt64Number(&u, p); }, 8);
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(b, (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    icmUInt64Pair ur{};
    read_UInt64Number(&ur, b.data());
    EXPECT_EQ(ur.l, 0x89ABCDEFu);
    EXPECT_EQ(ur.h, 0x01234567u);

    // The sign lives in the high half alone, while the low half stays unsigned. This pair stands
    // for -2 * 2^32 + 0xFFFFFFF0, which is -4294967312.
    icmSInt64Pair s{0xFFFFFFF0, -2};
    auto [rv2, b2] = run_writer([&](unsigned char* p) { return write_SInt64Number(&s, p); }, 8);
    EXPECT_EQ(rv2, 0);
    EXPECT_EQ(b2, (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xF0}));
    icmSInt64Pair sr{};
    read_SInt64Number(&sr, b2.data());
    EXPECT_EQ(sr.h, -2);
    EXPECT_EQ(sr.l, 0xFFFFFFF0u);
}

// ---- XYZ ----

TEST(XYZNumber, ThreeS15Fixed16Fields) {
    const double d50[3] = {0.9642, 1.0, 0.8249};
    auto [rv, b] = run_writer([&](unsigned char* p) { return write_XYZNumber(d50, p); }, 12);
    EXPECT_EQ(rv, 0);
    // round(0.9642 * 65536) = 63190, round(0.8249 * 65536) = 54061
    EXPECT_EQ(b, (Bytes{0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D}));
    double back[3];
    EXPECT_EQ(read_XYZNumber(back, b.data()), 0);
    // Rounding to the nearest step of 1/65536 can move a value by at most half a step, which is
    // the tolerance used here.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(back[i], d50[i], 0.5 / 65536);
}

TEST(XYZNumber, StopsAtFirstFailingComponent) {
    // The components are written in order and nothing is undone on failure. The leading 1.0 is
    // already stored as 00 01 00 00 when the NaN is met, and the valid third value is never
    // written. After a status of 1 a caller cannot assume an untouched buffer.
    const double bad[3] = {1.0, kNaN, 1.0};
    auto [rv, b] = run_writer([&](unsigned char* p) { return write_XYZNumber(bad, p); }, 12);
    EXPECT_EQ(rv, 1);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 4, b.end()), Bytes(8, 0xAA));
}

// ---- Date-time ----

Bytes datetime_bytes(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f) {
    Bytes out;
    // Six 16-bit fields, high byte first, in the order the callers pass them: year, month, day,
    // hours, minutes, seconds. Values above 65535 lose their upper bits.
    for (unsigned v : {a, b, c, d, e, f}) {
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

bool same(const icmDateTime& a, const icmDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hours == b.hours &&
           a.minutes == b.minutes && a.seconds == b.seconds;
}

std::string show(const icmDateTime& d) {
    // Six 32-bit values of up to ten digits and five separators need 65 characters and a
    // terminator, so even wild field values fit.
    char buf[100];
    std::snprintf(buf, sizeof buf, "%u-%u-%u %u:%u:%u", d.year, d.month, d.day, d.hours, d.minutes, d.seconds);
    return buf;
}

TEST(DateTimeRead, RepairsMalformedValues) {
    struct Case {
        const char* what;
        Bytes stored;
        icmDateTime expected;
    };
    // A stored value that is not valid is first tried with the two fields of each pair exchanged,
    // and that form is taken if it is valid as a whole. Otherwise each field is repaired
    // separately. A year below 100 gains 1900, so 3 becomes 1903; other years are clamped to 1900
    // through 3000, so 150 becomes 1900. The remaining fields move to their nearest limit, with
    // month and day starting at 1.
    const Case cases[] = {
        {"valid", datetime_bytes(2003, 3, 7, 9, 5, 0), {2003, 3, 7, 9, 5, 0}},
        {"pairs swapped", datetime_bytes(3, 2003, 9, 7, 0, 5), {2003, 3, 7, 9, 5, 0}},
        {"year 3", datetime_bytes(3, 3, 7, 9, 5, 0), {1903, 3, 7, 9, 5, 0}},
        {"year 99", datetime_bytes(99, 3, 7, 9, 5, 0), {1999, 3, 7, 9, 5, 0}},
        {"year 0", datetime_bytes(0, 3, 7, 9, 5, 0), {1900, 3, 7, 9, 5, 0}},
        {"year 150", datetime_bytes(150, 3, 7, 9, 5, 0), {1900, 3, 7, 9, 5, 0}},
        {"year 1899", datetime_bytes(1899, 3, 7, 9, 5, 0), {1900, 3, 7, 9, 5, 0}},
        {"year 3001", datetime_bytes(3001, 3, 7, 9, 5, 0), {3000, 3, 7, 9, 5, 0}},
        {"month 13", datetime_bytes(2003, 13, 7, 9, 5, 0), {2003, 12, 7, 9, 5, 0}},
        {"month 0", datetime_bytes(2003, 0, 7, 9, 5, 0), {2003, 1, 7, 9, 5, 0}},
        {"day 0", datetime_bytes(2003, 3, 0, 9, 5, 0), {2003, 3, 1, 9, 5, 0}},
        {"day 32", datetime_bytes(2003, 3, 32, 9, 5, 0), {2003, 3, 31, 9, 5, 0}},
        {"hours 24", datetime_bytes(2003, 3, 7, 24, 5, 0), {2003, 3, 7, 23, 5, 0}},
        {"minutes 60", datetime_bytes(2003, 3, 7, 9, 60, 0), {2003, 3, 7, 9, 59, 0}},
        {"seconds 65535", datetime_bytes(2003, 3, 7, 9, 5, 65535), {2003, 3, 7, 9, 5, 59}},
        {"all zero", datetime_bytes(0, 0, 0, 0, 0, 0), {1900, 1, 1, 0, 0, 0}},
        // Swapped and also broken: the clamp works on the values as stored.
        {"swapped, bad minute", datetime_bytes(3, 2003, 9, 7, 0, 60), {1903, 12, 9, 7, 0, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Year 1 occurs in no expected row, so a reader that stores nothing fails the comparison.
        icmDateTime d{1, 1, 1, 1, 1, 1};
        // The status is 0 even for repaired input, so a caller does not learn from it that the
        // stored bytes were malformed.
        EXPECT_EQ(read_DateTimeNumber(&d, c.stored.data()), 0);
        EXPECT_TRUE(same(d, c.expected)) << show(d) << " != " << show(c.expected);
        // Whatever the bytes were, the repaired result must pass the same validity check that the
        // writer relies on, so a value that was read can be written again.
        EXPECT_TRUE(datetime_is_valid(&d));
    }
}

TEST(DateTimeWrite, RejectsInvalidWithoutCalendarCheck) {
    struct Case {
        icmDateTime d;
        int status;
    };
    // Unlike reading, writing repairs nothing. The limits 1900 and 3000 are themselves accepted,
    // and one step beyond either is refused.
    const Case cases[] = {
        {{2003, 2, 31, 9, 5, 0}, 0},  // no month-length check
        {{1900, 1, 1, 0, 0, 0}, 0},
        {{3000, 12, 31, 23, 59, 59}, 0},
        {{2003, 3, 7, 9, 60, 0}, 1},
        {{1899, 3, 7, 9, 5, 0}, 1},
        {{3001, 3, 7, 9, 5, 0}, 1},
        {{2003, 0, 7, 9, 5, 0}, 1},
        {{2003, 3, 0, 9, 5, 0}, 1},
        {{2003, 3, 7, 24, 5, 0}, 1},
        {{2003, 3, 7, 9, 5, 60}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.d));
        // The validity check and the writer must agree on each row, so a change to the rules of
        // one has to reach the other.
        EXPECT_EQ(datetime_is_valid(&c.d), c.status == 0);
        // A rejected date leaves all twelve bytes as they were, even when the bad field is the
        // last one. The value is therefore checked as a whole before the first byte is stored, in
        // contrast to the XYZ writer.
        auto [rv, b] = run_writer([&](unsigned char* p) { return write_DateTimeNumber(&c.d, p); }, 12);
        EXPECT_EQ(rv, c.status);
        if (c.status == 0)
            EXPECT_EQ(b, datetime_bytes(c.d.year, c.d.month, c.d.day, c.d.hours, c.d.minutes, c.d.seconds));
        else
            EXPECT_EQ(b, Bytes(12, 0xAA));
    }
}

TEST(DateTimeText, FormatsAndNamesBadMonths) {
    // The single-digit day, hour and minute show the padding: day and hour are printed bare,
    // minutes and seconds with two digits.
    icmDateTime d{2003, 3, 7, 9, 5, 0};
    EXPECT_STREQ(datetime_to_text(&d), "7 Mar 2003, 9:05:00");
    d = {1999, 12, 31, 23, 59, 59};
    EXPECT_STREQ(datetime_to_text(&d), "31 Dec 1999, 23:59:59");
    // Months 0 and 13 lie just outside the two ends of the month names. Both must give the
    // placeholder word instead of reaching beyond the names.
    d = {2003, 0, 7, 9, 5, 0};
    EXPECT_STREQ(datetime_to_text(&d), "7 Bad 2003, 9:05:00");
    d.month = 13;
    EXPECT_STREQ(datetime_to_text(&d), "7 Bad 2003, 9:05:00");
    // As a signed int this month would be -1, so it catches a bounds check that tests the upper
    // limit alone after a signed conversion.
    d.month = 0xFFFFFFFF;
    EXPECT_NE(std::strstr(datetime_to_text(&d), "Bad"), nullptr);
}

TEST(DateTimeNow, FillsFromLocalClock) {
    icmDateTime d{};
    std::time_t before = std::time(nullptr);
    datetime_set_now(&d);
    // localtime returns a pointer to shared storage, so the result is copied at once. Minutes and
    // seconds may advance between the two clock reads, which is why just the year and month are
    // compared below, after adding 1900 to tm_year and 1 to the zero-based tm_mon.
    std::tm tm = *std::localtime(&before);
    EXPECT_TRUE(datetime_is_valid(&d)) << show(d);
    EXPECT_EQ(d.year, static_cast<unsigned>(tm.tm_year + 1900));
    EXPECT_EQ(d.month, static_cast<unsigned>(tm.tm_mon + 1));
}

// ---- Signature text ----

TEST(SigToText, QuotedWhenPrintableElseHex) {
    struct Case {
        unsigned int sig;
        const char* text;
    };
    // A single unprintable byte turns the whole signature into hex; there is no mixed form. A
    // space counts as printable, as in 'XYZ '. The hex has no leading zeros, so 0x0A657363 comes
    // out with seven digits.
    const Case cases[] = {
        {icm_sig("desc"), "'desc'"},
        {icm_sig("XYZ "), "'XYZ '"},
        {0, "0x0"},
        {0x64657300, "0x64657300"},
        {0x0A657363, "0xa657363"},  // control character first
        {0x64E56D63, "0x64e56d63"},  // byte above 127
        {0xFFFFFFFF, "0xffffffff"},
    };
    for (const auto& c : cases) EXPECT_STREQ(sig_to_text(c.sig), c.text);
}

TEST(SigToText, FiveBuffersInRotation) {
    const char* t[6];
    const unsigned int sigs[5] = {icm_sig("aaaa"), icm_sig("bbbb"), icm_sig("cccc"), icm_sig("dddd"),
                                  icm_sig("eeee")};
    // Each call hands out the next buffer, so a returned text lasts until the fifth call after it.
    // The checks compare addresses with one another and do not depend on where the rotation stood
    // when the test began.
    for (int i = 0; i < 5; i++) t[i] = sig_to_text(sigs[i]);
    std::set<const char*> distinct(t, t + 5);
    EXPECT_EQ(distinct.size(), 5u);
    // All five texts are still intact.
    EXPECT_STREQ(t[0], "'aaaa'");
    EXPECT_STREQ(t[1], "'bbbb'");
    EXPECT_STREQ(t[2], "'cccc'");
    EXPECT_STREQ(t[3], "'dddd'");
    EXPECT_STREQ(t[4], "'eeee'");
    t[5] = sig_to_text(icm_sig("ffff"));
    // The sixth call comes back to the first buffer, so the text behind t[0] changes under its
    // holder while t[1] is still intact.
    EXPECT_EQ(t[5], t[0]);
    EXPECT_STREQ(t[0], "'ffff'");
    EXPECT_STREQ(t[1], "'bbbb'");
}

TEST(TextToSig, BigEndianWithoutSignExtension) {
    EXPECT_EQ(text_to_sig("desc"), 0x64657363u);
    // The literal is split because a hex escape takes in all hex digits that follow it, and a, b
    // and c are hex digits. Where char is signed, 0xE5 would widen to 0xFFFFFFE5 unless it is
    // first treated as unsigned.
    EXPECT_EQ(text_to_sig("\xE5" "abc"), 0xE5616263u);
    // Here the high byte comes third: if it were sign-extended, its upper bits would overwrite the
    // 0x61 and 0x62 placed before it.
    EXPECT_EQ(text_to_sig("ab\xFF" "c"), 0x6162FF63u);
}

// ---- Channel tables ----

TEST(ColorspaceChannels, CountsPerSignature) {
    struct Case {
        const char* sig;
        unsigned int n;
    };
    // In the CLR names the first character is a hexadecimal count, so ACLR has 10 channels and
    // FCLR 15, while GCLR lies past the end. MCH names are known from 5 to 8. Matching is exact,
    // so "rgb " in lower case is not RGB, and an unknown signature gives 0.
    const Case cases[] = {
        {"GRAY", 1}, {"L   ", 1}, {"L  8", 1}, {"L  2", 1}, {"L  4", 1}, {"Y   ", 1}, {"2CLR", 2},
        {"XYZ ", 3}, {"Lab ", 3}, {"Luv ", 3}, {"YCbr", 3}, {"Yxy ", 3}, {"RGB ", 3}, {"HSV ", 3},
        {"HLS ", 3}, {"CMY ", 3}, {"3CLR", 3}, {"PCS ", 3}, {"Lab8", 3}, {"Lab2", 3}, {"Lab4", 3},
        {"CMYK", 4}, {"4CLR", 4}, {"5CLR", 5}, {"MCH5", 5}, {"6CLR", 6}, {"MCH6", 6}, {"7CLR", 7},
        {"MCH7", 7}, {"8CLR", 8}, {"MCH8", 8}, {"9CLR", 9}, {"ACLR", 10}, {"BCLR", 11}, {"CCLR", 12},
        {"DCLR", 13}, {"ECLR", 14}, {"FCLR", 15}, {"GCLR", 0}, {"MCH9", 0}, {"rgb ", 0}, {"    ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(colorspace_channels(text_to_sig(c.sig)), c.n) << c.sig;
    EXPECT_EQ(colorspace_channels(0), 0u);
    EXPECT_EQ(colorspace_channels(0xFFFFFFFF), 0u);
}

TEST(ColorspaceChannelNames, NamesAndKinds) {
    struct Case {
        const char* sig;
        // 1 is returned for the RGB, CMY and CMYK colorants, 2 for the CIE, YCbr, HSV and HLS
        // style spaces, and 0 when no names are given. 0 does not mean that the channel count is
        // unknown: GRAY has one channel and 6CLR has six.
        int kind;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"XYZ ", 2, {"CIE X", "CIE Y", "CIE Z"}},
        {"Lab ", 2, {"CIE L*", "CIE a*", "CIE b*"}},
        {"Luv ", 2, {"CIE L*", "CIE u*", "CIE v*"}},
        {"YCbr", 2, {"ITU Y", "ITU Cb", "ITU Cr"}},
        {"Yxy ", 2, {"CIE Y", "CIE x", "CIE y"}},
        {"HSV ", 2, {"RGB Hue", "RGB Saturation", "RGB Value"}},
        {"HLS ", 2, {"RGB Hue", "RGB Lightness", "RGB Saturation"}},
        {"L   ", 2, {"CIE L*"}},
        {"Y   ", 2, {"CIE Y"}},
        {"RGB ", 1, {"Red", "Green", "Blue"}},
        {"CMY ", 1, {"Cyan", "Magenta", "Yellow"}},
        {"CMYK", 1, {"Cyan", "Magenta", "Yellow", "Black"}},
        {"GRAY", 0, {}},
        {"Lab2", 0, {}},
        {"6CLR", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        const char* marker = "untouched";
        // Four slots are enough for CMYK, the longest named list here. A space with more names
        // would need a larger array, since the function is given no size.
        const char* names[4] = {marker, marker, marker, marker};
        EXPECT_EQ(colorspace_channel_names(text_to_sig(c.sig), names), c.kind);
        for (size_t i = 0; i < 4; i++) {
            // Entries past the last name are compared by address, so the function must leave them
            // alone and not set them to null or to an empty text.
            if (i < c.names.size())
                EXPECT_STREQ(names[i], c.names[i].c_str());
            else
                EXPECT_EQ(names[i], marker);
        }
    }
}

// ---- Strings ----

TEST(UnterminatedString, EightAndSixteenBit) {
    const unsigned char abc0[] = {'a', 'b', 'c', 0};
    // The result is 1 when no zero unit lies within the given length, and an empty range contains
    // none. The length counts the terminator, so "abc" needs 4 to be seen as ended.
    EXPECT_EQ(is_unterminated_string(abc0, 0), 1);
    EXPECT_EQ(is_unterminated_string(abc0, 3), 1);
    EXPECT_EQ(is_unterminated_string(abc0, 4), 0);
    EXPECT_EQ(is_unterminated_string(abc0 + 3, 1), 0);

    // Units 0x0041, 0x4100, then 0x0000: a half-zero unit does not terminate.
    const unsigned char u16[] = {0x00, 0x41, 0x41, 0x00, 0x00, 0x00};
    // The length counts 16-bit units, not bytes: 2 covers the first four bytes and 3 brings in the
    // zero pair at the end.
    EXPECT_EQ(is_unterminated_string16(u16, 0), 1);
    EXPECT_EQ(is_unterminated_string16(u16, 2), 1);
    EXPECT_EQ(is_unterminated_string16(u16, 3), 0);
    // A zero byte pair straddling two units is not a zero unit.
    const unsigned char straddle[] = {0x41, 0x00, 0x00, 0x41};
    EXPECT_EQ(is_unterminated_string16(straddle, 2), 1);
}

TEST(XYZText, FormatAndBound) {
    const double d50[3] = {0.9642, 1.0, 0.8249};
    EXPECT_STREQ(xyz_to_text(d50), "0.964200, 1.000000, 0.824900");
    // Printed with six decimals, 1e300 alone takes 301 digits before the point, so an unbounded
    // print would run far past the buffer. The cut leaves 39 characters and the terminator, all
    // from the first number.
    const double huge[3] = {1e300, -1e300, 1e300};
    const char* t = xyz_to_text(huge);
    EXPECT_EQ(std::strlen(t), 39u);  // truncated to the 40-byte buffer
    EXPECT_EQ(std::strncmp(t, "1000000000", 10), 0);
}

// ---- PCS numbers ----

class PCSNumber : public ::testing::Test {
protected:
    void SetUp() override {
        p = new_icc();
        // A fatal failure in SetUp makes the framework skip the test body but still run TearDown,
        // which is why TearDown checks p for null before releasing it.
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        if (p != nullptr) p->del();
    }
    // Sets the two profile properties that decide what a generic encoding means: 'PCS ' follows
    // the header field, and plain 'Lab ' follows the version flag. The profile keeps them from row
    // to row, so each row sets both again.
    void configure(const char* headerPcs, bool v4) {
        p->header->pcs = text_to_sig(headerPcs);
        p->isV4 = v4;
    }
    icc* p = nullptr;
};

TEST_F(PCSNumber, ReadDecodesEachEncoding) {
    struct Case {
        const char* what;
        const char* enc;
        const char* headerPcs;
        bool v4;
        Bytes bytes;
        double expected[3];
        double tol;
    };
    // In the v2 form of Lab 0xFF00 stands for L 100, and a and b are raw * 255 / 65280 - 128, so
    // 0x8000 is 0. In the v4 form the full 0xFFFF stands for 100 and 0x8080 is 0, since 32896 *
    // 255 / 65535 is 128. Lab2 and Lab4 fix the form whatever the profile version. XYZ divides by
    // 32768, which puts its maximum just below 2.
    const Case cases[] = {
        {"Lab v2", "Lab ", "XYZ ", false, {0xFF, 0x00, 0x80, 0x00, 0x80, 0x00}, {100.0, 0.0, 0.0}, 1e-12},
        {"Lab v2 max", "Lab ", "XYZ ", false, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
         {65535 * 100.0 / 65280, 65535 * 255.0 / 65280 - 128, -128.0}, 1e-9},
        {"Lab v4", "Lab ", "XYZ ", true, {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}, {100.0, 0.0, 0.0}, 1e-9},
        {"Lab v4 min", "Lab ", "XYZ ", true, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}, {0.0, -128.0, 127.0}, 1e-9},
        {"Lab2 in v4 profile", "Lab2", "XYZ ", true, {0xFF, 0x00, 0x80, 0x00, 0x80, 0x00}, {100.0, 0.0, 0.0}, 1e-12},
        {"Lab4 in v2 profile", "Lab4", "XYZ ", false, {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}, {100.0, 0.0, 0.0}, 1e-9},
        {"PCS is Lab, v2", "PCS ", "Lab ", false, {0xFF, 0x00, 0x80, 0x00, 0x80, 0x00}, {100.0, 0.0, 0.0}, 1e-12},
        {"PCS is Lab, v4", "PCS ", "Lab ", true, {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}, {100.0, 0.0, 0.0}, 1e-9},
        {"PCS is XYZ", "PCS ", "XYZ ", false, {0x80, 0x00, 0x80, 0x00, 0xFF, 0xFF}, {1.0, 1.0, 65535.0 / 32768}, 1e-12},
        {"XYZ", "XYZ ", "Lab ", false, {0x7B, 0x6B, 0x80, 0x00, 0x69, 0x97},
         {0x7B6B / 32768.0, 1.0, 0x6997 / 32768.0}, 1e-12},
        {"Lab8", "Lab8", "XYZ ", false, {0xFF, 0x80, 0x00}, {100.0, 0.0, -128.0}, 1e-9},
        {"unknown keeps fractions", "RGB ", "XYZ ", false, {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00},
         {1.0, 32768.0 / 65535, 0.0}, 1e-12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.headerPcs, c.v4);
        // -999 lies outside the range of all the encodings, so a component that is not stored
        // fails its comparison.
        double v[3] = {-999, -999, -999};
        read_PCSNumber(p, text_to_sig(c.enc), v, c.bytes.data());
        for (int i = 0; i < 3; i++) EXPECT_NEAR(v[i], c.expected[i], c.tol) << i;
    }
}

TEST_F(PCSNumber, WriteEncodesEachEncoding) {
    struct Case {
        const char* what;
        const char* enc;
        const char* headerPcs;
        bool v4;
        double value[3];
        Bytes bytes;
    };
    // The XYZ row uses a v4 profile and still gets the plain 1/32768 scale, as the version matters
    // to Lab alone. Lab8 stores one byte per component, so its buffer is three bytes long.
    const Case cases[] = {
        {"Lab v2", "Lab ", "XYZ ", false, {100.0, 0.0, 0.0}, {0xFF, 0x00, 0x80, 0x00, 0x80, 0x00}},
        {"Lab v4", "Lab ", "XYZ ", true, {100.0, 0.0, 0.0}, {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}},
        {"Lab v4 extremes", "Lab ", "XYZ ", true, {0.0, -128.0, 127.0}, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
        {"PCS is Lab, v2", "PCS ", "Lab ", false, {100.0, 0.0, 0.0}, {0xFF, 0x00, 0x80, 0x00, 0x80, 0x00}},
        {"PCS is XYZ", "PCS ", "XYZ ", true, {1.0, 0.0, 65535.0 / 32768}, {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
        {"Lab8", "Lab8", "XYZ ", false, {100.0, 0.0, -128.0}, {0xFF, 0x80, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.headerPcs, c.v4);
        auto [rv, b] = run_writer(
            [&](unsigned char* q) { return write_PCSNumber(p, text_to_sig(c.enc), c.value, q); }, c.bytes.size());
        EXPECT_EQ(rv, 0);
        EXPECT_EQ(b, c.bytes);
    }
}

TEST_F(PCSNumber, WriteFailures) {
    struct Case {
        const char* what;
        const char* enc;
        const char* headerPcs;
        double value[3];
        // This counts whole components: with a bad a value, L has already been stored in two
        // bytes.
        size_t written;  // bytes stored before the failing component
    };
    // An unknown encoding is an error here, although reading one yields plain fractions. The range
    // rows fail after scaling: X of 2.0 becomes 65536, one above the 16-bit limit, and a Lab8 L of
    // 100.5 becomes 256.275, which rounds to 256 and does not fit a byte.
    const Case cases[] = {
        {"unknown encoding", "RGB ", "XYZ ", {0.5, 0.5, 0.5}, 0},
        {"PCS unset in header", "PCS ", "\xFF\xFF\xFF\xFF", {0.5, 0.5, 0.5}, 0},
        {"a out of range", "Lab ", "XYZ ", {50.0, 200.0, 0.0}, 2},
        {"b NaN", "Lab ", "XYZ ", {50.0, 0.0, kNaN}, 4},
        {"L negative", "Lab2", "XYZ ", {-1.0, 0.0, 0.0}, 0},
        {"X above range", "XYZ ", "XYZ ", {2.0, 1.0, 1.0}, 0},
        {"Lab8 L above 100", "Lab8", "XYZ ", {100.5, 0.0, 0.0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.headerPcs, false);
        auto [rv, b] = run_writer([&](unsigned char* q) { return write_PCSNumber(p, text_to_sig(c.enc), c.value, q); }, 6);
        EXPECT_EQ(rv, 1);
        for (size_t i = c.written; i < 6; i++) EXPECT_EQ(b[i], 0xAA) << "byte " << i;
        // Written bytes are recognised by differing from the marker, so the good components of a
        // row must not encode to 0xAA. L of 50 gives 7F 80 and a of 0 gives 80 00.
        for (size_t i = 0; i < c.written; i++) EXPECT_NE(b[i], 0xAA) << "byte " << i;
    }
}

// ---- Generic entries ----

TEST_F(PCSNumber, NumberByTypeDispatchesToEachEncoding) {
    configure("Lab ", true);
    // The leading FF FE reads differently as 8-bit, 16-bit, signed and unsigned data, so a code
    // sent to the wrong reader gives a visibly wrong value. The 80 80 pairs are zero for a and b
    // in the v4 form of Lab.
    const unsigned char src[8] = {0xFF, 0xFE, 0x80, 0x80, 0x80, 0x80, 0x01, 0x02};
    // The reader stores through an untyped pointer, and the number type decides what it stores.
    // The union is large enough and suitably aligned for each of these results, up to three
    // doubles.
    union Dst {
        unsigned int u;
        int s;
        icmUInt64Pair u64;
        icmSInt64Pair s64;
        double d[3];
    };
    auto rd = [&](int code) {
        Dst d;
        // Clearing the whole union first keeps stale memory out of the comparisons.
        std::memset(&d, 0, sizeof d);
        EXPECT_EQ(read_NumberByType(p, static_cast<icmNumberType>(code), &d, src), 0) << code;
        return d;
    };
    EXPECT_EQ(rd(0).u, 0xFFu);
    EXPECT_EQ(rd(1).u, 0xFFFEu);
    EXPECT_EQ(rd(2).u, 0xFFFE8080u);
    EXPECT_EQ(rd(3).u64.h, 0xFFFE8080u);
    EXPECT_EQ(rd(3).u64.l, 0x80800102u);
    EXPECT_DOUBLE_EQ(rd(4).d[0], 0xFFFE / 256.0);
    EXPECT_DOUBLE_EQ(rd(5).d[0], 0xFFFE8080u / 65536.0);
    EXPECT_EQ(rd(6).s, -1);
    EXPECT_EQ(rd(7).s, -2);
    EXPECT_EQ(rd(8).s, static_cast<int>(0xFFFE8080u));
    EXPECT_EQ(rd(9).s64.h, static_cast<int>(0xFFFE8080u));
    EXPECT_DOUBLE_EQ(rd(10).d[0], static_cast<int>(0xFFFE8080u) / 65536.0);
    EXPECT_DOUBLE_EQ(rd(11).d[0], 1.0);
    EXPECT_DOUBLE_EQ(rd(12).d[0], 0xFFFE / 65535.0);
    // 13 ('PCS ' = Lab in a v4 profile), 16 ('Lab ' in v4) and 18 (Lab4) agree.
    for (int code : {13, 16, 18}) {
        Dst d = rd(code);
        EXPECT_NEAR(d.d[0], 0xFFFE / 655.35, 1e-9) << code;
        EXPECT_NEAR(d.d[1], 0.0, 1e-9) << code;
    }
    EXPECT_NEAR(rd(14).d[0], 0xFFFE / 32768.0, 1e-12);
    // The one-byte form takes L from 0xFF and a from 0xFE, which is 254 - 128 = 126.
    EXPECT_NEAR(rd(15).d[0], 100.0, 1e-12);
    EXPECT_NEAR(rd(15).d[1], 255.0 * 0xFE / 255.0 - 128.0, 1e-9);
    EXPECT_NEAR(rd(17).d[0], 0xFFFE * 100.0 / 65280, 1e-9);

    Dst d;
    // 19 is the first code past the last known one. An unknown type gives 2, which a caller can
    // tell apart from the 1 of a value that failed to encode.
    EXPECT_EQ(read_NumberByType(p, static_cast<icmNumberType>(19), &d, src), 2);
    EXPECT_EQ(read_NumberByType(p, static_cast<icmNumberType>(31), &d, src), 2);
}

TEST_F(PCSNumber, WriteNumberByTypeReturnsEncoderStatus) {
    configure("XYZ ", false);
    struct Case {
        int code;
        // Each row uses just one of u, s and d, as its code requires; the others are filler.
        unsigned int u;
        int s;
        double d[3];
        int status;
        Bytes bytes;  // expected when status is 0
    };
    const Case cases[] = {
        {0, 255, 0, {}, 0, {0xFF}},
        {0, 256, 0, {}, 1, {}},
        {1, 0xABCD, 0, {}, 0, {0xAB, 0xCD}},
        {2, 0xDEADBEEF, 0, {}, 0, {0xDE, 0xAD, 0xBE, 0xEF}},
        {4, 0, 0, {1.5}, 0, {0x01, 0x80}},
        {5, 0, 0, {-1.0}, 1, {}},
        {6, 0, -128, {}, 0, {0x80}},
        {6, 0, 128, {}, 1, {}},
        {7, 0, -2, {}, 0, {0xFF, 0xFE}},
        {8, 0, -1, {}, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {10, 0, 0, {-1.5 / 65536}, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {11, 0, 0, {kNaN}, 1, {}},
        {12, 0, 0, {0.5}, 0, {0x80, 0x00}},
        {13, 0, 0, {1.0, 1.0, 1.0}, 0, {0x80, 0x00, 0x80, 0x00, 0x80, 0x00}},
        {16, 0, 0, {100.0, 0.0, 0.0}, 0, {0xFF, 0x00, 0x80, 0x00, 0x80, 0x00}},
        {18, 0, 0, {100.0, 0.0, 0.0}, 0, {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}},
        {15, 0, 0, {100.0, 0.0, 0.0}, 0, {0xFF, 0x80, 0x80}},
        {19, 0, 0, {}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The source must point at the type the code expects: unsigned int for codes 0 to 2, int
        // for 6 to 8, double for the rest. The 64-bit codes 3 and 9 would get the double array
        // here, so they are checked separately after the loop.
        const void* src = (c.code == 0 || c.code == 1 || c.code == 2) ? static_cast<const void*>(&c.u)
                          : (c.code >= 6 && c.code <= 8)              ? static_cast<const void*>(&c.s)
                                                                       : static_cast<const void*>(c.d);
        // The buffer is longer than the widest row, which has six bytes, so there is a marker byte
        // after each field to reveal a write that runs over.
        Bytes b(8, 0xAA);
        EXPECT_EQ(write_NumberByType(p, static_cast<icmNumberType>(c.code), b.data(), src), c.status);
        if (c.status == 0) {
            EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(c.bytes.size())), c.bytes);
            EXPECT_EQ(b[c.bytes.size()], 0xAA) << "wrote past the field";
        } else {
            EXPECT_EQ(b, Bytes(8, 0xAA));
        }
    }
    // The low half comes first in the pair and last in the bytes, so the output counts up from 1
    // to 8.
    icmUInt64Pair u{0x05060708, 0x01020304};
    Bytes b(8, 0);
    EXPECT_EQ(write_NumberByType(p, icmUInt64Number, b.data(), &u), 0);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    icmSInt64Pair s{0x05060708, -1};
    EXPECT_EQ(write_NumberByType(p, icmSInt64Number, b.data(), &s), 0);
    EXPECT_EQ(b, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 5, 6, 7, 8}));
}

}  // namespace

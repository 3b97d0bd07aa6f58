// Big-endian number encodings, signature utilities, channel counts and
// date-time values.
//
// Every double-to-integer conversion is preceded by a range test written so
// that NaN fails it (a comparison with NaN is false), because converting NaN
// or an out-of-range double to an integer is undefined.
#include "icc/encoding/numbers.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "icc/core/icc.h"
#include "icc/encoding/signatures.h"

// ---- Integers ----

unsigned int read_UInt8Number(const unsigned char* p) { return p[0]; }

int write_UInt8Number(unsigned int v, unsigned char* p) {
    // The test comes before the store: the cast alone would turn 256 into 0, and a rejected value
    // leaves p untouched.
    if (v > 255u) return 1;
    p[0] = static_cast<unsigned char>(v);
    return 0;
}

unsigned int read_UInt16Number(const unsigned char* p) {
    // Shifting values rather than copying memory gives the same result on hosts of either byte
    // order: bytes 0x12 0x34 give 0x1234, or 4660.
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

int write_UInt16Number(unsigned int v, unsigned char* p) {
    if (v > 65535u) return 1;
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
    return 0;
}

unsigned int read_UInt32Number(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift. Left as a promoted int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
           (static_cast<unsigned int>(p[2]) << 8) | p[3];
}

// Every 32-bit value fits, so this cannot fail. It still returns int to match the function pointer
// that write_scaled_unsigned takes.
int write_UInt32Number(unsigned int v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return 0;
}

void read_UInt64Number(icmUInt64Pair* v, const unsigned char* p) {
    // The high half comes first in the bytes although l is the first member of the struct, so the
    // two cannot be copied as one block.
    v->h = read_UInt32Number(p);
    v->l = read_UInt32Number(p + 4);
}

int write_UInt64Number(const icmUInt64Pair* v, unsigned char* p) {
    write_UInt32Number(v->h, p);
    write_UInt32Number(v->l, p + 4);
    return 0;
}

// Sign extension is done arithmetically on the unsigned raw value, so that no
// signed shift or narrowing of an out-of-range value is involved.
int read_SInt8Number(const unsigned char* p) {
    // 0x7F stays 127, 0x80 becomes 128 - 256 = -128 and 0xFF becomes -1.
    int v = p[0];
    return v >= 0x80 ? v - 0x100 : v;
}

int write_SInt8Number(int v, unsigned char* p) {
    if (v > 127 || v < -128) return 1;
    // Conversion to unsigned is modular, so the low byte is the two's complement pattern: -1
    // becomes 0xFFFFFFFF and 0xFF is stored.
    p[0] = static_cast<unsigned char>(static_cast<unsigned int>(v));
    return 0;
}

int read_SInt16Number(const unsigned char* p) {
    int v = static_cast<int>(read_UInt16Number(p));
    return v >= 0x8000 ? v - 0x10000 : v;
}

int write_SInt16Number(int v, unsigned char* p) {
    if (v > 32767 || v < -32768) return 1;
    // The mask is needed because -1 converts to 0xFFFFFFFF, which write_UInt16Number would reject
    // as above 65535. Masked, it is 0xFFFF and passes.
    return write_UInt16Number(static_cast<unsigned int>(v) & 0xFFFFu, p);
}

// Unsigned to signed conversion is modular (two's complement).
int read_SInt32Number(const unsigned char* p) { return static_cast<int>(read_UInt32Number(p)); }

int write_SInt32Number(int v, unsigned char* p) {
    return write_UInt32Number(static_cast<unsigned int>(v), p);
}

void read_SInt64Number(icmSInt64Pair* v, const unsigned char* p) {
    // Only the high half carries the sign. The number -1 is h = -1 with l = 0xFFFFFFFF.
    v->h = read_SInt32Number(p);
    v->l = read_UInt32Number(p + 4);
}

int write_SInt64Number(const icmSInt64Pair* v, unsigned char* p) {
    write_SInt32Number(v->h, p);
    write_UInt32Number(v->l, p + 4);
    return 0;
}

// ---- Fixed point and device values ----
//
// Rounding is round-half-up: add one half, then take the integer part.

namespace {

// Store v times scale, rounded half up, through the unsigned writer when the
// rounded value lies in [0, limit); 1 (nothing stored) otherwise.
int write_scaled_unsigned(double v, double scale, double limit, int (*write)(unsigned int, unsigned char*),
                          unsigned char* p) {
    // The cast below truncates, which completes the rounding. With scale 256, 1.5 gives 384.5 and
    // stores 384. A value less than half a step below zero is still accepted and stores 0, since r
    // is then not negative.
    double r = v * scale + 0.5;
    if (!(r >= 0.0 && r < limit)) return 1;
    return write(static_cast<unsigned int>(r), p);
}

}  // namespace

double read_U8Fixed8Number(const unsigned char* p) { return read_UInt16Number(p) / 256.0; }

// The top of the range is set by the rounded value: anything from 255.998046875 up would round to
// 65536 and is refused, so 256.0 fails.
int write_U8Fixed8Number(double v, unsigned char* p) {
    return write_scaled_unsigned(v, 256.0, 65536.0, write_UInt16Number, p);
}

double read_U16Fixed16Number(const unsigned char* p) { return read_UInt32Number(p) / 65536.0; }

// The limit is 2 to the 32nd. A double holds every 32-bit integer plus one half exactly, so the
// addition and the limit test lose nothing at this size.
int write_U16Fixed16Number(double v, unsigned char* p) {
    return write_scaled_unsigned(v, 65536.0, 4294967296.0, write_UInt32Number, p);
}

double read_S15Fixed16Number(const unsigned char* p) { return read_SInt32Number(p) / 65536.0; }

int write_S15Fixed16Number(double v, unsigned char* p) {
    // floor so that negative values round the same way as positive ones.
    double r = std::floor(v * 65536.0 + 0.5);
    // With v * 65536 = -1.7 the sum is -1.2 and floor gives -2, where a plain cast would give -1.
    // The limits are those of a 32-bit int, so -32768.0 is accepted and 32768.0 is refused.
    if (!(r >= -2147483648.0 && r < 2147483648.0)) return 1;
    return write_SInt32Number(static_cast<int>(r), p);
}

// Dividing by 255 rather than 256 makes the largest byte exactly 1.0. The 16-bit form does the
// same with 65535.
double read_DCS8Number(const unsigned char* p) { return p[0] / 255.0; }

// 1.0 gives 255.5 and stores 255. There is no clamping: 1.01 gives about 258 and is refused.
int write_DCS8Number(double v, unsigned char* p) {
    return write_scaled_unsigned(v, 255.0, 256.0, write_UInt8Number, p);
}

double read_DCS16Number(const unsigned char* p) { return read_UInt16Number(p) / 65535.0; }

// 0.5 gives 32767.5 + 0.5 = 32768, stored as 0x8000.
int write_DCS16Number(double v, unsigned char* p) {
    return write_scaled_unsigned(v, 65535.0, 65536.0, write_UInt16Number, p);
}

// ---- XYZ ----

int read_XYZNumber(double* xyz, const unsigned char* p) {
    xyz[0] = read_S15Fixed16Number(p);
    xyz[1] = read_S15Fixed16Number(p + 4);
    xyz[2] = read_S15Fixed16Number(p + 8);
    return 0;
}

int write_XYZNumber(const double* xyz, unsigned char* p) {
    for (int i = 0; i < 3; i++)
        if (int rv = write_S15Fixed16Number(xyz[i], p + 4 * i); rv != 0) return rv;
    return 0;
}

// ---- Date-time ----

bool datetime_is_valid(const icmDateTime* d) {
    // Each field is tested on its own, so day 31 passes in any month. The reader's repair and the
    // writer's refusal both rest on these limits, so a change here must be matched by the clamps
    // in read_DateTimeNumber.
    return d->year >= 1900u && d->year <= 3000u && d->month >= 1u && d->month <= 12u && d->day >= 1u &&
           d->day <= 31u && d->hours <= 23u && d->minutes <= 59u && d->seconds <= 59u;
}

int read_DateTimeNumber(icmDateTime* d, const unsigned char* p) {
    // Fields are collected in a local first, so *d receives only the final, valid value. A
    // malformed date is repaired rather than reported, and the result is always 0.
    icmDateTime r;
    r.year = read_UInt16Number(p);
    r.month = read_UInt16Number(p + 2);
    r.day = read_UInt16Number(p + 4);
    r.hours = read_UInt16Number(p + 6);
    r.minutes = read_UInt16Number(p + 8);
    r.seconds = read_UInt16Number(p + 10);

    if (!datetime_is_valid(&r)) {
        // Some writers exchange each pair of 16-bit fields.
        icmDateTime s = {r.month, r.year, r.hours, r.day, r.seconds, r.minutes};
        // Fields read as 6, 2024, 13, 21, 45, 10 become 21 June 2024, 13:10:45. No value is valid
        // both ways round, because the ranges of year and month do not overlap.
        if (datetime_is_valid(&s)) {
            r = s;
        } else {
            // Neither order worked, so each field is forced into range separately. A year up to 99
            // is taken as two digits, so 98 becomes 1998, while 100 to 1899 become 1900. The
            // result passes datetime_is_valid and can be written back.
            if (r.year < 1900u) r.year = r.year <= 99u ? r.year + 1900u : 1900u;
            else if (r.year > 3000u) r.year = 3000u;
            if (r.month == 0u) r.month = 1u;
            else if (r.month > 12u) r.month = 12u;
            if (r.day == 0u) r.day = 1u;
            else if (r.day > 31u) r.day = 31u;
            if (r.hours > 23u) r.hours = 23u;
            if (r.minutes > 59u) r.minutes = 59u;
            if (r.seconds > 59u) r.seconds = 59u;
        }
    }
    *d = r;
    return 0;
}

int write_DateTimeNumber(const icmDateTime* d, unsigned char* p) {
    // Checking the whole value first means nothing is stored for a bad date. It also bounds every
    // field well below 65536, so the results of the writers below can be ignored.
    if (!datetime_is_valid(d)) return 1;
    write_UInt16Number(d->year, p);
    write_UInt16Number(d->month, p + 2);
    write_UInt16Number(d->day, p + 4);
    write_UInt16Number(d->hours, p + 6);
    write_UInt16Number(d->minutes, p + 8);
    write_UInt16Number(d->seconds, p + 10);
    return 0;
}

const char* datetime_to_text(const icmDateTime* d) {
    // One buffer per thread: the next call on the same thread overwrites the text, so copy it
    // before formatting a second date.
    thread_local char buf[80];
    static const char* const months[13] = {"Bad", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The value need not be valid here. Month 0 and any month above 12 both show "Bad", and the
    // test keeps the index inside the table.
    const char* mon = d->month <= 12u ? months[d->month] : months[0];
    std::snprintf(buf, sizeof(buf), "%d %s %4d, %d:%02d:%02d", static_cast<int>(d->day), mon,
                  static_cast<int>(d->year), static_cast<int>(d->hours), static_cast<int>(d->minutes),
                  static_cast<int>(d->seconds));
    return buf;
}

void datetime_set_now(icmDateTime* d) {
    // localtime_r: no shared result buffer, so that threads may create
    // profiles at once.
    std::time_t t = std::time(nullptr);
    std::tm local {};
    const std::tm* tm = ::localtime_r(&t, &local);
    if (tm == nullptr) {
        // The clock could not be converted: use the earliest valid date, so
        // that the value can still be written.
        *d = {1900u, 1u, 1u, 0u, 0u, 0u};
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2. The fields
    // hold local time, not UTC.
    d->year = static_cast<unsigned int>(tm->tm_year + 1900);
    d->month = static_cast<unsigned int>(tm->tm_mon + 1);
    d->day = static_cast<unsigned int>(tm->tm_mday);
    d->hours = static_cast<unsigned int>(tm->tm_hour);
    d->minutes = static_cast<unsigned int>(tm->tm_min);
    d->seconds = static_cast<unsigned int>(tm->tm_sec);
}

// ---- PCS numbers ----

// 'PCS ' becomes the header's PCS, then 'Lab ' becomes the 16-bit Lab
// encoding of the profile's version.
static unsigned int resolve_pcs_encoding(const icc* p, unsigned int csig) {
    // This step must come first, because the header's PCS may itself be 'Lab ', which the next
    // line then resolves. Without a profile, 'PCS ' stays as it is and 'Lab ' takes the V2
    // encoding.
    if (csig == icmSigPCSData && p != nullptr && p->header != nullptr) csig = p->header->pcs;
    if (csig == icSigLabData) csig = (p != nullptr && p->isV4) ? icmSigLabV4Data : icmSigLabV2Data;
    return csig;
}

void read_PCSNumber(icc* p, unsigned int csig, double pcs[3], const unsigned char* bytes) {
    csig = resolve_pcs_encoding(p, csig);
    double n[3];
    // Bytes are first normalised to 0..1, then scaled by encoding. Lab8 uses one byte per channel,
    // three in all; every other encoding reads six bytes.
    if (csig == icmSigLab8Data) {
        for (int i = 0; i < 3; i++) n[i] = read_DCS8Number(bytes + i);
    } else {
        for (int i = 0; i < 3; i++) n[i] = read_DCS16Number(bytes + 2 * i);
    }
    if (csig == icSigXYZData) {
        // This undoes the division by 65535, leaving raw / 32768: 0x8000 is 1.0 and 0xFFFF is
        // about 1.99997.
        for (int i = 0; i < 3; i++) pcs[i] = n[i] * 65535.0 / 32768.0;
    } else if (csig == icmSigLab8Data || csig == icmSigLabV4Data) {
        pcs[0] = n[0] * 100.0;
        // The offset puts neutral on a whole code in 8 bits: byte 128 gives 128 - 128 = 0. In 16
        // bits 0x8080 does the same, as 32896 / 65535 * 255 is 128.
        pcs[1] = n[1] * 255.0 - 128.0;
        pcs[2] = n[2] * 255.0 - 128.0;
    } else if (csig == icmSigLabV2Data) {
        // Here 100 sits at 0xFF00 (65280), not 0xFFFF, so L* can reach about 100.39. For a* and b*
        // the constant is 255 * 65535, which reduces the formula to raw / 256 - 128: 0x8000 gives
        // 0 and 0xFFFF about 127.996.
        pcs[0] = n[0] * 6553500.0 / 65280.0;
        pcs[1] = n[1] * 16711425.0 / 65280.0 - 128.0;
        pcs[2] = n[2] * 16711425.0 / 65280.0 - 128.0;
    } else {
        // Any other signature yields the plain normalised values, so the reader has no failure to
        // report.
        for (int i = 0; i < 3; i++) pcs[i] = n[i];
    }
}

int write_PCSNumber(icc* p, unsigned int csig, const double pcs[3], unsigned char* bytes) {
    csig = resolve_pcs_encoding(p, csig);
    double n[3];
    // Each branch is the inverse of the one in read_PCSNumber and must change together with it.
    // XYZ 1.0 becomes 32768 / 65535, which is stored as 0x8000.
    if (csig == icSigXYZData) {
        for (int i = 0; i < 3; i++) n[i] = pcs[i] * 32768.0 / 65535.0;
    } else if (csig == icmSigLab8Data || csig == icmSigLabV4Data) {
        n[0] = pcs[0] / 100.0;
        n[1] = (pcs[1] + 128.0) / 255.0;
        n[2] = (pcs[2] + 128.0) / 255.0;
    } else if (csig == icmSigLabV2Data) {
        n[0] = pcs[0] * 65280.0 / 6553500.0;
        n[1] = (pcs[1] + 128.0) * 65280.0 / 16711425.0;
        n[2] = (pcs[2] + 128.0) * 65280.0 / 16711425.0;
    } else {
        // Unlike the reader, the writer refuses a signature it cannot resolve, including 'PCS '
        // without a profile header to look it up in.
        return 1;
    }
    for (int i = 0; i < 3; i++) {
        // Range checking is left to these writers. L* = 101 in V4 gives 1.01, which is above full
        // scale and is refused, not clamped.
        int rv = csig == icmSigLab8Data ? write_DCS8Number(n[i], bytes + i)
                                        : write_DCS16Number(n[i], bytes + 2 * i);
        if (rv != 0) return rv;
    }
    return 0;
}

// ---- Generic entries ----

static unsigned int pcs_encoding_of(icmNumberType t) {
    switch (t) {
    case icmPCSNumber: return icmSigPCSData;
    case icmPCSXYZNumber: return icSigXYZData;
    case icmPCSLab8Number: return icmSigLab8Data;
    case icmPCSLabNumber: return icSigLabData;
    case icmPCSLabV2Number: return icmSigLabV2Data;
    case icmPCSLabV4Number: return icmSigLabV4Data;
    // Both callers get here only from their six PCS cases, so 0 is just a fallback, not an
    // encoding.
    default: return 0;
    }
}

// The caller must make dst match t: unsigned int for the UInt codes up to 32 bits, int for the
// SInt ones, a pair struct for 64 bits, double for fixed point and DCS, and an array of three
// doubles for the PCS codes. Only the PCS codes use p, so it may be null for the others.
int read_NumberByType(icc* p, icmNumberType t, void* dst, const unsigned char* bytes) {
    switch (t) {
    case icmUInt8Number: *static_cast<unsigned int*>(dst) = read_UInt8Number(bytes); return 0;
    case icmUInt16Number: *static_cast<unsigned int*>(dst) = read_UInt16Number(bytes); return 0;
    case icmUInt32Number: *static_cast<unsigned int*>(dst) = read_UInt32Number(bytes); return 0;
    case icmUInt64Number: read_UInt64Number(static_cast<icmUInt64Pair*>(dst), bytes); return 0;
    case icmU8Fixed8Number: *static_cast<double*>(dst) = read_U8Fixed8Number(bytes); return 0;
    case icmU16Fixed16Number: *static_cast<double*>(dst) = read_U16Fixed16Number(bytes); return 0;
    case icmSInt8Number: *static_cast<int*>(dst) = read_SInt8Number(bytes); return 0;
    case icmSInt16Number: *static_cast<int*>(dst) = read_SInt16Number(bytes); return 0;
    case icmSInt32Number: *static_cast<int*>(dst) = read_SInt32Number(bytes); return 0;
    case icmSInt64Number: read_SInt64Number(static_cast<icmSInt64Pair*>(dst), bytes); return 0;
    case icmS15Fixed16Number: *static_cast<double*>(dst) = read_S15Fixed16Number(bytes); return 0;
    case icmDCS8Number: *static_cast<double*>(dst) = read_DCS8Number(bytes); return 0;
    case icmDCS16Number: *static_cast<double*>(dst) = read_DCS16Number(bytes); return 0;
    case icmPCSNumber:
    case icmPCSXYZNumber:
    case icmPCSLab8Number:
    case icmPCSLabNumber:
    case icmPCSLabV2Number:
    case icmPCSLabV4Number:
        read_PCSNumber(p, pcs_encoding_of(t), static_cast<double*>(dst), bytes);
        return 0;
    }
    // A code outside the enumeration ends here. The 2 keeps it distinct from the 1 that a writer
    // returns for a value that does not fit.
    return 2;
}

// src must point to the type that read_NumberByType stores for the same code. Note the order: the
// destination bytes come before the source here, while the reader takes dst first and bytes
// second.
int write_NumberByType(icc* p, icmNumberType t, unsigned char* bytes, const void* src) {
    switch (t) {
    case icmUInt8Number: return write_UInt8Number(*static_cast<const unsigned int*>(src), bytes);
    case icmUInt16Number: return write_UInt16Number(*static_cast<const unsigned int*>(src), bytes);
    case icmUInt32Number: return write_UInt32Number(*static_cast<const unsigned int*>(src), bytes);
    case icmUInt64Number: return write_UInt64Number(static_cast<const icmUInt64Pair*>(src), bytes);
    case icmU8Fixed8Number: return write_U8Fixed8Number(*static_cast<const double*>(src), bytes);
    case icmU16Fixed16Number: return write_U16Fixed16Number(*static_cast<const double*>(src), bytes);
    case icmSInt8Number: return write_SInt8Number(*static_cast<const int*>(src), bytes);
    case icmSInt16Number: return write_SInt16Number(*static_cast<const int*>(src), bytes);
    case icmSInt32Number: return write_SInt32Number(*static_cast<const int*>(src), bytes);
    case icmSInt64Number: return write_SInt64Number(static_cast<const icmSInt64Pair*>(src), bytes);
    case icmS15Fixed16Number: return write_S15Fixed16Number(*static_cast<const double*>(src), bytes);
    case icmDCS8Number: return write_DCS8Number(*static_cast<const double*>(src), bytes);
    case icmDCS16Number: return write_DCS16Number(*static_cast<const double*>(src), bytes);
    case icmPCSNumber:
    case icmPCSXYZNumber:
    case icmPCSLab8Number:
    case icmPCSLabNumber:
    case icmPCSLabV2Number:
    case icmPCSLabV4Number:
        return write_PCSNumber(p, pcs_encoding_of(t), static_cast<const double*>(src), bytes);
    }
    return 2;
}

// ---- Signatures and text ----

const char* sig_to_text(unsigned int sig) {
    // Five buffers per thread, used in turn, let one message hold up to five signatures. The sixth
    // call overwrites the first result.
    thread_local char bufs[5][20];
    thread_local int next = 0;
    char* buf = bufs[next];
    next = (next + 1) % 5;
    unsigned char c[4] = {static_cast<unsigned char>(sig >> 24), static_cast<unsigned char>(sig >> 16),
                          static_cast<unsigned char>(sig >> 8), static_cast<unsigned char>(sig)};
    // The bytes are unsigned char because isprint is undefined for negative values other than EOF.
    // 0x52474220 shows as 'RGB ', while 0 shows as 0x0.
    if (std::isprint(c[0]) && std::isprint(c[1]) && std::isprint(c[2]) && std::isprint(c[3]))
        std::snprintf(buf, 20, "'%c%c%c%c'", c[0], c[1], c[2], c[3]);
    else
        std::snprintf(buf, 20, "0x%x", sig);
    return buf;
}

unsigned int text_to_sig(const char* c) { return icm_sig_of_chars(c); }

unsigned int colorspace_channels(unsigned int csig) {
    switch (csig) {
    // Case labels must be constants, so icm_sig has to be evaluated at compile time, and blanks
    // count as part of the four characters.
    case icm_sig("GRAY"):
    case icm_sig("L   "):
    case icm_sig("L  8"):
    case icm_sig("L  2"):
    case icm_sig("L  4"):
    case icm_sig("Y   "):
        return 1;
    case icm_sig("2CLR"):
        return 2;
    case icm_sig("XYZ "):
    case icm_sig("Lab "):
    case icm_sig("Luv "):
    case icm_sig("YCbr"):
    case icm_sig("Yxy "):
    case icm_sig("RGB "):
    case icm_sig("HSV "):
    case icm_sig("HLS "):
    case icm_sig("CMY "):
    case icm_sig("3CLR"):
    case icm_sig("PCS "):
    case icm_sig("Lab8"):
    case icm_sig("Lab2"):
    case icm_sig("Lab4"):
        return 3;
    case icm_sig("CMYK"):
    case icm_sig("4CLR"):
        return 4;
    case icm_sig("5CLR"):
    case icm_sig("MCH5"):
        return 5;
    case icm_sig("6CLR"):
    case icm_sig("MCH6"):
        return 6;
    case icm_sig("7CLR"):
    case icm_sig("MCH7"):
        return 7;
    case icm_sig("8CLR"):
    case icm_sig("MCH8"):
        return 8;
    // From here the first character is the channel count as a hexadecimal digit, so A is 10 and F
    // is 15.
    case icm_sig("9CLR"): return 9;
    case icm_sig("ACLR"): return 10;
    case icm_sig("BCLR"): return 11;
    case icm_sig("CCLR"): return 12;
    case icm_sig("DCLR"): return 13;
    case icm_sig("ECLR"): return 14;
    case icm_sig("FCLR"): return 15;
    // 0 means the space is unknown. Callers should test for it before using the count as a size or
    // divisor.
    default: return 0;
    }
}

int colorspace_channel_names(unsigned int csig, const char* names[4]) {
    struct Entry {
        unsigned int sig;
        // The function's result for a match: 1 for RGB, CMY and CMYK, 2 for the other spaces
        // listed. 0 is kept for a space not in the table.
        int kind;
        const char* n[4];
    };
    static const Entry table[] = {
        {icm_sig("XYZ "), 2, {"CIE X", "CIE Y", "CIE Z", nullptr}},
        {icm_sig("Lab "), 2, {"CIE L*", "CIE a*", "CIE b*", nullptr}},
        {icm_sig("Luv "), 2, {"CIE L*", "CIE u*", "CIE v*", nullptr}},
        {icm_sig("YCbr"), 2, {"ITU Y", "ITU Cb", "ITU Cr", nullptr}},
        {icm_sig("Yxy "), 2, {"CIE Y", "CIE x", "CIE y", nullptr}},
        {icm_sig("HSV "), 2, {"RGB Hue", "RGB Saturation", "RGB Value", nullptr}},
        {icm_sig("HLS "), 2, {"RGB Hue", "RGB Lightness", "RGB Saturation", nullptr}},
        {icm_sig("L   "), 2, {"CIE L*", nullptr, nullptr, nullptr}},
        {icm_sig("Y   "), 2, {"CIE Y", nullptr, nullptr, nullptr}},
        {icm_sig("RGB "), 1, {"Red", "Green", "Blue", nullptr}},
        {icm_sig("CMY "), 1, {"Cyan", "Magenta", "Yellow", nullptr}},
        {icm_sig("CMYK"), 1, {"Cyan", "Magenta", "Yellow", "Black"}},
    };
    for (const Entry& e : table) {
        if (e.sig != csig) continue;
        // Only the space's own channels are filled; the rest of the array is
        // left as the caller had it.
        for (int i = 0; i < 4 && e.n[i] != nullptr; i++) names[i] = e.n[i];
        return e.kind;
    }
    return 0;
}

int is_unterminated_string(const unsigned char* p, unsigned int n) {
    // With n = 0 the loop does not run and the answer is 1, as an empty field has no terminator.
    for (unsigned int i = 0; i < n; i++)
        if (p[i] == 0) return 0;
    return 1;
}

int is_unterminated_string16(const unsigned char* p, unsigned int n) {
    // n counts 16-bit units, so 2 * n bytes are read. Both bytes of one unit must be zero: in 41
    // 00 00 42 the zeros belong to different units and do not end the string. The index is widened
    // before doubling so that, where long has 64 bits, a large n does not wrap.
    for (unsigned int i = 0; i < n; i++)
        if (p[2 * static_cast<unsigned long>(i)] == 0 && p[2 * static_cast<unsigned long>(i) + 1] == 0)
            return 0;
    return 1;
}

const char* xyz_to_text(const double* xyz) {
    // A single buffer per thread, so a second call replaces the first text. snprintf limits the
    // result to 39 characters plus the terminator.
    thread_local char buf[40];
    std::snprintf(buf, sizeof(buf), "%f, %f, %f", xyz[0], xyz[1], xyz[2]);
    return buf;
}

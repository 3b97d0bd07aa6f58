// Big-endian number encodings of the profile format, signature utilities,
// channel counts and date-time values. Only this folder knows byte order.
#pragma once

class icc;

// An unsigned 64-bit number as two halves, low half first.
struct icmUInt64Pair {
    unsigned int l;
    unsigned int h;
};
struct icmSInt64Pair {
    unsigned int l;
    int h;
};

// Date and time as stored in a profile.
struct icmDateTime {
    unsigned int year;
    unsigned int month;  // 1 = January
    unsigned int day;
    unsigned int hours;
    unsigned int minutes;
    unsigned int seconds;
};

// Codes of read_NumberByType / write_NumberByType.
enum icmNumberType {
    icmUInt8Number = 0,
    icmUInt16Number = 1,
    icmUInt32Number = 2,
    icmUInt64Number = 3,
    icmU8Fixed8Number = 4,
    icmU16Fixed16Number = 5,
    icmSInt8Number = 6,
    icmSInt16Number = 7,
    icmSInt32Number = 8,
    icmSInt64Number = 9,
    icmS15Fixed16Number = 10,
    icmDCS8Number = 11,
    icmDCS16Number = 12,
    icmPCSNumber = 13,
    icmPCSXYZNumber = 14,
    icmPCSLab8Number = 15,
    icmPCSLabNumber = 16,
    icmPCSLabV2Number = 17,
    icmPCSLabV4Number = 18,
};

// Readers never fail; writers return 0, or 1 when the value does not fit
// (nothing is stored then).
unsigned int read_UInt8Number(const unsigned char* p);
int write_UInt8Number(unsigned int v, unsigned char* p);
unsigned int read_UInt16Number(const unsigned char* p);
int write_UInt16Number(unsigned int v, unsigned char* p);
unsigned int read_UInt32Number(const unsigned char* p);
int write_UInt32Number(unsigned int v, unsigned char* p);
void read_UInt64Number(icmUInt64Pair* v, const unsigned char* p);
int write_UInt64Number(const icmUInt64Pair* v, unsigned char* p);
int read_SInt8Number(const unsigned char* p);
int write_SInt8Number(int v, unsigned char* p);
int read_SInt16Number(const unsigned char* p);
int write_SInt16Number(int v, unsigned char* p);
int read_SInt32Number(const unsigned char* p);
int write_SInt32Number(int v, unsigned char* p);
void read_SInt64Number(icmSInt64Pair* v, const unsigned char* p);
int write_SInt64Number(const icmSInt64Pair* v, unsigned char* p);
double read_U8Fixed8Number(const unsigned char* p);
int write_U8Fixed8Number(double v, unsigned char* p);
double read_U16Fixed16Number(const unsigned char* p);
int write_U16Fixed16Number(double v, unsigned char* p);
double read_S15Fixed16Number(const unsigned char* p);
int write_S15Fixed16Number(double v, unsigned char* p);
double read_DCS8Number(const unsigned char* p);
int write_DCS8Number(double v, unsigned char* p);
double read_DCS16Number(const unsigned char* p);
int write_DCS16Number(double v, unsigned char* p);

// Three S15Fixed16Numbers X, Y, Z (12 bytes). xyz points to three doubles.
int read_XYZNumber(double* xyz, const unsigned char* p);
int write_XYZNumber(const double* xyz, unsigned char* p);

// Six UInt16Numbers (12 bytes); the reader repairs a malformed value.
int read_DateTimeNumber(icmDateTime* d, const unsigned char* p);
int write_DateTimeNumber(const icmDateTime* d, unsigned char* p);

// A PCS triple in the encoding that csig names ('PCS ', 'XYZ ', 'Lab8',
// 'Lab ', 'Lab2', 'Lab4'), resolved through the profile's header and isV4.
void read_PCSNumber(icc* p, unsigned int csig, double pcs[3], const unsigned char* bytes);
int write_PCSNumber(icc* p, unsigned int csig, const double pcs[3], unsigned char* bytes);

// Generic entries, dispatching on an icmNumberType code.
int read_NumberByType(icc* p, icmNumberType t, void* dst, const unsigned char* bytes);
int write_NumberByType(icc* p, icmNumberType t, unsigned char* bytes, const void* src);

// Signature utilities.
const char* sig_to_text(unsigned int sig);  // five rotating static buffers
unsigned int text_to_sig(const char* c);
unsigned int colorspace_channels(unsigned int csig);
int colorspace_channel_names(unsigned int csig, const char* names[4]);
int is_unterminated_string(const unsigned char* p, unsigned int n);
int is_unterminated_string16(const unsigned char* p, unsigned int n);
const char* xyz_to_text(const double* xyz);

// Date-time helpers.
bool datetime_is_valid(const icmDateTime* d);
const char* datetime_to_text(const icmDateTime* d);
void datetime_set_now(icmDateTime* d);

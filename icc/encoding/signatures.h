// Signature constants used across the library.
#pragma once

// The first four characters as a big-endian 32-bit signature.
constexpr unsigned int icm_sig_of_chars(const char* s) {
    // Each character goes through unsigned char first, because a plain char of 0x80 or more may be
    // negative and would then fill the higher bytes with ones. The string "desc" (0x64, 0x65,
    // 0x73, 0x63) gives 0x64657363. Four characters must be readable at s; a terminator is neither
    // needed nor checked.
    return (static_cast<unsigned int>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<unsigned int>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<unsigned int>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<unsigned int>(static_cast<unsigned char>(s[3]));
}

// A signature literal such as icm_sig("desc").
constexpr unsigned int icm_sig(const char (&s)[5]) { return icm_sig_of_chars(s); }

// The all-ones value: end of tables, and the mark of a header member never set.
inline constexpr unsigned int icmMaxEnumSig = 0xFFFFFFFFu;
// An ordinary four-character value, 0x3F3F3F3F, so it stays distinct from the all-ones
// icmMaxEnumSig.
inline constexpr unsigned int icmSigUnknownType = icm_sig("????");
inline constexpr unsigned int icmMagicNumber = icm_sig("acsp");

// Colour spaces and the library's own encoding signatures.
inline constexpr unsigned int icSigXYZData = icm_sig("XYZ ");
// The trailing space is part of the signature. A literal without its padding is a char[4] and does
// not match icm_sig's char[5] parameter, so a short name fails to compile.
inline constexpr unsigned int icSigLabData = icm_sig("Lab ");
inline constexpr unsigned int icSigLuvData = icm_sig("Luv ");
// Letter case counts, since the character codes themselves form the value.
inline constexpr unsigned int icSigYCbCrData = icm_sig("YCbr");
inline constexpr unsigned int icSigYxyData = icm_sig("Yxy ");
inline constexpr unsigned int icSigRgbData = icm_sig("RGB ");
inline constexpr unsigned int icSigGrayData = icm_sig("GRAY");
inline constexpr unsigned int icSigHsvData = icm_sig("HSV ");
inline constexpr unsigned int icSigHlsData = icm_sig("HLS ");
inline constexpr unsigned int icSigCmykData = icm_sig("CMYK");
inline constexpr unsigned int icSigCmyData = icm_sig("CMY ");
inline constexpr unsigned int icmSigPCSData = icm_sig("PCS ");
inline constexpr unsigned int icmSigLab8Data = icm_sig("Lab8");
inline constexpr unsigned int icmSigLabV2Data = icm_sig("Lab2");
inline constexpr unsigned int icmSigLabV4Data = icm_sig("Lab4");
inline constexpr unsigned int icmSigLData = icm_sig("L   ");
// Two spaces fill the middle so that the digit lands in the lowest byte.
inline constexpr unsigned int icmSigL8Data = icm_sig("L  8");
inline constexpr unsigned int icmSigLV2Data = icm_sig("L  2");
inline constexpr unsigned int icmSigLV4Data = icm_sig("L  4");
inline constexpr unsigned int icmSigYData = icm_sig("Y   ");

// Device classes.
inline constexpr unsigned int icSigInputClass = icm_sig("scnr");
inline constexpr unsigned int icSigDisplayClass = icm_sig("mntr");
inline constexpr unsigned int icSigOutputClass = icm_sig("prtr");
// Colorant tables compare the header's device class with this value to choose the encoding of
// their coordinates.
inline constexpr unsigned int icSigLinkClass = icm_sig("link");
inline constexpr unsigned int icSigAbstractClass = icm_sig("abst");
inline constexpr unsigned int icSigColorSpaceClass = icm_sig("spac");
inline constexpr unsigned int icSigNamedColorClass = icm_sig("nmcl");

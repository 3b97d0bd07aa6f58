// Display names of every enumeration.
//
// Each enumeration is one constant table of (value, text) pairs searched by
// comparison. A value a table does not list is formatted into a buffer owned
// by that table's function and by the calling thread, so the text stays valid
// until the same thread's next unlisted value of the same table. The flag texts rotate over five buffers
// per function so that several can be used in one printf.
#include "icc/encoding/names.h"

#include <cstddef>
#include <cstdio>

#include "icc/encoding/numbers.h"
#include "icc/encoding/signatures.h"

namespace {

// The texts are string literals, so a listed name stays valid for the whole run and must not be
// freed.
struct NameEntry {
    unsigned int value;
    const char* text;
};

// Compares values one by one instead of indexing, so tables may have gaps and any order; with a
// duplicate value the first entry would win. A nullptr result leaves the wording for unlisted
// values to the caller.
template <std::size_t N>
const char* find_name(const NameEntry (&table)[N], unsigned int value) {
    for (const NameEntry& e : table) {
        if (e.value == value) return e.text;
    }
    return nullptr;
}

// Signature tables: the unlisted form shows the signature text.
template <std::size_t N, std::size_t B>
const char* sig_name(const NameEntry (&table)[N], unsigned int sig, char (&buf)[B]) {
    // A listed signature returns before buf is touched, so an earlier unlisted text in that buffer
    // survives it. The size B is deduced from the caller's array, which keeps the snprintf limit
    // in step with the declaration.
    if (const char* t = find_name(table, sig)) return t;
    std::snprintf(buf, B, "Unrecognized - %s", sig_to_text(sig));
    return buf;
}

// Small numeric tables: the unlisted form shows the value in hexadecimal.
template <std::size_t N, std::size_t B>
const char* num_name(const NameEntry (&table)[N], unsigned int v, char (&buf)[B]) {
    // The longest result is 15 characters of prefix, "0x" and 8 digits, 25 in all, so the 32-byte
    // buffers of the callers hold it with its terminator.
    if (const char* t = find_name(table, v)) return t;
    std::snprintf(buf, B, "Unrecognized - 0x%x", v);
    return buf;
}

// Five rotating buffers for one flag function.
struct FlagBuffers {
    // The longest pair used here, "Not Embedded Profile" with ", Use with embedded data only",
    // takes 49 characters plus the terminator. Longer texts would be cut off at 79 characters.
    char buf[5][80];
    // Has no initialiser and relies on the objects being thread_local, which starts them zeroed.
    // An ordinary local FlagBuffers would begin with an indeterminate index.
    int next;
};

// Joins one text for bit 0 and one for bit 1; higher bits are ignored. The texts for bit 1 bring
// their own leading comma, as nothing is put between the two parts.
const char* flag_text(FlagBuffers& fb, unsigned int v, const char* bit0_set, const char* bit0_clear,
                      const char* bit1_set, const char* bit1_clear) {
    char* out = fb.buf[fb.next];
    // Advances on each call, whatever the flags, so the sixth call overwrites the text of the
    // first.
    fb.next = (fb.next + 1) % 5;
    std::snprintf(out, sizeof fb.buf[0], "%s%s", (v & 1u) ? bit0_set : bit0_clear,
                  (v & 2u) ? bit1_set : bit1_clear);
    return out;
}

// Kept apart from the type table because the same signature can mean different things: "desc" is
// "Profile Description" as a tag but "Text Description" as a type.
constexpr NameEntry kTagSigNames[] = {
    {icm_sig("A2B0"), "AToB0 Multidimentional Transform"},
    {icm_sig("A2B1"), "AToB1 Multidimentional Transform"},
    {icm_sig("A2B2"), "AToB2 Multidimentional Transform"},
    {icm_sig("bXYZ"), "Blue Colorant"},
    {icm_sig("bTRC"), "Blue Tone Reproduction Curve"},
    {icm_sig("B2A0"), "BToA0 Multidimentional Transform"},
    {icm_sig("B2A1"), "BToA1 Multidimentional Transform"},
    {icm_sig("B2A2"), "BToA2 Multidimentional Transform"},
    {icm_sig("calt"), "Calibration Date & Time"},
    {icm_sig("targ"), "Characterization Target"},
    {icm_sig("cprt"), "Copyright"},
    {icm_sig("crdi"), "CRD Info"},
    {icm_sig("dmnd"), "Device Manufacturer Description"},
    {icm_sig("dmdd"), "Device Model Description"},
    {icm_sig("gamt"), "Gamut"},
    {icm_sig("gXYZ"), "Green Colorant"},
    {icm_sig("gTRC"), "Green Tone Reproduction Curve"},
    {icm_sig("rXYZ"), "Red Colorant"},
    {icm_sig("rTRC"), "Red Tone Reproduction Curve"},
    {icm_sig("tech"), "Device Technology"},
    {icm_sig("bfd "), "Under Color Removal & Black Generation"},
    {icm_sig("vcgt"), "Video Card Gamma Curve"},
    {icm_sig("kTRC"), "Gray Tone Reproduction Curve"},
    {icm_sig("lumi"), "Luminance"},
    {icm_sig("meas"), "Measurement"},
    {icm_sig("bkpt"), "Media Black Point"},
    {icm_sig("wtpt"), "Media White Point"},
    {icm_sig("ncol"), "Named Color"},
    {icm_sig("ncl2"), "Named Color 2"},
    {icm_sig("pre0"), "Preview0"},
    {icm_sig("pre1"), "Preview1"},
    {icm_sig("pre2"), "Preview2"},
    {icm_sig("desc"), "Profile Description"},
    {icm_sig("pseq"), "Profile Sequence"},
    {icm_sig("psd0"), "PS Level 2 CRD perceptual"},
    {icm_sig("psd1"), "PS Level 2 CRD colorimetric"},
    {icm_sig("psd2"), "PS Level 2 CRD saturation"},
    {icm_sig("psd3"), "PS Level 2 CRD absolute"},
    {icm_sig("ps2s"), "PS Level 2 color space array"},
    {icm_sig("ps2i"), "PS Level 2 Rendering Intent"},
    {icm_sig("scrd"), "Screening Description"},
    {icm_sig("scrn"), "Screening Attributes"},
    {icm_sig("vued"), "Viewing Condition Description"},
    {icm_sig("view"), "Viewing Condition Paramaters"},
};
// Adding or removing an entry stops the build until the count is updated too. It checks the number
// only, so a duplicated signature would pass.
static_assert(sizeof kTagSigNames / sizeof kTagSigNames[0] == 44);

// Signatures are four characters long, so the trailing space in "CRT " is part of the value and
// must be kept.
constexpr NameEntry kTechnologyNames[] = {
    {icm_sig("dcam"), "Digital Camera"},
    {icm_sig("fscn"), "Film Scanner"},
    {icm_sig("rscn"), "Reflective Scanner"},
    {icm_sig("ijet"), "InkJet Printer"},
    {icm_sig("twax"), "Thermal WaxPrinter"},
    {icm_sig("epho"), "Electrophotographic Printer"},
    {icm_sig("esta"), "Electrostatic Printer"},
    {icm_sig("dsub"), "DyeSublimation Printer"},
    {icm_sig("rpho"), "Photographic Paper Printer"},
    {icm_sig("grav"), "Gravure"},
    {icm_sig("silk"), "Silkscreen"},
    {icm_sig("fprn"), "Film Writer"},
    {icm_sig("vidm"), "Video Monitor"},
    {icm_sig("vidc"), "Video Camera"},
    {icm_sig("pjtv"), "Projection Television"},
    {icm_sig("CRT "), "Cathode Ray Tube Display"},
    {icm_sig("PMD "), "Passive Matrix Display"},
    {icm_sig("AMD "), "Active Matrix Display"},
    {icm_sig("KPCD"), "Photo CD"},
    {icm_sig("imgs"), "Photo ImageSetter"},
    {icm_sig("offs"), "Offset Lithography"},
    {icm_sig("flex"), "Flexography"},
};
static_assert(sizeof kTechnologyNames / sizeof kTechnologyNames[0] == 22);

// Names the data format of a tag, not its role. Several signatures, such as "meas" and "ncol", are
// also in the tag table, so a caller must pick the table by what the value stands for.
constexpr NameEntry kTypeSigNames[] = {
    {icm_sig("curv"), "Curve"},
    {icm_sig("data"), "Data"},
    {icm_sig("dtim"), "DateTime"},
    {icm_sig("mft2"), "Lut16"},
    {icm_sig("mft1"), "Lut8"},
    {icm_sig("meas"), "Measurement"},
    {icm_sig("ncol"), "Named Color"},
    {icm_sig("ncl2"), "Named Color 2"},
    {icm_sig("pseq"), "Profile Sequence Desc"},
    {icm_sig("crdi"), "CRD Info"},
    {icm_sig("vcgt"), "Video Card Gamma"},
    {icm_sig("view"), "Viewing Conditions"},
    {icm_sig("sf32"), "S15Fixed16 Array"},
    {icm_sig("scrn"), "Screening"},
    {icm_sig("sig "), "Signature"},
    {icm_sig("text"), "Text"},
    {icm_sig("desc"), "Text Description"},
    {icm_sig("uf32"), "U16Fixed16 Array"},
    {icm_sig("bfd "), "Under Color Removal & Black Generation"},
    {icm_sig("ui16"), "UInt16 Array"},
    {icm_sig("ui32"), "UInt32 Array"},
    {icm_sig("ui64"), "UInt64 Array"},
    {icm_sig("ui08"), "UInt8 Array"},
    {icm_sig("XYZ "), "XYZ (Array?)"},
};
static_assert(sizeof kTypeSigNames / sizeof kTypeSigNames[0] == 24);

// Different signatures may share a text: the four Lab variants all read "Lab", and "5CLR" and
// "MCH5" both read "5 Color". A name therefore cannot be turned back into a signature. The first
// character of the CLR entries counts in hexadecimal, so "ACLR" is 10 colours and "FCLR" is 15.
constexpr NameEntry kColorSpaceNames[] = {
    {icm_sig("XYZ "), "XYZ"},
    {icm_sig("Lab "), "Lab"},
    {icm_sig("Lab8"), "Lab"},
    {icm_sig("Lab2"), "Lab"},
    {icm_sig("Lab4"), "Lab"},
    {icm_sig("L   "), "L"},
    {icm_sig("L  8"), "L"},
    {icm_sig("L  2"), "L"},
    {icm_sig("L  4"), "L"},
    {icm_sig("Y   "), "Y"},
    {icm_sig("Luv "), "Luv"},
    {icm_sig("YCbr"), "YCbCr"},
    {icm_sig("Yxy "), "Yxy"},
    {icm_sig("RGB "), "RGB"},
    {icm_sig("GRAY"), "Gray"},
    {icm_sig("HSV "), "HSV"},
    {icm_sig("HLS "), "HLS"},
    {icm_sig("CMYK"), "CMYK"},
    {icm_sig("CMY "), "CMY"},
    {icm_sig("2CLR"), "2 Color"},
    {icm_sig("3CLR"), "3 Color"},
    {icm_sig("4CLR"), "4 Color"},
    {icm_sig("5CLR"), "5 Color"},
    {icm_sig("6CLR"), "6 Color"},
    {icm_sig("7CLR"), "7 Color"},
    {icm_sig("8CLR"), "8 Color"},
    {icm_sig("9CLR"), "9 Color"},
    {icm_sig("ACLR"), "10 Color"},
    {icm_sig("BCLR"), "11 Color"},
    {icm_sig("CCLR"), "12 Color"},
    {icm_sig("DCLR"), "13 Color"},
    {icm_sig("ECLR"), "14 Color"},
    {icm_sig("FCLR"), "15 Color"},
    {icm_sig("MCH5"), "5 Color"},
    {icm_sig("MCH6"), "6 Color"},
    {icm_sig("MCH7"), "7 Color"},
    {icm_sig("MCH8"), "8 Color"},
    {icm_sig("PCS "), "PCS"},
};

constexpr NameEntry kProfileClassNames[] = {
    {icm_sig("scnr"), "Input"},       {icm_sig("mntr"), "Display"},
    {icm_sig("prtr"), "Output"},      {icm_sig("link"), "Link"},
    {icm_sig("abst"), "Abstract"},    {icm_sig("spac"), "Color Space"},
    {icm_sig("nmcl"), "Named Color"},
};

constexpr NameEntry kPlatformNames[] = {
    {icm_sig("APPL"), "Macintosh"}, {icm_sig("MSFT"), "Microsoft"},
    {icm_sig("SUNW"), "Solaris"},   {icm_sig("SGI "), "SGI"},
    {icm_sig("TGNT"), "Taligent"},
};

constexpr NameEntry kMeasurementGeometryNames[] = {
    {0, "Unknown"}, {1, "0/45 or 45/0"}, {2, "0/d or d/0"},
};

// The values jump from 3 to 97, which the search by comparison allows. An intent of 4 is unlisted
// and gives "Unrecognized - 0x4".
constexpr NameEntry kRenderingIntentNames[] = {
    {0, "Perceptual"},           {1, "Relative Colorimetric"}, {2, "Saturation"},
    {3, "Absolute Colorimetric"}, {97, "Absolute Perceptual"},  {98, "Absolute Saturation"},
    {99, "Default Intent"},
};

constexpr NameEntry kLookupFunctionNames[] = {
    {0, "Forward"}, {1, "Backward"}, {2, "Gamut"}, {3, "Preview"},
};

constexpr NameEntry kSpotShapeNames[] = {
    {0, "Unknown"}, {1, "Printer Default"}, {2, "Round"}, {3, "Diamond"},
    {4, "Ellipse"}, {5, "Line"},            {6, "Square"}, {7, "Cross"},
};

constexpr NameEntry kObserverNames[] = {
    {0, "Unknown"}, {1, "1931 Two Degrees"}, {2, "1964 Ten Degrees"},
};

// The numbers are codes without any order by temperature: D55 is 5, after D50, D65 and D93. An
// entry must keep its number when the list is rearranged.
constexpr NameEntry kIlluminantNames[] = {
    {0, "Unknown"}, {1, "D50"}, {2, "D65"},           {3, "D93"}, {4, "F2"},
    {5, "D55"},     {6, "A"},   {7, "Equi-Power(E)"}, {8, "F8"},
};

// Paired with lookup_algorithm_name, which words unlisted values differently from the other
// numeric tables.
constexpr NameEntry kLookupAlgorithmNames[] = {
    {0, "MonoFwd"}, {1, "MonoBwd"}, {2, "MatrixFwd"}, {3, "MatrixBwd"}, {4, "Lut"},
};

}  // namespace

// The buffers belong to this function alone, so calls to the other flag functions do not use up
// its five slots. A value of 0 gives "No Default Screen, Lines Per cm".
const char* screening_flags_text(unsigned int flags) {
    thread_local FlagBuffers fb;
    return flag_text(fb, flags, "Default Screen", "No Default Screen", ", Lines Per Inch",
                     ", Lines Per cm");
}

// A clear bit has a text of its own, so 0 is described as "Reflective, Glossy" and 2 as
// "Reflective, Matte".
const char* device_attributes_text(unsigned int attributes) {
    thread_local FlagBuffers fb;
    return flag_text(fb, attributes, "Transparency", "Reflective", ", Matte", ", Glossy");
}

// Both bits are reported independently: 1 gives "Embedded Profile, Use anywhere", and 3 replaces
// the second part with the restriction to embedded data.
const char* profile_flags_text(unsigned int flags) {
    thread_local FlagBuffers fb;
    return flag_text(fb, flags, "Embedded Profile", "Not Embedded Profile",
                     ", Use with embedded data only", ", Use anywhere");
}

// The mask leaves only bit 0 to decide, so a flag of 2 is treated exactly like 0.
const char* data_flag_text(unsigned int flag) {
    thread_local FlagBuffers fb;
    return flag_text(fb, flag & 1u, "Binary", "Ascii", "", "");
}

// There is one buffer, without rotation. Two unlisted signatures named in the same printf would
// both show whichever was formatted last, so copy the first text if both are needed.
const char* tag_sig_name(unsigned int sig) {
    thread_local char buf[80];
    return sig_name(kTagSigNames, sig, buf);
}

// Has a buffer of its own, so naming an unlisted technology leaves a text from tag_sig_name
// intact.
const char* technology_name(unsigned int sig) {
    thread_local char buf[80];
    return sig_name(kTechnologyNames, sig, buf);
}

const char* type_sig_name(unsigned int sig) {
    thread_local char buf[80];
    return sig_name(kTypeSigNames, sig, buf);
}

// The names are for display only: telling Lab encodings apart needs the signature itself, since
// their texts are equal.
const char* colorspace_name(unsigned int sig) {
    thread_local char buf[80];
    return sig_name(kColorSpaceNames, sig, buf);
}

const char* profile_class_name(unsigned int sig) {
    thread_local char buf[80];
    return sig_name(kProfileClassNames, sig, buf);
}

const char* platform_name(unsigned int sig) {
    thread_local char buf[80];
    return sig_name(kPlatformNames, sig, buf);
}

// Unlisted values appear in hexadecimal: 16 becomes "Unrecognized - 0x10".
const char* measurement_geometry_name(unsigned int v) {
    thread_local char buf[32];
    return num_name(kMeasurementGeometryNames, v, buf);
}

// Uses the numeric form, because intents are small codes and would be unreadable as signature
// text.
const char* rendering_intent_name(unsigned int v) {
    thread_local char buf[32];
    return num_name(kRenderingIntentNames, v, buf);
}

const char* lookup_function_name(unsigned int v) {
    thread_local char buf[32];
    return num_name(kLookupFunctionNames, v, buf);
}

const char* spot_shape_name(unsigned int v) {
    thread_local char buf[32];
    return num_name(kSpotShapeNames, v, buf);
}

const char* observer_name(unsigned int v) {
    thread_local char buf[32];
    return num_name(kObserverNames, v, buf);
}

const char* illuminant_name(unsigned int v) {
    thread_local char buf[32];
    return num_name(kIlluminantNames, v, buf);
}

// Formats by itself instead of through num_name, to show unlisted values as signed decimals: -1
// appears as "Unrecognized - -1", where num_name would print 0xffffffff.
const char* lookup_algorithm_name(unsigned int v) {
    thread_local char buf[80];
    if (const char* t = find_name(kLookupAlgorithmNames, v)) return t;
    std::snprintf(buf, sizeof buf, "Unrecognized - %d", static_cast<int>(v));
    return buf;
}

// Picks the naming function by etype and passes its pointer on, so the lifetime of the text
// depends on the kind: flag texts last for five calls of the same function, while an unlisted
// value in the other kinds lasts until the next unlisted one.
const char* enum2str(int etype, int enumval) {
    // The conversion keeps the bit pattern, so a signature or flag word that arrived as a negative
    // int still compares equal to its unsigned table value.
    const unsigned int v = static_cast<unsigned int>(enumval);
    switch (etype) {
        case icmEnumScreeningFlags: return screening_flags_text(v);
        case icmEnumDeviceAttributes: return device_attributes_text(v);
        case icmEnumProfileFlags: return profile_flags_text(v);
        case icmEnumDataFlag: return data_flag_text(v);
        case icmEnumTagSignature: return tag_sig_name(v);
        case icmEnumTechnology: return technology_name(v);
        case icmEnumTypeSignature: return type_sig_name(v);
        case icmEnumColorSpace: return colorspace_name(v);
        case icmEnumProfileClass: return profile_class_name(v);
        case icmEnumPlatform: return platform_name(v);
        case icmEnumMeasurementGeometry: return measurement_geometry_name(v);
        case icmEnumRenderingIntent: return rendering_intent_name(v);
        case icmEnumLookupFunction: return lookup_function_name(v);
        case icmEnumSpotShape: return spot_shape_name(v);
        case icmEnumObserver: return observer_name(v);
        case icmEnumIlluminant: return illuminant_name(v);
        case icmEnumLookupAlgorithm: return lookup_algorithm_name(v);
        // An unknown kind yields a fixed text instead of nullptr, so the result can go straight
        // into a %s. The value itself is not shown.
        default: return "enum2str got unknown type";
    }
}

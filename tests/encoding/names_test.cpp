// Enumeration display names: table samples, unlisted forms, flag texts,
// enum2str dispatch and the lifetime of the formatted texts.
#include "icc/encoding/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "icc/encoding/signatures.h"

namespace {

struct NameCase {
    const char* (*fn)(unsigned int);
    const char* fn_name;
    unsigned int value;
    const char* expected;
};

#define NC(fn, v, text) NameCase{fn, #fn, v, text}

// A sample from each table, chosen where a slip is likely: typos kept as
// they are, trailing-blank signatures, several signatures sharing a text,
// the first and last entries, and the library's own intents.
const NameCase kListed[] = {
    NC(tag_sig_name, icm_sig("A2B0"), "AToB0 Multidimentional Transform"),
    NC(tag_sig_name, icm_sig("bfd "), "Under Color Removal & Black Generation"),
    NC(tag_sig_name, icm_sig("view"), "Viewing Condition Paramaters"),
    NC(tag_sig_name, icm_sig("ncl2"), "Named Color 2"),
    NC(tag_sig_name, icm_sig("vcgt"), "Video Card Gamma Curve"),
    NC(tag_sig_name, icm_sig("ps2i"), "PS Level 2 Rendering Intent"),
    NC(technology_name, icm_sig("dcam"), "Digital Camera"),
    NC(technology_name, icm_sig("CRT "), "Cathode Ray Tube Display"),
    NC(technology_name, icm_sig("twax"), "Thermal WaxPrinter"),
    NC(technology_name, icm_sig("flex"), "Flexography"),
    NC(type_sig_name, icm_sig("curv"), "Curve"),
    NC(type_sig_name, icm_sig("mft2"), "Lut16"),
    NC(type_sig_name, icm_sig("XYZ "), "XYZ (Array?)"),
    NC(type_sig_name, icm_sig("ui08"), "UInt8 Array"),
    NC(type_sig_name, icm_sig("vcgt"), "Video Card Gamma"),
    NC(colorspace_name, icm_sig("Lab4"), "Lab"),
    NC(colorspace_name, icm_sig("L  8"), "L"),
    NC(colorspace_name, icm_sig("YCbr"), "YCbCr"),
    NC(colorspace_name, icm_sig("GRAY"), "Gray"),
    NC(colorspace_name, icm_sig("ACLR"), "10 Color"),
    NC(colorspace_name, icm_sig("FCLR"), "15 Color"),
    NC(colorspace_name, icm_sig("MCH5"), "5 Color"),
    NC(colorspace_name, icm_sig("PCS "), "PCS"),
    NC(profile_class_name, icm_sig("scnr"), "Input"),
    NC(profile_class_name, icm_sig("spac"), "Color Space"),
    NC(profile_class_name, icm_sig("nmcl"), "Named Color"),
    NC(platform_name, icm_sig("APPL"), "Macintosh"),
    NC(platform_name, icm_sig("SGI "), "SGI"),
    NC(platform_name, icm_sig("TGNT"), "Taligent"),
    NC(measurement_geometry_name, 2, "0/d or d/0"),
    NC(rendering_intent_name, 0, "Perceptual"),
    NC(rendering_intent_name, 3, "Absolute Colorimetric"),
    NC(rendering_intent_name, 97, "Absolute Perceptual"),
    NC(rendering_intent_name, 99, "Default Intent"),
    NC(lookup_function_name, 3, "Preview"),
    NC(spot_shape_name, 1, "Printer Default"),
    NC(spot_shape_name, 7, "Cross"),
    NC(observer_name, 2, "1964 Ten Degrees"),
    NC(illuminant_name, 7, "Equi-Power(E)"),
    NC(illuminant_name, 8, "F8"),
    NC(lookup_algorithm_name, 0, "MonoFwd"),
    NC(lookup_algorithm_name, 4, "Lut"),
};

// Every unlisted form: signature text in quotes when printable, hexadecimal
// otherwise; hexadecimal for the small numeric tables; decimal for the
// lookup algorithms.
const NameCase kUnlisted[] = {
    NC(tag_sig_name, icm_sig("clrt"), "Unrecognized - 'clrt'"),
    NC(tag_sig_name, icm_sig("clot"), "Unrecognized - 'clot'"),
    NC(tag_sig_name, 0, "Unrecognized - 0x0"),
    NC(technology_name, icm_sig("xxxx"), "Unrecognized - 'xxxx'"),
    NC(type_sig_name, icm_sig("clrt"), "Unrecognized - 'clrt'"),
    NC(colorspace_name, icm_sig("nmcl"), "Unrecognized - 'nmcl'"),
    NC(colorspace_name, icm_sig("1CLR"), "Unrecognized - '1CLR'"),
    NC(profile_class_name, icm_sig("RGB "), "Unrecognized - 'RGB '"),
    NC(platform_name, 0x64657300u, "Unrecognized - 0x64657300"),
    NC(measurement_geometry_name, 3, "Unrecognized - 0x3"),
    NC(rendering_intent_name, 4, "Unrecognized - 0x4"),
    NC(rendering_intent_name, 100, "Unrecognized - 0x64"),
    NC(lookup_function_name, 4, "Unrecognized - 0x4"),
    NC(spot_shape_name, 8, "Unrecognized - 0x8"),
    NC(observer_name, 0xFFFFFFFFu, "Unrecognized - 0xffffffff"),
    NC(illuminant_name, 9, "Unrecognized - 0x9"),
    NC(lookup_algorithm_name, 5, "Unrecognized - 5"),
    NC(lookup_algorithm_name, 0xFFFFFFFFu, "Unrecognized - -1"),
};

#undef NC

TEST(EnumNames, ListedValuesGiveTheirTexts) {
    for (const NameCase& c : kListed) {
        EXPECT_STREQ(c.fn(c.value), c.expected) << c.fn_name << " of 0x" << std::hex << c.value;
    }
}

TEST(EnumNames, UnlistedValuesGiveTheUnrecognisedForm) {
    for (const NameCase& c : kUnlisted) {
        EXPECT_STREQ(c.fn(c.value), c.expected) << c.fn_name << " of 0x" << std::hex << c.value;
    }
}

// Each table formats into its own buffer: an unlisted value in one table
// must not overwrite the text just produced by another.
TEST(EnumNames, UnlistedTextsOfDifferentTablesDoNotShareABuffer) {
    const char* (*fns[])(unsigned int) = {
        tag_sig_name,          technology_name,      type_sig_name,   colorspace_name,
        profile_class_name,    platform_name,        measurement_geometry_name,
        rendering_intent_name, lookup_function_name, spot_shape_name, observer_name,
        illuminant_name,       lookup_algorithm_name,
    };
    std::set<const char*> seen;
    for (auto fn : fns) seen.insert(fn(0x7777u));
    EXPECT_EQ(seen.size(), std::size(fns));
    EXPECT_STREQ(tag_sig_name(0x7777u), "Unrecognized - 0x7777");
    EXPECT_STREQ(rendering_intent_name(0x7777u), "Unrecognized - 0x7777");
    EXPECT_STREQ(lookup_algorithm_name(0x7777u), "Unrecognized - 30583");
}

// A listed text is a constant, so it survives a later unlisted lookup.
TEST(EnumNames, ListedTextSurvivesLaterUnlistedLookup) {
    const char* rgb = colorspace_name(icSigRgbData);
    colorspace_name(icm_sig("zzzz"));
    EXPECT_STREQ(rgb, "RGB");
}

struct FlagCase {
    const char* (*fn)(unsigned int);
    const char* fn_name;
    unsigned int value;
    const char* expected;
};

#define FC(fn, v, text) FlagCase{fn, #fn, v, text}

// Every combination of bit 0 and bit 1, plus higher bits that must be ignored.
const FlagCase kFlags[] = {
    FC(screening_flags_text, 0, "No Default Screen, Lines Per cm"),
    FC(screening_flags_text, 1, "Default Screen, Lines Per cm"),
    FC(screening_flags_text, 2, "No Default Screen, Lines Per Inch"),
    FC(screening_flags_text, 3, "Default Screen, Lines Per Inch"),
    FC(screening_flags_text, 0xFFFFFFFCu, "No Default Screen, Lines Per cm"),
    FC(device_attributes_text, 0, "Reflective, Glossy"),
    FC(device_attributes_text, 1, "Transparency, Glossy"),
    FC(device_attributes_text, 2, "Reflective, Matte"),
    FC(device_attributes_text, 3, "Transparency, Matte"),
    FC(device_attributes_text, 0x80000001u, "Transparency, Glossy"),
    FC(profile_flags_text, 0, "Not Embedded Profile, Use anywhere"),
    FC(profile_flags_text, 1, "Embedded Profile, Use anywhere"),
    FC(profile_flags_text, 2, "Not Embedded Profile, Use with embedded data only"),
    FC(profile_flags_text, 3, "Embedded Profile, Use with embedded data only"),
    FC(profile_flags_text, 0x10002u, "Not Embedded Profile, Use with embedded data only"),
    FC(data_flag_text, 0, "Ascii"),
    FC(data_flag_text, 1, "Binary"),
    FC(data_flag_text, 2, "Ascii"),
    FC(data_flag_text, 3, "Binary"),
};

#undef FC

TEST(FlagTexts, EveryBitCombination) {
    for (const FlagCase& c : kFlags) {
        EXPECT_STREQ(c.fn(c.value), c.expected) << c.fn_name << " of 0x" << std::hex << c.value;
    }
}

// Five calls return five distinct buffers whose texts all stay valid; the
// sixth call reuses the first buffer. Holds for each flag function on its own.
TEST(FlagTexts, FiveRotatingBuffersPerFunction) {
    const char* (*fns[])(unsigned int) = {screening_flags_text, device_attributes_text,
                                          profile_flags_text, data_flag_text};
    for (auto fn : fns) {
        std::string expect[5];
        const char* got[5];
        for (unsigned int i = 0; i < 5; i++) {
            got[i] = fn(i);
            expect[i] = got[i];
        }
        std::set<const char*> distinct(got, got + 5);
        EXPECT_EQ(distinct.size(), 5u);
        for (int i = 0; i < 5; i++) EXPECT_EQ(std::string(got[i]), expect[i]) << i;
        EXPECT_EQ(fn(7), got[0]);
    }
}

// The flag functions keep separate buffers: a call to one does not
// overwrite the text another just returned.
TEST(FlagTexts, FunctionsDoNotShareBuffers) {
    const char* s = screening_flags_text(1);
    for (int i = 0; i < 5; i++) {
        device_attributes_text(3);
        profile_flags_text(3);
        data_flag_text(1);
    }
    EXPECT_STREQ(s, "Default Screen, Lines Per cm");
}

struct DispatchCase {
    int code;
    int value;
    const char* expected;
};

TEST(Enum2Str, DispatchesByCode) {
    const DispatchCase cases[] = {
        {icmEnumScreeningFlags, 3, "Default Screen, Lines Per Inch"},
        {icmEnumDeviceAttributes, 2, "Reflective, Matte"},
        {icmEnumProfileFlags, 3, "Embedded Profile, Use with embedded data only"},
        {icmEnumDataFlag, 1, "Binary"},
        {icmEnumTagSignature, static_cast<int>(icm_sig("rTRC")), "Red Tone Reproduction Curve"},
        {icmEnumTechnology, static_cast<int>(icm_sig("fscn")), "Film Scanner"},
        {icmEnumTypeSignature, static_cast<int>(icm_sig("desc")), "Text Description"},
        {icmEnumColorSpace, static_cast<int>(icm_sig("RGB ")), "RGB"},
        {icmEnumProfileClass, static_cast<int>(icm_sig("mntr")), "Display"},
        {icmEnumPlatform, static_cast<int>(icm_sig("MSFT")), "Microsoft"},
        {icmEnumMeasurementGeometry, 1, "0/45 or 45/0"},
        {icmEnumRenderingIntent, 98, "Absolute Saturation"},
        {icmEnumLookupFunction, 1, "Backward"},
        {icmEnumSpotShape, 4, "Ellipse"},
        {icmEnumObserver, 1, "1931 Two Degrees"},
        {icmEnumIlluminant, 5, "D55"},
        {icmEnumLookupAlgorithm, 3, "MatrixBwd"},
        // Unlisted values are passed on to the table, not turned into a dispatch error.
        {icmEnumTagSignature, static_cast<int>(icm_sig("clrt")), "Unrecognized - 'clrt'"},
        {icmEnumLookupAlgorithm, -1, "Unrecognized - -1"},
        // Sign-extended signatures survive the int argument.
        {icmEnumPlatform, static_cast<int>(0xFFFFFFFFu), "Unrecognized - 0xffffffff"},
        // Code 10 has no table; neither has anything above 17 or below 0.
        {10, 0, "enum2str got unknown type"},
        {10, static_cast<int>(icm_sig("RGB ")), "enum2str got unknown type"},
        {18, 0, "enum2str got unknown type"},
        {1000, 3, "enum2str got unknown type"},
        {-1, 0, "enum2str got unknown type"},
    };
    for (const DispatchCase& c : cases) {
        EXPECT_STREQ(enum2str(c.code, c.value), c.expected) << "code " << c.code;
    }
}

}  // namespace

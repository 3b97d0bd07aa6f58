// Display names of every enumeration, as dumps and messages show them.
#pragma once

// Gives callers readable text for the numeric codes of a profile. Each code below selects one
// enumeration and has a matching function that takes just the value. enum2str instead takes the
// enumeration as its first argument and the value as its second.
enum icmEnumType {
    icmEnumScreeningFlags = 0,
    icmEnumDeviceAttributes = 1,
    icmEnumProfileFlags = 2,
    icmEnumDataFlag = 3,
    icmEnumTagSignature = 4,
    icmEnumTechnology = 5,
    icmEnumTypeSignature = 6,
    icmEnumColorSpace = 7,
    icmEnumProfileClass = 8,
    icmEnumPlatform = 9,
    // The numbering skips 10, so anything indexed by these codes has a gap there.
    icmEnumMeasurementGeometry = 11,
    icmEnumRenderingIntent = 12,
    icmEnumLookupFunction = 13,
    icmEnumSpotShape = 14,
    icmEnumObserver = 15,
    icmEnumIlluminant = 16,
    icmEnumLookupAlgorithm = 17,
};

// Both arguments are signed, so a value above 2147483647 arrives here as a negative number.
const char* enum2str(int etype, int enumval);

const char* screening_flags_text(unsigned int flags);
const char* device_attributes_text(unsigned int attributes);
const char* profile_flags_text(unsigned int flags);
const char* data_flag_text(unsigned int flag);
const char* tag_sig_name(unsigned int sig);
const char* technology_name(unsigned int sig);
const char* type_sig_name(unsigned int sig);
const char* colorspace_name(unsigned int sig);
const char* profile_class_name(unsigned int sig);
const char* platform_name(unsigned int sig);
const char* measurement_geometry_name(unsigned int v);
const char* rendering_intent_name(unsigned int v);
const char* lookup_function_name(unsigned int v);
const char* spot_shape_name(unsigned int v);
const char* observer_name(unsigned int v);
const char* illuminant_name(unsigned int v);
const char* lookup_algorithm_name(unsigned int v);

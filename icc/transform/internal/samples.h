// The samples of one side of a transform as the lookups' values: the sample
// types, the Lab and XYZ codes of PCS buffers, and the store rule. The
// reference and every fast path read and store through these functions, so
// that they agree byte for byte. Internal to the engine.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "icc/colour/lookup.h"
#include "icc/transform/store.h"
#include "icc/transform/transform.h"

// Bytes of one sample (0 for an unknown type).
inline size_t icm_sample_size(int sample) {
    switch (sample) {
    case icmSampleU8: return 1;
    case icmSampleU16: return 2;
    case icmSampleF32: return 4;
    case icmSampleDouble: return 8;
    default: return 0;
    }
}

// Reads one sample as a device value (integer samples scaled to 0..1).
inline double icm_load_device(const unsigned char* p, int sample) {
    if (sample == icmSampleU8) return *p / 255.0;
    if (sample == icmSampleU16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 65535.0;
    }
    if (sample == icmSampleF32) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Stores one device value by the store rule (floats and doubles as
// computed); returns the clip marker or 0.
inline char icm_store_device(double x, unsigned char* p, int sample) {
    if (sample == icmSampleU8) return icm_store_u8(x, p);
    if (sample == icmSampleU16) {
        uint16_t v;
        char m = icm_store_u16(x, &v);
        std::memcpy(p, &v, 2);
        return m;
    }
    if (sample == icmSampleF32) {
        const float f = static_cast<float>(x);
        std::memcpy(p, &f, 4);
        return 0;
    }
    std::memcpy(p, &x, 8);
    return 0;
}

// Stores a code (already scaled to 0..Max) by the store rule: + 0.5,
// truncated toward zero, clipped to 0..Max.
template <int Max, class T>
inline char icm_store_code(double code, T* sample) {
    int v = icm_scale_to_int(code, 1.0);
    if (v < 0) {
        *sample = 0;
        return '<';
    }
    if (v > Max) {
        *sample = static_cast<T>(Max);
        return '>';
    }
    *sample = static_cast<T>(v);
    return 0;
}

// The colour channels of one side: reads a pixel's samples as the values
// its lookup takes, and stores the values a lookup gives.
struct icmSideCodec {
    // The codes of the integer PCS encodings.
    enum Codes : int { Device, Lab8, Lab16, LabV2, Xyz16, Values };

    int sample = icmSampleU8;
    unsigned int channels = 3;
    size_t size = 1;  // bytes per sample
    int codes = Device;

    void setup(const icmPixelLayout& l) {
        sample = l.sample;
        channels = l.channels;
        size = icm_sample_size(l.sample);
        codes = Device;
        if (l.encoding == icmChannelsDevice) return;
        if (sample == icmSampleF32 || sample == icmSampleDouble) codes = Values;
        else if (l.encoding == icmChannelsXYZ) codes = Xyz16;
        else if (l.encoding == icmChannelsLabV2) codes = LabV2;
        else codes = sample == icmSampleU8 ? Lab8 : Lab16;
    }

    // Whether the side holds device samples of 0..1 (the byte paths).
    bool device() const { return codes == Device; }

    void load(const unsigned char* px, double* v) const {
        if (codes == Device || codes == Values) {
            for (unsigned int c = 0; c < channels; c++) v[c] = icm_load_device(px + c * size, sample);
            return;
        }
        double code[3];
        for (unsigned int c = 0; c < 3; c++) {
            if (codes == Lab8) {
                code[c] = px[c];
            } else {
                uint16_t s;
                std::memcpy(&s, px + 2 * c, 2);
                code[c] = s;
            }
        }
        switch (codes) {
        case Lab8:
            v[0] = code[0] * 100.0 / 255.0;
            v[1] = code[1] - 128.0;
            v[2] = code[2] - 128.0;
            break;
        case Lab16:
            v[0] = code[0] * 100.0 / 65535.0;
            v[1] = code[1] * 255.0 / 65535.0 - 128.0;
            v[2] = code[2] * 255.0 / 65535.0 - 128.0;
            break;
        case LabV2:
            v[0] = code[0] * 100.0 / 65280.0;
            v[1] = code[1] / 256.0 - 128.0;
            v[2] = code[2] / 256.0 - 128.0;
            break;
        default:  // Xyz16
            for (unsigned int c = 0; c < 3; c++) v[c] = code[c] / 32768.0;
            break;
        }
    }

    // Stores the colour channels; returns bit c set for each channel c that
    // the store rule clipped.
    unsigned int store(const double* v, unsigned char* px) const {
        unsigned int flags = 0;
        if (codes == Device || codes == Values) {
            for (unsigned int c = 0; c < channels; c++)
                if (icm_store_device(v[c], px + c * size, sample) != 0) flags |= 1u << c;
            return flags;
        }
        double code[3];
        switch (codes) {
        case Lab8:
            code[0] = v[0] * 255.0 / 100.0;
            code[1] = v[1] + 128.0;
            code[2] = v[2] + 128.0;
            break;
        case Lab16:
            code[0] = v[0] * 65535.0 / 100.0;
            code[1] = (v[1] + 128.0) * 65535.0 / 255.0;
            code[2] = (v[2] + 128.0) * 65535.0 / 255.0;
            break;
        case LabV2:
            code[0] = v[0] * 65280.0 / 100.0;
            code[1] = (v[1] + 128.0) * 256.0;
            code[2] = (v[2] + 128.0) * 256.0;
            break;
        default:  // Xyz16
            for (unsigned int c = 0; c < 3; c++) code[c] = v[c] * 32768.0;
            break;
        }
        for (unsigned int c = 0; c < 3; c++) {
            char m;
            if (codes == Lab8) {
                m = icm_store_code<255>(code[c], px + c);
            } else {
                uint16_t s;
                m = icm_store_code<65535>(code[c], &s);
                std::memcpy(px + 2 * c, &s, 2);
            }
            if (m != 0) flags |= 1u << c;
        }
        return flags;
    }
};

// The marker of a clipped stored sample: the rule stores 0 below and the
// maximum above.
inline char icm_clip_marker(const unsigned char* p, int sample) {
    if (sample == icmSampleU8) return *p == 0 ? '<' : '>';
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v == 0 ? '<' : '>';
}

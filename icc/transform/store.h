// The store rule of the transform: a device value x (0..1) becomes
// x * M + 0.5 truncated toward zero and clipped to 0..M (M = 255 or 65535).
// Values beyond the int range saturate and NaN gives 0, where a plain
// conversion would be undefined.
#pragma once

#include <climits>
#include <cstdint>

// x * scale + 0.5 truncated toward zero, saturating at the int range.
inline int icm_scale_to_int(double x, double scale) {
    double d = x * scale + 0.5;
    if (d != d) return 0;
    if (d >= 2147483647.0) return INT_MAX;
    if (d <= -2147483648.0) return INT_MIN;
    return static_cast<int>(d);
}

// Stores x as a sample of 0..Max; returns '<' or '>' when it clipped, else 0.
template <int Max, class T>
inline char icm_store_sample(double x, T* sample) {
    int v = icm_scale_to_int(x, static_cast<double>(Max));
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

inline char icm_store_u8(double x, uint8_t* byte) { return icm_store_sample<255>(x, byte); }
inline char icm_store_u16(double x, uint16_t* sample) { return icm_store_sample<65535>(x, sample); }

// Unsigned 32-bit size arithmetic with an overflow marker.
//
// 4294967295 (all ones) is never a valid size: every operation returns it when
// the true result does not fit, and size_add, size_align and size_mul (with a
// non-zero other operand) carry it through, so a chain needs one test at its end.
#pragma once

inline constexpr unsigned int ICM_SIZE_OVERFLOW = 4294967295u;

constexpr unsigned int size_add(unsigned int a, unsigned int b) {
    return b > ICM_SIZE_OVERFLOW - a ? ICM_SIZE_OVERFLOW : a + b;
}

constexpr unsigned int size_sub(unsigned int a, unsigned int b) {
    return a < b ? ICM_SIZE_OVERFLOW : a - b;
}

constexpr unsigned int size_mul(unsigned int a, unsigned int b) {
    if (a == 0 || b == 0) return 0;
    return a > ICM_SIZE_OVERFLOW / b ? ICM_SIZE_OVERFLOW : a * b;
}

constexpr unsigned int size_pow(unsigned int a, unsigned int n) {
    unsigned int r = 1;
    for (unsigned int i = 0; i < n && r != ICM_SIZE_OVERFLOW; i++) r = size_mul(r, a);
    return r;
}

// Round v up to a multiple of align (a power of two).
constexpr unsigned int size_align(unsigned int align, unsigned int v) {
    if (align - 1 > ICM_SIZE_OVERFLOW - v) return ICM_SIZE_OVERFLOW;
    return (v + align - 1) & ~(align - 1);
}

constexpr int size_add_overflows(unsigned int a, unsigned int b) { return b > ICM_SIZE_OVERFLOW - a ? 1 : 0; }

constexpr int size_sub_underflows(unsigned int a, unsigned int b) { return a < b ? 1 : 0; }

// b is an element size and never 0.
constexpr int size_mul_overflows(unsigned int a, unsigned int b) { return a > ICM_SIZE_OVERFLOW / b ? 1 : 0; }

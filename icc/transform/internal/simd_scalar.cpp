// The kernel one pixel at a time, for processors without AVX2.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "icc/tags/lut.h"
#include "icc/tags/tone_curve.h"
#include "icc/transform/internal/simd_plan.h"
#include "icc/transform/store.h"

// Exactness rests on every product and sum being rounded on its own: no
// fused multiply-adds (the library is built with -ffp-contract=off; clang
// also takes it from the source).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace icm_simd_scalar {

// The shared kernel text included at the end of this namespace is written in terms of a lane
// count, a vector type, a mask type and small operations on them; here each is defined for a
// single double and a single bool. The kernel thus runs the same sequence of operations as at the
// wider levels. Range checks are left to the kernel: the index and store operations convert
// whatever they are given.
constexpr int W = 1;
typedef double V;
typedef bool M;
inline V vset(double d) { return d; }
inline V vload(const double* p) { return *p; }
inline void vstore(double* p, V v) { *p = v; }
inline V vfloor(V v) { return std::floor(v); }
inline V vtrunc(V v) { return std::trunc(v); }
inline V vrint(V v) { return std::nearbyint(v); }
inline V vabs(V v) { return std::fabs(v); }
// A comparison with NaN is false, so mnot(lt(a, b)) is true for NaN while ge(a, b) is not.
inline M lt(V a, V b) { return a < b; }
inline M le(V a, V b) { return a <= b; }
inline M gt(V a, V b) { return a > b; }
inline M ge(V a, V b) { return a >= b; }
inline M eq(V a, V b) { return a == b; }
inline M mand(M a, M b) { return a && b; }
inline M mor(M a, M b) { return a || b; }
inline M mnot(M a) { return !a; }
inline V sel(M m, V a, V b) { return m ? a : b; }
inline unsigned int mbits(M m) { return m ? 1u : 0u; }
inline V gather(const double* base, V idx) { return base[static_cast<size_t>(idx)]; }
inline void vstore_i32(int32_t* p, V v) { *p = static_cast<int32_t>(v); }
inline void vstoreu_i32(void* p, V v) {
    const int32_t k = static_cast<int32_t>(v);
    std::memcpy(p, &k, sizeof k);
}
inline void vstoreu_i32_pairs(void* p, V a, V b) {
    const int32_t k[2] = {static_cast<int32_t>(a), static_cast<int32_t>(b)};
    std::memcpy(p, k, sizeof k);
}
// The conversion drops the fraction and is undefined outside the target's range, so v must already
// be limited.
inline void vstore_u8(uint8_t* p, V v) { *p = static_cast<uint8_t>(v); }
inline void vstore_u16(uint16_t* p, V v) { *p = static_cast<uint16_t>(v); }
inline void gather_pair_at(const double* base, const int32_t* k, V& lo, V& hi) {
    lo = base[k[0]];
    hi = base[k[0] + 1];
}
inline void gather_pair(const double* base, V idx, V& lo, V& hi) {
    const size_t k = static_cast<size_t>(idx);
    lo = base[k];
    hi = base[k + 1];
}
// The lookup's own sum over the vertices.
inline void rows_sum(const double* g, unsigned int m, unsigned int vertices, const int32_t (*off)[W],
                     const double (*w)[W], V* out) {
    // Room for four outputs, so m must not exceed 4. Starting from the first product instead of
    // 0.0 keeps the sign of a negative zero.
    double acc[4];
    const double* p = g + off[0][0];
    for (unsigned int o = 0; o < m; o++) acc[o] = w[0][0] * p[o];
    for (unsigned int k = 1; k < vertices; k++) {
        p = g + off[k][0];
        const double wk = w[k][0];
        for (unsigned int o = 0; o < m; o++) acc[o] += wk * p[o];
    }
    for (unsigned int o = 0; o < m; o++) out[o] = acc[o];
}
// The shift leaves the exponent and 7 mantissa bits. Index 0 is t = 2^-7; t = 1.0 gives (1023 -
// 1016) * 128 = 896, and the 1280 seeds end below t = 8.
inline void seed_index(V t, int32_t* k) {
    uint64_t b;
    std::memcpy(&b, &t, sizeof b);
    *k = static_cast<int32_t>((b >> 45) - 1016 * 128);
}
inline V seed_at(const double* table, const int32_t* k) { return table[*k]; }
// For v = 1.5 the index is 20 * 256 + 128 = 5248. A v below 2^-20 gives a negative index, which
// must not reach bucket_entry_at.
inline void bucket_index(V v, int32_t* k) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    *k = static_cast<int32_t>((b >> 44) - icmSimdCurveCodes::kBucketBase);
}
inline void bucket_entry_at(const double (*table)[4], const int32_t* k, V* e) {
    for (int o = 0; o < 4; o++) e[o] = table[*k][o];
}

#include "icc/transform/internal/simd_kernels.h"

}  // namespace icm_simd_scalar

size_t icm_simd_kernel_scalar(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                              uint16_t* clipFlags, size_t n, uint32_t* redo) {
    return icm_simd_scalar::kernel(p, in, inBpp, out, outBpp, clipFlags, n, redo);
}

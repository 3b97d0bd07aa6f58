// The kernel eight pixels at a time with AVX-512 (compiled for AVX-512F
// whatever the build's target; called only when the processor has it).
#include <immintrin.h>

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

#if defined(__x86_64__)
// GCC takes the target for the code that follows; clang attaches it to
// every function declared until the pop.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#endif
// The compiler's own gather and rounding intrinsics start from an
// undefined register, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f")
#endif

namespace icm_simd_avx512 {

constexpr int W = 8;
typedef __m512d V;
typedef __mmask8 M;
inline V vset(double d) { return _mm512_set1_pd(d); }
inline V vload(const double* p) { return _mm512_load_pd(p); }
inline void vstore(double* p, V v) { _mm512_store_pd(p, v); }
inline V vfloor(V v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline V vtrunc(V v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
inline V vrint(V v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline V vabs(V v) { return _mm512_abs_pd(v); }
inline M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
inline M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
inline M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
inline M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
inline M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
inline M mand(M a, M b) { return static_cast<M>(a & b); }
inline M mor(M a, M b) { return static_cast<M>(a | b); }
inline M mnot(M a) { return static_cast<M>(~a); }
inline V sel(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
inline unsigned int mbits(M m) { return m; }
// Lanes loaded one by one and assembled: on the processors measured this
// is more than twice as fast as the gather instruction.
template <class I>
inline V load_lanes(const double* base, const I* k) {
    __m128d a = _mm_loadh_pd(_mm_load_sd(base + k[0]), base + k[1]);
    __m128d b = _mm_loadh_pd(_mm_load_sd(base + k[2]), base + k[3]);
    __m128d c = _mm_loadh_pd(_mm_load_sd(base + k[4]), base + k[5]);
    __m128d d = _mm_loadh_pd(_mm_load_sd(base + k[6]), base + k[7]);
    __m256d ab = _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
    __m256d cd = _mm256_insertf128_pd(_mm256_castpd128_pd256(c), d, 1);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(ab), cd, 1);
}
inline V gather(const double* base, V idx) {
    alignas(32) int32_t k[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm512_cvttpd_epi32(idx));
    return load_lanes(base, k);
}
inline void vstore_i32(int32_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), _mm512_cvttpd_epi32(v)); }
inline void vstoreu_i32(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), _mm512_cvttpd_epi32(v)); }
inline void vstoreu_i32_pairs(void* p, V a, V b) {
    const __m256i x = _mm512_cvttpd_epi32(a), y = _mm512_cvttpd_epi32(b);
    const __m256i lo = _mm256_unpacklo_epi32(x, y), hi = _mm256_unpackhi_epi32(x, y);  // lanes 0 1 4 5, 2 3 6 7
    _mm256_storeu_si256(static_cast<__m256i*>(p), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(static_cast<__m256i*>(p) + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
}
// Lanes holding whole numbers 0..255 as bytes.
inline void vstore_u8(uint8_t* p, V v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                     _mm512_cvtepi32_epi8(_mm512_castsi256_si512(_mm512_cvttpd_epi32(v))));
}
// Lanes holding whole numbers 0..65535 as 16-bit samples.
inline void vstore_u16(uint16_t* p, V v) {
    __m256i w = _mm512_cvtepi32_epi16(_mm512_castsi256_si512(_mm512_cvttpd_epi32(v)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(w));
}
// base[k[l]] and base[k[l] + 1] per lane, from one 128-bit load per lane.
inline void gather_pair_at(const double* base, const int32_t* k, V& lo, V& hi) {
    __m256d ab = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[0])), _mm_loadu_pd(base + k[1]), 1);
    __m256d cd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[2])), _mm_loadu_pd(base + k[3]), 1);
    __m256d ef = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[4])), _mm_loadu_pd(base + k[5]), 1);
    __m256d gh = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[6])), _mm_loadu_pd(base + k[7]), 1);
    __m512d a = _mm512_insertf64x4(_mm512_castpd256_pd512(ab), cd, 1);
    __m512d b = _mm512_insertf64x4(_mm512_castpd256_pd512(ef), gh, 1);
    lo = _mm512_permutex2var_pd(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    hi = _mm512_permutex2var_pd(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
}
// base[idx] and base[idx + 1] per lane.
inline void gather_pair(const double* base, V idx, V& lo, V& hi) {
    alignas(32) int32_t k[8];
    vstore_i32(k, idx);
    gather_pair_at(base, k, lo, hi);
}
inline void seed_index(V t, int32_t* k) {
    __m512i b = _mm512_srli_epi64(_mm512_castpd_si512(t), 45);
    b = _mm512_sub_epi64(b, _mm512_set1_epi64(1016 * 128));
    _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm512_cvtepi64_epi32(b));
}
inline V seed_at(const double* table, const int32_t* k) { return load_lanes(table, k); }

#include "icc/transform/internal/simd_rows4.h"

inline void rows_sum(const double* g, unsigned int m, unsigned int vertices, const int32_t (*off)[W],
                     const double (*w)[W], V* out) {
    __m256d acc[8], lo[4], hi[4];
    for (unsigned int l = 0; l < 8; l++) acc[l] = row_sum(g, m, vertices, off, w, l);
    transpose4(acc, lo);
    transpose4(acc + 4, hi);
    for (unsigned int o = 0; o < m; o++) out[o] = _mm512_insertf64x4(_mm512_castpd256_pd512(lo[o]), hi[o], 1);
}

inline void bucket_index(V v, int32_t* k) {
    __m512i b = _mm512_srli_epi64(_mm512_castpd_si512(v), 44);
    b = _mm512_sub_epi64(b, _mm512_set1_epi64(icmSimdCurveCodes::kBucketBase));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(k), _mm512_cvtepi64_epi32(b));
}
inline void bucket_entry_at(const double (*table)[4], const int32_t* k, V* e) {
    __m256d r[8], lo[4], hi[4];
    for (int l = 0; l < 8; l++) r[l] = _mm256_loadu_pd(table[k[l]]);
    transpose4(r, lo);
    transpose4(r + 4, hi);
    for (int o = 0; o < 4; o++) e[o] = _mm512_insertf64x4(_mm512_castpd256_pd512(lo[o]), hi[o], 1);
}

#include "icc/transform/internal/simd_kernels.h"

}  // namespace icm_simd_avx512

size_t icm_simd_kernel_avx512(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                              uint16_t* clipFlags, size_t n, uint32_t* redo) {
    return icm_simd_avx512::kernel(p, in, inBpp, out, outBpp, clipFlags, n, redo);
}

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
size_t icm_simd_kernel_avx512(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                              uint16_t* clipFlags, size_t n, uint32_t* redo) {
    return icm_simd_kernel_scalar(p, in, inBpp, out, outBpp, clipFlags, n, redo);
}
#endif

// The kernel four pixels at a time with AVX2 (compiled for AVX2 whatever
// the build's target; called only when the processor has it).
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
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#endif
// The compiler's own gather and rounding intrinsics start from an
// undefined register, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx2")
#endif

namespace icm_simd_avx2 {

constexpr int W = 4;
typedef __m256d V;
typedef __m256d M;
inline V vset(double d) { return _mm256_set1_pd(d); }
inline V vload(const double* p) { return _mm256_load_pd(p); }
inline void vstore(double* p, V v) { _mm256_store_pd(p, v); }
inline V vfloor(V v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline V vtrunc(V v) { return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
inline V vrint(V v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline V vabs(V v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
inline M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
inline M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline M ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
inline M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
inline M mand(M a, M b) { return _mm256_and_pd(a, b); }
inline M mor(M a, M b) { return _mm256_or_pd(a, b); }
inline M mnot(M a) { return _mm256_xor_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))); }
inline V sel(M m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
inline unsigned int mbits(M m) { return static_cast<unsigned int>(_mm256_movemask_pd(m)); }
// Lanes loaded one by one and assembled: on the processors measured this
// is faster than the gather instruction.
template <class I>
inline V load_lanes(const double* base, const I* k) {
    __m128d a = _mm_loadh_pd(_mm_load_sd(base + k[0]), base + k[1]);
    __m128d b = _mm_loadh_pd(_mm_load_sd(base + k[2]), base + k[3]);
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
}
inline V gather(const double* base, V idx) {
    alignas(16) int32_t k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm256_cvttpd_epi32(idx));
    return load_lanes(base, k);
}
inline void vstore_i32(int32_t* p, V v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(v)); }
inline void vstoreu_i32(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_cvttpd_epi32(v)); }
inline void vstoreu_i32_pairs(void* p, V a, V b) {
    const __m128i x = _mm256_cvttpd_epi32(a), y = _mm256_cvttpd_epi32(b);
    _mm_storeu_si128(static_cast<__m128i*>(p), _mm_unpacklo_epi32(x, y));
    _mm_storeu_si128(static_cast<__m128i*>(p) + 1, _mm_unpackhi_epi32(x, y));
}
// Lanes holding whole numbers 0..255 as bytes.
inline void vstore_u8(uint8_t* p, V v) {
    __m128i w = _mm_packus_epi32(_mm256_cvttpd_epi32(v), _mm_setzero_si128());
    int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(w, _mm_setzero_si128()));
    std::memcpy(p, &four, sizeof four);
}
// Lanes holding whole numbers 0..65535 as 16-bit samples.
inline void vstore_u16(uint16_t* p, V v) {
    __m128i w = _mm_packus_epi32(_mm256_cvttpd_epi32(v), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), w);
}
// base[k[l]] and base[k[l] + 1] per lane, from one 128-bit load per lane.
inline void gather_pair_at(const double* base, const int32_t* k, V& lo, V& hi) {
    __m256d ac = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[0])), _mm_loadu_pd(base + k[2]), 1);
    __m256d bd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[1])), _mm_loadu_pd(base + k[3]), 1);
    lo = _mm256_unpacklo_pd(ac, bd);
    hi = _mm256_unpackhi_pd(ac, bd);
}
// base[idx] and base[idx + 1] per lane.
inline void gather_pair(const double* base, V idx, V& lo, V& hi) {
    alignas(16) int32_t k[4];
    vstore_i32(k, idx);
    gather_pair_at(base, k, lo, hi);
}
inline void seed_index(V t, int32_t* k) {
    __m256i b = _mm256_srli_epi64(_mm256_castpd_si256(t), 45);
    b = _mm256_sub_epi64(b, _mm256_set1_epi64x(1016 * 128));
    b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm256_castsi256_si128(b));
}
inline V seed_at(const double* table, const int32_t* k) { return load_lanes(table, k); }

#include "icc/transform/internal/simd_rows4.h"

inline void rows_sum(const double* g, unsigned int m, unsigned int vertices, const int32_t (*off)[W],
                     const double (*w)[W], V* out) {
    __m256d acc[4], r[4];
    for (unsigned int l = 0; l < 4; l++) acc[l] = row_sum(g, m, vertices, off, w, l);
    transpose4(acc, r);
    for (unsigned int o = 0; o < m; o++) out[o] = r[o];
}

inline void bucket_index(V v, int32_t* k) {
    __m256i b = _mm256_srli_epi64(_mm256_castpd_si256(v), 44);
    b = _mm256_sub_epi64(b, _mm256_set1_epi64x(icmSimdCurveCodes::kBucketBase));
    b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(k), _mm256_castsi256_si128(b));
}
inline void bucket_entry_at(const double (*table)[4], const int32_t* k, V* e) {
    __m256d r[4];
    for (int l = 0; l < 4; l++) r[l] = _mm256_loadu_pd(table[k[l]]);
    transpose4(r, e);
}

#include "icc/transform/internal/simd_kernels.h"

}  // namespace icm_simd_avx2

size_t icm_simd_kernel_avx2(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                            uint16_t* clipFlags, size_t n, uint32_t* redo) {
    return icm_simd_avx2::kernel(p, in, inBpp, out, outBpp, clipFlags, n, redo);
}

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
size_t icm_simd_kernel_avx2(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                            uint16_t* clipFlags, size_t n, uint32_t* redo) {
    return icm_simd_kernel_scalar(p, in, inBpp, out, outBpp, clipFlags, n, redo);
}
#endif

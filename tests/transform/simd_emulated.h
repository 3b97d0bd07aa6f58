// The vector kernel (icc/transform/internal/simd_kernels.h) built for lane
// types of plain doubles, 4 and 8 lanes wide: the logic of the AVX2 and
// AVX-512 kernels (lane padding, per-lane flags, vertex sums, bucket
// entries) runs on any processor, lane by lane with the scalar operations.
// Included once, by the vector-plan test.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "icc/tags/lut.h"
#include "icc/tags/tone_curve.h"
#include "icc/transform/internal/simd_plan.h"
#include "icc/transform/store.h"

// The lane helpers of simd_kernels.h for W plain lanes.
#define ICM_EMULATED_LANES                                                                                      \
    struct V {                                                                                                  \
        double l[W];                                                                                            \
    };                                                                                                          \
    struct M {                                                                                                  \
        bool l[W];                                                                                              \
    };                                                                                                          \
    template <class F>                                                                                          \
    inline V each(F f) {                                                                                        \
        V r;                                                                                                    \
        for (int i = 0; i < W; i++) r.l[i] = f(i);                                                              \
        return r;                                                                                               \
    }                                                                                                           \
    template <class F>                                                                                          \
    inline M each_flag(F f) {                                                                                   \
        M r;                                                                                                    \
        for (int i = 0; i < W; i++) r.l[i] = f(i);                                                              \
        return r;                                                                                               \
    }                                                                                                           \
    inline V operator+(V a, V b) { return each([&](int i) { return a.l[i] + b.l[i]; }); }                       \
    inline V operator-(V a, V b) { return each([&](int i) { return a.l[i] - b.l[i]; }); }                       \
    inline V operator*(V a, V b) { return each([&](int i) { return a.l[i] * b.l[i]; }); }                       \
    inline V operator/(V a, V b) { return each([&](int i) { return a.l[i] / b.l[i]; }); }                       \
    inline V vset(double d) { return each([&](int) { return d; }); }                                            \
    inline V vload(const double* p) { return each([&](int i) { return p[i]; }); }                               \
    inline void vstore(double* p, V v) {                                                                        \
        for (int i = 0; i < W; i++) p[i] = v.l[i];                                                              \
    }                                                                                                           \
    inline V vfloor(V v) { return each([&](int i) { return std::floor(v.l[i]); }); }                            \
    inline V vtrunc(V v) { return each([&](int i) { return std::trunc(v.l[i]); }); }                            \
    inline V vrint(V v) { return each([&](int i) { return std::nearbyint(v.l[i]); }); }                         \
    inline V vabs(V v) { return each([&](int i) { return std::fabs(v.l[i]); }); }                               \
    inline M lt(V a, V b) { return each_flag([&](int i) { return a.l[i] < b.l[i]; }); }                         \
    inline M le(V a, V b) { return each_flag([&](int i) { return a.l[i] <= b.l[i]; }); }                        \
    inline M gt(V a, V b) { return each_flag([&](int i) { return a.l[i] > b.l[i]; }); }                         \
    inline M ge(V a, V b) { return each_flag([&](int i) { return a.l[i] >= b.l[i]; }); }                        \
    inline M eq(V a, V b) { return each_flag([&](int i) { return a.l[i] == b.l[i]; }); }                        \
    inline M mand(M a, M b) { return each_flag([&](int i) { return a.l[i] && b.l[i]; }); }                      \
    inline M mor(M a, M b) { return each_flag([&](int i) { return a.l[i] || b.l[i]; }); }                       \
    inline M mnot(M a) { return each_flag([&](int i) { return !a.l[i]; }); }                                    \
    inline V sel(M m, V a, V b) { return each([&](int i) { return m.l[i] ? a.l[i] : b.l[i]; }); }               \
    inline unsigned int mbits(M m) {                                                                            \
        unsigned int b = 0;                                                                                     \
        for (int i = 0; i < W; i++) b |= (m.l[i] ? 1u : 0u) << i;                                               \
        return b;                                                                                               \
    }                                                                                                           \
    inline V gather(const double* base, V idx) {                                                                \
        return each([&](int i) { return base[static_cast<size_t>(idx.l[i])]; });                                \
    }                                                                                                           \
    inline void vstore_i32(int32_t* p, V v) {                                                                   \
        for (int i = 0; i < W; i++) p[i] = static_cast<int32_t>(v.l[i]);                                        \
    }                                                                                                           \
    inline void vstoreu_i32(void* p, V v) {                                                                     \
        for (int i = 0; i < W; i++) {                                                                           \
            const int32_t k = static_cast<int32_t>(v.l[i]);                                                     \
            std::memcpy(static_cast<char*>(p) + 4 * i, &k, sizeof k);                                           \
        }                                                                                                       \
    }                                                                                                           \
    inline void vstoreu_i32_pairs(void* p, V a, V b) {                                                          \
        for (int i = 0; i < W; i++) {                                                                           \
            const int32_t k[2] = {static_cast<int32_t>(a.l[i]), static_cast<int32_t>(b.l[i])};                 \
            std::memcpy(static_cast<char*>(p) + 8 * i, k, sizeof k);                                            \
        }                                                                                                       \
    }                                                                                                           \
    inline void vstore_u8(uint8_t* p, V v) {                                                                    \
        for (int i = 0; i < W; i++) p[i] = static_cast<uint8_t>(v.l[i]);                                        \
    }                                                                                                           \
    inline void vstore_u16(uint16_t* p, V v) {                                                                  \
        for (int i = 0; i < W; i++) p[i] = static_cast<uint16_t>(v.l[i]);                                      \
    }                                                                                                           \
    inline void gather_pair_at(const double* base, const int32_t* k, V& lo, V& hi) {                            \
        lo = each([&](int i) { return base[k[i]]; });                                                           \
        hi = each([&](int i) { return base[k[i] + 1]; });                                                       \
    }                                                                                                           \
    inline void gather_pair(const double* base, V idx, V& lo, V& hi) {                                          \
        lo = each([&](int i) { return base[static_cast<size_t>(idx.l[i])]; });                                 \
        hi = each([&](int i) { return base[static_cast<size_t>(idx.l[i]) + 1]; });                              \
    }                                                                                                           \
    inline void rows_sum(const double* g, unsigned int m, unsigned int vertices, const int32_t (*off)[W],      \
                         const double (*w)[W], V* out) {                                                        \
        for (int l = 0; l < W; l++) {                                                                           \
            double acc[4];                                                                                      \
            const double* p = g + off[0][l];                                                                    \
            for (unsigned int o = 0; o < m; o++) acc[o] = w[0][l] * p[o];                                       \
            for (unsigned int k = 1; k < vertices; k++) {                                                       \
                p = g + off[k][l];                                                                              \
                for (unsigned int o = 0; o < m; o++) acc[o] += w[k][l] * p[o];                                  \
            }                                                                                                   \
            for (unsigned int o = 0; o < m; o++) out[o].l[l] = acc[o];                                          \
        }                                                                                                       \
    }                                                                                                           \
    inline void seed_index(V t, int32_t* k) {                                                                   \
        for (int i = 0; i < W; i++) {                                                                           \
            uint64_t b;                                                                                         \
            std::memcpy(&b, &t.l[i], sizeof b);                                                                 \
            k[i] = static_cast<int32_t>((b >> 45) - 1016 * 128);                                                \
        }                                                                                                       \
    }                                                                                                           \
    inline V seed_at(const double* table, const int32_t* k) {                                                   \
        return each([&](int i) { return table[k[i]]; });                                                        \
    }                                                                                                           \
    inline void bucket_index(V v, int32_t* k) {                                                                 \
        for (int i = 0; i < W; i++) {                                                                           \
            uint64_t b;                                                                                         \
            std::memcpy(&b, &v.l[i], sizeof b);                                                                 \
            k[i] = static_cast<int32_t>((b >> 44) - icmSimdCurveCodes::kBucketBase);                            \
        }                                                                                                       \
    }                                                                                                           \
    inline void bucket_entry_at(const double (*table)[4], const int32_t* k, V* e) {                             \
        for (int i = 0; i < W; i++)                                                                             \
            for (int o = 0; o < 4; o++) e[o].l[i] = table[k[i]][o];                                             \
    }

namespace icm_simd_emulated4 {
// Compiles one kernel source at two widths by giving it a different set of helpers each time. In
// each namespace W comes first, because the macro body uses it; the macro then defines V for
// values and M for flags; the kernel text comes last, so that its calls find these helpers.
// Separate namespaces keep the two sets of equally named types and functions apart in one
// translation unit. Headers the kernel relies on belong at the top of the file, since one first
// included inside a namespace would declare its names there.
constexpr int W = 4;
// sel picks between two values that are both already computed, and gather reads memory for every
// lane, so even a lane whose result is dropped needs a valid index. gather_pair also reads the
// entry after the index. Comparisons with NaN give false, so mnot(lt(a, b)) is not the same as
// ge(a, b). vrint follows the current rounding mode; by default ties go to even, 2.5 to 2. The
// integer stores truncate, 254.9 to 254, and a value outside the target type is undefined
// behaviour, so rounding and clamping have to come before them.
ICM_EMULATED_LANES
#include "icc/transform/internal/simd_kernels.h"
}  // namespace icm_simd_emulated4

namespace icm_simd_emulated8 {
constexpr int W = 8;
// seed_index keeps a double's exponent and top 7 mantissa bits, 128 steps per power of two counted
// from 1/128: 0.5 gives 768, 0.75 gives 832 and 1.0 gives 896. Smaller or negative inputs fall
// outside that range, so callers must exclude them before seed_at. bucket_index keeps 8 mantissa
// bits, 256 steps per power of two. rows_sum starts from vertex 0 and adds the others in order,
// which fixes the floating-point rounding; it needs at least one vertex and at most 4 outputs, the
// size of acc. Weights 0.25 and 0.75 on entries 0.2 and 0.6 give 0.5.
ICM_EMULATED_LANES
#include "icc/transform/internal/simd_kernels.h"
}  // namespace icm_simd_emulated8

#undef ICM_EMULATED_LANES

// Weighted sums of CLUT rows with the (up to four) outputs of a grid point
// in one 256-bit register, for the AVX2 and AVX-512 kernels: one load per
// vertex instead of one gathered load per vertex and output. Each output
// lane performs the lookup's own operations in its order,
//   acc = w[0] * row[0];  acc = acc + w[k] * row[k]  (k = 1 ..),
// so the bits are the same. Included inside a level's namespace after W.
// No include guard: included once per level.

// The sum for lane l of vertex offsets off[k][l] and weights w[k][l].
inline __m256d row_sum(const double* g, unsigned int m, unsigned int vertices, const int32_t (*off)[W],
                       const double (*w)[W], unsigned int l) {
    if (m == 4) {
        __m256d acc = _mm256_mul_pd(_mm256_set1_pd(w[0][l]), _mm256_loadu_pd(g + off[0][l]));
        for (unsigned int k = 1; k < vertices; k++)
            acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(w[k][l]), _mm256_loadu_pd(g + off[k][l])));
        return acc;
    }
    // Fewer outputs: the lanes past m are neither read nor used.
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(m), _mm256_setr_epi64x(0, 1, 2, 3));
    __m256d acc = _mm256_mul_pd(_mm256_set1_pd(w[0][l]), _mm256_maskload_pd(g + off[0][l], mask));
    for (unsigned int k = 1; k < vertices; k++)
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(w[k][l]), _mm256_maskload_pd(g + off[k][l], mask)));
    return acc;
}

// Four rows (one per pixel) to four registers of one output each.
inline void transpose4(const __m256d* a, __m256d* r) {
    __m256d t0 = _mm256_unpacklo_pd(a[0], a[1]), t1 = _mm256_unpackhi_pd(a[0], a[1]);
    __m256d t2 = _mm256_unpacklo_pd(a[2], a[3]), t3 = _mm256_unpackhi_pd(a[2], a[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The kernel of icmSimdPlan, written once over a lane type. Each level's
// unit includes this file inside its own namespace after defining:
//   W                      lanes
//   V, M                   W doubles, W lane flags
//   vset(d) vload(p)       broadcast, load W doubles
//   vstore(p, v)           store W doubles
//   vfloor vtrunc vrint    rounding down, toward zero, to nearest
//   vabs
//   lt le gt ge eq         ordered comparisons (false for NaN)
//   mand mor mnot sel      flag logic; sel(m, a, b) = m ? a : b per lane
//   mbits(m)               the flags as bits, lane 0 lowest
//   gather(base, idx)      base[idx] per lane; idx holds whole numbers
//   seed_index(t, k)       k[l] = the seed's index of lane l (exponent and 7
//                          mantissa bits of t, from 2^-7)
//   seed_at(table, k)      table[k[l]] per lane
//   bucket_index(v, k)     k[l] = (bits of v >> 44) - kBucketBase per lane
//   bucket_entry_at(t, k, e)  e[0..3] = t[k[l]][0..3] per lane
//   vstore_i32 vstore_u8 vstore_u16  lanes (whole numbers) as int32, bytes
//                          or 16-bit samples
//   vstoreu_i32(p, v)      lanes (int32 values) as int32 to unaligned p
//   vstoreu_i32_pairs(p, a, b)  a[l] and b[l] as int32 to p + 8 l, p + 8 l + 4
//   gather_pair(t, i, a, b) t[i] and t[i + 1] per lane
//   gather_pair_at(t, k, a, b)  the same for the indices k[0 .. W - 1] in memory
//   rows_sum               the CLUT's weighted sum of grid rows per lane
// Every arithmetic expression below repeats the lookups' own, operation for
// operation (the build never contracts into fused multiply-adds), so equal
// inputs give equal bits on every level The vector-plan test also builds
// it for emulated lanes of plain doubles (tests/transform/simd_emulated.h):
// a helper added here is added there too.
// No include guard: included once per level, inside that level's namespace.

constexpr double kLabEpsilon = 0.008856451586;
constexpr double kLabKappa = 7.787036979;
constexpr double kLabOffset = 16.0 / 116.0;
constexpr double kLabFinvKnee = 24.0 / 116.0;

// Where v falls in a table of top + 1 entries: lower index and fraction,
// NaN and values below 0 clipped to 0, above top to top.
inline void interval(V v, double top, double last, V& i, V& f) {
    V x = v * vset(top);
    x = sel(ge(x, vset(0.0)), x, vset(0.0));
    x = sel(gt(x, vset(top)), vset(top), x);
    i = vfloor(x);
    i = sel(gt(i, vset(last)), vset(last), i);
    f = x - i;
}

// The CLUT cell of v: base element offset and fractions.
template <unsigned int N>
inline V locate(const icmLut* lut, const V* v, V* f) {
    const double top = static_cast<double>(lut->clutPoints - 1);
    const double last = static_cast<double>(lut->clutPoints) - 2.0;
    V base = vset(0.0);
    for (unsigned int c = 0; c < N; c++) {
        V i;
        interval(v[c], top, last, i, f[c]);
        base = base + i * vset(static_cast<double>(lut->gridStride[c]));
    }
    return base;
}

// The vertices and weights of multilinear interpolation, in the lookup's
// order: off[k] the element offset of corner k, w[k] its weight.
template <unsigned int N>
inline unsigned int clut_vertices(const icmLut* lut, const V* v, int32_t (*off)[W], double (*w)[W]) {
    constexpr unsigned int n = N;
    V f[N];
    V base = locate<N>(lut, v, f);
    V wk[1u << N];
    wk[0] = vset(1.0);
    for (unsigned int c = 0; c < n; c++) {
        unsigned int half = 1u << c;
        V fc = f[c];
        for (unsigned int j = 0; j < half; j++) {
            wk[half + j] = wk[j] * fc;
            wk[j] = wk[j] * (vset(1.0) - fc);
        }
    }
    for (unsigned int k = 0; k < (1u << n); k++) {
        vstore(w[k], wk[k]);
        vstore_i32(off[k], base + vset(static_cast<double>(lut->cubeOffsets[k])));
    }
    return 1u << n;
}

// Simplex interpolation. The lookup sorts the channels by fraction, largest
// first, ties in channel order; here each channel's rank is counted instead:
// rank(c) = #{c' < c : f[c'] >= f[c]} + #{c' > c : f[c'] > f[c]}.
template <unsigned int N>
inline unsigned int simplex_vertices(const icmLut* lut, const V* v, int32_t (*off)[W], double (*w)[W]) {
    constexpr unsigned int n = N;
    V f[N];
    V base = locate<N>(lut, v, f);
    V rank[N];
    for (unsigned int c = 0; c < n; c++) {
        V r = vset(0.0);
        for (unsigned int k = 0; k < n; k++) {
            if (k == c) continue;
            M before = k < c ? ge(f[k], f[c]) : gt(f[k], f[c]);
            r = sel(before, r + vset(1.0), r);
        }
        rank[c] = r;
    }
    // fs[s]: the fraction of rank s; vertex s + 1 lies after s + 1 steps.
    V fs[N];
    vstore_i32(off[0], base);
    for (unsigned int s = 0; s < n; s++) {
        V x = vset(0.0), o = base;
        for (unsigned int c = 0; c < n; c++) {
            x = sel(eq(rank[c], vset(static_cast<double>(s))), f[c], x);
            o = sel(le(rank[c], vset(static_cast<double>(s))), o + vset(static_cast<double>(lut->gridStride[c])), o);
        }
        fs[s] = x;
        vstore_i32(off[s + 1], o);
    }
    vstore(w[0], vset(1.0) - fs[0]);
    for (unsigned int s = 0; s < n; s++) vstore(w[s + 1], s + 1 < n ? fs[s] - fs[s + 1] : fs[s]);
    return n + 1;
}

// t^(1/3) for t in the cube root's branch (t > kLabEpsilon), without a
// division: a seed of t^(-1/3) within 0.13 %, two third-order steps
// r += r e (1/3 + 2/9 e) with e = 1 - t r^3 (each takes a relative error d
// to about 4.7 d^3: 1.3e-3 -> 1e-8 -> rounding), then t^(1/3) = t r^2. Lanes
// where the result's cube differs from t by more than 1e-14 t, or t > 8,
// are marked bad (the bound of simd_plan.cpp assumes both and nothing else
// about how the result was found).
// r is the seed (seed_index of seed_clamp(t)).
inline V seed_clamp(V t) {
    V tc = sel(gt(t, vset(0.0078125)), t, vset(0.0078125));
    return sel(lt(tc, vset(7.99)), tc, vset(7.99));
}

inline V cube_root(V r, V t, M inBranch, M& bad) {
    for (int k = 0; k < 2; k++) {
        V e = vset(1.0) - t * (r * r * r);
        r = r + r * (e * (vset(1.0 / 3.0) + vset(2.0 / 9.0) * e));
    }
    V y = (t * r) * r;
    V res = y * y * y - t;
    M good = mand(le(vabs(res), vset(1e-14) * t), le(t, vset(8.0)));
    bad = mor(bad, mand(inBranch, mnot(good)));
    return y;
}

inline V lab_f(V seed, V t, M& bad) {
    M branch = gt(t, vset(kLabEpsilon));
    V lin = vset(kLabKappa) * t + vset(kLabOffset);
    return sel(branch, cube_root(seed, t, branch, bad), lin);
}

// v^3 (approximate: two roundings instead of one) for v > kLabFinvKnee;
// lanes with v > 2 are marked bad.
inline V lab_finv(V v, M& bad) {
    M branch = gt(v, vset(kLabFinvKnee));
    bad = mor(bad, mand(branch, gt(v, vset(2.0))));
    return sel(branch, v * v * v, (v - vset(kLabOffset)) / vset(kLabKappa));
}

// The decision of a final inverse curve, from the entry e of v's bucket:
// code j of v, bad when undecided. The entry decides it (see
// icmSimdCurveCodes); v in a bucket holding several decision values, or
// outside the buckets (not in), is searched.
inline V curve_code(const icmSimdCurveCodes& c, V v, const V* e, M in, double vmin, double vmax, M& bad) {
    M search = mor(mnot(in), lt(e[2], vset(0.0)));
    M above = gt(v, e[1]);
    V pos = sel(above, e[2] + vset(1.0), e[2]);
    M good = mor(lt(v, e[0]), above);
    if (mbits(search) != 0) {
        V found = vset(0.0);
        for (int step = 256; step >= 1; step >>= 1) {
            V cand = found + vset(static_cast<double>(step));
            found = sel(le(gather(c.thr, cand), v), cand, found);
        }
        M decided = mand(gt(v, gather(c.lo, found)), lt(v, gather(c.hi, found)));
        pos = sel(search, found, pos);
        good = mor(mand(search, decided), mand(mnot(search), good));
    }
    good = mand(good, mand(ge(v, vset(vmin)), le(v, vset(vmax))));
    bad = mor(bad, mnot(good));
    return pos;
}

// ---- The block kernel ----
// The pixels of a block are held channel by channel (x[c][i]) and each stage
// runs over the whole block before the next, so that its constants stay in
// registers and nothing is chosen per pixel.

constexpr size_t kBlockMax = kIcmBlockPixels;  // the engine's block (internal/block.h)

struct Block {
    // Rows 4 KiB + 192 bytes apart: loads of one channel do not alias
    // stores of the next.
    alignas(64) double x[4][kBlockMax + 24];
    unsigned int bad[kBlockMax / W];  // lane flags per vector
    size_t vectors;
    // Table indices per channel: found in one pass and read back in the
    // next, so that no lane is moved from a vector register to an address.
    alignas(64) int32_t idx[3][kBlockMax];
};

// t0 + f (t1 - t0) with t0, t1 the entries around v per lane, for row x of
// the block (top + 1 entries in t): the positions of every vector first,
// then the entries.
inline void interpolate_row(const double* t, double top, double last, Block& b, double* x) {
    for (size_t j = 0; j < b.vectors; j++) {
        V i, f;
        interval(vload(x + j * W), top, last, i, f);
        vstore(x + j * W, f);
        vstore_i32(b.idx[0] + j * W, i);
    }
    for (size_t j = 0; j < b.vectors; j++) {
        V f = vload(x + j * W), t0, t1;
        gather_pair_at(t, b.idx[0] + j * W, t0, t1);
        vstore(x + j * W, t0 + f * (t1 - t0));
    }
}

// The bucket index of every value of row x (values outside 2^-20 .. 4 as
// 1), the first pass of the final decisions.
inline void bucket_indices(const Block& b, const double* x, int32_t* bi) {
    for (size_t j = 0; j < b.vectors; j++) {
        const V v = vload(x + j * W);
        const M in = mand(ge(v, vset(0x1p-20)), lt(v, vset(4.0)));
        bucket_index(sel(in, v, vset(1.0)), bi + j * W);
    }
}

// The decisions of a final inverse curve for 8-bit output (curve_code) for
// channel row x of the block: x gets the codes and undecided lanes are
// flagged in b.bad. The buckets' indices of every vector first, then their
// entries, so that many vectors' reads are in flight at once.
inline void curve_code_row(const icmSimdCurveCodes& c, double vmin, double vmax, Block& b, double* x) {
    int32_t* const bi = b.idx[1];
    bucket_indices(b, x, bi);
    for (size_t j = 0; j < b.vectors; j++) {
        const V v = vload(x + j * W);
        const M in = mand(ge(v, vset(0x1p-20)), lt(v, vset(4.0)));
        V e[4];
        bucket_entry_at(c.entry, bi + j * W, e);
        M bad = lt(vset(1.0), vset(0.0));
        const V code = curve_code(c, v, e, in, vmin, vmax, bad);
        b.bad[j] |= mbits(bad);
        vstore(x + j * W, code);
    }
}

// The decisions of a final inverse curve for 16-bit output (see
// icmSimdWideCodes) for channel row x of the block: x gets the codes and
// undecided lanes are flagged in b.bad. In passes over the block, so that
// the table reads of many vectors are in flight at once: the buckets'
// indices, their entries and the guesses, then the guesses' decision
// values (and, where a lane missed, those of its neighbour on the side of
// v: the decided intervals are disjoint, so no other can hold v).
inline void wide_code_row(const icmSimdWideCodes& w, double vmin, double vmax, Block& b, double* x) {
    alignas(64) double guess[kBlockMax], bands[kBlockMax];
    int32_t* const bi = b.idx[1];
    int32_t* const ki = b.idx[0];
    bucket_indices(b, x, bi);
    for (size_t j = 0; j < b.vectors; j++) {
        const V v = vload(x + j * W);
        V e[4];
        bucket_entry_at(w.bucket, bi + j * W, e);
        // The guess within 1..65536 (NaN to 1), so that every index read is
        // inside thr.
        V k = vfloor(e[2] + (v - e[0]) * e[1]);
        k = sel(ge(k, vset(1.0)), k, vset(1.0));
        k = sel(le(k, vset(65536.0)), k, vset(65536.0));
        vstore(guess + j * W, k);
        vstore(bands + j * W, e[3]);
        vstore_i32(ki + j * W, k);
    }
    for (size_t j = 0; j < b.vectors; j++) {
        const V v = vload(x + j * W), k = vload(guess + j * W), band = vload(bands + j * W);
        const M low = mand(ge(v, vset(vmin)), lt(v, vset(w.lowEnd)));
        const M high = mand(gt(v, vset(w.highEnd)), le(v, vset(vmax)));
        const M in = mand(ge(v, vset(0x1p-20)), lt(v, vset(4.0)));
        V code = k, lo, hi;
        gather_pair_at(w.thr, ki + j * W, lo, hi);
        M found = mand(gt(v, lo + band), lt(v, hi - band));
        const M miss = mand(in, mnot(found));
        if (mbits(miss) != 0) {
            const V kk = sel(ge(v, hi), k + vset(1.0), k - vset(1.0));
            gather_pair(w.thr, kk, lo, hi);
            const M hit = mand(miss, mand(gt(v, lo + band), lt(v, hi - band)));
            code = sel(hit, kk, code);
            found = mor(found, hit);
        }
        code = sel(low, vset(w.first), sel(high, vset(w.last), code));
        b.bad[j] |= mbits(mnot(mor(mor(low, high), mand(in, found))));
        vstore(x + j * W, code);
    }
}

inline void load_vec(const Block& b, size_t j, unsigned int chans, V* v) {
    for (unsigned int c = 0; c < chans; c++) v[c] = vload(b.x[c] + j * W);
}

inline void store_vec(Block& b, size_t j, unsigned int chans, const V* v) {
    for (unsigned int c = 0; c < chans; c++) vstore(b.x[c] + j * W, v[c]);
}

// f(v, bad) on every vector of the block, chans channels in and out.
template <class F>
inline void each_vector(Block& b, unsigned int inChans, unsigned int outChans, F f) {
    for (size_t j = 0; j < b.vectors; j++) {
        V v[4];
        load_vec(b, j, inChans, v);
        M bad = lt(vset(1.0), vset(0.0));
        f(v, bad);
        b.bad[j] |= mbits(bad);
        store_vec(b, j, outChans, v);
    }
}

inline void table_stage(const icmSimdStage& s, Block& b) {
    const unsigned int n = s.entries;
    if (n == 0) return;
    if (n == 1) {
        for (unsigned int c = 0; c < s.chans; c++)
            for (size_t j = 0; j < b.vectors; j++) vstore(b.x[c] + j * W, vset(s.table[c]));
        return;
    }
    const double top = static_cast<double>(n - 1), last = static_cast<double>(n) - 2.0;
    for (unsigned int c = 0; c < s.chans; c++)
        interpolate_row(s.table + static_cast<size_t>(c) * n, top, last, b, b.x[c]);
}

// A matrix model's interpolating curves, one table per channel, as
// icmCurve::lookup_fwd interpolates.
inline void curves_stage(const icmSimdStage& s, Block& b) {
    for (unsigned int c = 0; c < 3; c++) {
        const unsigned int n = s.curveEntries[c];
        if (n < 2) continue;
        interpolate_row(s.curve[c], static_cast<double>(n - 1), static_cast<double>(n) - 2.0, b, b.x[c]);
    }
}

template <unsigned int N, bool Simplex>
inline void clut_stage_n(const icmLut* lut, Block& b) {
    const unsigned int m = lut->outputChan;
    alignas(64) int32_t off[1u << N][W];
    alignas(64) double w[1u << N][W];
    for (size_t j = 0; j < b.vectors; j++) {
        V v[4];
        load_vec(b, j, N, v);
        unsigned int k = Simplex ? simplex_vertices<N>(lut, v, off, w) : clut_vertices<N>(lut, v, off, w);
        rows_sum(lut->clutTable, m, k, off, w, v);
        store_vec(b, j, m, v);
    }
}

inline void clut_stage(const icmSimdStage& s, Block& b) {
    const bool simplex = s.op == icmSimdClutSimplex;
    switch (s.lut->inputChan) {
    case 1: return simplex ? clut_stage_n<1, true>(s.lut, b) : clut_stage_n<1, false>(s.lut, b);
    case 2: return simplex ? clut_stage_n<2, true>(s.lut, b) : clut_stage_n<2, false>(s.lut, b);
    case 3: return simplex ? clut_stage_n<3, true>(s.lut, b) : clut_stage_n<3, false>(s.lut, b);
    default: return simplex ? clut_stage_n<4, true>(s.lut, b) : clut_stage_n<4, false>(s.lut, b);
    }
}

// The 8-bit and 16-bit legacy Lab table encodings from Lab, in place.
inline void lab8_from(V* v) {
    v[0] = v[0] / vset(100.0);
    v[1] = (v[1] + vset(128.0)) / vset(255.0);
    v[2] = (v[2] + vset(128.0)) / vset(255.0);
}
inline void lab2_from(V* v) {
    v[0] = v[0] * vset(65280.0) / vset(6553500.0);
    v[1] = (v[1] + vset(128.0)) * vset(65280.0) / vset(16711425.0);
    v[2] = (v[2] + vset(128.0)) * vset(65280.0) / vset(16711425.0);
}

// Stage k, XYZ -> Lab, over the block (mat: a matrix stage before it,
// applied in the same pass); returns the stages it took from k.
inline unsigned int xyz_to_lab(const icmSimdPlan& p, unsigned int k, Block& b, const icmSimdStage* mat) {
    const icmSimdStage& s = p.stages[k];
    V m[3][3] = {};
    if (mat != nullptr)
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) m[r][c] = vset(mat->m[r][c]);
    const V w0 = vset(s.wp[0]), w1 = vset(s.wp[1]), w2 = vset(s.wp[2]);
    const double* seeds = p.cbrtSeed;
    const bool guarded = s.knee[0] > 0.0 || s.knee[1] > 0.0 || s.knee[2] > 0.0;
    const V k0 = vset(s.knee[0]), k1 = vset(s.knee[1]), k2 = vset(s.knee[2]), knee = vset(kLabEpsilon);
    // The ratios and their seeds' indices first, then the roots (and
    // a Lab encoding that follows, with the same operations).
    const int next = k + 1 < p.stageCount ? p.stages[k + 1].op : -1;
    const int encode = next == icmSimdLab8From || next == icmSimdLab2From ? next : -1;
    for (size_t j = 0; j < b.vectors; j++) {
        V v[3];
        load_vec(b, j, 3, v);
        if (mat != nullptr) {
            V i0 = v[0], i1 = v[1], i2 = v[2];
            v[0] = m[0][0] * i0 + m[0][1] * i1 + m[0][2] * i2;
            v[1] = m[1][0] * i0 + m[1][1] * i1 + m[1][2] * i2;
            v[2] = m[2][0] * i0 + m[2][1] * i1 + m[2][2] * i2;
        }
        V x = v[0] / w0;
        V y = v[1] / w1;
        V z = v[2] / w2;
        M bad = lt(vset(1.0), vset(0.0));
        if (guarded)
            bad = mor(bad, mor(lt(vabs(x - knee), k0), mor(lt(vabs(y - knee), k1), lt(vabs(z - knee), k2))));
        // The bound takes |f| <= 2 (simd_plan.cpp).
        bad = mor(bad, mor(lt(x, vset(-0.1)), mor(lt(y, vset(-0.1)), lt(z, vset(-0.1)))));
        b.bad[j] |= mbits(bad);
        v[0] = x, v[1] = y, v[2] = z;
        store_vec(b, j, 3, v);
        for (unsigned int c = 0; c < 3; c++) seed_index(seed_clamp(v[c]), b.idx[c] + j * W);
    }
    for (size_t j = 0; j < b.vectors; j++) {
        V v[3];
        load_vec(b, j, 3, v);
        M bad = lt(vset(1.0), vset(0.0));
        V fx = lab_f(seed_at(seeds, b.idx[0] + j * W), v[0], bad);
        V fy = lab_f(seed_at(seeds, b.idx[1] + j * W), v[1], bad);
        V fz = lab_f(seed_at(seeds, b.idx[2] + j * W), v[2], bad);
        v[0] = vset(116.0) * fy - vset(16.0);
        v[1] = vset(500.0) * (fx - fy);
        v[2] = vset(200.0) * (fy - fz);
        if (encode == icmSimdLab8From) lab8_from(v);
        else if (encode == icmSimdLab2From) lab2_from(v);
        b.bad[j] |= mbits(bad);
        store_vec(b, j, 3, v);
    }
    return encode >= 0 ? 2 : 1;
}

// Stage k of the plan over the block; returns the number of stages it
// took (a matrix and a Lab encoding around XYZ -> Lab go with it).
inline unsigned int run_stage(const icmSimdPlan& p, unsigned int k, Block& b) {
    const icmSimdStage& s = p.stages[k];
    switch (s.op) {
    case icmSimdMat3: {
        if (k + 1 < p.stageCount && p.stages[k + 1].op == icmSimdXyzToLab) return 1 + xyz_to_lab(p, k + 1, b, &s);
        const V m00 = vset(s.m[0][0]), m01 = vset(s.m[0][1]), m02 = vset(s.m[0][2]);
        const V m10 = vset(s.m[1][0]), m11 = vset(s.m[1][1]), m12 = vset(s.m[1][2]);
        const V m20 = vset(s.m[2][0]), m21 = vset(s.m[2][1]), m22 = vset(s.m[2][2]);
        each_vector(b, 3, 3, [&](V* v, M&) {
            V i0 = v[0], i1 = v[1], i2 = v[2];
            v[0] = m00 * i0 + m01 * i1 + m02 * i2;
            v[1] = m10 * i0 + m11 * i1 + m12 * i2;
            v[2] = m20 * i0 + m21 * i1 + m22 * i2;
        });
        break;
    }
    case icmSimdAffine:
        each_vector(b, s.chans, s.chans, [&](V* v, M&) {
            for (unsigned int k = 0; k < s.chans; k++) v[k] = vset(s.a[k]) * v[k] + vset(s.b[k]);
        });
        break;
    case icmSimdScale:
        each_vector(b, s.chans, s.chans, [&](V* v, M&) {
            for (unsigned int k = 0; k < s.chans; k++) v[k] = v[k] * vset(s.a[k]);
        });
        break;
    case icmSimdLab8From: each_vector(b, 3, 3, [](V* v, M&) { lab8_from(v); }); break;
    case icmSimdLab2From: each_vector(b, 3, 3, [](V* v, M&) { lab2_from(v); }); break;
    case icmSimdLab8To:
        each_vector(b, 3, 3, [](V* v, M&) {
            v[0] = vset(100.0) * v[0];
            v[1] = vset(255.0) * v[1] - vset(128.0);
            v[2] = vset(255.0) * v[2] - vset(128.0);
        });
        break;
    case icmSimdLab2To:
        each_vector(b, 3, 3, [](V* v, M&) {
            v[0] = v[0] * vset(6553500.0) / vset(65280.0);
            v[1] = v[1] * vset(16711425.0) / vset(65280.0) - vset(128.0);
            v[2] = v[2] * vset(16711425.0) / vset(65280.0) - vset(128.0);
        });
        break;
    case icmSimdXyzToLab: return xyz_to_lab(p, k, b, nullptr);
    case icmSimdLabToXyz: {
        const V w0 = vset(s.wp[0]), w1 = vset(s.wp[1]), w2 = vset(s.wp[2]);
        const bool guarded = s.knee[0] > 0.0 || s.knee[1] > 0.0 || s.knee[2] > 0.0;
        const V k0 = vset(s.knee[0]), k1 = vset(s.knee[1]), k2 = vset(s.knee[2]), knee = vset(kLabFinvKnee);
        each_vector(b, 3, 3, [&](V* v, M& bad) {
            V fy = (v[0] + vset(16.0)) / vset(116.0);
            V fx = v[1] / vset(500.0) + fy;
            V fz = fy - v[2] / vset(200.0);
            if (guarded)
                bad = mor(bad,
                          mor(lt(vabs(fx - knee), k0), mor(lt(vabs(fy - knee), k1), lt(vabs(fz - knee), k2))));
            // The bound takes |v^3| <= 8 (simd_plan.cpp).
            bad = mor(bad, mor(lt(fx, vset(-1.0)), mor(lt(fy, vset(-1.0)), lt(fz, vset(-1.0)))));
            v[0] = w0 * lab_finv(fx, bad);
            v[1] = w1 * lab_finv(fy, bad);
            v[2] = w2 * lab_finv(fz, bad);
        });
        break;
    }
    case icmSimdTables: table_stage(s, b); break;
    case icmSimdCurves: curves_stage(s, b); break;
    case icmSimdClut:
    case icmSimdClutSimplex: clut_stage(s, b); break;
    default: break;
    }
    return 1;
}

// A whole number 0 .. 2^32 - 1 as the int32 of the same bits.
inline V word32(V w) { return sel(ge(w, vset(2147483648.0)), w - vset(4294967296.0), w); }

// The final decision of every vector: stored value per channel and clip
// bits per lane. With direct (four channels, packed pixels), a vector of W
// pixels below n that are all decided goes straight to out and clipFlags
// and is marked kStored for pack.
constexpr unsigned int kStored = 1u << 16;

template <class T>
inline void decide(const icmSimdPlan& p, Block& b, T (*vals)[kBlockMax], int32_t* clip, bool direct, size_t n,
                   uint8_t* out, uint16_t* clipFlags) {
    const unsigned int outCh = p.outChannels;
    const double top = p.outMax;
    // The plan's fields in locals: the stores below may alias them.
    const bool curveCodes = p.curveCodes, wideCodes = p.wideCodes, approximate = p.approximate;
    const double vmin = p.vmin, vmax = p.vmax;
    const double band[4] = {p.band[0], p.band[1], p.band[2], p.band[3]};
    // Final curves' decisions: the codes of every channel first (b.x gets
    // them).
    if (curveCodes)
        for (unsigned int c = 0; c < outCh; c++) curve_code_row(p.codes[p.codeOwner[c]], vmin, vmax, b, b.x[c]);
    if (wideCodes)
        for (unsigned int c = 0; c < outCh; c++) wide_code_row(p.wide[c], vmin, vmax, b, b.x[c]);
    for (size_t j = 0; j < b.vectors; j++) {
        M bad = lt(vset(1.0), vset(0.0));
        V bits = vset(0.0);
        V stored[4] = {bits, bits, bits, bits};
        if (p.exactCurves) {
            // The curves' own inverse lookups and the store rule, per lane.
            alignas(64) double lane[W];
            unsigned int badBits = 0;
            int32_t flags[W] = {};
            for (unsigned int c = 0; c < outCh; c++) {
                vstore(lane, vload(b.x[c] + j * W));
                for (int l = 0; l < W; l++) {
                    double y;
                    if (p.finalCurve[c]->lookup_bwd(&y, lane[l]) > 1) badBits |= 1u << l;
                    if (p.approximate) {
                        // The value's own error, through the curve's slope.
                        const double d = y * top + 0.5;
                        if (!(std::fabs(d - std::nearbyint(d)) > p.band[c])) badBits |= 1u << l;
                    }
                    T v;
                    if (icm_store_sample<sizeof(T) == 1 ? 255 : 65535>(y, &v) != 0) flags[l] |= 1 << c;
                    vals[c][j * W + l] = v;
                }
            }
            for (int l = 0; l < W; l++) clip[j * W + l] = flags[l];
            b.bad[j] |= badBits;
            continue;
        }
        for (unsigned int c = 0; c < outCh; c++) {
            V v = vload(b.x[c] + j * W), res;
            M clipped;
            if (curveCodes) {
                const V code = v;  // found by curve_code_row
                M lo = eq(code, vset(0.0)), hi = eq(code, vset(257.0));
                res = sel(lo, vset(0.0), sel(hi, vset(255.0), code - vset(1.0)));
                clipped = mor(lo, hi);
            } else if (wideCodes) {
                const V code = v;  // found by wide_code_row
                M lo = eq(code, vset(0.0)), hi = eq(code, vset(65537.0));
                res = sel(lo, vset(0.0), sel(hi, vset(65535.0), code - vset(1.0)));
                clipped = mor(lo, hi);
            } else {
                V d = v * vset(top) + vset(0.5);
                M lo = le(d, vset(-1.0)), hi = ge(d, vset(top + 1.0));
                res = sel(eq(d, d), vtrunc(d), vset(0.0));
                res = sel(lt(res, vset(0.0)), vset(0.0), sel(gt(res, vset(top)), vset(top), res));
                if (approximate) bad = mor(bad, mnot(gt(vabs(d - vrint(d)), vset(band[c]))));
                clipped = mor(lo, hi);
            }
            stored[c] = res;
            bits = sel(clipped, bits + vset(static_cast<double>(1u << c)), bits);
        }
        b.bad[j] |= mbits(bad);
        if (direct && (j + 1) * W <= n && b.bad[j] == 0) {
            // Four samples of a pixel as one 32-bit word (bytes) or two.
            uint8_t* o = out + j * W * 4 * sizeof(T);
            if constexpr (sizeof(T) == 1) {
                vstoreu_i32(o, word32(stored[0] + vset(256.0) * stored[1] + vset(65536.0) * stored[2] +
                                      vset(16777216.0) * stored[3]));
            } else {
                vstoreu_i32_pairs(o, word32(stored[0] + vset(65536.0) * stored[1]),
                                  word32(stored[2] + vset(65536.0) * stored[3]));
            }
            if (clipFlags != nullptr) vstore_u16(clipFlags + j * W, bits);
            b.bad[j] = kStored;
            continue;
        }
        vstore_i32(clip + j * W, bits);
        for (unsigned int c = 0; c < outCh; c++) {
            if constexpr (sizeof(T) == 1)
                vstore_u8(vals[c] + j * W, stored[c]);
            else
                vstore_u16(vals[c] + j * W, stored[c]);
        }
    }
}

// The first stage of n pixels into channel rows; lanes past n repeat the
// last pixel. 8-bit samples through the byte tables; 16-bit samples through
// the wide tables, or as their values sample / 65535 (as the reference
// reads them).
template <unsigned int C>
inline void unpack(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, size_t n, Block& b) {
    const size_t padded = b.vectors * W;
    if (p.inSample == icmSampleU8) {
        const double (*table)[256] = p.byteTable;
        for (size_t i = 0; i < n; i++, in += inBpp)
            for (unsigned int c = 0; c < C; c++) b.x[c][i] = table[c][in[c]];
    } else if (p.wideTable[0] != nullptr) {
        for (size_t i = 0; i < n; i++, in += inBpp)
            for (unsigned int c = 0; c < C; c++) {
                uint16_t s;
                std::memcpy(&s, in + 2 * c, 2);
                b.x[c][i] = p.wideTable[c][s];
            }
    } else {
        for (size_t i = 0; i < n; i++, in += inBpp)
            for (unsigned int c = 0; c < C; c++) {
                uint16_t s;
                std::memcpy(&s, in + 2 * c, 2);
                b.x[c][i] = s / 65535.0;
            }
    }
    for (size_t i = n; i < padded; i++)
        for (unsigned int c = 0; c < C; c++) b.x[c][i] = b.x[c][n - 1];
}

// The decided pixels' values and clip flags to their places; the others to
// redo. Returns their count.
template <unsigned int C, class T>
inline size_t pack(const Block& b, const T (*vals)[kBlockMax], const int32_t* clip, size_t n, uint8_t* out,
                   size_t outBpp, uint16_t* clipFlags, uint32_t* redo) {
    size_t redone = 0;
    for (size_t i = 0; i < n; i++) {
        if (b.bad[i / W] == kStored) {
            i += W - 1;
            continue;
        }
        if (b.bad[i / W] & (1u << (i % W))) {
            redo[redone++] = static_cast<uint32_t>(i);
            continue;
        }
        uint8_t* o = out + i * outBpp;
        if constexpr (sizeof(T) == 1) {
            for (unsigned int c = 0; c < C; c++) o[c] = vals[c][i];
        } else {
            T v[C];
            for (unsigned int c = 0; c < C; c++) v[c] = vals[c][i];
            std::memcpy(o, v, sizeof v);
        }
        if (clipFlags != nullptr) clipFlags[i] = static_cast<uint16_t>(clip[i]);
    }
    return redone;
}

template <class T>
inline size_t finish(const icmSimdPlan& p, Block& b, size_t n, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                     uint32_t* redo) {
    alignas(64) T vals[4][kBlockMax];
    alignas(64) int32_t clip[kBlockMax];
    // Little-endian words hold the samples in memory order.
    const bool direct = p.outChannels == 4 && outBpp == 4 * sizeof(T) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    decide<T>(p, b, vals, clip, direct, n, out, clipFlags);
    switch (p.outChannels) {
    case 1: return pack<1, T>(b, vals, clip, n, out, outBpp, clipFlags, redo);
    case 2: return pack<2, T>(b, vals, clip, n, out, outBpp, clipFlags, redo);
    case 3: return pack<3, T>(b, vals, clip, n, out, outBpp, clipFlags, redo);
    default: return pack<4, T>(b, vals, clip, n, out, outBpp, clipFlags, redo);
    }
}

size_t kernel(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
              uint16_t* clipFlags, size_t n, uint32_t* redo) {
    if (n == 0) return 0;
    if (n > kBlockMax) {
        // More than the stack block holds: block by block, the indices to
        // redo counted from the first pixel.
        size_t redone = 0;
        for (size_t s = 0; s < n; s += kBlockMax) {
            const size_t m = n - s < kBlockMax ? n - s : kBlockMax;
            const size_t r = kernel(p, in + s * inBpp, inBpp, out + s * outBpp, outBpp,
                                    clipFlags != nullptr ? clipFlags + s : nullptr, m, redo + redone);
            for (size_t k = redone; k < redone + r; k++) redo[k] += static_cast<uint32_t>(s);
            redone += r;
        }
        return redone;
    }
    Block b;
    b.vectors = (n + W - 1) / W;
    switch (p.inChannels) {
    case 1: unpack<1>(p, in, inBpp, n, b); break;
    case 2: unpack<2>(p, in, inBpp, n, b); break;
    case 3: unpack<3>(p, in, inBpp, n, b); break;
    default: unpack<4>(p, in, inBpp, n, b); break;
    }
    for (size_t j = 0; j < b.vectors; j++) b.bad[j] = 0;
    for (unsigned int k = 0; k < p.stageCount;) k += run_stage(p, k, b);
    if (p.outSample == icmSampleU8) return finish<uint8_t>(p, b, n, out, outBpp, clipFlags, redo);
    return finish<uint16_t>(p, b, n, out, outBpp, clipFlags, redo);
}

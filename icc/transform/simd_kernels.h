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
//   seed(table, t)         table[exponent and 7 mantissa bits of t]
//   bucket(table, v)       table[(bits of v >> 44) - kBucketBase]
// Every arithmetic expression below repeats the lookups' own, operation for
// operation (the build never contracts into fused multiply-adds), so equal
// inputs give equal bits on every level.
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

inline void tables(const icmSimdStage& s, V* v) {
    const unsigned int n = s.entries;
    if (n == 0) return;
    if (n == 1) {
        for (unsigned int c = 0; c < s.chans; c++) v[c] = vset(s.table[c]);
        return;
    }
    const double top = static_cast<double>(n - 1), last = static_cast<double>(n) - 2.0;
    for (unsigned int c = 0; c < s.chans; c++) {
        const double* t = s.table + static_cast<size_t>(c) * n;
        V i, f;
        interval(v[c], top, last, i, f);
        V t0 = gather(t, i), t1 = gather(t + 1, i);
        v[c] = t0 + f * (t1 - t0);
    }
}

// The CLUT cell of v: base element offset and fractions.
inline V locate(const icmLut* lut, const V* v, V* f) {
    const double top = static_cast<double>(lut->clutPoints - 1);
    const double last = static_cast<double>(lut->clutPoints) - 2.0;
    V base = vset(0.0);
    for (unsigned int c = 0; c < lut->inputChan; c++) {
        V i;
        interval(v[c], top, last, i, f[c]);
        base = base + i * vset(static_cast<double>(lut->gridStride[c]));
    }
    return base;
}

inline void clut(const icmLut* lut, V* v) {
    const unsigned int n = lut->inputChan, m = lut->outputChan;
    V f[4];
    V base = locate(lut, v, f);
    V w[16];
    w[0] = vset(1.0);
    for (unsigned int c = 0; c < n; c++) {
        unsigned int half = 1u << c;
        V fc = f[c];
        for (unsigned int j = 0; j < half; j++) {
            w[half + j] = w[j] * fc;
            w[j] = w[j] * (vset(1.0) - fc);
        }
    }
    const double* g = lut->clutTable;
    V acc[4];
    for (unsigned int o = 0; o < m; o++) acc[o] = w[0] * gather(g + o, base);
    for (unsigned int k = 1; k < (1u << n); k++) {
        const double* p = g + lut->cubeOffsets[k];
        for (unsigned int o = 0; o < m; o++) acc[o] = acc[o] + w[k] * gather(p + o, base);
    }
    for (unsigned int o = 0; o < m; o++) v[o] = acc[o];
}

// Simplex interpolation. The lookup sorts the channels by fraction, largest
// first, ties in channel order; here each channel's rank is counted instead:
// rank(c) = #{c' < c : f[c'] >= f[c]} + #{c' > c : f[c'] > f[c]}.
inline void clut_simplex(const icmLut* lut, V* v) {
    const unsigned int n = lut->inputChan, m = lut->outputChan;
    V f[4];
    V base = locate(lut, v, f);
    V rank[4];
    for (unsigned int c = 0; c < n; c++) {
        V r = vset(0.0);
        for (unsigned int k = 0; k < n; k++) {
            if (k == c) continue;
            M before = k < c ? ge(f[k], f[c]) : gt(f[k], f[c]);
            r = sel(before, r + vset(1.0), r);
        }
        rank[c] = r;
    }
    // fs[s]: the fraction of rank s; off[s]: the vertex after s steps.
    V fs[4] = {}, off[4] = {};
    for (unsigned int s = 0; s < n; s++) {
        V x = vset(0.0), o = base;
        for (unsigned int c = 0; c < n; c++) {
            x = sel(eq(rank[c], vset(static_cast<double>(s))), f[c], x);
            o = sel(le(rank[c], vset(static_cast<double>(s))), o + vset(static_cast<double>(lut->gridStride[c])), o);
        }
        fs[s] = x;
        off[s] = o;
    }
    const double* g = lut->clutTable;
    V acc[4];
    V w0 = vset(1.0) - fs[0];
    for (unsigned int o = 0; o < m; o++) acc[o] = w0 * gather(g + o, base);
    for (unsigned int s = 0; s < n; s++) {
        V ws = s + 1 < n ? fs[s] - fs[s + 1] : fs[s];
        for (unsigned int o = 0; o < m; o++) acc[o] = acc[o] + ws * gather(g + o, off[s]);
    }
    for (unsigned int o = 0; o < m; o++) v[o] = acc[o];
}

// t^(1/3) for t in the cube root's branch (t > kLabEpsilon): a seed within
// 0.3 % and two Halley steps. Lanes where the result's cube differs from t
// by more than 1e-14 t, or t > 8, are marked bad (the bound of simd_plan.cpp
// assumes both).
inline V cube_root(const double* seedTable, V t, M inBranch, M& bad) {
    V tc = sel(gt(t, vset(0.0078125)), t, vset(0.0078125));
    tc = sel(lt(tc, vset(7.99)), tc, vset(7.99));
    V y = seed(seedTable, tc);
    for (int k = 0; k < 2; k++) {
        V y3 = y * y * y;
        y = y * (y3 + vset(2.0) * t) / (vset(2.0) * y3 + t);
    }
    V r = y * y * y - t;
    M good = mand(le(vabs(r), vset(1e-14) * t), le(t, vset(8.0)));
    bad = mor(bad, mand(inBranch, mnot(good)));
    return y;
}

inline V lab_f(const double* seedTable, V t, M& bad) {
    M branch = gt(t, vset(kLabEpsilon));
    V lin = vset(kLabKappa) * t + vset(kLabOffset);
    return sel(branch, cube_root(seedTable, t, branch, bad), lin);
}

// v^3 (approximate: two roundings instead of one) for v > kLabFinvKnee;
// lanes with v > 2 are marked bad.
inline V lab_finv(V v, M& bad) {
    M branch = gt(v, vset(kLabFinvKnee));
    bad = mor(bad, mand(branch, gt(v, vset(2.0))));
    return sel(branch, v * v * v, (v - vset(kLabOffset)) / vset(kLabKappa));
}

inline void stage(const icmSimdPlan& p, const icmSimdStage& s, V* v, M& bad) {
    switch (s.op) {
    case icmSimdMat3: {
        V i0 = v[0], i1 = v[1], i2 = v[2];
        for (int r = 0; r < 3; r++) v[r] = vset(s.m[r][0]) * i0 + vset(s.m[r][1]) * i1 + vset(s.m[r][2]) * i2;
        break;
    }
    case icmSimdAffine:
        for (unsigned int k = 0; k < s.chans; k++) v[k] = vset(s.a[k]) * v[k] + vset(s.b[k]);
        break;
    case icmSimdScale:
        for (unsigned int k = 0; k < s.chans; k++) v[k] = v[k] * vset(s.a[k]);
        break;
    case icmSimdLab8From:
        v[0] = v[0] / vset(100.0);
        v[1] = (v[1] + vset(128.0)) / vset(255.0);
        v[2] = (v[2] + vset(128.0)) / vset(255.0);
        break;
    case icmSimdLab2From:
        v[0] = v[0] * vset(65280.0) / vset(6553500.0);
        v[1] = (v[1] + vset(128.0)) * vset(65280.0) / vset(16711425.0);
        v[2] = (v[2] + vset(128.0)) * vset(65280.0) / vset(16711425.0);
        break;
    case icmSimdLab8To:
        v[0] = vset(100.0) * v[0];
        v[1] = vset(255.0) * v[1] - vset(128.0);
        v[2] = vset(255.0) * v[2] - vset(128.0);
        break;
    case icmSimdLab2To:
        v[0] = v[0] * vset(6553500.0) / vset(65280.0);
        v[1] = v[1] * vset(16711425.0) / vset(65280.0) - vset(128.0);
        v[2] = v[2] * vset(16711425.0) / vset(65280.0) - vset(128.0);
        break;
    case icmSimdXyzToLab: {
        V x = v[0] / vset(s.wp[0]);
        V y = v[1] / vset(s.wp[1]);
        V z = v[2] / vset(s.wp[2]);
        V fx = lab_f(p.cbrtSeed, x, bad), fy = lab_f(p.cbrtSeed, y, bad), fz = lab_f(p.cbrtSeed, z, bad);
        v[0] = vset(116.0) * fy - vset(16.0);
        v[1] = vset(500.0) * (fx - fy);
        v[2] = vset(200.0) * (fy - fz);
        break;
    }
    case icmSimdLabToXyz: {
        V fy = (v[0] + vset(16.0)) / vset(116.0);
        V fx = v[1] / vset(500.0) + fy;
        V fz = fy - v[2] / vset(200.0);
        v[0] = vset(s.wp[0]) * lab_finv(fx, bad);
        v[1] = vset(s.wp[1]) * lab_finv(fy, bad);
        v[2] = vset(s.wp[2]) * lab_finv(fz, bad);
        break;
    }
    case icmSimdTables: tables(s, v); break;
    case icmSimdClut: clut(s.lut, v); break;
    case icmSimdClutSimplex: clut_simplex(s.lut, v); break;
    default: break;
    }
}

// The decision of a final inverse curve: code j of v, bad when undecided.
// The bucket of v gives the code at its lower end and the next decision
// value; v in a bucket holding several, or outside the buckets, is searched.
inline V curve_code(const icmSimdCurveCodes& c, V v, double vmin, double vmax, M& bad) {
    M in = mand(ge(v, vset(0x1p-20)), lt(v, vset(4.0)));
    V j0 = bucket(c.bucket, sel(in, v, vset(1.0)));
    M search = mor(mnot(in), lt(j0, vset(0.0)));
    j0 = sel(search, vset(0.0), j0);
    V pos = sel(le(gather(c.thr + 1, j0), v), j0 + vset(1.0), j0);
    if (mbits(search) != 0) {
        V found = vset(0.0);
        for (int step = 256; step >= 1; step >>= 1) {
            V cand = found + vset(static_cast<double>(step));
            found = sel(le(gather(c.thr, cand), v), cand, found);
        }
        pos = sel(search, found, pos);
    }
    M good = mand(mand(ge(v, vset(vmin)), le(v, vset(vmax))), mand(gt(v, gather(c.lo, pos)), lt(v, gather(c.hi, pos))));
    bad = mor(bad, mnot(good));
    return pos;
}

size_t kernel(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
              uint16_t* clipFlags, size_t n, uint32_t* redo) {
    size_t redone = 0;
    const unsigned int inCh = p.inChannels, outCh = p.outChannels;
    alignas(64) double lane[4][W];
    alignas(64) double res[4][W];
    alignas(64) double low[4][W];
    alignas(64) double high[4][W];
    for (size_t i0 = 0; i0 < n; i0 += W) {
        const size_t count = n - i0 < static_cast<size_t>(W) ? n - i0 : static_cast<size_t>(W);
        for (size_t l = 0; l < static_cast<size_t>(W); l++) {
            const uint8_t* px = in + (i0 + (l < count ? l : count - 1)) * inBpp;
            for (unsigned int c = 0; c < inCh; c++) lane[c][l] = p.byteTable[c][px[c]];
        }
        V v[4];
        for (unsigned int c = 0; c < inCh; c++) v[c] = vload(lane[c]);
        M bad = lt(vset(1.0), vset(0.0));
        for (unsigned int k = 0; k < p.stageCount; k++) stage(p, p.stages[k], v, bad);
        if (p.curveCodes) {
            for (unsigned int c = 0; c < outCh; c++) {
                V j = curve_code(p.codes[c], v[c], p.vmin, p.vmax, bad);
                M lo = eq(j, vset(0.0)), hi = eq(j, vset(257.0));
                vstore(res[c], sel(lo, vset(0.0), sel(hi, vset(255.0), j - vset(1.0))));
                vstore(low[c], sel(lo, vset(1.0), vset(0.0)));
                vstore(high[c], sel(hi, vset(1.0), vset(0.0)));
            }
        } else {
            for (unsigned int c = 0; c < outCh; c++) {
                V d = v[c] * vset(255.0) + vset(0.5);
                M lo = le(d, vset(-1.0)), hi = ge(d, vset(256.0));
                V b = sel(eq(d, d), vtrunc(d), vset(0.0));
                b = sel(lt(b, vset(0.0)), vset(0.0), sel(gt(b, vset(255.0)), vset(255.0), b));
                if (p.approximate) bad = mor(bad, mnot(gt(vabs(d - vrint(d)), vset(p.band[c]))));
                vstore(res[c], b);
                vstore(low[c], sel(lo, vset(1.0), vset(0.0)));
                vstore(high[c], sel(hi, vset(1.0), vset(0.0)));
            }
        }
        const unsigned int badBits = mbits(bad);
        for (size_t l = 0; l < count; l++) {
            const size_t i = i0 + l;
            if (badBits & (1u << l)) {
                redo[redone++] = static_cast<uint32_t>(i);
                continue;
            }
            uint8_t* o = out + i * outBpp;
            unsigned int clips = 0;
            for (unsigned int c = 0; c < outCh; c++) {
                o[c] = static_cast<uint8_t>(res[c][l]);
                if (low[c][l] != 0.0 || high[c][l] != 0.0) clips |= 1u << c;
            }
            if (clipFlags != nullptr) clipFlags[i] = static_cast<uint16_t>(clips);
        }
    }
    return redone;
}

// The vector form of a compiled chain: the stages of the two lookups as a
// flat list of operations evaluated for several pixels at once (8 with
// AVX-512, 4 with AVX2, 1 otherwise; chosen at run time by CPU feature).
// Samples are 8 or 16 bits on either side.
//
// Exactness. Matrix, normalisation, table and CLUT stages perform the same
// IEEE double operations in the same order as the lookups' own functions,
// so they give the same bits. Two operations have no vector form with the
// same bits: the cube root of XYZ -> Lab (pow(t, 1/3)) and the cube of
// Lab -> XYZ (pow(v, 3)). They are approximated with a proven error bound
// (see simd_plan.cpp), the bound is carried through the later stages (and
// through a later approximating stage) by their largest slopes (known from
// the tables at set-up), and a pixel whose result lies within the bound
// (times 1000) of a point where the stored value or clip flag could change
// is recomputed by the exact path. A final matrix model's tone curves (pow,
// a parametric function or an inverse table) are not evaluated at all for
// 8-bit output: each channel's linear value is compared with the 257
// values where the stored byte changes, found at set-up from the forward
// curve and checked on the inverse, with the same kind of guard band
// around each. For 16-bit output they are evaluated per lane by the
// curves' own inverse lookups; after an approximating stage only where the
// inverse's slope is bounded (a strictly rising table), which carries the
// bound to the stored value's guard band.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "icc/colour/lookup.h"
#include "icc/transform/internal/block.h"
#include "icc/transform/transform.h"

class icmLut;
class icmToneCurve;

// The instruction sets a plan can run with.
enum icmSimdLevel : int {
    icmSimdScalar = 0,
    icmSimdAvx2 = 1,
    icmSimdAvx512 = 2,
};

// The best level this CPU runs.
icmSimdLevel icm_simd_best_level();

// One operation of the chain on up to four channels.
enum icmSimdOp : int {
    icmSimdMat3,      // out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2]
    icmSimdAffine,    // out[k] = a[k] * in[k] + b[k]
    icmSimdScale,     // out[k] = in[k] * a[k]
    icmSimdLab8From,  // the 8-bit Lab table encoding from Lab
    icmSimdLab2From,  // the 16-bit legacy Lab table encoding from Lab
    icmSimdLab8To,
    icmSimdLab2To,
    icmSimdXyzToLab,  // against wp; approximate cube root
    icmSimdLabToXyz,  // against wp; approximate cube
    icmSimdTables,    // per-channel piecewise linear tables
    icmSimdCurves,    // one table per channel (curve[c], curveEntries[c]; 0 entries: identity)
    icmSimdClut,      // multilinear interpolation
    icmSimdClutSimplex,
};

struct icmSimdStage {
    int op = icmSimdMat3;
    unsigned int chans = 3;  // channels in (out for Mat3 is 3; for a CLUT see lut)
    double m[3][3] = {};
    double a[4] = {};
    double b[4] = {};
    double wp[3] = {};
    // XyzToLab, LabToXyz: lanes whose input lies within knee[c] of the
    // branch point are recomputed (the error of the input could cross it).
    double knee[3] = {};
    const double* table = nullptr;  // Tables: chans x entries
    unsigned int entries = 0;
    const icmLut* lut = nullptr;    // Clut
    const double* curve[3] = {};    // Curves
    unsigned int curveEntries[3] = {};
};

// Per-channel decision values of a final tone curve followed by the store
// rule. code(v) = the number of thr[1..] at or below v: 0 clipped low, 1..256
// byte 0..255, 257 clipped high. A v with lo[j] < v < hi[j] (j = code) is
// decided; any other v (near a decision value, outside vmin..vmax or NaN)
// goes to the exact path.
// entry[k] covers the v whose bits >> 44 are kBucketBase + k (2^-20 .. 4
// in steps of 1/256 octave) as {a, b, j, 0}: v < a is decided with code j,
// v > b with code j + 1, a <= v <= b is not decided; j = -1 (a bucket with
// more than one decision value, or a band reaching in from outside) sends
// its v to the search over thr with lo and hi, as it does v outside the
// buckets. All of one entry comes in one 256-bit load.
struct icmSimdCurveCodes {
    static constexpr int64_t kBucketBase = int64_t(1023 - 20) << 8;
    static constexpr unsigned int kBuckets = 22 << 8;
    double thr[512];
    double lo[512];
    double hi[512];
    double entry[kBuckets][4];
};

// The decision of a final tone curve for 16-bit output: code 0 clipped low,
// 1..65536 the sample 0..65535, 65537 clipped high. thr[j] is the least v
// of code j (thr[0] = -infinity, thr[kCodes] = +infinity); a v with
// thr[j] + band < v < thr[j + 1] - band is decided as code j, band being
// the largest guard band of the decision values that can bound a v of its
// bucket. The bucket of v (the buckets of icmSimdCurveCodes) gives
// {lower, scale, start, band}: the code is guessed as start + (v - lower) *
// scale (the count of decision values interpolated across the bucket) and
// checked against thr for the guess and its neighbour on the side of v. v in
// vmin..lowEnd is code first, highEnd..vmax code last; anything else goes
// to the exact path. Channels whose curves are equal share the tables
// (about 690 KiB), so that a conversion's decisions stay in one core's
// cache.
struct icmSimdWideCodes {
    static constexpr unsigned int kCodes = 65538;
    double* thr = nullptr;          // kCodes + 1 entries
    double (*bucket)[4] = nullptr;  // icmSimdCurveCodes::kBuckets entries
    double lowEnd = 0.0, highEnd = 0.0;
    double first = 0.0, last = 0.0;
    bool shared = false;            // the tables belong to an earlier channel
};

class icmSimdPlan {
public:
    icmSimdPlan() = default;
    ~icmSimdPlan() { release_wide(); }
    icmSimdPlan(const icmSimdPlan&) = delete;
    icmSimdPlan& operator=(const icmSimdPlan&) = delete;

    // Compiles fwd -> [step] -> bwd (bwd nullptr: a device link) for 8-bit
    // input whose first stage is given per byte and channel (byteTable,
    // exact as the pipeline builds it) and 8-bit output. False when some
    // kind or stage is not handled; the plan is then unusable.
    bool setup(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inChannels,
               unsigned int outChannels, const double (*byteTable)[256], icmSimdLevel level);

    // The same for samples of inSample and outSample (icmSampleU8 or
    // icmSampleU16). 8-bit input needs byteTable. 16-bit input into a
    // matrix model needs wideTables (its curves' values of every 16-bit
    // sample, 65,536 per channel, exact as the pipeline builds them); into
    // a Lut whose input acts per channel, the samples' values run through
    // its input tables. 16-bit output through a matrix model's curves takes
    // their decision tables from al (about 1.2 MiB per channel); without al
    // or that memory the curves are evaluated per lane.
    bool setup_samples(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inChannels,
                       unsigned int outChannels, int inSample, int outSample, const double (*byteTable)[256],
                       const double* const* wideTables, icmSimdLevel level, icmAlloc* al = nullptr);

    bool usable() const { return ok; }

    // Exact conversion of one pixel (the pipeline's scalar path) in the
    // plan's sample types; > 1 failed.
    typedef int (*ExactPixel)(const void* ctx, const uint8_t* in, uint8_t* out, uint16_t* clipFlag);

    // n pixels (inBpp and outBpp bytes apart, colour channels first, in the
    // plan's sample types) as icmPipeline::run_u8; pixels the vector path
    // cannot decide go through exact(ctx, ...). Returns n or the index of
    // the first failed pixel.
    size_t run(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags, size_t n,
               ExactPixel exact, const void* ctx) const;
    size_t run_u8(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags, size_t n,
                  ExactPixel exact, const void* ctx) const {
        return run(in, inBpp, out, outBpp, clipFlags, n, exact, ctx);
    }

    // Widens every guard band by this factor (tests: more recomputation,
    // never a different result).
    double guardScale = 1.0;

    // Pixels converted and pixels recomputed by the exact path so far.
    mutable std::atomic<uint64_t> pixels{0};
    mutable std::atomic<uint64_t> recomputed{0};

    // ---- The compiled chain (read by the kernels) ----
    bool ok = false;
    icmSimdLevel level = icmSimdScalar;
    unsigned int inChannels = 3;
    unsigned int outChannels = 3;
    int inSample = icmSampleU8;
    int outSample = icmSampleU8;
    double outMax = 255.0;  // of the output samples
    const double (*byteTable)[256] = nullptr;
    // 16-bit input: each channel's first stage per sample value, or
    // nullptr: the value sample / 65535 goes to the stages (a matrix
    // model's interpolating curves among them).
    const double* wideTable[4] = {};
    static constexpr unsigned int kMaxStages = 16;
    icmSimdStage stages[kMaxStages];
    unsigned int stageCount = 0;
    // The last stage is a matrix model's inverse curves (codes below),
    // else the store rule of the values.
    bool curveCodes = false;
    icmSimdCurveCodes codes[3];
    // Channel c decides by codes[codeOwner[c]] (equal curves share one).
    unsigned char codeOwner[3] = {0, 1, 2};
    // The last stage is a matrix model's inverse curves evaluated per lane
    // by these curves (16-bit output).
    bool exactCurves = false;
    icmToneCurve* finalCurve[3] = {};
    // The last stage is a matrix model's inverse curves decided by these
    // tables (16-bit output).
    bool wideCodes = false;
    icmSimdWideCodes wide[3];
    icmAlloc* wideAl = nullptr;
    double vmin = -1.0, vmax = 2.0;
    // Some stage approximates: the stored values need the guard band.
    bool approximate = false;
    // Half-width of the guard band around each integer of x * outMax + 0.5.
    double band[4] = {};
    // Initial guesses of t^(-1/3) for the cube root, by exponent and 7
    // mantissa bits of t.
    double cbrtSeed[1280] = {};

private:
    bool add(const icmSimdStage& s);
    bool add_lut(icmLookup* lu, bool inverse);
    bool build_codes(icmLookup* bwd, const double* vErr);
    bool build_wide_codes(icmLookup* bwd, const double* vErr, icmAlloc* al);
    void release_wide();
    bool propagate(double* err, double* mag, unsigned int& chans);
};

// The kernels, one per level (simd_scalar.cpp, simd_avx2.cpp,
// simd_avx512.cpp). Each converts n pixels in the plan's sample types
// (in, out: the first sample's bytes); the indices of those that need
// the exact path go to redo (room for n), their count is returned.
size_t icm_simd_kernel_scalar(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                              uint16_t* clipFlags, size_t n, uint32_t* redo);
size_t icm_simd_kernel_avx2(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                            uint16_t* clipFlags, size_t n, uint32_t* redo);
size_t icm_simd_kernel_avx512(const icmSimdPlan& p, const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                              uint16_t* clipFlags, size_t n, uint32_t* redo);

// The vector chain against the per-pixel reference (two virtual lookups and
// the store rule): the same bytes and clip flags on every level this
// processor runs, for the profile pairs of tests/data (always) and of the
// corpus (when installed), every intent, noise, gradients and grid points,
// and with the guard band exercised (widened, and next to a rounding
// boundary constructed by bisection). Every kernel, whatever the processor,
// also runs built for emulated 4- and 8-lane vectors against the scalar one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/transform/internal/pipeline.h"
#include "icc/transform/internal/simd_plan.h"
#include "icc/transform/store.h"
#include "tests/support/memfile.h"
#include "tests/transform/engine_support.h"
#include "tests/transform/simd_emulated.h"

namespace {

using engine_test::device_channels;
using engine_test::kCorpus;
using engine_test::kData;
using engine_test::kScale;

std::vector<icmSimdLevel> levels() { return engine_test::simd_levels(); }

// A profile pair of the measured kind: the three pairs the converter is
// measured on (corpus, when installed) and pairs of tests/data made to
// cover each kind of stage (always).
struct Pair {
    std::string src, dst;
    bool corpus;
    std::string name() const { return src + " -> " + dst; }
    std::string srcPath() const { return (corpus ? kCorpus : kData) + src + ".icc"; }
    std::string dstPath() const { return (corpus ? kCorpus : kData) + dst + ".icc"; }
};

std::vector<Pair> measured_pairs() {
    std::vector<Pair> v;
    if (engine_test::have_file(kCorpus + "srgb.icc")) {
        const char* corpus[][2] = {{"srgb", "default_cmyk"}, {"srgb", "a98"}, {"default_cmyk", "srgb"}};
        for (auto& pr : corpus) v.push_back({pr[0], pr[1], true});
    } else {
        std::printf("profile corpus not installed (libgs-common): tests/data pairs only\n");
    }
    const char* data[][2] = {{"table_rgb", "lut_cmyk"},    {"v4_para_rgb", "lut_lab_rgb"}, {"lut_cmyk", "v4_ab_rgb"},
                             {"lut_lab_rgb", "table_rgb"}, {"v4_ab_rgb", "v4_para_rgb"},   {"lut_cmyk", "table_rgb"}};
    for (auto& pr : data) v.push_back({pr[0], pr[1], false});
    return v;
}

// Noise, gradients along each channel and the diagonal, and grid points of
// the common CLUT sizes, n pixels of ch bytes.
std::vector<uint8_t> test_pixels(unsigned int ch, size_t n, unsigned int seed) {
    std::vector<uint8_t> px(n * ch);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++) {
        uint8_t* p = &px[i * ch];
        switch (i % 4) {
        case 0:
        case 1:
            for (unsigned int c = 0; c < ch; c++) p[c] = static_cast<uint8_t>(rng());
            break;
        case 2: {
            unsigned int v = (i / 4) % 256, axis = (i / 1024) % (ch + 1);
            for (unsigned int c = 0; c < ch; c++) p[c] = static_cast<uint8_t>(axis == ch || axis == c ? v : (i / 7) % 256);
            break;
        }
        default: {
            static const unsigned int grids[] = {9, 17, 33, 2};
            unsigned int g = grids[(i / 4) % 4];
            for (unsigned int c = 0; c < ch; c++) {
                unsigned int k = static_cast<unsigned int>(rng() % g);
                p[c] = static_cast<uint8_t>((k * 255 + (g - 1) / 2) / (g - 1));
            }
        }
        }
    }
    return px;
}

struct Ref {
    std::vector<uint8_t> out;
    std::vector<uint16_t> flags;
    size_t failed = SIZE_MAX;  // first failed pixel
};

Ref reference(const icmPipeline& pipe, const std::vector<uint8_t>& in, size_t n) {
    Ref r;
    r.out.assign(n * pipe.outChannels, 0);
    r.flags.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels] = {};
        for (unsigned int c = 0; c < pipe.inChannels; c++) dev[c] = in[i * pipe.inChannels + c] / 255.0;
        if (pipe.run_reference(dev, res) > 1) {
            r.failed = i;
            return r;
        }
        for (unsigned int c = 0; c < pipe.outChannels; c++)
            if (icm_store_u8(res[c], &r.out[i * pipe.outChannels + c])) r.flags[i] |= uint16_t(1u << c);
    }
    return r;
}

// Runs the pipeline's plan at one level over the pixels and compares; the
// count of mismatching pixels (0 expected).
size_t mismatches(icmPipeline& pipe, icmSimdLevel level, const std::vector<uint8_t>& in, size_t n, const Ref& ref,
                  double guardScale, uint64_t* recomputed) {
    pipe.simd.guardScale = guardScale;
    pipe.simd.setup(pipe.fwd, pipe.bwd, pipe.step, pipe.inChannels, pipe.outChannels, pipe.table, level);
    if (!pipe.simd.usable()) return 0;
    pipe.simd.recomputed = 0;
    std::vector<uint8_t> out(n * pipe.outChannels, 0xA5);
    std::vector<uint16_t> flags(n, 0xFFFF);
    size_t done = pipe.run_u8(in.data(), pipe.inChannels, out.data(), pipe.outChannels, flags.data(), n);
    if (recomputed != nullptr) *recomputed = pipe.simd.recomputed;
    if (done != n) return n - done;
    size_t bad = 0;
    for (size_t i = 0; i < n; i++)
        if (flags[i] != ref.flags[i] ||
            std::memcmp(&out[i * pipe.outChannels], &ref.out[i * pipe.outChannels], pipe.outChannels) != 0)
            bad++;
    return bad;
}

struct Chain {
    engine_test::ChainLookups lookups;
    std::unique_ptr<icmPipeline> pipe = std::make_unique<icmPipeline>();
    bool ok = false;
    Chain(const std::string& s, const std::string& d, int intent, const icmPcsStep& step = icmPcsStep())
        : lookups(s, d, intent) {
        if (!lookups.ok) return;
        pipe->setup(lookups.fwd.get(), lookups.bwd.get(), step, lookups.inChannels, lookups.outChannels);
        ok = true;
    }
};

// The measured pairs: every level, every intent, a million pixels each at
// relative colorimetric for the corpus pairs, 200,000 for the others. The
// corpus pairs always have a vector plan.
TEST(SimdPlan, MeasuredPairsEqualReferenceOnEveryLevel) {
    for (const Pair& pair : measured_pairs())
        for (int intent = 0; intent < 4; intent++) {
            const char* pr[2] = {pair.src.c_str(), pair.dst.c_str()};
            Chain ch(pair.srcPath(), pair.dstPath(), intent);
            ASSERT_TRUE(ch.ok) << pair.name();
            const size_t n = (intent == icRelativeColorimetric ? (pair.corpus ? 1000000 : 200000) : 100000) / kScale;
            auto in = test_pixels(ch.pipe->inChannels, n, 7 + intent);
            Ref ref = reference(*ch.pipe, in, n);
            ASSERT_EQ(ref.failed, SIZE_MAX);
            for (icmSimdLevel level : levels()) {
                uint64_t redo = 0;
                EXPECT_EQ(mismatches(*ch.pipe, level, in, n, ref, 1.0, &redo), 0u)
                    << pr[0] << " -> " << pr[1] << " intent " << intent << " level " << level;
                if (pair.corpus) {
                    EXPECT_TRUE(ch.pipe->simd.usable()) << pr[0] << " -> " << pr[1] << " intent " << intent;
                }
                // Recomputation stays rare.
                EXPECT_LT(redo, n / 100 + 1) << pr[0] << " -> " << pr[1] << " intent " << intent;
                if (intent == icRelativeColorimetric)
                    std::printf("%s -> %s level %d: %s, %llu of %zu pixels recomputed\n", pr[0], pr[1], level,
                                ch.pipe->simd.usable() ? "vector plan" : "no vector plan",
                                static_cast<unsigned long long>(redo), n);
            }
        }
}

// Every pair of device profiles of tests/data and of the corpus (RGB and
// CMYK, any class that has both directions), every intent, on a sample of
// pixels. (Set-up bisects the final curves, so the levels share the chains.)
TEST(SimdPlan, CorpusPairsEqualReference) {
    std::vector<std::string> files;
    for (const char* name : {"lut_lab_rgb", "table_rgb", "v4_para_rgb", "v4_ab_rgb", "lut_cmyk"})
        files.push_back(kData + name + ".icc");
    for (const std::string& f : corpus_profiles()) {
        engine_test::TestProfile p(f);
        if (p.get() != nullptr && device_channels(p.get()) != 0 && device_channels(p.get()) <= 4) files.push_back(f);
    }
    size_t chains = 0, planned = 0, pixels = 0;
    const size_t n = 1500 / kScale;
    for (size_t a = 0; a < files.size(); a++)
        for (size_t b = 0; b < files.size(); b++) {
            // All pairs among the first ten, the rest against two partners.
            if (a >= (kScale > 1 ? 5 : 10) && b >= 2 && b != a) continue;
            for (int intent = 0; intent < 4; intent++) {
                Chain ch(files[a], files[b], intent);
                if (!ch.ok) continue;
                chains++;
                auto in = test_pixels(ch.pipe->inChannels, n, static_cast<unsigned int>(a * 131 + b * 7 + intent));
                Ref ref = reference(*ch.pipe, in, n);
                if (ref.failed != SIZE_MAX) continue;
                // Every level on a fifth of the chains, the best on the rest.
                std::vector<icmSimdLevel> lv = chains % 5 == 0 ? levels() : std::vector<icmSimdLevel>{levels().back()};
                for (icmSimdLevel level : lv) {
                    EXPECT_EQ(mismatches(*ch.pipe, level, in, n, ref, 1.0, nullptr), 0u)
                        << files[a] << " -> " << files[b] << " intent " << intent << " level " << level;
                    if (ch.pipe->simd.usable()) {
                        planned++;
                        pixels += n;
                    }
                }
            }
        }
    EXPECT_GT(planned, chains / 2) << "most corpus chains have a vector plan";
    std::printf("%zu chains, %zu plan runs, %zu pixels compared\n", chains, planned, pixels);
}

// A band widened a million times sends many pixels to the exact path; the
// result stays the same.
TEST(SimdPlan, WidenedGuardRecomputesAndStaysExact) {
    for (const Pair& pair : measured_pairs()) {
        const char* pr[2] = {pair.src.c_str(), pair.dst.c_str()};
        Chain ch(pair.srcPath(), pair.dstPath(), icRelativeColorimetric);
        ASSERT_TRUE(ch.ok);
        const size_t n = 50000 / kScale;
        auto in = test_pixels(ch.pipe->inChannels, n, 3);
        Ref ref = reference(*ch.pipe, in, n);
        for (icmSimdLevel level : levels()) {
            uint64_t redo = 0;
            EXPECT_EQ(mismatches(*ch.pipe, level, in, n, ref, 1e6, &redo), 0u) << pr[0] << " -> " << pr[1];
            if (ch.pipe->simd.usable()) {
                EXPECT_GT(redo, 0u) << pr[0] << " -> " << pr[1] << " level " << level;
            }
        }
    }
}

// A PCS step whose scale is bisected until one pixel's stored value sits on
// a rounding boundary of the store rule: the vector path must recompute
// that pixel (its value lies within any error bound of the boundary, or
// within the band of a final curve's decision value, whose bucket entry
// must not decide it), and give the reference's byte on both sides.
TEST(SimdPlan, ValueOnRoundingBoundaryIsRecomputed) {
    struct Case {
        const char *src, *dst;
        uint8_t px[4];
        bool corpus;
    } all[] = {{"srgb", "default_cmyk", {200, 120, 40, 0}, true},
               {"srgb", "a98", {200, 120, 40, 0}, true},
               {"default_cmyk", "srgb", {40, 90, 160, 20}, true},
               {"table_rgb", "lut_cmyk", {200, 120, 40, 0}, false},
               {"v4_para_rgb", "lut_lab_rgb", {200, 120, 40, 0}, false},
               {"lut_cmyk", "table_rgb", {40, 90, 160, 20}, false}};
    const bool corpus = engine_test::have_file(kCorpus + "srgb.icc");
    for (const Case& c : all) {
        if (c.corpus && !corpus) continue;
        const std::string& gs = c.corpus ? kCorpus : kData;
        auto byte_at = [&](double s, uint8_t* out, icmPipeline** keep, Chain** chain) {
            icmPcsStep step;
            step.enabled = true;
            step.scale[0] = step.scale[1] = step.scale[2] = s;
            auto* ch = new Chain(gs + c.src + ".icc", gs + c.dst + ".icc", icRelativeColorimetric, step);
            Ref r = reference(*ch->pipe, std::vector<uint8_t>(c.px, c.px + ch->pipe->inChannels), 1);
            std::memcpy(out, r.out.data(), ch->pipe->outChannels);
            *keep = ch->pipe.get();
            *chain = ch;
        };
        // Bisect over the doubles of 0.9 .. 1.0 for a change of channel 0.
        uint8_t lo[4], hi[4];
        icmPipeline* pp;
        Chain* chn;
        byte_at(0.9, lo, &pp, &chn);
        delete chn;
        byte_at(1.0, hi, &pp, &chn);
        delete chn;
        ASSERT_NE(lo[0], hi[0]) << c.src << " -> " << c.dst;
        double a = 0.9, b = 1.0;
        uint8_t la = lo[0];
        while (std::nextafter(a, b) < b) {
            double m = a + (b - a) / 2;
            if (m <= a || m >= b) m = std::nextafter(a, b);
            uint8_t o[4];
            byte_at(m, o, &pp, &chn);
            delete chn;
            if (o[0] == la)
                a = m;
            else
                b = m;
        }
        for (double s : {a, b}) {
            uint8_t o[4];
            byte_at(s, o, &pp, &chn);
            std::unique_ptr<Chain> own(chn);
            std::vector<uint8_t> in(c.px, c.px + pp->inChannels);
            Ref ref = reference(*pp, in, 1);
            for (icmSimdLevel level : levels()) {
                uint64_t redo = 0;
                EXPECT_EQ(mismatches(*pp, level, in, 1, ref, 1.0, &redo), 0u) << c.src << " -> " << c.dst;
                ASSERT_TRUE(pp->simd.usable());
                // An approximating chain bands every store; final curve
                // codes band every decision value.
                if (pp->simd.approximate || pp->simd.curveCodes) {
                    EXPECT_EQ(redo, 1u) << c.src << " -> " << c.dst << " scale " << s;
                }
            }
        }
    }
}

// Each kernel against the scalar one on the same plan: the pixels sent to
// the exact path and every decided byte and clip flag. The kernel source
// built for emulated 4- and 8-lane vectors runs on every processor (the
// lane logic of the AVX2 and AVX-512 kernels); the AVX2 and AVX-512 kernels
// themselves where the processor has them. Blocks longer than the kernel's
// stack block are split by the kernel itself.
TEST(SimdPlan, EveryKernelAgreesWithTheScalarOne) {
    typedef size_t (*Kernel)(const icmSimdPlan&, const uint8_t*, size_t, uint8_t*, size_t, uint16_t*, size_t,
                             uint32_t*);
    struct Level {
        const char* name;
        Kernel kernel;
        bool runs;
    };
    const icmSimdLevel best = icm_simd_best_level();
    const Level kernels[] = {{"emulated 4 lanes", icm_simd_emulated4::kernel, true},
                             {"emulated 8 lanes", icm_simd_emulated8::kernel, true},
                             {"avx2", icm_simd_kernel_avx2, best >= icmSimdAvx2},
                             {"avx512", icm_simd_kernel_avx512, best >= icmSimdAvx512}};
    std::string ran = "scalar";
    for (const Level& k : kernels)
        if (k.runs) ran += std::string(", ") + k.name;
    std::printf("vector levels run: %s\n", ran.c_str());
    size_t plans = 0;
    for (const Pair& pair : measured_pairs())
        for (int intent : {icPerceptual, icRelativeColorimetric}) {
            Chain ch(pair.srcPath(), pair.dstPath(), intent);
            ASSERT_TRUE(ch.ok) << pair.name();
            icmPipeline& pipe = *ch.pipe;
            pipe.simd.setup(pipe.fwd, pipe.bwd, pipe.step, pipe.inChannels, pipe.outChannels, pipe.table,
                            icmSimdScalar);
            if (!pipe.simd.usable()) continue;
            plans++;
            const size_t n = 3 * kIcmBlockPixels + 77;
            const unsigned int inCh = pipe.inChannels, outCh = pipe.outChannels;
            const std::vector<uint8_t> in = test_pixels(inCh, n, 11 + intent);
            auto run = [&](Kernel kernel, std::vector<uint8_t>& out, std::vector<uint16_t>& flags,
                           std::vector<uint32_t>& redo) {
                out.assign(n * outCh, 0xA5);
                flags.assign(n, 0xFFFF);
                redo.assign(n, 0);
                redo.resize(kernel(pipe.simd, in.data(), inCh, out.data(), outCh, flags.data(), n, redo.data()));
            };
            std::vector<uint8_t> want, got;
            std::vector<uint16_t> wantFlags, gotFlags;
            std::vector<uint32_t> wantRedo, gotRedo;
            run(icm_simd_kernel_scalar, want, wantFlags, wantRedo);
            std::vector<bool> redone(n, false);
            for (uint32_t i : wantRedo) redone[i] = true;
            for (const Level& k : kernels) {
                if (!k.runs) continue;
                run(k.kernel, got, gotFlags, gotRedo);
                EXPECT_TRUE(gotRedo == wantRedo) << pair.name() << " intent " << intent << " " << k.name;
                size_t differ = 0;
                for (size_t i = 0; i < n; i++)
                    if (!redone[i] && (gotFlags[i] != wantFlags[i] ||
                                       std::memcmp(&got[i * outCh], &want[i * outCh], outCh) != 0))
                        differ++;
                EXPECT_EQ(differ, 0u) << pair.name() << " intent " << intent << " " << k.name;
            }
        }
    EXPECT_GT(plans, 0u);
}

}  // namespace

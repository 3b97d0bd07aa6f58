// The vector plan beyond 8-bit chains of version 2 profiles: 16-bit samples
// on either side (and 8 <-> 16-bit mixes), 'para' curves of version 4
// profiles on both sides of the PCS, and chains with two approximating
// stages (two Lab-PCS profiles joined through XYZ). Each must give the same
// samples and clip flags as the per-pixel reference on every level this
// processor runs (the scalar lane type always), on 16-bit noise over the
// whole range, gradients, grid points, and values next to the points where
// a stored value changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "icc/core/alloc.h"
#include "icc/core/icc.h"
#include "icc/transform/internal/pipeline.h"
#include "icc/transform/internal/simd_plan.h"
#include "icc/transform/store.h"
#include "tests/support/memfile.h"
#include "tests/transform/engine_support.h"

namespace {

using engine_test::device_channels;
using engine_test::have_file;
using engine_test::kScale;

const std::string& gs = engine_test::kCorpus;
const std::string colord = "/usr/share/color/icc/colord/";

struct Alloc {
    icmAlloc* al = new_icmAllocStd();
    ~Alloc() { al->del(); }
};

std::vector<icmSimdLevel> levels() { return engine_test::simd_levels(); }

size_t bytes_of(int sample) { return sample == icmSampleU16 ? 2 : 1; }

// n pixels of ch samples: noise over the whole range, gradients along each
// channel and the diagonal, grid points of the common CLUT sizes, and 8-bit
// values widened (b * 257).
std::vector<uint8_t> test_pixels(int sample, unsigned int ch, size_t n, unsigned int seed) {
    const unsigned int top = sample == icmSampleU16 ? 65535 : 255;
    std::vector<uint8_t> px(n * ch * bytes_of(sample));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++) {
        unsigned int v[4] = {};
        switch (i % 5) {
        case 0:
        case 1:
            for (unsigned int c = 0; c < ch; c++) v[c] = rng() % (top + 1);
            break;
        case 2: {
            unsigned int t = static_cast<unsigned int>((i / 5) * 97 % (top + 1)), axis = (i / 640) % (ch + 1);
            for (unsigned int c = 0; c < ch; c++) v[c] = axis == ch || axis == c ? t : (i / 7) % (top + 1);
            break;
        }
        case 3: {
            static const unsigned int grids[] = {9, 17, 33, 2};
            unsigned int g = grids[(i / 5) % 4];
            for (unsigned int c = 0; c < ch; c++) v[c] = (rng() % g) * top / (g - 1);
            break;
        }
        default:
            for (unsigned int c = 0; c < ch; c++) v[c] = (rng() % 256) * (top / 255);
        }
        for (unsigned int c = 0; c < ch; c++) {
            if (sample == icmSampleU16) {
                uint16_t s = static_cast<uint16_t>(v[c]);
                std::memcpy(&px[(i * ch + c) * 2], &s, 2);
            } else {
                px[i * ch + c] = static_cast<uint8_t>(v[c]);
            }
        }
    }
    return px;
}

struct Ref {
    std::vector<uint8_t> out;
    std::vector<uint16_t> flags;
    bool failed = false;
};

// The reference: samples read as the transform's reference reads them, two
// virtual lookups, the store rule.
Ref reference(const icmPipeline& pipe, int inS, int outS, const std::vector<uint8_t>& in, size_t n) {
    Ref r;
    const size_t ib = bytes_of(inS), ob = bytes_of(outS);
    r.out.assign(n * pipe.outChannels * ob, 0);
    r.flags.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels] = {};
        for (unsigned int c = 0; c < pipe.inChannels; c++) {
            const uint8_t* p = &in[(i * pipe.inChannels + c) * ib];
            if (inS == icmSampleU16) {
                uint16_t v;
                std::memcpy(&v, p, 2);
                dev[c] = v / 65535.0;
            } else {
                dev[c] = *p / 255.0;
            }
        }
        if (pipe.run_reference(dev, res) > 1) {
            r.failed = true;
            return r;
        }
        for (unsigned int c = 0; c < pipe.outChannels; c++) {
            uint8_t* o = &r.out[(i * pipe.outChannels + c) * ob];
            char m;
            if (outS == icmSampleU16) {
                uint16_t v;
                m = icm_store_u16(res[c], &v);
                std::memcpy(o, &v, 2);
            } else {
                m = icm_store_u8(res[c], o);
            }
            if (m != 0) r.flags[i] |= uint16_t(1u << c);
        }
    }
    return r;
}

struct Chain {
    engine_test::ChainLookups lookups;
    Alloc alloc;
    std::unique_ptr<icmPipeline> pipe = std::make_unique<icmPipeline>();
    int inS, outS;
    bool ok = false;
    Chain(const std::string& s, const std::string& d, int inS_, int outS_, int intent = icRelativeColorimetric,
          const icmPcsStep& step = icmPcsStep())
        : lookups(s, d, intent), inS(inS_), outS(outS_) {
        if (!lookups.ok) return;
        pipe->setup(lookups.fwd.get(), lookups.bwd.get(), step, lookups.inChannels, lookups.outChannels, inS, outS,
                    alloc.al);
        ok = true;
    }
    // The plan at one level with a guard scale; false when there is none.
    bool plan(icmSimdLevel level, double guardScale = 1.0) {
        icmPipeline& p = *pipe;
        p.simd.guardScale = guardScale;
        p.simd.setup_samples(p.fwd, p.bwd, p.step, p.inChannels, p.outChannels, inS, outS, p.table,
                             p.wide_tables(), level, alloc.al);
        return p.simd.usable();
    }
    // Pixels whose samples or clip flags differ from the reference.
    size_t mismatches(const std::vector<uint8_t>& in, size_t n, const Ref& ref, uint64_t* redo = nullptr) {
        icmPipeline& p = *pipe;
        const size_t ib = bytes_of(inS) * p.inChannels, ob = bytes_of(outS) * p.outChannels;
        std::vector<uint8_t> out(n * ob, 0xA5);
        std::vector<uint16_t> flags(n, 0xFFFF);
        p.simd.recomputed = 0;
        size_t done = p.run_samples(in.data(), ib, out.data(), ob, flags.data(), n);
        if (redo != nullptr) *redo = p.simd.recomputed;
        if (done != n) return n - done;
        size_t bad = 0;
        for (size_t i = 0; i < n; i++)
            if (flags[i] != ref.flags[i] || std::memcmp(&out[i * ob], &ref.out[i * ob], ob) != 0) bad++;
        return bad;
    }
};

const char* sample_name(int s) { return s == icmSampleU16 ? "16" : "8"; }

// Chains of every kind the plan takes, by sample mix. Each must have a plan
// on every level and equal the reference.
TEST(SimdSamples, ChainsBySampleMixEqualReferenceOnEveryLevel) {
    if (!have_file(gs + "srgb.icc")) GTEST_SKIP() << "ghostscript profiles not installed (libgs-common)";
    const bool v4 = have_file(colord + "sRGB.icc");
    struct Case {
        std::string src, dst;
        int inS, outS;
    };
    const int U8 = icmSampleU8, U16 = icmSampleU16;
    std::vector<Case> cases;
    for (auto io : {std::pair{U16, U16}, std::pair{U16, U8}, std::pair{U8, U16}}) {
        cases.push_back({gs + "srgb.icc", gs + "default_cmyk.icc", io.first, io.second});  // Lut out, Lab PCS
        cases.push_back({gs + "srgb.icc", gs + "a98.icc", io.first, io.second});           // gamma out
        cases.push_back({gs + "default_cmyk.icc", gs + "srgb.icc", io.first, io.second});  // Lut in, table out
        cases.push_back({gs + "default_cmyk.icc", gs + "default_cmyk.icc", io.first, io.second});  // two stages
    }
    cases.push_back({gs + "default_cmyk.icc", gs + "default_cmyk.icc", U8, U8});
    if (v4)
        for (auto io : {std::pair{U8, U8}, std::pair{U16, U16}, std::pair{U16, U8}}) {
            cases.push_back({colord + "sRGB.icc", colord + "AdobeRGB1998.icc", io.first, io.second});  // para both
            cases.push_back({colord + "ProPhotoRGB.icc", gs + "srgb.icc", io.first, io.second});
            cases.push_back({gs + "srgb.icc", colord + "sRGB.icc", io.first, io.second});
            cases.push_back({colord + "sRGB.icc", gs + "default_cmyk.icc", io.first, io.second});
        }
    else
        std::printf("colord profiles not installed: version 4 'para' chains skipped\n");
    const size_t n = 60000 / kScale;
    for (const Case& c : cases) {
        Chain ch(c.src, c.dst, c.inS, c.outS);
        const std::string what = c.src + " -> " + c.dst + ", " + sample_name(c.inS) + " -> " + sample_name(c.outS);
        ASSERT_TRUE(ch.ok) << what;
        auto in = test_pixels(c.inS, ch.pipe->inChannels, n, static_cast<unsigned int>(c.src.size() + c.inS));
        Ref ref = reference(*ch.pipe, c.inS, c.outS, in, n);
        ASSERT_FALSE(ref.failed) << what;
        EXPECT_TRUE(ch.pipe->vector_samples(c.inS, c.outS)) << what << ": no plan from the pipeline";
        for (icmSimdLevel level : levels()) {
            ASSERT_TRUE(ch.plan(level)) << what << " level " << level;
            uint64_t redo = 0;
            EXPECT_EQ(ch.mismatches(in, n, ref, &redo), 0u) << what << " level " << level;
            EXPECT_LT(redo, n / 20 + 1) << what << " level " << level << ": recomputation stays rare";
        }
    }
}

// The same on the small profiles of tests/data that the library's writer
// made, which are always there: table curves into a CMYK Lut with a Lab
// PCS, that Lut back into the table curves (16-bit output through the
// curves after an approximating stage), CMYK -> CMYK between two Lab-PCS
// Luts (two approximating stages), and 'para' curves on either side.
TEST(SimdSamples, LibraryMadeProfilesEqualReferenceOnEveryLevel) {
    const std::string data = std::string(ICC_SOURCE_DIR) + "/tests/data/";
    const std::string table = data + "table_rgb.icc", cmyk = data + "lut_cmyk.icc", para = data + "v4_para_rgb.icc";
    const int U8 = icmSampleU8, U16 = icmSampleU16;
    struct Case {
        std::string src, dst;
        int inS, outS;
    };
    std::vector<Case> cases;
    for (auto io : {std::pair{U16, U16}, std::pair{U16, U8}, std::pair{U8, U16}, std::pair{U8, U8}}) {
        cases.push_back({table, cmyk, io.first, io.second});
        cases.push_back({cmyk, table, io.first, io.second});
        cases.push_back({cmyk, cmyk, io.first, io.second});
        cases.push_back({para, table, io.first, io.second});
    }
    cases.push_back({table, para, U8, U8});
    cases.push_back({para, para, U8, U8});
    const size_t n = 30000 / kScale;
    for (const Case& c : cases) {
        Chain ch(c.src, c.dst, c.inS, c.outS);
        const std::string what = c.src.substr(data.size()) + " -> " + c.dst.substr(data.size()) + ", " +
                                 sample_name(c.inS) + " -> " + sample_name(c.outS);
        ASSERT_TRUE(ch.ok) << what;
        auto in = test_pixels(c.inS, ch.pipe->inChannels, n, static_cast<unsigned int>(c.dst.size() + c.outS));
        Ref ref = reference(*ch.pipe, c.inS, c.outS, in, n);
        ASSERT_FALSE(ref.failed) << what;
        // Table curves interpolate in the plan; 'para' curves need their
        // values of every 16-bit sample.
        if (c.inS == U16 && c.src == table) {
            EXPECT_EQ(ch.pipe->wide_tables()[0], nullptr) << what;
        }
        if (c.inS == U16 && c.src == para) {
            EXPECT_NE(ch.pipe->wide_tables()[0], nullptr) << what;
        }
        for (icmSimdLevel level : levels()) {
            ASSERT_TRUE(ch.plan(level)) << what << " level " << level;
            EXPECT_EQ(ch.mismatches(in, n, ref), 0u) << what << " level " << level;
        }
    }
}

// 16-bit output through a matrix model's curves is decided by tables of its
// 65,537 decision values (gamma, table after an approximating stage, a
// 'para' gamma), not by the curves per lane, and stays exact with little
// recomputation. (A 'para' curve whose segments leave a glitch of the
// inverse wider than a 16-bit step, as v4_para_rgb's red has, keeps the
// curves per lane; the tests above cover it.)
TEST(SimdSamples, SixteenBitFinalCurvesUseDecisionTables) {
    const std::string data = std::string(ICC_SOURCE_DIR) + "/tests/data/";
    std::vector<std::pair<std::string, std::string>> pairs = {{data + "lut_cmyk.icc", data + "table_rgb.icc"}};
    if (have_file(gs + "srgb.icc")) {
        pairs.push_back({gs + "srgb.icc", gs + "a98.icc"});
        pairs.push_back({gs + "default_cmyk.icc", gs + "srgb.icc"});
    }
    if (have_file(colord + "AdobeRGB1998.icc")) pairs.push_back({gs + "srgb.icc", colord + "AdobeRGB1998.icc"});
    const size_t n = 40000 / kScale;
    for (const auto& pr : pairs) {
        Chain ch(pr.first, pr.second, icmSampleU16, icmSampleU16);
        ASSERT_TRUE(ch.ok) << pr.first << " -> " << pr.second;
        auto in = test_pixels(icmSampleU16, ch.pipe->inChannels, n, 11);
        Ref ref = reference(*ch.pipe, icmSampleU16, icmSampleU16, in, n);
        for (icmSimdLevel level : levels()) {
            ASSERT_TRUE(ch.plan(level)) << pr.first << " -> " << pr.second;
            EXPECT_TRUE(ch.pipe->simd.wideCodes) << pr.first << " -> " << pr.second;
            // a98's three equal gammas share one table; distinct curves do not.
            if (pr.second == gs + "a98.icc") {
                EXPECT_TRUE(ch.pipe->simd.wide[1].shared && ch.pipe->simd.wide[2].shared &&
                            ch.pipe->simd.wide[2].thr == ch.pipe->simd.wide[0].thr);
            }
            if (pr.second == data + "table_rgb.icc") {
                EXPECT_FALSE(ch.pipe->simd.wide[1].shared);
            }
            uint64_t redo = 0;
            EXPECT_EQ(ch.mismatches(in, n, ref, &redo), 0u) << pr.first << " -> " << pr.second << " level " << level;
            EXPECT_LT(redo, n / 50) << pr.first << " -> " << pr.second << " level " << level;
        }
    }
}

// Every pair of device profiles of the corpus (version 4 ones included),
// 16-bit in, 16-bit and 8-bit out, and 8-bit both sides for the version 4
// profiles' 'para' curves, on a sample of pixels.
TEST(SimdSamples, CorpusPairsEqualReference) {
    std::vector<std::string> files;
    for (const std::string& f : corpus_profiles()) {
        // RGB and CMYK: the pixels here have at most four channels.
        engine_test::TestProfile p(f);
        if (p.get() != nullptr && device_channels(p.get()) != 0 && device_channels(p.get()) <= 4) files.push_back(f);
    }
    if (files.empty()) GTEST_SKIP() << "profile corpus not installed";
    size_t chains = 0, planned = 0;
    const size_t n = 1200 / kScale;
    const std::pair<int, int> mixes[] = {{icmSampleU16, icmSampleU16}, {icmSampleU16, icmSampleU8},
                                         {icmSampleU8, icmSampleU8}};
    for (size_t a = 0; a < files.size(); a++)
        for (size_t b = 0; b < files.size(); b++) {
            if (a >= (kScale > 1 ? 4 : 8) && b >= 2 && b != a && (a + b) % 7 != 0) continue;
            const auto& mix = mixes[(a + b) % 3];
            Chain ch(files[a], files[b], mix.first, mix.second);
            if (!ch.ok) continue;
            chains++;
            auto in = test_pixels(mix.first, ch.pipe->inChannels, n, static_cast<unsigned int>(a * 131 + b));
            Ref ref = reference(*ch.pipe, mix.first, mix.second, in, n);
            if (ref.failed) continue;
            std::vector<icmSimdLevel> lv = chains % 5 == 0 ? levels() : std::vector<icmSimdLevel>{levels().back()};
            for (icmSimdLevel level : lv) {
                if (!ch.plan(level)) continue;
                planned++;
                EXPECT_EQ(ch.mismatches(in, n, ref), 0u) << files[a] << " -> " << files[b] << " "
                                                        << sample_name(mix.first) << " -> "
                                                        << sample_name(mix.second) << " level " << level;
            }
        }
    EXPECT_GT(planned, chains / 2) << "most corpus chains have a vector plan";
    std::printf("%zu chains, %zu plan runs\n", chains, planned);
}

// A band widened a million times sends many pixels to the exact path (the
// approximating chains, the final curve codes); the result stays the same.
TEST(SimdSamples, WidenedGuardRecomputesAndStaysExact) {
    if (!have_file(gs + "srgb.icc")) GTEST_SKIP() << "ghostscript profiles not installed (libgs-common)";
    struct Case {
        std::string src, dst;
        int inS, outS;
    } cases[] = {{gs + "default_cmyk.icc", gs + "default_cmyk.icc", icmSampleU8, icmSampleU8},
                 {gs + "srgb.icc", gs + "default_cmyk.icc", icmSampleU16, icmSampleU16},
                 {colord + "sRGB.icc", colord + "AdobeRGB1998.icc", icmSampleU8, icmSampleU8}};
    for (const Case& c : cases) {
        Chain ch(c.src, c.dst, c.inS, c.outS);
        if (!ch.ok && c.src.find("colord") != std::string::npos) continue;  // colord not installed
        ASSERT_TRUE(ch.ok) << c.src << " -> " << c.dst;
        const size_t n = 20000 / kScale;
        auto in = test_pixels(c.inS, ch.pipe->inChannels, n, 5);
        Ref ref = reference(*ch.pipe, c.inS, c.outS, in, n);
        for (icmSimdLevel level : levels()) {
            ASSERT_TRUE(ch.plan(level, 1e6)) << c.src << " -> " << c.dst;
            uint64_t redo = 0;
            EXPECT_EQ(ch.mismatches(in, n, ref, &redo), 0u) << c.src << " -> " << c.dst << " level " << level;
            EXPECT_GT(redo, 0u) << c.src << " -> " << c.dst << " level " << level;
        }
    }
}

// A PCS step whose scale is bisected until one pixel's stored value sits on
// a point where it changes (16-bit output of an approximating chain, 8-bit
// output through a final 'para' curve, a chain with two approximating
// stages, 16-bit output through the decision tables of final curves): on
// both sides the vector path gives the reference's samples and recomputes
// that pixel.
TEST(SimdSamples, ValueOnDecisionPointIsRecomputed) {
    if (!have_file(gs + "srgb.icc")) GTEST_SKIP() << "ghostscript profiles not installed (libgs-common)";
    const std::string data = std::string(ICC_SOURCE_DIR) + "/tests/data/";
    struct Case {
        std::string src, dst;
        int inS, outS;
        uint16_t px[4];
    } cases[] = {{gs + "srgb.icc", gs + "default_cmyk.icc", icmSampleU16, icmSampleU16, {51400, 30840, 10280, 0}},
                 {gs + "default_cmyk.icc", gs + "default_cmyk.icc", icmSampleU8, icmSampleU8, {40, 90, 160, 20}},
                 {gs + "srgb.icc", colord + "sRGB.icc", icmSampleU8, icmSampleU8, {200, 120, 40, 0}},
                 {gs + "srgb.icc", gs + "a98.icc", icmSampleU16, icmSampleU16, {51400, 30840, 10280, 0}},
                 {data + "table_rgb.icc", data + "table_rgb.icc", icmSampleU16, icmSampleU16, {51400, 30840, 10280, 0}}};
    for (const Case& c : cases) {
        if (!have_file(c.src) || !have_file(c.dst)) {
            std::printf("%s or %s not installed: case skipped\n", c.src.c_str(), c.dst.c_str());
            continue;
        }
        std::vector<uint8_t> in;
        for (int k = 0; k < 4; k++) {
            if (c.inS == icmSampleU16) {
                in.push_back(static_cast<uint8_t>(c.px[k] & 0xff));
                in.push_back(static_cast<uint8_t>(c.px[k] >> 8));
            } else {
                in.push_back(static_cast<uint8_t>(c.px[k]));
            }
        }
        auto chain_at = [&](double s) {
            icmPcsStep step;
            step.enabled = true;
            step.scale[0] = step.scale[1] = step.scale[2] = s;
            return std::make_unique<Chain>(c.src, c.dst, c.inS, c.outS, icRelativeColorimetric, step);
        };
        auto first_sample = [&](Chain& ch) {
            std::vector<uint8_t> px(in.begin(), in.begin() + ch.pipe->inChannels * bytes_of(c.inS));
            Ref r = reference(*ch.pipe, c.inS, c.outS, px, 1);
            return c.outS == icmSampleU16 ? r.out[0] | r.out[1] << 8 : r.out[0];
        };
        double a = 0.9, b = 1.0;
        const int la = first_sample(*chain_at(a));
        ASSERT_NE(la, first_sample(*chain_at(b))) << c.src << " -> " << c.dst;
        while (std::nextafter(a, b) < b) {
            double m = a + (b - a) / 2;
            if (m <= a || m >= b) m = std::nextafter(a, b);
            (first_sample(*chain_at(m)) == la ? a : b) = m;
        }
        for (double s : {a, b}) {
            auto ch = chain_at(s);
            ASSERT_TRUE(ch->ok);
            std::vector<uint8_t> px(in.begin(), in.begin() + ch->pipe->inChannels * bytes_of(c.inS));
            Ref ref = reference(*ch->pipe, c.inS, c.outS, px, 1);
            for (icmSimdLevel level : levels()) {
                ASSERT_TRUE(ch->plan(level)) << c.src << " -> " << c.dst;
                uint64_t redo = 0;
                EXPECT_EQ(ch->mismatches(px, 1, ref, &redo), 0u) << c.src << " -> " << c.dst << " scale " << s;
                EXPECT_EQ(redo, 1u) << c.src << " -> " << c.dst << " scale " << s << " level " << level;
            }
        }
    }
}

}  // namespace

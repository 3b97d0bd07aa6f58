// The engine's sample formats against its per-pixel reference: float
// samples, Lab and XYZ buffers as either side of a transform, one-channel
// inputs through their whole-conversion table; what each encoding means;
// layouts that do not fit their side's space.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/transform/internal/pipeline.h"
#include "icc/transform/link.h"
#include "icc/transform/transform.h"
#include "tests/transform/engine_support.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

const std::string kSamples = std::string(ICC_SOURCE_DIR) + "/samples/";
const std::string kGs = "/usr/share/color/icc/ghostscript/";

// A profile read from a file; get() is nullptr when the file is absent.
struct Profile {
    explicit Profile(const std::string& path) {
        std::vector<uint8_t> bytes = read_file_bytes(path);
        if (!bytes.empty()) pf = std::make_unique<ProfileFromBytes>(std::move(bytes));
        if (pf && pf->status != 0) pf.reset();
    }
    icc* get() const { return pf ? pf->p : nullptr; }
    std::unique_ptr<ProfileFromBytes> pf;
};

struct ClipLog final : icmClipSink {
    void clipped(unsigned int row, const icmClip* clips, size_t count) override {
        for (size_t i = 0; i < count; i++)
            log.push_back(std::to_string(row) + ":" + std::to_string(clips[i].x) + ":" +
                          std::to_string(clips[i].channel) + clips[i].marker);
    }
    std::vector<std::string> log;
};

size_t sample_bytes(int sample) {
    return sample == icmSampleU8 ? 1 : sample == icmSampleU16 ? 2 : sample == icmSampleF32 ? 4 : 8;
}

// Noise in the layout's encoding: integer codes over their whole range with
// runs and extremes; floats and doubles beyond the range now and then (Lab
// values for Lab, 0..1.2 for XYZ, -0.25..1.25 for device values).
std::vector<unsigned char> noisy(const icmPixelLayout& l, unsigned int w, unsigned int h, size_t stride,
                                 unsigned seed) {
    std::vector<unsigned char> buf(stride * h, 0xEE);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const size_t ss = sample_bytes(l.sample);
    const unsigned int n = l.channels + l.extra;
    for (unsigned int y = 0; y < h; y++)
        for (unsigned int x = 0; x < w; x++) {
            unsigned char* px = &buf[y * stride + x * n * ss];
            if (x % 9 == 4 && x > 0) {  // a run: the left pixel again
                std::memcpy(px, px - n * ss, n * ss);
                continue;
            }
            for (unsigned int c = 0; c < n; c++) {
                double f = u(rng);
                if (x % 13 == 2) f = 0.0;
                if (x % 17 == 3) f = 1.0;
                unsigned char* p = px + c * ss;
                if (l.sample == icmSampleU8) {
                    *p = static_cast<unsigned char>(std::lround(f * 255));
                } else if (l.sample == icmSampleU16) {
                    uint16_t s = static_cast<uint16_t>(std::lround(f * 65535));
                    std::memcpy(p, &s, 2);
                } else {
                    double v = f * 1.5 - 0.25;
                    if (c < l.channels && (l.encoding == icmChannelsLab || l.encoding == icmChannelsLabV2))
                        v = c == 0 ? f * 110 - 5 : f * 270 - 135;
                    else if (c < l.channels && l.encoding == icmChannelsXYZ)
                        v = f * 1.2;
                    if (l.sample == icmSampleF32) {
                        float fl = static_cast<float>(v);
                        std::memcpy(p, &fl, 4);
                    } else {
                        std::memcpy(p, &v, 8);
                    }
                }
            }
        }
    return buf;
}

// The engine against the reference on noisy input: every byte of the output
// rows (their padding too) and every clip, with and without a sink, on one
// and on four threads in small chunks.
void expect_exact(icmTransform* t, unsigned int w, unsigned int h, const std::string& what) {
    const icmPixelLayout in = t->inLayout, out = t->outLayout;
    const size_t inStride = icm_pixel_bytes(in) * w + 3, outStride = icm_pixel_bytes(out) * w + 5;
    const std::vector<unsigned char> src = noisy(in, w, h, inStride, w * 7 + h);
    std::vector<unsigned char> ref(outStride * h, 0x5A);
    ClipLog refClips;
    ASSERT_EQ(t->convert_reference(src.data(), inStride, ref.data(), outStride, w, h, &refClips), 0)
        << what << ": " << t->errorText;
    const unsigned int threads[] = {1, 4};
    for (unsigned int n : threads) {
        icmTransformOptions o;
        o.threads = n;
        o.chunkRows = n == 1 ? 0 : 3;
        t->set_options(o);
        std::vector<unsigned char> got(outStride * h, 0x5A), plain(outStride * h, 0x5A);
        ClipLog clips;
        ASSERT_EQ(t->convert(src.data(), inStride, got.data(), outStride, w, h, &clips), 0) << t->errorText;
        ASSERT_EQ(t->convert(src.data(), inStride, plain.data(), outStride, w, h), 0) << t->errorText;
        EXPECT_TRUE(got == ref) << what << ", " << n << " threads, with a clip sink";
        EXPECT_TRUE(plain == ref) << what << ", " << n << " threads";
        EXPECT_EQ(clips.log, refClips.log) << what << ", " << n << " threads";
    }
}

icmPixelLayout lay(int sample, unsigned int channels, unsigned int extra = 0, int encoding = icmChannelsDevice) {
    icmPixelLayout l;
    l.sample = sample;
    l.channels = channels;
    l.extra = extra;
    l.encoding = encoding;
    return l;
}

// How a case's transform is set up.
enum class Chain { Profiles, PcsToProfile, ProfileToPcs, Link };

struct FormatCase {
    const char* name;
    Chain chain;
    const char* src;  // profile file (samples/ or the corpus), nullptr for a PCS side
    const char* dst;
    icmPixelLayout in, out;
};

std::string path_of(const char* name) {
    const std::string s = name;
    return s.rfind("sample_", 0) == 0 ? kSamples + s : kGs + s;
}

const int U8 = icmSampleU8, U16 = icmSampleU16, F32 = icmSampleF32, DBL = icmSampleDouble;
const int Lab = icmChannelsLab, LabV2 = icmChannelsLabV2, XYZ = icmChannelsXYZ;

const FormatCase kFormatCases[] = {
    // Float samples, alone and mixed with the other types, extra channels.
    {"rgb->cmyk f32", Chain::Profiles, "sample_srgb.icc", "sample_cmyk.icc", lay(F32, 3), lay(F32, 4)},
    {"rgb->cmyk f32->u8 +alpha", Chain::Profiles, "sample_srgb.icc", "sample_cmyk.icc", lay(F32, 3, 1), lay(U8, 4, 1)},
    {"rgb->cmyk u8->f32 +alpha", Chain::Profiles, "sample_srgb.icc", "sample_cmyk.icc", lay(U8, 3, 1), lay(F32, 4, 1)},
    {"cmyk->rgb u16->f32", Chain::Profiles, "sample_cmyk.icc", "sample_srgb.icc", lay(U16, 4), lay(F32, 3)},
    {"cmyk->rgb f32->double", Chain::Profiles, "sample_cmyk.icc", "sample_srgb.icc", lay(F32, 4), lay(DBL, 3)},
    {"corpus srgb->cmyk f32->u16", Chain::Profiles, "srgb.icc", "default_cmyk.icc", lay(F32, 3), lay(U16, 4)},
    {"corpus cmyk->cmyk f32", Chain::Profiles, "default_cmyk.icc", "default_cmyk.icc", lay(F32, 4), lay(F32, 4)},
    // Lab and XYZ buffers in.
    {"lab8->cmyk", Chain::PcsToProfile, nullptr, "sample_cmyk.icc", lay(U8, 3, 0, Lab), lay(U8, 4)},
    {"lab16->cmyk +alpha", Chain::PcsToProfile, nullptr, "sample_cmyk.icc", lay(U16, 3, 1, Lab), lay(U16, 4, 1)},
    {"lab16v2->rgb", Chain::PcsToProfile, nullptr, "sample_srgb.icc", lay(U16, 3, 0, LabV2), lay(U8, 3)},
    {"lab double->cmyk", Chain::PcsToProfile, nullptr, "sample_cmyk.icc", lay(DBL, 3, 0, Lab), lay(U8, 4)},
    {"lab f32->rgb", Chain::PcsToProfile, nullptr, "sample_srgb.icc", lay(F32, 3, 0, Lab), lay(U16, 3)},
    {"xyz16->rgb", Chain::PcsToProfile, nullptr, "sample_srgb.icc", lay(U16, 3, 0, XYZ), lay(U8, 3)},
    {"xyz double->cmyk", Chain::PcsToProfile, nullptr, "sample_cmyk.icc", lay(DBL, 3, 0, XYZ), lay(F32, 4)},
    {"corpus lab8->cmyk", Chain::PcsToProfile, nullptr, "default_cmyk.icc", lay(U8, 3, 0, Lab), lay(U8, 4)},
    {"corpus lab16->rgb", Chain::PcsToProfile, nullptr, "srgb.icc", lay(U16, 3, 0, Lab), lay(U16, 3)},
    {"lab8->cmyk16", Chain::PcsToProfile, nullptr, "sample_cmyk.icc", lay(U8, 3, 0, Lab), lay(U16, 4)},
    {"corpus lab16v2->cmyk8", Chain::PcsToProfile, nullptr, "default_cmyk.icc", lay(U16, 3, 0, LabV2), lay(U8, 4)},
    // Lab and XYZ buffers out.
    {"rgb->lab8", Chain::ProfileToPcs, "sample_srgb.icc", nullptr, lay(U8, 3), lay(U8, 3, 0, Lab)},
    {"rgb->lab16 +alpha", Chain::ProfileToPcs, "sample_srgb.icc", nullptr, lay(U16, 3, 1), lay(U16, 3, 1, Lab)},
    {"cmyk->lab16v2", Chain::ProfileToPcs, "sample_cmyk.icc", nullptr, lay(U8, 4), lay(U16, 3, 0, LabV2)},
    {"cmyk->lab f32", Chain::ProfileToPcs, "sample_cmyk.icc", nullptr, lay(U16, 4), lay(F32, 3, 0, Lab)},
    {"rgb->xyz16", Chain::ProfileToPcs, "sample_srgb.icc", nullptr, lay(U8, 3), lay(U16, 3, 0, XYZ)},
    {"cmyk->xyz double", Chain::ProfileToPcs, "sample_cmyk.icc", nullptr, lay(F32, 4), lay(DBL, 3, 0, XYZ)},
    {"gray->lab8", Chain::ProfileToPcs, "sample_gray.icc", nullptr, lay(U8, 1), lay(U8, 3, 0, Lab)},
    {"corpus cmyk->lab8", Chain::ProfileToPcs, "default_cmyk.icc", nullptr, lay(U8, 4), lay(U8, 3, 0, Lab)},
    // A Lab-space profile on the device side takes the Lab encodings.
    {"corpus lab-space->cmyk", Chain::Profiles, "lab.icc", "default_cmyk.icc", lay(U8, 3, 0, Lab), lay(U8, 4)},
    {"corpus rgb->lab-space", Chain::Profiles, "srgb.icc", "lab.icc", lay(U16, 3), lay(U16, 3, 0, LabV2)},
    // One-channel inputs: the table of the whole conversion.
    {"gray8->rgb", Chain::Profiles, "sample_gray.icc", "sample_srgb.icc", lay(U8, 1), lay(U8, 3)},
    {"gray8->cmyk +alpha", Chain::Profiles, "sample_gray.icc", "sample_cmyk.icc", lay(U8, 1, 1), lay(U8, 4, 1)},
    {"gray16->rgb", Chain::Profiles, "sample_gray.icc", "sample_srgb.icc", lay(U16, 1), lay(U16, 3)},
    {"gray16->cmyk f32 +alpha", Chain::Profiles, "sample_gray.icc", "sample_cmyk.icc", lay(U16, 1, 1),
     lay(F32, 4, 1)},
    {"gray8->rgb double", Chain::Profiles, "sample_gray.icc", "sample_srgb.icc", lay(U8, 1), lay(DBL, 3)},
    {"corpus gray8->cmyk", Chain::Profiles, "default_gray.icc", "default_cmyk.icc", lay(U8, 1), lay(U8, 4)},
    {"corpus gray16->rgb absolute", Chain::Profiles, "default_gray.icc", "srgb.icc", lay(U16, 1), lay(U8, 3)},
    // A device link.
    {"link rgb->cmyk f32", Chain::Link, "sample_srgb.icc", "sample_cmyk.icc", lay(F32, 3), lay(U8, 4)},
    {"link rgb->cmyk u16", Chain::Link, "sample_srgb.icc", "sample_cmyk.icc", lay(U16, 3, 1), lay(U16, 4, 1)},
};

TEST(TransformFormats, EveryFormatEqualsTheReference) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        Profile src(c.src != nullptr ? path_of(c.src) : ""), dst(c.dst != nullptr ? path_of(c.dst) : "");
        if ((c.src != nullptr && src.get() == nullptr) || (c.dst != nullptr && dst.get() == nullptr)) {
            std::printf("[ SKIPPED  ] %s: profile not installed\n", c.name);
            continue;
        }
        const int intent = std::strstr(c.name, "absolute") != nullptr ? icAbsoluteColorimetric : icRelativeColorimetric;
        icmHandle<icmTransform> t(new_icmTransform());
        icmLinkResult link;
        icmHandle<icmLookup> linkLookup;
        int rv = 0;
        switch (c.chain) {
        case Chain::Profiles: rv = t->init_profiles(src.get(), intent, dst.get(), intent, c.in, c.out); break;
        case Chain::PcsToProfile: rv = t->init_pcs_to_profile(c.in, dst.get(), intent, c.out); break;
        case Chain::ProfileToPcs: rv = t->init_profile_to_pcs(src.get(), intent, c.in, c.out); break;
        case Chain::Link: {
            icmLinkSettings ls;
            ls.intent = intent;
            ls.grid = 9;
            ASSERT_EQ(icmLink_make(src.get(), dst.get(), ls, &link), 0) << link.errorText;
            linkLookup.reset(link.link->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
            ASSERT_TRUE(linkLookup) << link.link->errorText;
            rv = t->init_link(linkLookup.get(), c.in, c.out);
            break;
        }
        }
        ASSERT_EQ(rv, 0) << t->errorText;
        // Wide enough for the 16-bit table (65,536 pixels per conversion)
        // and for the workers; odd widths and strides.
        expect_exact(t.get(), 331, 211, c.name);
        expect_exact(t.get(), 7, 3, std::string(c.name) + " small");
        t.reset();
        if (link.link != nullptr) {
            linkLookup.reset();
            link.link->del();
        }
    }
}

// Lab codes into a Lut with a Lab input through the vector plan, on every
// vector level: a Lab buffer into a press profile (no stage approximates),
// and a Lab-space profile through XYZ into sRGB (the Lab -> XYZ step
// approximates) with guard bands widened so that many pixels go the exact
// way. The plan's values and its exact path both read the codes as the
// reference does.
TEST(TransformFormats, LabCodesThroughThePlanOnEveryLevel) {
    Profile cmyk(kSamples + "sample_cmyk.icc"), rgb(kSamples + "sample_srgb.icc"), labSpace(kGs + "lab.icc");
    ASSERT_TRUE(cmyk.get() && rgb.get());
    struct Fmt {
        icmPixelLayout in;
        int outS;
    };
    const Fmt fmts[] = {{lay(U8, 3, 0, Lab), U8}, {lay(U8, 3, 0, Lab), U16}, {lay(U16, 3, 0, Lab), U16},
                        {lay(U16, 3, 0, LabV2), U8}};
    icmAlloc* al = new_icmAllocStd();
    for (int chain = 0; chain < 2; chain++) {
        if (chain == 1 && labSpace.get() == nullptr) {
            std::printf("[ SKIPPED  ] Lab-space chain: ghostscript lab.icc not installed\n");
            continue;
        }
        icmHandle<icmLookup> f(chain == 0
                                   ? cmyk.get()->get_luobj(icmBwd, icRelativeColorimetric, icSigLabData, icmLuOrdNorm)
                                   : labSpace.get()->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData,
                                                               icmLuOrdNorm));
        icmHandle<icmLookup> b(chain == 0 ? nullptr
                                          : rgb.get()->get_luobj(icmBwd, icRelativeColorimetric, icSigXYZData,
                                                                 icmLuOrdNorm));
        ASSERT_TRUE(f && (chain == 0 || b));
        const unsigned int outCh = chain == 0 ? 4 : 3;
        for (const Fmt& fm : fmts) {
            SCOPED_TRACE("chain " + std::to_string(chain) + ": " + std::to_string(fm.in.sample) + " " +
                         std::to_string(fm.in.encoding) + " -> " + std::to_string(fm.outS));
            icmPipeline pipe;
            pipe.labCodes = true;
            pipe.labCodec.setup(fm.in);
            pipe.setup(f.get(), b.get(), icmPcsStep(), 3, outCh, fm.in.sample, fm.outS, al);
            const unsigned int n = 20000;
            const size_t ib = icm_pixel_bytes(fm.in), ob = outCh * sample_bytes(fm.outS);
            const std::vector<unsigned char> in = noisy(fm.in, n, 1, n * ib, 17);
            // The reference: the codes read by the codec, the lookups, the store rule.
            icmSideCodec outCodec;
            outCodec.setup(lay(fm.outS, outCh));
            std::vector<unsigned char> ref(n * ob);
            std::vector<uint16_t> refFlags(n);
            for (unsigned int i = 0; i < n; i++) {
                double v[kIcmMaxChannels] = {}, r[kIcmMaxChannels] = {};
                pipe.labCodec.load(&in[i * ib], v);
                ASSERT_LE(pipe.run_reference(v, r), 1);
                refFlags[i] = static_cast<uint16_t>(outCodec.store(r, &ref[i * ob]));
            }
            for (icmSimdLevel level : engine_test::simd_levels()) {
                const char* name = engine_test::simd_level_name(level);
                for (double guard : {1.0, 1e6}) {
                    pipe.simd.guardScale = guard;
                    pipe.simd.setup_samples(pipe.fwd, pipe.bwd, pipe.step, 3, outCh, fm.in.sample, fm.outS,
                                            pipe.table, pipe.wide_tables(), level, al);
                    ASSERT_TRUE(pipe.simd.usable()) << name;
                    pipe.simd.recomputed = 0;
                    std::vector<unsigned char> got(n * ob, 0xA5);
                    std::vector<uint16_t> flags(n, 0xFFFF);
                    ASSERT_EQ(pipe.run_samples(in.data(), ib, got.data(), ob, flags.data(), n), n);
                    EXPECT_TRUE(got == ref) << name << " guard " << guard;
                    EXPECT_TRUE(flags == refFlags) << name << " guard " << guard;
                    if (chain == 1 && guard > 1.0) {
                        EXPECT_GT(pipe.simd.recomputed, n / 10) << name << ": the exact path was not exercised";
                    }
                }
            }
        }
    }
    al->del();
}

// The codes of each encoding: one Lab colour in the three integer
// encodings converts to the same output as its doubles, and the PCS of a
// profile's white lands on the expected codes.
TEST(TransformFormats, EncodingsMeanTheirValues) {
    Profile cmyk(kSamples + "sample_cmyk.icc"), rgb(kSamples + "sample_srgb.icc");
    ASSERT_NE(cmyk.get(), nullptr);
    ASSERT_NE(rgb.get(), nullptr);
    const icmPixelLayout cmykOut = lay(DBL, 4);
    auto lab_to_cmyk = [&](const icmPixelLayout& in, const void* px, double* res) {
        icmHandle<icmTransform> t(new_icmTransform());
        ASSERT_EQ(t->init_pcs_to_profile(in, cmyk.get(), icRelativeColorimetric, cmykOut), 0) << t->errorText;
        ASSERT_EQ(t->convert(px, 64, res, 64, 1, 1), 0) << t->errorText;
    };
    // Colours every encoding holds exactly (has8: the 8-bit and 16-bit
    // version 4 codes hold it too).
    struct Colour {
        double lab[3];
        bool has8;
        uint8_t lab8[3];
        uint16_t lab16[3], labv2[3];
    };
    const Colour colours[] = {
        {{100, 0, 0}, true, {255, 128, 128}, {65535, 32896, 32896}, {65280, 32768, 32768}},
        {{0, -128, 127}, true, {0, 0, 255}, {0, 0, 65535}, {0, 0, 65280}},
        {{50, 64, -32}, false, {}, {}, {32640, 49152, 24576}},
    };
    for (const Colour& c : colours) {
        SCOPED_TRACE(c.lab[0]);
        double ref[4], got[4];
        lab_to_cmyk(lay(DBL, 3, 0, Lab), c.lab, ref);
        lab_to_cmyk(lay(U16, 3, 0, LabV2), c.labv2, got);
        EXPECT_EQ(std::memcmp(ref, got, sizeof ref), 0) << "version 2 Lab codes";
        if (!c.has8) continue;
        lab_to_cmyk(lay(U8, 3, 0, Lab), c.lab8, got);
        EXPECT_EQ(std::memcmp(ref, got, sizeof ref), 0) << "8-bit Lab codes";
        lab_to_cmyk(lay(U16, 3, 0, Lab), c.lab16, got);
        EXPECT_EQ(std::memcmp(ref, got, sizeof ref), 0) << "16-bit Lab codes";
    }
    // Lab white takes no ink, where the same bytes read as device values
    // used to give a dark CMYK.
    double white[4];
    lab_to_cmyk(lay(U8, 3, 0, Lab), colours[0].lab8, white);
    for (double v : white) EXPECT_LT(v, 0.01);

    // sRGB white to the PCS: Lab (100, 0, 0) and the D50 white in u1.15.
    const uint8_t rgbWhite[3] = {255, 255, 255};
    struct Out {
        icmPixelLayout out;
        std::vector<int> want;
        int slack;
    };
    const Out outs[] = {{lay(U8, 3, 0, Lab), {255, 128, 128}, 1},
                        {lay(U16, 3, 0, Lab), {65535, 32896, 32896}, 40},
                        {lay(U16, 3, 0, LabV2), {65280, 32768, 32768}, 40},
                        {lay(U16, 3, 0, XYZ), {31595, 32768, 27030}, 40}};
    for (const Out& o : outs) {
        icmHandle<icmTransform> t(new_icmTransform());
        ASSERT_EQ(t->init_profile_to_pcs(rgb.get(), icRelativeColorimetric, lay(U8, 3), o.out), 0) << t->errorText;
        uint16_t got16[3] = {};
        uint8_t got8[3] = {};
        void* dst = o.out.sample == U8 ? static_cast<void*>(got8) : static_cast<void*>(got16);
        ASSERT_EQ(t->convert(rgbWhite, 3, dst, 6, 1, 1), 0) << t->errorText;
        for (int c = 0; c < 3; c++) {
            const int v = o.out.sample == U8 ? got8[c] : got16[c];
            EXPECT_NEAR(v, o.want[c], o.slack) << "encoding " << o.out.encoding << " channel " << c;
        }
    }
}

// Floats are the doubles the chain computes, rounded to float and nothing
// else: no clipping, no store rule.
TEST(TransformFormats, FloatsAreTheComputedDoubles) {
    Profile rgb(kSamples + "sample_srgb.icc"), cmyk(kSamples + "sample_cmyk.icc");
    ASSERT_NE(rgb.get(), nullptr);
    const unsigned int w = 97, h = 5;
    const std::vector<unsigned char> src = noisy(lay(U16, 3), w, h, w * 6, 3);
    icmHandle<icmTransform> td(new_icmTransform()), tf(new_icmTransform());
    ASSERT_EQ(td->init_profiles(rgb.get(), icAbsoluteColorimetric, cmyk.get(), icAbsoluteColorimetric, lay(U16, 3),
                                lay(DBL, 4)),
              0);
    ASSERT_EQ(tf->init_profiles(rgb.get(), icAbsoluteColorimetric, cmyk.get(), icAbsoluteColorimetric, lay(U16, 3),
                                lay(F32, 4)),
              0);
    std::vector<double> d(w * h * 4);
    std::vector<float> f(w * h * 4);
    ClipLog clips;
    ASSERT_EQ(td->convert(src.data(), w * 6, d.data(), w * 32, w, h), 0);
    ASSERT_EQ(tf->convert(src.data(), w * 6, f.data(), w * 16, w, h, &clips), 0);
    for (size_t i = 0; i < d.size(); i++) ASSERT_EQ(f[i], static_cast<float>(d[i])) << i;
    EXPECT_TRUE(clips.log.empty());
    // Float input reads as its double: the same output as double samples.
    std::vector<float> fin(w * 3);
    std::vector<double> din(w * 3);
    for (size_t i = 0; i < fin.size(); i++) fin[i] = static_cast<float>(din[i] = (i % 37) / 36.0 * 1.2 - 0.1);
    icmHandle<icmTransform> a(new_icmTransform()), b(new_icmTransform());
    ASSERT_EQ(a->init_profiles(rgb.get(), 1, cmyk.get(), 1, lay(F32, 3), lay(DBL, 4)), 0);
    ASSERT_EQ(b->init_profiles(rgb.get(), 1, cmyk.get(), 1, lay(DBL, 3), lay(DBL, 4)), 0);
    for (size_t i = 0; i < fin.size(); i++) din[i] = fin[i];
    std::vector<double> ra(w * 4), rb(w * 4);
    ASSERT_EQ(a->convert(fin.data(), w * 12, ra.data(), w * 32, w, 1), 0);
    ASSERT_EQ(b->convert(din.data(), w * 24, rb.data(), w * 32, w, 1), 0);
    EXPECT_EQ(std::memcmp(ra.data(), rb.data(), ra.size() * 8), 0);
}

// A lookup that passes another one's results on, stretched so that they
// clip, and counts its calls; it fails (status 2) for PCS values in a band,
// so that a failing table entry can be seen.
class CountingLookup final : public icmLookup {
public:
    CountingLookup(icc* p, icmLookup* inner_) : icmLookup(p, inner_->kind), inner(inner_) {
        set_spaces(inner->native_in, inner->native_out, inner->native_pcs, inner->in_space, inner->out_space,
                   inner->pcs, inner->intent, inner->function);
    }
    int lookup(double* out, const double* in) override {
        calls++;
        if (failFrom < failTo && in[1] >= failFrom && in[1] < failTo) return profile->fail(2, "counting: refused");
        int rv = inner->lookup(out, in);
        for (int c = 0; c < 3; c++) out[c] = out[c] * 1.4 - 0.2;
        return rv;
    }
    int lookup_input(double* out, const double* in) override { return inner->lookup_input(out, in); }
    int lookup_middle(double* out, const double* in) override { return inner->lookup_middle(out, in); }
    int lookup_output(double* out, const double* in) override { return inner->lookup_output(out, in); }
    int lookup_inverse_input(double* out, const double* in) override { return inner->lookup_inverse_input(out, in); }

    icmLookup* inner;
    std::atomic<long> calls{0};
    double failFrom = 0, failTo = 0;
};

// One-channel inputs: the conversion runs from the table (no lookup call
// per pixel), with the clips and the failures of the per-pixel path.
TEST(TransformFormats, GrayTableConvertsWithoutLookupsAndKeepsClips) {
    Profile gray(kSamples + "sample_gray.icc"), rgb(kSamples + "sample_srgb.icc");
    ASSERT_NE(gray.get(), nullptr);
    icmHandle<icmLookup> f(gray.get()->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    icmHandle<icmLookup> inner(rgb.get()->get_luobj(icmBwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    ASSERT_TRUE(f && inner);
    for (int sample : {U8, U16}) {
        SCOPED_TRACE(sample);
        CountingLookup* b = icm_new_lookup<CountingLookup>(rgb.get(), inner.get());
        icmHandle<icmLookup> own(b);
        icmHandle<icmTransform> t(new_icmTransform());
        ASSERT_EQ(t->init(f.get(), b, lay(sample, 1, 1), lay(U8, 3, 1)), 0) << t->errorText;
        const unsigned int w = 301, h = 240;  // 72,240 pixels: the 16-bit table is built
        const size_t is = sample_bytes(sample) * 2 * w + 2, os = 4 * w + 1;
        const std::vector<unsigned char> src = noisy(lay(sample, 1, 1), w, h, is, 11);
        std::vector<unsigned char> ref(os * h), got(os * h);
        ClipLog refClips, clips;
        ASSERT_EQ(t->convert_reference(src.data(), is, ref.data(), os, w, h, &refClips), 0);
        ASSERT_FALSE(refClips.log.empty());
        // 16-bit: the first conversions of fewer pixels convert per pixel
        // until they add up; the one that reaches the mark builds the table.
        if (sample == U16) {
            const long before = b->calls;
            ASSERT_EQ(t->convert(src.data(), is, got.data(), os, w, 10, &clips), 0);
            EXPECT_GT(b->calls, before);
            clips.log.clear();
        }
        ASSERT_EQ(t->convert(src.data(), is, got.data(), os, w, h, &clips), 0);
        const long after = b->calls;
        icmTransformOptions o;
        o.threads = 3;
        t->set_options(o);
        std::vector<unsigned char> again(os * h);
        ClipLog clips2;
        ASSERT_EQ(t->convert(src.data(), is, again.data(), os, w, h, &clips2), 0);
        EXPECT_EQ(b->calls, after) << "pixels were looked up instead of taken from the table";
        EXPECT_TRUE(got == ref);
        EXPECT_TRUE(again == ref);
        EXPECT_EQ(clips.log, refClips.log);
        EXPECT_EQ(clips2.log, refClips.log);

        // A band of grey fails: the same row, pixel and message as the
        // reference, and the rows before it converted alike.
        b->failFrom = 0.30;
        b->failTo = 0.31;
        icmHandle<icmTransform> tf(new_icmTransform());
        // One thread: failures in several chunks at once are the runner's
        // matter, not the table's.
        icmTransformOptions one;
        one.threads = 1;
        tf->set_options(one);
        ASSERT_EQ(tf->init(f.get(), b, lay(sample, 1, 1), lay(U8, 3, 1)), 0) << tf->errorText;
        std::vector<unsigned char> fref(os * h), fgot(os * h);
        ClipLog c1, c2;
        ASSERT_EQ(tf->convert_reference(src.data(), is, fref.data(), os, w, h, &c1), 2);
        const std::string refText = tf->errorText;
        EXPECT_NE(refText.find("counting: refused"), std::string::npos) << refText;
        for (int k = 0; k < 2; k++) ASSERT_EQ(tf->convert(src.data(), is, fgot.data(), os, w, h), 2);
        EXPECT_EQ(tf->convert(src.data(), is, fgot.data(), os, w, h, &c2), 2);
        EXPECT_EQ(refText, tf->errorText);
        EXPECT_EQ(c1.log, c2.log);
        b->failFrom = b->failTo = 0;
    }
}

// Every allocation of a one-channel transform fails in turn: set-up and
// conversion report it, or go on without the table (the per-pixel path)
// with the same result; nothing stays allocated.
TEST(TransformFormats, GrayTableWithoutMemoryFallsBackExactly) {
    Profile gray(kSamples + "sample_gray.icc"), cmyk(kSamples + "sample_cmyk.icc");
    ASSERT_TRUE(gray.get() && cmyk.get());
    const unsigned int w = 300, h = 240;
    for (int sample : {U8, U16}) {
        SCOPED_TRACE(sample);
        const icmPixelLayout in = lay(sample, 1), out = lay(U8, 4);
        const size_t is = sample_bytes(sample) * w;
        const std::vector<unsigned char> src = noisy(in, w, h, is, 5);
        std::vector<unsigned char> ref(w * h * 4);
        {
            icmHandle<icmTransform> t(new_icmTransform());
            ASSERT_EQ(t->init_profiles(gray.get(), 1, cmyk.get(), 1, in, out), 0);
            ASSERT_EQ(t->convert_reference(src.data(), is, ref.data(), w * 4, w, h), 0);
        }
        bool done = false;
        int absorbed = 0;
        for (unsigned long n = 1; n < 200 && !done; n++) {
            FailingAlloc fa;
            icmTransform* t = new_icmTransform(&fa);
            ASSERT_NE(t, nullptr);
            icmTransformOptions o;
            o.threads = 1;
            t->set_options(o);
            fa.fail_at(n);
            std::vector<unsigned char> got(w * h * 4, 0x77);
            int rv = t->init_profiles(gray.get(), 1, cmyk.get(), 1, in, out);
            if (rv == 0) rv = t->convert(src.data(), is, got.data(), w * 4, w, h);
            if (rv == 0) {
                EXPECT_TRUE(got == ref) << "failure " << n;
                if (fa.failed()) absorbed++;
                done = !fa.failed();
            } else {
                EXPECT_EQ(rv, 2) << t->errorText;
                EXPECT_NE(std::strstr(t->errorText, "malloc() failed"), nullptr) << t->errorText;
            }
            t->del();
            EXPECT_EQ(fa.live(), 0) << "failure " << n;
        }
        EXPECT_TRUE(done);
        EXPECT_GT(absorbed, 0) << "no failure went without the table";
    }
}

// Layouts that do not fit their side: status 1 and the reason.
TEST(TransformFormats, LayoutsThatDoNotFitTheirSpaceAreRefused) {
    Profile rgb(kSamples + "sample_srgb.icc"), cmyk(kSamples + "sample_cmyk.icc");
    ASSERT_NE(rgb.get(), nullptr);
    struct Refusal {
        Chain chain;
        icmPixelLayout in, out;
        const char* message;
    };
    icmPixelLayout unknown = lay(U8, 3);
    unknown.encoding = 9;
    const Refusal cases[] = {
        {Chain::Profiles, lay(U8, 3, 0, Lab), lay(U8, 4),
         "icmTransform_init: the input layout holds Lab, the input space is RGB"},
        {Chain::Profiles, lay(U8, 3), lay(U16, 4, 0, XYZ),
         "icmTransform_init: the output layout holds XYZ, the output space is CMYK"},
        {Chain::PcsToProfile, lay(U8, 3, 0, XYZ), lay(U8, 4), "icmTransform_init: the input layout: XYZ has no 8-bit encoding"},
        {Chain::PcsToProfile, lay(U8, 3, 0, LabV2), lay(U8, 4),
         "icmTransform_init: the input layout: the version 2 Lab encoding is 16-bit"},
        {Chain::PcsToProfile, lay(F32, 3, 0, LabV2), lay(U8, 4),
         "icmTransform_init: the input layout: the version 2 Lab encoding is 16-bit"},
        {Chain::PcsToProfile, lay(U8, 3), lay(U8, 4),
         "icmTransform_init: the input layout holds no PCS (a Lab or XYZ encoding)"},
        {Chain::ProfileToPcs, lay(U8, 4), lay(U16, 3),
         "icmTransform_init: the output layout holds no PCS (a Lab or XYZ encoding)"},
        {Chain::ProfileToPcs, lay(U8, 4, 0, Lab), lay(U8, 3, 0, Lab),
         "icmTransform_init: the input layout holds Lab, the input space is CMYK"},
        {Chain::Profiles, unknown, lay(U8, 4), "icmTransform_init: unknown pixel layout"},
        {Chain::Profiles, lay(3, 3), lay(U8, 4), "icmTransform_init: unknown pixel layout"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.message);
        icmHandle<icmTransform> t(new_icmTransform());
        int rv = r.chain == Chain::Profiles
                     ? t->init_profiles(rgb.get(), 1, cmyk.get(), 1, r.in, r.out)
                     : r.chain == Chain::PcsToProfile ? t->init_pcs_to_profile(r.in, cmyk.get(), 1, r.out)
                                                      : t->init_profile_to_pcs(cmyk.get(), 1, r.in, r.out);
        EXPECT_EQ(rv, 1);
        EXPECT_STREQ(t->errorText, r.message);
        uint8_t px[8] = {};
        EXPECT_EQ(t->convert(px, 8, px, 8, 1, 1), 1) << "a refused transform converts nothing";
    }

    // Lab codes as device samples: a lookup whose side is Lab (the backward
    // lookup for a Lab PCS taken alone) refuses 8-bit and 16-bit device
    // samples and takes doubles as its own values.
    icmHandle<icmLookup> b(cmyk.get()->get_luobj(icmBwd, 1, icSigLabData, icmLuOrdNorm));
    ASSERT_TRUE(b);
    icmHandle<icmTransform> t8(new_icmTransform()), t16(new_icmTransform()), td(new_icmTransform()),
        tl(new_icmTransform());
    EXPECT_EQ(t8->init_link(b.get(), lay(U8, 3), lay(U8, 4)), 1);
    EXPECT_STREQ(t8->errorText,
                 "icmTransform_init: the input space is Lab: 8-bit device samples cannot hold it (the layout needs a "
                 "Lab or XYZ encoding)");
    EXPECT_EQ(t16->init_link(b.get(), lay(U16, 3), lay(U8, 4)), 1);
    EXPECT_EQ(td->init_link(b.get(), lay(DBL, 3), lay(U8, 4)), 0) << td->errorText;
    EXPECT_EQ(tl->init_link(b.get(), lay(U8, 3, 0, Lab), lay(U8, 4)), 0) << tl->errorText;

    // A PCS side has no second lookup for a PCS step.
    icmHandle<icmTransform> ts(new_icmTransform());
    icmPcsStep step;
    step.enabled = true;
    ts->set_pcs_step(step);
    EXPECT_EQ(ts->init_pcs_to_profile(lay(U8, 3, 0, Lab), cmyk.get(), 1, lay(U8, 4)), 1);
    EXPECT_STREQ(ts->errorText, "icmTransform_init: a PCS buffer has no second lookup for a PCS step");
}

// A Lab-space profile (the corpus' Lab colour space profile) as the source
// with 8-bit device samples is refused, where it used to read Lab codes as
// device values.
TEST(TransformFormats, LabSpaceProfileNeedsALabLayout) {
    Profile lab(kGs + "lab.icc"), cmyk(kSamples + "sample_cmyk.icc");
    if (lab.get() == nullptr) GTEST_SKIP() << "ghostscript lab.icc not installed";
    icmHandle<icmTransform> t(new_icmTransform());
    EXPECT_EQ(t->init_profiles(lab.get(), 1, cmyk.get(), 1, lay(U8, 3), lay(U8, 4)), 1);
    EXPECT_STREQ(t->errorText,
                 "icmTransform_init: the input space is Lab: 8-bit device samples cannot hold it (the layout needs a "
                 "Lab or XYZ encoding)");
}

}  // namespace

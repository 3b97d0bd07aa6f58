// The transform engine against its per-pixel reference: the same bytes and
// the same clips in the same order for every sample type, extra channels,
// strides, thread counts, chunk sizes and cache setting, on profile pairs of
// tests/data (always) and of the corpus (when installed) and noisy data; its
// refusals; its failure paths; concurrent use; the worker pool.
#include "icc/transform/transform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/transform/engine_support.h"

namespace {

using engine_test::ClipLog;
using engine_test::corpus_or_data;
using engine_test::noisy_pixels;

const std::string gs = engine_test::kCorpus;
const std::string samples = engine_test::kSamples;
const std::string data = engine_test::kData;

// A profile read from a file (version 4 allowed), or none when the file is
// absent.
using Profile = engine_test::TestProfile;

struct Case {
    const char* src;
    const char* dst;
    int intent;
};

// The corpus pairs (skipped when the corpus is absent) and pairs of
// tests/data, one for each kind of lookup on each side (always run).
std::vector<Case> corpus_pairs() {
    return {{"srgb.icc", "default_cmyk.icc", icRelativeColorimetric},
            {"srgb.icc", "a98.icc", icRelativeColorimetric},
            {"default_cmyk.icc", "srgb.icc", icRelativeColorimetric},
            {"default_cmyk.icc", "default_cmyk.icc", icPerceptual},
            {"srgb.icc", "default_cmyk.icc", icAbsoluteColorimetric},
            {"data/table_rgb.icc", "data/lut_cmyk.icc", icRelativeColorimetric},
            {"data/v4_para_rgb.icc", "data/lut_lab_rgb.icc", icRelativeColorimetric},
            {"data/lut_cmyk.icc", "data/v4_ab_rgb.icc", icPerceptual},
            {"data/lut_lab_rgb.icc", "data/v4_para_rgb.icc", icAbsoluteColorimetric},
            {"data/v4_ab_rgb.icc", "data/table_rgb.icc", icSaturation}};
}

std::string path_of(const char* name) {
    std::string s = name;
    if (s.rfind("data/", 0) == 0) return data + s.substr(5);
    return s.rfind("sample_", 0) == 0 ? samples + s : gs + s;
}

// Converts through the reference, then through the engine with each of the
// options: every result must be equal, and so must the clips.
void expect_same(icmTransform* t, const icmPixelLayout& in, const icmPixelLayout& out, unsigned int w, unsigned int h,
                 const std::vector<icmTransformOptions>& options, const std::string& what) {
    const size_t inStride = icm_pixel_bytes(in) * w + 5, outStride = icm_pixel_bytes(out) * w + 3;
    std::vector<unsigned char> src = noisy_pixels(in, w, h, inStride, w * 31 + h);
    std::vector<unsigned char> ref(outStride * h, 0x5A);
    ClipLog refClips;
    ASSERT_EQ(t->convert_reference(src.data(), inStride, ref.data(), outStride, w, h, &refClips), 0) << t->errorText;
    for (size_t k = 0; k < options.size(); k++) {
        const std::string setting = what + " setting " + std::to_string(k) + " ";
        std::vector<unsigned char> got(outStride * h, 0x5A), plain(outStride * h, 0x5A);
        ClipLog gotClips;
        t->set_options(options[k]);
        ASSERT_EQ(t->convert(src.data(), inStride, got.data(), outStride, w, h, &gotClips), 0) << setting << t->errorText;
        EXPECT_TRUE(ref == got) << setting;
        EXPECT_TRUE(refClips.log == gotClips.log) << setting << refClips.log.size() << " vs " << gotClips.log.size();
        // Without a sink the pixels are the same.
        ASSERT_EQ(t->convert(src.data(), inStride, plain.data(), outStride, w, h), 0);
        EXPECT_TRUE(ref == plain) << setting << "(no clip sink)";
    }
}

std::vector<icmTransformOptions> settings() {
    std::vector<icmTransformOptions> v;
    icmTransformOptions o;
    o.threads = 1;
    v.push_back(o);
    o.pixelCache = false;
    v.push_back(o);
    o = icmTransformOptions();
    o.threads = 4;
    o.chunkRows = 1;
    v.push_back(o);
    o.threads = 7;
    o.chunkRows = 3;
    o.pixelCache = false;
    v.push_back(o);
    v.push_back(icmTransformOptions());  // defaults
    return v;
}

class CorpusPair : public ::testing::TestWithParam<Case> {};

TEST_P(CorpusPair, EqualsTheReferenceForEveryFormatAndSetting) {
    const Case& c = GetParam();
    if (std::string(c.src).rfind("data/", 0) != 0 && !corpus_available())
        GTEST_SKIP() << "profile corpus not installed (libgs-common)";
    struct Fmt {
        int in, out;
        unsigned int inExtra, outExtra;
    };
    const Fmt fmts[] = {{icmSampleU8, icmSampleU8, 0, 0},   {icmSampleU8, icmSampleU8, 1, 1},
                        {icmSampleU8, icmSampleU8, 2, 0},   {icmSampleU16, icmSampleU16, 1, 1},
                        {icmSampleU8, icmSampleU16, 1, 1},  {icmSampleU16, icmSampleU8, 0, 0},
                        {icmSampleDouble, icmSampleDouble, 1, 1}, {icmSampleDouble, icmSampleU8, 0, 0}};
    {
        Profile src(path_of(c.src)), dst(path_of(c.dst));
        ASSERT_TRUE(src.get() && dst.get()) << c.src << " " << c.dst;
        for (const Fmt& f : fmts) {
            icmHandle<icmTransform> t(new_icmTransform());
            icmPixelLayout in, out;
            in.sample = f.in;
            out.sample = f.out;
            in.extra = f.inExtra;
            out.extra = f.outExtra;
            in.channels = std::string(c.src).find("cmyk") != std::string::npos ? 4 : 3;
            out.channels = std::string(c.dst).find("cmyk") != std::string::npos ? 4 : 3;
            ASSERT_EQ(t->init_profiles(src.get(), c.intent, dst.get(), c.intent, in, out), 0) << t->errorText;
            const std::string what = std::string(c.src) + " -> " + c.dst + " sample " + std::to_string(f.in) + "/" +
                                     std::to_string(f.out) + " extra " + std::to_string(f.inExtra);
            expect_same(t.get(), in, out, 301, 67, settings(), what);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transform, CorpusPair, ::testing::ValuesIn(corpus_pairs()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = std::string(info.param.src) + "_to_" + info.param.dst + "_" +
                                             std::to_string(info.param.intent);
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Transform, SmallAndOddSizesAndTheSampleProfiles) {
    Profile src(samples + "sample_srgb.icc"), dst(samples + "sample_cmyk.icc");
    ASSERT_TRUE(src.get() && dst.get());
    icmHandle<icmTransform> t(new_icmTransform());
    icmPixelLayout in, out;
    out.channels = 4;
    ASSERT_EQ(t->init_profiles(src.get(), icPerceptual, dst.get(), icPerceptual, in, out), 0) << t->errorText;
    const unsigned int sizes[][2] = {{1, 1}, {1, 300}, {300, 1}, {513, 2}, {2, 2000}, {4096, 40}};
    for (const auto& s : sizes)
        expect_same(t.get(), in, out, s[0], s[1], settings(), std::to_string(s[0]) + "x" + std::to_string(s[1]));
}

// A device-to-device lookup for the link and failure tests: out = in for the
// first channels, and a failure (status 2) when the first value is exactly
// failValue.
class TestLookup final : public engine_test::WholeLookup {
public:
    TestLookup(icc* p, unsigned int inSpace, unsigned int outSpace) : WholeLookup(p, icmLutType) {
        set_spaces(inSpace, outSpace, icSigXYZData, inSpace, outSpace, icSigXYZData, icRelativeColorimetric, icmFwd);
    }
    int lookup(double* out, const double* in) override {
        if (in[0] == failValue) return profile->fail(2, "TestLookup: failed on purpose");
        double v[kIcmMaxChannels];
        for (int c = 0; c < 15; c++) v[c] = in[c < 3 ? c : 2] * 1.1 - 0.05;  // clips at both ends
        for (int c = 0; c < outN; c++) out[c] = v[c];
        return 0;
    }
    double failValue = -1.0;
    int outN = 3;
};

struct LinkFixture {
    LinkFixture(unsigned int outSpace = icSigRgbData) : p(new_icc()) {
        lu = icm_new_lookup<TestLookup>(p.get(), icSigRgbData, outSpace);
        lu->outN = outSpace == icSigCmykData ? 4 : 3;
    }
    ~LinkFixture() { lu->del(); }
    icmHandle<icc> p;
    TestLookup* lu;
};

TEST(Transform, LinkLookupAndALookupFailureMidway) {
    LinkFixture f(icSigCmykData);
    icmPixelLayout in, out;
    out.channels = 4;
    icmHandle<icmTransform> t(new_icmTransform());
    ASSERT_EQ(t->init_link(f.lu, in, out), 0) << t->errorText;
    const unsigned int w = 700, h = 120;
    std::vector<unsigned char> src = noisy_pixels(in, w, h, w * 3, 5);
    expect_same(t.get(), in, out, w, h, settings(), "link");

    // Pixel (123, 77) fails: the rows before it are converted, its clips
    // before x are handed back, and the status names the place.
    src[(77 * w + 123) * 3] = 200;
    f.lu->failValue = 200 / 255.0;
    for (unsigned int y = 0; y < h; y++)
        for (unsigned int x = 0; x < w; x++)
            if ((y < 77 || (y == 77 && x < 123)) && src[(y * w + x) * 3] == 200) src[(y * w + x) * 3] = 199;
    for (const icmTransformOptions& o : settings()) {
        std::vector<unsigned char> ref(w * h * 4, 0), got(w * h * 4, 0);
        ClipLog rc, gc;
        EXPECT_EQ(t->convert_reference(src.data(), w * 3, ref.data(), w * 4, w, h, &rc), 2);
        EXPECT_STREQ(t->errorText, "icmTransform_convert: lookup failed at row 77, pixel 123: TestLookup: failed on purpose");
        t->set_options(o);
        EXPECT_EQ(t->convert(src.data(), w * 3, got.data(), w * 4, w, h, &gc), 2);
        EXPECT_STREQ(t->errorText, "icmTransform_convert: lookup failed at row 77, pixel 123: TestLookup: failed on purpose");
        EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), 77 * w * 4));
        EXPECT_TRUE(rc.log == gc.log) << rc.log.size() << " vs " << gc.log.size();
        EXPECT_FALSE(gc.log.empty());
        // Without a sink the workers take the chunks in any order; the
        // failure reported is still the first in row order.
        std::vector<unsigned char> plain(w * h * 4, 0);
        EXPECT_EQ(t->convert(src.data(), w * 3, plain.data(), w * 4, w, h), 2);
        EXPECT_STREQ(t->errorText, "icmTransform_convert: lookup failed at row 77, pixel 123: TestLookup: failed on purpose");
        EXPECT_EQ(0, std::memcmp(ref.data(), plain.data(), 77 * w * 4));
    }
}

TEST(Transform, RefusesBadSetUpsAndBuffers) {
    LinkFixture rgb, cmyk(icSigCmykData);
    icmPixelLayout l3, l4;
    l4.channels = 4;
    struct {
        const char* what;
        std::function<int(icmTransform*)> init;
        const char* message;
    } cases[] = {
        {"no lookup", [&](icmTransform* t) { return t->init(nullptr, rgb.lu, l3, l3); },
         "icmTransform_init: a lookup is missing"},
        {"channels", [&](icmTransform* t) { return t->init_link(cmyk.lu, l3, l3); },
         "icmTransform_init: the layouts have 3 and 3 colour channels, the lookups 3 and 4"},
        {"sample type", [&](icmTransform* t) {
             icmPixelLayout bad;
             bad.sample = 3;
             return t->init_link(rgb.lu, bad, l3);
         }, "icmTransform_init: unknown pixel layout"},
        {"extra", [&](icmTransform* t) {
             icmPixelLayout e = l3;
             e.extra = 1;
             return t->init_link(rgb.lu, l3, e);
         }, "icmTransform_init: the output has more extra channels (1) than the input (0)"},
        {"step on a link", [&](icmTransform* t) {
             icmPcsStep s;
             s.enabled = true;
             t->set_pcs_step(s);
             return t->init_link(rgb.lu, l3, l3);
         }, "icmTransform_init: a device link has no PCS for a PCS step"},
    };
    for (auto& c : cases) {
        icmHandle<icmTransform> t(new_icmTransform());
        EXPECT_EQ(c.init(t.get()), 1) << c.what;
        EXPECT_STREQ(t->errorText, c.message) << c.what;
        unsigned char px[3] = {};
        EXPECT_EQ(t->convert(px, 3, px, 3, 1, 1), 1) << c.what;
        EXPECT_STREQ(t->errorText, "icmTransform_convert: the transform is not set up");
    }
    icmHandle<icmTransform> t(new_icmTransform());
    ASSERT_EQ(t->init_link(rgb.lu, l3, l3), 0);
    EXPECT_EQ(t->init_link(rgb.lu, l3, l3), 1);
    // A PCS step after set-up would not reach the compiled chain: refused,
    // and the step stays as it was.
    icmPcsStep late;
    late.enabled = true;
    EXPECT_EQ(t->set_pcs_step(late), 1);
    EXPECT_STREQ(t->errorText, "icmTransform_set_pcs_step: the transform is already set up");
    EXPECT_FALSE(t->pcsStep.enabled);
    unsigned char px[12] = {};
    EXPECT_EQ(t->convert(px, 12, px, 12, 0, 1), 1);
    EXPECT_STREQ(t->errorText, "icmTransform_convert: no pixels to convert (0 x 1)");
    EXPECT_EQ(t->convert(nullptr, 12, px, 12, 4, 1), 1);
    EXPECT_STREQ(t->errorText, "icmTransform_convert: a buffer is missing");
    EXPECT_EQ(t->convert(px, 11, px, 12, 4, 1), 1);
    EXPECT_STREQ(t->errorText, "icmTransform_convert: a row stride is smaller than a row");
    EXPECT_EQ(t->convert_stream(nullptr, 4, 1), 1);
}

TEST(Transform, PcsStepIsAppliedAlikeByEveryPath) {
    Profile src(corpus_or_data("srgb.icc", "table_rgb.icc")), dst(corpus_or_data("default_cmyk.icc", "lut_cmyk.icc"));
    ASSERT_TRUE(src.get() && dst.get());
    icmPixelLayout in, out;
    out.channels = 4;
    icmHandle<icmTransform> plain(new_icmTransform()), stepped(new_icmTransform());
    icmPcsStep s;
    s.enabled = true;
    s.scale[0] = s.scale[1] = s.scale[2] = 0.95;
    s.offset[0] = 0.0041;
    s.offset[1] = 0.0043;
    s.offset[2] = 0.0035;
    stepped->set_pcs_step(s);
    ASSERT_EQ(plain->init_profiles(src.get(), 1, dst.get(), 1, in, out), 0);
    ASSERT_EQ(stepped->init_profiles(src.get(), 1, dst.get(), 1, in, out), 0);
    expect_same(stepped.get(), in, out, 257, 33, settings(), "step");
    // The step moves dark and middle colours (a table that clips its
    // shadows may map black alike either way).
    unsigned char grays[9] = {0, 0, 0, 40, 40, 40, 128, 128, 128}, a[12], b[12];
    ASSERT_EQ(plain->convert(grays, 9, a, 12, 3, 1), 0);
    ASSERT_EQ(stepped->convert(grays, 9, b, 12, 3, 1), 0);
    EXPECT_NE(0, std::memcmp(a, b, 12));
}

// A stream that hands rows out of a buffer and records what comes back.
struct BufferStream final : icmRowStream {
    const unsigned char* src;
    size_t inRow, outRow;
    unsigned int available;  // rows the input holds
    unsigned int stopAt = ~0u;
    std::vector<unsigned char> out;
    std::vector<unsigned int> order;
    std::vector<ClipLog::Entry> clips;
    unsigned int failedRow = ~0u, failedX = ~0u;
    unsigned int read_rows(unsigned int first, unsigned int count, unsigned char* rows, size_t stride) override {
        EXPECT_EQ(stride, inRow);
        unsigned int n = first >= available ? 0 : std::min(count, available - first);
        std::memcpy(rows, src + size_t(first) * inRow, size_t(n) * inRow);
        return n;
    }
    bool write_row(unsigned int row, const unsigned char* px, const icmClip* c, size_t n) override {
        order.push_back(row);
        out.insert(out.end(), px, px + outRow);
        for (size_t i = 0; i < n; i++) clips.push_back({row, c[i].x, c[i].channel, c[i].marker});
        return row + 1 < stopAt;
    }
    void row_failed(unsigned int row, unsigned int x, const icmClip*, size_t) override {
        failedRow = row;
        failedX = x;
    }
};

TEST(Transform, StreamsRowsInOrderAndStopsWhereAsked) {
    LinkFixture f;
    icmPixelLayout l;
    l.extra = 1;
    icmHandle<icmTransform> t(new_icmTransform());
    ASSERT_EQ(t->init_link(f.lu, l, l), 0);
    const unsigned int w = 333, h = 211;
    std::vector<unsigned char> src = noisy_pixels(l, w, h, w * 4, 9), ref(w * h * 4);
    ClipLog rc;
    ASSERT_EQ(t->convert_reference(src.data(), w * 4, ref.data(), w * 4, w, h, &rc), 0);
    for (const icmTransformOptions& o : settings()) {
        t->set_options(o);
        BufferStream s;
        s.src = src.data();
        s.inRow = s.outRow = w * 4;
        s.available = h;
        ASSERT_EQ(t->convert_stream(&s, w, h), 0);
        EXPECT_TRUE(s.out == ref);
        ASSERT_EQ(s.order.size(), h);
        for (unsigned int i = 0; i < h; i++) EXPECT_EQ(s.order[i], i);
        EXPECT_TRUE(s.clips == rc.log);

        BufferStream shortInput = s, stopping = s;
        shortInput.out.clear(), shortInput.order.clear(), shortInput.clips.clear();
        shortInput.available = 150;
        EXPECT_EQ(t->convert_stream(&shortInput, w, h), 1);
        EXPECT_EQ(shortInput.order.size(), 150u);
        stopping.out.clear(), stopping.order.clear(), stopping.clips.clear();
        stopping.stopAt = 40;
        EXPECT_EQ(t->convert_stream(&stopping, w, h), 1);
        EXPECT_EQ(stopping.order.size(), 40u);
    }
}

TEST(Transform, MemoryFailuresConvertNothingAndLeakNothing) {
    Profile src(corpus_or_data("srgb.icc", "v4_para_rgb.icc")), dst(corpus_or_data("a98.icc", "table_rgb.icc"));
    ASSERT_TRUE(src.get() && dst.get());
    icmPixelLayout l;
    const unsigned int w = 256, h = 300;
    std::vector<unsigned char> in = noisy_pixels(l, w, h, w * 3, 1), ref(w * h * 3);
    {
        icmHandle<icmTransform> t(new_icmTransform());
        ASSERT_EQ(t->init_profiles(src.get(), 1, dst.get(), 1, l, l), 0);
        ASSERT_EQ(t->convert_reference(in.data(), w * 3, ref.data(), w * 3, w, h), 0);
    }
    // Every allocation of set-up and conversion fails in turn: a failure is
    // reported and leaves the output untouched, or is absorbed (no cache, no
    // workers) and the result is still exact; nothing is left allocated.
    for (unsigned int threads : {1u, 3u}) {
        bool sawSuccess = false;
        int reported = 0;
        for (unsigned long n = 1; n < 200 && !sawSuccess; n++) {
            FailingAlloc fa;
            icmTransform* t = new_icmTransform(&fa);
            ASSERT_NE(t, nullptr);
            icmTransformOptions o;
            o.threads = threads;
            t->set_options(o);
            fa.fail_at(n);
            std::vector<unsigned char> out(w * h * 3, 0x77), untouched(w * h * 3, 0x77);
            int rv = t->init_profiles(src.get(), 1, dst.get(), 1, l, l);
            if (rv == 0) rv = t->convert(in.data(), w * 3, out.data(), w * 3, w, h);
            if (rv == 0) {
                EXPECT_TRUE(out == ref) << "failure " << n;
                sawSuccess = !fa.failed();
            } else {
                EXPECT_EQ(rv, 2);
                EXPECT_TRUE(fa.failed());
                EXPECT_TRUE(out == untouched) << "converted something at failure " << n;
                EXPECT_NE(std::strstr(t->errorText, "malloc() failed"), nullptr) << t->errorText;
                reported++;
            }
            t->del();
            EXPECT_EQ(fa.live(), 0) << "failure " << n;
        }
        EXPECT_TRUE(sawSuccess);
        EXPECT_GT(reported, 0);
    }
}

TEST(Transform, OneTransformOnSeveralThreadsAtOnce) {
    Profile src(corpus_or_data("default_cmyk.icc", "lut_cmyk.icc")), dst(corpus_or_data("srgb.icc", "lut_lab_rgb.icc"));
    ASSERT_TRUE(src.get() && dst.get());
    icmPixelLayout in, out;
    in.channels = 4;
    icmHandle<icmTransform> t(new_icmTransform());
    icmTransformOptions o;
    o.threads = 4;
    t->set_options(o);
    ASSERT_EQ(t->init_profiles(src.get(), 0, dst.get(), 0, in, out), 0) << t->errorText;
    const unsigned int w = 400, h = 180;
    std::vector<std::vector<unsigned char>> inputs, refs;
    for (unsigned int k = 0; k < 4; k++) {
        inputs.push_back(noisy_pixels(in, w, h, w * 4, 100 + k));
        refs.emplace_back(w * h * 3);
        ASSERT_EQ(t->convert_reference(inputs[k].data(), w * 4, refs[k].data(), w * 3, w, h), 0);
    }
    std::vector<std::thread> callers;
    std::vector<int> ok(4, 0);
    for (unsigned int k = 0; k < 4; k++)
        callers.emplace_back([&, k] {
            for (int round = 0; round < 3; round++) {
                std::vector<unsigned char> got(w * h * 3);
                ClipLog clips;
                if (t->convert(inputs[k].data(), w * 4, got.data(), w * 3, w, h, round == 1 ? nullptr : &clips) == 0 &&
                    got == refs[k])
                    ok[k]++;
            }
        });
    for (std::thread& c : callers) c.join();
    for (unsigned int k = 0; k < 4; k++) EXPECT_EQ(ok[k], 3) << "caller " << k;
}

TEST(Transform, ThreadCountFromTheEnvironment) {
    const char* old = std::getenv("ICC_THREADS");
    std::string saved = old != nullptr ? old : "";
    unsetenv("ICC_THREADS");
    const unsigned int cpus = icm_default_threads();
    EXPECT_GE(cpus, 1u);
    setenv("ICC_THREADS", "3", 1);
    EXPECT_EQ(icm_default_threads(), 3u);
    icmHandle<icmTransform> t(new_icmTransform());
    EXPECT_EQ(t->thread_count(), 3u);
    icmTransformOptions o;
    o.threads = 2;
    t->set_options(o);
    EXPECT_EQ(t->thread_count(), 2u);
    for (const char* bad : {"0", "x", "", "-2", "4x"}) {
        setenv("ICC_THREADS", bad, 1);
        EXPECT_EQ(icm_default_threads(), cpus) << bad;
    }
    setenv("ICC_THREADS", "1", 1);
    EXPECT_EQ(icm_default_threads(), 1u);
    if (old != nullptr)
        setenv("ICC_THREADS", saved.c_str(), 1);
    else
        unsetenv("ICC_THREADS");
}

// Threads of this process, 0 when the system does not list them.
unsigned int process_threads() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    unsigned int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The thread count once threads that were joined have left the list.
unsigned int settled_threads(unsigned int atMost) {
    unsigned int n = process_threads();
    for (int k = 0; k < 100 && n > atMost; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = process_threads();
    }
    return n;
}

// Transforms share one pool: once it exists, four more transforms with
// threads = 8 that all convert add no thread to the process. A pool
// handed in is used instead, and only it: two transforms on it converting
// at once from two threads (one of them then on its own thread), with and
// without a clip sink, give the reference's result; deleting the pool ends
// its threads.
TEST(Transform, TransformsShareOnePoolOrUseTheOneHandedIn) {
    Profile src(corpus_or_data("srgb.icc", "table_rgb.icc")), dst(corpus_or_data("default_cmyk.icc", "lut_cmyk.icc"));
    ASSERT_TRUE(src.get() && dst.get());
    icmPixelLayout in, out;
    out.channels = 4;
    const unsigned int w = 512, h = 128;  // enough pixels for the workers
    std::vector<unsigned char> px = noisy_pixels(in, w, h, w * 3, 4), ref(w * h * 4);
    ClipLog refClips;
    {
        icmHandle<icmTransform> r(new_icmTransform());
        ASSERT_EQ(r->init_profiles(src.get(), 1, dst.get(), 1, in, out), 0) << r->errorText;
        ASSERT_EQ(r->convert_reference(px.data(), w * 3, ref.data(), w * 4, w, h, &refClips), 0);
    }
    if (process_threads() == 0) GTEST_SKIP() << "this system does not list the threads of a process";
    auto make = [&](icmPool* pool) {
        icmTransform* t = new_icmTransform();
        icmTransformOptions o;
        o.threads = 8;
        o.pool = pool;
        t->set_options(o);
        EXPECT_EQ(t->init_profiles(src.get(), 1, dst.get(), 1, in, out), 0) << t->errorText;
        return icmHandle<icmTransform>(t);
    };
    // The first conversion on 8 threads makes the shared pool (and whatever
    // threads the runtime adds); four more transforms add none.
    {
        icmHandle<icmTransform> first = make(nullptr);
        std::vector<unsigned char> got(w * h * 4);
        ASSERT_EQ(first->convert(px.data(), w * 3, got.data(), w * 4, w, h), 0) << first->errorText;
    }
    const unsigned int before = process_threads();
    {
        std::vector<icmHandle<icmTransform>> ts;
        for (int k = 0; k < 4; k++) {
            ts.push_back(make(nullptr));
            std::vector<unsigned char> got(w * h * 4);
            ASSERT_EQ(ts.back()->convert(px.data(), w * 3, got.data(), w * 4, w, h), 0) << ts.back()->errorText;
            EXPECT_TRUE(got == ref) << "transform " << k;
        }
        EXPECT_EQ(process_threads(), before) << "the transforms keep threads of their own";
    }
    const unsigned int shared = process_threads();

    icmPool* pool = new_icmPool(3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->workers(), 3u);
    EXPECT_EQ(process_threads(), shared + 3);
    {
        icmHandle<icmTransform> a = make(pool), b = make(pool);
        std::vector<int> ok(2, 0);
        std::vector<std::thread> callers;
        for (int k = 0; k < 2; k++)
            callers.emplace_back([&, k] {
                icmTransform* t = k == 0 ? a.get() : b.get();
                for (int round = 0; round < 4; round++) {
                    std::vector<unsigned char> got(w * h * 4);
                    ClipLog clips;
                    const bool sink = (round + k) % 2 == 0;
                    if (t->convert(px.data(), w * 3, got.data(), w * 4, w, h, sink ? &clips : nullptr) == 0 &&
                        got == ref && (!sink || clips.log == refClips.log))
                        ok[k]++;
                }
            });
        for (std::thread& c : callers) c.join();
        EXPECT_EQ(ok[0], 4);
        EXPECT_EQ(ok[1], 4);
        // (The two callers just joined may linger in the list for a moment.)
        EXPECT_EQ(settled_threads(shared + 3), shared + 3) << "a transform on a pool handed in used another";
    }
    pool->del();
    EXPECT_EQ(settled_threads(shared), shared);
}

// A Lut of nine inputs (512 CLUT corners a lookup) converts on several
// threads with the reference's result, and its lookups allocate nothing
// once set up: the profile's allocator, which counts without a lock, sees
// no call while the workers convert (the thread sanitizer build runs this).
TEST(Transform, NineInputLutOnSeveralThreads) {
    FailingAlloc al;
    Profile src(data + "lut_9ch.icc", &al), dst(data + "lut_lab_rgb.icc");
    ASSERT_TRUE(src.get() && dst.get());
    icmPixelLayout in, out;
    in.channels = 9;
    icmHandle<icmTransform> t(new_icmTransform());
    icmTransformOptions o;
    o.threads = 4;
    o.chunkRows = 8;
    t->set_options(o);
    ASSERT_EQ(t->init_profiles(src.get(), icRelativeColorimetric, dst.get(), icRelativeColorimetric, in, out), 0)
        << t->errorText;
    const unsigned int w = 240, h = 140;
    std::vector<unsigned char> px = noisy_pixels(in, w, h, w * 9, 6), ref(w * h * 3);
    ClipLog refClips;
    ASSERT_EQ(t->convert_reference(px.data(), w * 9, ref.data(), w * 3, w, h, &refClips), 0);
    const unsigned long calls = al.calls();
    for (bool sink : {false, true}) {
        std::vector<unsigned char> got(w * h * 3);
        ClipLog clips;
        ASSERT_EQ(t->convert(px.data(), w * 9, got.data(), w * 3, w, h, sink ? &clips : nullptr), 0) << t->errorText;
        EXPECT_TRUE(got == ref) << (sink ? "with" : "without") << " a clip sink";
        if (sink) {
            EXPECT_TRUE(clips.log == refClips.log);
        }
    }
    EXPECT_EQ(al.calls(), calls) << "a lookup allocated while converting";
}

// The child of a fork() has none of the shared pool's threads: its
// conversions on several threads, ordered (a clip sink) and unordered, make
// a pool of its own and give the reference's result instead of waiting for
// workers that do not exist. (Not in the thread sanitizer's set: it does
// not follow threads across fork().)
TEST(EnginePool, ChildOfForkConvertsOnItsOwnPool) {
    Profile src(corpus_or_data("srgb.icc", "table_rgb.icc")), dst(corpus_or_data("default_cmyk.icc", "lut_cmyk.icc"));
    ASSERT_TRUE(src.get() && dst.get());
    icmPixelLayout in, out;
    out.channels = 4;
    icmHandle<icmTransform> t(new_icmTransform());
    icmTransformOptions o;
    o.threads = 4;
    t->set_options(o);
    ASSERT_EQ(t->init_profiles(src.get(), 1, dst.get(), 1, in, out), 0) << t->errorText;
    const unsigned int w = 512, h = 128;
    std::vector<unsigned char> px = noisy_pixels(in, w, h, w * 3, 5), ref(w * h * 4), got(w * h * 4);
    ClipLog refClips;
    ASSERT_EQ(t->convert_reference(px.data(), w * 3, ref.data(), w * 4, w, h, &refClips), 0);
    ASSERT_EQ(t->convert(px.data(), w * 3, got.data(), w * 4, w, h), 0);  // the parent's pool exists
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a child waiting for missing workers fails instead of hanging
        int bad = 0;
        for (bool sink : {true, false}) {
            std::vector<unsigned char> mine(w * h * 4);
            ClipLog clips;
            if (t->convert(px.data(), w * 3, mine.data(), w * 4, w, h, sink ? &clips : nullptr) != 0 || mine != ref ||
                (sink && !(clips.log == refClips.log)))
                bad++;
        }
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace


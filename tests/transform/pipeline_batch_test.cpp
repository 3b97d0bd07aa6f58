// Float and double buffers run the chain stage by stage over small batches
// of pixels; a batch with a failure runs again pixel by pixel. What a caller
// sees must be what the pixel-by-pixel reference gives: the first failed
// pixel in row order and its own message, even when a later pixel of the
// same batch fails in an earlier stage, and the pixels before it converted.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "icc/core/handle.h"
#include "icc/core/icc.h"
#include "icc/core/read.h"
#include "icc/transform/transform.h"
#include "tests/transform/engine_support.h"

namespace {

// out = in / 2 + 1/4 on three channels, and a failure (status 2, with its
// own message) when the first value is exactly failValue.
class HalfLookup final : public engine_test::WholeLookup {
public:
    HalfLookup(icc* p, unsigned int inSpace, unsigned int outSpace, int func) : WholeLookup(p, icmLutType) {
        set_spaces(inSpace, outSpace, icSigXYZData, inSpace, outSpace, icSigXYZData, icRelativeColorimetric, func);
    }
    int lookup(double* out, const double* in) override {
        if (in[0] == failValue) return profile->fail(2, "%s", message);
        for (int c = 0; c < 3; c++) out[c] = in[c] / 2.0 + 0.25;
        return 0;
    }
    double failValue = -1.0;
    const char* message = "";
};

template <class T>
std::vector<unsigned char> pixels(const std::vector<double>& v) {
    std::vector<unsigned char> b(v.size() * sizeof(T));
    for (size_t i = 0; i < v.size(); i++) {
        const T x = static_cast<T>(v[i]);
        std::memcpy(&b[i * sizeof(T)], &x, sizeof(T));
    }
    return b;
}

TEST(PipelineBatch, FirstFailureInRowOrderWithItsMessage) {
    icmHandle<icc> p(new_icc());
    ASSERT_TRUE(p);
    HalfLookup* fwd = icm_new_lookup<HalfLookup>(p.get(), icSigRgbData, icSigXYZData, icmFwd);
    HalfLookup* bwd = icm_new_lookup<HalfLookup>(p.get(), icSigXYZData, icSigRgbData, icmBwd);
    ASSERT_TRUE(fwd != nullptr && bwd != nullptr);
    fwd->message = "HalfLookup: the first lookup failed";
    bwd->message = "HalfLookup: the second lookup failed";
    const unsigned int w = 100, h = 3;
    std::vector<double> v(size_t(w) * h * 3);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<double>((i * 37) % 101) / 256.0;  // below 0.4
    struct Case {
        const char* what;
        unsigned int bwdAt, fwdAt;  // pixel indices in row 1 (w: none)
        const char* message;
    } cases[] = {
        {"no failure", w, w, nullptr},
        {"first lookup", w, 40, "icmTransform_convert: lookup failed at row 1, pixel 40: HalfLookup: the first lookup failed"},
        {"second lookup", 37, w, "icmTransform_convert: lookup failed at row 1, pixel 37: HalfLookup: the second lookup failed"},
        // Pixel 40 fails in the first lookup, before pixel 37 reaches the
        // second in a staged batch; pixel 37 is still the one reported.
        {"both, the earlier in the second", 37, 40,
         "icmTransform_convert: lookup failed at row 1, pixel 37: HalfLookup: the second lookup failed"},
    };
    for (int sample : {int(icmSampleF32), int(icmSampleDouble)}) {
        for (const Case& c : cases) {
            std::vector<double> in = v;
            if (c.bwdAt < w) in[(w + c.bwdAt) * 3] = 0.5;
            if (c.fwdAt < w) in[(w + c.fwdAt) * 3] = 0.75;
            const size_t bytes = sample == icmSampleF32 ? 4 : 8;
            const std::vector<unsigned char> src = sample == icmSampleF32 ? pixels<float>(in) : pixels<double>(in);
            icmPixelLayout l;
            l.sample = sample;
            icmHandle<icmTransform> t(new_icmTransform());
            icmTransformOptions o = t->get_options();
            o.threads = 1;
            t->set_options(o);
            fwd->failValue = bwd->failValue = -1.0;
            ASSERT_EQ(t->init(fwd, bwd, l, l), 0) << t->errorText;
            fwd->failValue = 0.75;  // an input of 0.75
            bwd->failValue = 0.5;   // the first lookup's output for an input of 0.5
            std::vector<unsigned char> ref(src.size(), 0), got(src.size(), 0);
            const int sr = t->convert_reference(src.data(), w * 3 * bytes, ref.data(), w * 3 * bytes, w, h);
            const std::string refText = t->errorText;
            const int sg = t->convert(src.data(), w * 3 * bytes, got.data(), w * 3 * bytes, w, h);
            EXPECT_EQ(sr, c.message ? 2 : 0) << c.what;
            EXPECT_EQ(sg, sr) << c.what;
            if (c.message != nullptr) {
                EXPECT_EQ(refText, c.message) << c.what;
                EXPECT_STREQ(t->errorText, c.message) << c.what;
            }
            // Everything before the failed pixel (or all) as the reference.
            const size_t upTo = c.message == nullptr ? size_t(w) * h : w + (c.bwdAt < w ? c.bwdAt : c.fwdAt);
            EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), upTo * 3 * bytes)) << c.what;
        }
    }
    fwd->del();
    bwd->del();
}

// The staged kinds (matrix and Lut models both ways, the absolute stages)
// against the reference, on
// float and double buffers with values beyond 0..1 and odd widths, for
// every intent.
TEST(PipelineBatch, ChainsEqualTheReferenceOnFloatsAndDoubles) {
    const std::string samples = std::string(ICC_SOURCE_DIR) + "/samples/";
    auto read = [](const std::string& f) {
        icmReadError err;
        return icmHandle<icc>(icmRead_profile_file(f.c_str(), icmReadAllowV4, &err));
    };
    icmHandle<icc> rgb = read(samples + "sample_srgb.icc"), cmyk = read(samples + "sample_cmyk.icc");
    ASSERT_TRUE(rgb && cmyk);
    struct Chain {
        icc *src, *dst;
        unsigned int inCh, outCh;
    } chains[] = {{rgb.get(), cmyk.get(), 3, 4}, {cmyk.get(), rgb.get(), 4, 3}, {rgb.get(), rgb.get(), 3, 3},
                  {cmyk.get(), cmyk.get(), 4, 4}};
    const unsigned int w = 37, h = 5;  // batches of 16 and a short one per row
    for (const Chain& c : chains)
        for (int intent : {icPerceptual, icRelativeColorimetric, icSaturation, icAbsoluteColorimetric})
            for (int sample : {int(icmSampleF32), int(icmSampleDouble)}) {
                std::vector<double> v(size_t(w) * h * c.inCh);
                uint32_t r = 99 + intent;
                for (double& x : v) {
                    r = r * 1664525u + 1013904223u;
                    x = static_cast<double>(r >> 8) / 16777216.0 * 1.2 - 0.1;
                }
                const size_t bytes = sample == icmSampleF32 ? 4 : 8;
                const std::vector<unsigned char> src = sample == icmSampleF32 ? pixels<float>(v) : pixels<double>(v);
                icmPixelLayout in, out;
                in.sample = out.sample = sample;
                in.channels = c.inCh;
                out.channels = c.outCh;
                icmHandle<icmTransform> t(new_icmTransform());
                ASSERT_EQ(t->init_profiles(c.src, intent, c.dst, intent, in, out), 0) << t->errorText;
                std::vector<unsigned char> ref(size_t(w) * h * c.outCh * bytes), got(ref.size());
                ASSERT_EQ(t->convert_reference(src.data(), w * c.inCh * bytes, ref.data(), w * c.outCh * bytes, w, h), 0);
                ASSERT_EQ(t->convert(src.data(), w * c.inCh * bytes, got.data(), w * c.outCh * bytes, w, h), 0);
                EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size()))
                    << c.inCh << " -> " << c.outCh << " channels, intent " << intent << ", sample " << sample;
            }
}

}  // namespace

// What the engine's tests share (the transform, vector-plan and converter
// tests): where the profiles are, a profile read from a file, the profiles
// to use when the distribution's corpus is absent, the lookups of a chain
// between two profiles, photo-like pixels, a recorder of clips and the
// vector levels of this processor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "icc/core/handle.h"
#include "icc/transform/internal/simd_plan.h"
#include "icc/transform/transform.h"
#include "tests/support/memfile.h"

namespace engine_test {

// The distribution's corpus of profiles, the bundled samples, and the
// profiles of tests/data that the library's writer made.
inline const std::string kCorpus = "/usr/share/color/icc/ghostscript/";
inline const std::string kSamples = std::string(ICC_SOURCE_DIR) + "/samples/";
inline const std::string kData = std::string(ICC_SOURCE_DIR) + "/tests/data/";

// The pixel counts of the long tests are divided by this in the sanitizer
// build, which is slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kScale = 8;
#else
constexpr size_t kScale = 1;
#endif

inline bool have_file(const std::string& path) { return !read_file_bytes(path).empty(); }

// Whether the corpus profiles the measured pairs use are installed.
inline bool have_corpus() { return have_file(kCorpus + "srgb.icc") && have_file(kCorpus + "default_cmyk.icc"); }

// Skips a test that needs the corpus, saying why.
#define ENGINE_REQUIRE_CORPUS() \
    if (!engine_test::have_corpus()) GTEST_SKIP() << "profile corpus not installed (libgs-common)"

// The corpus profile when it is installed, else the tests/data one, so that
// a test runs on every machine.
inline std::string corpus_or_data(const std::string& corpusName, const std::string& dataName) {
    return have_file(kCorpus + corpusName) ? kCorpus + corpusName : kData + dataName;
}

// A profile read from a file (version 4 allowed), or none when the file is
// absent or does not read.
struct TestProfile {
    explicit TestProfile(const std::string& path, icmAlloc* al = nullptr) {
        std::vector<uint8_t> bytes = read_file_bytes(path);
        if (!bytes.empty()) pf = std::make_unique<ProfileFromBytes>(std::move(bytes), al, true);
        if (pf && pf->status != 0) pf.reset();
    }
    icc* get() const { return pf ? pf->p : nullptr; }
    std::unique_ptr<ProfileFromBytes> pf;
};

// Colour channels of a profile's device space (0 for others).
inline unsigned int device_channels(icc* p) {
    const unsigned int s = p->header->colorSpace;
    return s == icSigRgbData ? 3 : s == icSigCmykData ? 4 : s == icm_sig("9CLR") ? 9 : 0;
}

// The lookups of a chain from one device profile to another through XYZ
// at one intent: the source's forward and the destination's backward one.
// ok when both profiles read, have a device space device_channels knows
// and give their lookups.
struct ChainLookups {
    ChainLookups(const std::string& srcPath, const std::string& dstPath, int intent) : src(srcPath), dst(dstPath) {
        if (src.get() == nullptr || dst.get() == nullptr) return;
        inChannels = device_channels(src.get());
        outChannels = device_channels(dst.get());
        if (inChannels == 0 || outChannels == 0) return;
        fwd.reset(src.get()->get_luobj(icmFwd, intent, icSigXYZData, icmLuOrdNorm));
        bwd.reset(dst.get()->get_luobj(icmBwd, intent, icSigXYZData, icmLuOrdNorm));
        ok = fwd != nullptr && bwd != nullptr;
    }
    TestProfile src, dst;
    icmHandle<icmLookup> fwd, bwd;
    unsigned int inChannels = 0, outChannels = 0;
    bool ok = false;
};

// Records every clip handed back, with its row.
// A hand-written lookup for the engine's tests: the engine may call any
// stage, and each stage is the whole lookup.
class WholeLookup : public icmLookup {
public:
    using icmLookup::icmLookup;
    int lookup_input(double* out, const double* in) override { return lookup(out, in); }
    int lookup_middle(double* out, const double* in) override { return lookup(out, in); }
    int lookup_output(double* out, const double* in) override { return lookup(out, in); }
    int lookup_inverse_input(double* out, const double* in) override { return lookup(out, in); }
};

struct ClipLog final : icmClipSink {
    void clipped(unsigned int row, const icmClip* clips, size_t count) override {
        for (size_t i = 0; i < count; i++) log.push_back({row, clips[i].x, clips[i].channel, clips[i].marker});
    }
    struct Entry {
        unsigned int row, x, channel;
        char marker;
        bool operator==(const Entry& o) const {
            return row == o.row && x == o.x && channel == o.channel && marker == o.marker;
        }
    };
    std::vector<Entry> log;
};

inline size_t sample_bytes(int sample) { return sample == icmSampleU8 ? 1 : sample == icmSampleU16 ? 2 : 8; }

// Pixels of photo-like noise: a smooth ramp plus a few levels of noise, some
// runs of equal pixels, the extremes, and (for doubles) values outside 0..1.
inline std::vector<unsigned char> noisy_pixels(const icmPixelLayout& l, unsigned int w, unsigned int h, size_t stride,
                                               unsigned seed) {
    std::vector<unsigned char> buf(stride * h, 0xEE);  // padding stays marked
    std::mt19937 rng(seed);
    const size_t ss = sample_bytes(l.sample);
    const unsigned int n = l.channels + l.extra;
    for (unsigned int y = 0; y < h; y++)
        for (unsigned int x = 0; x < w; x++)
            for (unsigned int c = 0; c < n; c++) {
                double v = (x * 0.7 + y * 1.3 + c * 40) / (w + h + 120.0) + (int(rng() % 9) - 4) / 255.0;
                if (x % 17 == 3) v = 0.0;
                if (x % 23 == 5) v = 1.0;
                if (x % 11 > 7 && x > 0) {  // a run: repeat the left pixel
                    std::memcpy(&buf[y * stride + x * n * ss], &buf[y * stride + (x - 1) * n * ss], n * ss);
                    break;
                }
                unsigned char* p = &buf[y * stride + (x * n + c) * ss];
                if (l.sample == icmSampleU8) {
                    *p = static_cast<unsigned char>(std::min(255.0, std::max(0.0, v * 255.0)));
                } else if (l.sample == icmSampleU16) {
                    uint16_t s = static_cast<uint16_t>(std::min(65535.0, std::max(0.0, v * 65535.0)));
                    std::memcpy(p, &s, 2);
                } else {
                    if (x % 29 == 7) v = -0.25 + 1.5 * (rng() % 2);
                    std::memcpy(p, &v, 8);
                }
            }
    return buf;
}

// The vector levels this processor runs: the scalar one always, AVX2 and
// AVX-512 when it has them.
inline std::vector<icmSimdLevel> simd_levels() {
    std::vector<icmSimdLevel> v = {icmSimdScalar};
    const icmSimdLevel best = icm_simd_best_level();
    if (best >= icmSimdAvx2) v.push_back(icmSimdAvx2);
    if (best >= icmSimdAvx512) v.push_back(icmSimdAvx512);
    return v;
}

inline const char* simd_level_name(icmSimdLevel level) {
    return level == icmSimdAvx512 ? "avx512" : level == icmSimdAvx2 ? "avx2" : "scalar";
}

}  // namespace engine_test

// Fuzz target: the transform engine on a fuzzed profile. The profile is the
// source or the destination of a transform (paired with a small hand-made
// RGB or CMYK profile), or the link when it is of the device-link class;
// each transform converts the same pixels in 8-bit, 16-bit and double
// samples through convert() and through convert_reference(), and any
// difference in status or in a single output byte aborts: every fast path
// (vector plan, pixel cache, tables, threads) must equal the reference.
//
// Input: one selector byte, then the profile. Selector bits: 0-1 the role
// and the fixed profile (source with RGB, source with CMYK, destination
// after RGB, destination after CMYK), 2-3 the intent, 4 two threads instead
// of one, 5 version 4 accepted, 6 an extra channel copied through, 7 no
// pixel cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "icc/encoding/numbers.h"
#include "icc/transform/transform.h"
#include "tests/fuzz/targets.h"

namespace {

// Pixels per conversion: enough rows and columns for the vector plan, the
// cache and two threads' chunks, few enough for a quick run.
constexpr unsigned int kWidth = 67, kHeight = 5;

// Fills the input samples: the corners of the device cube first, then
// values from a small generator seeded by the input, some beyond the range
// for double samples.
void fill(std::vector<unsigned char>* buf, int sample, unsigned int channels, unsigned int extra, uint32_t seed) {
    const unsigned int per = channels + extra;
    const size_t count = size_t{kWidth} * kHeight * per;
    uint32_t x = seed * 2654435761u + 12345u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    const size_t bytes = sample == icmSampleU8 ? 1 : sample == icmSampleU16 ? 2 : 8;
    buf->assign(count * bytes, 0);
    for (size_t i = 0; i < count; i++) {
        const size_t pixel = i / per;
        const unsigned int c = static_cast<unsigned int>(i % per);
        // The first 2^channels pixels are the corners of the cube.
        const bool corner = c < channels && channels < 12 && pixel < (size_t{1} << channels);
        const double unit = corner ? ((pixel >> c) & 1) : (next() % 1001) / 1000.0;
        if (sample == icmSampleU8) {
            (*buf)[i] = static_cast<unsigned char>(corner ? unit * 255 : next() & 0xff);
        } else if (sample == icmSampleU16) {
            const uint16_t v = static_cast<uint16_t>(corner ? unit * 65535 : next() & 0xffff);
            std::memcpy(buf->data() + 2 * i, &v, 2);
        } else {
            const double v = corner ? unit : unit * 1.2 - 0.1;
            std::memcpy(buf->data() + 8 * i, &v, 8);
        }
    }
}

[[noreturn]] void finding(const char* what, int sample) {
    std::fprintf(stderr, "fuzz_transform: %s (sample type %d)\n", what, sample);
    std::abort();
}

struct Roles {
    icc* src = nullptr;
    icc* dst = nullptr;
};

// Sets up t for one sample type; 0 on success.
int setup(icmTransform* t, const Roles& r, icmLookup* linkLookup, int intent, const icmPixelLayout& in,
          const icmPixelLayout& out) {
    if (linkLookup != nullptr) return t->init_link(linkLookup, in, out);
    return t->init_profiles(r.src, intent, r.dst, intent, in, out);
}

}  // namespace

int fuzz_transform(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t sel = data[0];
    icmReadError err;
    icmHandle<icc> fuzzed(icmRead_profile_mem(data + 1, size - 1, (sel & 0x20) != 0 ? icmReadAllowV4 : 0, &err));
    if (fuzzed == nullptr) return 0;
    static const std::vector<uint8_t> rgbBytes = fuzz_rgb_profile(), cmykBytes = fuzz_cmyk_profile();
    const std::vector<uint8_t>& fixedBytes = (sel & 1) != 0 ? cmykBytes : rgbBytes;
    icmHandle<icc> fixed(icmRead_profile_mem(fixedBytes.data(), fixedBytes.size(), 0, &err));
    if (fixed == nullptr) std::abort();  // the hand-made profiles always read

    static const int intents[] = {icPerceptual, icRelativeColorimetric, icSaturation, icAbsoluteColorimetric};
    const int intent = intents[(sel >> 2) & 3];
    Roles roles;
    icmHandle<icmLookup> linkLookup;
    unsigned int inChannels = 0, outChannels = 0;
    if (fuzzed->header->deviceClass == icSigLinkClass) {
        linkLookup.reset(fuzzed->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
        if (!linkLookup) return 0;
        inChannels = colorspace_channels(fuzzed->header->colorSpace);
        outChannels = colorspace_channels(fuzzed->header->pcs);
    } else if ((sel & 2) == 0) {
        roles.src = fuzzed.get();
        roles.dst = fixed.get();
    } else {
        roles.src = fixed.get();
        roles.dst = fuzzed.get();
    }
    if (!linkLookup) {
        inChannels = colorspace_channels(roles.src->header->colorSpace);
        outChannels = colorspace_channels(roles.dst->header->colorSpace);
    }
    if (inChannels == 0 || outChannels == 0 || inChannels > kIcmMaxChannels || outChannels > kIcmMaxChannels)
        return 0;
    const unsigned int extra = (sel & 0x40) != 0 ? 1 : 0;
    const uint32_t seed = static_cast<uint32_t>(size) ^ (uint32_t{data[size - 1]} << 8);

    for (int sample : {icmSampleU8, icmSampleU16, icmSampleDouble}) {
        icmPixelLayout in;
        in.sample = sample;
        in.channels = inChannels;
        in.extra = extra;
        icmPixelLayout out = in;
        out.channels = outChannels;
        icmHandle<icmTransform> t(new_icmTransform());
        if (t == nullptr) return 0;
        icmTransformOptions options;
        options.threads = (sel & 0x10) != 0 ? 2 : 1;
        options.pixelCache = (sel & 0x80) == 0;
        t->set_options(options);
        if (setup(t.get(), roles, linkLookup.get(), intent, in, out) != 0) continue;
        std::vector<unsigned char> src;
        fill(&src, sample, inChannels, extra, seed);
        const size_t inStride = icm_pixel_bytes(in) * kWidth, outStride = icm_pixel_bytes(out) * kWidth;
        std::vector<unsigned char> fast(outStride * kHeight, 0xa5), ref(outStride * kHeight, 0xa5);
        const int fastStatus = t->convert(src.data(), inStride, fast.data(), outStride, kWidth, kHeight);
        const int refStatus = t->convert_reference(src.data(), inStride, ref.data(), outStride, kWidth, kHeight);
        if (fastStatus != refStatus) finding("convert and convert_reference return different statuses", sample);
        if (fastStatus == 0 && fast != ref) finding("convert differs from convert_reference", sample);
    }
    return 0;
}

// The table of a one-channel conversion: each input code through the
// reference path (the virtual lookups and the store rule) once.
#include "icc/transform/internal/gray_table.h"

#include <cstring>

bool icmGrayTable::fits(const icmPixelLayout& in, const icmPixelLayout& out) {
    if (in.channels != 1 || in.encoding != icmChannelsDevice) return false;
    if (in.sample != icmSampleU8 && in.sample != icmSampleU16) return false;
    const size_t codes = in.sample == icmSampleU8 ? 256 : 65536;
    const size_t entry = icm_sample_size(out.sample) * out.channels;
    return entry > 0 && codes * (entry + sizeof(uint16_t)) <= kMaxBytes;
}

void icmGrayTable::prepare(icmAlloc* al, const icmPipeline& pipe, const icmSideCodec& out, int inSample,
                           uint64_t pixels) {
    if (state.load(std::memory_order_acquire) != kNone) return;
    if (inSample == icmSampleU16 && pixelsAsked.fetch_add(pixels) + pixels < kBuildPixels) return;
    std::lock_guard<std::mutex> lock(buildMutex);
    if (state.load(std::memory_order_relaxed) != kNone) return;
    build(al, pipe, out, inSample == icmSampleU8 ? 256 : 65536);
}

void icmGrayTable::build(icmAlloc* al, const icmPipeline& pipe, const icmSideCodec& out, unsigned int codes) {
    const double scale = codes == 256 ? 255.0 : 65535.0;
    entryBytes = out.size * out.channels;
    const size_t bytes = codes * (entryBytes + sizeof(uint16_t));
    memory = static_cast<unsigned char*>(al->malloc(static_cast<unsigned int>(bytes)));
    if (memory == nullptr) {
        state.store(kUnavailable, std::memory_order_release);
        return;
    }
    std::memset(memory, 0, bytes);
    uint16_t* f = reinterpret_cast<uint16_t*>(memory);  // the flags first: aligned
    unsigned char* e = memory + codes * sizeof(uint16_t);
    double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels] = {};
    for (unsigned int code = 0; code < codes; code++) {
        dev[0] = code / scale;  // as the sample is read
        if (pipe.run_reference(dev, res) > 1) {
            f[code] = kFailed;
            continue;
        }
        f[code] = static_cast<uint16_t>(out.store(res, e + code * entryBytes));
    }
    flags = f;
    entries = e;
    state.store(kReady, std::memory_order_release);
}

void icmGrayTable::release(icmAlloc* al) {
    if (memory != nullptr) al->free(memory);
    memory = nullptr;
    entries = nullptr;
    flags = nullptr;
    state.store(kNone, std::memory_order_relaxed);
}

// The table of a one-channel conversion: each input code through the
// reference path (the virtual lookups and the store rule) once.
#include "icc/transform/internal/gray_table.h"

#include <cstring>

namespace {

// The lookup loop for one entry size (Bytes 0: any, given as bytes).
template <bool Wide, size_t Bytes>
size_t gray_rows(const unsigned char* entries, const uint16_t* flags, size_t bytes, const unsigned char* in,
                 size_t inBpp, unsigned char* out, size_t outBpp, uint16_t* clips, size_t n) {
    for (size_t x = 0; x < n; x++, in += inBpp, out += outBpp) {
        unsigned int code = *in;
        if constexpr (Wide) {
            // Copied bytewise because a 16-bit sample in a pixel buffer need not be aligned for a
            // direct load.
            uint16_t v;
            std::memcpy(&v, in, 2);
            code = v;
        }
        const uint16_t f = flags[code];
        // Tested before anything is stored, so the returned index is the failed pixel and its
        // output stays untouched.
        if (f & icmGrayTable::kFailed) return x;
        // A size known at compile time lets the copy become a few plain moves instead of a call.
        if constexpr (Bytes != 0)
            std::memcpy(out, entries + code * Bytes, Bytes);
        else
            std::memcpy(out, entries + code * bytes, bytes);
        if (clips != nullptr) clips[x] = f;
    }
    return n;
}

template <bool Wide>
size_t gray_dispatch(const unsigned char* e, const uint16_t* f, size_t bytes, const unsigned char* in, size_t inBpp,
                     unsigned char* out, size_t outBpp, uint16_t* clips, size_t n) {
    // The listed sizes are only a faster route: 6 bytes, say three 16-bit samples, gets its own
    // loop, while 2 bytes takes the default with the same result.
    switch (bytes) {
    case 1: return gray_rows<Wide, 1>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    case 3: return gray_rows<Wide, 3>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    case 4: return gray_rows<Wide, 4>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    case 6: return gray_rows<Wide, 6>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    case 8: return gray_rows<Wide, 8>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    case 12: return gray_rows<Wide, 12>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    case 16: return gray_rows<Wide, 16>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    default: return gray_rows<Wide, 0>(e, f, bytes, in, inBpp, out, outBpp, clips, n);
    }
}

}  // namespace

size_t icmGrayTable::run(const unsigned char* in, size_t inBpp, bool wide, unsigned char* out, size_t outBpp,
                         uint16_t* clips, size_t n) const {
    return wide ? gray_dispatch<true>(entries, flags, entryBytes, in, inBpp, out, outBpp, clips, n)
                : gray_dispatch<false>(entries, flags, entryBytes, in, inBpp, out, outBpp, clips, n);
}

// Must hold before prepare: build takes every sample type but 8-bit as 65536 codes, and narrows
// the byte count to unsigned int, which this limit keeps in range.
bool icmGrayTable::fits(const icmPixelLayout& in, const icmPixelLayout& out) {
    if (in.channels != 1 || in.encoding != icmChannelsDevice) return false;
    if (in.sample != icmSampleU8 && in.sample != icmSampleU16) return false;
    const size_t codes = in.sample == icmSampleU8 ? 256 : 65536;
    const size_t entry = icm_sample_size(out.sample) * out.channels;
    // With 16-bit input an entry may take up to 126 bytes, as 65536 * (126 + 2) is exactly 8 MiB.
    return entry > 0 && codes * (entry + sizeof(uint16_t)) <= kMaxBytes;
}

void icmGrayTable::prepare(icmAlloc* al, const icmPipeline& pipe, const icmSideCodec& out, int inSample,
                           uint64_t pixels) {
    if (state.load(std::memory_order_acquire) != kNone) return;
    // fetch_add returns the old total, so this call's pixels are added again: calls of 40000 and
    // 30000 pixels build on the second, at 70000. 8-bit input skips the count and builds at once.
    if (inSample == icmSampleU16 && pixelsAsked.fetch_add(pixels) + pixels < kBuildPixels) return;
    std::lock_guard<std::mutex> lock(buildMutex);
    // Another thread may have finished the build while this one waited; the mutex already orders
    // the two, so a relaxed load is enough.
    if (state.load(std::memory_order_relaxed) != kNone) return;
    build(al, pipe, out, inSample == icmSampleU8 ? 256 : 65536);
}

void icmGrayTable::build(icmAlloc* al, const icmPipeline& pipe, const icmSideCodec& out, unsigned int codes) {
    const double scale = codes == 256 ? 255.0 : 65535.0;
    entryBytes = out.size * out.channels;
    const size_t bytes = codes * (entryBytes + sizeof(uint16_t));
    memory = static_cast<unsigned char*>(al->malloc(static_cast<unsigned int>(bytes)));
    if (memory == nullptr) {
        // Leaving kNone means later prepare calls return early instead of trying the allocation
        // again.
        state.store(kUnavailable, std::memory_order_release);
        return;
    }
    std::memset(memory, 0, bytes);
    uint16_t* f = reinterpret_cast<uint16_t*>(memory);  // the flags first: aligned
    unsigned char* e = memory + codes * sizeof(uint16_t);
    double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels] = {};
    for (unsigned int code = 0; code < codes; code++) {
        dev[0] = code / scale;  // as the sample is read
        // A status of 1 still gives a usable result; only higher ones mark the code as failed.
        if (pipe.run_reference(dev, res) > 1) {
            f[code] = kFailed;
            continue;
        }
        f[code] = static_cast<uint16_t>(out.store(res, e + code * entryBytes));
    }
    flags = f;
    entries = e;
    // Published last: a thread that sees kReady through ready() also sees the pointers and the
    // filled table.
    state.store(kReady, std::memory_order_release);
}

// Takes no lock, so no other thread may be in prepare or run; al must be the allocator that built
// the table.
void icmGrayTable::release(icmAlloc* al) {
    if (memory != nullptr) al->free(memory);
    memory = nullptr;
    entries = nullptr;
    flags = nullptr;
    state.store(kNone, std::memory_order_relaxed);
}

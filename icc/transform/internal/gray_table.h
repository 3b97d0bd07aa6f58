// The whole conversion of a one-channel 8-bit or 16-bit input as a table
// over every input code: per code the output's stored colour samples and
// the channels the store rule clipped, built through the per-pixel path, so
// that a pixel costs one lookup and the clips stay exact. Internal to the
// engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "icc/core/alloc.h"
#include "icc/transform/internal/pipeline.h"
#include "icc/transform/internal/samples.h"

class icmGrayTable {
public:
    // Flag of an entry whose lookups failed (the pixel is converted again
    // to report it); bits 0..14 are the clipped channels.
    static constexpr uint16_t kFailed = 0x8000;
    // The largest table.
    static constexpr size_t kMaxBytes = size_t(8) << 20;
    // 16-bit input: the table is built once conversions of this many pixels
    // have been asked for (it costs about as many per-pixel conversions).
    static constexpr uint64_t kBuildPixels = 65536;

    // Whether the layouts take a table: one device channel of 8 or 16 bits
    // in, an output whose entries fit the largest table.
    static bool fits(const icmPixelLayout& in, const icmPixelLayout& out);

    // Builds the table (once; a failed build, memory short, leaves none).
    // For 16-bit input the build waits until pixels added up over the calls
    // reach kBuildPixels. Safe to call from several threads at once.
    void prepare(icmAlloc* al, const icmPipeline& pipe, const icmSideCodec& out, int inSample, uint64_t pixels);

    bool ready() const { return state.load(std::memory_order_acquire) == kReady; }

    // Frees the table.
    void release(icmAlloc* al);

    // n pixels of one 8-bit or 16-bit channel (inBpp bytes apart) to their
    // entries' colour samples (outBpp bytes apart) and clip flags (clips:
    // nullptr when not wanted). Returns n, or the first pixel whose entry
    // failed (nothing stored for it and after it). Only when ready().
    size_t run(const unsigned char* in, size_t inBpp, bool wide, unsigned char* out, size_t outBpp,
               uint16_t* clips, size_t n) const;

    const unsigned char* entries = nullptr;  // codes x entryBytes, stored colour samples
    const uint16_t* flags = nullptr;         // per code: clipped channels, kFailed
    size_t entryBytes = 0;

private:
    enum : int { kNone = 0, kReady = 1, kUnavailable = 2 };
    void build(icmAlloc* al, const icmPipeline& pipe, const icmSideCodec& out, unsigned int codes);
    std::atomic<int> state{kNone};
    std::atomic<uint64_t> pixelsAsked{0};
    std::mutex buildMutex;
    unsigned char* memory = nullptr;
};

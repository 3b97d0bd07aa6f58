// A table of converted 8-bit pixels, direct-mapped; each thread of a
// conversion has its own (a table that several cores write to bounces its
// cache lines between them, which cost more than it saved on 8 and 15
// threads), though one could be shared. The key is the pixel's input bytes with their bits
// interleaved (a bijection): its low bits pick the slot and its high bits
// are stored as the tag. Colours that differ a little, as neighbouring
// pixels of a photograph do, thus fall into nearby slots and the lookups
// stay in the processor's caches, while the colours sharing a slot lie far
// apart. An entry is one 64-bit word (valid bit, clip flags, tag, output
// bytes) read and written whole, so a thread sees either an old or a new
// complete entry; entries are pure functions of their keys, so any entry it
// finds is right, in this conversion and every later one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "icc/core/alloc.h"

// Bit interleaving tables: byte b spread to every third or fourth bit.
struct icmPixelSpread {
    uint32_t by3[256];
    uint32_t by4[256];
    constexpr icmPixelSpread() : by3(), by4() {
        for (uint32_t v = 0; v < 256; v++)
            for (int i = 0; i < 8; i++) {
                by3[v] |= ((v >> i) & 1u) << (3 * i);
                by4[v] |= ((v >> i) & 1u) << (4 * i);
            }
    }
};
inline constexpr icmPixelSpread kPixelSpread{};

class icmPixelCache {
public:
    static constexpr unsigned int kMinBits = 12;  // 4 Ki slots, 32 KiB
    static constexpr unsigned int kMaxBits = 18;  // 256 Ki slots, 2 MiB
    // The largest table of one thread among several: 64 Ki slots, 512 KiB,
    // which leaves room in a core's own cache.
    static constexpr unsigned int kMaxThreadBits = 16;

    ~icmPixelCache() { release(); }

    // About one slot per pixel of the work, within the limits (at most
    // 2^maxBits slots); the table only grows and is written once here (by
    // the calling thread, so that the workers do not fault its pages in).
    // False when memory is short.
    bool prepare(icmAlloc* al, size_t pixels, unsigned int maxBits = kMaxBits) {
        unsigned int bits = kMinBits;
        while (bits < maxBits && (size_t(1) << bits) < pixels) bits++;
        if (slots_ != nullptr && bits <= bits_) return true;
        release();
        const unsigned int bytes = static_cast<unsigned int>(sizeof(uint64_t) << bits);
        void* mem = al->malloc(bytes);
        if (mem == nullptr) return false;
        std::memset(mem, 0, bytes);
        al_ = al;
        slots_ = static_cast<std::atomic<uint64_t>*>(mem);
        bits_ = bits;
        mask_ = (uint32_t(1) << bits) - 1;
        return true;
    }
    bool valid() const { return slots_ != nullptr; }

    static uint32_t code(const unsigned char* px, unsigned int channels) {
        if (channels == 4)
            return kPixelSpread.by4[px[0]] << 3 | kPixelSpread.by4[px[1]] << 2 | kPixelSpread.by4[px[2]] << 1 | kPixelSpread.by4[px[3]];
        return kPixelSpread.by3[px[0]] << 2 | kPixelSpread.by3[px[1]] << 1 | kPixelSpread.by3[px[2]];
    }

    // The packed output bytes and the clip flags (bit n: channel n clipped).
    bool find(uint32_t code, uint32_t* value, unsigned int* clips) const {
        uint64_t e = slots_[code & mask_].load(std::memory_order_relaxed);
        if ((e >> 63) == 0 || ((e >> 32) & kTagMask) != (code >> bits_)) return false;
        *value = static_cast<uint32_t>(e);
        *clips = static_cast<unsigned int>(e >> 59) & 15u;
        return true;
    }
    void store(uint32_t code, uint32_t value, unsigned int clips) {
        uint64_t e = (uint64_t(1) << 63) | (uint64_t(clips & 15u) << 59) | (uint64_t(code >> bits_) << 32) | value;
        slots_[code & mask_].store(e, std::memory_order_relaxed);
    }

private:
    static constexpr uint64_t kTagMask = (uint64_t(1) << (32 - kMinBits)) - 1;

    void release() {
        if (slots_ != nullptr) al_->free(slots_);
        slots_ = nullptr;
        bits_ = 0;
    }

    icmAlloc* al_ = nullptr;
    std::atomic<uint64_t>* slots_ = nullptr;
    unsigned int bits_ = 0;
    uint32_t mask_ = 0;
};

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "cache slots are plain 64-bit words");
static_assert(32 - icmPixelCache::kMinBits + 32 <= 59, "tag, value and flags fit one word");

// Tables a transform keeps for the threads of a conversion: thread slot k
// uses table k % kIcmCacheTables (threads beyond share, which their whole
// atomic entries allow).
constexpr unsigned int kIcmCacheTables = 16;

// Whether a chunk of a conversion goes through the cache. The cache pays
// when enough pixels repeat and a lookup in it costs less than converting a
// pixel, which depends on the image (noisy photographs repeat few colours)
// and on the chain (a vectorised chain converts a pixel in a few tens of
// nanoseconds, about a lookup's cost in a large table). So the engine times
// its chunks: the first ones alternate with and without the cache, then
// chunks take the faster way and every 64th tries the other, keeping a
// running average of the nanoseconds per pixel of each. A chunk whose thread
// was held up (preempted, say) counts as at most twice the average, so that
// one such delay does not turn the choice. Either way gives the same bytes;
// only the time differs.
class icmCachePolicy {
public:
    void reset() {
        chunks_.store(0, std::memory_order_relaxed);
        for (int k = 0; k < 2; k++) {
            nsPerMpx_[k].store(0, std::memory_order_relaxed);
            samples_[k].store(0, std::memory_order_relaxed);
        }
    }

    bool choose() {
        const uint64_t n = chunks_.fetch_add(1, std::memory_order_relaxed);
        // Alternate until both ways have been timed: on several threads
        // the first chunks start before any has finished.
        const uint64_t with = cost(true), without = cost(false);
        if (n < kProbe || with == 0 || without == 0) return n % 2 == 0;
        const bool faster = with <= without;
        return n % 64 == 0 ? !faster : faster;
    }

    void record(bool withCache, uint64_t ns, uint64_t pixels) {
        if (pixels == 0) return;
        uint64_t v = ns * 1000000 / pixels;  // ns per million pixels
        const int k = withCache ? 1 : 0;
        const uint64_t seen = samples_[k].fetch_add(1, std::memory_order_relaxed);
        const uint64_t old = nsPerMpx_[k].load(std::memory_order_relaxed);
        if (seen >= kProbe / 2 && v > 2 * old) v = 2 * old;
        // The first samples average; later ones move the average by a quarter.
        const uint64_t next = seen == 0 ? v : seen < kProbe / 2 ? (old * seen + v) / (seen + 1) : old - old / 4 + v / 4;
        nsPerMpx_[k].store(next, std::memory_order_relaxed);
    }

private:
    static constexpr uint64_t kProbe = 4;
    uint64_t cost(bool withCache) const {
        const int k = withCache ? 1 : 0;
        return samples_[k].load(std::memory_order_relaxed) == 0 ? 0 : nsPerMpx_[k].load(std::memory_order_relaxed);
    }
    std::atomic<uint64_t> chunks_{0};
    std::atomic<uint64_t> nsPerMpx_[2] = {};
    std::atomic<uint64_t> samples_[2] = {};
};

// The transform engine: set-up and the conversions.
//
// A conversion is cut into chunks of rows and run on the worker pool
// (internal/pool.h): buffers without clips as an unordered run, whose
// chunks the threads take themselves; streams and clip sinks as an ordered
// run, whose calling thread reads input rows into the ring's slots (streams),
// hands clips and rows back strictly in row order and stops everything at
// the first failure. The memory the workers touch is written by the calling
// thread before they see it (the ring, the pixel cache) or by the pool
// before they start (their scratch); the transform keeps its ring, its
// scratch and its cache for its life, so that repeated conversions neither
// fault pages in nor unmap blocks together.
#include "icc/transform/transform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "icc/core/size.h"
#include "icc/encoding/names.h"
#include "icc/encoding/numbers.h"
#include "icc/encoding/signatures.h"
#include "icc/colour/normalise.h"
#include "icc/transform/internal/block.h"
#include "icc/transform/internal/gray_table.h"
#include "icc/transform/internal/pipeline.h"
#include "icc/transform/internal/pixel_cache.h"
#include "icc/transform/internal/pool.h"
#include "icc/transform/internal/samples.h"
#include "icc/transform/store.h"

namespace {

// Bytes of one sample (0 for an unknown type).
size_t sample_size(int sample) { return icm_sample_size(sample); }

}  // namespace

size_t icm_pixel_bytes(const icmPixelLayout& layout) {
    return sample_size(layout.sample) * (size_t(layout.channels) + layout.extra);
}

namespace {

// The CPUs this process may run on (at least 1).
unsigned int usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned int>(n);
    }
#endif
    unsigned int n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

unsigned int icm_threads_from_text(const char* text, unsigned int cpus, bool* valid) {
    *valid = false;
    if (cpus == 0) cpus = 1;
    const uint64_t most = uint64_t{cpus} * kIcmMaxThreadsPerCpu;
    const unsigned int cap = most > 0xffffffffu ? 0xffffffffu : static_cast<unsigned int>(most);
    if (text == nullptr || *text == '\0') return cpus;
    // Digits only: no sign, no blanks, no suffix. A huge count is capped
    // rather than refused, as it is a positive whole number.
    uint64_t n = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') return cpus;
        n = n * 10 + static_cast<unsigned int>(*c - '0');
        if (n > cap) n = uint64_t{cap} + 1;
    }
    if (n == 0) return cpus;
    *valid = true;
    return n > cap ? cap : static_cast<unsigned int>(n);
}

unsigned int icm_default_threads() {
    const unsigned int cpus = usable_cpus();
    const char* env = std::getenv("ICC_THREADS");
    if (env == nullptr || *env == '\0') return cpus;
    bool valid = false;
    const unsigned int n = icm_threads_from_text(env, cpus, &valid);
    if (!valid) {
        // Said once per process, however many transforms are made.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::fprintf(stderr, "ICC_THREADS: '%s' is not a positive whole number; using %u threads\n", env, n);
    }
    return n;
}

namespace {

constexpr size_t kChunkInputBytes = 64 << 10;  // default input bytes per chunk
constexpr size_t kInlinePixels = 1 << 15;    // fewer pixels than this stay on the calling thread
// A conversion takes at most one thread per this many pixels: waking a
// sleeping worker took from tens of microseconds to milliseconds on a busy
// machine, so a thread with less work than this gains nothing (a 256 x 256
// image converted no faster on 15 threads than on 4).
constexpr size_t kPixelsPerThread = size_t(1) << 14;
// A one-channel conversion through its whole-conversion table is one lookup
// per pixel, bound by memory: it takes at most one thread per this many
// pixels and at most kGrayMaxThreads, since more only add wake-ups and
// contend for memory (2048 x 2048 gray: 15 threads slower than 8 on a busy
// machine; on a quiet one 8 threads took 0.55-0.85 of the time of 4).
constexpr size_t kGrayPixelsPerThread = size_t(1) << 17;
constexpr unsigned int kGrayMaxThreads = 8;

// Reads one sample as a device value, as the reference does.
inline double load_sample(const unsigned char* p, int sample) { return icm_load_device(p, sample); }

// Stores one device value; returns the clip marker or 0.
inline char store_sample(double x, unsigned char* p, int sample) { return icm_store_device(x, p, sample); }

// Extra channels: copied when the sample types agree, else carried over as
// device values by the store rule.
void copy_extra(const unsigned char* in, int inSample, size_t inSize, unsigned char* out, int outSample,
                size_t outSize, unsigned int count) {
    if (count == 0) return;
    if (inSample == outSample) {
        std::memcpy(out, in, count * inSize);
        return;
    }
    for (unsigned int k = 0; k < count; k++) store_sample(load_sample(in + k * inSize, inSample), out + k * outSize, outSample);
}

// A marker for a clipped stored value: the rule stores 0 below and the
// maximum above.
inline char clip_marker(const unsigned char* p, int sample) { return icm_clip_marker(p, sample); }

}  // namespace

// One chunk of rows (of an unordered run, or in a slot of the ring).
struct icmChunk {
    unsigned int firstRow = 0;
    unsigned int rows = 0;
    const unsigned char* in = nullptr;  // first row's input
    size_t inStride = 0;
    unsigned char* out = nullptr;       // first row's output
    size_t outStride = 0;
    uint16_t* clipFlags = nullptr;      // rows x width, when clips are wanted
    unsigned int failRow = 0;           // rows converted before a failure (== rows: none)
    unsigned int failPixel = 0;
    unsigned int width = 0;
    bool useCache = false;              // the conversion that owns the transform's cache may use it
};

class icmTransformState {
public:
    explicit icmTransformState(icmTransform* t_) : t(t_), ring(t_->al), scratch(t_->al) {}
    ~icmTransformState() { gray.release(t->al); }

    icmTransform* t;
    icmPipeline pipe;
    icmSideCodec inCodec, outCodec;  // the colour channels of each side
    bool bytePath = false;           // 8-bit samples in and out through the byte paths (run_u8, the cache)
    icmGrayTable gray;               // one-channel input: the whole conversion per code
    icmPixelCache caches[kIcmCacheTables];  // per thread slot of a conversion
    icmCachePolicy cachePolicy;
    std::mutex failMutex;

    // The transform's own memory for a conversion: the ring, the calling
    // thread's scratch and the pixel cache serve one conversion at a time
    // (the one holding ownerMutex); another converts meanwhile with memory
    // of its own, on its own thread. Kept between conversions.
    std::mutex ownerMutex;
    icmRing ring;
    icmOwnedScratch scratch;

    void convert_chunk(icmChunk& c, icmScratch& s);
    void convert_row(const icmChunk& c, bool useCache, const unsigned char* in, unsigned char* out,
                     uint16_t* clips, unsigned int* failPixel, icmScratch& s);
    void convert_row_u8(const icmChunk& c, bool useCache, const unsigned char* in, unsigned char* out,
                        uint16_t* clips, unsigned int* failPixel, icmScratch& s);
    void convert_row_gray(const icmChunk& c, const unsigned char* in, unsigned char* out, uint16_t* clips,
                          unsigned int* failPixel);
    bool cache_fits() const;
    bool prepare_cache(size_t pixels, unsigned int tables);
    bool caches_ready(unsigned int tables) const;
    int record_failure(unsigned int row, unsigned int x);
};

// ---- The pixel cache ----

bool icmTransformState::cache_fits() const {
    const icmPixelLayout& in = t->inLayout;
    const icmPixelLayout& out = t->outLayout;
    // A chain that converts a pixel about as fast as the cache finds one
    // gains nothing from it.
    return t->options.pixelCache && bytePath && (in.channels == 3 || in.channels == 4) && out.channels <= 4 &&
           !pipe.cheap_u8();
}

// The caches of a conversion on tables threads: one of about a slot per
// pixel up to its largest size, or one per thread of about a slot per pixel
// of its share, up to a thread's largest size; false (no cache) when memory
// is short. They grow only, and their entries stay valid.
bool icmTransformState::prepare_cache(size_t pixels, unsigned int tables) {
    if (!cache_fits()) return false;
    if (tables <= 1) return caches[0].prepare(t->al, pixels);
    bool ok = true;
    for (unsigned int k = 0; k < tables && k < kIcmCacheTables; k++)
        ok = caches[k].prepare(t->al, pixels / tables, icmPixelCache::kMaxThreadBits) && ok;
    return ok;
}

bool icmTransformState::caches_ready(unsigned int tables) const {
    for (unsigned int k = 0; k < tables && k < kIcmCacheTables; k++)
        if (!caches[k].valid()) return false;
    return true;
}

// ---- Rows ----

void icmTransformState::convert_row_u8(const icmChunk& ch, bool useCache, const unsigned char* in,
                                       unsigned char* out, uint16_t* clips, unsigned int* failPixel,
                                       icmScratch& s) {
    const unsigned int width = ch.width;
    const icmPixelLayout& il = t->inLayout;
    const icmPixelLayout& ol = t->outLayout;
    const size_t inBpp = il.channels + il.extra, outBpp = ol.channels + ol.extra;
    const unsigned int inCh = il.channels, outCh = ol.channels;
    icmPixelCache& cache = caches[s.slot % kIcmCacheTables];
    for (size_t x0 = 0; x0 < width; x0 += kIcmBlockPixels) {
        const size_t n = width - x0 < kIcmBlockPixels ? width - x0 : kIcmBlockPixels;
        const unsigned char* bin = in + x0 * inBpp;
        unsigned char* bout = out + x0 * outBpp;
        uint16_t* bclips = clips != nullptr ? clips + x0 : nullptr;
        if (!useCache) {
            size_t done = pipe.run_u8(bin, inBpp, bout, outBpp, bclips, n);
            if (done < n) {
                *failPixel = static_cast<unsigned int>(x0 + done);
                return;
            }
        } else {
            // Hits are stored at once; a pixel equal to its left neighbour is
            // copied from it afterwards; misses are packed and converted as
            // one batch.
            size_t misses = 0;
            uint32_t lastKey = 0;
            for (size_t i = 0; i < n; i++) {
                const unsigned char* px = bin + i * inBpp;
                uint32_t key = uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16;
                if (inCh == 4) key |= uint32_t(px[3]) << 24;
                s.dup[i] = i > 0 && key == lastKey;
                lastKey = key;
                if (s.dup[i]) continue;
                uint32_t code = icmPixelCache::code(px, inCh), value;
                unsigned int flags;
                if (cache.find(code, &value, &flags)) {
                    for (unsigned int c = 0; c < outCh; c++)
                        bout[i * outBpp + c] = static_cast<unsigned char>(value >> (8 * c));
                    if (bclips != nullptr) bclips[i] = static_cast<uint16_t>(flags);
                    continue;
                }
                std::memcpy(s.missIn + misses * inCh, px, inCh);
                s.missAt[misses] = static_cast<uint32_t>(i);
                s.missCode[misses] = code;
                misses++;
            }
            size_t done = pipe.run_u8(s.missIn, inCh, s.missOut, outCh, s.missClips, misses);
            for (size_t k = 0; k < done; k++) {
                const size_t i = s.missAt[k];
                uint32_t value = 0;
                for (unsigned int c = 0; c < outCh; c++) {
                    bout[i * outBpp + c] = s.missOut[k * outCh + c];
                    value |= uint32_t(s.missOut[k * outCh + c]) << (8 * c);
                }
                if (bclips != nullptr) bclips[i] = s.missClips[k];
                cache.store(s.missCode[k], value, s.missClips[k]);
            }
            const size_t valid = done < misses ? s.missAt[done] : n;
            for (size_t i = 1; i < valid; i++)
                if (s.dup[i]) {
                    std::memcpy(bout + i * outBpp, bout + (i - 1) * outBpp, outCh);
                    if (bclips != nullptr) bclips[i] = bclips[i - 1];
                }
            if (valid < n) {
                *failPixel = static_cast<unsigned int>(x0 + valid);
                return;
            }
        }
        if (il.extra > 0 || ol.extra > 0)
            for (size_t i = 0; i < n; i++)
                copy_extra(bin + i * inBpp + inCh, icmSampleU8, 1, bout + i * outBpp + outCh, icmSampleU8, 1, ol.extra);
    }
    *failPixel = width;
}

void icmTransformState::convert_row(const icmChunk& ch, bool useCache, const unsigned char* in,
                                    unsigned char* out, uint16_t* clips, unsigned int* failPixel, icmScratch& s) {
    const icmPixelLayout& il = t->inLayout;
    const icmPixelLayout& ol = t->outLayout;
    if (gray.ready()) {
        convert_row_gray(ch, in, out, clips, failPixel);
        return;
    }
    if (bytePath) {
        convert_row_u8(ch, useCache, in, out, clips, failPixel, s);
        return;
    }
    const unsigned int width = ch.width;
    const size_t is = sample_size(il.sample), os = sample_size(ol.sample);
    const size_t inBpp = icm_pixel_bytes(il), outBpp = icm_pixel_bytes(ol);
    const unsigned int inCh = il.channels, outCh = ol.channels;
    if (pipe.vector_samples(il.sample, ol.sample)) {
        // 8-bit and 16-bit device samples through the vector plan.
        for (size_t x0 = 0; x0 < width; x0 += kIcmBlockPixels) {
            const size_t n = width - x0 < kIcmBlockPixels ? width - x0 : kIcmBlockPixels;
            const unsigned char* bin = in + x0 * inBpp;
            unsigned char* bout = out + x0 * outBpp;
            const size_t done = pipe.run_samples(bin, inBpp, bout, outBpp, clips != nullptr ? clips + x0 : nullptr, n);
            if (il.extra > 0 || ol.extra > 0)
                for (size_t i = 0; i < done; i++)
                    copy_extra(bin + i * inBpp + inCh * is, il.sample, is, bout + i * outBpp + outCh * os, ol.sample,
                               os, ol.extra);
            if (done < n) {
                *failPixel = static_cast<unsigned int>(x0 + done);
                return;
            }
        }
        *failPixel = width;
        return;
    }
    for (size_t x0 = 0; x0 < width; x0 += kIcmBlockPixels) {
        const size_t n = width - x0 < kIcmBlockPixels ? width - x0 : kIcmBlockPixels;
        const unsigned char* bin = in + x0 * inBpp;
        unsigned char* bout = out + x0 * outBpp;
        for (size_t i = 0; i < n; i++) inCodec.load(bin + i * inBpp, s.in + i * inCh);
        size_t done = pipe.run(s.in, s.out, n);
        for (size_t i = 0; i < done; i++) {
            const unsigned int flags = outCodec.store(s.out + i * outCh, bout + i * outBpp);
            if (clips != nullptr) clips[x0 + i] = static_cast<uint16_t>(flags);
            copy_extra(bin + i * inBpp + inCh * is, il.sample, is, bout + i * outBpp + outCh * os, ol.sample, os,
                       ol.extra);
        }
        if (done < n) {
            *failPixel = static_cast<unsigned int>(x0 + done);
            return;
        }
    }
    *failPixel = width;
}

// A one-channel row through the table: per pixel its entry's stored
// samples and clips; an entry whose lookups failed is converted again, so
// that the failure and its message are those of the per-pixel path.
void icmTransformState::convert_row_gray(const icmChunk& ch, const unsigned char* in, unsigned char* out,
                                         uint16_t* clips, unsigned int* failPixel) {
    const icmPixelLayout& il = t->inLayout;
    const icmPixelLayout& ol = t->outLayout;
    const unsigned int width = ch.width;
    const size_t is = sample_size(il.sample), os = sample_size(ol.sample);
    const size_t inBpp = icm_pixel_bytes(il), outBpp = icm_pixel_bytes(ol);
    const bool wide = il.sample == icmSampleU16;
    const size_t done = gray.run(in, inBpp, wide, out, outBpp, clips, width);
    if (ol.extra > 0)
        for (size_t x = 0; x < done; x++)
            copy_extra(in + x * inBpp + is, il.sample, is, out + x * outBpp + ol.channels * os, ol.sample, os,
                       ol.extra);
    if (done < width) {
        double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels];
        dev[0] = load_sample(in + done * inBpp, il.sample);
        pipe.run(dev, res, 1);  // fails again, with its message
        *failPixel = static_cast<unsigned int>(done);
        return;
    }
    *failPixel = width;
}

void icmTransformState::convert_chunk(icmChunk& c, icmScratch& s) {
    c.failRow = c.rows;
    const bool useCache = c.useCache && cachePolicy.choose();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned int j = 0; j < c.rows; j++) {
        unsigned int failPixel = c.width;
        convert_row(c, useCache, c.in + j * c.inStride, c.out + j * c.outStride,
                    c.clipFlags != nullptr ? c.clipFlags + size_t(j) * c.width : nullptr, &failPixel, s);
        if (failPixel < c.width) {
            c.failRow = j;
            c.failPixel = failPixel;
            return;
        }
    }
    if (c.useCache) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        cachePolicy.record(useCache, static_cast<uint64_t>(ns.count()), uint64_t(c.rows) * c.width);
    }
}

int icmTransformState::record_failure(unsigned int row, unsigned int x) {
    icmLookup* lu = t->fwd;
    const char* why = lu != nullptr && lu->profile != nullptr ? lu->profile->errorText : "";
    if (t->bwd != nullptr && t->bwd->profile != nullptr && t->bwd->profile->errorText[0] != '\0' && why[0] == '\0')
        why = t->bwd->profile->errorText;
    return t->fail(2, "icmTransform_convert: lookup failed at row %u, pixel %u: %s", row, x, why);
}

// ---- Conversions ----

namespace {

// Where a conversion's rows come from and go to.
struct icmRunIO {
    // Buffers (stream == nullptr).
    const unsigned char* in = nullptr;
    size_t inStride = 0;
    unsigned char* out = nullptr;
    size_t outStride = 0;
    icmClipSink* sink = nullptr;
    // A stream.
    icmRowStream* stream = nullptr;
};

// The clips of one row from its flags, in pixel and channel order.
size_t row_clips(const uint16_t* flags, const unsigned char* row, const icmPixelLayout& ol, unsigned int width,
                 unsigned int upTo, icmClip* clips) {
    const size_t os = sample_size(ol.sample), bpp = icm_pixel_bytes(ol);
    size_t n = 0;
    for (unsigned int x = 0; x < upTo && x < width; x++) {
        if (flags[x] == 0) continue;
        for (unsigned int c = 0; c < ol.channels; c++)
            if (flags[x] & (1u << c)) clips[n++] = {x, c, clip_marker(row + x * bpp + c * os, ol.sample)};
    }
    return n;
}

// Buffers without clips: ranges of rows in any order, on any thread of the
// run; the first failure in row order is kept, and rows after it are not
// converted.
class icmUnorderedRun final : public icmUnorderedWork {
public:
    icmUnorderedRun(icmTransformState* st_, const icmRunIO& io_, unsigned int width_, unsigned int height_,
                    bool useCache_)
        : st(st_), io(io_), width(width_), height(height_), useCache(useCache_), failRow(height_) {}

    void run(size_t first, size_t count, icmScratch& s) override {
        {
            std::lock_guard<std::mutex> lock(m);
            if (first > failRow) return;
        }
        icmChunk c;
        c.firstRow = static_cast<unsigned int>(first);
        c.rows = static_cast<unsigned int>(count);
        c.in = io.in + size_t(c.firstRow) * io.inStride;
        c.inStride = io.inStride;
        c.out = io.out + size_t(c.firstRow) * io.outStride;
        c.outStride = io.outStride;
        c.width = width;
        c.useCache = useCache;
        st->convert_chunk(c, s);
        if (c.failRow < c.rows) {
            std::lock_guard<std::mutex> lock(m);
            if (c.firstRow + c.failRow < failRow) {
                failRow = c.firstRow + c.failRow;
                failPixel = c.failPixel;
            }
        }
    }

    icmTransformState* st;
    const icmRunIO& io;
    unsigned int width, height;
    bool useCache;
    std::mutex m;
    unsigned int failRow;  // height: none failed
    unsigned int failPixel = 0;
};

// Streams and clip sinks: chunks in the ring's slots, read and handed back
// in row order on the calling thread. Each slot holds its chunk record,
// then (streams) the chunk's input and output rows, then (clips) its flags.
class icmOrderedRun final : public icmOrderedWork {
public:
    static constexpr size_t kRecordBytes = (sizeof(icmChunk) + 15) & ~size_t(15);

    icmOrderedRun(icmTransformState* st_, const icmRunIO& io_, icmRing& ring_, unsigned int width_,
                  unsigned int height_, unsigned int rows_, icmClip* clips_)
        : st(st_), t(st_->t), io(io_), ring(ring_), width(width_), height(height_), rows(rows_), clips(clips_) {}

    icmChunk& chunk(size_t k) { return *reinterpret_cast<icmChunk*>(ring.slot(k)); }

    // The slots' records and their parts of the ring, before the run.
    void carve(size_t inRow, size_t outRow, bool stream, bool wantClips, bool useCache) {
        this->inRow = inRow;
        for (size_t k = 0; k < ring.size(); k++) {
            unsigned char* p = ring.slot(k);
            icmChunk& c = *::new (p) icmChunk();
            p += kRecordBytes;
            c.width = width;
            c.useCache = useCache;
            if (stream) {
                c.in = p;
                c.inStride = inRow;
                p += rows * inRow;
                c.out = p;
                c.outStride = outRow;
                p += rows * outRow;
            } else {
                c.inStride = io.inStride;
                c.outStride = io.outStride;
            }
            if (wantClips) {
                p = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 1) & ~uintptr_t(1));
                c.clipFlags = reinterpret_cast<uint16_t*>(p);
            }
        }
    }

    bool fill(size_t k, size_t) override {
        if (inputEnded || nextRow >= height) return false;
        icmChunk& c = chunk(k);
        c.firstRow = nextRow;
        const unsigned int want = height - nextRow < rows ? height - nextRow : rows;
        if (io.stream != nullptr) {
            unsigned int got = io.stream->read_rows(nextRow, want, const_cast<unsigned char*>(c.in), inRow);
            if (got > want) got = want;
            if (got < want) inputEnded = true;
            c.rows = got;
        } else {
            c.rows = want;
            c.in = io.in + size_t(nextRow) * io.inStride;
            c.out = io.out + size_t(nextRow) * io.outStride;
        }
        nextRow += c.rows;
        return c.rows > 0;
    }

    void run(size_t k, icmScratch& s) override { st->convert_chunk(chunk(k), s); }

    // The chunk's rows in order: clips, the row itself (streams), and at a
    // failure the rows' end.
    bool emit(size_t k) override {
        const icmChunk& c = chunk(k);
        const icmPixelLayout& ol = t->outLayout;
        for (unsigned int j = 0; j < c.rows; j++) {
            const unsigned int row = c.firstRow + j;
            const unsigned char* outRowPtr = c.out + j * c.outStride;
            const bool failedHere = j == c.failRow;
            size_t n = 0;
            if (clips != nullptr)
                n = row_clips(c.clipFlags + size_t(j) * width, outRowPtr, ol, width, failedHere ? c.failPixel : width,
                              clips);
            if (failedHere) {
                if (io.stream != nullptr) io.stream->row_failed(row, c.failPixel, clips, n);
                else if (n > 0) io.sink->clipped(row, clips, n);
                status = st->record_failure(row, c.failPixel);
                return false;
            }
            if (io.stream != nullptr) {
                if (!io.stream->write_row(row, outRowPtr, clips, n)) {
                    status = 1;
                    return false;
                }
            } else if (n > 0) {
                io.sink->clipped(row, clips, n);
            }
        }
        return true;
    }

    icmTransformState* st;
    icmTransform* t;
    const icmRunIO& io;
    icmRing& ring;
    unsigned int width, height, rows;
    icmClip* clips;  // one row's clip records (nullptr: none wanted)
    size_t inRow = 0;
    unsigned int nextRow = 0;
    bool inputEnded = false;
    int status = 0;
};

}  // namespace

// The conversion itself, shared by convert() and convert_stream(): plans
// the chunks and runs them unordered on the pool, ordered on the pool, or
// on the calling thread.
struct icmRunner {
    icmTransform* t;
    icmTransformState* st;
    icmRunIO io;
    unsigned int width, height;

    int run();
};

int icmRunner::run() {
    const icmPixelLayout& il = t->inLayout;
    const icmPixelLayout& ol = t->outLayout;
    const size_t inRow = icm_pixel_bytes(il) * width, outRow = icm_pixel_bytes(ol) * width;
    const bool stream = io.stream != nullptr;
    const bool wantClips = stream || io.sink != nullptr;
    const size_t pixels = size_t(width) * height;
    icmAlloc* al = t->al;

    // Rows per chunk: about 64 KiB of input, at least one row.
    size_t rows = t->options.chunkRows != 0 ? t->options.chunkRows : kChunkInputBytes / (inRow == 0 ? 1 : inRow);
    if (rows < 1) rows = 1;
    if (rows > height) rows = height;

    // The transform's memory serves one conversion at a time; the pool
    // (the one handed in, else the process's) one run at a time. A
    // conversion that finds either busy, a small one, or one thread,
    // converts on the calling thread.
    std::unique_lock<std::mutex> owner(st->ownerMutex, std::try_to_lock);
    const bool ownsState = owner.owns_lock();
    unsigned int threads = t->thread_count();
    if (threads > pixels / kPixelsPerThread)
        threads = static_cast<unsigned int>(std::max<size_t>(1, pixels / kPixelsPerThread));
    if (st->gray.ready()) {
        const size_t most = std::min<size_t>(kGrayMaxThreads, std::max<size_t>(1, pixels / kGrayPixelsPerThread));
        if (threads > most) threads = static_cast<unsigned int>(most);
    }
    icmWorkerPool* pool = nullptr;
    if (ownsState && threads > 1 && pixels >= kInlinePixels && height >= 2)
        pool = t->options.pool != nullptr ? static_cast<icmWorkerPool*>(t->options.pool) : icmWorkerPool::shared();
    icmWorkerPool::Lease lease(pool);
    unsigned int workers = lease.held() ? lease.reserve(threads) : 0;
    if (workers > 0 && !wantClips && lease.caller_scratch() == nullptr) workers = 0;  // convert on this thread
    const bool threaded = workers > 0;

    // The threads of the run: an unordered run's calling thread converts
    // too, an ordered run's hands back.
    const unsigned int helpers =
        !threaded ? 0 : wantClips ? (threads < workers ? threads : workers) : (threads - 1 < workers ? threads - 1 : workers);
    const unsigned int tables = helpers + 1 < kIcmCacheTables ? helpers + 1 : kIcmCacheTables;
    if (ownsState) {
        st->cachePolicy.reset();
        if (t->options.pixelCache && pixels >= 4096) st->prepare_cache(pixels, tables);  // none without memory
    }
    // Each thread of a run has a cache of its own (thread slot k uses table
    // k) and they share the policy, whose timed chunks show when converting
    // is faster than looking up.
    const bool cacheUsable = ownsState && st->cache_fits() && st->caches_ready(tables);

    // At least three chunks per worker where the rows allow, so that the
    // threads share the work evenly and, in order, reading, converting and
    // handing back overlap; the ring holds that many, one on the calling
    // thread alone.
    const size_t K = threaded ? size_t(workers) * 3 : 1;
    if (threaded && rows * K > height && height >= K) rows = (height + K - 1) / K;

    if (threaded && !wantClips) {
        // No order to keep: this thread and threads - 1 workers take ranges
        // of rows themselves, chunk-sized ones first and down to a quarter
        // of a chunk (at least one row) at the end.
        icmUnorderedRun job(st, io, width, height, cacheUsable);
        lease.run_unordered(job, height, (rows + 3) / 4, rows, helpers);
        return job.failRow < height ? st->record_failure(job.failRow, job.failPixel) : 0;
    }

    const size_t rowBytes = (stream ? inRow + outRow : 0) + (wantClips ? size_t(width) * sizeof(uint16_t) : 0);
    if (rowBytes > (0xffffffffu - icmOrderedRun::kRecordBytes - 2) / rows)
        return t->fail(2, "icmTransform_convert: rows of %u pixels are too large to convert", width);
    icmRing guestRing(al);
    icmRing& ring = ownsState ? st->ring : guestRing;
    if (!ring.reserve(K, icmOrderedRun::kRecordBytes + rows * rowBytes + 2))
        return t->fail(2, "icmTransform_convert: malloc() failed");
    icmOwnedScratch guestScratch(al);
    icmOwnedScratch& own = ownsState ? st->scratch : guestScratch;
    if (!threaded && !own.prepare()) return t->fail(2, "icmTransform_convert: malloc() failed");

    icmBuffer clipBuffer(al);  // one row's clip records, for the hand-back
    icmClip* clips = nullptr;
    if (wantClips) {
        uint64_t bytes = uint64_t(width) * ol.channels * sizeof(icmClip);
        if (bytes > 0xffffffffu || !clipBuffer.allocate(static_cast<unsigned int>(bytes == 0 ? 1 : bytes)))
            return t->fail(2, "icmTransform_convert: malloc() failed");
        clips = reinterpret_cast<icmClip*>(clipBuffer.get());
    }

    icmOrderedRun job(st, io, ring, width, height, static_cast<unsigned int>(rows), clips);
    job.carve(inRow, outRow, stream, wantClips, cacheUsable);
    if (threaded)
        lease.run_ordered(job, ring, helpers);
    else
        icmWorkerPool::run_inline(job, own.get());
    int status = job.status;
    if (status == 0 && stream && job.nextRow < height) status = 1;  // the input ended early
    return status;
}

// ---- The object ----

icmTransform* new_icmTransform(icmAlloc* al) {
    bool own = false;
    if (al == nullptr) {
        al = new_icmAllocStd();
        if (al == nullptr) return nullptr;
        own = true;
    }
    icmTransform* t = icm_new<icmTransform>(al, al);
    if (t == nullptr) {
        if (own) al->del();
        return nullptr;
    }
    t->ownsAlloc = own ? 1 : 0;
    return t;
}

icmTransform::~icmTransform() {
    if (state != nullptr) icm_destroy(al, state);
    if (ownsLookups) {
        if (fwd != nullptr) fwd->del();
        if (bwd != nullptr) bwd->del();
    }
}

void icmTransform::del() {
    icmAlloc* a = al;
    const bool own = ownsAlloc != 0;
    icm_destroy(a, this);
    if (own) a->del();
}

int icmTransform::fail(int status, const char* format, ...) {
    std::unique_lock<std::mutex> lock;
    if (state != nullptr) lock = std::unique_lock<std::mutex>(state->failMutex);
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof(errorText), format, args);
    va_end(args);
    errorCode = status;
    return status;
}

void icmTransform::set_options(const icmTransformOptions& o) { options = o; }

int icmTransform::set_pcs_step(const icmPcsStep& step) {
    if (state != nullptr) return fail(1, "icmTransform_set_pcs_step: the transform is already set up");
    pcsStep = step;
    return 0;
}

unsigned int icmTransform::thread_count() const {
    return options.threads != 0 ? options.threads : icm_default_threads();
}

namespace {

bool layout_ok(const icmPixelLayout& l) {
    return (l.sample == icmSampleU8 || l.sample == icmSampleU16 || l.sample == icmSampleF32 ||
            l.sample == icmSampleDouble) &&
           l.channels >= 1 && l.channels <= kIcmMaxChannels && l.extra <= 64 && l.encoding >= icmChannelsDevice &&
           l.encoding <= icmChannelsXYZ;
}

const char* encoding_name(int encoding) {
    return encoding == icmChannelsXYZ ? "XYZ" : encoding == icmChannelsLabV2 ? "version 2 Lab" : "Lab";
}

// Whether a space's values are device values of 0..1 (or a space without
// a known range), which integer device samples can hold.
bool unit_space(unsigned int space) {
    double mn[kIcmMaxChannels], mx[kIcmMaxChannels];
    if (get_space_ranges(nullptr, space, icmNormNoLut, mn, mx) != 0) return true;
    const unsigned int n = colorspace_channels(space);
    for (unsigned int c = 0; c < n && c < kIcmMaxChannels; c++)
        if (mn[c] < 0.0 || mx[c] > 1.0) return false;
    return true;
}

// The layout of one side against the space of its lookup: a PCS encoding
// needs its space and a sample type that has it; integer device samples
// need a space of device values.
int check_side(icmTransform* t, const icmPixelLayout& l, unsigned int space, const char* side) {
    const bool integer = l.sample == icmSampleU8 || l.sample == icmSampleU16;
    if (l.encoding == icmChannelsDevice) {
        if (integer && !unit_space(space))
            return t->fail(1, "icmTransform_init: the %s space is %s: %d-bit device samples cannot hold it (the layout "
                              "needs a Lab or XYZ encoding)",
                           side, colorspace_name(space), l.sample == icmSampleU8 ? 8 : 16);
        return 0;
    }
    if (l.encoding == icmChannelsXYZ && l.sample == icmSampleU8)
        return t->fail(1, "icmTransform_init: the %s layout: XYZ has no 8-bit encoding", side);
    if (l.encoding == icmChannelsLabV2 && l.sample != icmSampleU16)
        return t->fail(1, "icmTransform_init: the %s layout: the version 2 Lab encoding is 16-bit", side);
    const unsigned int want = l.encoding == icmChannelsXYZ ? icSigXYZData : icSigLabData;
    if (space != want)
        return t->fail(1, "icmTransform_init: the %s layout holds %s, the %s space is %s", side,
                       encoding_name(l.encoding), side, colorspace_name(space));
    return 0;
}

}  // namespace

int icmTransform::init(icmLookup* fwd_, icmLookup* bwd_, const icmPixelLayout& in, const icmPixelLayout& out) {
    if (state != nullptr) return fail(1, "icmTransform_init: the transform is already set up");
    if (fwd_ == nullptr || bwd_ == nullptr) return fail(1, "icmTransform_init: a lookup is missing");
    unsigned int pcsOut = 0, pcsIn = 0;
    int fwdIn = 0, fwdOut = 0, bwdIn = 0, bwdOut = 0;
    fwd_->get_spaces(nullptr, &fwdIn, &pcsOut, &fwdOut, nullptr, nullptr, nullptr, nullptr, nullptr);
    bwd_->get_spaces(&pcsIn, &bwdIn, nullptr, &bwdOut, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (pcsOut != pcsIn || fwdOut != bwdIn)
        return fail(1, "icmTransform_init: the lookups' connection spaces differ (%s and %s)", sig_to_text(pcsOut),
                    sig_to_text(pcsIn));
    if (pcsStep.enabled && pcsOut != icSigXYZData && pcsOut != icSigLabData)
        return fail(1, "icmTransform_init: a PCS step needs an XYZ or Lab connection");
    return setup(fwd_, bwd_, fwdIn, bwdOut, in, out);
}

int icmTransform::init_link(icmLookup* link, const icmPixelLayout& in, const icmPixelLayout& out) {
    if (state != nullptr) return fail(1, "icmTransform_init: the transform is already set up");
    if (link == nullptr) return fail(1, "icmTransform_init: a lookup is missing");
    if (pcsStep.enabled) return fail(1, "icmTransform_init: a device link has no PCS for a PCS step");
    int inn = 0, outn = 0;
    link->get_spaces(nullptr, &inn, nullptr, &outn, nullptr, nullptr, nullptr, nullptr, nullptr);
    return setup(link, nullptr, inn, outn, in, out);
}

namespace {

// The profile's lookup, with the perceptual table standing in for an
// absent table of the intent (as every profile class then converts).
icmLookup* lookup_or_perceptual(icc* p, int func, int intent, unsigned int pcs) {
    const bool was = p->intentFallback;
    p->intentFallback = true;
    icmLookup* lu = p->get_luobj(func, intent, pcs, icmLuOrdNorm);
    p->intentFallback = was;
    return lu;
}

}  // namespace

int icmTransform::init_profiles(icc* src, int srcIntent, icc* dst, int dstIntent, const icmPixelLayout& in,
                                const icmPixelLayout& out) {
    if (state != nullptr) return fail(1, "icmTransform_init: the transform is already set up");
    if (src == nullptr || dst == nullptr) return fail(1, "icmTransform_init: a profile is missing");
    icmLookup* f = lookup_or_perceptual(src, icmFwd, srcIntent, icSigXYZData);
    if (f == nullptr) return fail(src->errorCode > 0 ? src->errorCode : 1, "icmTransform_init: no source lookup: %s", src->errorText);
    icmLookup* b = lookup_or_perceptual(dst, icmBwd, dstIntent, icSigXYZData);
    if (b == nullptr) {
        f->del();
        return fail(dst->errorCode > 0 ? dst->errorCode : 1, "icmTransform_init: no destination lookup: %s",
                    dst->errorText);
    }
    const icmPcsStep given = pcsStep;
    if (!pcsStep.enabled && autoBlackPoint)
        icmBlackPoint_for_mode(icmBpcAuto, src, srcIntent, f, dst, dstIntent, b, &pcsStep);
    int rv = init(f, b, in, out);
    if (rv != 0) {
        f->del();
        b->del();
        fwd = bwd = nullptr;
        pcsStep = given;
        return rv;
    }
    ownsLookups = 1;
    return 0;
}

int icmTransform::init_pcs_to_profile(const icmPixelLayout& in, icc* dst, int dstIntent, const icmPixelLayout& out) {
    return init_pcs_side(dst, dstIntent, icmBwd, in, out);
}

int icmTransform::init_profile_to_pcs(icc* src, int srcIntent, const icmPixelLayout& in, const icmPixelLayout& out) {
    return init_pcs_side(src, srcIntent, icmFwd, in, out);
}

// One lookup of p between a PCS buffer and p's device: its backward lookup
// when the input is the PCS side, its forward lookup when the output is.
int icmTransform::init_pcs_side(icc* p, int intent, int func, const icmPixelLayout& in, const icmPixelLayout& out) {
    const bool fromPcs = func == icmBwd;
    const icmPixelLayout& side = fromPcs ? in : out;
    if (state != nullptr) return fail(1, "icmTransform_init: the transform is already set up");
    if (p == nullptr) return fail(1, "icmTransform_init: a profile is missing");
    if (side.encoding != icmChannelsLab && side.encoding != icmChannelsLabV2 && side.encoding != icmChannelsXYZ)
        return fail(1, "icmTransform_init: the %s layout holds no PCS (a Lab or XYZ encoding)",
                    fromPcs ? "input" : "output");
    if (pcsStep.enabled) return fail(1, "icmTransform_init: a PCS buffer has no second lookup for a PCS step");
    const unsigned int pcs = side.encoding == icmChannelsXYZ ? icSigXYZData : icSigLabData;
    icmLookup* lu = lookup_or_perceptual(p, func, intent, pcs);
    if (lu == nullptr)
        return fail(p->errorCode > 0 ? p->errorCode : 1, "icmTransform_init: no %s lookup: %s",
                    fromPcs ? "destination" : "source", p->errorText);
    return init_owned(lu, in, out);
}

// Set up from one lookup that the transform then owns (deleted on failure).
int icmTransform::init_owned(icmLookup* lu, const icmPixelLayout& in, const icmPixelLayout& out) {
    int inn = 0, outn = 0;
    lu->get_spaces(nullptr, &inn, nullptr, &outn, nullptr, nullptr, nullptr, nullptr, nullptr);
    int rv = setup(lu, nullptr, inn, outn, in, out);
    if (rv != 0) {
        lu->del();
        fwd = bwd = nullptr;
        return rv;
    }
    ownsLookups = 1;
    return 0;
}

int icmTransform::setup(icmLookup* f, icmLookup* b, int inChannels, int outChannels, const icmPixelLayout& in,
                        const icmPixelLayout& out) {
    if (!layout_ok(in) || !layout_ok(out)) return fail(1, "icmTransform_init: unknown pixel layout");
    if (inChannels != static_cast<int>(in.channels) || outChannels != static_cast<int>(out.channels))
        return fail(1, "icmTransform_init: the layouts have %u and %u colour channels, the lookups %d and %d",
                    in.channels, out.channels, inChannels, outChannels);
    unsigned int inSpace = 0, outSpace = 0;
    f->get_spaces(&inSpace, nullptr, b == nullptr ? &outSpace : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
    if (b != nullptr) b->get_spaces(nullptr, nullptr, &outSpace, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (int rv = check_side(this, in, inSpace, "input"); rv != 0) return rv;
    if (int rv = check_side(this, out, outSpace, "output"); rv != 0) return rv;
    if (out.extra > in.extra)
        return fail(1, "icmTransform_init: the output has more extra channels (%u) than the input (%u)", out.extra,
                    in.extra);
    icmTransformState* s = icm_new<icmTransformState>(al, this);
    if (s == nullptr) return fail(2, "icmTransform_init: malloc() failed");
    fwd = f;
    bwd = b;
    inLayout = in;
    outLayout = out;
    // The vector plan takes 8-bit and 16-bit device samples, and 8-bit Lab
    // codes into 8-bit device samples (through byte tables that decode them).
    s->pipe.labCodes = (in.encoding == icmChannelsLab && (in.sample == icmSampleU8 || in.sample == icmSampleU16)) ||
                       (in.encoding == icmChannelsLabV2 && in.sample == icmSampleU16);
    s->pipe.labCodec.setup(in);
    const bool deviceSamples =
        (in.encoding == icmChannelsDevice || s->pipe.labCodes) && out.encoding == icmChannelsDevice;
    s->pipe.setup(f, b, pcsStep, in.channels, out.channels, deviceSamples ? in.sample : 0,
                  deviceSamples ? out.sample : 0, al);
    s->inCodec.setup(in);
    s->outCodec.setup(out);
    s->bytePath = in.sample == icmSampleU8 && out.sample == icmSampleU8 && s->outCodec.device() &&
                  (s->inCodec.device() || (s->pipe.labCodes && s->pipe.byteTables));
    // Build the lookups' lazily built state (reverse indexes, inverse
    // tables) now, on this thread, before any worker may use them.
    static const double probes[][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    for (const auto& pr : probes) {
        double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels];
        for (unsigned int c = 0; c < in.channels && c < 4; c++) dev[c] = pr[c];
        if (s->pipe.run_reference(dev, res) > 1) {
            const char* why = f->profile != nullptr ? f->profile->errorText : "";
            if (b != nullptr && b->profile != nullptr && b->profile->errorText[0] != '\0') why = b->profile->errorText;
            icm_destroy(al, s);
            fwd = bwd = nullptr;
            return fail(2, "icmTransform_init: lookup failed: %s", why);
        }
    }
    // An 8-bit one-channel input gets its table now (none when memory is
    // short); a 16-bit one when its conversions add up (prepare_gray).
    if (icmGrayTable::fits(in, out) && in.sample == icmSampleU8)
        s->gray.prepare(al, s->pipe, s->outCodec, in.sample, 0);
    state = s;
    return 0;
}

void icmTransform::prepare_gray(uint64_t pixels) {
    if (icmGrayTable::fits(inLayout, outLayout))
        state->gray.prepare(al, state->pipe, state->outCodec, inLayout.sample, pixels);
}

namespace {

int check_buffers(icmTransform* t, const void* in, size_t inStride, const void* out, size_t outStride,
                  unsigned int width, unsigned int height) {
    if (width == 0 || height == 0) return t->fail(1, "icmTransform_convert: no pixels to convert (%u x %u)", width, height);
    if (in == nullptr || out == nullptr) return t->fail(1, "icmTransform_convert: a buffer is missing");
    if (inStride < icm_pixel_bytes(t->inLayout) * width || outStride < icm_pixel_bytes(t->outLayout) * width)
        return t->fail(1, "icmTransform_convert: a row stride is smaller than a row");
    return 0;
}

}  // namespace

int icmTransform::convert(const void* in, size_t inStride, void* out, size_t outStride, unsigned int width,
                          unsigned int height, icmClipSink* clips) {
    if (state == nullptr) return fail(1, "icmTransform_convert: the transform is not set up");
    if (int rv = check_buffers(this, in, inStride, out, outStride, width, height); rv != 0) return rv;
    prepare_gray(uint64_t(width) * height);
    icmRunner r{this, state, {}, width, height};
    r.io.in = static_cast<const unsigned char*>(in);
    r.io.inStride = inStride;
    r.io.out = static_cast<unsigned char*>(out);
    r.io.outStride = outStride;
    r.io.sink = clips;
    return r.run();
}

int icmTransform::convert_stream(icmRowStream* stream, unsigned int width, unsigned int height) {
    if (state == nullptr) return fail(1, "icmTransform_convert: the transform is not set up");
    if (stream == nullptr) return fail(1, "icmTransform_convert: the row stream is missing");
    if (width == 0 || height == 0) return fail(1, "icmTransform_convert: no pixels to convert (%u x %u)", width, height);
    prepare_gray(uint64_t(width) * height);
    icmRunner r{this, state, {}, width, height};
    r.io.stream = stream;
    return r.run();
}

int icmTransform::convert_reference(const void* in, size_t inStride, void* out, size_t outStride, unsigned int width,
                                    unsigned int height, icmClipSink* clips) {
    if (state == nullptr) return fail(1, "icmTransform_convert: the transform is not set up");
    if (int rv = check_buffers(this, in, inStride, out, outStride, width, height); rv != 0) return rv;
    const icmPixelLayout& il = inLayout;
    const icmPixelLayout& ol = outLayout;
    const size_t is = sample_size(il.sample), os = sample_size(ol.sample);
    const size_t inBpp = icm_pixel_bytes(il), outBpp = icm_pixel_bytes(ol);
    icmBuffer clipBuffer(al);
    icmClip* rowClips = nullptr;
    if (clips != nullptr) {
        uint64_t bytes = uint64_t(width) * ol.channels * sizeof(icmClip);
        if (bytes > 0xffffffffu || !clipBuffer.allocate(static_cast<unsigned int>(bytes)))
            return fail(2, "icmTransform_convert: malloc() failed");
        rowClips = reinterpret_cast<icmClip*>(clipBuffer.get());
    }
    double dev[kIcmMaxChannels] = {}, res[kIcmMaxChannels] = {};
    for (unsigned int y = 0; y < height; y++) {
        const unsigned char* ir = static_cast<const unsigned char*>(in) + size_t(y) * inStride;
        unsigned char* orow = static_cast<unsigned char*>(out) + size_t(y) * outStride;
        size_t n = 0;
        for (unsigned int x = 0; x < width; x++) {
            const unsigned char* ip = ir + x * inBpp;
            unsigned char* op = orow + x * outBpp;
            state->inCodec.load(ip, dev);
            if (state->pipe.run_reference(dev, res) > 1) {
                if (n > 0) clips->clipped(y, rowClips, n);
                return state->record_failure(y, x);
            }
            const unsigned int flags = state->outCodec.store(res, op);
            if (rowClips != nullptr)
                for (unsigned int c = 0; c < ol.channels; c++)
                    if (flags & (1u << c)) rowClips[n++] = {x, c, clip_marker(op + c * os, ol.sample)};
            copy_extra(ip + il.channels * is, il.sample, is, op + ol.channels * os, ol.sample, os, ol.extra);
        }
        if (n > 0) clips->clipped(y, rowClips, n);
    }
    return 0;
}

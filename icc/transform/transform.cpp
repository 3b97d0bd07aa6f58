// The transform engine: set-up, the conversions, and the worker pool.
//
// A conversion is cut into chunks of rows. Workers take chunks in row order
// from a ring of slots and convert them; the calling thread reads input rows
// into the slots (streams), hands clips and rows back strictly in row order
// and stops everything at the first failure. All memory the workers touch is
// allocated and written once by the calling thread before they start (the
// ring, the per-worker scratch, the pixel cache), and is kept for the
// transform's life, so that N workers neither fault pages in nor unmap
// blocks together.
#include "icc/transform/transform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "icc/core/size.h"
#include "icc/encoding/signatures.h"
#include "icc/transform/internal/pipeline.h"
#include "icc/transform/internal/pixel_cache.h"
#include "icc/transform/store.h"



namespace {

// Bytes of one sample (0 for an unknown type).
size_t sample_size(int sample) {
    return sample == icmSampleU8 ? 1 : sample == icmSampleU16 ? 2 : sample == icmSampleDouble ? 8 : 0;
}

}  // namespace

size_t icm_pixel_bytes(const icmPixelLayout& layout) {
    return sample_size(layout.sample) * (size_t(layout.channels) + layout.extra);
}

unsigned int icm_default_threads() {
    const char* env = std::getenv("ICC_THREADS");
    if (env != nullptr && *env >= '0' && *env <= '9') {
        char* end = nullptr;
        unsigned long n = std::strtoul(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1) return n > 1024 ? 1024u : static_cast<unsigned int>(n);
    }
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

namespace {

constexpr size_t kBlockPixels = 512;         // pixels converted per pipeline call
constexpr size_t kChunkInputBytes = 64 << 10;  // default input bytes per chunk
constexpr size_t kInlinePixels = 1 << 15;    // fewer pixels than this stay on the calling thread

// Reads one sample as a device value, as the reference does.
inline double load_sample(const unsigned char* p, int sample) {
    if (sample == icmSampleU8) return *p / 255.0;
    if (sample == icmSampleU16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 65535.0;
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Stores one device value; returns the clip marker or 0.
inline char store_sample(double x, unsigned char* p, int sample) {
    if (sample == icmSampleU8) return icm_store_u8(x, p);
    if (sample == icmSampleU16) {
        uint16_t v;
        char m = icm_store_u16(x, &v);
        std::memcpy(p, &v, 2);
        return m;
    }
    std::memcpy(p, &x, 8);
    return 0;
}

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
inline char clip_marker(const unsigned char* p, int sample) {
    if (sample == icmSampleU8) return *p == 0 ? '<' : '>';
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v == 0 ? '<' : '>';
}

}  // namespace

// The scratch of one converting thread, allocated and zeroed by the calling
// thread before the worker starts.
struct icmScratch {
    double* in = nullptr;       // kBlockPixels x input channels
    double* out = nullptr;      // kBlockPixels x output channels
    uint8_t* missIn = nullptr;  // cache misses: packed input bytes
    uint8_t* missOut = nullptr; // their packed output bytes
    uint16_t* missClips = nullptr;
    uint32_t* missAt = nullptr; // pixel index of each miss in the block
    uint32_t* missCode = nullptr;
    uint8_t* dup = nullptr;      // pixel equals its left neighbour
};

// One chunk of rows in the ring.
struct icmChunk {
    enum State { Free, Ready, Busy, Done };
    State state = Free;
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
    bool useCache = false;              // the conversion that owns the pool may use the cache
};

class icmTransformState {
public:
    explicit icmTransformState(icmTransform* t_) : t(t_) {}
    ~icmTransformState() {
        stop_pool();
        if (block != nullptr) t->al->free(block);
    }

    icmTransform* t;
    icmPipeline pipe;
    icmPixelCache cache;
    icmCachePolicy cachePolicy;
    std::mutex failMutex;

    // The pool: one conversion at a time uses it; others run inline.
    std::mutex poolMutex;
    std::thread* workers = nullptr;
    unsigned int workerCount = 0;
    icmScratch* scratch = nullptr;  // workerCount + 1 (the last: the calling thread)
    unsigned int scratchCount = 0;
    std::mutex m;
    std::condition_variable workReady, chunkDone;
    bool stop = false;

    // The ring of the conversion that owns the pool, and its memory (kept
    // between conversions, grown when a conversion needs more).
    icmChunk* ring = nullptr;
    size_t ringSize = 0;
    size_t published = 0, taken = 0;
    // A conversion of buffers without clips: the threads take its chunks
    // themselves, in any order (the calling thread too), and the first
    // failure in row order is kept.
    struct Job {
        const unsigned char* in;
        size_t inStride;
        unsigned char* out;
        size_t outStride;
        unsigned int width, height, rows;
        bool useCache;
        size_t chunks, next, done;
        unsigned int slots, joined;  // workers that may take part, and those that do
        size_t failSeq;  // chunks: none failed
        unsigned int failRow, failPixel;
    };
    Job* job = nullptr;
    unsigned char* block = nullptr;
    size_t blockBytes = 0;

    bool alloc_scratch(icmScratch& s);
    void free_scratch(icmScratch& s);
    bool start_pool(unsigned int n);
    void stop_pool();
    void worker_main(unsigned int index);
    bool job_step(icmScratch& s, std::unique_lock<std::mutex>& lock);
    void convert_chunk(icmChunk& c, icmScratch& s);
    void convert_row(const icmChunk& c, bool useCache, const unsigned char* in, unsigned char* out,
                     uint16_t* clips, unsigned int* failPixel, icmScratch& s);
    void convert_row_u8(const icmChunk& c, bool useCache, const unsigned char* in, unsigned char* out,
                        uint16_t* clips, unsigned int* failPixel, icmScratch& s);
    bool cache_fits() const;
    bool prepare_cache(size_t pixels);
    int record_failure(unsigned int row, unsigned int x);
};

// ---- Scratch and pool ----

bool icmTransformState::alloc_scratch(icmScratch& s) {
    icmAlloc* al = t->al;
    auto take = [al](unsigned int bytes) {
        void* p = al->malloc(bytes);
        if (p != nullptr) std::memset(p, 0, bytes);
        return p;
    };
    const unsigned int n = static_cast<unsigned int>(kBlockPixels);
    s.in = static_cast<double*>(take(n * kIcmMaxChannels * 8));
    s.out = static_cast<double*>(take(n * kIcmMaxChannels * 8));
    s.missIn = static_cast<uint8_t*>(take(n * kIcmMaxChannels));
    s.missOut = static_cast<uint8_t*>(take(n * kIcmMaxChannels));
    s.missClips = static_cast<uint16_t*>(take(n * 2));
    s.missAt = static_cast<uint32_t*>(take(n * 4));
    s.missCode = static_cast<uint32_t*>(take(n * 4));
    s.dup = static_cast<uint8_t*>(take(n));
    return s.in && s.out && s.missIn && s.missOut && s.missClips && s.missAt && s.missCode && s.dup;
}

void icmTransformState::free_scratch(icmScratch& s) {
    icmAlloc* al = t->al;
    void* blocks[] = {s.in, s.out, s.missIn, s.missOut, s.missClips, s.missAt, s.missCode, s.dup};
    for (void* b : blocks)
        if (b != nullptr) al->free(b);
    s = icmScratch();
}

bool icmTransformState::start_pool(unsigned int n) {
    if (scratch != nullptr && workerCount == n) return true;
    stop_pool();
    icmAlloc* al = t->al;
    unsigned int bytes = size_mul(n + 1, static_cast<unsigned int>(sizeof(icmScratch)));
    unsigned int threadBytes = size_mul(n, static_cast<unsigned int>(sizeof(std::thread)));
    if (bytes == ICM_SIZE_OVERFLOW || threadBytes == ICM_SIZE_OVERFLOW) return false;
    scratch = static_cast<icmScratch*>(al->calloc(1, bytes));
    if (n > 0) workers = static_cast<std::thread*>(al->calloc(1, threadBytes));
    if (scratch == nullptr || (n > 0 && workers == nullptr)) {
        if (scratch != nullptr) al->free(scratch);
        if (workers != nullptr) al->free(workers);
        scratch = nullptr;
        workers = nullptr;
        return false;
    }
    for (unsigned int i = 0; i <= n; i++) ::new (&scratch[i]) icmScratch();
    scratchCount = n + 1;
    for (unsigned int i = 0; i <= n; i++)
        if (!alloc_scratch(scratch[i])) {
            stop_pool();
            return false;
        }
    stop = false;
    unsigned int started = 0;
    for (; started < n; started++) {
        try {
            ::new (&workers[started]) std::thread(&icmTransformState::worker_main, this, started);
        } catch (...) {
            break;
        }
    }
    workerCount = started;  // stop_pool joins those that did start
    if (started < n) {
        stop_pool();
        return false;
    }
    return true;
}

void icmTransformState::stop_pool() {
    if (workers != nullptr || workerCount > 0) {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        workReady.notify_all();
        for (unsigned int i = 0; i < workerCount; i++) {
            if (workers[i].joinable()) workers[i].join();
            workers[i].~thread();
        }
        if (workers != nullptr) t->al->free(workers);
        workers = nullptr;
    }
    if (scratch != nullptr) {
        for (unsigned int i = 0; i < scratchCount; i++) free_scratch(scratch[i]);
        t->al->free(scratch);
        scratch = nullptr;
    }
    scratchCount = 0;
    workerCount = 0;
}

void icmTransformState::worker_main(unsigned int index) {
    icmScratch& s = scratch[index];
    for (;;) {
        icmChunk* c;
        {
            std::unique_lock<std::mutex> lock(m);
            auto jobOpen = [this] { return job != nullptr && job->next < job->chunks && job->joined < job->slots; };
            workReady.wait(lock, [this, &jobOpen] { return stop || taken < published || jobOpen(); });
            if (stop) return;
            if (jobOpen()) {
                job->joined++;
                while (job_step(s, lock)) {
                }
                continue;
            }
            c = &ring[taken % ringSize];
            taken++;
            c->state = icmChunk::Busy;
        }
        convert_chunk(*c, s);
        {
            std::lock_guard<std::mutex> lock(m);
            c->state = icmChunk::Done;
        }
        chunkDone.notify_all();
    }
}

// Takes the job's next chunk and converts it, with the lock released
// meanwhile. False when no chunk was left.
bool icmTransformState::job_step(icmScratch& s, std::unique_lock<std::mutex>& lock) {
    Job& j = *job;
    if (j.next >= j.chunks) return false;
    const size_t seq = j.next++;
    const bool skip = seq > j.failSeq && j.failSeq != j.chunks;  // after a failure: not needed
    lock.unlock();
    icmChunk c;
    c.firstRow = static_cast<unsigned int>(seq * j.rows);
    c.rows = j.height - c.firstRow < j.rows ? j.height - c.firstRow : j.rows;
    c.in = j.in + size_t(c.firstRow) * j.inStride;
    c.inStride = j.inStride;
    c.out = j.out + size_t(c.firstRow) * j.outStride;
    c.outStride = j.outStride;
    c.width = j.width;
    c.useCache = j.useCache;
    if (!skip) convert_chunk(c, s);
    else c.failRow = c.rows;
    lock.lock();
    if (!skip && c.failRow < c.rows && seq < j.failSeq) {
        j.failSeq = seq;
        j.failRow = c.firstRow + c.failRow;
        j.failPixel = c.failPixel;
    }
    if (++j.done == j.chunks) chunkDone.notify_all();
    return true;
}

// ---- The pixel cache ----

bool icmTransformState::cache_fits() const {
    const icmPixelLayout& in = t->inLayout;
    const icmPixelLayout& out = t->outLayout;
    // A chain that converts a pixel about as fast as the cache finds one
    // gains nothing from it.
    return t->options.pixelCache && in.sample == icmSampleU8 && out.sample == icmSampleU8 &&
           (in.channels == 3 || in.channels == 4) && out.channels <= 4 && !pipe.cheap_u8();
}

// A cache of about one slot per pixel up to its largest size; false (no
// cache) when memory is short. Grows only, and its entries stay valid.
bool icmTransformState::prepare_cache(size_t pixels) {
    if (!cache_fits()) return false;
    return cache.prepare(t->al, pixels);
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
    for (size_t x0 = 0; x0 < width; x0 += kBlockPixels) {
        const size_t n = width - x0 < kBlockPixels ? width - x0 : kBlockPixels;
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
    if (il.sample == icmSampleU8 && ol.sample == icmSampleU8) {
        convert_row_u8(ch, useCache, in, out, clips, failPixel, s);
        return;
    }
    const unsigned int width = ch.width;
    const size_t is = sample_size(il.sample), os = sample_size(ol.sample);
    const size_t inBpp = icm_pixel_bytes(il), outBpp = icm_pixel_bytes(ol);
    const unsigned int inCh = il.channels, outCh = ol.channels;
    for (size_t x0 = 0; x0 < width; x0 += kBlockPixels) {
        const size_t n = width - x0 < kBlockPixels ? width - x0 : kBlockPixels;
        const unsigned char* bin = in + x0 * inBpp;
        unsigned char* bout = out + x0 * outBpp;
        for (size_t i = 0; i < n; i++)
            for (unsigned int c = 0; c < inCh; c++) s.in[i * inCh + c] = load_sample(bin + i * inBpp + c * is, il.sample);
        size_t done = pipe.run(s.in, s.out, n);
        for (size_t i = 0; i < done; i++) {
            unsigned int flags = 0;
            for (unsigned int c = 0; c < outCh; c++)
                if (store_sample(s.out[i * outCh + c], bout + i * outBpp + c * os, ol.sample) != 0) flags |= 1u << c;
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

}  // namespace

// The conversion itself, shared by convert() and convert_stream().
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

    // The pool is used by one conversion at a time; a conversion that finds
    // it busy, a small one, or one thread, converts on the calling thread.
    std::unique_lock<std::mutex> owner(st->poolMutex, std::try_to_lock);
    unsigned int threads = t->thread_count();
    const bool ownsPool = owner.owns_lock();
    bool threaded = ownsPool && threads > 1 && pixels >= kInlinePixels && height >= 2;
    if (threaded && !st->start_pool(threads)) threaded = false;  // convert on this thread without memory for more

    // The ring: three chunks per worker so that reading, converting and
    // handing back overlap; one chunk on the calling thread.
    const size_t K = threaded ? size_t(st->workerCount) * 3 : 1;
    if (threaded && rows * K > height && height >= K) rows = (height + K - 1) / K;
    const size_t flagBytes = wantClips ? rows * width * sizeof(uint16_t) : 0;
    const size_t perChunk = (stream ? rows * (inRow + outRow) : 0) + flagBytes;
    const size_t need = K * (sizeof(icmChunk) + perChunk + 16) + 64;
    if (need > 0xffffffffu || perChunk / (rows == 0 ? 1 : rows) < (stream ? inRow : 0))
        return t->fail(2, "icmTransform_convert: rows of %u pixels are too large to convert", width);

    unsigned char* block = nullptr;
    icmScratch ownScratch;
    icmScratch* scratch = nullptr;
    bool guestBlock = false;
    if (ownsPool) {
        if (st->blockBytes < need) {
            if (st->block != nullptr) al->free(st->block);
            st->blockBytes = 0;
            st->block = static_cast<unsigned char*>(al->malloc(static_cast<unsigned int>(need)));
            if (st->block == nullptr) return t->fail(2, "icmTransform_convert: malloc() failed");
            std::memset(st->block, 0, need);  // touched here, not by the workers
            st->blockBytes = need;
        }
        block = st->block;
        if (!threaded) {
            // The calling thread's scratch is the pool's last one.
            if (st->scratch == nullptr && !st->start_pool(0))
                return t->fail(2, "icmTransform_convert: malloc() failed");
            scratch = &st->scratch[st->workerCount];
        }
        st->cachePolicy.reset();
        if (!threaded && t->options.pixelCache && pixels >= 4096) st->prepare_cache(pixels);  // none without memory
    } else {
        block = static_cast<unsigned char*>(al->malloc(static_cast<unsigned int>(need)));
        if (block == nullptr) return t->fail(2, "icmTransform_convert: malloc() failed");
        guestBlock = true;
        if (!st->alloc_scratch(ownScratch)) {
            st->free_scratch(ownScratch);
            al->free(block);
            return t->fail(2, "icmTransform_convert: malloc() failed");
        }
        scratch = &ownScratch;
    }
    // Workers sharing the cache contend for its lines; a conversion on
    // several threads is faster without it.
    const bool cacheUsable = ownsPool && !threaded && st->cache.valid() && st->cache_fits();

    // Carve the block: chunk records, then each chunk's rows and flags.
    icmChunk* ring = reinterpret_cast<icmChunk*>(block);
    unsigned char* p = block + ((K * sizeof(icmChunk) + 15) & ~size_t(15));
    for (size_t k = 0; k < K; k++) {
        icmChunk& c = ring[k];
        c = icmChunk();
        c.width = width;
        c.useCache = cacheUsable;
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
            p += flagBytes;
        }
    }
    if (threaded) {
        std::lock_guard<std::mutex> lock(st->m);
        st->ring = ring;
        st->ringSize = K;
        st->published = st->taken = 0;
    }

    if (threaded && !stream && !wantClips) {
        // No order to keep: this thread and threads - 1 workers take the
        // chunks themselves.
        icmTransformState::Job j{io.in, io.inStride, io.out, io.outStride, width, height,
                                  static_cast<unsigned int>(rows), cacheUsable, 0, 0, 0, 0, 0, 0, 0, 0};
        j.chunks = (height + rows - 1) / rows;
        j.failSeq = j.chunks;
        j.slots = (threads < st->workerCount ? threads : st->workerCount) - 1;
        std::unique_lock<std::mutex> lock(st->m);
        st->ring = nullptr;
        st->ringSize = 0;
        st->job = &j;
        for (unsigned int k = 0; k < j.slots; k++) st->workReady.notify_one();
        while (st->job_step(st->scratch[st->workerCount], lock)) {
        }
        st->chunkDone.wait(lock, [&j] { return j.done == j.chunks; });
        st->job = nullptr;
        lock.unlock();
        return j.failSeq < j.chunks ? st->record_failure(j.failRow, j.failPixel) : 0;
    }

    icmClip* clips = nullptr;  // one row's clip records, for the hand-back
    icmBuffer clipBuffer(al);
    if (wantClips) {
        uint64_t bytes = uint64_t(width) * ol.channels * sizeof(icmClip);
        if (bytes > 0xffffffffu || !clipBuffer.allocate(static_cast<unsigned int>(bytes == 0 ? 1 : bytes))) {
            if (guestBlock) {
                st->free_scratch(ownScratch);
                al->free(block);
            }
            return t->fail(2, "icmTransform_convert: malloc() failed");
        }
        clips = reinterpret_cast<icmClip*>(clipBuffer.get());
    }

    int status = 0;
    size_t readSeq = 0, emitSeq = 0;
    unsigned int nextRow = 0;
    bool inputEnded = false, stopped = false;
    for (;;) {
        // Fill free chunks with the next rows and hand them to the workers.
        while (!stopped && !inputEnded && nextRow < height && readSeq - emitSeq < K) {
            icmChunk& c = ring[readSeq % K];
            c.firstRow = nextRow;
            unsigned int want = static_cast<unsigned int>(height - nextRow < rows ? height - nextRow : rows);
            if (stream) {
                unsigned int got = io.stream->read_rows(nextRow, want, const_cast<unsigned char*>(c.in), inRow);
                if (got > want) got = want;
                if (got < want) inputEnded = true;
                c.rows = got;
            } else {
                c.rows = want;
                c.in = io.in + size_t(nextRow) * io.inStride;
                c.out = io.out + size_t(nextRow) * io.outStride;
            }
            if (c.rows == 0) break;
            nextRow += c.rows;
            readSeq++;
            if (threaded) {
                {
                    std::lock_guard<std::mutex> lock(st->m);
                    c.state = icmChunk::Ready;
                    st->published = readSeq;
                }
                st->workReady.notify_one();
            } else {
                st->convert_chunk(c, *scratch);
                c.state = icmChunk::Done;
            }
            if (!threaded) break;  // hand back before reading further
        }
        if (emitSeq == readSeq) break;
        icmChunk& c = ring[emitSeq % K];
        if (threaded) {
            std::unique_lock<std::mutex> lock(st->m);
            st->chunkDone.wait(lock, [&c] { return c.state == icmChunk::Done; });
        }
        // Hand back the chunk's rows in order.
        for (unsigned int j = 0; j < c.rows && !stopped; j++) {
            const unsigned int row = c.firstRow + j;
            const unsigned char* outRowPtr = c.out + j * c.outStride;
            const bool failedHere = j == c.failRow;
            size_t n = 0;
            if (wantClips)
                n = row_clips(c.clipFlags + size_t(j) * width, outRowPtr, ol, width, failedHere ? c.failPixel : width,
                              clips);
            if (failedHere) {
                if (stream) io.stream->row_failed(row, c.failPixel, clips, n);
                else if (n > 0) io.sink->clipped(row, clips, n);
                status = st->record_failure(row, c.failPixel);
                stopped = true;
                break;
            }
            if (stream) {
                if (!io.stream->write_row(row, outRowPtr, clips, n)) {
                    status = 1;
                    stopped = true;
                }
            } else if (n > 0) {
                io.sink->clipped(row, clips, n);
            }
        }
        c.state = icmChunk::Free;
        emitSeq++;
        if (stopped) break;
    }
    if (threaded) {
        // Take back what the workers have not started and wait for the rest.
        std::unique_lock<std::mutex> lock(st->m);
        st->published = st->taken;
        for (size_t k = 0; k < K; k++) {
            icmChunk& c = ring[k];
            st->chunkDone.wait(lock, [&c] { return c.state != icmChunk::Busy; });
        }
        st->ring = nullptr;
        st->ringSize = 0;
    }
    if (guestBlock) {
        st->free_scratch(ownScratch);
        al->free(block);
    }
    if (status == 0 && stream && nextRow < height) status = 1;  // the input ended early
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

unsigned int icmTransform::thread_count() const {
    return options.threads != 0 ? options.threads : icm_default_threads();
}

namespace {

bool layout_ok(const icmPixelLayout& l) {
    return (l.sample == icmSampleU8 || l.sample == icmSampleU16 || l.sample == icmSampleDouble) && l.channels >= 1 &&
           l.channels <= kIcmMaxChannels && l.extra <= 64;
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

int icmTransform::init_profiles(icc* src, int srcIntent, icc* dst, int dstIntent, const icmPixelLayout& in,
                                const icmPixelLayout& out) {
    if (state != nullptr) return fail(1, "icmTransform_init: the transform is already set up");
    if (src == nullptr || dst == nullptr) return fail(1, "icmTransform_init: a profile is missing");
    icmLookup* f = src->get_luobj(icmFwd, srcIntent, icSigXYZData, icmLuOrdNorm);
    if (f == nullptr) return fail(src->errorCode > 0 ? src->errorCode : 1, "icmTransform_init: no source lookup: %s", src->errorText);
    icmLookup* b = dst->get_luobj(icmBwd, dstIntent, icSigXYZData, icmLuOrdNorm);
    if (b == nullptr) {
        f->del();
        return fail(dst->errorCode > 0 ? dst->errorCode : 1, "icmTransform_init: no destination lookup: %s",
                    dst->errorText);
    }
    int rv = init(f, b, in, out);
    if (rv != 0) {
        f->del();
        b->del();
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
    if (out.extra > in.extra)
        return fail(1, "icmTransform_init: the output has more extra channels (%u) than the input (%u)", out.extra,
                    in.extra);
    icmTransformState* s = icm_new<icmTransformState>(al, this);
    if (s == nullptr) return fail(2, "icmTransform_init: malloc() failed");
    fwd = f;
    bwd = b;
    inLayout = in;
    outLayout = out;
    s->pipe.setup(f, b, pcsStep, in.channels, out.channels);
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
    state = s;
    return 0;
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
            for (unsigned int c = 0; c < il.channels; c++) dev[c] = load_sample(ip + c * is, il.sample);
            if (state->pipe.run_reference(dev, res) > 1) {
                if (n > 0) clips->clipped(y, rowClips, n);
                return state->record_failure(y, x);
            }
            for (unsigned int c = 0; c < ol.channels; c++)
                if (char m = store_sample(res[c], op + c * os, ol.sample); m != 0 && rowClips != nullptr)
                    rowClips[n++] = {x, c, m};
            copy_extra(ip + il.channels * is, il.sample, is, op + ol.channels * os, ol.sample, os, ol.extra);
        }
        if (n > 0) clips->clipped(y, rowClips, n);
    }
    return 0;
}

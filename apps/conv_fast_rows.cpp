// The fast row loop. Every pixel goes through the same floating-point
// operations in the same order as in the straightforward loop; the speed
// comes from work that is not repeated:
//  - the per-channel input stage of the forward lookup depends on one byte,
//    so it is evaluated once per byte value and channel at set-up;
//  - the lookup kinds' own functions are called directly, chosen once;
//  - converted pixels are kept in a bounded cache (with their clip markers);
//  - row chunks are converted on worker threads while the main thread reads
//    ahead and writes and prints the finished chunks strictly in row order.
#include "apps/conv_fast_rows.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <typeinfo>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/colour/lut_eval.h"
#include "icc/tags/curve.h"
#include "apps/conv_raster.h"

namespace {

// ---- The pixel pipeline ----

// How the forward lookup is evaluated.
enum class Fwd {
    Virtual,       // the lookup object's virtual lookup
    Matrix,        // iccLuMatrix::lookup, called directly
    Lut,           // iccLuLut::lookup, called directly
    MatrixTables,  // curve values from the per-byte tables, then matrix and PCS stages
    LutTables,     // input table values from the per-byte tables, then CLUT and output stages
};

// How the backward lookup is evaluated.
enum class Bwd { Virtual, Matrix, Lut };

struct Pipeline {
    Fwd fwd = Fwd::Virtual;
    Bwd bwd = Bwd::Virtual;
    icmLookup* inLu = nullptr;
    icmLookup* outLu = nullptr;
    iccLuMatrix* inMatrix = nullptr;
    iccLuLut* inLut = nullptr;
    iccLuMatrix* outMatrix = nullptr;
    iccLuLut* outLut = nullptr;
    int inChannels = 3;   // device values into the forward lookup
    int outChannels = 3;  // device values out of the backward lookup
    size_t inBpp = 3;
    size_t outBpp = 3;
    // The per-channel input stage for each byte value.
    double table[4][256] = {};
};

template <class T>
T* exact_kind(icmLookup* lu) {
    return typeid(*lu) == typeid(T) ? static_cast<T*>(lu) : nullptr;
}

// The curve value of every byte for each channel, as curves_fwd computes it.
// False when a curve reports a failure for some byte.
bool build_matrix_tables(Pipeline& p) {
    icmCurve* curves[3] = {p.inMatrix->red_curve, p.inMatrix->green_curve, p.inMatrix->blue_curve};
    for (int c = 0; c < 3; c++)
        for (int b = 0; b < 256; b++) {
            double v = b / 255.0;
            if (curves[c]->lookup_fwd(&v, v) > 1) return false;
            p.table[c][b] = v;
        }
    return true;
}

// The input table value of every byte for each channel, as iccLuLut::lookup
// computes it before the CLUT: the effective-to-native step, the
// normalisation and the input tables. Only for a device input that needs no
// matrix and no absolute adaptation, and only when each channel's value
// depends on that channel alone (checked on every byte against a vector of
// other values), so that the table is exact.
bool build_lut_tables(Pipeline& p) {
    iccLuLut* lu = p.inLut;
    const icmLut* lut = lu->lut;
    if (lu->in_space != lu->native_in || lu->use_matrix != 0 || lu->input_absolute()) return false;
    if (lu->native_in != icSigRgbData && lu->native_in != icSigCmykData) return false;
    const int n = static_cast<int>(lut->inputChan);
    if (n != p.inChannels) return false;
    auto stage = [lu](double* w) {
        int rv = lu->input_abs(w, w);
        lu->in_from_colour(w, w);
        rv |= lu->lut->lookup_input_tables(w, w);
        return rv;
    };
    for (int b = 0; b < 256; b++) {
        double same[ICM_LUT_MAX_CHAN] = {}, mixed[ICM_LUT_MAX_CHAN] = {};
        for (int c = 0; c < n; c++) {
            same[c] = b / 255.0;
            mixed[c] = (c % 2 == 0 ? 255 - b : (b * 7 + 3) % 256) / 255.0;
        }
        if (stage(same) > 1) return false;
        for (int c = 0; c < n; c++) p.table[c][b] = same[c];
        // Each channel again among different neighbours: same result, bit for bit.
        for (int c = 0; c < n; c++) {
            double w[ICM_LUT_MAX_CHAN];
            for (int k = 0; k < n; k++) w[k] = k == c ? b / 255.0 : mixed[k];
            if (stage(w) > 1 || std::memcmp(&w[c], &p.table[c][b], sizeof(double)) != 0) return false;
        }
    }
    return true;
}

void setup_pipeline(Pipeline& p, const RowLoop& loop, const ConvertOptions& options) {
    p.inLu = loop.ins->lookup;
    p.outLu = loop.outs->lookup;
    p.inChannels = loop.inKind == rasterCmyk ? 4 : 3;
    p.outChannels = loop.outKind == rasterCmyk ? 4 : 3;
    p.inBpp = raster_bytes_per_pixel(loop.inKind);
    p.outBpp = raster_bytes_per_pixel(loop.outKind);
    if (!options.directCalls) return;

    if ((p.inMatrix = exact_kind<iccLuMatrix>(p.inLu)) != nullptr && p.inMatrix->kind == icmMatrixFwdType) {
        p.fwd = Fwd::Matrix;
        if (options.channelTables && p.inChannels == 3 && build_matrix_tables(p)) p.fwd = Fwd::MatrixTables;
    } else if ((p.inLut = exact_kind<iccLuLut>(p.inLu)) != nullptr) {
        p.fwd = Fwd::Lut;
        if (options.channelTables && build_lut_tables(p)) p.fwd = Fwd::LutTables;
    }
    if ((p.outMatrix = exact_kind<iccLuMatrix>(p.outLu)) != nullptr)
        p.bwd = Bwd::Matrix;
    else if ((p.outLut = exact_kind<iccLuLut>(p.outLu)) != nullptr)
        p.bwd = Bwd::Lut;
}

// The forward lookup of one pixel into pcs; dev is the caller's device array.
template <Fwd F>
inline int forward(const Pipeline& p, const unsigned char* px, double* dev, double* pcs) {
    if constexpr (F == Fwd::MatrixTables) {
        double t[3] = {p.table[0][px[0]], p.table[1][px[1]], p.table[2][px[2]]};
        p.inMatrix->matrix_fwd(pcs, t);
        p.inMatrix->pcs_fwd(pcs);
        return 0;  // the curves' statuses are 0 or 1 (checked at set-up)
    } else if constexpr (F == Fwd::LutTables) {
        iccLuLut* lu = p.inLut;
        icmLut* lut = lu->lut;
        int (icmLut::*clut)(double*, const double*) = lu->clut_function;
        double w[ICM_LUT_MAX_CHAN];
        for (int c = 0; c < p.inChannels; c++) w[c] = p.table[c][px[c]];
        int rv = (lut->*clut)(pcs, w);
        if (rv > 1) return rv;
        rv |= lut->lookup_output_tables(pcs, pcs);
        lu->out_to_colour(pcs, pcs);
        rv |= lu->output_abs(pcs, pcs);
        return rv;
    } else {
        for (int k = 0; k < p.inChannels; k++) dev[k] = px[k] / 255.0;
        if constexpr (F == Fwd::Matrix) return p.inMatrix->iccLuMatrix::lookup(pcs, dev);
        if constexpr (F == Fwd::Lut) return p.inLut->iccLuLut::lookup(pcs, dev);
        return p.inLu->lookup(pcs, dev);
    }
}

template <Bwd B>
inline int backward(const Pipeline& p, const double* pcs, double* res) {
    if constexpr (B == Bwd::Matrix) return p.outMatrix->iccLuMatrix::lookup(res, pcs);
    if constexpr (B == Bwd::Lut) return p.outLut->iccLuLut::lookup(res, pcs);
    return p.outLu->lookup(res, pcs);
}

// ---- The pixel cache ----

// Bit interleaving tables: byte b spread to every third or fourth bit.
struct Spread {
    uint32_t by3[256];
    uint32_t by4[256];
    Spread() {
        for (uint32_t v = 0; v < 256; v++) {
            by3[v] = 0;
            by4[v] = 0;
            for (int i = 0; i < 8; i++) {
                by3[v] |= ((v >> i) & 1u) << (3 * i);
                by4[v] |= ((v >> i) & 1u) << (4 * i);
            }
        }
    }
};
const Spread kSpread;

// A table of converted pixels shared by all threads, direct-mapped. The key
// is the pixel's converted input bytes with their bits interleaved (a
// bijection): its low bits pick the slot and its high bits are stored as the
// tag. Colours that differ a little, as neighbouring pixels of a photograph
// do, thus fall into nearby slots and the lookups stay in the processor's
// caches, while the colours sharing a slot lie far apart. An entry is one
// 64-bit word (valid bit, clip flags, tag, output bytes) read and written
// whole, so a thread sees either an old or a new complete entry; entries
// are pure functions of their keys, so any entry it finds is right.
class PixelCache {
public:
    static constexpr unsigned int kBits = 22;  // 4 Mi slots of 8 bytes: 32 MiB
    static constexpr uint32_t kSlotMask = (uint32_t(1) << kBits) - 1;

    bool allocate() {
        slots_ = static_cast<std::atomic<uint64_t>*>(std::calloc(size_t(1) << kBits, sizeof(uint64_t)));
        return slots_ != nullptr;
    }
    ~PixelCache() { std::free(slots_); }
    bool valid() const { return slots_ != nullptr; }

    static uint32_t code(const unsigned char* px, int channels) {
        if (channels == 4)
            return kSpread.by4[px[0]] << 3 | kSpread.by4[px[1]] << 2 | kSpread.by4[px[2]] << 1 | kSpread.by4[px[3]];
        return kSpread.by3[px[0]] << 2 | kSpread.by3[px[1]] << 1 | kSpread.by3[px[2]];
    }

    // The packed output bytes and the clip flags (bit n: channel n clipped).
    bool find(uint32_t code, uint32_t* value, unsigned int* clips) const {
        uint64_t e = slots_[code & kSlotMask].load(std::memory_order_relaxed);
        if ((e >> 63) == 0 || ((e >> 32) & kTagMask) != (code >> kBits)) return false;
        *value = static_cast<uint32_t>(e);
        *clips = static_cast<unsigned int>(e >> 59) & 15u;
        return true;
    }
    void store(uint32_t code, uint32_t value, unsigned int clips) {
        uint64_t e = (uint64_t(1) << 63) | (uint64_t(clips & 15u) << 59) | (uint64_t(code >> kBits) << 32) | value;
        slots_[code & kSlotMask].store(e, std::memory_order_relaxed);
    }

private:
    static constexpr uint32_t kTagMask = (uint32_t(1) << (32 - kBits)) - 1;
    std::atomic<uint64_t>* slots_ = nullptr;
};

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "cache slots are plain 64-bit words");
static_assert(32 - PixelCache::kBits + 32 <= 59, "tag, value and flags fit one word");

// ---- Rows ----

// The result of one row: markers printed for it and the pixel whose lookup
// failed (width when none did).
struct RowResult {
    size_t markers = 0;
    size_t failPixel = 0;
};

// Converts one row as the straightforward loop does, leaving the markers in
// marks instead of printing them, and stopping at a failed lookup.
template <Fwd F, Bwd B>
RowResult convert_row(const Pipeline& p, PixelCache* cache, const unsigned char* in, unsigned char* out,
                      size_t width, char* marks) {
    RowResult r;
    double dev[15] = {};
    double pcs[15] = {};
    double res[15] = {};
    const int inCh = p.inChannels, outCh = p.outChannels;
    const size_t inBpp = p.inBpp, outBpp = p.outBpp;
    size_t m = 0;
    bool haveLast = false;
    uint32_t lastKey = 0, lastValue = 0;
    unsigned int lastClips = 0;
    for (size_t x = 0; x < width; x++, in += inBpp, out += outBpp) {
        uint32_t key = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16;
        if (inCh == 4) key |= uint32_t(in[3]) << 24;
        uint32_t value, code = 0;
        unsigned int clips;
        if (cache != nullptr && haveLast && key == lastKey) {
            value = lastValue;
            clips = lastClips;
        } else if (cache == nullptr || !cache->find(code = PixelCache::code(in, inCh), &value, &clips)) {
            if (forward<F>(p, in, dev, pcs) > 1 || backward<B>(p, pcs, res) > 1) {
                r.markers = m;
                r.failPixel = x;
                return r;
            }
            value = 0;
            clips = 0;
            for (int n = 0; n < outCh; n++) {
                unsigned char byte;
                if (store_device_value(res[n], &byte)) clips |= 1u << n;
                value |= uint32_t(byte) << (8 * n);
            }
            if (cache != nullptr) cache->store(code, value, clips);
        }
        if (cache != nullptr) {
            haveLast = true;
            lastKey = key;
            lastValue = value;
            lastClips = clips;
        }
        for (int n = 0; n < outCh; n++) {
            unsigned char byte = static_cast<unsigned char>(value >> (8 * n));
            out[n] = byte;
            if (clips & (1u << n)) marks[m++] = byte == 0 ? '<' : '>';
        }
        for (size_t k = static_cast<size_t>(outCh); k < outBpp; k++) out[k] = in[k];
    }
    r.markers = m;
    r.failPixel = width;
    return r;
}

using RowFunction = RowResult (*)(const Pipeline&, PixelCache*, const unsigned char*, unsigned char*, size_t, char*);

template <Fwd F>
RowFunction pick_row_function(Bwd b) {
    switch (b) {
    case Bwd::Matrix: return convert_row<F, Bwd::Matrix>;
    case Bwd::Lut: return convert_row<F, Bwd::Lut>;
    default: return convert_row<F, Bwd::Virtual>;
    }
}

RowFunction pick_row_function(const Pipeline& p) {
    switch (p.fwd) {
    case Fwd::Matrix: return pick_row_function<Fwd::Matrix>(p.bwd);
    case Fwd::Lut: return pick_row_function<Fwd::Lut>(p.bwd);
    case Fwd::MatrixTables: return pick_row_function<Fwd::MatrixTables>(p.bwd);
    case Fwd::LutTables: return pick_row_function<Fwd::LutTables>(p.bwd);
    default: return pick_row_function<Fwd::Virtual>(p.bwd);
    }
}

// ---- Chunks of rows and the threads ----

// A run of consecutive rows with their buffers. The main thread owns a
// chunk while it is Free (reading into it) and Done (emitting it); a worker
// owns it while Busy.
struct Chunk {
    enum State { Free, Read, Busy, Done };
    State state = Free;
    unsigned int firstRow = 0;
    unsigned int rows = 0;         // rows read
    bool readFailed = false;       // the read of row firstRow + rows failed
    unsigned int convertedRows = 0;
    unsigned char* in = nullptr;   // rows x inRowBytes
    unsigned char* out = nullptr;  // rows x outRowBytes
    char* marks = nullptr;         // rows x width x output channels
    RowResult* results = nullptr;  // rows
};

class Engine {
public:
    Engine(const RowLoop& loop, const Pipeline& p, PixelCache* cache)
        : loop_(loop), p_(p), cache_(cache), row_(pick_row_function(p)) {
        inRowBytes_ = loop.width * p.inBpp;
        outRowBytes_ = loop.width * p.outBpp;
        marksPerRow_ = size_t(loop.width) * static_cast<size_t>(p.outChannels);
    }
    ~Engine() {
        stop_workers();
        for (Chunk& c : chunks_) {
            std::free(c.in);
            std::free(c.out);
            std::free(c.marks);
            std::free(c.results);
        }
    }

    // Buffers for the chunks; false when memory is short.
    bool allocate(unsigned int threads, unsigned int chunkRows) {
        // About 64 KiB of input per chunk, at least one row; the chunks
        // together stay a few MiB whatever the raster's size.
        size_t rows = (size_t(64) << 10) / (inRowBytes_ == 0 ? 1 : inRowBytes_);
        if (rows < 1) rows = 1;
        if (rows > 1024) rows = 1024;
        if (chunkRows != 0) rows = chunkRows;
        rowsPerChunk_ = static_cast<unsigned int>(rows);
        size_t count = threads > 1 ? size_t(threads) * 3 : 1;
        try {
            chunks_.resize(count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (Chunk& c : chunks_) {
            c.in = static_cast<unsigned char*>(std::malloc(rows * inRowBytes_ + 1));
            c.out = static_cast<unsigned char*>(std::malloc(rows * outRowBytes_ + 1));
            c.marks = static_cast<char*>(std::malloc(rows * marksPerRow_ + 1));
            c.results = static_cast<RowResult*>(std::calloc(rows, sizeof(RowResult)));
            if (c.in == nullptr || c.out == nullptr || c.marks == nullptr || c.results == nullptr) return false;
        }
        return true;
    }

    // Starts the workers (none for one thread); the run goes on with however
    // many could be started, converting on the main thread when none.
    void start_workers(unsigned int threads) {
        if (threads <= 1) return;
        for (unsigned int i = 0; i < threads; i++) {
            try {
                workers_.emplace_back(&Engine::work, this);
            } catch (...) {
                break;
            }
        }
    }

    void run();

private:
    void convert(Chunk& c) {
        c.convertedRows = 0;
        for (unsigned int j = 0; j < c.rows; j++) {
            c.results[j] = row_(p_, cache_, c.in + j * inRowBytes_, c.out + j * outRowBytes_, loop_.width,
                                c.marks + j * marksPerRow_);
            c.convertedRows = j + 1;
            if (c.results[j].failPixel < loop_.width) break;
        }
    }

    void work() {
        for (;;) {
            size_t seq;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workReady_.wait(lock, [this] { return stop_ || taken_ < published_; });
                if (stop_) return;
                seq = taken_++;
                chunks_[seq % chunks_.size()].state = Chunk::Busy;
            }
            Chunk& c = chunks_[seq % chunks_.size()];
            convert(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c.state = Chunk::Done;
            }
            chunkDone_.notify_one();
        }
    }

    void stop_workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        workReady_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    // Reads the next chunk into c; true when the input goes on after it.
    bool read_chunk(Chunk& c, unsigned int firstRow) {
        c.firstRow = firstRow;
        c.rows = 0;
        c.readFailed = false;
        while (c.rows < rowsPerChunk_ && firstRow + c.rows < loop_.height) {
            if (std::fread(c.in + c.rows * inRowBytes_, inRowBytes_, 1, loop_.inFp) != 1) {
                c.readFailed = true;
                return false;
            }
            c.rows++;
        }
        return firstRow + c.rows < loop_.height;
    }

    // Writes and prints a converted chunk as the straightforward loop would
    // have; false when the run ends here.
    bool emit(const Chunk& c) {
        FILE* out = loop_.out;
        for (unsigned int j = 0; j < c.convertedRows; j++) {
            const RowResult& r = c.results[j];
            if (r.markers > 0) std::fwrite(c.marks + j * marksPerRow_, 1, r.markers, out);
            if (r.failPixel < loop_.width) {
                std::fputs("error\n", out);
                return false;
            }
            if (std::fwrite(c.out + j * outRowBytes_, outRowBytes_, 1, loop_.outFp) != 1) {
                std::fputs("write error\n", out);
                return false;
            }
            unsigned int row = c.firstRow + j;
            if (row != 0 && row % 10 == 0) std::fprintf(out, "%d rows processed\n", static_cast<int>(row));
        }
        if (c.readFailed) {
            std::fputs("read error\n", out);
            return false;
        }
        return true;
    }

    const RowLoop& loop_;
    const Pipeline& p_;
    PixelCache* cache_;
    RowFunction row_;
    size_t inRowBytes_ = 0, outRowBytes_ = 0, marksPerRow_ = 0;
    unsigned int rowsPerChunk_ = 1;
    std::vector<Chunk> chunks_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable workReady_, chunkDone_;
    bool stop_ = false;
    size_t published_ = 0;  // chunks handed to the workers, in row order
    size_t taken_ = 0;      // chunks the workers have taken
};

void Engine::run() {
    const size_t n = chunks_.size();
    const bool threaded = !workers_.empty();
    size_t readSeq = 0, emitSeq = 0;
    unsigned int nextRow = 0;
    bool more = loop_.height > 0;
    for (;;) {
        // Read ahead into the free chunks.
        while (more && readSeq - emitSeq < n) {
            Chunk& c = chunks_[readSeq % n];
            more = read_chunk(c, nextRow);
            nextRow += c.rows;
            readSeq++;
            if (threaded) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    c.state = Chunk::Read;
                    published_ = readSeq;
                }
                workReady_.notify_one();
            } else {
                convert(c);
                c.state = Chunk::Done;
            }
            // Emit what is ready before reading further.
            if (threaded) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (chunks_[emitSeq % n].state != Chunk::Done) continue;
            }
            break;
        }
        if (emitSeq == readSeq) return;
        Chunk& c = chunks_[emitSeq % n];
        if (threaded) {
            std::unique_lock<std::mutex> lock(mutex_);
            chunkDone_.wait(lock, [&c] { return c.state == Chunk::Done; });
        }
        if (!emit(c)) return;
        c.state = Chunk::Free;
        emitSeq++;
    }
}

// The cores this process may run on.
unsigned int usable_cores() {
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

bool fast_row_loop(const RowLoop& loop, const ConvertOptions& options) {
    Pipeline* p = new (std::nothrow) Pipeline;
    if (p == nullptr) return false;
    setup_pipeline(*p, loop, options);

    PixelCache cache;
    if (options.pixelCache) cache.allocate();  // without memory, no cache

    unsigned int threads = options.threads != 0 ? options.threads : usable_cores();
    // Worker threads pay only when there are rows enough to share.
    if (loop.height < 2) threads = 1;
    bool ran = false;
    {
        Engine engine(loop, *p, cache.valid() ? &cache : nullptr);
        if (engine.allocate(threads, options.chunkRows)) {
            engine.start_workers(threads);
            engine.run();
            ran = true;
        }
    }
    delete p;
    return ran;
}

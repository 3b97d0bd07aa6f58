// The engine's worker pool: threads that convert chunks of a conversion,
// with the scratch each of them converts in. Internal to the engine.
//
// One run at a time holds the pool (a lease); a conversion that finds it
// held converts on its own thread instead. A run is one of two kinds:
//   unordered  the calling thread and up to N workers take ranges of the
//              units 0 .. count-1 (rows) themselves, in any order, until
//              none is left: full-size ranges first, then smaller ones
//              towards the end, so that the threads finish together;
//   ordered    the calling thread fills a ring of slots with chunks in
//              order, the workers convert them, and the calling thread
//              hands each back in order before it refills its slot.
// Every worker's scratch is allocated and zeroed by the thread that adds
// the worker, before the worker starts; the ring's memory is allocated and
// zeroed by the calling thread before the run publishes a slot. Nothing is
// allocated while chunks are converted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "icc/core/alloc.h"
#include "icc/transform/internal/block.h"
#include "icc/transform/transform.h"

// The scratch of one converting thread: blocks of kIcmBlockPixels pixels.
struct icmScratch {
    // The thread's place in the run it converts for: 0 the calling thread,
    // 1 .. the workers in the order they joined (below the run's thread
    // count), so that per-thread state of the work can be indexed by it.
    unsigned int slot = 0;
    double* in = nullptr;        // pixels x input channels
    double* out = nullptr;       // pixels x output channels
    uint8_t* missIn = nullptr;   // cache misses: packed input bytes
    uint8_t* missOut = nullptr;  // their packed output bytes
    uint16_t* missClips = nullptr;
    uint32_t* missAt = nullptr;  // pixel index of each miss in the block
    uint32_t* missCode = nullptr;
    uint8_t* dup = nullptr;      // pixel equals its left neighbour

    // Allocates and zeroes every block; false (with nothing kept) when
    // memory is short.
    bool allocate(icmAlloc* al);
    void release(icmAlloc* al);
};

// A scratch that frees itself.
class icmOwnedScratch {
public:
    explicit icmOwnedScratch(icmAlloc* al) : al_(al) {}
    ~icmOwnedScratch() { s_.release(al_); }
    icmOwnedScratch(const icmOwnedScratch&) = delete;
    icmOwnedScratch& operator=(const icmOwnedScratch&) = delete;
    // Allocates once; true when the scratch is there.
    bool prepare() { return s_.in != nullptr || s_.allocate(al_); }
    icmScratch& get() { return s_; }

private:
    icmAlloc* al_;
    icmScratch s_;
};

// The slots of an ordered run: per slot a state and slotBytes bytes of the
// caller's (16-byte aligned), in one block of the allocator, zeroed by the
// thread that reserves it. Kept and grown between runs.
class icmRing {
public:
    explicit icmRing(icmAlloc* al) : al_(al) {}
    ~icmRing();
    icmRing(const icmRing&) = delete;
    icmRing& operator=(const icmRing&) = delete;

    // Room for slots slots of slotBytes bytes; false when the size is
    // absurd or memory is short (the ring is then empty).
    bool reserve(size_t slots, size_t slotBytes);
    size_t size() const { return slots_; }
    unsigned char* slot(size_t k) const { return data_ + k * stride_; }

private:
    friend class icmWorkerPool;
    enum State : unsigned char { Free, Ready, Busy, Done };
    icmAlloc* al_;
    unsigned char* block_ = nullptr;
    size_t bytes_ = 0;
    State* state_ = nullptr;
    unsigned char* data_ = nullptr;
    size_t slots_ = 0;
    size_t stride_ = 0;
};

// The units of an unordered run.
class icmUnorderedWork {
public:
    // Converts the units first .. first + count - 1 in scratch s (on any
    // thread of the run).
    virtual void run(size_t first, size_t count, icmScratch& s) = 0;

protected:
    ~icmUnorderedWork() = default;
};

// The chunks of an ordered run.
class icmOrderedWork {
public:
    // On the calling thread: puts chunk seq into the ring's slot k (its
    // rows read); false when there is no further chunk.
    virtual bool fill(size_t k, size_t seq) = 0;
    // On any thread of the run: converts the chunk in slot k.
    virtual void run(size_t k, icmScratch& s) = 0;
    // On the calling thread, in chunk order: hands the chunk in slot k
    // back; false stops the run (the chunks not yet started are dropped).
    virtual bool emit(size_t k) = 0;

protected:
    ~icmOrderedWork() = default;
};

class icmWorkerPool final : public icmPool {
public:
    // A pool of fixed size (grows == false), or one that grows to the
    // largest number of workers asked (the process's shared pool).
    icmWorkerPool(icmAlloc* al, bool ownsAlloc, bool grows) : al_(al), ownsAlloc_(ownsAlloc), grows_(grows) {}
    ~icmWorkerPool();

    void del() override;
    unsigned int workers() const override;

    // Adds workers up to n (capped at kMaxWorkers); the pool keeps those it
    // could start when memory or threads run short. Only a lease holder or
    // the pool's maker calls it.
    void add_workers(unsigned int n);

    // The process's pool, made on first use (thread-safe); nullptr when
    // memory is short. It lives until the process ends; the child of a
    // fork() makes a pool of its own.
    static icmWorkerPool* shared();

    static constexpr unsigned int kMaxWorkers = 1024;
    // How long the calling thread of an unordered run waits awake for the
    // other threads' last ranges before it sleeps.
    static constexpr unsigned int kSpinMicroseconds = 2000;

    // The right to run on the pool, held by one run at a time.
    class Lease {
    public:
        explicit Lease(icmWorkerPool* pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        bool held() const { return pool_ != nullptr; }
        // Workers the run may use, at most want: a shared pool first grows
        // to want.
        unsigned int reserve(unsigned int want);
        // The calling thread's scratch; nullptr when memory is short.
        icmScratch* caller_scratch();
        // count units on this thread and up to helpers workers, in ranges
        // of at most most units and (but for the last) at least least.
        void run_unordered(icmUnorderedWork& work, size_t count, size_t least, size_t most, unsigned int helpers);
        // Ordered run over every slot of ring on up to helpers workers.
        void run_ordered(icmOrderedWork& work, icmRing& ring, unsigned int helpers);

    private:
        icmWorkerPool* pool_ = nullptr;
    };

    // The ordered run's protocol on the calling thread alone, in scratch s:
    // fill slot 0, convert it and hand it back, one chunk at a time.
    static void run_inline(icmOrderedWork& work, icmScratch& s);

private:
    struct Worker {
        std::thread thread;
        icmScratch scratch;
        Worker* next = nullptr;
    };
    enum Mode { Idle, Unordered, Ordered };

    void worker_main(Worker* w);
    bool claim(size_t* first, size_t* count);
    void unordered_steps(icmScratch& s);
    void ordered_steps(icmScratch& s, std::unique_lock<std::mutex>& lock);
    void open_run(Mode mode, unsigned int helpers);
    void close_run(std::unique_lock<std::mutex>& lock);

    icmAlloc* al_;
    bool ownsAlloc_;
    bool grows_;
    std::mutex busy_;  // held by the lease
    icmOwnedScratch callerScratch_{al_};

    // The workers and the run they serve, under m_.
    std::mutex m_;
    std::condition_variable join_;  // idle workers: a run wants helpers
    std::condition_variable more_;  // workers of an ordered run: a slot is ready
    std::condition_variable done_;  // the calling thread: a chunk is done, a worker left
    Worker* first_ = nullptr;
    std::atomic<unsigned int> count_{0};
    bool stop_ = false;
    Mode mode_ = Idle;
    unsigned int helpers_ = 0;  // workers that may join the run
    unsigned int joined_ = 0;   // workers in the run now
    // Unordered run: the units, the range sizes and the threads of the run
    // (set under m_ before it opens); the next unit and the units converted
    // are taken and counted without the lock.
    icmUnorderedWork* work_ = nullptr;
    size_t units_ = 0, least_ = 1, most_ = 1, runThreads_ = 1;
    // Each counter on a cache line of its own.
    struct Counter {
        char before[64];
        std::atomic<size_t> v{0};
        char after[64 - sizeof(std::atomic<size_t>)];
    };
    Counter next_, finished_;
    unsigned int joiners_ = 0;  // workers that joined the run so far
    // Ordered run: slots published and taken so far (sequence numbers).
    icmOrderedWork* owork_ = nullptr;
    icmRing* ring_ = nullptr;
    size_t published_ = 0, taken_ = 0;
};

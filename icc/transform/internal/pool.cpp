// The engine's worker pool: workers, leases, the two kinds of run, the ring.
#include "icc/transform/internal/pool.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>

#include "icc/colour/lookup.h"

// ---- Scratch ----

bool icmScratch::allocate(icmAlloc* al) {
    // A failed allocation leaves its pointer null and the rest still run; the single test at the
    // end then catches any failure, and release() skips the nulls, so a half-made scratch is
    // undone by the same code.
    auto take = [al](size_t bytes) {
        void* p = al->malloc(static_cast<unsigned int>(bytes));
        if (p != nullptr) std::memset(p, 0, bytes);
        return p;
    };
    constexpr size_t n = kIcmBlockPixels;
    in = static_cast<double*>(take(n * kIcmMaxChannels * sizeof(double)));
    out = static_cast<double*>(take(n * kIcmMaxChannels * sizeof(double)));
    missIn = static_cast<uint8_t*>(take(n * kIcmMaxChannels));
    missOut = static_cast<uint8_t*>(take(n * kIcmMaxChannels));
    missClips = static_cast<uint16_t*>(take(n * sizeof(uint16_t)));
    missAt = static_cast<uint32_t*>(take(n * sizeof(uint32_t)));
    missCode = static_cast<uint32_t*>(take(n * sizeof(uint32_t)));
    dup = static_cast<uint8_t*>(take(n));
    if (in && out && missIn && missOut && missClips && missAt && missCode && dup) return true;
    release(al);
    return false;
}

void icmScratch::release(icmAlloc* al) {
    void* blocks[] = {in, out, missIn, missOut, missClips, missAt, missCode, dup};
    // The reset below also nulls the pointers, so a second release does nothing and
    // icmOwnedScratch::prepare() knows from a null in that it must allocate again.
    for (void* b : blocks)
        if (b != nullptr) al->free(b);
    *this = icmScratch();
}

// ---- The ring ----

icmRing::~icmRing() {
    if (block_ != nullptr) al_->free(block_);
}

bool icmRing::reserve(size_t slots, size_t slotBytes) {
    if (slots == 0 || slots > (1u << 16) || slotBytes > 0xffffffffu) return false;
    // For 5 slots of 100 bytes, stride is 112, head is 16 and need is 16 + 560 + 16 = 592. The
    // last 16 bytes give room to round data_ up to a multiple of 16.
    const size_t stride = (slotBytes + 15) & ~size_t(15);
    const size_t head = (slots + 15) & ~size_t(15);  // the states
    // The limit is tested by division so that slots * stride is never computed when too large;
    // need must fit the allocator's unsigned int. A stride of 0 (empty slots) skips the division.
    if (stride != 0 && slots > (0xffffffffu - head - 16) / stride) return false;
    const size_t need = head + slots * stride + 16;
    if (need > bytes_) {
        // The old block goes first and its contents are not carried over, so slot pointers taken
        // before a growing reserve() are dead. A smaller request reuses the block and only lays it
        // out anew.
        if (block_ != nullptr) al_->free(block_);
        block_ = static_cast<unsigned char*>(al_->malloc(static_cast<unsigned int>(need)));
        bytes_ = block_ != nullptr ? need : 0;
        if (block_ == nullptr) {
            slots_ = stride_ = 0;
            state_ = nullptr;
            data_ = nullptr;
            return false;
        }
        std::memset(block_, 0, need);  // touched here, not by the workers
    }
    state_ = reinterpret_cast<State*>(block_);
    uintptr_t d = reinterpret_cast<uintptr_t>(block_ + head);
    data_ = reinterpret_cast<unsigned char*>((d + 15) & ~uintptr_t(15));
    slots_ = slots;
    stride_ = stride;
    for (size_t k = 0; k < slots; k++) state_[k] = Free;
    return true;
}

// ---- Workers ----

icmWorkerPool::~icmWorkerPool() {
    {
        // Set under the lock, so that a worker which has just tested its wait condition cannot
        // fall asleep after missing the change.
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    join_.notify_all();
    more_.notify_all();
    for (Worker* w = first_; w != nullptr;) {
        Worker* next = w->next;
        // The thread converts in this worker's scratch, so it must have ended before the scratch
        // is freed.
        if (w->thread.joinable()) w->thread.join();
        w->scratch.release(al_);
        icm_destroy(al_, w);
        w = next;
    }
}

void icmWorkerPool::del() {
    // Copied out first, because both members are gone once the pool is destroyed and the allocator
    // has to outlive the memory it gave.
    icmAlloc* a = al_;
    const bool own = ownsAlloc_;
    icm_destroy(a, this);
    if (own) a->del();
}

unsigned int icmWorkerPool::workers() const { return count_.load(std::memory_order_acquire); }

void icmWorkerPool::add_workers(unsigned int n) {
    if (n > kMaxWorkers) n = kMaxWorkers;
    while (count_.load(std::memory_order_relaxed) < n) {
        Worker* w = icm_new<Worker>(al_);
        if (w == nullptr) return;
        // The scratch is ready before the thread exists.
        if (!w->scratch.allocate(al_)) {
            icm_destroy(al_, w);
            return;
        }
        try {
            w->thread = std::thread(&icmWorkerPool::worker_main, this, w);
        } catch (...) {
            // icmScratch has no destructor, so its blocks must be given back before the worker
            // holding them is destroyed.
            w->scratch.release(al_);
            icm_destroy(al_, w);
            return;
        }
        std::lock_guard<std::mutex> lock(m_);
        w->next = first_;
        first_ = w;
        // Counted last, once the worker is linked into the list; the acquire load in workers()
        // pairs with this release.
        count_.fetch_add(1, std::memory_order_release);
    }
}

namespace {

// The process's pool. A child made by fork() has none of the parent's
// threads: it forgets the parent's pool (whose memory it leaves alone, as
// its locks may have been held) and makes its own on first use.
std::atomic<icmWorkerPool*> sharedPool{nullptr};
std::mutex sharedMutex;
icmWorkerPool* forgotten = nullptr;  // the parent's, kept reachable

// Runs in the child, where only the forking thread exists, so relaxed order is enough. The mutex
// is constructed afresh because another thread of the parent may have held it at the fork, and
// nobody in the child would ever unlock it.
void forget_shared_pool() {
    forgotten = sharedPool.load(std::memory_order_relaxed);
    sharedPool.store(nullptr, std::memory_order_relaxed);
    ::new (&sharedMutex) std::mutex();
}

}  // namespace

icmWorkerPool* icmWorkerPool::shared() {
    icmWorkerPool* p = sharedPool.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    std::lock_guard<std::mutex> lock(sharedMutex);
    // Looked at again under the lock, since another thread may have made the pool between the
    // first load and here.
    p = sharedPool.load(std::memory_order_relaxed);
    if (p != nullptr) return p;
    static const bool watched = pthread_atfork(nullptr, nullptr, forget_shared_pool) == 0;
    (void)watched;
    icmAlloc* al = new_icmAllocStd();
    if (al == nullptr) return nullptr;
    p = icm_new<icmWorkerPool>(al, al, true, true);
    if (p == nullptr) {
        al->del();
        return nullptr;
    }
    sharedPool.store(p, std::memory_order_release);
    return p;
}

void icmWorkerPool::worker_main(Worker* w) {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // An unordered run whose units are all claimed no longer attracts workers, so one that
        // wakes late stays here instead of joining for nothing; joined_ < helpers_ keeps a run to
        // the number of workers it asked for.
        join_.wait(lock, [this] {
            return stop_ || (joined_ < helpers_ && ((mode_ == Unordered && next_.v.load(std::memory_order_relaxed) < units_) ||
                                                    mode_ == Ordered));
        });
        if (stop_) return;
        joined_++;
        // Numbers are not reused within a run: a worker leaves only when all units are claimed or
        // the run has closed, and then nobody joins in its place. They thus stay within 1 ..
        // helpers.
        w->scratch.slot = ++joiners_;
        if (mode_ == Unordered) {
            lock.unlock();
            unordered_steps(w->scratch);
            lock.lock();
        } else {
            ordered_steps(w->scratch, lock);
        }
        joined_--;
        done_.notify_all();
    }
}

// The next range of an unordered run: the units left shared out over twice
// the run's threads, within least .. most, so that ranges are full-size
// until the end nears and then shrink; the threads thus finish close
// together even when one of them started late or was held up.
bool icmWorkerPool::claim(size_t* first, size_t* count) {
    size_t at = next_.v.load(std::memory_order_relaxed);
    for (;;) {
        if (at >= units_) return false;
        const size_t left = units_ - at;
        // With 1000 units, 4 threads, least 8 and most 64, the share is 1000 / 8 = 125, cut to 64.
        // At 488 left it is 61, at 40 left it is 5, raised to 8, and with 5 left the final range
        // is just those 5.
        size_t n = left / (2 * runThreads_);
        if (n < least_) n = least_;
        if (n > most_) n = most_;
        if (n > left) n = left;
        // A failed exchange puts the current counter into at, so the next pass works out the range
        // afresh from what is really left.
        if (next_.v.compare_exchange_weak(at, at + n, std::memory_order_relaxed, std::memory_order_relaxed)) {
            *first = at;
            *count = n;
            return true;
        }
    }
}

// Takes ranges until none is left, without the lock; the thread that
// converts the last units wakes the calling thread.
void icmWorkerPool::unordered_steps(icmScratch& s) {
    icmUnorderedWork* work = work_;
    size_t first = 0, n = 0;
    while (claim(&first, &n)) {
        work->run(first, n, s);
        // Exactly one thread sees the sum reach units_. The release half lets the calling thread,
        // which loads the counter with acquire, see all the converted output; the lock below keeps
        // the wake-up from falling between its test and its sleep.
        if (finished_.v.fetch_add(n, std::memory_order_acq_rel) + n == units_) {
            std::lock_guard<std::mutex> lock(m_);
            done_.notify_all();
        }
    }
}

// Converts ready slots until the run closes.
void icmWorkerPool::ordered_steps(icmScratch& s, std::unique_lock<std::mutex>& lock) {
    icmOrderedWork* work = owork_;
    icmRing* ring = ring_;
    for (;;) {
        more_.wait(lock, [this] { return stop_ || mode_ != Ordered || taken_ < published_; });
        if (stop_ || mode_ != Ordered) return;
        const size_t k = taken_++ % ring->slots_;
        // Marked before the lock is dropped, because run_ordered() looks for Busy slots to learn
        // whether a conversion is still under way.
        ring->state_[k] = icmRing::Busy;
        lock.unlock();
        work->run(k, s);
        lock.lock();
        ring->state_[k] = icmRing::Done;
        done_.notify_all();
    }
}

void icmWorkerPool::open_run(Mode mode, unsigned int helpers) {
    // The caller holds m_ and has already set the run's work and counters, since workers may join
    // as soon as the lock is free.
    mode_ = mode;
    helpers_ = helpers;
    joiners_ = 0;
    callerScratch_.get().slot = 0;
    for (unsigned int k = 0; k < helpers; k++) join_.notify_one();
}

// Ends the run and waits until every worker has left it.
void icmWorkerPool::close_run(std::unique_lock<std::mutex>& lock) {
    // Closing the mode first keeps new workers out; then those waiting for a slot are woken to
    // leave. The work pointers are cleared only after the last has left, as workers use them
    // without the lock.
    mode_ = Idle;
    helpers_ = 0;
    more_.notify_all();
    done_.wait(lock, [this] { return joined_ == 0; });
    work_ = nullptr;
    owork_ = nullptr;
    ring_ = nullptr;
    units_ = 0;
    next_.v.store(0, std::memory_order_relaxed);
    finished_.v.store(0, std::memory_order_relaxed);
    published_ = taken_ = 0;
}

// ---- Leases and runs ----

icmWorkerPool::Lease::Lease(icmWorkerPool* pool) {
    // Never waits: when another run has the pool, the lease is simply not held. As a std::mutex is
    // unlocked by its locking thread, a lease must end on the thread that made it.
    if (pool != nullptr && pool->busy_.try_lock()) pool_ = pool;
}

icmWorkerPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->busy_.unlock();
}

unsigned int icmWorkerPool::Lease::reserve(unsigned int want) {
    if (pool_->grows_ && pool_->workers() < want) pool_->add_workers(want);
    const unsigned int have = pool_->workers();
    // May be less than want, even 0, when the pool is fixed or could not start enough workers.
    return have < want ? have : want;
}

icmScratch* icmWorkerPool::Lease::caller_scratch() {
    // Allocated on first use and kept by the pool for later runs. Call this before
    // run_unordered(), which takes the scratch without checking that it is there.
    return pool_->callerScratch_.prepare() ? &pool_->callerScratch_.get() : nullptr;
}

void icmWorkerPool::Lease::run_unordered(icmUnorderedWork& work, size_t count, size_t least, size_t most,
                                         unsigned int helpers) {
    icmWorkerPool& p = *pool_;
    icmScratch& s = pool_->callerScratch_.get();
    {
        std::lock_guard<std::mutex> lock(p.m_);
        p.work_ = &work;
        p.units_ = count;
        p.least_ = least < 1 ? 1 : least;
        p.most_ = most < p.least_ ? p.least_ : most;
        p.runThreads_ = size_t(helpers) + 1;
        p.next_.v.store(0, std::memory_order_relaxed);
        p.finished_.v.store(0, std::memory_order_relaxed);
        p.open_run(Unordered, helpers);
    }
    p.unordered_steps(s);
    // The last ranges are being converted on other threads, usually for less
    // than a range's time: this thread waits for them awake for a while (a
    // sleeping thread can take milliseconds to be woken on a busy machine),
    // then asleep.
    auto all_done = [&p, count] { return p.finished_.v.load(std::memory_order_acquire) == count; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    for (unsigned int k = 1; !all_done(); k++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        // The clock is read only at every 256th turn, to keep the loop cheap.
        if (k % 256 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock<std::mutex> lock(p.m_);
    p.done_.wait(lock, all_done);
    // Needed even though all units are converted: a worker may still be on its way out of the run
    // and reading its fields.
    p.close_run(lock);
}

void icmWorkerPool::Lease::run_ordered(icmOrderedWork& work, icmRing& ring, unsigned int helpers) {
    icmWorkerPool& p = *pool_;
    const size_t slots = ring.slots_;
    {
        std::unique_lock<std::mutex> lock(p.m_);
        for (size_t k = 0; k < slots; k++) ring.state_[k] = icmRing::Free;
        p.owork_ = &work;
        p.ring_ = &ring;
        p.published_ = p.taken_ = 0;
        p.open_run(Ordered, helpers);
    }
    // Both are sequence numbers, and chunk n lives in slot n % slots. With 4 slots, chunks 0 to 3
    // are filled at first, and chunk 4 can enter slot 0 only after chunk 0 was emitted.
    size_t filled = 0, emitted = 0;
    bool more = true;
    for (;;) {
        // Fill the free slots with the next chunks and publish them.
        while (more && filled - emitted < slots) {
            const size_t k = filled % slots;
            // No lock is needed while filling, since workers touch only published slots and this
            // one is not published yet.
            if (!work.fill(k, filled)) {
                more = false;
                break;
            }
            filled++;
            {
                std::lock_guard<std::mutex> lock(p.m_);
                ring.state_[k] = icmRing::Ready;
                p.published_ = filled;
            }
            p.more_.notify_one();
        }
        if (emitted == filled) break;
        const size_t k = emitted % slots;
        {
            std::unique_lock<std::mutex> lock(p.m_);
            // Waits for this one slot although later ones may be done already, which keeps the
            // output in order. The calling thread converts nothing itself, so the run needs at
            // least one helper.
            p.done_.wait(lock, [&] { return ring.state_[k] == icmRing::Done; });
        }
        const bool go = work.emit(k);
        {
            std::lock_guard<std::mutex> lock(p.m_);
            ring.state_[k] = icmRing::Free;
        }
        emitted++;
        if (!go) break;
    }
    // Withdraw the chunks not started, wait for those being converted.
    std::unique_lock<std::mutex> lock(p.m_);
    // Workers start a slot only while taken_ < published_, so this stops further ones after an
    // early end; after a normal end the two are equal already.
    p.published_ = p.taken_;
    p.done_.wait(lock, [&] {
        for (size_t k = 0; k < slots; k++)
            if (ring.state_[k] == icmRing::Busy) return false;
        return true;
    });
    p.close_run(lock);
}

void icmWorkerPool::run_inline(icmOrderedWork& work, icmScratch& s) {
    for (size_t seq = 0;; seq++) {
        // Slot 0 serves every chunk while seq keeps counting, so the work needs room for one chunk
        // only.
        if (!work.fill(0, seq)) break;
        work.run(0, s);
        if (!work.emit(0)) break;
    }
}

// ---- The public face ----

icmPool* new_icmPool(unsigned int workers, icmAlloc* al) {
    bool own = false;
    if (al == nullptr) {
        al = new_icmAllocStd();
        if (al == nullptr) return nullptr;
        own = true;
    }
    icmWorkerPool* p = icm_new<icmWorkerPool>(al, al, own, false);
    if (p == nullptr) {
        if (own) al->del();
        return nullptr;
    }
    p->add_workers(workers);
    // Unlike the shared pool, which makes do with fewer, a pool of fixed size is given up unless
    // all its workers started. A request above kMaxWorkers succeeds with kMaxWorkers.
    if (p->workers() < (workers < icmWorkerPool::kMaxWorkers ? workers : icmWorkerPool::kMaxWorkers)) {
        p->del();
        return nullptr;
    }
    return p;
}

// The worker pool's unordered runs: the ranges handed out cover every unit
// once, are full-size until the end nears and never exceed the largest
// size; each thread of a run has a slot of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "icc/transform/internal/pool.h"
#include "icc/transform/transform.h"

namespace {

// Counts the units each range covers and checks its size.
class RangeLog final : public icmUnorderedWork {
public:
    RangeLog(size_t count, size_t least, size_t most, size_t threads)
        : count_(count), least_(least), most_(most), threads_(threads), hits_(count) {}

    void run(size_t first, size_t n, icmScratch& s) override {
        for (size_t u = first; u < first + n && u < count_; u++) hits_[u]++;
        std::lock_guard<std::mutex> lock(m_);
        if (first + n > count_ || n == 0 || n > most_) bad_++;
        if (n < least_ && first + n != count_) bad_++;  // only the last range may be smaller
        if (count_ - first >= 2 * threads_ * most_ && n != most_) bad_++;  // far from the end: full size
        if (s.slot >= threads_) bad_++;
        // A slot belongs to one thread for the whole run.
        for (const auto& e : slots_)
            if ((e.first == s.slot) != (e.second == std::this_thread::get_id())) bad_++;
        slots_.push_back({s.slot, std::this_thread::get_id()});
        if (s.slot != 0) workerSeen_ = true;
        if (!delay_) return;
        // The calling thread waits (at most 2 s) until a worker has taken a
        // range, so that several threads share the run.
        m_.unlock();
        for (int k = 0; k < 2000 && s.slot == 0 && !workerSeen_; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        m_.lock();
    }

    size_t threads_seen() {
        std::vector<std::thread::id> ids;
        for (const auto& e : slots_) {
            bool known = false;
            for (const std::thread::id& i : ids) known = known || i == e.second;
            if (!known) ids.push_back(e.second);
        }
        return ids.size();
    }

    size_t count_, least_, most_, threads_;
    std::vector<std::atomic<int>> hits_;
    std::mutex m_;
    int bad_ = 0;
    bool delay_ = false;
    std::atomic<bool> workerSeen_{false};
    std::vector<std::pair<unsigned int, std::thread::id>> slots_;
};

TEST(Pool, UnorderedRangesCoverEveryUnitOnceWithinTheirSizes) {
    struct Case {
        size_t count, least, most;
        unsigned int workers;
        bool delay;
    };
    const Case cases[] = {
        {0, 1, 4, 3, false},     {1, 1, 10, 3, false},   {7, 1, 10, 14, false},  {2048, 3, 10, 14, false},
        {1000, 25, 100, 2, false}, {5000, 1, 1, 4, false}, {97, 2, 5, 3, true},   {300, 4, 16, 7, true},
    };
    for (const Case& c : cases) {
        icmPool* pool = new_icmPool(c.workers);
        ASSERT_NE(pool, nullptr);
        for (int round = 0; round < 2; round++) {  // a second run on the same workers
            RangeLog log(c.count, c.least, c.most, size_t(c.workers) + 1);
            log.delay_ = c.delay;
            {
                icmWorkerPool::Lease lease(static_cast<icmWorkerPool*>(pool));
                ASSERT_TRUE(lease.held());
                const unsigned int helpers = lease.reserve(c.workers);
                ASSERT_EQ(helpers, c.workers);
                ASSERT_NE(lease.caller_scratch(), nullptr);
                lease.run_unordered(log, c.count, c.least, c.most, helpers);
            }
            size_t once = 0;
            for (size_t u = 0; u < c.count; u++) once += log.hits_[u] == 1;
            EXPECT_EQ(once, c.count) << c.count << " units, ranges " << c.least << ".." << c.most;
            EXPECT_EQ(log.bad_, 0) << c.count << " units, ranges " << c.least << ".." << c.most;
            if (c.delay) {
                EXPECT_GT(log.threads_seen(), 1u);
            }
        }
        pool->del();
    }
}

}  // namespace

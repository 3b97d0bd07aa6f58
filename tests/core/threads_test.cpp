// Profiles created on several threads at once: the header's creation date
// comes from the clock through a helper that shares no state between
// threads (run under ThreadSanitizer by scripts/tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "icc/core/icc.h"
#include "icc/encoding/numbers.h"

namespace {

auto as_tuple(const icmDateTime& d) { return std::make_tuple(d.year, d.month, d.day, d.hours, d.minutes, d.seconds); }

TEST(Threads, ProfilesCreatedAtOnceCarryTheCurrentDate) {
    constexpr int kThreads = 8, kEach = 40;
    icmDateTime before {};
    datetime_set_now(&before);
    std::atomic<bool> go{false};
    std::vector<std::vector<icmDateTime>> dates(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; i++) {
                icc* p = new_icc();
                if (p == nullptr) continue;
                dates[t].push_back(p->header->date);
                p->del();
            }
        });
    go.store(true);
    for (std::thread& th : threads) th.join();
    icmDateTime after {};
    datetime_set_now(&after);
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(dates[t].size(), size_t{kEach});
        for (const icmDateTime& d : dates[t]) {
            EXPECT_LE(as_tuple(before), as_tuple(d));
            EXPECT_LE(as_tuple(d), as_tuple(after));
        }
    }
}

}  // namespace

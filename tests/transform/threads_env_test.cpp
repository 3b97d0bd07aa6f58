// The thread count asked for through ICC_THREADS: a positive whole number,
// capped at four threads a CPU; anything else is refused (and the CPU count
// used).
#include <gtest/gtest.h>

#include "icc/transform/transform.h"

namespace {

TEST(TransformThreads, TextOfIccThreads) {
    constexpr unsigned int kCpus = 8;
    const struct {
        const char* text;
        unsigned int threads;
        bool valid;
    } cases[] = {
        {"1", 1, true},
        {"6", 6, true},
        {"32", 32, true},                       // exactly the cap
        {"33", 32, true},                       // above it
        {"100000", 32, true},
        {"99999999999999999999999999", 32, true},  // beyond any integer type
        {"0", kCpus, false},
        {"00", kCpus, false},
        {"-1", kCpus, false},
        {"+2", kCpus, false},
        {"abc", kCpus, false},
        {"3x", kCpus, false},
        {" 2", kCpus, false},
        {"2 ", kCpus, false},
        {"1.5", kCpus, false},
        {"", kCpus, false},
    };
    for (const auto& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(icm_threads_from_text(c.text, kCpus, &valid), c.threads) << "'" << c.text << "'";
        EXPECT_EQ(valid, c.valid) << "'" << c.text << "'";
    }
    bool valid = false;
    EXPECT_EQ(icm_threads_from_text("1000", 1, &valid), 4u);
    EXPECT_TRUE(valid);
}

}  // namespace

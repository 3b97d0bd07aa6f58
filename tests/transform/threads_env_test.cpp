// The thread count asked for through ICC_THREADS: a positive whole number,
// capped at four threads a CPU; anything else is refused (and the CPU count
// used).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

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

// Through the environment: a bad value is said once on standard error,
// however many transforms ask, and the CPU count is used; a huge one is
// capped quietly.
TEST(TransformThreads, TheEnvironmentVariable) {
    ::unsetenv("ICC_THREADS");
    const unsigned int cpus = icm_default_threads();
    ASSERT_GE(cpus, 1u);
    ::setenv("ICC_THREADS", "lots", 1);
    testing::internal::CaptureStderr();
    const unsigned int first = icm_default_threads(), second = icm_default_threads();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, cpus);
    EXPECT_EQ(second, cpus);
    EXPECT_EQ(err, "ICC_THREADS: 'lots' is not a positive whole number; using " + std::to_string(cpus) + " threads\n");
    ::setenv("ICC_THREADS", "100000", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(icm_default_threads(), std::min(100000u, cpus * kIcmMaxThreadsPerCpu));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ::setenv("ICC_THREADS", "3", 1);
    EXPECT_EQ(icm_default_threads(), 3u);
    ::unsetenv("ICC_THREADS");
}

}  // namespace

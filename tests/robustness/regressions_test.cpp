// Replays every saved input that once crashed, hung, leaked or asked for
// absurd memory (tests/data/regressions/<target>/<what it found>) through
// the fuzz target it was found with. Under the sanitizer build a relapse is
// a sanitizer report; in every build it must end, one input at a time.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/targets.h"
#include "tests/support/memfile.h"

namespace {

using Target = int (*)(const uint8_t*, size_t);

const std::map<std::string, Target>& targets() {
    static const std::map<std::string, Target> t = {
        {"fuzz_profile", fuzz_profile}, {"fuzz_tag", fuzz_tag}, {"fuzz_raster", fuzz_raster}, {"fuzz_image", fuzz_image},
        {"fuzz_transform", fuzz_transform}};
    return t;
}

// The files of a folder, in name order.
std::vector<std::filesystem::path> files_of(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::filesystem::path regressions_dir() { return std::filesystem::path(ICC_SOURCE_DIR) / "tests/data/regressions"; }

TEST(Regressions, EverySavedInputReplaysThroughItsTarget) {
    const std::filesystem::path dir = regressions_dir();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    unsigned int replayed = 0;
    for (const auto& sub : std::filesystem::directory_iterator(dir)) {
        if (!sub.is_directory()) continue;
        const std::string name = sub.path().filename().string();
        auto it = targets().find(name);
        // Every folder belongs to a target, so that no input is silently skipped.
        ASSERT_NE(it, targets().end()) << "no fuzz target for folder " << sub.path();
        for (const auto& f : files_of(sub.path())) {
            SCOPED_TRACE(f.string());
            std::vector<uint8_t> bytes = read_file_bytes(f.string());
            EXPECT_EQ(it->second(bytes.data(), bytes.size()), 0);
            replayed++;
        }
    }
    EXPECT_GT(replayed, 0u);
    std::printf("replayed %u saved inputs\n", replayed);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Tiny hostile images once made the decoders take over a gigabyte (the
    // 111-byte JPEG claims 256 MB of pixels); the whole replay stays well
    // below that. The sanitizers' shadow memory would blur the figure.
    struct rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 192L * 1024) << "peak resident KiB";
    std::printf("peak resident memory %ld KiB\n", usage.ru_maxrss);
#endif
}

// The hand-made seeds of each target (tests/fuzz/seeds/<target>) run
// through it as well, so that a seed that crashes or aborts (the transform
// target aborts when the engine and its reference disagree) fails here.
TEST(Regressions, EverySeedReplaysThroughItsTarget) {
    const std::filesystem::path dir = std::filesystem::path(ICC_SOURCE_DIR) / "tests/fuzz/seeds";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::map<std::string, unsigned int> replayed;
    for (const auto& sub : std::filesystem::directory_iterator(dir)) {
        if (!sub.is_directory()) continue;
        const std::string name = sub.path().filename().string();
        auto it = targets().find(name);
        ASSERT_NE(it, targets().end()) << "no fuzz target for folder " << sub.path();
        for (const auto& f : files_of(sub.path())) {
            SCOPED_TRACE(f.string());
            std::vector<uint8_t> bytes = read_file_bytes(f.string());
            EXPECT_EQ(it->second(bytes.data(), bytes.size()), 0);
            replayed[name]++;
        }
    }
    EXPECT_GT(replayed["fuzz_transform"], 0u);
    for (const auto& [name, n] : replayed) std::printf("replayed %u seeds of %s\n", n, name.c_str());
}

}  // namespace

// The profiles of tests/data that the engine's tests always run on: the
// maker reproduces the checked-in files byte for byte, and each reads back
// with the lookups the tests use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "icc/colour/lookup.h"
#include "tests/transform/engine_support.h"

namespace {

using namespace engine_test;

const char* const kProfiles[] = {"lut_lab_rgb.icc", "table_rgb.icc", "v4_para_rgb.icc",
                                 "v4_ab_rgb.icc",   "lut_cmyk.icc",  "lut_9ch.icc"};

std::string maker_path() {
    const char* dir = std::getenv("ICC_BIN_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : ICC_BINARY_DIR "/bin") + "/make_test_profiles";
}

}  // namespace

TEST(TestProfiles, MakerReproducesTheCheckedInFiles) {
    const std::string maker = maker_path();
    ASSERT_TRUE(std::filesystem::exists(maker)) << maker << " is missing: build the make_test_profiles target";
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("icc_test_profiles_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = maker + " " + dir.string() + " > " + (dir / "log.txt").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> log = read_file_bytes((dir / "log.txt").string());
    EXPECT_EQ(std::string(log.begin(), log.end()).find("clip"), std::string::npos) << "a table filling clipped";
    for (const char* name : kProfiles) {
        std::vector<uint8_t> made = read_file_bytes((dir / name).string());
        ASSERT_FALSE(made.empty()) << name;
        EXPECT_TRUE(made == read_file_bytes(kData + name))
            << "tests/data/" << name << " is out of date: rerun make_test_profiles tests/data";
    }
    std::filesystem::remove_all(dir);
}

// Every profile reads back, is of the version and kind it was made as, and
// has the directions the engine's tests take from it.
TEST(TestProfiles, ReadBackWithTheirLookups) {
    struct Want {
        const char* name;
        int major;
        int fwdKind, bwdKind;  // 0: no such direction
    } want[] = {{"lut_lab_rgb.icc", 2, icmLutType, icmLutType},         {"table_rgb.icc", 2, icmMatrixFwdType, icmMatrixBwdType},
                {"v4_para_rgb.icc", 4, icmMatrixFwdType, icmMatrixBwdType}, {"v4_ab_rgb.icc", 4, icmLutABType, icmLutABType},
                {"lut_cmyk.icc", 2, icmLutType, icmLutType},           {"lut_9ch.icc", 2, icmLutType, 0}};
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        TestProfile p(kData + w.name);
        ASSERT_NE(p.get(), nullptr);
        EXPECT_EQ(p.get()->header->majorVersion, w.major);
        for (int dir : {icmFwd, icmBwd}) {
            const int kind = dir == icmFwd ? w.fwdKind : w.bwdKind;
            icmLookup* lu = p.get()->get_luobj(dir, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm);
            if (kind == 0) {
                EXPECT_EQ(lu, nullptr);
                continue;
            }
            ASSERT_NE(lu, nullptr) << p.get()->errorText;
            EXPECT_EQ(lu->kind, kind) << (dir == icmFwd ? "forward" : "backward");
            lu->del();
        }
    }
}

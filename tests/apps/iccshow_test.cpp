// iccshow run as a program: its dump is the library's, unreadable profiles
// are reported without stopping the others, and the exit status says so.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/run_program.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

std::string dump_of(icc* p, int verb) {
    StringFile sf;
    p->dump(&sf, verb);
    return sf.text;
}

const std::string kHandmade = std::string(ICC_SOURCE_DIR) + "/tests/data/dump_handmade.icc";

TEST(IccShow, HelpAndVersion) {
    RunResult h = run_program("iccshow", {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Usage: iccshow [-v LEVEL] [--check] PROFILE...\n")) << h.out;
    EXPECT_EQ(h.err, "");
    RunResult v = run_program("iccshow", {"--version"});
    EXPECT_EQ(v.status, 0);
    // "iccshow MAJOR.MINOR.PATCH" and a newline.
    ASSERT_TRUE(v.out.starts_with("iccshow ") && v.out.ends_with("\n")) << v.out;
    std::string version = v.out.substr(8, v.out.size() - 9);
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

TEST(IccShow, BadCommandLinesExitTwoWithAMessageOnStderr) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "iccshow: no profile given\n"},
        {{"-v"}, "iccshow: option '-v' needs a value\n"},
        {{"-v", "x", kHandmade}, "iccshow: invalid verbosity 'x' (a number 0 or more)\n"},
        {{"-v", "-1", kHandmade}, "iccshow: invalid verbosity '-1' (a number 0 or more)\n"},
        {{"--bogus", kHandmade}, "iccshow: unknown option '--bogus'\n"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = run_program("iccshow", args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, message + "Try 'iccshow --help' for more information.\n");
    }
}

// The hand-made profile's tag 'bad ' cannot be read: the dump says so, and
// so do the message and the exit status once the dump reads tags.
const std::string kBadTag = "iccshow: " + kHandmade + ": tag 'bad ' cannot be read: icmUnknown_read: Tag too small to be legal\n";

TEST(IccShow, PrintsTheLibraryDumpAtEachVerbosity) {
    for (int verb = 0; verb <= 3; verb++) {
        RunResult r = run_program("iccshow", {"-v", std::to_string(verb), kHandmade});
        EXPECT_EQ(r.status, verb == 0 ? 0 : 1);
        EXPECT_EQ(r.err, verb == 0 ? "" : kBadTag);
        std::string expected = verb == 0 ? "" : slurp(kHandmade + "." + std::to_string(verb) + ".txt");
        EXPECT_EQ(r.out, expected) << "verbosity " << verb;
    }
    // Verbosity 2 is the default, also with the long option spelled out.
    EXPECT_EQ(run_program("iccshow", {kHandmade}).out, slurp(kHandmade + ".2.txt"));
    EXPECT_EQ(run_program("iccshow", {"--verbose=2", kHandmade}).out, slurp(kHandmade + ".2.txt"));
}

TEST(IccShow, UnreadableProfilesAreReportedAndTheOthersStillShown) {
    TempDir dir;
    spit(dir / "junk.icc", "not a profile at all, just some words to fill the header space ......");
    // Version 4 reads; a later major version is refused.
    Bytes v4 = make_profile({}, make_header("mntr", "RGB ", "XYZ ", 5, 0x20));
    spit(dir / "v4.icc", std::string(v4.vec().begin(), v4.vec().end()));
    ProfileFromBytes junk(read_file_bytes(dir / "junk.icc"));
    ASSERT_NE(junk.status, 0);
    RunResult r = run_program("iccshow", {"-v", "1", dir / "missing.icc", dir / "junk.icc", dir / "v4.icc", kHandmade});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "iccshow: " + (dir / "missing.icc") + ": No such file or directory\n" + "iccshow: " +
                         (dir / "junk.icc") + ": " + junk.p->errorText + "\n" + "iccshow: " + (dir / "v4.icc") +
                         ": icmHeader_read: ICC V4 not supported!\n" + kBadTag);
    EXPECT_EQ(r.out, "==> " + (dir / "missing.icc") + " <==\n\n==> " + (dir / "junk.icc") + " <==\n\n==> " +
                         (dir / "v4.icc") + " <==\n\n==> " + kHandmade + " <==\n" + slurp(kHandmade + ".1.txt"));
}

TEST(IccShow, CheckReportsRequiredTagsAndTheProfileId) {
    RunResult ok = run_program("iccshow", {"-v", "0", "--check", kHandmade});
    // The hand-made display profile has none of the tags a display needs.
    ProfileFromBytes p(read_file_bytes(kHandmade));
    ASSERT_EQ(p.status, 0);
    ASSERT_NE(icc_check_legal(p.p), 0);
    EXPECT_EQ(ok.out, std::string("Check: ") + p.p->errorText + "\nCheck: profile ID not set\n");
    EXPECT_EQ(ok.status, 1);

    // A gray display profile with its tone curve and white point passes.
    Bytes curve = Bytes().sig("curv").zeros(4).u32(0);
    Bytes xyz = Bytes().sig("XYZ ").zeros(4).s15f16(0.9642).s15f16(1.0).s15f16(0.8249);
    Bytes desc = Bytes().sig("desc").zeros(4).u32(5).str("gray").u8(0).u32(0).u32(0).u16(0).u8(0).zeros(67);
    Bytes cprt = Bytes().sig("text").zeros(4).str("none").u8(0);
    TempDir dir;
    Bytes gray = make_profile({{"desc", desc}, {"cprt", cprt}, {"wtpt", xyz}, {"kTRC", curve}},
                              make_header("mntr", "GRAY", "XYZ "));
    spit(dir / "gray.icc", std::string(gray.vec().begin(), gray.vec().end()));
    ProfileFromBytes g(gray);
    ASSERT_EQ(g.status, 0) << g.p->errorText;
    ASSERT_EQ(icc_check_legal(g.p), 0) << g.p->errorText;
    RunResult legal = run_program("iccshow", {"--check", "-v", "0", dir / "gray.icc"});
    EXPECT_EQ(legal.status, 0) << legal.err;
    EXPECT_EQ(legal.out, "Check: required tags present\nCheck: profile ID not set\n");
}

// Options may follow the profiles and cluster; "--" ends them.
TEST(IccShow, OptionsAnywhereAndDoubleDashEndsThem) {
    const std::string dump1 = slurp(kHandmade + ".1.txt");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {kHandmade, "-v", "1"}, {kHandmade, "--verbose=1"}, {"-v1", kHandmade}}) {
        RunResult r = run_program("iccshow", args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.err, kBadTag) << args[1];
        EXPECT_EQ(r.out, dump1) << args[1];
    }
    // "-cv 0": --check clustered with -v and its value.
    RunResult c = run_program("iccshow", {kHandmade, "-cv", "0"});
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(c.out.starts_with("Check: ")) << c.out;
    // After "--" an option-looking word is a profile name.
    RunResult d = run_program("iccshow", {"-v", "0", kHandmade, "--", "--check"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "==> " + kHandmade + " <==\n\n==> --check <==\n");
    EXPECT_EQ(d.err, "iccshow: --check: No such file or directory\n");
    // Refusals name the option at fault, also inside a cluster.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{kHandmade, "-cq"}, "unknown option '-q'"},
        {{kHandmade, "-v"}, "option '-v' needs a value"},
        {{kHandmade, "--check=1"}, "option '--check' takes no value"},
    };
    for (const auto& [args, message] : bad) {
        RunResult r = run_program("iccshow", args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "iccshow: " + message + "\nTry 'iccshow --help' for more information.\n");
    }
}

// Every corpus profile: a readable one prints exactly the library's dump,
// a version 4 one after a line that says so; --check verifies the ID of each
// version 4 profile that carries one.
TEST(IccShow, EveryCorpusProfile) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed under /usr/share/color/icc";
    int shown = 0, refused = 0, v4 = 0;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> bytes = read_file_bytes(path);
        ProfileFromBytes p(bytes, nullptr, true);
        RunResult r = run_program("iccshow", {path});
        if (p.status == 0) {
            EXPECT_EQ(r.status, 0) << path << ": " << r.err;
            EXPECT_EQ(r.err, "") << path;
            const icmHeader* h = p.p->header;
            const std::string head = p.p->isV4 ? "version 4 profile (4." + std::to_string(h->minorVersion) + "." +
                                                     std::to_string(h->bugFixVersion) + ")\n"
                                               : "";
            EXPECT_EQ(r.out, head + dump_of(p.p, 2)) << path;
            if (p.p->isV4) {
                v4++;
                RunResult c = run_program("iccshow", {"-v", "0", "--check", path});
                const bool idSet = p.p->check_id(nullptr) == 0;
                EXPECT_NE(c.out.find(idSet ? "Check: profile ID matches\n" : "Check: profile ID not set\n"),
                          std::string::npos)
                    << path << ": " << c.out;
            }
            shown++;
        } else {
            EXPECT_EQ(r.status, 1) << path;
            EXPECT_EQ(r.out, "") << path;
            EXPECT_EQ(r.err, "iccshow: " + path + ": " + p.p->errorText + "\n") << path;
            if (bytes.size() > 8 && bytes[8] >= 4) {
                EXPECT_STREQ(p.p->errorText, "icmHeader_read: ICC V4 not supported!") << path;
                refused++;
            }
        }
    }
    EXPECT_GT(shown, 0);
    EXPECT_EQ(refused, 0);
    std::printf("corpus: %d profiles shown, %d of them version 4\n", shown, v4);
}

}  // namespace

// icceval run as a program: each line it prints is the library's lookup of
// the same colour with the same options, refusals are reported with their
// exit status, and colours come from the operands or standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "icc/colour/lookup.h"
#include "tests/apps/run_program.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

std::string str(const Bytes& b) { return std::string(b.vec().begin(), b.vec().end()); }
Bytes xyz_tag(double x, double y, double z) { return Bytes().sig("XYZ ").zeros(4).s15f16(x).s15f16(y).s15f16(z); }
Bytes gamma_tag(double g) { return Bytes().sig("curv").zeros(4).u32(1).u16(static_cast<uint32_t>(g * 256)); }

// A matrix/TRC RGB display profile with sRGB-like primaries; its green
// curve is a table, which clips values outside 0..1.
Bytes matrix_profile() {
    return make_profile({{"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
                         {"rXYZ", xyz_tag(0.4361, 0.2225, 0.0139)},
                         {"gXYZ", xyz_tag(0.3851, 0.7169, 0.0971)},
                         {"bXYZ", xyz_tag(0.1431, 0.0606, 0.7141)},
                         {"rTRC", gamma_tag(2.2)},
                         {"gTRC", Bytes().sig("curv").zeros(4).u32(3).u16(0).u16(20000).u16(65535)},
                         {"bTRC", gamma_tag(2.4)}},
                        make_header("mntr", "RGB ", "XYZ "));
}

// A monochrome display profile.
Bytes gray_profile() {
    return make_profile({{"wtpt", xyz_tag(0.9642, 1.0, 0.8249)}, {"kTRC", gamma_tag(2.0)}},
                        make_header("mntr", "GRAY", "XYZ "));
}

struct Options {
    std::vector<std::string> args;  // icceval options
    int func, intent;
    unsigned int pcs;
    int order;
};

// The line icceval prints for one colour, computed through the library.
std::string expected_line(icmLookup* lu, const std::vector<double>& v, int* status) {
    int inn = 0, outn = 0;
    lu->get_spaces(nullptr, &inn, nullptr, &outn, nullptr, nullptr, nullptr, nullptr, nullptr);
    double in[16] = {}, out[16] = {};
    for (size_t i = 0; i < v.size(); i++) in[i] = v[i];
    *status = lu->lookup(out, in);
    std::string s;
    char buf[64];
    for (int i = 0; i < inn; i++) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%.6f" : " %.6f", in[i]);
        s += buf;
    }
    s += " ->";
    for (int i = 0; i < outn; i++) {
        std::snprintf(buf, sizeof buf, " %.6f", out[i]);
        s += buf;
    }
    return s + (*status == 0 ? " (0 exact)\n" : " (1 clipped)\n");
}

std::string join(const std::vector<double>& v, const char* sep) {
    std::ostringstream s;
    s.precision(17);
    for (size_t i = 0; i < v.size(); i++) s << (i ? sep : "") << v[i];
    return s.str();
}

// Runs icceval with the options on the colours, once as operands and once
// on standard input, and compares with the library. Counts clipped results.
void expect_agreement(const std::string& path, const Options& o, const std::vector<std::vector<double>>& colours,
                      int* clipped) {
    ProfileFromBytes p(read_file_bytes(path));
    ASSERT_EQ(p.status, 0) << path;
    icmLookup* lu = p.p->get_luobj(o.func, o.intent, o.pcs, o.order);
    ASSERT_NE(lu, nullptr) << path << ": " << p.p->errorText;
    std::string expected, input;
    std::vector<std::string> args = o.args;
    args.push_back(path);
    for (const auto& c : colours) {
        int st = 0;
        expected += expected_line(lu, c, &st);
        ASSERT_LE(st, 1);
        if (st == 1) (*clipped)++;
        args.push_back(join(c, ","));
        input += join(c, " ") + "\n";
    }
    lu->del();
    std::string what = path;
    for (const std::string& a : o.args) what += " " + a;
    RunResult r = run_program("icceval", args);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, expected) << what;
    RunResult s = run_program("icceval", std::vector<std::string>(args.begin(), args.begin() + o.args.size() + 1),
                              input);
    EXPECT_EQ(s.status, 0) << what << ": " << s.err;
    EXPECT_EQ(s.out, expected) << what << " (standard input)";
}

class IccEval : public ::testing::Test {
protected:
    void SetUp() override {
        spit(dir / "matrix.icc", str(matrix_profile()));
        spit(dir / "gray.icc", str(gray_profile()));
    }
    TempDir dir;
};

TEST_F(IccEval, HelpAndVersion) {
    RunResult h = run_program("icceval", {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Usage: icceval [-d f|b] [-i INTENT] [-p xyz|lab] [-m] [-s] PROFILE [VALUE...]\n"));
    RunResult v = run_program("icceval", {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("icceval ")) << v.out;
}

TEST_F(IccEval, BadCommandLinesExitTwo) {
    const std::string m = dir / "matrix.icc";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no profile given"},
        {{"-d", "x", m}, "invalid direction 'x' (f or b)"},
        {{"-d", "fwd", m}, "invalid direction 'fwd' (f or b)"},
        {{"-i", "x", m}, "invalid intent 'x' (p, r, s, a, P, S or d)"},
        {{"-i", "", m}, "invalid intent '' (p, r, s, a, P, S or d)"},
        {{"-p", "luv", m}, "invalid PCS 'luv' (xyz or lab)"},
        {{"-q", m}, "unknown option '-q'"},
        {{"-i"}, "option '-i' needs a value"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = run_program("icceval", args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, "icceval: " + message + "\nTry 'icceval --help' for more information.\n");
    }
}

TEST_F(IccEval, UnreadableProfileOrNoLookupExitsOne) {
    RunResult missing = run_program("icceval", {dir / "none.icc", "1,1,1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "icceval: " + (dir / "none.icc") + ": No such file or directory\n");

    Bytes v4 = make_profile({}, make_header("mntr", "RGB ", "XYZ ", 4, 0x20));
    spit(dir / "v4.icc", str(v4));
    RunResult r4 = run_program("icceval", {dir / "v4.icc", "1,1,1"});
    EXPECT_EQ(r4.status, 1);
    EXPECT_EQ(r4.err, "icceval: " + (dir / "v4.icc") + ": icmHeader_read: ICC V4 not supported!\n");

    // A display profile without curves or Luts offers no lookup.
    Bytes bare = make_profile({{"wtpt", xyz_tag(0.9642, 1.0, 0.8249)}}, make_header("mntr", "RGB ", "XYZ "));
    spit(dir / "bare.icc", str(bare));
    ProfileFromBytes p(bare);
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(p.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm), nullptr);
    RunResult nl = run_program("icceval", {dir / "bare.icc", "1,1,1"});
    EXPECT_EQ(nl.status, 1);
    EXPECT_EQ(nl.out, "");
    EXPECT_EQ(nl.err, "icceval: " + (dir / "bare.icc") + ": " + p.p->errorText + "\n");
}

TEST_F(IccEval, AgreesWithTheLibraryLookup) {
    int clipped = 0;
    const std::vector<std::vector<double>> rgb = {{0, 0, 0}, {1, 1, 1}, {0.25, 0.5, 0.75}, {1, 0, 0}, {0.01, 0.99, 0.3}, {2, -1, 0.5}};
    const std::vector<std::vector<double>> xyz = {{0.9642, 1.0, 0.8249}, {0.2, 0.3, 0.1}, {1.2, 0.1, 0.05}, {0, 0, 0}, {-0.5, 2, 3}};
    const std::vector<std::vector<double>> lab = {{50, 0, 0}, {100, 0, 0}, {60, 80, -90}, {20, -30, 40}};
    const std::string m = dir / "matrix.icc", g = dir / "gray.icc";
    expect_agreement(m, {{}, icmFwd, icmDefaultIntent, 0, icmLuOrdNorm}, rgb, &clipped);
    expect_agreement(m, {{"-p", "lab", "-i", "relative"}, icmFwd, icRelativeColorimetric, icSigLabData, icmLuOrdNorm},
                     rgb, &clipped);
    expect_agreement(m, {{"-i", "a"}, icmFwd, icAbsoluteColorimetric, 0, icmLuOrdNorm}, rgb, &clipped);
    expect_agreement(m, {{"-d", "b", "-i", "p"}, icmBwd, icPerceptual, 0, icmLuOrdNorm}, xyz, &clipped);
    expect_agreement(m, {{"-d", "b", "-p", "LAB", "-m"}, icmBwd, icmDefaultIntent, icSigLabData, icmLuOrdRev}, lab,
                     &clipped);
    expect_agreement(g, {{"-i", "s"}, icmFwd, icSaturation, 0, icmLuOrdNorm}, {{0}, {0.5}, {1}}, &clipped);
    expect_agreement(g, {{"-d", "b", "-p", "xyz"}, icmBwd, icmDefaultIntent, icSigXYZData, icmLuOrdNorm}, xyz,
                     &clipped);
    EXPECT_GT(clipped, 0) << "no value exercised the clipped status";
    RunResult c = run_program("icceval", {m, "2,-1,0.5"});
    EXPECT_TRUE(c.out.ends_with(" (1 clipped)\n")) << c.out;
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed under /usr/share/color/icc";
    // Lut profiles of the corpus, both directions and both search orders.
    const std::vector<std::vector<double>> cmyk = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0.2, 0.4, 0.6, 0.1}, {0, 1, 0, 0.5}};
    for (const char* name : {"ghostscript/default_cmyk.icc", "sRGB.icc"}) {
        const std::string path = corpus_dir() + "/" + name;
        ProfileFromBytes p(read_file_bytes(path));
        if (p.status != 0) continue;
        const bool isCmyk = p.p->header->colorSpace == icSigCmykData;
        expect_agreement(path, {{"-i", "p"}, icmFwd, icPerceptual, 0, icmLuOrdNorm}, isCmyk ? cmyk : rgb, &clipped);
        expect_agreement(path, {{"-m", "-i", "r", "-p", "xyz"}, icmFwd, icRelativeColorimetric, icSigXYZData,
                                icmLuOrdRev},
                         isCmyk ? cmyk : rgb, &clipped);
        expect_agreement(path, {{"-d", "b", "-p", "lab", "-i", "r"}, icmBwd, icRelativeColorimetric, icSigLabData,
                                icmLuOrdNorm},
                         lab, &clipped);
    }
}

TEST_F(IccEval, SpacesLineAndBadValues) {
    RunResult r = run_program("icceval", {"-s", dir / "matrix.icc", "1,1,1", "0.5,0.5", "1,x,1", "1, 0 ,0"});
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_EQ(first, "Lookup MatrixFwd: RGB (3) -> XYZ (3), intent Perceptual, PCS XYZ");
    EXPECT_TRUE(second.starts_with("1.000000 1.000000 1.000000 -> ")) << second;
    EXPECT_TRUE(third.starts_with("1.000000 0.000000 0.000000 -> ")) << third;
    EXPECT_TRUE(lines.peek() == EOF) << r.out;
    EXPECT_EQ(r.err,
              "icceval: value 2: '0.5,0.5' has 2 values, RGB needs 3\n"
              "icceval: value 3: '1,x,1' is not a list of numbers\n");

    RunResult g = run_program("icceval", {"-s", "-d", "b", "-p", "lab", dir / "gray.icc"},
                              "# a comment\n\n50 0 0\n  50,0\n1e999 0 0\n");
    EXPECT_EQ(g.status, 1);
    EXPECT_TRUE(g.out.starts_with("Lookup MonoBwd: Lab (3) -> Gray (1), intent Perceptual, PCS Lab\n"
                                  "50.000000 0.000000 0.000000 -> "))
        << g.out;
    EXPECT_EQ(g.err,
              "icceval: line 4: '50,0' has 2 values, Lab needs 3\n"
              "icceval: line 5: '1e999 0 0' is not a list of numbers\n");
}

// Options may follow the profile and the values; negative values stay values
// (no option is a digit); "--" ends the options.
TEST_F(IccEval, OptionsAnywhereAndDoubleDashEndsThem) {
    const std::string m = dir / "matrix.icc";
    RunResult before = run_program("icceval", {"-d", "b", "-i", "r", "-s", m, "0.5,0.5,0.4", "-0.1,0.2,0.3"});
    ASSERT_EQ(before.status, 0) << before.err;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {m, "0.5,0.5,0.4", "-0.1,0.2,0.3", "-d", "b", "-si", "r"},
             {"-s", m, "-d", "b", "0.5,0.5,0.4", "--intent=r", "-0.1,0.2,0.3"},
             {"-d", "b", "-i", "r", "-s", "--", m, "0.5,0.5,0.4", "-0.1,0.2,0.3"}}) {
        RunResult r = run_program("icceval", args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_EQ(r.out, before.out) << args[0] << " " << args[1];
    }
    // After "--", "-s" is a value, not the option.
    RunResult d = run_program("icceval", {m, "--", "-s"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "icceval: value 1: '-s' is not a list of numbers\n");
}

}  // namespace

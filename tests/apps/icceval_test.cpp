// icceval run as a program: each line it prints is the library's lookup of
// the same colour with the same options, refusals are reported with their
// exit status, and colours come from the operands or standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <sstream>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/transform/transform.h"
#include "tests/support/run_program.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

// Holds icceval to its exact text by building the same text from lookups made in this process.
// Small profiles are put together from tag bytes, written to a temporary directory by the fixture,
// and then opened both by the program and by ProfileFromBytes. expected_line formats one lookup
// and expect_agreement collects such lines for a batch of colours before it runs the program. The
// later tests use sample profiles from the source tree and cut the output numbers out of the
// printed lines, to compare them with the transform engine or with another run on a different
// scale.
std::string str(const Bytes& b) { return std::string(b.vec().begin(), b.vec().end()); }
// The tag takes 20 bytes: the type signature, four zero bytes and three fixed-point numbers of
// four bytes each.
Bytes xyz_tag(double x, double y, double z) { return Bytes().sig("XYZ ").zeros(4).s15f16(x).s15f16(y).s15f16(z); }
// A curve with a count of 1 holds a single gamma in 8.8 fixed point. The cast truncates, so 2.2 *
// 256 = 563.2 is stored as 563, a gamma of about 2.1992, while 2.0 is stored exactly as 512.
Bytes gamma_tag(double g) { return Bytes().sig("curv").zeros(4).u32(1).u16(static_cast<uint32_t>(g * 256)); }

// A matrix/TRC RGB display profile with sRGB-like primaries; its green
// curve is a table, which clips values outside 0..1.
Bytes matrix_profile() {
    // The three colorants add up to the white point within rounding (X: 0.4361 + 0.3851 + 0.1431 =
    // 0.9643), so device white lands close to wtpt. The green table has three entries, so an input
    // of 0.5 falls on the middle one, 20000 / 65535 or about 0.305.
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
    // With one kTRC curve and no colorants, lookups take the monochrome path; the backward one is
    // named MonoBwd in the output checked further down.
    return make_profile({{"wtpt", xyz_tag(0.9642, 1.0, 0.8249)}, {"kTRC", gamma_tag(2.0)}},
                        make_header("mntr", "GRAY", "XYZ "));
}

// One request written twice: as command-line words for the program and as get_luobj arguments for
// the library. Nothing derives one from the other, so a new case has to keep both halves in step.
struct Options {
    std::vector<std::string> args;  // icceval options
    int func, intent;
    // 0 goes with command lines that have no -p, leaving the choice of PCS to the library.
    unsigned int pcs;
    // The reverse search order is the partner of -m on the command line.
    int order;
};

// The line icceval prints for one colour, computed through the library.
std::string expected_line(icmLookup* lu, const std::vector<double>& v, int* status) {
    // Just the two channel counts are wanted; the null arguments stand for the details that are
    // not asked for.
    int inn = 0, outn = 0;
    lu->get_spaces(nullptr, &inn, nullptr, &outn, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Both arrays have room for 16 channels and start at zero. The colours passed in have one to
    // four values, well inside that.
    double in[16] = {}, out[16] = {};
    for (size_t i = 0; i < v.size(); i++) in[i] = v[i];
    *status = lu->lookup(out, in);
    std::string s;
    char buf[64];
    // The loop runs over the lookup's own input count, not over v.size(), so the line shows the
    // values that the lookup really consumed.
    for (int i = 0; i < inn; i++) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%.6f" : " %.6f", in[i]);
        s += buf;
    }
    s += " ->";
    for (int i = 0; i < outn; i++) {
        std::snprintf(buf, sizeof buf, " %.6f", out[i]);
        s += buf;
    }
    // Any status other than 0 is worded as clipped here, which is why the caller also checks that
    // the status is at most 1.
    return s + (*status == 0 ? " (0 exact)\n" : " (1 clipped)\n");
}

// Blank-separated numbers (as icceval prints them); false for anything else.
bool parse_numbers_for_test(const std::string& text, std::vector<double>* out) {
    std::istringstream in(text);
    double v;
    out->clear();
    while (in >> v) out->push_back(v);
    // Extraction stops at the first thing that is not a number. With "1 2 x" it stops at the x
    // before the end of the text, so eof() is false and the text is refused; trailing blanks are
    // skipped and do no harm. Empty text fails on the second condition.
    return in.eof() && !out->empty();
}

std::string join(const std::vector<double>& v, const char* sep) {
    std::ostringstream s;
    // Seventeen significant digits bring a double back unchanged when it is read again, so the
    // program looks up exactly the value that the library was given.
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
    // A failed ASSERT leaves this helper but not the test that called it, so the remaining calls
    // in that test still run.
    ASSERT_NE(lu, nullptr) << path << ": " << p.p->errorText;
    std::string expected, input;
    std::vector<std::string> args = o.args;
    // The order is options, profile, colours. The run on standard input below depends on it when
    // it cuts the colours off the end.
    args.push_back(path);
    for (const auto& c : colours) {
        int st = 0;
        expected += expected_line(lu, c, &st);
        ASSERT_LE(st, 1);
        // The count is never reset here; the caller adds it up over several calls.
        if (st == 1) (*clipped)++;
        // An operand holds one colour as "0.25,0.5,0.75", while a line of standard input holds the
        // same numbers separated by blanks.
        args.push_back(join(c, ","));
        input += join(c, " ") + "\n";
    }
    // The expected text is complete, so the lookup is released here, while the profile it came
    // from is still open.
    lu->del();
    std::string what = path;
    for (const std::string& a : o.args) what += " " + a;
    RunResult r = run_program("icceval", args);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, expected) << what;
    // Keeps the options and the profile path and drops the colours, so the program turns to its
    // standard input. For {"-i", "a"} that means the first 2 + 1 = 3 arguments.
    RunResult s = run_program("icceval", std::vector<std::string>(args.begin(), args.begin() + o.args.size() + 1),
                              input);
    EXPECT_EQ(s.status, 0) << what << ": " << s.err;
    EXPECT_EQ(s.out, expected) << what << " (standard input)";
}

class IccEval : public ::testing::Test {
protected:
    // Googletest calls this before each test on a new fixture object, so a test can add files to
    // the directory without disturbing another.
    void SetUp() override {
        spit(dir / "matrix.icc", str(matrix_profile()));
        spit(dir / "gray.icc", str(gray_profile()));
    }
    TempDir dir;
};

TEST_F(IccEval, HelpAndVersion) {
    RunResult h = run_program("icceval", {"--help"});
    EXPECT_EQ(h.status, 0);
    // The usage line is compared up to its newline, so the rest of the help can change freely.
    EXPECT_TRUE(h.out.starts_with("Usage: icceval [-d f|b] [-i INTENT] [-p xyz|lab] [-m] [-s] [-r SCALE] PROFILE [VALUE...]\n"));
    RunResult v = run_program("icceval", {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("icceval ")) << v.out;
}

TEST_F(IccEval, BadCommandLinesExitTwo) {
    const std::string m = dir / "matrix.icc";
    // Each row gives the arguments and the heart of the message; the program name and the hint to
    // try --help are added in the loop. The matrix profile exists, so a status of 2 comes from the
    // command line and not from a file that cannot be opened.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no profile given"},
        {{"-d", "x", m}, "invalid direction 'x' (f or b)"},
        {{"-d", "fwd", m}, "invalid direction 'fwd' (f or b)"},
        {{"-i", "x", m}, "invalid intent 'x' (p, r, s, a, P, S or d)"},
        {{"-i", "", m}, "invalid intent '' (p, r, s, a, P, S or d)"},
        {{"-p", "luv", m}, "invalid PCS 'luv' (xyz or lab)"},
        {{"-q", m}, "unknown option '-q'"},
        {{"-i"}, "option '-i' needs a value"},
        {{"-r", "0", m}, "invalid range '0' (a number above 0, such as 255)"},
        {{"-r", "x", m}, "invalid range 'x' (a number above 0, such as 255)"},
        {{"-d", "b", m, m, "1,1,1"}, "-d does not apply to two profiles (device to PCS to device)"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = run_program("icceval", args);
        EXPECT_EQ(r.status, 2) << message;
        // Nothing may reach standard output when the command line is refused, even where a colour
        // was given as well.
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, "icceval: " + message + "\nTry 'icceval --help' for more information.\n");
    }
}

TEST_F(IccEval, UnreadableProfileOrNoLookupExitsOne) {
    RunResult missing = run_program("icceval", {dir / "none.icc", "1,1,1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "icceval: " + (dir / "none.icc") + ": No such file or directory\n");

    // Version 4 reads (this one offers no lookup); version 5 is refused.
    Bytes v4 = make_profile({}, make_header("mntr", "RGB ", "XYZ ", 4, 0x20));
    spit(dir / "v4.icc", str(v4));
    RunResult r4 = run_program("icceval", {dir / "v4.icc", "1,1,1"});
    EXPECT_EQ(r4.status, 1);
    EXPECT_EQ(r4.err, "icceval: " + (dir / "v4.icc") +
                          ": icc_get_luobj: Unable to locate usable conversion (looked for A2B0, rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC, kTRC)\n");
    Bytes v5 = make_profile({}, make_header("mntr", "RGB ", "XYZ ", 5, 0x20));
    spit(dir / "v5.icc", str(v5));
    RunResult r5 = run_program("icceval", {dir / "v5.icc", "1,1,1"});
    EXPECT_EQ(r5.status, 1);
    EXPECT_EQ(r5.err, "icceval: " + (dir / "v5.icc") + ": icmHeader_read: ICC V4 not supported!\n");
    // This part runs just where the corpus has the file; the test passes without it.
    const std::string srgb4 = corpus_dir() + "/colord/sRGB.icc";
    if (std::filesystem::exists(srgb4)) {
        RunResult s4 = run_program("icceval", {"-s", srgb4, "1,1,1"});
        EXPECT_EQ(s4.status, 0) << s4.err;
        // Compares the first line with its newline and leaves the numbers after it open. If there
        // were no newline, npos + 1 would wrap to 0 and the empty string would fail the
        // comparison.
        EXPECT_EQ(s4.out.substr(0, s4.out.find('\n') + 1),
                  "Lookup MatrixFwd: RGB (3) -> XYZ (3), intent Perceptual, PCS XYZ, version 4\n");
    }

    // A display profile without curves or Luts offers no lookup.
    Bytes bare = make_profile({{"wtpt", xyz_tag(0.9642, 1.0, 0.8249)}}, make_header("mntr", "RGB ", "XYZ "));
    spit(dir / "bare.icc", str(bare));
    ProfileFromBytes p(bare);
    ASSERT_EQ(p.status, 0);
    // This call has to fail before the last check of the test, because it is what fills errorText
    // with the message expected from the program.
    ASSERT_EQ(p.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm), nullptr);
    RunResult nl = run_program("icceval", {dir / "bare.icc", "1,1,1"});
    EXPECT_EQ(nl.status, 1);
    EXPECT_EQ(nl.out, "");
    EXPECT_EQ(nl.err, "icceval: " + (dir / "bare.icc") + ": " + p.p->errorText + "\n");
}

TEST_F(IccEval, AgreesWithTheLibraryLookup) {
    int clipped = 0;
    // The last colour lies outside 0..1 on purpose, to bring out the clipped status.
    const std::vector<std::vector<double>> rgb = {{0, 0, 0}, {1, 1, 1}, {0.25, 0.5, 0.75}, {1, 0, 0}, {0.01, 0.99, 0.3}, {2, -1, 0.5}};
    const std::vector<std::vector<double>> xyz = {{0.9642, 1.0, 0.8249}, {0.2, 0.3, 0.1}, {1.2, 0.1, 0.05}, {0, 0, 0}, {-0.5, 2, 3}};
    const std::vector<std::vector<double>> lab = {{50, 0, 0}, {100, 0, 0}, {60, 80, -90}, {20, -30, 40}};
    const std::string m = dir / "matrix.icc", g = dir / "gray.icc";
    expect_agreement(m, {{}, icmFwd, icmDefaultIntent, 0, icmLuOrdNorm}, rgb, &clipped);
    // The command-line words vary from case to case on purpose: "relative" in full here, single
    // letters elsewhere, and "LAB" in capitals for the backward lookup.
    expect_agreement(m, {{"-p", "lab", "-i", "relative"}, icmFwd, icRelativeColorimetric, icSigLabData, icmLuOrdNorm},
                     rgb, &clipped);
    expect_agreement(m, {{"-i", "a"}, icmFwd, icAbsoluteColorimetric, 0, icmLuOrdNorm}, rgb, &clipped);
    expect_agreement(m, {{"-d", "b", "-i", "p"}, icmBwd, icPerceptual, 0, icmLuOrdNorm}, xyz, &clipped);
    expect_agreement(m, {{"-d", "b", "-p", "LAB", "-m"}, icmBwd, icmDefaultIntent, icSigLabData, icmLuOrdRev}, lab,
                     &clipped);
    expect_agreement(g, {{"-i", "s"}, icmFwd, icSaturation, 0, icmLuOrdNorm}, {{0}, {0.5}, {1}}, &clipped);
    expect_agreement(g, {{"-d", "b", "-p", "xyz"}, icmBwd, icmDefaultIntent, icSigXYZData, icmLuOrdNorm}, xyz,
                     &clipped);
    // Without a single clipped result, the " (1 clipped)" ending would have gone untested in the
    // comparisons above.
    EXPECT_GT(clipped, 0) << "no value exercised the clipped status";
    // Green is -1 here, below the range of the table curve, so the ending is known without asking
    // the library.
    RunResult c = run_program("icceval", {m, "2,-1,0.5"});
    EXPECT_TRUE(c.out.ends_with(" (1 clipped)\n")) << c.out;
    // The skip comes after the checks on the generated profiles, so those have run even where the
    // corpus is absent.
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed under /usr/share/color/icc";
    // Lut profiles of the corpus, both directions and both search orders.
    const std::vector<std::vector<double>> cmyk = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0.2, 0.4, 0.6, 0.1}, {0, 1, 0, 0.5}};
    for (const char* name : {"ghostscript/default_cmyk.icc", "sRGB.icc"}) {
        const std::string path = corpus_dir() + "/" + name;
        ProfileFromBytes p(read_file_bytes(path));
        // A corpus profile that the library does not read is passed over, not counted as a
        // failure.
        if (p.status != 0) continue;
        // The colours must have as many values as the profile has channels: four for CMYK,
        // otherwise three.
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
    // Two of the four values are bad. The good ones around them must still be printed, blanks
    // around commas are accepted, and the exit status reports that something was refused.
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
    // Nothing may follow the third line: one line for the spaces and one for each of the two good
    // values.
    EXPECT_TRUE(lines.peek() == EOF) << r.out;
    // Values are numbered from 1 and good ones count too, so the second and third operands are
    // reported as 2 and 3.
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
    // The conventional order, options first, gives the reference output for the other spellings.
    RunResult before = run_program("icceval", {"-d", "b", "-i", "r", "-s", m, "0.5,0.5,0.4", "-0.1,0.2,0.3"});
    ASSERT_EQ(before.status, 0) << before.err;
    // The first row also bundles two options: in "-si" the s stands alone and the i takes the next
    // argument as its value. The second row uses the long form with an equals sign.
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

std::string sample(const std::string& name) { return std::string(ICC_SOURCE_DIR) + "/samples/" + name; }

// The output numbers of one icceval line ("IN -> OUT (STATUS)").
std::string output_part(const std::string& line) {
    // The first arrow and the last " (" enclose the numbers. In "1 -> 0.5 (0 exact)" they are
    // found at 2 and 8, so four characters from position 4 are returned, " 0.5" with its leading
    // blank. A line without both marks comes back whole.
    size_t a = line.find("->"), b = line.rfind(" (");
    return a == std::string::npos || b == std::string::npos ? line : line.substr(a + 2, b - a - 2);
}

// Device to device through two profiles gives what the transform engine
// gives for the same profiles and intent (doubles, no store rule).
TEST_F(IccEval, TwoProfilesAgreeWithTheEngine) {
    struct Case {
        const char* in;
        const char* out;
        char intent;
        std::vector<std::vector<double>> colours;
    };
    const Case cases[] = {
        {"sample_srgb.icc", "sample_cmyk.icc", 'r', {{1, 0.5, 0}, {0, 0, 0}, {0.2, 0.7, 0.9}}},
        {"sample_cmyk.icc", "sample_srgb.icc", 'p', {{0, 0, 0, 0}, {0.1, 0.8, 0.3, 0.2}}},
        {"sample_gray.icc", "sample_srgb.icc", 'a', {{0.5}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        ProfileFromBytes ps(read_file_bytes(sample(c.in))), pd(read_file_bytes(sample(c.out)));
        ASSERT_EQ(ps.status, 0);
        ASSERT_EQ(pd.status, 0);
        int intent = c.intent == 'r' ? icRelativeColorimetric : c.intent == 'p' ? icPerceptual : icAbsoluteColorimetric;
        // The first colour sets the channel count for its case, so the colours of one case must
        // have equal length.
        const unsigned inn = c.colours[0].size();
        const unsigned outn = std::string(c.out) == "sample_cmyk.icc" ? 4 : 3;
        // Declared after the two profiles and therefore destroyed before them.
        icmHandle<icmTransform> t(new_icmTransform());
        // The engine gets the one intent for both profiles, matching the single -i on the command
        // line.
        ASSERT_EQ(t->init_profiles(ps.p, intent, pd.p, intent, {icmSampleDouble, inn, 0}, {icmSampleDouble, outn, 0}), 0)
            << t->errorText;
        std::vector<std::string> args = {"-i", std::string(1, c.intent), sample(c.in), sample(c.out)};
        std::vector<std::string> expected;
        for (const auto& colour : c.colours) {
            double out[16] = {};
            // A picture of one pixel in one row; the sizes given beside the buffers are in bytes,
            // for instance 3 * 8 = 24 for an RGB input.
            ASSERT_EQ(t->convert_reference(colour.data(), inn * sizeof(double), out, outn * sizeof(double), 1, 1), 0)
                << t->errorText;
            std::string e;
            char buf[64];
            for (unsigned i = 0; i < outn; i++) {
                // The leading blank matches the one that output_part leaves after the arrow.
                std::snprintf(buf, sizeof buf, " %.6f", out[i]);
                e += buf;
            }
            expected.push_back(e);
            args.push_back(join(colour, ","));
        }
        RunResult r = run_program("icceval", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        for (const std::string& e : expected) {
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(output_part(line), e) << line;
        }
        // One line for each colour and no more.
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
}

// -r scales device values in and out (not PCS values); without it a device
// value above 1 gets one note on standard error.
TEST_F(IccEval, RangeScalesDeviceValues) {
    const std::string srgb = sample("sample_srgb.icc"), cmyk = sample("sample_cmyk.icc");
    auto out = [](const RunResult& r) { return output_part(r.out); };
    // Forward: 255,51,0 on a 0..255 scale is 1,0.2,0.
    RunResult unit = run_program("icceval", {srgb, "1,0.2,0"});
    RunResult scaled = run_program("icceval", {"-r", "255", srgb, "255,51,0"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    EXPECT_EQ(out(scaled), out(unit));
    // The input is echoed on the scale it was given in, not on the 0..1 scale used for the lookup.
    EXPECT_TRUE(scaled.out.starts_with("255.000000 51.000000 0.000000 ->")) << scaled.out;
    EXPECT_EQ(scaled.err, "");
    // Backward: PCS values as given, device values times 100.
    RunResult b1 = run_program("icceval", {"-d", "b", srgb, "0.5,0.5,0.4"});
    RunResult b100 = run_program("icceval", {"--range=100", "-d", "b", srgb, "0.5,0.5,0.4"});
    std::vector<double> v1, v100;
    ASSERT_TRUE(parse_numbers_for_test(out(b1), &v1));
    ASSERT_TRUE(parse_numbers_for_test(out(b100), &v100));
    ASSERT_EQ(v1.size(), 3u);
    ASSERT_EQ(v100.size(), 3u);
    // Both numbers were printed to six decimals. Rounding can put v1 off by 5e-7, which becomes
    // 5e-5 after multiplying by 100, so 1e-4 leaves room for it.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(v100[i], v1[i] * 100, 1e-4);
    EXPECT_TRUE(b100.out.starts_with("0.500000 0.500000 0.400000 ->")) << b100.out;
    // Device to device: both ends scaled.
    RunResult d1 = run_program("icceval", {srgb, cmyk, "1,0.2,0"});
    RunResult d255 = run_program("icceval", {"-r", "255", srgb, cmyk, "255,51,0"});
    std::vector<double> w1, w255;
    ASSERT_TRUE(parse_numbers_for_test(out(d1), &w1));
    ASSERT_TRUE(parse_numbers_for_test(out(d255), &w255));
    ASSERT_EQ(w1.size(), 4u);
    ASSERT_EQ(w255.size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(w255[i], w1[i] * 255, 1e-4);
    // The note: once, for device input only.
    RunResult noted = run_program("icceval", {srgb, "255,51,0", "2,0,0"});
    EXPECT_EQ(noted.status, 0);
    EXPECT_EQ(noted.err, "icceval: note: value 1: device values run from 0 to 1; give -r 255 (or -r 100) for values "
                         "on another scale\n");
    // An L* of 50 is far above 1 but is a PCS value, so no note may appear.
    EXPECT_EQ(run_program("icceval", {"-d", "b", "-p", "lab", srgb, "50,0,0"}).err, "");
}

}  // namespace

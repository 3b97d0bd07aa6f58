// The bundled sample profiles: the maker reproduces the checked-in files
// byte for byte, every file reads back cleanly and writes back identically,
// the display profiles convert as their curves say, and the CMYK printer
// profile agrees with its ink model in both directions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "icc/colour/lookup.h"
#include "icc/core/math.h"
#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "samples/cmyk_model.h"
#include "tests/support/memfile.h"

namespace {

// Bare file names, joined both to the checked-in samples directory and to the maker's output
// directories, so they must match what the maker writes.
const char* const kSamples[] = {"sample_srgb.icc", "sample_gray.icc", "sample_cmyk.icc"};

std::string sample_path(const char* name) { return std::string(ICC_SOURCE_DIR) + "/samples/" + name; }

// ICC_BIN_DIR from the environment wins over the build's own bin directory. An empty value counts
// as unset; otherwise the path would become "/make_sample_profiles" at the root.
std::string maker_path() {
    const char* dir = std::getenv("ICC_BIN_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : ICC_BINARY_DIR "/bin") + "/make_sample_profiles";
}

// A checked-in sample, read and with all tags loaded.
struct Sample {
    // Members are initialised in declaration order, so bytes must stay declared before profile,
    // which is built from it. Nothing is asserted here: each test checks profile.status before it
    // uses the profile.
    explicit Sample(const char* name) : bytes(read_file_bytes(sample_path(name))), profile(bytes) {}
    std::vector<uint8_t> bytes;
    ProfileFromBytes profile;
    icc* p() { return profile.p; }
};

// Colour difference as the plain Euclidean distance in Lab: (50, 3, 0) and (50, 0, 4) are 5 apart.
double de(const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

TEST(SampleProfiles, MakerReproducesTheCheckedInFiles) {
    std::string maker = maker_path();
    ASSERT_TRUE(std::filesystem::exists(maker)) << maker << " is missing: build the make_sample_profiles target";
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    std::filesystem::path base = std::filesystem::temp_directory_path() / ("icc_samples_" + std::to_string(::getpid()));
    // Two runs into separate directories, so that output depending on the run or on the target
    // path shows up as a difference.
    std::filesystem::path run[2] = {base / "a", base / "b"};
    for (const auto& dir : run) {
        std::filesystem::create_directories(dir);
        // The log goes beside the profiles. 2>&1 has to follow the file redirection, or error
        // output would miss the log and the search for "clip" with it.
        std::string cmd = maker + " " + dir.string() + " > " + (dir / "log.txt").string() + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // Nothing clipped while filling the tables: only the three "wrote" lines.
        std::vector<uint8_t> log = read_file_bytes((dir / "log.txt").string());
        std::string text(log.begin(), log.end());
        EXPECT_EQ(text.find("clip"), std::string::npos) << text;
    }
    for (const char* name : kSamples) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> first = read_file_bytes((run[0] / name).string());
        std::vector<uint8_t> second = read_file_bytes((run[1] / name).string());
        std::vector<uint8_t> checked_in = read_file_bytes(sample_path(name));
        // Two empty vectors would compare equal, so emptiness is ruled out first.
        ASSERT_FALSE(first.empty());
        // The two comparisons tell different failures apart: a maker whose output varies between
        // runs, and a checked-in file that no longer matches a stable maker.
        EXPECT_TRUE(first == second) << "two runs of the maker differ";
        EXPECT_TRUE(first == checked_in) << "samples/" << name << " is out of date: rerun make_sample_profiles samples";
    }
    // Reached only if no ASSERT has returned earlier; after such a failure the logs and profiles
    // stay behind for inspection.
    std::filesystem::remove_all(base);
}

TEST(SampleProfiles, ReadBackCleanlyAndWriteBackIdentically) {
    // What each header must say, with signatures padded to four characters, and the exact number
    // of tags.
    struct Want { const char* name; const char* cls; const char* space; const char* pcs; unsigned tags; } want[] = {
        {"sample_srgb.icc", "mntr", "RGB ", "XYZ ", 9},
        {"sample_gray.icc", "mntr", "GRAY", "XYZ ", 4},
        {"sample_cmyk.icc", "prtr", "CMYK", "Lab ", 10},
    };
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        Sample s(w.name);
        ASSERT_FALSE(s.bytes.empty()) << sample_path(w.name);
        ASSERT_EQ(s.profile.status, 0) << s.p()->errorText;
        icmHeader* h = s.p()->header;
        EXPECT_EQ(h->deviceClass, text_to_sig(w.cls));
        EXPECT_EQ(h->colorSpace, text_to_sig(w.space));
        EXPECT_EQ(h->pcs, text_to_sig(w.pcs));
        // The size recorded in the header must equal the file length, so the header accounts for
        // every byte.
        EXPECT_EQ(h->size, s.bytes.size());
        // The year is a constant: a date taken from the clock would stop the maker from
        // reproducing its files.
        EXPECT_EQ(h->date.year, 2024u);
        EXPECT_EQ(s.p()->tagCount, w.tags);
        // Has to come before the loop, which expects each tag's object to be present.
        ASSERT_EQ(s.p()->load_all_tags(), 0) << s.p()->errorText;
        for (unsigned i = 0; i < s.p()->tagCount; i++) {
            ASSERT_NE(s.p()->tags[i].object, nullptr);
            EXPECT_NE(s.p()->tags[i].object->typeSig, icmSigUnknownType) << sig_to_text(s.p()->tags[i].tagSig);
        }
        EXPECT_EQ(icc_check_legal(s.p()), 0) << s.p()->errorText;
        // The sink has 64 bytes to spare, so the comparison below takes only the first
        // s.bytes.size() bytes of its buffer.
        MemSink sink(static_cast<unsigned>(s.bytes.size()) + 64);
        ASSERT_EQ(s.p()->write(sink.f, 0), 0) << s.p()->errorText;
        EXPECT_TRUE(std::vector<uint8_t>(sink.buf.begin(), sink.buf.begin() + s.bytes.size()) == s.bytes);
    }
}

TEST(SampleProfiles, DisplayProfilesFollowTheirCurves) {
    Sample rgb("sample_srgb.icc");
    ASSERT_EQ(rgb.profile.status, 0);
    icmLookup* lu = rgb.p()->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm);
    ASSERT_NE(lu, nullptr) << rgb.p()->errorText;
    EXPECT_EQ(lu->kind, icmMatrixFwdType);
    // White is the PCS white (within the colorants' 16-bit fractions).
    double in[3] = {1.0, 1.0, 1.0}, out[3];
    // Statuses 0 and 1 are both accepted throughout these tests; a higher one counts as failure.
    EXPECT_LE(lu->lookup(out, in), 1);
    // White is the sum of the three colorants, each rounded to steps of 1/65536; 2e-4 allows about
    // 13 such steps.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(out[i], icmMath_D50[i], 2e-4);
    // Mid gray: Y is the sRGB curve at 0.5, 0.2140.
    double gray[3] = {0.5, 0.5, 0.5};
    EXPECT_LE(lu->lookup(out, gray), 1);
    // With equal inputs the colorants' Y values add up to 1, so Y is the curve value itself:
    // (0.555 / 1.055) ^ 2.4 = 0.2140.
    EXPECT_NEAR(out[1], std::pow((0.5 + 0.055) / 1.055, 2.4), 2e-4);
    // Red's chromaticity is the sRGB primary's, seen under D50.
    double red[3] = {1.0, 0.0, 0.0};
    lu->lookup(out, red);
    // Green and blue are at zero, so Y is red's share of the white's 1.
    EXPECT_NEAR(out[1], 0.2225, 2e-4);
    // The lookup belongs to the caller and is deleted before lu is reused for the gray profile.
    lu->del();

    Sample g("sample_gray.icc");
    ASSERT_EQ(g.profile.status, 0);
    lu = g.p()->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm);
    ASSERT_NE(lu, nullptr) << g.p()->errorText;
    EXPECT_EQ(lu->kind, icmMonoFwdType);
    double k = 0.5;
    EXPECT_LE(lu->lookup(out, &k), 1);
    // 2.2 * 256 = 563.2 is stored as 563, a gamma of 2.19921875. That gives 0.21776 where 2.2
    // would give 0.21764, a gap the 1e-6 tolerance can tell apart.
    EXPECT_NEAR(out[1], std::pow(0.5, 563.0 / 256.0), 1e-6);  // 2.2 as an 8.8 fixed number
    lu->del();
}

TEST(SampleProfiles, CmykForwardTablesMatchTheInkModel) {
    Sample s("sample_cmyk.icc");
    ASSERT_EQ(s.profile.status, 0);
    icmLookup* fwd = s.p()->get_luobj(icmFwd, icRelativeColorimetric, icSigLabData, icmLuOrdNorm);
    ASSERT_NE(fwd, nullptr) << s.p()->errorText;
    EXPECT_EQ(fwd->kind, icmLutType);
    cmyk_model::Model model;
    // The fixed seed repeats the same colours on each run, so the limits below don't pass or fail
    // by chance.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double worst = 0.0, sum = 0.0;
    const int n = 2000;
    for (int i = 0; i < n; i++) {
        // Braced initialisers are evaluated left to right, so the random draws reach the channels
        // in a defined order. No ink limit applies here: the forward table has to answer for any
        // mix, up to a total of 4.
        double cmyk[4] = {u(rng), u(rng), u(rng), u(rng)}, want[3], got[3];
        model.device_to_lab(cmyk, want);
        ASSERT_LE(fwd->lookup(got, cmyk), 1) << s.p()->errorText;
        double d = de(got, want);
        worst = std::fmax(worst, d);
        sum += d;
    }
    std::printf("A2B1 against the ink model: mean dE %.3f, max dE %.3f\n", sum / n, worst);
    // The mean catches a small error spread over the whole table, the maximum a single bad region
    // that 2000 samples would average away.
    EXPECT_LT(sum / n, 0.2);
    EXPECT_LT(worst, 1.0);
    // Paper is the PCS white.
    double paper[4] = {0, 0, 0, 0}, lab[3];
    fwd->lookup(lab, paper);
    EXPECT_NEAR(lab[0], 100.0, 0.01);
    EXPECT_NEAR(lab[1], 0.0, 0.01);
    EXPECT_NEAR(lab[2], 0.0, 0.01);
    fwd->del();
}

TEST(SampleProfiles, CmykRoundTripOfInGamutColours) {
    Sample s("sample_cmyk.icc");
    ASSERT_EQ(s.profile.status, 0);
    cmyk_model::Model model;
    // Each intent's PCS colour of a printable colour, as that intent's
    // tables see it.
    struct Intent {
        int intent;
        const char* name;
        // Carries a colorimetric Lab colour into the PCS of the intent. A plain function pointer
        // is enough because the lambdas capture nothing.
        void (*to_pcs)(const cmyk_model::Model&, const double*, double*);
        double mean, worst;
    } intents[] = {
        {icRelativeColorimetric, "relative colorimetric",
         [](const cmyk_model::Model&, const double* in, double* out) {
             for (int i = 0; i < 3; i++) out[i] = in[i];
         },
         0.5, 3.0},
        {icPerceptual, "perceptual",
         [](const cmyk_model::Model& m, const double* in, double* out) { m.colorimetric_to_perceptual(in, out); },
         0.5, 3.0},
        {icSaturation, "saturation",
         [](const cmyk_model::Model&, const double* in, double* out) {
             cmyk_model::Model::colorimetric_to_saturation(in, out);
         },
         0.5, 3.0},
    };
    for (const Intent& it : intents) {
        SCOPED_TRACE(it.name);
        // Both directions use the same intent, so the colour that comes back can be compared
        // directly with the intent's own PCS colour.
        icmLookup* fwd = s.p()->get_luobj(icmFwd, it.intent, icSigLabData, icmLuOrdNorm);
        icmLookup* bwd = s.p()->get_luobj(icmBwd, it.intent, icSigLabData, icmLuOrdNorm);
        ASSERT_NE(fwd, nullptr) << s.p()->errorText;
        ASSERT_NE(bwd, nullptr) << s.p()->errorText;
        EXPECT_EQ(fwd->kind, icmLutType);
        // In-gamut colours: printed by ink amounts within 90% of the limit.
        std::mt19937 rng(5);
        // Generator and distribution are created anew for each intent, so all three are tested
        // with the same ink mixes.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        double worst = 0.0, sum = 0.0, worst_ink = 0.0;
        int n = 0;
        while (n < 2000) {
            double cmyk[4] = {u(rng), u(rng), u(rng), 0.7 * u(rng)};
            // Mixes over 90% of the limit are drawn again without counting, so n reaches 2000
            // accepted colours. The margin keeps the samples off the edge of the gamut.
            if (cmyk[0] + cmyk[1] + cmyk[2] + cmyk[3] > 0.9 * cmyk_model::kInkLimit) continue;
            double printed[3], lab[3], dev[4], back[3];
            model.device_to_lab(cmyk, printed);
            it.to_pcs(model, printed, lab);
            ASSERT_LE(bwd->lookup(dev, lab), 1) << s.p()->errorText;
            ASSERT_LE(fwd->lookup(back, dev), 1) << s.p()->errorText;
            // Compared in Lab and not as ink amounts, because different CMYK mixes can print the
            // same colour and the backward table may choose another one than cmyk.
            double d = de(back, lab);
            worst = std::fmax(worst, d);
            sum += d;
            worst_ink = std::fmax(worst_ink, dev[0] + dev[1] + dev[2] + dev[3]);
            n++;
        }
        std::printf("%s: Lab -> B2A -> A2B -> Lab: mean dE %.3f, max dE %.3f over %d colours\n", it.name, sum / n,
                    worst, n);
        EXPECT_LT(sum / n, it.mean);
        EXPECT_LT(worst, it.worst);
        // Tested against the whole limit, not the 90% used for sampling, since the backward table
        // picks its own mix.
        EXPECT_LE(worst_ink, cmyk_model::kInkLimit);
        fwd->del();
        bwd->del();
    }
}

TEST(SampleProfiles, CmykInkLimitAndGamut) {
    Sample s("sample_cmyk.icc");
    ASSERT_EQ(s.profile.status, 0);
    // -1 is no possible ink amount, so an entry left unfilled stands out in the printed line, and
    // for K it also fails the check below.
    double channel_max[4] = {-1, -1, -1, -1};
    double total = s.p()->get_ink_limit(channel_max);
    std::printf("get_ink_limit: %.5f (C %.4f M %.4f Y %.4f K %.4f)\n", total, channel_max[0], channel_max[1],
                channel_max[2], channel_max[3]);
    // The total is a sum over channels that each run from 0 to 1, so it is bounded on both sides
    // here: within the limit, yet above 95% of it.
    EXPECT_LE(total, cmyk_model::kInkLimit);
    EXPECT_GT(total, 0.95 * cmyk_model::kInkLimit);  // the darkest colours use most of it
    for (double m : channel_max) EXPECT_LE(m, 1.0);
    EXPECT_NEAR(channel_max[3], 1.0, 1e-3);          // black generation reaches full K

    icmLookup* gamut = s.p()->get_luobj(icmGamut, icRelativeColorimetric, icSigLabData, icmLuOrdNorm);
    ASSERT_NE(gamut, nullptr) << s.p()->errorText;
    // The gamut table has a single output, so the address of g is enough. A neutral mid gray has
    // to give nearly 0, and a strongly coloured Lab value that the inks can't print more than 0.5.
    double mid[3] = {50, 0, 0}, far[3] = {50, 100, -100}, g = -1.0;
    gamut->lookup(&g, mid);
    EXPECT_LT(g, 0.01);
    gamut->lookup(&g, far);
    EXPECT_GT(g, 0.5);
    gamut->del();
}

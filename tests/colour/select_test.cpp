// Lookup selection: every corpus profile with every function, intent and
// order; hand-made profiles for the selection table, its fallbacks and its
// messages; the ink limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "icc/colour/lookup_lut.h"
#include "tests/colour/lut_fixture.h"
#include "tests/support/memfile.h"

using namespace lutfix;

namespace {

constexpr unsigned int XYZ = icSigXYZData;
constexpr unsigned int LAB = icSigLabData;
constexpr unsigned int RGB = icSigRgbData;
constexpr unsigned int CMYK = icSigCmykData;
constexpr unsigned int GRAY = icSigGrayData;

const int kIntents[] = {0, 1, 2, 3, 97, 98, 99, 4, -1};
const int kFunctions[] = {icmFwd, icmBwd, icmGamut, icmPreview, 4};

const std::set<std::string> kMessages = {
    "icc_get_luobj: Unknown intent",
    "icc_get_luobj: Intent is inappropriate for preview table",
    "icc_get_luobj: Inaproptiate function requested",
    "icc_get_luobj: Intent is inappropriate for Link profile",
    "icc_get_luobj: Intent is inappropriate for Abstract profile",
    "icc_get_luobj: Named Colors not handled yet",
    "icc_get_luobj: Intent is inappropriate for Named Color profile",
    "icc_get_luobj: Unknown profile class",
    "icc_get_luobj: Unable to locate usable conversion",
};

// The message when nothing is usable, which goes on to name what was
// looked for: "... conversion (looked for A2B1, A2B0, ...)".
bool no_conversion_message(const char* text) {
    static const char prefix[] = "icc_get_luobj: Unable to locate usable conversion (looked for ";
    const size_t n = std::strlen(text);
    return std::strncmp(text, prefix, sizeof prefix - 1) == 0 && n > sizeof prefix && text[n - 1] == ')';
}

bool known_message(const char* text) {
    if (kMessages.count(text) || no_conversion_message(text)) return true;
    unsigned int v;
    char tail;
    return std::sscanf(text, "icc_get_luobj: Unknown intent (0x%x%c", &v, &tail) == 2 && tail == ')';
}

// Inputs spread over the natural range of a space.
std::vector<std::vector<double>> grid_for(icmLookup* lu) {
    unsigned int ins;
    int inn;
    lu->get_spaces(&ins, &inn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    double mn[15] = {}, mx[15] = {};
    for (int c = 0; c < 15; c++) mx[c] = 1.0;
    lu->get_ranges(mn, mx, nullptr, nullptr);
    std::vector<std::vector<double>> g;
    const int steps = inn <= 3 ? 4 : 2;
    int total = 1;
    for (int c = 0; c < inn; c++) total *= steps + 1;
    for (int i = 0; i < total; i++) {
        std::vector<double> v(15, 0.0);
        int r = i;
        for (int c = 0; c < inn; c++) {
            v[c] = mn[c] + (mx[c] - mn[c]) * (r % (steps + 1)) / steps;
            r /= steps + 1;
        }
        if (ins == XYZ) {  // keep XYZ inputs plausible: a blend towards D50
            double y = v[1];
            v[0] = 0.9642 * y;
            v[2] = 0.8249 * y * (0.5 + v[2] / 4.0);
        }
        g.push_back(v);
    }
    return g;
}

// ---- Corpus ----

TEST(SelectCorpus, EveryProfileFunctionIntentAndOrder) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed";
    int built = 0, refused = 0;
    for (const std::string& path : corpus_profiles()) {
        SCOPED_TRACE(path);
        ProfileFromBytes pr(read_file_bytes(path));
        if (pr.status != 0) continue;  // unreadable profiles are the reader's matter
        for (int func : kFunctions)
            for (int intent : kIntents)
                for (int order : {icmLuOrdNorm, icmLuOrdRev}) {
                    SCOPED_TRACE("function " + std::to_string(func) + " intent " + std::to_string(intent) +
                                 " order " + std::to_string(order));
                    pr.p->errorCode = 0;
                    pr.p->errorText[0] = '\0';
                    Lu lu(pr.p->get_luobj(func, intent, 0, order));
                    if (!lu) {
                        refused++;
                        EXPECT_TRUE(known_message(pr.p->errorText)) << pr.p->errorText;
                        EXPECT_EQ(pr.p->errorCode, 1);
                        continue;
                    }
                    built++;
                    int kind, f, ord;
                    lu->get_spaces(nullptr, nullptr, nullptr, nullptr, &kind, nullptr, &f, nullptr, &ord);
                    EXPECT_EQ(f, func);
                    EXPECT_EQ(ord, order);
                    int outn;
                    lu->get_spaces(nullptr, nullptr, nullptr, &outn, nullptr, nullptr, nullptr, nullptr, nullptr);
                    for (const auto& in : grid_for(lu.lu)) {
                        double out[15];
                        int st = lu->lookup(out, in.data());
                        ASSERT_LE(st, 1) << pr.p->errorText;
                        for (int c = 0; c < outn; c++) ASSERT_TRUE(std::isfinite(out[c]));
                    }
                }
    }
    std::printf("corpus selection: %d lookups built and evaluated, %d refused with a message\n", built, refused);
    EXPECT_GT(built, 0);
}

// The Lut profiles named in the issue: every function the class serves
// gives a Lut lookup for the relative intent (with XYZ and Lab requested).
TEST(SelectCorpus, LutProfilesGiveLutLookups) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed";
    struct Case {
        const char* path;
        std::vector<int> funcs;
    } cases[] = {
        {"ghostscript/default_cmyk.icc", {icmFwd, icmBwd}},
        {"ghostscript/lab.icc", {icmFwd, icmBwd}},
        {"ITULab.icc", {icmFwd, icmBwd}},
        {"CineLogCurve.icc", {icmFwd}},
        {"LCMSLABI.ICM", {icmFwd, icmBwd}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProfileFromBytes pr(read_file_bytes(corpus_dir() + "/" + c.path));
        ASSERT_EQ(pr.status, 0) << pr.p->errorText;
        for (int func : c.funcs)
            for (unsigned int pcs : {XYZ, LAB}) {
                Lu lu(pr.p->get_luobj(func, icRelativeColorimetric, pcs, icmLuOrdNorm));
                ASSERT_TRUE(lu) << pr.p->errorText;
                EXPECT_EQ(lu->kind, icmLutType);
            }
    }
    // LCMSLABI also has preview tables: a display class serves no preview.
    ProfileFromBytes pr(read_file_bytes(corpus_dir() + "/LCMSLABI.ICM"));
    ASSERT_EQ(pr.status, 0);
    EXPECT_EQ(pr.p->get_luobj(icmPreview, 0, 0, 0), nullptr);
    EXPECT_STREQ(pr.p->errorText, "icc_get_luobj: Inaproptiate function requested");
}

// ---- Hand-made profiles ----

// A Lut for the tag whose CLUT holds the given constant colour.
LutSpec lut_for(const char* tag, unsigned int in, unsigned int out) {
    LutSpec s;
    s.tag = tag;
    s.in_space = in;
    s.out_space = out;
    s.clutPoints = 2;
    return s;
}

// Which Lut tag a lookup uses.
std::string tag_of(icc* p, icmLookup* lu) {
    if (lu == nullptr || lu->kind != icmLutType) return "";
    icmLut* lut = static_cast<iccLuLut*>(lu)->lut;
    for (unsigned int i = 0; i < p->tagCount; i++)
        if (p->tags[i].object == lut) {
            unsigned int t = p->tags[i].tagSig;
            return {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
        }
    return "?";
}

std::string kind_name(icmLookup* lu) {
    static const char* names[] = {"MonoFwd", "MonoBwd", "MatrixFwd", "MatrixBwd", "Lut"};
    return lu == nullptr ? "none" : names[lu->kind];
}

// A device profile of class cls with the given Lut tags (device <-> PCS) and
// optionally matrix/TRC tags; a D50 media white so that absolute intents work.
struct DeviceProfile {
    Prof pf;
    DeviceProfile(const char* cls, unsigned int space, unsigned int pcs, std::vector<const char*> luts,
                  bool matrix, int header_intent = 0)
        : pf(cls, space, pcs, header_intent) {
        pf.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
        for (const char* t : luts) {
            std::string ts = t;
            bool fwd = ts.rfind("A2B", 0) == 0;
            unsigned int in = fwd ? space : pcs, out = fwd ? pcs : space;
            if (ts == "gamt") out = GRAY;
            if (ts.rfind("pre", 0) == 0) in = out = pcs;
            pf.add_lut(lut_for(t, in, out));
        }
        if (matrix) pf.add_matrix_trc();
    }
};

constexpr const char* kNoConv = "icc_get_luobj: Unable to locate usable conversion";

struct Expect {
    int func, intent, order;
    const char* kind;     // "Lut", "MatrixFwd", ... or "none"
    const char* tag;      // for a Lut
    int recorded_intent;  // for an object
    const char* message;  // for none
};

void check(icc* p, const Expect& e) {
    SCOPED_TRACE("function " + std::to_string(e.func) + " intent " + std::to_string(e.intent) + " order " +
                 std::to_string(e.order));
    std::strcpy(p->errorText, "");
    p->errorCode = 0;
    Lu lu(p->get_luobj(e.func, e.intent, 0, e.order));
    EXPECT_EQ(kind_name(lu.lu), e.kind) << p->errorText;
    if (lu) {
        if (lu->kind == icmLutType) {
            EXPECT_EQ(tag_of(p, lu.lu), e.tag);
        }
        EXPECT_EQ(lu->intent, e.recorded_intent);
        EXPECT_EQ(lu->order, e.order);
    } else {
        if (std::strcmp(e.message, kNoConv) == 0)
            EXPECT_TRUE(no_conversion_message(p->errorText)) << p->errorText;
        else
            EXPECT_STREQ(p->errorText, e.message);
        EXPECT_EQ(p->errorCode, 1);
    }
}

TEST(Select, MatrixDisplayWithoutLuts) {
    DeviceProfile d("mntr", RGB, XYZ, {}, true);
    const Expect cases[] = {
        {icmFwd, 1, 0, "MatrixFwd", "", 1, nullptr},
        {icmFwd, 99, 0, "MatrixFwd", "", 0, nullptr},
        {icmBwd, 3, 1, "MatrixBwd", "", 3, nullptr},
        {icmGamut, 1, 0, "none", "", 0, "icc_get_luobj: Inaproptiate function requested"},
        {icmPreview, 0, 0, "none", "", 0, "icc_get_luobj: Inaproptiate function requested"},
        {icmFwd, 4, 0, "none", "", 0, "icc_get_luobj: Unknown intent"},
        {icmFwd, -1, 1, "none", "", 0, "icc_get_luobj: Unknown intent"},
    };
    for (const Expect& e : cases) check(d.pf.p, e);
}

// Lut tags first in the normal order, matrix and mono first in matrix-first
// order; a Gray profile finds its mono model.
TEST(Select, OrderDecidesBetweenLutAndMatrix) {
    DeviceProfile d("mntr", RGB, XYZ, {"A2B0", "A2B1", "B2A0"}, true);
    const Expect cases[] = {
        {icmFwd, 1, 0, "Lut", "A2B1", 1, nullptr},
        {icmFwd, 1, 1, "MatrixFwd", "", 1, nullptr},
        {icmBwd, 0, 0, "Lut", "B2A0", 0, nullptr},
        {icmBwd, 0, 1, "MatrixBwd", "", 0, nullptr},
        {icmBwd, 2, 0, "Lut", "B2A0", 99, nullptr},
    };
    for (const Expect& e : cases) check(d.pf.p, e);
    Prof g("mntr", GRAY, XYZ);
    g.add_curve("kTRC", 2.2);
    check(g.p, {icmFwd, 0, 0, "MonoFwd", "", 0, nullptr});
    check(g.p, {icmBwd, 1, 1, "MonoBwd", "", 1, nullptr});
    // A gray profile with a Lut: matrix-first order still finds mono first.
    g.add_lut(lut_for("A2B0", GRAY, XYZ));
    check(g.p, {icmFwd, 0, 0, "Lut", "A2B0", 0, nullptr});
    check(g.p, {icmFwd, 0, 1, "MonoFwd", "", 0, nullptr});
}

// Only 'A2B0': every intent falls back to it, with 99 for the relative
// intents and the absolute intents kept.
TEST(Select, InputProfileFallsBackToTagZero) {
    DeviceProfile d("scnr", RGB, LAB, {"A2B0"}, false);
    const Expect cases[] = {
        {icmFwd, 0, 0, "Lut", "A2B0", 0, nullptr},   {icmFwd, 1, 0, "Lut", "A2B0", 99, nullptr},
        {icmFwd, 2, 0, "Lut", "A2B0", 99, nullptr},  {icmFwd, 3, 0, "Lut", "A2B0", 3, nullptr},
        {icmFwd, 97, 0, "Lut", "A2B0", 97, nullptr}, {icmFwd, 98, 0, "Lut", "A2B0", 98, nullptr},
        {icmFwd, 99, 0, "Lut", "A2B0", 0, nullptr},  {icmFwd, 1, 1, "Lut", "A2B0", 99, nullptr},
        {icmBwd, 1, 0, "none", "", 0, kNoConv},
    };
    for (const Expect& e : cases) check(d.pf.p, e);
    // The colour space class follows the same table.
    DeviceProfile s("spac", LAB, LAB, {"A2B0", "B2A0"}, false);
    check(s.pf.p, {icmBwd, 3, 0, "Lut", "B2A0", 3, nullptr});
    check(s.pf.p, {icmBwd, 2, 0, "Lut", "B2A0", 99, nullptr});
}

// An absolute intent on a profile without a media white fails the Lut
// attempts; the relative intents go on without one.
TEST(Select, AbsoluteIntentNeedsMediaWhite) {
    Prof pf("scnr", RGB, XYZ);
    pf.add_lut(lut_for("A2B0", RGB, XYZ));
    check(pf.p, {icmFwd, 3, 0, "none", "", 0, kNoConv});
    check(pf.p, {icmFwd, 1, 0, "Lut", "A2B0", 99, nullptr});
}

// Output class: no fallback to tag 0, gamut and preview tables.
TEST(Select, OutputProfile) {
    DeviceProfile d("prtr", CMYK, LAB, {"A2B0", "B2A0", "gamt", "pre0", "pre1"}, false);
    const Expect cases[] = {
        {icmFwd, 0, 0, "Lut", "A2B0", 0, nullptr},
        {icmFwd, 99, 1, "Lut", "A2B0", 0, nullptr},
        {icmFwd, 1, 0, "none", "", 0, kNoConv},
        {icmBwd, 97, 0, "Lut", "B2A0", 97, nullptr},
        {icmBwd, 3, 0, "none", "", 0, kNoConv},
        {icmBwd, 5, 0, "none", "", 0, "icc_get_luobj: Unknown intent"},
        {icmGamut, 1, 0, "Lut", "gamt", 99, nullptr},
        {icmGamut, 99, 0, "Lut", "gamt", 99, nullptr},
        {icmGamut, 98, 0, "Lut", "gamt", 98, nullptr},
        {icmGamut, 4, 0, "none", "", 0, "icc_get_luobj: Unknown intent (0x4)"},
        {icmGamut, 255, 0, "none", "", 0, "icc_get_luobj: Unknown intent (0xff)"},
        {icmPreview, 0, 0, "Lut", "pre0", 0, nullptr},
        {icmPreview, 1, 0, "Lut", "pre1", 1, nullptr},
        {icmPreview, 2, 0, "none", "", 0, kNoConv},
        {icmPreview, 3, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for preview table"},
        {icmPreview, 97, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for preview table"},
        {icmPreview, 99, 0, "none", "", 0, "icc_get_luobj: Unknown intent"},
        {4, 0, 0, "none", "", 0, "icc_get_luobj: Inaproptiate function requested"},
    };
    for (const Expect& e : cases) check(d.pf.p, e);
    // The gamut lookup maps PCS to one channel; the preview lookup PCS to PCS.
    Lu gamut(d.pf.p->get_luobj(icmGamut, 0, XYZ, 0));
    ASSERT_TRUE(gamut);
    unsigned int in, out, pcs;
    int outn;
    gamut->get_spaces(&in, nullptr, &out, &outn, nullptr, nullptr, nullptr, &pcs, nullptr);
    EXPECT_EQ(in, XYZ);
    EXPECT_EQ(out, GRAY);
    EXPECT_EQ(outn, 1);
    Lu preview(d.pf.p->get_luobj(icmPreview, 0, XYZ, 0));
    ASSERT_TRUE(preview);
    preview->get_spaces(&in, nullptr, &out, nullptr, nullptr, nullptr, nullptr, &pcs, nullptr);
    preview->get_native_spaces(nullptr, nullptr, nullptr, nullptr, &pcs);
    EXPECT_EQ(in, XYZ);
    EXPECT_EQ(out, XYZ);
    EXPECT_EQ(pcs, LAB);
}

TEST(Select, LinkProfile) {
    // Link: RGB in, CMYK out (the PCS field holds the output space).
    DeviceProfile d("link", RGB, CMYK, {"A2B0"}, false, 2);
    const Expect cases[] = {
        {icmFwd, 0, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for Link profile"},
        {icmGamut, 0, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for Link profile"},
        {icmFwd, 99, 0, "Lut", "A2B0", 2, nullptr},
        {icmFwd, 2, 1, "Lut", "A2B0", 2, nullptr},
        {icmBwd, 2, 0, "none", "", 0, kNoConv},
        {icmGamut, 2, 0, "none", "", 0, "icc_get_luobj: Inaproptiate function requested"},
    };
    for (const Expect& e : cases) check(d.pf.p, e);
    // The PCS override does not apply to a link.
    Lu lu(d.pf.p->get_luobj(icmFwd, 99, XYZ, 0));
    ASSERT_TRUE(lu);
    unsigned int in, out;
    lu->get_spaces(&in, nullptr, &out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(in, RGB);
    EXPECT_EQ(out, CMYK);
}

// An absolute link intent leaves device values alone: there is no PCS on
// either side to adapt.
TEST(Select, AbsoluteLinkDoesNotAdaptDeviceValues) {
    Prof pf("link", RGB, RGB, icAbsoluteColorimetric);
    pf.add_xyz("wtpt", 0.9505, 1.0, 1.089);
    LutSpec s = lut_for("A2B0", RGB, RGB);
    s.clut = [](const double* g, double* o) { o[0] = g[0]; o[1] = g[1]; o[2] = g[2]; };
    pf.add_lut(s);
    Lu lu(pf.p->get_luobj(icmFwd, 99, 0, 0));
    ASSERT_TRUE(lu) << pf.p->errorText;
    double in[3] = {0.2, 0.5, 0.8}, out[3];
    ASSERT_EQ(lu->lookup(out, in), 0);
    for (int c = 0; c < 3; c++) EXPECT_NEAR(out[c], in[c], 1e-12);
}

TEST(Select, AbstractNamedAndUnknownClasses) {
    DeviceProfile a("abst", LAB, LAB, {"A2B0"}, false);
    const Expect cases[] = {
        {icmFwd, 0, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for Abstract profile"},
        {icmFwd, 2, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for Abstract profile"},
        {icmFwd, 1, 0, "Lut", "A2B0", 1, nullptr},
        {icmFwd, 3, 0, "Lut", "A2B0", 3, nullptr},
        {icmFwd, 99, 1, "Lut", "A2B0", 99, nullptr},
        {icmBwd, 1, 0, "none", "", 0, kNoConv},
        {icmPreview, 1, 0, "none", "", 0, "icc_get_luobj: Inaproptiate function requested"},
    };
    for (const Expect& e : cases) check(a.pf.p, e);
    // Both effective sides of an abstract lookup are the requested PCS.
    Lu lu(a.pf.p->get_luobj(icmFwd, 1, XYZ, 0));
    ASSERT_TRUE(lu);
    unsigned int in, out;
    lu->get_spaces(&in, nullptr, &out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(in, XYZ);
    EXPECT_EQ(out, XYZ);

    Prof n("nmcl", LAB, LAB);
    for (int i : {99, 1, 3}) check(n.p, {icmFwd, i, 0, "none", "", 0, "icc_get_luobj: Named Colors not handled yet"});
    for (int i : {0, 2, 97})
        check(n.p, {icmBwd, i, 0, "none", "", 0, "icc_get_luobj: Intent is inappropriate for Named Color profile"});
    Prof u("xxxx", RGB, XYZ);
    check(u.p, {icmFwd, 0, 0, "none", "", 0, "icc_get_luobj: Unknown profile class"});
}

// ---- Ink limit ----

TEST(InkLimit, Estimates) {
    // A CMYK output profile whose relative table reaches full ink on every
    // channel at its last grid point.
    Prof full("prtr", CMYK, LAB);
    LutSpec s = lut_for("B2A1", LAB, CMYK);
    s.clutPoints = 3;
    s.clut = [](const double* g, double* o) {
        for (int c = 0; c < 4; c++) o[c] = g[0] * (c + 1) / 4.0;
        if (g[0] == 1.0 && g[1] == 1.0 && g[2] == 1.0) o[0] = o[1] = o[2] = o[3] = 1.0;
    };
    full.add_lut(s);
    double mx[4] = {-1, -1, -1, -1};
    EXPECT_DOUBLE_EQ(full.p->get_ink_limit(mx), 4.0);
    for (double v : mx) EXPECT_DOUBLE_EQ(v, 1.0);

    // Without B2A1 the default intent's B2A0 is used; the output tables
    // count: a table that halves every value halves the limit.
    Prof half("prtr", CMYK, LAB);
    LutSpec h = lut_for("B2A0", LAB, CMYK);
    h.outputEntries = 3;
    h.output_curve = [](double x) { return x / 2.0; };
    h.clut = [](const double* g, double* o) { o[0] = g[0]; o[1] = 0.5; o[2] = 0.0; o[3] = g[1]; };
    half.add_lut(h);
    double hm[4];
    EXPECT_DOUBLE_EQ(half.p->get_ink_limit(hm), 1.25);
    EXPECT_DOUBLE_EQ(hm[0], 0.5);
    EXPECT_DOUBLE_EQ(hm[1], 0.25);
    EXPECT_DOUBLE_EQ(hm[2], 0.0);
    EXPECT_DOUBLE_EQ(half.p->get_ink_limit(nullptr), 1.25);

    // No estimate: additive or colorimetric spaces, other classes, no
    // backward lookup, a lookup that is no Lut.
    Prof rgb("mntr", RGB, XYZ);
    rgb.add_matrix_trc();
    EXPECT_EQ(rgb.p->get_ink_limit(nullptr), -1.0);
    Prof input("scnr", CMYK, LAB);
    input.add_lut(lut_for("B2A0", LAB, CMYK));
    EXPECT_EQ(input.p->get_ink_limit(nullptr), -1.0);
    Prof none("prtr", CMYK, LAB);
    none.add_lut(lut_for("A2B0", CMYK, LAB));
    EXPECT_EQ(none.p->get_ink_limit(nullptr), -1.0);
    Prof mono("prtr", sig("1CLR"), XYZ);
    mono.add_curve("kTRC", 1.0);
    EXPECT_EQ(mono.p->get_ink_limit(nullptr), -1.0);
}

TEST(InkLimit, CorpusCmykProfile) {
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed";
    ProfileFromBytes pr(read_file_bytes(corpus_dir() + "/ghostscript/default_cmyk.icc"));
    ASSERT_EQ(pr.status, 0);
    double mx[4];
    double total = pr.p->get_ink_limit(mx);
    std::printf("default_cmyk ink limit %.4f (C %.3f M %.3f Y %.3f K %.3f)\n", total, mx[0], mx[1], mx[2], mx[3]);
    EXPECT_GT(total, 1.0);
    EXPECT_LE(total, 4.0);
    for (double v : mx) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    ProfileFromBytes srgb(read_file_bytes(corpus_dir() + "/ghostscript/srgb.icc"));
    ASSERT_EQ(srgb.status, 0);
    EXPECT_EQ(srgb.p->get_ink_limit(nullptr), -1.0);
}

}  // namespace

// Version 4 tables in black point detection, the intent fallback to the
// perceptual table, the message of a lookup that finds nothing usable, and
// the black point step where the versions mix, on CMYK printers made by the
// library's own writer: a neutral K-only model whose full ink prints L* 12,
// stored as 'mft2' and as 'mAB '/'mBA '.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "icc/colour/black_point.h"
#include "icc/colour/lookup.h"
#include "icc/colour/lookup_lut_ab.h"
#include "icc/colour/lut_fill.h"
#include "icc/colour/normalise.h"
#include "icc/core/icc.h"
#include "icc/tags/lut.h"
#include "icc/tags/lut_ab.h"
#include "icc/transform/transform.h"
#include "tests/colour/lut_fixture.h"
#include "tests/support/memfile.h"

namespace {

using lutfix::Lu;
using lutfix::Prof;
using lutfix::sig;

constexpr double kInkBlack = 12.0;  // L* of full ink
constexpr double kV4ReferenceL = 3.1373;  // L* of the version 4 reference medium black

// Device CMYK to Lab: every ink darkens neutrally.
void printer_a2b(void*, double* out, const double* in) {
    double paper = 1.0;
    for (int c = 0; c < 4; c++) paper *= 1.0 - in[c];
    out[0] = 100.0 - (100.0 - kInkBlack) * (1.0 - paper);
    out[1] = out[2] = 0.0;
}

// Lab to K alone, limited to kMax; linear true to the model, else k
// runs linearly with L* (a table whose round trip bends in the midrange).
struct B2A {
    double kMax = 1.0;
    bool linear = false;
};

void printer_b2a(void* ctx, double* out, const double* in) {
    const B2A* b = static_cast<const B2A*>(ctx);
    double k = b->linear ? 1.0 - in[0] / 100.0 : (100.0 - in[0]) / (100.0 - kInkBlack);
    k = k < 0.0 ? 0.0 : k > b->kMax ? b->kMax : k;
    out[0] = out[1] = out[2] = 0.0;
    out[3] = k;
}

void add_mft2(Prof& pr, const char* tag, bool a2b, B2A* ctx) {
    auto* lut = static_cast<icmLut*>(pr.p->add_tag(sig(tag), sig("mft2")));
    ASSERT_NE(lut, nullptr) << pr.p->errorText;
    lut->inputChan = a2b ? 4 : 3;
    lut->outputChan = a2b ? 3 : 4;
    lut->clutPoints = a2b ? 9 : 33;
    lut->inputEntries = lut->outputEntries = 256;
    ASSERT_EQ(lut->allocate(), 0) << pr.p->errorText;
    ASSERT_EQ(icmLut_set_tables(lut, 0, ctx, a2b ? icSigCmykData : icSigLabData, a2b ? icSigLabData : icSigCmykData,
                                nullptr, nullptr, nullptr, a2b ? printer_a2b : printer_b2a, nullptr, nullptr, nullptr),
              0)
        << pr.p->errorText;
}

// The same model as an A/B Lut: identity curves around a CLUT whose PCS
// side uses the version 4 Lab encoding.
void add_ab(Prof& pr, const char* tag, bool a2b, B2A* ctx) {
    auto* lut = static_cast<icmLutAB*>(pr.p->add_tag(sig(tag), sig(a2b ? "mAB " : "mBA ")));
    ASSERT_NE(lut, nullptr) << pr.p->errorText;
    const unsigned int n = a2b ? 4 : 3, m = a2b ? 3 : 4, points = a2b ? 9 : 33;
    lut->inputChan = n;
    lut->outputChan = m;
    lut->present[icmLutAB_A] = lut->present[icmLutAB_Clut] = lut->present[icmLutAB_B] = true;
    for (unsigned int d = 0; d < n; d++) lut->gridPoints[d] = points;
    ASSERT_EQ(lut->allocate(), 0) << pr.p->errorText;
    std::vector<unsigned int> g(n, 0);
    for (unsigned int at = 0; at + m <= lut->clutAllocated; at += m) {
        double in[4], out[4];
        for (unsigned int d = 0; d < n; d++) in[d] = g[d] / (points - 1.0);
        if (a2b) {
            printer_a2b(ctx, out, in);
            icmNorm_lab8_from_colour(lut->clutTable + at, out);
        } else {
            icmNorm_lab8_to_colour(in, in);
            printer_b2a(ctx, lut->clutTable + at, in);
        }
        for (int d = static_cast<int>(n) - 1; d >= 0; d--) {
            if (++g[d] < points) break;
            g[d] = 0;
        }
    }
}

// A CMYK printer of the given version, written by the library and read
// back, with the tables of the listed intents (0 perceptual, 1 relative,
// 2 saturation): the writer wants every intent of an output profile, so
// the tags of the others are renamed in the written bytes (to 'a2B1',
// 'b2A1', ...), which leaves a profile without them. The relative tables
// use rel, the others perc.
struct Printer {
    int version = 4;
    bool ab = true;
    std::vector<int> intents = {0, 1, 2};
    B2A perc, rel;
};

void gamut_all_in(void*, double* out, const double*) { out[0] = 0.0; }

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

std::vector<uint8_t> make_printer(Printer spec) {
    Prof pr("prtr", icSigCmykData, icSigLabData);
    if (spec.version >= 4) {
        pr.p->header->majorVersion = 4;
        pr.p->header->minorVersion = 2;
        pr.p->isV4 = true;
    }
    pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
    for (int i = 0; i < 3; i++) {
        const std::string a2b = "A2B" + std::to_string(i), b2a = "B2A" + std::to_string(i);
        B2A* b = i == 1 ? &spec.rel : &spec.perc;
        if (spec.ab) {
            add_ab(pr, a2b.c_str(), true, b);
            add_ab(pr, b2a.c_str(), false, b);
        } else {
            add_mft2(pr, a2b.c_str(), true, b);
            add_mft2(pr, b2a.c_str(), false, b);
        }
    }
    auto* gamt = static_cast<icmLut*>(pr.p->add_tag(sig("gamt"), sig("mft2")));
    EXPECT_NE(gamt, nullptr);
    if (gamt == nullptr) return {};
    gamt->inputChan = 3;
    gamt->outputChan = 1;
    gamt->clutPoints = 2;
    gamt->inputEntries = gamt->outputEntries = 2;
    EXPECT_EQ(gamt->allocate(), 0);
    EXPECT_EQ(icmLut_set_tables(gamt, 0, nullptr, icSigLabData, icSigGrayData, nullptr, nullptr, nullptr, gamut_all_in,
                                nullptr, nullptr, nullptr),
              0);
    for (const char* t : {"desc", "cprt"}) {
        auto* d = pr.p->add_tag(sig(t), sig(t[0] == 'd' ? "desc" : "text"));
        EXPECT_NE(d, nullptr);
        if (d != nullptr) {
            EXPECT_EQ(d->allocate(), 0);
        }
    }
    MemSink sink;
    EXPECT_EQ(pr.p->write(sink.f, 0), 0) << pr.p->errorText;
    std::vector<uint8_t> bytes(sink.buf.begin(), sink.buf.begin() + pr.p->header->size);
    for (uint32_t i = 0, n = be32(bytes, 128); i < n; i++) {
        uint8_t* s = &bytes[132 + 12 * i];
        const bool lut = (s[0] == 'A' && s[1] == '2' && s[2] == 'B') || (s[0] == 'B' && s[1] == '2' && s[2] == 'A');
        bool keep = true;
        if (lut) {
            keep = false;
            for (int k : spec.intents) keep = keep || s[3] == '0' + k;
        }
        if (!keep) s[0] = static_cast<uint8_t>(s[0] + ('a' - 'A'));  // 'A2B1' -> 'a2B1'
    }
    return bytes;
}

double lstar(const icmVec3 xyz) {
    icmVec3 lab;
    icmMath_xyz_to_lab(icmMath_D50, lab, xyz);
    return lab[0];
}

}  // namespace

// Black points of the same printer stored as 'mft2' and as 'mAB '/'mBA ' in
// a version 4 profile: perceptual and saturation give the reference black
// for both storages, the relative intent the same fitted or estimated black.
TEST(BlackPointV4, AbTablesTakeEveryPathOfTheLutTables) {
    struct Case {
        const char* what;
        B2A rel;
        int intent;
        bool destination;
        double expectL;  // < 0: only equal between the two storages
    };
    const Case cases[] = {
        {"perceptual source", {}, icPerceptual, false, kV4ReferenceL},
        {"perceptual destination", {}, icPerceptual, true, kV4ReferenceL},
        {"saturation destination", {}, icSaturation, true, kV4ReferenceL},
        {"relative source, full ink", {}, icRelativeColorimetric, false, kInkBlack},
        {"relative destination, straight", {}, icRelativeColorimetric, true, kInkBlack},
        // The bent round trip is fitted: its black differs from the ink's.
        {"relative destination, fitted", {1.0, true}, icRelativeColorimetric, true, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double found[2];
        for (int ab = 0; ab < 2; ab++) {
            Printer spec;
            spec.ab = ab == 1;
            spec.rel = c.rel;
            ProfileFromBytes pf(make_printer(spec), nullptr, true);
            ASSERT_EQ(pf.status, 0) << pf.p->errorText;
            ASSERT_TRUE(pf.p->isV4);
            Lu lu(pf.p->get_luobj(c.destination ? icmBwd : icmFwd, c.intent, icSigLabData, icmLuOrdNorm));
            ASSERT_TRUE(lu);
            EXPECT_EQ(lu->kind, ab ? icmLutABType : icmLutType);
            icmVec3 black;
            const int rv = c.destination ? icmBlackPoint_destination(pf.p, c.intent, black)
                                         : icmBlackPoint_source(pf.p, c.intent, black);
            ASSERT_EQ(rv, 0) << pf.p->errorText;
            found[ab] = lstar(black);
        }
        if (c.expectL >= 0.0) {
            EXPECT_NEAR(found[0], c.expectL, 0.01);
        } else {
            EXPECT_GT(std::fabs(found[0] - kInkBlack), 1.0) << found[0];
        }
        EXPECT_NEAR(found[1], found[0], 0.02) << "mft2 " << found[0] << ", A/B " << found[1];
    }
}

// The relative destination black's first estimate: L* 0 through the
// perceptual table, back through the colorimetric one. Here the relative
// table stops at 90 % K (L* 20.8, within the straight-midrange tolerance),
// the perceptual one prints full ink (L* 12).
TEST(BlackPointV4, RelativeBlackStartsFromThePerceptualTable) {
    Printer spec;
    spec.version = 2;
    spec.ab = false;
    spec.rel.kMax = 0.9;
    ProfileFromBytes pf(make_printer(spec));
    ASSERT_EQ(pf.status, 0) << pf.p->errorText;
    icmVec3 black;
    ASSERT_EQ(icmBlackPoint_destination(pf.p, icRelativeColorimetric, black), 0) << pf.p->errorText;
    EXPECT_NEAR(lstar(black), kInkBlack, 0.05);
    // Without a perceptual table the relative round trip alone decides.
    spec.intents = {1};
    ProfileFromBytes rel(make_printer(spec));
    ASSERT_EQ(rel.status, 0) << rel.p->errorText;
    ASSERT_EQ(icmBlackPoint_destination(rel.p, icRelativeColorimetric, black), 0) << rel.p->errorText;
    EXPECT_NEAR(lstar(black), 100.0 - 0.9 * (100.0 - kInkBlack), 0.1);
}

// With intentFallback, an output profile with only perceptual tables serves
// every intent through them, both ways, and says which tag stands in; the
// specified selection (flag clear) refuses and names what it looked for.
TEST(IntentFallback, OutputProfileUsesThePerceptualTables) {
    Printer spec;
    spec.intents = {0};
    ProfileFromBytes pf(make_printer(spec), nullptr, true);
    ASSERT_EQ(pf.status, 0) << pf.p->errorText;
    struct Case {
        int func, intent;
        const char* tag;
        const char* missing;  // "" when the intent's own tag serves
        int recorded;
    };
    const Case cases[] = {
        {icmFwd, icPerceptual, "A2B0", "", icPerceptual},
        {icmFwd, icRelativeColorimetric, "A2B0", "A2B1", icmDefaultIntent},
        {icmFwd, icSaturation, "A2B0", "A2B2", icmDefaultIntent},
        {icmFwd, icAbsoluteColorimetric, "A2B0", "A2B1", icAbsoluteColorimetric},
        {icmBwd, icRelativeColorimetric, "B2A0", "B2A1", icmDefaultIntent},
        {icmBwd, icSaturation, "B2A0", "B2A2", icmDefaultIntent},
        {icmBwd, icmDefaultIntent, "B2A0", "", icPerceptual},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " for intent " + std::to_string(c.intent));
        pf.p->intentFallback = false;
        Lu none(pf.p->get_luobj(c.func, c.intent, 0, icmLuOrdNorm));
        if (c.missing[0] != '\0') {
            EXPECT_FALSE(none);
            // Backward, a version 4 profile also tries the 'mAB ' of the intent.
            std::string looked = c.missing;
            if (c.func == icmBwd) looked += std::string(", A2B") + c.missing[3];
            const std::string want = "icc_get_luobj: Unable to locate usable conversion (looked for " + looked +
                                     ", rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC, kTRC)";
            EXPECT_EQ(pf.p->errorText, want);
        }
        pf.p->intentFallback = true;
        Lu lu(pf.p->get_luobj(c.func, c.intent, 0, icmLuOrdNorm));
        ASSERT_TRUE(lu) << pf.p->errorText;
        EXPECT_EQ(lu->tagSig, sig(c.tag));
        EXPECT_EQ(lu->missingTag, c.missing[0] != '\0' ? sig(c.missing) : 0u);
        EXPECT_EQ(lu->intent, c.recorded);
    }
}

// A tag that is present but cannot be read gives its own reason with the
// message: damaged fields of an 'mAB ' (offsets from the tag's start), each
// reason being what reading the tag itself says.
TEST(IntentFallback, UnreadableTagGivesItsReason) {
    Printer spec;
    spec.intents = {0};
    const std::vector<uint8_t> good = make_printer(spec);
    size_t tagAt = 0, tagSize = 0;
    for (uint32_t i = 0, n = be32(good, 128); i < n; i++)
        if (be32(good, 132 + 12 * i) == sig("A2B0")) {
            tagAt = be32(good, 132 + 12 * i + 4);
            tagSize = be32(good, 132 + 12 * i + 8);
        }
    ASSERT_NE(tagAt, 0u);
    const size_t clut = be32(good, tagAt + 24);
    struct Damage {
        const char* what;
        size_t at;  // within the tag
        std::vector<uint8_t> bytes;
        const char* reason;  // a part of the reason
    };
    const Damage damages[] = {
        {"CLUT precision 0", clut + 16, {0}, "precision 0"},
        {"one grid point", clut, {1}, "grid points"},
        {"CLUT beyond the tag", 24, {0x7f, 0, 0, 0}, ""},
        {"B curves beyond the tag", 12, {0x7f, 0, 0, 0}, ""},
        {"five inputs", 8, {5}, ""},
        {"a curve of another type", be32(good, tagAt + 12), {'x', 'y', 'z', 'w'}, ""},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> bytes = good;
        ASSERT_LT(d.at + d.bytes.size(), tagSize);
        std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + static_cast<long>(tagAt + d.at));
        std::string reason;
        {
            ProfileFromBytes direct(bytes, nullptr, true);
            ASSERT_EQ(direct.status, 0) << direct.p->errorText;
            ASSERT_EQ(direct.p->read_tag(sig("A2B0")), nullptr);
            reason = direct.p->errorText;
        }
        EXPECT_NE(reason.find(d.reason), std::string::npos) << reason;
        ProfileFromBytes pf(bytes, nullptr, true);
        // The reason comes again on a second call, which finds the same
        // message already in the profile.
        for (int call = 0; call < 2; call++) {
            Lu lu(pf.p->get_luobj(icmFwd, icPerceptual, 0, icmLuOrdNorm));
            EXPECT_FALSE(lu);
            EXPECT_EQ(std::string(pf.p->errorText),
                      "icc_get_luobj: Unable to locate usable conversion (looked for A2B0, rXYZ/gXYZ/bXYZ/rTRC/gTRC/"
                      "bTRC, kTRC; A2B0: " + reason + ")");
        }
        // Read on its own first, the tag's failure is still the reason.
        ProfileFromBytes again(bytes, nullptr, true);
        EXPECT_EQ(again.p->read_tag(sig("A2B0")), nullptr);
        Lu lu(again.p->get_luobj(icmFwd, icPerceptual, 0, icmLuOrdNorm));
        EXPECT_NE(std::string(again.p->errorText).find("A2B0: " + reason), std::string::npos) << again.p->errorText;
    }
}

// Where a version 4 perceptual table meets a version 2 profile, the
// transform applies the black point step by itself (sRGB's L* 0 lands on
// the reference black's K), unless told not to; relative tables of the same
// versions, or two version 4 profiles, get none.
TEST(MixedVersions, TransformAppliesTheBlackPointStepByDefault) {
    Prof srgb("mntr", icSigRgbData, icSigXYZData);
    srgb.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
    srgb.add_matrix_trc();
    Printer spec;
    ProfileFromBytes v4(make_printer(spec), nullptr, true);
    ASSERT_EQ(v4.status, 0) << v4.p->errorText;
    spec.version = 2;
    spec.ab = false;
    ProfileFromBytes v2(make_printer(spec));
    ASSERT_EQ(v2.status, 0) << v2.p->errorText;
    struct Case {
        const char* what;
        icc* dst;
        int intent;
        bool autoStep;
        bool expectStep;
    };
    const Case cases[] = {
        {"v2 matrix to v4 perceptual", v4.p, icPerceptual, true, true},
        {"v2 matrix to v4 saturation", v4.p, icSaturation, true, true},
        {"turned off", v4.p, icPerceptual, false, false},
        {"v4 relative", v4.p, icRelativeColorimetric, true, false},
        {"v4 absolute", v4.p, icAbsoluteColorimetric, true, false},
        {"v2 to v2 perceptual", v2.p, icPerceptual, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        icmTransform* t = new_icmTransform();
        ASSERT_NE(t, nullptr);
        t->set_auto_black_point(c.autoStep);
        icmPixelLayout in, out;
        in.sample = out.sample = icmSampleDouble;
        in.channels = 3;
        out.channels = 4;
        ASSERT_EQ(t->init_profiles(srgb.p, c.intent, c.dst, c.intent, in, out), 0) << t->errorText;
        EXPECT_EQ(t->pcsStep.enabled, c.expectStep);
        const double black[3] = {0, 0, 0};
        double k[4], ref[4];
        ASSERT_EQ(t->convert(black, sizeof black, k, sizeof k, 1, 1), 0) << t->errorText;
        ASSERT_EQ(t->convert_reference(black, sizeof black, ref, sizeof ref, 1, 1), 0) << t->errorText;
        for (int i = 0; i < 4; i++) EXPECT_EQ(k[i], ref[i]);
        if (c.expectStep) {
            // The matrix profile's black (XYZ 0) lands on the reference black.
            double v[3] = {0.0, 0.0, 0.0};
            icmBlackPoint_apply(t->pcsStep, icSigXYZData, v);
            EXPECT_NEAR(lstar(v), kV4ReferenceL, 1e-3);
        }
        t->del();
    }
    // The same decision for the lookups alone, either way round.
    Lu f4(v4.p->get_luobj(icmFwd, icPerceptual, icSigXYZData, icmLuOrdNorm));
    Lu b2(v2.p->get_luobj(icmBwd, icPerceptual, icSigXYZData, icmLuOrdNorm));
    Lu f4r(v4.p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    ASSERT_TRUE(f4 && b2 && f4r);
    EXPECT_TRUE(icmBlackPoint_mixed_versions(f4.lu, b2.lu));
    EXPECT_FALSE(icmBlackPoint_mixed_versions(f4r.lu, b2.lu));
    icmPcsStep step;
    EXPECT_EQ(icmBlackPoint_for_mode(icmBpcOff, v4.p, icPerceptual, f4.lu, v2.p, icPerceptual, b2.lu, &step), 0);
    EXPECT_FALSE(step.enabled);
    EXPECT_EQ(icmBlackPoint_for_mode(icmBpcAuto, v4.p, icPerceptual, f4.lu, v2.p, icPerceptual, b2.lu, &step), 0);
    EXPECT_TRUE(step.enabled);
}

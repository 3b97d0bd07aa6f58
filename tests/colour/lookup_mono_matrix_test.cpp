// Mono and matrix/TRC lookup objects: real profiles of the corpus and
// hand-made profiles for the white point, scaling, failure and clipping cases.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "icc/colour/lookup_mono_matrix.h"
#include "icc/core/math.h"
#include "icc/tags/arrays.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

constexpr unsigned int XYZ = icSigXYZData;
constexpr unsigned int LAB = icSigLabData;
// Two checks depend on these exact decimals. The adaptation tests use them as the source white at
// a tolerance of 1e-12, and MissingMediaWhitePoint compares the fallback white with them at a
// tolerance of 0. Values read back from a profile header are rounded to 1/65536: 0.9642 becomes
// 63190/65536, about 3e-6 higher.
const V3 D50 = {0.9642, 1.0, 0.8249};

// ---- An independent Bradford adaptation, for checking the lookups ----

M3 mul(const M3& a, const M3& b) {
    // The empty braces zero the matrix, which the += below relies on.
    M3 r{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) r[i][j] += a[i][k] * b[k][j];
    return r;
}

V3 mul_vec(const M3& m, const V3& v) {
    V3 r{};
    for (int i = 0; i < 3; i++) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

// Inverts by dividing the transposed cofactors by the determinant. The matrix must be
// non-singular, because the determinant is not tested. The only caller passes the fixed cone
// matrix in bradford.
M3 invert(const M3& m) {
    double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    M3 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            // Cofactor of (j, i).
            int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            // The cyclic indices carry the cofactor's sign, so no separate plus or minus is
            // needed. For i = 0, j = 1 they give r0 = 2, r1 = 0, c0 = 1, c1 = 2, that is m[2][1] *
            // m[0][2] - m[2][2] * m[0][1], which is already the negated minor.
            r[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    return r;
}

// The matrix that maps XYZ seen under white sw to XYZ seen under white dw.
M3 bradford(const V3& dw, const V3& sw) {
    // The standard Bradford matrix, which takes XYZ to cone-like responses. Each row yields one
    // response.
    const M3 b = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    V3 d = mul_vec(b, dw), s = mul_vec(b, sw);
    // Each response is scaled by the ratio of the destination white to the source white. Equal
    // whites give ratios of 1, so the result is then the identity up to rounding.
    M3 diag = {{{d[0] / s[0], 0, 0}, {0, d[1] / s[1], 0}, {0, 0, d[2] / s[2]}}};
    // Vectors are columns, so the product applies from right to left: to cone space, scale, back
    // to XYZ. Swapping the factors would scale XYZ itself and give a different adaptation.
    return mul(invert(b), mul(diag, b));
}

V3 to_lab(const V3& white, const V3& xyz) {
    V3 r;
    icmMath_xyz_to_lab(white.data(), r.data(), xyz.data());
    return r;
}

// A tolerance of 0 demands equal values, which callers use where a number should be copied rather
// than computed. The checks are EXPECTs, so all three channels are reported even when the first
// one fails.
void expect_near3(const V3& a, const V3& b, double tol) {
    for (int i = 0; i < 3; i++) EXPECT_NEAR(a[i], b[i], tol) << "channel " << i;
}

// ---- Building lookups as lookup selection would ----

// Deletes the lookup when the test ends.
struct Lu {
    // Owned by this object once passed in, and null when construction of the lookup failed. The
    // tests declare a Lu after its profile, so it is destroyed first, while the profile that the
    // lookup points to still exists.
    icmLookup* lu = nullptr;
    Lu() = default;
    explicit Lu(icmLookup* l) : lu(l) {}
    // Copying is ruled out because two owners would call del() on the same lookup.
    Lu(const Lu&) = delete;
    Lu& operator=(const Lu&) = delete;
    ~Lu() {
        if (lu) lu->del();
    }
    icmLookup* operator->() const { return lu; }
    // Being explicit, this works in conditions and in ASSERT_TRUE but not where a plain bool is
    // compared; EXPECT_EQ needs a static_cast.
    explicit operator bool() const { return lu != nullptr; }
};

// A lookup of the model that fits the device space (mono for one channel,
// matrix otherwise), with the spaces that lookup selection passes.
icmLookup* make_lookup(icc* p, int function, int intent, unsigned int requested_pcs, bool mono) {
    // The first group of spaces passed on is the profile's own, the second the one the caller
    // sees. Only the PCS side differs between them: the requested PCS is the output side going
    // forward and the input side going backward. The cast on one arm of each conditional is needed
    // because the two constructors return unrelated pointer types.
    unsigned int dev = p->header->colorSpace, pcs = p->header->pcs;
    if (function == icmFwd)
        return mono ? static_cast<icmLookup*>(new_iccLuMonoFwd(p, dev, pcs, pcs, dev, requested_pcs, requested_pcs,
                                                               intent, function))
                    : new_iccLuMatrixFwd(p, dev, pcs, pcs, dev, requested_pcs, requested_pcs, intent, function);
    return mono ? static_cast<icmLookup*>(new_iccLuMonoBwd(p, pcs, dev, pcs, requested_pcs, dev, requested_pcs,
                                                           intent, function))
                : new_iccLuMatrixBwd(p, pcs, dev, pcs, requested_pcs, dev, requested_pcs, intent, function);
}

// Runs the whole lookup. Status 0 means normal, 1 means a value was clipped and 2 means failure. A
// caller that passes no status pointer accepts clipping, but a failure is reported with the
// profile's error text. A caller that passes one must check it itself.
V3 run(icmLookup* lu, const V3& in, int* status = nullptr) {
    // Starts at zero so that channels a lookup does not write, such as the last two of a mono
    // backward lookup, have a defined value.
    V3 out = {0, 0, 0};
    int st = lu->lookup(out.data(), in.data());
    if (status) *status = st;
    else EXPECT_LE(st, 1) << lu->profile->errorText;
    return out;
}

// ---- Corpus ----

struct CorpusCase {
    const char* path;  // below the corpus directory
    bool mono;
};

const CorpusCase kCorpus[] = {
    {"ghostscript/srgb.icc", false}, {"ghostscript/a98.icc", false}, {"ghostscript/rommrgb.icc", false},
    {"ghostscript/sgray.icc", true},  {"Gray-CIE_L.icc", true},
};

class CorpusProfile {
public:
    explicit CorpusProfile(const CorpusCase& c) : prof(read_file_bytes(corpus_dir() + "/" + c.path)), mono(c.mono) {}
    bool ok() const { return prof.status == 0; }
    icc* p() const { return prof.p; }
    // Reads the tag directly instead of asking a lookup, so the lookups' white can be checked
    // against it. The profile must have been read and must hold a 'wtpt' with at least one XYZ
    // value.
    V3 media_white() const {
        icmTagObject* t = prof.p->read_tag(icm_sig("wtpt"));
        const icmXYZArray* a = static_cast<const icmXYZArray*>(t);
        return {a->data[0].X, a->data[0].Y, a->data[0].Z};
    }
    V3 illuminant() const { return {prof.p->header->illuminant[0], prof.p->header->illuminant[1], prof.p->header->illuminant[2]}; }
    ProfileFromBytes prof;
    bool mono;
};

// Device values in 0..1: a grid for three channels, a ramp for one.
std::vector<V3> device_grid(bool mono) {
    // The ramp has 21 points in steps of 0.05 and the grid 9 * 9 * 9 = 729 points in steps of 1/8.
    // Both include 0 and 1, so the ends of the curves are covered. Mono values sit in channel 0
    // and the other two stay zero.
    std::vector<V3> g;
    if (mono) {
        for (int i = 0; i <= 20; i++) g.push_back({i / 20.0, 0, 0});
        return g;
    }
    for (int r = 0; r <= 8; r++)
        for (int gr = 0; gr <= 8; gr++)
            for (int b = 0; b <= 8; b++) g.push_back({r / 8.0, gr / 8.0, b / 8.0});
    return g;
}

// Runs body for every corpus profile that can be read.
template <class Body>
void for_each_corpus_profile(Body body) {
    // An ASSERT that fails inside body returns from body alone, so the remaining profiles are
    // still tested. An unreadable profile counts as a failure and is not silently passed over.
    for (const CorpusCase& cc : kCorpus) {
        SCOPED_TRACE(cc.path);
        CorpusProfile cp(cc);
        if (!cp.ok()) {
            ADD_FAILURE() << "cannot read " << cc.path;
            continue;
        }
        body(cp);
    }
}

// A macro, because GTEST_SKIP returns from the function it is expanded in. Inside a helper
// function it would leave only the helper, and the test would carry on.
#define SKIP_WITHOUT_CORPUS() \
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed"

TEST(LookupCorpus, DeviceWhiteGivesPcsWhiteRelativeAndMediaWhiteAbsolute) {
    SKIP_WITHOUT_CORPUS();
    for_each_corpus_profile([](CorpusProfile& cp) {
        Lu rel(make_lookup(cp.p(), icmFwd, icRelativeColorimetric, XYZ, cp.mono));
        Lu abs(make_lookup(cp.p(), icmFwd, icAbsoluteColorimetric, XYZ, cp.mono));
        ASSERT_TRUE(rel && abs) << cp.p()->errorText;
        V3 white = {1, 1, 1};
        // The colorants of a well-made profile sum to the PCS white within
        // their encoding's precision.
        expect_near3(run(rel.lu, white), cp.illuminant(), 5e-4);
        expect_near3(run(abs.lu, white), cp.media_white(), 5e-4);
        // The lookup holds the tag's white and the header's illuminant.
        expect_near3({rel->media_white[0], rel->media_white[1], rel->media_white[2]}, cp.media_white(), 0);
        // The tolerance is 0 because this is a copy of the header's number. The device white above
        // goes through colorants and curves and so needs 5e-4.
        expect_near3({rel->pcs_white[0], rel->pcs_white[1], rel->pcs_white[2]}, cp.illuminant(), 0);
        // Device black is PCS black for these curves.
        expect_near3(run(rel.lu, {0, 0, 0}), {0, 0, 0}, 1e-12);
    });
}

// Uses a forward and a backward lookup with the same intent and PCS, so that whatever one applies
// (adaptation, Lab conversion) the other must undo.
TEST(LookupCorpus, ForwardThenBackwardReturnsDeviceValues) {
    SKIP_WITHOUT_CORPUS();
    for_each_corpus_profile([](CorpusProfile& cp) {
        for (int intent : {icPerceptual, icRelativeColorimetric, icAbsoluteColorimetric, icmAbsoluteSaturation})
            for (unsigned int pcs : {XYZ, LAB}) {
                SCOPED_TRACE("intent " + std::to_string(intent) + (pcs == LAB ? " Lab" : " XYZ"));
                Lu fwd(make_lookup(cp.p(), icmFwd, intent, pcs, cp.mono));
                Lu bwd(make_lookup(cp.p(), icmBwd, intent, pcs, cp.mono));
                ASSERT_TRUE(fwd && bwd) << cp.p()->errorText;
                // The mono backward lookup neutralises an absolute Lab value
                // along the straight line from black to the media white's
                // Lab, which the media white's grays only approximately
                // follow; that case round-trips to about 1e-4.
                double tol = cp.mono && pcs == LAB && icm_is_absolute_intent(intent) ? 2e-4 : 1e-6;
                int checked = 0;
                for (const V3& d : device_grid(cp.mono)) {
                    V3 lin;
                    ASSERT_EQ(fwd->lookup_input(lin.data(), d.data()), 0);
                    // A device value is used only if its linear values lie in 0..1. Outside that
                    // range the backward curves may clip, and the original value could not come
                    // back. Only channel 0 matters for a mono profile.
                    bool inside = true;
                    for (int i = 0; i < (cp.mono ? 1 : 3); i++) inside = inside && lin[i] >= 0 && lin[i] <= 1;
                    if (!inside) continue;
                    V3 back = run(bwd.lu, run(fwd.lu, d));
                    for (int i = 0; i < (cp.mono ? 1 : 3); i++) ASSERT_NEAR(back[i], d[i], tol) << "at " << d[0] << " " << d[1] << " " << d[2];
                    checked++;
                }
                // Guards against the filter above skipping nearly everything, which would let the
                // test pass without comparing anything.
                EXPECT_GT(checked, 10);
            }
    });
}

TEST(LookupCorpus, AbsoluteDiffersFromRelativeByAdaptationToMediaWhite) {
    SKIP_WITHOUT_CORPUS();
    for_each_corpus_profile([](CorpusProfile& cp) {
        // The destination is the media white and the source is D50, since relative PCS values are
        // seen under D50. The decimal constant is used and not the header's rounded illuminant,
        // whose error of some 1e-6 would exceed the 1e-12 tolerance below.
        M3 adapt = bradford(cp.media_white(), D50);
        // All three absolute intents are held to the same adaptation of the relative colorimetric
        // result.
        for (int abs_intent : {icAbsoluteColorimetric, icmAbsolutePerceptual, icmAbsoluteSaturation}) {
            Lu relf(make_lookup(cp.p(), icmFwd, icRelativeColorimetric, XYZ, cp.mono));
            Lu absf(make_lookup(cp.p(), icmFwd, abs_intent, XYZ, cp.mono));
            Lu relb(make_lookup(cp.p(), icmBwd, icRelativeColorimetric, XYZ, cp.mono));
            Lu absb(make_lookup(cp.p(), icmBwd, abs_intent, XYZ, cp.mono));
            ASSERT_TRUE(relf && absf && relb && absb) << cp.p()->errorText;
            for (const V3& d : device_grid(cp.mono)) {
                V3 rel = run(relf.lu, d);
                expect_near3(run(absf.lu, d), mul_vec(adapt, rel), 1e-12);
                // The backward absolute lookup undoes the adaptation first.
                V3 a = run(relb.lu, rel), b = run(absb.lu, mul_vec(adapt, rel));
                // A mono backward lookup has one device channel, so only that one is compared. The
                // tolerance is wider than for the forward direction because the values have gone
                // through the curves' inverse.
                for (int i = 0; i < (cp.mono ? 1 : 3); i++) EXPECT_NEAR(a[i], b[i], 1e-6);
                // And the object's own conversions are the same adaptation.
                V3 t;
                absf->relative_to_absolute(t.data(), rel.data());
                expect_near3(t, mul_vec(adapt, rel), 1e-12);
                // Input and output are the same array here, so this also requires the conversion
                // to read all of its input before overwriting it.
                absf->absolute_to_relative(t.data(), t.data());
                expect_near3(t, rel, 1e-12);
            }
        }
    });
}

// Checks three properties at each grid point: running the input, middle and output stages in turn
// equals one call of lookup, a lookup may write over its own input, and lookup_inverse_input
// undoes lookup_input.
TEST(LookupCorpus, StagesComposeToLookupAndLookupWorksInPlace) {
    SKIP_WITHOUT_CORPUS();
    for_each_corpus_profile([](CorpusProfile& cp) {
        for (int function : {icmFwd, icmBwd})
            for (int intent : {icRelativeColorimetric, icAbsoluteColorimetric})
                for (unsigned int pcs : {XYZ, LAB}) {
                    Lu lu(make_lookup(cp.p(), function, intent, pcs, cp.mono));
                    Lu fwd(make_lookup(cp.p(), icmFwd, intent, pcs, cp.mono));
                    ASSERT_TRUE(lu && fwd);
                    for (const V3& d : device_grid(cp.mono)) {
                        // A backward lookup needs PCS values, so they are made by running the
                        // device grid forward with the same intent and PCS. That keeps them to
                        // colours the profile can produce.
                        V3 in = function == icmFwd ? d : run(fwd.lu, d);
                        V3 whole = run(lu.lu, in), staged = in;
                        int st = lu->lookup_input(staged.data(), staged.data());
                        // Combining with OR keeps the check below valid: clipping in several
                        // stages still gives 1, while a 2 from one stage gives at least 2 and
                        // fails.
                        st |= lu->lookup_middle(staged.data(), staged.data());
                        st |= lu->lookup_output(staged.data(), staged.data());
                        EXPECT_LE(st, 1);
                        int n = function == icmBwd && cp.mono ? 1 : 3;
                        for (int i = 0; i < n; i++) EXPECT_NEAR(staged[i], whole[i], 1e-12);
                        V3 same = in;
                        lu->lookup(same.data(), same.data());
                        // Exact equality is right here, since the same calculation runs with only
                        // the output address changed. The staged run above is allowed 1e-12.
                        for (int i = 0; i < n; i++) EXPECT_EQ(same[i], whole[i]);
                        if (function == icmFwd) {
                            // The inverse input stage undoes the input stage.
                            V3 lin, back;
                            lu->lookup_input(lin.data(), d.data());
                            lu->lookup_inverse_input(back.data(), lin.data());
                            for (int i = 0; i < (cp.mono ? 1 : 3); i++) EXPECT_NEAR(back[i], d[i], 1e-6);
                        }
                    }
                }
    });
}

// The white for the Lab conversion is the header illuminant under the absolute intent as well, not
// the media white. An absolute lookup of paper white therefore does not come out as Lab (100, 0,
// 0) unless the two whites agree.
TEST(LookupCorpus, LabPcsIsXyzConvertedAgainstTheHeaderIlluminant) {
    SKIP_WITHOUT_CORPUS();
    for_each_corpus_profile([](CorpusProfile& cp) {
        for (int intent : {icRelativeColorimetric, icAbsoluteColorimetric}) {
            Lu x(make_lookup(cp.p(), icmFwd, intent, XYZ, cp.mono));
            Lu l(make_lookup(cp.p(), icmFwd, intent, LAB, cp.mono));
            ASSERT_TRUE(x && l);
            for (const V3& d : device_grid(cp.mono)) expect_near3(run(l.lu, d), to_lab(cp.illuminant(), run(x.lu, d)), 1e-9);
        }
    });
}

// ---- Hand-made profiles ----

Bytes xyz_tag(const std::vector<V3>& values) {
    // Writes the type signature, four reserved zero bytes, then three 16.16 fixed-point numbers
    // per colour. An empty list gives a well-formed tag with no values, which several tests use as
    // a tag that is present but unusable.
    Bytes b;
    b.sig("XYZ ").u32(0);
    for (const V3& v : values) b.s15f16(v[0]).s15f16(v[1]).s15f16(v[2]);
    return b;
}

Bytes curve_gamma(double g) {
    Bytes b;
    // A count of 1 marks the single entry as an exponent in 8.8 fixed point. The exponent is
    // therefore rounded: 2.2 * 256 = 563.2 is stored as 563, so the curve's real exponent is
    // 563/256 = 2.19921875. Expected values must use that number.
    b.sig("curv").u32(0).u32(1).u16(static_cast<uint32_t>(std::lround(g * 256.0)));
    return b;
}

Bytes curve_linear() {
    Bytes b;
    // A count of 0 stands for the identity curve.
    b.sig("curv").u32(0).u32(0);
    return b;
}

Bytes curve_table(const std::vector<double>& t) {
    Bytes b;
    // The table needs at least two entries, since a count of 0 means identity and a count of 1 an
    // exponent. Entries are spaced evenly over inputs 0..1 and rounded to 16 bits: 0.2 is stored
    // exactly as 13107, while 0.5 gives 32767.5 and is stored as 32768.
    b.sig("curv").u32(0).u32(static_cast<uint32_t>(t.size()));
    for (double v : t) b.u16(static_cast<uint32_t>(std::lround(v * 65535.0)));
    return b;
}

// sRGB-like colorants relative to D50.
const V3 kRed = {0.4361, 0.2225, 0.0139}, kGreen = {0.3851, 0.7169, 0.0971}, kBlue = {0.1431, 0.0606, 0.7141};

// Describes a matrix profile that works as it stands; a test changes only the fields it is about.
// The default colorants add up to about (0.9643, 1.0, 0.8251), close to D50, so device white lands
// near the PCS white. Clearing an optional field leaves its tag out.
struct MatrixSpec {
    const char* cmm = "test";
    const char* cls = "mntr";
    V3 red = kRed, green = kGreen, blue = kBlue;
    // Multiplies the colorants only; the white and black points are written unscaled.
    double scale = 1.0;
    std::optional<Bytes> trc = curve_gamma(2.2);
    std::optional<V3> wtpt = V3{0.9505, 1.0, 1.089};
    std::optional<V3> bkpt;
};

Bytes with_cmm(Bytes h, const char* cmm) {
    // Bytes 4 to 7 of an ICC header hold the preferred CMM signature. The name must have at least
    // four characters. The header is taken by value, so the caller's copy is unchanged.
    for (int i = 0; i < 4; i++) h.data()[4 + i] = static_cast<uint8_t>(cmm[i]);
    return h;
}

Bytes matrix_profile(const MatrixSpec& s) {
    auto scaled = [&](const V3& v) { return V3{v[0] * s.scale, v[1] * s.scale, v[2] * s.scale}; };
    std::vector<TagSpec> tags = {{"rXYZ", xyz_tag({scaled(s.red)})},
                                 {"gXYZ", xyz_tag({scaled(s.green)})},
                                 {"bXYZ", xyz_tag({scaled(s.blue)})}};
    if (s.trc) {
        // One curve serves all three channels, so equal device values give equal linear values.
        tags.push_back({"rTRC", *s.trc});
        tags.push_back({"gTRC", *s.trc});
        tags.push_back({"bTRC", *s.trc});
    }
    if (s.wtpt) tags.push_back({"wtpt", xyz_tag({*s.wtpt})});
    if (s.bkpt) tags.push_back({"bkpt", xyz_tag({*s.bkpt})});
    return make_profile(tags, with_cmm(make_header(s.cls, "RGB ", "XYZ "), s.cmm));
}

Bytes mono_profile(const char* pcs, const Bytes& trc, std::optional<V3> wtpt = V3{0.9505, 1.0, 1.089},
                   const char* space = "GRAY") {
    std::vector<TagSpec> tags = {{"kTRC", trc}};
    if (wtpt) tags.push_back({"wtpt", xyz_tag({*wtpt})});
    return make_profile(tags, make_header("mntr", space, pcs));
}

TEST(LuMatrix, KcmsColorantScaling) {
    // Colorants stored scaled by 100 under the 'KCMS' CMM are divided back;
    // the same profile stored at scale 1 gives the same lookups. The
    // colorants are multiples of 1/256 so that both scales encode exactly.
    MatrixSpec s1;
    // A multiple of 1/256 is also a multiple of 1/65536, before and after scaling by 100: 112/256
    // = 0.4375 and 43.75 are both stored without rounding. That is what allows the 1e-12
    // comparison between the two profiles.
    s1.red = {112 / 256.0, 57 / 256.0, 4 / 256.0};
    s1.green = {99 / 256.0, 184 / 256.0, 25 / 256.0};
    s1.blue = {37 / 256.0, 15 / 256.0, 183 / 256.0};
    ProfileFromBytes unit(matrix_profile(s1));
    MatrixSpec s100 = s1;
    s100.cmm = "KCMS";
    s100.scale = 100.0;
    ProfileFromBytes kcms(matrix_profile(s100));
    ASSERT_EQ(unit.status, 0);
    ASSERT_EQ(kcms.status, 0);
    for (int function : {icmFwd, icmBwd}) {
        Lu a(make_lookup(unit.p, function, icRelativeColorimetric, XYZ, false));
        Lu b(make_lookup(kcms.p, function, icRelativeColorimetric, XYZ, false));
        ASSERT_TRUE(a && b);
        for (const V3& d : device_grid(false)) {
            V3 in = d;
            // Scaled down so that the grid's largest PCS value, (0.9, 0.9, 0.8), stays below the
            // white. Many grid points are still outside the gamut; run accepts the clipping, and
            // both lookups must clip alike.
            if (function == icmBwd) in = {d[0] * 0.9, d[1] * 0.9, d[2] * 0.8};
            expect_near3(run(b.lu, in), run(a.lu, in), 1e-12);
        }
    }

    // When the matrix is divided: exactly when the CMM is 'KCMS' and more than
    // four of the nine elements exceed 5.0.
    struct Case {
        const char* name;
        const char* cmm;
        V3 r, g, b;
        bool divided;
    };
    // The rows isolate each condition. The first has eight elements above 5 but another CMM. The
    // rows with four and five sixes sit on either side of the count limit. The row of fives shows
    // that the comparison is strict, since 5 is stored exactly and still does not count.
    const Case cases[] = {
        {"scaled, other CMM", "test", {43.61, 22.25, 1.39}, {38.51, 71.69, 9.71}, {14.31, 6.06, 71.41}, false},
        {"scale 1, KCMS", "KCMS", kRed, kGreen, kBlue, false},
        {"four above 5", "KCMS", {6, 6, 0.1}, {0.1, 6, 0.1}, {0.1, 0.1, 6}, false},
        {"five above 5", "KCMS", {6, 6, 0.1}, {0.1, 6, 0.1}, {6, 0.1, 6}, true},
        {"five equal to 5", "KCMS", {5, 5, 0.1}, {0.1, 5, 0.1}, {5, 0.1, 5}, false},
        {"all nine above 5", "KCMS", {60, 6, 7}, {8, 90, 10}, {11, 12, 80}, true},
        // Stored values whose quotient by 100 differs in the last bit from
        // their product with 0.01.
        {"divided, not scaled by 0.01",
         "KCMS",
         {327693 / 65536.0, 327695 / 65536.0, 0.1},
         {0.1, 327697 / 65536.0, 0.1},
         {327699 / 65536.0, 0.1, 327718 / 65536.0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatrixSpec s;
        s.cmm = c.cmm;
        s.red = c.r;
        s.green = c.g;
        s.blue = c.b;
        ProfileFromBytes pr(matrix_profile(s));
        ASSERT_EQ(pr.status, 0);
        Lu lu(make_lookup(pr.p, icmFwd, icRelativeColorimetric, XYZ, false));
        ASSERT_TRUE(lu) << pr.p->errorText;
        const iccLuMatrix* m = static_cast<const iccLuMatrix*>(lu.lu);
        // Each colorant is one column of the matrix, so the indices are swapped between this array
        // and m->matrix.
        const V3 cols[3] = {c.r, c.g, c.b};
        // The tolerance below is scaled by the same factor. Storage rounds a colorant by at most
        // half of 1/65536, about 7.6e-6, which 2e-5 covers, and the division shrinks that error
        // along with the value.
        double k = c.divided ? 0.01 : 1.0;
        for (int col = 0; col < 3; col++)
            for (int row = 0; row < 3; row++)
                EXPECT_NEAR(m->matrix[row][col], cols[col][row] * k, 2e-5 * k) << row << "," << col;
        if (c.divided) {
            // Exactly the stored colorants divided by 100.
            const unsigned int sigs[3] = {icm_sig("rXYZ"), icm_sig("gXYZ"), icm_sig("bXYZ")};
            for (int col = 0; col < 3; col++) {
                const icmXYZArray* a = static_cast<const icmXYZArray*>(pr.p->read_tag(sigs[col]));
                ASSERT_NE(a, nullptr);
                // The tag must still hold the stored numbers after the lookup was made. Dividing
                // the tag's data in place would break this check and would divide it again for the
                // next lookup.
                const double stored[3] = {a->data[0].X, a->data[0].Y, a->data[0].Z};
                for (int row = 0; row < 3; row++)
                    EXPECT_EQ(m->matrix[row][col], stored[row] / 100.0) << row << "," << col;
            }
        }
        // The inverse is the inverse of the matrix actually used.
        M3 mm, inv;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) mm[i][j] = m->matrix[i][j], inv[i][j] = m->inverse[i][j];
        // Also confirms that a forward lookup carries the inverse, and that it was computed after
        // the division and not from the stored colorants.
        M3 id = mul(mm, inv);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) EXPECT_NEAR(id[i][j], i == j ? 1.0 : 0.0, 1e-9);
    }
}

// Covers both models, two profile classes, seven intents and both directions, with 'wtpt' either
// left out or present without values. The two forms of missing white must behave the same.
TEST(LuLookup, MissingMediaWhitePoint) {
    // Without a usable 'wtpt' the relative intents use D50; the absolute ones
    // fail, except for a device link.
    const char* msg = "icc_lookup: Profile is missing Media White Point Tag";
    struct Variant {
        const char* name;
        bool emptyTag;  // an 'XYZ ' tag with no values instead of no tag
    };
    for (Variant v : {Variant{"no wtpt", false}, Variant{"empty wtpt", true}})
        for (const char* cls : {"mntr", "link"})
            for (bool mono : {false, true})
                for (int intent : {0, 1, 2, 99, 3, 97, 98}) {
                    SCOPED_TRACE(std::string(v.name) + " " + cls + (mono ? " mono" : " matrix") + " intent " +
                                 std::to_string(intent));
                    std::vector<TagSpec> tags;
                    if (mono) {
                        tags = {{"kTRC", curve_gamma(1.8)}};
                    } else {
                        tags = {{"rXYZ", xyz_tag({kRed})}, {"gXYZ", xyz_tag({kGreen})}, {"bXYZ", xyz_tag({kBlue})},
                                {"rTRC", curve_gamma(2.2)}, {"gTRC", curve_gamma(2.2)}, {"bTRC", curve_gamma(2.2)}};
                    }
                    if (v.emptyTag) tags.push_back({"wtpt", xyz_tag({})});
                    ProfileFromBytes pr(make_profile(tags, make_header(cls, mono ? "GRAY" : "RGB ", "XYZ ")));
                    ASSERT_EQ(pr.status, 0);
                    // Intents 3, 97 and 98 need the media white and fail without it, unless the
                    // class is a device link. Intents 0, 1, 2 and 99 succeed in every class
                    // tested.
                    bool fails = (intent == 3 || intent == 97 || intent == 98) && std::string(cls) != "link";
                    for (int function : {icmFwd, icmBwd}) {
                        Lu lu(make_lookup(pr.p, function, intent, XYZ, mono));
                        if (fails) {
                            EXPECT_FALSE(lu);
                            EXPECT_STREQ(pr.p->errorText, msg);
                            EXPECT_EQ(pr.p->errorCode, 1);
                        } else {
                            ASSERT_TRUE(lu) << pr.p->errorText;
                            // The tolerance of 0 shows that the fallback is the decimal D50
                            // constant and not the header's rounded illuminant.
                            expect_near3({lu->media_white[0], lu->media_white[1], lu->media_white[2]}, D50, 0);
                            // The failed tag reads leave nothing behind.
                            EXPECT_EQ(pr.p->errorCode, 0);
                            EXPECT_STREQ(pr.p->errorText, "");
                            // With D50 as media white, absolute equals relative.
                            for (int i = 0; i < 3; i++)
                                for (int j = 0; j < 3; j++)
                                    EXPECT_NEAR(lu->to_absolute[i][j], i == j ? 1.0 : 0.0, 1e-12);
                        }
                    }
                }
}

TEST(LuLookup, WhiteAndBlackPoints) {
    struct Case {
        const char* name;
        std::optional<V3> bkpt;
        bool emptyBkpt;
        // The expected return value of get_white_black: 1 when the black point was assumed to be
        // zero, 0 when it came from the tag.
        int assumed;
        V3 black;
    };
    const Case cases[] = {
        {"no bkpt", std::nullopt, false, 1, {0, 0, 0}},
        {"empty bkpt", std::nullopt, true, 1, {0, 0, 0}},
        {"bkpt", V3{0.0123, 0.0125, 0.0101}, false, 0, {0.0123, 0.0125, 0.0101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatrixSpec s;
        s.bkpt = c.bkpt;
        Bytes bytes = matrix_profile(s);
        // MatrixSpec can leave 'bkpt' out or write one value, but cannot write a tag without
        // values, so this case builds its tag list by hand.
        if (c.emptyBkpt) {
            std::vector<TagSpec> tags = {{"rXYZ", xyz_tag({kRed})},     {"gXYZ", xyz_tag({kGreen})},
                                         {"bXYZ", xyz_tag({kBlue})},    {"rTRC", curve_gamma(2.2)},
                                         {"gTRC", curve_gamma(2.2)},    {"bTRC", curve_gamma(2.2)},
                                         {"wtpt", xyz_tag({*s.wtpt})}, {"bkpt", xyz_tag({})}};
            bytes = make_profile(tags);
        }
        ProfileFromBytes pr(bytes);
        ASSERT_EQ(pr.status, 0);
        Lu lu(make_lookup(pr.p, icmFwd, icAbsoluteColorimetric, XYZ, false));
        ASSERT_TRUE(lu) << pr.p->errorText;
        EXPECT_EQ(pr.p->errorCode, 0);
        // Starts at -1, a value no case expects, so an output left unwritten is noticed. This
        // matters most for the black point, whose expected value is zero in two of the cases.
        V3 w{-1, -1, -1}, b{-1, -1, -1};
        EXPECT_EQ(lu->get_white_black(w.data(), b.data()), c.assumed);
        expect_near3(w, *s.wtpt, 1e-4);
        expect_near3(b, c.black, 1e-4);
        // Both pointers may be null; the call then only reports whether the black point was
        // assumed.
        EXPECT_EQ(lu->get_white_black(nullptr, nullptr), c.assumed);
    }
}

// The matrix is inverted when the lookup is made, whichever direction is asked for. A forward
// lookup thus fails too, although it could be evaluated without the inverse. The code is 2 here,
// against 1 for a missing white point.
TEST(LuMatrix, SingularMatrixFails) {
    MatrixSpec s;
    s.green = s.red;  // two equal columns
    ProfileFromBytes pr(matrix_profile(s));
    ASSERT_EQ(pr.status, 0);
    for (int function : {icmFwd, icmBwd}) {
        Lu lu(make_lookup(pr.p, function, icRelativeColorimetric, XYZ, false));
        EXPECT_FALSE(lu);
        EXPECT_STREQ(pr.p->errorText, "icc_new_iccLuMatrix: Matrix wasn't invertable");
        EXPECT_EQ(pr.p->errorCode, 2);
    }
}

TEST(LuMatrix, MissingOrMistypedTagsGiveNoLookup) {
    auto base = [] {
        return std::vector<TagSpec>{{"rXYZ", xyz_tag({kRed})},  {"gXYZ", xyz_tag({kGreen})}, {"bXYZ", xyz_tag({kBlue})},
                                    {"rTRC", curve_gamma(2.2)}, {"gTRC", curve_gamma(2.2)}, {"bTRC", curve_gamma(2.2)},
                                    {"wtpt", xyz_tag({D50})}};
    };
    struct Case {
        const char* name;
        const char* sig;       // the tag to change
        std::optional<Bytes> data;  // its replacement, or none to drop it
    };
    const Case cases[] = {
        {"no rTRC", "rTRC", std::nullopt},
        {"no gTRC", "gTRC", std::nullopt},
        {"no bTRC", "bTRC", std::nullopt},
        {"rTRC not a curve", "rTRC", xyz_tag({kRed})},
        {"bTRC not a curve", "bTRC", xyz_tag({kRed})},
        {"no rXYZ", "rXYZ", std::nullopt},
        {"gXYZ not XYZ", "gXYZ", curve_gamma(1.0)},
        {"bXYZ without values", "bXYZ", xyz_tag({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TagSpec> tags;
        // Copies the complete tag set except for the one under test, which is replaced in its
        // place or dropped. Each case thus differs from a working profile in a single tag.
        for (TagSpec& t : base()) {
            if (t.sig != c.sig) tags.push_back(t);
            else if (c.data) tags.push_back({t.sig, *c.data});
        }
        ProfileFromBytes pr(make_profile(tags));
        ASSERT_EQ(pr.status, 0);
        for (int function : {icmFwd, icmBwd}) {
            Lu lu(make_lookup(pr.p, function, icRelativeColorimetric, XYZ, false));
            EXPECT_FALSE(lu);
            // No message of the lookup's own (a tag read may leave its own).
            EXPECT_NE(std::string(pr.p->errorText).rfind("icc_lookup", 0), 0u);
            // Searching backward from position 0 can match only at the start of the text, so this
            // is a test for a prefix. Any other message, or none, is accepted.
            EXPECT_NE(std::string(pr.p->errorText).rfind("icc_new_iccLuMatrix", 0), 0u);
        }
    }
}

// Each failing row breaks one condition and keeps the rest: the three-channel profile does have a
// valid 'kTRC', for example, so only its device space can be the cause. The PCS asked for is the
// profile's own, so no PCS conversion is involved.
TEST(LuMono, ConstructionNeedsOneChannelAnXyzOrLabPcsAndACurve) {
    struct Case {
        const char* name;
        const char* space;
        const char* pcs;
        std::optional<Bytes> ktrc;
        bool ok;
    };
    const Case cases[] = {
        {"gray XYZ", "GRAY", "XYZ ", curve_gamma(2.2), true},
        {"gray Lab", "GRAY", "Lab ", curve_gamma(2.2), true},
        {"three channels", "RGB ", "XYZ ", curve_gamma(2.2), false},
        {"Luv PCS", "GRAY", "Luv ", curve_gamma(2.2), false},
        {"no kTRC", "GRAY", "XYZ ", std::nullopt, false},
        {"kTRC not a curve", "GRAY", "XYZ ", xyz_tag({D50}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TagSpec> tags = {{"wtpt", xyz_tag({D50})}};
        if (c.ktrc) tags.push_back({"kTRC", *c.ktrc});
        ProfileFromBytes pr(make_profile(tags, make_header("mntr", c.space, c.pcs)));
        ASSERT_EQ(pr.status, 0);
        for (int function : {icmFwd, icmBwd}) {
            Lu lu(make_lookup(pr.p, function, icRelativeColorimetric, pr.p->header->pcs, true));
            EXPECT_EQ(static_cast<bool>(lu), c.ok) << pr.p->errorText;
            if (lu) {
                EXPECT_EQ(lu->kind, function == icmFwd ? icmMonoFwdType : icmMonoBwdType);
            }
        }
    }
}

TEST(LuMono, BackwardDiscardsChroma) {
    // Relative intents keep only the lightness (Lab) or Y (XYZ); absolute
    // intents neutralise along the media white, so chroma is dropped too.
    for (const char* native : {"XYZ ", "Lab "}) {
        ProfileFromBytes pr(mono_profile(native, curve_gamma(2.2)));
        ASSERT_EQ(pr.status, 0);
        for (int intent : {icPerceptual, icRelativeColorimetric, icAbsoluteColorimetric}) {
            SCOPED_TRACE(std::string(native) + " intent " + std::to_string(intent));
            Lu lab(make_lookup(pr.p, icmBwd, intent, LAB, true));
            Lu xyz(make_lookup(pr.p, icmBwd, intent, XYZ, true));
            ASSERT_TRUE(lab && xyz);
            // The three inputs share L* = 50. The first and third have different chroma and must
            // agree under every intent tested; the neutral one is compared for the relative
            // intents only.
            double a = run(lab.lu, {50, 20, -30})[0], b = run(lab.lu, {50, 0, 0})[0], c = run(lab.lu, {50, -7, 4})[0];
            EXPECT_NEAR(a, c, 1e-12);
            if (intent != icAbsoluteColorimetric) {
                EXPECT_NEAR(a, b, 1e-12);
            }
            // Both colours have Y = 0.5 but very different X and Z, so a result that depended on
            // either would show up as a difference.
            double x1 = run(xyz.lu, {0.1, 0.5, 0.2})[0], x2 = run(xyz.lu, {0.9, 0.5, 0.05})[0];
            EXPECT_NEAR(x1, x2, 1e-12);
            // Relative Y = 0.5 is the curve value 0.5 with an XYZ PCS and
            // L*(0.5) / 100 with a Lab PCS, through the curve's inverse.
            double v = std::string(native) == "Lab " ? (116.0 * std::cbrt(0.5) - 16.0) / 100.0 : 0.5;
            if (intent != icAbsoluteColorimetric) {
                // Inverts the stored exponent, 563/256. With an XYZ PCS the device value is
                // 0.5^(256/563), about 0.730. With a Lab PCS, L* is about 76.07, so it is
                // 0.7607^(256/563), about 0.883.
                EXPECT_NEAR(x1, std::pow(v, 1 / (563.0 / 256.0)), 1e-9);
            }
        }
    }
}

TEST(LuMono, ForwardMapsTheCurveValueOntoTheWhite) {
    // A linear curve: value 0.5 is Lab (50, 0, 0) with a Lab PCS and half the
    // PCS white with an XYZ PCS, before any conversion to the asked-for PCS.
    struct Case {
        const char* native;
        unsigned int requested;
        V3 expected;
    };
    V3 halfWhite = {0.9642 * 0.5, 0.5, 0.8249 * 0.5};
    const Case cases[] = {
        {"Lab ", LAB, {50, 0, 0}},
        {"XYZ ", XYZ, halfWhite},
        {"XYZ ", LAB, to_lab(D50, halfWhite)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.native) + (c.requested == LAB ? " to Lab" : " to XYZ"));
        ProfileFromBytes pr(mono_profile(c.native, curve_linear()));
        ASSERT_EQ(pr.status, 0);
        Lu lu(make_lookup(pr.p, icmFwd, icRelativeColorimetric, c.requested, true));
        ASSERT_TRUE(lu);
        V3 v{0.5, 0, 0}, out;
        ASSERT_EQ(lu->lookup_input(v.data(), v.data()), 0);
        EXPECT_EQ(v[0], 0.5);
        ASSERT_EQ(lu->lookup_middle(out.data(), v.data()), 0);
        // The header stores D50 to 16 fractional bits.
        expect_near3(out, c.expected, 3e-5);
        // The full lookup must equal the middle stage's result exactly. The conversion to the
        // requested PCS, as in the XYZ to Lab row, is therefore done by the end of the middle
        // stage, and the output stage changes nothing going forward.
        expect_near3(run(lu.lu, {0.5, 0, 0}), out, 0);
    }
    // Lab (100 v, 0, 0) to XYZ is v's lightness along the white.
    ProfileFromBytes lab(mono_profile("Lab ", curve_linear()));
    Lu lu(make_lookup(lab.p, icmFwd, icRelativeColorimetric, XYZ, true));
    ASSERT_TRUE(lu);
    V3 x = run(lu.lu, {0.5, 0, 0});
    // The lightness formula inverted: L* = 50 gives (66/116)^3, about 0.184. Only Y is checked,
    // because the white's Y is exactly 1 while X and Z depend on the rounded illuminant.
    EXPECT_NEAR(x[1], std::pow((50 + 16) / 116.0, 3), 1e-12);
}

TEST(LuLookup, ClippedCurveGivesStatusOne) {
    // Table (0.2, 0.5, 0.8): forward clips inputs outside 0..1, backward
    // clips values outside 0.2..0.8, both to usable edge values.
    Bytes table = curve_table({0.2, 0.5, 0.8});
    // The three entries belong to inputs 0, 0.5 and 1. A device value of 1.5 is thus treated as 1
    // and gives 0.8. Going backward, Y = 0.9 is treated as 0.8 and gives device 1, and Y = 0.1 is
    // treated as 0.2 and gives device 0.
    MatrixSpec s;
    s.trc = table;
    ProfileFromBytes mat(matrix_profile(s));
    ProfileFromBytes mono(mono_profile("XYZ ", table));
    ASSERT_EQ(mat.status, 0);
    ASSERT_EQ(mono.status, 0);
    struct Case {
        const char* name;
        icc* p;
        bool isMono;
        int function;
        V3 in;
        int status;
        V3 like;  // an in-range input with the same result
    };
    const Case cases[] = {
        {"matrix fwd above", mat.p, false, icmFwd, {1.5, 0.5, 0.5}, 1, {1.0, 0.5, 0.5}},
        {"matrix fwd below", mat.p, false, icmFwd, {0.5, -0.2, 0.5}, 1, {0.5, 0.0, 0.5}},
        {"matrix fwd inside", mat.p, false, icmFwd, {0.5, 0.2, 0.5}, 0, {0.5, 0.2, 0.5}},
        {"mono fwd above", mono.p, true, icmFwd, {1.2, 0, 0}, 1, {1.0, 0, 0}},
        {"mono bwd above", mono.p, true, icmBwd, {0.9 * 0.9642, 0.9, 0.9 * 0.8249}, 1, {0.8 * 0.9642, 0.8, 0.8 * 0.8249}},
        {"mono bwd below", mono.p, true, icmBwd, {0.1 * 0.9642, 0.1, 0.1 * 0.8249}, 1, {0.2 * 0.9642, 0.2, 0.2 * 0.8249}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lu lu(make_lookup(c.p, c.function, icRelativeColorimetric, XYZ, c.isMono));
        ASSERT_TRUE(lu);
        int st = -1, st2 = -1;
        // The status of the comparison input is collected but not checked. Only its result
        // matters, as the value that clipping should produce.
        V3 got = run(lu.lu, c.in, &st), want = run(lu.lu, c.like, &st2);
        EXPECT_EQ(st, c.status);
        int n = c.isMono && c.function == icmBwd ? 1 : 3;
        for (int i = 0; i < n; i++) EXPECT_NEAR(got[i], want[i], 1e-9);
    }
    // Matrix backward of a colour beyond the white: the linear values leave
    // 0..1 unclipped and the curves' reverse lookup clips them.
    Lu bwd(make_lookup(mat.p, icmBwd, icRelativeColorimetric, XYZ, false));
    ASSERT_TRUE(bwd);
    int st = -1;
    // With these colorants the linear values come to roughly 1.2, 1.2 and 1.5. All are above the
    // table's top entry of 0.8, so each channel ends at device value 1.
    V3 out = run(bwd.lu, {1.2, 1.2, 1.2}, &st);
    EXPECT_EQ(st, 1);
    for (double v : out) EXPECT_NEAR(v, 1.0, 1e-9);
}

TEST(LuLookup, FailedCurveReverseIndexGivesStatusTwo) {
    // The reverse index of a table curve is built on the first backward
    // lookup; when its memory is not available the lookup fails.
    Bytes table = curve_table({0.0, 0.3, 0.6, 1.0});
    MatrixSpec s;
    s.trc = table;
    for (bool mono : {false, true}) {
        SCOPED_TRACE(mono ? "mono" : "matrix");
        // Declared outside the inner block so that it outlives the lookup and the profile. The
        // count of live allocations is read only after both have been released.
        FailingAlloc al;
        {
            ProfileFromBytes pr(mono ? mono_profile("XYZ ", table) : matrix_profile(s), &al);
            ASSERT_EQ(pr.status, 0);
            for (int function : {icmBwd, icmFwd}) {
                Lu lu(make_lookup(pr.p, function, icRelativeColorimetric, XYZ, mono));
                ASSERT_TRUE(lu);
                // Set after the lookup has been made, so the allocation that fails is one made by
                // the lookup call itself and not by reading the profile or by construction.
                al.fail_at(1);
                V3 in = {0.4, 0.4, 0.4}, out;
                int st = function == icmBwd ? lu->lookup(out.data(), in.data())
                                            : lu->lookup_inverse_input(out.data(), in.data());
                EXPECT_TRUE(al.failed());
                EXPECT_EQ(st, 2);
                EXPECT_STREQ(pr.p->errorText, "icc_lookup: Curve->lookup_bwd() failed");
                EXPECT_EQ(pr.p->errorCode, 2);
                // Turns the forced failure off. The retry shows that a failed build leaves the
                // curve able to build its index later, so the error does not stick to the
                // profile's curves.
                al.fail_at(0);
                // With memory available again the same lookup succeeds.
                EXPECT_EQ(function == icmBwd ? lu->lookup(out.data(), in.data())
                                             : lu->lookup_inverse_input(out.data(), in.data()),
                          0);
                if (function == icmBwd) break;  // the index now exists for these curves
            }
        }
        EXPECT_EQ(al.live(), 0);
    }
}

// Fails the first allocation of construction, then the second, and so on, until construction
// finishes without reaching the chosen one. Each round must release everything, whether or not it
// produced a lookup.
TEST(LuLookup, AllocationFailuresInConstructionLeakNothing) {
    MatrixSpec s;
    s.trc = curve_table({0.0, 0.3, 0.6, 1.0});
    for (bool mono : {false, true})
        for (int function : {icmFwd, icmBwd}) {
            SCOPED_TRACE(std::string(mono ? "mono" : "matrix") + (function == icmFwd ? " fwd" : " bwd"));
            bool built = false;
            for (unsigned long n = 1; n < 100 && !built; n++) {
                // A new allocator and a new profile for each round. Tags already read by an
                // earlier round would otherwise change which allocations happen, and the live
                // count would mix rounds.
                FailingAlloc al;
                {
                    ProfileFromBytes pr(mono ? mono_profile("XYZ ", *s.trc) : matrix_profile(s), &al);
                    ASSERT_EQ(pr.status, 0);
                    // Armed after the profile has been opened, so that n counts only the
                    // allocations of construction, including the tag reads it causes.
                    al.fail_at(n);
                    Lu lu(make_lookup(pr.p, function, icRelativeColorimetric, XYZ, mono));
                    // A failed read of the optional 'wtpt' or 'bkpt' counts as
                    // an absent tag, so some failures still give a lookup.
                    if (!lu) {
                        EXPECT_TRUE(al.failed()) << "allocation " << n;
                    }
                    // Depends on whether the failure was triggered, not on whether a lookup
                    // exists. A lookup made despite a failed optional tag must not end the loop,
                    // or later allocations would go untested.
                    built = !al.failed();
                    if (built) {
                        ASSERT_TRUE(lu);
                    }
                }
                EXPECT_EQ(al.live(), 0) << "allocation " << n;
            }
            // Fails if 99 rounds were not enough to get past the last allocation, in which case
            // the coverage would be incomplete.
            EXPECT_TRUE(built);
        }
}

TEST(LuLookup, SpacesAndRanges) {
    // A version 2 matrix profile used backward with Lab: the Lab side gets
    // the 16-bit legacy Lab range, the device side 0..1.
    ProfileFromBytes pr(matrix_profile({}));
    ASSERT_EQ(pr.status, 0);
    Lu lu(make_lookup(pr.p, icmBwd, icAbsoluteColorimetric, LAB, false));
    ASSERT_TRUE(lu);
    // Set by hand to a recognisable value, so that the check below shows get_spaces reports this
    // field.
    lu->order = icmLuOrdRev;
    unsigned int in = 0, out = 0, pcs = 0;
    int inn = 0, outn = 0, kind = -1, intent = -1, function = -1, order = -1;
    lu->get_spaces(&in, &inn, &out, &outn, &kind, &intent, &function, &pcs, &order);
    EXPECT_EQ(in, LAB);
    EXPECT_EQ(inn, 3);
    EXPECT_EQ(out, icSigRgbData);
    EXPECT_EQ(outn, 3);
    EXPECT_EQ(kind, icmMatrixBwdType);
    EXPECT_EQ(intent, icAbsoluteColorimetric);
    EXPECT_EQ(function, icmBwd);
    EXPECT_EQ(pcs, LAB);
    EXPECT_EQ(order, icmLuOrdRev);
    lu->get_spaces(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    lu->get_native_spaces(&in, &inn, &out, &outn, &pcs);
    // The native spaces are those of the profile, so the input is XYZ here, whereas get_spaces
    // reported the requested Lab.
    EXPECT_EQ(in, XYZ);
    EXPECT_EQ(out, icSigRgbData);
    EXPECT_EQ(pcs, XYZ);
    lu->get_native_spaces(nullptr, nullptr, nullptr, nullptr, nullptr);

    double imin[3], imax[3], omin[3], omax[3];
    EXPECT_EQ(lu->get_ranges(imin, imax, omin, omax), 0);
    // In the legacy 16-bit encoding 65280 stands for L* = 100, so the largest code 65535 gives 100
    // * 65535 / 65280 = 100.390625. For a* and b* it gives 65535 / 256 - 128 = 127.99609375.
    const double labMax[3] = {100.390625, 127.99609375, 127.99609375};
    for (int i = 0; i < 3; i++) {
        EXPECT_DOUBLE_EQ(imin[i], i == 0 ? 0.0 : -128.0);
        EXPECT_DOUBLE_EQ(imax[i], labMax[i]);
        EXPECT_EQ(omin[i], 0.0);
        EXPECT_EQ(omax[i], 1.0);
    }
    EXPECT_EQ(lu->get_native_ranges(imin, imax, nullptr, nullptr), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(imin[i], 0.0);
        // The largest 16-bit XYZ code with 15 fractional bits: 65535 / 32768.
        EXPECT_DOUBLE_EQ(imax[i], 1.999969482421875);
    }

    // An output space with no range entry gives 1.
    lu->out_space = icm_sig("????");
    // The unknown space is reported even though no range array was passed, so the return value
    // alone can be used to ask whether ranges exist.
    EXPECT_EQ(lu->get_ranges(nullptr, nullptr, nullptr, nullptr), 1);
}

}  // namespace

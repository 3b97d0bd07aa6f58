// The parametric curve tag type: the five functions against values worked
// out here, the reverse lookup, the encoding and damaged tags.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "icc/tags/parametric_curve.h"
#include "tests/support/bytes.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::OneTag;
using tagtest::written;

namespace {

Bytes para(unsigned type, const std::vector<double>& params) {
    Bytes b;
    // The header is 12 bytes, and a parameter adds 4. The number of parameters is not checked
    // against the type, which lets the damaged-tag test build tags that are too short.
    b.sig("para").u32(0).u16(type).u16(0);
    for (double v : params) b.s15f16(v);
    return b;
}

// A parameter as the 16.16 encoding stores it.
double q(double v) { return std::round(v * 65536.0) / 65536.0; }

}  // namespace

// Each function type at points on both sides of its break, against the
// formula evaluated here on the stored (quantised) parameters.
TEST(ParametricCurve, FunctionTypesMatchTheirFormulas) {
    // 2.4 * 65536 is 157286.4 and is stored as 157286, so the curve works with about 2.399994.
    // Formulas using the unrounded values would miss the 1e-12 tolerance below.
    const double g = q(2.4), a = q(1 / 1.055), b = q(0.055 / 1.055), c = q(1 / 12.92), d = q(0.04045);
    const double e = q(0.125), f = q(0.0625);
    struct Case {
        unsigned type;
        std::vector<double> params;
        double x, y;
    };
    // With a = 1.25 and b = -0.25 the break is at 0.25 / 1.25 = 0.2, so 0.1 and 0.6 lie on either
    // side, and 0.6 gives 0.5 as the base of the power. These parameters are exact in 16.16 and
    // need no q(). For types 3 and 4 the break is d, about 0.04, between 0.02 and 0.5.
    const Case cases[] = {
        {0, {2.2}, 0.5, std::pow(0.5, q(2.2))},
        {0, {1.0}, 0.3, q(1.0) * 0.3},
        // Type 1 with b < 0: zero below -b/a.
        {1, {g, 1.25, -0.25}, 0.1, 0.0},
        {1, {g, 1.25, -0.25}, 0.6, std::pow(1.25 * 0.6 - 0.25, g)},
        {2, {g, 1.25, -0.25, 0.125}, 0.1, 0.125},
        {2, {g, 1.25, -0.25, 0.125}, 0.6, std::pow(1.25 * 0.6 - 0.25, g) + 0.125},
        // Type 3 is the sRGB curve.
        {3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}, 0.02, c * 0.02},
        {3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}, 0.5, std::pow(a * 0.5 + b, g)},
        {3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}, 1.0, std::pow(a + b, g)},
        {4, {g, a, b, c, d, e, f}, 0.02, c * 0.02 + f},
        {4, {g, a, b, c, d, e, f}, 0.5, std::pow(a * 0.5 + b, g) + e},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("type " + std::to_string(k.type) + " at " + std::to_string(k.x));
        OneTag<icmParametricCurve> t(para(k.type, k.params));
        ASSERT_NE(t.obj, nullptr) << t.error();
        EXPECT_EQ(t.obj->function, static_cast<int>(k.type));
        double y = -1;
        EXPECT_EQ(t.obj->lookup_fwd(&y, k.x), 0);
        EXPECT_NEAR(y, std::fmin(k.y, 1.0), 1e-12);
        // The reverse lookup returns to x wherever the curve rises.
        if (k.y > 0.0 && k.y < 1.0 && !(k.type == 2 && k.x < 0.2)) {
            // Type 2 at 0.1 is left out because its value 0.125 is shared by the whole flat part
            // up to 0.2, so there is no single x to return to. The y passed in is the one the
            // forward lookup produced.
            double x = -1;
            EXPECT_EQ(t.obj->lookup_bwd(&x, y), 0);
            EXPECT_NEAR(x, k.x, 1e-9);
        }
    }
}

TEST(ParametricCurve, ClipsToTheUnitRange) {
    // Y = X below 0.25, else 2X - 0.25.
    OneTag<icmParametricCurve> t(para(4, {1.0, 2.0, -0.25, 1.0, 0.25, 0.0, 0.0}));
    ASSERT_NE(t.obj, nullptr) << t.error();
    double y;
    // The linear part gives -0.5 here, which is clipped to 0.
    EXPECT_EQ(t.obj->lookup_fwd(&y, -0.5), 1);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(t.obj->lookup_fwd(&y, 1.5), 1);
    EXPECT_EQ(y, 1.0);  // 1.25 clipped
    // 2 * 0.75 - 0.25 = 1.25 is clipped to 1, yet the status is 0. Of these three calls, the two
    // with x outside 0 to 1 return 1.
    EXPECT_EQ(t.obj->lookup_fwd(&y, 0.75), 0);
    EXPECT_EQ(y, 1.0);
    double x;
    // On the upper part the inverse is (0.8 + 0.25) / 2 = 0.525. At the break both parts give
    // 0.25, so the curve has no jump there.
    EXPECT_EQ(t.obj->lookup_bwd(&x, 0.8), 0);
    EXPECT_NEAR(x, 0.525, 1e-12);
    EXPECT_EQ(t.obj->lookup_bwd(&x, 0.1), 0);  // the linear part
    EXPECT_NEAR(x, 0.1, 1e-12);
    // A flat curve (a = 0) inverts by search without failing.
    OneTag<icmParametricCurve> flat(para(1, {1.0, 0.0, 0.5}));
    ASSERT_NE(flat.obj, nullptr) << flat.error();
    EXPECT_EQ(flat.obj->lookup_fwd(&y, 0.3), 0);
    EXPECT_EQ(y, 0.0);
    // No x gives 0.5 on this curve, so the status is 1, and the result is only required to stay
    // within the unit range.
    EXPECT_EQ(flat.obj->lookup_bwd(&x, 0.5), 1);
    EXPECT_TRUE(x >= 0.0 && x <= 1.0);
}

TEST(ParametricCurve, WritesWhatItReadsAndDumps) {
    for (unsigned type = 0; type <= 4; type++) {
        std::vector<double> params = {2.2, 0.75, 0.25, 0.5, 0.125, -0.0625, 0.03125};
        // Keeps the first parameters, as many as the type takes. Apart from 2.2 they are exact in
        // 16.16; 2.2 is stored as 144179 / 65536, about 2.199997, hence the "2.1999" looked for
        // below.
        params.resize(icmParametricParamCount[type]);
        const Bytes b = para(type, params);
        OneTag<icmParametricCurve> t(b);
        ASSERT_NE(t.obj, nullptr) << t.error();
        EXPECT_EQ(t.obj->get_size(), b.size());
        EXPECT_EQ(written(t.obj), b.vec()) << type;
        EXPECT_EQ(dumped(t.obj, 0), "");
        const std::string d1 = dumped(t.obj, 1), d3 = dumped(t.obj, 3);
        EXPECT_NE(d1.find("Function type = " + std::to_string(type)), std::string::npos) << d1;
        EXPECT_NE(d1.find("g = 2.1999"), std::string::npos) << d1;
        EXPECT_NE(d3.find("1.000 -> "), std::string::npos) << d3;
    }
}

TEST(ParametricCurve, DamagedTagsFail) {
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;
    };
    // The short tag has 10 of the 12 header bytes. Type 5 comes with seven parameters, enough for
    // the largest known type, so only its number can be at fault. Type 4 needs 28 bytes of
    // parameters and gets 24. Type 0xffff must be reported as 65535, which shows that the field is
    // read as unsigned.
    const Case cases[] = {
        {"short", Bytes().sig("para").u32(0).u16(0), "icmParametricCurve_read: Tag too small to be legal"},
        {"type 5", para(5, {1, 1, 1, 1, 1, 1, 1}), "icmParametricCurve_read: Unknown function type 5"},
        {"type 0xffff", para(0xffff, {1}), "icmParametricCurve_read: Unknown function type 65535"},
        {"type 4 with 6 parameters", para(4, {1, 1, 1, 1, 1, 1}),
         "icmParametricCurve_read: Data too short for its parameters"},
        {"type 1 with none", para(1, {}), "icmParametricCurve_read: Data too short for its parameters"},
    };
    for (const Case& c : cases) {
        OneTag<icmParametricCurve> t(c.tag);
        EXPECT_EQ(t.obj, nullptr) << c.what;
        EXPECT_STREQ(t.error(), c.message) << c.what;
        EXPECT_EQ(t.pr.p->errorCode, 1) << c.what;
    }
    // A curve whose type was never set is not written.
    icc* p = new_icc();
    // The object is made directly, without a tag to read, so its function type still has the
    // starting value of -1 that the message shows.
    auto* c = static_cast<icmParametricCurve*>(new_icmParametricCurve(p));
    int status = 0;
    written(c, &status);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(p->errorText, "icmParametricCurve_write: Unknown function type -1");
    // The curve was not added to the profile as a tag, so the test deletes it itself, before the
    // profile it was created with.
    c->del();
    p->del();
}

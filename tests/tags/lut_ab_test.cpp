// The A/B Lut tag types: evaluation against values worked out here, and
// damaged tags failing before anything is sized by the damage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "icc/tags/lut_ab.h"
#include "tests/support/bytes.h"
#include "tests/support/tag_io.h"

using tagtest::OneTag;

namespace {

// A header of an A/B Lut with the five offsets (B, matrix, M, CLUT, A).
Bytes head(const char* type, unsigned in, unsigned out, std::initializer_list<uint32_t> offsets) {
    Bytes b;
    b.sig(type).u32(0).u8(in).u8(out).u16(0);
    for (uint32_t o : offsets) b.u32(o);
    return b;
}

Bytes identity_curves(Bytes b, unsigned n) {
    for (unsigned i = 0; i < n; i++) b.sig("curv").u32(0).u32(0);
    return b;
}

}  // namespace

// 'mAB ' with a 2-input, 1-output CLUT of 3 x 2 points: the multilinear
// value at a point between the grid points.
TEST(LutAB, ClutInterpolatesMultilinearly) {
    Bytes b = head("mAB ", 2, 1, {32, 0, 0, 44, 0});
    b = identity_curves(b, 1);  // B curves at 32
    // CLUT at 44: grid 3 x 2, 16-bit; entries with the first input slowest.
    b.u8(3).u8(2).zeros(14).u8(2).zeros(3);
    const uint16_t e[6] = {0, 0x4000, 0x8000, 0x8000, 0xc000, 0xffff};
    for (uint16_t v : e) b.u16(v);
    b = identity_curves(b, 2);  // A curves
    b.put32(28, static_cast<uint32_t>(b.size() - 24));
    OneTag<icmLutAB> t(b);
    ASSERT_NE(t.obj, nullptr) << t.error();
    const double x = 0.75, y = 0.25;
    // x over 3 points: between rows 1 and 2 at 0.5; y between columns at 0.25.
    auto v = [&](int i, int j) { return e[i * 2 + j] / 65535.0; };
    const double want = 0.5 * (0.75 * v(1, 0) + 0.25 * v(1, 1)) + 0.5 * (0.75 * v(2, 0) + 0.25 * v(2, 1));
    double in[2] = {x, y}, out[1];
    EXPECT_EQ(t.obj->lookup(out, in), 0);
    EXPECT_NEAR(out[0], want, 1e-12);
    double clipped[2] = {1.5, -0.5};
    EXPECT_EQ(t.obj->lookup(out, clipped), 1);
    EXPECT_NEAR(out[0], v(2, 0), 1e-12);
}

// Matrix and offsets, then the inverse of the stages.
TEST(LutAB, MatrixStageAndItsInverse) {
    Bytes b = head("mAB ", 3, 3, {0, 32, 80, 0, 0});
    for (double v : {0.5, 0.25, 0.0, 0.0, 0.5, 0.25, 0.125, 0.0, 0.5, 0.0625, 0.0, -0.03125}) b.s15f16(v);
    b = identity_curves(b, 3);
    const size_t bAt = b.size();
    b = identity_curves(b, 3);
    b.put32(12, static_cast<uint32_t>(bAt));
    OneTag<icmLutAB> t(b);
    ASSERT_NE(t.obj, nullptr) << t.error();
    double in[3] = {0.2, 0.4, 0.6}, out[3], back[3];
    EXPECT_EQ(t.obj->lookup(out, in), 0);
    EXPECT_NEAR(out[0], 0.5 * 0.2 + 0.25 * 0.4 + 0.0625, 1e-12);
    EXPECT_NEAR(out[1], 0.5 * 0.4 + 0.25 * 0.6, 1e-12);
    EXPECT_NEAR(out[2], 0.125 * 0.2 + 0.5 * 0.6 - 0.03125, 1e-12);
    EXPECT_EQ(t.obj->lookup_matrix_inverse(back, out), 0);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(back[i], in[i], 1e-12) << i;
}

TEST(LutAB, DamagedTagsFailBeforeAllocating) {
    // A valid 3 to 3 CLUT-only frame to damage.
    auto clut = [](unsigned g0, unsigned prec, size_t entries) {
        Bytes b = head("mAB ", 3, 3, {32, 0, 0, 68, 0});
        b = identity_curves(b, 3);
        b.u8(g0).u8(2).u8(2).zeros(13).u8(prec).zeros(3);
        b.zeros(entries);
        return b;
    };
    struct Case {
        const char* what;
        Bytes tag;
        const char* message;
    };
    const Case cases[] = {
        {"short", Bytes().sig("mAB ").u32(0).u32(0), "icmLutAB_read: Tag too small to be legal"},
        {"no channels", head("mAB ", 0, 3, {0, 0, 0, 0, 0}),
         "icmLutAB_read: 0 input and 3 output channels are not supported"},
        {"16 channels", head("mBA ", 3, 16, {0, 0, 0, 0, 0}),
         "icmLutAB_read: 3 input and 16 output channels are not supported"},
        {"offset in the header", identity_curves(head("mAB ", 3, 3, {20, 0, 0, 0, 0}), 3),
         "icmLutAB_read: B curves offset 20 overlaps the header"},
        {"offset past the end", identity_curves(head("mAB ", 3, 3, {32, 0, 0, 0, 4096}), 3),
         "icmLutAB_read: A curves offset 4096 lies outside the tag"},
        {"channels do not chain", identity_curves(head("mAB ", 3, 1, {32, 0, 0, 0, 0}), 3),
         "icmLutAB_read: channel counts do not chain through the elements"},
        {"matrix beside a 4-channel CLUT", identity_curves(head("mAB ", 3, 4, {32, 32, 0, 0, 0}), 4),
         "icmLutAB_read: channel counts do not chain through the elements"},
        {"curves run out", identity_curves(head("mAB ", 3, 3, {32, 0, 0, 0, 0}), 2),
         "icmLutAB_read: B curves run past the tag"},
        {"curve of another type", head("mAB ", 1, 1, {32, 0, 0, 0, 0}).sig("XYZ ").u32(0).u32(0),
         "icmLutAB_read: curve 0 of the B curves is not 'curv' or 'para'"},
        {"damaged curve", head("mAB ", 1, 1, {32, 0, 0, 0, 0}).sig("para").u32(0).u16(9).u16(0),
         "icmParametricCurve_read: Unknown function type 9"},
        {"matrix runs out", identity_curves(head("mAB ", 3, 3, {32, 68, 0, 0, 0}), 3).zeros(8),
         "icmLutAB_read: matrix runs past the tag"},
        {"CLUT header runs out", identity_curves(head("mAB ", 3, 3, {32, 0, 0, 68, 0}), 3).zeros(8),
         "icmLutAB_read: CLUT runs past the tag"},
        {"grid of one point", clut(1, 2, 48), "icmLutAB_read: CLUT has 1 grid points in dimension 0"},
        {"precision 3", clut(2, 3, 72), "icmLutAB_read: CLUT precision 3 is not 1 or 2"},
        {"grid past the data", clut(255, 2, 48), "icmLutAB_read: CLUT grid needs more data than the tag holds"},
        {"one entry short", clut(2, 2, 47), "icmLutAB_read: CLUT grid needs more data than the tag holds"},
    };
    for (const Case& c : cases) {
        tagtest::RecordingAlloc al;
        ProfileFromBytes pr(make_profile({{"zzzz", c.tag}}).vec(), &al);
        ASSERT_EQ(pr.status, 0) << c.what;
        al.largest = 0;
        EXPECT_EQ(pr.p->read_tag(icm_sig("zzzz")), nullptr) << c.what;
        EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
        EXPECT_EQ(pr.p->errorCode, 1) << c.what;
        EXPECT_LE(al.largest, c.tag.size() + sizeof(icmLutAB)) << c.what;
    }
    // Fifteen inputs of 255 points: the count overflows and fails the same way.
    Bytes big = head("mAB ", 15, 1, {32, 0, 0, 44, 0});
    big = identity_curves(big, 1);
    for (int d = 0; d < 15; d++) big.u8(255);
    big.zeros(1).u8(2).zeros(3).zeros(64);
    OneTag<icmLutAB> t(big);
    EXPECT_EQ(t.obj, nullptr);
    EXPECT_STREQ(t.error(), "icmLutAB_read: CLUT grid needs more data than the tag holds");
    // The exact size reads.
    OneTag<icmLutAB> ok(clut(2, 2, 48));
    EXPECT_NE(ok.obj, nullptr) << ok.error();
}

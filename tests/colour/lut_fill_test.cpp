// Lut table filling: the Gray-code grid walk, the checks of
// icmSetMultiLutTables, default ranges, the CLUT sampling order, the
// cell-centre refinement, clip codes and the printed clip lines.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "icc/colour/lut_fill.h"
#include "icc/colour/normalise.h"
#include "tests/support/failing_alloc.h"

namespace {

constexpr unsigned int kMft1 = icm_sig("mft1");
constexpr unsigned int kMft2 = icm_sig("mft2");
constexpr unsigned int kRgb = icm_sig("RGB ");
constexpr unsigned int kLab = icm_sig("Lab ");
constexpr unsigned int kGray = icm_sig("GRAY");

icmLut* make_lut(icc* p, unsigned type, unsigned in, unsigned out, unsigned grid, unsigned ie = 2, unsigned oe = 2) {
    icmLut* l = static_cast<icmLut*>(new_icmLut(p));
    l->typeSig = type;
    l->inputChan = in;
    l->outputChan = out;
    l->clutPoints = grid;
    l->inputEntries = ie;
    l->outputEntries = oe;
    EXPECT_EQ(l->allocate(), 0) << p->errorText;
    return l;
}

// Caller context recording every CLUT call.
struct Calls {
    unsigned in = 0, out = 0, luts = 1;
    std::vector<std::vector<double>> inputs;
    // Output channel o of Lut i given the input colour.
    double (*fn)(const double* x, unsigned i, unsigned o) = nullptr;
};

void clut_fn(void* ctx, double* out, const double* in) {
    Calls* c = static_cast<Calls*>(ctx);
    std::vector<double> x(in, in + c->in);
    c->inputs.push_back(x);
    for (unsigned i = 0; i < c->luts; i++)
        for (unsigned o = 0; o < c->out; o++) out[i * c->out + o] = c->fn(x.data(), i, o);
}

double same_channel(const double* x, unsigned, unsigned o) { return x[o]; }

struct Fixture {
    Fixture() : p(new_icc()) {}
    ~Fixture() {
        for (icmLut* l : luts) l->del();
        p->del();
    }
    icmLut* add(unsigned type, unsigned in, unsigned out, unsigned grid, unsigned ie = 2, unsigned oe = 2) {
        luts.push_back(make_lut(p, type, in, out, grid, ie, oe));
        return luts.back();
    }
    icc* p;
    std::vector<icmLut*> luts;
};

std::string captured_fill(icmLut* l, int flags, Calls* c, unsigned in, unsigned out,
                          icmLutFillFunc outfunc = nullptr, int* status = nullptr) {
    testing::internal::CaptureStdout();
    int s = icmLut_set_tables(l, flags, c, in, out, nullptr, nullptr, nullptr, clut_fn, nullptr, nullptr, outfunc);
    std::string text = testing::internal::GetCapturedStdout();
    if (status) *status = s;
    return text;
}

int count_of(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
}

}  // namespace

TEST(GridWalk, VisitsEveryPointOnceThenWraps) {
    struct Case { int n, r; } cases[] = {{2, 3}, {1, 5}, {3, 3}, {4, 9}, {2, 17}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r);
        icmGridWalk w;
        int g[4] = {7, 7, 7, 7};
        uint64_t count = grid_walk_init(&w, c.n, c.r, g);
        uint64_t expect = 1;
        for (int i = 0; i < c.n; i++) expect *= c.r;
        ASSERT_EQ(count, expect);
        std::set<std::vector<int>> seen;
        std::vector<std::vector<int>> order;
        int wrapped = 0;
        for (uint64_t step = 0; step < 2 * expect + 2 && !wrapped; step++) {
            std::vector<int> pt(g, g + c.n);
            for (int v : pt) ASSERT_TRUE(v >= 0 && v < c.r);
            EXPECT_TRUE(seen.insert(pt).second) << "point visited twice";
            order.push_back(pt);
            wrapped = grid_walk_next(&w, g);
        }
        EXPECT_EQ(wrapped, 1);
        EXPECT_EQ(seen.size(), expect);
        EXPECT_EQ(order[0], std::vector<int>(c.n, 0));
        // After wrapping the coordinates are the first point again and a
        // second round repeats the same order.
        EXPECT_EQ(std::vector<int>(g, g + c.n), std::vector<int>(c.n, 0));
        for (size_t i = 1; i < order.size(); i++) {
            ASSERT_EQ(grid_walk_next(&w, g), 0);
            ASSERT_EQ(std::vector<int>(g, g + c.n), order[i]);
        }
    }
}

TEST(GridWalk, DegenerateGridsWrapAtOnce) {
    icmGridWalk w;
    int g[3] = {5, 5, 5};
    EXPECT_EQ(grid_walk_init(&w, 3, 1, g), 1u);
    EXPECT_EQ(g[0] + g[1] + g[2], 0);
    EXPECT_EQ(grid_walk_next(&w, g), 1);
    EXPECT_EQ(g[0] + g[1] + g[2], 0);
    // An empty grid ends too instead of searching forever.
    EXPECT_EQ(grid_walk_init(&w, 2, 0, g), 0u);
    EXPECT_EQ(grid_walk_next(&w, g), 1);
    // Reset starts the walk over.
    grid_walk_init(&w, 2, 3, g);
    grid_walk_next(&w, g);
    std::vector<int> second(g, g + 2);
    grid_walk_next(&w, g);
    grid_walk_reset(&w);
    grid_walk_next(&w, g);
    EXPECT_EQ(std::vector<int>(g, g + 2), second);
}

TEST(LutFill, RejectedCallsLeaveTablesAlone) {
    Fixture f;
    Calls c;
    c.in = c.out = 3;
    c.fn = same_channel;
    icc* other = new_icc();
    icmLut* foreign = make_lut(other, kMft2, 3, 3, 3);
    icmLut* a = f.add(kMft2, 3, 3, 3);
    icmLut* b8 = f.add(kMft1, 3, 3, 3, 256, 256);
    icmLut* in4 = f.add(kMft2, 4, 3, 3);
    icmLut* out4 = f.add(kMft2, 3, 4, 3);
    icmLut* g5 = f.add(kMft2, 3, 3, 5);
    icmLut* ok = f.add(kMft2, 3, 3, 3);
    a->inputTable[1] = 0.25;  // marker that a rejected call must keep
    struct Case {
        std::vector<icmLut*> luts;
        unsigned in, out;
        const char* message;
    } cases[] = {
        {{a, ok, ok, ok}, kRgb, kRgb, "icmSetMultiLutTables has illegal number of tables 4"},
        {{a, foreign}, kRgb, kRgb, "icmSetMultiLutTables Tables base icc is different"},
        {{a, b8}, kRgb, kRgb, "icmSetMultiLutTables Tables have different Tage Type"},
        {{a, in4}, kRgb, kRgb, "icmSetMultiLutTables Tables have different inputChan"},
        {{a, ok, out4}, kRgb, kRgb, "icmSetMultiLutTables Tables have different outputChan"},
        {{a, g5}, kRgb, kRgb, "icmSetMultiLutTables Tables have different clutPoints"},
        {{a}, icm_sig("YCbr"), kRgb, "icmLut_set_tables index to input colorspace function lookup failed"},
        {{a}, kRgb, icm_sig("YCbr"), "icmLut_set_tables output colorspace to table entry function lookup failed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        f.p->errorCode = 0;
        std::vector<icmLut*> v = k.luts;
        EXPECT_EQ(icmSetMultiLutTables(int(v.size()), v.data(), 0, &c, k.in, k.out, nullptr, nullptr, nullptr,
                                       clut_fn, nullptr, nullptr, nullptr),
                  1);
        EXPECT_STREQ(f.p->errorText, k.message);
        EXPECT_EQ(f.p->errorCode, 1);
    }
    EXPECT_TRUE(c.inputs.empty());
    EXPECT_EQ(a->inputTable[1], 0.25);

    // No Lut at all: status 1, no message.
    f.p->errorText[0] = 0;
    f.p->errorCode = 0;
    EXPECT_EQ(icmSetMultiLutTables(0, &a, 0, &c, kRgb, kRgb, nullptr, nullptr, nullptr, clut_fn, nullptr, nullptr,
                                   nullptr),
              1);
    EXPECT_STREQ(f.p->errorText, "");
    EXPECT_EQ(f.p->errorCode, 0);

    // A Lut whose counts changed after allocation would be filled out of
    // bounds: refused.
    ok->clutPoints = 9;
    EXPECT_EQ(icmLut_set_tables(ok, 0, &c, kRgb, kRgb, nullptr, nullptr, nullptr, clut_fn, nullptr, nullptr, nullptr),
              1);
    EXPECT_STREQ(f.p->errorText, "icmSetMultiLutTables Tables are not allocated for their sizes");
    ok->clutPoints = 3;

    foreign->del();
    other->del();
}

TEST(LutFill, IdentityGivesStraightTablesInGridWalkOrder) {
    Fixture f;
    icmLut* l = f.add(kMft2, 3, 3, 5, 256, 4096);
    Calls c;
    c.in = c.out = 3;
    c.fn = same_channel;
    f.p->warningCode = 7;
    int status = -1;
    std::string text = captured_fill(l, 0, &c, kRgb, kRgb, nullptr, &status);
    ASSERT_EQ(status, 0) << f.p->errorText;
    EXPECT_EQ(text, "");
    EXPECT_EQ(f.p->warningCode, 0);
    for (unsigned ch = 0; ch < 3; ch++) {
        for (unsigned e = 0; e < 256; e++) ASSERT_NEAR(l->inputTable[ch * 256 + e], e / 255.0, 1e-15);
        for (unsigned e = 0; e < 4096; e++) ASSERT_NEAR(l->outputTable[ch * 4096 + e], e / 4095.0, 1e-15);
    }
    // One call per grid point, in the order of the grid walk, and each point
    // holds its own coordinates.
    ASSERT_EQ(c.inputs.size(), 125u);
    icmGridWalk w;
    int g[3];
    grid_walk_init(&w, 3, 5, g);
    size_t i = 0;
    do {
        ASSERT_LT(i, c.inputs.size());
        for (unsigned ch = 0; ch < 3; ch++) EXPECT_DOUBLE_EQ(c.inputs[i][ch], g[ch] / 4.0);
        unsigned off = g[0] * l->gridStride[0] + g[1] * l->gridStride[1] + g[2] * l->gridStride[2];
        for (unsigned o = 0; o < 3; o++) EXPECT_DOUBLE_EQ(l->clutTable[off + o], g[o] / 4.0);
        i++;
    } while (grid_walk_next(&w, g) == 0);
    EXPECT_EQ(i, 125u);

    // Refinement of a function that is linear within each cell changes no
    // CLUT value, and takes one more call per cell.
    std::vector<double> before(l->clutTable, l->clutTable + l->clutAllocated);
    c.inputs.clear();
    ASSERT_EQ(captured_fill(l, icmLutFillRefine, &c, kRgb, kRgb), "");
    EXPECT_EQ(c.inputs.size(), 125u + 64u);
    for (unsigned j = 0; j < l->clutAllocated; j++) ASSERT_NEAR(l->clutTable[j], before[j], 1e-15);
}

TEST(LutFill, MultiLutsShareOneCallPerPoint) {
    Fixture f;
    icmLut* l[3] = {f.add(kMft2, 2, 1, 4), f.add(kMft2, 2, 1, 4), f.add(kMft2, 2, 1, 4)};
    Calls c;
    c.in = 2;
    c.out = 1;
    c.luts = 3;
    c.fn = [](const double* x, unsigned i, unsigned) { return (x[0] + x[1]) / (i + 2.0); };
    ASSERT_EQ(icmSetMultiLutTables(3, l, 0, &c, icm_sig("2CLR"), kGray, nullptr, nullptr, nullptr, clut_fn, nullptr,
                                   nullptr, nullptr),
              0)
        << f.p->errorText;
    EXPECT_EQ(c.inputs.size(), 16u);
    for (unsigned a = 0; a < 4; a++)
        for (unsigned b = 0; b < 4; b++)
            for (unsigned i = 0; i < 3; i++)
                EXPECT_NEAR(l[i]->clutTable[a * 4 + b], (a / 3.0 + b / 3.0) / (i + 2.0), 1e-15);
}

TEST(LutFill, RefinementMovesCellsTowardsCentres) {
    // One input, three grid points at 0, 0.5, 1, function x^2: the centres
    // at 0.25 and 0.75 lie 0.0625 below the corner means, each centre
    // correction is -0.015625, doubled on the grid's outer corners.
    Fixture f;
    icmLut* l = f.add(kMft2, 1, 1, 3);
    Calls c;
    c.in = c.out = 1;
    c.fn = [](const double* x, unsigned, unsigned) { return x[0] * x[0]; };
    ASSERT_EQ(captured_fill(l, icmLutFillRefine, &c, kGray, kGray), "");
    EXPECT_EQ(c.inputs.size(), 5u);
    EXPECT_DOUBLE_EQ(l->clutTable[0], 0.0);  // 0 - 2 x 0.015625, clipped
    EXPECT_DOUBLE_EQ(l->clutTable[1], 0.25 - 2 * 0.015625);
    EXPECT_DOUBLE_EQ(l->clutTable[2], 1.0 - 2 * 0.015625);
    EXPECT_EQ(f.p->warningCode, 0);

    // Without the flag the grid holds the plain samples.
    c.inputs.clear();
    ASSERT_EQ(captured_fill(l, 0, &c, kGray, kGray), "");
    EXPECT_EQ(c.inputs.size(), 3u);
    EXPECT_DOUBLE_EQ(l->clutTable[1], 0.25);
}

TEST(LutFill, Lab8DefaultInputRangeClipsTheLowestEntry) {
    Fixture f;
    icmLut* l = f.add(kMft1, 3, 3, 3, 256, 256);
    Calls c;
    c.in = c.out = 3;
    c.fn = same_channel;
    std::string text = captured_fill(l, 0, &c, kLab, kLab);
    EXPECT_EQ(text, "~1 clip = 1\n");
    EXPECT_EQ(f.p->warningCode, 1);
    // a* and b* of entry 0 are -128, below the default minimum of -127.
    EXPECT_EQ(l->inputTable[0 * 256 + 0], 0.0);
    EXPECT_EQ(l->inputTable[1 * 256 + 0], 0.0);
    EXPECT_EQ(l->inputTable[2 * 256 + 0], 0.0);
    for (unsigned ch = 0; ch < 3; ch++) EXPECT_DOUBLE_EQ(l->inputTable[ch * 256 + 255], 1.0);
    // Entry 128 is a* = 0, the middle of -127..127.
    EXPECT_NEAR(l->inputTable[1 * 256 + 128], 0.5, 1e-12);
    // The CLUT is sampled on that range: its middle point is Lab (50, 0, 0).
    ASSERT_EQ(c.inputs.size(), 27u);
    bool found = false;
    for (const auto& x : c.inputs)
        if (std::fabs(x[0] - 50.0) < 1e-9 && std::fabs(x[1]) < 1e-9 && std::fabs(x[2]) < 1e-9) found = true;
    EXPECT_TRUE(found);

    // The 16-bit encoding's default range reaches -127.99609375 only, so
    // entry 0 (a* = -128) clips there too; with a small table the range is
    // 0..1 and nothing clips.
    icmLut* l16 = f.add(kMft2, 3, 3, 3, 256, 256);
    EXPECT_EQ(captured_fill(l16, 0, &c, kLab, kLab), "~1 clip = 1\n");
    icmLut* small = f.add(kMft2, 3, 3, 3, 16, 16);
    EXPECT_EQ(captured_fill(small, 0, &c, kLab, kLab), "");
    EXPECT_EQ(f.p->warningCode, 0);
}

TEST(LutFill, ClipLinesAndWarningCodes) {
    const std::string line = "~1 clip: tt = 1.500000, omin = 0.000000, omax = 1.000000\n";
    struct Case {
        const char* name;
        double (*fn)(const double*, unsigned, unsigned);
        icmLutFillFunc outfunc;
        int flags;
        int lines;       // per-value clip lines
        int warning;
    } cases[] = {
        // Channel 0 reaches 1.5 at the 9 points with x0 = 1.
        {"CLUT overshoot", [](const double* x, unsigned, unsigned o) { return o == 0 ? x[0] * 1.5 : x[o]; },
         nullptr, 0, 9, 2},
        // Within the tolerance: lines printed, no warning.
        {"tiny overshoot", [](const double* x, unsigned, unsigned o) { return x[o] * 1.0000003; }, nullptr, 0, 0, 0},
        // The output function overshoots as well: the later code 5 wins.
        {"output overshoot", [](const double* x, unsigned, unsigned o) { return o == 0 ? x[0] * 1.5 : x[o]; },
         [](void*, double* out, const double* in) {
             for (int i = 0; i < 3; i++) out[i] = in[i] * 1.2;
         },
         0, 9, 5},
        // Only the cell centres (x0 = 0.25 or 0.75) overshoot: code 3, no lines.
        {"centre overshoot",
         [](const double* x, unsigned, unsigned o) {
             return o == 0 && std::fabs(x[0] - 0.5) > 0.1 && std::fabs(x[0] - 0.5) < 0.4 ? 1.5 : x[o];
         },
         nullptr, icmLutFillRefine, 0, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        icmLut* l = f.add(kMft2, 3, 3, 3, 2, 16);
        Calls c;
        c.in = c.out = 3;
        c.fn = k.fn;
        int status = -1;
        std::string text = captured_fill(l, k.flags, &c, kRgb, kRgb, k.outfunc, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(count_of(text, line), k.lines) << text;
        EXPECT_EQ(f.p->warningCode, k.warning);
        std::string summary = k.warning ? "~1 clip = " + std::to_string(k.warning) + "\n" : "";
        EXPECT_EQ(count_of(text, "~1 clip = "), k.warning ? 1 : 0) << text;
        if (k.warning) {
            EXPECT_EQ(text.substr(text.size() - summary.size()), summary);
        }
        for (unsigned j = 0; j < l->clutAllocated; j++) ASSERT_TRUE(l->clutTable[j] >= 0.0 && l->clutTable[j] <= 1.0);
        for (unsigned j = 0; j < 3 * 16; j++) ASSERT_TRUE(l->outputTable[j] >= 0.0 && l->outputTable[j] <= 1.0);
    }
    // The tiny overshoot prints its lines with the value just above 1.
    Fixture f;
    icmLut* l = f.add(kMft2, 1, 1, 2);
    Calls c;
    c.in = c.out = 1;
    c.fn = [](const double* x, unsigned, unsigned) { return x[0] * 1.0000003; };
    EXPECT_EQ(captured_fill(l, 0, &c, kGray, kGray), "~1 clip: tt = 1.000000, omin = 0.000000, omax = 1.000000\n");
    EXPECT_EQ(f.p->warningCode, 0);
}

TEST(LutFill, CentreArrayAllocationFailure) {
    FailingAlloc al;
    icc* p = new_icc_with_allocator(&al);
    icmLut* l = make_lut(p, kMft2, 2, 1, 3, 4, 4);
    l->clutTable[4] = 0.125;
    Calls c;
    c.in = 2;
    c.out = 1;
    c.fn = [](const double* x, unsigned, unsigned) { return x[0]; };
    for (unsigned n = 1; n <= 2; n++) {  // the pointer array, then the centre array
        SCOPED_TRACE(n);
        long live = al.live();
        al.fail_at(n);
        EXPECT_EQ(icmLut_set_tables(l, icmLutFillRefine, &c, icm_sig("2CLR"), kGray, nullptr, nullptr, nullptr,
                                    clut_fn, nullptr, nullptr, nullptr),
                  1);
        EXPECT_TRUE(al.failed());
        EXPECT_STREQ(p->errorText, "icmLut_set_tables malloc of cube center array failed");
        EXPECT_EQ(p->errorCode, 1);
        EXPECT_EQ(al.live(), live);
        EXPECT_EQ(l->clutTable[4], 0.125);  // CLUT untouched
        EXPECT_DOUBLE_EQ(l->inputTable[1], 1.0 / 3.0);  // input tables were filled
    }
    EXPECT_TRUE(c.inputs.empty());
    al.fail_at(0);
    l->del();
    p->del();
    EXPECT_EQ(al.live(), 0);
}

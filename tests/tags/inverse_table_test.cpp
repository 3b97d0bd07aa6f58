// The lookup on monotonic tables goes through a finer cell index instead of
// scanning a bucket's segment list; it must pick exactly the segment (and so
// the position bits and the status) that the scan of the list picks. The
// scan is the same lookup with the table marked not monotonic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/inverse_table.h"

namespace {

struct Table {
    const char* name;
    std::vector<double> entries;
    int monotonic;  // the flag the build must compute
};

// Entries as a table curve stores them: 16-bit codes over 65535.
double code(double v) { return std::floor(v * 65535.0 + 0.5) / 65535.0; }

std::vector<Table> awkward_tables() {
    std::vector<Table> t;
    std::vector<double> srgb(1024), gamma(4096), falling(700), steps(300), flatEnds(500), spikes(64);
    for (size_t i = 0; i < srgb.size(); i++) {
        const double x = i / 1023.0;
        srgb[i] = code(x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
    }
    // Dark codes repeat many times: long flat runs and crowded buckets.
    for (size_t i = 0; i < gamma.size(); i++) gamma[i] = code(std::pow(i / 4095.0, 3.0));
    for (size_t i = 0; i < falling.size(); i++) falling[i] = code(1.0 - std::pow(i / 699.0, 0.45));
    // A staircase: flat runs of 7 joined by jumps.
    for (size_t i = 0; i < steps.size(); i++) steps[i] = static_cast<double>(i / 7) / 42.0;
    // Flat at both ends, exactly 0 and 1 for a hundred entries each.
    for (size_t i = 0; i < flatEnds.size(); i++)
        flatEnds[i] = i < 100 ? 0.0 : i >= 400 ? 1.0 : (static_cast<double>(i) - 100.0) / 300.0;
    // Not monotonic: the scan must still run.
    for (size_t i = 0; i < spikes.size(); i++) spikes[i] = (i % 9 == 4) ? 0.9 : i / 63.0 * 0.5;
    t.push_back({"sRGB 1024", srgb, 1});
    t.push_back({"cube 4096", gamma, 1});
    t.push_back({"falling 700", falling, -1});
    t.push_back({"staircase", steps, 1});
    t.push_back({"flat ends", flatEnds, 1});
    t.push_back({"falling staircase", {1, 1, 1, 0.5, 0.5, 0.5, 0.5, 0.25, 0, 0, 0}, -1});
    t.push_back({"constant", std::vector<double>(50, 0.375), 0});  // flat: the lists alone
    t.push_back({"two", {0.2, 0.8}, 1});
    t.push_back({"two falling", {0.8, 0.2}, -1});
    t.push_back({"three with a flat", {0.0, 0.0, 1.0}, 1});
    t.push_back({"signed zeros", {-0.0, 0.0, -0.0, 0.0, 0.5, 1.0}, 1});
    t.push_back({"beyond 0..1", {-3.0, -1.0, -1.0, 0.0, 2.0, 7.0, 7.0}, 1});
    t.push_back({"spikes", spikes, 0});
    t.push_back({"zigzag", {0, 1, 0, 1, 0, 1, 0.5}, 0});
    t.push_back({"NaN entry", {0.0, 0.25, std::numeric_limits<double>::quiet_NaN(), 0.75, 1.0}, 0});
    t.push_back({"infinite entry", {0.0, 0.5, 1.0, std::numeric_limits<double>::infinity()}, 0});
    t.push_back({"tiny range", {0.0, 0.0, 1e-300, 1e-300, 2e-300}, 1});
    t.push_back({"subnormal range", {0.0, 4e-320, 8e-320}, 0});  // the scales overflow
    return t;
}

// Values to look up: every entry and its neighbouring doubles, the middles
// of segments, values beyond the range, infinities and NaN, a sweep.
std::vector<double> probes(const std::vector<double>& e) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {-inf, inf, std::numeric_limits<double>::quiet_NaN(), -1e300, 1e300, -0.0, 0.0};
    for (size_t i = 0; i < e.size(); i++) {
        v.push_back(e[i]);
        v.push_back(std::nextafter(e[i], -inf));
        v.push_back(std::nextafter(e[i], inf));
        if (i + 1 < e.size()) v.push_back(0.5 * (e[i] + e[i + 1]));
    }
    for (int k = -100; k <= 1100; k++) v.push_back(k / 1000.0);
    return v;
}

TEST(InverseTable, CellIndexPicksTheSegmentTheScanPicks) {
    icc* p = new_icc();
    ASSERT_NE(p, nullptr);
    for (const Table& tc : awkward_tables()) {
        const unsigned int n = static_cast<unsigned int>(tc.entries.size());
        icmInverseTable1D t;
        ASSERT_EQ(inverse_table_build(p, &t, n, tc.entries.data()), 0) << tc.name;
        EXPECT_EQ(t.monotonic, tc.monotonic) << tc.name;
        icmInverseTable1D scan = t;  // the same index, looked up by the scan
        scan.monotonic = 0;
        size_t held = 0;
        for (double y : probes(tc.entries)) {
            double a = -7.0, b = -7.0;
            const int sa = inverse_table_lookup(&t, &a, y);
            const int sb = inverse_table_lookup(&scan, &b, y);
            ASSERT_EQ(sa, sb) << tc.name << " y " << y;
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << tc.name << " y " << y << ": " << a << " against " << b;
            held += sa == 0;
        }
        // Values inside the range are held by a segment of a monotonic table.
        if (tc.monotonic != 0) {
            EXPECT_GT(held, tc.entries.size()) << tc.name;
        }
        inverse_table_free(p, &t);
        EXPECT_EQ(t.monotonic, 0);
    }
    p->del();
}

// On a table with flat runs the first segment that holds the value wins:
// the value of a run is the end of the segment that leads into it, and a
// run at the start gives the middle of its first segment.
TEST(InverseTable, FlatRunsGiveTheFirstSegment) {
    icc* p = new_icc();
    ASSERT_NE(p, nullptr);
    const std::vector<double> e = {0.0, 0.0, 0.1, 0.1, 0.1, 0.1, 0.6, 1.0};
    icmInverseTable1D t;
    ASSERT_EQ(inverse_table_build(p, &t, 8, e.data()), 0);
    ASSERT_EQ(t.monotonic, 1);
    struct Case {
        double y, pos;
    } cases[] = {{0.1, 2.0 / 7.0}, {0.0, 0.5 / 7.0}, {1.0, 1.0}, {0.6, 6.0 / 7.0}, {0.35, 5.5 / 7.0}};
    for (const Case& c : cases) {
        double out = -1.0;
        EXPECT_EQ(inverse_table_lookup(&t, &out, c.y), 0) << c.y;
        EXPECT_DOUBLE_EQ(out, c.pos) << c.y;
    }
    const std::vector<double> f = {1.0, 0.4, 0.4, 0.4, 0.0};
    icmInverseTable1D d;
    ASSERT_EQ(inverse_table_build(p, &d, 5, f.data()), 0);
    ASSERT_EQ(d.monotonic, -1);
    double out = -1.0;
    EXPECT_EQ(inverse_table_lookup(&d, &out, 0.4), 0);
    EXPECT_DOUBLE_EQ(out, 0.25);  // the end of segment 0, before the run
    EXPECT_EQ(inverse_table_lookup(&d, &out, 2.0), 1);
    EXPECT_DOUBLE_EQ(out, 0.0);  // above the range: the largest entry
    inverse_table_free(p, &t);
    inverse_table_free(p, &d);
    p->del();
}

}  // namespace

// The curve tag type and the reverse-lookup index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "icc/tags/curve.h"
#include "icc/tags/inverse_table.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::written;

namespace {

// A curve built in memory: a gamma when gamma > 0, else the table (linear
// when the table is empty).
icmCurve* make_curve(icc* p, const std::vector<double>& table, double gamma = 0.0) {
    // The flag and any table size go in before allocate(), which refuses a curve whose flag is not
    // set. A gamma leaves size alone, yet allocate() still has to supply the one entry that
    // data[0] is written to. The caller owns the curve and ends it with del().
    auto* c = static_cast<icmCurve*>(new_icmCurve(p));
    if (gamma > 0.0) {
        c->flag = CurveFlagGamma;
    } else if (table.empty()) {
        c->flag = CurveFlagLinear;
    } else {
        c->flag = CurveFlagSpecified;
        c->size = static_cast<unsigned int>(table.size());
    }
    // A gtest ASSERT needs a function that returns void, so a failure here is recorded and the
    // helper carries on.
    EXPECT_EQ(c->allocate(), 0) << p->errorText;
    if (gamma > 0.0) c->data[0] = gamma;
    for (size_t i = 0; i < table.size(); i++) c->data[i] = table[i];
    return c;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Checks the result together with the status: 0 for a plain answer, 1 when a table lookup falls
// back or clips. Linear and gamma curves give 0 even for inputs outside 0 to 1.
TEST(CurveLookup, ForwardAndReverseCases) {
    // About 0.2176, used both as the forward answer for 0.5 and as the reverse input that must
    // lead back to 0.5.
    const double g = std::pow(0.5, 2.2);
    struct Case {
        const char* what;
        std::vector<double> table;
        double gamma;
        bool reverse;
        double in, out;
        int status;
    };
    // Entries are spread evenly over inputs 0 to 1. In {0, 0.2, 1}, input 0.75 is position 0.75 *
    // 2 = 1.5, halfway from 0.2 to 1, hence 0.6. Backwards, 0.9 in {0.2, 1.0} gives 0.7 / 0.8 =
    // 0.875. When two segments fit, the lower one answers: {0, 1, 0} maps 0.5 to 0.25, not 0.75.
    // Above the range the first largest entry answers, here index 1 of 0 to 4, so 0.25. Three
    // equal entries give the middle of their first segment, also 0.25.
    const Case cases[] = {
        {"table fwd mid", {0, 0.5, 1}, 0, false, 0.25, 0.25, 0},
        {"table fwd top", {0, 0.5, 1}, 0, false, 1.0, 1.0, 0},
        {"table fwd above", {0, 0.5, 1}, 0, false, 1.5, 1.0, 1},
        {"table fwd below", {0, 0.5, 1}, 0, false, -0.1, 0.0, 1},
        {"table fwd second segment", {0, 0.2, 1}, 0, false, 0.75, 0.6, 0},
        {"table bwd", {0, 0.5, 1}, 0, true, 0.75, 0.75, 0},
        {"gamma fwd", {}, 2.2, false, 0.5, g, 0},
        {"gamma bwd", {}, 2.2, true, g, 0.5, 0},
        {"gamma fwd zero", {}, 2.2, false, 0.0, 0.0, 0},
        {"gamma fwd negative", {}, 2.2, false, -0.3, 0.0, 0},
        {"gamma bwd negative", {}, 2.2, true, -0.3, 0.0, 0},
        {"linear fwd", {}, 0, false, 1.7, 1.7, 0},
        {"linear bwd", {}, 0, true, -0.2, -0.2, 0},
        {"non-monotonic bwd: first segment", {0, 1, 0}, 0, true, 0.5, 0.25, 0},
        {"non-monotonic bwd: peak", {0, 1, 0}, 0, true, 1.0, 0.5, 0},
        {"decreasing bwd", {1, 0.5, 0}, 0, true, 0.25, 0.75, 0},
        {"bwd above range", {0.2, 0.5, 0.8}, 0, true, 0.9, 1.0, 1},
        {"bwd below range", {0.2, 0.5, 0.8}, 0, true, 0.1, 0.0, 1},
        {"bwd above range, first largest", {0.2, 0.8, 0.8, 0.5, 0.8}, 0, true, 0.95, 0.25, 1},
        {"flat 3 bwd", {0.5, 0.5, 0.5}, 0, true, 0.5, 0.25, 0},
        {"flat 3 bwd off", {0.5, 0.5, 0.5}, 0, true, 0.7, 0.0, 1},
        {"flat 2 bwd", {0.5, 0.5}, 0, true, 0.5, 0.0, 1},
        {"flat 2 bwd off", {0.5, 0.5}, 0, true, 0.7, 0.0, 1},
        {"bwd NaN", {0, 0.5, 1}, 0, true, kNaN, 0.0, 1},
        {"two entries bwd", {0.2, 1.0}, 0, true, 0.9, 0.875, 0},
    };
    icc* p = new_icc();
    for (const Case& c : cases) {
        icmCurve* cv = make_curve(p, c.table, c.gamma);
        // No row expects -99, so a lookup that returns without storing a result fails the
        // comparison below.
        double out = -99.0;
        int st = c.reverse ? cv->lookup_bwd(&out, c.in) : cv->lookup_fwd(&out, c.in);
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_NEAR(out, c.out, 1e-12) << c.what;
        cv->del();
    }
    // A NaN input forward gives NaN with status 0.
    icmCurve* cv = make_curve(p, {0, 0.5, 1});
    // Starts as an ordinary number, so the NaN found below must have been stored by the lookup.
    // The reverse direction differs: its NaN row above expects 0.0 with status 1.
    double out = 0.0;
    EXPECT_EQ(cv->lookup_fwd(&out, kNaN), 0);
    EXPECT_TRUE(std::isnan(out));
    cv->del();
    p->del();
}

// On monotonic tables (rising, falling, with a flat run that is never hit in
// between), the reverse of the forward lookup gives the input back.
TEST(CurveLookup, ReverseOfForwardOnMonotonicTables) {
    icc* p = new_icc();
    std::vector<std::vector<double>> tables;
    std::vector<double> t(4096);
    // The first step is only (1 / 4095)^2.4, about 2e-9, high. Well over a hundred of the lowest
    // segments therefore crowd into the first bucket of the index, and the reverse lookup has to
    // pick the right one among them.
    for (size_t i = 0; i < t.size(); i++) t[i] = std::pow(i / 4095.0, 2.4);
    tables.push_back(t);
    std::vector<double> falling(300);
    for (size_t i = 0; i < falling.size(); i++) falling[i] = 1.0 - std::sqrt(i / 299.0);
    tables.push_back(falling);
    tables.push_back({0.0, 1.0});
    // This table does not reach 0 or 1, but y comes from the forward lookup and so stays within
    // 0.1 to 0.9. That is why status 0 can be demanded of the reverse lookup for every x.
    tables.push_back({0.1, 0.15, 0.9});
    for (const auto& table : tables) {
        icmCurve* cv = make_curve(p, table);
        for (int k = 0; k <= 1000; k++) {
            double x = k / 1000.0, y, back;
            ASSERT_EQ(cv->lookup_fwd(&y, x), 0);
            ASSERT_EQ(cv->lookup_bwd(&back, y), 0) << "n " << table.size() << " x " << x;
            EXPECT_NEAR(back, x, 1e-9) << "n " << table.size() << " x " << x;
        }
        cv->del();
    }
    p->del();
}

// The index's shape: about one bucket per two entries, and each bucket lists
// only the segments whose value range touches it, in increasing order.
TEST(InverseTable, BucketsAndLists) {
    icc* p = new_icc();
    struct Case {
        std::vector<double> entries;
        unsigned int buckets;
    };
    std::vector<double> ramp(256);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = i / 255.0;
    std::vector<double> zigzag(40);
    for (size_t i = 0; i < zigzag.size(); i++) zigzag[i] = (i % 2) ? 1.0 : 0.0;
    // The expected counts follow (n + 2) / 2 in whole numbers: 256 entries give 129, 3 give 5 / 2
    // = 2, a single entry gives 1 and 40 give 21.
    const Case cases[] = {{ramp, 129}, {{0, 1}, 2}, {{0, 0.5, 1}, 2}, {{0.3}, 1}, {zigzag, 21}};
    for (const Case& c : cases) {
        const unsigned int n = static_cast<unsigned int>(c.entries.size());
        icmInverseTable1D t;
        ASSERT_EQ(inverse_table_build(p, &t, n, c.entries.data()), 0);
        EXPECT_EQ(t.built, 1);
        EXPECT_EQ(t.bucketCount, c.buckets) << n;
        size_t listed = 0;
        for (unsigned int j = 0; j < t.bucketCount; j++) {
            // Element 0 of a list is its capacity, element 1 the index just past the last element
            // in use, and segment numbers start at element 2. A null pointer stands for a bucket
            // that no segment touches.
            const unsigned int* l = t.buckets[j];
            if (l == nullptr) continue;
            ASSERT_LE(l[1], l[0]);
            for (unsigned int k = 2; k < l[1]; k++) {
                if (k > 2) {
                    EXPECT_LT(l[k - 1], l[k]);
                }
                const unsigned int s = l[k];
                // Segment s joins entries s and s + 1, so n - 2 is the highest valid number. The
                // check has to stop the test before c.entries[s + 1] is read. With a single entry
                // n - 1 is 0, so any listed segment fails.
                ASSERT_LT(s, n - 1);
                // The bucket lies within the segment's value range.
                double lo = std::min(c.entries[s], c.entries[s + 1]), hi = std::max(c.entries[s], c.entries[s + 1]);
                // bucketScale counts buckets per unit of value, so dividing by it turns a bucket
                // number back into a distance above valueMin. Bucket j ends where bucket j + 1
                // starts.
                double b0 = t.valueMin + j / t.bucketScale, b1 = t.valueMin + (j + 1) / t.bucketScale;
                // The two ranges have to overlap; neither needs to contain the other. The 1e-12
                // allows for rounding in the divisions above.
                EXPECT_TRUE(lo < b1 + 1e-12 && hi >= b0 - 1e-12) << "bucket " << j << " segment " << s;
                listed++;
            }
        }
        if (n == 256) {
            EXPECT_LT(listed, 2 * n);  // a ramp lists each segment in one or two buckets
        } else if (n == 40) {
            EXPECT_EQ(listed, static_cast<size_t>(21 * 39));  // every zigzag segment spans all buckets
        }
        // Frees what the table points to and resets its fields. The struct itself is a local of
        // the loop body.
        inverse_table_free(p, &t);
        EXPECT_EQ(t.built, 0);
        EXPECT_EQ(t.buckets, nullptr);
    }
    p->del();
}

// Every allocation of the index build may fail (the bucket array, a new list,
// the growth of a list): the build returns 2, keeps nothing, and a later call
// succeeds. Through the curve the failure is reported with its message.
TEST(InverseTable, AllocationFailures) {
    // Twenty alternating entries make 19 segments that each run the full value range, so each is
    // listed in all (20 + 2) / 2 = 11 buckets. With its two leading elements such a list needs 21,
    // one more than 20, which forces the third growth.
    std::vector<double> zigzag(20);
    for (size_t i = 0; i < zigzag.size(); i++) zigzag[i] = (i % 2) ? 1.0 : 0.0;
    FailingAlloc al;
    icc* p = new_icc_with_allocator(&al);
    ASSERT_NE(p, nullptr);
    icmCurve* cv = make_curve(p, zigzag);
    // Counted after the curve has its table and before any index exists, so a return to this
    // number shows that a failed build released everything it took.
    const long base = al.live();
    int failures = 0;
    // Moves the failure one allocation further on each pass, until a lookup finishes without
    // meeting it. With 45 failures expected, the pass for k = 46 ends the loop; 200 is merely a
    // bound.
    for (unsigned long k = 1; k < 200; k++) {
        // Dropping the index forces the next reverse lookup to build it again, since a finished
        // index would need no allocations. On the first pass nothing has been built yet, so
        // freeing an empty index has to work too.
        inverse_table_free(p, &cv->reverseIndex);
        al.fail_at(k);
        double out = -1.0;
        int st = cv->lookup_bwd(&out, 0.5);
        if (!al.failed()) {
            EXPECT_EQ(st, 0);
            // The first segment climbs from 0 to 1 across 1/19 of the input range, so the value
            // 0.5 lies halfway along it.
            EXPECT_DOUBLE_EQ(out, 0.5 / 19.0);
            break;
        }
        failures++;
        EXPECT_EQ(st, 2);
        EXPECT_EQ(p->errorCode, 2);
        EXPECT_STREQ(p->errorText, "icmCurve_lookup: Malloc failure in reverse lookup init.");
        EXPECT_EQ(cv->reverseIndex.built, 0);
        EXPECT_EQ(al.live(), base) << k;
        // The next lookup tries again.
        EXPECT_EQ(cv->lookup_bwd(&out, 0.5), 0);
        // The injected failure hits a single allocation, which is why the retry could finish
        // without the allocator being reset first.
        EXPECT_EQ(cv->reverseIndex.built, 1);
        inverse_table_free(p, &cv->reverseIndex);
    }
    // One bucket array, then 11 lists of 19 segments that each grow three
    // times (5 -> 10 -> 20 -> 40 elements).
    EXPECT_EQ(failures, 1 + 11 + 33);
    cv->del();
    p->del();
    // Read after the profile is gone, so the allocator has to outlive the profile that uses it.
    EXPECT_EQ(al.live(), 0);
}

// Reallocating the table releases the index that pointed into the old one.
TEST(CurveLookup, AllocateAfterReverseLookupRebuildsIndex) {
    icc* p = new_icc();
    icmCurve* cv = make_curve(p, {0, 0.5, 1});
    double out;
    // This first reverse lookup is what builds the index over the three-entry table.
    ASSERT_EQ(cv->lookup_bwd(&out, 0.25), 0);
    EXPECT_DOUBLE_EQ(out, 0.25);
    // The new count goes in first because allocate() sizes the table from it.
    cv->size = 5;
    ASSERT_EQ(cv->allocate(), 0);
    const double v[5] = {1.0, 0.75, 0.5, 0.25, 0.0};
    for (int i = 0; i < 5; i++) cv->data[i] = v[i];
    // In the falling table 0.25 is entry 3 of 0 to 4, so the answer is 3 / 4 = 0.75. The old
    // rising table gave 0.25 for the same value, which makes an answer from a stale index visible.
    ASSERT_EQ(cv->lookup_bwd(&out, 0.25), 0);
    EXPECT_DOUBLE_EQ(out, 0.75);
    cv->del();
    p->del();
}

TEST(CurveTag, ReadCases) {
    struct Case {
        const char* what;
        Bytes data;
        int status;
        const char* message;
        int flag;
        std::vector<double> values;
    };
    // The reserved word is deliberately not zero: reading has to ignore it and writing has to
    // replace it with zeros. The result is returned by value, so each row extends its own copy.
    auto head = [](uint32_t count) { return Bytes().sig("curv").u32(0xdeadbeef).u32(count); };
    // A gamma is stored in 256ths: 0x0233 is 563, and 563 / 256 = 2.19921875. Table entries are
    // 16-bit values over 65535. Count 5 needs 10 bytes where 8 follow. The huge count guards the
    // arithmetic: 12 + 2 * 0xffffffff wraps to 10 in 32 bits, which is less than the 14 bytes
    // present, so a wrapping size check would let it through.
    const Case cases[] = {
        {"linear", head(0), 0, "", CurveFlagLinear, {}},
        {"linear, extra bytes ignored", head(0).u16(0x1234), 0, "", CurveFlagLinear, {}},
        {"gamma", head(1).u16(0x0233), 0, "", CurveFlagGamma, {563 / 256.0}},
        {"table", head(3).u16(0).u16(32768).u16(65535), 0, "", CurveFlagSpecified, {0, 32768 / 65535.0, 1.0}},
        {"table, odd byte ignored", head(2).u16(1).u16(2).u8(9), 0, "", CurveFlagSpecified, {1 / 65535.0, 2 / 65535.0}},
        {"too small", Bytes().sig("curv").u32(0).u16(0).u8(0), 1, "icmCurve_read: Tag too small to be legal", 0, {}},
        {"gamma without data", head(1), 1, "icmCurve_read: Data too short for curve gamma", 0, {}},
        {"gamma with one byte", head(1).u8(2), 1, "icmCurve_read: Data too short for curve gamma", 0, {}},
        {"count beyond data", head(5).u16(0).u16(0).u16(0).u16(0), 1, "icmCurve_read: size overflow", 0, {}},
        {"huge count", head(0xffffffffu).u16(0), 1, "icmCurve_read: size overflow", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileFromBytes pr(make_profile({{"rTRC", c.data}}));
        ASSERT_EQ(pr.status, 0) << pr.p->errorText;
        icmTagObject* o = pr.p->read_tag(icm_sig("rTRC"));
        if (c.status != 0) {
            EXPECT_EQ(o, nullptr);
            EXPECT_EQ(pr.p->errorCode, c.status);
            EXPECT_STREQ(pr.p->errorText, c.message);
            continue;
        }
        ASSERT_NE(o, nullptr) << pr.p->errorText;
        auto* cv = static_cast<icmCurve*>(o);
        EXPECT_EQ(cv->flag, c.flag);
        // Stops the test on a mismatch, because the loop below indexes cv->data by the expected
        // number of values.
        ASSERT_EQ(cv->size, c.values.size());
        for (size_t i = 0; i < c.values.size(); i++) EXPECT_DOUBLE_EQ(cv->data[i], c.values[i]);
        // Written back with zero reserved bytes and without the ignored bytes.
        std::vector<uint8_t> want(c.data.vec().begin(), c.data.vec().begin() + o->get_size());
        for (int i = 4; i < 8; i++) want[i] = 0;
        EXPECT_EQ(written(o), want);
    }
}

TEST(CurveTag, WrongTypeSignature) {
    // Exactly 12 bytes, so the first read gets as far as the signature check. The second asks for
    // 16, more than the file holds, and fails before the signature matters.
    std::vector<uint8_t> bytes = Bytes().sig("XYZ ").u32(0).u32(0).vec();
    icc* p = new_icc();
    icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
    p->file = f;
    icmTagObject* o = new_icmCurve(p);
    EXPECT_EQ(o->read(12, 0), 1);
    EXPECT_STREQ(p->errorText, "icmCurve_read: Wrong tag type for icmCurve");
    EXPECT_EQ(o->read(16, 0), 1);
    EXPECT_STREQ(p->errorText, "icmCurve_read: fseek() or fread() failed");
    o->del();
    // Detached before the file is deleted, so the profile does not hold a dangling pointer when it
    // is deleted in turn.
    p->file = nullptr;
    f->del();
    p->del();
}

TEST(CurveTag, WriteCases) {
    icc* p = new_icc();
    struct Case {
        const char* what;
        int flag;
        unsigned int size;  // set after allocate
        std::vector<double> values;
        int status;
        const char* message;
        std::vector<uint8_t> body;  // the bytes after the count
    };
    // 2.2 * 256 = 563.2 rounds to 563, the bytes 02 33. A gamma of 256 is just past the largest
    // 8.8 value, 255 + 255/256, and 1.5 is above the 1.0 that maps to 0xffff. The remaining
    // refusals concern counts that do not suit the kind of curve.
    const Case cases[] = {
        {"gamma 2.2", CurveFlagGamma, 1, {2.2}, 0, "", {0x02, 0x33}},
        {"gamma 256", CurveFlagGamma, 1, {256.0}, 1, "icmCurve_write: write_U8Fixed8umber(256.000000) failed", {}},
        {"table", CurveFlagSpecified, 2, {0.0, 1.0}, 0, "", {0, 0, 0xff, 0xff}},
        {"table entry above 1", CurveFlagSpecified, 2, {0.5, 1.5}, 1, "icmCurve_write: write_UInt16umber(1.500000) failed", {}},
        {"table of one", CurveFlagSpecified, 1, {0.5}, 1, "icmCurve_write: Must be 2 or more entries for Specified curve", {}},
        {"linear with an entry", CurveFlagLinear, 1, {}, 1, "icmCurve_write: Must be exactly 0 entry for Linear", {}},
        {"gamma of two", CurveFlagGamma, 2, {}, 1, "icmCurve_write: Must be exactly 1 entry for Gamma", {}},
        {"linear", CurveFlagLinear, 0, {}, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* cv = static_cast<icmCurve*>(new_icmCurve(p));
        // The flag has to precede allocate(), which fails without one, as the end of this test
        // shows.
        cv->flag = c.flag;
        cv->size = static_cast<unsigned int>(c.values.size());
        ASSERT_EQ(cv->allocate(), 0);
        for (size_t i = 0; i < c.values.size(); i++) cv->data[i] = c.values[i];
        cv->size = c.size;  // a count that does not fit the kind is refused before any entry is read
        int st = -1;
        std::vector<uint8_t> out = written(cv, &st);
        EXPECT_EQ(st, c.status);
        if (c.status != 0) {
            EXPECT_STREQ(p->errorText, c.message);
        } else {
            Bytes want = Bytes().sig("curv").u32(0).u32(c.size).raw(c.body);
            EXPECT_EQ(out, want.vec());
        }
        cv->del();
    }
    // A curve whose kind is not set writes its count and zeros.
    auto* cv = static_cast<icmCurve*>(new_icmCurve(p));
    // No allocate() comes before the write, so there is no table behind the count. The four zero
    // bytes expected below are two 16-bit entries.
    cv->size = 2;
    EXPECT_EQ(written(cv), (Bytes().sig("curv").u32(0).u32(2).u32(0).vec()));
    EXPECT_EQ(cv->allocate(), 1);
    EXPECT_STREQ(p->errorText, "icmCurve_alloc: flag not set");
    cv->del();
    p->del();
}

TEST(CurveTag, Dump) {
    icc* p = new_icc();
    icmCurve* t = make_curve(p, {0.0, 0.5, 1.0});
    // Verbosity 0 prints nothing, 1 prints the summary and 2 adds the entries. Gamma and linear
    // curves have no entry list, so their single line is the whole dump, even at 3 for the linear
    // one.
    EXPECT_EQ(dumped(t, 0), "");
    EXPECT_EQ(dumped(t, 1), "Curve:\n  No. elements = 3\n");
    EXPECT_EQ(dumped(t, 2),
              "Curve:\n  No. elements = 3\n      0:  0.000000\n      1:  0.500000\n      2:  1.000000\n");
    icmCurve* g = make_curve(p, {}, 2.2);
    EXPECT_EQ(dumped(g, 1), "Curve:\n  Curve is gamma of 2.200000\n");
    icmCurve* l = make_curve(p, {});
    EXPECT_EQ(dumped(l, 3), "Curve:\n  Curve is linear\n");
    t->del();
    g->del();
    l->del();
    p->del();
}

// Every version 2 profile of the corpus reads each of its 'XYZ ' and 'curv'
// tags, which write back as the bytes they came from (reserved bytes zero).
TEST(Corpus, XyzAndCurveTagsReadAndWriteBack) {
    // GTEST_SKIP returns from the test, so the checks at the end that something was found do not
    // fail on a machine without the corpus.
    if (!corpus_available()) GTEST_SKIP() << "profile corpus not installed (icc-profiles-free, libgs-common)";
    int profiles = 0, xyz = 0, curves = 0;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> bytes = read_file_bytes(path);
        // Byte 8 of the header is the major version. The length test comes first so that a short
        // file is never indexed.
        if (bytes.size() < 128 || bytes[8] >= 4) continue;  // version 4 headers are not read
        ProfileFromBytes pr(bytes);
        ASSERT_EQ(pr.status, 0) << path << ": " << pr.p->errorText;
        profiles++;
        for (unsigned int i = 0; i < pr.p->tagCount; i++) {
            const icmTag& e = pr.p->tags[i];
            if (e.typeSig != icm_sig("XYZ ") && e.typeSig != icm_sig("curv")) continue;
            icmTagObject* o = pr.p->read_tag(e.tagSig);
            ASSERT_NE(o, nullptr) << path << " " << sig_to_text(e.tagSig) << ": " << pr.p->errorText;
            EXPECT_EQ(o->typeSig, e.typeSig);
            (e.typeSig == icm_sig("XYZ ") ? xyz : curves)++;
            unsigned int n = o->get_size();
            // The stored size may exceed what the object needs, because trailing bytes are ignored
            // on reading. It may not be smaller, or the slice copied below would run past the tag.
            ASSERT_LE(n, e.size);
            std::vector<uint8_t> want(bytes.begin() + e.offset, bytes.begin() + e.offset + n);
            for (int k = 4; k < 8; k++) want[k] = 0;
            EXPECT_EQ(written(o), want) << path << " " << sig_to_text(e.tagSig);
            if (e.typeSig == icm_sig("curv")) {
                auto* cv = static_cast<icmCurve*>(o);
                double y, x;
                // Real curves may not cover the full range, so a clipped result, status 1, is
                // accepted in both directions. Status 2, a failed index build, is not.
                EXPECT_LE(cv->lookup_fwd(&y, 0.5), 1);
                EXPECT_LE(cv->lookup_bwd(&x, y), 1);
            }
        }
    }
    std::printf("corpus: %d v2 profiles, %d XYZ tags, %d curve tags\n", profiles, xyz, curves);
    // Without these a corpus with no usable profile or tag would pass having checked nothing.
    EXPECT_GT(profiles, 0);
    EXPECT_GT(xyz, 0);
    EXPECT_GT(curves, 0);
}

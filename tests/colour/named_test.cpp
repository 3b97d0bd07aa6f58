// Named colour lookups: a named colour profile written by the library
// (version 2 and version 4 headers), read back and searched by name and by
// index, in either PCS; and the colord profiles of that class when present.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "icc/colour/named.h"
#include "icc/core/icc.h"
#include "icc/tags/named_color.h"
#include "tests/colour/lut_fixture.h"
#include "tests/support/memfile.h"

namespace {

using lutfix::Prof;
using lutfix::sig;

// Two colours, "Ink Cyan A" and "Ink Rose A", Lab PCS, four device values.
std::vector<uint8_t> named_profile(int version) {
    Prof pr("nmcl", icSigCmykData, icSigLabData);
    if (version >= 4) {
        pr.p->header->majorVersion = 4;
        pr.p->isV4 = true;
    }
    pr.add_xyz("wtpt", 0.9642, 1.0, 0.8249);
    for (const char* t : {"desc", "cprt"}) {
        auto* d = pr.p->add_tag(sig(t), sig(t[0] == 'd' ? "desc" : "text"));
        EXPECT_NE(d, nullptr);
        if (d != nullptr) {
            EXPECT_EQ(d->allocate(), 0);
        }
    }
    auto* nc = static_cast<icmNamedColor*>(pr.p->add_tag(sig("ncl2"), sig("ncl2")));
    EXPECT_NE(nc, nullptr);
    if (nc == nullptr) return {};
    nc->colorCount = 2;
    nc->deviceCoordCount = 4;
    std::strcpy(nc->prefix, "Ink ");
    std::strcpy(nc->suffix, " A");
    EXPECT_EQ(nc->allocate(), 0) << pr.p->errorText;
    const struct {
        const char* name;
        double lab[3], dev[4];
    } colours[] = {{"Cyan", {55.0, -37.0, -50.0}, {1.0, 0.0, 0.0, 0.0}}, {"Rose", {60.0, 48.0, 2.0}, {0.0, 0.6, 0.1, 0.0}}};
    for (int i = 0; i < 2; i++) {
        std::strcpy(nc->colors[i].rootName, colours[i].name);
        for (int k = 0; k < 3; k++) nc->colors[i].pcsCoords[k] = colours[i].lab[k];
        for (int k = 0; k < 4; k++) nc->colors[i].deviceCoords[k] = colours[i].dev[k];
    }
    MemSink sink;
    EXPECT_EQ(pr.p->write(sink.f, 0), 0) << pr.p->errorText;
    return std::vector<uint8_t>(sink.buf.begin(), sink.buf.begin() + pr.p->header->size);
}

}  // namespace

TEST(NamedColour, ByNameAndIndexInEitherPcs) {
    for (int version : {2, 4}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ProfileFromBytes pf(named_profile(version), nullptr, true);
        ASSERT_EQ(pf.status, 0) << pf.p->errorText;
        EXPECT_EQ(icmNamed_count(pf.p), 2);
        struct Case {
            const char* name;  // nullptr: by index
            unsigned int index, pcs;
            double l;  // L* (Lab) or Y (XYZ) of the colour
            double dev1;
        };
        const Case cases[] = {
            {"Ink Rose A", 1, icSigLabData, 60.0, 0.6},
            {"Rose", 1, 0, 60.0, 0.6},  // the root name alone; the profile's own PCS
            {nullptr, 0, icSigLabData, 55.0, 0.0},
            {nullptr, 0, icSigXYZData, 0.2307, 0.0},  // Y of L* 55
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name != nullptr ? c.name : "index " + std::to_string(c.index));
            icmNamedColour col;
            const int rv = c.name != nullptr ? icmNamed_by_name(pf.p, c.name, c.pcs, &col)
                                             : icmNamed_by_index(pf.p, c.index, c.pcs, &col);
            ASSERT_EQ(rv, 0) << pf.p->errorText;
            EXPECT_EQ(col.index, c.index);
            EXPECT_STREQ(col.name, c.index == 0 ? "Ink Cyan A" : "Ink Rose A");
            EXPECT_EQ(col.pcs, c.pcs == 0 ? icSigLabData : c.pcs);
            // 'ncl2' stores 16-bit PCS values.
            EXPECT_NEAR(c.pcs == icSigXYZData ? col.pcsValue[1] : col.pcsValue[0], c.l, 2e-3);
            EXPECT_EQ(col.deviceSpace, icSigCmykData);
            ASSERT_EQ(col.deviceCount, 4u);
            EXPECT_NEAR(col.device[1], c.dev1, 1e-4);
        }
        icmNamedColour col;
        EXPECT_EQ(icmNamed_by_name(pf.p, "rose", 0, &col), 1);  // case counts
        EXPECT_STREQ(pf.p->errorText, "icmNamed_by_name: no colour named 'rose'");
        EXPECT_EQ(icmNamed_by_index(pf.p, 2, 0, &col), 1);
        EXPECT_STREQ(pf.p->errorText, "icmNamed_by_index: no colour 2 (the profile has 2)");
        EXPECT_EQ(icmNamed_by_index(pf.p, 0, icSigRgbData, &col), 1);
        EXPECT_STREQ(pf.p->errorText, "icmNamed_by_index: the PCS must be Lab or XYZ");
    }
    // A profile without the tag says so.
    Prof rgb("mntr", icSigRgbData, icSigXYZData);
    EXPECT_EQ(icmNamed_count(rgb.p), -1);
    EXPECT_STREQ(rgb.p->errorText, "icmNamed_count: the profile has no named colour tag (ncl2)");
}

// The version 4 named colour profiles colord ships.
TEST(NamedColour, ColordProfiles) {
    const std::string path = corpus_dir() + "/colord/Crayons.icc";
    std::vector<uint8_t> bytes = read_file_bytes(path);
    if (bytes.empty()) GTEST_SKIP() << path << " is not installed";
    ProfileFromBytes pf(bytes, nullptr, true);
    ASSERT_EQ(pf.status, 0) << pf.p->errorText;
    ASSERT_TRUE(pf.p->isV4);
    const int n = icmNamed_count(pf.p);
    ASSERT_GT(n, 0) << pf.p->errorText;
    for (int i = 0; i < n; i++) {
        icmNamedColour byIndex, byName;
        ASSERT_EQ(icmNamed_by_index(pf.p, static_cast<unsigned int>(i), icSigLabData, &byIndex), 0) << pf.p->errorText;
        ASSERT_EQ(icmNamed_by_name(pf.p, byIndex.name, icSigLabData, &byName), 0) << byIndex.name;
        // Names are unique here, so the name finds the same colour.
        EXPECT_EQ(byName.index, byIndex.index);
        EXPECT_GE(byIndex.pcsValue[0], 0.0);
        EXPECT_LE(byIndex.pcsValue[0], 100.0);
    }
}

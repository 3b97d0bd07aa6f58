// Hand-made profiles in memory for the Lut lookup and lookup selection tests:
// Lut tags filled from a function of the grid coordinates, matrix/TRC and
// gray TRC tags, white points.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "icc/colour/lookup.h"
#include "icc/colour/normalise.h"
#include "icc/core/icc.h"
#include "icc/tags/arrays.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"

namespace lutfix {

inline unsigned int sig(const char* s) {
    return (unsigned(uint8_t(s[0])) << 24) | (unsigned(uint8_t(s[1])) << 16) | (unsigned(uint8_t(s[2])) << 8) |
           unsigned(uint8_t(s[3]));
}

// Deletes the lookup when it goes out of scope.
struct Lu {
    icmLookup* lu = nullptr;
    Lu() = default;
    explicit Lu(icmLookup* l) : lu(l) {}
    Lu(const Lu&) = delete;
    Lu& operator=(const Lu&) = delete;
    ~Lu() { reset(nullptr); }
    void reset(icmLookup* l) {
        if (lu) lu->del();
        lu = l;
    }
    icmLookup* operator->() const { return lu; }
    explicit operator bool() const { return lu != nullptr; }
};

// Fills the CLUT point at grid coordinates g (each in 0..1) with colour
// values of the output space.
using ClutFn = std::function<void(const double* g, double* out)>;

struct LutSpec {
    const char* tag = "A2B0";
    const char* type = "mft2";
    unsigned int in_space = icSigRgbData;
    unsigned int out_space = icSigXYZData;
    unsigned int clutPoints = 5;
    unsigned int inputEntries = 2;   // forced to 256 for 'mft1'
    unsigned int outputEntries = 2;
    ClutFn clut;                     // colour values; nullptr leaves zeros
    // Table curves (identity when empty): position in 0..1 to table value.
    std::function<double(double)> input_curve, output_curve;
};

// A profile object in memory with a header of the given class and spaces.
struct Prof {
    icc* p = nullptr;
    Prof(const char* cls, unsigned int space, unsigned int pcs, int intent = 0, icmAlloc* al = nullptr) {
        p = al != nullptr ? new_icc_with_allocator(al) : new_icc();
        p->header->deviceClass = sig(cls);
        p->header->colorSpace = space;
        p->header->pcs = pcs;
        p->header->renderingIntent = intent;
    }
    ~Prof() {
        if (p) p->del();
    }
    Prof(const Prof&) = delete;
    Prof& operator=(const Prof&) = delete;

    void add_xyz(const char* tag, double X, double Y, double Z) {
        auto* a = static_cast<icmXYZArray*>(p->add_tag(sig(tag), sig("XYZ ")));
        ASSERT_NE(a, nullptr) << p->errorText;
        a->size = 1;
        ASSERT_EQ(a->allocate(), 0) << p->errorText;
        a->data[0] = {X, Y, Z};
    }
    void add_curve(const char* tag, double gamma) {
        auto* c = static_cast<icmCurve*>(p->add_tag(sig(tag), sig("curv")));
        ASSERT_NE(c, nullptr) << p->errorText;
        c->flag = CurveFlagGamma;
        ASSERT_EQ(c->allocate(), 0) << p->errorText;
        c->data[0] = gamma;
    }
    // rTRC/gTRC/bTRC and the colorants of sRGB-like primaries.
    void add_matrix_trc() {
        add_curve("rTRC", 2.2);
        add_curve("gTRC", 2.2);
        add_curve("bTRC", 2.2);
        add_xyz("rXYZ", 0.4361, 0.2225, 0.0139);
        add_xyz("gXYZ", 0.3851, 0.7169, 0.0971);
        add_xyz("bXYZ", 0.1431, 0.0606, 0.7141);
    }

    icmLut* add_lut(const LutSpec& s) {
        auto* lut = static_cast<icmLut*>(p->add_tag(sig(s.tag), sig(s.type)));
        EXPECT_NE(lut, nullptr) << p->errorText;
        if (lut == nullptr) return nullptr;
        bool lut8 = std::string(s.type) == "mft1";
        lut->inputChan = colorspace_channels(s.in_space);
        lut->outputChan = colorspace_channels(s.out_space);
        lut->clutPoints = s.clutPoints;
        lut->inputEntries = lut8 ? 256 : s.inputEntries;
        lut->outputEntries = lut8 ? 256 : s.outputEntries;
        EXPECT_EQ(lut->allocate(), 0) << p->errorText;
        fill(lut, s);
        return lut;
    }

    // Refill the tables of lut from s (sizes unchanged).
    void fill(icmLut* lut, const LutSpec& s) {
        unsigned int inn = lut->inputChan, outn = lut->outputChan;
        for (unsigned int c = 0; c < inn; c++)
            for (unsigned int i = 0; i < lut->inputEntries; i++) {
                double x = lut->inputEntries > 1 ? i / double(lut->inputEntries - 1) : 0.0;
                lut->inputTable[c * lut->inputEntries + i] = s.input_curve ? s.input_curve(x) : x;
            }
        for (unsigned int c = 0; c < outn; c++)
            for (unsigned int i = 0; i < lut->outputEntries; i++) {
                double x = lut->outputEntries > 1 ? i / double(lut->outputEntries - 1) : 0.0;
                lut->outputTable[c * lut->outputEntries + i] = s.output_curve ? s.output_curve(x) : x;
            }
        if (!s.clut || lut->clutPoints < 1) return;
        icmNormFunc from = nullptr;
        ASSERT_EQ(get_normalisation_function(p, s.out_space, lut->typeSig, icmNormOutFromColour, &from), 0);
        unsigned int points = lut->clutAllocated / outn;
        std::vector<unsigned int> g(inn, 0);
        double top = lut->clutPoints > 1 ? lut->clutPoints - 1.0 : 1.0;
        for (unsigned int pt = 0; pt < points; pt++) {
            double coords[ICM_LUT_MAX_CHAN], colour[ICM_LUT_MAX_CHAN] = {};
            for (unsigned int c = 0; c < inn; c++) coords[c] = g[c] / top;
            s.clut(coords, colour);
            from(lut->clutTable + pt * outn, colour);
            for (int c = int(inn) - 1; c >= 0; c--) {
                if (++g[c] < lut->clutPoints) break;
                g[c] = 0;
            }
        }
    }
};

// A smooth, non-linear device to XYZ model (values around 0..1).
inline void device_to_xyz(const double* g, double* out) {
    double r = std::pow(g[0], 2.0), gr = std::pow(g[1], 1.8), b = std::pow(g[2], 2.4);
    out[0] = 0.4361 * r + 0.3851 * gr + 0.1431 * b;
    out[1] = 0.2225 * r + 0.7169 * gr + 0.0606 * b;
    out[2] = 0.0139 * r + 0.0971 * gr + 0.7141 * b;
}

}  // namespace lutfix

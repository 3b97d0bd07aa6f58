// The curve tag type: a one-dimensional tone curve (linear, gamma or table)
// with forward and reverse lookups.
#pragma once

#include "icc/tags/inverse_table.h"
#include "icc/tags/tone_curve.h"

enum icmCurveFlag {
    CurveFlagNotSet = -1,
    CurveFlagLinear = 0,
    CurveFlagGamma = 1,
    CurveFlagSpecified = 2,
};

class icmCurve : public icmToneCurve {
public:
    explicit icmCurve(icc* owner_) : icmToneCurve(owner_, icm_sig("curv")) {}
    ~icmCurve() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    // out = curve(in). Returns 0, or 1 when the input was clipped to 0..1.
    int lookup_fwd(double* out, double in) override;
    // out = an input that gives in. Returns 0 when found by interpolation,
    // 1 when the nearest table entry was used, 2 when the reverse index could
    // not be built (message in the owner).
    int lookup_bwd(double* out, double in) override;

    unsigned int allocatedCount = 0;
    // Built on the first reverse lookup of a table curve; data must not
    // change in place after that (allocate releases it).
    icmInverseTable1D reverseIndex;
    int flag = CurveFlagNotSet;
    unsigned int size = 0;  // 0 linear, 1 gamma, 2 or more for a table
    double* data = nullptr; // the exponent, or the table entries in 0..1
};

icmTagObject* new_icmCurve(icc* owner);

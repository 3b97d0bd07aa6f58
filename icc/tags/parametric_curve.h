// The parametric curve tag type ('para'): a tone curve given by one of five
// functions of up to seven parameters, with forward and reverse lookups.
#pragma once

#include "icc/tags/tone_curve.h"

// The parameters each function type takes, by type 0..4.
inline constexpr unsigned int icmParametricParamCount[5] = {1, 3, 4, 5, 7};

class icmParametricCurve : public icmToneCurve {
public:
    explicit icmParametricCurve(icc* owner_) : icmToneCurve(owner_, icm_sig("para")) {}
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    // Checks the function type; the parameters live in the object.
    int allocate() override;

    // The input is clipped to 0..1 (status 1), and so is the result.
    int lookup_fwd(double* out, double in) override;
    // The inverse in closed form where the segment is invertible, else by
    // bisection over 0..1; status 1 when in lies outside the curve's range.
    int lookup_bwd(double* out, double in) override;

    // 0: Y = X^g
    // 1: Y = (aX + b)^g for X >= -b/a, else 0
    // 2: Y = (aX + b)^g + c for X >= -b/a, else c
    // 3: Y = (aX + b)^g for X >= d, else cX
    // 4: Y = (aX + b)^g + e for X >= d, else cX + f
    int function = -1;
    // g, a, b, c, d, e, f; those the type does not use stay as set.
    double params[7] = {1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0};

private:
    // The function without clipping, for X in 0..1.
    double eval(double x) const;
};

icmTagObject* new_icmParametricCurve(icc* owner);

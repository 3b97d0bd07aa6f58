// The common head of the one-dimensional curve types ('curv' and 'para'):
// the forward and reverse lookups that the matrix/TRC model and the stages
// of the A/B Luts run, whatever the curve's encoding.
#pragma once

#include "icc/tags/tag.h"

class icmToneCurve : public icmTagObject {
public:
    using icmTagObject::icmTagObject;

    // out = curve(in). Returns 0, or 1 when a value was clipped to 0..1.
    virtual int lookup_fwd(double* out, double in) = 0;
    // out = an input that gives in. Returns 0 when exact, 1 when the nearest
    // value was used, 2 and above on failure (message in the owner).
    virtual int lookup_bwd(double* out, double in) = 0;
};

// Whether the type signature is one of the curve types above.
inline bool icm_is_tone_curve_type(unsigned int typeSig) {
    return typeSig == icm_sig("curv") || typeSig == icm_sig("para");
}

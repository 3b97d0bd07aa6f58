// The lookup object over a version 4 A/B Lut: 'mAB ' forward (its A side to
// its B side, as A2Bn runs device to PCS) and 'mBA ' forward (B2An, PCS to
// device), with the PCS and absolute-intent handling of the other lookup
// kinds around it. PCS values inside the tag use the version 4 encodings.
// An 'mAB ' without a CLUT also runs backwards through the inverses of its
// curves and matrix, which serves a backward lookup when the profile has no
// 'mBA ' for the intent.
#pragma once

#include "icc/colour/lookup.h"
#include "icc/colour/normalise.h"
#include "icc/tags/lut_ab.h"

class iccLuLutAB : public icmLookup {
public:
    explicit iccLuLutAB(icc* profile_) : icmLookup(profile_, icmLutABType) {}

    int lookup(double* out, const double* in) override;
    // The first and last curve sets alone when no PCS step surrounds them
    // (as the version 2 Lut lookup separates its tables); the rest in the
    // middle. A reversed Lut runs whole in the middle.
    int lookup_input(double* out, const double* in) override;
    int lookup_middle(double* out, const double* in) override;
    int lookup_output(double* out, const double* in) override;
    int lookup_inverse_input(double* out, const double* in) override;

    bool input_absolute() const;
    bool output_absolute() const;
    bool input_separable() const;
    bool output_separable() const;

    icmLutAB* lut = nullptr;
    bool reversed = false;  // the tag run from its output side to its input side
    // The CLUT's interpolation: simplex, else multilinear (the rule of the
    // version 2 Lut lookup, icm_clut_simplex).
    bool simplex = false;
    icmNormFunc in_from_colour = nullptr;
    icmNormFunc in_to_colour = nullptr;
    icmNormFunc out_from_colour = nullptr;
    icmNormFunc out_to_colour = nullptr;

private:
    // Tag stages from..to-1 of the lookup's own order on table values.
    int run(double* w, int from, int to);
    unsigned int in_chans() const { return reversed ? lut->outputChan : lut->inputChan; }
    unsigned int out_chans() const { return reversed ? lut->inputChan : lut->outputChan; }
};

// Builds the lookup over tagSig ('mAB ' or 'mBA '; reversed only for an
// 'mAB ' without a CLUT), or returns nullptr after deleting what it built:
// without a message when the tag is missing, of another type or does not
// fit the spaces; with one for unknown spaces or a missing media white.
iccLuLutAB* new_iccLuLutAB(icc* p, unsigned int tagSig, bool reversed, unsigned int native_in,
                           unsigned int native_out, unsigned int native_pcs, unsigned int in_space,
                           unsigned int out_space, unsigned int pcs, int intent, int function);

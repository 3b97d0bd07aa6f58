// The Lut lookup object: converts colours through one 'mft1' or 'mft2' tag
// (matrix, input tables, CLUT, output tables), with the PCS and
// absolute-intent handling of the other lookup kinds around it. It also
// offers the separate stages and their inverses, for callers that invert a
// Lut.
#pragma once

#include "icc/colour/lookup.h"
#include "icc/colour/normalise.h"
#include "icc/tags/lut.h"

class iccLuLut : public icmLookup {
public:
    explicit iccLuLut(icc* profile_) : icmLookup(profile_, icmLutType) {}

    int lookup(double* out, const double* in) override;
    int lookup_input(double* out, const double* in) override;
    int lookup_middle(double* out, const double* in) override;
    int lookup_output(double* out, const double* in) override;
    int lookup_inverse_input(double* out, const double* in) override;

    // Ranges from the Lut's own encodings of the native spaces; get_ranges
    // replaces a side whose effective space differs with that space's range.
    int get_native_ranges(double* in_min, double* in_max, double* out_min, double* out_max) override;
    int get_ranges(double* in_min, double* in_max, double* out_min, double* out_max) override;

    // The stages. Each takes (out, in), accepts out == in and returns 0, 1
    // (a value was clipped) or 2 and above (failure, message in the profile).
    int input_abs(double* out, const double* in);           // effective to native input
    int apply_matrix(double* out, const double* in);        // the Lut matrix when use_matrix
    int input_stage(double* out, const double* in);         // input tables, colour values both sides
    int clut_stage(double* out, const double* in);          // CLUT, native input to native output colour
    int output_stage(double* out, const double* in);        // output tables, colour values both sides
    int output_abs(double* out, const double* in);          // native to effective output
    int inverse_output_abs(double* out, const double* in);  // effective to native output
    int inverse_output_stage(double* out, const double* in);
    int inverse_input_stage(double* out, const double* in);
    int inverse_matrix(double* out, const double* in);
    int inverse_input_abs(double* out, const double* in);   // native to effective input

    // Returns the Lut tag and stores it in *lut_out; copies pcs_white,
    // media_white and black_point. Any pointer may be nullptr.
    icmLut* get_info(icmLut** lut_out, double* pcs_white_out, double* media_white_out, double* black_out);
    // m = the Lut matrix when use_matrix, else the identity.
    void get_matrix(icmMat3 m);

    // Whether the input is PCS that needs from_absolute (Backward, Gamut or
    // Preview with an absolute intent), and whether the output is PCS that
    // needs to_absolute (Forward or Preview with an absolute intent).
    bool input_absolute() const;
    bool output_absolute() const;
    // Whether lookup_input and lookup_output run the table stages alone.
    bool input_separable() const;
    bool output_separable() const;

    icmLut* lut = nullptr;
    int use_matrix = 0;
    icmMat3 lut_inverse_matrix = {};
    int lut_inverse_matrix_done = 0;
    icmNormFunc in_from_colour = nullptr;
    icmNormFunc in_to_colour = nullptr;
    icmNormFunc out_from_colour = nullptr;
    icmNormFunc out_to_colour = nullptr;
    int (icmLut::*clut_function)(double* out, const double* in) = nullptr;

private:
    // Build the reverse indexes of one side's tables on first use.
    int build_inverse(icmInverseTable1D* records, unsigned int chans, unsigned int entries, const double* tables);
};

// The interpolation of a CLUT from the space ins to the space outs, one rule
// whatever tag type holds it: true for simplex interpolation (device inputs,
// along whose neutral diagonal lightness runs, and XYZ), false for
// multilinear (Lab and the other colorimetric inputs). For an input space
// that says neither, the grid decides from the output space: simplex when
// the grid points with the darkest and the lightest output lie along the
// diagonal; find_min_max(ctx, dark, light, channel) gives the coordinates
// of those points (channel as icmLut::find_min_max takes it).
bool icm_clut_simplex(unsigned int ins, unsigned int outs, unsigned int inputChan,
                      void (*find_min_max)(void* ctx, double* dark, double* light, int channel), void* ctx);

// Builds the lookup over the Lut tag tagSig, or returns nullptr after
// deleting what it built: without a message when the tag is missing, is no
// Lut or does not fit the spaces (channel counts, allocated tables); with
// one for unknown spaces or a missing media white point.
iccLuLut* new_iccLuLut(icc* p, unsigned int tagSig, unsigned int native_in, unsigned int native_out,
                       unsigned int native_pcs, unsigned int in_space, unsigned int out_space, unsigned int pcs,
                       int intent, int function);

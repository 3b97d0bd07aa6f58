// The two simple lookup kinds: a single gray tone curve (iccLuMono) and three
// tone curves with a 3x3 colorant matrix (iccLuMatrix), each forward (device
// to PCS) or backward (PCS to device). The curves are 'curv' tags, or in a
// version 4 profile 'curv' or 'para' tags.
#pragma once

#include "icc/colour/lookup.h"
#include "icc/tags/arrays.h"

class icmToneCurve;

class iccLuMono : public icmLookup {
public:
    iccLuMono(icc* profile_, int kind_) : icmLookup(profile_, kind_) {}

    int lookup(double* out, const double* in) override;
    int lookup_input(double* out, const double* in) override;
    int lookup_middle(double* out, const double* in) override;
    int lookup_output(double* out, const double* in) override;
    int lookup_inverse_input(double* out, const double* in) override;

    icmToneCurve* gray_curve = nullptr;

    // The white the backward lookup neutralises towards: media_white for an
    // absolute intent, else pcs_white; as Lab when the effective PCS is Lab.
    // Computed at construction.
    icmVec3 neutral_white = {0.0, 0.0, 0.0};

    // Stages, in the order the two directions run them.
    int curve_fwd(double* v, double in);
    void curve_to_pcs(double* out, double v);
    void pcs_fwd(double* out);
    void neutralise_bwd(double* out, const double* in);
    double pcs_to_curve(const double* in);
    int curve_bwd(double* out, double v);
};

class iccLuMatrix : public icmLookup {
public:
    iccLuMatrix(icc* profile_, int kind_) : icmLookup(profile_, kind_) {}

    int lookup(double* out, const double* in) override;
    int lookup_input(double* out, const double* in) override;
    int lookup_middle(double* out, const double* in) override;
    int lookup_output(double* out, const double* in) override;
    int lookup_inverse_input(double* out, const double* in) override;

    icmToneCurve* red_curve = nullptr;
    icmToneCurve* green_curve = nullptr;
    icmToneCurve* blue_curve = nullptr;
    icmXYZArray* red_colorant = nullptr;
    icmXYZArray* green_colorant = nullptr;
    icmXYZArray* blue_colorant = nullptr;
    icmMat3 matrix = {};   // device-linear RGB to PCS XYZ
    icmMat3 inverse = {};  // PCS XYZ to device-linear RGB

    // Stages, in the order the two directions run them.
    int curves_fwd(double* out, const double* in);
    void matrix_fwd(double* out, const double* in);
    void pcs_fwd(double* out);
    void pcs_bwd(double* out, const double* in);
    void matrix_bwd(double* out, const double* in);
    int curves_bwd(double* out, const double* in);
};

// Constructors, one per kind and direction. Each takes the profile, the
// native input, output and PCS spaces, the effective input, output and PCS
// spaces, the intent and the function; it returns nullptr (after deleting
// what it built) when the profile lacks the tags the model needs or a step
// fails. A missing tag leaves no message of its own.
iccLuMono* new_iccLuMonoFwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                            unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                            int function);
iccLuMono* new_iccLuMonoBwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                            unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                            int function);
iccLuMatrix* new_iccLuMatrixFwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                                unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                                int function);
iccLuMatrix* new_iccLuMatrixBwd(icc* p, unsigned int native_in, unsigned int native_out, unsigned int native_pcs,
                                unsigned int in_space, unsigned int out_space, unsigned int pcs, int intent,
                                int function);

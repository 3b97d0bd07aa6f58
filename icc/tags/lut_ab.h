// The A/B Lut tag types of version 4: 'mAB ' (device to PCS, or any A side
// to B side) and 'mBA ' (the reverse). Up to five elements: A curves, a
// colour lookup table (CLUT) with its own grid points per input dimension
// and 8- or 16-bit entries, M curves, a matrix with offsets, and B curves.
// 'mAB ' runs A, CLUT, M, matrix, B; 'mBA ' runs B, matrix, M, CLUT, A. Each
// curve is a 'curv' or 'para' object that the Lut owns. Values are table
// values in 0..1 throughout.
//
// The matrix is 3 x 3 with three offsets where the element sits between
// three channels. Without a CLUT, the matrix may change the channel count
// (rows = output channels, columns = input channels, each at most 3), as
// some writers lay out a three to one channel 'mBA '.
#pragma once

#include "icc/tags/tone_curve.h"

// Most channels on either side.
inline constexpr unsigned int ICM_LUTAB_MAX_CHAN = 15;

// The elements, in the order of their offsets in the tag header.
enum icmLutABElement : int {
    icmLutAB_B = 0,
    icmLutAB_Matrix = 1,
    icmLutAB_M = 2,
    icmLutAB_Clut = 3,
    icmLutAB_A = 4,
};

class icmLutAB : public icmTagObject {
public:
    // typeSig is 'mAB ' or 'mBA '.
    icmLutAB(icc* owner_, unsigned int typeSig_);
    ~icmLutAB() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    // For the present elements: sizes the CLUT table to its grid, and gives
    // every missing curve of a present curve set a linear 'curv'.
    int allocate() override;

    bool is_a2b() const { return typeSig == icm_sig("mAB "); }

    // The channels into and out of an element for the current counts and
    // present elements; false when the counts do not chain (for example
    // different input and output counts with neither CLUT nor matrix).
    bool element_channels(int element, unsigned int* in, unsigned int* out) const;
    // The five elements in evaluation order.
    const int* stage_order() const;

    // Replace curve i of a curve set with a new object of type 'curv' or
    // 'para' (nullptr with a message on failure); the Lut owns it.
    icmToneCurve* new_curve(int element, unsigned int i, unsigned int curveType);

    // Evaluation. Each stage takes n values and accepts out == in; 0, or 1
    // when a value was clipped. The inverse stages return 2 and above when
    // an inverse does not exist (message in the owner).
    int lookup_curves(int element, double* out, const double* in);
    int lookup_curves_inverse(int element, double* out, const double* in);
    int lookup_matrix(double* out, const double* in);
    int lookup_matrix_inverse(double* out, const double* in);
    // The CLUT by multilinear interpolation (lookup_clut) or by simplex
    // interpolation (lookup_clut_simplex), as the Lut lookup chooses for the
    // spaces it joins.
    int lookup_clut(double* out, const double* in);
    int lookup_clut_simplex(double* out, const double* in);
    // The input coordinates of the CLUT's grid points with the smallest and
    // the largest output of channel (-1: the sum of all outputs); nothing is
    // written without a usable CLUT or for a channel outside -1 .. outputs-1.
    void find_min_max(double* min_in, double* max_in, int channel) const;
    // The whole Lut forward (multilinear CLUT).
    int lookup(double* out, const double* in);

    unsigned int inputChan = 0;
    unsigned int outputChan = 0;
    bool present[5] = {};  // by icmLutABElement
    icmToneCurve* curves[5][ICM_LUTAB_MAX_CHAN] = {};  // A, B and M sets (others unused)
    double matrix[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double offsets[3] = {0, 0, 0};
    unsigned int gridPoints[ICM_LUTAB_MAX_CHAN] = {};
    unsigned int precision = 2;  // CLUT entry bytes, 1 or 2
    unsigned int clutAllocated = 0;
    double* clutTable = nullptr;  // points x CLUT outputs, first input slowest
    // Where each element was read from (0 for none); the write keeps their
    // order, so that a profile writes back as it was read.
    unsigned int readOffset[5] = {};

    // The CLUT entries a grid of clutIn dimensions with clutOut outputs
    // holds (overflow marked).
    unsigned int clut_count(unsigned int clutIn, unsigned int clutOut) const;

private:
    // The CLUT's channels, when it is present and allocated for its grid.
    bool clut_usable(unsigned int* n, unsigned int* m) const;
    unsigned int element_size(int element);
    void free_curves(int element);
    int read_curves(int element, const unsigned char* bp, unsigned int len, unsigned int at, unsigned int base,
                    unsigned int count);
    int read_clut(const unsigned char* bp, unsigned int len, unsigned int at, unsigned int clutIn,
                  unsigned int clutOut);
    int inverse_done = 0;
    double inverse[3][3] = {};
};

icmTagObject* new_icmLutAtoB(icc* owner);
icmTagObject* new_icmLutBtoA(icc* owner);

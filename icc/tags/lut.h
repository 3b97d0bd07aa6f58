// The Lut tag type: 'mft1' (8-bit tables) and 'mft2' (16-bit tables). A 3x3
// matrix, one input table per input channel, a colour lookup table (CLUT) on
// a regular grid and one output table per output channel, all held as
// doubles in 0..1. The evaluation operations are defined in
// icc/colour/lut_eval.cpp.
#pragma once

#include "icc/core/math.h"
#include "icc/tags/inverse_table.h"
#include "icc/tags/tag.h"

// Most input and output channels a Lut may have.
inline constexpr unsigned int ICM_LUT_MAX_CHAN = 15;

class icmLut : public icmTagObject {
public:
    explicit icmLut(icc* owner_);
    ~icmLut() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    // 1 when lutMatrix is anything but the identity.
    int matrix_is_nonunity() const;

    // Evaluation (icc/colour/lut_eval.cpp). Values are table values in 0..1;
    // out may be the same array as in. Statuses: 0 exact, 1 an input was
    // clipped. Nothing is allocated: a lookup may run on several threads.
    int lookup_matrix(double* out, const double* in);
    int lookup_input_tables(double* out, const double* in);
    int lookup_clut(double* out, const double* in);
    int lookup_clut_simplex(double* out, const double* in);
    int lookup_output_tables(double* out, const double* in);
    // The input coordinates of the grid points with the smallest and the
    // largest output of channel (-1: the sum of all outputs). A channel
    // outside -1 .. outputChan - 1 writes nothing.
    void find_min_max(double* min_in, double* max_in, int channel);

    // Recompute gridStride and cubeOffsets from the current counts.
    void compute_strides();

    int gridStride[ICM_LUT_MAX_CHAN] = {};
    int cubeOffsets[1 << ICM_LUT_MAX_CHAN] = {};
    // Reverse-lookup indexes of the input and output tables, built on demand
    // by the Lut lookup object; released whenever their table is replaced.
    icmInverseTable1D inverseInput[ICM_LUT_MAX_CHAN];
    icmInverseTable1D inverseOutput[ICM_LUT_MAX_CHAN];
    unsigned int inputAllocated = 0;   // element counts the tables are allocated for
    unsigned int clutAllocated = 0;
    unsigned int outputAllocated = 0;
    unsigned int inputChan = 0;
    unsigned int outputChan = 0;
    unsigned int clutPoints = 0;
    unsigned int inputEntries = 0;
    unsigned int outputEntries = 0;
    icmMat3 lutMatrix = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    double* inputTable = nullptr;   // inputChan x inputEntries, channel by channel
    double* clutTable = nullptr;    // clutPoints^inputChan points x outputChan, last input fastest
    double* outputTable = nullptr;  // outputChan x outputEntries, channel by channel

private:
    // Element counts of the three tables for the current sizes (overflow marked).
    unsigned int input_count() const;
    unsigned int clut_count() const;
    unsigned int output_count() const;
    // Whether the tables are allocated for the current sizes.
    bool tables_match() const;
    void free_inverse(icmInverseTable1D* records);
    int lookup_clut_degenerate(double* out);
};

icmTagObject* new_icmLut(icc* owner);

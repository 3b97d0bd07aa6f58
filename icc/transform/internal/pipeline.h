// The chain of a transform compiled for blocks of pixels: the stages of the
// two lookups (and the PCS step between them) evaluated for many pixels at a
// time, with exactly the operations, in exactly the order, that the lookups'
// own lookup functions perform for one pixel. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "icc/colour/lookup.h"
#include "icc/transform/internal/simd_plan.h"
#include "icc/transform/transform.h"

class iccLuMatrix;
class iccLuLut;

// How a lookup of the chain is evaluated.
enum class icmStageKind : int {
    Virtual,  // the lookup object's virtual lookup
    Matrix,   // iccLuMatrix, its stages called directly
    Lut,      // iccLuLut, its stages called directly
};

class icmPipeline {
public:
    // Compiles the chain fwd -> [step] -> bwd (bwd nullptr: fwd alone, a
    // device link). inChannels and outChannels are the device channel
    // counts. Builds the per-byte tables of the first stage where that is
    // exact. Allocates nothing; fails never (unknown kinds run virtually).
    void setup(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inChannels,
               unsigned int outChannels);

    // n pixels of 8-bit input (inBpp bytes apart, colour channels first) to
    // 8-bit output by the store rule (outBpp bytes apart; only the colour
    // channels are written). clipFlags (nullptr: not wanted) gets per pixel
    // bit c set when channel c was clipped; the caller finds '<' or '>' from
    // the stored byte (0 or 255). Returns n, or the index of the first pixel
    // whose lookups failed (nothing is stored for it and after it).
    size_t run_u8(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags, size_t n) const;

    // n pixels of device values (inChannels doubles each, 0..1) to device
    // values (outChannels doubles each). Returns n or the index of the first
    // failed pixel.
    size_t run(const double* in, double* out, size_t n) const;

    // One pixel through the chain as the reference does it (virtual lookups).
    // Returns the ORed status of the lookups (above 1: failed).
    int run_reference(const double* in, double* out) const;

    icmLookup* fwd = nullptr;
    icmLookup* bwd = nullptr;
    icmPcsStep step;
    unsigned int inChannels = 3;
    unsigned int outChannels = 3;
    icmStageKind fwdKind = icmStageKind::Virtual;
    icmStageKind bwdKind = icmStageKind::Virtual;
    iccLuMatrix* fwdMatrix = nullptr;
    iccLuLut* fwdLut = nullptr;
    iccLuMatrix* bwdMatrix = nullptr;
    iccLuLut* bwdLut = nullptr;
    // The first stage of fwd per byte value and channel, when exact:
    // matrix curves, or a Lut's effective-to-native step, normalisation and
    // input tables.
    bool byteTables = false;
    double table[kIcmMaxChannels][256] = {};
    // The chain in vector form (simd_plan.h), when every stage has one;
    // run_u8 then goes through it and recomputes undecided pixels exactly.
    icmSimdPlan simd;

    // Whether converting an 8-bit pixel costs about as much as looking it
    // up in a cache: a vector chain without a CLUT (matrix models, tables).
    bool cheap_u8() const;

    // run_u8 through the direct stage calls alone, one pixel at a time.
    size_t run_u8_scalar(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                         size_t n) const;

private:
    int fwd_pixel_u8(const uint8_t* px, double* pcs) const;
    int fwd_pixel(const double* dev, double* pcs) const;
    int bwd_pixel(const double* pcs, double* dev) const;
    void apply_step(double* pcs) const;
};

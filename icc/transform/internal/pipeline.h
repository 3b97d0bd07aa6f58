// The chain of a transform compiled for blocks of pixels: the stages of the
// two lookups (and the PCS step between them) evaluated for many pixels at a
// time, with exactly the operations, in exactly the order, that the lookups'
// own lookup functions perform for one pixel. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "icc/colour/lookup.h"
#include "icc/transform/internal/samples.h"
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
    // exact, and the vector plan for 8-bit samples. Fails never (unknown
    // kinds run virtually).
    void setup(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inChannels,
               unsigned int outChannels);

    // The same, with the vector plan for inSample -> outSample (8 or 16
    // bits; others have none). A 16-bit matrix model input takes a table of
    // its curves over every sample (65,536 values per distinct curve) from
    // al; without al or its memory the plan is left out.
    void setup(icmLookup* fwd, icmLookup* bwd, const icmPcsStep& step, unsigned int inChannels,
               unsigned int outChannels, int inSample, int outSample, icmAlloc* al);

    ~icmPipeline();

    // n pixels of 8-bit input (inBpp bytes apart, colour channels first) to
    // 8-bit output by the store rule (outBpp bytes apart; only the colour
    // channels are written). clipFlags (nullptr: not wanted) gets per pixel
    // bit c set when channel c was clipped; the caller finds '<' or '>' from
    // the stored byte (0 or 255). Returns n, or the index of the first pixel
    // whose lookups failed (nothing is stored for it and after it).
    size_t run_u8(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags, size_t n) const;

    // n pixels of device values (inChannels doubles each, 0..1) to device
    // values (outChannels doubles each). Returns n or the index of the first
    // failed pixel. Runs stage by stage over small batches of pixels (each
    // pixel through the same calls in the same order as alone, so that the
    // calls of neighbouring pixels overlap); a batch with a failure runs
    // again pixel by pixel, so that the failure and its message are those of
    // the first failed pixel.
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
    // Set before setup: the input holds Lab codes (the 8-bit or 16-bit Lab
    // encodings of the transform's layout), so that the byte tables or the
    // wide tables of a Lut with a Lab input decode them first, and the exact
    // path of the vector plan reads them so. Without byte tables such an
    // input must not take the 8-bit paths.
    bool labCodes = false;
    icmSideCodec labCodec;  // how the Lab codes are read (when labCodes)
    // The chain in vector form (simd_plan.h), when every stage has one;
    // run_u8 then goes through it and recomputes undecided pixels exactly.
    icmSimdPlan simd;

    // The curves of a 16-bit matrix model input over every sample, per
    // channel (nullptr: none built).
    const double* const* wide_tables() const { return wide; }

    // Whether the vector plan converts samples of these types.
    bool vector_samples(int inSample, int outSample) const {
        return simd.usable() && simd.inSample == inSample && simd.outSample == outSample;
    }

    // n pixels in the plan's sample types (inBpp and outBpp bytes apart,
    // colour channels first; only those are written) through the vector
    // plan, undecided pixels by the exact path; clipFlags as in run_u8.
    // Only when vector_samples() holds. Returns n or the first failed pixel.
    size_t run_samples(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                       size_t n) const;

    // One pixel of the plan's sample types by the direct stage calls and
    // the store rule. Returns the ORed status (above 1: failed, nothing
    // stored).
    int exact_samples(const uint8_t* in, uint8_t* out, uint16_t* clipFlag) const;

    // Whether converting an 8-bit pixel costs about as much as looking it
    // up in a cache: a vector chain without a CLUT (matrix models, tables).
    bool cheap_u8() const;

    // run_u8 through the direct stage calls alone, one pixel at a time.
    size_t run_u8_scalar(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                         size_t n) const;

private:
    size_t run_pixels(const double* in, double* out, size_t n) const;
    bool lookup_batch(icmStageKind kind, icmLookup* lu, iccLuMatrix* mx, iccLuLut* lt, const double* in,
                      size_t inStride, double* out, size_t outStride, size_t m) const;
    int fwd_pixel_u8(const uint8_t* px, double* pcs) const;
    int fwd_pixel(const double* dev, double* pcs) const;
    int bwd_pixel(const double* pcs, double* dev) const;
    void apply_step(double* pcs) const;
    void free_wide();
    bool build_wide_tables(icmAlloc* al);
    bool build_lab_wide_tables(icmAlloc* al);

    // 16-bit input of a matrix model: each channel's curve over every
    // sample (channels with the same curve share one), from wideAl.
    double* wide[3] = {};
    icmAlloc* wideAl = nullptr;
};

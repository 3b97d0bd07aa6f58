// The compiled chain. Every pixel goes through the same floating-point
// operations in the same order as the two virtual lookups perform them; the
// speed comes from work that is not repeated:
//  - the lookup kinds' own stage functions are called directly, chosen once;
//  - a first stage that depends on one channel's byte alone is evaluated
//    once per byte value and channel at set-up;
//  - values (float and double samples, and what the vector plan leaves)
//    go stage by stage over batches of 16 pixels, so that the independent
//    calls of neighbouring pixels overlap in the processor.
#include "icc/transform/internal/pipeline.h"

#include <cstring>

#include "icc/colour/black_point.h"
#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/tags/curve.h"
#include "icc/transform/internal/stage_kind.h"
#include "icc/transform/store.h"

namespace {

// Pixels per batch of the staged run.
constexpr size_t kBatch = 16;

// The curve value of every byte for each channel, as curves_fwd computes
// it. False when a curve reports a failure for some byte.
bool build_matrix_tables(iccLuMatrix* lu, double table[][256]) {
    icmToneCurve* curves[3] = {lu->red_curve, lu->green_curve, lu->blue_curve};
    for (int c = 0; c < 3; c++)
        for (int b = 0; b < 256; b++) {
            double v = b / 255.0;
            if (curves[c]->lookup_fwd(&v, v) > 1) return false;
            table[c][b] = v;
        }
    return true;
}

// The input table value of every byte for each channel, as iccLuLut::lookup
// computes it before the CLUT: the effective-to-native step, the
// normalisation and the input tables. Only for an input that acts per
// channel (stage_kind.h), and only when each channel's value depends on
// that channel alone (checked on every byte against a vector of other
// values), so that the table is exact.
bool build_lut_tables(iccLuLut* lu, unsigned int channels, double table[][256]) {
    if (!icm_lut_input_per_channel(lu, channels)) return false;
    const unsigned int n = channels;
    auto stage = [lu](double* w) {
        int rv = lu->input_abs(w, w);
        lu->in_from_colour(w, w);
        rv |= lu->lut->lookup_input_tables(w, w);
        return rv;
    };
    for (int b = 0; b < 256; b++) {
        double same[ICM_LUT_MAX_CHAN] = {}, mixed[ICM_LUT_MAX_CHAN] = {};
        for (unsigned int c = 0; c < n; c++) {
            same[c] = b / 255.0;
            mixed[c] = (c % 2 == 0 ? 255 - b : (b * 7 + 3) % 256) / 255.0;
        }
        if (stage(same) > 1) return false;
        for (unsigned int c = 0; c < n; c++) table[c][b] = same[c];
        // Each channel again among different neighbours: same result, bit for bit.
        for (unsigned int c = 0; c < n; c++) {
            double w[ICM_LUT_MAX_CHAN];
            for (unsigned int k = 0; k < n; k++) w[k] = k == c ? b / 255.0 : mixed[k];
            if (stage(w) > 1 || std::memcmp(&w[c], &table[c][b], sizeof(double)) != 0) return false;
        }
    }
    return true;
}

// The same for a Lut whose input is Lab, fed Lab codes: per channel and
// code, the code's value as the transform reads it (the codec), then the
// Lut's input side, into out[c][code] for codes 0..count-1. Only without a
// matrix or absolute adaptation, and only when each channel's value depends
// on that channel alone (checked on every code as above).
bool lab_input_fits(const iccLuLut* lu, unsigned int channels) {
    if (lu == nullptr || lu->lut == nullptr || channels != 3 || lu->lut->inputChan != 3) return false;
    return lu->in_space == icSigLabData && lu->native_in == icSigLabData && lu->use_matrix == 0 &&
           !lu->input_absolute();
}

bool build_lab_code_tables(iccLuLut* lu, const icmSideCodec& codec, unsigned int count, double* const* out) {
    auto stage = [lu](double* w) {
        int rv = lu->input_abs(w, w);
        lu->in_from_colour(w, w);
        rv |= lu->lut->lookup_input_tables(w, w);
        return rv;
    };
    // The codes of one pixel as the buffer holds them (room for any sample type).
    auto read = [&codec, count](const unsigned int* codes, double* v) {
        unsigned char px[3 * 8] = {};
        for (unsigned int c = 0; c < 3; c++) {
            if (count == 256) {
                px[c] = static_cast<unsigned char>(codes[c]);
            } else {
                const uint16_t s = static_cast<uint16_t>(codes[c]);
                std::memcpy(px + 2 * c, &s, 2);
            }
        }
        codec.load(px, v);
    };
    for (unsigned int b = 0; b < count; b++) {
        const unsigned int same[3] = {b, b, b};
        double w[ICM_LUT_MAX_CHAN] = {};
        read(same, w);
        if (stage(w) > 1) return false;
        for (unsigned int c = 0; c < 3; c++) out[c][b] = w[c];
    }
    // Every code of each channel again among different neighbours (three
    // permutations of the codes, one per channel): same result, bit for bit.
    for (unsigned int b = 0; b < count; b++) {
        const unsigned int codes[3] = {b, (b * 7 + 3) % count, count - 1 - b};
        double m[ICM_LUT_MAX_CHAN] = {};
        read(codes, m);
        if (stage(m) > 1) return false;
        for (unsigned int c = 0; c < 3; c++)
            if (std::memcmp(&m[c], &out[c][codes[c]], sizeof(double)) != 0) return false;
    }
    return true;
}

}  // namespace

void icmPipeline::setup(icmLookup* fwd_, icmLookup* bwd_, const icmPcsStep& step_, unsigned int inChannels_,
                        unsigned int outChannels_) {
    setup(fwd_, bwd_, step_, inChannels_, outChannels_, icmSampleU8, icmSampleU8, nullptr);
}

icmPipeline::~icmPipeline() { free_wide(); }

void icmPipeline::free_wide() {
    for (unsigned int c = 0; c < 3; c++) {
        bool shared = false;
        for (unsigned int k = 0; k < c; k++) shared = shared || wide[k] == wide[c];
        if (wide[c] != nullptr && !shared) wideAl->free(wide[c]);
    }
    for (auto& w : wide) w = nullptr;
}

void icmPipeline::setup(icmLookup* fwd_, icmLookup* bwd_, const icmPcsStep& step_, unsigned int inChannels_,
                        unsigned int outChannels_, int inSample, int outSample, icmAlloc* al) {
    fwd = fwd_;
    bwd = bwd_;
    step = step_;
    inChannels = inChannels_;
    outChannels = outChannels_;
    byteTables = false;
    fwdKind = bwdKind = icmStageKind::Virtual;
    fwdMatrix = bwdMatrix = nullptr;
    fwdLut = bwdLut = nullptr;
    free_wide();

    if ((fwdMatrix = icm_matrix_fwd(fwd)) != nullptr) {
        fwdKind = icmStageKind::Matrix;
        byteTables = inChannels == 3 && build_matrix_tables(fwdMatrix, table);
    } else if ((fwdLut = icm_exact_kind<iccLuLut>(fwd)) != nullptr) {
        fwdKind = icmStageKind::Lut;
        if (!labCodes) {
            byteTables = build_lut_tables(fwdLut, inChannels, table);
        } else if (inSample == icmSampleU8 && lab_input_fits(fwdLut, inChannels)) {
            double* rows[3] = {table[0], table[1], table[2]};
            byteTables = build_lab_code_tables(fwdLut, labCodec, 256, rows);
        }
    }
    if ((bwdMatrix = icm_exact_kind<iccLuMatrix>(bwd)) != nullptr)
        bwdKind = icmStageKind::Matrix;
    else if ((bwdLut = icm_exact_kind<iccLuLut>(bwd)) != nullptr)
        bwdKind = icmStageKind::Lut;
    simd.ok = false;
    const bool vectorSamples = (inSample == icmSampleU8 || inSample == icmSampleU16) &&
                               (outSample == icmSampleU8 || outSample == icmSampleU16);
    if (!vectorSamples) return;
    if (inSample == icmSampleU8) {
        if (byteTables)
            simd.setup_samples(fwd, bwd, step, inChannels, outChannels, inSample, outSample, table, nullptr,
                               icm_simd_best_level(), al);
        return;
    }
    // 16-bit input: a matrix model's curves over every sample; a Lut's
    // input tables run in the plan (exact only where the byte tables are);
    // Lab codes into a Lab input through their decoded input side per code.
    if (fwdKind == icmStageKind::Matrix && byteTables) {
        // Interpolating curves run in the plan; others need their values.
        const bool interpolate = icm_curve_interpolates(fwdMatrix->red_curve) &&
                                 icm_curve_interpolates(fwdMatrix->green_curve) &&
                                 icm_curve_interpolates(fwdMatrix->blue_curve);
        if (!interpolate && (al == nullptr || !build_wide_tables(al))) return;
    } else if (fwdKind == icmStageKind::Lut && labCodes) {
        if (al == nullptr || !lab_input_fits(fwdLut, inChannels) || !build_lab_wide_tables(al)) return;
    } else if (!(fwdKind == icmStageKind::Lut && byteTables)) {
        return;
    }
    simd.setup_samples(fwd, bwd, step, inChannels, outChannels, inSample, outSample, nullptr, wide,
                       icm_simd_best_level(), al);
    if (!simd.usable()) free_wide();
}

// Each matrix curve's value of every 16-bit sample, as curves_fwd computes
// it from the sample's value (sample / 65535, as the reference reads it);
// channels with the same curve share a table. False (nothing kept) when
// memory is short or a curve fails for some sample.
bool icmPipeline::build_wide_tables(icmAlloc* al) {
    wideAl = al;
    icmToneCurve* curves[3] = {fwdMatrix->red_curve, fwdMatrix->green_curve, fwdMatrix->blue_curve};
    for (unsigned int c = 0; c < 3; c++) {
        for (unsigned int k = 0; k < c; k++)
            if (curves[k] == curves[c]) wide[c] = wide[k];
        if (wide[c] != nullptr) continue;
        wide[c] = static_cast<double*>(al->malloc(65536 * sizeof(double)));
        if (wide[c] == nullptr) {
            free_wide();
            return false;
        }
        for (unsigned int s = 0; s < 65536; s++) {
            double v = s / 65535.0;
            if (curves[c]->lookup_fwd(&v, v) > 1) {
                free_wide();
                return false;
            }
            wide[c][s] = v;
        }
    }
    return true;
}

// The decoded Lab input side of every 16-bit code, per channel, from al.
// False (nothing kept) when memory is short or the side does not act per
// channel.
bool icmPipeline::build_lab_wide_tables(icmAlloc* al) {
    wideAl = al;
    for (unsigned int c = 0; c < 3; c++) {
        wide[c] = static_cast<double*>(al->malloc(65536 * sizeof(double)));
        if (wide[c] == nullptr) {
            free_wide();
            return false;
        }
    }
    if (!build_lab_code_tables(fwdLut, labCodec, 65536, wide)) {
        free_wide();
        return false;
    }
    return true;
}

void icmPipeline::apply_step(double* pcs) const { icmBlackPoint_apply(step, fwd->out_space, pcs); }

int icmPipeline::run_reference(const double* in, double* out) const {
    double pcs[kIcmMaxChannels] = {};
    if (bwd == nullptr) return fwd->lookup(out, in);
    int rv = fwd->lookup(pcs, in);
    if (rv > 1) return rv;
    apply_step(pcs);
    return rv | bwd->lookup(out, pcs);
}

int icmPipeline::fwd_pixel(const double* dev, double* pcs) const {
    switch (fwdKind) {
    case icmStageKind::Matrix: return fwdMatrix->iccLuMatrix::lookup(pcs, dev);
    case icmStageKind::Lut: return fwdLut->iccLuLut::lookup(pcs, dev);
    default: return fwd->lookup(pcs, dev);
    }
}

int icmPipeline::fwd_pixel_u8(const uint8_t* px, double* pcs) const {
    if (byteTables) {
        if (fwdKind == icmStageKind::Matrix) {
            double t[3] = {table[0][px[0]], table[1][px[1]], table[2][px[2]]};
            fwdMatrix->matrix_fwd(pcs, t);
            fwdMatrix->pcs_fwd(pcs);
            return 0;  // the curves' statuses are 0 or 1 (checked at set-up)
        }
        iccLuLut* lu = fwdLut;
        icmLut* lut = lu->lut;
        // The member pointer is read into a local first: the sanitizer build
        // misreads the pointer in the combined expression as null.
        int (icmLut::*clut)(double*, const double*) = lu->clut_function;
        double w[ICM_LUT_MAX_CHAN];
        for (unsigned int c = 0; c < inChannels; c++) w[c] = table[c][px[c]];
        int rv = (lut->*clut)(pcs, w);
        if (rv > 1) return rv;
        rv |= lut->lookup_output_tables(pcs, pcs);
        lu->out_to_colour(pcs, pcs);
        rv |= lu->output_abs(pcs, pcs);
        return rv;
    }
    double dev[kIcmMaxChannels];
    for (unsigned int k = 0; k < inChannels; k++) dev[k] = px[k] / 255.0;
    return fwd_pixel(dev, pcs);
}

int icmPipeline::bwd_pixel(const double* pcs, double* dev) const {
    switch (bwdKind) {
    case icmStageKind::Matrix: return bwdMatrix->iccLuMatrix::lookup(dev, pcs);
    case icmStageKind::Lut: return bwdLut->iccLuLut::lookup(dev, pcs);
    default: return bwd->lookup(dev, pcs);
    }
}

namespace {

// One pixel through the exact path, for the vector plan's undecided pixels.
int exact_pixel_u8(const void* ctx, const uint8_t* in, uint8_t* out, uint16_t* clipFlag) {
    return static_cast<const icmPipeline*>(ctx)->run_u8_scalar(in, 0, out, 0, clipFlag, 1) == 1 ? 0 : 2;
}

int exact_pixel_samples(const void* ctx, const uint8_t* in, uint8_t* out, uint16_t* clipFlag) {
    return static_cast<const icmPipeline*>(ctx)->exact_samples(in, out, clipFlag);
}

}  // namespace

int icmPipeline::exact_samples(const uint8_t* in, uint8_t* out, uint16_t* clipFlag) const {
    double dev[kIcmMaxChannels] = {}, pcs[kIcmMaxChannels] = {}, res[kIcmMaxChannels] = {};
    const bool wideIn = simd.inSample == icmSampleU16;
    for (unsigned int c = 0; c < inChannels && !labCodes; c++) {
        if (wideIn) {
            uint16_t v;
            std::memcpy(&v, in + 2 * c, 2);
            dev[c] = v / 65535.0;
        } else {
            dev[c] = in[c] / 255.0;
        }
    }
    if (labCodes) labCodec.load(in, dev);
    int rv;
    if (bwd == nullptr) {
        rv = fwd_pixel(dev, res);
        if (rv > 1) return rv;
    } else {
        rv = fwd_pixel(dev, pcs);
        if (rv > 1) return rv;
        apply_step(pcs);
        rv |= bwd_pixel(pcs, res);
        if (rv > 1) return rv;
    }
    unsigned int clips = 0;
    for (unsigned int c = 0; c < outChannels; c++) {
        if (simd.outSample == icmSampleU16) {
            uint16_t v;
            if (icm_store_u16(res[c], &v)) clips |= 1u << c;
            std::memcpy(out + 2 * c, &v, 2);
        } else if (icm_store_u8(res[c], &out[c])) {
            clips |= 1u << c;
        }
    }
    *clipFlag = static_cast<uint16_t>(clips);
    return rv;
}

size_t icmPipeline::run_samples(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                                size_t n) const {
    return simd.run(in, inBpp, out, outBpp, clipFlags, n, exact_pixel_samples, this);
}

size_t icmPipeline::run_u8(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp, uint16_t* clipFlags,
                           size_t n) const {
    if (vector_samples(icmSampleU8, icmSampleU8))
        return simd.run_u8(in, inBpp, out, outBpp, clipFlags, n, exact_pixel_u8, this);
    return run_u8_scalar(in, inBpp, out, outBpp, clipFlags, n);
}

bool icmPipeline::cheap_u8() const {
    if (!vector_samples(icmSampleU8, icmSampleU8)) return false;
    for (unsigned int k = 0; k < simd.stageCount; k++)
        if (simd.stages[k].op == icmSimdClut || simd.stages[k].op == icmSimdClutSimplex) return false;
    return true;
}

size_t icmPipeline::run_u8_scalar(const uint8_t* in, size_t inBpp, uint8_t* out, size_t outBpp,
                                  uint16_t* clipFlags, size_t n) const {
    double pcs[kIcmMaxChannels] = {};
    double res[kIcmMaxChannels] = {};
    for (size_t i = 0; i < n; i++, in += inBpp, out += outBpp) {
        if (bwd == nullptr) {
            if (fwd_pixel_u8(in, res) > 1) return i;
        } else {
            if (fwd_pixel_u8(in, pcs) > 1) return i;
            apply_step(pcs);
            if (bwd_pixel(pcs, res) > 1) return i;
        }
        unsigned int clips = 0;
        for (unsigned int c = 0; c < outChannels; c++)
            if (icm_store_u8(res[c], &out[c])) clips |= 1u << c;
        if (clipFlags != nullptr) clipFlags[i] = static_cast<uint16_t>(clips);
    }
    return n;
}

// One lookup applied to m pixels stage by stage: each pixel goes through
// exactly the calls of the lookup's own lookup function (iccLuMatrix::lookup,
// iccLuLut::lookup), in their order. False when a pixel's status is above 1
// (the caller then runs the batch again pixel by pixel).
bool icmPipeline::lookup_batch(icmStageKind kind, icmLookup* lu, iccLuMatrix* mx, iccLuLut* lt, const double* in,
                               size_t inStride, double* out, size_t outStride, size_t m) const {
    int st[kBatch];
    if (kind == icmStageKind::Matrix) {
        double t[kBatch][3];
        icmToneCurve* curves[3] = {mx->red_curve, mx->green_curve, mx->blue_curve};
        if (mx->kind == icmMatrixFwdType) {
            // curves_fwd channel by channel over the batch (one curve's
            // calls in a row); a failure runs the batch again as curves_fwd.
            for (size_t i = 0; i < m; i++) st[i] = 0;
            for (unsigned int c = 0; c < 3; c++)
                for (size_t i = 0; i < m; i++) st[i] |= curves[c]->lookup_fwd(&t[i][c], in[i * inStride + c]);
            for (size_t i = 0; i < m; i++)
                if (st[i] >= 2) return false;
            for (size_t i = 0; i < m; i++) mx->matrix_fwd(out + i * outStride, t[i]);
            for (size_t i = 0; i < m; i++) mx->pcs_fwd(out + i * outStride);
            return true;
        }
        for (size_t i = 0; i < m; i++) mx->pcs_bwd(t[i], in + i * inStride);
        for (size_t i = 0; i < m; i++) mx->matrix_bwd(t[i], t[i]);
        for (size_t i = 0; i < m; i++) st[i] = 0;
        for (unsigned int c = 0; c < 3; c++)
            for (size_t i = 0; i < m; i++) st[i] |= curves[c]->lookup_bwd(&out[i * outStride + c], t[i][c]);
    } else if (kind == icmStageKind::Lut) {
        icmLut* lut = lt->lut;
        int (icmLut::*clut)(double*, const double*) = lt->clut_function;
        double w[kBatch][ICM_LUT_MAX_CHAN];
        for (size_t i = 0; i < m; i++) st[i] = lt->input_abs(w[i], in + i * inStride);
        if (lt->use_matrix)
            for (size_t i = 0; i < m; i++) st[i] |= lut->lookup_matrix(w[i], w[i]);
        for (size_t i = 0; i < m; i++) lt->in_from_colour(w[i], w[i]);
        for (size_t i = 0; i < m; i++) st[i] |= lut->lookup_input_tables(w[i], w[i]);
        for (size_t i = 0; i < m; i++) st[i] |= (lut->*clut)(out + i * outStride, w[i]);
        for (size_t i = 0; i < m; i++)
            if (st[i] > 1) return false;
        for (size_t i = 0; i < m; i++) st[i] |= lut->lookup_output_tables(out + i * outStride, out + i * outStride);
        for (size_t i = 0; i < m; i++) lt->out_to_colour(out + i * outStride, out + i * outStride);
        for (size_t i = 0; i < m; i++) st[i] |= lt->output_abs(out + i * outStride, out + i * outStride);
    } else {
        for (size_t i = 0; i < m; i++) st[i] = lu->lookup(out + i * outStride, in + i * inStride);
    }
    for (size_t i = 0; i < m; i++)
        if (st[i] > 1) return false;
    return true;
}

size_t icmPipeline::run(const double* in, double* out, size_t n) const {
    for (size_t i0 = 0; i0 < n; i0 += kBatch) {
        const size_t m = n - i0 < kBatch ? n - i0 : kBatch;
        const double* bin = in + i0 * inChannels;
        double* bout = out + i0 * outChannels;
        bool ok;
        if (bwd == nullptr) {
            ok = lookup_batch(fwdKind, fwd, fwdMatrix, fwdLut, bin, inChannels, bout, outChannels, m);
        } else {
            double pcs[kBatch][kIcmMaxChannels] = {};  // fresh for each pixel, as the reference's
            ok = lookup_batch(fwdKind, fwd, fwdMatrix, fwdLut, bin, inChannels, pcs[0], kIcmMaxChannels, m);
            if (ok) {
                for (size_t i = 0; i < m; i++) apply_step(pcs[i]);
                ok = lookup_batch(bwdKind, bwd, bwdMatrix, bwdLut, pcs[0], kIcmMaxChannels, bout, outChannels, m);
            }
        }
        if (!ok) {
            const size_t done = run_pixels(bin, bout, m);
            if (done < m) return i0 + done;
        }
    }
    return n;
}

size_t icmPipeline::run_pixels(const double* in, double* out, size_t n) const {
    double pcs[kIcmMaxChannels] = {};
    for (size_t i = 0; i < n; i++, in += inChannels, out += outChannels) {
        if (bwd == nullptr) {
            if (fwd_pixel(in, out) > 1) return i;
            continue;
        }
        if (fwd_pixel(in, pcs) > 1) return i;
        apply_step(pcs);
        if (bwd_pixel(pcs, out) > 1) return i;
    }
    return n;
}

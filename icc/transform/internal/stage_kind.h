// How the engine recognises the lookup kinds whose stages it calls directly
// or compiles, and when a Lut's input side may be tabulated or run channel by
// channel. Shared by the pipeline and the vector plan, so that both decide
// alike. Internal to the engine.
#pragma once

#include <typeinfo>

#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/encoding/signatures.h"
#include "icc/tags/curve.h"

// The lookup as T when it is exactly of that kind (not a kind derived from
// it, whose virtual lookup may differ), else nullptr.
template <class T>
T* icm_exact_kind(icmLookup* lu) {
    return lu != nullptr && typeid(*lu) == typeid(T) ? static_cast<T*>(lu) : nullptr;
}

// A matrix model's forward lookup (device -> PCS), else nullptr.
inline iccLuMatrix* icm_matrix_fwd(icmLookup* lu) {
    iccLuMatrix* m = icm_exact_kind<iccLuMatrix>(lu);
    return m != nullptr && m->kind == icmMatrixFwdType ? m : nullptr;
}

// A matrix model's backward lookup (PCS -> device), else nullptr.
inline iccLuMatrix* icm_matrix_bwd(icmLookup* lu) {
    iccLuMatrix* m = icm_exact_kind<iccLuMatrix>(lu);
    return m != nullptr && m->kind == icmMatrixBwdType ? m : nullptr;
}

// Whether the input side of a Lut lookup (effective-to-native step,
// normalisation, input tables) acts on each of the channels device channels
// alone, with the identity for the first two: a device input (RGB or CMYK)
// that needs no matrix and no absolute adaptation. Then its value per
// channel may be tabulated, or run as the input tables alone.
inline bool icm_lut_input_per_channel(const iccLuLut* lu, unsigned int channels) {
    if (lu == nullptr || lu->lut == nullptr) return false;
    if (lu->in_space != lu->native_in || lu->use_matrix != 0 || lu->input_absolute()) return false;
    if (lu->native_in != icSigRgbData && lu->native_in != icSigCmykData) return false;
    return lu->lut->inputChan == channels;
}

// Whether a matrix model's forward curve is the identity or a table of two
// or more entries: its lookup is then a piecewise linear interpolation that
// the vector plan performs with the same operations, so that a 16-bit
// input needs no table of its values.
inline bool icm_curve_interpolates(const icmToneCurve* curve) {
    if (curve == nullptr || curve->typeSig != icm_sig("curv")) return false;
    const icmCurve* cv = static_cast<const icmCurve*>(curve);
    if (cv->flag == CurveFlagLinear) return true;
    const unsigned int n = cv->size <= cv->allocatedCount ? cv->size : cv->allocatedCount;
    return cv->flag == CurveFlagSpecified && n >= 2 && cv->data != nullptr;
}

// Black point compensation: detecting the black point of a profile for an
// intent, and the PCS step that maps the source's black onto the
// destination's while keeping the PCS white in place.
//
// Black points are media-relative PCS XYZ (white D50, Y = 1). Every black
// point found here is neutral (a* = b* = 0), so it is the D50 white scaled
// by the Y of its L*.
//
// Detection follows the published black point compensation method (with
// the perceptual table standing in for an absent table of the intent, as
// conversions take it):
// - the source black is the darkest colour the device makes, taken through
//   the profile's device -> PCS lookup for the intent;
// - the destination black is found from the PCS -> device -> PCS round trip
//   of black for the intent, refined for Lut profiles by fitting the
//   shadows of a round trip of the grey axis (see black_point.cpp).
// Absolute intents get no compensation.
#pragma once

#include "icc/core/icc.h"
#include "icc/core/math.h"

// A step in the PCS between the two lookups, for black point compensation:
// per XYZ component out = scale * in + offset. Lab connections convert to
// XYZ (D50) and back around it.
struct icmPcsStep {
    bool enabled = false;
    double scale[3] = {1.0, 1.0, 1.0};
    double offset[3] = {0.0, 0.0, 0.0};
};

// The black point of p used as the source of a conversion with the intent.
// 0 with black set, else the status with the message in p
// ("icmBlackPoint_source: ...").
int icmBlackPoint_source(icc* p, int intent, icmVec3 black);

// The black point of p used as the destination of a conversion with the
// intent. 0 with black set, else the status with the message in p
// ("icmBlackPoint_destination: ...").
int icmBlackPoint_destination(icc* p, int intent, icmVec3 black);

// The step that maps srcBlack onto dstBlack and the D50 white onto itself,
// per XYZ component. Both blacks must lie below the white in every
// component (every detected black point does).
void icmBlackPoint_step(const icmVec3 srcBlack, const icmVec3 dstBlack, icmPcsStep* step);

// Applies the step to a PCS value in place: XYZ directly, Lab through XYZ
// with the D50 white (as the transform engine does); nothing when the step
// is disabled.
void icmBlackPoint_apply(const icmPcsStep& step, unsigned int pcs, double* v);

// Detects both black points and computes the step. An absolute intent on
// either side gives a disabled step (no compensation) and 0. Otherwise 0
// with the step enabled, or the status of the detection that failed, with
// its message in the profile that failed (src or dst); *failed (when not
// nullptr) names that profile.
int icmBlackPoint_compensation(icc* src, int srcIntent, icc* dst, int dstIntent, icmPcsStep* step,
                               icc** failed = nullptr);

// Whether a conversion through fwd (device -> PCS) and then bwd (PCS ->
// device) joins a version 4 perceptual or saturation table with a lookup of
// a version 2 profile, either way round. The version 4 table maps to the
// reference medium black (L* 3.14), the version 2 profile to a black of its
// own; black point compensation between them keeps shadows from being
// crushed or lifted, and applies by default (icmBpcAuto).
bool icmBlackPoint_mixed_versions(const icmLookup* fwd, const icmLookup* bwd);

// When the black point step applies.
enum icmBpcMode : int {
    icmBpcOff = 0,   // never
    icmBpcOn = 1,    // always (but not with an absolute intent)
    icmBpcAuto = 2,  // where icmBlackPoint_mixed_versions says so
};

// The step of a conversion from src (through fwd) to dst (through bwd) by
// the mode. icmBpcOn: icmBlackPoint_compensation. icmBpcAuto: the same where
// the versions mix, else a disabled step; a detection that fails then
// leaves the step disabled (status 0, the profiles' messages as they
// were). icmBpcOff: a disabled step.
int icmBlackPoint_for_mode(int mode, icc* src, int srcIntent, const icmLookup* fwd, icc* dst, int dstIntent,
                           const icmLookup* bwd, icmPcsStep* step, icc** failed = nullptr);

// Lookup selection. The profile object declares the two entry points
// (icc.h); they are defined in select.cpp, beside the lookup kinds they
// choose between:
// - icc::get_luobj(func, intent, pcsor, order): the lookup object a profile
//   offers for a function (icmFwd, icmBwd, icmGamut, icmPreview), an intent
//   and a requested PCS (0 for the profile's own), following its device
//   class and the tags it carries; order (icmLuOrdNorm, icmLuOrdRev) says
//   whether Luts or the mono and matrix models are tried first. nullptr with
//   the reason in errorText when none is usable.
// - icc::get_ink_limit(channelMax): the estimate of the largest total ink of
//   an output profile.
// Include this header where lookups are selected: it brings the lookup
// interface and the profile object.
#pragma once

#include "icc/colour/lookup.h"
#include "icc/core/icc.h"

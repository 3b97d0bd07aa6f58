// Lookup selection: which lookup object a profile offers for a function, an
// intent and a requested PCS, following its device class and the tags it
// carries; and the estimate of the largest total ink of an output profile.
#include "icc/colour/select.h"

#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_lut_ab.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/core/icc.h"

namespace {

bool map_intent(int func, int& intent, unsigned int& tag, int& fallback);

// The native and effective spaces of one attempt.
struct Spaces {
    unsigned int nin, nout, npcs;  // native input, output, PCS
    unsigned int ein, eout, epcs;  // effective input, output, PCS
};

// The spaces of a Forward or Backward lookup on a device profile.
Spaces device_spaces(const icmHeader* h, int func, unsigned int rpcs) {
    if (func == icmFwd) return {h->colorSpace, h->pcs, h->pcs, h->colorSpace, rpcs, rpcs};
    return {h->pcs, h->colorSpace, h->pcs, rpcs, h->colorSpace, rpcs};
}

// A version 2 Lut, or in a version 4 profile also an A/B Lut.
icmLookup* try_lut(icc* p, unsigned int tag, const Spaces& s, int intent, int func) {
    icmLookup* lu = new_iccLuLut(p, tag, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
    if (lu == nullptr && p->isV4)
        lu = new_iccLuLutAB(p, tag, false, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
    return lu;
}

// A backward lookup of a version 4 profile through the inverse stages of
// the intent's 'mAB ' (or of A2B0 with the fallback), when that has no
// CLUT; nullptr otherwise.
icmLookup* try_reversed(icc* p, int intent, const Spaces& s, bool tag0) {
    if (!p->isV4) return nullptr;
    unsigned int tag;
    int fallback;
    if (!map_intent(icmFwd, intent, tag, fallback)) return nullptr;
    if (tag0) {
        tag = icm_sig("A2B0");
        intent = fallback;
    }
    return new_iccLuLutAB(p, tag, true, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, icmBwd);
}

icmLookup* try_matrix(icc* p, const Spaces& s, int intent, int func) {
    if (func == icmFwd) return new_iccLuMatrixFwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
    return new_iccLuMatrixBwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
}

icmLookup* try_mono(icc* p, const Spaces& s, int intent, int func) {
    if (func == icmFwd) return new_iccLuMonoFwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
    return new_iccLuMonoBwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
}

// The Lut tag of an intent for Forward ('A2Bn') or Backward ('B2An') and the
// intent its tag-0 fallback is made with. False for an unknown intent.
bool map_intent(int func, int& intent, unsigned int& tag, int& fallback) {
    static constexpr unsigned int fwd[3] = {icm_sig("A2B0"), icm_sig("A2B1"), icm_sig("A2B2")};
    static constexpr unsigned int bwd[3] = {icm_sig("B2A0"), icm_sig("B2A1"), icm_sig("B2A2")};
    if (intent == icmDefaultIntent) intent = icPerceptual;
    int table;
    switch (intent) {
    case icPerceptual: table = 0; fallback = icmDefaultIntent; break;
    case icRelativeColorimetric: table = 1; fallback = icmDefaultIntent; break;
    case icSaturation: table = 2; fallback = icmDefaultIntent; break;
    case icAbsoluteColorimetric: table = 1; fallback = intent; break;
    case icmAbsolutePerceptual: table = 0; fallback = intent; break;
    case icmAbsoluteSaturation: table = 2; fallback = intent; break;
    default: return false;
    }
    tag = func == icmFwd ? fwd[table] : bwd[table];
    return true;
}

// A request the class does not serve: the message, error code 1, no object;
// rejected tells get_luobj that no attempt was made.
icmLookup* reject(icc* p, bool& rejected, const char* msg) {
    p->fail(1, "%s", msg);
    rejected = true;
    return nullptr;
}

// Input, display and colour space classes: the intent's tag, tag 0, matrix,
// monochrome (or monochrome and matrix first).
icmLookup* select_device(icc* p, int func, int intent, unsigned int rpcs, int order, bool& rejected) {
    if (func != icmFwd && func != icmBwd) return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
    unsigned int tag;
    int fallback;
    if (!map_intent(func, intent, tag, fallback)) return reject(p, rejected, "icc_get_luobj: Unknown intent");
    unsigned int tag0 = func == icmFwd ? icm_sig("A2B0") : icm_sig("B2A0");
    Spaces s = device_spaces(p->header, func, rpcs);
    icmLookup* lu = nullptr;
    const bool bwd = func == icmBwd;
    if (order != icmLuOrdRev) {
        if (lu == nullptr) lu = try_lut(p, tag, s, intent, func);
        if (lu == nullptr) lu = try_lut(p, tag0, s, fallback, func);
        if (lu == nullptr && bwd) lu = try_reversed(p, intent, s, false);
        if (lu == nullptr && bwd) lu = try_reversed(p, intent, s, true);
        if (lu == nullptr) lu = try_matrix(p, s, intent, func);
        if (lu == nullptr) lu = try_mono(p, s, intent, func);
    } else {
        if (lu == nullptr) lu = try_mono(p, s, intent, func);
        if (lu == nullptr) lu = try_matrix(p, s, intent, func);
        if (lu == nullptr) lu = try_lut(p, tag, s, intent, func);
        if (lu == nullptr) lu = try_lut(p, tag0, s, fallback, func);
        if (lu == nullptr && bwd) lu = try_reversed(p, intent, s, false);
        if (lu == nullptr && bwd) lu = try_reversed(p, intent, s, true);
    }
    return lu;
}

// Output class: no tag-0 fallback; also the gamut and preview tables.
icmLookup* select_output(icc* p, int func, int intent, unsigned int rpcs, int order, bool& rejected) {
    const icmHeader* h = p->header;
    if (func == icmFwd || func == icmBwd) {
        unsigned int tag;
        int fallback;
        if (!map_intent(func, intent, tag, fallback)) return reject(p, rejected, "icc_get_luobj: Unknown intent");
        Spaces s = device_spaces(h, func, rpcs);
        icmLookup* lu = nullptr;
        const bool bwd = func == icmBwd;
        if (order != icmLuOrdRev) {
            if (lu == nullptr) lu = try_lut(p, tag, s, intent, func);
            if (lu == nullptr && bwd) lu = try_reversed(p, intent, s, false);
            if (lu == nullptr) lu = try_matrix(p, s, intent, func);
            if (lu == nullptr) lu = try_mono(p, s, intent, func);
        } else {
            if (lu == nullptr) lu = try_mono(p, s, intent, func);
            if (lu == nullptr) lu = try_matrix(p, s, intent, func);
            if (lu == nullptr) lu = try_lut(p, tag, s, intent, func);
            if (lu == nullptr && bwd) lu = try_reversed(p, intent, s, false);
        }
        return lu;
    }
    if (func == icmGamut) {
        switch (intent) {
        case icPerceptual:
        case icRelativeColorimetric:
        case icSaturation:
        case icmDefaultIntent:
            intent = icmDefaultIntent;
            break;
        case icAbsoluteColorimetric:
        case icmAbsolutePerceptual:
        case icmAbsoluteSaturation:
            break;
        default:
            p->fail(1, "icc_get_luobj: Unknown intent (0x%x)", static_cast<unsigned int>(intent));
            rejected = true;
            return nullptr;
        }
        Spaces s = {h->pcs, icSigGrayData, h->pcs, rpcs, icSigGrayData, rpcs};
        return try_lut(p, icm_sig("gamt"), s, intent, func);
    }
    if (func == icmPreview) {
        unsigned int tag;
        switch (intent) {
        case icPerceptual: tag = icm_sig("pre0"); break;
        case icRelativeColorimetric: tag = icm_sig("pre1"); break;
        case icSaturation: tag = icm_sig("pre2"); break;
        case icAbsoluteColorimetric:
        case icmAbsolutePerceptual:
        case icmAbsoluteSaturation:
            return reject(p, rejected, "icc_get_luobj: Intent is inappropriate for preview table");
        default:
            return reject(p, rejected, "icc_get_luobj: Unknown intent");
        }
        Spaces s = {h->pcs, h->pcs, h->pcs, rpcs, rpcs, rpcs};
        return try_lut(p, tag, s, intent, func);
    }
    return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
}

// Device link: the header's intent only; the PCS field holds the output
// device space, so the PCS override does not apply.
icmLookup* select_link(icc* p, int func, int intent, bool& rejected) {
    const icmHeader* h = p->header;
    if (intent != icmDefaultIntent && intent != h->renderingIntent)
        return reject(p, rejected, "icc_get_luobj: Intent is inappropriate for Link profile");
    intent = h->renderingIntent;
    if (func == icmFwd) {
        Spaces s = {h->colorSpace, h->pcs, h->pcs, h->colorSpace, h->pcs, h->pcs};
        return try_lut(p, icm_sig("A2B0"), s, intent, func);
    }
    if (func == icmBwd) {
        Spaces s = {h->pcs, h->colorSpace, h->pcs, h->pcs, h->colorSpace, h->pcs};
        return try_lut(p, icm_sig("B2A0"), s, intent, func);
    }
    return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
}

// Abstract: PCS to PCS on both sides.
icmLookup* select_abstract(icc* p, int func, int intent, unsigned int rpcs, bool& rejected) {
    const icmHeader* h = p->header;
    if (intent != icmDefaultIntent && intent != icRelativeColorimetric && intent != icAbsoluteColorimetric)
        return reject(p, rejected, "icc_get_luobj: Intent is inappropriate for Abstract profile");
    if (func == icmFwd) {
        Spaces s = {h->colorSpace, h->pcs, h->pcs, rpcs, rpcs, rpcs};
        return try_lut(p, icm_sig("A2B0"), s, intent, func);
    }
    if (func == icmBwd) {
        Spaces s = {h->pcs, h->colorSpace, h->pcs, rpcs, rpcs, rpcs};
        return try_lut(p, icm_sig("B2A0"), s, intent, func);
    }
    return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
}

}  // namespace

icmLookup* icc::get_luobj(int func, int intent, unsigned int pcsor, int order) {
    const unsigned int rpcs = pcsor != 0 ? pcsor : header->pcs;
    bool rejected = false;
    icmLookup* lu;
    switch (header->deviceClass) {
    case icSigInputClass:
    case icSigDisplayClass:
    case icSigColorSpaceClass:
        lu = select_device(this, func, intent, rpcs, order, rejected);
        break;
    case icSigOutputClass:
        lu = select_output(this, func, intent, rpcs, order, rejected);
        break;
    case icSigLinkClass:
        lu = select_link(this, func, intent, rejected);
        break;
    case icSigAbstractClass:
        lu = select_abstract(this, func, intent, rpcs, rejected);
        break;
    case icSigNamedColorClass:
        if (intent == icmDefaultIntent || intent == icRelativeColorimetric || intent == icAbsoluteColorimetric)
            return reject(this, rejected, "icc_get_luobj: Named Colors not handled yet");
        return reject(this, rejected, "icc_get_luobj: Intent is inappropriate for Named Color profile");
    default:
        return reject(this, rejected, "icc_get_luobj: Unknown profile class");
    }
    if (lu == nullptr) {
        if (!rejected) fail(1, "icc_get_luobj: Unable to locate usable conversion");
        return nullptr;
    }
    lu->order = order;
    return lu;
}

double icc::get_ink_limit(double* channelMax) {
    unsigned int cls = header->deviceClass;
    if (cls != icSigDisplayClass && cls != icSigOutputClass && cls != icSigLinkClass) return -1.0;
    switch (header->colorSpace) {
    case icSigLabData:
    case icSigXYZData:
    case icSigLuvData:
    case icSigYCbCrData:
    case icSigYxyData:
    case icSigHsvData:
    case icSigHlsData:
    case icSigGrayData:
    case icSigRgbData:
    case icm_sig("2CLR"):
    case icm_sig("3CLR"):
        return -1.0;
    default:
        break;
    }
    icmLookup* lu = get_luobj(icmBwd, icRelativeColorimetric, 0, icmLuOrdNorm);
    if (lu == nullptr) lu = get_luobj(icmBwd, icmDefaultIntent, 0, icmLuOrdNorm);
    if (lu == nullptr) return -1.0;
    if (lu->kind != icmLutType) {
        lu->del();
        return -1.0;
    }
    iccLuLut* ll = static_cast<iccLuLut*>(lu);
    icmLut* lut = ll->lut;
    // The lookup checked that the tables fit the device space's channels.
    unsigned int n = lut->outputChan;
    double cmax[ICM_LUT_MAX_CHAN] = {};
    double total = 0.0;
    unsigned int points = lut->clutAllocated / n;
    for (unsigned int pt = 0; pt < points; pt++) {
        double v[ICM_LUT_MAX_CHAN];
        lut->lookup_output_tables(v, lut->clutTable + static_cast<size_t>(pt) * n);
        ll->out_to_colour(v, v);
        double sum = 0.0;
        for (unsigned int c = 0; c < n; c++) {
            sum += v[c];
            if (v[c] > cmax[c]) cmax[c] = v[c];
        }
        if (sum > total) total = sum;
    }
    if (channelMax != nullptr)
        for (unsigned int c = 0; c < n; c++) channelMax[c] = cmax[c];
    lu->del();
    return total;
}

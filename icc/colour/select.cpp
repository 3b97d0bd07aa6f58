// Lookup selection: which lookup object a profile offers for a function, an
// intent and a requested PCS, following its device class and the tags it
// carries; and the estimate of the largest total ink of an output profile.
#include "icc/colour/select.h"

#include "icc/colour/lookup_lut.h"
#include "icc/colour/lookup_lut_ab.h"
#include "icc/colour/lookup_mono_matrix.h"
#include "icc/core/icc.h"

#include <cstdio>
#include <cstring>

namespace {

// The four characters of a tag signature, for messages.
struct SigText {
    char text[5];
    explicit SigText(unsigned int sig) {
        for (int i = 0; i < 4; i++) {
            const char c = static_cast<char>((sig >> (24 - 8 * i)) & 0xff);
            text[i] = c >= 0x20 && c < 0x7f ? c : '?';
        }
        text[4] = '\0';
    }
};

bool map_intent(int func, int& intent, unsigned int& tag, int& fallback);

// What one selection tried, for the message when nothing is usable: the
// tags looked for in order, and the reason the first tag that is present
// could not be used (its read failure, say).
struct Search {
    icc* p;
    unsigned int tags[8] = {};
    unsigned int count = 0;
    bool matrix = false, mono = false;  // the models were tried
    unsigned int reasonTag = 0;          // the tag (or model) the reason is about
    char reason[sizeof(icc::errorText)] = {};

    void looked(unsigned int sig) {
        for (unsigned int i = 0; i < count; i++)
            if (tags[i] == sig) return;
        if (count < 8) tags[count++] = sig;
    }
    // After a failed attempt on the present tag sig that left a message of
    // its own: keeps it, once.
    void failed(unsigned int sig) {
        if (reasonTag != 0) return;
        reasonTag = sig;
        std::memcpy(reason, p->errorText, sizeof reason);
        reason[sizeof reason - 1] = '\0';
    }
};

// Runs one attempt; when it fails with a message of its own although tag
// (every tag of a model) is present, keeps that reason. The profile's
// message ends as the attempt leaves it (set, or cleared as lookups clear
// the messages of absent optional tags); an attempt that touches it not at
// all keeps the one before. A text no message starts with marks untouched.
template <class F>
icmLookup* attempt(Search& s, unsigned int tag, bool present, F make) {
    icc* p = s.p;
    char before[sizeof p->errorText];
    std::memcpy(before, p->errorText, sizeof before);
    const int codeBefore = p->errorCode;
    p->errorCode = 0;
    p->errorText[0] = '\x01';
    p->errorText[1] = '\0';
    icmLookup* lu = make();
    const bool untouched = p->errorText[0] == '\x01' && p->errorText[1] == '\0';
    if (untouched) {
        std::memcpy(p->errorText, before, sizeof before);
        p->errorCode = codeBefore;
    } else if (lu == nullptr && present && p->errorCode != 0) {
        s.failed(tag);
    }
    return lu;
}

bool all_present(icc* p, const unsigned int* sigs, int n) {
    for (int i = 0; i < n; i++)
        if (p->find_tag(sigs[i]) < 0) return false;
    return true;
}

constexpr unsigned int kMatrixTags[] = {icm_sig("rXYZ"), icm_sig("gXYZ"), icm_sig("bXYZ"),
                                        icm_sig("rTRC"), icm_sig("gTRC"), icm_sig("bTRC")};
constexpr unsigned int kMonoTags[] = {icm_sig("kTRC")};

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
icmLookup* try_lut(Search& q, unsigned int tag, const Spaces& s, int intent, int func) {
    icc* p = q.p;
    q.looked(tag);
    const bool present = p->find_tag(tag) >= 0;
    icmLookup* lu = attempt(q, tag, present, [&]() -> icmLookup* {
        icmLookup* l = new_iccLuLut(p, tag, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
        if (l == nullptr && p->isV4)
            l = new_iccLuLutAB(p, tag, false, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
        return l;
    });
    if (lu != nullptr) lu->tagSig = tag;
    return lu;
}

// A backward lookup of a version 4 profile through the inverse stages of
// the intent's 'mAB ' (or of A2B0 with the fallback), when that has no
// CLUT; nullptr otherwise.
icmLookup* try_reversed(Search& q, int intent, const Spaces& s, bool tag0) {
    icc* p = q.p;
    if (!p->isV4) return nullptr;
    unsigned int tag;
    int fallback;
    if (!map_intent(icmFwd, intent, tag, fallback)) return nullptr;
    if (tag0) {
        tag = icm_sig("A2B0");
        intent = fallback;
    }
    q.looked(tag);
    // Most 'mAB ' tags have a CLUT and no reversed lookup: no reason kept.
    icmLookup* lu = new_iccLuLutAB(p, tag, true, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, icmBwd);
    if (lu != nullptr) lu->tagSig = tag;
    return lu;
}

icmLookup* try_matrix(Search& q, const Spaces& s, int intent, int func) {
    icc* p = q.p;
    q.matrix = true;
    return attempt(q, icm_sig("rXYZ"), all_present(p, kMatrixTags, 6), [&]() -> icmLookup* {
        if (func == icmFwd) return new_iccLuMatrixFwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
        return new_iccLuMatrixBwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
    });
}

icmLookup* try_mono(Search& q, const Spaces& s, int intent, int func) {
    icc* p = q.p;
    q.mono = true;
    return attempt(q, icm_sig("kTRC"), all_present(p, kMonoTags, 1), [&]() -> icmLookup* {
        if (func == icmFwd) return new_iccLuMonoFwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
        return new_iccLuMonoBwd(p, s.nin, s.nout, s.npcs, s.ein, s.eout, s.epcs, intent, func);
    });
}

// The lookup of the perceptual tag standing in for the absent tag of the
// asked intent: marks it so.
icmLookup* stand_in(icmLookup* lu, icc* p, unsigned int asked) {
    if (lu != nullptr && lu->tagSig != asked && p->find_tag(asked) < 0) lu->missingTag = asked;
    return lu;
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
// The Luts of a device profile in the order they are tried: the intent's
// tag, then (when tag0 is set) the perceptual tag 0; backward, the reversed
// 'mAB ' of each.
icmLookup* try_luts(Search& q, unsigned int tag, unsigned int tag0, const Spaces& s, int intent, int fallback,
                    int func) {
    const bool bwd = func == icmBwd;
    icmLookup* lu = try_lut(q, tag, s, intent, func);
    if (lu == nullptr && tag0 != 0) lu = stand_in(try_lut(q, tag0, s, fallback, func), q.p, tag);
    if (lu == nullptr && bwd) lu = try_reversed(q, intent, s, false);
    if (lu == nullptr && bwd && tag0 != 0) lu = stand_in(try_reversed(q, intent, s, true), q.p, tag);
    return lu;
}

// Input, display and colour space classes (and output profiles with
// intentFallback): the intent's tag, tag 0, matrix, monochrome (or
// monochrome and matrix first).
icmLookup* select_device(Search& q, int func, int intent, unsigned int rpcs, int order, bool& rejected,
                         bool withTag0) {
    icc* p = q.p;
    if (func != icmFwd && func != icmBwd) return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
    unsigned int tag;
    int fallback;
    if (!map_intent(func, intent, tag, fallback)) return reject(p, rejected, "icc_get_luobj: Unknown intent");
    const unsigned int tag0 = !withTag0 ? 0 : func == icmFwd ? icm_sig("A2B0") : icm_sig("B2A0");
    Spaces s = device_spaces(p->header, func, rpcs);
    icmLookup* lu = nullptr;
    if (order != icmLuOrdRev) {
        if (lu == nullptr) lu = try_luts(q, tag, tag0, s, intent, fallback, func);
        if (lu == nullptr) lu = try_matrix(q, s, intent, func);
        if (lu == nullptr) lu = try_mono(q, s, intent, func);
    } else {
        if (lu == nullptr) lu = try_mono(q, s, intent, func);
        if (lu == nullptr) lu = try_matrix(q, s, intent, func);
        if (lu == nullptr) lu = try_luts(q, tag, tag0, s, intent, fallback, func);
    }
    return lu;
}

// Output class: no tag-0 fallback unless the profile asks for it; also the
// gamut and preview tables.
icmLookup* select_output(Search& q, int func, int intent, unsigned int rpcs, int order, bool& rejected) {
    icc* p = q.p;
    const icmHeader* h = p->header;
    if (func == icmFwd || func == icmBwd) return select_device(q, func, intent, rpcs, order, rejected, p->intentFallback);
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
        return try_lut(q, icm_sig("gamt"), s, intent, func);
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
        return try_lut(q, tag, s, intent, func);
    }
    return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
}

// Device link: the header's intent only; the PCS field holds the output
// device space, so the PCS override does not apply.
icmLookup* select_link(Search& q, int func, int intent, bool& rejected) {
    icc* p = q.p;
    const icmHeader* h = p->header;
    if (intent != icmDefaultIntent && intent != h->renderingIntent)
        return reject(p, rejected, "icc_get_luobj: Intent is inappropriate for Link profile");
    intent = h->renderingIntent;
    if (func == icmFwd) {
        Spaces s = {h->colorSpace, h->pcs, h->pcs, h->colorSpace, h->pcs, h->pcs};
        return try_lut(q, icm_sig("A2B0"), s, intent, func);
    }
    if (func == icmBwd) {
        Spaces s = {h->pcs, h->colorSpace, h->pcs, h->pcs, h->colorSpace, h->pcs};
        return try_lut(q, icm_sig("B2A0"), s, intent, func);
    }
    return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
}

// Abstract: PCS to PCS on both sides.
icmLookup* select_abstract(Search& q, int func, int intent, unsigned int rpcs, bool& rejected) {
    icc* p = q.p;
    const icmHeader* h = p->header;
    if (intent != icmDefaultIntent && intent != icRelativeColorimetric && intent != icAbsoluteColorimetric)
        return reject(p, rejected, "icc_get_luobj: Intent is inappropriate for Abstract profile");
    if (func == icmFwd) {
        Spaces s = {h->colorSpace, h->pcs, h->pcs, rpcs, rpcs, rpcs};
        return try_lut(q, icm_sig("A2B0"), s, intent, func);
    }
    if (func == icmBwd) {
        Spaces s = {h->pcs, h->colorSpace, h->pcs, rpcs, rpcs, rpcs};
        return try_lut(q, icm_sig("B2A0"), s, intent, func);
    }
    return reject(p, rejected, "icc_get_luobj: Inaproptiate function requested");
}

// The message when nothing is usable: what was looked for, and why the
// first of it that is present could not be used.
void fail_search(icc* p, const Search& q) {
    char looked[200] = {};
    size_t at = 0;
    auto put = [&](const char* text) {
        int n = std::snprintf(looked + at, sizeof looked - at, "%s%s", at == 0 ? "" : ", ", text);
        if (n > 0) at = at + static_cast<size_t>(n) < sizeof looked ? at + static_cast<size_t>(n) : sizeof looked - 1;
    };
    for (unsigned int i = 0; i < q.count; i++) put(SigText(q.tags[i]).text);
    if (q.matrix) put("rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC");
    if (q.mono) put("kTRC");
    if (q.reasonTag != 0)
        p->fail(1, "icc_get_luobj: Unable to locate usable conversion (looked for %s; %s: %s)", looked,
                q.reasonTag == icm_sig("rXYZ") ? "rXYZ/gXYZ/bXYZ/rTRC/gTRC/bTRC" : SigText(q.reasonTag).text, q.reason);
    else
        p->fail(1, "icc_get_luobj: Unable to locate usable conversion (looked for %s)", looked);
}

}  // namespace

icmLookup* icc::get_luobj(int func, int intent, unsigned int pcsor, int order) {
    const unsigned int rpcs = pcsor != 0 ? pcsor : header->pcs;
    bool rejected = false;
    icmLookup* lu;
    Search q{this};
    switch (header->deviceClass) {
    case icSigInputClass:
    case icSigDisplayClass:
    case icSigColorSpaceClass:
        lu = select_device(q, func, intent, rpcs, order, rejected, true);
        break;
    case icSigOutputClass:
        lu = select_output(q, func, intent, rpcs, order, rejected);
        break;
    case icSigLinkClass:
        lu = select_link(q, func, intent, rejected);
        break;
    case icSigAbstractClass:
        lu = select_abstract(q, func, intent, rpcs, rejected);
        break;
    case icSigNamedColorClass:
        if (intent == icmDefaultIntent || intent == icRelativeColorimetric || intent == icAbsoluteColorimetric)
            return reject(this, rejected, "icc_get_luobj: Named Colors not handled yet");
        return reject(this, rejected, "icc_get_luobj: Intent is inappropriate for Named Color profile");
    default:
        return reject(this, rejected, "icc_get_luobj: Unknown profile class");
    }
    if (lu == nullptr) {
        if (!rejected) fail_search(this, q);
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

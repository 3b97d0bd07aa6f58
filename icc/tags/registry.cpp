// The tag type registry and the tag signature table.
#include "icc/tags/arrays.h"
#include "icc/tags/colorant_table.h"
#include "icc/tags/crd_info.h"
#include "icc/tags/curve.h"
#include "icc/tags/data.h"
#include "icc/tags/datetime.h"
#include "icc/tags/lut.h"
#include "icc/tags/lut_ab.h"
#include "icc/tags/measurement.h"
#include "icc/tags/multi_localized.h"
#include "icc/tags/named_color.h"
#include "icc/tags/parametric_curve.h"
#include "icc/tags/profile_sequence.h"
#include "icc/tags/screening.h"
#include "icc/tags/signature.h"
#include "icc/tags/tag.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/tags/ucr_bg.h"
#include "icc/tags/video_card_gamma.h"
#include "icc/tags/viewing_conditions.h"

// The implemented tag types, searched in this order; a type that is not
// listed reads as icmUnknown.
const icmTypeEntry icmTypeRegistry[] = {
    {icm_sig("clrt"), new_icmColorantTable},
    {icm_sig("crdi"), new_icmCrdInfo},
    {icm_sig("curv"), new_icmCurve},
    {icm_sig("data"), new_icmData},
    {icm_sig("dtim"), new_icmDateTimeNumber},
    {icm_sig("mft2"), new_icmLut},
    {icm_sig("mft1"), new_icmLut},
    {icm_sig("meas"), new_icmMeasurement},
    {icm_sig("ncol"), new_icmNamedColor},
    {icm_sig("ncl2"), new_icmNamedColor},
    {icm_sig("pseq"), new_icmProfileSequenceDesc},
    {icm_sig("sf32"), new_icmS15Fixed16Array},
    {icm_sig("scrn"), new_icmScreening},
    {icm_sig("sig "), new_icmSignature},
    {icm_sig("desc"), new_icmTextDescription},
    {icm_sig("text"), new_icmText},
    {icm_sig("uf32"), new_icmU16Fixed16Array},
    {icm_sig("bfd "), new_icmUcrBg},
    {icm_sig("vcgt"), new_icmVideoCardGamma},
    {icm_sig("ui16"), new_icmUInt16Array},
    {icm_sig("ui32"), new_icmUInt32Array},
    {icm_sig("ui64"), new_icmUInt64Array},
    {icm_sig("ui08"), new_icmUInt8Array},
    {icm_sig("view"), new_icmViewingConditions},
    {icm_sig("XYZ "), new_icmXYZArray},
    // The version 4 types.
    {icm_sig("mluc"), new_icmMultiLocalizedUnicode},
    {icm_sig("para"), new_icmParametricCurve},
    {icm_sig("mAB "), new_icmLutAtoB},
    {icm_sig("mBA "), new_icmLutBtoA},
    {icmMaxEnumSig, nullptr},
};

// These macros build the braced type lists of the table below and are undefined right after it.
// Each list has to finish with END, because icm_tag_allows_type walks it until it meets that value
// and has no count to stop it.
#define END icmMaxEnumSig
#define LUT {icm_sig("mft1"), icm_sig("mft2"), END}
// LUT_AB("mAB ") expands to 'mft1', 'mft2', 'mAB ' and END, so the argument only picks which
// version 4 type joins the two older ones.
#define LUT_AB(t) {icm_sig("mft1"), icm_sig("mft2"), icm_sig(t), END}
#define ONE(t) {icm_sig(t), END}
#define TWO(t, u) {icm_sig(t), icm_sig(u), END}
#define TRC TWO("curv", "para")

// Each row pairs a tag signature with the type signatures it may hold. The two are separate name
// spaces even where the spelling agrees: the tag 'desc' may hold type 'mluc', and the tag 'clot'
// holds type 'clrt'. New rows go before the END row, which stops the search. The order of types
// within a row does not matter.
const icmTagSigEntry icmTagSigTable[] = {
    {icm_sig("A2B0"), LUT_AB("mAB ")},
    {icm_sig("A2B1"), LUT_AB("mAB ")},
    {icm_sig("A2B2"), LUT_AB("mAB ")},
    {icm_sig("bXYZ"), ONE("XYZ ")},
    {icm_sig("bTRC"), TRC},
    {icm_sig("B2A0"), LUT_AB("mBA ")},
    {icm_sig("B2A1"), LUT_AB("mBA ")},
    {icm_sig("B2A2"), LUT_AB("mBA ")},
    {icm_sig("calt"), ONE("dtim")},
    {icm_sig("targ"), ONE("text")},
    {icm_sig("clrt"), ONE("clrt")},
    {icm_sig("clot"), ONE("clrt")},
    {icm_sig("cprt"), TWO("text", "mluc")},
    {icm_sig("crdi"), ONE("crdi")},
    {icm_sig("dmnd"), TWO("desc", "mluc")},
    {icm_sig("dmdd"), TWO("desc", "mluc")},
    {icm_sig("gamt"), LUT_AB("mBA ")},
    {icm_sig("kTRC"), TRC},
    {icm_sig("gXYZ"), ONE("XYZ ")},
    {icm_sig("gTRC"), TRC},
    {icm_sig("lumi"), ONE("XYZ ")},
    {icm_sig("meas"), ONE("meas")},
    {icm_sig("bkpt"), ONE("XYZ ")},
    {icm_sig("wtpt"), ONE("XYZ ")},
    {icm_sig("ncol"), ONE("ncol")},
    {icm_sig("ncl2"), ONE("ncl2")},
    {icm_sig("pre0"), LUT_AB("mBA ")},
    {icm_sig("pre1"), LUT_AB("mBA ")},
    {icm_sig("pre2"), LUT_AB("mBA ")},
    {icm_sig("desc"), TWO("desc", "mluc")},
    {icm_sig("pseq"), ONE("pseq")},
    {icm_sig("psd0"), ONE("data")},
    {icm_sig("psd1"), ONE("data")},
    {icm_sig("psd2"), ONE("data")},
    {icm_sig("psd3"), ONE("data")},
    {icm_sig("ps2s"), ONE("data")},
    {icm_sig("ps2i"), ONE("data")},
    {icm_sig("rXYZ"), ONE("XYZ ")},
    {icm_sig("rTRC"), TRC},
    {icm_sig("scrd"), TWO("desc", "mluc")},
    {icm_sig("scrn"), ONE("scrn")},
    {icm_sig("tech"), ONE("sig ")},
    {icm_sig("bfd "), ONE("bfd ")},
    {icm_sig("vcgt"), ONE("vcgt")},
    {icm_sig("vued"), TWO("desc", "mluc")},
    {icm_sig("view"), ONE("view")},
    {icm_sig("chad"), ONE("sf32")},
    {END, {END}},
};

#undef TRC
#undef TWO
#undef ONE
#undef LUT_AB
#undef LUT
#undef END

icmTagConstructor icm_find_type(unsigned int typeSig) {
    // The loop ends on the signature of the last entry, not on its null constructor. Two
    // signatures may share a constructor, as 'mft1' and 'mft2' do, so the function returned does
    // not tell which of them was asked for.
    for (const icmTypeEntry* e = icmTypeRegistry; e->typeSig != icmMaxEnumSig; e++)
        if (e->typeSig == typeSig) return e->constructor;
    return nullptr;
}

// Only a listed tag can be refused. 'cprt' accepts 'text' and 'mluc' but not 'curv', while a tag
// without a row accepts every type.
bool icm_tag_allows_type(unsigned int tagSig, unsigned int typeSig) {
    for (const icmTagSigEntry* e = icmTagSigTable; e->tagSig != icmMaxEnumSig; e++) {
        if (e->tagSig != tagSig) continue;
        for (const unsigned int* t = e->types; *t != icmMaxEnumSig; t++)
            if (*t == typeSig) return true;
        // The first row for a tag decides, so a second row with the same signature would never be
        // consulted; further types belong in the existing row.
        return false;
    }
    // No row matched, so there is no rule to apply and the type is let through.
    return true;
}

void icmTagObject::del() {
    // The allocator has to be fetched before the destructor runs, since owner is a member of the
    // object being destroyed.
    icmAlloc* al = owner->allocator;
    // The destructor is virtual, so this runs the derived class's cleanup first. It is called
    // explicitly because the memory goes back to the owner's allocator and not to operator delete.
    // Only an object that has its own block from that allocator may be deleted this way, and the
    // pointer is dead afterwards. Descriptions embedded in an icmDescStruct do not qualify.
    this->~icmTagObject();
    al->free(this);
}

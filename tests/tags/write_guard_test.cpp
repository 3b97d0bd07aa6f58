// Every tag type with an owned array: a count raised past its allocation
// without allocate() is refused by the write with the type's message, and
// neither get_size nor the dump looks past the array (the sanitizer build
// sees any such read); a count below the allocation writes normally.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "icc/encoding/numbers.h"
#include "icc/tags/arrays.h"
#include "icc/tags/colorant_table.h"
#include "icc/tags/crd_info.h"
#include "icc/tags/curve.h"
#include "icc/tags/data.h"
#include "icc/tags/lut.h"
#include "icc/tags/lut_ab.h"
#include "icc/tags/multi_localized.h"
#include "icc/tags/named_color.h"
#include "icc/tags/profile_sequence.h"
#include "icc/tags/screening.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/tags/ucr_bg.h"
#include "icc/tags/video_card_gamma.h"
#include "tests/support/tag_io.h"

namespace {

using tagtest::dumped;
using tagtest::written;

// A table of cases drives one test: each case names a type and supplies functions that fill an
// object, raise a count and, for some, lower one. The test makes a fresh icc and object per case,
// proves that the filled object writes, then raises the count and expects the exact error text.
// Where a lower function exists, the object is filled again and written with the smaller count. A
// last walk over icmTypeRegistry demands that each registered type has a case or is listed in
// kNoArray. The functions cast without a check, so the class they name must be the one the case's
// type constructs.
template <class T>
T* as(icmTagObject* o) {
    return static_cast<T*>(o);
}

// Serves the types whose only count is size. The count is set before allocate because allocate
// takes the array's length from it, and two elements leave room both to raise to 3 and to lower to
// 1. It returns void, as ASSERT_EQ requires of the function it is used in.
template <class A>
void fill_array(icmTagObject* o) {
    auto* a = as<A>(o);
    a->size = 2;
    ASSERT_EQ(a->allocate(), 0);
}

// Changes the count alone, so the object claims 3 elements while its array still has 2.
template <class A>
void raise_array(icmTagObject* o) {
    as<A>(o)->size = 3;
}

// Leaves the array at 2 elements and claims 1, so the write has all it needs.
template <class A>
void lower_array(icmTagObject* o) {
    as<A>(o)->size = 1;
}

// An A/B Lut of a 2 x 2 x 2 CLUT alone; raised, its grid outgrows the table.
void fill_lut_ab(icmTagObject* o) {
    auto* l = as<icmLutAB>(o);
    l->inputChan = l->outputChan = 3;
    // Only the CLUT is marked present, so it is the one table whose size can disagree.
    l->present[icmLutAB_Clut] = true;
    l->gridPoints[0] = l->gridPoints[1] = l->gridPoints[2] = 2;
    ASSERT_EQ(l->allocate(), 0);
}
// The grid becomes 3 x 2 x 2, which is 12 nodes against the 8 allocated; with three outputs per
// node that is 36 values against 24.
void raise_lut_ab(icmTagObject* o) { as<icmLutAB>(o)->gridPoints[0] = 3; }

// Fills both texts of a description, so that a case can raise either count while the other still
// matches its array. It is also used for the description nested in a pseq entry.
void set_text(icmTextDescription* d, const char* ascii) {
    // The count includes the terminator: "abc" gives 4 and "model" gives 6. The copy below relies
    // on this to bring the zero byte along.
    d->asciiCount = static_cast<unsigned int>(std::strlen(ascii)) + 1;
    d->unicodeCount = 3;
    ASSERT_EQ(d->allocate(), 0);
    std::memcpy(d->asciiText, ascii, d->asciiCount);
    d->unicodeText[0] = 'u';
}

// One row of the table. fill runs a second time on the same object when lower is set, so it must
// set every count that raise changed and be repeatable.
struct Case {
    const char* what;
    const char* type;  // the registered type signature, or "????" for the fallback
    // Must leave an object that writes successfully, since the test asserts this before raising
    // anything.
    std::function<void(icmTagObject*)> fill;   // a valid object with small arrays
    // Must not call allocate, or the count and the array would agree again and the write would
    // succeed.
    std::function<void(icmTagObject*)> raise;  // a count past its array
    // Compared as a whole with the profile's errorText, so it has to match the library's wording
    // to the letter.
    const char* message;
    // A case that leaves this null ends after the refused write.
    std::function<void(icmTagObject*)> lower = nullptr;  // a count below it (writes)
};

// A type that owns several arrays gets a case for each, because each array has its own count and
// its own message.
std::vector<Case> cases() {
    return {
        {"clrt", "clrt",
         [](icmTagObject* o) {
             auto* t = as<icmColorantTable>(o);
             t->colorantCount = 2;
             ASSERT_EQ(t->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmColorantTable>(o)->colorantCount = 3; },
         "icmColorantTable_write: colorants are not allocated for the current count",
         [](icmTagObject* o) { as<icmColorantTable>(o)->colorantCount = 1; }},
        {"crdi product name", "crdi",
         [](icmTagObject* o) {
             auto* c = as<icmCrdInfo>(o);
             // "PS" and its terminator make 3 bytes, and "C" with its terminator makes 2. The case
             // raises the first size and lowers the second, down to 0, so a name that is allocated
             // but no longer counted must still write.
             c->productNameSize = 3;
             c->crdNameSize[2] = 2;
             ASSERT_EQ(c->allocate(), 0);
             std::memcpy(c->productName, "PS", 3);
             std::memcpy(c->crdName[2], "C", 2);
         },
         [](icmTagObject* o) { as<icmCrdInfo>(o)->productNameSize = 5; },
         "icmCrdInfo_write: product name is not allocated for the current size",
         [](icmTagObject* o) { as<icmCrdInfo>(o)->crdNameSize[2] = 0; }},
        {"crdi CRD name", "crdi",
         [](icmTagObject* o) {
             auto* c = as<icmCrdInfo>(o);
             // The product name is left alone here, so the CRD name is what gets refused; index 2
             // is the 2 of "CRD2" in the message.
             c->crdNameSize[2] = 2;
             ASSERT_EQ(c->allocate(), 0);
             std::memcpy(c->crdName[2], "C", 2);
         },
         [](icmTagObject* o) { as<icmCrdInfo>(o)->crdNameSize[2] = 4; },
         "icmCrdInfo_write: CRD2 name is not allocated for the current size"},
        {"curv table", "curv",
         [](icmTagObject* o) {
             auto* c = as<icmCurve>(o);
             // The flag makes this a curve with a table, so size counts its entries: 3 allocated,
             // 4 claimed after the raise, 2 after the lowering.
             c->flag = CurveFlagSpecified;
             c->size = 3;
             ASSERT_EQ(c->allocate(), 0);
             c->data[1] = 0.5;
             c->data[2] = 1.0;
         },
         [](icmTagObject* o) { as<icmCurve>(o)->size = 4; }, "icmCurve_write: data is not allocated for the current size",
         [](icmTagObject* o) { as<icmCurve>(o)->size = 2; }},
        {"curv gamma never allocated", "curv", [](icmTagObject* o) { as<icmCurve>(o)->flag = CurveFlagLinear; },
         [](icmTagObject* o) {
             // The array was never allocated at all in this case: the linear curve wrote without
             // one, and switching to gamma with size 1 calls for a value that is not there. With
             // no allocation there is nothing to go below, hence no lower function.
             as<icmCurve>(o)->flag = CurveFlagGamma;
             as<icmCurve>(o)->size = 1;
         },
         "icmCurve_write: data is not allocated for the current size"},
        {"data", "data",
         [](icmTagObject* o) {
             auto* d = as<icmData>(o);
             d->flag = icmDataFlagBinary;
             d->size = 2;
             ASSERT_EQ(d->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmData>(o)->size = 3; }, "icmData_write: data is not allocated for the current size",
         [](icmTagObject* o) { as<icmData>(o)->size = 1; }},
        {"mft2", "mft2",
         [](icmTagObject* o) {
             auto* l = as<icmLut>(o);
             // One channel each way and 2 points keep every table at 2 values. Raising clutPoints
             // to 3 makes the CLUT need 3 values, while the input and output tables still match.
             l->inputChan = l->outputChan = 1;
             l->clutPoints = l->inputEntries = l->outputEntries = 2;
             ASSERT_EQ(l->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmLut>(o)->clutPoints = 3; },
         "icmLut_write: tables are not allocated for the current sizes"},
        {"mft1", "mft1",
         [](icmTagObject* o) {
             auto* l = as<icmLut>(o);
             // Raising outputChan to 2 affects two tables at once: the CLUT goes from 2 values to
             // 4 and the output tables from 256 to 512.
             l->inputChan = l->outputChan = 1;
             l->clutPoints = 2;
             l->inputEntries = l->outputEntries = 256;
             ASSERT_EQ(l->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmLut>(o)->outputChan = 2; },
         "icmLut_write: tables are not allocated for the current sizes"},
        {"ncol", "ncol",
         [](icmTagObject* o) {
             auto* n = as<icmNamedColor>(o);
             // The constructor starts the object as ncl2, so the signature is set by hand to cover
             // the ncol form as well.
             n->typeSig = icm_sig("ncol");
             n->colorCount = 2;
             ASSERT_EQ(n->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmNamedColor>(o)->colorCount = 3; },
         "icmNamedColor_write: colors are not allocated for the current count",
         [](icmTagObject* o) { as<icmNamedColor>(o)->colorCount = 1; }},
        {"ncl2", "ncl2",
         [](icmTagObject* o) {
             auto* n = as<icmNamedColor>(o);
             n->colorCount = 2;
             ASSERT_EQ(n->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmNamedColor>(o)->colorCount = 3; },
         "icmNamedColor_write: colors are not allocated for the current count",
         [](icmTagObject* o) { as<icmNamedColor>(o)->colorCount = 1; }},
        {"pseq entries", "pseq",
         [](icmTagObject* o) {
             auto* s = as<icmProfileSequenceDesc>(o);
             // Counts whole entries, each with text descriptions of its own; the next case covers
             // an array inside an entry.
             s->descriptionCount = 1;
             ASSERT_EQ(s->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmProfileSequenceDesc>(o)->descriptionCount = 2; },
         "icmProfileSequenceDesc_write: entries are not allocated for the current count"},
        {"pseq entry's description", "pseq",
         [](icmTagObject* o) {
             auto* s = as<icmProfileSequenceDesc>(o);
             s->descriptionCount = 1;
             ASSERT_EQ(s->allocate(), 0);
             // The entry exists only once allocate has run, so its text is filled afterwards. The
             // raised count belongs to this nested description, which is why the expected message
             // names icmTextDescription and not the sequence.
             set_text(&s->descriptions[0].modelDescription, "model");
         },
         [](icmTagObject* o) { as<icmProfileSequenceDesc>(o)->descriptions[0].modelDescription.unicodeCount = 5; },
         "icmTextDescription_write: Unicode text is not allocated for the current count"},
        {"scrn", "scrn",
         [](icmTagObject* o) {
             auto* s = as<icmScreening>(o);
             s->channelCount = 2;
             ASSERT_EQ(s->allocate(), 0);
             // Gives the channels definite values before they are written; the length must follow
             // channelCount.
             std::memset(s->channels, 0, 2 * sizeof(icmScreeningData));
         },
         [](icmTagObject* o) { as<icmScreening>(o)->channelCount = 3; },
         "icmScreening_write: channels are not allocated for the current count",
         [](icmTagObject* o) { as<icmScreening>(o)->channelCount = 1; }},
        {"mluc records", "mluc",
         [](icmTagObject* o) {
             auto* m = as<icmMultiLocalizedUnicode>(o);
             // Two counts govern two arrays, count for the records and units for the text they
             // share. Raising count to 2 leaves units matching, so the refusal must be about the
             // records.
             m->count = 1;
             m->units = 2;
             ASSERT_EQ(m->allocate(), 0);
             m->records[0] = {0x656e, 0x5553, 0, 2};
         },
         [](icmTagObject* o) { as<icmMultiLocalizedUnicode>(o)->count = 2; },
         "icmMultiLocalizedUnicode_write: records are not allocated for the current count",
         [](icmTagObject* o) { as<icmMultiLocalizedUnicode>(o)->count = 0; }},
        {"mluc text", "mluc",
         [](icmTagObject* o) {
             auto* m = as<icmMultiLocalizedUnicode>(o);
             m->count = 1;
             // Here units goes from 2 to 3 while the single record still matches, so the refusal
             // must be about the text.
             m->units = 2;
             ASSERT_EQ(m->allocate(), 0);
             m->records[0] = {0x656e, 0x5553, 0, 2};
         },
         [](icmTagObject* o) { as<icmMultiLocalizedUnicode>(o)->units = 3; },
         "icmMultiLocalizedUnicode_write: text is not allocated for the current count"},
        {"mAB CLUT", "mAB ", fill_lut_ab, raise_lut_ab, "icmLutAB_write: CLUT table is not allocated for the current grid"},
        {"mBA CLUT", "mBA ", fill_lut_ab, raise_lut_ab, "icmLutAB_write: CLUT table is not allocated for the current grid"},
        {"desc ASCII", "desc", [](icmTagObject* o) { set_text(as<icmTextDescription>(o), "abc"); },
         [](icmTagObject* o) { as<icmTextDescription>(o)->asciiCount = 9; },
         "icmTextDescription_write: Ascii text is not allocated for the current count",
         [](icmTagObject* o) { as<icmTextDescription>(o)->unicodeCount = 2; }},
        {"desc Unicode", "desc", [](icmTagObject* o) { set_text(as<icmTextDescription>(o), "abc"); },
         [](icmTagObject* o) { as<icmTextDescription>(o)->unicodeCount = 5; },
         "icmTextDescription_write: Unicode text is not allocated for the current count"},
        {"text", "text",
         [](icmTagObject* o) {
             auto* t = as<icmText>(o);
             // Room for "ab" and its terminator, which the copy below brings along.
             t->size = 3;
             ASSERT_EQ(t->allocate(), 0);
             std::memcpy(t->data, "ab", 3);
         },
         [](icmTagObject* o) { as<icmText>(o)->size = 5; }, "icmText_write: data is not allocated for the current size"},
        {"bfd UCR", "bfd ",
         [](icmTagObject* o) {
             auto* u = as<icmUcrBg>(o);
             // All three arrays are filled, but only the UCR count is raised. The lowering then
             // drops the BG curve to 0 entries while the UCR curve and the text keep theirs.
             u->ucrCount = 2;
             u->bgCount = 2;
             u->textSize = 2;
             ASSERT_EQ(u->allocate(), 0);
             u->text[0] = 't';
         },
         [](icmTagObject* o) { as<icmUcrBg>(o)->ucrCount = 3; },
         "icmUcrBg_write: UCR curve is not allocated for the current count",
         [](icmTagObject* o) { as<icmUcrBg>(o)->bgCount = 0; }},
        {"bfd BG", "bfd ",
         [](icmTagObject* o) {
             auto* u = as<icmUcrBg>(o);
             // The UCR and text counts stay as constructed, leaving the BG curve as the only array
             // that can be refused.
             u->bgCount = 2;
             ASSERT_EQ(u->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmUcrBg>(o)->bgCount = 3; },
         "icmUcrBg_write: BG curve is not allocated for the current count"},
        {"bfd text", "bfd ",
         [](icmTagObject* o) {
             auto* u = as<icmUcrBg>(o);
             // Only the text is allocated, so raising textSize from 2 to 4 cannot be reported as a
             // curve.
             u->textSize = 2;
             ASSERT_EQ(u->allocate(), 0);
             u->text[0] = 't';
         },
         [](icmTagObject* o) { as<icmUcrBg>(o)->textSize = 4; },
         "icmUcrBg_write: text is not allocated for the current size"},
        {"vcgt", "vcgt",
         [](icmTagObject* o) {
             auto* v = as<icmVideoCardGamma>(o);
             // The table's size is a product, 1 channel x 2 entries x 2 bytes = 4 bytes; with 3
             // entries it would need 6.
             v->channelCount = 1;
             v->entryCount = 2;
             v->entrySize = 2;
             ASSERT_EQ(v->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmVideoCardGamma>(o)->entryCount = 3; },
         "icmVideoCardGamma_write: table is not allocated for the current sizes",
         [](icmTagObject* o) { as<icmVideoCardGamma>(o)->entryCount = 1; }},
        {"ui08", "ui08", fill_array<icmUInt8Array>, raise_array<icmUInt8Array>,
         "icmUInt8Array_write: data is not allocated for the current size", lower_array<icmUInt8Array>},
        {"ui16", "ui16", fill_array<icmUInt16Array>, raise_array<icmUInt16Array>,
         "icmUInt16Array_write: data is not allocated for the current size", lower_array<icmUInt16Array>},
        {"ui32", "ui32", fill_array<icmUInt32Array>, raise_array<icmUInt32Array>,
         "icmUInt32Array_write: data is not allocated for the current size", lower_array<icmUInt32Array>},
        {"ui64", "ui64", fill_array<icmUInt64Array>, raise_array<icmUInt64Array>,
         "icmUInt64Array_write: data is not allocated for the current size", lower_array<icmUInt64Array>},
        {"uf32", "uf32", fill_array<icmU16Fixed16Array>, raise_array<icmU16Fixed16Array>,
         "icmU16Fixed16Array_write: data is not allocated for the current size", lower_array<icmU16Fixed16Array>},
        {"sf32", "sf32", fill_array<icmS15Fixed16Array>, raise_array<icmS15Fixed16Array>,
         "icmS15Fixed16Array_write: data is not allocated for the current size", lower_array<icmS15Fixed16Array>},
        {"XYZ", "XYZ ", fill_array<icmXYZArray>, raise_array<icmXYZArray>,
         "icmXYZArray_write: data is not allocated for the current size", lower_array<icmXYZArray>},
        {"Unknown", "????",
         [](icmTagObject* o) {
             auto* u = as<icmUnknown>(o);
             // Three bytes are allocated; the raise claims 4 and the lowering 2.
             u->size = 3;
             ASSERT_EQ(u->allocate(), 0);
         },
         [](icmTagObject* o) { as<icmUnknown>(o)->size = 4; },
         "icmUnknown_write: data is not allocated for the current size",
         [](icmTagObject* o) { as<icmUnknown>(o)->size = 2; }},
    };
}

// Types without an owned array.
const std::set<std::string> kNoArray = {"dtim", "meas", "sig ", "view", "para"};

// Runs each case through fill, write, raise, refused write and, where given, lower and write
// again. Types are noted as they are run, so that the final loop can find a registered type that
// nobody covered.
TEST(WriteGuard, CountsPastTheAllocationAreRefusedForEveryType) {
    std::set<std::string> covered;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        covered.insert(c.type);
        // A new icc for each case keeps one case's error text and header out of the next.
        icc* p = new_icc();
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->header, nullptr);
        p->header->pcs = icSigXYZData;  // the colour entries' PCS
        icmTagConstructor make = std::strcmp(c.type, "????") == 0 ? new_icmUnknown : icm_find_type(text_to_sig(c.type));
        ASSERT_NE(make, nullptr);
        icmTagObject* o = make(p);
        ASSERT_NE(o, nullptr);
        c.fill(o);
        // Starts at a value that is neither success (0) nor the expected refusal (1), so a result
        // that was never stored fails the check.
        int rv = -1;
        written(o, &rv);
        // Shows that the object was valid before the raise, so the later refusal can only come
        // from the raised count.
        ASSERT_EQ(rv, 0) << "the filled object writes: " << p->errorText;

        c.raise(o);
        // Neither the size nor the dump looks past the arrays.
        const unsigned int size = o->get_size();
        // The raised object must still report a size even though it cannot be written.
        EXPECT_NE(size, 0u);
        EXPECT_FALSE(dumped(o, 3).empty());
        // rv still holds 0 from the first write, so it is reset before being used again.
        rv = -1;
        written(o, &rv);
        EXPECT_EQ(rv, 1);
        EXPECT_STREQ(p->errorText, c.message);

        if (c.lower) {
            // Puts the raised count back before another is lowered. In the UCR case ucrCount
            // returns from 3 to 2, and only then does bgCount go to 0; without this the write
            // would still be refused.
            c.fill(o);
            c.lower(o);
            rv = -1;
            written(o, &rv);
            // The same object has just been refused, so this also shows that a refusal does not
            // stick once the counts fit.
            EXPECT_EQ(rv, 0) << "a count below the allocation: " << p->errorText;
        }
        o->del();
        p->del();
    }
    for (const icmTypeEntry* e = icmTypeRegistry; e->typeSig != icmMaxEnumSig; e++) {
        // Unpacks the signature from the top byte down, so 'curv' (0x63757276) starts with 0x63,
        // 'c'. Trailing spaces are kept, so the names in the cases and in kNoArray must be padded
        // to four characters, as in "sig ".
        const char text[5] = {static_cast<char>(e->typeSig >> 24), static_cast<char>(e->typeSig >> 16),
                              static_cast<char>(e->typeSig >> 8), static_cast<char>(e->typeSig), '\0'};
        const std::string sig = text;
        EXPECT_TRUE(covered.count(sig) == 1 || kNoArray.count(sig) == 1)
            << "type '" << sig << "' has no case: give it one if it owns an array, else list it as having none";
    }
}

}  // namespace

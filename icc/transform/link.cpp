// Device links: the chain of two profiles sampled into one 16-bit Lut.
#include "icc/transform/link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "icc/colour/black_point.h"
#include "icc/colour/lut_fill.h"
#include "icc/core/handle.h"
#include "icc/encoding/names.h"
#include "icc/tags/lut.h"
#include "icc/tags/profile_sequence.h"
#include "icc/tags/signature.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"

// Two device profiles are joined into one link profile by running every CLUT grid point through
// source lookup, black point step and destination lookup. icmLink_make checks the profiles and
// sizes first, opens both lookups with XYZ between them, fills the Lut through a callback, then
// adds the descriptive tags. Failures are recorded in the icmLinkResult, and the finished link
// passes to the caller there. Writing it to a file is a separate call.
const char kIcmLinkDefaultCopyright[] = "No copyright; made with icclink.";

// Returns status so that a caller can record the error and leave in one statement. failedProfile
// is 0 for the source, 1 for the destination and -1 when neither is to blame. A message longer
// than errorText is cut off.
int icmLinkResult::fail(int failedProfile, int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
    failed = failedProfile;
    errorCode = status;
    return status;
}

namespace {

// The chain the CLUT samples: source forward, the compensation step in XYZ,
// destination backward. The first failed lookup is kept (the table filler
// has no way to stop).
struct Chain {
    icmLookup* fwd = nullptr;
    icmLookup* bwd = nullptr;
    icmPcsStep step;
    unsigned int outn = 0;
    bool failed = false;
    char error[512] = {};
};

// Must run before the caller sets failed, since a set flag means that an earlier message is to be
// kept.
void keep_error(Chain* c, const icc* p) {
    if (!c->failed) std::snprintf(c->error, sizeof c->error, "%s", p->errorText);
}

// Called by the table filler for each grid point, with the Chain as context. A lookup result of 0
// or 1 counts as success; a larger one fails the point.
void chain_clut(void* context, double* out, const double* in) {
    Chain* c = static_cast<Chain*>(context);
    double pcs[kIcmMaxChannels] = {}, dev[kIcmMaxChannels] = {};
    int rv = c->fwd->lookup(pcs, in);
    if (rv <= 1) {
        // Both lookups were opened with XYZ as their connection space, so the step can be applied
        // to pcs without a conversion in between.
        icmBlackPoint_apply(c->step, icSigXYZData, pcs);
        rv = c->bwd->lookup(dev, pcs);
        if (rv > 1) keep_error(c, c->bwd->profile);
    } else {
        keep_error(c, c->fwd->profile);
    }
    if (rv > 1) {
        c->failed = true;
        // The filler carries on after a failure, so it gets defined values; icmLink_make later
        // sees the flag and drops the whole link.
        for (unsigned int i = 0; i < c->outn; i++) out[i] = 0.0;
        return;
    }
    for (unsigned int i = 0; i < c->outn; i++) out[i] = dev[i];
}

// The ASCII text of a text description tag of the profile (its length in
// *length), or nullptr. A missing tag leaves no error behind.
const char* description_of(icc* p, unsigned int sig, size_t* length) {
    // The error state of the profile is cleared whether or not the tag was found, so callers must
    // not rely on an earlier message in p surviving this call.
    icmTagObject* t = icm_read_typed_tag(p, sig, icm_sig("desc"));
    p->errorText[0] = '\0';
    p->errorCode = 0;
    *length = 0;
    if (t == nullptr) return nullptr;
    auto* d = static_cast<icmTextDescription*>(t);
    // The stored text may lack a terminator, so its length is searched for within asciiCount
    // bytes. Text that is empty counts as absent, which lets callers fall back to another name.
    // The pointer returned refers to the tag's own storage.
    if (d->asciiText == nullptr || d->asciiCount == 0) return nullptr;
    *length = strnlen(d->asciiText, d->asciiCount);
    return *length > 0 ? d->asciiText : nullptr;
}

// Sets the ASCII text of d to the pieces one after the other.
bool set_description(icmTextDescription* d, const char* const* pieces, const size_t* lengths, int count) {
    size_t total = 0;
    for (int i = 0; i < count; i++) total += lengths[i];
    // The count with its terminator must fit 32 bits: the largest total let through is 0xfffffffe,
    // giving a count of 0xffffffff.
    if (total >= 0xfffffffful) return false;
    d->asciiCount = static_cast<unsigned int>(total + 1);
    if (d->allocate() != 0) return false;
    char* at = d->asciiText;
    for (int i = 0; i < count; i++) {
        // Pieces are copied by length, so they need no terminator of their own.
        if (lengths[i] > 0) std::memcpy(at, pieces[i], lengths[i]);
        at += lengths[i];
    }
    *at = '\0';
    return true;
}

// A null text is stored as an empty string with a count of 1, so an absent description still
// yields a valid field.
bool set_description(icmTextDescription* d, const char* text, size_t length) {
    const char* pieces[1] = {text != nullptr ? text : ""};
    size_t lengths[1] = {text != nullptr ? length : 0};
    return set_description(d, pieces, lengths, 1);
}

// 'desc', 'cprt' and the two entries of 'pseq'.
bool add_text_tags(icc* link, icc* const profiles[2], const char* const* descPieces, const size_t* descLengths,
                   int descCount, const char* copyright) {
    // On false the link may hold some of the tags already; the caller then discards it.
    auto* d = static_cast<icmTextDescription*>(link->add_tag(icm_sig("desc"), icm_sig("desc")));
    if (d == nullptr || !set_description(d, descPieces, descLengths, descCount)) return false;
    auto* t = static_cast<icmText*>(link->add_tag(icm_sig("cprt"), icm_sig("text")));
    if (t == nullptr) return false;
    const size_t copyrightLength = std::strlen(copyright);
    if (copyrightLength >= 0xfffffffful) return false;
    t->size = static_cast<unsigned int>(copyrightLength + 1);
    if (t->allocate() != 0) return false;
    std::memcpy(t->data, copyright, copyrightLength + 1);

    auto* seq = static_cast<icmProfileSequenceDesc*>(link->add_tag(icm_sig("pseq"), icm_sig("pseq")));
    if (seq == nullptr) return false;
    // The count is set before allocate(), which creates the two entries filled below, source first
    // and destination second.
    seq->descriptionCount = 2;
    if (seq->allocate() != 0) return false;
    for (int i = 0; i < 2; i++) {
        icc* p = profiles[i];
        icmDescStruct& e = seq->descriptions[i];
        e.deviceManufacturer = p->header->manufacturer;
        e.deviceModel = p->header->model;
        e.deviceAttributes = p->header->attributes;
        icmTagObject* tech = icm_read_typed_tag(p, icm_sig("tech"), icm_sig("sig "));
        // A profile without a technology tag gets 0. Any error text that the attempt left in p is
        // cleared by the description_of calls that follow.
        e.technology = tech != nullptr ? static_cast<icmSignature*>(tech)->signature : 0;
        size_t modelLength = 0, makerLength = 0;
        const char* model = description_of(p, icm_sig("dmdd"), &modelLength);
        // Without a model description the profile's own description is used. The manufacturer has
        // no such substitute and becomes an empty string.
        if (model == nullptr) model = description_of(p, icm_sig("desc"), &modelLength);
        const char* maker = description_of(p, icm_sig("dmnd"), &makerLength);
        if (!set_description(&e.manufacturerDescription, maker, makerLength) ||
            !set_description(&e.modelDescription, model, modelLength))
            return false;
    }
    return true;
}

}  // namespace

// The grid shrinks as inputs are added because the points multiply: 33^3 = 35,937 for three
// inputs, 17^4 = 83,521 for four, 9^6 = 531,441 for six.
unsigned int icmLink_default_grid(unsigned int inputs) { return inputs <= 3 ? 33 : inputs == 4 ? 17 : 9; }

int icmLink_check_profile(icc* p, int which, icmLinkResult* result) {
    unsigned int cls = p->header->deviceClass;
    // These classes do not describe a device with a forward and a backward side, which the chain
    // needs at each end.
    if (cls == icSigLinkClass || cls == icSigAbstractClass || cls == icSigNamedColorClass)
        return result->fail(which, 1, "a device profile is needed, not one of class %s", profile_class_name(cls));
    return 0;
}

int icmLink_make(icc* src, icc* dst, const icmLinkSettings& s, icmLinkResult* result) {
    // Cleared first, so that every error return leaves a null link and not a stale pointer.
    result->link = nullptr;
    icc* profiles[2] = {src, dst};
    for (int i = 0; i < 2; i++)
        if (icmLink_check_profile(profiles[i], i, result) != 0) return result->errorCode;
    const unsigned int inSpace = src->header->colorSpace, outSpace = dst->header->colorSpace;
    const unsigned int inn = colorspace_channels(inSpace), outn = colorspace_channels(outSpace);
    for (int i = 0; i < 2; i++) {
        unsigned int space = i == 0 ? inSpace : outSpace, n = i == 0 ? inn : outn;
        // This limit also protects chain_clut, whose buffers hold kIcmMaxChannels values.
        if (n < 1 || n > kIcmMaxChannels)
            return result->fail(i, 1, "the device space %s cannot be linked (1 to %u channels)",
                                colorspace_name(space), kIcmMaxChannels);
    }

    // Sizes, before anything is allocated.
    int grid = s.grid == 0 ? static_cast<int>(icmLink_default_grid(inn)) : s.grid;
    // Tested while still signed, so a negative request is refused here and not turned into a huge
    // unsigned count below.
    if (grid < 2 || grid > static_cast<int>(kIcmLinkMaxGrid))
        return result->fail(-1, 1, "a CLUT grid of %d points cannot be stored (2 to %u)", grid, kIcmLinkMaxGrid);
    for (int entries : {s.inputEntries, s.outputEntries})
        if (entries < 2 || entries > static_cast<int>(kIcmLinkMaxEntries))
            return result->fail(-1, 1, "a table of %d entries cannot be stored (2 to %u)", entries,
                                kIcmLinkMaxEntries);
    // Two bytes per output, times the grid once per input: 4 inputs, 17 points and 3 outputs make
    // 6 * 83,521 = 501,126 bytes. The loop stops as soon as the limit is passed, so the product
    // cannot grow on towards overflow.
    uint64_t clutBytes = 2u * outn;
    for (unsigned int i = 0; i < inn && clutBytes <= kIcmLinkMaxClutBytes; i++)
        clutBytes *= static_cast<uint64_t>(grid);
    if (clutBytes > kIcmLinkMaxClutBytes)
        return result->fail(-1, 1, "a CLUT of %d points for each of %u inputs is too large (more than %llu MiB)",
                            grid, inn, static_cast<unsigned long long>(kIcmLinkMaxClutBytes >> 20));

    Chain chain;
    chain.outn = outn;
    // The perceptual table stands in for an absent table of the intent.
    const bool srcFallback = src->intentFallback, dstFallback = dst->intentFallback;
    // Both old flags were read before either is changed, so restoring them is right even if src
    // and dst are the same object.
    src->intentFallback = dst->intentFallback = true;
    icmHandle<icmLookup> fwd(src->get_luobj(icmFwd, s.intent, icSigXYZData, icmLuOrdNorm));
    // Not attempted after a failed forward lookup, so the first failure is the one reported.
    icmHandle<icmLookup> bwd(fwd ? dst->get_luobj(icmBwd, s.intent, icSigXYZData, icmLuOrdNorm) : nullptr);
    // Restored ahead of the error returns, so the caller's profiles keep their setting on failure
    // too.
    src->intentFallback = srcFallback;
    dst->intentFallback = dstFallback;
    if (!fwd) return result->fail(0, 1, "no device to PCS lookup for the intent: %s", src->errorText);
    if (!bwd) return result->fail(1, 1, "no PCS to device lookup for the intent: %s", dst->errorText);
    // Borrowed pointers: the handles keep ownership and outlive the filling of the tables.
    chain.fwd = fwd.get();
    chain.bwd = bwd.get();
    {
        icc* failed = nullptr;
        // An explicit request for compensation takes precedence over the automatic mode.
        const int mode = s.bpc ? icmBpcOn : s.autoBpc ? icmBpcAuto : icmBpcOff;
        int rv = icmBlackPoint_for_mode(mode, src, s.intent, fwd.get(), dst, s.intent, bwd.get(), &chain.step, &failed);
        if (rv != 0) return result->fail(failed == src ? 0 : 1, rv, "%s", failed->errorText);
    }

    // The handle frees the unfinished link on each error return below, until release() at the end.
    icmHandle<icc> link(new_icc());
    if (!link) return result->fail(-1, 2, "out of memory");
    icmHeader* h = link->header;
    h->deviceClass = icSigLinkClass;
    h->colorSpace = inSpace;
    // In a device link this field holds the destination's device space, not a connection space.
    h->pcs = outSpace;
    h->renderingIntent = s.intent;
    h->manufacturer = 0;
    h->model = 0;
    link->set_version(2);

    // The table goes under A2B0 whatever the intent; the intent itself is recorded in the header.
    auto* lut = static_cast<icmLut*>(link->add_tag(icm_sig("A2B0"), icm_sig("mft2")));
    // An error without a code of its own is reported as 2, so a failure never returns 0.
    if (lut == nullptr) return result->fail(-1, link->errorCode != 0 ? link->errorCode : 2, "%s", link->errorText);
    lut->inputChan = inn;
    lut->outputChan = outn;
    lut->clutPoints = static_cast<unsigned int>(grid);
    lut->inputEntries = static_cast<unsigned int>(s.inputEntries);
    lut->outputEntries = static_cast<unsigned int>(s.outputEntries);
    // The dimensions set above must be in place before allocate(), and the tables are filled only
    // if that succeeds. The filler evaluates chain_clut with &chain as its context.
    if (lut->allocate() != 0 || icmLut_set_tables(lut, 0, &chain, inSpace, outSpace, nullptr, nullptr, nullptr,
                                                  chain_clut, nullptr, nullptr, nullptr) != 0)
        return result->fail(-1, link->errorCode != 0 ? link->errorCode : 2, "%s", link->errorText);
    // A failed lookup does not show in the filler's return value; without this test its zeros
    // would be stored as colours.
    if (chain.failed) return result->fail(-1, 2, "the conversion failed: %s", chain.error);

    // The description: the given text, or "Device link A -> B".
    const char* pieces[4];
    size_t lengths[4];
    int count = 0;
    if (s.description != nullptr) {
        pieces[0] = s.description;
        lengths[0] = std::strlen(s.description);
        count = 1;
    } else {
        size_t la = 0, lb = 0;
        const char* a = description_of(src, icm_sig("desc"), &la);
        const char* b = description_of(dst, icm_sig("desc"), &lb);
        // Each side is named by its profile's description, else by the caller's name, else by a
        // fixed word.
        const char* na = s.names[0] != nullptr ? s.names[0] : "source";
        const char* nb = s.names[1] != nullptr ? s.names[1] : "destination";
        pieces[0] = "Device link ";
        pieces[1] = a != nullptr ? a : na;
        pieces[2] = " -> ";
        pieces[3] = b != nullptr ? b : nb;
        // The literal lengths here and below must match their strings. With descriptions of 4 and
        // 5 characters the text has 12 + 4 + 4 + 5 = 25 characters and is stored with a count of
        // 26.
        lengths[0] = 12;
        lengths[1] = a != nullptr ? la : std::strlen(na);
        lengths[2] = 4;
        lengths[3] = b != nullptr ? lb : std::strlen(nb);
        count = 4;
    }
    const char* copyright = s.copyright != nullptr ? s.copyright : kIcmLinkDefaultCopyright;
    if (!add_text_tags(link.get(), profiles, pieces, lengths, count, copyright))
        return result->fail(-1, link->errorCode != 0 ? link->errorCode : 2, "%s", link->errorText);
    // Ownership moves to the caller through the result.
    result->link = link.release();
    return 0;
}

int icmLink_write(icc* link, icmFile* fp) {
    // The write computes and stores the MD5 profile ID when this is set.
    const bool wasV4 = link->isV4;
    // Set just for the write and put back whether or not it succeeds, so the link object itself is
    // unchanged.
    link->isV4 = true;
    int rv = link->write_with_ownership(fp, 0, 0);
    link->isV4 = wasV4;
    return rv;
}

// Named colour lookups over the 'ncl2' tag.
#include "icc/colour/named.h"

#include <cstdio>
#include <cstring>

#include "icc/colour/lookup.h"
#include "icc/tags/named_color.h"

namespace {

// Turns one entry of the profile's named colour table into a self-contained icmNamedColour, picked
// by position or by text. Each entry point gets the checked tag from named_tag, limits itself to
// the count from held, and the two lookups let fill join the name, convert the PCS value and copy
// the device values. A null argument returns a failure code without a message, while later
// failures leave theirs in the profile.
constexpr unsigned int kNcl2 = icm_sig("ncl2");

// The profile's readable 'ncl2' tag, or nullptr with the message in p.
icmNamedColor* named_tag(icc* p, const char* name) {
    if (p->header == nullptr) {
        p->fail(1, "%s: Header is missing", name);
        return nullptr;
    }
    if (p->find_tag(kNcl2) < 0) {
        p->fail(1, "%s: the profile has no named colour tag (ncl2)", name);
        return nullptr;
    }
    icmTagObject* t = p->read_tag(kNcl2);
    if (t == nullptr) {
        // The reason is copied out first because p->fail writes to the same errorText that it
        // would be reading as an argument.
        char reason[sizeof p->errorText];
        std::memcpy(reason, p->errorText, sizeof reason);
        reason[sizeof reason - 1] = '\0';
        p->fail(1, "%s: the named colour tag cannot be read (%s)", name, reason);
        return nullptr;
    }
    // A tag's signature does not fix the type of its contents, so this check must come before the
    // downcast.
    if (t->typeSig != kNcl2) {
        p->fail(1, "%s: the named colour tag is not of type ncl2", name);
        return nullptr;
    }
    return static_cast<icmNamedColor*>(t);
}

// Up to 31 characters of a 32-byte name field.
size_t field_length(const char (&field)[32]) {
    // Stopping at 31 bounds a field that has no terminator; three such parts need at most 93
    // characters plus the terminator, which fits name[97].
    size_t n = 0;
    while (n < 31 && field[n] != '\0') n++;
    return n;
}

// The caller must keep index below held(tag), as it is not checked here. On failure out is left
// untouched.
int fill(icc* p, const icmNamedColor* tag, unsigned int index, unsigned int pcs, icmNamedColour* out,
         const char* name) {
    const unsigned int own = p->header->pcs;
    if (pcs == 0) pcs = own;
    if ((pcs != icSigLabData && pcs != icSigXYZData) || (own != icSigLabData && own != icSigXYZData))
        return p->fail(1, "%s: the PCS must be Lab or XYZ", name);
    const icmNamedColorVal& c = tag->colors[index];
    *out = icmNamedColour{};
    out->index = index;
    const size_t lp = field_length(tag->prefix), lr = field_length(c.rootName), ls = field_length(tag->suffix);
    std::memcpy(out->name, tag->prefix, lp);
    std::memcpy(out->name + lp, c.rootName, lr);
    std::memcpy(out->name + lp + lr, tag->suffix, ls);
    out->name[lp + lr + ls] = '\0';
    std::memcpy(out->rootName, c.rootName, lr);
    out->rootName[lr] = '\0';
    out->pcs = pcs;
    for (int k = 0; k < 3; k++) out->pcsValue[k] = c.pcsCoords[k];
    // Converts in place, from the header's PCS to the requested one.
    icm_pcs_convert(icmMath_D50, out->pcsValue, own, pcs, nullptr);
    out->deviceSpace = p->header->colorSpace;
    // Capped at the size of device[], so a larger count in the tag cannot overrun it.
    out->deviceCount = tag->deviceCoordCount <= 15 ? tag->deviceCoordCount : 15;
    for (unsigned int k = 0; k < out->deviceCount; k++) out->device[k] = c.deviceCoords[k];
    return 0;
}

// The colours the tag holds (allocated for).
unsigned int held(const icmNamedColor* tag) {
    // The smaller count wins: with colorCount 10 and allocatedCount 8, only indexes 0 to 7 can be
    // read.
    if (tag->colors == nullptr) return 0;
    return tag->colorCount < tag->allocatedCount ? tag->colorCount : tag->allocatedCount;
}

}  // namespace

int icmNamed_count(icc* p) {
    if (p == nullptr) return -1;
    const icmNamedColor* tag = named_tag(p, "icmNamed_count");
    if (tag == nullptr) return -1;
    const unsigned int n = held(tag);
    // Clamped so that a huge count cannot turn negative and pass for the -1 of a failure.
    return n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
}

int icmNamed_by_index(icc* p, unsigned int index, unsigned int pcs, icmNamedColour* out) {
    static const char name[] = "icmNamed_by_index";
    if (p == nullptr || out == nullptr) return 1;
    const icmNamedColor* tag = named_tag(p, name);
    if (tag == nullptr) return 1;
    if (index >= held(tag)) return p->fail(1, "%s: no colour %u (the profile has %u)", name, index, held(tag));
    return fill(p, tag, index, pcs, out, name);
}

int icmNamed_by_name(icc* p, const char* text, unsigned int pcs, icmNamedColour* out) {
    static const char name[] = "icmNamed_by_name";
    if (p == nullptr || out == nullptr || text == nullptr) return 1;
    const icmNamedColor* tag = named_tag(p, name);
    if (tag == nullptr) return 1;
    const unsigned int n = held(tag);
    for (unsigned int i = 0; i < n; i++) {
        // Filled into a local so that out changes only on a match. A bad PCS ends the search at
        // the first colour.
        icmNamedColour c;
        if (int rv = fill(p, tag, i, pcs, &c, name); rv != 0) return rv;
        // Both names are tested before moving on, so a root name match at index 2 beats a full
        // name match at index 5.
        if (std::strcmp(c.name, text) == 0 || std::strcmp(c.rootName, text) == 0) {
            *out = c;
            return 0;
        }
    }
    return p->fail(1, "%s: no colour named '%.200s'", name, text);
}

// Named colour lookups: the colours of a named colour profile's 'ncl2' tag
// (version 2 profiles and version 4 'nmcl' profiles alike), found by name or
// by index, with their PCS value and their device values.
#pragma once

#include "icc/core/icc.h"

// One named colour. The name is the tag's prefix, root name and suffix
// joined; PCS values are relative (as the tag stores them) in the requested
// PCS; device values are 0..1 in the profile's colour space.
struct icmNamedColour {
    unsigned int index = 0;
    char name[97] = {};      // prefix + root + suffix, each at most 31 characters
    char rootName[33] = {};  // the root name alone
    unsigned int pcs = 0;    // icSigLabData or icSigXYZData
    double pcsValue[3] = {};
    unsigned int deviceSpace = 0;  // the header's colour space
    unsigned int deviceCount = 0;  // device values the tag stores (0 to 15)
    double device[15] = {};
};

// The number of colours in the profile's 'ncl2' tag: 0 or more, or -1 with
// the message in p ("icmNamed_count: ...") when the profile has no such tag
// or it cannot be read.
int icmNamed_count(icc* p);

// The colour at index (0 .. count - 1) with its PCS value in pcs (0 for the
// profile's own, else icSigLabData or icSigXYZData). 0, or 1 with the message
// in p (no tag, an index beyond the colours, an unknown PCS).
int icmNamed_by_index(icc* p, unsigned int index, unsigned int pcs, icmNamedColour* out);

// The first colour whose full name or root name equals name (exactly, case
// included). 0, or 1 with the message in p ("icmNamed_by_name: no colour
// named '...'" when none matches).
int icmNamed_by_name(icc* p, const char* name, unsigned int pcs, icmNamedColour* out);

// Viewing conditions tags ('view').
#pragma once

#include "icc/tags/tag.h"

// Holds a viewing conditions tag entirely in fixed-size members, so allocate has no storage to
// reserve and just returns 0, while sizing, reading, writing and dumping are overrides reached
// through the tag base class.
class icmViewingConditions : public icmTagObject {
public:
    explicit icmViewingConditions(icc* owner_) : icmTagObject(owner_, icm_sig("view")) {}
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override { return 0; }

    double illuminantXYZ[3] = {0, 0, 0};  // absolute, cd/m^2
    double surroundXYZ[3] = {0, 0, 0};    // absolute, cd/m^2
    unsigned int illuminantType = 0;      // standard illuminant
};

icmTagObject* new_icmViewingConditions(icc* owner);

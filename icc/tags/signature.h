// Signature tags ('sig '), used by the technology tag.
#pragma once

#include "icc/tags/tag.h"

// Holds its one value inside the object, so allocate() has nothing to obtain and succeeds at once,
// and no destructor is needed to free an array.
class icmSignature : public icmTagObject {
public:
    explicit icmSignature(icc* owner_) : icmTagObject(owner_, icm_sig("sig ")) {}
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override { return 0; }

    unsigned int signature = 0;
};

icmTagObject* new_icmSignature(icc* owner);

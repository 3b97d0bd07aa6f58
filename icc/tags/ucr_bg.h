// Undercolour removal and black generation tags ('bfd '): each a single
// percentage or a curve, followed by a description text.
#pragma once

#include "icc/tags/tag.h"

class icmUcrBg : public icmTagObject {
public:
    explicit icmUcrBg(icc* owner_) : icmTagObject(owner_, icm_sig("bfd ")) {}
    ~icmUcrBg() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int ucrAllocated = 0;
    unsigned int bgAllocated = 0;
    unsigned int textAllocated = 0;
    // A count of 1 holds a percentage (0 to 65535), a larger one a curve of
    // values 0.0 to 1.0; 0 means not specified.
    unsigned int ucrCount = 0;
    double* ucrCurve = nullptr;
    unsigned int bgCount = 0;
    double* bgCurve = nullptr;
    unsigned int textSize = 0;  // bytes, NUL included; 0 = no text
    char* text = nullptr;
};

icmTagObject* new_icmUcrBg(icc* owner);

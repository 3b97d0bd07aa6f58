// The text type: a NUL-terminated ASCII string (copyright, target tags).
#pragma once

#include "icc/tags/tag.h"

class icmText : public icmTagObject {
public:
    explicit icmText(icc* owner_);
    ~icmText() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int allocatedCount = 0;
    unsigned int size = 0;  // bytes of the text, terminating NUL included
    char* data = nullptr;
};

icmTagObject* new_icmText(icc* owner);

// The data type: a block of ASCII text or binary bytes (PostScript tags).
#pragma once

#include "icc/tags/tag.h"

enum icmDataFlag {
    icmDataFlagUndefined = -1,
    icmDataFlagASCII = 0,
    icmDataFlagBinary = 1,
};

class icmData : public icmTagObject {
public:
    explicit icmData(icc* owner_);
    ~icmData() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int allocatedCount = 0;
    int flag = icmDataFlagUndefined;
    unsigned int size = 0;  // bytes; for ASCII the terminating NUL included
    unsigned char* data = nullptr;
};

icmTagObject* new_icmData(icc* owner);

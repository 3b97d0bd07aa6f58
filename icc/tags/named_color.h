// Named colour tags ('ncol' and 'ncl2', one object type switching on its
// signature).
#pragma once

#include "icc/tags/tag.h"

#include <cstring>

// A 32-byte name field as a terminated string for printing: a field that a
// caller filled to the brim is shown whole, and nothing beyond it is read.
struct icmNameField {
    explicit icmNameField(const char (&field)[32]) {
        std::memcpy(text, field, sizeof field);
        text[32] = '\0';
    }
    char text[33];
};

// One named colour.
struct icmNamedColorVal {
    icc* owner;             // set by allocate
    char rootName[32];      // NUL-terminated, at most 31 characters
    double pcsCoords[3];    // X, Y, Z or L*, a*, b* ('ncl2' only)
    double deviceCoords[15];  // 0.0 to 1.0; the first deviceCoordCount are used
};

class icmNamedColor : public icmTagObject {
public:
    explicit icmNamedColor(icc* owner_);
    ~icmNamedColor() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int allocatedCount = 0;
    unsigned int vendorFlag = 0;
    unsigned int colorCount = 0;
    unsigned int deviceCoordCount = 0;  // 0 to 15
    char prefix[32] = {};
    char suffix[32] = {};
    icmNamedColorVal* colors = nullptr;
};

icmTagObject* new_icmNamedColor(icc* owner);

// Screening tags ('scrn'): flags and per-channel frequency, angle and spot shape.
#pragma once

#include "icc/tags/tag.h"

struct icmScreeningData {
    double frequency;
    double angle;  // degrees
    unsigned int spotShape;
};

class icmScreening : public icmTagObject {
public:
    explicit icmScreening(icc* owner_) : icmTagObject(owner_, icm_sig("scrn")) {}
    ~icmScreening() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    // A new array is not cleared: the caller fills every record.
    int allocate() override;

    unsigned int allocatedCount = 0;
    unsigned int screeningFlags = 0;
    unsigned int channelCount = 0;
    icmScreeningData* channels = nullptr;
};

icmTagObject* new_icmScreening(icc* owner);

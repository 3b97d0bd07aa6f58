// The date-time type: one date and time (calibration date tag).
#pragma once

#include "icc/tags/tag.h"

// The date-time members (year, month, day, hours, minutes, seconds) follow
// the common head, so the object can be handed to the date-time helpers.
class icmDateTimeNumber : public icmTagObject, public icmDateTime {
public:
    explicit icmDateTimeNumber(icc* owner_);
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;
};

// A new object holds the current local time.
icmTagObject* new_icmDateTimeNumber(icc* owner);

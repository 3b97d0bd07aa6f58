// Measurement conditions tags ('meas').
#pragma once

#include "icc/tags/tag.h"

class icmMeasurement : public icmTagObject {
public:
    explicit icmMeasurement(icc* owner_) : icmTagObject(owner_, icm_sig("meas")) {}
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override { return 0; }

    unsigned int observer = 0;      // standard observer
    double backing[3] = {0, 0, 0};  // XYZ of the measurement backing
    unsigned int geometry = 0;      // measurement geometry
    double flare = 0.0;             // 0.0 to 1.0 for 0 to 100 %
    unsigned int illuminant = 0;    // standard illuminant
};

icmTagObject* new_icmMeasurement(icc* owner);

// Video card gamma tags ('vcgt'): a ramp per channel, either as a table of
// raw entries or as a gamma formula for red, green and blue.
#pragma once

#include "icc/tags/tag.h"

enum : unsigned int {
    icmVideoCardGammaTableType = 0,
    icmVideoCardGammaFormulaType = 1,
};

class icmVideoCardGamma : public icmTagObject {
public:
    explicit icmVideoCardGamma(icc* owner_) : icmTagObject(owner_, icm_sig("vcgt")) {}
    ~icmVideoCardGamma() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    // The ramp of a channel at value (0.0 to 1.0). A channel or value out of
    // range comes back unchanged.
    double lookup(int channel, double value);

    unsigned int gammaFormat = icmVideoCardGammaTableType;
    unsigned short channelCount = 0;  // always 3 for the formula form

    // Table form: channel after channel, entry e of channel c at index
    // c * entryCount + e; one byte or one host-order 16-bit value per entry.
    // The two forms have separate members, so that switching the form of an
    // object neither loses nor leaks the table.
    unsigned short entryCount = 0;
    unsigned short entrySize = 0;  // 1 or 2
    void* tableData = nullptr;

    // Formula form: min + (max - min) * value^gamma per channel.
    double redGamma = 0.0, redMin = 0.0, redMax = 0.0;
    double greenGamma = 0.0, greenMin = 0.0, greenMax = 0.0;
    double blueGamma = 0.0, blueMin = 0.0, blueMax = 0.0;

private:
    // Bytes allocated for tableData: what the write, dump and lookup rely
    // on when the counts were changed without allocate().
    unsigned int tableAllocated = 0;
    // Number of whole entries held, given the current counts.
    unsigned int entries_held() const;
};

icmTagObject* new_icmVideoCardGamma(icc* owner);

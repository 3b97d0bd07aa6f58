// Colorant table tags ('clrt'): named colorants with their PCS values.
#pragma once

#include "icc/tags/tag.h"

struct icmColorantTableVal {
    icc* owner;              // set by allocate
    char colorantName[32];   // NUL-terminated
    double pcsCoords[3];
};

class icmColorantTable : public icmTagObject {
public:
    explicit icmColorantTable(icc* owner_);
    ~icmColorantTable() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    // The PCS of the table's values: Lab in a device link, else the header's.
    unsigned int table_pcs() const;

    unsigned int allocatedCount = 0;
    unsigned int colorantCount = 0;
    icmColorantTableVal* colorants = nullptr;
};

icmTagObject* new_icmColorantTable(icc* owner);

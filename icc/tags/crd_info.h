// CRD information tags ('crdi'): a PostScript product name and the names of
// the four rendering intents' CRDs.
#pragma once

#include "icc/tags/tag.h"

class icmCrdInfo : public icmTagObject {
public:
    explicit icmCrdInfo(icc* owner_) : icmTagObject(owner_, icm_sig("crdi")) {}
    ~icmCrdInfo() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int productNameAllocated = 0;
    unsigned int crdNameAllocated[4] = {0, 0, 0, 0};
    unsigned int productNameSize = 0;  // bytes, NUL included; 0 = none
    char* productName = nullptr;
    unsigned int crdNameSize[4] = {0, 0, 0, 0};
    char* crdName[4] = {nullptr, nullptr, nullptr, nullptr};
};

icmTagObject* new_icmCrdInfo(icc* owner);

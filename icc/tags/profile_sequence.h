// Profile sequence description tags ('pseq'): one entry per profile of a
// sequence, each with device signatures, attributes, technology and two
// embedded text descriptions: 'desc' objects, or in the version 4 form
// 'mluc' objects.
#pragma once

#include "icc/encoding/numbers.h"
#include "icc/tags/multi_localized.h"
#include "icc/tags/tag.h"
#include "icc/tags/text_description.h"

// One entry. The two descriptions live inside the entry and are set up in
// place by icmDescStruct_init (they are never del()eted on their own); the
// unions keep the compiler from constructing them before that.
class icmDescStruct {
public:
    icmDescStruct() {}
    ~icmDescStruct() {}
    icmDescStruct(const icmDescStruct&) = delete;
    icmDescStruct& operator=(const icmDescStruct&) = delete;

    // allocate() of the manufacturer, then of the model description; the
    // first non-zero status.
    int allocate();

    icc* owner = nullptr;
    unsigned int deviceManufacturer = 0;
    unsigned int deviceModel = 0;
    icmUInt64Pair deviceAttributes = {0, 0};
    unsigned int technology = 0;
    union {
        icmTextDescription manufacturerDescription;
    };
    union {
        icmTextDescription modelDescription;
    };
    // A description stored as 'mluc' (version 4): the entry owns it, and it
    // stands in place of the 'desc' object above while it is set. Set one
    // with new_icmMultiLocalizedUnicode(owner) to write that form.
    icmMultiLocalizedUnicode* manufacturerMluc = nullptr;
    icmMultiLocalizedUnicode* modelMluc = nullptr;
};

// Set up an entry in caller-provided memory that holds no live texts: owner
// p, zero fields, both descriptions initialised in place with zero counts.
void icmDescStruct_init(icmDescStruct* e, icc* p);
// Free the texts of both descriptions (and their 'mluc' objects), not the
// entry.
void icmDescStruct_release(icmDescStruct* e);

class icmProfileSequenceDesc : public icmTagObject {
public:
    explicit icmProfileSequenceDesc(icc* owner_) : icmTagObject(owner_, icm_sig("pseq")) {}
    ~icmProfileSequenceDesc() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int allocatedCount = 0;  // entries for which descriptions is allocated
    unsigned int descriptionCount = 0;
    icmDescStruct* descriptions = nullptr;

private:
    void free_entries();
};

icmTagObject* new_icmProfileSequenceDesc(icc* owner);

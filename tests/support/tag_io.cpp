/*
 * Runs tag objects against temporary memory files and string files, so tests can compare their
 * bytes and text without touching the disk.
 */
#include "tests/support/tag_io.h"

namespace tagtest {

std::vector<uint8_t> written(icmTagObject* o, int* status) {
    icc* p = o->owner;
    unsigned int n = o->get_size();
    // The extra byte is a guard: a write one byte too long changes 0xee instead of leaving the
    // buffer.
    std::vector<uint8_t> out(n + 1, 0xee);
    icmFile* keep = p->file;
    icmFile* f = new_icmFileMem(out.data(), n + 1);
    // A tag writes through its owner's file, so that is swapped for the call and then restored.
    p->file = f;
    int rv = o->write(0);
    p->file = keep;
    f->del();
    if (status != nullptr)
        *status = rv;
    else
        EXPECT_EQ(rv, 0) << p->errorText;
    EXPECT_EQ(out[n], 0xee) << "write went past get_size()";
    out.resize(n);
    return out;
}

std::string dumped(icmTagObject* o, int verb) {
    StringFile sf;
    o->dump(&sf, verb);
    return sf.text;
}

std::string dumped(icc* p, int verb) {
    StringFile sf;
    p->dump(&sf, verb);
    return sf.text;
}

Bytes tag_data(const char* type, const std::string& payload) {
    Bytes b;
    b.sig(type).u32(0).str(payload);
    return b;
}

int read_direct(icc* p, unsigned int tagSig, unsigned int typeSig, unsigned int len) {
    int i = p->find_tag(tagSig);
    EXPECT_GE(i, 0);
    if (i < 0) return -1;
    icmTagConstructor make = icm_find_type(typeSig);
    EXPECT_NE(make, nullptr);
    if (make == nullptr) return -1;
    icmTagObject* o = make(p);
    // Tag offsets count from the start of the profile, hence the added fileOffset.
    int rv = o->read(len, p->fileOffset + p->tags[i].offset);
    o->del();
    return rv;
}

}  // namespace tagtest

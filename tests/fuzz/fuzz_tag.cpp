// Fuzz target: one tag type's read on arbitrary tag bytes, then what a read
// tag offers: dump at every verbosity, size, allocate, write to memory and
// read the written bytes back (and the lookups of curves and Luts).
//
// Input: one selector byte, then the tag bytes. The selector's low bits
// choose the type (the registry's implemented types and Unknown, in turn);
// unless its top bit is set the tag's first four bytes are replaced by the
// chosen type's signature, so that most inputs get past the type check. Bit
// 6 makes the nominated length 16 bytes longer than the data, for the short
// read paths.
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/tags/lut_ab.h"
#include "icc/tags/multi_localized.h"
#include "icc/tags/tag.h"
#include "tests/fuzz/targets.h"
#include "tests/fuzz/watch_alloc.h"

namespace {

struct TypeChoice {
    unsigned int typeSig;
    icmTagConstructor make;
};

std::vector<TypeChoice> implemented_types() {
    std::vector<TypeChoice> v;
    for (const icmTypeEntry* e = icmTypeRegistry; e->typeSig != icmMaxEnumSig; e++)
        if (e->constructor != nullptr) v.push_back({e->typeSig, e->constructor});
    v.push_back({icm_sig("zzzz"), new_icmUnknown});
    return v;
}

void put_sig(uint8_t* b, unsigned int sig) {
    b[0] = static_cast<uint8_t>(sig >> 24);
    b[1] = static_cast<uint8_t>(sig >> 16);
    b[2] = static_cast<uint8_t>(sig >> 8);
    b[3] = static_cast<uint8_t>(sig);
}

void dump_all(icmTagObject* t) {
    std::vector<uint8_t> text(1u << 16);
    icmFile* op = new_icmFileMem(text.data(), static_cast<unsigned int>(text.size()));
    if (op == nullptr) return;
    for (int verb = 0; verb <= 3; verb++) t->dump(op, verb);
    op->del();
}

void type_lookups(icmTagObject* t) {
    if (icm_is_tone_curve_type(t->typeSig)) {
        icmToneCurve* c = static_cast<icmToneCurve*>(t);
        static const double probes[] = {-0.5, 0.0, 0.25, 0.5, 1.0, 2.0};
        for (double v : probes) {
            double out;
            c->lookup_fwd(&out, v);
            c->lookup_bwd(&out, v);
        }
    } else if (t->typeSig == icm_sig("mft1") || t->typeSig == icm_sig("mft2")) {
        icmLut* l = static_cast<icmLut*>(t);
        double in[ICM_LUT_MAX_CHAN + 1], out[ICM_LUT_MAX_CHAN + 1];
        for (double v : {0.0, 0.3, 1.0, 1.5}) {
            for (double& x : in) x = v;
            l->lookup_matrix(out, in);
            l->lookup_input_tables(out, in);
            l->lookup_clut(out, in);
            l->lookup_clut_simplex(out, in);
            l->lookup_output_tables(out, in);
        }
    } else if (t->typeSig == icm_sig("mAB ") || t->typeSig == icm_sig("mBA ")) {
        icmLutAB* l = static_cast<icmLutAB*>(t);
        double in[ICM_LUTAB_MAX_CHAN + 1], out[ICM_LUTAB_MAX_CHAN + 1];
        for (double v : {0.0, 0.3, 1.0, 1.5}) {
            for (double& x : in) x = v;
            l->lookup(out, in);
            for (int e : {icmLutAB_A, icmLutAB_B, icmLutAB_M}) l->lookup_curves_inverse(e, out, in);
            l->lookup_matrix_inverse(out, in);
        }
    } else if (t->typeSig == icm_sig("mluc")) {
        icmMultiLocalizedUnicode* m = static_cast<icmMultiLocalizedUnicode*>(t);
        char text[64];
        for (unsigned int i = 0; i <= m->count && i < 64; i++) m->get_utf8(i, text, sizeof(text));
    }
}

// Read one tag of the given type from a file; nullptr when the read fails.
icmTagObject* read_one(icc* p, icmTagConstructor make, icmFile* f, unsigned int len) {
    p->file = f;
    icmTagObject* t = make(p);
    if (t == nullptr) return nullptr;
    if (t->read(len, 0) != 0) {
        t->del();
        return nullptr;
    }
    return t;
}

}  // namespace

int fuzz_tag_selector(unsigned int typeSig) {
    static const std::vector<TypeChoice> types = implemented_types();
    for (size_t i = 0; i < types.size(); i++)
        if (types[i].typeSig == typeSig) return static_cast<int>(i);
    return static_cast<int>(types.size() - 1);  // Unknown
}

int fuzz_tag(const uint8_t* data, size_t size) {
    static const std::vector<TypeChoice> types = implemented_types();
    if (size < 1 || size > (1u << 24)) return 0;
    const uint8_t sel = data[0];
    const TypeChoice& type = types[(sel & 0x3f) % types.size()];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if ((sel & 0x80) == 0 && bytes.size() >= 4) put_sig(bytes.data(), type.typeSig);
    const unsigned int len = static_cast<unsigned int>(bytes.size()) + ((sel & 0x40) != 0 ? 16 : 0);

    WatchAlloc al;
    icc* p = new_icc_with_allocator(&al);
    icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
    if (p != nullptr && f != nullptr) {
        icmTagObject* t = read_one(p, type.make, f, len);
        // What a tag holds in memory is a small multiple of its bytes (16-bit
        // values become doubles, names get fixed-size records) plus the
        // object itself (a Lut's is about 130 KB): a read that asks for far
        // more has believed a count the data cannot back.
        al.check(kMaxReadBytesPerInputByte * static_cast<size_t>(len) + (1u << 20), "tag read");
        if (t != nullptr) {
            dump_all(t);
            type_lookups(t);
            unsigned int n = t->get_size();
            if (t->allocate() == 0 && n != ICM_SIZE_OVERFLOW && n <= (1u << 24)) {
                std::vector<uint8_t> out(n);
                icmFile* of = new_icmFileMem(out.data(), n);
                if (of != nullptr) {
                    p->file = of;
                    if (t->write(0) == 0) {
                        if (icmTagObject* back = read_one(p, type.make, of, n)) {
                            dump_all(back);
                            back->del();
                        }
                    }
                    of->del();
                }
            }
            t->del();
        }
    }
    if (p != nullptr) {
        p->file = nullptr;
        p->del();
    }
    if (f != nullptr) f->del();
    return 0;
}

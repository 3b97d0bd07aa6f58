// Size prediction, the legality check and the write of a whole profile.
//
// Layout of a written profile: header, tag count, tag table, then each
// distinct tag object once, in the order of its first table entry, each on a
// 4-byte boundary and followed by 0 to 3 zero bytes.
#include <cstring>

#include "icc/core/icc.h"
#include "icc/core/md5.h"
#include "icc/tags/tag.h"

unsigned int icc::get_size() {
    if (header == nullptr) {
        fail(1, "icc_get_size: No header defined");
        return 0;
    }
    unsigned int size = size_align(4, size_add(128, size_add(4, size_mul(12, tagCount))));
    if (size == ICM_SIZE_OVERFLOW) {
        fail(1, "icc_get_size: size overflow");
        return 1;
    }
    for (unsigned int i = 0; i < tagCount; i++) {
        if (tags[i].object == nullptr) {
            fail(1, "icc_get_size: Internal error - NULL tag element");
            return 0;
        }
        tags[i].object->visited = 0;
    }
    // A shared object counts once.
    for (unsigned int i = 0; i < tagCount; i++) {
        icmTagObject* o = tags[i].object;
        if (o->visited) continue;
        size = size_align(4, size_add(size, o->get_size()));
        o->visited = 1;
    }
    return size;
}

// Header, table area and every object still marked visited, at base in the
// current file. Clears each object's mark once it is written, so that a
// shared object is written at the place of its first entry only.
static int write_body(icc* p, unsigned int base, const unsigned char* table, unsigned int tableLen,
                      int idComputation) {
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    if (int rv = p->header->write(base, idComputation); rv != 0) return rv;
    icmFile* fp = p->file;
    if (fp->seek(size_add(base, 128)) != 0 || fp->write(table, 1, tableLen) != tableLen)
        return p->fail(1, "icc_write: seek() or write() failed");
    for (unsigned int i = 0; i < p->tagCount; i++) {
        icmTag& t = p->tags[i];
        if (!t.object->visited) continue;
        if (int rv = t.object->write(size_add(base, t.offset)); rv != 0) return rv;
        if (t.padding != 0 && fp->write(zeros, 1, t.padding) != t.padding)
            return p->fail(1, "icc_write: write() failed");
        t.object->visited = 0;
    }
    if (fp->flush() != 0) return p->fail(1, "icc_write flush() failed");
    return 0;
}

// The profile ID: the MD5 digest of the profile as it will be stored, with
// flags, rendering intent and ID zeroed, got by running the whole write
// through a digesting file in place of the real one.
static int compute_id(icc* p, const unsigned char* table, unsigned int tableLen) {
    icmMD5* m = new_icmMD5(p->allocator);
    if (m == nullptr) return p->fail(2, "icc_write: new_icmMD5 failed");
    icmFileMD5* mf = new_icmFileMD5(m, p->allocator);
    if (mf == nullptr) {
        m->del();
        return p->fail(2, "icc_write: new_icmFileMD5 failed");
    }
    icmFile* real = p->file;
    p->file = mf;
    int rv = write_body(p, 0, table, tableLen, 1);
    if (rv == 0) {
        if (int code = mf->get_error(); code != 0) rv = p->fail(code, "icc_write compute ID failed with code %d", code);
    }
    if (rv == 0) m->get_digest(p->header->id);
    mf->del();
    m->del();
    p->file = real;
    if (rv != 0) return rv;
    // The real write that follows writes every object again.
    for (unsigned int i = 0; i < p->tagCount; i++) p->tags[i].object->visited = 1;
    return 0;
}

int icc::write_with_ownership(icmFile* fp, unsigned int offset, int take) {
    // A file the profile owned from an earlier read or write is released
    // when another one takes its place; the new one is owned only if taken.
    if (fp != file) {
        if (ownsFile && file != nullptr) file->del();
        ownsFile = false;
    }
    file = fp;
    fileOffset = offset;
    if (take) ownsFile = true;

    if (int rv = icc_check_legal(this); rv != 0) return rv;
    if (header == nullptr) return fail(1, "icc_write: No header defined");
    if (file == nullptr) return fail(1, "icc_write: seek() or write() failed");

    const unsigned int H = header->get_size();
    const unsigned int tableEnd = size_align(4, size_add(H, size_add(4, size_mul(12, tagCount))));
    if (tableEnd == ICM_SIZE_OVERFLOW) return fail(1, "icc_write get_size overflow");
    const unsigned int A = tableEnd - H;
    unsigned int D = size_align(4, size_add(H, A));

    icmBuffer table(allocator, A, 1);
    if (!table) return fail(2, "icc_write calloc() failed");
    unsigned char* bp = table.get();
    if (int rv = write_UInt32Number(tagCount, bp); rv != 0)
        return fail(rv, "icc_write: write_UInt32Number() failed on tag count");

    for (unsigned int i = 0; i < tagCount; i++) {
        if (tags[i].object == nullptr) return fail(1, "icc_write: Internal error - NULL tag element");
        tags[i].object->visited = 0;
    }

    for (unsigned int i = 0; i < tagCount; i++) {
        icmTag& t = tags[i];
        if (!t.object->visited) {
            t.offset = D;
            t.size = t.object->get_size();
            D = size_add(D, t.size);
            unsigned int aligned = size_align(4, D);
            t.padding = aligned - D;
            D = aligned;
            t.object->visited = 1;
            if (D == ICM_SIZE_OVERFLOW) return fail(1, "icc_write: size overflow");
        } else {
            unsigned int j = 0;
            while (j < i && tags[j].object != t.object) j++;
            if (j == i) return fail(2, "icc_write: corrupted link");
            t.offset = tags[j].offset;
            t.size = tags[j].size;
            t.padding = tags[j].padding;
        }
        unsigned char* e = bp + 4 + 12 * i;
        if (int rv = write_SInt32Number(static_cast<int>(t.tagSig), e); rv != 0)
            return fail(rv, "icc_write: write_SInt32Number() failed on tag signature");
        if (int rv = write_UInt32Number(t.offset, e + 4); rv != 0)
            return fail(rv, "icc_write: write_UInt32Number() failed on tag offset");
        if (int rv = write_UInt32Number(t.size, e + 8); rv != 0)
            return fail(rv, "icc_write: write_UInt32Number() failed on tag size");
    }

    header->size = D;
    if (isV4) {
        if (int rv = compute_id(this, bp, A); rv != 0) return rv;
    }
    return write_body(this, offset, bp, A, 0);
}

// ---- legality ----

namespace {

constexpr unsigned int END = icmMaxEnumSig;
constexpr unsigned int ANY = icmMaxEnumSig;

// One requirement: device class, channel rule, colour space rule, PCS rule
// and up to twelve tags ended by END.
//
// Channel rule: k >= 0 or -k (k < 100) apply when the colour space has k
// channels; -100 and -200 apply to any count. A row whose rule is -k or
// -200 is an alternative: a missing tag there moves on to the next rows,
// while a missing tag in a -100 row makes the profile illegal.
struct icmLegalRow {
    unsigned int deviceClass;
    int channels;
    unsigned int colorSpace;
    unsigned int pcs;
    unsigned int tags[13];
};

#define S(t) icm_sig(t)
const icmLegalRow legalTable[] = {
    {S("scnr"), -1, ANY, S("PCS "), {S("desc"), S("kTRC"), S("wtpt"), S("cprt"), END}},
    {S("scnr"), -3, ANY, S("XYZ "),
     {S("desc"), S("rXYZ"), S("gXYZ"), S("bXYZ"), S("rTRC"), S("gTRC"), S("bTRC"), S("wtpt"), S("cprt"), END}},
    {S("scnr"), -100, ANY, S("PCS "), {S("desc"), S("A2B0"), S("wtpt"), S("cprt"), END}},
    {S("mntr"), -1, ANY, S("PCS "), {S("desc"), S("kTRC"), S("wtpt"), S("cprt"), END}},
    {S("mntr"), -3, S("RGB "), S("XYZ "),
     {S("desc"), S("rXYZ"), S("gXYZ"), S("bXYZ"), S("rTRC"), S("gTRC"), S("bTRC"), S("wtpt"), S("cprt"), END}},
    {S("mntr"), -100, ANY, S("PCS "), {S("desc"), S("A2B0"), S("wtpt"), S("cprt"), END}},
    {S("prtr"), -1, ANY, S("PCS "), {S("desc"), S("kTRC"), S("wtpt"), S("cprt"), END}},
    {S("prtr"), -1, ANY, S("PCS "),
     {S("desc"), S("A2B0"), S("B2A0"), S("gamt"), S("A2B1"), S("B2A1"), S("A2B2"), S("B2A2"), S("wtpt"), S("cprt"),
      END}},
    {S("prtr"), -2, ANY, S("PCS "),
     {S("desc"), S("A2B0"), S("B2A0"), S("gamt"), S("A2B1"), S("B2A1"), S("A2B2"), S("B2A2"), S("wtpt"), S("cprt"),
      END}},
    {S("prtr"), -3, ANY, S("PCS "),
     {S("desc"), S("A2B0"), S("B2A0"), S("gamt"), S("A2B1"), S("B2A1"), S("A2B2"), S("B2A2"), S("wtpt"), S("cprt"),
      END}},
    {S("prtr"), -4, ANY, S("PCS "),
     {S("desc"), S("A2B0"), S("B2A0"), S("gamt"), S("A2B1"), S("B2A1"), S("A2B2"), S("B2A2"), S("wtpt"), S("cprt"),
      END}},
    {S("prtr"), -100, ANY, S("PCS "), {S("desc"), S("B2A0"), S("B2A1"), S("B2A2"), S("wtpt"), S("cprt"), END}},
    {S("link"), -100, ANY, ANY, {S("desc"), S("A2B0"), S("pseq"), S("cprt"), END}},
    {S("spac"), -100, ANY, S("PCS "), {S("desc"), S("B2A0"), S("A2B0"), S("wtpt"), S("cprt"), END}},
    {S("abst"), -100, S("PCS "), S("PCS "), {S("desc"), S("A2B0"), S("wtpt"), S("cprt"), END}},
    {S("nmcl"), -200, ANY, ANY, {S("desc"), S("ncl2"), S("wtpt"), S("cprt"), END}},
    {S("nmcl"), -100, ANY, ANY, {S("desc"), S("ncol"), S("wtpt"), S("cprt"), END}},
    {END, 0, ANY, ANY, {END}},
};
#undef S

bool space_applies(unsigned int rule, unsigned int space) {
    if (rule == ANY) return true;
    if (rule == icmSigPCSData) return space == icSigXYZData || space == icSigLabData;
    return rule == space;
}

bool channels_apply(int rule, int n) {
    if (rule >= 0) return n == rule;
    if (rule > -100) return n == -rule;
    return true;
}

}  // namespace

int icc_check_legal(icc* p) {
    if (p->header == nullptr) return p->fail(1, "icc_check_legal: Header is missing");
    const unsigned int cls = p->header->deviceClass;
    const unsigned int space = p->header->colorSpace;
    const unsigned int pcs = p->header->pcs;
    const int n = static_cast<int>(colorspace_channels(space));
    for (const icmLegalRow* r = legalTable; r->deviceClass != END; r++) {
        if (r->deviceClass != cls || !channels_apply(r->channels, n) || !space_applies(r->colorSpace, space) ||
            !space_applies(r->pcs, pcs))
            continue;
        unsigned int missing = END;
        for (const unsigned int* t = r->tags; *t != END; t++) {
            // A tag whose type is not implemented counts as missing.
            if (p->locate_tag(*t) != 0) {
                missing = *t;
                break;
            }
        }
        if (missing == END) return 0;
        if (r->channels == -200 || r->channels == -n) continue;
        return p->fail(1, "icc_check_legal: deviceClass %s is missing required tag %s", sig_to_text(cls),
                       sig_to_text(missing));
    }
    return 0;
}

// Fuzz target: profile bytes through the whole reading side of the library.
// Read (version 4 accepted or refused, by a bit of the input), load every
// tag, dump at the highest verbosity, build the lookup object of every
// function, intent and search order and push a few values through it
// (forward, backward, the inverse stages), then size, write to memory and
// read the written profile back.
#include <cstring>
#include <vector>

#include "icc/colour/lookup_lut.h"
#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "tests/fuzz/targets.h"
#include "tests/fuzz/watch_alloc.h"

namespace {

// Largest profile written back; bigger ones only get their size computed.
constexpr unsigned int kMaxWrite = 1u << 24;

// A few values per channel: the ends, the middle and one beyond the range.
void exercise(icmLookup* lu) {
    constexpr int N = 3 * ICM_LUT_MAX_CHAN;  // room for any channel count
    int inn = 0, outn = 0;
    lu->get_spaces(nullptr, &inn, nullptr, &outn, nullptr, nullptr, nullptr, nullptr, nullptr);
    double in_min[N], in_max[N], out_min[N], out_max[N];
    lu->get_ranges(in_min, in_max, out_min, out_max);
    lu->get_native_ranges(in_min, in_max, out_min, out_max);
    icmVec3 white, black;
    lu->get_white_black(white, black);
    static const double probes[] = {0.0, 0.5, 1.0, -0.25, 1.75};
    for (double v : probes) {
        double in[N], out[N], back[N];
        for (int i = 0; i < N; i++) in[i] = v * (i % 2 == 0 ? 1.0 : 0.7) + (i == 0 && v > 0.4 ? 40.0 * v : 0.0);
        lu->lookup(out, in);
        lu->lookup_input(back, in);
        lu->lookup_middle(back, back);
        lu->lookup_output(back, back);
        lu->lookup_inverse_input(back, out);
        lu->lookup(in, in);  // in place
        if (lu->kind == icmLutType) {
            iccLuLut* ll = static_cast<iccLuLut*>(lu);
            double t[N];
            std::memcpy(t, out, sizeof(t));
            ll->inverse_output_abs(t, t);
            ll->inverse_output_stage(t, t);
            ll->inverse_input_stage(t, t);
            ll->inverse_matrix(t, t);
            ll->inverse_input_abs(t, t);
            ll->input_abs(t, t);
            ll->apply_matrix(t, t);
            ll->input_stage(t, t);
            ll->clut_stage(t, t);
            ll->output_stage(t, t);
            ll->output_abs(t, t);
            icmMat3 m;
            ll->get_matrix(m);
        }
    }
    (void)outn;
}

// Every function with two of the intents and one search order, chosen by
// the input's last byte so that the fuzzer reaches every combination while
// each run stays short.
void lookups(icc* p, uint8_t choice) {
    static const int funcs[] = {icmFwd, icmBwd, icmGamut, icmPreview};
    static const int intents[] = {icPerceptual, icRelativeColorimetric, icSaturation, icAbsoluteColorimetric,
                                  icmAbsolutePerceptual, icmAbsoluteSaturation, icmDefaultIntent, 7};
    static const unsigned int pcsor[] = {0, icm_sig("XYZ "), icm_sig("Lab "), 0};
    const int order = (choice & 0x80) != 0 ? icmLuOrdRev : icmLuOrdNorm;
    const int pick[2] = {intents[choice & 7], intents[(choice >> 3) & 7]};
    for (int func : funcs)
        for (int intent : pick) {
            icmLookup* lu = p->get_luobj(func, intent, pcsor[(choice >> 5) & 3], order);
            if (lu == nullptr) continue;
            exercise(lu);
            lu->del();
        }
    double chmax[ICM_LUT_MAX_CHAN + 1];
    p->get_ink_limit(chmax);
}

void dump(icc* p) {
    std::vector<uint8_t> text(1u << 16);
    icmFile* op = new_icmFileMem(text.data(), static_cast<unsigned int>(text.size()));
    if (op == nullptr) return;
    p->dump(op, 3);
    op->del();
}

// Read the bytes as a profile and load every tag (each tag on its own, so
// that a failing tag does not hide the ones after it).
icc* read_profile(std::vector<uint8_t>& bytes, icmFile*& f, WatchAlloc* al, bool allowV4) {
    icc* p = new_icc_with_allocator(al);
    f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
    if (p == nullptr || f == nullptr) return p;
    p->allowV4 = allowV4;
    if (p->read(f, 0) == 0) {
        p->load_all_tags();
        for (unsigned int i = 0; i < p->tagCount; i++) p->read_tag(p->tags[i].tagSig);
    }
    // Reading is in proportion to the bytes there are (plus the fixed size
    // of the tag objects), whatever the header and the tag table claim.
    al->check(kMaxReadBytesPerInputByte * bytes.size() + (1u << 20), "profile read");
    return p;
}

}  // namespace

int fuzz_profile(const uint8_t* data, size_t size) {
    if (size > 0xffffffffu) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    // The low bit of the last byte but one: read as the companion programs
    // do (version 4 accepted) or as the converter does (refused).
    const bool allowV4 = size >= 2 && (bytes[size - 2] & 1) != 0;
    WatchAlloc al;
    icmFile* f = nullptr;
    icc* p = read_profile(bytes, f, &al, allowV4);
    if (p != nullptr && f != nullptr && p->tagCount > 0) {
        dump(p);
        lookups(p, bytes.back());
        unsigned int n = p->get_size();
        if (n > 0 && n <= kMaxWrite) {
            std::vector<uint8_t> out(n);
            icmFile* of = new_icmFileMem(out.data(), n);
            if (of != nullptr) {
                if (p->write(of, 0) == 0) {
                    WatchAlloc al2;
                    icmFile* rf = nullptr;
                    icc* q = read_profile(out, rf, &al2, allowV4);
                    if (q != nullptr) {
                        dump(q);
                        q->del();
                    }
                    if (rf != nullptr) rf->del();
                }
                // The profile now refers to the written file: delete it first.
                p->del();
                p = nullptr;
                of->del();
            }
        }
    } else if (p != nullptr && f != nullptr) {
        dump(p);
    }
    if (p != nullptr) p->del();
    if (f != nullptr) f->del();
    return 0;
}

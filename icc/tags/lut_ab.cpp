// The A/B Lut tag types.
#include "icc/tags/lut_ab.h"

#include <cmath>
#include <cstring>

#include "icc/core/math.h"
#include "icc/tags/curve.h"
#include "icc/tags/parametric_curve.h"

namespace {

// Indexed by element number. The same number picks the element's offset slot at byte 12 + 4 * e of
// the tag, so reordering these names, or the numbers behind them, would change the file layout.
// The first letter of a curve name is also what dump prints as the curve's label.
constexpr const char* kName = "icmLutAB";
constexpr const char* kElementName[5] = {"B curves", "matrix", "M curves", "CLUT", "A curves"};
// The sequence in which a colour passes through the elements, which differs from the numbering
// that the file's offset slots use. B to A is the exact reverse of A to B.
constexpr int kOrderAtoB[5] = {icmLutAB_A, icmLutAB_Clut, icmLutAB_M, icmLutAB_Matrix, icmLutAB_B};
constexpr int kOrderBtoA[5] = {icmLutAB_B, icmLutAB_Matrix, icmLutAB_M, icmLutAB_Clut, icmLutAB_A};

bool is_curves(int e) { return e == icmLutAB_A || e == icmLutAB_B || e == icmLutAB_M; }

// Rounds a byte count up to a multiple of 4: 14 becomes 16, while 16 stays 16 because the outer %
// 4 turns a padding of 4 into 0. The sum goes through size_add so that a count near the top of the
// range is marked as overflow.
unsigned int align4(unsigned int n) { return size_add(n, (4 - n % 4) % 4); }

// Lookups may be called with out and in being the same array, in which case there is nothing to
// move.
void copy_values(double* out, const double* in, unsigned int n) {
    if (out != in)
        for (unsigned int i = 0; i < n; i++) out[i] = in[i];
}

}  // namespace

icmLutAB::icmLutAB(icc* owner_, unsigned int typeSig_) : icmTagObject(owner_, typeSig_) {}

// Curves and table are released through owner, so the profile object must still exist when the tag
// is destroyed.
icmLutAB::~icmLutAB() {
    for (int e : {icmLutAB_A, icmLutAB_B, icmLutAB_M}) free_curves(e);
    icm_free_array(owner, clutTable);
}

// One class serves both directions. The signature given here is the one that read insists on and
// that write stores.
icmTagObject* new_icmLutAtoB(icc* owner) { return icm_new<icmLutAB>(owner->allocator, owner, icm_sig("mAB ")); }
icmTagObject* new_icmLutBtoA(icc* owner) { return icm_new<icmLutAB>(owner->allocator, owner, icm_sig("mBA ")); }

const int* icmLutAB::stage_order() const { return is_a2b() ? kOrderAtoB : kOrderBtoA; }

// Finds how many channels enter and leave an element by walking the stages in processing order
// with a running count. A CLUT, or a matrix without a CLUT, may change that count; curves and
// absent elements keep it. For A to B with 4 inputs, 3 outputs and a CLUT, the A curves are 4 to
// 4, the CLUT 4 to 3 and the later stages 3 to 3. False means the counts do not fit together, and
// *in and *out are then left as they were. The result is the same whichever element is asked for.
bool icmLutAB::element_channels(int element, unsigned int* in, unsigned int* out) const {
    if (inputChan < 1 || inputChan > ICM_LUTAB_MAX_CHAN || outputChan < 1 || outputChan > ICM_LUTAB_MAX_CHAN)
        return false;
    unsigned int c = inputChan, ein = 0, eout = 0;
    const int* order = stage_order();
    for (int k = 0; k < 5; k++) {
        const int e = order[k];
        unsigned int from = c;
        if (e == icmLutAB_Clut && present[e]) {
            c = outputChan;
        } else if (e == icmLutAB_Matrix && present[e]) {
            // Between three channels beside a CLUT; alone it may change them.
            if (!present[icmLutAB_Clut]) c = outputChan;
            if (from > 3 || c > 3 || (present[icmLutAB_Clut] && (from != 3 || c != 3))) return false;
        }
        if (e == element) {
            ein = from;
            eout = c;
        }
    }
    // Catches tags with different input and output counts but no element that converts between
    // them, for example 4 in and 3 out with curves alone.
    if (c != outputChan) return false;
    if (in != nullptr) *in = ein;
    if (out != nullptr) *out = eout;
    return true;
}

// Counts table values, not grid points: 17 points along each of 3 inputs with 3 outputs give 3 *
// 17 * 17 * 17 = 14739. The products go through size_mul, so a result that does not fit comes back
// as ICM_SIZE_OVERFLOW, which callers compare against.
unsigned int icmLutAB::clut_count(unsigned int clutIn, unsigned int clutOut) const {
    unsigned int n = clutOut;
    for (unsigned int d = 0; d < clutIn; d++) n = size_mul(n, gridPoints[d]);
    return n;
}

// Empties each slot of the element, including those beyond the current channel count, and nulls it
// so that a later call or the destructor does not delete a curve twice.
void icmLutAB::free_curves(int element) {
    for (icmToneCurve*& c : curves[element]) {
        if (c != nullptr) c->del();
        c = nullptr;
    }
}

// Puts a fresh curve of the given type into a slot and returns it; the tag keeps ownership. On
// failure the result is null, the error is set on owner, and a curve already in the slot stays
// there.
icmToneCurve* icmLutAB::new_curve(int element, unsigned int i, unsigned int curveType) {
    if (!is_curves(element) || i >= ICM_LUTAB_MAX_CHAN) {
        owner->fail(1, "icmLutAB_new_curve: no curve %u in element %d", i, element);
        return nullptr;
    }
    icmTagObject* o = curveType == icm_sig("curv")   ? new_icmCurve(owner)
                      : curveType == icm_sig("para") ? new_icmParametricCurve(owner)
                                                     : nullptr;
    if (o == nullptr) {
        if (curveType == icm_sig("curv") || curveType == icm_sig("para"))
            owner->fail(2, "icmLutAB_new_curve: malloc() failed");
        else
            owner->fail(1, "icmLutAB_new_curve: curve type %s is not 'curv' or 'para'", sig_to_text(curveType));
        return nullptr;
    }
    // The old curve goes only once its replacement exists, so running out of memory does not lose
    // it.
    if (curves[element][i] != nullptr) curves[element][i]->del();
    curves[element][i] = static_cast<icmToneCurve*>(o);
    return curves[element][i];
}

// Bytes the element takes in the file, padded to 4, or 0 when absent. A 3 x 3 matrix takes 4 * (9
// + 3) = 48 bytes. A CLUT has a 20-byte header with the grid sizes at its start and the precision
// at byte 16, then precision bytes per value. write advances by this same figure, so it must agree
// with what is really encoded.
unsigned int icmLutAB::element_size(int e) {
    if (!present[e]) return 0;
    unsigned int in = 0, out = 0;
    if (!element_channels(e, &in, &out)) return ICM_SIZE_OVERFLOW;
    if (e == icmLutAB_Matrix) return 4 * (out * in + out);
    if (e == icmLutAB_Clut) return align4(size_add(20, size_mul(clut_count(in, out), precision)));
    unsigned int n = 0;
    // An empty slot counts as 12 bytes, the shortest curve record that read_curves accepts.
    for (unsigned int i = 0; i < in; i++)
        n = size_add(n, curves[e][i] != nullptr ? align4(curves[e][i]->get_size()) : 12);
    return n;
}

// The 32 header bytes end with the five element offsets, which occupy bytes 12 to 31.
unsigned int icmLutAB::get_size() {
    unsigned int n = 32;
    for (int e = 0; e < 5; e++) n = size_add(n, element_size(e));
    return n;
}

// Brings the storage in line with the present flags, channel counts and gridPoints, which must be
// set beforehand. Curves that already exist are kept and empty slots receive linear ones.
// read_clut calls this in the middle of reading, so curves not read yet are first created as
// linear and then dropped again by read_curves.
int icmLutAB::allocate() {
    if (!element_channels(icmLutAB_B, nullptr, nullptr))
        return owner->fail(1, "icmLutAB_alloc: channel counts do not chain through the elements");
    for (int e : {icmLutAB_A, icmLutAB_B, icmLutAB_M}) {
        if (!present[e]) continue;
        unsigned int n = 0;
        // The result needs no test, because the check at the top has already shown that the counts
        // chain.
        element_channels(e, &n, nullptr);
        for (unsigned int i = 0; i < n; i++) {
            if (curves[e][i] != nullptr) continue;
            auto* c = static_cast<icmCurve*>(new_curve(e, i, icm_sig("curv")));
            if (c == nullptr) return owner->errorCode;
            c->flag = CurveFlagLinear;
            if (int rv = c->allocate(); rv != 0) return rv;
        }
    }
    if (present[icmLutAB_Clut]) {
        unsigned int in = 0, out = 0;
        element_channels(icmLutAB_Clut, &in, &out);
        const unsigned int count = clut_count(in, out);
        if (count == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmLutAB_alloc: CLUT size overflow");
        return icm_resize_array(owner, clutTable, clutAllocated, count, "icmLutAB_alloc: CLUT size overflow",
                                "icmLutAB_alloc: malloc() of CLUT table failed");
    }
    return 0;
}

// ---- reading ----

int icmLutAB::read_curves(int e, const unsigned char* bp, unsigned int len, unsigned int at, unsigned int base,
                          unsigned int count) {
    // Reading into a tag that was already filled, or whose slots allocate has just filled, starts
    // from empty slots.
    free_curves(e);
    unsigned int pos = at;
    for (unsigned int i = 0; i < count; i++) {
        // pos is compared first because len - pos is unsigned and would wrap to a huge value if
        // pos had run past the end. This also stops a pos that size_add marked as overflowed.
        if (pos > len || len - pos < 12)
            return owner->fail(1, "icmLutAB_read: %s run past the tag", kElementName[e]);
        const unsigned int type = static_cast<unsigned int>(read_SInt32Number(bp + pos));
        if (!icm_is_tone_curve_type(type))
            return owner->fail(1, "icmLutAB_read: curve %u of the %s is not 'curv' or 'para'", i, kElementName[e]);
        icmToneCurve* c = new_curve(e, i, type);
        if (c == nullptr) return owner->errorCode;
        // Only the type signature is taken from the buffer. The curve reads itself from the file,
        // so it needs the file position base + pos, and it is told how many bytes remain in the
        // tag.
        if (int rv = c->read(len - pos, base + pos); rv != 0) return rv;
        // The curve's size is known only after it has been read, and the next one starts at the
        // following multiple of 4: a 14-byte curve moves pos on by 16.
        pos = size_add(pos, align4(c->get_size()));
    }
    return 0;
}

int icmLutAB::read_clut(const unsigned char* bp, unsigned int len, unsigned int at, unsigned int clutIn,
                        unsigned int clutOut) {
    // The caller has checked that at is below len, so the subtraction cannot wrap.
    if (len - at < 20) return owner->fail(1, "icmLutAB_read: CLUT runs past the tag");
    // Dimensions beyond the CLUT's inputs are cleared so that no sizes from an earlier read
    // remain.
    for (unsigned int d = 0; d < ICM_LUTAB_MAX_CHAN; d++) gridPoints[d] = d < clutIn ? bp[at + d] : 0;
    for (unsigned int d = 0; d < clutIn; d++)
        if (gridPoints[d] < 2)
            return owner->fail(1, "icmLutAB_read: CLUT has %u grid points in dimension %u", gridPoints[d], d);
    precision = bp[at + 16];
    if (precision != 1 && precision != 2)
        return owner->fail(1, "icmLutAB_read: CLUT precision %u is not 1 or 2", precision);
    // The grid must fit the tag before it sizes the table.
    const unsigned int count = clut_count(clutIn, clutOut);
    if (count == ICM_SIZE_OVERFLOW || size_mul(count, precision) > len - at - 20)
        return owner->fail(1, "icmLutAB_read: CLUT grid needs more data than the tag holds");
    // Once the grid is known to fit, allocate derives the same count from gridPoints and the
    // present flags, so the loop below fills the table exactly.
    if (int rv = allocate(); rv != 0) return rv;
    const unsigned char* p = bp + at + 20;
    for (unsigned int i = 0; i < count; i++)
        clutTable[i] = precision == 1 ? read_DCS8Number(p + i) : read_DCS16Number(p + 2 * i);
    return 0;
}

// Works in two passes. The first takes the channel counts and all five offsets from the header,
// since the channels of one element depend on which others are present. The second decodes each
// element with the counts that element_channels gives for it.
int icmLutAB::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, kName, len, offset, 32, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (static_cast<unsigned int>(read_SInt32Number(bp)) != typeSig)
        return owner->fail(1, "icmLutAB_read: Wrong tag type for icmLutAB");
    inputChan = bp[8];
    outputChan = bp[9];
    if (inputChan < 1 || inputChan > ICM_LUTAB_MAX_CHAN || outputChan < 1 || outputChan > ICM_LUTAB_MAX_CHAN)
        return owner->fail(1, "icmLutAB_read: %u input and %u output channels are not supported", inputChan,
                           outputChan);
    unsigned int at[5];
    for (int e = 0; e < 5; e++) {
        at[e] = read_UInt32Number(bp + 12 + 4 * e);
        // An offset of zero means the element is absent. The offset is also remembered so that
        // write can keep the order of the elements.
        present[e] = at[e] != 0;
        readOffset[e] = at[e];
        if (!present[e]) continue;
        if (at[e] < 32) return owner->fail(1, "icmLutAB_read: %s offset %u overlaps the header", kElementName[e], at[e]);
        // This bound is what lets the later checks compute len - at[e] without wrapping.
        if (at[e] >= len)
            return owner->fail(1, "icmLutAB_read: %s offset %u lies outside the tag", kElementName[e], at[e]);
    }
    if (!element_channels(icmLutAB_B, nullptr, nullptr))
        return owner->fail(1, "icmLutAB_read: channel counts do not chain through the elements");
    for (int e = 0; e < 5; e++) {
        if (!present[e]) continue;
        unsigned int in = 0, out = 0;
        element_channels(e, &in, &out);
        int rv = 0;
        if (e == icmLutAB_Matrix) {
            // The chain check limits a matrix to 3 x 3, so this is at most 48 bytes. The
            // coefficients are stored row by row, one row per output, followed by one offset per
            // output.
            if (4 * (out * in + out) > len - at[e]) return owner->fail(1, "icmLutAB_read: matrix runs past the tag");
            const unsigned char* p = bp + at[e];
            for (unsigned int r = 0; r < out; r++)
                for (unsigned int c = 0; c < in; c++) matrix[r][c] = read_S15Fixed16Number(p + 4 * (r * in + c));
            for (unsigned int r = 0; r < out; r++) offsets[r] = read_S15Fixed16Number(p + 4 * (out * in + r));
        } else if (e == icmLutAB_Clut) {
            rv = read_clut(bp, len, at[e], in, out);
        } else {
            rv = read_curves(e, bp, len, at[e], offset, in);
        }
        if (rv != 0) return rv;
    }
    return 0;
}

// ---- writing ----

int icmLutAB::write(unsigned int offset) {
    if (!element_channels(icmLutAB_B, nullptr, nullptr))
        return owner->fail(1, "icmLutAB_write: channel counts do not chain through the elements");
    // These checks must precede the encoding. The curve loop near the end calls each curve without
    // testing for null, and the CLUT loop writes clutAllocated values into space that get_size
    // worked out from the current grid.
    for (int e = 0; e < 5; e++) {
        if (!present[e]) continue;
        unsigned int in = 0, out = 0;
        element_channels(e, &in, &out);
        if (is_curves(e)) {
            for (unsigned int i = 0; i < in; i++)
                if (curves[e][i] == nullptr)
                    return owner->fail(1, "icmLutAB_write: curve %u of the %s is missing", i, kElementName[e]);
        } else if (e == icmLutAB_Clut && (clutTable == nullptr || clut_count(in, out) != clutAllocated)) {
            return owner->fail(1, "icmLutAB_write: CLUT table is not allocated for the current grid");
        }
    }
    // The elements in the order they were read, then the new ones.
    int order[5] = {0, 1, 2, 3, 4};
    // Elements with no remembered offset go last, and equal offsets fall back to the element
    // number. With B at 32, CLUT at 200 and matrix at 120, the order is B, matrix, CLUT. Elements
    // that shared one offset when read are written separately, each at its own position.
    auto before = [this](int a, int b) {
        if ((readOffset[a] == 0) != (readOffset[b] == 0)) return readOffset[a] != 0;
        return readOffset[a] != readOffset[b] ? readOffset[a] < readOffset[b] : a < b;
    };
    for (int i = 1; i < 5; i++)
        for (int j = i; j > 0 && before(order[j], order[j - 1]); j--) {
            int t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    const unsigned int len = get_size();
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, kName, len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // Clearing starts at byte 8 to leave the type signature in place. The zeros matter: an offset
    // slot left at 0 marks an absent element, and padding and unused grid dimensions are not
    // written later.
    std::memset(bp + 8, 0, len - 8);
    bp[8] = static_cast<unsigned char>(inputChan);
    bp[9] = static_cast<unsigned char>(outputChan);
    unsigned int at[5] = {};
    unsigned int pos = 32;
    for (int e : order) {
        if (!present[e]) continue;
        // Kept for the curves, which are encoded in a later pass once the positions are settled.
        at[e] = pos;
        write_UInt32Number(pos, bp + 12 + 4 * e);
        unsigned int in = 0, out = 0;
        element_channels(e, &in, &out);
        unsigned char* p = bp + pos;
        if (e == icmLutAB_Matrix) {
            for (unsigned int r = 0; r < out; r++)
                for (unsigned int c = 0; c < in; c++)
                    if (int rv = write_S15Fixed16Number(matrix[r][c], p + 4 * (r * in + c)); rv != 0)
                        return owner->fail(rv, "icmLutAB_write: matrix value %f", matrix[r][c]);
            for (unsigned int r = 0; r < out; r++)
                if (int rv = write_S15Fixed16Number(offsets[r], p + 4 * (out * in + r)); rv != 0)
                    return owner->fail(rv, "icmLutAB_write: matrix offset %f", offsets[r]);
        } else if (e == icmLutAB_Clut) {
            for (unsigned int d = 0; d < in; d++) {
                // The file stores each grid size in a single byte.
                if (gridPoints[d] > 255) return owner->fail(1, "icmLutAB_write: CLUT grid points %u", gridPoints[d]);
                p[d] = static_cast<unsigned char>(gridPoints[d]);
            }
            if (precision != 1 && precision != 2)
                return owner->fail(1, "icmLutAB_write: CLUT precision %u is not 1 or 2", precision);
            p[16] = static_cast<unsigned char>(precision);
            for (unsigned int i = 0; i < clutAllocated; i++) {
                int rv = precision == 1 ? write_DCS8Number(clutTable[i], p + 20 + i)
                                        : write_DCS16Number(clutTable[i], p + 20 + 2 * i);
                if (rv != 0) return owner->fail(rv, "icmLutAB_write: CLUT value %f", clutTable[i]);
            }
        }
        // get_size adds up the same element sizes, so pos ends at len, and since each size is a
        // multiple of 4 the elements stay aligned.
        pos += element_size(e);
    }
    // The curves encode themselves into their places in the buffer, through
    // a memory file that stands in for the profile's file meanwhile, so
    // that the tag still reaches the file in one sequential write.
    icmFile* mem = new_icmFileMem_with_allocator(bp, len, owner->allocator);
    if (mem == nullptr) return owner->fail(2, "icmLutAB_write malloc() failed");
    // From here until the file is restored there must be no early return, or owner would be left
    // pointing at the memory file. That is why the loop records a failure in rv and stops calling
    // curves instead of leaving.
    icmFile* file = owner->file;
    owner->file = mem;
    int rv = 0;
    for (int e : {icmLutAB_A, icmLutAB_B, icmLutAB_M}) {
        if (!present[e]) continue;
        // Positions count from the start of the tag, because the memory file begins there; the
        // tag's offset in the profile is not added.
        unsigned int n = 0, p = at[e];
        element_channels(e, &n, nullptr);
        for (unsigned int i = 0; i < n && rv == 0; i++) {
            rv = curves[e][i]->write(p);
            // The same step that read_curves takes, so each curve is found again where it was put.
            p += align4(curves[e][i]->get_size());
        }
    }
    owner->file = file;
    mem->del();
    if (rv != 0) return rv;
    return icm_tag_write_end(owner, kName, offset, buf, len);
}

// ---- dump ----

void icmLutAB::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf(is_a2b() ? "Lut A to B:\n" : "Lut B to A:\n");
    op->printf("  Input Channels = %u\n", inputChan);
    op->printf("  Output Channels = %u\n", outputChan);
    const bool chained = element_channels(icmLutAB_B, nullptr, nullptr);
    if (!chained) op->printf("  (channel counts do not chain through the elements)\n");
    const int* order = stage_order();
    for (int k = 0; k < 5; k++) {
        const int e = order[k];
        if (!present[e]) continue;
        unsigned int in = 0, out = 0;
        if (chained) element_channels(e, &in, &out);
        if (e == icmLutAB_Matrix) {
            op->printf("  Matrix (%u x %u) and offsets:\n", out, in);
            for (unsigned int r = 0; r < out; r++) {
                op->printf("   ");
                for (unsigned int c = 0; c < in; c++) op->printf(" %f", matrix[r][c]);
                op->printf("  + %f\n", offsets[r]);
            }
        } else if (e == icmLutAB_Clut) {
            op->printf("  CLUT: %u in, %u out, %u-bit, grid", in, out, precision * 8);
            for (unsigned int d = 0; d < in; d++) op->printf(d == 0 ? " %u" : " x %u", gridPoints[d]);
            op->printf("\n");
            if (verb >= 3 && clutTable != nullptr && out > 0) {
                // The bound is the allocated size, not the grid, so a table that no longer matches
                // the grid is not read past its end. One line is printed per grid point.
                for (unsigned int i = 0; i + out <= clutAllocated; i += out) {
                    op->printf("    %5u:", i / out);
                    for (unsigned int j = 0; j < out; j++) op->printf(" %f", clutTable[i + j]);
                    op->printf("\n");
                }
            }
        } else {
            op->printf("  %s: %u\n", kElementName[e], in);
            if (verb >= 2)
                for (unsigned int i = 0; i < in; i++) {
                    op->printf("  %c curve %u: ", kElementName[e][0], i);
                    if (curves[e][i] == nullptr)
                        op->printf("(none)\n");
                    else
                        curves[e][i]->dump(op, verb - 1);
                }
        }
    }
}

// ---- evaluation ----

int icmLutAB::lookup_curves(int element, double* out, const double* in) {
    unsigned int n = 0;
    if (!present[element] || !element_channels(element, &n, nullptr)) {
        copy_values(out, in, element_channels(element, &n, nullptr) ? n : 0);
        return 0;
    }
    int rv = 0;
    for (unsigned int i = 0; i < n; i++) {
        // Combining with OR keeps a clipped status of 1 from one channel when later channels are
        // exact.
        if (curves[element][i] == nullptr) out[i] = in[i];
        else rv |= curves[element][i]->lookup_fwd(&out[i], in[i]);
    }
    return rv;
}

// Unlike the forward direction, counts that do not chain are an error here, and the loop stops at
// the first status above 1, leaving later channels unset.
int icmLutAB::lookup_curves_inverse(int element, double* out, const double* in) {
    unsigned int n = 0;
    if (!element_channels(element, &n, nullptr)) return owner->fail(2, "icmLutAB_lookup: channel counts do not chain");
    if (!present[element]) {
        copy_values(out, in, n);
        return 0;
    }
    int rv = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (curves[element][i] == nullptr) out[i] = in[i];
        else rv |= curves[element][i]->lookup_bwd(&out[i], in[i]);
        if (rv > 1) return rv;
    }
    return rv;
}

int icmLutAB::lookup_matrix(double* out, const double* in) {
    unsigned int n = 0, m = 0;
    if (!element_channels(icmLutAB_Matrix, &n, &m)) return 0;
    if (!present[icmLutAB_Matrix]) {
        copy_values(out, in, n);
        return 0;
    }
    // Each row needs the original inputs, so results are collected here first; otherwise out being
    // the same array as in would spoil the second row. Three entries suffice because
    // element_channels rejects larger matrices.
    double t[3];
    for (unsigned int r = 0; r < m; r++) {
        double s = offsets[r];
        for (unsigned int c = 0; c < n; c++) s += matrix[r][c] * in[c];
        t[r] = s;
    }
    copy_values(out, t, m);
    return 0;
}

int icmLutAB::lookup_matrix_inverse(double* out, const double* in) {
    unsigned int n = 0, m = 0;
    if (!element_channels(icmLutAB_Matrix, &n, &m)) return owner->fail(2, "icmLutAB_lookup: channel counts do not chain");
    if (!present[icmLutAB_Matrix]) {
        copy_values(out, in, n);
        return 0;
    }
    // A matrix standing alone may have, say, 3 inputs and 1 output, which cannot be undone;
    // anything but 3 x 3 ends with status 2.
    if (n != 3 || m != 3) return owner->fail(2, "icmLutAB_lookup: matrix is not invertible");
    if (!inverse_done) {
        if (icmMath_mat3_inverse(inverse, matrix) != 0) return owner->fail(2, "icmLutAB_lookup: matrix is not invertible");
        inverse_done = 1;
    }
    // The forward step adds the offsets after multiplying, so they come off before the inverse is
    // applied.
    double t[3] = {in[0] - offsets[0], in[1] - offsets[1], in[2] - offsets[2]};
    icmMath_mat3_mul_vec(out, inverse, t);
    return 0;
}

// The CLUT's strides (entries between neighbours along each input) and
// the cell of in: its base entry and the fraction along each input, clipped
// to the grid (status 1 when a value was clipped).
static int clut_cell(const unsigned int* gridPoints, unsigned int n, unsigned int m, const double* in,
                     unsigned int* stride, unsigned int& base, double* frac) {
    int rv = 0;
    unsigned int s = m;
    // The last input varies fastest. With 17 points on each of 3 inputs and 3 outputs, the strides
    // are 867, 51 and 3.
    for (unsigned int d = n; d-- > 0;) {
        stride[d] = s;
        s *= gridPoints[d];
    }
    base = 0;
    for (unsigned int d = 0; d < n; d++) {
        double v = in[d];
        // Written as a negated comparison so that a NaN also becomes 0, though without raising the
        // clipped status.
        if (!(v >= 0.0)) {
            if (v < 0.0) rv = 1;
            v = 0.0;
        } else if (v > 1.0) {
            v = 1.0;
            rv = 1;
        }
        const double t = v * (gridPoints[d] - 1);
        unsigned int i = static_cast<unsigned int>(std::floor(t));
        // At v = 1.0 on 17 points t is 16, which has no upper neighbour, so the cell is 15 with a
        // fraction of 1. For a single point the unsigned subtraction wraps to the largest value,
        // the cap does not apply, and i stays 0 with a fraction of 0.
        if (i > gridPoints[d] - 2) i = gridPoints[d] - 2;
        frac[d] = t - i;
        base += i * stride[d];
    }
    return rv;
}

// Guards the table lookups. Comparing the count with clutAllocated rejects a table left over from
// different grid sizes, which would otherwise be indexed out of bounds.
bool icmLutAB::clut_usable(unsigned int* n, unsigned int* m) const {
    if (!element_channels(icmLutAB_Clut, n, m)) return false;
    return present[icmLutAB_Clut] && clutTable != nullptr && clut_count(*n, *m) == clutAllocated;
}

// Interpolates from n + 1 corners of the cell, where lookup_clut visits up to 2^n. Without a
// usable table the inputs pass through as they are.
int icmLutAB::lookup_clut_simplex(double* out, const double* in) {
    unsigned int n = 0, m = 0;
    if (!clut_usable(&n, &m)) {
        if (element_channels(icmLutAB_Clut, &n, &m)) copy_values(out, in, n);
        return 0;
    }
    unsigned int stride[ICM_LUTAB_MAX_CHAN], base;
    double f[ICM_LUTAB_MAX_CHAN];
    const int rv = clut_cell(gridPoints, n, m, in, stride, base, f);
    // Inputs by fraction, largest first; the simplex runs from the base
    // corner one input at a time in that order.
    unsigned int ord[ICM_LUTAB_MAX_CHAN];
    // An insertion sort of input numbers. Equal fractions may come in either order, because the
    // corner between them gets a weight of 0.
    for (unsigned int c = 0; c < n; c++) {
        unsigned int j = c;
        for (; j > 0 && f[ord[j - 1]] < f[c]; j--) ord[j] = ord[j - 1];
        ord[j] = c;
    }
    double acc[ICM_LUTAB_MAX_CHAN];
    const double* p = clutTable + base;
    // Weights are differences of neighbouring fractions and add up to 1: fractions 0.7, 0.5 and
    // 0.2 give 0.3 for the base corner, then 0.2, 0.3 and 0.2.
    const double w0 = n > 0 ? 1.0 - f[ord[0]] : 1.0;
    for (unsigned int o = 0; o < m; o++) acc[o] = w0 * p[o];
    for (unsigned int s = 0; s < n; s++) {
        // Moves on even when the weight turns out to be 0, since the following corners are reached
        // through this one.
        p += stride[ord[s]];
        const double ws = s + 1 < n ? f[ord[s]] - f[ord[s + 1]] : f[ord[s]];
        if (ws == 0.0) continue;  // (a grid of one point has no neighbour to read)
        for (unsigned int o = 0; o < m; o++) acc[o] += ws * p[o];
    }
    copy_values(out, acc, m);
    return rv;
}

// Scans the grid points in table order, with g holding the grid position of the current one.
// Without a usable table, or with a channel out of range, neither output array is touched. Among
// equal values the first point found wins, because the comparisons are strict.
void icmLutAB::find_min_max(double* min_in, double* max_in, int channel) const {
    unsigned int n = 0, m = 0;
    if (!clut_usable(&n, &m) || channel < -1 || channel >= static_cast<int>(m)) return;
    const unsigned int points = clutAllocated / m;
    double smallest = 1e6, largest = -1e6;
    unsigned int g[ICM_LUTAB_MAX_CHAN] = {};
    for (unsigned int pt = 0; pt < points; pt++) {
        const double* v = clutTable + static_cast<size_t>(pt) * m;
        double val = 0.0;
        if (channel >= 0)
            val = v[channel];
        else
            for (unsigned int o = 0; o < m; o++) val += v[o];
        if (val < smallest) {
            smallest = val;
            // Converts a grid position to an input value: position 4 of 17 points is 4 / 16 =
            // 0.25. A single-point dimension gives 0 instead of dividing by zero.
            for (unsigned int c = 0; c < n; c++) min_in[c] = (gridPoints[c] > 1 ? g[c] / static_cast<double>(gridPoints[c] - 1) : 0.0);
        }
        if (val > largest) {
            largest = val;
            for (unsigned int c = 0; c < n; c++) max_in[c] = (gridPoints[c] > 1 ? g[c] / static_cast<double>(gridPoints[c] - 1) : 0.0);
        }
        // Counts like an odometer with the last input turning fastest, which keeps g in step with
        // pt and the table layout.
        for (int c = static_cast<int>(n) - 1; c >= 0; c--) {
            if (++g[c] < gridPoints[c]) break;
            g[c] = 0;
        }
    }
}

// Multilinear interpolation: each corner of the cell is weighted by the product, over the inputs,
// of the fraction or its complement. The number of corners doubles with each input, so 4 inputs
// mean 16.
int icmLutAB::lookup_clut(double* out, const double* in) {
    unsigned int n = 0, m = 0;
    if (!element_channels(icmLutAB_Clut, &n, &m)) return 0;
    if (!clut_usable(&n, &m)) {
        copy_values(out, in, n);
        return 0;
    }
    unsigned int stride[ICM_LUTAB_MAX_CHAN], base;
    double frac[ICM_LUTAB_MAX_CHAN];
    const int rv = clut_cell(gridPoints, n, m, in, stride, base, frac);
    double acc[ICM_LUTAB_MAX_CHAN] = {};
    for (unsigned int corner = 0; corner < (1u << n); corner++) {
        double w = 1.0;
        unsigned int at = base;
        for (unsigned int d = 0; d < n; d++) {
            // Input 0 takes the highest bit, so corners are visited in the order they lie in the
            // table.
            if (corner & (1u << (n - 1 - d))) {
                w *= frac[d];
                at += stride[d];
            } else {
                w *= 1.0 - frac[d];
            }
        }
        // More than a shortcut: along a single-point dimension the upper neighbour lies outside
        // the grid, and its weight of 0 is what keeps it from being read.
        if (w == 0.0) continue;
        for (unsigned int j = 0; j < m; j++) acc[j] += w * clutTable[at + j];
    }
    copy_values(out, acc, m);
    return rv;
}

// Runs a colour through the five stages in processing order, each working in place on w. The copy
// has room for the largest channel count, since the number of values can change on the way, and it
// leaves in unmodified.
int icmLutAB::lookup(double* out, const double* in) {
    double w[ICM_LUTAB_MAX_CHAN];
    copy_values(w, in, inputChan);
    int rv = 0;
    const int* order = stage_order();
    // Clipping (1) lets the remaining stages run, while a higher status ends the loop. out is
    // filled in either case, so callers have to look at the status before using it.
    for (int k = 0; k < 5 && rv <= 1; k++) {
        const int e = order[k];
        if (e == icmLutAB_Clut) rv |= lookup_clut(w, w);
        else if (e == icmLutAB_Matrix) rv |= lookup_matrix(w, w);
        else rv |= lookup_curves(e, w, w);
    }
    copy_values(out, w, outputChan);
    return rv;
}

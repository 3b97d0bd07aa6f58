// The curve tag type.
#include "icc/tags/curve.h"

#include <cmath>
#include <cstring>

// Holds a tone curve as no data (linear), one exponent (gamma) or a table of samples, converts it
// to and from the tag's bytes and evaluates it in both directions. flag and size together describe
// the curve; allocate turns them into the data array, so they are set before it runs and data is
// filled afterwards. read follows that order itself, and write checks that the kind and the count
// agree. The forward lookup interpolates in data, while the reverse one builds reverseIndex when
// first needed; that index points into data, so allocate releases it before replacing the array.
icmCurve::~icmCurve() {
    icm_free_array(owner, data);
    inverse_table_free(owner, &reverseIndex);
}

icmTagObject* new_icmCurve(icc* owner) { return icm_new_tag<icmCurve>(owner); }

// Twelve bytes of type signature, reserved bytes and count, then two bytes per entry: 256 entries
// give 524 bytes, a linear curve 12.
unsigned int icmCurve::get_size() { return size_add(12, size_mul(size, 2)); }

int icmCurve::allocate() {
    if (flag == CurveFlagNotSet) return owner->fail(1, "icmCurve_alloc: flag not set");
    // The kind overrules the caller's size for linear and gamma; a table keeps the size it was
    // given.
    if (flag == CurveFlagLinear) size = 0;
    else if (flag == CurveFlagGamma) size = 1;
    if (size == allocatedCount) return 0;
    if (size_mul_overflows(size, sizeof(double))) return owner->fail(1, "icmCurve_alloc: size overflow");
    // The reverse index points into the old array.
    inverse_table_free(owner, &reverseIndex);
    icm_free_array(owner, data);
    // Cleared before the new request, so that after a failed allocation the lookups and dump see
    // zero usable entries.
    allocatedCount = 0;
    data = static_cast<double*>(owner->allocator->calloc(size, sizeof(double)));
    if (data == nullptr) return owner->fail(2, "icmCurve_alloc: malloc() of icmCurve data failed");
    allocatedCount = size;
    return 0;
}

int icmCurve::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmCurve", len, offset, 12, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, "icmCurve", bp, typeSig); rv != 0) return rv;
    const unsigned int count = read_UInt32Number(bp + 8);
    if (count == 0) {
        flag = CurveFlagLinear;
    } else if (count == 1) {
        flag = CurveFlagGamma;
    } else {
        // Dividing the space left avoids the overflow that doubling count could cause: a 20-byte
        // tag has room for (20 - 12) / 2 = 4 entries.
        if (count > (len - 12) / 2) return owner->fail(1, "icmCurve_read: size overflow");
        flag = CurveFlagSpecified;
    }
    // flag is already set here, because allocate refuses an unset kind and derives the size from
    // it.
    size = count;
    if (int rv = allocate(); rv != 0) return rv;
    if (flag == CurveFlagGamma) {
        if (len - 12 < 2) return owner->fail(1, "icmCurve_read: Data too short for curve gamma");
        // The exponent has 8 fraction bits: the stored value 0x0233 is 563 / 256, about 2.199.
        data[0] = read_U8Fixed8Number(bp + 12);
    } else if (flag == CurveFlagSpecified) {
        for (unsigned int i = 0; i < size; i++) data[i] = read_DCS16Number(bp + 12 + 2 * i);
    }
    return 0;
}

int icmCurve::write(unsigned int offset) {
    unsigned int len = get_size();
    // A gamma or table whose entries are read (their counts are right) must
    // hold them; a wrong count fails below with its own message.
    const bool readsData = (flag == CurveFlagGamma && size == 1) || (flag == CurveFlagSpecified && size >= 2);
    if (int rv = icm_tag_write_check(owner, "icmCurve", len, !readsData || size <= allocatedCount,
                                     "data is not allocated for the current size");
        rv != 0)
        return rv;
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmCurve", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // The body of a curve whose kind is not set is zeros.
    std::memset(bp + 8, 0, len - 8);
    // The count alone tells a reader the kind, which is why the branches below insist that it
    // matches flag.
    if (int rv = write_UInt32Number(size, bp + 8); rv != 0)
        return owner->fail(rv, "icmCurve_write: write_UInt32Number() failed");
    if (flag == CurveFlagLinear) {
        if (size != 0) return owner->fail(1, "icmCurve_write: Must be exactly 0 entry for Linear");
    } else if (flag == CurveFlagGamma) {
        if (size != 1) return owner->fail(1, "icmCurve_write: Must be exactly 1 entry for Gamma");
        if (int rv = write_U8Fixed8Number(data[0], bp + 12); rv != 0)
            return owner->fail(rv, "icmCurve_write: write_U8Fixed8umber(%f) failed", data[0]);
    } else if (flag == CurveFlagSpecified) {
        if (size < 2) return owner->fail(1, "icmCurve_write: Must be 2 or more entries for Specified curve");
        for (unsigned int i = 0; i < size; i++)
            if (int rv = write_DCS16Number(data[i], bp + 12 + 2 * i); rv != 0)
                return owner->fail(rv, "icmCurve_write: write_UInt16umber(%f) failed", data[i]);
    }
    return icm_tag_write_end(owner, "icmCurve", offset, buf, len);
}

void icmCurve::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Curve:\n");
    if (flag == CurveFlagLinear) {
        op->printf("  Curve is linear\n");
    } else if (flag == CurveFlagGamma) {
        // An exponent that was not allocated prints as 0 instead of reading data.
        op->printf("  Curve is gamma of %f\n", allocatedCount >= 1 ? data[0] : 0.0);
    } else {
        op->printf("  No. elements = %lu\n", static_cast<unsigned long>(size));
        if (verb >= 2)
            for (unsigned int i = 0; i < size && i < allocatedCount; i++)
                op->printf("    %3lu:  %f\n", static_cast<unsigned long>(i), data[i]);
    }
}

int icmCurve::lookup_fwd(double* out, double in) {
    if (flag == CurveFlagLinear) {
        *out = in;
        return 0;
    }
    // Zero and negative inputs give 0, since pow of a negative base with a fractional exponent is
    // not a number. Inputs above 1 are not clipped for a gamma curve.
    if (flag == CurveFlagGamma) {
        *out = in <= 0.0 ? 0.0 : allocatedCount < 1 ? in : std::pow(in, data[0]);
        return 0;
    }
    // Uses the smaller count, so a size raised without calling allocate cannot lead past the end
    // of data.
    const unsigned int n = size <= allocatedCount ? size : allocatedCount;
    if (n == 0) {
        *out = in;
        return 0;
    }
    int rv = 0;
    if (n == 1) {
        // A single entry (never read from a file): the curve is that constant.
        if (in < 0.0 || in > 1.0) rv = 1;
        *out = data[0];
        return rv;
    }
    const double top = static_cast<double>(n - 1);
    double t = in * top;
    // Tested before the range checks, which a NaN would pass, and before the conversion to an
    // integer, which is undefined for it.
    if (std::isnan(t)) {
        *out = t;
        return 0;
    }
    if (t < 0.0) {
        t = 0.0;
        rv = 1;
    } else if (t > top) {
        t = top;
        rv = 1;
    }
    unsigned int i = static_cast<unsigned int>(t);  // t is clipped to 0..top: truncation is the floor
    // An input of 1 lands on the last entry, which starts no segment. With 5 entries t is 4, i
    // drops from 4 to 3 and f becomes 1, giving data[3] + (data[4] - data[3]). An input of 0.3
    // gives t = 1.2, so i = 1 and f = 0.2.
    if (i > n - 2) i = n - 2;
    const double f = t - i;
    *out = data[i] + f * (data[i + 1] - data[i]);
    return rv;
}

int icmCurve::lookup_bwd(double* out, double in) {
    if (flag == CurveFlagLinear) {
        *out = in;
        return 0;
    }
    // Undoes the forward power: with exponent 2, an input of 0.25 gives 0.5.
    if (flag == CurveFlagGamma) {
        *out = in <= 0.0 ? 0.0 : allocatedCount < 1 ? in : std::pow(in, 1.0 / data[0]);
        return 0;
    }
    const unsigned int n = size <= allocatedCount ? size : allocatedCount;
    if (n == 0) {
        *out = in;
        return 0;
    }
    // Besides the first call, a different array or usable count forces a rebuild; changed values
    // inside the same array are not noticed.
    if (!reverseIndex.built || reverseIndex.entries != data || reverseIndex.entryCount != n) {
        if (inverse_table_build(owner, &reverseIndex, n, data) != 0)
            return owner->fail(2, "icmCurve_lookup: Malloc failure in reverse lookup init.");
    }
    return inverse_table_lookup(&reverseIndex, out, in);
}

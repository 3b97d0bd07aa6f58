// The parametric curve tag type.
#include "icc/tags/parametric_curve.h"

#include <cmath>
#include <cstring>

namespace {

// The power of a segment: a negative base (outside the segment's domain)
// gives 0, as does a zero base with a non-positive exponent.
double seg_pow(double base, double g) {
    // The negated test also catches a NaN base, which gives 0 instead of passing through std::pow.
    if (!(base > 0.0)) return 0.0;
    return std::pow(base, g);
}

// The parameter count table and the formula table in dump both have five entries, so this test has
// to pass before function indexes either. A new object fails it, because function starts at -1.
bool known_type(int f) { return f >= 0 && f <= 4; }

}  // namespace

icmTagObject* new_icmParametricCurve(icc* owner) { return icm_new_tag<icmParametricCurve>(owner); }

unsigned int icmParametricCurve::get_size() {
    // The 12 bytes are what precedes the parameters, each of which adds 4: type 4 with its seven
    // takes 12 + 28 = 40.
    if (!known_type(function)) return 12;
    return 12 + 4 * icmParametricParamCount[function];
}

int icmParametricCurve::allocate() {
    if (!known_type(function))
        return owner->fail(1, "icmParametricCurve_alloc: Unknown function type %d", function);
    return 0;
}

int icmParametricCurve::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmParametricCurve", len, offset, 12, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, "icmParametricCurve", bp, typeSig); rv != 0) return rv;
    const unsigned int f = read_UInt16Number(bp + 8);
    if (f > 4) return owner->fail(1, "icmParametricCurve_read: Unknown function type %u", f);
    const unsigned int n = icmParametricParamCount[f];
    // Type 3 has five parameters, for example, so its tag needs at least 12 + 20 = 32 bytes. Extra
    // bytes are accepted and ignored.
    if (len - 12 < 4 * n) return owner->fail(1, "icmParametricCurve_read: Data too short for its parameters");
    // Members change only after the last check, so a failed read leaves the previous curve intact.
    // Parameters past n keep their old values.
    function = static_cast<int>(f);
    for (unsigned int i = 0; i < n; i++) params[i] = read_S15Fixed16Number(bp + 12 + 4 * i);
    return 0;
}

int icmParametricCurve::write(unsigned int offset) {
    // This must come first: get_size accepts an unknown type, and the loop below would then index
    // the count table out of bounds.
    if (int rv = allocate(); rv != 0) return owner->fail(rv, "icmParametricCurve_write: Unknown function type %d", function);
    unsigned int len = get_size();
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmParametricCurve", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    // Bytes 10 and 11 lie between the 16-bit type and the first parameter and are set nowhere else
    // here, so this is what makes them zero.
    std::memset(bp + 8, 0, len - 8);
    write_UInt16Number(static_cast<unsigned int>(function), bp + 8);
    for (unsigned int i = 0; i < icmParametricParamCount[function]; i++)
        if (int rv = write_S15Fixed16Number(params[i], bp + 12 + 4 * i); rv != 0)
            return owner->fail(rv, "icmParametricCurve_write: write_S15Fixed16Number(%f) failed", params[i]);
    return icm_tag_write_end(owner, "icmParametricCurve", offset, buf, len);
}

void icmParametricCurve::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    static const char* const formula[5] = {
        "Y = X^g",
        "Y = (a * X + b)^g for X >= -b/a, else 0",
        "Y = (a * X + b)^g + c for X >= -b/a, else c",
        "Y = (a * X + b)^g for X >= d, else c * X",
        "Y = (a * X + b)^g + e for X >= d, else c * X + f",
    };
    static const char names[7] = {'g', 'a', 'b', 'c', 'd', 'e', 'f'};
    op->printf("Parametric Curve:\n");
    if (!known_type(function)) {
        op->printf("  Function type = %d (unknown)\n", function);
        return;
    }
    op->printf("  Function type = %d\n", function);
    if (verb >= 2) op->printf("  %s\n", formula[function]);
    for (unsigned int i = 0; i < icmParametricParamCount[function]; i++)
        op->printf("  %c = %f\n", names[i], params[i]);
    if (verb >= 3) {
        // The curve at a few inputs, as a check on the parameters.
        for (int i = 0; i <= 8; i++) {
            double y;
            // The status can be ignored, as i / 8.0 stays within 0..1. The printed values are
            // clipped like those of any forward lookup.
            lookup_fwd(&y, i / 8.0);
            op->printf("    %5.3f -> %f\n", i / 8.0, y);
        }
    }
}

double icmParametricCurve::eval(double x) const {
    const double g = params[0], a = params[1], b = params[2], c = params[3], d = params[4], e = params[5],
                 f = params[6];
    switch (function) {
    case 0: return seg_pow(x, g);
    // The a != 0.0 test has to precede the division. With g = 2, a = 2, b = -0.5 the curve is 0
    // below X = 0.25, and X = 0.5 gives 0.5^2 = 0.25.
    case 1: return (a * x + b) >= 0.0 && a != 0.0 && x >= -b / a ? seg_pow(a * x + b, g) : 0.0;
    case 2: return (a * x + b) >= 0.0 && a != 0.0 && x >= -b / a ? seg_pow(a * x + b, g) + c : c;
    case 3: return x >= d ? seg_pow(a * x + b, g) : c * x;
    case 4: return x >= d ? seg_pow(a * x + b, g) + e : c * x + f;
    // An unknown type acts as the identity, so lookups on an object that was never read or set
    // return their clipped input.
    default: return x;
    }
}

int icmParametricCurve::lookup_fwd(double* out, double in) {
    // NaN fails both range comparisons below, so it is handed back here, with status 0.
    if (std::isnan(in)) {
        *out = in;
        return 0;
    }
    int rv = 0;
    if (in < 0.0) {
        in = 0.0;
        rv = 1;
    } else if (in > 1.0) {
        in = 1.0;
        rv = 1;
    }
    // Clipping the result does not alter the status, which reports on the input alone.
    double y = eval(in);
    if (y < 0.0) y = 0.0;
    else if (y > 1.0) y = 1.0;
    *out = y;
    return rv;
}

int icmParametricCurve::lookup_bwd(double* out, double in) {
    if (std::isnan(in)) {
        *out = in;
        return 0;
    }
    const double g = params[0], a = params[1], b = params[2], c = params[3], d = params[4], e = params[5],
                 f = params[6];
    // The range is taken from the two end points, in either order, and is not clipped to 0..1.
    // Type 2 with g = 1, a = 1, b = 0, c = 0.5 spans 0.5 to 1.5, so an input of 0.2 becomes 0.5
    // with status 1.
    const double y0 = eval(0.0), y1 = eval(1.0);
    const double lo = y0 < y1 ? y0 : y1, hi = y0 < y1 ? y1 : y0;
    int rv = 0;
    if (in < lo) {
        in = lo;
        rv = 1;
    } else if (in > hi) {
        in = hi;
        rv = 1;
    }
    // Closed forms for increasing curves with invertible segments.
    double x = -1.0;
    // x keeps its starting value of -1 when no closed form applies, and the range test further
    // down then turns to bisection.
    if (g > 0.0 && a > 0.0) {
        switch (function) {
        case 0: x = std::pow(in, 1.0 / g); break;
        // This undoes the forward example: 0.25 gives (0.5 + 0.5) / 2 = 0.5. An input of 0 matches
        // the whole flat part, and its upper end -b/a is chosen.
        case 1: x = in > 0.0 ? (std::pow(in, 1.0 / g) - b) / a : -b / a; break;
        case 2: x = in > c ? (std::pow(in - c, 1.0 / g) - b) / a : -b / a; break;
        case 3: {
            // yd is the power segment's value at the join X = d, and decides which segment is
            // inverted. A linear part with c <= 0 leaves x at -1.
            const double yd = seg_pow(a * d + b, g);
            if (in >= yd) x = (std::pow(in, 1.0 / g) - b) / a;
            else if (c > 0.0) x = in / c;
            break;
        }
        case 4: {
            const double yd = seg_pow(a * d + b, g) + e;
            if (in >= yd) x = (std::pow(in - e, 1.0 / g) - b) / a;
            else if (c > 0.0) x = (in - f) / c;
            break;
        }
        default: break;
        }
    } else if (function == 0 && g > 0.0) {
        x = std::pow(in, 1.0 / g);
    }
    // Written as a negation so that a NaN from std::pow also falls through to bisection, as does a
    // closed-form result outside 0..1.
    if (!(x >= 0.0 && x <= 1.0)) {
        // Bisection over 0..1 for the rest (flat or decreasing segments).
        const bool up = y1 >= y0;
        double l = 0.0, h = 1.0;
        // Sixty halvings shrink the interval to 2^-60, finer than a double can resolve near 1.
        for (int i = 0; i < 60; i++) {
            const double m = 0.5 * (l + h);
            // Comparing with up reverses the step for a falling curve. If it falls from 1 to 0 and
            // in is 0.75, a midpoint value of 0.5 is too low, so h moves down to m.
            if ((eval(m) < in) == up) l = m;
            else h = m;
        }
        x = 0.5 * (l + h);
    }
    *out = x;
    return rv;
}

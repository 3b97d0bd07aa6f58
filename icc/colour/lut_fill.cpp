// Lut table filling: input tables, CLUT (with optional cell-centre
// refinement) and output tables sampled from caller functions, for up to
// three Luts of one structure in one pass over the grid.
#include "icc/colour/lut_fill.h"

#include <cstdio>

#include "icc/colour/normalise.h"
#include "icc/core/icc.h"
#include "icc/encoding/signatures.h"

// ---- Grid walk ----

uint64_t grid_walk_init(icmGridWalk* w, int n, int r, int* coords) {
    w->n = n < 0 ? 0 : n;
    w->r = r < 0 ? 0 : r;
    w->bits = 0;
    while (w->r > 1 && (1 << w->bits) < w->r) w->bits++;
    int total = w->n * w->bits;
    w->mask = total >= 64 ? ~uint64_t(0) : (uint64_t(1) << total) - 1;
    // r^n, saturating (only grids far beyond any table size saturate).
    w->count = 1;
    for (int i = 0; i < w->n; i++) {
        if (w->r != 0 && w->count > ~uint64_t(0) / static_cast<uint64_t>(w->r)) {
            w->count = ~uint64_t(0);
            break;
        }
        w->count *= static_cast<uint64_t>(w->r);
    }
    w->index = 0;
    for (int i = 0; i < w->n; i++) coords[i] = 0;
    return w->count;
}

void grid_walk_reset(icmGridWalk* w) { w->index = 0; }

int grid_walk_next(icmGridWalk* w, int* coords) {
    for (;;) {
        w->index = (w->index + 1) & w->mask;
        uint64_t g = w->index ^ (w->index >> 1);
        for (int k = 0; k < w->n; k++) coords[k] = 0;
        // Spread the Gray code's bits over the coordinates, one bit level at
        // a time, alternating the direction so neighbours stay close.
        for (int j = 0; j < w->bits; j++) {
            if ((j & 1) == 0) {
                for (int k = 0; k < w->n; k++, g >>= 1) coords[k] |= static_cast<int>(g & 1) << j;
            } else {
                for (int k = w->n - 1; k >= 0; k--, g >>= 1) coords[k] |= static_cast<int>(g & 1) << j;
            }
        }
        bool inside = true;
        for (int k = 0; k < w->n; k++) {
            unsigned int x = static_cast<unsigned int>(coords[k]);
            for (unsigned int s = x >> 1; s != 0; s >>= 1) x ^= s;
            coords[k] = static_cast<int>(x);
            if (coords[k] >= w->r) inside = false;
        }
        // Index 0 is the first point again: the walk is over. (Stopping here
        // also ends the walk of an empty grid, whose first point is outside.)
        if (w->index == 0) return 1;
        if (inside) return 0;
    }
}

// ---- Table filling ----

namespace {

constexpr unsigned int kLut8 = icm_sig("mft1");
constexpr unsigned int kMaxLuts = 3;
constexpr double kLowTol = -1e-6;   // clips beyond these count as clipping
constexpr double kHighTol = 1.000001;

// Largest Lab a*, b* that a 16-bit Lab table value can hold.
constexpr double kLab16Max = 127.99609375;

// Whether lut's tables are allocated for its counts (so the filling stays
// inside them).
bool tables_allocated(const icmLut* lut) {
    if (lut->inputChan < 1 || lut->inputChan > ICM_LUT_MAX_CHAN) return false;
    if (lut->outputChan < 1 || lut->outputChan > ICM_LUT_MAX_CHAN) return false;
    unsigned int in = size_mul(lut->inputChan, lut->inputEntries);
    unsigned int clut = size_mul(lut->outputChan, size_pow(lut->clutPoints, lut->inputChan));
    unsigned int out = size_mul(lut->outputChan, lut->outputEntries);
    if (in == UINT32_MAX || clut == UINT32_MAX || out == UINT32_MAX) return false;
    return lut->inputTable != nullptr && lut->clutTable != nullptr && lut->outputTable != nullptr &&
           lut->inputAllocated == in && lut->clutAllocated == clut && lut->outputAllocated == out;
}

// Scale v into 0..1 of min..max; clip. *beyond is set when the value lay
// outside the tolerances.
double scale_clip(double v, double mn, double mx, bool* beyond) {
    double t = (v - mn) / (mx - mn);
    if (t < kLowTol || t > kHighTol) *beyond = true;
    if (t < 0.0) t = 0.0;
    else if (t > 1.0) t = 1.0;
    return t;
}

// Fraction i / (n - 1) of a table or grid of n steps (0 for a single step).
double fraction(double i, unsigned int n) { return n > 1 ? i / static_cast<double>(n - 1) : 0.0; }

struct Filling {
    unsigned int k;
    icmLut** luts;
    icc* p;
    void* context;
    unsigned int inChan, outChan, points;
    icmNormFunc inToColour, inFromColour, outToColour, outFromColour;
    icmLutFillFunc clutfunc;
    double inMin[ICM_LUT_MAX_CHAN], inMax[ICM_LUT_MAX_CHAN];
    double outMin[ICM_LUT_MAX_CHAN], outMax[ICM_LUT_MAX_CHAN];

    // Evaluate the CLUT function at grid position pos (grid units per
    // channel) and leave the scaled values of Lut i, channel o in
    // vals[i * outChan + o]. print selects the per-value clip lines;
    // beyond reports a clip outside the tolerances.
    void sample(const double* pos, double* vals, bool print, bool* beyond) {
        // Room for the widest space a conversion function may touch.
        double buf[kMaxLuts * ICM_LUT_MAX_CHAN + ICM_LUT_MAX_CHAN] = {};
        for (unsigned int c = 0; c < inChan; c++)
            buf[c] = inMin[c] + fraction(pos[c], points) * (inMax[c] - inMin[c]);
        inToColour(buf, buf);
        clutfunc(context, buf, buf);
        for (unsigned int i = 0; i < k; i++) {
            double v[ICM_LUT_MAX_CHAN] = {};
            for (unsigned int o = 0; o < outChan; o++) v[o] = buf[i * outChan + o];
            outFromColour(v, v);
            for (unsigned int o = 0; o < outChan; o++) {
                double t = (v[o] - outMin[o]) / (outMax[o] - outMin[o]);
                if (t < 0.0 || t > 1.0) {
                    if (print) std::printf("~1 clip: tt = %f, omin = %f, omax = %f\n", t, outMin[o], outMax[o]);
                    if (t < kLowTol || t > kHighTol) *beyond = true;
                    t = t < 0.0 ? 0.0 : 1.0;
                }
                vals[i * outChan + o] = t;
            }
        }
    }
};

// Free the centre arrays made so far and the pointer array.
void free_centres(icc* p, double** centres, unsigned int made) {
    if (centres == nullptr) return;
    for (unsigned int i = 0; i < made; i++)
        if (centres[i] != nullptr) p->allocator->free(centres[i]);
    p->allocator->free(centres);
}

}  // namespace

int icmSetMultiLutTables(int count, icmLut** luts, int flags, void* context, unsigned int insig,
                         unsigned int outsig, icmLutFillFunc infunc, const double* inmin,
                         const double* inmax, icmLutFillFunc clutfunc, const double* clutmin,
                         const double* clutmax, icmLutFillFunc outfunc) {
    if (count <= 0 || luts == nullptr || luts[0] == nullptr) return 1;
    icmLut* l0 = luts[0];
    icc* p = l0->owner;
    if (count > static_cast<int>(kMaxLuts))
        return p->fail(1, "icmSetMultiLutTables has illegal number of tables %d", count);
    unsigned int k = static_cast<unsigned int>(count);
    for (unsigned int i = 1; i < k; i++) {
        icmLut* li = luts[i];
        if (li == nullptr || li->owner != p) return p->fail(1, "icmSetMultiLutTables Tables base icc is different");
        if (li->typeSig != l0->typeSig) return p->fail(1, "icmSetMultiLutTables Tables have different Tage Type");
        if (li->inputChan != l0->inputChan)
            return p->fail(1, "icmSetMultiLutTables Tables have different inputChan");
        if (li->outputChan != l0->outputChan)
            return p->fail(1, "icmSetMultiLutTables Tables have different outputChan");
        if (li->clutPoints != l0->clutPoints)
            return p->fail(1, "icmSetMultiLutTables Tables have different clutPoints");
    }
    // Entry counts must agree too (they are not part of the checks above, but
    // every Lut is filled with the first one's loops).
    for (unsigned int i = 0; i < k; i++) {
        if (!tables_allocated(luts[i]) || luts[i]->inputEntries != l0->inputEntries ||
            luts[i]->outputEntries != l0->outputEntries)
            return p->fail(1, "icmSetMultiLutTables Tables are not allocated for their sizes");
    }
    if (clutfunc == nullptr) return p->fail(1, "icmSetMultiLutTables No CLUT function");

    Filling f;
    f.k = k;
    f.luts = luts;
    f.p = p;
    f.context = context;
    f.inChan = l0->inputChan;
    f.outChan = l0->outputChan;
    f.points = l0->clutPoints;
    f.clutfunc = clutfunc;
    unsigned int type = l0->typeSig;

    icmNormFunc unused = nullptr;
    if (get_normalisation_function(p, insig, type, icmNormInToColour, &f.inToColour) != 0)
        return p->fail(1, "icmLut_set_tables index to input colorspace function lookup failed");
    if (get_normalisation_function(p, insig, type, icmNormInFromColour, &f.inFromColour) != 0)
        return p->fail(1, "icmLut_set_tables input colorspace to table entry function lookup failed");
    if (get_normalisation_function(p, insig, type, icmNormInToColour, &unused) != 0)
        return p->fail(1, "icmLut_set_tables table entry to input colorspace function lookup failed");
    if (get_normalisation_function(p, outsig, type, icmNormOutFromColour, &f.outFromColour) != 0)
        return p->fail(1, "icmLut_set_tables output colorspace to table entry function lookup failed");
    if (get_normalisation_function(p, outsig, type, icmNormOutToColour, &f.outToColour) != 0)
        return p->fail(1, "icmLut_set_tables table entry to output colorspace function lookup failed");

    // Ranges in table values. Lab defaults keep the grid symmetric about
    // a* = b* = 0 for tables fine enough to matter.
    double tmin[ICM_LUT_MAX_CHAN] = {}, tmax[ICM_LUT_MAX_CHAN] = {};
    if (inmin != nullptr && inmax != nullptr) {
        for (unsigned int c = 0; c < f.inChan; c++) tmin[c] = inmin[c], tmax[c] = inmax[c];
        f.inFromColour(tmin, tmin);
        f.inFromColour(tmax, tmax);
    } else if (insig == icSigLabData && l0->inputEntries >= 64) {
        double ab = type == kLut8 ? 127.0 : kLab16Max;
        tmin[0] = 0.0, tmin[1] = -ab, tmin[2] = -ab;
        tmax[0] = 100.0, tmax[1] = ab, tmax[2] = ab;
        f.inFromColour(tmin, tmin);
        f.inFromColour(tmax, tmax);
    } else {
        for (unsigned int c = 0; c < f.inChan; c++) tmin[c] = 0.0, tmax[c] = 1.0;
    }
    for (unsigned int c = 0; c < f.inChan; c++) f.inMin[c] = tmin[c], f.inMax[c] = tmax[c];

    for (unsigned int c = 0; c < ICM_LUT_MAX_CHAN; c++) tmin[c] = tmax[c] = 0.0;
    if (clutmin != nullptr && clutmax != nullptr) {
        for (unsigned int c = 0; c < f.outChan; c++) tmin[c] = clutmin[c], tmax[c] = clutmax[c];
        f.outFromColour(tmin, tmin);
        f.outFromColour(tmax, tmax);
    } else if (outsig == icSigLabData && l0->outputEntries >= 64) {
        double ab = type == kLut8 ? 127.0 : kLab16Max;
        tmin[0] = 0.0, tmin[1] = -128.0, tmin[2] = -128.0;
        tmax[0] = 100.0, tmax[1] = ab, tmax[2] = ab;
        f.outFromColour(tmin, tmin);
        f.outFromColour(tmax, tmax);
    } else {
        for (unsigned int c = 0; c < f.outChan; c++) tmin[c] = 0.0, tmax[c] = 1.0;
    }
    for (unsigned int c = 0; c < f.outChan; c++) f.outMin[c] = tmin[c], f.outMax[c] = tmax[c];

    int clip = 0;

    // Input tables.
    for (unsigned int i = 0; i < k; i++) {
        icmLut* lt = luts[i];
        for (unsigned int e = 0; e < lt->inputEntries; e++) {
            double v[ICM_LUT_MAX_CHAN] = {};
            for (unsigned int c = 0; c < f.inChan; c++) v[c] = fraction(e, lt->inputEntries);
            f.inToColour(v, v);
            if (infunc != nullptr) infunc(context, v, v);
            f.inFromColour(v, v);
            for (unsigned int c = 0; c < f.inChan; c++) {
                bool beyond = false;
                lt->inputTable[c * lt->inputEntries + e] = scale_clip(v[c], f.inMin[c], f.inMax[c], &beyond);
                if (beyond) clip = 1;
            }
        }
    }

    // Centre arrays of the refinement.
    bool refine = flags == icmLutFillRefine;
    double** centres = nullptr;
    if (refine) {
        centres = static_cast<double**>(p->allocator->calloc(k, sizeof(double*)));
        if (centres == nullptr) return p->fail(1, "icmLut_set_tables malloc of cube center array failed");
        for (unsigned int i = 0; i < k; i++) {
            centres[i] = static_cast<double*>(p->allocator->calloc(luts[i]->clutAllocated, sizeof(double)));
            if (centres[i] == nullptr) {
                free_centres(p, centres, i);
                return p->fail(1, "icmLut_set_tables malloc of cube center array failed");
            }
        }
    }

    // CLUT, in grid-walk order; one call of the CLUT function per point
    // serves every Lut.
    int g[ICM_LUT_MAX_CHAN] = {};
    icmGridWalk walk;
    grid_walk_init(&walk, static_cast<int>(f.inChan), static_cast<int>(f.points), g);
    if (f.points > 0) {
        double vals[kMaxLuts * ICM_LUT_MAX_CHAN];
        do {
            unsigned int off = 0;
            bool base = true;
            double pos[ICM_LUT_MAX_CHAN];
            for (unsigned int c = 0; c < f.inChan; c++) {
                off += static_cast<unsigned int>(g[c]) * static_cast<unsigned int>(l0->gridStride[c]);
                pos[c] = g[c];
                if (static_cast<unsigned int>(g[c]) + 1 >= f.points) base = false;
            }
            bool beyond = false;
            f.sample(pos, vals, true, &beyond);
            if (beyond) clip = 2;
            for (unsigned int i = 0; i < k; i++)
                for (unsigned int o = 0; o < f.outChan; o++) luts[i]->clutTable[off + o] = vals[i * f.outChan + o];

            if (refine && base) {
                for (unsigned int c = 0; c < f.inChan; c++) pos[c] = g[c] + 0.5;
                beyond = false;
                f.sample(pos, vals, false, &beyond);
                if (beyond) clip = 3;
                for (unsigned int i = 0; i < k; i++)
                    for (unsigned int o = 0; o < f.outChan; o++) centres[i][off + o] = vals[i * f.outChan + o];
            }
        } while (grid_walk_next(&walk, g) == 0);
    }

    // Refinement: move each cell's corners so that the cell's mean moves
    // towards the function's value at its centre. Corners on the grid's
    // outer faces belong to fewer cells and get a larger share.
    if (refine) {
        if (f.points >= 2) {
            unsigned int m = 1u << f.inChan;
            unsigned int last = f.points - 2;
            for (int pass = 0; pass < 2; pass++) {
                int cell[ICM_LUT_MAX_CHAN] = {};
                for (;;) {
                    unsigned int off = 0;
                    for (unsigned int c = 0; c < f.inChan; c++)
                        off += static_cast<unsigned int>(cell[c]) * static_cast<unsigned int>(l0->gridStride[c]);
                    if (pass == 0) {
                        for (unsigned int i = 0; i < k; i++) {
                            for (unsigned int o = 0; o < f.outChan; o++) {
                                double sum = 0.0;
                                for (unsigned int q = 0; q < m; q++)
                                    sum += luts[i]->clutTable[off + l0->cubeOffsets[q] + o];
                                double mean = sum / m;
                                double& cv = centres[i][off + o];
                                cv = (cv - mean) / m * 0.5;
                            }
                        }
                    } else {
                        for (unsigned int q = 0; q < m; q++) {
                            double weight = 1.0;
                            for (unsigned int c = 0; c < f.inChan; c++) {
                                bool set = (q >> c) & 1;
                                if ((cell[c] == 0 && !set) || (static_cast<unsigned int>(cell[c]) == last && set))
                                    weight *= 2.0;
                            }
                            for (unsigned int i = 0; i < k; i++) {
                                for (unsigned int o = 0; o < f.outChan; o++) {
                                    double& v = luts[i]->clutTable[off + l0->cubeOffsets[q] + o];
                                    v += weight * centres[i][off + o];
                                    if (v < 0.0) v = 0.0;
                                    else if (v > 1.0) v = 1.0;
                                }
                            }
                        }
                    }
                    // Next cell, input channel 0 fastest.
                    unsigned int c = 0;
                    for (; c < f.inChan; c++) {
                        if (static_cast<unsigned int>(++cell[c]) <= last) break;
                        cell[c] = 0;
                    }
                    if (c == f.inChan) break;
                }
            }
        }
        free_centres(p, centres, k);
    }

    // Output tables.
    for (unsigned int i = 0; i < k; i++) {
        icmLut* lt = luts[i];
        for (unsigned int e = 0; e < lt->outputEntries; e++) {
            double v[ICM_LUT_MAX_CHAN] = {};
            for (unsigned int o = 0; o < f.outChan; o++)
                v[o] = f.outMin[o] + fraction(e, lt->outputEntries) * (f.outMax[o] - f.outMin[o]);
            f.outToColour(v, v);
            if (outfunc != nullptr) outfunc(context, v, v);
            f.outFromColour(v, v);
            for (unsigned int o = 0; o < f.outChan; o++) {
                double t = v[o];
                if (t > 1.0 || t < kLowTol) clip = 5;
                if (t < 0.0) t = 0.0;
                else if (t > 1.0) t = 1.0;
                lt->outputTable[o * lt->outputEntries + e] = t;
            }
        }
    }

    p->warningCode = 0;
    if (clip != 0) {
        std::printf("~1 clip = %d\n", clip);
        p->warningCode = clip;
    }
    return 0;
}

int icmLut_set_tables(icmLut* lut, int flags, void* context, unsigned int insig, unsigned int outsig,
                      icmLutFillFunc infunc, const double* inmin, const double* inmax,
                      icmLutFillFunc clutfunc, const double* clutmin, const double* clutmax,
                      icmLutFillFunc outfunc) {
    icmLut* luts[1] = {lut};
    return icmSetMultiLutTables(1, luts, flags, context, insig, outsig, infunc, inmin, inmax, clutfunc, clutmin,
                                clutmax, outfunc);
}

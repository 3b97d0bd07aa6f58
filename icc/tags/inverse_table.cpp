// The bucket index for reverse lookups in one-dimensional tables.
#include "icc/tags/inverse_table.h"

#include <cmath>

#include "icc/core/icc.h"

// The bucket of a table value, limited to the last bucket; a product that is
// not a number (0 x infinity on a flat table) also gives the last bucket.
static unsigned int bucket_of(const icmInverseTable1D* t, double v) {
    double f = (v - t->valueMin) * t->bucketScale;
    const double last = static_cast<double>(t->bucketCount - 1);
    if (!(f <= last)) return t->bucketCount - 1;
    if (f < 0.0) return 0;
    return static_cast<unsigned int>(f);
}

// Append a segment number to a bucket's list; false when memory runs out.
static bool list_append(icmAlloc* al, unsigned int** listp, unsigned int s) {
    unsigned int* list = *listp;
    if (list == nullptr) {
        list = static_cast<unsigned int*>(al->malloc(5 * sizeof(unsigned int)));
        if (list == nullptr) return false;
        list[0] = 5;
        list[1] = 2;
        *listp = list;
    } else if (list[1] == list[0]) {
        unsigned int cap = size_mul(list[0], 2);
        if (cap == ICM_SIZE_OVERFLOW || size_mul_overflows(cap, sizeof(unsigned int))) return false;
        void* grown = al->realloc(list, cap * static_cast<unsigned int>(sizeof(unsigned int)));
        if (grown == nullptr) return false;
        list = static_cast<unsigned int*>(grown);
        list[0] = cap;
        *listp = list;
    }
    list[list[1]++] = s;
    return true;
}

// The cell of a value that is not NaN in a monotonic table's cell index,
// clipped to the cells; cells run against the values of a falling table,
// so that the entries' cells never decrease.
static unsigned int cell_of(const icmInverseTable1D* t, double v) {
    const double g = (v - t->valueMin) * t->cellScale;
    const unsigned int last = t->cellCount - 1;
    unsigned int c;
    if (!(g > 0.0)) c = 0;
    else if (g >= static_cast<double>(last)) c = last;
    else c = static_cast<unsigned int>(g);
    return t->monotonic > 0 ? c : last - c;
}

// The cell index of a monotonic table (see the header): four cells per
// entry, at most 2^20. Tables it cannot take (an infinite entry or range, a
// flat table, a range so small that the scales overflow) are marked not
// monotonic and use the bucket lists alone. False when memory runs out.
static bool build_cells(icmAlloc* al, icmInverseTable1D* t) {
    const unsigned int n = t->entryCount;
    const double* e = t->entries;
    bool finite = true;
    for (unsigned int i = 0; i < n; i++) finite = finite && std::isfinite(e[i]);
    const double range = t->valueMax - t->valueMin;
    t->cellCount = n < (1u << 18) ? 4 * n : (1u << 20);
    t->cellScale = static_cast<double>(t->cellCount) / range;
    if (t->monotonic == 0 || n < 2 || !finite || !(range > 0.0) || !std::isfinite(range) ||
        !std::isfinite(t->cellScale) || !std::isfinite(t->bucketScale)) {
        t->monotonic = 0;
        t->cellCount = 0;
        return true;
    }
    t->cellFirst = static_cast<unsigned int*>(al->malloc((t->cellCount + 1) * sizeof(unsigned int)));
    if (t->cellFirst == nullptr) return false;
    unsigned int i = 1;
    t->cellSpan = 0;
    for (unsigned int c = 0; c <= t->cellCount; c++) {
        while (i < n && cell_of(t, e[i]) < c) i++;
        t->cellFirst[c] = i;
        if (c > 0 && i - t->cellFirst[c - 1] > t->cellSpan) t->cellSpan = i - t->cellFirst[c - 1];
    }
    return true;
}

static void release_buckets(icmAlloc* al, icmInverseTable1D* t) {
    if (t->buckets != nullptr) {
        for (unsigned int i = 0; i < t->bucketCount; i++)
            if (t->buckets[i] != nullptr) al->free(t->buckets[i]);
        al->free(t->buckets);
    }
    if (t->cellFirst != nullptr) al->free(t->cellFirst);
    t->cellFirst = nullptr;
    t->cellCount = 0;
    t->cellSpan = 0;
    t->monotonic = 0;
    t->buckets = nullptr;
    t->bucketCount = 0;
    t->entryCount = 0;
    t->entries = nullptr;
    t->built = 0;
}

int inverse_table_build(icc* p, icmInverseTable1D* t, unsigned int n, const double* entries) {
    icmAlloc* al = p->allocator;
    if (t->built) release_buckets(al, t);
    t->entryCount = n;
    t->entries = entries;
    t->valueMin = 1e300;
    t->valueMax = -1e300;
    t->minEntry = t->maxEntry = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (entries[i] > t->valueMax) {
            t->valueMax = entries[i];
            t->maxEntry = i;
        }
        if (entries[i] < t->valueMin) {
            t->valueMin = entries[i];
            t->minEntry = i;
        }
    }
    bool rising = true, falling = true;
    for (unsigned int i = 0; i + 1 < n; i++) {
        rising = rising && entries[i] <= entries[i + 1];
        falling = falling && entries[i] >= entries[i + 1];
    }
    // A NaN entry fails the comparisons next to it, so its table is neither.
    t->monotonic = rising ? 1 : falling ? -1 : 0;
    unsigned int sum = size_add(n, 2);
    if (sum == ICM_SIZE_OVERFLOW || size_mul_overflows(n, 4)) {
        release_buckets(al, t);
        return 2;
    }
    t->bucketCount = sum / 2;
    t->bucketScale = static_cast<double>(t->bucketCount) / (t->valueMax - t->valueMin);
    t->buckets = static_cast<unsigned int**>(al->calloc(t->bucketCount, sizeof(unsigned int*)));
    if (t->buckets == nullptr) {
        release_buckets(al, t);
        return 2;
    }
    for (unsigned int s = 0; s + 1 < n; s++) {
        unsigned int a = bucket_of(t, entries[s]);
        unsigned int b = bucket_of(t, entries[s + 1]);
        if (a > b) {
            unsigned int x = a;
            a = b;
            b = x;
        }
        for (unsigned int j = a; j <= b; j++) {
            if (!list_append(al, &t->buckets[j], s)) {
                release_buckets(al, t);
                return 2;
            }
        }
    }
    if (!build_cells(al, t)) {
        release_buckets(al, t);
        return 2;
    }
    t->built = 1;
    return 0;
}

// No segment holds the value: use the nearest entry (the lowest on ties).
// Outside the table's range that is the first smallest or largest entry; a
// NaN is near nothing and gives entry 0. Needs two entries or more.
static int nearest_entry(const icmInverseTable1D* t, double* out, double y) {
    const unsigned int n = t->entryCount;
    const double* e = t->entries;
    unsigned int k = 0;
    if (std::isnan(y)) {
        k = 0;
    } else if (y < t->valueMin) {
        k = t->minEntry;
    } else if (y > t->valueMax) {
        k = t->maxEntry;
    } else {
        double best = std::fabs(y - e[0]);
        for (unsigned int i = 1; i < n; i++) {
            const double d = std::fabs(y - e[i]);
            if (d < best) {
                best = d;
                k = i;
            }
        }
    }
    *out = static_cast<double>(k) / (n - 1);
    return 1;
}

int inverse_table_lookup(const icmInverseTable1D* t, double* out, double y) {
    const unsigned int n = t->entryCount;
    const double* e = t->entries;
    if (n < 2) {
        // No segments: a single entry is position 0.
        *out = 0.0;
        return n == 1 && y == e[0] ? 0 : 1;
    }
    if (t->monotonic != 0 && !std::isnan(y)) {
        // The bucket scan below gives the first segment that holds the
        // value: on a monotonic table the segments that hold it are
        // consecutive and all touch its bucket, and the first of them ends
        // on the first entry (from 1) that reaches the value. Only that
        // segment can hold it; when it does not, none does.
        const unsigned int c = cell_of(t, y);
        unsigned int i = t->cellFirst[c];
        const unsigned int end = t->cellFirst[c + 1];
        const bool rising = t->monotonic > 0;
        if (t->cellSpan <= 4) {
            // The entries of the cell that fall short of the value come
            // first; counted without a branch (all four reads independent).
            unsigned int count = 0;
            for (unsigned int k = 0; k < 4; k++) {
                const unsigned int at = i + k < n ? i + k : n - 1;
                count += (i + k < end) & (rising ? e[at] < y : e[at] > y);
            }
            i += count;
        } else if (rising) {
            while (i < end && e[i] < y) i++;
        } else {
            while (i < end && e[i] > y) i++;
        }
        if (i < n) {
            const unsigned int s = i - 1;
            const double lo = e[s], hi = e[s + 1];
            if ((lo <= y && y <= hi) || (hi <= y && y <= lo)) {
                const double pos = hi == lo ? s + 0.5 : s + (y - lo) / (hi - lo);
                *out = pos / (n - 1);
                return 0;
            }
        }
        return nearest_entry(t, out, y);
    }
    const unsigned int last = n - 2 < t->bucketCount - 1 ? n - 2 : t->bucketCount - 1;
    double f = (y - t->valueMin) * t->bucketScale;
    unsigned int j;
    if (std::isnan(f)) {
        j = last;
    } else {
        if (f < 0.0) f = 0.0;
        if (f > static_cast<double>(t->bucketCount - 1)) f = static_cast<double>(t->bucketCount - 1);
        j = static_cast<unsigned int>(f);  // f is clipped to 0..last: truncation is the floor
        if (j > n - 2) j = n - 2;
    }
    if (const unsigned int* list = t->buckets[j]; list != nullptr) {
        for (unsigned int k = 2; k < list[1]; k++) {
            const unsigned int s = list[k];
            const double lo = e[s], hi = e[s + 1];
            if ((lo <= y && y <= hi) || (hi <= y && y <= lo)) {
                const double pos = hi == lo ? s + 0.5 : s + (y - lo) / (hi - lo);
                *out = pos / (n - 1);
                return 0;
            }
        }
    }
    return nearest_entry(t, out, y);
}

void inverse_table_free(icc* p, icmInverseTable1D* t) {
    if (!t->built) return;
    release_buckets(p->allocator, t);
}

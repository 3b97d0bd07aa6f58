// A bucket index over the values of a one-dimensional table, for finding the
// input position that gives a value without scanning the table. Used by the
// reverse lookup of table curves and by the Lut's inverse tables.
#pragma once

class icc;

struct icmInverseTable1D {
    int built = 0;
    double valueMin = 0.0;
    double valueMax = 0.0;
    double bucketScale = 0.0;  // bucketCount / (valueMax - valueMin)
    unsigned int bucketCount = 0;
    // For each bucket a list (or nullptr): [0] capacity, [1] elements in use
    // counting these two, [2..] the numbers of the segments that touch the
    // bucket, in increasing order. Segment s runs from entries[s] to entries[s+1].
    unsigned int** buckets = nullptr;
    unsigned int entryCount = 0;
    const double* entries = nullptr;  // not owned
    // The first entry equal to valueMin and to valueMax: the nearest entries
    // of any value below or above the table's range.
    unsigned int minEntry = 0;
    unsigned int maxEntry = 0;
    // A monotonic table of finite entries and a finite, non-zero range
    // (1: never falling, -1: never rising and falling somewhere; 0: any
    // other) is searched without the bucket lists: the first segment that
    // holds a value is the one that ends on the first entry (from entry 1)
    // that reaches it, found from a finer cell index. cellFirst[c] (c in
    // 0..cellCount) is the first entry from 1 on whose cell is c or beyond
    // (entryCount when none); the entry that reaches a value of cell c lies
    // in cellFirst[c]..cellFirst[c + 1]. Cells run along the values for a
    // rising table and against them for a falling one.
    int monotonic = 0;
    unsigned int cellCount = 0;
    double cellScale = 0.0;  // cellCount / (valueMax - valueMin)
    unsigned int* cellFirst = nullptr;
    unsigned int cellSpan = 0;  // the most entries of one cell
};

// Build the index over n entries (kept by pointer, not copied). Returns 0, or
// 2 when memory is not available; built stays 0 then and nothing is kept.
int inverse_table_build(icc* p, icmInverseTable1D* t, unsigned int n, const double* entries);

// out = the position in 0..1 of an input that gives the value in. Returns 0
// when a segment contains the value, 1 when the nearest entry was used.
int inverse_table_lookup(const icmInverseTable1D* t, double* out, double in);

// Release the index's memory and mark it not built.
void inverse_table_free(icc* p, icmInverseTable1D* t);

// The fast row loop of the converter: the same output raster and the same
// printed text as the straightforward loop, with less work per pixel and
// rows converted on several threads.
#pragma once

#include <cstdio>

#include "apps/conv_run.h"
#include "apps/conv_session.h"

// What a row loop works on, set up by the run.
struct RowLoop {
    ProfileSession* ins;   // forward lookup: device to PCS
    ProfileSession* outs;  // backward lookup: PCS to device
    int inKind;
    int outKind;
    FILE* inFp;   // on the first pixel byte
    FILE* outFp;  // after the header
    unsigned int width;
    unsigned int height;
    FILE* out;  // messages
};

// Runs the row loop. Returns false, having read and printed nothing, when
// its buffers can't be set up; the caller then runs the straightforward loop.
// The lookups must not fail (status above 1) on any input: the run checks
// that through its test conversions, which also build the lookups' lazily
// built state before any thread starts.
bool fast_row_loop(const RowLoop& loop, const ConvertOptions& options);

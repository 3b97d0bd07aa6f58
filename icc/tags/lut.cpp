// The Lut tag type: reading, writing, sizing, dumping and allocating 'mft1'
// and 'mft2' tags.
#include "icc/tags/lut.h"

// Converts lookup-table tags between their 8 or 16 bit file coding and three arrays of doubles:
// input curves, colour grid and output curves. typeSig selects the coding, and the channel, grid
// and entry counts determine all sizes. Those counts are set first, then allocate makes the tables
// fit and works out the grid strides, and only then are values filled in; read goes through the
// same steps. write and the table part of dump compare the counts with the allocated sizes before
// touching the arrays. The reverse indexes point into the input and output tables and are released
// when a table's size changes.
static constexpr unsigned int sigLut8 = icm_sig("mft1");
static constexpr unsigned int sigLut16 = icm_sig("mft2");

// New objects use the 16 bit coding; read replaces typeSig with the signature it finds.
icmLut::icmLut(icc* owner_) : icmTagObject(owner_, sigLut16) {}

// The indexes own their lists but not the entries they point to, so both indexes and tables have
// to be released.
icmLut::~icmLut() {
    free_inverse(inverseInput);
    free_inverse(inverseOutput);
    icm_free_array(owner, inputTable);
    icm_free_array(owner, clutTable);
    icm_free_array(owner, outputTable);
}

// All records, not only those of the current channel counts: a caller may
// have lowered a count since an index was built.
void icmLut::free_inverse(icmInverseTable1D* records) {
    // Records that were not built are skipped by inverse_table_free, so going through the full
    // range is harmless.
    for (unsigned int c = 0; c < ICM_LUT_MAX_CHAN; c++) inverse_table_free(owner, &records[c]);
}

icmTagObject* new_icmLut(icc* owner) { return icm_new_tag<icmLut>(owner); }

unsigned int icmLut::input_count() const { return size_mul(inputChan, inputEntries); }
// One value per output channel at each grid point: 3 inputs with 17 points and 4 outputs need 17 *
// 17 * 17 * 4 = 19652 values.
unsigned int icmLut::clut_count() const { return size_mul(outputChan, size_pow(clutPoints, inputChan)); }
unsigned int icmLut::output_count() const { return size_mul(outputChan, outputEntries); }

bool icmLut::tables_match() const {
    // The channel limits come first because the grid dump indexes a fixed array by input channel.
    // An overflowed count cannot match, as alloc_table does not record one as allocated.
    return inputChan <= ICM_LUT_MAX_CHAN && outputChan <= ICM_LUT_MAX_CHAN && input_count() == inputAllocated &&
           clut_count() == clutAllocated && output_count() == outputAllocated;
}

unsigned int icmLut::get_size() {
    // For 8 bit, 3 inputs, 3 outputs and 17 grid points this is 48 + 768 + 14739 + 768 = 16323
    // bytes. The 16 bit form has a head 4 bytes longer, for the two entry counts, and two bytes
    // per value.
    unsigned int n = size_add(size_add(input_count(), clut_count()), output_count());
    if (typeSig == sigLut8) return size_add(48, n);
    return size_add(52, size_mul(2, n));
}

int icmLut::matrix_is_nonunity() const {
    // Compares exactly, so a matrix that is off by one rounding step counts as non-unity.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            if (lutMatrix[r][c] != (r == c ? 1.0 : 0.0)) return 1;
    return 0;
}

void icmLut::compute_strides() {
    unsigned int n = inputChan < ICM_LUT_MAX_CHAN ? inputChan : ICM_LUT_MAX_CHAN;
    if (n > 0) {
        // Strides count doubles, and the last input channel varies fastest. With 3 inputs, 3
        // outputs and 17 points they are 867, 51 and 3.
        gridStride[n - 1] = static_cast<int>(outputChan);
        for (int c = static_cast<int>(n) - 2; c >= 0; c--)
            gridStride[c] = gridStride[c + 1] * static_cast<int>(clutPoints);
    }
    cubeOffsets[0] = 0;
    // Builds the offsets of a grid cell's corners by doubling: bit c of the index means one step
    // along channel c. For strides 867, 51 and 3 the list is 0, 867, 51, 918, 3, 870, 54, 921.
    for (unsigned int c = 0; c < n; c++) {
        unsigned int half = 1u << c;
        for (unsigned int j = 0; j < half; j++) cubeOffsets[half + j] = cubeOffsets[j] + gridStride[c];
    }
}

// (Re)allocate one table for count doubles; an unchanged count keeps it.
static int alloc_table(icc* p, double*& table, unsigned int& allocated, unsigned int count, const char* name) {
    if (count == ICM_SIZE_OVERFLOW) return p->fail(1, "icmLut_alloc size overflow");
    if (size_mul_overflows(count, sizeof(double))) return p->fail(1, "icmLut_alloc: size overflow");
    if (count == allocated) return 0;
    icm_free_array(p, table);
    // Reset before the request, so a failed calloc leaves a count that tables_match rejects.
    allocated = 0;
    // A table of no values is a success and has no array.
    if (count == 0) return 0;
    table = static_cast<double*>(p->allocator->calloc(count, sizeof(double)));
    if (table == nullptr) return p->fail(2, "icmLut_alloc: calloc() of Lut %s data failed", name);
    allocated = count;
    return 0;
}

int icmLut::allocate() {
    if (inputChan > ICM_LUT_MAX_CHAN)
        return owner->fail(1, "icmLut_alloc: Can't handle > %d input channels\n", ICM_LUT_MAX_CHAN);
    if (outputChan > ICM_LUT_MAX_CHAN)
        return owner->fail(1, "icmLut_alloc: Can't handle > %d output channels\n", ICM_LUT_MAX_CHAN);
    // An index over a table that is replaced would point into freed memory.
    if (input_count() != inputAllocated) free_inverse(inverseInput);
    if (output_count() != outputAllocated) free_inverse(inverseOutput);
    // A failure part way leaves the earlier tables resized; the failed one no longer matches its
    // count, so write refuses the object.
    if (int rv = alloc_table(owner, inputTable, inputAllocated, input_count(), "inputTable"); rv != 0) return rv;
    if (int rv = alloc_table(owner, clutTable, clutAllocated, clut_count(), "clutTable"); rv != 0) return rv;
    if (int rv = alloc_table(owner, outputTable, outputAllocated, output_count(), "outputTable"); rv != 0)
        return rv;
    // Needed even when no table was replaced, because the same total can have another shape: one
    // input with 4 points and 1 output, or with 2 points and 2 outputs, both hold 4 values but
    // have strides 1 and 2.
    compute_strides();
    return 0;
}

int icmLut::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // Only the signature is required at first, since it decides whether the head is 48 or 52
    // bytes.
    if (int rv = icm_tag_read_bytes(owner, "icmLut", len, offset, 4, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();

    unsigned int sig = static_cast<unsigned int>(read_SInt32Number(bp));
    if (sig != sigLut8 && sig != sigLut16) return owner->fail(1, "icmLut_read: Wrong tag type for icmLut");
    typeSig = sig;
    bool lut8 = sig == sigLut8;
    if (len < (lut8 ? 48u : 52u)) return owner->fail(1, "icmLut_read: Tag too small to be legal");

    inputChan = read_UInt8Number(bp + 8);
    outputChan = read_UInt8Number(bp + 9);
    clutPoints = read_UInt8Number(bp + 10);
    if (inputChan > ICM_LUT_MAX_CHAN)
        return owner->fail(1, "icmLut_read: Can't handle > %d input channels\n", ICM_LUT_MAX_CHAN);
    if (outputChan > ICM_LUT_MAX_CHAN)
        return owner->fail(1, "icmLut_read: Can't handle > %d output channels\n", ICM_LUT_MAX_CHAN);
    // The matrix is stored row by row in 4-byte fixed-point numbers, filling bytes 12 to 47.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) lutMatrix[r][c] = read_S15Fixed16Number(bp + 12 + 4 * (3 * r + c));
    if (lut8) {
        // The 8 bit form stores no entry counts; its curves have 256 entries by definition.
        inputEntries = 256;
        outputEntries = 256;
    } else {
        inputEntries = read_UInt16Number(bp + 48);
        outputEntries = read_UInt16Number(bp + 50);
    }
    // Interpolation needs two grid points and two table entries per
    // dimension; a tag with fewer cannot be evaluated and is refused here.
    if (clutPoints < 2) return owner->fail(1, "icmLut_read: CLUT resolution must be at least 2");
    if (inputEntries < 2 || outputEntries < 2)
        return owner->fail(1, "icmLut_read: 16 bit Input and Output tables must each have at least 2 entries");

    // Computed from the counts just read, and checked before allocate so that a short tag cannot
    // demand huge tables: 4 inputs of 255 points with 3 outputs already exceed 32 bits. It also
    // keeps decode inside the buffer. Extra bytes at the end are tolerated.
    unsigned int size = get_size();
    if (size == ICM_SIZE_OVERFLOW || size > len) return owner->fail(1, "icmLut_read: Tag wrong size for contents");
    if (int rv = allocate(); rv != 0) return rv;

    const unsigned char* p = bp + (lut8 ? 48 : 52);
    unsigned int step = lut8 ? 1 : 2;
    // p is captured by reference and moves on through all three calls, so their order must be the
    // file's order: input, grid, output.
    auto decode = [&](double* table, unsigned int count) {
        for (unsigned int i = 0; i < count; i++, p += step) table[i] = lut8 ? read_DCS8Number(p) : read_DCS16Number(p);
    };
    decode(inputTable, inputAllocated);
    decode(clutTable, clutAllocated);
    decode(outputTable, outputAllocated);
    compute_strides();
    return 0;
}

int icmLut::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmLut_write get_size overflow");
    // Encoding reads every table element; the tables must fit the counts.
    if (!tables_match()) return owner->fail(1, "icmLut_write: tables are not allocated for the current sizes");
    // The shared start repeats the size check, which has passed by now.
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmLut", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    bool lut8 = typeSig == sigLut8;

    if (int rv = write_UInt8Number(inputChan, bp + 8); rv != 0)
        return owner->fail(rv, "icmLut_write: write_UInt8Number() failed");
    if (int rv = write_UInt8Number(outputChan, bp + 9); rv != 0)
        return owner->fail(rv, "icmLut_write: write_UInt8Number() failed");
    if (int rv = write_UInt8Number(clutPoints, bp + 10); rv != 0)
        return owner->fail(rv, "icmLut_write: write_UInt8Number() failed");
    write_UInt8Number(0, bp + 11);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            if (int rv = write_S15Fixed16Number(lutMatrix[r][c], bp + 12 + 4 * (3 * r + c)); rv != 0)
                return owner->fail(rv, "icmLut_write: write_S15Fixed16Number() failed");

    if (lut8) {
        // This form has no field in which another length could be recorded, so a reader would
        // misplace the tables that follow.
        if (inputEntries != 256 || outputEntries != 256)
            return owner->fail(1, "icmLut_write: 8 bit Input and Output tables must be 256 entries");
    } else {
        // Exactly 4096 entries are still accepted.
        if (inputEntries > 4096 || outputEntries > 4096)
            return owner->fail(1, "icmLut_write: 16 bit Input and Output tables must each be less than 4096 entries");
        if (int rv = write_UInt16Number(inputEntries, bp + 48); rv != 0)
            return owner->fail(rv, "icmLut_write: write_UInt16Number() failed");
        if (int rv = write_UInt16Number(outputEntries, bp + 50); rv != 0)
            return owner->fail(rv, "icmLut_write: write_UInt16Number() failed");
    }

    unsigned char* p = bp + (lut8 ? 48 : 52);
    // Like decode, this advances the shared p, so the calls below fix the table order. The first
    // value that cannot be encoded stops the write.
    auto encode = [&](const double* table, unsigned int count, const char* name) -> int {
        for (unsigned int i = 0; i < count; i++) {
            if (lut8) {
                if (int rv = write_DCS8Number(table[i], p); rv != 0)
                    return owner->fail(rv, "icmLut_write: %s write_DCS8Number() failed", name);
                p += 1;
            } else {
                if (int rv = write_DCS16Number(table[i], p); rv != 0)
                    return owner->fail(rv, "icmLut_write: %s write_DCS16Number(%f) failed", name, table[i]);
                p += 2;
            }
        }
        return 0;
    };
    if (int rv = encode(inputTable, inputAllocated, "inputTable"); rv != 0) return rv;
    if (int rv = encode(clutTable, clutAllocated, "clutTable"); rv != 0) return rv;
    if (int rv = encode(outputTable, outputAllocated, "outputTable"); rv != 0) return rv;

    // The file offset is first used here, so the failures above happen before the tag is placed in
    // the file.
    return icm_tag_write_end(owner, "icmLut", offset, buf, len);
}

// Rows of one value per channel: entry i of every channel's table.
static void dump_tables(icmFile* op, const double* table, unsigned int chans, unsigned int entries) {
    for (unsigned int i = 0; i < entries; i++) {
        op->printf("    %3u: ", i);
        // Each channel's entries lie together: with 256 entries, entry 5 of channel 2 is at 2 *
        // 256 + 5 = 517.
        for (unsigned int c = 0; c < chans; c++) op->printf(" %1.10f", table[c * entries + i]);
        op->printf("\n");
    }
}

void icmLut::dump(icmFile* op, int verb) {
    if (verb < 1) return;
    op->printf(typeSig == sigLut8 ? "Lut8:\n" : "Lut16:\n");
    op->printf("  Input Channels = %u\n", inputChan);
    op->printf("  Output Channels = %u\n", outputChan);
    op->printf("  CLUT resolution = %u\n", clutPoints);
    op->printf("  Input Table entries = %u\n", inputEntries);
    op->printf("  Output Table entries = %u\n", outputEntries);
    op->printf("  XYZ matrix =  %f, %f, %f\n", lutMatrix[0][0], lutMatrix[0][1], lutMatrix[0][2]);
    op->printf("                %f, %f, %f\n", lutMatrix[1][0], lutMatrix[1][1], lutMatrix[1][2]);
    op->printf("                %f, %f, %f\n", lutMatrix[2][0], lutMatrix[2][1], lutMatrix[2][2]);
    // Verbosity 1 ends with the head; the tables need 2 or more.
    if (verb < 2) return;
    // The table contents are printed only when they fit the counts.
    bool ok = tables_match();

    op->printf("  Input table:\n");
    if (ok) dump_tables(op, inputTable, inputChan, inputEntries);

    op->printf("\n  CLUT table:\n");
    if (inputChan > ICM_LUT_MAX_CHAN) {
        op->printf("  !!Can't dump > %d input channel CLUT table!!\n", ICM_LUT_MAX_CHAN);
    } else if (ok && clutAllocated > 0) {
        unsigned int g[ICM_LUT_MAX_CHAN] = {};
        // The test avoids a division by zero when there are no output channels.
        unsigned int points = outputChan > 0 ? clutAllocated / outputChan : 0;
        for (unsigned int pt = 0; pt < points; pt++) {
            op->printf("   ");
            for (unsigned int c = 0; c < inputChan; c++) op->printf(" %2u", g[c]);
            op->printf(":");
            for (unsigned int o = 0; o < outputChan; o++) op->printf(" %1.10f", clutTable[pt * outputChan + o]);
            op->printf("\n");
            // Next grid point, last input channel fastest.
            for (int c = static_cast<int>(inputChan) - 1; c >= 0; c--) {
                // Counts like an odometer: a channel that reaches clutPoints returns to 0 and
                // carries into the one before it. With 2 points and 3 inputs, 0 0 1 is followed by
                // 0 1 0, matching the order of clutTable.
                if (++g[c] < clutPoints) break;
                g[c] = 0;
            }
        }
    }

    op->printf("\n  Output table:\n");
    if (ok) dump_tables(op, outputTable, outputChan, outputEntries);
}

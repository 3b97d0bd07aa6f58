// The Lut tag type: 'mft1' and 'mft2' reading, writing, sizing, dumping and
// allocating, with the strides and corner offsets derived from the sizes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "icc/tags/lut.h"
#include "tests/support/bytes.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::written;

namespace {

// Sizes that fix a tag's layout. The counts go into single bytes for in, out and grid, and into
// 16-bit fields for the entries, so lut_tag can only express a grid up to 255. For "mft1" the two
// entry counts are ignored, because that type has 256 entries per table by definition.
struct LutShape {
    const char* type;  // "mft1" or "mft2"
    unsigned in, out, grid;
    unsigned inEntries = 256, outEntries = 256;  // stored for mft2 only
};

// Integer power for the number of CLUT points, grid to the power of in. The product is a plain
// unsigned and wraps when it is too large, so it suits only shapes that are really built. The
// oversized tags in these tests are made by patching count bytes instead.
unsigned ipow(unsigned a, unsigned n) {
    unsigned r = 1;
    for (unsigned i = 0; i < n; i++) r *= a;
    return r;
}

// A hand-made Lut tag. Table element k (counting through input tables, CLUT
// and output tables in file order) has the raw code code(k).
Bytes lut_tag(const LutShape& s, const std::function<unsigned(unsigned)>& code, const double m[9] = nullptr) {
    // A null m stands for the unit matrix, which is what a Lut without a matrix step carries.
    static const double unity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (m == nullptr) m = unity;
    bool lut8 = std::string(s.type) == "mft1";
    Bytes b;
    b.sig(s.type).u32(0).u8(s.in).u8(s.out).u8(s.grid).u8(0);
    for (int i = 0; i < 9; i++) b.s15f16(m[i]);
    // The stored entry counts exist only in "mft2", which is why its head is 52 bytes against 48:
    // 12 bytes of signature, reserved field and counts, 36 of matrix, then 4 for the two counts.
    unsigned ie = lut8 ? 256 : s.inEntries, oe = lut8 ? 256 : s.outEntries;
    if (!lut8) b.u16(ie).u16(oe);
    // One running index covers the three tables. With 3 in, 3 out and 17 points as "mft1",
    // elements 0 to 767 are input tables, 768 to 15506 the CLUT and 15507 to 16274 the output
    // tables.
    unsigned n = s.in * ie + s.out * ipow(s.grid, s.in) + s.out * oe;
    // The mask lets code return any number: "mft1" keeps the low 8 bits and "mft2" the low 16.
    for (unsigned k = 0; k < n; k++) lut8 ? b.u8(code(k) & 0xff) : b.u16(code(k) & 0xffff);
    return b;
}

// The multiplier is odd, so the low 8 bits take 256 different values before repeating and the low
// 16 bits 65536. Neighbouring elements therefore differ, and a table read one element off shows.
// The codes start 13, 252 in 8 bits.
unsigned pattern(unsigned k) { return k * 7919u + 13u; }

// A profile holding one tag under A2B0.
struct OneLut {
    // The profile bytes and the opened profile both live in pr. A tag with bad contents still lets
    // the profile open; the failure comes from read().
    explicit OneLut(const Bytes& tag, icmAlloc* al = nullptr)
        : pr(make_profile({{"A2B0", tag}}, make_header("prtr", "CMYK", "Lab ")), al) {}
    // The profile owns the returned Lut, so callers do not delete it and must not use it once the
    // OneLut is gone. Null means the tag was refused, with the reason in pr.p->errorText.
    icmLut* read() { return static_cast<icmLut*>(pr.p->read_tag(icm_sig("A2B0"))); }
    ProfileFromBytes pr;
};

// A Lut made in memory, freed with its profile.
struct MemLut {
    MemLut() : p(new_icc()), lut(static_cast<icmLut*>(new_icmLut(p))) {}
    // The Lut is deleted before the profile it was created from.
    ~MemLut() {
        lut->del();
        p->del();
    }
    // Members initialise in declaration order, so p has to stay above lut, whose initialiser uses
    // it.
    icc* p;
    icmLut* lut;
};

}  // namespace

// A new Lut has zero counts, so its size is the head alone. Changing typeSig is enough to move
// get_size from 52 to 48, as "mft1" has no stored entry counts.
TEST(Lut, NewLutDefaults) {
    MemLut m;
    EXPECT_EQ(m.lut->typeSig, icm_sig("mft2"));
    EXPECT_EQ(m.lut->refCount, 1);
    EXPECT_EQ(m.lut->matrix_is_nonunity(), 0);
    EXPECT_EQ(m.lut->inputTable, nullptr);
    EXPECT_EQ(m.lut->clutTable, nullptr);
    EXPECT_EQ(m.lut->inputChan + m.lut->outputChan + m.lut->clutPoints, 0u);
    EXPECT_EQ(m.lut->get_size(), 52u);
    m.lut->typeSig = icm_sig("mft1");
    EXPECT_EQ(m.lut->get_size(), 48u);
}

// 3 in, 3 out, 17 points: 48 + 768 + 14739 + 768 = 16323 bytes. A shorter tag
// fails, a longer one reads and writes back as the 16323 bytes.
TEST(Lut, Mft1SizeAgainstTagLength) {
    Bytes full = lut_tag({"mft1", 3, 3, 17}, pattern);
    ASSERT_EQ(full.size(), 16323u);
    struct Case {
        long delta;
        bool ok;
    } cases[] = {{-1, false}, {0, true}, {16400 - 16323, true}};
    for (const Case& c : cases) {
        Bytes t = full;
        // A negative delta cuts the tag; a positive one appends a nonzero filler, so filler copied
        // into the written tag would show in the final comparison.
        t.vec().resize(full.size() + c.delta, 0x5a);
        OneLut one(t);
        ASSERT_EQ(one.pr.status, 0) << one.pr.p->errorText;
        icmLut* lut = one.read();
        if (!c.ok) {
            EXPECT_EQ(lut, nullptr);
            EXPECT_STREQ(one.pr.p->errorText, "icmLut_read: Tag wrong size for contents");
            EXPECT_EQ(one.pr.p->errorCode, 1);
            continue;
        }
        ASSERT_NE(lut, nullptr) << one.pr.p->errorText;
        EXPECT_EQ(lut->typeSig, icm_sig("mft1"));
        EXPECT_EQ(lut->get_size(), 16323u);
        EXPECT_EQ(lut->inputEntries, 256u);
        EXPECT_EQ(lut->outputEntries, 256u);
        // First input entry, first CLUT value, last output value.
        EXPECT_DOUBLE_EQ(lut->inputTable[0], (pattern(0) & 0xff) / 255.0);
        EXPECT_DOUBLE_EQ(lut->clutTable[0], (pattern(768) & 0xff) / 255.0);
        // The index of the last output value follows from the file order: 768 input elements,
        // 14739 CLUT elements, then 767 more gives 16274.
        EXPECT_DOUBLE_EQ(lut->outputTable[767], (pattern(16274) & 0xff) / 255.0);
        EXPECT_EQ(written(lut), full.vec());
    }
}

// Uses a shape small enough to list its 12 codes by hand, with different input and output entry
// counts so that swapping the two would change the layout. The size is 52 + 12 * 2 = 76 bytes.
TEST(Lut, Mft2ReadWriteDump) {
    const double m[9] = {0.5, -1.25, 0, 0, 1, 0, 0.125, 0, 2};
    // 1 input, 2 outputs, 2 grid points, 2 input and 3 output entries.
    std::vector<unsigned> codes = {0, 65535,              // input table
                                   1, 2, 65534, 32768,    // CLUT: 2 points x 2 outputs
                                   0, 100, 65535,         // output table 0
                                   65535, 200, 0};        // output table 1
    Bytes t = lut_tag({"mft2", 1, 2, 2, 2, 3}, [&](unsigned k) { return codes[k]; }, m);
    OneLut one(t);
    icmLut* lut = one.read();
    ASSERT_NE(lut, nullptr) << one.pr.p->errorText;
    EXPECT_EQ(lut->typeSig, icm_sig("mft2"));
    EXPECT_EQ(lut->matrix_is_nonunity(), 1);
    // The matrix values are multiples of 1/8 and so exact in 16.16 fixed point, which allows
    // comparison without a tolerance.
    EXPECT_EQ(lut->lutMatrix[0][1], -1.25);
    EXPECT_EQ(lut->lutMatrix[2][0], 0.125);
    EXPECT_DOUBLE_EQ(lut->clutTable[3], 32768 / 65535.0);
    // Output tables are stored channel after channel, so element 4 is entry 1 of channel 1: 1 * 3
    // + 1. It was code 10 of the list, 200.
    EXPECT_DOUBLE_EQ(lut->outputTable[4], 200 / 65535.0);
    EXPECT_EQ(lut->get_size(), t.size());
    EXPECT_EQ(written(lut), t.vec());

    const std::string head =
        "Lut16:\n"
        "  Input Channels = 1\n"
        "  Output Channels = 2\n"
        "  CLUT resolution = 2\n"
        "  Input Table entries = 2\n"
        "  Output Table entries = 3\n"
        "  XYZ matrix =  0.500000, -1.250000, 0.000000\n"
        "                0.000000, 1.000000, 0.000000\n"
        "                0.125000, 0.000000, 2.000000\n";
    // The verbosity adds to the text: 0 prints nothing, 1 the head, 2 the tables as well. In the
    // dump an output row is one entry across the channels, so the stored order is transposed:
    // entry 1 shows 100 and 200 side by side.
    EXPECT_EQ(dumped(lut, 0), "");
    EXPECT_EQ(dumped(lut, 1), head);
    EXPECT_EQ(dumped(lut, 2), head +
                                  "  Input table:\n"
                                  "      0:  0.0000000000\n"
                                  "      1:  1.0000000000\n"
                                  "\n  CLUT table:\n"
                                  "     0: 0.0000152590 0.0000305180\n"
                                  "     1: 0.9999847410 0.5000076295\n"
                                  "\n  Output table:\n"
                                  "      0:  0.0000000000 1.0000000000\n"
                                  "      1:  0.0015259022 0.0030518044\n"
                                  "      2:  1.0000000000 0.0000000000\n");
}

TEST(Lut, Mft1DumpHeadingAndGridCoordinates) {
    // With the element number as its code, the two input tables use 0 to 511 and the CLUT starts
    // at 512. Masked to 8 bits, its four values are 0 to 3, printed as multiples of 1/255.
    Bytes t = lut_tag({"mft1", 2, 1, 2}, [](unsigned k) { return k; });
    OneLut one(t);
    icmLut* lut = one.read();
    ASSERT_NE(lut, nullptr) << one.pr.p->errorText;
    std::string d = dumped(lut, 2);
    EXPECT_EQ(d.find("Lut8:\n"), 0u);
    // Grid points in table order, last input fastest; values are codes 512..515.
    EXPECT_NE(d.find("\n  CLUT table:\n"
                     "     0  0: 0.0000000000\n"
                     "     0  1: 0.0039215686\n"
                     "     1  0: 0.0078431373\n"
                     "     1  1: 0.0117647059\n"
                     "\n  Output table:\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("\n    255:  0.0117647059\n"), std::string::npos) << d;  // code 771
}

// Tags that must be refused, with the message and status that say why.
TEST(Lut, ReadRefusesMalformedTags) {
    // Both helpers take the tag by value, so the two small tags stay intact for the cases that
    // follow and for the check that they read.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b.vec()[at] = v;
        return b;
    };
    auto cut = [](Bytes b, size_t n) {
        b.vec().resize(n);
        return b;
    };
    Bytes small8 = lut_tag({"mft1", 1, 1, 2}, pattern);
    // 64 bytes: the 52-byte head and six 16-bit elements. Byte 8 holds the inputs, 9 the outputs,
    // 10 the grid, 48 and 49 the input entries, 50 and 51 the output entries, high byte first, so
    // patching byte 49 or 51 alone sets a small count.
    Bytes small16 = lut_tag({"mft2", 1, 1, 2, 2, 2}, pattern);
    // Lowering a count makes the needed size smaller, so those tags are long enough and the
    // message has to name the count rather than the length. In the overflow case 255 to the power
    // of 15 fits no 64-bit integer, and it must still end as a wrong size instead of wrapping to a
    // small one.
    struct Case {
        const char* name;
        Bytes tag;
        const char* message;
    } cases[] = {
        {"mft1 head cut", cut(small8, 47), "icmLut_read: Tag too small to be legal"},
        {"mft2 head cut", cut(small16, 51), "icmLut_read: Tag too small to be legal"},
        {"16 inputs", with(small16, 8, 16), "icmLut_read: Can't handle > 15 input channels\n"},
        {"16 outputs", with(small16, 9, 16), "icmLut_read: Can't handle > 15 output channels\n"},
        {"size overflows", with(with(small16, 8, 15), 10, 255), "icmLut_read: Tag wrong size for contents"},
        {"tables cut", cut(small16, small16.size() - 1), "icmLut_read: Tag wrong size for contents"},
        {"mft1 tables cut", cut(small8, small8.size() - 1), "icmLut_read: Tag wrong size for contents"},
        {"1 grid point", with(small16, 10, 1), "icmLut_read: CLUT resolution must be at least 2"},
        {"0 grid points", with(small8, 10, 0), "icmLut_read: CLUT resolution must be at least 2"},
        {"1 input entry", with(small16, 49, 1),
         "icmLut_read: 16 bit Input and Output tables must each have at least 2 entries"},
        {"0 output entries", with(small16, 51, 0),
         "icmLut_read: 16 bit Input and Output tables must each have at least 2 entries"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneLut one(c.tag);
        ASSERT_EQ(one.pr.status, 0) << one.pr.p->errorText;
        EXPECT_EQ(one.read(), nullptr);
        EXPECT_STREQ(one.pr.p->errorText, c.message);
        EXPECT_EQ(one.pr.p->errorCode, 1);
    }
    // The unmodified tags read.
    EXPECT_NE(OneLut(small8).read(), nullptr);
    EXPECT_NE(OneLut(small16).read(), nullptr);

    // The profile never offers a tag below 4 bytes, nor another type to a
    // Lut; read directly.
    MemLut m;
    icmFile* f = new_icmFileMem(small16.data(), static_cast<unsigned>(small16.size()));
    m.p->file = f;
    EXPECT_EQ(m.lut->read(3, 0), 1);
    EXPECT_STREQ(m.p->errorText, "icmLut_read: Tag too small to be legal");
    // One byte more than the file holds: the length passes as a tag size, and the failure comes
    // from the file access.
    EXPECT_EQ(m.lut->read(static_cast<unsigned>(small16.size()) + 1, 0), 1);
    EXPECT_STREQ(m.p->errorText, "icmLut_read: fseek() or fread() failed");
    // Turns the signature into "mft3" in the vector that f was opened on; the next read must see
    // the change.
    small16.vec()[3] = '3';
    EXPECT_EQ(m.lut->read(static_cast<unsigned>(small16.size()), 0), 1);
    EXPECT_STREQ(m.p->errorText, "icmLut_read: Wrong tag type for icmLut");
    // A refused type leaves the Lut's own typeSig as it was.
    EXPECT_EQ(m.lut->typeSig, icm_sig("mft2"));
    // The profile outlives f here, so it must not be left pointing at a deleted file.
    m.p->file = nullptr;
    f->del();
}

// cubeOffsets[k] is the sum of gridStride[c] over the bits c of k; the
// strides step one grid point along each input channel.
TEST(Lut, StridesAndCornerOffsetsAfterRead) {
    // The shapes run from a single channel to 15 on either side. Fifteen inputs need a grid of 2,
    // which already gives 32768 points and as many cube corners.
    LutShape shapes[] = {{"mft2", 1, 1, 2, 2, 2}, {"mft1", 3, 3, 17}, {"mft2", 4, 3, 5, 2, 2},
                         {"mft2", 2, 15, 3, 2, 2}, {"mft2", 15, 1, 2, 2, 2}};
    for (const LutShape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.in) + " in " + std::to_string(s.out) + " out " + std::to_string(s.grid));
        OneLut one(lut_tag(s, pattern));
        icmLut* lut = one.read();
        ASSERT_NE(lut, nullptr) << one.pr.p->errorText;
        // The last input varies fastest, so its stride is one point, that is the output count, and
        // each earlier channel steps grid times further. For 4 in, 3 out and 5 points the strides
        // from channel 0 are 375, 75, 15, 3, and their sum 468 is the offset of the far corner.
        int expect = static_cast<int>(s.out), sum = 0;
        for (int c = static_cast<int>(s.in) - 1; c >= 0; c--) {
            EXPECT_EQ(lut->gridStride[c], expect);
            sum += expect;
            expect *= static_cast<int>(s.grid);
        }
        // Bit 0 of a corner number belongs to channel 0, the slowest one, not to the fastest.
        EXPECT_EQ(lut->cubeOffsets[1], lut->gridStride[0]);
        EXPECT_EQ(lut->cubeOffsets[(1u << s.in) - 1], sum);
        for (unsigned k = 0; k < (1u << s.in); k++) {
            int off = 0;
            for (unsigned c = 0; c < s.in; c++)
                if (k & (1u << c)) off += lut->gridStride[c];
            ASSERT_EQ(lut->cubeOffsets[k], off) << "corner " << k;
        }
    }
}

// The 16-bit type takes up to and including 4096 entries per table, the 8-bit type exactly 256,
// and values must lie in 0..1. Both ends of that range are written without error, while 1.5 and
// -0.25 are refused rather than clipped.
TEST(Lut, WriteLimits) {
    struct Case {
        const char* type;
        unsigned inEntries, outEntries;
        double value;  // put into the first CLUT element
        int status;
        const char* message;
    } cases[] = {
        {"mft2", 4096, 2, 0.5, 0, ""},
        {"mft2", 2, 4096, 1.0, 0, ""},
        {"mft2", 4097, 2, 0.5, 1, "icmLut_write: 16 bit Input and Output tables must each be less than 4096 entries"},
        {"mft2", 2, 4097, 0.5, 1, "icmLut_write: 16 bit Input and Output tables must each be less than 4096 entries"},
        {"mft1", 4096, 256, 0.5, 1, "icmLut_write: 8 bit Input and Output tables must be 256 entries"},
        {"mft1", 256, 2, 0.5, 1, "icmLut_write: 8 bit Input and Output tables must be 256 entries"},
        {"mft1", 256, 256, 0.0, 0, ""},
        {"mft2", 2, 2, 1.5, 1, "icmLut_write: clutTable write_DCS16Number(1.500000) failed"},
        {"mft2", 2, 2, -0.25, 1, "icmLut_write: clutTable write_DCS16Number(-0.250000) failed"},
        {"mft1", 256, 256, 1.5, 1, "icmLut_write: clutTable write_DCS8Number() failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.inEntries) + " " + std::to_string(c.value));
        MemLut m;
        icmLut* lut = m.lut;
        lut->typeSig = icm_sig(c.type[0] == 'm' && c.type[3] == '1' ? "mft1" : "mft2");
        lut->inputChan = 1;
        lut->outputChan = 1;
        lut->clutPoints = 2;
        lut->inputEntries = c.inEntries;
        lut->outputEntries = c.outEntries;
        ASSERT_EQ(lut->allocate(), 0) << m.p->errorText;
        // This has to come after allocate, which creates the table for the sizes set above.
        lut->clutTable[0] = c.value;
        // Starts at a value no case expects, so a status that was never set fails the check.
        int rv = -1;
        std::vector<uint8_t> out = written(lut, &rv);
        EXPECT_EQ(rv, c.status);
        if (c.status != 0) {
            EXPECT_STREQ(m.p->errorText, c.message);
            EXPECT_EQ(m.p->errorCode, c.status);
        }
    }
}

// With two entries per channel, element 3 is the last one of its table: entry 1 of channel 1. The
// value 2.0 cannot be encoded, and the error must name the table that holds it. The type stays at
// the default "mft2", hence the 16-bit wording.
TEST(Lut, WriteNamesTheFailingTable) {
    for (const char* table : {"inputTable", "outputTable"}) {
        MemLut m;
        icmLut* lut = m.lut;
        lut->inputChan = lut->outputChan = 2;
        lut->clutPoints = 2;
        lut->inputEntries = lut->outputEntries = 2;
        ASSERT_EQ(lut->allocate(), 0);
        (std::string(table) == "inputTable" ? lut->inputTable : lut->outputTable)[3] = 2.0;
        int rv = -1;
        written(lut, &rv);
        EXPECT_EQ(rv, 1);
        EXPECT_EQ(std::string(m.p->errorText), std::string("icmLut_write: ") + table + " write_DCS16Number(2.000000) failed");
    }
}

// Counts changed without allocate leave the tables too small for the write
// and the dump: the write refuses, the dump leaves the values out.
TEST(Lut, StaleTablesAreNotEncoded) {
    MemLut m;
    icmLut* lut = m.lut;
    lut->inputChan = lut->outputChan = 1;
    lut->clutPoints = 2;
    lut->inputEntries = lut->outputEntries = 2;
    ASSERT_EQ(lut->allocate(), 0);
    // The CLUT was allocated for 2 values and the new grid calls for 9, so encoding by the counts
    // would run past the table.
    lut->clutPoints = 9;
    int rv = -1;
    written(lut, &rv);
    EXPECT_EQ(rv, 1);
    EXPECT_STREQ(m.p->errorText, "icmLut_write: tables are not allocated for the current sizes");
    std::string d = dumped(lut, 3);
    EXPECT_NE(d.find("\n  CLUT table:\n\n  Output table:\n"), std::string::npos) << d;
}

TEST(Lut, AllocateKeepsOrResetsAndChecksLimits) {
    MemLut m;
    icmLut* lut = m.lut;
    lut->inputChan = 3;
    lut->outputChan = 2;
    lut->clutPoints = 3;
    lut->inputEntries = lut->outputEntries = 4;
    ASSERT_EQ(lut->allocate(), 0);
    // Strides for 2 outputs and 3 points are 2, 6 and 18. The elements set below are the last of
    // each table: 3 * 4 = 12 input, 27 * 2 = 54 CLUT and 2 * 4 = 8 output values.
    EXPECT_EQ(lut->gridStride[0], 18);
    EXPECT_EQ(lut->gridStride[2], 2);
    lut->inputTable[11] = 0.25;
    lut->clutTable[53] = 0.5;
    lut->outputTable[7] = 0.75;
    // Unchanged sizes keep the contents, so calling allocate again is harmless to values already
    // filled in.
    ASSERT_EQ(lut->allocate(), 0);
    EXPECT_EQ(lut->inputTable[11], 0.25);
    EXPECT_EQ(lut->clutTable[53], 0.5);
    EXPECT_EQ(lut->outputTable[7], 0.75);
    lut->clutPoints = 4;  // only the CLUT changes size
    ASSERT_EQ(lut->allocate(), 0);
    EXPECT_EQ(lut->inputTable[11], 0.25);
    // The CLUT grew from 54 to 128 values and was replaced by a zeroed one, so the 0.5 is gone;
    // the strides are derived again as 2, 8 and 32.
    EXPECT_EQ(lut->clutTable[53], 0.0);
    EXPECT_EQ(lut->gridStride[0], 32);

    // The last case overflows in bytes, not in elements: 1 << 29 doubles of 8 bytes make 2 to the
    // power of 32, one more than a 32-bit unsigned can hold.
    struct Case {
        unsigned in, out, grid, entries;
        const char* message;
    } cases[] = {
        {16, 1, 2, 2, "icmLut_alloc: Can't handle > 15 input channels\n"},
        {1, 16, 2, 2, "icmLut_alloc: Can't handle > 15 output channels\n"},
        {15, 1, 255, 2, "icmLut_alloc size overflow"},
        {1, 1, 2, 1u << 29, "icmLut_alloc: size overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MemLut b;
        b.lut->inputChan = c.in;
        b.lut->outputChan = c.out;
        b.lut->clutPoints = c.grid;
        b.lut->inputEntries = b.lut->outputEntries = c.entries;
        EXPECT_EQ(b.lut->allocate(), 1);
        EXPECT_STREQ(b.p->errorText, c.message);
        // A refused size must not leave a CLUT behind that the counts do not describe.
        EXPECT_EQ(b.lut->clutTable, nullptr);
    }
}

// Every allocation of a read can fail; each failure is reported and leaks nothing.
TEST(Lut, ReadSurvivesEveryFailedAllocation) {
    Bytes t = lut_tag({"mft2", 3, 3, 5, 16, 16}, pattern);
    bool done = false;
    // Each round fails a later allocation, until one round gets through without reaching the
    // failing one. That round ends the loop.
    for (unsigned long n = 1; n < 50 && !done; n++) {
        FailingAlloc al(n);
        {
            // The inner scope destroys the profile and its Lut before the live blocks are counted,
            // and keeps the allocator alive longer than both.
            OneLut one(t, &al);
            if (one.pr.status != 0) continue;  // the profile read itself failed
            icmLut* lut = one.read();
            if (!al.failed()) {
                ASSERT_NE(lut, nullptr);
                done = true;
            } else if (lut == nullptr) {
                // Code 2 marks a failed allocation, apart from the 1 given for malformed tags.
                EXPECT_EQ(one.pr.p->errorCode, 2) << one.pr.p->errorText;
                std::string msg = one.pr.p->errorText;
                EXPECT_TRUE(msg == "icmLut_read: malloc() failed" || msg.find("icmLut_alloc: calloc() of Lut ") == 0 ||
                            msg == "icc_read_tag: malloc() failed")
                    << msg;
            }
        }
        EXPECT_EQ(al.live(), 0) << "allocation " << n;
    }
    // Fails if the bound of 50 was too low to reach a read without a failure, in which case later
    // allocations would have gone untried.
    EXPECT_TRUE(done);
}

// Round trip over real profiles: the written tag must equal the stored bytes up to the size that
// the counts imply. Profiles that do not open or are not version 2 are passed over.
TEST(Lut, EveryCorpusLutReadsAndWritesBack) {
    if (!corpus_available()) GTEST_SKIP() << "no profiles under " << corpus_dir();
    int luts = 0;
    for (const std::string& path : corpus_profiles()) {
        ProfileFromBytes pr(read_file_bytes(path));
        if (pr.status != 0 || pr.p->header->majorVersion != 2) continue;
        for (unsigned i = 0; i < pr.p->tagCount; i++) {
            const icmTag& e = pr.p->tags[i];
            if (e.typeSig != icm_sig("mft1") && e.typeSig != icm_sig("mft2")) continue;
            SCOPED_TRACE(path + " " + sig_to_text(e.tagSig));
            auto* lut = static_cast<icmLut*>(pr.p->read_tag(e.tagSig));
            ASSERT_NE(lut, nullptr) << pr.p->errorText;
            luts++;
            EXPECT_EQ(lut->typeSig, e.typeSig);
            unsigned n = lut->get_size();
            // A stored tag may be longer than its tables need, so only the first n bytes are
            // compared.
            ASSERT_LE(n, e.size);
            std::vector<uint8_t> back = written(lut);
            std::vector<uint8_t> orig(pr.data.begin() + e.offset, pr.data.begin() + e.offset + n);
            // Reserved and padding bytes are written as 0.
            for (size_t k : {4, 5, 6, 7, 11}) orig[k] = 0;
            EXPECT_EQ(back, orig);
            EXPECT_EQ(dumped(lut, 1).find(e.typeSig == icm_sig("mft1") ? "Lut8:\n" : "Lut16:\n"), 0u);
            EXPECT_GT(dumped(lut, 2).size(), dumped(lut, 1).size());
        }
    }
    // Without this, a corpus holding no such tag would pass with nothing checked.
    EXPECT_GT(luts, 0) << "no v2 Lut tags in the corpus";
    std::printf("read %d corpus Lut tags\n", luts);
}

// Reverse-lookup indexes built over the tables are released when their table
// is replaced and when the Lut is deleted, even for channels above a lowered count.
TEST(Lut, InverseIndexesAreReleased) {
    // No failure is asked for here; the allocator serves to count the blocks still live, and must
    // outlive the profile that uses it.
    FailingAlloc al;
    {
        icc* p = new_icc_with_allocator(&al);
        auto* lut = static_cast<icmLut*>(new_icmLut(p));
        lut->inputChan = lut->outputChan = 3;
        lut->clutPoints = 2;
        lut->inputEntries = lut->outputEntries = 8;
        ASSERT_EQ(lut->allocate(), 0);
        // Gives each channel a rising ramp from 0 to 1 over its 8 entries.
        for (unsigned i = 0; i < 24; i++) lut->inputTable[i] = lut->outputTable[i] = (i % 8) / 7.0;
        for (unsigned c = 0; c < 3; c++) {
            ASSERT_EQ(inverse_table_build(p, &lut->inverseInput[c], 8, lut->inputTable + 8 * c), 0);
            ASSERT_EQ(inverse_table_build(p, &lut->inverseOutput[c], 8, lut->outputTable + 8 * c), 0);
        }
        lut->clutPoints = 3;  // the CLUT is replaced, the tables are kept
        // The table sizes are still 3 * 8 on both sides, so the indexes built over them stay valid
        // and must survive.
        ASSERT_EQ(lut->allocate(), 0);
        EXPECT_EQ(lut->inverseInput[2].built, 1);
        EXPECT_EQ(lut->inverseOutput[0].built, 1);
        lut->inputEntries = 16;
        // The input tables grow from 24 to 48 values and are replaced, so the indexes of all three
        // channels go with them, while the output side is untouched.
        ASSERT_EQ(lut->allocate(), 0);
        EXPECT_EQ(lut->inverseInput[0].built, 0);
        EXPECT_EQ(lut->inverseInput[2].built, 0);
        EXPECT_EQ(lut->inverseOutput[2].built, 1);
        lut->outputChan = 1;  // indexes 1 and 2 of the output side stay built
        lut->del();
        p->del();
    }
    EXPECT_EQ(al.live(), 0);
}

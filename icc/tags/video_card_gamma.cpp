// The video card gamma type.
#include "icc/tags/video_card_gamma.h"

#include <cmath>

// Holds display ramps in one of two forms, chosen by gammaFormat, and evaluates them with
// lookup(). The table form keeps raw 8-bit or 16-bit entries in one block, the formula form nine
// numbers. Sizing, reading, writing, printing and lookup each branch on the format. After the
// format, counts or entry size of a table are changed, allocate() must run and the entries be
// filled again; entries_held() tells write, dump and lookup how much of the table really exists.
icmTagObject* new_icmVideoCardGamma(icc* owner) { return icm_new_tag<icmVideoCardGamma>(owner); }

icmVideoCardGamma::~icmVideoCardGamma() { icm_free_array(owner, tableData); }

namespace {

// Two 16-bit counts multiply to at most 4294836225, which still fits 32 bits, but the factor for
// 2-byte entries can exceed them, hence the checked multiplication.
unsigned int table_bytes(unsigned int channels, unsigned int entries, unsigned int size) {
    return size_mul(size_mul(channels, entries), size);
}

}  // namespace

unsigned int icmVideoCardGamma::entries_held() const {
    // Refusing other entry sizes also keeps a zero from reaching the division below.
    if (tableData == nullptr || (entrySize != 1 && entrySize != 2)) return 0;
    // The cast makes the product unsigned; without it both 16-bit operands would be promoted to
    // int and large counts could overflow it.
    unsigned int n = static_cast<unsigned int>(channelCount) * entryCount;
    // The division rounds down, so a partly held entry is not counted: 7 bytes hold 3 entries of 2
    // bytes.
    unsigned int fit = tableAllocated / entrySize;
    return n < fit ? n : fit;
}

unsigned int icmVideoCardGamma::get_size() {
    // The 12 bytes are the header and the format; the table form adds three 16-bit fields before
    // its entries. Three channels of 256 two-byte entries take 18 + 1536 = 1554 bytes. The formula
    // form adds nine 4-byte numbers, 48 bytes in total.
    if (gammaFormat == icmVideoCardGammaTableType)
        return size_add(12 + 6, table_bytes(channelCount, entryCount, entrySize));
    if (gammaFormat == icmVideoCardGammaFormulaType) return 12 + 36;
    return 12;
}

int icmVideoCardGamma::allocate() {
    // The formula form needs no buffer, so this succeeds and leaves an existing table alone.
    if (gammaFormat != icmVideoCardGammaTableType) return 0;
    unsigned int size = table_bytes(channelCount, entryCount, entrySize);
    if (entrySize != 1 && entrySize != 2)
        return owner->fail(1, "icmVideoCardGamma_alloc: unsupported table entry size");
    if (size == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmVideoCardGamma_alloc: size overflow");
    // The size has been accepted by now, so a refused one leaves the old table in place. Old
    // entries are not carried over. The allocated size is cleared before malloc() so that a
    // failure leaves a null table with size 0, which entries_held() reports as empty.
    icm_free_array(owner, tableData);
    tableAllocated = 0;
    tableData = owner->allocator->malloc(size);
    if (tableData == nullptr) return owner->fail(2, "icmVideoCardGamma_alloc: malloc() of table data failed");
    tableAllocated = size;
    return 0;
}

int icmVideoCardGamma::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmVideoCardGamma", len, offset, 18, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, "icmVideoCardGamma", bp, typeSig); rv != 0) return rv;
    gammaFormat = read_UInt32Number(bp + 8);

    if (gammaFormat == icmVideoCardGammaTableType) {
        channelCount = static_cast<unsigned short>(read_UInt16Number(bp + 12));
        entryCount = static_cast<unsigned short>(read_UInt16Number(bp + 14));
        entrySize = static_cast<unsigned short>(read_UInt16Number(bp + 16));
        // len is at least 18 through the minimum given above, so the subtraction cannot wrap.
        // Bytes beyond the table are ignored.
        if (len - 18 < table_bytes(channelCount, entryCount, entrySize))
            return owner->fail(1, "icmVideoCardGamma_read: Tag too small to be legal");
        if (int rv = allocate(); rv != 0) return rv;
        const unsigned int n = static_cast<unsigned int>(channelCount) * entryCount;
        const unsigned char* cp = bp + 18;
        // allocate() has already refused entry sizes other than 1 and 2, so the other branch can
        // rely on 2.
        if (entrySize == 1) {
            unsigned char* t = static_cast<unsigned char*>(tableData);
            for (unsigned int i = 0; i < n; i++) t[i] = static_cast<unsigned char>(read_UInt8Number(cp + i));
        } else {
            unsigned short* t = static_cast<unsigned short*>(tableData);
            for (unsigned int i = 0; i < n; i++) t[i] = static_cast<unsigned short>(read_UInt16Number(cp + 2 * i));
        }
        return 0;
    }
    if (gammaFormat == icmVideoCardGammaFormulaType) {
        if (len < 48) return owner->fail(1, "icmVideoCardGamma_read: Tag too small to be legal");
        // The formula data stores no channel count; lookup() needs this value to accept channels 0
        // to 2.
        channelCount = 3;
        // Gamma, minimum and maximum for red, then green, then blue, at bytes 12 to 47. The array
        // in write() must keep the same order.
        double* v[9] = {&redGamma, &redMin, &redMax, &greenGamma, &greenMin, &greenMax, &blueGamma, &blueMin, &blueMax};
        for (int i = 0; i < 9; i++) *v[i] = read_S15Fixed16Number(bp + 12 + 4 * i);
        return 0;
    }
    return owner->fail(1, "icmVideoCardGammaTable_read: Unknown gamma format for icmVideoCardGamma");
}

int icmVideoCardGamma::write(unsigned int offset) {
    unsigned int len = get_size();
    // The size and output messages name the viewing conditions type: that
    // is how they read.
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmViewingConditions_write get_size overflow");
    // Unsupported entry sizes are left out of this test because entries_held() returns 0 for them;
    // they get their own message further down.
    if (gammaFormat == icmVideoCardGammaTableType && (entrySize == 1 || entrySize == 2) &&
        entries_held() < static_cast<unsigned int>(channelCount) * entryCount)
        return owner->fail(1, "icmVideoCardGamma_write: table is not allocated for the current sizes");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmViewingConditions_write malloc() failed");
    unsigned char* bp = buf.get();
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "icmVideoCardGamma_write: write_SInt32Number() failed");
    write_SInt32Number(0, bp + 4);
    if (int rv = write_UInt32Number(gammaFormat, bp + 8); rv != 0)
        return owner->fail(rv, "icmVideoCardGamma_write: write_UInt32Number() failed");

    if (gammaFormat == icmVideoCardGammaTableType) {
        if (write_UInt16Number(channelCount, bp + 12) != 0 || write_UInt16Number(entryCount, bp + 14) != 0 ||
            write_UInt16Number(entrySize, bp + 16) != 0)
            return owner->fail(1, "icmVideoCardGamma_write: write_UInt16Number() failed");
        const unsigned int n = static_cast<unsigned int>(channelCount) * entryCount;
        if (n != 0 && entrySize != 1 && entrySize != 2)
            return owner->fail(1, "icmVideoCardGamma_write: unsupported table entry size");
        // Every entry is held (checked above).
        unsigned char* cp = bp + 18;
        for (unsigned int i = 0; i < n; i++) {
            if (entrySize == 1) {
                unsigned int v = static_cast<const unsigned char*>(tableData)[i];
                // The result can be ignored here and in the 16-bit branch, as a value taken from
                // an entry of that width fits the field it goes to.
                write_UInt8Number(v, cp + i);
            } else {
                unsigned int v = static_cast<const unsigned short*>(tableData)[i];
                write_UInt16Number(v, cp + 2 * i);
            }
        }
    } else if (gammaFormat == icmVideoCardGammaFormulaType) {
        const double v[9] = {redGamma, redMin, redMax, greenGamma, greenMin, greenMax, blueGamma, blueMin, blueMax};
        for (int i = 0; i < 9; i++)
            if (int rv = write_S15Fixed16Number(v[i], bp + 12 + 4 * i); rv != 0)
                return owner->fail(rv, "icmVideoCardGamma_write: write_S15Fixed16Number() failed");
    } else {
        return owner->fail(1, "icmVideoCardGammaTable_write: Unknown gamma format for icmVideoCardGamma");
    }
    return icm_tag_write_end(owner, "icmViewingConditions", offset, buf, len);
}

void icmVideoCardGamma::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    if (gammaFormat == icmVideoCardGammaTableType) {
        op->printf("VideoCardGammaTable:\n");
        op->printf("  channels  = %d\n", channelCount);
        op->printf("  entries   = %d\n", entryCount);
        op->printf("  entrysize = %d\n", entrySize);
        if (verb < 2) return;
        const unsigned int have = entries_held();
        for (unsigned int c = 0; c < channelCount; c++) {
            op->printf("  channel #%d\n", c);
            if (entrySize != 1 && entrySize != 2) continue;
            for (unsigned int e = 0; e < entryCount; e++) {
                unsigned int i = c * entryCount + e;
                // Indexes grow from channel to channel, so once the held entries run out the
                // remaining channels show just their heading.
                if (i >= have) break;
                int v = entrySize == 1 ? static_cast<const unsigned char*>(tableData)[i]
                                       : static_cast<const unsigned short*>(tableData)[i];
                op->printf("    %d: %d\n", e, v);
            }
        }
    } else if (gammaFormat == icmVideoCardGammaFormulaType) {
        op->printf("VideoCardGammaFormula:\n");
        op->printf("  red gamma   = %f\n", redGamma);
        op->printf("  red min     = %f\n", redMin);
        op->printf("  red max     = %f\n", redMax);
        op->printf("  green gamma = %f\n", greenGamma);
        op->printf("  green min   = %f\n", greenMin);
        op->printf("  green max   = %f\n", greenMax);
        op->printf("  blue gamma  = %f\n", blueGamma);
        op->printf("  blue min    = %f\n", blueMin);
        op->printf("  blue max    = %f\n", blueMax);
    } else {
        op->printf("  Unknown tag format\n");
    }
}

double icmVideoCardGamma::lookup(int channel, double value) {
    // The signed cast matters when channelCount is 0: the upper bound becomes -1 and each channel
    // is turned away.
    if (channel < 0 || channel > static_cast<int>(channelCount) - 1 || value < 0.0 || value > 1.0) return value;
    if (gammaFormat == icmVideoCardGammaTableType) {
        const unsigned int n = entryCount;
        const unsigned int first = static_cast<unsigned int>(channel) * n;
        // No entries, or the channel is not (wholly) in the allocated table.
        if (n == 0 || entries_held() < first + n) return value;
        auto entry = [&](unsigned int e) {
            return entrySize == 1 ? static_cast<const unsigned char*>(tableData)[first + e] / 255.0
                                  : static_cast<const unsigned short*>(tableData)[first + e] / 65535.0;
        };
        // A single entry makes a constant ramp. It must be handled before n - 2 is formed below,
        // which would wrap for n = 1.
        if (n == 1) return entry(0);
        double p = value * (n - 1);
        if (p < 0.0) p = 0.0;
        if (p > n - 1) p = n - 1;
        unsigned int i = static_cast<unsigned int>(std::floor(p));
        // Keeps i + 1 inside the table at the top end. With 256 entries, value 1.0 gives p = 255,
        // i drops to 254 and f is 1, which yields entry 255 exactly. Value 0.5 gives p = 127.5,
        // halfway between entries 127 and 128.
        if (i > n - 2) i = n - 2;
        double f = p - i;
        return entry(i) + f * (entry(i + 1) - entry(i));
    }
    if (gammaFormat == icmVideoCardGammaFormulaType) {
        double g, mn, mx;
        if (channel == 0) {
            g = redGamma, mn = redMin, mx = redMax;
        } else if (channel == 1) {
            g = greenGamma, mn = greenMin, mx = greenMax;
        } else if (channel == 2) {
            g = blueGamma, mn = blueMin, mx = blueMax;
        } else {
            // Reached when channelCount was set above 3 by other code, since the formula has
            // numbers for three channels.
            return value;
        }
        // With gamma 2, minimum 0.1 and maximum 0.9, an input of 0.5 gives 0.1 + 0.8 * 0.25 = 0.3.
        return mn + (mx - mn) * std::pow(value, g);
    }
    return 0.0;
}

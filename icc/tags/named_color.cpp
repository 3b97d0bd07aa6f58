// Named colour tags. The 'ncol' layout stores variable-length strings and
// 8-bit device values; 'ncl2' stores 32-byte strings, a PCS value and 16-bit
// device values.
#include "icc/tags/named_color.h"

#include <cstring>

namespace {

// Reads, writes and prints a list of named colours in either of two layouts, with typeSig choosing
// the layout throughout. read takes typeSig from the data, so a tag is written back in the layout
// it came in; a new object starts as 'ncl2'. The entry codecs handle one colour at a given
// position, while read and write own the cursor and advance it by the entry's size. get_size must
// add up the same sizes as write advances by, because the buffer is allocated from it. The profile
// header supplies the PCS and, for 'ncol', the device channel count, so it must be in place before
// a tag is read.
constexpr unsigned int kMaxDeviceCoords = 15;
constexpr unsigned int kNcolSig = icm_sig("ncol");
constexpr unsigned int kNcl2Sig = icm_sig("ncl2");

// Length of a string held in a 32-byte field, 32 when it has no NUL.
unsigned int field_len(const char* s) {
    unsigned int i = 0;
    while (i < 32 && s[i] != '\0') i++;
    return i;
}

// Limits a scan for the terminator to the 32 bytes a name field holds, or to the data left when
// that is less.
unsigned int min32(unsigned int a) { return a < 32 ? a : 32; }

// The encoding of an 'ncl2' PCS value, or 0 when the PCS is neither XYZ nor Lab.
// Lab is always stored in the version 2 encoding.
unsigned int ncl2_encoding(unsigned int pcs) {
    // Reading and writing both take the encoding from here, which keeps the two directions
    // matched.
    if (pcs == icSigXYZData) return icSigXYZData;
    if (pcs == icSigLabData) return icmSigLabV2Data;
    return 0;
}

// Entry codecs. The cursor is passed by value; the caller advances its own.

int read_ncol_entry(icmNamedColorVal* e, icc* p, const unsigned char* bp, const unsigned char* end, unsigned int n) {
    // The test comes before the subtraction, since a negative distance would turn into a huge
    // unsigned one.
    if (bp > end) return p->fail(1, "icmNamedColorVal_read: Data too short to read");
    unsigned int rem = static_cast<unsigned int>(end - bp);
    if (is_unterminated_string(bp, min32(rem))) return p->fail(1, "icmNamedColorVal_read: Root name string not terminated");
    // Clears what a longer earlier name would leave behind the terminator.
    std::memset(e->rootName, 0, sizeof(e->rootName));
    // The check above found a NUL within the first 32 bytes, so strlen stops inside the data and
    // the name with its terminator fits the field.
    unsigned int len = static_cast<unsigned int>(std::strlen(reinterpret_cast<const char*>(bp)));
    std::memcpy(e->rootName, bp, len + 1);
    bp += len + 1;
    // The name has used part of the data, so the device bytes are checked against what is left
    // after it.
    if (static_cast<unsigned int>(end - bp) < n) return p->fail(1, "icmNamedColorVal_read: Data too short to read device coords");
    for (unsigned int i = 0; i < n; i++) e->deviceCoords[i] = read_DCS8Number(bp + i);
    return 0;
}

// Emits the name up to its NUL and then n device bytes. The caller must have room for them:
// get_size counted field_len + 1 + n for this colour.
int write_ncol_entry(const icmNamedColorVal* e, icc* p, unsigned char* bp, unsigned int n) {
    unsigned int len = field_len(e->rootName);
    // A name that fills all 32 bytes has no terminator, and without one a reader could not tell
    // where the device bytes begin.
    if (len >= 32) return p->fail(1, "icmNamedColorVal_write: Root string names is unterminated");
    std::memcpy(bp, e->rootName, len + 1);
    bp += len + 1;
    for (unsigned int i = 0; i < n; i++)
        if (write_DCS8Number(e->deviceCoords[i], bp + i) != 0)
            return p->fail(1, "icmNamedColorVal_write: write of device coord failed");
    return 0;
}

int read_ncl2_entry(icmNamedColorVal* e, icc* p, const unsigned char* bp, const unsigned char* end, unsigned int pcs,
                    unsigned int n) {
    // An entry is 32 name bytes, 6 PCS bytes and 2 per device value. Testing the fixed 38 first
    // keeps the subtraction from wrapping, and dividing by 2 avoids an overflow in 2 * n.
    if (bp > end || end - bp < 38 || n > (static_cast<unsigned int>(end - bp) - 38) / 2)
        return p->fail(1, "icmNamedColorVal2_read: Data too short to read");
    if (is_unterminated_string(bp, 32)) return p->fail(1, "icmNamedColorVal2_read: Root name string not terminated");
    // Copies the whole field, so bytes behind the NUL survive a read and a write.
    std::memcpy(e->rootName, bp, 32);
    unsigned int enc = ncl2_encoding(pcs);
    if (enc == 0) return 1;  // no message of its own
    read_PCSNumber(p, enc, e->pcsCoords, bp + 32);
    for (unsigned int i = 0; i < n; i++) e->deviceCoords[i] = read_DCS16Number(bp + 38 + 2 * i);
    return 0;
}

// The mirror of read_ncl2_entry at the same offsets: name at 0, PCS at 32, device values from 38.
int write_ncl2_entry(const icmNamedColorVal* e, icc* p, unsigned char* bp, unsigned int pcs, unsigned int n) {
    if (is_unterminated_string(reinterpret_cast<const unsigned char*>(e->rootName), 32))
        return p->fail(1, "icmNamedColorVal2_write: Root string names is unterminated");
    std::memcpy(bp, e->rootName, 32);
    unsigned int enc = ncl2_encoding(pcs);
    // A PCS other than XYZ or Lab has no encoding here, so a tag with at least one colour cannot
    // be written for it. With no colours this codec is not called and the PCS goes unchecked.
    if (enc == 0) return p->fail(1, "icmNamedColorVal2_write: Unknown PCS");
    if (write_PCSNumber(p, enc, e->pcsCoords, bp + 32) != 0)
        return p->fail(1, "icmNamedColorVal2_write: write of PCS coord failed");
    for (unsigned int i = 0; i < n; i++)
        if (write_DCS16Number(e->deviceCoords[i], bp + 38 + 2 * i) != 0)
            return p->fail(1, "icmNamedColorVal2_write: write of device coord failed");
    return 0;
}

}  // namespace

// The channel count of the profile's device space is a starting value where a header exists; read
// replaces it.
icmNamedColor::icmNamedColor(icc* owner_) : icmTagObject(owner_, kNcl2Sig) {
    if (owner_->header != nullptr) deviceCoordCount = colorspace_channels(owner_->header->colorSpace);
}

icmNamedColor::~icmNamedColor() { icm_free_array(owner, colors); }

icmTagObject* new_icmNamedColor(icc* owner) { return icm_new_tag<icmNamedColor>(owner); }

unsigned int icmNamedColor::get_size() {
    unsigned int n = deviceCoordCount;
    if (typeSig == kNcolSig) {
        unsigned int len = 16;
        // Name fields take their length plus the NUL here, unlike the fixed 32 bytes of 'ncl2'. An
        // unterminated field counts as 33, which does no harm as write refuses it.
        len = size_add(len, field_len(prefix) + 1);
        len = size_add(len, field_len(suffix) + 1);
        // Only the colours held are looked at; a write refuses the rest.
        const unsigned int held = icm_held(colorCount, allocatedCount);
        for (unsigned int i = 0; i < held; i++) {
            len = size_add(len, field_len(colors[i].rootName) + 1);
            len = size_add(len, n);
        }
        return len;
    }
    // 84 is the fixed part: 20 bytes of header fields and two 32-byte strings. With 4 device
    // values a colour takes 46 bytes, so 10 colours make 544.
    return size_add(84, size_mul(colorCount, size_add(38, size_mul(2, n))));
}

int icmNamedColor::allocate() {
    // An unchanged count keeps the array and the values in it.
    if (colorCount == allocatedCount) return 0;
    if (int rv = icm_resize_array(owner, colors, allocatedCount, colorCount, "icmNamedColor_alloc: size overflow",
                                  "icmNamedColor_alloc: malloc() of icmNamedColor data failed");
        rv != 0)
        return rv;
    // The array comes back without owners, so they are set for the whole new array.
    for (unsigned int i = 0; i < colorCount; i++) colors[i].owner = owner;
    return 0;
}

int icmNamedColor::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // Asks for the 4 signature bytes alone, because the least length depends on the layout found:
    // 16 for 'ncol', 84 for 'ncl2'.
    if (int rv = icm_tag_read_bytes(owner, "icmNamedColor", len, offset, 4, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    const unsigned char* end = bp + len;

    unsigned int sig = static_cast<unsigned int>(read_SInt32Number(bp));
    if (sig != kNcolSig && sig != kNcl2Sig) return owner->fail(1, "icmNamedColor_read: Wrong tag type for icmNamedColor");
    // From here on the members change as the data is decoded, so a failed read can leave
    // colorCount above allocatedCount. get_size and dump therefore stop at the colours held, and
    // write checks the two counts.
    typeSig = sig;
    unsigned int pcs = owner->header->pcs;

    if (typeSig == kNcolSig) {
        if (len < 16) return owner->fail(1, "icmNamedColor_read: Tag too small to be legal");
        // 'ncol' does not store the number of device values; it follows from the header's colour
        // space. The limit matters because the values go into a fixed array in each colour.
        unsigned int n = colorspace_channels(owner->header->colorSpace);
        if (n > kMaxDeviceCoords)
            return owner->fail(1, "icmNamedColor_read: Can't handle more than %d device channels", kMaxDeviceCoords);
        deviceCoordCount = n;
        vendorFlag = read_UInt32Number(bp + 8);
        colorCount = read_UInt32Number(bp + 12);
        const unsigned char* cp = bp + 16;

        char* fields[2] = {prefix, suffix};
        const char* unterminated[2] = {"icmNamedColor_read: Color prefix is not null terminated",
                                       "icmNamedColor_read: Color suffix is not null terminated"};
        // Prefix and suffix follow one another with no padding, so the suffix can be located only
        // after the prefix has been measured.
        for (int f = 0; f < 2; f++) {
            if (cp > end) return owner->fail(1, "icmNamedColor_read: Data too short to read");
            if (is_unterminated_string(cp, min32(static_cast<unsigned int>(end - cp))))
                return owner->fail(1, "%s", unterminated[f]);
            unsigned int slen = static_cast<unsigned int>(std::strlen(reinterpret_cast<const char*>(cp)));
            std::memset(fields[f], 0, 32);
            std::memcpy(fields[f], cp, slen + 1);
            cp += slen + 1;
        }

        // A count whose array size overflows fails as allocate() would. Each
        // colour takes at least its NUL and n device bytes: a count that
        // cannot fit fails at the first colour that is short. Both fail
        // before the array for all of them is allocated.
        if (size_mul_overflows(colorCount, sizeof(icmNamedColorVal)))
            return owner->fail(1, "icmNamedColor_alloc: size overflow");
        // With 4 channels and 20 bytes left at most 4 colours fit, so a count of 5 enters this
        // trial pass. It decodes into tmp and is bound to return an error, since the shortest
        // possible entries already exceed the data.
        if (colorCount > static_cast<unsigned int>(end - cp) / (1 + n)) {
            icmNamedColorVal tmp{};
            for (unsigned int i = 0; i < colorCount; i++) {
                if (int rv = read_ncol_entry(&tmp, owner, cp, end, n); rv != 0) return rv;
                cp += std::strlen(tmp.rootName) + 1 + n;
            }
        }
        if (int rv = allocate(); rv != 0) return rv;
        // Names vary in length, so the start of a colour is known only from the one before it; the
        // stride is the name, its NUL and n device bytes.
        for (unsigned int i = 0; i < colorCount; i++) {
            if (int rv = read_ncol_entry(&colors[i], owner, cp, end, n); rv != 0) return rv;
            cp += std::strlen(colors[i].rootName) + 1 + n;
        }
        return 0;
    }

    // 'ncl2'
    if (len < 84) return owner->fail(1, "icmNamedColor_read: Tag too small to be legal");
    vendorFlag = read_UInt32Number(bp + 8);
    colorCount = read_UInt32Number(bp + 12);
    // Unlike 'ncol', this layout carries its own device value count, which need not equal that of
    // the header's colour space.
    unsigned int n = read_UInt32Number(bp + 16);
    if (n > kMaxDeviceCoords)
        return owner->fail(1, "icmNamedColor_read: Can't handle more than %d device channels", kMaxDeviceCoords);
    deviceCoordCount = n;
    if (is_unterminated_string(bp + 20, 32)) return owner->fail(1, "icmNamedColor_read: Color prefix is not null terminated");
    std::memcpy(prefix, bp + 20, 32);
    if (is_unterminated_string(bp + 52, 32)) return owner->fail(1, "icmNamedColor_read: Color suffix is not null terminated");
    std::memcpy(suffix, bp + 52, 32);

    // n is at most 15 by now, so an entry is at most 68 bytes and the sum cannot overflow.
    unsigned int entrySize = 38 + 2 * n;
    const unsigned char* cp = bp + 84;
    // A count whose array size overflows fails as allocate() would; one
    // beyond what the data holds fails at the first missing colour (after
    // the colours before it are checked). Both fail before allocating.
    if (size_mul_overflows(colorCount, sizeof(icmNamedColorVal)))
        return owner->fail(1, "icmNamedColor_alloc: size overflow");
    // The number of whole entries behind the fixed part. With len 200 and n 3 an entry is 44 bytes
    // and fit is 2.
    unsigned int fit = (len - 84) / entrySize;
    if (colorCount > fit) {
        icmNamedColorVal tmp{};
        // Runs one entry past fit on purpose. In the example above entries 0 and 1 are decoded,
        // and entry 2 at offset 172 finds 28 bytes and fails, so a bad earlier colour is reported
        // before the short one.
        for (unsigned int i = 0; i <= fit; i++, cp += entrySize)
            if (int rv = read_ncl2_entry(&tmp, owner, cp, end, pcs, n); rv != 0) return rv;
        cp = bp + 84;
    }
    if (int rv = allocate(); rv != 0) return rv;
    // The stride is fixed, so the cursor does not depend on the names.
    for (unsigned int i = 0; i < colorCount; i++, cp += entrySize)
        if (int rv = read_ncl2_entry(&colors[i], owner, cp, end, pcs, n); rv != 0) return rv;
    return 0;
}

int icmNamedColor::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmNamedColor_write get_size overflow");
    // get_size looks at the held colours alone for 'ncol', so its result covers the whole list
    // just when the count is within the allocation; this check ensures that before the buffer is
    // sized.
    if (int rv = icm_tag_write_check(owner, "icmNamedColor", len, colorCount <= allocatedCount,
                                     "colors are not allocated for the current count");
        rv != 0)
        return rv;
    // The entries hold at most 15 device values.
    if (deviceCoordCount > kMaxDeviceCoords)
        return owner->fail(1, "icmNamedColor_write: Can't handle more than %d device channels", kMaxDeviceCoords);
    // The shared start repeats the size check, which has passed by now.
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmNamedColor", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    unsigned int n = deviceCoordCount;

    // The signature and reserved bytes come from icm_tag_write_begin; the fields start at byte 8
    // in both layouts.
    if (int rv = write_UInt32Number(vendorFlag, bp + 8); rv != 0)
        return owner->fail(rv, "icmNamedColor_write: write_UInt32Number() failed");
    if (int rv = write_UInt32Number(colorCount, bp + 12); rv != 0)
        return owner->fail(rv, "icmNamedColor_write: write_UInt32Number() failed");

    if (typeSig == kNcolSig) {
        unsigned char* cp = bp + 16;
        unsigned int plen = field_len(prefix);
        // field_len stops at 32, so this catches a field without a NUL before plen + 1 bytes are
        // copied out of it.
        if (plen >= 32) return owner->fail(1, "icmNamedColor_write: Color prefix is not null terminated");
        std::memcpy(cp, prefix, plen + 1);
        cp += plen + 1;
        unsigned int slen = field_len(suffix);
        if (slen >= 32) return owner->fail(1, "icmNamedColor_write: Color sufix is not null terminated");
        std::memcpy(cp, suffix, slen + 1);
        cp += slen + 1;
        for (unsigned int i = 0; i < colorCount; i++) {
            if (int rv = write_ncol_entry(&colors[i], owner, cp, n); rv != 0) return rv;
            // Must match the bytes write_ncol_entry emits and those get_size counted; change the
            // three together.
            cp += field_len(colors[i].rootName) + 1 + n;
        }
    } else {
        // The device value count is stored in this layout alone. It shifts the strings to bytes 20
        // and 52 and the colours to byte 84, where read looks for them.
        if (int rv = write_UInt32Number(n, bp + 16); rv != 0)
            return owner->fail(rv, "icmNamedColor_write: write_UInt32Number() failed");
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(prefix), 32))
            return owner->fail(1, "icmNamedColor_write: Color prefix is not null terminated");
        std::memcpy(bp + 20, prefix, 32);
        if (is_unterminated_string(reinterpret_cast<const unsigned char*>(suffix), 32))
            return owner->fail(1, "icmNamedColor_write: Color sufix is not null terminated");
        std::memcpy(bp + 52, suffix, 32);
        unsigned char* cp = bp + 84;
        unsigned int pcs = owner->header->pcs;
        // The first colour that fails ends the write before icm_tag_write_end is reached.
        for (unsigned int i = 0; i < colorCount; i++, cp += 38 + 2 * n)
            if (int rv = write_ncl2_entry(&colors[i], owner, cp, pcs, n); rv != 0) return rv;
    }

    return icm_tag_write_end(owner, "icmNamedColor", offset, buf, len);
}

void icmNamedColor::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf(typeSig == kNcolSig ? "NamedColor:\n" : "NamedColor2:\n");
    op->printf("  Vendor Flag = 0x%x\n", vendorFlag);
    op->printf("  No. colors  = %u\n", colorCount);
    op->printf("  No. dev. coords = %u\n", deviceCoordCount);
    // The name fields are public and may lack a terminator, so they are printed through
    // icmNameField and not passed to %s directly.
    op->printf("  Name prefix = '%s'\n", icmNameField(prefix).text);
    op->printf("  Name suffix = '%s'\n", icmNameField(suffix).text);
    // Level 1 stops after the summary; the colours follow from level 2.
    if (verb < 2) return;
    // deviceCoordCount is public and unchecked here, so it is held to the 15 values a colour has
    // room for.
    unsigned int n = deviceCoordCount < kMaxDeviceCoords ? deviceCoordCount : kMaxDeviceCoords;
    unsigned int pcs = owner->header->pcs;
    // Only the colours held are shown.
    const unsigned int held = icm_held(colorCount, allocatedCount);
    for (unsigned int i = 0; i < held; i++) {
        const icmNamedColorVal& c = colors[i];
        op->printf("    Color %lu:\n", static_cast<unsigned long>(i));
        op->printf("      Name root = '%s'\n", icmNameField(c.rootName).text);
        // 'ncol' colours carry no PCS value, so none is printed for them.
        if (typeSig == kNcl2Sig) {
            if (pcs == icSigLabData)
                op->printf("      Lab = %f, %f, %f\n", c.pcsCoords[0], c.pcsCoords[1], c.pcsCoords[2]);
            else if (pcs == icSigXYZData)
                op->printf("      XYZ = %f, %f, %f\n", c.pcsCoords[0], c.pcsCoords[1], c.pcsCoords[2]);
            else
                op->printf("      Unexpected PCS\n");
        }
        if (n != 0) {
            op->printf("      Device Coords = ");
            for (unsigned int j = 0; j < n; j++) op->printf(j == 0 ? "%f" : ", %f", c.deviceCoords[j]);
            op->printf("\n");
        }
    }
}

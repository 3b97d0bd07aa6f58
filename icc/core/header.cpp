// The 128-byte profile header: decoding, encoding and release.
#include "icc/core/header.h"

#include <cstring>

#include "icc/core/icc.h"

// The header's memory belongs to the profile's allocator, so the header must be deleted before the
// profile object; icc::del() keeps that order.
void icmHeader::del() { icm_destroy(profile->allocator, this); }

// Reads the 128 bytes in one go and decodes fields at fixed offsets. Members are stored as they
// are decoded, so a late failure leaves the new values in place.
int icmHeader::read(unsigned int len, unsigned int offset) {
    icc* p = profile;
    if (len != 128) return p->fail(1, "icmHeader_read: Length expected to be 128");
    icmBuffer buf(p->allocator, len);
    if (!buf) return p->fail(2, "icmHeader_read: malloc() failed");
    icmFile* fp = p->file;
    if (fp == nullptr || fp->seek(offset) != 0 || fp->read(buf.get(), 1, len) != len)
        return p->fail(1, "icmHeader_read: fseek() or fread() failed");
    const unsigned char* b = buf.get();

    // Checked before any member is changed, so data that is not a profile leaves the old header
    // values alone.
    unsigned int magic = static_cast<unsigned int>(read_SInt32Number(b + 36));
    if (magic != icmMagicNumber) return p->fail(1, "icmHeader_read: wrong magic number 0x%x", magic);
    size = read_UInt32Number(b);
    // 132 is the header plus the 4-byte tag count. The tag table check subtracts 132 from this
    // size, which would wrap for a smaller one.
    if (size < 132) return p->fail(1, "icmHeader_read: file size %d too small to be legal", static_cast<int>(size));

    cmmId = static_cast<unsigned int>(read_SInt32Number(b + 4));
    unsigned int major = read_UInt8Number(b + 8);
    // Each nibble is a decimal digit: byte 0x12 gives 1 * 10 + 2 = 12, and 0x04 gives 4.
    majorVersion = static_cast<int>((major >> 4) * 10 + (major & 0xf));
    // Set on the profile before the version is accepted below, since the ID decoding here and in
    // write() depends on it.
    p->isV4 = majorVersion > 3;
    unsigned int minor = read_UInt8Number(b + 9);
    // The second version byte packs two fields: 0x43 gives minor version 4 and bug fix 3.
    minorVersion = static_cast<int>(minor >> 4);
    bugFixVersion = static_cast<int>(minor & 0xf);
    deviceClass = static_cast<unsigned int>(read_SInt32Number(b + 12));
    colorSpace = static_cast<unsigned int>(read_SInt32Number(b + 16));
    pcs = static_cast<unsigned int>(read_SInt32Number(b + 20));
    read_DateTimeNumber(&date, b + 24);
    platform = static_cast<unsigned int>(read_SInt32Number(b + 40));
    flags = read_UInt32Number(b + 44);
    manufacturer = static_cast<unsigned int>(read_SInt32Number(b + 48));
    model = static_cast<unsigned int>(read_SInt32Number(b + 52));
    read_UInt64Number(&attributes, b + 56);
    renderingIntent = read_SInt32Number(b + 64);
    read_XYZNumber(illuminant, b + 68);
    creator = static_cast<unsigned int>(read_SInt32Number(b + 80));
    // Before version 4 these bytes are not taken as an ID; clearing the member also drops one kept
    // from an earlier read.
    if (p->isV4)
        std::memcpy(id, b + 84, 16);
    else
        std::memset(id, 0, 16);
    // Only major version 4 is understood; later versions stay refused.
    if (p->isV4 && (!p->allowV4 || majorVersion != 4)) return p->fail(1, "icmHeader_read: ICC V4 not supported!");
    return 0;
}

// Encodes the whole header into a buffer and writes it only when the fields have all been
// accepted, so a value that does not fit leaves the file untouched. The size member is written as
// it stands, so the caller must have set it first.
int icmHeader::write(unsigned int offset, int idComputation) {
    icc* p = profile;
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return p->fail(1, "icmHeader_write get_size overflow");
    // Zero-filled, because bytes that no field below sets, such as the tail from offset 100, must
    // go out as zero.
    icmBuffer buf(p->allocator, len, 1);
    if (!buf) return p->fail(2, "icmHeader_write calloc() failed");
    unsigned char* b = buf.get();
    int rv;
    if ((rv = write_UInt32Number(size, b)) != 0) return p->fail(rv, "icmHeader_write: profile size");
    if ((rv = write_SInt32Number(static_cast<int>(cmmId), b + 4)) != 0) return p->fail(rv, "icmHeader_write: cmmId");
    // Minor and bug fix versions get one decimal digit each, and the cast turns a negative major
    // version into a value above 99.
    if (static_cast<unsigned int>(majorVersion) > 99 || minorVersion < 0 || minorVersion > 9 || bugFixVersion < 0 ||
        bugFixVersion > 9)
        return p->fail(1, "icmHeader_write: version number");
    // Inverse of the decoding in read(): 12 becomes 1 * 16 + 2 = 18, which is 0x12.
    if ((rv = write_UInt8Number(static_cast<unsigned int>((majorVersion / 10) * 16 + majorVersion % 10), b + 8)) != 0)
        return p->fail(rv, "icmHeader_write: Uint8Number major version");
    if ((rv = write_UInt8Number(static_cast<unsigned int>(minorVersion * 16 + bugFixVersion), b + 9)) != 0)
        return p->fail(rv, "icmHeader_write: Uint8Number minor/bug fix");
    if ((rv = write_SInt32Number(static_cast<int>(deviceClass), b + 12)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number deviceClass");
    if ((rv = write_SInt32Number(static_cast<int>(colorSpace), b + 16)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number data color space");
    if ((rv = write_SInt32Number(static_cast<int>(pcs), b + 20)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number PCS");
    if ((rv = write_DateTimeNumber(&date, b + 24)) != 0) return p->fail(rv, "icmHeader_write: DateTimeNumber creation");
    if ((rv = write_SInt32Number(static_cast<int>(icmMagicNumber), b + 36)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number magic");
    if ((rv = write_SInt32Number(static_cast<int>(platform), b + 40)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number platform");
    // The ICC profile ID is calculated with flags, rendering intent and ID taken as zero, so
    // changing those does not change the ID.
    if ((rv = write_UInt32Number(idComputation ? 0 : flags, b + 44)) != 0)
        return p->fail(rv, "icmHeader_write: UInt32Number flags");
    if ((rv = write_SInt32Number(static_cast<int>(manufacturer), b + 48)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number manufaturer");
    if ((rv = write_SInt32Number(static_cast<int>(model), b + 52)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number model");
    if ((rv = write_UInt64Number(&attributes, b + 56)) != 0)
        return p->fail(rv, "icmHeader_write: UInt64Number attributes");
    if ((rv = write_SInt32Number(idComputation ? 0 : renderingIntent, b + 64)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number rendering intent");
    if ((rv = write_XYZNumber(illuminant, b + 68)) != 0) return p->fail(rv, "icmHeader_write: XYZNumber illuminant");
    if ((rv = write_SInt32Number(static_cast<int>(creator), b + 80)) != 0)
        return p->fail(rv, "icmHeader_write: SInt32Number creator");
    // Otherwise the 16 ID bytes stay zero from the buffer's allocation.
    if (!idComputation && p->isV4) {
        for (int i = 0; i < 16; i++)
            if ((rv = write_UInt8Number(id[i], b + 84 + i)) != 0)
                return p->fail(rv, "icmHeader_write: UInt8Number creator");
    }
    icmFile* fp = p->file;
    if (fp == nullptr || fp->seek(offset) != 0 || fp->write(b, 1, len) != len)
        return p->fail(2, "icmHeader_write fseek() or fwrite() failed");
    return 0;
}

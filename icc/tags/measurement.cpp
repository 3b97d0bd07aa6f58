// Measurement conditions: observer, backing, geometry, flare, illuminant.
#include "icc/tags/measurement.h"

#include "icc/core/math.h"
#include "icc/encoding/names.h"

// Moves the measurement conditions between a fixed 36-byte tag and the object's fields. read
// fetches the bytes, checks the type signature and decodes at fixed offsets; write encodes the
// same offsets into a buffer and hands it to icm_tag_write_end once the fields are in. Both must
// agree on the offsets, since nothing in the tag describes its own layout.
icmTagObject* new_icmMeasurement(icc* owner) { return icm_new_tag<icmMeasurement>(owner); }

// Type 4, reserved 4, observer 4, backing 12, geometry 4, flare 4 and illuminant 4 bytes make 36.
unsigned int icmMeasurement::get_size() { return 36; }

int icmMeasurement::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_read_bytes(owner, "icmMeasurement", len, offset, 36, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    if (int rv = icm_tag_check_type(owner, "icmMeasurement", bp, typeSig); rv != 0) return rv;
    // The enumerations are kept as the raw 32-bit numbers, so a value without a known name passes
    // through a read and a write unchanged.
    observer = static_cast<unsigned int>(read_SInt32Number(bp + 8));
    read_XYZNumber(backing, bp + 12);
    geometry = static_cast<unsigned int>(read_SInt32Number(bp + 24));
    flare = read_U16Fixed16Number(bp + 28);
    illuminant = static_cast<unsigned int>(read_SInt32Number(bp + 32));
    return 0;
}

int icmMeasurement::write(unsigned int offset) {
    unsigned int len = get_size();
    if (len == ICM_SIZE_OVERFLOW) return owner->fail(1, "icmMeasurement_write get_size overflow");
    icmBuffer buf(owner->allocator, len);
    if (!buf) return owner->fail(2, "icmMeasurement_write malloc() failed");
    unsigned char* bp = buf.get();
    // A field that cannot be encoded returns here or below, before icm_tag_write_end is reached.
    if (int rv = write_SInt32Number(static_cast<int>(typeSig), bp); rv != 0)
        return owner->fail(rv, "icmMeasurement_write, type: write_SInt32Number() failed");
    write_SInt32Number(0, bp + 4);
    if (int rv = write_SInt32Number(static_cast<int>(observer), bp + 8); rv != 0)
        return owner->fail(rv, "icmMeasurementa_write, observer: write_SInt32Number() failed");
    if (int rv = write_XYZNumber(backing, bp + 12); rv != 0)
        return owner->fail(rv, "icmMeasurement, backing: write_XYZNumber error");
    if (int rv = write_SInt32Number(static_cast<int>(geometry), bp + 24); rv != 0)
        return owner->fail(rv, "icmMeasurementa_write, geometry: write_SInt32Number() failed");
    if (int rv = write_U16Fixed16Number(flare, bp + 28); rv != 0)
        return owner->fail(rv, "icmMeasurementa_write, flare: write_U16Fixed16Number() failed");
    if (int rv = write_SInt32Number(static_cast<int>(illuminant), bp + 32); rv != 0)
        return owner->fail(rv, "icmMeasurementa_write, illuminant: write_SInt32Number() failed");
    return icm_tag_write_end(owner, "icmMeasurement", offset, buf, len);
}

void icmMeasurement::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Measurement:\n");
    op->printf("  Standard Observer = %s\n", observer_name(observer));
    op->printf("  XYZ for Measurement Backing = %s\n", xyz_lab_to_text(backing));
    op->printf("  Measurement Geometry = %s\n", measurement_geometry_name(geometry));
    // The flare is held as a fraction: 0.05 prints as 5.0%.
    op->printf("  Measurement Flare = %5.1f%%\n", flare * 100.0);
    op->printf("  Standard Illuminant = %s\n", illuminant_name(illuminant));
}

// Screening tags: flag word and per-channel screening records.
#include "icc/tags/screening.h"

#include "icc/encoding/names.h"

// Converts between the tag's bytes and a flag word plus an array of channel records, each 12 bytes
// in the file. read() takes the whole tag into a buffer, checks type and count, and has allocate()
// size the array before filling it; write() encodes into a buffer of get_size() bytes that goes to
// the file in one step. channelCount is what the tag claims and allocatedCount what the array can
// hold, so code that raises the count must call allocate() and fill the records before write().
icmScreening::~icmScreening() { icm_free_array(owner, channels); }

icmTagObject* new_icmScreening(icc* owner) { return icm_new_tag<icmScreening>(owner); }

// The fixed 16 bytes are type signature, reserved word, flags and count, so two channels give 16 +
// 24 = 40. A size that overflows reaches write() as ICM_SIZE_OVERFLOW and is refused there.
unsigned int icmScreening::get_size() { return size_add(16, size_mul(channelCount, 12)); }

int icmScreening::allocate() {
    // An unchanged count keeps the array and its values. A different count, even a smaller one,
    // replaces the array, and the old records are not carried over.
    if (channelCount == allocatedCount) return 0;
    if (size_mul_overflows(channelCount, sizeof(icmScreeningData))) return owner->fail(1, "icmScreening_alloc: size overflow");
    icm_free_array(owner, channels);
    // Cleared before the malloc, so a failed allocation leaves a null array with a matching count
    // of zero.
    allocatedCount = 0;
    channels = static_cast<icmScreeningData*>(
        owner->allocator->malloc(static_cast<unsigned int>(channelCount * sizeof(icmScreeningData))));
    if (channels == nullptr) return owner->fail(2, "icmScreening_alloc: malloc() of icmScreening data failed");
    allocatedCount = channelCount;
    return 0;
}

int icmScreening::read(unsigned int len, unsigned int offset) {
    icmBuffer buf(owner->allocator);
    // The minimum of 16 keeps the flag and count reads inside the buffer and stops len - 16 below
    // from wrapping.
    if (int rv = icm_tag_read_bytes(owner, "icmScreening", len, offset, 16, buf); rv != 0) return rv;
    const unsigned char* bp = buf.get();
    const unsigned char* end = bp + len;
    if (int rv = icm_tag_check_type(owner, "icmScreening", bp, typeSig); rv != 0) return rv;
    screeningFlags = read_UInt32Number(bp + 8);
    channelCount = read_UInt32Number(bp + 12);
    // A count whose array size overflows fails as allocate() would; one
    // beyond what the data holds fails as the first missing channel would.
    // Both fail before the array for all channels is allocated.
    if (size_mul_overflows(channelCount, sizeof(icmScreeningData)))
        return owner->fail(1, "icmScreening_alloc: size overflow");
    // Dividing the space avoids multiplying an untested count: a 40-byte tag has room for 24 / 12
    // = 2 channels, so a count of 3 fails. Bytes left over after the last record are ignored.
    if (channelCount > (len - 16) / 12) return owner->fail(1, "icmScreening_read: Data too short to read Screening Data");
    if (int rv = allocate(); rv != 0) return rv;
    const unsigned char* cp = bp + 16;
    for (unsigned int i = 0; i < channelCount; i++, cp += 12) {
        if (cp > end || end - cp < 12) return owner->fail(1, "icmScreening_read: Data too short to read Screening Data");
        channels[i].frequency = read_S15Fixed16Number(cp);
        channels[i].angle = read_S15Fixed16Number(cp + 4);
        channels[i].spotShape = static_cast<unsigned int>(read_SInt32Number(cp + 8));
    }
    return 0;
}

int icmScreening::write(unsigned int offset) {
    unsigned int len = get_size();
    // A count below the allocation is accepted, and then just the first channelCount records are
    // written.
    if (int rv = icm_tag_write_check(owner, "icmScreening", len, channelCount <= allocatedCount,
                                     "channels are not allocated for the current count");
        rv != 0)
        return rv;
    icmBuffer buf(owner->allocator);
    if (int rv = icm_tag_write_begin(owner, "icmScreening", len, typeSig, buf); rv != 0) return rv;
    unsigned char* bp = buf.get();
    if (int rv = write_UInt32Number(screeningFlags, bp + 8); rv != 0)
        return owner->fail(rv, "icmScreening_write: write_UInt32Number() failed");
    if (int rv = write_UInt32Number(channelCount, bp + 12); rv != 0)
        return owner->fail(rv, "icmScreening_write: write_UInt32NumberXYZumber() failed");
    unsigned char* cp = bp + 16;
    for (unsigned int i = 0; i < channelCount; i++, cp += 12) {
        // The first failing conversion skips the rest of the record and its status is the one
        // reported. The file is still untouched then, because the buffer is not written out until
        // the end.
        int rv = write_S15Fixed16Number(channels[i].frequency, cp);
        if (rv == 0) rv = write_S15Fixed16Number(channels[i].angle, cp + 4);
        if (rv == 0) rv = write_SInt32Number(static_cast<int>(channels[i].spotShape), cp + 8);
        if (rv != 0) return owner->fail(rv, "icmScreening_write: write_ScreeningData() failed");
    }
    return icm_tag_write_end(owner, "icmScreening", offset, buf, len);
}

void icmScreening::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("Screening:\n");
    op->printf("  Flags = %s\n", screening_flags_text(screeningFlags));
    op->printf("  No. channels = %u\n", channelCount);
    // Level 1 stops after the summary; the records need level 2 or more.
    if (verb < 2) return;
    // Only the channels held are shown.
    const unsigned int n = icm_held(channelCount, allocatedCount);
    for (unsigned int i = 0; i < n; i++) {
        op->printf("    %lu:\n", static_cast<unsigned long>(i));
        op->printf("      Frequency:  %f\n", channels[i].frequency);
        op->printf("      Angle:      %f\n", channels[i].angle);
        op->printf("      Spot shape: %s\n", spot_shape_name(channels[i].spotShape));
    }
}

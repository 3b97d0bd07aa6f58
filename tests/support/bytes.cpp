/*
 * Builds test profiles in memory as big-endian bytes. make_header lays down 128 bytes with a zero
 * size; make_profile then appends the tag count, a zeroed table and the tag data. Offsets are
 * known only once data is placed, so put32 goes back to fill in the table entries and, last, the
 * total size.
 */
#include "tests/support/bytes.h"

#include <cmath>

// The cast through int32_t keeps negatives as two's complement: -1.0 scales to -65536 and is
// stored as FFFF0000.
Bytes& Bytes::s15f16(double v) { return u32(static_cast<uint32_t>(static_cast<int32_t>(std::floor(v * 65536.0 + 0.5)))); }

Bytes& Bytes::u16f16(double v) { return u32(static_cast<uint32_t>(std::floor(v * 65536.0 + 0.5))); }

// at() throws when the four bytes do not exist yet, so this never grows the buffer.
Bytes& Bytes::put32(size_t at, uint32_t v) {
    b_.at(at) = static_cast<uint8_t>(v >> 24);
    b_.at(at + 1) = static_cast<uint8_t>(v >> 16);
    b_.at(at + 2) = static_cast<uint8_t>(v >> 8);
    b_.at(at + 3) = static_cast<uint8_t>(v);
    return *this;
}

Bytes make_header(const char* cls, const char* space, const char* pcs, uint8_t major, uint8_t minor) {
    Bytes h;
    h.u32(0);           // size, patched later
    h.sig("test");      // CMM
    h.u8(major).u8(minor).u16(0);
    h.sig(cls).sig(space).sig(pcs);
    h.u16(2003).u16(3).u16(7).u16(9).u16(5).u16(0);  // 7 Mar 2003, 9:05:00
    h.sig("acsp");
    h.sig("APPL");
    h.u32(0);           // flags
    h.sig("mfgr").sig("modl");
    h.u64(0);           // attributes
    h.u32(0);           // intent
    h.s15f16(0.9642).s15f16(1.0).s15f16(0.8249);
    h.sig("crea");
    h.zeros(16);        // ID
    h.zeros(28);
    return h;
}

Bytes make_profile(const std::vector<TagSpec>& tags, Bytes header, bool share) {
    Bytes p = header;
    p.u32(static_cast<uint32_t>(tags.size()));
    // With a 128-byte header and one 20-byte tag, the table starts at 132, the data at 144, and
    // the profile ends at 164.
    size_t tableAt = p.size();
    p.zeros(12 * tags.size());
    std::vector<std::pair<size_t, size_t>> placed(tags.size());
    for (size_t i = 0; i < tags.size(); i++) {
        size_t found = i;
        if (share) {
            // Only earlier tags are compared, so placed[found] is already filled in.
            for (size_t j = 0; j < i; j++)
                if (tags[j].data.vec() == tags[i].data.vec()) { found = j; break; }
        }
        if (found != i) {
            placed[i] = placed[found];
        } else {
            p.align(4);
            placed[i] = {p.size(), tags[i].data.size()};
            p.append(tags[i].data);
        }
        size_t e = tableAt + 12 * i;
        const std::string& s = tags[i].sig;
        p.put32(e, (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
                       uint32_t(uint8_t(s[3])));
        p.put32(e + 4, static_cast<uint32_t>(placed[i].first));
        // The recorded size leaves out alignment padding.
        p.put32(e + 8, static_cast<uint32_t>(placed[i].second));
    }
    p.align(4);
    p.put32(0, static_cast<uint32_t>(p.size()));
    return p;
}

// MD5 (RFC 1321), the digesting file object and the check of a stored
// profile ID.
#include "icc/core/md5.h"

#include <cstring>

#include "icc/core/icc.h"

namespace {

// Indexed by the step number in transform, so the order matters as much as the values: a moved or
// altered entry changes the digests, and stored profile IDs stop matching.
constexpr unsigned int K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Row is the round, column the step modulo 4: step 17 uses S[1][1], a rotation by 9. The entries
// lie between 4 and 23, within what rotl accepts.
constexpr unsigned int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, because n = 0 would shift right by the full 32 bits, which is undefined.
inline unsigned int rotl(unsigned int v, unsigned int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

void icmMD5::reset() {
    sum[0] = 0x67452301;
    sum[1] = 0xefcdab89;
    sum[2] = 0x98badcfe;
    sum[3] = 0x10325476;
    // A zero count also marks whatever is left in block as unused, so the buffer needs no
    // clearing.
    byteCount = 0;
    finished = false;
}

// The compression function over one 64-byte block (words little-endian).
void icmMD5::transform(const unsigned char* chunk) {
    unsigned int x[16];
    // Assembling words byte by byte gives the same result on any host byte order and puts no
    // alignment demand on chunk.
    for (int i = 0; i < 16; i++)
        x[i] = static_cast<unsigned int>(chunk[4 * i]) | (static_cast<unsigned int>(chunk[4 * i + 1]) << 8) |
               (static_cast<unsigned int>(chunk[4 * i + 2]) << 16) |
               (static_cast<unsigned int>(chunk[4 * i + 3]) << 24);
    unsigned int a = sum[0], b = sum[1], c = sum[2], d = sum[3];
    for (unsigned int i = 0; i < 64; i++) {
        unsigned int f, g;
        // Each round has its own mixing function f and its own order g of reading the words. Step
        // 17 is in round 1 and reads x[(5 * 17 + 1) % 16], which is x[6].
        unsigned int round = i / 16;
        switch (round) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        unsigned int t = d;
        d = c;
        c = b;
        // The b on the right is still the old value, and a is replaced only afterwards. Sums wrap
        // modulo 2^32, as the algorithm requires.
        b = b + rotl(a + f + K[i] + x[g], S[round][i % 4]);
        a = t;
    }
    sum[0] += a;
    sum[1] += b;
    sum[2] += c;
    sum[3] += d;
}

// Tops up a partly filled block first, then hashes whole blocks straight from the caller's memory
// and keeps the tail. With 60 bytes pending, adding 100 uses 4 to complete a block, hashes 64 more
// and stores 32.
void icmMD5::add_bytes(const unsigned char* bytes, unsigned int count) {
    if (finished || count == 0) return;
    // Must be taken before byteCount grows: its low six bits tell how many bytes are waiting in
    // block.
    unsigned int have = byteCount & 63;
    byteCount += count;
    if (have > 0) {
        unsigned int take = 64 - have < count ? 64 - have : count;
        std::memcpy(block + have, bytes, take);
        bytes += take;
        count -= take;
        if (have + take < 64) return;
        transform(block);
    }
    for (; count >= 64; count -= 64, bytes += 64) transform(bytes);
    if (count > 0) std::memcpy(block, bytes, count);
}

// Padding changes sum, so it runs once; later calls just write the same digest again.
void icmMD5::get_digest(unsigned char* out) {
    if (!finished) {
        // Widened before multiplying, since from 2^29 bytes on the bit count no longer fits 32
        // bits.
        unsigned long long bits = static_cast<unsigned long long>(byteCount) * 8u;
        unsigned int have = byteCount & 63;
        block[have++] = 0x80;
        // The length needs the last 8 bytes. With 55 pending bytes the marker makes 56 and one
        // block is enough; with 56 it makes 57, so this block is zero-filled and another follows.
        if (have > 56) {
            std::memset(block + have, 0, 64 - have);
            transform(block);
            have = 0;
        }
        std::memset(block + have, 0, 56 - have);
        for (int i = 0; i < 8; i++) block[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
        transform(block);
        finished = true;
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<unsigned char>(sum[i] >> (8 * j));
}

void icmMD5::del() { icm_destroy(allocator, this); }

icmMD5* new_icmMD5(icmAlloc* al) {
    icmMD5* m = icm_new<icmMD5>(al);
    if (m == nullptr) return nullptr;
    m->allocator = al;
    m->reset();
    return m;
}

// ---- icmFileMD5 ----

int icmFileMD5::seek(unsigned int offset) {
    // Reports success even for a wrong offset, so the writer runs on; compute_id picks up the
    // error afterwards through get_error.
    if (offset != position) errorCode = 1;
    return 0;
}

size_t icmFileMD5::read(void*, size_t, size_t) { return 0; }

size_t icmFileMD5::write(const void* buffer, size_t sz, size_t count) {
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    size_t n = sz * count;
    // Fed in pieces that fit the digest's 32-bit count.
    while (n > 0) {
        unsigned int piece = n > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(n);
        digest->add_bytes(b, piece);
        position += piece;
        b += piece;
        n -= piece;
    }
    return count;
}

int icmFileMD5::vprintf(const char*, va_list) {
    errorCode = 2;
    return 0;
}

int icmFileMD5::del() {
    icm_destroy(allocator, this);
    return 0;
}

// The digest is borrowed and must outlive the last write through the file.
icmFileMD5* new_icmFileMD5(icmMD5* digest, icmAlloc* al) {
    icmFileMD5* f = icm_new<icmFileMD5>(al);
    if (f == nullptr) return nullptr;
    f->allocator = al;
    f->digest = digest;
    return f;
}

// ---- checking a stored ID ----

int icc::check_id(unsigned char* idOut) {
    if (header == nullptr) return fail(3, "icc_check_id: No header defined");
    bool set = false;
    // An all-zero ID means none is stored, so the result is 1 and idOut stays untouched.
    for (unsigned char b : header->id) set = set || b != 0;
    if (!set) return 1;

    icmMD5* m = new_icmMD5(allocator);
    if (m == nullptr) return fail(3, "icc_check_id: new_icmMD5 failed");
    unsigned char buf[128];
    if (file == nullptr || file->seek(fileOffset) != 0 || file->read(buf, 1, 128) != 128) {
        m->del();
        return fail(3, "icc_check_id: fseek() or fread() failed");
    }
    // The three fields that the ID does not cover: flags, intent and the ID.
    std::memset(buf + 44, 0, 4);
    std::memset(buf + 64, 0, 4);
    std::memset(buf + 84, 0, 16);
    m->add_bytes(buf, 128);
    // A header size below 128 leaves nothing sensible to digest.
    if (header->size < 128) {
        m->del();
        return fail(3, "icc_check_id: fread() failed");
    }
    // The last piece may be short: a size of 300 is digested as 128, 128 and 44 bytes.
    for (unsigned int left = header->size - 128; left > 0;) {
        unsigned int n = left < 128 ? left : 128;
        if (file->read(buf, 1, n) != n) {
            m->del();
            return fail(3, "icc_check_id: fread() failed");
        }
        m->add_bytes(buf, n);
        left -= n;
    }
    unsigned char dig[16];
    m->get_digest(dig);
    m->del();
    // The computed ID is handed out on a match as well as on a mismatch.
    if (idOut != nullptr) std::memcpy(idOut, dig, 16);
    return std::memcmp(dig, header->id, 16) == 0 ? 0 : 2;
}

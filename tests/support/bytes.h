// A big-endian byte builder for hand-made tags and profiles. It encodes every
// field itself, independently of the library's encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Bytes {
public:
    Bytes& u8(uint32_t v) { b_.push_back(static_cast<uint8_t>(v)); return *this; }
    Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    Bytes& s15f16(double v);  // rounds to nearest, ties up
    Bytes& u16f16(double v);
    // Four characters as a signature.
    Bytes& sig(const char* s) { for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(s[i])); return *this; }
    Bytes& str(const std::string& s) { for (char c : s) u8(static_cast<uint8_t>(c)); return *this; }
    Bytes& zeros(size_t n) { while (n-- > 0) b_.push_back(0); return *this; }
    Bytes& raw(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
    Bytes& append(const Bytes& o) { return raw(o.b_); }
    // Pad with zeros to a multiple of n.
    Bytes& align(size_t n) { while (b_.size() % n) b_.push_back(0); return *this; }
    // Overwrite a big-endian 32-bit value at an offset.
    Bytes& put32(size_t at, uint32_t v);

    size_t size() const { return b_.size(); }
    uint8_t* data() { return b_.data(); }
    const std::vector<uint8_t>& vec() const { return b_; }
    std::vector<uint8_t>& vec() { return b_; }

private:
    std::vector<uint8_t> b_;
};

// A tag in a hand-made profile.
struct TagSpec {
    std::string sig;  // four characters
    Bytes data;       // the tag data, starting with its type signature
};

// A 128-byte v2 header with the given class, space and PCS; size is patched by
// make_profile.
Bytes make_header(const char* cls = "mntr", const char* space = "RGB ", const char* pcs = "XYZ ",
                  uint8_t major = 2, uint8_t minor = 0x10);

// A whole profile: header, tag table and the tags placed on 4-byte boundaries.
// Tags with identical data are stored once and shared when share is set.
Bytes make_profile(const std::vector<TagSpec>& tags, Bytes header = make_header(), bool share = false);

// The numeric array tag types: an 8-byte tag header followed by nothing but
// numbers of one kind. The seven types are one template; each is described by
// a traits record that gives its signature, names, element codec and dump line.
#pragma once

#include "icc/tags/tag.h"

// An XYZ number in memory.
struct icmXYZNumber {
    // Held as doubles, so the struct is larger than the 12 bytes an XYZ number takes on disk;
    // offsets in the tag must use Traits::bytes, not sizeof.
    double X;
    double Y;
    double Z;
};

// A numeric array tag. Traits supplies:
//   Element          the element in memory
//   typeSig, bytes   the type signature and the element size on disk
//   name, heading    the type's name in messages and its dump heading
//   encoderName      the encoder named by a failed write
//   allocOverflowMsg the allocation's overflow message (not regular for all)
//   decode, encode   the element codec; dump_value prints one value line
template <class Traits>
class icmNumberArray : public icmTagObject {
public:
    using Element = typename Traits::Element;

    // A new tag is empty: both counts are zero and data is null. The signature passed to the base
    // is the one that read later compares with the tag's bytes.
    explicit icmNumberArray(icc* owner_) : icmTagObject(owner_, Traits::typeSig) {}
    ~icmNumberArray() override;
    unsigned int get_size() override;
    // Returns 0 on success. It replaces size and may replace data, so pointers into the old array
    // must not be kept across the call.
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    // Call this after changing size and before touching the elements. Returns 0 on success, 1 when
    // the byte count overflows and 2 when memory runs out.
    int allocate() override;

    // The number of elements that data really holds. It is maintained by allocate and should not
    // be set by hand, since write and dump rely on it as their bound.
    unsigned int allocatedCount = 0;
    // The number of elements wanted. Between a change here and the next allocate it may differ
    // from allocatedCount.
    unsigned int size = 0;
    // Owned by the tag and obtained from the owner's allocator, so a replacement from another
    // allocator must not be stored here.
    Element* data = nullptr;
};

// Elements are held as unsigned int, so memory can contain values above 255 that do not fit the
// single byte on disk; the encoder's result is what write checks.
struct icmUInt8ArrayTraits {
    using Element = unsigned int;
    static constexpr unsigned int typeSig = icm_sig("ui08");
    // The element size on disk, used for the count in read and for the offsets in both directions.
    // At one byte there can be no partial element at the end.
    static constexpr unsigned int bytes = 1;
    static constexpr const char* name = "icmUInt8Array";
    static constexpr const char* heading = "UInt8Array:\n";
    // Used as text in the error message; the function actually called is chosen in encode.
    static constexpr const char* encoderName = "write_UInt8umber";
    static constexpr const char* allocOverflowMsg = "icmUInt8Array_alloc: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

struct icmUInt16ArrayTraits {
    using Element = unsigned int;
    static constexpr unsigned int typeSig = icm_sig("ui16");
    // A payload of 5 bytes holds two elements, and the fifth byte is ignored.
    static constexpr unsigned int bytes = 2;
    static constexpr const char* name = "icmUInt16Array";
    static constexpr const char* heading = "UInt16Array:\n";
    static constexpr const char* encoderName = "write_UInt16umber";
    static constexpr const char* allocOverflowMsg = "icmUInt16Array_alloc:: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

struct icmUInt32ArrayTraits {
    using Element = unsigned int;
    static constexpr unsigned int typeSig = icm_sig("ui32");
    // Here the size on disk usually equals that of the element in memory, but the codec still
    // converts each number, because ICC data is big-endian.
    static constexpr unsigned int bytes = 4;
    static constexpr const char* name = "icmUInt32Array";
    static constexpr const char* heading = "UInt32Array:\n";
    static constexpr const char* encoderName = "write_UInt32umber";
    static constexpr const char* allocOverflowMsg = "icmUInt32Array_alloc: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

// Uses a pair of members per number, so code that fills data must set both.
struct icmUInt64ArrayTraits {
    using Element = icmUInt64Pair;
    static constexpr unsigned int typeSig = icm_sig("ui64");
    static constexpr unsigned int bytes = 8;
    static constexpr const char* name = "icmUInt64Array";
    static constexpr const char* heading = "UInt64Array:\n";
    static constexpr const char* encoderName = "write_UInt64umber";
    static constexpr const char* allocOverflowMsg = "icmUInt64Array_alloc: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

struct icmU16Fixed16ArrayTraits {
    using Element = double;
    static constexpr unsigned int typeSig = icm_sig("uf32");
    static constexpr unsigned int bytes = 4;
    static constexpr const char* name = "icmU16Fixed16Array";
    static constexpr const char* heading = "U16Fixed16Array:\n";
    static constexpr const char* encoderName = "write_U16Fixed16umber";
    static constexpr const char* allocOverflowMsg = "icmU16Fixed16Array_alloc: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

// Numbers have 16 fractional bits on disk, so a double that is not a multiple of 1/65536 does not
// survive a write and read exactly. The bytes 00 01 80 00 stand for 1.5.
struct icmS15Fixed16ArrayTraits {
    using Element = double;
    static constexpr unsigned int typeSig = icm_sig("sf32");
    static constexpr unsigned int bytes = 4;
    static constexpr const char* name = "icmS15Fixed16Array";
    static constexpr const char* heading = "S15Fixed16Array:\n";
    static constexpr const char* encoderName = "write_S15Fixed16umber";
    static constexpr const char* allocOverflowMsg = "icmS15Fixed16Array_alloc: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

struct icmXYZArrayTraits {
    using Element = icmXYZNumber;
    // The same four characters as the colour space icSigXYZData, so the number alone does not show
    // whether a type or a colour space is meant.
    static constexpr unsigned int typeSig = icm_sig("XYZ ");
    // Three 4-byte numbers; a 36-byte payload therefore yields three elements.
    static constexpr unsigned int bytes = 12;
    static constexpr const char* name = "icmXYZArray";
    static constexpr const char* heading = "XYZArray:\n";
    static constexpr const char* encoderName = "write_XYZumber";
    static constexpr const char* allocOverflowMsg = "icmXYZArray_alloc: size overflow";
    static void decode(Element* e, const unsigned char* p);
    static int encode(const Element* e, unsigned char* p);
    static void dump_value(icmFile* op, unsigned long i, const Element* e);
};

// These stop files that include the header from instantiating the members, whose definitions are
// not visible here; the code comes from arrays.cpp.
extern template class icmNumberArray<icmUInt8ArrayTraits>;
extern template class icmNumberArray<icmUInt16ArrayTraits>;
extern template class icmNumberArray<icmUInt32ArrayTraits>;
extern template class icmNumberArray<icmUInt64ArrayTraits>;
extern template class icmNumberArray<icmU16Fixed16ArrayTraits>;
extern template class icmNumberArray<icmS15Fixed16ArrayTraits>;
extern template class icmNumberArray<icmXYZArrayTraits>;

using icmUInt8Array = icmNumberArray<icmUInt8ArrayTraits>;
using icmUInt16Array = icmNumberArray<icmUInt16ArrayTraits>;
using icmUInt32Array = icmNumberArray<icmUInt32ArrayTraits>;
using icmUInt64Array = icmNumberArray<icmUInt64ArrayTraits>;
using icmU16Fixed16Array = icmNumberArray<icmU16Fixed16ArrayTraits>;
using icmS15Fixed16Array = icmNumberArray<icmS15Fixed16ArrayTraits>;
using icmXYZArray = icmNumberArray<icmXYZArrayTraits>;

// The factories share one signature and return the base class, so code that creates tags can call
// them without naming the concrete template.
icmTagObject* new_icmUInt8Array(icc* owner);
icmTagObject* new_icmUInt16Array(icc* owner);
icmTagObject* new_icmUInt32Array(icc* owner);
icmTagObject* new_icmUInt64Array(icc* owner);
icmTagObject* new_icmU16Fixed16Array(icc* owner);
icmTagObject* new_icmS15Fixed16Array(icc* owner);
icmTagObject* new_icmXYZArray(icc* owner);

// The tag object model: the common head of every tag type, the type registry
// and the tag signature table.
#pragma once

#include "icc/core/icc.h"

class icmTagObject {
public:
    explicit icmTagObject(icc* owner_, unsigned int typeSig_) : typeSig(typeSig_), owner(owner_) {}

    virtual unsigned int get_size() = 0;
    // len is the tag's size from the tag table, offset its absolute position.
    virtual int read(unsigned int len, unsigned int offset) = 0;
    virtual int write(unsigned int offset) = 0;
    // Frees what the object owns (its destructor), then the object itself.
    virtual void del();
    virtual void dump(icmFile* op, int verb) = 0;
    virtual int allocate() = 0;

    unsigned int typeSig;
    icc* owner;
    int visited = 0;
    int refCount = 1;

protected:
    virtual ~icmTagObject() = default;
};

// Construct a tag type in memory taken from the owner's allocator.
template <class T>
T* icm_new_tag(icc* owner) {
    return icm_new<T>(owner->allocator, owner);
}

// Free an owned array of a tag object through the owner's allocator.
template <class T>
void icm_free_array(icc* owner, T*& p) {
    if (p != nullptr) owner->allocator->free(p);
    p = nullptr;
}

// Give an owned array of a tag object room for count zero-filled elements:
// nothing happens when it holds count already; otherwise the old array is
// freed first. Fails with status 1 and overflowMsg when the bytes do not fit
// 32 bits (the old array is kept), or with status 2 and mallocMsg when the
// memory is not available (no array is held then).
template <class T>
int icm_resize_array(icc* owner, T*& p, unsigned int& allocated, unsigned int count, const char* overflowMsg,
                     const char* mallocMsg) {
    if (count == allocated) return 0;
    if (size_mul_overflows(count, static_cast<unsigned int>(sizeof(T)))) return owner->fail(1, "%s", overflowMsg);
    icm_free_array(owner, p);
    allocated = 0;
    p = static_cast<T*>(owner->allocator->calloc(count, static_cast<unsigned int>(sizeof(T))));
    if (p == nullptr) return owner->fail(2, "%s", mallocMsg);
    allocated = count;
    return 0;
}

// Whether the file holds len bytes from offset, found by reading the last of
// them. A tag's read asks this before the size from the tag table drives an
// allocation, so that a small file claiming a huge tag fails as the short
// read it is without asking for the memory first.
inline bool icm_file_holds(icmFile* fp, unsigned int offset, unsigned int len) {
    if (fp == nullptr) return false;
    if (len == 0) return true;
    if (size_add_overflows(offset, len - 1)) return false;
    unsigned char last;
    return fp->seek(offset + len - 1) == 0 && fp->read(&last, 1, 1) == 1;
}

// The shared start and end of a tag type's read and write. name is the
// type's name as its messages begin ("icmCurve"); every failure formats the
// message into the owner and returns its status.

// Read the whole tag (len bytes at offset) into buf, in this order: a tag
// shorter than minLen fails (1, "<name>_read: Tag too small to be legal"),
// a file that does not hold the tag fails (1, "<name>_read: fseek() or
// fread() failed") before len drives the allocation (2, "<name>_read:
// malloc() failed"), then the seek and read (1, as the file check).
int icm_tag_read_bytes(icc* owner, const char* name, unsigned int len, unsigned int offset, unsigned int minLen,
                       icmBuffer& buf);
// Check the type signature at the start of the tag's bytes against typeSig
// (1, "<name>_read: Wrong tag type for <name>").
int icm_tag_check_type(icc* owner, const char* name, const unsigned char* bp, unsigned int typeSig);
// Begin a write of len bytes (get_size()'s result): an overflowed size fails
// (1, "<name>_write get_size overflow"), then buf gets len bytes (2,
// "<name>_write malloc() failed") and starts with typeSig and four zero
// reserved bytes.
int icm_tag_write_begin(icc* owner, const char* name, unsigned int len, unsigned int typeSig, icmBuffer& buf);
// The checks a write makes before its buffer, in this order: an overflowed
// size (1, "<name>_write get_size overflow"), then a count raised past its
// array without allocate(), which would take the write past the array (held
// false: 1, "<name>_write: <what>", as "data is not allocated for the current
// size"). A count below the allocation writes normally.
int icm_tag_write_check(icc* owner, const char* name, unsigned int len, bool held, const char* what);
// How many elements of an array allocated for `allocated` may be looked at
// for a count of `count` (dumps and sizes show only what is held).
inline unsigned int icm_held(unsigned int count, unsigned int allocated) {
    return count < allocated ? count : allocated;
}
// End a write: the first len bytes of buf go to the file at offset (2,
// "<name>_write fseek() or fwrite() failed").
int icm_tag_write_end(icc* owner, const char* name, unsigned int offset, const icmBuffer& buf, unsigned int len);

using icmTagConstructor = icmTagObject* (*)(icc* owner);

struct icmTypeEntry {
    unsigned int typeSig;
    icmTagConstructor constructor;
};

struct icmTagSigEntry {
    unsigned int tagSig;
    unsigned int types[5];  // ended by icmMaxEnumSig
};

// The registry of implemented tag types, ended by an entry with signature
// icmMaxEnumSig.
extern const icmTypeEntry icmTypeRegistry[];
extern const icmTagSigEntry icmTagSigTable[];

// The registry's constructor for a type, or nullptr.
icmTagConstructor icm_find_type(unsigned int typeSig);
// Whether the tag signature table allows the type for the tag signature
// (a signature that is not listed allows any type).
bool icm_tag_allows_type(unsigned int tagSig, unsigned int typeSig);

// The fallback type that keeps the raw bytes of a tag.
class icmUnknown : public icmTagObject {
public:
    explicit icmUnknown(icc* owner_);
    ~icmUnknown() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    unsigned int allocatedCount = 0;
    unsigned int storedTypeSig;
    unsigned int size = 0;
    unsigned char* data = nullptr;
};

icmTagObject* new_icmUnknown(icc* owner);

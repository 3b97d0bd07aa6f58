// The text description type: one description as an ASCII string, an
// optional Unicode string with a language code and an optional ScriptCode
// string in a fixed 67-byte area.
//
// Besides being a tag of its own, the object is embedded in other tag types
// (the profile sequence entries). Such an embedded object is set up in place
// with icmTextDescription_init, parsed and emitted at a shared byte cursor
// with decode and encode, and cleaned up with release_texts; it is never
// del()eted, as its memory belongs to the enclosing object.
#pragma once

#include "icc/tags/tag.h"

inline constexpr unsigned int icmScriptCodeAreaSize = 67;

class icmTextDescription : public icmTagObject {
public:
    explicit icmTextDescription(icc* owner_);
    ~icmTextDescription() override;
    unsigned int get_size() override;
    int read(unsigned int len, unsigned int offset) override;
    int write(unsigned int offset) override;
    void dump(icmFile* op, int verb) override;
    int allocate() override;

    // Parse one complete description, type signature included, from the
    // cursor; end points one past the last valid byte. On success the cursor
    // is just past the description (which may be past end: the ScriptCode
    // area is skipped whether or not it is present). On a failure after the
    // first length check the cursor stays at the failing field.
    int decode(const unsigned char*& bp, const unsigned char* end);
    // Emit one complete description at the cursor into a buffer sized with
    // get_size(); the cursor ends just past it, or at the failing field.
    int encode(unsigned char*& bp);
    // A count raised past its buffer without allocate() is refused (1, with
    // the write's message) before anything is emitted.
    int check_held();
    // Free the ASCII and Unicode buffers, not the object.
    void release_texts();

    unsigned int asciiAllocated = 0;
    unsigned int unicodeAllocated = 0;
    unsigned int asciiCount = 0;     // bytes, terminating NUL included; 0 = none
    char* asciiText = nullptr;
    unsigned int unicodeLanguage = 0;
    unsigned int unicodeCount = 0;   // 16-bit characters, terminator included; 0 = none
    unsigned short* unicodeText = nullptr;  // host order
    unsigned short scriptCode = 0;
    unsigned int scriptCount = 0;    // bytes, terminator included; 0 = none; at most 67 to be written
    unsigned char scriptText[icmScriptCodeAreaSize] = {};
};

// Set up a caller-provided object in place: all of it zero, type 'desc',
// owner p, reference count 1. The memory must not hold live buffers.
void icmTextDescription_init(icmTextDescription* obj, icc* p);
// Free the two text buffers of an object without freeing the object.
void release_texts(icmTextDescription* obj);

icmTagObject* new_icmTextDescription(icc* owner);

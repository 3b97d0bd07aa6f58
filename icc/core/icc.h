// The profile object: root of the library. It owns the header, the tag table
// and every tag object, holds the allocator and the current file, and keeps
// the last error as a text and a code.
#pragma once

#include <mutex>

#include "icc/core/alloc.h"
#include "icc/core/file.h"
#include "icc/core/header.h"
#include "icc/core/size.h"
#include "icc/encoding/numbers.h"
#include "icc/encoding/signatures.h"

class icmTagObject;
class icmLookup;

// One entry of the tag table.
struct icmTag {
    unsigned int tagSig;
    unsigned int typeSig;
    unsigned int offset;
    unsigned int size;
    unsigned int padding;
    icmTagObject* object;
};

class icc {
public:
    icmFile* get_file() { return file; }
    int set_version(int selector);
    unsigned int get_size();
    int read(icmFile* fp, unsigned int offset) { return read_with_ownership(fp, offset, 0); }
    int read_with_ownership(icmFile* fp, unsigned int offset, int take);
    int write(icmFile* fp, unsigned int offset) { return write_with_ownership(fp, offset, 0); }
    int write_with_ownership(icmFile* fp, unsigned int offset, int take);
    void dump(icmFile* op, int verb);
    void del();
    int locate_tag(unsigned int sig);
    icmTagObject* read_tag(unsigned int sig);
    icmTagObject* add_tag(unsigned int sig, unsigned int type);
    int rename_tag(unsigned int oldSig, unsigned int newSig);
    icmTagObject* link_tag(unsigned int newSig, unsigned int existingSig);
    int unread_tag(unsigned int sig);
    int load_all_tags();
    int delete_tag(unsigned int sig);
    int check_id(unsigned char* idOut);
    double get_ink_limit(double* channelMax);
    icmLookup* get_luobj(int func, int intent, unsigned int pcsor, int order);

    // Record a failure: format the message into errorText, store the status
    // in errorCode and return it. Failures on several threads at once (the
    // lookups of one profile converting on a transform's workers) are
    // recorded one at a time; the text is then that of one of them.
    int fail(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The index of the first entry with the signature, or -1.
    int find_tag(unsigned int sig) const;

    icmHeader* header = nullptr;
    char errorText[512] = {};
    int errorCode = 0;
    int warningCode = 0;
    icmAlloc* allocator = nullptr;
    bool ownsAllocator = false;
    icmFile* file = nullptr;
    bool ownsFile = false;
    unsigned int fileOffset = 0;
    unsigned int tagCount = 0;
    icmTag* tags = nullptr;
    bool isV4 = false;
    // Set before read to accept a version 4 header (its intent, flags and
    // profile ID as stored). Clear, a version 4 header is refused.
    bool allowV4 = false;
    // Set to let get_luobj of an output profile use the perceptual tag
    // (A2B0, B2A0) when the tag of the asked intent is absent, as device
    // profiles always do. Clear, an output profile has no such fallback.
    bool intentFallback = false;

private:
    void release_tags();
    std::mutex failMutex_;
};

icc* new_icc_with_allocator(icmAlloc* al);
icc* new_icc();

// Whether the profile carries the tags its device class requires: 0 when it
// may be written, 1 (with a message) otherwise. The write calls it first.
int icc_check_legal(icc* p);

// The profile object: construction, errors, reading the tag table and the
// tag operations.
#include "icc/core/icc.h"

#include <cstdio>
#include <cstring>

#include "icc/encoding/names.h"
#include "icc/tags/tag.h"

// Formats the message and hands status back, so callers can return the call directly. The lock
// keeps two threads from mixing their text, and returning status rather than errorCode means
// another thread's failure cannot change this caller's result.
int icc::fail(int status, const char* format, ...) {
    std::lock_guard<std::mutex> lock(failMutex_);
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof(errorText), format, args);
    va_end(args);
    errorCode = status;
    return status;
}

// Returns the first match. A table read from a file may repeat a signature, and this search does
// not reach the later entries.
int icc::find_tag(unsigned int sig) const {
    for (unsigned int i = 0; i < tagCount; i++)
        if (tags[i].tagSig == sig) return static_cast<int>(i);
    return -1;
}

// Drop one reference of an entry's object, deleting it at the last one.
static void release_object(icmTag& t) {
    if (t.object != nullptr) {
        // The entry that creates an object stores it without an increment and each further entry
        // adds one, so an object shared by two entries goes at the second release.
        if (--t.object->refCount == 0) t.object->del();
        t.object = nullptr;
    }
}

void icc::release_tags() {
    for (unsigned int i = 0; i < tagCount; i++) release_object(tags[i]);
    if (tags != nullptr) allocator->free(tags);
    tags = nullptr;
    tagCount = 0;
}

// Makes a profile with an empty tag table and a header filled with defaults. The allocator stays
// the caller's, also on failure.
icc* new_icc_with_allocator(icmAlloc* al) {
    icc* p = icm_new<icc>(al);
    if (p == nullptr) return nullptr;
    p->allocator = al;
    icmHeader* h = icm_new<icmHeader>(al);
    if (h == nullptr) {
        icm_destroy(al, p);
        return nullptr;
    }
    h->profile = p;
    p->header = h;
    h->size = 0;
    h->deviceClass = h->colorSpace = h->pcs = icmMaxEnumSig;
    h->renderingIntent = -1;
    h->manufacturer = h->model = icmMaxEnumSig;
    h->attributes = {0, 0};
    h->flags = 0;
    h->creator = h->cmmId = text_to_sig("tovu");
    h->majorVersion = 2;
    h->minorVersion = 2;
    h->bugFixVersion = 0;
    datetime_set_now(&h->date);
    h->platform = icm_sig("MSFT");
    h->illuminant[0] = 0.9642;
    h->illuminant[1] = 1.0;
    h->illuminant[2] = 0.8249;
    std::memset(h->id, 0, sizeof(h->id));
    return p;
}

icc* new_icc() {
    icmAlloc* al = new_icmAllocStd();
    if (al == nullptr) return nullptr;
    icc* p = new_icc_with_allocator(al);
    if (p == nullptr) {
        al->del();
        return nullptr;
    }
    p->ownsAllocator = true;
    return p;
}

void icc::del() {
    // The order matters: header and tags are released while the profile and its allocator still
    // exist. The allocator goes last, through a local copy, because the profile lives in its
    // memory.
    if (header != nullptr) header->del();
    header = nullptr;
    release_tags();
    if (ownsFile && file != nullptr) file->del();
    icmAlloc* al = allocator;
    bool ownAl = ownsAllocator;
    icm_destroy(al, this);
    if (ownAl) al->del();
}

// Maps selectors 0, 1 and 2 to versions 2.2.0, 2.3.0 and 2.4.0; any other leaves the header
// unchanged.
int icc::set_version(int selector) {
    if (header == nullptr) return fail(1, "icc_set_version: Header is missing");
    switch (selector) {
        case 0: header->majorVersion = 2; header->minorVersion = 2; break;
        case 1: header->majorVersion = 2; header->minorVersion = 3; break;
        case 2: header->majorVersion = 2; header->minorVersion = 4; break;
        default: return fail(1, "icc_set_version: Unsupported version 0x%x", static_cast<unsigned int>(selector));
    }
    header->bugFixVersion = 0;
    return 0;
}

// Binds the file, decodes the header, then loads the tag table with each entry's type signature.
// Tag contents are left for read_tag, so the file must stay open as long as tags are still to be
// read.
int icc::read_with_ownership(icmFile* fp, unsigned int offset, int take) {
    // A file the profile owned is released when another one takes its place,
    // and the profile owns the new one only when it is handed over; reading
    // the owned file again keeps it owned.
    if (fp != file) {
        if (ownsFile && file != nullptr) file->del();
        ownsFile = false;
    }
    file = fp;
    fileOffset = offset;
    // Taken before the checks that follow: once handed over, the file is released by del() even if
    // this read returns an error.
    if (take) ownsFile = true;
    if (header == nullptr) return fail(1, "icc_read: No header defined");
    // A second read replaces any table of an earlier one.
    release_tags();
    if (header->read(128, offset) != 0) return 1;

    unsigned char buf[4];
    if (file->seek(offset + 128) != 0 || file->read(buf, 1, 4) != 4)
        return fail(1, "icc_read: fseek() or fread() failed on tag count");
    unsigned int n = read_UInt32Number(buf);
    // The first limit keeps n * 12 within 32 bits: 357913940 * 12 = 4294967280. The second keeps
    // the table inside the declared size, so a size of 156 allows (156 - 132) / 12 = 2 entries.
    if (n > 357913940u || n > (header->size - 132) / 12)
        return fail(1, "icc_read: tag count %d is too large to be legal", static_cast<int>(n));
    if (n == 0) return 0;

    if (size_mul_overflows(n, sizeof(icmTag))) return fail(1, "icc_read: size overflow");
    // A count that the file cannot back fails as the table read would,
    // before the table and its read buffer are allocated for it.
    if (!icm_file_holds(file, size_add(offset, 132), n * 12))
        return fail(1, "icc_read: fseek() or fread() failed on tag table");
    // Zero-filled so that object is null in each entry; release_tags relies on it after a failure
    // below.
    tags = static_cast<icmTag*>(allocator->calloc(n, sizeof(icmTag)));
    if (tags == nullptr) return fail(2, "icc_read: Tag table malloc() failed");
    tagCount = n;
    int rv = 0;
    {
        icmBuffer table(allocator, n * 12);
        if (!table) {
            rv = fail(2, "icc_read: Tag table read buffer malloc() failed");
        } else if (file->seek(offset + 132) != 0 || file->read(table.get(), 1, n * 12) != n * 12) {
            rv = fail(1, "icc_read: fseek() or fread() failed on tag table");
        } else {
            for (unsigned int i = 0; i < n; i++) {
                const unsigned char* e = table.get() + 12 * i;
                tags[i].tagSig = static_cast<unsigned int>(read_SInt32Number(e));
                tags[i].offset = read_UInt32Number(e + 4);
                tags[i].size = read_UInt32Number(e + 8);
            }
        }
    }
    if (rv == 0) {
        const unsigned int S = header->size;
        const unsigned int T = 132 + 12 * n;
        for (unsigned int i = 0; i < n; i++) {
            const icmTag& t = tags[i];
            // Tag data must lie between the end of the table and the declared size, and hold at
            // least the 4-byte type signature. With 2 tags and size 256, T is 156, so offset 156
            // with size 100 just fits and size 101 is refused. The overflow test comes before the
            // sum it protects.
            if (t.offset < T || t.offset > S || t.size < 4 || t.size > S - T ||
                size_add_overflows(t.offset, t.size) || t.offset + t.size > S) {
                rv = fail(1, "icc_read: tag %d is out of range of the nominated file size", static_cast<int>(i));
                break;
            }
        }
    }
    for (unsigned int i = 0; rv == 0 && i < n; i++) {
        if (file->seek(offset + tags[i].offset) != 0 || file->read(buf, 1, 4) != 4) {
            rv = fail(1, "icc_read: fseek() or fread() failed on tag headers");
            break;
        }
        tags[i].typeSig = static_cast<unsigned int>(read_SInt32Number(buf));
    }
    if (rv != 0) release_tags();
    return rv;
}

// Looks without loading and leaves errorText alone: 0 when present with a known type, 1 when the
// type has no constructor, 2 when absent. read_tag loads the second kind as icmUnknown.
int icc::locate_tag(unsigned int sig) {
    int i = find_tag(sig);
    if (i < 0) return 2;
    return icm_find_type(tags[i].typeSig) != nullptr ? 0 : 1;
}

// Returns the loaded object, shares one from an entry with the same type, offset and size, or
// reads a new one. The table keeps the reference, so callers must not delete the result.
icmTagObject* icc::read_tag(unsigned int sig) {
    int i = find_tag(sig);
    if (i < 0) {
        fail(2, "icc_read_tag: Tag '%s' not found", tag_sig_name(sig));
        return nullptr;
    }
    icmTag& t = tags[i];
    if (t.object != nullptr) return t.object;
    for (unsigned int j = 0; j < tagCount; j++) {
        const icmTag& o = tags[j];
        if (static_cast<int>(j) != i && o.object != nullptr && o.typeSig == t.typeSig && o.offset == t.offset &&
            o.size == t.size) {
            t.object = o.object;
            // Both entries now show the same object, so a change made through one signature is
            // seen through the other.
            t.object->refCount++;
            return t.object;
        }
    }
    if (file == nullptr) {
        fail(1, "icc_read_tag: No file to read tag '%s' from", tag_sig_name(sig));
        return nullptr;
    }
    icmTagConstructor make = icm_find_type(t.typeSig);
    icmTagObject* obj = make != nullptr ? make(this) : new_icmUnknown(this);
    if (obj == nullptr) {
        // Record the failure, so that load_all_tags cannot report success.
        fail(2, "icc_read_tag: malloc() failed");
        return nullptr;
    }
    // The tag may have been read from a file at a non-zero offset.
    if (int rv = obj->read(t.size, fileOffset + t.offset); rv != 0) {
        // A few reads fail without a message of their own; the status still
        // reaches errorCode, so that load_all_tags cannot report success.
        errorCode = rv;
        obj->del();
        return nullptr;
    }
    // Stored only after a successful read, so a failed tag stays unloaded and can be tried again.
    t.object = obj;
    return obj;
}

int icc::load_all_tags() {
    // Stops at the first failure; tags loaded before it stay loaded.
    for (unsigned int i = 0; i < tagCount; i++)
        if (read_tag(tags[i].tagSig) == nullptr) return errorCode;
    return 0;
}

// Grow the table by one entry; false when the memory is not available, or
// when its byte count would not fit the allocator's 32-bit size (a wrapped
// count would shrink the table under the profile).
static bool grow_table(icc* p) {
    // tagCount is left alone. The caller raises it after filling the new slot, so a failure in
    // between just leaves spare room.
    if (p->tagCount + 1 == 0 || size_mul_overflows(p->tagCount + 1, sizeof(icmTag))) return false;
    const unsigned int bytes = (p->tagCount + 1) * static_cast<unsigned int>(sizeof(icmTag));
    void* t = p->tags == nullptr ? p->allocator->malloc(bytes) : p->allocator->realloc(p->tags, bytes);
    if (t == nullptr) return false;
    p->tags = static_cast<icmTag*>(t);
    return true;
}

icmTagObject* icc::add_tag(unsigned int sig, unsigned int type) {
    icmTagConstructor make = nullptr;
    // icmSigUnknownType skips both type checks and gets an icmUnknown object.
    if (type != icmSigUnknownType) {
        if (!icm_tag_allows_type(sig, type)) {
            fail(1, "icc_add_tag: wrong tag type for signature");
            return nullptr;
        }
        make = icm_find_type(type);
        if (make == nullptr) {
            fail(1, "icc_add_tag: unsupported tag type");
            return nullptr;
        }
    }
    if (find_tag(sig) >= 0) {
        fail(1, "icc_add_tag: Already have tag '%s' in profile", sig_to_text(sig));
        return nullptr;
    }
    // grow_table makes the same test, but its failure would be reported as status 2, out of
    // memory, instead of 1.
    if (size_mul_overflows(tagCount + 1, sizeof(icmTag)) || tagCount + 1 == 0) {
        fail(1, "icc_add_tag: size overflow");
        return nullptr;
    }
    if (!grow_table(this)) {
        fail(2, "icc_add_tag: Tag table realloc() failed");
        return nullptr;
    }
    icmTagObject* obj = make != nullptr ? make(this) : new_icmUnknown(this);
    if (obj == nullptr) {
        fail(2, "icc_add_tag: malloc() failed");
        return nullptr;
    }
    obj->typeSig = type;
    tags[tagCount] = icmTag{sig, type, 0, 0, 0, obj};
    tagCount++;
    return obj;
}

// Gives an object that is already loaded a second signature. The new entry copies type, offset and
// size, and the type must be allowed under the new signature too.
icmTagObject* icc::link_tag(unsigned int newSig, unsigned int existingSig) {
    int e = find_tag(existingSig);
    if (e < 0) {
        fail(1, "icc_link_tag: Can't find existing tag '%s'", sig_to_text(existingSig));
        return nullptr;
    }
    if (tags[e].object == nullptr) {
        fail(1, "icc_link_tag: Existing tag '%s' isn't loaded", sig_to_text(existingSig));
        return nullptr;
    }
    if (!icm_tag_allows_type(newSig, tags[e].typeSig)) {
        fail(1, "icc_link_tag: wrong tag type for signature");
        return nullptr;
    }
    if (find_tag(newSig) >= 0) {
        fail(1, "icc_link_tag: Already have tag '%s' in profile", sig_to_text(newSig));
        return nullptr;
    }
    if (!grow_table(this)) {
        fail(2, "icc_link_tag: Tag table realloc() failed");
        return nullptr;
    }
    // Copied by index after grow_table, since realloc may have moved the table.
    icmTag t = tags[e];
    t.tagSig = newSig;
    t.padding = 0;
    tags[tagCount++] = t;
    t.object->refCount++;
    return t.object;
}

// Changes just the signature in the table; a loaded object and the entry's position stay as they
// are.
int icc::rename_tag(unsigned int oldSig, unsigned int newSig) {
    int i = find_tag(oldSig);
    if (i < 0) return fail(2, "icc_rename_tag: Tag '%s' not found", tag_sig_name(oldSig));
    if (!icm_tag_allows_type(newSig, tags[i].typeSig)) return fail(1, "icc_rename_tag: wrong signature for tag type");
    tags[i].tagSig = newSig;
    return 0;
}

// Keeps the entry, so read_tag can load a tag from the file again. Pointers to the object become
// invalid if this was its last reference.
int icc::unread_tag(unsigned int sig) {
    int i = find_tag(sig);
    if (i < 0) return fail(2, "icc_unread_tag: Tag '%s' not found", tag_sig_name(sig));
    if (tags[i].object == nullptr) return fail(2, "icc_unread_tag: Tag '%s' not currently loaded", tag_sig_name(sig));
    release_object(tags[i]);
    return 0;
}

int icc::delete_tag(unsigned int sig) {
    int i = find_tag(sig);
    if (i < 0) return fail(2, "icc_delete_tag: Tag '%s' not found", tag_sig_name(sig));
    release_object(tags[i]);
    // Close the gap and keep the order: deleting index 1 of 5 moves 2, 3 and 4 down to 1, 2 and 3.
    // Indexes held elsewhere shift, and the allocation keeps its size.
    for (unsigned int j = static_cast<unsigned int>(i); j + 1 < tagCount; j++) tags[j] = tags[j + 1];
    tagCount--;
    return 0;
}

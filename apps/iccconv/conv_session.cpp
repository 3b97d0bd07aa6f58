/*
 * Builds, fills and tears down a ProfileSession: a profile object is made together with an output
 * file wrapper, a profile is read into it, and a lookup with XYZ as its PCS is then taken from it.
 * The session owns all of these objects. A profile has to be opened before its lookup is asked
 * for, and failures are printed to the given stream and returned as null or 0.
 */
#include "apps/iccconv/conv_session.h"

#include "apps/common/common.h"

#include <cstdlib>
#include <cstring>

#include "icc/encoding/names.h"

ProfileSession* session_new(FILE* out) {
    // Zeroed memory makes every pointer null, so session_free can take a session that is only half
    // built.
    auto* s = static_cast<ProfileSession*>(std::calloc(1, sizeof(ProfileSession)));
    if (s == nullptr) return nullptr;
    s->profile = new_icc();
    if (s->profile != nullptr) s->outFile = new_icmFileStd_stream(out);
    if (s->profile == nullptr || s->outFile == nullptr) {
        std::fputs("error", out);
        session_free(&s);
        return nullptr;
    }
    return s;
}

void session_free(ProfileSession** session) {
    ProfileSession* s = *session;
    if (s == nullptr) return;
    if (s->lookup != nullptr) s->lookup->del();
    s->lookup = nullptr;
    if (s->secondFile != nullptr) s->secondFile->del();
    s->secondFile = nullptr;
    if (s->firstFile != nullptr) s->firstFile->del();
    s->firstFile = nullptr;
    if (s->outFile != nullptr) s->outFile->del();
    s->outFile = nullptr;
    if (s->profile != nullptr) s->profile->del();
    s->profile = nullptr;
    std::free(s);
    *session = nullptr;
}

int session_open_profile(ProfileSession* s, const char* name, FILE* stream, unsigned int offset, FILE* out) {
    int rv = 0;
    if (s->firstFile != nullptr && s->secondFile != nullptr) {
        std::fputs("usage bug: 2 icc profiles already opened\n", out);
    } else {
        icmFile* f = name != nullptr ? new_icmFileStd_open(name, "r") : new_icmFileStd_stream(stream);
        if (f == nullptr) {
            if (name != nullptr)
                std::fprintf(out, "couldnt open %s\n", name);
            else
                std::fputs("couldnt open profile file\n", out);
        } else {
            // The session takes the file before the read, so session_free deletes it even when the
            // read fails.
            if (s->firstFile == nullptr)
                s->firstFile = f;
            else
                s->secondFile = f;
            rv = s->profile->read(f, offset);
            if (rv == 0) return 1;
        }
    }
    // Also reached with rv still 0, when both slots are taken or the file did not open: "ERROR!
    // rv==0" then follows the more exact message.
    std::fprintf(out, "ERROR! rv==%d\n", rv);
    return 0;
}

int session_get_lookup(ProfileSession* s, char direction, char intent, FILE* out) {
    int func;
    if (direction == 'f')
        func = icmFwd;
    else if (direction == 'b')
        func = icmBwd;
    else {
        std::fputs("error\n", out);
        return 0;
    }
    int in = 0;
    if (!intent_from_letter(intent, "prsaPS", &in)) {
        std::fputs("error\n", out);
        return 0;
    }
    s->lookup = s->profile->get_luobj(func, in, icSigXYZData, icmLuOrdNorm);
    if (s->lookup == nullptr) {
        std::fputs("error\n", out);
        return 0;
    }
    s->lookup->get_spaces(&s->inputSpace, &s->inputChannels, &s->outputSpace, &s->outputChannels, &s->lookupKind,
                          nullptr, nullptr, nullptr, nullptr);
    const char* inName = colorspace_name(s->inputSpace);
    const char* outName = colorspace_name(s->outputSpace);
    // XYZ is left blank on either side: from XYZ to a space named RGB this prints " -> RGB".
    if (std::strcmp(inName, "XYZ") != 0) std::fputs(inName, out);
    std::fputs(" -> ", out);
    if (std::strcmp(outName, "XYZ") != 0) std::fputs(outName, out);
    std::fputs("\n", out);
    return 1;
}

// A profile session: one profile object with its files and its lookup object.
#pragma once

#include <cstdio>

#include "icc/colour/lookup.h"
#include "icc/core/icc.h"

struct ProfileSession {
    icc* profile;
    icmFile* outFile;     // over the run's standard output; not used by the conversion
    icmFile* firstFile;
    icmFile* secondFile;
    icmLookup* lookup;
    int inputChannels;
    int outputChannels;
    unsigned int inputSpace;
    unsigned int outputSpace;
    int lookupKind;
};

// All messages go to out (standard output for the program).
ProfileSession* session_new(FILE* out);
void session_free(ProfileSession** session);
// 1 on success, 0 on failure. With no name the open stream is used.
int session_open_profile(ProfileSession* s, const char* name, FILE* stream, unsigned int offset, FILE* out);
// Direction 'f' or 'b', intent letter p, r, s, a, P or S. 1 on success, 0 on failure.
int session_get_lookup(ProfileSession* s, char direction, char intent, FILE* out);

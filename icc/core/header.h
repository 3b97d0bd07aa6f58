// The 128-byte profile header.
#pragma once

#include "icc/encoding/numbers.h"

class icc;
class icmFile;

class icmHeader {
public:
    unsigned int get_size() { return 128; }
    // Decode the header at offset of the profile's file; 0, 1 or 2.
    int read(unsigned int len, unsigned int offset);
    // Encode at offset; with idComputation set, flags, intent and ID are zero.
    int write(unsigned int offset, int idComputation);
    void del();
    void dump(icmFile* op, int verb);

    icc* profile = nullptr;
    unsigned int size = 0;
    unsigned int deviceClass = 0;
    unsigned int colorSpace = 0;
    unsigned int pcs = 0;
    int renderingIntent = 0;
    unsigned int manufacturer = 0;
    unsigned int model = 0;
    icmUInt64Pair attributes = {0, 0};
    unsigned int flags = 0;
    unsigned int creator = 0;
    unsigned int cmmId = 0;
    int majorVersion = 0;
    int minorVersion = 0;
    int bugFixVersion = 0;
    icmDateTime date = {0, 0, 0, 0, 0, 0};
    unsigned int platform = 0;
    double illuminant[3] = {0.0, 0.0, 0.0};  // X, Y, Z
    unsigned char id[16] = {};
};

// Reads a profile, prints what it is, and converts one device colour to the
// connection space (XYZ) and back to the device.
//
//   convert_colour PROFILE [VALUE...]   (device values 0..1; default all 1)
#include <cstdio>
#include <cstdlib>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/core/icc.h"
#include "icc/core/read.h"
#include "icc/encoding/names.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROFILE [VALUE...]\n", argv[0]);
        return 2;
    }
    // The handles free the objects when they go out of scope; the profile is
    // declared first, so the lookups made from it are freed before it.
    icmReadError err;
    icmHandle<icc> p(icmRead_profile_file(argv[1], 0, &err));
    if (!p) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], err.text);
        return 1;
    }
    std::printf("%s: %s profile,", argv[1], profile_class_name(p->header->deviceClass));
    std::printf(" %s data,", colorspace_name(p->header->colorSpace));
    std::printf(" %s connection space\n", colorspace_name(p->header->pcs));

    icmHandle<icmLookup> fwd(p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    icmHandle<icmLookup> bwd(p->get_luobj(icmBwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    if (!fwd || !bwd) {
        std::fprintf(stderr, "%s: %s\n", argv[0], p->errorText);
        return 1;
    }
    int n = 0;
    fwd->get_spaces(nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    double dev[16] = {}, xyz[16] = {}, back[16] = {};
    for (int i = 0; i < n && i < 15; i++) dev[i] = i + 2 < argc ? std::atof(argv[i + 2]) : 1.0;
    int r1 = fwd->lookup(xyz, dev);
    int r2 = bwd->lookup(back, xyz);
    if (r1 > 1 || r2 > 1) {
        std::fprintf(stderr, "%s: %s\n", argv[0], p->errorText);
        return 1;
    }
    for (int i = 0; i < n; i++) std::printf("%s%.4f", i ? " " : "device ", dev[i]);
    std::printf(" -> XYZ %.4f %.4f %.4f ->", xyz[0], xyz[1], xyz[2]);
    for (int i = 0; i < n; i++) std::printf(" %.4f", back[i]);
    std::printf("\n");
    return 0;
}

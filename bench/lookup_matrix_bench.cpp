// Matrix/TRC lookups, forward (RGB to XYZ) and backward (XYZ to RGB), on a
// table-curve profile and a gamma-curve profile of the installed corpus.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "icc/colour/lookup_mono_matrix.h"

namespace {

// Times matrix profile lookups one colour at a time, in either direction. The constructor opens a
// profile and makes the lookup directly for the requested direction, leaving it null on failure so
// that the loop can skip the benchmark. For the backward direction a second, forward object first
// turns the device colours into XYZ.
struct MatrixLookup {
    MatrixLookup(const char* path, int function) {
        p = new_icc();
        f = new_icmFileStd_open(path, "r");
        // An early return leaves lu null, as the member initialisers below have already run before
        // this body.
        if (p == nullptr || f == nullptr || p->read(f, 0) != 0) return;
        unsigned int dev = p->header->colorSpace, pcs = p->header->pcs;
        // The two calls name the spaces in opposite order, device to connection space and back,
        // and both fix XYZ as the connection space seen by the caller.
        lu = function == icmFwd ? new_iccLuMatrixFwd(p, dev, pcs, pcs, dev, icSigXYZData, icSigXYZData,
                                                     icRelativeColorimetric, function)
                                : new_iccLuMatrixBwd(p, pcs, dev, pcs, icSigXYZData, dev, icSigXYZData,
                                                     icRelativeColorimetric, function);
    }
    ~MatrixLookup() {
        // Released in the reverse order of creation: the lookup was made from the profile, which
        // was read from the file.
        if (lu) lu->del();
        if (p) p->del();
        if (f) f->del();
    }
    icc* p = nullptr;
    icmFile* f = nullptr;
    icmLookup* lu = nullptr;
};

// 4096 colours spread over the cube, visited in order; backward inputs are
// the forward results so that they lie inside the gamut.
std::vector<double> device_inputs() {
    std::vector<double> v;
    for (int r = 0; r < 16; r++)
        for (int g = 0; g < 16; g++)
            for (int b = 0; b < 16; b++) {
                v.push_back(r / 15.0);
                v.push_back(g / 15.0);
                v.push_back(b / 15.0);
            }
    return v;
}

void run(benchmark::State& state, const char* name, int function) {
    std::string path = std::string("/usr/share/color/icc/ghostscript/") + name;
    MatrixLookup m(path.c_str(), function);
    if (m.lu == nullptr) {
        state.SkipWithError("profile corpus not installed or not a matrix profile");
        return;
    }
    std::vector<double> in = device_inputs();
    if (function == icmBwd) {
        MatrixLookup fwd(path.c_str(), icmFwd);
        // The results overwrite their own inputs, so afterwards the list holds XYZ triples in the
        // same order.
        for (size_t i = 0; i < in.size(); i += 3) fwd.lu->lookup(&in[i], &in[i]);
    }
    size_t k = 0;
    for (auto _ : state) {
        double out[3];
        benchmark::DoNotOptimize(m.lu->lookup(out, &in[k]));
        benchmark::DoNotOptimize(out);
        k += 3;
        // The list holds 4096 * 3 = 12288 values, a multiple of the step, so the index lands
        // exactly on the end and starts again.
        if (k == in.size()) k = 0;
    }
}

void BM_MatrixFwd_Table(benchmark::State& s) { run(s, "srgb.icc", icmFwd); }
void BM_MatrixBwd_Table(benchmark::State& s) { run(s, "srgb.icc", icmBwd); }
void BM_MatrixFwd_Gamma(benchmark::State& s) { run(s, "a98.icc", icmFwd); }
void BM_MatrixBwd_Gamma(benchmark::State& s) { run(s, "a98.icc", icmBwd); }

BENCHMARK(BM_MatrixFwd_Table);
BENCHMARK(BM_MatrixBwd_Table);
BENCHMARK(BM_MatrixFwd_Gamma);
BENCHMARK(BM_MatrixBwd_Gamma);

}  // namespace

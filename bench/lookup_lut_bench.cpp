// Lut lookups: a 3-input 33-point 'mft2' forward table made in memory, and
// the real CMYK printer profile's 4-input 'mft2' forward table and Lab-input
// 'mft1' backward table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "icc/colour/lookup_lut.h"

namespace {

// Times single-colour lookups through multi-dimensional tables, one lookup per benchmark
// iteration. A session holds a profile, its file if there is one, and the lookup made from it; the
// two builders fill it and leave the lookup null when a step fails. The benchmarks test that
// pointer, skip with a message if it is null, and otherwise pass it to a shared loop that cycles
// through a prepared list of colours.
struct Session {
    icc* p = nullptr;
    icmFile* f = nullptr;
    icmLookup* lu = nullptr;
    ~Session() {
        // The lookup goes first because it was obtained from the profile, and the file last
        // because the profile was read from it.
        if (lu) lu->del();
        if (p) p->del();
        if (f) f->del();
    }
};

// An RGB to Lab input profile with a smooth 33-point 'mft2' A2B0.
void make_rgb_lut(Session& s) {
    s.p = new_icc();
    if (s.p == nullptr) return;
    s.p->header->deviceClass = icSigInputClass;
    s.p->header->colorSpace = icSigRgbData;
    s.p->header->pcs = icSigLabData;
    auto* lut = static_cast<icmLut*>(s.p->add_tag(icm_sig("A2B0"), icm_sig("mft2")));
    if (lut == nullptr) return;
    // The sizes must be set before allocate, which has to make room for 3 * 1024 entries per curve
    // set and 33 * 33 * 33 * 3 = 107811 grid values.
    lut->inputChan = 3;
    lut->outputChan = 3;
    lut->clutPoints = 33;
    lut->inputEntries = 1024;
    lut->outputEntries = 1024;
    if (lut->allocate() != 0) return;
    for (unsigned int c = 0; c < 3; c++)
        for (unsigned int i = 0; i < 1024; i++) lut->inputTable[c * 1024 + i] = std::pow(i / 1023.0, 1.8);
    for (unsigned int c = 0; c < 3; c++)
        for (unsigned int i = 0; i < 1024; i++) lut->outputTable[c * 1024 + i] = i / 1023.0;
    // The grid is stored with red varying slowest and blue fastest, and k advances by the three
    // outputs of a node.
    for (unsigned int r = 0, k = 0; r < 33; r++)
        for (unsigned int g = 0; g < 33; g++)
            for (unsigned int b = 0; b < 33; b++, k += 3) {
                lut->clutTable[k] = (r + 2.0 * g + b) / 128.0;
                lut->clutTable[k + 1] = 0.5 + (r - g) / 80.0;
                lut->clutTable[k + 2] = 0.5 + (g - b) / 80.0;
            }
    s.lu = s.p->get_luobj(icmFwd, icPerceptual, 0, icmLuOrdNorm);
}

// function selects the direction of the table, and Lab is requested as the connection space for
// both.
void open_cmyk(Session& s, int function) {
    s.p = new_icc();
    s.f = new_icmFileStd_open("/usr/share/color/icc/ghostscript/default_cmyk.icc", "r");
    if (s.p == nullptr || s.f == nullptr || s.p->read(s.f, 0) != 0) return;
    s.lu = s.p->get_luobj(function, icRelativeColorimetric, icSigLabData, icmLuOrdNorm);
}

// n colours per channel over 0..1 (chans channels).
std::vector<double> device_inputs(int chans, int n) {
    std::vector<double> v;
    int total = 1;
    for (int c = 0; c < chans; c++) total *= n;
    // Writes i in base n, first channel fastest: with four channels of 8 steps, i = 10 gives
    // digits 2, 1, 0, 0 and so 2/7, 1/7, 0, 0. n must be at least 2, or the division is by zero.
    for (int i = 0; i < total; i++) {
        int r = i;
        for (int c = 0; c < chans; c++) {
            v.push_back((r % n) / double(n - 1));
            r /= n;
        }
    }
    return v;
}

void run(benchmark::State& state, icmLookup* lu, const std::vector<double>& in, int inn) {
    size_t k = 0;
    for (auto _ : state) {
        double out[15];
        // DoNotOptimize keeps the compiler from dropping a lookup whose result is not used.
        benchmark::DoNotOptimize(lu->lookup(out, &in[k]));
        benchmark::DoNotOptimize(out);
        k += inn;
        // The wrap tests for equality, so the list length must be a multiple of inn and not empty.
        if (k == in.size()) k = 0;
    }
}

void BM_LutFwd_Rgb33_mft2(benchmark::State& state) {
    Session s;
    make_rgb_lut(s);
    if (s.lu == nullptr) {
        state.SkipWithError("could not build the table");
        return;
    }
    run(state, s.lu, device_inputs(3, 16), 3);
}

void BM_LutFwd_Cmyk_mft2(benchmark::State& state) {
    Session s;
    open_cmyk(s, icmFwd);
    if (s.lu == nullptr) {
        state.SkipWithError("profile corpus not installed");
        return;
    }
    run(state, s.lu, device_inputs(4, 8), 4);
}

void BM_LutBwd_Lab_mft1(benchmark::State& state) {
    // The second session exists only to produce inputs; its lookups run before the timed loop
    // starts.
    Session s, fwd;
    open_cmyk(s, icmBwd);
    open_cmyk(fwd, icmFwd);
    if (s.lu == nullptr || fwd.lu == nullptr) {
        state.SkipWithError("profile corpus not installed");
        return;
    }
    // Lab inputs the printer can make: the forward results of a CMYK grid.
    std::vector<double> dev = device_inputs(4, 8), in;
    for (size_t i = 0; i < dev.size(); i += 4) {
        double lab[3];
        fwd.lu->lookup(lab, &dev[i]);
        in.insert(in.end(), lab, lab + 3);
    }
    run(state, s.lu, in, 3);
}

BENCHMARK(BM_LutFwd_Rgb33_mft2);
BENCHMARK(BM_LutFwd_Cmyk_mft2);
BENCHMARK(BM_LutBwd_Lab_mft1);

}  // namespace

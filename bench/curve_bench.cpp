// Forward and reverse lookups on a 4096-entry table curve.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "icc/tags/curve.h"

namespace {

struct Curve4096 {
    Curve4096() : p(new_icc()), cv(static_cast<icmCurve*>(new_icmCurve(p))) {
        cv->flag = CurveFlagSpecified;
        cv->size = 4096;
        cv->allocate();
        // Dividing by 4095, not 4096, makes the table end at exactly 1.0.
        for (unsigned int i = 0; i < 4096; i++) cv->data[i] = std::pow(i / 4095.0, 2.2);
        double out;
        cv->lookup_bwd(&out, 0.5);  // builds the reverse index once, outside the timing
    }
    ~Curve4096() {
        // The curve was created from p, so it goes while p still exists.
        cv->del();
        p->del();
    }
    // Declared before cv because members initialise in declaration order and new_icmCurve(p) needs
    // p set.
    icc* p;
    icmCurve* cv;
};

// Inputs spread over the whole range, visited in a scrambled order.
std::vector<double> inputs() {
    std::vector<double> v(1024);
    // 389 is odd, so i * 389 mod 1024 takes each value from 0 to 1023 once: 0, 389, 778, 143 for i
    // = 0 to 3.
    for (unsigned int i = 0; i < v.size(); i++) v[i] = ((i * 389u) % 1024u) / 1023.0;
    return v;
}

void BM_CurveLookupFwd(benchmark::State& state) {
    Curve4096 c;
    std::vector<double> in = inputs();
    size_t k = 0;
    for (auto _ : state) {
        double out;
        benchmark::DoNotOptimize(c.cv->lookup_fwd(&out, in[k]));
        benchmark::DoNotOptimize(out);
        // The mask wraps 1023 to 0; it fits only while inputs() returns 1024 values.
        k = (k + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurveLookupFwd);

void BM_CurveLookupBwd(benchmark::State& state) {
    Curve4096 c;
    std::vector<double> in = inputs();
    size_t k = 0;
    for (auto _ : state) {
        double out;
        benchmark::DoNotOptimize(c.cv->lookup_bwd(&out, in[k]));
        // Counts out as used, so the compiler cannot discard the result.
        benchmark::DoNotOptimize(out);
        k = (k + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurveLookupBwd);

}  // namespace

// The C++ side of bench/python_bench.py: converts the raw 8-bit pixels of a
// file (written by the script) through the transform engine with a given
// thread count and prints the median time of the runs, so that the Python
// call and the engine are timed on the same pixels and threads.
//
//   python_bench_engine PIXELS W H IN_CHANNELS SRC.icc DST.icc INTENT THREADS RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "icc/core/handle.h"
#include "icc/core/icc.h"
#include "icc/transform/transform.h"

namespace {

icmHandle<icc> read_profile(const char* path) {
    icmHandle<icc> p(new_icc());
    icmFile* f = p ? new_icmFileStd_open(path, "r") : nullptr;
    if (f == nullptr) return nullptr;
    p->allowV4 = true;
    if (p->read_with_ownership(f, 0, 1) != 0) {
        std::fprintf(stderr, "python_bench_engine: %s: %s\n", path, p->errorText);
        return nullptr;
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fputs("usage: python_bench_engine PIXELS W H IN_CHANNELS SRC.icc DST.icc INTENT THREADS RUNS\n", stderr);
        return 2;
    }
    const unsigned int w = unsigned(std::atoi(argv[2])), h = unsigned(std::atoi(argv[3]));
    const unsigned int inn = unsigned(std::atoi(argv[4]));
    const int intent = std::atoi(argv[7]);
    const unsigned int threads = unsigned(std::atoi(argv[8])), runs = unsigned(std::atoi(argv[9]));
    std::vector<unsigned char> in(size_t(w) * h * inn);
    FILE* fp = std::fopen(argv[1], "rb");
    if (fp == nullptr || std::fread(in.data(), 1, in.size(), fp) != in.size()) {
        std::fprintf(stderr, "python_bench_engine: cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(fp);
    icmHandle<icc> src = read_profile(argv[5]), dst = read_profile(argv[6]);
    if (!src || !dst) return 1;
    icmHandle<icmTransform> t(new_icmTransform());
    icmTransformOptions o;
    o.threads = threads;
    t->set_options(o);
    icmPixelLayout li, lo;
    li.channels = inn;
    lo.channels = colorspace_channels(dst->header->colorSpace);
    if (t->init_profiles(src.get(), intent, dst.get(), intent, li, lo) != 0) {
        std::fprintf(stderr, "python_bench_engine: %s\n", t->errorText);
        return 1;
    }
    std::vector<unsigned char> out(size_t(w) * h * lo.channels);
    std::vector<double> times;
    // As many untimed conversions first as are timed (the engine settles
    // its choices, such as the pixel cache, over the first conversions), as
    // the script does before it times.
    for (unsigned int r = 0; r < 2 * runs; r++) {
        auto start = std::chrono::steady_clock::now();
        if (t->convert(in.data(), size_t(w) * inn, out.data(), size_t(w) * lo.channels, w, h) != 0) {
            std::fprintf(stderr, "python_bench_engine: %s\n", t->errorText);
            return 1;
        }
        if (r >= runs) times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // The median, then the output for the script to compare with its own.
    std::printf("%.6f\n", times[times.size() / 2]);
    if (std::getenv("PYTHON_BENCH_OUT") != nullptr) {
        FILE* of = std::fopen(std::getenv("PYTHON_BENCH_OUT"), "wb");
        if (of != nullptr) {
            std::fwrite(out.data(), 1, out.size(), of);
            std::fclose(of);
        }
    }
    return 0;
}

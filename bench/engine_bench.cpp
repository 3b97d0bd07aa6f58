// The transform engine against its baseline and an external yardstick, in
// one run: for each profile pair and each raster (the smooth and the noisy
// photo-like scene), the median time of the per-pixel reference loop, the
// engine on one thread and on all allowed CPUs, a device link made of the
// pair (when one is given), and Little CMS 2's optimised and precise
// transforms (when the program was built with it). The methods take turns
// within every round, so that a load on the machine falls on all of them.
// The engine's outputs are compared with the reference byte for byte; the
// others' differences from it are printed in levels.
//
//   engine_bench [--runs N] [--size N] [--threads N] [--sweep] [--profiles DIR] [--links DIR] [--pair TEXT]
//   engine_bench peer-run [--precise] in.raster in.icc out.raster out.icc [intent intent]
//
// --threads N: the "all CPUs" run uses N threads (default 0: ICC_THREADS,
// else every CPU the process may use). --sweep: rows for 2, 4, 8, ...
// threads between 1 and all, to show the scaling. --links DIR: device links named
// SRC_DST.icc (profile names without .icc), for example made by icclink.
// --pair TEXT: only the pairs whose name holds TEXT. peer-run converts a
// whole raster file through Little CMS 2, as the converter converts it (the
// converter's intent letters p, r, s, a, the same for both profiles; default
// relative colorimetric), for whole-run timings (bench/conv_bench.sh).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/scene.h"
#include "icc/core/file.h"
#include "icc/core/handle.h"
#include "icc/core/icc.h"
#include "icc/transform/transform.h"

#ifdef ICC_BENCH_LCMS
#include <lcms2.h>
#endif

namespace {

struct Options {
    unsigned int runs = 5;
    unsigned int size = 2048;
    unsigned int threads = 0;
    std::string profiles = "/usr/share/color/icc/ghostscript";
    std::string links;
    std::string pair;
    bool sweep = false;
};

struct Raster {
    const char* name;
    int channels;
    std::vector<unsigned char> pixels;
};

struct Pair {
    const char* src;
    const char* dst;
    int inChannels;
    int outChannels;
};

const Pair kPairs[] = {
    {"srgb", "default_cmyk", 3, 4},
    {"srgb", "a98", 3, 3},
    {"default_cmyk", "srgb", 4, 3},
};

double peak_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

icmHandle<icc> read_profile(const std::string& path) {
    icmHandle<icc> p(new_icc());
    icmFile* f = p ? new_icmFileStd_open(path.c_str(), "r") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "engine_bench: cannot open %s\n", path.c_str());
        return nullptr;
    }
    if (p->read_with_ownership(f, 0, 1) != 0) {
        std::fprintf(stderr, "engine_bench: %s: %s\n", path.c_str(), p->errorText);
        return nullptr;
    }
    return p;
}

icmPixelLayout layout(int channels) {
    icmPixelLayout l;
    l.sample = icmSampleU8;
    l.channels = static_cast<unsigned int>(channels);
    return l;
}

// One way of converting the raster into out; false when it failed.
struct Method {
    std::string name;
    std::function<bool(unsigned char* out)> run;
    bool exact;  // must equal the reference byte for byte
    std::vector<double> times;
    std::vector<unsigned char> out;
};

// Differences of a method's output from the reference.
std::string differences(const std::vector<unsigned char>& a, const std::vector<unsigned char>& ref) {
    size_t differ = 0;
    int largest = 0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        int d = std::abs(int(a[i]) - int(ref[i]));
        if (d != 0) differ++;
        largest = std::max(largest, d);
        sum += d;
    }
    if (differ == 0) return "exact";
    char text[128];
    std::snprintf(text, sizeof text, "max %d, mean %.3f levels, %.1f%% of values differ", largest,
                  sum / double(a.size()), 100.0 * double(differ) / double(a.size()));
    return text;
}

// An engine transform from two profiles or a link, with its options.
struct Engine {
    icmHandle<icc> linkProfile;
    icmHandle<icmLookup> linkLookup;
    icmHandle<icmTransform> t;
};

bool make_chain(Engine& e, icc* src, icc* dst, const Pair& pair) {
    e.t.reset(new_icmTransform());
    if (!e.t) return false;
    if (e.t->init_profiles(src, icRelativeColorimetric, dst, icRelativeColorimetric, layout(pair.inChannels),
                           layout(pair.outChannels)) != 0) {
        std::fprintf(stderr, "engine_bench: %s -> %s: %s\n", pair.src, pair.dst, e.t->errorText);
        return false;
    }
    return true;
}

bool make_link(Engine& e, const std::string& path, const Pair& pair) {
    e.linkProfile = read_profile(path);
    if (!e.linkProfile) return false;
    e.linkLookup.reset(e.linkProfile->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm));
    if (!e.linkLookup) {
        std::fprintf(stderr, "engine_bench: %s: %s\n", path.c_str(), e.linkProfile->errorText);
        return false;
    }
    e.t.reset(new_icmTransform());
    if (!e.t) return false;
    if (e.t->init_link(e.linkLookup.get(), layout(pair.inChannels), layout(pair.outChannels)) != 0) {
        std::fprintf(stderr, "engine_bench: %s: %s\n", path.c_str(), e.t->errorText);
        return false;
    }
    return true;
}

void set_threads(icmTransform* t, unsigned int threads) {
    icmTransformOptions o = t->get_options();
    o.threads = threads;
    t->set_options(o);
}

// Converts the raster through the engine's fast path or its reference.
std::function<bool(unsigned char*)> engine_run(icmTransform* t, const Raster& in, const Pair& pair, unsigned int size,
                                               bool reference) {
    return [t, &in, pair, size, reference](unsigned char* out) {
        const size_t inStride = size_t(size) * pair.inChannels, outStride = size_t(size) * pair.outChannels;
        int r = reference ? t->convert_reference(in.pixels.data(), inStride, out, outStride, size, size)
                          : t->convert(in.pixels.data(), inStride, out, outStride, size, size);
        if (r != 0) std::fprintf(stderr, "engine_bench: convert: %s\n", t->errorText);
        return r == 0;
    };
}

#ifdef ICC_BENCH_LCMS
void lcms_error(cmsContext, cmsUInt32Number, const char* text) { std::fprintf(stderr, "Little CMS: %s\n", text); }

cmsUInt32Number lcms_format(int channels) { return channels == 3 ? TYPE_RGB_8 : TYPE_CMYK_8; }

// Optimised: the library's default for 8-bit data. Precise: no
// optimisation and no one-pixel cache, every pixel through the whole
// pipeline.
cmsHTRANSFORM lcms_transform(const std::string& src, const std::string& dst, int inChannels, int outChannels,
                             bool precise, cmsUInt32Number intent = INTENT_RELATIVE_COLORIMETRIC) {
    cmsHPROFILE a = cmsOpenProfileFromFile(src.c_str(), "r");
    cmsHPROFILE b = cmsOpenProfileFromFile(dst.c_str(), "r");
    cmsHTRANSFORM x = nullptr;
    if (a != nullptr && b != nullptr)
        x = cmsCreateTransform(a, lcms_format(inChannels), b, lcms_format(outChannels), intent,
                               precise ? cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE : 0);
    if (a != nullptr) cmsCloseProfile(a);
    if (b != nullptr) cmsCloseProfile(b);
    return x;
}
#endif

void bench_pair(const Options& opt, const Pair& pair, const std::vector<Raster>& rasters) {
    const std::string srcPath = opt.profiles + "/" + pair.src + ".icc", dstPath = opt.profiles + "/" + pair.dst + ".icc";
    icmHandle<icc> src = read_profile(srcPath), dst = read_profile(dstPath);
    if (!src || !dst) return;
    Engine ref, one, all;
    if (!make_chain(ref, src.get(), dst.get(), pair) || !make_chain(one, src.get(), dst.get(), pair) ||
        !make_chain(all, src.get(), dst.get(), pair))
        return;
    set_threads(one.t.get(), 1);
    set_threads(all.t.get(), opt.threads);
    const unsigned int allThreads = all.t->thread_count();
    // The thread counts between 1 and all, doubling, for the scaling rows.
    std::vector<Engine> between;
    for (unsigned int n = 2; opt.sweep && n < allThreads; n *= 2) {
        between.emplace_back();
        if (!make_chain(between.back(), src.get(), dst.get(), pair)) return;
        set_threads(between.back().t.get(), n);
    }
    Engine linkOne, linkAll;
    bool link = false;
    if (!opt.links.empty()) {
        const std::string path = opt.links + "/" + pair.src + "_" + pair.dst + ".icc";
        if (FILE* fp = std::fopen(path.c_str(), "rb")) {
            std::fclose(fp);
            link = make_link(linkOne, path, pair) && make_link(linkAll, path, pair);
            if (link) {
                set_threads(linkOne.t.get(), 1);
                set_threads(linkAll.t.get(), opt.threads);
            }
        } else {
            std::printf("(no device link %s)\n", path.c_str());
        }
    }
#ifdef ICC_BENCH_LCMS
    cmsHTRANSFORM fast = lcms_transform(srcPath, dstPath, pair.inChannels, pair.outChannels, false);
    cmsHTRANSFORM precise = lcms_transform(srcPath, dstPath, pair.inChannels, pair.outChannels, true);
    if (fast == nullptr || precise == nullptr) std::fprintf(stderr, "engine_bench: Little CMS transform failed\n");
#endif
    const size_t pixels = size_t(opt.size) * opt.size;
    for (const Raster& in : rasters) {
        if (in.channels != pair.inChannels) continue;
        std::vector<Method> methods;
        methods.push_back({"reference loop", engine_run(ref.t.get(), in, pair, opt.size, true), true, {}, {}});
        methods.push_back({"engine 1 thread", engine_run(one.t.get(), in, pair, opt.size, false), true, {}, {}});
        for (Engine& e : between)
            methods.push_back({"engine " + std::to_string(e.t->thread_count()) + " threads",
                               engine_run(e.t.get(), in, pair, opt.size, false), true, {}, {}});
        methods.push_back({"engine " + std::to_string(allThreads) + " threads",
                           engine_run(all.t.get(), in, pair, opt.size, false), true, {}, {}});
        if (link) {
            methods.push_back({"link 1 thread", engine_run(linkOne.t.get(), in, pair, opt.size, false), false, {}, {}});
            methods.push_back({"link " + std::to_string(linkAll.t->thread_count()) + " threads",
                               engine_run(linkAll.t.get(), in, pair, opt.size, false), false, {}, {}});
        }
#ifdef ICC_BENCH_LCMS
        const size_t lcmsAt = methods.size();
        for (cmsHTRANSFORM x : {fast, precise}) {
            if (x == nullptr) continue;
            methods.push_back({x == fast ? "Little CMS optimised" : "Little CMS precise",
                               [x, &in, pixels](unsigned char* out) {
                                   cmsDoTransform(x, in.pixels.data(), out, static_cast<cmsUInt32Number>(pixels));
                                   return true;
                               },
                               false, {}, {}});
        }
#endif
        for (Method& m : methods) m.out.assign(pixels * pair.outChannels, 0);
        bool failed = false;
        // Every round runs each method once, starting one further along, so
        // that no method always follows the same one.
        for (unsigned int r = 0; r < opt.runs && !failed; r++)
            for (size_t k = 0; k < methods.size() && !failed; k++) {
                Method& m = methods[(r + k) % methods.size()];
                double t0 = now();
                failed = !m.run(m.out.data());
                m.times.push_back(now() - t0);
            }
        if (failed) continue;
        const double base = median(methods[0].times);
        double yardstick = 0.0;
#ifdef ICC_BENCH_LCMS
        if (methods.size() > lcmsAt) yardstick = median(methods[lcmsAt].times);
#endif
        std::printf("\n%s -> %s, %s raster (%u x %u, %llu colours), relative colorimetric\n", pair.src, pair.dst,
                    in.name, opt.size, opt.size,
                    static_cast<unsigned long long>(scene_distinct(in.pixels.data(), pixels, in.channels)));
        std::printf("  %-22s %9s %9s %9s %10s  %s\n", "method", "median s", "ns/px", "speed-up", "x LCMS opt",
                    "output against the reference");
        for (const Method& m : methods) {
            const double t = median(m.times);
            std::string against = &m == &methods[0] ? "(baseline)" : differences(m.out, methods[0].out);
            if (m.exact && against != "exact" && &m != &methods[0]) against = "NOT EXACT: " + against;
            char ratio[32] = "-";
            if (yardstick > 0.0) std::snprintf(ratio, sizeof ratio, "%.2f", t / yardstick);
            std::printf("  %-22s %9.4f %9.1f %8.2fx %10s  %s\n", m.name.c_str(), t, t * 1e9 / double(pixels),
                        t > 0.0 ? base / t : 0.0, ratio, against.c_str());
        }
    }
#ifdef ICC_BENCH_LCMS
    if (fast != nullptr) cmsDeleteTransform(fast);
    if (precise != nullptr) cmsDeleteTransform(precise);
#endif
}

int bench(const Options& opt) {
    std::printf("engine_bench: %u rounds, medians; CPUs the process may use: %u; ICC_THREADS=%s\n", opt.runs,
                icm_default_threads(), std::getenv("ICC_THREADS") ? std::getenv("ICC_THREADS") : "(unset)");
#ifndef ICC_BENCH_LCMS
    std::printf("(built without Little CMS 2: its columns are left out)\n");
#endif
    std::vector<Raster> rasters;
    for (int channels : {3, 4})
        for (int noise : {0, kSceneNoise}) {
            Raster r{noise != 0 ? "noisy" : "smooth", channels, {}};
            r.pixels.resize(size_t(opt.size) * opt.size * channels);
            scene_fill(r.pixels.data(), opt.size, opt.size, channels, noise);
            if (channels == 4) r.name = noise != 0 ? "noisy CMYK" : "smooth CMYK";
            rasters.push_back(std::move(r));
        }
    for (const Pair& pair : kPairs) {
        std::string name = std::string(pair.src) + " -> " + pair.dst;
        if (!opt.pair.empty() && name.find(opt.pair) == std::string::npos) continue;
        bench_pair(opt, pair, rasters);
    }
    std::printf("\npeak memory of the process: %.1f MiB\n", peak_mib());
    return 0;
}

int usage() {
    std::fputs("usage: engine_bench [--runs N] [--size N] [--threads N] [--sweep] [--profiles DIR] [--links DIR] "
               "[--pair TEXT]\n"
               "       engine_bench peer-run [--precise] in.raster in.icc out.raster out.icc [intent intent]\n",
               stderr);
    return 2;
}

// Whole run of a raster file through Little CMS 2, a block of rows at a
// time, so that its memory stays constant in the raster's size.
int peer_run(int argc, char** argv) {
#ifndef ICC_BENCH_LCMS
    (void)argc;
    (void)argv;
    std::fputs("engine_bench: built without Little CMS 2\n", stderr);
    return 3;
#else
    const bool precise = argc > 2 && std::strcmp(argv[2], "--precise") == 0;
    char** a = argv + 2 + precise;
    const int n = argc - 2 - precise;
    // The converter's two intent arguments may follow; Little CMS takes one.
    if ((n != 4 && n != 6) || (n == 6 && a[4][0] != a[5][0])) return usage();
    const char* intents = "prsa";
    const char* letter = n == 6 ? std::strchr(intents, a[4][0]) : nullptr;
    if (n == 6 && (letter == nullptr || *letter == '\0')) return usage();
    const cmsUInt32Number intent = letter != nullptr ? cmsUInt32Number(letter - intents) : INTENT_RELATIVE_COLORIMETRIC;
    FILE* in = std::fopen(a[0], "rb");
    if (in == nullptr) {
        std::perror(a[0]);
        return 1;
    }
    char kind[16] = {};
    unsigned int w = 0, h = 0;
    if (std::fscanf(in, "%15s %u %u", kind, &w, &h) != 3 || std::fgetc(in) != ' ' ||
        (std::strcmp(kind, "bitmap") != 0 && std::strcmp(kind, "cmyk") != 0)) {
        std::fprintf(stderr, "engine_bench: %s: not a bitmap or cmyk raster\n", a[0]);
        std::fclose(in);
        return 1;
    }
    cmsHPROFILE dstProfile = cmsOpenProfileFromFile(a[3], "r");
    if (dstProfile == nullptr) {
        std::fclose(in);
        return 1;
    }
    const int inChannels = kind[0] == 'c' ? 4 : 3;
    const int outChannels = cmsChannelsOf(cmsGetColorSpace(dstProfile)) == 4 ? 4 : 3;
    cmsCloseProfile(dstProfile);
    cmsHTRANSFORM x = lcms_transform(a[1], a[3], inChannels, outChannels, precise, intent);
    FILE* out = x != nullptr ? std::fopen(a[2], "wb") : nullptr;
    if (out == nullptr) {
        if (x != nullptr) cmsDeleteTransform(x);
        std::fclose(in);
        return 1;
    }
    std::fprintf(out, "%s %u %u ", outChannels == 4 ? "cmyk" : "bitmap", w, h);
    const unsigned int block = 64;
    std::vector<unsigned char> src(size_t(w) * inChannels * block), dst(size_t(w) * outChannels * block);
    int status = 0;
    for (unsigned int y = 0; y < h && status == 0; y += block) {
        const unsigned int rows = std::min(block, h - y);
        if (std::fread(src.data(), size_t(w) * inChannels, rows, in) != rows) {
            status = 1;
            break;
        }
        cmsDoTransform(x, src.data(), dst.data(), w * rows);
        if (std::fwrite(dst.data(), size_t(w) * outChannels, rows, out) != rows) status = 1;
    }
    cmsDeleteTransform(x);
    std::fclose(in);
    if (std::fclose(out) != 0) status = 1;
    if (status != 0) std::fprintf(stderr, "engine_bench: peer-run: read or write failed\n");
    return status;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ICC_BENCH_LCMS
    cmsSetLogErrorHandler(lcms_error);
#endif
    if (argc >= 2 && std::strcmp(argv[1], "peer-run") == 0) return peer_run(argc, argv);
    Options opt;
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        if (o != "--sweep" && i + 1 >= argc) return usage();
        const char* v = o == "--sweep" ? "" : argv[++i];
        if (o == "--runs") {
            opt.runs = static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
        } else if (o == "--size") {
            opt.size = static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
        } else if (o == "--threads") {
            opt.threads = static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
        } else if (o == "--sweep") {
            opt.sweep = true;
        } else if (o == "--profiles") {
            opt.profiles = v;
        } else if (o == "--links") {
            opt.links = v;
        } else if (o == "--pair") {
            opt.pair = v;
        } else {
            return usage();
        }
    }
    if (opt.runs == 0 || opt.size == 0 || opt.size > 16384) return usage();
    return bench(opt);
}

// The transform engine on the formats users convert, against Little CMS 2's
// default (optimised) transform with the matching formats, in one run:
// 8-bit and 16-bit RGB, CMYK and gray, float samples, 8-bit and 16-bit Lab
// buffers into a profile, version 4 profiles with parametric
// curves (matrix and Lut), CMYK -> CMYK between two Lab-PCS profiles, a
// 16-bit device link, and small images whose set-up is timed with the
// conversion. Per case: the median time per pixel of the engine on one
// thread and on all allowed CPUs and of the peer on one thread (the methods
// take turns in every round), the ratios to the peer, and whether every
// output of the engine equals its per-pixel reference byte for byte.
//
//   format_bench [--runs N] [--size N] [--threads N] [--case TEXT] [--sweep 1]
//
// --sweep 1: instead of the peer table, the engine alone on 1, 2, 4, 8 and
// all threads per case (the counts take turns in every round), flagging a
// case where a larger count is more than 5 % slower than a smaller one.
//
// Profiles come from /usr/share/color/icc (packages libgs-common and
// colord-data); a case whose profile is missing is skipped with a line.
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
#include "icc/core/read.h"
#include "icc/transform/link.h"
#include "icc/transform/transform.h"

#ifdef ICC_BENCH_LCMS
#include <lcms2.h>
#endif

namespace {

// Measures colour conversion speed case by case and checks the converted bytes at the same time.
// main turns the arguments into options, and bench walks a fixed table of cases and hands the
// selected ones to run_case. That function loads the profiles into one Setup, builds transforms
// from it and fills a reference image before timing starts. The same input buffer then feeds the
// timed methods, whose order rotates from round to round, and medians are printed per case. In
// sweep mode the reference and the input go to sweep_case instead, which compares thread counts of
// the engine alone.
struct Options {
    unsigned int runs = 5;
    unsigned int size = 2048;
    unsigned int threads = 0;
    bool sweep = false;
    std::string only;
};

const std::string gs = "/usr/share/color/icc/ghostscript/";
const std::string colord = "/usr/share/color/icc/colord/";

// The filled fields pick the route. A non-empty linkDst means a device link is built first, inEnc
// set to Lab means there is no source profile, and otherwise src and dst are converted as a pair.
struct Case {
    const char* name;
    std::string src, dst;  // dst empty: src is made into a device link of src -> linkDst
    std::string linkDst;
    // Samples per pixel on each side. Buffer sizes, strides and pixel layouts are computed from
    // these and from inS and outS, so they have to match the profiles named above.
    unsigned int inCh, outCh;
    int inS, outS;
    unsigned int small;  // > 0: a small image of small x small pixels, set-up timed
    int inEnc = icmChannelsDevice;  // a Lab input: src is empty, dst's backward lookup alone
};

// Anything that is neither 16-bit nor float counts as one byte, so a 16-bit CMYK pixel takes 4 * 2
// = 8 bytes and a float RGB pixel 12.
size_t sample_bytes(int s) { return s == icmSampleU16 ? 2 : s == icmSampleF32 ? 4 : 1; }

// The scene in the case's input format: 8-bit noisy scene pixels, widened
// to 16 bits with independent noise below the 8-bit level; gray takes the
// scene's green.
std::vector<unsigned char> input_pixels(const Case& c, unsigned int w, unsigned int h) {
    // The scene is drawn with three or four channels; a gray case draws three and keeps one of
    // them.
    const unsigned int sceneCh = c.inCh == 4 ? 4 : 3;
    std::vector<unsigned char> scene(size_t(w) * h * sceneCh);
    scene_fill(scene.data(), w, h, static_cast<int>(sceneCh), kSceneNoise);
    std::vector<unsigned char> out(size_t(w) * h * c.inCh * sample_bytes(c.inS));
    // A fixed seed makes the samples the same from run to run, so timings of separate runs refer
    // to identical input.
    uint32_t r = 12345;
    for (size_t i = 0; i < size_t(w) * h; i++)
        for (unsigned int k = 0; k < c.inCh; k++) {
            unsigned int v = scene[i * sceneCh + (c.inCh == 1 ? 1 : k)];
            if (c.inS == icmSampleF32) {
                // Maps 0..255 to 0..1, for example 51 to 0.2. The value is copied in with memcpy
                // because the output is a byte buffer, not an array of floats.
                const float f = static_cast<float>(v / 255.0);
                std::memcpy(&out[(i * c.inCh + k) * 4], &f, 4);
            } else if (c.inS == icmSampleU16) {
                // A linear congruential step that relies on unsigned wrap-around at 32 bits. The
                // noise is taken from the upper 16 bits, as the low bits of such a generator
                // repeat after short periods.
                r = r * 1664525u + 1013904223u;
                // The noise runs from -128 to 128, so level 100 covers 25700 - 128 = 25572 to
                // 25828 and level 101 starts at 25829: neighbouring levels meet without
                // overlapping.
                int s = int(v * 257) + int((r >> 16) % 257) - 128;
                // The clamp matters at the ends only: level 0 can reach -128 and level 255 can
                // reach 65535 + 128 = 65663, which would wrap when cut to 16 bits.
                uint16_t q = static_cast<uint16_t>(std::min(65535, std::max(0, s)));
                std::memcpy(&out[(i * c.inCh + k) * 2], &q, 2);
            } else {
                out[i * c.inCh + k] = static_cast<unsigned char>(v);
            }
        }
    return out;
}

// On failure the reader's message has already been printed and the handle is empty, so callers
// just test it and give up on the case.
icmHandle<icc> read(const std::string& path) {
    icmReadError err;
    icmHandle<icc> p(icmRead_profile_file(path.c_str(), icmReadAllowV4, &err));
    if (!p) std::fprintf(stderr, "format_bench: %s: %s\n", path.c_str(), err.text);
    return p;
}

icmPixelLayout layout(unsigned int channels, int sample, int encoding = icmChannelsDevice) {
    icmPixelLayout l;
    l.sample = sample;
    l.channels = channels;
    l.encoding = encoding;
    return l;
}

// The profiles and, for a link, the link profile and its lookup.
struct Setup {
    // Members are destroyed in reverse order, so linkLookup goes before the link profile it was
    // obtained from. Keep it declared after link.
    icmHandle<icc> src, dst, link;
    icmHandle<icmLookup> linkLookup;
    // Filled for device link cases only; run_case tests it to decide which profiles the peer
    // opens.
    std::string linkPath;
};

// Builds an independent transform per call from the shared profiles. A null result means the
// reason was printed where the library gave one; the profiles in s must outlive the call.
icmHandle<icmTransform> make_engine(Setup& s, const Case& c, unsigned int threads) {
    icmHandle<icmTransform> t(new_icmTransform());
    if (!t) return nullptr;
    // The current options are read and written back with only the thread count changed, so the
    // rest stay at the library's defaults. This happens before the init call below.
    icmTransformOptions o = t->get_options();
    o.threads = threads;
    t->set_options(o);
    // The link is tested first because a link case leaves s.dst empty and has device input, so it
    // would otherwise fall through to the profile pair with a null destination.
    int rv = s.link ? t->init_link(s.linkLookup.get(), layout(c.inCh, c.inS), layout(c.outCh, c.outS))
             : c.inEnc != icmChannelsDevice
                 ? t->init_pcs_to_profile(layout(c.inCh, c.inS, c.inEnc), s.dst.get(), icRelativeColorimetric,
                                          layout(c.outCh, c.outS))
                 : t->init_profiles(s.src.get(), icRelativeColorimetric, s.dst.get(), icRelativeColorimetric,
                                       layout(c.inCh, c.inS), layout(c.outCh, c.outS));
    // The message is stored in the transform, so it has to be printed before the handle goes out
    // of scope.
    if (rv != 0) {
        std::fprintf(stderr, "format_bench: %s: %s\n", c.name, t->errorText);
        return nullptr;
    }
    return t;
}

#ifdef ICC_BENCH_LCMS
// Lab is tested before the channel count, since a Lab pixel also has three channels and would
// otherwise be described as RGB. A count other than 1 or 3 is taken as CMYK.
cmsUInt32Number lcms_format(unsigned int ch, int sample, int encoding = icmChannelsDevice) {
    const bool w = sample == icmSampleU16;
    if (encoding == icmChannelsLab) return w ? TYPE_Lab_16 : TYPE_Lab_8;
    if (sample == icmSampleF32) return ch == 1 ? TYPE_GRAY_FLT : ch == 3 ? TYPE_RGB_FLT : TYPE_CMYK_FLT;
    if (ch == 1) return w ? TYPE_GRAY_16 : TYPE_GRAY_8;
    if (ch == 3) return w ? TYPE_RGB_16 : TYPE_RGB_8;
    return w ? TYPE_CMYK_16 : TYPE_CMYK_8;
}

// The peer's profiles, opened once per case (as ours are read once).
struct PeerProfiles {
    // Null means not opened. The struct owns both handles and is passed by reference, because a
    // copy would close them a second time.
    cmsHPROFILE a = nullptr, b = nullptr;
    ~PeerProfiles() {
        if (a != nullptr) cmsCloseProfile(a);
        if (b != nullptr) cmsCloseProfile(b);
    }
};

// The caller owns the result and must delete it. Null comes back when the first profile did not
// open or the library refuses the combination.
cmsHTRANSFORM lcms_transform(const PeerProfiles& pp, const Case& c) {
    if (pp.a == nullptr) return nullptr;
    const cmsUInt32Number in = lcms_format(c.inCh, c.inS, c.inEnc), out = lcms_format(c.outCh, c.outS);
    // A device link already holds both ends of the conversion, so it is given as the only profile,
    // with null in place of the output profile.
    if (pp.b == nullptr) return cmsCreateTransform(pp.a, in, nullptr, out, INTENT_RELATIVE_COLORIMETRIC, 0);
    return cmsCreateTransform(pp.a, in, pp.b, out, INTENT_RELATIVE_COLORIMETRIC, 0);
}
#endif

// Tests by opening for reading, so a file that is present but not readable also counts as missing.
bool exists(const std::string& f) {
    FILE* fp = std::fopen(f.c_str(), "rb");
    if (fp != nullptr) std::fclose(fp);
    return fp != nullptr;
}

// The engine on 1, 2, 4, 8 and all threads; true when it ran.
bool sweep_case(const Options& opt, const Case& c, Setup& s, const std::vector<unsigned char>& in, size_t inStride,
                size_t outStride, const std::vector<unsigned char>& ref) {
    const unsigned int w = opt.size, h = w;
    // Zero threads in the options stands for the library's default count, which is needed as a
    // real number here to cut the list below.
    const unsigned int all = opt.threads != 0 ? opt.threads : icm_default_threads();
    std::vector<unsigned int> counts;
    // Keeps the counts strictly rising. With 6 threads the list is 1, 2, 4, 6; with 4 it is 1, 2,
    // 4, because 8 is too large and the final 4 repeats the last entry. The comparison of medians
    // depends on this order.
    for (unsigned int n : {1u, 2u, 4u, 8u, all})
        if (n <= all && (counts.empty() || counts.back() < n)) counts.push_back(n);
    std::vector<icmHandle<icmTransform>> ts;
    // The transforms are built before the rounds start, so set-up stays out of the times.
    for (unsigned int n : counts) {
        ts.push_back(make_engine(s, c, n));
        if (!ts.back()) return false;
    }
    std::vector<std::vector<double>> times(counts.size());
    std::vector<unsigned char> out(ref.size());
    bool exact = true;
    for (unsigned int r = 0; r < opt.runs; r++)
        for (size_t k = 0; k < counts.size(); k++) {
            // Starts one position later in each round: three counts run as 0 1 2, then 1 2 0, then
            // 2 0 1. Slow drift of the machine, such as warming up, is thus spread over the
            // counts.
            const size_t m = (r + k) % counts.size();
            const double t0 = now();
            if (ts[m]->convert(in.data(), inStride, out.data(), outStride, w, h) != 0) return false;
            // The clock is read before the output is compared with the reference, so the
            // comparison costs the result nothing. One mismatch makes the case inexact for good.
            times[m].push_back(now() - t0);
            exact = exact && out == ref;
        }
    std::vector<double> med;
    // Seconds become nanoseconds per pixel: 0.0042 s for 2048 x 2048 = 4194304 pixels is about
    // 1.0.
    for (const std::vector<double>& v : times) med.push_back(median(v) * 1e9 / (double(w) * h));
    std::string slower;
    // Stops at the first smaller count that wins, so a count is named once at most. Medians of
    // 4.0, 2.1 and 2.3 for 1, 2 and 4 threads give " 4>2", since 2.3 exceeds 2.1 * 1.05 = 2.205
    // but not 4.2.
    for (size_t k = 1; k < med.size(); k++)
        for (size_t j = 0; j < k; j++)
            if (med[k] > med[j] * 1.05) {
                // Two 32-bit counts of up to 10 digits, the space, the sign and the terminator
                // need 23 bytes.
                char pair[32];
                std::snprintf(pair, sizeof pair, " %u>%u", counts[k], counts[j]);
                slower += pair;
                break;
            }
    std::printf("%-44s", c.name);
    for (double v : med) std::printf(" %8.2f", v);
    std::printf("  %s%s%s\n", exact ? "exact" : "NOT EXACT", slower.empty() ? "" : "  SLOWER:", slower.c_str());
    return true;
}

// One case: its timings and exactness; false when it could not run.
bool run_case(const Options& opt, const Case& c) {
    // An empty path means that the case does not use that profile, so it is no reason to skip.
    for (const std::string& f : {c.src, c.dst, c.linkDst})
        if (!f.empty() && !exists(f)) {
            std::printf("%-44s skipped: %s not installed\n", c.name, f.c_str());
            return false;
        }
    Setup s;
    // A Lab buffer has no source profile to read, and src is empty for it.
    if (c.inEnc == icmChannelsDevice) {
        s.src = read(c.src);
        if (!s.src) return false;
    }
    if (!c.linkDst.empty()) {
        // A device link of src -> linkDst, made and written by the library.
        icmHandle<icc> d = read(c.linkDst);
        if (!d) return false;
        icmLinkSettings ls;
        ls.intent = icRelativeColorimetric;
        icmLinkResult lr;
        if (icmLink_make(s.src.get(), d.get(), ls, &lr) != 0) {
            std::fprintf(stderr, "format_bench: %s: %s\n", c.name, lr.errorText);
            return false;
        }
        // Going through a file lets the peer open the same link by its path, and the engine reads
        // it back from there too, so both work from the same bytes.
        s.linkPath = "/tmp/format_bench_link.icc";
        icmHandle<icc> made(lr.link);
        icmFile* fp = new_icmFileStd_open(s.linkPath.c_str(), "w");
        if (fp == nullptr || icmLink_write(made.get(), fp) != 0) {
            if (fp != nullptr) fp->del();
            return false;
        }
        // The file object is released before the path is opened again, so that the read below does
        // not meet a file still being written.
        fp->del();
        s.link = read(s.linkPath);
        if (!s.link) return false;
        s.linkLookup.reset(s.link->get_luobj(icmFwd, icRelativeColorimetric, 0, icmLuOrdNorm));
        if (!s.linkLookup) return false;
    } else {
        s.dst = read(c.dst);
        if (!s.dst) return false;
    }
    const unsigned int w = c.small > 0 ? c.small : opt.size, h = w;
    const size_t pixels = size_t(w) * h;
    const std::vector<unsigned char> in = input_pixels(c, w, h);
    // Strides are in bytes with no padding: 2048 pixels of 16-bit CMYK give 2048 * 4 * 2 = 16384.
    // The peer is handed the whole image as one run of pixels, so padding would break its output.
    const size_t inStride = size_t(w) * c.inCh * sample_bytes(c.inS), outStride = size_t(w) * c.outCh * sample_bytes(c.outS);
    // The methods write to buffers of their own, so a comparison looks at what that method
    // produced and not at another's result.
    std::vector<unsigned char> ref(outStride * h), one(ref.size()), all(ref.size()), peer(ref.size());
    // The reference comes from a transform of its own, separate from those being timed.
    icmHandle<icmTransform> refT = make_engine(s, c, 1);
    icmHandle<icmTransform> oneT = make_engine(s, c, 1), allT = make_engine(s, c, opt.threads);
    if (!refT || !oneT || !allT) return false;
    if (refT->convert_reference(in.data(), inStride, ref.data(), outStride, w, h) != 0) return false;
    // Small image cases are left out of the sweep, because they measure one-thread set-up together
    // with the conversion.
    if (opt.sweep) return c.small == 0 && sweep_case(opt, c, s, in, inStride, outStride, ref);
    unsigned int allThreads = allT->thread_count();
    bool exact = true;
    struct Method {
        const char* name;
        std::function<bool()> run;
        std::vector<double> times;
        // Left null for the peer, whose rounding may differ and whose output is therefore not
        // compared.
        const std::vector<unsigned char>* out = nullptr;  // compared with the reference after each timed round
    };
    std::vector<Method> methods;
    // Small images: a new transform each time, set up and converted (the
    // profiles stay read, for both; the peer parses its tags as it needs
    // them, so its first transform of a case is not timed).
    const unsigned int reps = c.small > 0 ? std::max(1u, (1u << 22) / unsigned(pixels)) : 1;
    // The position in this list carries meaning further down: the first entry is one thread, the
    // second is all threads in full-size cases, and the peer comes last when present.
    methods.push_back({"engine 1 thread", [&] {
                           // Small images are repeated until a round covers 2^22 pixels, which is
                           // 1024 times for 64 x 64 and 64 times for 256 x 256. A single one would
                           // be too short to time well.
                           for (unsigned int k = 0; k < reps; k++) {
                               icmTransform* t = oneT.get();
                               icmHandle<icmTransform> fresh;
                               if (c.small > 0) {
                                   // The handle lives for one pass of the loop, so the time of a
                                   // small image includes building, converting and freeing the
                                   // transform.
                                   fresh = make_engine(s, c, 1);
                                   if (!fresh) return false;
                                   t = fresh.get();
                               }
                               if (t->convert(in.data(), inStride, one.data(), outStride, w, h) != 0) return false;
                           }
                           return true;
                       },
                       {}, &one});
    if (c.small == 0)
        methods.push_back({"engine all threads", [&] {
                               if (allT->convert(in.data(), inStride, all.data(), outStride, w, h) != 0) return false;
                               return true;
                           },
                           {}, &all});
    bool havePeer = false;
#ifdef ICC_BENCH_LCMS
    // Declared before the peer's transform, and closed on leaving the function, after that
    // transform has been deleted.
    PeerProfiles pp;
    if (!s.linkPath.empty()) {
        pp.a = cmsOpenProfileFromFile(s.linkPath.c_str(), "r");
    } else {
        // For Lab input the peer gets a built-in version 4 Lab profile in place of a source file;
        // null selects its default D50 white point.
        pp.a = c.inEnc != icmChannelsDevice ? cmsCreateLab4Profile(nullptr) : cmsOpenProfileFromFile(c.src.c_str(), "r");
        pp.b = cmsOpenProfileFromFile(c.dst.c_str(), "r");
    }
    cmsHTRANSFORM peerT = lcms_transform(pp, c);
    // When no transform can be made the case still runs, with the engine alone.
    havePeer = peerT != nullptr;
    if (havePeer)
        methods.push_back({"Little CMS 1 thread", [&] {
                               for (unsigned int k = 0; k < reps; k++) {
                                   cmsHTRANSFORM x = peerT;
                                   // A full-size image reuses the transform made above; a small
                                   // one makes and deletes its own inside the timed loop, as the
                                   // engine does.
                                   if (c.small > 0 && (x = lcms_transform(pp, c)) == nullptr) return false;
                                   // The pixel count fits 32 bits because main limits the size to
                                   // 16384, which gives 2^28 pixels at most.
                                   cmsDoTransform(x, in.data(), peer.data(), static_cast<cmsUInt32Number>(pixels));
                                   if (c.small > 0) cmsDeleteTransform(x);
                               }
                               return true;
                           },
                           {}});
#endif
    for (unsigned int r = 0; r < opt.runs; r++)
        for (size_t k = 0; k < methods.size(); k++) {
            Method& m = methods[(r + k) % methods.size()];
            const double t0 = now();
            if (!m.run()) {
                std::fprintf(stderr, "format_bench: %s: %s failed\n", c.name, m.name);
                return false;
            }
            // Divided by the repetitions, so the stored value is the time of one image. The
            // comparison that follows is outside the measured span.
            m.times.push_back((now() - t0) / reps);
            if (m.out != nullptr) exact = exact && *m.out == ref;
        }
#ifdef ICC_BENCH_LCMS
    if (peerT != nullptr) cmsDeleteTransform(peerT);
#endif
    const double t1 = median(methods[0].times);
    // The second entry is the all-threads run only in full-size cases; for a small image it could
    // be the peer, so it must not be read here.
    const double tAll = c.small == 0 ? median(methods[1].times) : 0.0;
    // Zero stands for no peer and keeps both ratios at "-" instead of dividing by it.
    const double tPeer = havePeer ? median(methods.back().times) : 0.0;
    char r1[16] = "-", rAll[16] = "-";
    if (tPeer > 0.0) {
        // Below 1 the engine is the faster one: 2 ns against 4 ns prints 0.50.
        std::snprintf(r1, sizeof r1, "%.2f", t1 / tPeer);
        if (tAll > 0.0) std::snprintf(rAll, sizeof rAll, "%.2f", tAll / tPeer);
    }
    // Small images are shown in microseconds per image, since set-up does not scale with the
    // pixels; the others in nanoseconds per pixel.
    if (c.small > 0)
        std::printf("%-44s %9.1f %9s %9.1f %7s %7s  %s\n", c.name, t1 * 1e6, "-", tPeer * 1e6, r1, "-",
                    exact ? "exact" : "NOT EXACT");
    else
        std::printf("%-44s %9.2f %9.2f %9.2f %7s %7s  %s\n", c.name, t1 * 1e9 / pixels, tAll * 1e9 / pixels,
                    tPeer * 1e9 / pixels, r1, rAll, exact ? "exact" : "NOT EXACT");
    (void)allThreads;
    return true;
}

// The result of run_case is not used, so a skipped or failed case does not stop the later ones,
// and the exit status stays 0.
int bench(const Options& opt) {
    const int U8 = icmSampleU8, U16 = icmSampleU16, F32 = icmSampleF32, Lab = icmChannelsLab;
    const std::vector<Case> cases = {
        {"8-bit gray -> CMYK", gs + "sgray.icc", gs + "default_cmyk.icc", "", 1, 4, U8, U8, 0},
        {"8-bit gray -> RGB", gs + "sgray.icc", gs + "srgb.icc", "", 1, 3, U8, U8, 0},
        {"16-bit gray -> RGB", gs + "sgray.icc", gs + "srgb.icc", "", 1, 3, U16, U16, 0},
        {"16-bit gray -> CMYK", gs + "sgray.icc", gs + "default_cmyk.icc", "", 1, 4, U16, U16, 0},
        {"float sRGB -> CMYK", gs + "srgb.icc", gs + "default_cmyk.icc", "", 3, 4, F32, F32, 0},
        {"float sRGB -> a98", gs + "srgb.icc", gs + "a98.icc", "", 3, 3, F32, F32, 0},
        {"float CMYK -> RGB", gs + "default_cmyk.icc", gs + "srgb.icc", "", 4, 3, F32, F32, 0},
        {"8-bit Lab -> CMYK", "", gs + "default_cmyk.icc", "", 3, 4, U8, U8, 0, Lab},
        {"16-bit Lab -> CMYK", "", gs + "default_cmyk.icc", "", 3, 4, U16, U16, 0, Lab},
        {"8-bit sRGB -> CMYK", gs + "srgb.icc", gs + "default_cmyk.icc", "", 3, 4, U8, U8, 0},
        {"16-bit sRGB -> CMYK", gs + "srgb.icc", gs + "default_cmyk.icc", "", 3, 4, U16, U16, 0},
        {"16-bit sRGB -> CMYK, 8-bit out", gs + "srgb.icc", gs + "default_cmyk.icc", "", 3, 4, U16, U8, 0},
        {"8-bit sRGB -> a98", gs + "srgb.icc", gs + "a98.icc", "", 3, 3, U8, U8, 0},
        {"16-bit sRGB -> a98", gs + "srgb.icc", gs + "a98.icc", "", 3, 3, U16, U16, 0},
        {"8-bit CMYK -> RGB", gs + "default_cmyk.icc", gs + "srgb.icc", "", 4, 3, U8, U8, 0},
        {"16-bit CMYK -> RGB", gs + "default_cmyk.icc", gs + "srgb.icc", "", 4, 3, U16, U16, 0},
        {"8-bit v4 matrix -> matrix (para)", colord + "sRGB.icc", colord + "AdobeRGB1998.icc", "", 3, 3, U8, U8, 0},
        {"16-bit v4 matrix -> matrix (para)", colord + "sRGB.icc", colord + "AdobeRGB1998.icc", "", 3, 3, U16, U16,
         0},
        {"16-bit v4 sRGB -> CMYK", colord + "sRGB.icc", gs + "default_cmyk.icc", "", 3, 4, U16, U16, 0},
        {"8-bit v4 Lut RGB -> CMYK", gs + "ps_rgb.icc", gs + "ps_cmyk.icc", "", 3, 4, U8, U8, 0},
        {"8-bit CMYK -> CMYK (two Lab PCS)", gs + "default_cmyk.icc", gs + "default_cmyk.icc", "", 4, 4, U8, U8, 0},
        {"16-bit CMYK -> CMYK (two Lab PCS)", gs + "default_cmyk.icc", gs + "default_cmyk.icc", "", 4, 4, U16, U16,
         0},
        {"16-bit device link RGB -> CMYK", gs + "srgb.icc", "", gs + "default_cmyk.icc", 3, 4, U16, U16, 0},
        {"8-bit device link RGB -> CMYK", gs + "srgb.icc", "", gs + "default_cmyk.icc", 3, 4, U8, U8, 0},
        {"64^2 sRGB -> a98, set-up + convert (us)", gs + "srgb.icc", gs + "a98.icc", "", 3, 3, U8, U8, 64},
        {"256^2 sRGB -> a98, set-up + convert (us)", gs + "srgb.icc", gs + "a98.icc", "", 3, 3, U8, U8, 256},
        {"64^2 v4 sRGB -> AdobeRGB (us)", colord + "sRGB.icc", colord + "AdobeRGB1998.icc", "", 3, 3, U8, U8, 64},
        {"64^2 sRGB -> CMYK, set-up + convert (us)", gs + "srgb.icc", gs + "default_cmyk.icc", "", 3, 4, U8, U8, 64},
        {"256^2 sRGB -> CMYK, set-up + convert (us)", gs + "srgb.icc", gs + "default_cmyk.icc", "", 3, 4, U8, U8, 256},
    };
    std::printf("format_bench: %u x %u noisy scene, %u rounds, medians; relative colorimetric; threads %u\n", opt.size,
                opt.size, opt.runs, opt.threads != 0 ? opt.threads : icm_default_threads());
#ifndef ICC_BENCH_LCMS
    std::printf("(built without Little CMS 2: its columns are left out)\n");
#endif
    if (opt.sweep) {
        std::printf("%-44s threads 1, 2, 4, 8, all (ns/px)\n", "case");
    } else {
        std::printf("%-44s %9s %9s %9s %7s %7s  %s\n", "case (ns/px; small images: us per image)", "1 thread", "all",
                    "peer 1", "1/peer", "all/peer", "engine output against its reference");
    }
    // The filter is a case-sensitive search within the name, so "sRGB -> a98" selects the float,
    // 8-bit and 16-bit cases and both small ones.
    for (const Case& c : cases)
        if (opt.only.empty() || std::string(c.name).find(opt.only) != std::string::npos) run_case(opt, c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    // Options come as name and value pairs. A last name without a value is not visited here and is
    // caught by the parity test after the loop.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        const char* v = argv[i + 1];
        // Text that is not a number becomes 0, which is refused below for runs and size but
        // selects the default count for threads.
        if (o == "--runs") opt.runs = static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
        else if (o == "--size") opt.size = static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
        else if (o == "--threads") opt.threads = static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
        else if (o == "--case") opt.only = v;
        else if (o == "--sweep") opt.sweep = std::strtoul(v, nullptr, 10) != 0;
        else {
            std::fputs("usage: format_bench [--runs N] [--size N] [--threads N] [--case TEXT] [--sweep 1]\n", stderr);
            return 2;
        }
    }
    // With the program name, complete pairs make argc odd. Zero runs would leave nothing to take a
    // median of.
    if (argc % 2 == 0 || opt.runs == 0 || opt.size == 0 || opt.size > 16384) {
        std::fputs("usage: format_bench [--runs N] [--size N] [--threads N] [--case TEXT] [--sweep 1]\n", stderr);
        return 2;
    }
    return bench(opt);
}

#include "apps/iccraster/image_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "apps/common/common.h"
#include "icc/core/file.h"
#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "icc/encoding/names.h"
#include "icc/colour/black_point.h"
#include "icc/transform/transform.h"

#ifndef ICC_DATA_DIR
#define ICC_DATA_DIR "/usr/local/share/icc_colour"
#endif

namespace {

constexpr char kSampleName[] = "sample_srgb.icc";

// A profile read whole into memory, so that its bytes can be embedded as
// they are.
struct LoadedProfile {
    std::string label;  // the file name, or "IMAGE (embedded profile)"
    std::vector<unsigned char> bytes;
    icc* p = nullptr;

    LoadedProfile() = default;
    LoadedProfile(const LoadedProfile&) = delete;
    LoadedProfile& operator=(const LoadedProfile&) = delete;
    ~LoadedProfile() {
        if (p != nullptr) p->del();
    }

    // "" on success, else the reason.
    std::string parse() {
        if (bytes.empty()) return "empty profile";
        if (bytes.size() > 0xffffffffu) return "profile too large";
        icmReadError err;
        p = icmRead_profile_mem(bytes.data(), bytes.size(), icmReadAllowV4, &err);  // conversion takes version 4 profiles
        if (p == nullptr) return err.status == 2 ? "out of memory" : err.text;
        return "";
    }
    std::string load(const char* name) {
        label = name;
        if (!read_whole_file(name, &bytes)) return std::strerror(errno);
        return parse();
    }
};

// The image space of a profile's colour space; false for any other space.
bool space_of_profile(unsigned int colorSpace, ImageSpace* space) {
    if (colorSpace == icSigGrayData) *space = ImageSpace::gray;
    else if (colorSpace == icSigRgbData) *space = ImageSpace::rgb;
    else if (colorSpace == icSigCmykData) *space = ImageSpace::cmyk;
    else return false;
    return true;
}

// A progress bar on standard error, drawn only when it is a terminal and the
// image is big enough for the wait to be noticed.
class Progress {
public:
    Progress(bool enabled) : on_(enabled) {}
    void show(unsigned int done, unsigned int total) {
        if (!on_ || total == 0) return;
        const unsigned int percent = static_cast<unsigned int>(uint64_t{done} * 100 / total);
        if (percent == last_) return;
        last_ = percent;
        char bar[41];
        const unsigned int filled = percent * 40 / 100;
        for (unsigned int i = 0; i < 40; i++) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r%s: converting [%s] %3u%%", g_program, bar, percent);
        if (done == total) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    bool on_;
    unsigned int last_ = 1000;
};

constexpr uint64_t kProgressPixels = 4000000;

// Writes the image beside out under a temporary name and renames it into
// place, so that a failure leaves no partial file and keeps what was there.
bool write_output(const char* out, ImageFormat f, const Image& img, const ImageWriteOptions& wo, std::string* error) {
    if (::access(out, F_OK) == 0 && ::access(out, W_OK) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    std::string tmpl = std::string(out) + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    bool ok = write_image(tmpl.c_str(), f, img, wo, error);
    if (ok && std::rename(tmpl.c_str(), out) != 0) {
        *error = std::strerror(errno);
        ok = false;
    }
    if (!ok) std::remove(tmpl.c_str());
    return ok;
}

}  // namespace

std::string sample_srgb_path() {
    std::vector<std::string> candidates;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::filesystem::path dir = std::filesystem::path(exe).parent_path();
        candidates.push_back((dir.parent_path() / "share/icc_colour" / kSampleName).string());
    }
    candidates.push_back(std::string(ICC_DATA_DIR) + "/" + kSampleName);
    for (const std::string& c : candidates)
        if (::access(c.c_str(), R_OK) == 0) return c;
    return "";
}

int convert_image(const char* in, const char* out, const ImageConvertOptions& o) {
    // Nothing that is read may be overwritten.
    for (const char* source : {in, o.inputProfile, o.outputProfile, o.link}) {
        if (source != nullptr && same_file(source, out)) {
            report("%s: the output would overwrite %s '%s'", out, source == in ? "the input image" : "the profile",
                   source);
            return kExitFail;
        }
    }
    const ImageFormat outFormat = o.format != ImageFormat::none ? o.format : image_format_from_extension(out);
    if (outFormat == ImageFormat::none)
        return usage_error("cannot tell the image format of '%s'; name it .png, .tif, .jpg or .ppm, or give --format",
                           out);
    // The destination first: an output format that cannot hold its colour
    // space is refused before the image is read. A device link holds both
    // ends: its header's colour space is the source's, its PCS field the
    // destination's.
    const char* dstName = o.link != nullptr ? o.link : o.outputProfile;
    LoadedProfile dst;
    std::string error = dst.load(dstName);
    if (!error.empty()) {
        report("%s: %s", dstName, error.c_str());
        return kExitFail;
    }
    if (o.link != nullptr && dst.p->header->deviceClass != icSigLinkClass) {
        report("%s: not a device link (profile class %s)", o.link, profile_class_name(dst.p->header->deviceClass));
        return kExitFail;
    }
    const unsigned int dstSig = o.link != nullptr ? dst.p->header->pcs : dst.p->header->colorSpace;
    ImageSpace dstSpace = ImageSpace::rgb;
    if (!space_of_profile(dstSig, &dstSpace)) {
        report("%s: the destination colour space %s cannot be written as an image (gray, RGB or CMYK only)", dstName,
               colorspace_name(dstSig));
        return kExitFail;
    }
    if (std::string why = image_format_refusal(outFormat, dstSpace, 0, false); !why.empty()) {
        report("%s: cannot write the %s result as %s: %s", out, image_space_name(dstSpace),
               image_format_name(outFormat), why.c_str());
        return kExitFail;
    }
    const ImageFormat inFormat = sniff_image(in, &error);
    Image img;
    if (inFormat == ImageFormat::none || !read_image(in, inFormat, &img, &error)) {
        report("%s: %s", in, error.c_str());
        return kExitFail;
    }
    if (img.width == 0 || img.height == 0) {
        report("%s: the image is empty (%u x %u)", in, img.width, img.height);
        return kExitFail;
    }

    // The source profile: given, embedded, or the sample sRGB for RGB.
    LoadedProfile src;
    if (o.link != nullptr) {
        src.label = o.link;
    } else if (o.inputProfile != nullptr) {
        error = src.load(o.inputProfile);
    } else if (!img.profile.empty()) {
        src.label = std::string(in) + " (embedded profile)";
        src.bytes = img.profile;
        error = src.parse();
        if (!error.empty()) error += "; give --input-profile to use another";
    } else if (img.space == ImageSpace::rgb) {
        const std::string sample = sample_srgb_path();
        if (sample.empty()) {
            report("%s: the image has no embedded profile and the sample sRGB profile (%s) is not installed; give "
                   "--input-profile FILE",
                   in, kSampleName);
            return kExitFail;
        }
        if (!o.quiet)
            std::fprintf(stderr, "%s: note: %s has no embedded profile; assuming sRGB (%s)\n", g_program, in,
                         sample.c_str());
        error = src.load(sample.c_str());
    } else {
        report("%s: a %s image without an embedded profile needs --input-profile FILE", in,
               image_space_name(img.space));
        return kExitFail;
    }
    if (!error.empty()) {
        report("%s: %s", src.label.c_str(), error.c_str());
        return kExitFail;
    }
    const unsigned int srcSig = o.link != nullptr ? dst.p->header->colorSpace : src.p->header->colorSpace;
    ImageSpace srcSpace = ImageSpace::rgb;
    if (!space_of_profile(srcSig, &srcSpace) || srcSpace != img.space) {
        report("%s: the profile's colour space %s does not fit the %s image %s", src.label.c_str(),
               colorspace_name(srcSig), image_space_name(img.space), in);
        return kExitFail;
    }

    Image result;
    result.width = img.width;
    result.height = img.height;
    result.space = dstSpace;
    result.extra = img.extra;
    result.alpha = img.alpha;
    result.bits = image_format_holds_16(outFormat) ? img.bits : 8;
    const std::string refusal = image_format_refusal(outFormat, dstSpace, img.extra, img.alpha);
    if (!refusal.empty()) {
        report("%s: cannot write the %s result as %s: %s", out,
               image_kind_text(dstSpace, img.extra, img.alpha).c_str(), image_format_name(outFormat), refusal.c_str());
        return kExitFail;
    }
    if (o.embed && o.link != nullptr) {
        if (!o.quiet)
            std::fprintf(stderr, "%s: note: a device link is not embedded; %s carries no profile\n", g_program, out);
    } else if (o.embed) {
        if (image_format_holds_profile(outFormat))
            result.profile = dst.bytes;
        else if (!o.quiet)
            std::fprintf(stderr, "%s: note: %s carries no profile; %s is not embedded\n", g_program,
                         image_format_name(outFormat), o.outputProfile);
    }

    // The link's lookup outlives the transform that uses it.
    icmHandle<icmLookup> linkLookup;
    if (o.link != nullptr) {
        linkLookup.reset(dst.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
        if (!linkLookup) {
            report("%s: %s", o.link, dst.p->errorText);
            return kExitFail;
        }
    }
    icmHandle<icmTransform> t(new_icmTransform());
    if (t == nullptr) {
        report("out of memory");
        return kExitFail;
    }
    const icmPixelLayout inLayout{img.bits == 16 ? icmSampleU16 : icmSampleU8, img.colour_channels(), img.extra};
    const icmPixelLayout outLayout{result.bits == 16 ? icmSampleU16 : icmSampleU8, result.colour_channels(),
                                   result.extra};
    if (o.bpc && o.link == nullptr) {
        icmPcsStep step;
        icc* failed = nullptr;
        if (icmBlackPoint_compensation(src.p, o.intent, dst.p, o.intent, &step, &failed) != 0) {
            report("%s: %s", failed == src.p ? src.label.c_str() : dstName, failed->errorText);
            return kExitFail;
        }
        t->set_pcs_step(step);
    }
    if ((o.link != nullptr ? t->init_link(linkLookup.get(), inLayout, outLayout)
                           : t->init_profiles(src.p, o.intent, dst.p, o.intent, inLayout, outLayout)) != 0) {
        report("%s -> %s: %s", src.label.c_str(), dstName, t->errorText);
        return kExitFail;
    }
    result.pixels.assign(result.row_bytes() * result.height, 0);
    const bool showProgress = !o.quiet && ::isatty(2) == 1 && uint64_t{img.width} * img.height > kProgressPixels;
    Progress progress(showProgress);
    // With a bar, the rows go in a hundred steps; else in one.
    const unsigned int chunk = showProgress ? std::max(1u, img.height / 100) : img.height;
    for (unsigned int y = 0; y < img.height; y += chunk) {
        const unsigned int rows = std::min(chunk, img.height - y);
        if (t->convert(img.pixels.data() + img.row_bytes() * y, img.row_bytes(),
                       result.pixels.data() + result.row_bytes() * y, result.row_bytes(), img.width, rows) != 0) {
            report("%s: conversion failed: %s", in, t->errorText);
            return kExitFail;
        }
        progress.show(y + rows, img.height);
    }
    img.pixels.clear();
    img.pixels.shrink_to_fit();

    ImageWriteOptions wo;
    wo.quality = o.quality;
    if (!write_output(out, outFormat, result, wo, &error)) {
        report("%s: %s", out, error.c_str());
        return kExitFail;
    }
    return kExitOk;
}

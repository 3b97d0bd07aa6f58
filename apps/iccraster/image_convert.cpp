#include "apps/iccraster/image_convert.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "apps/common/common.h"
#include "apps/common/output_file.h"
#include "apps/imageio/metadata.h"
#include "icc/colour/black_point.h"
#include "icc/core/file.h"
#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "icc/encoding/names.h"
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

// Lines for standard error, each written whole. With several images
// converted at once, an image's lines are kept and written together when
// it is done, so that they do not interleave with another's.
std::mutex g_stderrMutex;

class Log {
public:
    explicit Log(bool direct) : direct_(direct) {}
    ~Log() { flush(); }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        pending_ += std::string(g_program) + ": " + text + "\n";
        if (direct_) flush();
    }
    void flush() {
        if (pending_.empty()) return;
        std::lock_guard<std::mutex> lock(g_stderrMutex);
        std::fputs(pending_.c_str(), stderr);
        std::fflush(stderr);
        pending_.clear();
    }

private:
    bool direct_;
    std::string pending_;
};

// A progress bar on standard error (when it is a terminal): the rows written
// of the whole job, which trail the reading and converting by a few strips,
// and for many images the images done and the one being written.
class Progress {
public:
    Progress(bool enabled, size_t files) : on_(enabled), files_(files), fraction_(files, 0.0) {}
    void rows(size_t file, const std::string& name, uint64_t done, uint64_t total) {
        if (!on_ || total == 0) return;
        std::lock_guard<std::mutex> lock(g_stderrMutex);
        sum_ += static_cast<double>(done) / static_cast<double>(total) - fraction_[file];
        fraction_[file] = static_cast<double>(done) / static_cast<double>(total);
        current_ = name;
        draw();
    }
    // An image written, or one that failed (a single image's bar then
    // just ends its line).
    void finished(size_t file, bool ok) {
        if (!on_) return;
        std::lock_guard<std::mutex> lock(g_stderrMutex);
        if (files_ == 1 && (!ok || last_ == 100)) {
            if (last_ != 1000) std::fputc('\n', stderr);
            return;
        }
        sum_ += 1.0 - fraction_[file];
        fraction_[file] = 1.0;
        filesDone_++;
        draw();
    }
    bool enabled() const { return on_; }

private:
    void draw() {
        const unsigned int percent = static_cast<unsigned int>(std::min(100.0, sum_ * 100.0 / static_cast<double>(files_)));
        if (percent == last_ && filesDone_ == lastFiles_) return;
        last_ = percent;
        lastFiles_ = filesDone_;
        char bar[41];
        const unsigned int filled = percent * 40 / 100;
        for (unsigned int i = 0; i < 40; i++) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        if (files_ == 1) {
            std::fprintf(stderr, "\r%s: converting [%s] %3u%%", g_program, bar, percent);
        } else {
            const std::string shown = std::filesystem::path(current_).filename().string().substr(0, 30);
            std::fprintf(stderr, "\r%s: %zu/%zu done [%s] %3u%% %-30s", g_program, filesDone_, files_, bar, percent,
                         shown.c_str());
        }
        if (files_ > 1 && filesDone_ == files_) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    bool on_;
    size_t files_;
    std::vector<double> fraction_;
    double sum_ = 0;
    size_t filesDone_ = 0, lastFiles_ = 0;
    unsigned int last_ = 1000;
    std::string current_;
};

constexpr uint64_t kProgressPixels = 4000000;

// Strips of about this many bytes (the larger of a row in and out) pass
// through a ring of this many; memory is about slots x 2 x strip. Images
// converted several at once take smaller strips (each has one thread).
constexpr size_t kStripBytes = size_t{2} << 20;
constexpr size_t kSharedStripBytes = size_t{512} << 10;
constexpr unsigned int kSlots = 4;

// The stages of one image: a reader thread decodes strips into the ring, the
// calling thread converts them (on the engine's threads), a writer thread
// encodes them, each strip handed on in order.
class StripPipeline {
public:
    StripPipeline(ImageReader* reader, icmTransform* t, ImageWriter* writer, const ImageHeader& in,
                  const ImageHeader& out, size_t stripBytes)
        : reader_(reader), t_(t), writer_(writer), width_(in.width), height_(in.height), inRow_(in.row_bytes()),
          outRow_(out.row_bytes()) {
        const size_t widest = std::max(inRow_, outRow_);
        stripRows_ = static_cast<unsigned int>(std::clamp<size_t>(stripBytes / widest, 1, height_));
    }

    // Allocates the ring; false when memory is short.
    bool allocate() {
        try {
            for (Slot& s : slots_) {
                s.in.resize(inRow_ * stripRows_);
                s.out.resize(outRow_ * stripRows_);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Runs the three stages; false with the failing stage and its message.
    // onRows is called on the writer thread with the rows written so far.
    template <typename OnRows>
    bool run(OnRows onRows) {
        std::thread readThread, writeThread;
        bool started = true;
        try {
            readThread = std::thread([&] { guard(Stage::read, [&] { read_stage(); }); });
            writeThread = std::thread([&] { guard(Stage::write, [&] { write_stage(onRows); }); });
        } catch (const std::bad_alloc&) {
            // A stage without its thread: the one started stops at its next wait.
            fail(Stage::convert, "out of memory");
            started = false;
        } catch (const std::system_error& e) {
            fail(Stage::convert, std::string("cannot start a thread: ") + e.what());
            started = false;
        }
        if (started) guard(Stage::convert, [&] { convert_stage(); });
        if (readThread.joinable()) readThread.join();
        if (writeThread.joinable()) writeThread.join();
        return failed_ == Stage::none;
    }

    enum class Stage { none, read, convert, write };
    Stage failed_stage() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    struct Slot {
        std::vector<unsigned char> in, out;
        unsigned int first = 0, rows = 0;
        int state = 0;  // 0 free, 1 read, 2 converted
    };

    template <typename Body>
    void guard(Stage stage, Body body) {
        try {
            body();
        } catch (const std::bad_alloc&) {
            fail(stage, "out of memory");
        } catch (...) {
            fail(stage, "unexpected failure");
        }
    }

    void fail(Stage stage, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ == Stage::none) {
            failed_ = stage;
            error_ = why;
        }
        ready_.notify_all();
    }

    // Waits until slot s is in state want; false when a stage failed.
    bool wait(unsigned int s, int want) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return slots_[s].state == want || failed_ != Stage::none; });
        return failed_ == Stage::none;
    }
    void hand_on(unsigned int s, int state) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[s].state = state;
        ready_.notify_all();
    }

    void read_stage() {
        std::string why;
        for (unsigned int y = 0, s = 0; y < height_; s = (s + 1) % kSlots) {
            if (!wait(s, 0)) return;
            Slot& slot = slots_[s];
            slot.first = y;
            slot.rows = std::min(stripRows_, height_ - y);
            if (!reader_->read_rows(slot.in.data(), inRow_, slot.rows, &why)) return fail(Stage::read, why);
            y += slot.rows;
            hand_on(s, 1);
        }
    }

    void convert_stage() {
        for (unsigned int y = 0, s = 0; y < height_; s = (s + 1) % kSlots) {
            if (!wait(s, 1)) return;
            Slot& slot = slots_[s];
            if (t_->convert(slot.in.data(), inRow_, slot.out.data(), outRow_, width_, slot.rows) != 0)
                return fail(Stage::convert, t_->errorText);
            y += slot.rows;
            hand_on(s, 2);
        }
    }

    template <typename OnRows>
    void write_stage(OnRows onRows) {
        std::string why;
        for (unsigned int y = 0, s = 0; y < height_; s = (s + 1) % kSlots) {
            if (!wait(s, 2)) return;
            Slot& slot = slots_[s];
            if (!writer_->write_rows(slot.out.data(), outRow_, slot.rows, &why)) return fail(Stage::write, why);
            y += slot.rows;
            hand_on(s, 0);
            onRows(y);
        }
    }

    ImageReader* reader_;
    icmTransform* t_;
    ImageWriter* writer_;
    unsigned int width_, height_;
    size_t inRow_, outRow_;
    unsigned int stripRows_ = 1;
    Slot slots_[kSlots];
    std::mutex mutex_;
    std::condition_variable ready_;
    Stage failed_ = Stage::none;
    std::string error_;
};

int sample_type_of(unsigned int bits) {
    return bits == 32 ? icmSampleF32 : bits == 16 ? icmSampleU16 : icmSampleU8;
}

// What one conversion job shares with the others.
struct Job {
    const ImageConvertOptions* o = nullptr;
    const std::vector<unsigned char>* dstBytes = nullptr;  // the destination profile or link, read once
    const char* dstName = nullptr;
    unsigned int threads = 0;  // the engine's threads for this image (0: its default)
    Progress* progress = nullptr;
    size_t index = 0;  // of the image in the job
    size_t stripBytes = kStripBytes;
};

// Converts one image; returns the exit status. Messages go to log.
int convert_one(const char* in, const char* out, const Job& job, Log* log) {
    const ImageConvertOptions& o = *job.o;
    for (const char* source : {in, o.inputProfile, o.outputProfile, o.link}) {
        if (source != nullptr && same_file(source, out)) {
            log->line("%s: the output would overwrite %s '%s'", out, source == in ? "the input image" : "the profile",
                      source);
            return kExitFail;
        }
    }
    const ImageFormat outFormat = o.format != ImageFormat::none ? o.format : image_format_from_extension(out);
    if (outFormat == ImageFormat::none) {
        log->flush();
        return usage_error("cannot tell the image format of '%s'; name it .png, .tif, .jpg or .ppm, or give --format",
                           out);
    }
    if (o.depth == 16 && !image_format_holds_16(outFormat)) {
        log->line("%s: %s holds 8-bit samples only (--depth 16)", out, image_format_name(outFormat));
        return kExitFail;
    }
    // The destination first: an output format that cannot hold its colour
    // space is refused before the image is read. A device link holds both
    // ends: its header's colour space is the source's, its PCS field the
    // destination's.
    LoadedProfile dst;
    dst.label = job.dstName;
    dst.bytes = *job.dstBytes;
    std::string error = dst.parse();
    if (!error.empty()) {
        log->line("%s: %s", job.dstName, error.c_str());
        return kExitFail;
    }
    if (o.link != nullptr && dst.p->header->deviceClass != icSigLinkClass) {
        log->line("%s: not a device link (profile class %s)", o.link, profile_class_name(dst.p->header->deviceClass));
        return kExitFail;
    }
    const unsigned int dstSig = o.link != nullptr ? dst.p->header->pcs : dst.p->header->colorSpace;
    ImageSpace dstSpace = ImageSpace::rgb;
    if (!space_of_profile(dstSig, &dstSpace)) {
        log->line("%s: the destination colour space %s cannot be written as an image (gray, RGB or CMYK only)",
                  job.dstName, colorspace_name(dstSig));
        return kExitFail;
    }
    if (std::string why = image_format_refusal(outFormat, dstSpace, 0, false); !why.empty()) {
        log->line("%s: cannot write the %s result as %s: %s", out, image_space_name(dstSpace),
                  image_format_name(outFormat), why.c_str());
        return kExitFail;
    }
    const ImageFormat inFormat = sniff_image(in, &error);
    std::unique_ptr<ImageReader> reader;
    if (inFormat != ImageFormat::none) reader = open_image_reader(in, inFormat, &error);
    if (reader == nullptr) {
        log->line("%s: %s", in, error.c_str());
        return kExitFail;
    }
    const ImageHeader& img = reader->header();
    if (img.width == 0 || img.height == 0) {
        log->line("%s: the image is empty (%u x %u)", in, img.width, img.height);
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
        if (!error.empty()) error = "damaged: " + error + "; give --input-profile FILE to use another";
    } else if (!img.profileDamage.empty()) {
        log->line("%s: the embedded profile is damaged (%s); give --input-profile FILE to use another", in,
                  img.profileDamage.c_str());
        return kExitFail;
    } else if (img.space == ImageSpace::rgb) {
        const std::string sample = sample_srgb_path();
        if (sample.empty()) {
            log->line("%s: the image has no embedded profile and the sample sRGB profile (%s) is not installed; "
                      "give --input-profile FILE",
                      in, kSampleName);
            return kExitFail;
        }
        if (!o.quiet) log->line("note: %s has no embedded profile; assuming sRGB (%s)", in, sample.c_str());
        error = src.load(sample.c_str());
    } else {
        log->line("%s: a %s image without an embedded profile needs --input-profile FILE", in,
                  image_space_name(img.space));
        return kExitFail;
    }
    if (!error.empty()) {
        log->line("%s: %s", src.label.c_str(), error.c_str());
        return kExitFail;
    }
    const unsigned int srcSig = o.link != nullptr ? dst.p->header->colorSpace : src.p->header->colorSpace;
    ImageSpace srcSpace = ImageSpace::rgb;
    if (!space_of_profile(srcSig, &srcSpace) || srcSpace != img.space) {
        log->line("%s: the profile's colour space %s does not fit the %s image %s", src.label.c_str(),
                  colorspace_name(srcSig), image_space_name(img.space), in);
        return kExitFail;
    }

    ImageHeader result;
    result.width = img.width;
    result.height = img.height;
    result.space = dstSpace;
    result.extra = img.extra;
    result.alpha = img.alpha;
    // The input's depth where the format holds it: float stays float in
    // TIFF and becomes 16 bits elsewhere (8 in JPEG).
    unsigned int bits = o.depth != 0 ? o.depth : img.bits;
    if (bits == 32 && outFormat != ImageFormat::tiff) bits = 16;
    if (bits == 16 && !image_format_holds_16(outFormat)) bits = 8;
    result.bits = bits;
    const std::string refusal = image_format_refusal(outFormat, dstSpace, img.extra, img.alpha);
    if (!refusal.empty()) {
        log->line("%s: cannot write the %s result as %s: %s", out,
                  image_kind_text(dstSpace, img.extra, img.alpha).c_str(), image_format_name(outFormat),
                  refusal.c_str());
        return kExitFail;
    }
    if (o.embed && o.link != nullptr) {
        if (!o.quiet) log->line("note: a device link is not embedded; %s carries no profile", out);
    } else if (o.embed) {
        if (image_format_holds_profile(outFormat)) result.profile = dst.bytes;
        else if (!o.quiet)
            log->line("note: %s carries no profile; %s is not embedded", image_format_name(outFormat),
                      o.outputProfile);
    }
    if (outFormat == ImageFormat::ppm && !o.quiet) {
        const ImageFormat named = image_format_from_extension(out);
        const char* ext = std::strrchr(out, '.');
        const bool pgmName = ext != nullptr && strcasecmp(ext, ".pgm") == 0;
        if (named == ImageFormat::ppm && dstSpace == ImageSpace::gray && !pgmName)
            log->line("note: %s: the gray result is written as PGM (P5)", out);
        else if (named == ImageFormat::ppm && dstSpace == ImageSpace::rgb && pgmName)
            log->line("note: %s: the RGB result is written as PPM (P6)", out);
    }

    // Writer options: TIFF compression and JPEG subsampling follow the input
    // when it is of the same format and nothing is asked for.
    ImageWriteOptions wo;
    wo.quality = o.quality;
    if (o.compressionGiven) {
        wo.compression = o.compression;
        if (outFormat == ImageFormat::tiff && !tiff_compression_available(o.compression)) {
            log->line("%s: this libtiff has no %s codec", out, tiff_compression_name(o.compression));
            return kExitFail;
        }
        if (outFormat == ImageFormat::tiff && o.compression == TiffCompression::jpeg && bits != 8) {
            log->line("%s: TIFF JPEG compression holds 8-bit samples only (give --depth 8 or another --compression)",
                      out);
            return kExitFail;
        }
    } else if (inFormat == ImageFormat::tiff) {
        wo.compression = img.compression;
        // A compression the output cannot take becomes deflate, lossless.
        if ((wo.compression == TiffCompression::jpeg && bits != 8) || !tiff_compression_available(wo.compression))
            wo.compression = TiffCompression::deflate;
    }
    wo.subsampling = o.subsamplingGiven ? o.subsampling
                     : inFormat == ImageFormat::jpeg ? img.subsampling
                                                     : JpegSubsampling::s420;

    // Metadata: read from the input, fitted to the output.
    if (!o.strip) {
        auto md = std::make_shared<ImageMetadata>();
        std::string warning;
        read_image_metadata(in, inFormat, md.get(), &warning);
        if (!warning.empty() && !o.quiet) log->line("%s: warning: %s", in, warning.c_str());
        std::vector<std::string> warnings;
        prepare_metadata(md.get(), outFormat, dstSpace, o.link == nullptr && profile_is_srgb(dst.p), &warnings);
        if (!o.quiet)
            for (const std::string& w : warnings) log->line("%s: warning: %s", out, w.c_str());
        if (!md->empty()) result.metadata = md;
    }

    // The link's lookup outlives the transform that uses it.
    icmHandle<icmLookup> linkLookup;
    if (o.link != nullptr) {
        linkLookup.reset(dst.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
        if (!linkLookup) {
            log->line("%s: %s", o.link, dst.p->errorText);
            return kExitFail;
        }
    }
    icmHandle<icmTransform> t(new_icmTransform());
    if (t == nullptr) {
        log->line("out of memory");
        return kExitFail;
    }
    icmTransformOptions to = t->get_options();
    to.threads = job.threads;
    t->set_options(to);
    const icmPixelLayout inLayout{sample_type_of(img.bits), img.colour_channels(), img.extra};
    const icmPixelLayout outLayout{sample_type_of(result.bits), result.colour_channels(), result.extra};
    if (o.bpc && o.link == nullptr) {
        icmPcsStep step;
        icc* failed = nullptr;
        if (icmBlackPoint_compensation(src.p, o.intent, dst.p, o.intent, &step, &failed) != 0) {
            log->line("%s: %s", failed == src.p ? src.label.c_str() : job.dstName, failed->errorText);
            return kExitFail;
        }
        t->set_pcs_step(step);
    }
    if (o.noBpc) t->set_auto_black_point(false);
    if ((o.link != nullptr ? t->init_link(linkLookup.get(), inLayout, outLayout)
                           : t->init_profiles(src.p, o.intent, dst.p, o.intent, inLayout, outLayout)) != 0) {
        log->line("%s -> %s: %s", src.label.c_str(), job.dstName, t->errorText);
        return kExitFail;
    }
    // A profile without the table of the intent converts through its
    // perceptual one: say so.
    if (!o.quiet && o.link == nullptr) {
        const struct {
            const icmLookup* lu;
            const char* name;
        } sides[] = {{t->fwd, src.label.c_str()}, {t->bwd, job.dstName}};
        for (const auto& s : sides)
            if (s.lu != nullptr && s.lu->missingTag != 0) {
                char missing[5], used[5];
                for (int i = 0; i < 4; i++) {
                    missing[i] = static_cast<char>((s.lu->missingTag >> (24 - 8 * i)) & 0xff);
                    used[i] = static_cast<char>((s.lu->tagSig >> (24 - 8 * i)) & 0xff);
                }
                missing[4] = used[4] = '\0';
                log->line("note: %s has no %s; its perceptual table %s is used", s.name, missing, used);
            }
    }

    OutputFile file;
    if (!file.open(out, false, &error)) {
        log->line("%s: %s", out, error.c_str());
        return kExitFail;
    }
    std::unique_ptr<ImageWriter> writer = open_image_writer(file.stream(), outFormat, result, wo, &error);
    if (writer == nullptr) {
        log->line("%s: %s", out, file.explain(error).c_str());
        return kExitFail;
    }
    StripPipeline pipeline(reader.get(), t.get(), writer.get(), img, result, job.stripBytes);
    if (!pipeline.allocate()) {
        log->line("%s: out of memory", in);
        return kExitFail;
    }
    const std::string name = in;
    if (job.progress != nullptr) job.progress->rows(job.index, name, 0, img.height);
    const bool ok = pipeline.run([&](unsigned int rows) {
        if (job.progress != nullptr) job.progress->rows(job.index, name, rows, img.height);
    });
    if (!o.quiet) {
        for (const std::string& w : reader->warnings) log->line("%s: warning: %s", in, w.c_str());
        for (const std::string& w : writer->warnings) log->line("%s: warning: %s", out, w.c_str());
    }
    if (!ok) {
        switch (pipeline.failed_stage()) {
            case StripPipeline::Stage::read: log->line("%s: %s", in, pipeline.error().c_str()); break;
            case StripPipeline::Stage::convert:
                log->line("%s: conversion failed: %s", in, pipeline.error().c_str());
                break;
            default: log->line("%s: %s", out, file.explain(pipeline.error()).c_str()); break;
        }
        return kExitFail;
    }
    if (!writer->finish(&error)) {
        log->line("%s: %s", out, file.explain(error).c_str());
        return kExitFail;
    }
    writer.reset();
    if (!file.commit(&error)) {
        log->line("%s: %s", out, error.c_str());
        return kExitFail;
    }
    return kExitOk;
}

// Whether the progress bar is drawn: never with --quiet or when standard
// error is not a terminal; for one image when it is big enough for the wait
// to be noticed.
bool want_progress(const ImageConvertOptions& o) { return !o.quiet && ::isatty(2) == 1; }

// The destination profile (or link) read once for every image.
bool read_destination(const ImageConvertOptions& o, std::vector<unsigned char>* bytes, const char** name) {
    *name = o.link != nullptr ? o.link : o.outputProfile;
    if (!read_whole_file(*name, bytes)) {
        report("%s: %s", *name, std::strerror(errno));
        return false;
    }
    return true;
}

// The pixels a header claims, without decoding anything; 0 when the file
// cannot be opened as an image (the conversion will say why).
uint64_t image_pixels(const char* path) {
    std::string error;
    const ImageFormat f = sniff_image(path, &error);
    if (f == ImageFormat::none) return 0;
    std::unique_ptr<ImageReader> r = open_image_reader(path, f, &error);
    return r == nullptr ? 0 : uint64_t{r->header().width} * r->header().height;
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
    std::vector<unsigned char> dstBytes;
    Job job;
    job.o = &o;
    job.dstBytes = &dstBytes;
    if (!read_destination(o, &dstBytes, &job.dstName)) return kExitFail;
    const bool bar = want_progress(o) && image_pixels(in) > kProgressPixels;
    Progress progress(bar, 1);
    job.progress = &progress;
    Log log(true);
    const int status = convert_one(in, out, job, &log);
    progress.finished(0, status == kExitOk);
    return status;
}

std::string output_name_in(const char* dir, const char* input, ImageFormat format) {
    std::filesystem::path name = std::filesystem::path(input).filename();
    if (format != ImageFormat::none && image_format_from_extension(input) != format)
        name.replace_extension(image_format_extension(format));
    return (std::filesystem::path(dir) / name).string();
}

int convert_images(const std::vector<const char*>& inputs, const char* dir, const ImageConvertOptions& o) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        report("%s: %s", dir, ec ? ec.message().c_str() : "not a folder");
        return kExitFail;
    }
    std::vector<unsigned char> dstBytes;
    const char* dstName = nullptr;
    if (!read_destination(o, &dstBytes, &dstName)) return kExitFail;
    // Each output is named after its input; two inputs of one name would
    // write one file, so the second of them is refused.
    std::vector<std::string> outputs(inputs.size());
    std::vector<int> status(inputs.size(), -1);
    for (size_t i = 0; i < inputs.size(); i++) {
        outputs[i] = output_name_in(dir, inputs[i], o.format);
        for (size_t k = 0; k < i; k++)
            if (status[k] < 0 && outputs[k] == outputs[i]) {
                report("%s: another input has the same name (%s); not converted", inputs[i], inputs[k]);
                status[i] = kExitFail;
            }
        if (status[i] < 0 && o.format == ImageFormat::none && image_format_from_extension(outputs[i].c_str()) == ImageFormat::none) {
            report("%s: cannot tell the output format from the name; give --format", inputs[i]);
            status[i] = kExitFail;
        }
    }
    // Large images one at a time on every thread; small ones several at once
    // with a share of the threads each (the decoders and encoders of one
    // image run on one thread each, so files in parallel keep the CPUs busy).
    constexpr uint64_t kLargePixels = 16000000;
    const unsigned int cpus = icm_default_threads();
    std::vector<size_t> large, small;
    for (size_t i = 0; i < inputs.size(); i++)
        if (status[i] < 0) (image_pixels(inputs[i]) >= kLargePixels ? large : small).push_back(i);
    Progress progress(want_progress(o), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++)
        if (status[i] >= 0) progress.finished(i, false);
    auto run = [&](size_t i, unsigned int threads) {
        Job job;
        job.o = &o;
        job.dstBytes = &dstBytes;
        job.dstName = dstName;
        job.threads = threads;
        job.progress = &progress;
        job.index = i;
        job.stripBytes = threads == 0 ? kStripBytes : kSharedStripBytes;
        Log log(false);
        int rv = kExitFail;
        try {
            rv = convert_one(inputs[i], outputs[i].c_str(), job, &log);
        } catch (const std::bad_alloc&) {
            log.line("%s: out of memory", inputs[i]);
        }
        progress.finished(i, rv == kExitOk);
        status[i] = rv;
    };
    for (size_t i : large) run(i, 0);
    // As many images at once as CPUs (each has a reader, a converter and a
    // writer thread, which take turns), at most 24 (each holds a temporary
    // output until it is done).
    const unsigned int parallel = static_cast<unsigned int>(std::min<size_t>({small.size(), cpus, size_t{24}}));
    const unsigned int share = std::max(1u, cpus / std::max(1u, parallel));
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned int w = 0; w < parallel; w++)
        workers.emplace_back([&] {
            for (size_t k; (k = next.fetch_add(1)) < small.size();) run(small[k], share);
        });
    for (std::thread& w : workers) w.join();
    size_t failed = 0;
    std::string names;
    for (size_t i = 0; i < inputs.size(); i++)
        if (status[i] != kExitOk) {
            failed++;
            if (failed <= 10) names += std::string(failed > 1 ? ", " : "") + inputs[i];
        }
    if (failed > 10) names += ", ...";
    if (failed == 0) {
        if (!o.quiet) report("converted %zu image%s into %s", inputs.size(), inputs.size() == 1 ? "" : "s", dir);
        return kExitOk;
    }
    report("converted %zu of %zu images into %s; %zu failed: %s", inputs.size() - failed, inputs.size(), dir, failed,
           names.c_str());
    return kExitFail;
}

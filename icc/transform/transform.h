// The transform engine: converts buffers of pixels from one device space to
// another through two lookups (device -> PCS, then PCS -> device), exactly
// as converting each pixel through the two lookups one at a time gives it,
// on a pool of worker threads.
//
// A transform is made empty (new_icmTransform) and set up once, from two
// lookups or from two profiles; then convert() may be called any number of
// times, from any number of threads at once.
//
// Stored values follow one rule: a device value x (0..1) becomes
// x * M + 0.5 truncated toward zero and clipped to 0..M, where M is 255 for
// 8-bit and 65535 for 16-bit samples (NaN stores 0, values beyond the int
// range saturate). A value that the rule clipped (below 0 or above M) can be
// reported, in pixel and channel order, to an icmClipSink. Floats and
// doubles are stored as computed. Lab and XYZ buffers (icmChannelEncoding)
// follow the same rule on their codes.
//
// A one-channel 8-bit or 16-bit input is converted through a table of the
// whole conversion for every input code (with what each entry clipped),
// built through the per-pixel path: at set-up for 8 bits, on the first
// conversions that add up to 65,536 pixels for 16 bits.
//
// Thread safety: a set-up transform is shared read-only; convert() may run
// on several threads at once. Set-up prepares the lookups' lazily built
// state (reverse curve indexes, inverse tables) before any worker uses them;
// the lookups and their profiles must not be used by other threads for
// anything else while a conversion runs, and must outlive the transform when
// they were handed in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "icc/colour/black_point.h"
#include "icc/colour/lookup.h"
#include "icc/core/alloc.h"
#include "icc/core/icc.h"

// Sample types of a pixel buffer.
enum icmSampleType : int {
    icmSampleU8 = 1,      // unsigned char, value = sample / 255
    icmSampleU16 = 2,     // unsigned short in the machine's byte order, value = sample / 65535
    icmSampleF32 = 4,     // float, the value itself (stored as computed, like doubles)
    icmSampleDouble = 8,  // double, the value itself
};

// What the colour channels of a pixel encode. Device values are the
// default; the others put a PCS colour in the buffer, on a side whose
// space is Lab or XYZ (a transform from or to the PCS, or a profile whose
// own space is Lab or XYZ). Integer codes (L*, a*, b* in Lab; X, Y, Z
// relative to a white of Y = 1):
//   icmChannelsLab    8-bit:  L* = v * 100 / 255,    a* = v - 128
//                     16-bit: L* = v * 100 / 65535,  a* = v * 255 / 65535 - 128
//   icmChannelsLabV2  16-bit: L* = v * 100 / 65280,  a* = v / 256 - 128
//   icmChannelsXYZ    16-bit: X = v / 32768 (1.15 fixed point)
// float and double samples hold the values themselves (L* 0..100) with
// icmChannelsLab and icmChannelsXYZ. A stored code is the value's code
// + 0.5 truncated toward zero and clipped to the sample's range (clips
// are reported as for device samples). There is no 8-bit XYZ, and the
// version 2 Lab encoding is 16-bit only.
enum icmChannelEncoding : int {
    icmChannelsDevice = 0,  // device values, 0..1 as the sample type stores them
    icmChannelsLab = 1,     // CIE Lab, the version 4 encodings for 8 and 16 bits
    icmChannelsLabV2 = 2,   // CIE Lab, the version 2 16-bit encoding
    icmChannelsXYZ = 3,     // CIE XYZ
};

// The layout of one pixel: colour channels (as many as the lookup's space
// has), then extra channels that are copied through (alpha, the fourth byte
// of a 32-bit bitmap). All samples of a pixel have the same type.
//
// The encoding must fit the space of its side of the transform, checked at
// set-up: a Lab or XYZ encoding needs a Lab or XYZ space, and a space whose
// values are not device values of 0..1 (Lab, XYZ, Luv) takes no 8-bit or
// 16-bit device samples (those would be read as 0..1 and give wrong
// colours). float and double device samples on such a side are the
// lookup's own values, as with the PCS encodings.
struct icmPixelLayout {
    int sample = icmSampleU8;
    unsigned int channels = 3;
    unsigned int extra = 0;
    int encoding = icmChannelsDevice;
};

// Bytes of one pixel of the layout (0 for an unknown sample type).
size_t icm_pixel_bytes(const icmPixelLayout& layout);

// One value that the store rule clipped.
struct icmClip {
    unsigned int x;        // pixel within the row
    unsigned int channel;  // colour channel of the output
    char marker;           // '<' below 0, '>' above the maximum
};

// Receives the clipped values of a conversion: once per row that has any,
// in row order, on the thread that called convert().
class icmClipSink {
public:
    virtual void clipped(unsigned int row, const icmClip* clips, size_t count) = 0;

protected:
    ~icmClipSink() = default;
};

// A conversion that streams rows (a file converter): the transform asks for
// input rows and hands back converted rows strictly in row order, on the
// thread that called convert_stream().
class icmRowStream {
public:
    // Reads up to count rows, the first being row first, into rows (stride
    // bytes apart, in the input layout). Returns the rows read; fewer than
    // asked ends the input (a read failure or the end of the data).
    virtual unsigned int read_rows(unsigned int first, unsigned int count, unsigned char* rows, size_t stride) = 0;
    // One converted row (output layout) with its clipped values in order.
    // Returns false to stop the conversion.
    virtual bool write_row(unsigned int row, const unsigned char* pixels, const icmClip* clips, size_t count) = 0;
    // The lookups failed at pixel x of row; clips are the row's values
    // clipped before x. The conversion ends after this call.
    virtual void row_failed(unsigned int row, unsigned int x, const icmClip* clips, size_t count) = 0;

protected:
    ~icmRowStream() = default;
};

// Worker threads that conversions run on. By default every transform of
// the process shares one pool, made on first use by a conversion that wants
// threads and grown to the largest thread count asked; its threads live
// until the process ends. A pool made here and handed in through
// icmTransformOptions::pool is used instead: it keeps the workers it was
// made with (a conversion uses at most that many) and must outlive every
// conversion that uses it. One conversion at a time runs on a pool; another
// that starts meanwhile converts on its own thread, with the same result.
class icmPool {
public:
    // Stops and joins the workers and frees the pool (no conversion may be
    // running on it).
    virtual void del() = 0;
    virtual unsigned int workers() const = 0;

protected:
    ~icmPool() = default;
};

// A pool of the given number of workers (at most 1024; 0: conversions
// stay on their calling threads), its memory from al (the standard heap
// allocator when nullptr); nullptr when memory or threads are short.
icmPool* new_icmPool(unsigned int workers, icmAlloc* al = nullptr);

// The settings of a transform (set before or between conversions).
struct icmTransformOptions {
    // Worker threads: 0 = the ICC_THREADS environment variable when set,
    // else one per CPU the process may run on; 1 = the calling thread only.
    unsigned int threads = 0;
    // Cache of converted 8-bit pixels (3 and 4 channels); used for the
    // chunks of rows where it pays (timed as the conversion goes).
    bool pixelCache = true;
    // Rows per unit of work; 0 = about 64 KiB of input.
    unsigned int chunkRows = 0;
    // The pool to convert on; nullptr = the process's shared pool.
    icmPool* pool = nullptr;
};

class icmTransformState;

class icmTransform {
public:
    // Frees the transform, its lookups and profiles when it made them, and
    // its buffers.
    void del();

    // Set up from two lookups, which stay the caller's: fwd converts device
    // values to the PCS, bwd the PCS to device values. The lookups' spaces
    // must fit each other (the PCS) and the layouts (channel counts).
    // 0 on success, else the status with the message in errorText.
    int init(icmLookup* fwd, icmLookup* bwd, const icmPixelLayout& in, const icmPixelLayout& out);

    // Set up from two profiles, which stay the caller's: the source's
    // forward lookup and the destination's backward lookup for the given
    // intents, with an XYZ PCS between them (as the converter selects them).
    // The transform owns these lookups. A profile without the table of the
    // asked intent is converted through its perceptual table (A2B0, B2A0),
    // here and in the two set-ups with a PCS buffer. Where a version 4
    // perceptual or saturation table meets a version 2 profile and no step
    // was set, the black point step between them is applied by itself
    // (icmBlackPoint_mixed_versions) unless autoBlackPoint is cleared first.
    int init_profiles(icc* src, int srcIntent, icc* dst, int dstIntent, const icmPixelLayout& in,
                      const icmPixelLayout& out);

    // Set up from one lookup alone, which stays the caller's: a device
    // link (device -> device), or a lookup with a PCS side that the layout
    // of that side encodes (a forward lookup to a Lab buffer, a backward
    // lookup from an XYZ buffer).
    int init_link(icmLookup* link, const icmPixelLayout& in, const icmPixelLayout& out);

    // Set up with a PCS buffer on one side, one lookup alone, which the
    // transform owns: from a Lab or XYZ buffer (the encoding of in) through
    // the destination's backward lookup for that PCS, or from the source's
    // forward lookup to a Lab or XYZ buffer (the encoding of out). The
    // profile stays the caller's. A PCS step is refused (no second lookup).
    int init_pcs_to_profile(const icmPixelLayout& in, icc* dst, int dstIntent, const icmPixelLayout& out);
    int init_profile_to_pcs(icc* src, int srcIntent, const icmPixelLayout& in, const icmPixelLayout& out);

    // The PCS step between the lookups; set before init or init_profiles
    // (a link has no PCS and refuses an enabled step). 0, or 1 with the
    // message in errorText once the transform is set up (the step is then
    // left as it was).
    int set_pcs_step(const icmPcsStep& step);
    // Whether init_profiles applies the black point step by itself where the
    // versions mix (default on); set before init_profiles.
    void set_auto_black_point(bool on) { autoBlackPoint = on; }

    // The settings; the thread count takes effect at the next conversion.
    void set_options(const icmTransformOptions& options);
    const icmTransformOptions& get_options() const { return options; }
    // The worker threads a conversion of many rows uses (1 = no workers).
    unsigned int thread_count() const;

    // Converts width x height pixels; rows are inStride and outStride bytes
    // apart (at least a row's bytes). Clipped values go to clips when it is
    // not nullptr. 0 on success, else the status with the message in
    // errorText: 1 for bad arguments (no pixels, a missing buffer, a stride
    // smaller than a row, a transform not set up), 2 when memory is
    // short (nothing converted) or a lookup failed (the rows before it are
    // converted).
    int convert(const void* in, size_t inStride, void* out, size_t outStride, unsigned int width, unsigned int height,
                icmClipSink* clips = nullptr);

    // Converts height rows of width pixels read from and written to the
    // stream. 0 when every row was read, converted and written; 1 when the
    // input ended early or write_row stopped the run; 2 when memory is short
    // (nothing read) or a lookup failed.
    int convert_stream(icmRowStream* stream, unsigned int width, unsigned int height);

    // The straightforward conversion: per pixel the two virtual lookups and
    // the store rule, in order, on the calling thread. The reference every
    // other path equals byte for byte; same arguments and results as
    // convert().
    int convert_reference(const void* in, size_t inStride, void* out, size_t outStride, unsigned int width,
                          unsigned int height, icmClipSink* clips = nullptr);

    // Record a failure: format the message into errorText, store the status
    // in errorCode and return it. With several threads converting at once,
    // the text is that of one of the failures.
    int fail(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

    icmAlloc* al = nullptr;
    icmLookup* fwd = nullptr;  // device -> PCS (with one lookup: that lookup)
    icmLookup* bwd = nullptr;  // PCS -> device (nullptr with one lookup)
    icmPixelLayout inLayout;
    icmPixelLayout outLayout;
    icmTransformOptions options;
    icmPcsStep pcsStep;
    bool autoBlackPoint = true;
    int ownsLookups = 0;
    int ownsAlloc = 0;
    char errorText[512] = {};
    int errorCode = 0;

    explicit icmTransform(icmAlloc* al_) : al(al_) {}
    ~icmTransform();
    icmTransform(const icmTransform&) = delete;
    icmTransform& operator=(const icmTransform&) = delete;

private:
    friend struct icmRunner;
    int setup(icmLookup* f, icmLookup* b, int inChannels, int outChannels, const icmPixelLayout& in,
              const icmPixelLayout& out);
    int init_owned(icmLookup* lu, const icmPixelLayout& in, const icmPixelLayout& out);
    int init_pcs_side(icc* p, int intent, int func, const icmPixelLayout& in, const icmPixelLayout& out);
    void prepare_gray(uint64_t pixels);
    icmTransformState* state = nullptr;  // the compiled pipeline, pool and buffers
};

// An empty transform whose memory comes from al (the standard heap
// allocator when nullptr); nullptr when memory is short.
icmTransform* new_icmTransform(icmAlloc* al = nullptr);

// The thread count from ICC_THREADS, else the CPUs this process may run on.
// ICC_THREADS is a whole number from 1 up, capped at kIcmMaxThreadsPerCpu
// threads a CPU so that a typo cannot take gigabytes; any other value is
// reported once on standard error and the CPU count is used.
unsigned int icm_default_threads();

constexpr unsigned int kIcmMaxThreadsPerCpu = 4;

// The thread count that the text of ICC_THREADS asks for on a machine of
// cpus usable CPUs; *valid false (and cpus returned) when the text is not
// a positive whole number.
unsigned int icm_threads_from_text(const char* text, unsigned int cpus, bool* valid);

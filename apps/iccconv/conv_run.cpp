// The conversion run: arguments, sessions, test conversions and the row loop.
#include "apps/iccconv/conv_run.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "icc/encoding/names.h"
#include "icc/transform/transform.h"
#include "apps/common/common.h"
#include "apps/iccconv/conv_raster.h"
#include "icc/core/handle.h"
#include "apps/iccconv/conv_session.h"
#include "apps/iccconv/conv_same_file.h"

namespace {

// What a row loop works on, set up by the run.
struct RowLoop {
    ProfileSession* ins;   // forward lookup: device to PCS
    ProfileSession* outs;  // backward lookup: PCS to device
    int inKind;
    int outKind;
    FILE* inFp;   // on the first pixel byte
    FILE* outFp;  // after the header
    unsigned int width;
    unsigned int height;
    FILE* out;  // messages
};

void print_arguments(int argc, char** argv, FILE* out) {
    for (int i = 0; i < argc; i++) std::fprintf(out, "%s ", argv[i]);
    std::fputs("\n", out);
}

// False when a lookup failed.
bool convert_test_color(ProfileSession* in, ProfileSession* outs, int c0, int c1, int c2, int c3, int inKind,
                        int outKind, FILE* out) {
    double dev[15] = {c0 / 255.0, c1 / 255.0, c2 / 255.0, c3 / 255.0};
    double pcs[15] = {};
    double res[15] = {};
    if (in->lookup->lookup(pcs, dev) > 1 || outs->lookup->lookup(res, pcs) > 1) {
        std::fputs("error201008190011\n", out);
        return false;
    }
    if (inKind == rasterBitmap || inKind == rasterBitmap32)
        std::fprintf(out, "( %d, %d, %d ) -> ", c0, c1, c2);
    else
        std::fprintf(out, "( %d, %d, %d, %d ) -> ", c0, c1, c2, c3);
    if (outKind == rasterBitmap || outKind == rasterBitmap32)
        std::fprintf(out, "( %d, %d, %d )\n", device_to_int(res[0]), device_to_int(res[1]), device_to_int(res[2]));
    else
        std::fprintf(out, "( %d, %d, %d, %d )\n", device_to_int(res[0]), device_to_int(res[1]),
                     device_to_int(res[2]), device_to_int(res[3]));
    return true;
}

// The straightforward row loop: per pixel the two lookups, the stores and
// their markers, in row order. Returns at the end or after a failure message.
void reference_row_loop(const RowLoop& loop, unsigned char* inRow, unsigned char* outRow, bool noRows) {
    FILE* out = loop.out;
    const size_t inBpp = raster_bytes_per_pixel(loop.inKind);
    const size_t outBpp = raster_bytes_per_pixel(loop.outKind);
    const int inChannels = loop.inKind == rasterCmyk ? 4 : 3;
    const int outChannels = loop.outKind == rasterCmyk ? 4 : 3;
    const size_t inRowBytes = loop.width * inBpp;
    const size_t outRowBytes = loop.width * outBpp;
    double dev[15] = {};
    double pcs[15] = {};
    double res[15] = {};
    for (unsigned int r = 0; r < loop.height; r++) {
        if (noRows || std::fread(inRow, inRowBytes, 1, loop.inFp) != 1) {
            std::fputs("read error\n", out);
            return;
        }
        for (size_t x = 0, i = 0, o = 0; x < loop.width; x++, i += inBpp, o += outBpp) {
            for (int k = 0; k < inChannels; k++) dev[k] = inRow[i + k] / 255.0;
            if (loop.ins->lookup->lookup(pcs, dev) > 1 || loop.outs->lookup->lookup(res, pcs) > 1) {
                std::fputs("error\n", out);
                return;
            }
            for (int n = 0; n < outChannels; n++)
                if (char marker = store_device_value(res[n], &outRow[o + n])) std::fputc(marker, out);
            for (size_t k = static_cast<size_t>(outChannels); k < outBpp; k++) outRow[o + k] = inRow[i + k];
        }
        if (std::fwrite(outRow, outRowBytes, 1, loop.outFp) != 1) {
            std::fputs("write error\n", out);
            return;
        }
        if (r != 0 && r % 10 == 0) std::fprintf(out, "%d rows processed\n", static_cast<int>(r));
    }
}

// The rows of the raster file through the transform engine: read ahead,
// converted on the engine's threads and handed back in row order, where the
// markers, rows, progress lines and failures are printed and written exactly
// as the straightforward loop does.
class RasterStream final : public icmRowStream {
public:
    explicit RasterStream(const RowLoop& loop) : loop_(loop) {}

    unsigned int read_rows(unsigned int, unsigned int count, unsigned char* rows, size_t stride) override {
        readCalled = true;
        // The rows in one read: a row cut short ends the input as a failed
        // read of that row does.
        const size_t got = std::fread(rows, stride, count, loop_.inFp);
        if (got < count) readFailed = true;
        return static_cast<unsigned int>(got);
    }
    bool write_row(unsigned int row, const unsigned char* pixels, const icmClip* clips, size_t count) override {
        print_markers(clips, count);
        const size_t bytes = size_t(loop_.width) * raster_bytes_per_pixel(loop_.outKind);
        if (std::fwrite(pixels, bytes, 1, loop_.outFp) != 1) {
            std::fputs("write error\n", loop_.out);
            stopped = true;
            return false;
        }
        if (row != 0 && row % 10 == 0) std::fprintf(loop_.out, "%d rows processed\n", static_cast<int>(row));
        return true;
    }
    void row_failed(unsigned int, unsigned int, const icmClip* clips, size_t count) override {
        print_markers(clips, count);
        std::fputs("error\n", loop_.out);
        stopped = true;
    }

    bool readCalled = false;
    bool readFailed = false;
    bool stopped = false;

private:
    void print_markers(const icmClip* clips, size_t count) {
        for (size_t i = 0; i < count; i++) std::fputc(clips[i].marker, loop_.out);
    }
    const RowLoop& loop_;
};

// The row loop through the engine. False, having read and printed nothing,
// when the engine can't be set up or gets no memory; the caller then runs
// the straightforward loop.
bool engine_row_loop(const RowLoop& loop, const ConvertOptions& options) {
    icmHandle<icmTransform> t(new_icmTransform());
    if (!t) return false;
    icmTransformOptions o;
    o.threads = options.threads;
    o.pixelCache = options.pixelCache;
    o.chunkRows = options.chunkRows;
    t->set_options(o);
    icmPixelLayout in, out;
    in.channels = loop.inKind == rasterCmyk ? 4 : 3;
    in.extra = loop.inKind == rasterBitmap32 ? 1 : 0;
    out.channels = loop.outKind == rasterCmyk ? 4 : 3;
    out.extra = loop.outKind == rasterBitmap32 ? 1 : 0;
    if (t->init(loop.ins->lookup, loop.outs->lookup, in, out) != 0) return false;
    RasterStream stream(loop);
    int rv = t->convert_stream(&stream, loop.width, loop.height);
    if (rv != 0 && !stream.readCalled) return false;  // no memory, or no pixels in a row
    if (stream.readFailed && !stream.stopped) std::fputs("read error\n", loop.out);
    return true;
}

// Whether the row loop will read no row at all: the raster has no rows, or
// its file is too short to hold even one, so that the first row read must
// fail. Only a regular file's size is known in advance.
bool no_row_is_read(FILE* fp, unsigned int height, size_t rowBytes) {
    if (height == 0) return true;
    if (rowBytes == 0) return false;
    uint64_t left = 0;
    return file_bytes_left(fp, &left) && rowBytes > left;
}

// A session with its profile read and its lookup selected, or nullptr after
// printing the failure.
ProfileSession* open_session(const char* profileName, char direction, char intent, FILE* out) {
    ProfileSession* s = session_new(out);
    if (s != nullptr && session_open_profile(s, profileName, nullptr, 0, out) &&
        session_get_lookup(s, direction, intent, out))
        return s;
    std::fputs("error\n", out);
    session_free(&s);
    return nullptr;
}

}  // namespace

int iccconv_run(int argc, char** argv, FILE* out) { return iccconv_run_with(argc, argv, out, ConvertOptions()); }

int iccconv_run_with(int argc, char** argv, FILE* out, const ConvertOptions& options) {
    if (argc < 7) {
        std::fprintf(out, "Usage:\n\n%s in.bitmap in.icc out.bitmap out.icc intent1 intent2\n\n", argv[0]);
        return 0;
    }
    print_arguments(argc, argv, out);

    char* headerText = static_cast<char*>(std::calloc(1, 256));
    ProfileSession* ins = nullptr;
    ProfileSession* outs = nullptr;
    FILE* inFp = nullptr;
    FILE* outFp = nullptr;
    unsigned char* inRow = nullptr;
    unsigned char* outRow = nullptr;
    unsigned int width = 0, height = 0;
    int inKind = rasterNone, outKind = rasterNone;

    if (headerText == nullptr) {
        std::fputs("out of memory\n", out);
        goto cleanup;
    }
    inFp = read_raster_header(argv[1], &width, &height, nullptr, nullptr, &inKind, out);
    if (inFp == nullptr) goto cleanup;
    std::fprintf(out, "input bitmap = %u x %u\n", width, height);
    ins = open_session(argv[2], 'f', argv[5][0], out);
    if (ins == nullptr) goto cleanup;
    std::fprintf(out, "output bitmap = %u x %u\n", width, height);
    outs = open_session(argv[4], 'b', argv[6][0], out);
    if (outs == nullptr) goto cleanup;

    if (const char* clash = conv_output_clash(argv[3], argv[1], argv[2], argv[4])) {
        std::fputs(clash, out);
        goto cleanup;
    }
    outFp = std::fopen(argv[3], "w");
    if (outFp == nullptr) {
        std::fprintf(out, "couldnt open %s\n", argv[3]);
        goto cleanup;
    }
    {
        const char* outName = colorspace_name(outs->outputSpace);
        if (std::strcmp(outName, "CMYK") == 0) {
            outKind = rasterCmyk;
        } else if (std::strcmp(outName, "RGB") == 0) {
            outKind = inKind == rasterBitmap32 ? rasterBitmap32 : rasterBitmap;
        } else {
            std::fputs("unrecognized output ICC format\n", out);
            goto cleanup;
        }
        const char* inName = colorspace_name(ins->inputSpace);
        if (std::strcmp(inName, "CMYK") == 0) {
            if (inKind != rasterCmyk) {
                std::fputs("ERROR: CMYK input ICC file, non CMYK input file\n", out);
                goto cleanup;
            }
        } else if (std::strcmp(inName, "RGB") == 0) {
            if (inKind == rasterCmyk) {
                std::fputs("ERROR: RGB input ICC file, non RGB input file\n", out);
                goto cleanup;
            }
        } else {
            std::fputs("unrecognized input ICC format\n", out);
            goto cleanup;
        }
    }
    {
        static const char* const headerFormats[] = {nullptr, "bitmap %u %u ", "bitmap32 %u %u ", "cmyk %u %u "};
        std::snprintf(headerText, 256, headerFormats[outKind], width, height);
        std::fprintf(outFp, "%s", headerText);

        const size_t inBpp = raster_bytes_per_pixel(inKind);
        const size_t outBpp = raster_bytes_per_pixel(outKind);
        const bool pairOk = (inKind == rasterBitmap && (outKind == rasterBitmap || outKind == rasterCmyk)) ||
                            (inKind == rasterBitmap32 && (outKind == rasterBitmap32 || outKind == rasterCmyk)) ||
                            (inKind == rasterCmyk && (outKind == rasterBitmap || outKind == rasterCmyk));
        if (!pairOk) {
            std::fputs(inKind == rasterBitmap ? "BUG20100819003100\n" : "BUG20100819003149\n", out);
            goto cleanup;
        }
        const size_t inRowBytes = width * inBpp;
        const size_t outRowBytes = width * outBpp;
        // A header may claim any width: when no row will be read (no rows, or
        // a file too short for one) no row buffer is sized for that width.
        const bool noRows = no_row_is_read(inFp, height, inRowBytes);
        inRow = static_cast<unsigned char*>(std::calloc(noRows || inRowBytes == 0 ? 1 : inRowBytes, 1));
        outRow = static_cast<unsigned char*>(std::calloc(noRows || outRowBytes == 0 ? 1 : outRowBytes, 1));
        if (inRow == nullptr || outRow == nullptr) {
            std::fputs("out of memory\n", out);
            goto cleanup;
        }

        static const int tests[8][3] = {{255, 255, 255}, {0, 0, 0},     {0, 0, 255},   {0, 255, 0},
                                        {255, 0, 0},     {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
        bool testsOk = true;
        for (const auto& t : tests)
            if (!convert_test_color(ins, outs, t[0], t[1], t[2], 0, inKind, outKind, out)) testsOk = false;

        const RowLoop loop = {ins, outs, inKind, outKind, inFp, outFp, width, height, out};
        // After a failed test conversion the straightforward loop keeps
        // every message in its place.
        if (options.reference || !testsOk || noRows || !engine_row_loop(loop, options))
            reference_row_loop(loop, inRow, outRow, noRows);
    }

cleanup:
    std::free(headerText);
    session_free(&outs);
    session_free(&ins);
    if (inFp != nullptr) std::fclose(inFp);
    if (outFp != nullptr) std::fclose(outFp);
    std::free(inRow);
    std::free(outRow);
    return 0;
}

// TIFF through libtiff: gray, RGB and CMYK at 8 or 16 bits (and 32-bit
// float samples) with any extra channels (alpha first when the file says
// so), in strips of any height or in tiles, contiguous or planar
// (separate), with the ICC profile in its own tag. Also read: 1-, 2- and
// 4-bit gray (as 8 bits), palette images (as RGB) and YCbCr (as RGB).
//
// Rows stream: strips are read a row at a time (each plane through its own
// handle when the planes are separate), tiles a row of tiles at a time.
// Errors and warnings of libtiff go to handlers of the one open file, which
// keep the text for the caller.
#include <tiffio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "apps/imageio/image.h"
#include "apps/imageio/metadata.h"

namespace {

// Collects libtiff's messages for one reader or writer. libtiff keeps a pointer to it through the
// open options, so it must stay at its address until the handles opened with it are closed.
struct TiffMessages {
    std::string error;                   // the first error
    std::string warning;                 // the last warning
    std::vector<std::string>* warnings = nullptr;  // every warning, in order
};

std::string format_message(const char* module, const char* fmt, va_list args) {
    char text[400];
    // Longer messages are cut to 399 characters and the terminator.
    std::vsnprintf(text, sizeof text, fmt, args);
    return std::string("libtiff: ") + (module != nullptr ? std::string(module) + ": " : "") + text;
}

// Called from inside libtiff, which is C code, so no exception may leave it; hence the catch.
// Returning 1 tells libtiff that the message is dealt with and need not go to its global handler.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* m = static_cast<TiffMessages*>(user);
    try {
        // Later errors are often consequences of the first, so the first is kept. Nothing clears
        // it: the read and write steps that test error.empty() keep failing once it is set.
        if (m->error.empty()) m->error = format_message(module, fmt, args);
    } catch (...) {
    }
    return 1;
}

int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* m = static_cast<TiffMessages*>(user);
    try {
        // Each warning replaces the one before, unlike errors. reason() falls back on it when a
        // call failed without reporting an error.
        m->warning = format_message(module, fmt, args);
        if (m->warnings != nullptr) m->warnings->push_back(m->warning);
    } catch (...) {
    }
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// The caller frees the result with TIFFOpenOptionsFree(), which it may do as soon as the file is
// open. Null means that memory ran out.
TIFFOpenOptions* make_options(TiffMessages* m) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, m);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, m);
    // No single buffer of libtiff beyond what a reader may hold whole.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxHeldBytes + (1 << 20)));
    return opts;
}

// Opens the file for reading, without mapping it (mapped pages would count
// against the process's memory as the file is read).
TiffHandle open_for_reading(const char* name, TiffMessages* m) {
    TIFFOpenOptions* opts = make_options(m);
    if (opts == nullptr) return nullptr;
    TIFF* t = TIFFOpenExt(name, "rm", opts);
    TIFFOpenOptionsFree(opts);
    // A failed open gives a null handle, and unique_ptr does not call TiffCloser for null.
    return TiffHandle(t);
}

// Picks the most telling text there is: the recorded error, then the last warning, then the
// caller's own words.
std::string reason(const TiffMessages& m, const char* fallback) {
    if (!m.error.empty()) return m.error;
    if (!m.warning.empty()) return m.warning;
    return fallback;
}

const char kSupported[] = " (gray, RGB, CMYK, palette or YCbCr at 8 or 16 bits, or 32-bit float)";

// Gives the compression to report in the header; decoding does not depend on it. Both deflate tags
// become one value, and a codec without a case here, PackBits for instance, is reported as none.
TiffCompression compression_of(uint16_t c) {
    switch (c) {
        case COMPRESSION_LZW: return TiffCompression::lzw;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return TiffCompression::deflate;
        case COMPRESSION_ZSTD: return TiffCompression::zstd;
        case COMPRESSION_JPEG: return TiffCompression::jpeg;
        default: return TiffCompression::none;
    }
}

// open() checks the file, picks a Mode and sizes the buffers; read_rows() then hands out rows
// strictly from the top. For each one file_row() fetches the row in the file's layout and
// finish_row() converts it to the header's. m is declared before the handles so that it is
// destroyed after them, as their handlers write to it.
class TiffReader final : public ImageReader {
public:
    ~TiffReader() override {
        // Runs before the members are destroyed, so the TIFF that rgba refers to is still open.
        // The flag keeps End away from a state that Begin never set up.
        if (rgbaStarted) TIFFRGBAImageEnd(&rgba);
    }
    bool open(const char* name, std::string* error);
    bool read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) override;

private:
    // scanlines reads interleaved strips, planes reads separate strips through one handle a plane,
    // tiles decodes a row of tiles into band, and rgba lets libtiff convert YCbCr that is not
    // JPEG, also into band.
    enum class Mode { scanlines, planes, tiles, rgba };
    std::string classify();
    std::string check_data(const char* name, const std::string& size);
    bool read_band(unsigned int y, std::string* error);
    bool file_row(unsigned int y, const unsigned char** row, std::string* error);
    void finish_row(const unsigned char* in, unsigned char* out) const;

    TiffMessages m;
    TiffHandle t;
    std::vector<TiffHandle> planeHandles;  // separate planes in strips: one handle a plane
    Mode mode = Mode::scanlines;
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, bps = 8, spp = 1, compression = COMPRESSION_NONE;
    bool minIsWhite = false, palette = false;
    // Points into memory that libtiff owns, so it is valid only while t is open.
    uint16_t* cmap[3] = {};
    size_t fileRowBytes = 0;  // one row as the file's samples, interleaved
    uint32_t tileWidth = 0, tileLength = 0;
    // The row that read_rows() delivers next; never more than the height.
    unsigned int next = 0;
    std::vector<unsigned char> row;  // one row of the file's samples
    std::vector<unsigned char> part;  // one plane's row, or one tile
    std::vector<unsigned char> band;  // rows of tiles, or of RGBA pixels
    // The first row held in band, and the height of a band in rgba mode. In tiles mode tileLength
    // serves as that height.
    unsigned int bandFirst = 0, bandRows = 0;
    TIFFRGBAImage rgba{};
    bool rgbaStarted = false;
};

// Why the image cannot be read, or "" when it can; sets the header's kind
// and the reading mode.
std::string TiffReader::classify() {
    TIFF* tf = t.get();
    uint16_t format = SAMPLEFORMAT_UINT, inkset = INKSET_CMYK, extraCount = 0;
    uint16_t* extraTypes = nullptr;
    if (TIFFGetField(tf, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return "TIFF without a photometric interpretation";
    // The Defaulted calls fill in the standard's default when the tag is absent, such as 1 sample
    // a pixel, so a sparse file still gets usable values.
    TIFFGetFieldDefaulted(tf, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tf, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tf, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tf, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tf, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    TIFFGetFieldDefaulted(tf, TIFFTAG_COMPRESSION, &compression);
    header_.compression = compression_of(compression);
    minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    unsigned int colour = 0;
    bool ycbcr = false;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            header_.space = ImageSpace::gray;
            colour = 1;
            break;
        case PHOTOMETRIC_RGB:
            header_.space = ImageSpace::rgb;
            colour = 3;
            break;
        case PHOTOMETRIC_SEPARATED:
            TIFFGetFieldDefaulted(tf, TIFFTAG_INKSET, &inkset);
            if (inkset != INKSET_CMYK) return "separated TIFF other than CMYK is not supported";
            header_.space = ImageSpace::cmyk;
            colour = 4;
            break;
        case PHOTOMETRIC_PALETTE:
            palette = true;
            header_.space = ImageSpace::rgb;
            // A palette pixel is one index sample in the file, though it comes out as three colour
            // samples.
            colour = 1;
            if (TIFFGetField(tf, TIFFTAG_COLORMAP, &cmap[0], &cmap[1], &cmap[2]) != 1)
                return "palette TIFF without a colour map";
            break;
        case PHOTOMETRIC_YCBCR:
            ycbcr = true;
            header_.space = ImageSpace::rgb;
            colour = 3;
            break;
        default:
            return "TIFF with photometric interpretation " + std::to_string(photometric) + " is not supported" +
                   kSupported;
    }
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bps != 32) return std::to_string(bps) + "-bit float TIFF is not supported (32-bit only)";
        if (palette || ycbcr || minIsWhite) return "float TIFF is supported for min-is-black gray, RGB and CMYK";
    } else if (format != SAMPLEFORMAT_UINT) {
        return "TIFF with signed or complex samples is not supported";
    } else if (bps != 8 && bps != 16 && !((bps == 1 || bps == 2 || bps == 4) && (colour == 1 && spp == 1))) {
        return std::to_string(bps) + "-bit TIFF is not supported" + kSupported;
    }
    if (palette && spp != 1) return "palette TIFF with extra samples is not supported";
    // spp < colour is tested first, since the unsigned subtraction after it would otherwise wrap.
    // RGB with alpha passes with spp 4, colour 3 and extraCount 1; the same file without its extra
    // sample tag is refused.
    if (spp < colour || spp - colour != extraCount || extraCount > kMaxExtraChannels)
        return std::string(palette ? "palette" : image_space_name(header_.space)) + " TIFF with " +
               std::to_string(spp) + " samples per pixel and " + std::to_string(extraCount) +
               " extra is not supported";
    // Indices of 1 to 8 bits give 8-bit RGB and 16-bit indices give 16-bit RGB. Gray below 8 bits
    // is widened to 8, and other images keep their depth.
    header_.bits = palette ? (bps == 16 ? 16 : 8) : bps < 8 ? 8 : bps;
    header_.extra = extraCount;
    // Only the first extra sample can count as alpha. Associated and unassociated alpha are both
    // reported as alpha, and the samples are not changed.
    header_.alpha = extraCount > 0 && extraTypes != nullptr &&
                    (extraTypes[0] == EXTRASAMPLE_UNASSALPHA || extraTypes[0] == EXTRASAMPLE_ASSOCALPHA);
    if (ycbcr) {
        if (bps != 8 || extraCount != 0 || planar != PLANARCONFIG_CONTIG)
            return "YCbCr TIFF is supported with 8-bit contiguous samples and no extra channels";
        // The JPEG case keeps mode as it is, so strips and tiles take the ordinary paths below
        // with samples that are already RGB. It is set here, before open() compares the scanline
        // size, because subsampled YCbCr has a different one.
        if (compression == COMPRESSION_JPEG) {
            // libjpeg turns the samples into RGB as it decodes them.
            if (TIFFSetField(tf, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1)
                return reason(m, "cannot decode the YCbCr JPEG data as RGB");
        } else {
            char emsg[1024] = {};
            if (TIFFRGBAImageOK(tf, emsg) != 1 || TIFFRGBAImageBegin(&rgba, tf, 0, emsg) != 1)
                return std::string("YCbCr TIFF: libtiff: ") + emsg;
            // Set only after Begin succeeded, so the destructor ends what was really started.
            rgbaStarted = true;
            uint16_t orientation = ORIENTATION_TOPLEFT;
            TIFFGetFieldDefaulted(tf, TIFFTAG_ORIENTATION, &orientation);
            // Orientation is carried, not applied: rows come in file order.
            rgba.req_orientation = orientation;
            mode = Mode::rgba;
        }
    }
    if (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) return "TIFF with an unknown planar layout";
    // Separate planes are interleaved by whole bytes later, with bps / 8 as the sample size.
    if (planar == PLANARCONFIG_SEPARATE && spp > 1 && bps < 8) return "planar TIFF below 8 bits is not supported";
    if (mode != Mode::rgba) {
        // Tiles come first because read_band() handles separate planes itself. With one sample a
        // pixel, separate and contiguous data are laid out alike, so such strips stay in scanlines
        // mode.
        if (TIFFIsTiled(tf)) mode = Mode::tiles;
        else if (planar == PLANARCONFIG_SEPARATE && spp > 1) mode = Mode::planes;
    }
    return "";
}

// Nothing is allocated for pixels until the checks have passed, and the checks run in order: each
// one is skipped once why holds a reason, so the first reason is the one reported.
bool TiffReader::open(const char* name, std::string* error) {
    // libtiff warns of much that is harmless in files others wrote (unknown
    // tags, repaired counts): its warnings serve as reasons of a failure
    // only, and are not passed on.
    t = open_for_reading(name, &m);
    if (t == nullptr) {
        *error = reason(m, "not a TIFF file");
        return false;
    }
    uint32_t w = 0, h = 0;
    if (TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) != 1) {
        *error = reason(m, "TIFF without its width and length");
        return false;
    }
    header_.width = w;
    header_.height = h;
    std::string why = classify();
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    // Rounded up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. It needs spp and bps
    // from classify(), so it comes after it.
    fileRowBytes = static_cast<size_t>((uint64_t{w} * spp * bps + 7) / 8);
    if (why.empty() && (header_.row_bytes() > kMaxRowBytes || fileRowBytes > kMaxRowBytes))
        why = "image too wide (" + size + "; rows are limited to 64 MiB)";
    // TIFFReadScanline() fills as many bytes as libtiff's own scanline size, while row is sized by
    // fileRowBytes. The two must agree or the read would not match the buffer.
    if (why.empty() && mode == Mode::scanlines && static_cast<uint64_t>(TIFFScanlineSize64(t.get())) != fileRowBytes)
        why = "unexpected TIFF row layout";
    if (why.empty() && mode == Mode::tiles) {
        TIFFGetField(t.get(), TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(t.get(), TIFFTAG_TILELENGTH, &tileLength);
        // An upper estimate in 64 bits: up to one tile's width more than the image, as the last
        // column of tiles may reach past the right edge, and a byte for rounding.
        const uint64_t bandBytes = uint64_t{tileLength} * ((uint64_t{w} + tileWidth) * spp * bps / 8 + 1);
        if (tileWidth == 0 || tileLength == 0) why = "tiled TIFF without a tile size";
        else if (bandBytes > kMaxHeldBytes)
            why = "a row of tiles needs more than the limit of 1 GiB (" + std::to_string(tileWidth) + " x " +
                  std::to_string(tileLength) + " tiles)";
    }
    if (why.empty() && mode == Mode::rgba) {
        uint32_t rows = 0;
        if (TIFFIsTiled(t.get())) TIFFGetField(t.get(), TIFFTAG_TILELENGTH, &rows);
        else TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &rows);
        // A file without the strip height tag gets libtiff's default, a huge number that means one
        // strip, so it is cut to the image height. Bands that match strips or tile rows save
        // decoding the same data twice.
        bandRows = rows == 0 || rows > h ? h : rows;
        if (uint64_t{bandRows} * w * 4 > kMaxHeldBytes)
            why = "a strip of this YCbCr TIFF needs more than the limit of 1 GiB";
    }
    // Runs last of the checks because it may walk the strip table and needs fileRowBytes.
    if (why.empty()) why = check_data(name, size);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    uint32_t plen = 0;
    void* prof = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &plen, &prof) == 1 && prof != nullptr) {
        auto* b = static_cast<unsigned char*>(prof);
        // Copied, since prof points to memory of libtiff that goes away with the handle.
        header_.profile.assign(b, b + plen);
    }
    try {
        row.resize(fileRowBytes);
        if (mode == Mode::planes) {
            // Divides evenly, as classify() lets only samples of whole bytes reach this mode.
            part.resize(static_cast<size_t>(uint64_t{w} * bps / 8));
            planeHandles.resize(spp);
            for (uint16_t s = 0; s < spp; s++) {
                // Compressed strips decode from their start onwards. One handle going from plane
                // to plane for each row would have to start a strip over each time; with its own
                // handle every plane moves steadily down. They all report to the same m.
                planeHandles[s] = open_for_reading(name, &m);
                if (planeHandles[s] == nullptr) {
                    *error = reason(m, "cannot open the file again for its planes");
                    return false;
                }
            }
        } else if (mode == Mode::tiles) {
            // The size is signed, and libtiff gives 0 when it cannot work it out, so it is tested
            // before the cast.
            const tmsize_t tileBytes = TIFFTileSize(t.get());
            if (tileBytes <= 0) {
                *error = reason(m, "bad tile size");
                return false;
            }
            part.resize(static_cast<size_t>(tileBytes));
            // Holds a full tile height even if the last band of the image uses fewer rows.
            band.resize(size_t{tileLength} * fileRowBytes);
        } else if (mode == Mode::rgba) {
            band.resize(size_t{bandRows} * w * 4);
        }
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return false;
    }
    return true;
}

// The most a codec expands its data, where it has a bound: none, PackBits
// (128 bytes from 2), deflate (a little over 1032 times), LZW (a 12-bit
// code stands for at most 4096 bytes); 0 for codecs without a useful one.
uint64_t expansion_bound(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1033;
        // 4096 bytes from 12 bits, or 1.5 bytes, is 2730.67, rounded up so that the bound stays a
        // bound.
        case COMPRESSION_LZW: return 2731;
        default: return 0;
    }
}

// Whether the strips or tiles can hold the claimed pixels: their byte
// counts (each at most the file's size) times the codec's expansion bound.
std::string TiffReader::check_data(const char* name, const std::string& size) {
    const uint64_t bound = expansion_bound(compression);
    struct stat st;
    // Without a bound, or without a file size, there is nothing to compare, so the image is let
    // through to the decoder.
    if (bound == 0 || ::stat(name, &st) != 0) return "";
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const uint32_t n = TIFFIsTiled(t.get()) ? TIFFNumberOfTiles(t.get()) : TIFFNumberOfStrips(t.get());
    const uint64_t claimed = uint64_t{header_.height} * fileRowBytes;
    uint64_t stored = 0;
    // Stops as soon as enough data is found, so a sound file rarely needs its whole table read.
    // Each count is capped because the table may claim more than the file holds: in a file of 1000
    // bytes, one uncompressed strip counts as at most 1000.
    for (uint32_t i = 0; i < n && stored * bound < claimed; i++)
        stored += std::min<uint64_t>(TIFFGetStrileByteCount(t.get(), i), fileSize);
    // The 4096 bytes of slack leave small shortfalls to the decoder. With 1000 stored bytes and a
    // bound of 1, a claim of 100,000,000 is refused, while one of 5000 passes.
    if (stored * bound + 4096 < claimed)
        return "image data is short: a " + size + " TIFF cannot fit in " + std::to_string(fileSize) + " bytes";
    return "";
}

// Decodes the band of rows that holds row y (a row of tiles, or a strip of
// RGBA pixels).
bool TiffReader::read_band(unsigned int y, std::string* error) {
    TIFF* tf = t.get();
    const uint32_t w = header_.width;
    if (mode == Mode::rgba) {
        // Rounds down to the start of the band: with bandRows 64, row 130 gives 130 - 2 = 128.
        bandFirst = y - y % bandRows;
        // The last band may be short, as the image height need not be a multiple of the band's.
        const unsigned int rows = std::min(bandRows, header_.height - bandFirst);
        rgba.row_offset = static_cast<int>(bandFirst);
        rgba.col_offset = 0;
        // A recorded error counts as failure even if the call returns 1, since libtiff can report
        // damaged data and still go on.
        if (TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(band.data()), w, rows) != 1 || !m.error.empty()) {
            *error = reason(m, "read error");
            return false;
        }
        return true;
    }
    bandFirst = y - y % tileLength;
    const unsigned int rows = std::min(tileLength, header_.height - bandFirst);
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    const unsigned int planes = separate ? spp : 1;
    const size_t sampleBytes = bps / 8;  // whole bytes when planes are separate
    // The width of a tile row in the file: a separate plane holds one sample a pixel, contiguous
    // data holds spp of them.
    const uint64_t tileRowBits = uint64_t{tileWidth} * (separate ? 1 : spp) * bps;
    const size_t tileRowBytes = static_cast<size_t>((tileRowBits + 7) / 8);
    for (unsigned int s = 0; s < planes; s++) {
        // part holds one tile at a time and is overwritten by the next, so each tile is copied
        // into band before another is read.
        for (uint32_t x = 0; x < w; x += tileWidth) {
            if (TIFFReadTile(tf, part.data(), x, bandFirst, 0, static_cast<uint16_t>(s)) < 0 || !m.error.empty()) {
                *error = reason(m, "read error");
                return false;
            }
            // Tiles at the right edge are padded to full width. With an image 1000 wide and tiles
            // of 256, the last starts at 768 and gives 232 columns.
            const uint32_t cols = std::min(tileWidth, w - x);
            for (unsigned int r = 0; r < rows; r++) {
                const unsigned char* src = part.data() + tileRowBytes * r;
                unsigned char* dst = band.data() + fileRowBytes * r;
                if (!separate) {
                    // Byte offset of the tile's left edge in an image row: for 16-bit RGB at x =
                    // 256 it is 256 * 3 * 16 / 8 = 1536.
                    const size_t at = static_cast<size_t>(uint64_t{x} * spp * bps / 8);
                    const size_t n = static_cast<size_t>((uint64_t{cols} * spp * bps + 7) / 8);
                    std::memcpy(dst + at, src, n);
                } else {
                    // Each plane fills its own slot in every pixel, so the pixels are complete
                    // after the last plane. In 8-bit RGB, sample 1 of column 5 lands at 3 * 5 + 1
                    // = 16.
                    const size_t pixel = sampleBytes * spp;
                    for (uint32_t i = 0; i < cols; i++)
                        std::memcpy(dst + pixel * (x + i) + sampleBytes * s, src + sampleBytes * i, sampleBytes);
                }
            }
        }
    }
    return true;
}

// Row y in the file's sample layout (interleaved), or an RGBA row.
bool TiffReader::file_row(unsigned int y, const unsigned char** out, std::string* error) {
    switch (mode) {
        case Mode::scanlines:
            if (TIFFReadScanline(t.get(), row.data(), y, 0) < 0 || !m.error.empty()) {
                *error = reason(m, "read error");
                return false;
            }
            *out = row.data();
            return true;
        case Mode::planes: {
            const size_t sampleBytes = bps / 8, pixel = sampleBytes * spp;
            for (uint16_t s = 0; s < spp; s++) {
                // The planes advance together, one scanline from each handle for every image row.
                if (TIFFReadScanline(planeHandles[s].get(), part.data(), y, s) < 0 || !m.error.empty()) {
                    *error = reason(m, "read error");
                    return false;
                }
                for (uint32_t i = 0; i < header_.width; i++)
                    std::memcpy(row.data() + pixel * i + sampleBytes * s, part.data() + sampleBytes * i, sampleBytes);
            }
            *out = row.data();
            return true;
        }
        case Mode::tiles:
        case Mode::rgba: {
            const unsigned int bandHeight = mode == Mode::tiles ? tileLength : bandRows;
            // A new band is decoded when y is the first row of one, or lies above the band held. A
            // jump forward into the middle of a later band is not noticed, so this relies on rows
            // coming in sequence.
            if (y == 0 || y % bandHeight == 0 || y < bandFirst) {
                if (!read_band(y, error)) return false;
            }
            // An RGBA row takes 4 bytes a pixel whatever the file's own layout, so fileRowBytes
            // does not apply to it.
            const size_t stride = mode == Mode::tiles ? fileRowBytes : size_t{header_.width} * 4;
            *out = band.data() + stride * (y - bandFirst);
            return true;
        }
    }
    return false;
}

// Makes an output row of the header's kind from a file row.
void TiffReader::finish_row(const unsigned char* in, unsigned char* out) const {
    const uint32_t w = header_.width;
    if (mode == Mode::rgba) {
        // libtiff packs each pixel into one 32-bit value, and its macros take the channels out
        // whatever the byte order. Alpha is dropped, because classify() allows no extra channels
        // here.
        const auto* px = reinterpret_cast<const uint32_t*>(in);
        for (uint32_t i = 0; i < w; i++) {
            out[3 * i] = static_cast<unsigned char>(TIFFGetR(px[i]));
            out[3 * i + 1] = static_cast<unsigned char>(TIFFGetG(px[i]));
            out[3 * i + 2] = static_cast<unsigned char>(TIFFGetB(px[i]));
        }
        return;
    }
    if (palette) {
        for (uint32_t i = 0; i < w; i++) {
            unsigned int index;
            if (bps == 16) index = reinterpret_cast<const uint16_t*>(in)[i];
            else if (bps == 8) index = in[i];
            else index = (in[i * bps / 8] >> (8 - bps - (i * bps) % 8)) & ((1u << bps) - 1);
            for (int c = 0; c < 3; c++) {
                // Colour map entries are 16 bits wide at every index depth. For 8-bit output they
                // are scaled with rounding: 32768 gives (32768 * 255 + 32767) / 65535 = 128, and
                // 65535 gives 255.
                const uint16_t v = cmap[c][index];
                if (bps == 16) reinterpret_cast<uint16_t*>(out)[3 * i + c] = v;
                else out[3 * i + c] = static_cast<unsigned char>((uint32_t{v} * 255 + 32767) / 65535);
            }
        }
        return;
    }
    if (bps < 8) {
        const unsigned int top = (1u << bps) - 1;
        for (uint32_t i = 0; i < w; i++) {
            const unsigned int v = (in[i * bps / 8] >> (8 - bps - (i * bps) % 8)) & top;
            // Stretches the range so that the top value becomes 255: 2-bit samples turn into 0,
            // 85, 170 and 255.
            out[i] = static_cast<unsigned char>(v * 255 / top);
        }
    } else {
        // From 8 bits up, the file row already has the layout of the output; libtiff has put 16-
        // and 32-bit samples in native byte order.
        std::memcpy(out, in, header_.row_bytes());
    }
    // Done after widening, so it works on the full output range: a 1-bit 0, which is white here,
    // becomes 0 and then 255. Float samples never get here, as classify() refuses them for
    // min-is-white.
    if (minIsWhite) {
        const size_t n = size_t{w} * header_.channels();
        if (header_.bits == 8) {
            for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(255 - out[i]);
        } else {
            auto* s = reinterpret_cast<uint16_t*>(out);
            for (size_t i = 0; i < n; i++) s[i] = static_cast<uint16_t>(65535 - s[i]);
        }
    }
}

bool TiffReader::read_rows(unsigned char* rows, size_t stride, unsigned int count, std::string* error) {
    // Compared with the rows left rather than as next + count, which could wrap.
    if (count > header_.height - next) {
        *error = "read past the last row";
        return false;
    }
    // next moves on after a row is delivered, so after a failure it still names the row that
    // failed.
    for (unsigned int i = 0; i < count; i++, next++) {
        const unsigned char* in = nullptr;
        if (!file_row(next, &in, error)) return false;
        finish_row(in, rows + stride * i);
    }
    return true;
}

// libtiff's file procedures over a FILE* the caller owns: closing the TIFF
// leaves it open.
tmsize_t file_read(thandle_t h, void* buf, tmsize_t n) {
    // A short count at the end of the file or on an error goes back as it is; libtiff compares it
    // with what it asked for.
    return static_cast<tmsize_t>(std::fread(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(h)));
}
tmsize_t file_write(thandle_t h, void* buf, tmsize_t n) {
    return static_cast<tmsize_t>(std::fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(h)));
}
// libtiff expects the new position back, not 0 as from fseeko(), with all bits set for failure.
toff_t file_seek(thandle_t h, toff_t off, int whence) {
    FILE* fp = static_cast<FILE*>(h);
    if (fseeko(fp, static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(fp));
}
int file_close(thandle_t) { return 0; }
toff_t file_size(thandle_t h) {
    struct stat st;
    if (fstat(fileno(static_cast<FILE*>(h)), &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}
// Returning 0 says that the file cannot be mapped, so libtiff uses the read procedure instead.
int file_map(thandle_t, void**, toff_t*) { return 0; }
void file_unmap(thandle_t, void*, toff_t) {}

uint16_t codec_of(TiffCompression c) {
    switch (c) {
        case TiffCompression::none: return COMPRESSION_NONE;
        case TiffCompression::lzw: return COMPRESSION_LZW;
        // Of the two deflate tags, the Adobe one is the standard one to write; compression_of()
        // reads both back as deflate.
        case TiffCompression::deflate: return COMPRESSION_ADOBE_DEFLATE;
        case TiffCompression::zstd: return COMPRESSION_ZSTD;
        case TiffCompression::jpeg: return COMPRESSION_JPEG;
    }
    return COMPRESSION_NONE;
}

// Call start(), then write_rows() until the height is reached, then finish(). Rows gather in
// buffer and flush_strip() encodes each full strip. The FILE belongs to the caller and must
// outlive this object, because closing t may still write to it. m comes before t so that it
// outlives the handle.
class TiffWriter final : public ImageWriter {
public:
    bool start(FILE* fp, const ImageHeader& h, const ImageWriteOptions& o, std::string* error);
    bool write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) override;
    bool finish(std::string* error) override;

private:
    bool flush_strip(std::string* error);

    TiffMessages m;
    TiffHandle t;
    FILE* fp = nullptr;
    size_t rowBytes = 0;
    // stripRows counts the rows waiting in buffer, strip is the index of the next strip to write,
    // and written counts the rows taken so far, never above height.
    unsigned int height = 0, rowsPerStrip = 0, stripRows = 0, strip = 0, written = 0;
    std::vector<unsigned char> buffer;  // the strip being filled
};

bool TiffWriter::start(FILE* out, const ImageHeader& h, const ImageWriteOptions& o, std::string* error) {
    fp = out;
    const bool jpeg = o.compression == TiffCompression::jpeg;
    // Tested before libtiff touches the stream, so an unavailable codec leaves the output as it
    // was.
    if (!tiff_compression_available(o.compression)) {
        *error = std::string("this libtiff has no ") + tiff_compression_name(o.compression) + " codec";
        return false;
    }
    if (jpeg && h.bits != 8) {
        *error = "TIFF JPEG compression holds 8-bit samples only";
        return false;
    }
    TIFFOpenOptions* opts = make_options(&m);
    if (opts == nullptr) {
        *error = "out of memory";
        return false;
    }
    t.reset(TIFFClientOpenExt("output", "w", static_cast<thandle_t>(fp), file_read, file_write, file_seek, file_close,
                              file_size, file_map, file_unmap, opts));
    TIFFOpenOptionsFree(opts);
    if (t == nullptr) {
        *error = reason(m, "cannot start the TIFF");
        return false;
    }
    TIFF* tf = t.get();
    // Comes before the fields below, so where both set the same tag, the value that describes the
    // actual pixels wins.
    if (h.metadata != nullptr && !tiff_set_metadata(tf, *h.metadata)) {
        *error = reason(m, "libtiff refused the image's metadata");
        return false;
    }
    rowBytes = h.row_bytes();
    height = h.height;
    // Strips of about 256 KiB, in whole multiples of 16 rows (as JPEG's
    // subsampled blocks need).
    rowsPerStrip = static_cast<unsigned int>(std::max<size_t>(16, (size_t{256} << 10) / std::max<size_t>(rowBytes, 1) / 16 * 16));
    // The sum above gives rows of 3000 bytes 262144 / 3000 = 87, cut to 80 rows; rows of 100,000
    // bytes get the minimum of 16. An image lower than that becomes a single strip.
    if (rowsPerStrip > height) rowsPerStrip = height;
    // JPEG compresses RGB better as YCbCr. With extra channels the data no longer has just three
    // components, so it stays RGB.
    const bool ycbcr = jpeg && h.space == ImageSpace::rgb && h.extra == 0;
    uint16_t photometric = h.space == ImageSpace::gray  ? PHOTOMETRIC_MINISBLACK
                           : h.space == ImageSpace::rgb ? PHOTOMETRIC_RGB
                                                        : PHOTOMETRIC_SEPARATED;
    if (ycbcr) photometric = PHOTOMETRIC_YCBCR;
    // The chain stops at the first field that libtiff refuses, and reason() reports it.
    // TIFFSetField() takes variable arguments, so the casts matter: each value must have the type
    // its tag expects.
    bool ok = TIFFSetField(tf, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(h.width)) == 1 &&
              TIFFSetField(tf, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h.height)) == 1 &&
              TIFFSetField(tf, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(h.bits)) == 1 &&
              TIFFSetField(tf, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(h.channels())) == 1 &&
              TIFFSetField(tf, TIFFTAG_SAMPLEFORMAT, h.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) == 1 &&
              TIFFSetField(tf, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tf, TIFFTAG_ORIENTATION,
                           h.metadata != nullptr && h.metadata->orientation != 0 ? h.metadata->orientation
                                                                                : ORIENTATION_TOPLEFT) == 1 &&
              TIFFSetField(tf, TIFFTAG_COMPRESSION, codec_of(o.compression)) == 1 &&
              TIFFSetField(tf, TIFFTAG_PHOTOMETRIC, photometric) == 1;
    if (ok && h.space == ImageSpace::cmyk) ok = TIFFSetField(tf, TIFFTAG_INKSET, INKSET_CMYK) == 1;
    // The predictor and the JPEG settings belong to a codec, and libtiff knows their tags only
    // once the compression is set, so they follow the chain above.
    if (ok && (o.compression == TiffCompression::lzw || o.compression == TiffCompression::deflate ||
               o.compression == TiffCompression::zstd))
        ok = TIFFSetField(tf, TIFFTAG_PREDICTOR, h.bits == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL) == 1;
    if (ok && jpeg) {
        // Clamped to the range of libjpeg: 0 becomes 1, and 150 becomes 100.
        const int quality = o.quality < 1 ? 1 : o.quality > 100 ? 100 : o.quality;
        ok = TIFFSetField(tf, TIFFTAG_JPEGQUALITY, quality) == 1;
        // The rows handed over stay RGB, and the codec converts them to YCbCr while encoding.
        if (ok && ycbcr) ok = TIFFSetField(tf, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) == 1;
    }
    if (ok && h.extra > 0) {
        std::vector<uint16_t> types(h.extra, EXTRASAMPLE_UNSPECIFIED);
        // Alpha is the first extra channel, matching what classify() looks for; the others are
        // marked as unspecified.
        if (h.alpha) types[0] = EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tf, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(h.extra), types.data()) == 1;
    }
    if (ok) ok = TIFFSetField(tf, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rowsPerStrip)) == 1;
    if (ok && !h.profile.empty())
        ok = TIFFSetField(tf, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(h.profile.size()), h.profile.data()) == 1;
    if (!ok) {
        *error = reason(m, "libtiff refused a field of the image");
        return false;
    }
    try {
        buffer.resize(rowBytes * rowsPerStrip);
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return false;
    }
    return true;
}

// Writes the rows gathered so far, which may be fewer than rowsPerStrip for the last strip: 200
// rows in strips of 80 go out as 80, 80 and 40. After a failure the counters are left as they
// were.
bool TiffWriter::flush_strip(std::string* error) {
    // libtiff may encode in place: the strip buffer is ours to spoil.
    if (TIFFWriteEncodedStrip(t.get(), strip, buffer.data(), static_cast<tmsize_t>(rowBytes * stripRows)) < 0 ||
        !m.error.empty()) {
        *error = ferror(fp) != 0 ? std::string(std::strerror(errno)) : reason(m, "write error");
        return false;
    }
    strip++;
    stripRows = 0;
    return true;
}

bool TiffWriter::write_rows(const unsigned char* rows, size_t stride, unsigned int count, std::string* error) {
    // written never exceeds height, so the subtraction cannot wrap.
    if (count > height - written) {
        *error = "write past the last row";
        return false;
    }
    for (unsigned int i = 0; i < count; i++) {
        // There is always room for this row, since a full buffer is flushed at the end of the
        // loop.
        std::memcpy(buffer.data() + rowBytes * stripRows, rows + stride * i, rowBytes);
        stripRows++;
        written++;
        // The last row also triggers a flush, so no rows are left waiting in buffer when finish()
        // is called.
        if ((stripRows == rowsPerStrip || written == height) && !flush_strip(error)) return false;
    }
    return true;
}

bool TiffWriter::finish(std::string* error) {
    // Fewer rows than the header promised would leave strips missing, so this is an error and not
    // a shorter image.
    if (written != height) {
        *error = "image ended early";
        return false;
    }
    const bool ok = TIFFFlush(t.get()) == 1 && m.error.empty();
    // Closes the TIFF before the flush of the FILE, because libtiff may still write while closing.
    // No rows can be written after this.
    t.reset();
    if (!ok || std::fflush(fp) != 0 || std::ferror(fp) != 0) {
        *error = ferror(fp) != 0 || m.error.empty() ? std::string(std::strerror(errno)) : reason(m, "write error");
        return false;
    }
    return true;
}

}  // namespace

// Depends on how the libtiff in use was built, as codecs such as zstd are optional.
bool tiff_compression_available(TiffCompression c) { return TIFFIsCODECConfigured(codec_of(c)) == 1; }

std::unique_ptr<ImageReader> open_tiff_reader(const char* name, std::string* error) {
    return make_open_reader<TiffReader>(name, error);
}

std::unique_ptr<ImageWriter> open_tiff_writer(std::FILE* fp, const ImageHeader& h, const ImageWriteOptions& o,
                                              std::string* error) {
    auto w = std::make_unique<TiffWriter>();
    // On failure the writer is destroyed and its TIFF closed, but file_close() leaves fp open for
    // the caller.
    if (!w->start(fp, h, o, error)) return nullptr;
    return w;
}

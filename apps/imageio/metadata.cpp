#include "apps/imageio/metadata.h"

#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <stdexcept>

// exiv2 0.27 declares std::auto_ptr handles, which C++20 deprecates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "apps/imageio/image.h"
#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/core/icc.h"

namespace {

// exiv2's XMP toolkit is set up once, with a lock, so that files read on
// several threads share it safely; exiv2's own warnings are silenced (what
// fails reaches the caller as an exception and then as a warning).
std::mutex g_xmpLock;

void xmp_lock(void*, bool lock) {
    if (lock)
        g_xmpLock.lock();
    else
        g_xmpLock.unlock();
}

// The set-up is tried once: the XMP toolkit cannot be started again after
// a failure (out of memory), so exiv2 is then left alone for the process,
// which also keeps exiv2 from starting the toolkit itself. Throws when exiv2
// cannot be used.
void init_exiv2() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        try {
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
            ready = Exiv2::XmpParser::initialize(xmp_lock, nullptr);
        } catch (...) {
            ready = false;
        }
    });
    if (!ready) throw std::runtime_error("the XMP toolkit could not be started");
}

// The descriptive fields of the first directory that are carried; the rest
// of it describes the image's structure (sizes, strips, compression,
// samples) or holds blocks carried on their own (profile, XMP, IPTC).
bool carried_ifd0_tag(uint16_t tag) {
    switch (tag) {
        case 0x010d:  // DocumentName
        case 0x010e:  // ImageDescription
        case 0x010f:  // Make
        case 0x0110:  // Model
        case 0x0131:  // Software
        case 0x0132:  // DateTime
        case 0x013b:  // Artist
        case 0x013c:  // HostComputer
        case 0x4746:  // Rating
        case 0x4749:  // RatingPercent
        case 0x8298:  // Copyright
            return true;
        default: return tag >= 0x9c9b && tag <= 0x9c9f;  // XPTitle .. XPSubject
    }
}

// Whether an EXIF entry read from an image is carried (resolution and
// orientation are taken out and carried as values).
bool carried_exif(const Exiv2::Exifdatum& d) {
    const std::string group = d.groupName();
    if (group == "Image") return carried_ifd0_tag(d.tag());
    if (group == "Photo") return d.tag() != 0xa005;  // the interoperability pointer goes with its directory
    if (group == "GPSInfo" || group == "MakerNote") return true;
    return Exiv2::ExifTags::isMakerGroup(group);
}

Exiv2::URational to_rational(double v) {
    const double r = std::round(v);
    if (std::fabs(v - r) < 1e-3 && r >= 1 && r < 4e9) return {static_cast<uint32_t>(r), 1};
    return {static_cast<uint32_t>(std::lround(std::min(v, 4e6) * 1000)), 1000};
}

double to_double(const Exiv2::Exifdatum& d) {
    const Exiv2::Rational r = d.toRational(0);
    return r.second != 0 ? static_cast<double>(r.first) / r.second : 0;
}

// The JFIF density of a JPEG, read with libjpeg up to the first scan.
struct JfifReader {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jmp_buf jump;
    FILE* fp = nullptr;
};

[[noreturn]] void jfif_error(j_common_ptr cinfo) {
    std::longjmp(*static_cast<jmp_buf*>(cinfo->client_data), 1);
}
void jfif_message(j_common_ptr, int) {}

bool read_jfif_body(JfifReader* r, ImageMetadata* m) {
    if (setjmp(r->jump)) return false;
    jpeg_create_decompress(&r->cinfo);
    jpeg_stdio_src(&r->cinfo, r->fp);
    if (jpeg_read_header(&r->cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (r->cinfo.saw_JFIF_marker && (r->cinfo.density_unit == 1 || r->cinfo.density_unit == 2) &&
        r->cinfo.X_density > 0 && r->cinfo.Y_density > 0) {
        m->resolutionUnit = r->cinfo.density_unit == 1 ? ResolutionUnit::inch : ResolutionUnit::centimetre;
        m->xResolution = r->cinfo.X_density;
        m->yResolution = r->cinfo.Y_density;
    }
    return true;
}

void read_jfif(const char* path, ImageMetadata* m) {
    JfifReader r;
    std::memset(&r.cinfo, 0, sizeof r.cinfo);
    r.fp = std::fopen(path, "rb");
    if (r.fp == nullptr) return;
    r.cinfo.client_data = &r.jump;  // kept by jpeg_create_decompress, which may fail too
    r.cinfo.err = jpeg_std_error(&r.err);
    r.err.error_exit = jfif_error;
    r.err.emit_message = jfif_message;
    read_jfif_body(&r, m);
    jpeg_destroy_decompress(&r.cinfo);
    std::fclose(r.fp);
}

// The pHYs chunk of a PNG, read with libpng up to the image data. Pixels
// per metre become pixels per inch, an integer when the metre count is the
// nearest to one (as it is when written from a whole number per inch).
struct PhysReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* fp = nullptr;
};

void phys_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void phys_warning(png_structp, png_const_charp) {}

void read_phys_body(PhysReader* r, ImageMetadata* m) {
    if (setjmp(png_jmpbuf(r->png))) return;
    png_init_io(r->png, r->fp);
    // Only pHYs is wanted: text, EXIF, profile and unknown chunks are
    // skipped unread (exiv2 reads the blocks, bounded by the file's size).
    static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf\0iCCP";
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 6);
    png_read_info(r->png, r->info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(r->png, r->info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
        auto per_inch = [](png_uint_32 perMetre) {
            const double v = perMetre * 0.0254;
            const double whole = std::round(v);
            return std::fabs(v - whole) <= 0.0127 + 1e-9 ? whole : v;
        };
        m->resolutionUnit = ResolutionUnit::inch;
        m->xResolution = per_inch(x);
        m->yResolution = per_inch(y);
    }
}

void read_phys(const char* path, ImageMetadata* m) {
    PhysReader r;
    r.fp = std::fopen(path, "rb");
    if (r.fp == nullptr) return;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, phys_error, phys_warning);
    if (r.png != nullptr) r.info = png_create_info_struct(r.png);
    if (r.info != nullptr) read_phys_body(&r, m);
    png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr);
    std::fclose(r.fp);
}

// A TIFF's own fields, read with libtiff from its first directory (strip
// tables deferred): resolution and orientation for every TIFF; for a
// BigTIFF, which exiv2 does not read, also XMLPacket, the IPTC tag and the
// descriptive ASCII fields (the EXIF and GPS directories are then not
// carried, which *warning says).
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool read_tiff_fields(const char* path, ImageMetadata* m, std::string* warning) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 64 << 20);
    TIFF* t = TIFFOpenExt(path, "rmD", opts);
    TIFFOpenOptionsFree(opts);
    if (t == nullptr) return false;
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH, orientation = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) == 1 && TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) == 1 && x > 0 &&
        y > 0 && (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) && std::isfinite(x) && std::isfinite(y)) {
        // libtiff hands rationals over as floats: a whole number stays one.
        auto exact = [](float v) {
            const double whole = std::round(v);
            return std::fabs(v - whole) < 1e-4 * std::max(1.0, whole) ? whole : static_cast<double>(v);
        };
        m->xResolution = exact(x);
        m->yResolution = exact(y);
        m->resolutionUnit = unit == RESUNIT_INCH ? ResolutionUnit::inch : ResolutionUnit::centimetre;
    }
    if (TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 && orientation <= 8)
        m->orientation = orientation;
    const bool big = TIFFIsBigTIFF(t) != 0;
    if (big) {
        uint32_t count = 0;
        void* data = nullptr;
        if (TIFFGetField(t, TIFFTAG_XMLPACKET, &count, &data) == 1 && data != nullptr && count > 0)
            m->xmp.assign(static_cast<const char*>(data), count);
        while (!m->xmp.empty() && m->xmp.back() == '\0') m->xmp.pop_back();
        if (TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &count, &data) == 1 && data != nullptr && count > 0) {
            const TIFFField* f = TIFFFindField(t, TIFFTAG_RICHTIFFIPTC, TIFF_ANY);
            const size_t bytes = size_t{count} * (f != nullptr ? TIFFFieldSetGetSize(f) : 1);
            m->iptc.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + bytes);
        }
        try {
            init_exiv2();
            Exiv2::ExifData ed;
            const struct {
                uint32_t tag;
                const char* key;
            } fields[] = {{TIFFTAG_DOCUMENTNAME, "Exif.Image.DocumentName"},
                          {TIFFTAG_IMAGEDESCRIPTION, "Exif.Image.ImageDescription"},
                          {TIFFTAG_MAKE, "Exif.Image.Make"},
                          {TIFFTAG_MODEL, "Exif.Image.Model"},
                          {TIFFTAG_SOFTWARE, "Exif.Image.Software"},
                          {TIFFTAG_DATETIME, "Exif.Image.DateTime"},
                          {TIFFTAG_ARTIST, "Exif.Image.Artist"},
                          {TIFFTAG_HOSTCOMPUTER, "Exif.Image.HostComputer"},
                          {TIFFTAG_COPYRIGHT, "Exif.Image.Copyright"}};
            for (const auto& f : fields) {
                const char* text = nullptr;
                if (TIFFGetField(t, f.tag, &text) == 1 && text != nullptr && *text != '\0')
                    ed[f.key] = std::string(text);
            }
            if (!ed.empty()) {
                Exiv2::Blob blob;
                Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, ed);
                m->exif.assign(blob.begin(), blob.end());
            }
        } catch (const std::exception&) {
            m->exif.clear();
        }
        uint64_t offset = 0;
        if (TIFFGetField(t, TIFFTAG_EXIFIFD, &offset) == 1 || TIFFGetField(t, TIFFTAG_GPSIFD, &offset) == 1)
            *warning = "the EXIF and GPS directories of a BigTIFF are not carried";
    }
    TIFFClose(t);
    return big;
}

void read_blocks(const char* path, ImageMetadata* m) {
    init_exiv2();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
#pragma GCC diagnostic pop
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (!m->has_resolution()) {
        auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
        auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
        auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
        // A missing unit means inches, as in TIFF.
        const long u = unit != exif.end() && unit->count() > 0 ? unit->toLong(0) : 2;
        if (x != exif.end() && y != exif.end() && x->count() > 0 && y->count() > 0 && (u == 2 || u == 3)) {
            m->xResolution = to_double(*x);
            m->yResolution = to_double(*y);
            m->resolutionUnit = u == 2 ? ResolutionUnit::inch : ResolutionUnit::centimetre;
            if (!m->has_resolution()) m->resolutionUnit = ResolutionUnit::none;
        }
    }
    auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (orientation != exif.end() && orientation->count() > 0) {
        const long o = orientation->toLong(0);
        if (o >= 1 && o <= 8) m->orientation = static_cast<unsigned int>(o);
    }
    Exiv2::ExifData kept;
    for (const Exiv2::Exifdatum& d : exif)
        if (carried_exif(d)) kept.add(d);
    if (!kept.empty()) {
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, image->byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian,
                                  kept);
        m->exif.assign(blob.begin(), blob.end());
    }
    m->xmp = image->xmpPacket();
    if (!image->iptcData().empty()) {
        Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image->iptcData());
        if (iptc.pData_ != nullptr && iptc.size_ > 0) m->iptc.assign(iptc.pData_, iptc.pData_ + iptc.size_);
    }
}

std::string exception_text(const std::exception& e) { return std::string("exiv2: ") + e.what(); }

// Colour fields of the EXIF block for the converted pixels; true when
// anything changed.
bool update_exif_colour(Exiv2::ExifData* ed, bool outputIsSrgb) {
    bool changed = false;
    auto cs = ed->findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
    if (cs != ed->end()) {
        (*ed)["Exif.Photo.ColorSpace"] = static_cast<uint16_t>(outputIsSrgb ? 1 : 0xffff);
        changed = true;
    }
    auto gamma = ed->findKey(Exiv2::ExifKey("Exif.Photo.Gamma"));
    if (gamma != ed->end()) {
        ed->erase(gamma);
        changed = true;
    }
    // An interoperability directory read from a block made elsewhere.
    for (auto it = ed->begin(); it != ed->end();) {
        if (it->groupName() == "Iop" || (it->groupName() == "Photo" && it->tag() == 0xa005)) {
            it = ed->erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

// The XMP packet for the converted pixels: ColorSpace as in EXIF, and the
// fields that name the input's colours or sample layout removed. The packet
// stays as it was when nothing changes; false when it cannot be parsed.
bool update_xmp_colour(std::string* packet, bool outputIsSrgb) {
    init_exiv2();
    Exiv2::XmpData xd;
    if (Exiv2::XmpParser::decode(xd, *packet) != 0) return false;
    bool changed = false;
    auto cs = xd.findKey(Exiv2::XmpKey("Xmp.exif.ColorSpace"));
    if (cs != xd.end()) {
        xd["Xmp.exif.ColorSpace"] = outputIsSrgb ? "1" : "65535";
        changed = true;
    }
    for (const char* key : {"Xmp.exif.InteroperabilityIndex", "Xmp.photoshop.ICCProfile", "Xmp.photoshop.ColorMode",
                            "Xmp.tiff.PhotometricInterpretation", "Xmp.tiff.SamplesPerPixel", "Xmp.tiff.BitsPerSample"}) {
        auto it = xd.findKey(Exiv2::XmpKey(key));
        if (it != xd.end()) {
            xd.erase(it);
            changed = true;
        }
    }
    if (!changed) return true;
    std::string out;
    if (Exiv2::XmpParser::encode(out, xd) != 0) return false;
    *packet = out;
    return true;
}

// Bytes a JPEG marker segment holds beside its two length bytes.
constexpr size_t kMarkerPayload = 65533;
const char kExifHeader[] = "Exif\0";                          // 6 bytes with the final NUL
const char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";     // 29 bytes with the NUL
const char kPhotoshopHeader[] = "Photoshop 3.0";              // 14 bytes with the NUL
constexpr size_t kExifHeaderSize = 6, kXmpHeaderSize = 29, kPhotoshopHeaderSize = 14;

void write_marker(j_compress_ptr cinfo, int marker, const char* header, size_t headerSize, const unsigned char* data,
                  size_t size) {
    jpeg_write_m_header(cinfo, marker, static_cast<unsigned int>(headerSize + size));
    for (size_t i = 0; i < headerSize; i++) jpeg_write_m_byte(cinfo, static_cast<unsigned char>(header[i]));
    for (size_t i = 0; i < size; i++) jpeg_write_m_byte(cinfo, data[i]);
}

// Stores v as a T in the machine's byte order at `at`, when T is the size
// libtiff gives the field's values; false for another size.
template <typename T, typename V>
bool store_as(V v, int size, unsigned char* at) {
    if (size != static_cast<int>(sizeof(T))) return false;
    const auto t = static_cast<T>(v);
    std::memcpy(at, &t, sizeof t);
    return true;
}

// Sets one EXIF entry in the current libtiff directory in the type libtiff
// gives the tag: 1 when set, 0 when libtiff does not know the tag or its
// shape (the entry is skipped), -1 when libtiff fails (out of memory).
int set_tiff_field(TIFF* t, const Exiv2::Exifdatum& d) {
    const TIFFField* f = TIFFFindField(t, d.tag(), TIFF_ANY);
    if (f == nullptr || TIFFFieldIsAnonymous(f)) return 0;
    const TIFFDataType type = TIFFFieldDataType(f);
    if (type == TIFF_ASCII) {
        std::string s = d.toString();
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return TIFFSetField(t, d.tag(), s.c_str()) == 1 ? 1 : -1;
    }
    const long n = d.count();
    const int size = TIFFFieldSetGetSize(f);
    if (n <= 0 || n > 65535 || size <= 0 || size > 8) return 0;
    std::vector<unsigned char> buf(static_cast<size_t>(n) * size);
    for (long i = 0; i < n; i++) {
        unsigned char* at = buf.data() + static_cast<size_t>(i) * size;
        switch (type) {
            case TIFF_BYTE:
            case TIFF_SBYTE:
            case TIFF_UNDEFINED: {
                if (size != 1) return 0;
                break;  // copied whole below
            }
            case TIFF_SHORT:
            case TIFF_SSHORT:
                if (!store_as<uint16_t>(d.toLong(i), size, at)) return 0;
                break;
            case TIFF_LONG:
            case TIFF_SLONG:
                if (!store_as<uint32_t>(d.toLong(i), size, at)) return 0;
                break;
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL:
            case TIFF_FLOAT:
            case TIFF_DOUBLE:
                // libtiff keeps rationals as floats or doubles, by the tag.
                if (!store_as<float>(d.toFloat(i), size, at) && !store_as<double>(d.toFloat(i), size, at)) return 0;
                break;
            default: return 0;
        }
    }
    if (type == TIFF_BYTE || type == TIFF_SBYTE || type == TIFF_UNDEFINED) {
        if (d.size() != static_cast<long>(buf.size())) return 0;
        d.copy(buf.data(), Exiv2::littleEndian);
    }
    const int wc = TIFFFieldWriteCount(f);
    if (TIFFFieldPassCount(f)) {
        if (wc == TIFF_VARIABLE2) return TIFFSetField(t, d.tag(), static_cast<uint32_t>(n), buf.data()) == 1 ? 1 : -1;
        return TIFFSetField(t, d.tag(), static_cast<int>(n), buf.data()) == 1 ? 1 : -1;
    }
    if (wc == 1 || wc == TIFF_VARIABLE || wc == TIFF_VARIABLE2) {
        // One value, passed by value as libtiff's varargs expect it.
        switch (type) {
            case TIFF_BYTE:
            case TIFF_SBYTE:
            case TIFF_UNDEFINED: return TIFFSetField(t, d.tag(), static_cast<int>(buf[0])) == 1 ? 1 : -1;
            case TIFF_SHORT:
            case TIFF_SSHORT: return TIFFSetField(t, d.tag(), static_cast<int>(d.toLong(0))) == 1 ? 1 : -1;
            case TIFF_LONG:
            case TIFF_SLONG: return TIFFSetField(t, d.tag(), static_cast<uint32_t>(d.toLong(0))) == 1 ? 1 : -1;
            default: return TIFFSetField(t, d.tag(), static_cast<double>(d.toFloat(0))) == 1 ? 1 : -1;
        }
    }
    if (wc != n) return 0;
    return TIFFSetField(t, d.tag(), buf.data()) == 1 ? 1 : -1;
}

}  // namespace

void read_image_metadata(const char* path, ImageFormat f, ImageMetadata* m, std::string* warning) {
    *m = ImageMetadata();
    warning->clear();
    if (f == ImageFormat::jpeg) read_jfif(path, m);
    if (f == ImageFormat::png) read_phys(path, m);
    if (f == ImageFormat::tiff && read_tiff_fields(path, m, warning)) return;  // a BigTIFF
    if (f != ImageFormat::jpeg && f != ImageFormat::png && f != ImageFormat::tiff) return;
    try {
        read_blocks(path, m);
    } catch (const std::exception& e) {
        *warning = "EXIF, XMP and IPTC not carried: " + exception_text(e);
        m->exif.clear();
        m->xmp.clear();
        m->iptc.clear();
    } catch (...) {
        *warning = "EXIF, XMP and IPTC not carried: exiv2 failed";
        m->exif.clear();
        m->xmp.clear();
        m->iptc.clear();
    }
}

bool profile_is_srgb(icc* p) {
    if (p == nullptr || p->header == nullptr || p->header->colorSpace != icSigRgbData) return false;
    icmHandle<icmLookup> lu(p->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    if (!lu) return false;
    // sRGB's primaries and white adapted to D50 (Bradford), by columns.
    static const double kMatrix[3][3] = {{0.4360747, 0.3850649, 0.1430804},
                                         {0.2225045, 0.7168786, 0.0606169},
                                         {0.0139322, 0.0971045, 0.7141733}};
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    for (int r = 0; r <= 4; r++)
        for (int g = 0; g <= 4; g++)
            for (int b = 0; b <= 4; b++) {
                const double rgb[3] = {r / 4.0, g / 4.0, b / 4.0};
                double xyz[3] = {0, 0, 0};
                if (lu->lookup(xyz, rgb) > 1) return false;
                for (int i = 0; i < 3; i++) {
                    const double want = kMatrix[i][0] * linear(rgb[0]) + kMatrix[i][1] * linear(rgb[1]) +
                                        kMatrix[i][2] * linear(rgb[2]);
                    if (std::fabs(xyz[i] - want) > 0.002) return false;
                }
            }
    return true;
}

void prepare_metadata(ImageMetadata* m, ImageFormat f, ImageSpace space, bool outputIsSrgb,
                      std::vector<std::string>* warnings) {
    m->photoshop.clear();
    if (f != ImageFormat::jpeg && f != ImageFormat::png && f != ImageFormat::tiff) {
        *m = ImageMetadata();
        return;
    }
    try {
        init_exiv2();
        Exiv2::ExifData ed;
        Exiv2::ByteOrder order = Exiv2::littleEndian;
        if (!m->exif.empty()) order = Exiv2::ExifParser::decode(ed, m->exif.data(), static_cast<uint32_t>(m->exif.size()));
        if (order != Exiv2::bigEndian) order = Exiv2::littleEndian;
        update_exif_colour(&ed, outputIsSrgb);
        if (f != ImageFormat::tiff) {
            // JPEG and PNG keep orientation and resolution in the block; a
            // CMYK JPEG has no JFIF marker for the density.
            const bool needResolution = f == ImageFormat::jpeg && space == ImageSpace::cmyk;
            if (m->orientation != 0) ed["Exif.Image.Orientation"] = static_cast<uint16_t>(m->orientation);
            if (m->has_resolution() && (!ed.empty() || needResolution)) {
                ed["Exif.Image.XResolution"] = to_rational(m->xResolution);
                ed["Exif.Image.YResolution"] = to_rational(m->yResolution);
                ed["Exif.Image.ResolutionUnit"] =
                    static_cast<uint16_t>(m->resolutionUnit == ResolutionUnit::inch ? 2 : 3);
            }
        }
        m->exif.clear();
        if (!ed.empty()) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, order, ed);
            m->exif.assign(blob.begin(), blob.end());
        }
    } catch (const std::exception& e) {
        warnings->push_back("EXIF not carried: " + exception_text(e));
        m->exif.clear();
    }
    if (f == ImageFormat::jpeg && m->exif.size() + kExifHeaderSize > kMarkerPayload) {
        warnings->push_back("EXIF not carried: its " + std::to_string(m->exif.size()) +
                            " bytes do not fit a JPEG marker");
        m->exif.clear();
    }
    if (!m->xmp.empty()) {
        std::string why;
        try {
            if (!update_xmp_colour(&m->xmp, outputIsSrgb)) why = "the packet cannot be parsed";
        } catch (const std::exception& e) {
            why = exception_text(e);
        }
        if (!why.empty()) {
            warnings->push_back("XMP not carried: " + why);
            m->xmp.clear();
        } else if (f == ImageFormat::jpeg && m->xmp.size() + kXmpHeaderSize > kMarkerPayload) {
            warnings->push_back("XMP not carried: its " + std::to_string(m->xmp.size()) +
                                " bytes do not fit a JPEG marker");
            m->xmp.clear();
        }
    }
    if (f == ImageFormat::png) m->iptc.clear();
    if (f == ImageFormat::jpeg && !m->iptc.empty()) {
        try {
            Exiv2::IptcData id;
            if (Exiv2::IptcParser::decode(id, m->iptc.data(), static_cast<uint32_t>(m->iptc.size())) != 0)
                throw Exiv2::Error(Exiv2::kerCorruptedMetadata);
            Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, id);
            if (irb.pData_ != nullptr && irb.size_ > 0) m->photoshop.assign(irb.pData_, irb.pData_ + irb.size_);
        } catch (const std::exception& e) {
            warnings->push_back("IPTC not carried: " + exception_text(e));
        }
        if (m->photoshop.size() + kPhotoshopHeaderSize > kMarkerPayload) {
            warnings->push_back("IPTC not carried: its " + std::to_string(m->photoshop.size()) +
                                " bytes do not fit a JPEG marker");
            m->photoshop.clear();
        }
        if (m->photoshop.empty()) m->iptc.clear();
    }
}

std::shared_ptr<ImageMetadata> carry_metadata(const char* path, ImageFormat inFormat, ImageFormat outFormat,
                                              ImageSpace outSpace, bool outputIsSrgb,
                                              std::vector<std::string>* warnings) {
    auto m = std::make_shared<ImageMetadata>();
    std::string warning;
    read_image_metadata(path, inFormat, m.get(), &warning);
    if (!warning.empty()) warnings->push_back(warning);
    if (m->empty()) return nullptr;
    prepare_metadata(m.get(), outFormat, outSpace, outputIsSrgb, warnings);
    if (m->empty()) return nullptr;
    return m;
}

void jpeg_set_metadata_density(jpeg_compress_struct* cinfo, const ImageMetadata& m) {
    if (!m.has_resolution()) return;
    auto density = [](double v) { return static_cast<UINT16>(std::lround(std::clamp(v, 1.0, 65535.0))); };
    cinfo->density_unit = m.resolutionUnit == ResolutionUnit::inch ? 1 : 2;
    cinfo->X_density = density(m.xResolution);
    cinfo->Y_density = density(m.yResolution);
}

void jpeg_write_metadata(jpeg_compress_struct* cinfo, const ImageMetadata& m) {
    if (!m.exif.empty()) write_marker(cinfo, JPEG_APP0 + 1, kExifHeader, kExifHeaderSize, m.exif.data(), m.exif.size());
    if (!m.xmp.empty())
        write_marker(cinfo, JPEG_APP0 + 1, kXmpHeader, kXmpHeaderSize,
                     reinterpret_cast<const unsigned char*>(m.xmp.data()), m.xmp.size());
    if (!m.photoshop.empty())
        write_marker(cinfo, JPEG_APP0 + 13, kPhotoshopHeader, kPhotoshopHeaderSize, m.photoshop.data(),
                     m.photoshop.size());
}

void png_set_metadata(png_struct_def* png, png_info_def* info, const ImageMetadata& m) {
    if (m.has_resolution()) {
        const double perMetre = m.resolutionUnit == ResolutionUnit::inch ? 1 / 0.0254 : 100.0;
        auto count = [&](double v) { return static_cast<png_uint_32>(std::lround(std::clamp(v * perMetre, 1.0, 2147483647.0))); };
        png_set_pHYs(png, info, count(m.xResolution), count(m.yResolution), PNG_RESOLUTION_METER);
    }
    if (!m.exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(m.exif.size()), const_cast<png_bytep>(m.exif.data()));
    if (!m.xmp.empty()) {
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>("XML:com.adobe.xmp");
        text.text = const_cast<png_charp>(m.xmp.c_str());
        text.itxt_length = m.xmp.size();
        text.lang = const_cast<png_charp>("");
        text.lang_key = const_cast<png_charp>("");
        png_set_text(png, info, &text, 1);
    }
}

bool tiff_set_metadata(tiff* t, const ImageMetadata& m) {
    Exiv2::ExifData ed;
    if (!m.exif.empty()) {
        try {
            init_exiv2();
            Exiv2::ExifParser::decode(ed, m.exif.data(), static_cast<uint32_t>(m.exif.size()));
        } catch (const std::exception&) {
            ed.clear();  // prepare_metadata made the block; it decodes
        }
    }
    // The EXIF and GPS directories go first, each written whole before the
    // image's directory is begun.
    uint64_t exifOffset = 0, gpsOffset = 0;
    bool exifWritten = false, gpsWritten = false;
    for (const char* group : {"Photo", "GPSInfo"}) {
        const bool gps = std::strcmp(group, "GPSInfo") == 0;
        bool any = false;
        for (const Exiv2::Exifdatum& d : ed) any = any || d.groupName() == group;
        if (!any) continue;
        TIFFFreeDirectory(t);  // the one before: libtiff's set-up of a custom directory keeps its values
        if ((gps ? TIFFCreateGPSDirectory(t) : TIFFCreateEXIFDirectory(t)) != 0) return false;
        for (const Exiv2::Exifdatum& d : ed)
            if (d.groupName() == group && d.tag() != 0x927c &&  // the maker note's offsets would not hold
                set_tiff_field(t, d) < 0)
                return false;
        if (!TIFFWriteCustomDirectory(t, gps ? &gpsOffset : &exifOffset)) return false;
        (gps ? gpsWritten : exifWritten) = true;
    }
    if (exifWritten || gpsWritten) {
        TIFFFreeDirectory(t);
        if (TIFFCreateDirectory(t) != 0) return false;
    }
    for (const Exiv2::Exifdatum& d : ed)
        if (d.groupName() == "Image" && carried_ifd0_tag(d.tag()) && set_tiff_field(t, d) < 0) return false;
    // After a failure libtiff's directory may be inconsistent: nothing more
    // is set in it.
    if (exifWritten && TIFFSetField(t, TIFFTAG_EXIFIFD, exifOffset) != 1) return false;
    if (gpsWritten && TIFFSetField(t, TIFFTAG_GPSIFD, gpsOffset) != 1) return false;
    if (m.has_resolution() &&
        (TIFFSetField(t, TIFFTAG_XRESOLUTION, m.xResolution) != 1 ||
         TIFFSetField(t, TIFFTAG_YRESOLUTION, m.yResolution) != 1 ||
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                      m.resolutionUnit == ResolutionUnit::inch ? RESUNIT_INCH : RESUNIT_CENTIMETER) != 1))
        return false;
    if (m.orientation != 0 && TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(m.orientation)) != 1)
        return false;
    if (!m.xmp.empty() &&
        TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data()) != 1)
        return false;
    if (!m.iptc.empty()) {
        // Older libtiff counts the tag in 32-bit words, newer in bytes; the
        // datasets are padded to a whole word either way.
        std::vector<unsigned char> padded((m.iptc.size() + 3) / 4 * 4, 0);
        std::memcpy(padded.data(), m.iptc.data(), m.iptc.size());
        const TIFFField* f = TIFFFindField(t, TIFFTAG_RICHTIFFIPTC, TIFF_ANY);
        const uint32_t count = static_cast<uint32_t>(padded.size() / (f != nullptr ? TIFFFieldSetGetSize(f) : 1));
        if (TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, count, padded.data()) != 1) return false;
    }
    return true;
}

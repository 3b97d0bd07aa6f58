// Transforms for Python: the engine converting numpy arrays of pixels. The
// Python side hands over three-dimensional views (rows, width, channels)
// whose pixels lie side by side; every other layout is made so there.
//
// Each combination of sample types, extra channels and thread count gets an
// engine transform of its own, set up once on first use from private copies
// of the profiles: a conversion running without the GIL then shares nothing
// that another Python thread could change meanwhile.
#include <cstring>
#include <map>
#include <tuple>

#include "binding.h"
#include "icc/colour/black_point.h"
#include "icc/colour/lookup.h"
#include "icc/encoding/names.h"
#include "icc/transform/transform.h"

namespace {

// One set-up engine transform with the objects it uses (freed in reverse:
// the transform, then the link's lookup, then the profiles).
struct Engine {
    icmHandle<icc> src, dst;
    icmHandle<icmLookup> linkLookup;
    icmHandle<icmTransform> t;
};

// The sample type of a numpy dtype, 0 when the engine takes none.
int sample_of(const py::dtype& d) {
    const char order = d.byteorder();
    if (order == '>') return 0;  // the engine takes the machine's order only
    if (d.kind() == 'u' && d.itemsize() == 1) return icmSampleU8;
    if (d.kind() == 'u' && d.itemsize() == 2) return icmSampleU16;
    if (d.kind() == 'f' && d.itemsize() == 4) return icmSampleF32;
    if (d.kind() == 'f' && d.itemsize() == 8) return icmSampleDouble;
    return 0;
}

// Counts or marks the clipped values of a conversion (called on the
// converting thread, without the GIL: it touches only its own memory).
class ClipCollector final : public icmClipSink {
public:
    ClipCollector(unsigned char* mask_, unsigned int width_, unsigned int channels_)
        : mask(mask_), width(width_), channels(channels_) {}
    void clipped(unsigned int row, const icmClip* clips, size_t n) override {
        count += n;
        if (mask == nullptr) return;
        for (size_t i = 0; i < n; i++)
            mask[(size_t(row) * width + clips[i].x) * channels + clips[i].channel] = 1;
    }
    unsigned char* mask;
    unsigned int width, channels;
    size_t count = 0;
};

class Transform {
public:
    // Two profiles: the source's device -> PCS lookup, the destination's
    // PCS -> device lookup for the intent, black point compensation on
    // request.
    Transform(std::shared_ptr<Profile> src_, std::shared_ptr<Profile> dst_, py::object intentArg, bool bpc_,
              unsigned int threads_, int inEncoding_, int outEncoding_)
        : src(std::move(src_)), dst(std::move(dst_)), intent(parse_intent(intentArg)), bpc(bpc_),
          threads(threads_) {
        inChannels = colorspace_channels(src->p->header->colorSpace);
        outChannels = colorspace_channels(dst->p->header->colorSpace);
        inSpace = src->p->header->colorSpace;
        outSpace = dst->p->header->colorSpace;
        set_encodings(inEncoding_, outEncoding_);
        engine(first_sample(inEncoding), first_sample(outEncoding), 0, 0, threads);  // set-up errors show here
    }

    // One profile and a PCS buffer (Lab or XYZ) on the other side: the
    // profile's forward lookup into the PCS (toPcs), or its backward lookup
    // from it.
    Transform(std::shared_ptr<Profile> profile, unsigned int pcs_, bool toPcs, py::object intentArg,
              unsigned int threads_, int inEncoding_, int outEncoding_)
        : intent(parse_intent(intentArg)), threads(threads_), pcs(pcs_) {
        (toPcs ? src : dst) = std::move(profile);
        const Profile& p = toPcs ? *src : *dst;
        inSpace = toPcs ? p.p->header->colorSpace : pcs;
        outSpace = toPcs ? pcs : p.p->header->colorSpace;
        inChannels = colorspace_channels(inSpace);
        outChannels = colorspace_channels(outSpace);
        set_encodings(inEncoding_, outEncoding_);
        // The encoding of the PCS side picks the PCS: it must be that side's.
        const int e = toPcs ? outEncoding : inEncoding;
        if (pcs == icSigXYZData ? e != icmChannelsXYZ : e != icmChannelsLab && e != icmChannelsLabV2)
            raise_icc_error(std::string("the ") + colorspace_name(pcs) + " side takes " +
                            (pcs == icSigXYZData ? "the xyz encoding" : "the lab or lab_v2 encoding"));
        engine(first_sample(inEncoding), first_sample(outEncoding), 0, 0, threads);
    }

    // A device link.
    Transform(std::shared_ptr<Profile> link_, unsigned int threads_, int inEncoding_, int outEncoding_)
        : src(std::move(link_)), intent(icmDefaultIntent), threads(threads_), link(true) {
        if (src->p->header->deviceClass != icSigLinkClass)
            raise_icc_error(src->name + ": not a device link (profile class " +
                            profile_class_name(src->p->header->deviceClass) + ")");
        inChannels = colorspace_channels(src->p->header->colorSpace);
        outChannels = colorspace_channels(src->p->header->pcs);
        inSpace = src->p->header->colorSpace;
        outSpace = src->p->header->pcs;
        set_encodings(inEncoding_, outEncoding_);
        engine(first_sample(inEncoding), first_sample(outEncoding), 0, 0, threads);
    }

    // The sample type the set-up is first checked with: 8-bit, or 16-bit
    // for the encodings that have no 8-bit codes.
    static int first_sample(int encoding) {
        return encoding == icmChannelsLabV2 || encoding == icmChannelsXYZ ? icmSampleU16 : icmSampleU8;
    }

    // What the channels of each side encode: as given, or (-1) by the
    // side's space: Lab values in the version 4 encoding on a Lab side, XYZ
    // on an XYZ side, device values elsewhere.
    static int encoding_of(unsigned int space, int given) {
        if (given >= 0) return given;
        if (space == icSigLabData) return icmChannelsLab;
        if (space == icSigXYZData) return icmChannelsXYZ;
        return icmChannelsDevice;
    }
    void set_encodings(int in, int out) {
        inEncoding = encoding_of(inSpace, in);
        outEncoding = encoding_of(outSpace, out);
    }

    Engine* engine(int inSample, int outSample, unsigned int inExtra, unsigned int outExtra, unsigned int nthreads) {
        if (closed) raise_icc_error("the transform is closed");
        auto key = std::make_tuple(inSample, outSample, inExtra, outExtra, nthreads);
        auto found = engines.find(key);
        if (found != engines.end()) return found->second.get();
        if (inChannels < 1 || inChannels > kIcmMaxChannels || outChannels < 1 || outChannels > kIcmMaxChannels)
            raise_icc_error(std::string("the spaces ") + colorspace_name(inSpace) + " -> " +
                            colorspace_name(outSpace) + " cannot be converted (1 to 15 channels)");
        auto e = std::make_unique<Engine>();
        std::string error;
        if (src) {
            e->src = read_profile(src->bytes, &error);
            if (!e->src) raise_icc_error(src->name + ": " + error);
        }
        if (dst) {
            e->dst = read_profile(dst->bytes, &error);
            if (!e->dst) raise_icc_error(dst->name + ": " + error);
        }
        e->t.reset(new_icmTransform());
        if (!e->t) raise_icc_error("out of memory");
        icmTransformOptions o;
        o.threads = nthreads;
        e->t->set_options(o);
        icmPixelLayout in, out;
        in.sample = inSample;
        in.channels = inChannels;
        in.extra = inExtra;
        in.encoding = inEncoding;
        out.encoding = outEncoding;
        out.sample = outSample;
        out.channels = outChannels;
        out.extra = outExtra;
        int rv;
        if (link) {
            e->linkLookup.reset(e->src->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
            if (!e->linkLookup) raise_icc_error(src->name + ": " + e->src->errorText);
            rv = e->t->init_link(e->linkLookup.get(), in, out);
        } else if (!dst) {
            rv = e->t->init_profile_to_pcs(e->src.get(), intent, in, out);
        } else if (!src) {
            rv = e->t->init_pcs_to_profile(in, e->dst.get(), intent, out);
        } else {
            if (bpc) {
                icmPcsStep step;
                icc* failed = nullptr;
                if (icmBlackPoint_compensation(e->src.get(), intent, e->dst.get(), intent, &step, &failed) != 0)
                    raise_icc_error((failed == e->src.get() ? src->name : dst->name) + ": " + failed->errorText);
                e->t->set_pcs_step(step);
            }
            rv = e->t->init_profiles(e->src.get(), intent, e->dst.get(), intent, in, out);
        }
        if (rv != 0) raise_icc_error(e->t->errorText);
        Engine* raw = e.get();
        engines.emplace(key, std::move(e));
        return raw;
    }

    // Converts in (rows, width, channels) into out (rows, width, channels);
    // the clipped values are counted, and marked in mask (rows, width,
    // output colour channels, uint8) when it is given. Returns the count
    // (0 when clips are not collected).
    size_t convert(py::array in, py::array out, unsigned int nthreads, bool reference, bool collect,
                   py::object maskArg) {
        if (in.ndim() != 3 || out.ndim() != 3) raise_icc_error("convert: three-dimensional views expected");
        const int inSample = sample_of(in.dtype()), outSample = sample_of(out.dtype());
        if (inSample == 0 || outSample == 0)
            raise_icc_error("convert: samples are uint8, uint16, float32 or float64 in the machine's byte order");
        if (in.shape(0) != out.shape(0) || in.shape(1) != out.shape(1))
            raise_icc_error("convert: the output does not hold as many pixels as the input");
        if (in.shape(2) < py::ssize_t(inChannels))
            raise_icc_error("convert: the input has " + std::to_string(in.shape(2)) + " channels, " +
                            colorspace_name(inSpace) + " needs " + std::to_string(inChannels));
        if (out.shape(2) < py::ssize_t(outChannels))
            raise_icc_error("convert: the output has " + std::to_string(out.shape(2)) + " channels, " +
                            colorspace_name(outSpace) + " needs " + std::to_string(outChannels));
        if (!out.writeable()) raise_icc_error("convert: the output array is read-only");
        const unsigned int inExtra = static_cast<unsigned int>(in.shape(2) - inChannels);
        const unsigned int outExtra = static_cast<unsigned int>(out.shape(2) - outChannels);
        const py::ssize_t rows = in.shape(0), width = in.shape(1);
        if (rows == 0 || width == 0) return 0;
        if (rows > 0xffffffffll || width > 0xffffffffll) raise_icc_error("convert: too many pixels in one call");
        for (const py::array* a : {&in, &out}) {
            const py::ssize_t item = a->itemsize(), pixel = item * a->shape(2);
            if ((a->shape(2) > 1 && a->strides(2) != item) || (width > 1 && a->strides(1) != pixel) ||
                (rows > 1 && a->strides(0) < pixel * width))
                raise_icc_error("convert: pixels must lie side by side in rows of positive strides");
        }
        Engine* e = engine(inSample, outSample, inExtra, outExtra, nthreads);
        const size_t inRow = size_t(in.itemsize() * in.shape(2) * width);
        const size_t outRow = size_t(out.itemsize() * out.shape(2) * width);
        const size_t inStride = rows > 1 ? size_t(in.strides(0)) : inRow;
        const size_t outStride = rows > 1 ? size_t(out.strides(0)) : outRow;
        unsigned char* mask = nullptr;
        if (!maskArg.is_none()) {
            py::array_t<unsigned char> m = maskArg.cast<py::array_t<unsigned char>>();
            if (m.ndim() != 3 || m.shape(0) != rows || m.shape(1) != width || m.shape(2) != py::ssize_t(outChannels) ||
                !(m.flags() & py::array::c_style) || !m.writeable())
                raise_icc_error("convert: the clip mask must be a writable uint8 array (rows, width, channels)");
            mask = m.mutable_data();
        }
        ClipCollector clips(mask, static_cast<unsigned int>(width), outChannels);
        const void* ip = in.data();
        void* op = out.mutable_data();
        int rv;
        {
            // Counted under the GIL, so that close() never frees an engine
            // that a conversion without the GIL is using.
            Busy busy(&active);
            py::gil_scoped_release release;
            icmClipSink* sink = collect ? &clips : nullptr;
            rv = reference ? e->t->convert_reference(ip, inStride, op, outStride, unsigned(width), unsigned(rows), sink)
                           : e->t->convert(ip, inStride, op, outStride, unsigned(width), unsigned(rows), sink);
        }
        if (rv != 0) raise_icc_error(e->t->errorText);
        return clips.count;
    }

    // Frees the engines (their buffers and lookups); later conversions are
    // refused. Refused itself while another thread converts.
    void close() {
        if (active > 0) raise_icc_error("the transform is converting on another thread");
        engines.clear();
        closed = true;
    }

    struct Busy {
        explicit Busy(unsigned int* n_) : n(n_) { ++*n; }
        ~Busy() { --*n; }  // runs after the GIL is taken back
        unsigned int* n;
    };

    std::shared_ptr<Profile> src, dst;  // one is empty for a link or a PCS side
    unsigned int active = 0;  // conversions running (changed under the GIL)
    bool closed = false;
    int intent;
    bool bpc = false;
    unsigned int threads;
    unsigned int pcs = 0;  // the PCS buffer's space, 0 for none
    bool link = false;
    unsigned int inChannels = 0, outChannels = 0;
    unsigned int inSpace = 0, outSpace = 0;
    int inEncoding = icmChannelsDevice, outEncoding = icmChannelsDevice;
    std::map<std::tuple<int, int, unsigned int, unsigned int, unsigned int>, std::unique_ptr<Engine>> engines;
};

}  // namespace

void bind_transform(py::module_& m) {
    py::class_<Transform>(m, "_Transform")
        .def(py::init<std::shared_ptr<Profile>, std::shared_ptr<Profile>, py::object, bool, unsigned int, int, int>(),
             py::arg("source"), py::arg("destination"), py::arg("intent"), py::arg("bpc"), py::arg("threads"),
             py::arg("in_encoding"), py::arg("out_encoding"))
        .def(py::init<std::shared_ptr<Profile>, unsigned int, int, int>(), py::arg("link"), py::arg("threads"),
             py::arg("in_encoding"), py::arg("out_encoding"))
        .def(py::init<std::shared_ptr<Profile>, unsigned int, bool, py::object, unsigned int, int, int>(),
             py::arg("profile"), py::arg("pcs"), py::arg("to_pcs"), py::arg("intent"), py::arg("threads"),
             py::arg("in_encoding"), py::arg("out_encoding"))
        .def_readonly("in_encoding", &Transform::inEncoding)
        .def_readonly("out_encoding", &Transform::outEncoding)
        .def_readonly("in_channels", &Transform::inChannels)
        .def_readonly("out_channels", &Transform::outChannels)
        .def_property_readonly("in_space", [](Transform& t) { return sig_text(t.inSpace); })
        .def_property_readonly("out_space", [](Transform& t) { return sig_text(t.outSpace); })
        .def_readonly("threads", &Transform::threads)
        .def_readonly("intent", &Transform::intent)
        .def_readonly("bpc", &Transform::bpc)
        .def("thread_count",
             [](Transform& t, unsigned int nthreads) {
                 return t.engine(Transform::first_sample(t.inEncoding), Transform::first_sample(t.outEncoding), 0, 0,
                                 nthreads)
                     ->t->thread_count();
             })
        .def("close", &Transform::close)
        .def_readonly("closed", &Transform::closed)
        .def_readonly("_active", &Transform::active)
        .def("_convert", &Transform::convert, py::arg("input"), py::arg("output"), py::arg("threads"),
             py::arg("reference"), py::arg("collect"), py::arg("mask").none(true));
    m.def("default_threads", &icm_default_threads,
          "The engine's thread count: ICC_THREADS when set, else the CPUs this process may use");
}

// Profiles for Python: reading from bytes, the header, texts and a few tags
// as Python values, the dump and checks of iccshow, and device links.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "binding.h"
#include "icc/colour/black_point.h"
#include "icc/colour/lookup.h"
#include "icc/core/profile_id.h"
#include "icc/core/read.h"
#include "icc/encoding/names.h"
#include "icc/tags/arrays.h"
#include "icc/tags/curve.h"
#include "icc/tags/multi_localized.h"
#include "icc/tags/parametric_curve.h"
#include "icc/tags/signature.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/transform/link.h"

namespace {

// A file object that collects what is printed to it (for the dump).
class StringFile final : public icmFile {
public:
    ~StringFile() override = default;
    // The size is whatever has been collected so far, so it grows with the output; no position is
    // kept, and what arrives is appended at the end.
    unsigned int get_size() override { return static_cast<unsigned int>(text.size()); }
    int seek(unsigned int) override { return 1; }
    size_t read(void*, size_t, size_t) override { return 0; }
    // Follows fwrite: takes size * count bytes, which may hold NULs, and returns the number of
    // items, not of bytes.
    size_t write(const void* buffer, size_t size, size_t count) override {
        text.append(static_cast<const char*>(buffer), size * count);
        return count;
    }
    // Formats into a stack buffer first and turns to the heap for long output alone. The first
    // vsnprintf uses up args, so the second pass needs the copy made before it; each way out must
    // end that copy.
    int vprintf(const char* format, va_list args) override {
        va_list again;
        va_copy(again, args);
        char small[512];
        // vsnprintf returns the full length the text needs without its terminator, even when it
        // had to cut the text to fit.
        int n = std::vsnprintf(small, sizeof small, format, args);
        if (n < 0) {
            va_end(again);
            return n;
        }
        // The comparison is strict because the terminator takes one of the 512 bytes: 511
        // characters fit, 512 go to the second pass.
        if (static_cast<size_t>(n) < sizeof small) {
            text.append(small, static_cast<size_t>(n));
        } else {
            // One byte more than the text, for the terminator that vsnprintf writes; the append
            // below leaves it out.
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), format, again);
            text.append(big.data(), static_cast<size_t>(n));
        }
        va_end(again);
        return n;
    }
    int flush() override { return 0; }
    int del() override { return 0; }  // lives on the stack

    std::string text;
};

std::vector<unsigned char> bytes_of(const py::handle& data) {
    // bytes, bytearray, memoryview or anything with the buffer protocol.
    py::bytes b = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(data.ptr()));
    // PyBytes_FromObject gives a new reference, which the steal above takes over, or null with the
    // Python error already set. Throwing here passes that error on unchanged, such as the
    // TypeError for a str.
    if (!b) throw py::error_already_set();
    // The conversion goes by length, so zero bytes inside a profile survive. The result is a copy:
    // later changes to a bytearray handed in do not reach the profile.
    std::string s = b;
    return std::vector<unsigned char>(s.begin(), s.end());
}

// The header date as a datetime, or None when its fields do not form one. A header of zeros gives
// None through the year test.
py::object date_of(const icmDateTime& d) {
    // Year 0 is below what Python's datetime accepts, and a leap second (60) is turned away too.
    // The import below stands outside the try, so a failure there is still raised.
    if (d.year == 0 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hours > 23 || d.minutes > 59 ||
        d.seconds > 59)
        return py::none();
    py::object datetime = py::module_::import("datetime").attr("datetime");
    try {
        // The range test lets 30 February and the year 10000 through; datetime refuses both, and
        // the handler turns that into None.
        return datetime(d.year, d.month, d.day, d.hours, d.minutes, d.seconds);
    } catch (py::error_already_set&) {
        return py::none();  // a day that does not exist in the month
    }
}

std::string ascii_of(const icmTextDescription* d) {
    if (d->asciiText == nullptr || d->asciiCount == 0) return "";
    // The length ends at the first NUL or at asciiCount, whichever comes first, so a text stored
    // without a terminator is not read past its buffer.
    return std::string(d->asciiText, strnlen(d->asciiText, d->asciiCount));
}

// Works in two calls: with no buffer get_utf8 tells the length, then it fills a buffer with one
// byte more for the terminator, which the resize cuts off again. The index i must be below
// m->count.
std::string utf8_of(const icmMultiLocalizedUnicode* m, unsigned int i) {
    unsigned int need = m->get_utf8(i, nullptr, 0);
    std::string s(need + 1, '\0');
    m->get_utf8(i, s.data(), need + 1);
    s.resize(need);
    return s;
}

// The index of the English text of an 'mluc' tag, else 0.
unsigned int english_record(const icmMultiLocalizedUnicode* m) {
    // Languages are two letters packed into one number, the first in the high byte: 'e', 'n' is
    // 0x656E. The country is not looked at, so of en_US and en_GB the earlier record wins. An
    // empty tag also gives 0, which is no valid index then; text_tag tests count before calling.
    for (unsigned int i = 0; i < m->count; i++)
        if (m->records[i].language == ((unsigned('e') << 8) | 'n')) return i;
    return 0;
}

// The text of a tag of type 'desc', 'text' or 'mluc', or None.
py::object text_tag(Profile& pr, unsigned int sig) {
    icc* p = pr.p.get();
    // Absence is settled before reading, so that a null from read_tag means a tag that is there
    // but cannot be read. That raises, while a missing tag is just None.
    if (p->find_tag(sig) < 0) return py::none();
    icmTagObject* t = p->read_tag(sig);
    if (t == nullptr) raise_icc_error(p->errorText);
    if (t->typeSig == icm_sig("desc")) return py::str(ascii_of(static_cast<icmTextDescription*>(t)));
    if (t->typeSig == icm_sig("text")) {
        auto* x = static_cast<icmText*>(t);
        // A std::string must not be built from a null pointer, so a text without data becomes the
        // empty string here.
        if (x->data == nullptr) return py::str("");
        return py::str(std::string(x->data, strnlen(x->data, x->size)));
    }
    if (t->typeSig == icm_sig("mluc")) {
        auto* m = static_cast<icmMultiLocalizedUnicode*>(t);
        if (m->count == 0) return py::str("");
        return py::str(utf8_of(m, english_record(m)));
    }
    return py::none();
}

// A tag as a Python value: XYZ numbers as an (n, 3) array, a curve as its
// gamma (a float) or its table (an array), a parametric curve as a dict,
// texts as str ('mluc' as a dict of "ll_CC" to text), a signature as str;
// any other type as the tag's bytes.
py::object tag_value(Profile& pr, const std::string& name) {
    // Finds the tag, lets the library parse it, then picks the Python form by the type found in
    // the tag, not by its signature. index is kept for the last case, which needs the tag table
    // entry.
    icc* p = pr.p.get();
    unsigned int sig = parse_sig(name);
    int index = p->find_tag(sig);
    if (index < 0) throw py::key_error("no tag '" + name + "' in the profile");
    icmTagObject* t = p->read_tag(sig);
    if (t == nullptr) raise_icc_error(p->errorText);
    const unsigned int type = t->typeSig;
    if (type == icm_sig("XYZ ")) {
        auto* a = static_cast<icmXYZArray*>(t);
        // The array has two axes even for a single colour: a white point tag with one XYZ number
        // comes back with shape (1, 3).
        py::array_t<double> out({static_cast<py::ssize_t>(a->size), py::ssize_t(3)});
        auto v = out.mutable_unchecked<2>();
        for (unsigned int i = 0; i < a->size; i++) {
            v(i, 0) = a->data[i].X;
            v(i, 1) = a->data[i].Y;
            v(i, 2) = a->data[i].Z;
        }
        return out;
    }
    if (type == icm_sig("curv")) {
        auto* c = static_cast<icmCurve*>(t);
        // The entry count decides the meaning of a curve: none is the identity, returned as gamma
        // 1.0; one entry is itself the gamma; two or more are a table.
        if (c->size == 0) return py::float_(1.0);
        if (c->size == 1) return py::float_(c->data[0]);
        py::array_t<double> out(static_cast<py::ssize_t>(c->size));
        std::memcpy(out.mutable_data(), c->data, sizeof(double) * c->size);
        return out;
    }
    if (type == icm_sig("para")) {
        auto* c = static_cast<icmParametricCurve*>(t);
        py::dict d;
        d["function"] = c->function;
        // The function number indexes the table of parameter counts, so it is limited to 0..4
        // first. Another number yields an empty params tuple, with the number still shown under
        // "function".
        unsigned int n = c->function >= 0 && c->function < 5 ? icmParametricParamCount[c->function] : 0;
        py::tuple params(n);
        for (unsigned int i = 0; i < n; i++) params[i] = c->params[i];
        d["params"] = params;
        return d;
    }
    if (type == icm_sig("mluc")) {
        auto* m = static_cast<icmMultiLocalizedUnicode*>(t);
        py::dict d;
        for (unsigned int i = 0; i < m->count; i++) {
            const icmMlucRecord& r = m->records[i];
            // Unpacks both codes: language 0x656E and country 0x5553 make "en_US". With country 0
            // the key is cut to "en". Two records with the same codes share one key, and the later
            // text replaces the earlier.
            char key[6] = {char(r.language >> 8), char(r.language & 0xff), '_', char(r.country >> 8),
                           char(r.country & 0xff), '\0'};
            d[py::str(r.country != 0 ? std::string(key, 5) : std::string(key, 2))] = utf8_of(m, i);
        }
        return d;
    }
    // These types are handed to text_tag, which looks the tag up again by signature, so both ways
    // of asking for a text give the same string.
    if (type == icm_sig("desc") || type == icm_sig("text")) return text_tag(pr, sig);
    if (type == icm_sig("sig ")) return py::str(sig_text(static_cast<icmSignature*>(t)->signature));
    const icmTag& e = p->tags[index];
    // The sum is made in 64 bits. In 32 bits an offset of 0xFFFFFFF0 with a size of 0x20 would
    // wrap to 0x10, pass the test and let the copy below read outside the buffer.
    if (static_cast<uint64_t>(e.offset) + e.size > pr.bytes->size()) raise_icc_error(name + ": tag beyond the profile");
    return py::bytes(reinterpret_cast<const char*>(pr.bytes->data() + e.offset), e.size);
}

// iccshow -v N of one profile.
std::string dump_of(Profile& pr, int verbosity) {
    // A negative verbosity raises IccError before anything is printed.
    if (verbosity < 0) raise_icc_error("dump: verbosity must be 0 or more");
    icc* p = pr.p.get();
    StringFile out;
    if (p->isV4 && verbosity > 0) {
        char line[64];
        std::snprintf(line, sizeof line, "version 4 profile (%d.%d.%d)\n", p->header->majorVersion,
                      p->header->minorVersion, p->header->bugFixVersion);
        // Set before the dump, which appends to the same string, so the version line comes first.
        // At verbosity 0 it is left out.
        out.text = line;
    }
    p->dump(&out, verbosity);
    return out.text;
}

// What iccshow --check reports.
struct CheckResult {
    bool requiredTags = false;
    // Stays empty when the required tags are present.
    std::string requiredTagsMessage;
    std::string profileId;  // "matches", "not set", "mismatch" or "error"
    py::bytes computedId;
    std::string text;       // the lines iccshow --check prints
    // A profile without a stored ID still passes; a mismatch or an ID that could not be checked
    // does not.
    bool ok() const { return requiredTags && (profileId == "matches" || profileId == "not set"); }
};

// Runs two independent checks, so a missing tag does not keep the ID from being checked. The text
// gains its lines in the same order.
CheckResult check_of(Profile& pr) {
    icc* p = pr.p.get();
    CheckResult r;
    if (icc_check_legal(p) == 0) {
        r.requiredTags = true;
        r.text = "Check: required tags present\n";
    } else {
        // Copied at once, because the ID check that follows reports its own failure through the
        // same errorText.
        r.requiredTagsMessage = p->errorText;
        r.text = std::string("Check: ") + p->errorText + "\n";
    }
    // Zeroed so that computedId has defined bytes whichever case the check ends in.
    unsigned char computed[16] = {};
    // The ID as stored, also in a version 2 header (links carry one).
    switch (icmProfile_check_stored_id(p, computed)) {
        case 0: r.profileId = "matches"; r.text += "Check: profile ID matches\n"; break;
        case 1: r.profileId = "not set"; r.text += "Check: profile ID not set\n"; break;
        case 2: {
            r.profileId = "mismatch";
            r.text += "Check: profile ID mismatch, computed ";
            char hex[3];
            for (unsigned char b : computed) {
                // Two digits and the terminator fill hex exactly; the 16 bytes come out as 32
                // upper-case digits.
                std::snprintf(hex, sizeof hex, "%02X", b);
                r.text += hex;
            }
            r.text += "\n";
            break;
        }
        default:
            r.profileId = "error";
            r.text += std::string("Check: profile ID could not be checked: ") + p->errorText + "\n";
            break;
    }
    r.computedId = py::bytes(reinterpret_cast<const char*>(computed), 16);
    return r;
}

// The PCS of a lookup: "xyz", "lab" or None (the profile's own).
unsigned int parse_pcs(const py::handle& pcs) {
    // 0 stands for no choice and is passed on as such to get_luobj. Names are compared without
    // regard to case.
    if (pcs.is_none()) return 0;
    std::string s = py::str(pcs);
    if (strcasecmp(s.c_str(), "xyz") == 0) return icSigXYZData;
    if (strcasecmp(s.c_str(), "lab") == 0) return icSigLabData;
    raise_icc_error("invalid PCS '" + s + "' (xyz or lab)");
}

// One lookup with its channel counts and colour spaces. The handle releases the lookup when
// evaluate returns or raises, and inn and outn are valid once open_stage has filled them.
struct Stage {
    icmHandle<icmLookup> lu;
    int inn = 0, outn = 0;
    unsigned int inSpace = 0, outSpace = 0;
};

// Fills st from one profile or raises with that profile's name in the message. The fallback flag
// set here stays set on the shared profile object after the call.
void open_stage(Profile& pr, int func, int intent, unsigned int pcs, int order, Stage* st) {
    // The perceptual table stands in for an absent table of the intent, as
    // in the transform and the programs.
    pr.p->intentFallback = true;
    st->lu.reset(pr.p->get_luobj(func, intent, pcs, order));
    if (!st->lu) raise_icc_error(pr.name + ": " + pr.p->errorText);
    st->lu->get_spaces(&st->inSpace, &st->inn, &st->outSpace, &st->outn, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
    // evaluate relies on these limits: its per-colour buffers have a fixed size, and it divides by
    // inn, which must therefore not be 0.
    if (st->inn < 1 || st->inn > int(kIcmMaxChannels) || st->outn < 1 || st->outn > int(kIcmMaxChannels))
        raise_icc_error(pr.name + ": the lookup has " + std::to_string(st->inn) + " input and " +
                        std::to_string(st->outn) + " output channels (1 to 15 supported)");
}

// Colours through one lookup (or device to device through two profiles, with
// black point compensation between them), as icceval converts them: device
// values 0..1, XYZ with a white of Y = 1, Lab with L* 0..100. Returns the
// outputs and the statuses (0 exact, 1 clipped).
py::tuple evaluate(Profile& pr, py::array_t<double, py::array::c_style | py::array::forcecast> values,
                   const std::string& direction, py::object intentArg, py::object pcsArg, Profile* dst, bool bpc,
                   bool matrixFirst) {
    // Everything that can be refused from the arguments is refused before a lookup is opened. Then
    // one or two stages are opened, the step between them is worked out, the shape of values is
    // checked against the first stage, and the colours run through the stages one by one.
    const int intent = parse_intent(intentArg);
    const unsigned int pcs = parse_pcs(pcsArg);
    const int order = matrixFirst ? icmLuOrdRev : icmLuOrdNorm;
    int func;
    if (direction == "forward" || direction == "f")
        func = icmFwd;
    else if (direction == "backward" || direction == "b")
        func = icmBwd;
    else
        raise_icc_error("invalid direction '" + direction + "' (forward or backward)");
    // Compensation acts between two lookups, so one profile alone cannot have it.
    if (bpc && dst == nullptr) raise_icc_error("bpc needs two profiles");
    // With two profiles the directions are fixed, source forward and destination backward, so the
    // caller must leave direction at forward.
    if (dst != nullptr && func != icmFwd) raise_icc_error("direction does not apply to two profiles");
    if (pr.p->header->deviceClass == icSigLinkClass && (pcs != 0 || func != icmFwd || dst != nullptr))
        raise_icc_error(pr.name + ": a device link converts forward alone, without a PCS or a second profile");

    std::vector<Stage> stages(dst != nullptr ? 2 : 1);
    // Both lookups of a pair have to meet in one PCS, so an open choice becomes XYZ for both. A
    // single profile gets the caller's choice unchanged, with 0 for its own PCS.
    const unsigned int linkPcs = pcs != 0 ? pcs : icSigXYZData;
    open_stage(pr, func, intent, dst != nullptr ? linkPcs : pcs, order, &stages[0]);
    if (dst != nullptr) {
        open_stage(*dst, icmBwd, intent, linkPcs, order, &stages[1]);
        // Tested before any colour is converted, as the loop feeds the outputs of the first lookup
        // straight to the second.
        if (stages[0].outn != stages[1].inn)
            raise_icc_error(dst->name + ": the lookups do not connect (" + std::to_string(stages[0].outn) +
                            " PCS channels, " + std::to_string(stages[1].inn) + " expected)");
    }
    icmPcsStep step;
    if (dst != nullptr) {
        // With bpc, compensation; else the automatic step where a version 4
        // perceptual table meets a version 2 profile, as the transform takes.
        icc* failed = nullptr;
        // The same intent is given for both sides. On failure, failed points to the profile that
        // holds the message, and the name put before it is chosen by that pointer.
        if (icmBlackPoint_for_mode(bpc ? icmBpcOn : icmBpcAuto, pr.p.get(), intent, stages[0].lu.get(), dst->p.get(),
                                   intent, stages[1].lu.get(), &step, &failed) != 0)
            raise_icc_error((failed == pr.p.get() ? pr.name : dst->name) + ": " + failed->errorText);
    }
    const Stage& first = stages.front();
    const Stage& last = stages.back();
    // The number of axes is tested first, since a scalar has no last axis whose length could be
    // read.
    if (values.ndim() < 1 || values.shape(values.ndim() - 1) != first.inn)
        raise_icc_error(std::string("values: the last axis must hold the ") + std::to_string(first.inn) +
                        " components of " + colorspace_name(first.inSpace));
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    // Leading axes are only carried along. Values of shape (4, 5, 3) are 60 / 3 = 20 colours; the
    // statuses get shape (4, 5) and the outputs (4, 5, outn).
    const size_t count = values.size() / static_cast<size_t>(first.inn);
    // For a single colour of shape (3,) this is empty, which makes status an array without axes
    // that holds one element.
    std::vector<py::ssize_t> statusShape(shape.begin(), shape.end() - 1);
    shape.back() = last.outn;
    py::array_t<double> out(shape);
    py::array_t<unsigned char> status(statusShape);
    // The c_style and forcecast flags of the parameter make pybind11 deliver contiguous doubles in
    // row order, converting other arrays first. The plain index k * inn + i depends on that.
    const double* in = values.data();
    double* o = out.mutable_data();
    unsigned char* s = status.mutable_data();
    for (size_t k = 0; k < count; k++) {
        double a[kIcmMaxChannels + 1] = {}, b[kIcmMaxChannels + 1] = {};
        for (int i = 0; i < first.inn; i++) a[i] = in[k * first.inn + i];
        // Keeps the highest status of the stages, so a colour clipped in the first lookup is still
        // reported as clipped when the second is exact.
        int worst = 0;
        for (const Stage& st : stages) {
            // The result comes first in the argument list: b is written from a. A status above 1
            // is a failure and raises, so the outputs converted before it are not returned.
            int rv = st.lu->lookup(b, a);
            if (rv > 1) raise_icc_error(std::string("lookup failed: ") + st.lu->profile->errorText);
            worst = rv > worst ? rv : worst;
            for (int i = 0; i < st.outn; i++) a[i] = b[i];
            // The step changes a, the input of the next stage, and not b. It must therefore come
            // after the copy and after the first stage alone; with a single profile the result is
            // taken from b and stays as the lookup gave it.
            if (&st == &stages.front()) icmBlackPoint_apply(step, st.outSpace, a);
        }
        for (int i = 0; i < last.outn; i++) o[k * last.outn + i] = b[i];
        s[k] = static_cast<unsigned char>(worst);
    }
    return py::make_tuple(out, status);
}

// Writes a link into memory: asks for its size, makes a buffer of just that size and lets the
// library write through a memory file.
std::vector<unsigned char> link_bytes(icc* link) {
    unsigned int size = link->get_size();
    // Sizes 0 and 1 are taken as a failure of get_size, whose message is in errorText. An
    // overflowing size has no such message and gets a text of its own.
    if (size <= 1 || size == ICM_SIZE_OVERFLOW)
        raise_icc_error(size <= 1 ? link->errorText : "the link is too large to be written");
    std::vector<unsigned char> bytes(size);
    // The file object writes straight into the vector's storage, so the vector must not be resized
    // while it is in use.
    icmHandle<icmFile> mem(new_icmFileMem(bytes.data(), size));
    if (!mem) raise_icc_error("out of memory");
    if (icmLink_write(link, mem.get()) != 0) raise_icc_error(link->errorText);
    return bytes;
}

std::shared_ptr<Profile> make_link(Profile& src, Profile& dst, py::object intentArg, bool bpc, int grid,
                                   int inputEntries, int outputEntries, py::object description,
                                   py::object copyright) {
    icmLinkSettings s;
    s.intent = parse_intent(intentArg);
    // parse_intent also accepts the default intent and the absolute forms of perceptual and
    // saturation; a link takes none of these, so they are turned away here.
    if (s.intent != icPerceptual && s.intent != icRelativeColorimetric && s.intent != icSaturation &&
        s.intent != icAbsoluteColorimetric)
        raise_icc_error("a link is made for the perceptual, relative, saturation or absolute intent");
    s.bpc = bpc;
    s.grid = grid;
    s.inputEntries = inputEntries;
    s.outputEntries = outputEntries;
    // Declared outside the branches because the settings hold bare pointers into these strings,
    // which must live until icmLink_make returns. The same holds for the profile names below.
    std::string desc, copy;
    if (!description.is_none()) {
        desc = py::str(description);
        s.description = desc.c_str();
    }
    if (!copyright.is_none()) {
        copy = py::str(copyright);
        s.copyright = copy.c_str();
    }
    s.names[0] = src.name.c_str();
    s.names[1] = dst.name.c_str();
    icmLinkResult made;
    // failed tells whose name belongs before the message: 0 the source, 1 the destination, another
    // value neither.
    if (icmLink_make(src.p.get(), dst.p.get(), s, &made) != 0)
        raise_icc_error(made.failed == 0   ? src.name + ": " + made.errorText
                        : made.failed == 1 ? dst.name + ": " + made.errorText
                                           : std::string(made.errorText));
    // The handle takes the link over before link_bytes can raise, so it is released either way.
    icmHandle<icc> link(made.link);
    // The link is read back from its written bytes instead of being wrapped directly. The result
    // then has bytes and object that belong together, as to_bytes and pickling need.
    return profile_from_bytes(link_bytes(link.get()), "<link>");
}

std::string version_text(const icmHeader* h) {
    return std::to_string(h->majorVersion) + "." + std::to_string(h->minorVersion) + "." +
           std::to_string(h->bugFixVersion);
}

}  // namespace

unsigned int parse_sig(const std::string& text) {
    // The length is counted in bytes, so a character beyond ASCII uses up more than one of the
    // four.
    if (text.empty() || text.size() > 4) raise_icc_error("'" + text + "' is not a signature (1 to 4 characters)");
    unsigned int sig = 0;
    // The first character ends in the highest byte and spaces fill the rest: "RGB" becomes
    // 0x52474220, the same as "RGB ". Without the unsigned cast a byte from 0x80 up could be
    // sign-extended and overwrite the bytes before it.
    for (size_t i = 0; i < 4; i++) sig = (sig << 8) | static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
    return sig;
}

// The reverse of parse_sig, from the highest byte down: 0x52474220 gives "RGB". Trailing zero
// bytes are dropped like spaces, so a field of 0 gives an empty text.
std::string sig_text(unsigned int sig) {
    std::string s;
    for (int i = 3; i >= 0; i--) s += static_cast<char>((sig >> (8 * i)) & 0xff);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// Takes a name or a whole number and returns a value that the library knows. An unknown name or
// number raises IccError, another type of argument TypeError.
int parse_intent(const py::handle& intent) {
    if (py::isinstance<py::str>(intent)) {
        std::string s = py::str(intent);
        static const struct {
            const char* name;
            int value;
        } names[] = {
            {"perceptual", icPerceptual},
            {"p", icPerceptual},
            {"relative", icRelativeColorimetric},
            {"relative_colorimetric", icRelativeColorimetric},
            {"r", icRelativeColorimetric},
            {"saturation", icSaturation},
            {"s", icSaturation},
            {"absolute", icAbsoluteColorimetric},
            {"absolute_colorimetric", icAbsoluteColorimetric},
            {"a", icAbsoluteColorimetric},
            {"absolute_perceptual", icmAbsolutePerceptual},
            {"P", icmAbsolutePerceptual},
            {"absolute_saturation", icmAbsoluteSaturation},
            {"S", icmAbsoluteSaturation},
            {"default", icmDefaultIntent},
            {"d", icmDefaultIntent},
        };
        // The exact spelling is tried first because case matters for the single letters: "p" is
        // perceptual while "P" is absolute perceptual, and likewise "s" and "S".
        for (const auto& n : names)
            if (s == n.name) return n.value;
        std::string lower = s;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only full names are matched without regard to case: "Perceptual" is found here, but "R"
        // is refused instead of being taken for "r".
        for (const auto& n : names)
            if (std::strlen(n.name) > 1 && lower == n.name) return n.value;
        raise_icc_error("invalid intent '" + s +
                        "' (perceptual, relative, saturation, absolute, absolute_perceptual, absolute_saturation "
                        "or default)");
    }
    // Subclasses of int pass this test too, so a member of an IntEnum is taken by its number.
    if (py::isinstance<py::int_>(intent)) {
        int v = intent.cast<int>();
        if ((v >= 0 && v <= 3) || v == icmAbsolutePerceptual || v == icmAbsoluteSaturation || v == icmDefaultIntent)
            return v;
        raise_icc_error("invalid intent " + std::to_string(v));
    }
    throw py::type_error("an intent is an Intent, an int or a name such as 'perceptual'");
}

// The reader gets a pointer into the shared bytes. Profile keeps bytes and object together and
// declares the bytes first, so the object is destroyed before them. *error is written on failure
// alone.
icmHandle<icc> read_profile(const Bytes& bytes, std::string* error) {
    icmReadError err;
    icmHandle<icc> p(icmRead_profile_mem(bytes->data(), bytes->size(), icmReadAllowV4, &err));
    if (!p) *error = err.text;
    return p;
}

// The data is moved into its shared, constant place before reading, because the reader is given
// its address. Python callers, make_link and unpickling all come through here, so an unreadable
// profile raises with its name in each case.
std::shared_ptr<Profile> profile_from_bytes(std::vector<unsigned char> data, const std::string& name) {
    auto pr = std::make_shared<Profile>();
    pr->bytes = std::make_shared<const std::vector<unsigned char>>(std::move(data));
    pr->name = name;
    std::string error;
    pr->p = read_profile(pr->bytes, &error);
    if (!pr->p) raise_icc_error(name + ": " + error);
    return pr;
}

void bind_profile(py::module_& m) {
    py::class_<CheckResult>(m, "CheckResult", "What iccshow --check reports about a profile.")
        .def_readonly("required_tags", &CheckResult::requiredTags, "Whether the class's required tags are present")
        .def_readonly("required_tags_message", &CheckResult::requiredTagsMessage)
        .def_readonly("profile_id", &CheckResult::profileId, "'matches', 'not set', 'mismatch' or 'error'")
        .def_readonly("computed_id", &CheckResult::computedId)
        .def_readonly("text", &CheckResult::text, "The lines iccshow --check prints")
        .def_property_readonly("ok", &CheckResult::ok)
        .def("__bool__", &CheckResult::ok)
        .def("__repr__", [](const CheckResult& r) { return "<CheckResult " + r.text + ">"; });

    // The holder is a shared_ptr to match profile_from_bytes, which returns one.
    py::class_<Profile, std::shared_ptr<Profile>>(m, "Profile",
                                                   "An ICC profile read from a path, bytes or a binary file object.")
        .def(py::init([](py::object source) {
                 // Raw bytes are recognised by type first; next comes anything with a read method;
                 // what is left must be a path.
                 if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()) ||
                     PyMemoryView_Check(source.ptr()))
                     return profile_from_bytes(bytes_of(source), "<bytes>");
                 if (py::hasattr(source, "read")) {
                     py::object data = source.attr("read")();
                     // The name of a file object need not be text: a file opened from a descriptor
                     // has a number there, which py::str turns into text.
                     std::string name = py::hasattr(source, "name") ? std::string(py::str(source.attr("name")))
                                                                     : std::string("<file>");
                     return profile_from_bytes(bytes_of(data), name);
                 }
                 // os.fspath accepts strings and path objects and raises TypeError for anything
                 // else, so an unsuitable argument is refused before open is tried.
                 py::object path = py::module_::import("os").attr("fspath")(source);
                 py::object f = py::module_::import("builtins").attr("open")(path, "rb");
                 py::object data;
                 try {
                     // The file is closed on both ways out: the handler closes it and passes the
                     // error on, and the normal path closes it before the bytes are parsed.
                     data = f.attr("read")();
                 } catch (...) {
                     f.attr("close")();
                     throw;
                 }
                 f.attr("close")();
                 return profile_from_bytes(bytes_of(data), py::str(path));
             }),
             py::arg("source"))
        .def_readonly("name", &Profile::name)
        .def_property_readonly("size", [](Profile& p) { return p.p->header->size; })
        .def_property_readonly("version",
                               [](Profile& p) {
                                   const icmHeader* h = p.p->header;
                                   return py::make_tuple(h->majorVersion, h->minorVersion, h->bugFixVersion);
                               })
        .def_property_readonly("version_text", [](Profile& p) { return version_text(p.p->header); })
        .def_property_readonly("is_v4", [](Profile& p) { return p.p->isV4; })
        .def_property_readonly("device_class", [](Profile& p) { return sig_text(p.p->header->deviceClass); })
        .def_property_readonly("colour_space", [](Profile& p) { return sig_text(p.p->header->colorSpace); })
        .def_property_readonly("pcs", [](Profile& p) { return sig_text(p.p->header->pcs); })
        .def_property_readonly("channels", [](Profile& p) { return colorspace_channels(p.p->header->colorSpace); })
        .def_property_readonly("_rendering_intent", [](Profile& p) { return p.p->header->renderingIntent; })
        .def_property_readonly("creator", [](Profile& p) { return sig_text(p.p->header->creator); })
        .def_property_readonly("manufacturer", [](Profile& p) { return sig_text(p.p->header->manufacturer); })
        .def_property_readonly("model", [](Profile& p) { return p.p->header->model; })
        .def_property_readonly("cmm", [](Profile& p) { return sig_text(p.p->header->cmmId); })
        .def_property_readonly("platform", [](Profile& p) { return sig_text(p.p->header->platform); })
        .def_property_readonly("flags", [](Profile& p) { return p.p->header->flags; })
        .def_property_readonly("date", [](Profile& p) { return date_of(p.p->header->date); })
        .def_property_readonly("illuminant",
                               [](Profile& p) {
                                   const double* w = p.p->header->illuminant;
                                   return py::make_tuple(w[0], w[1], w[2]);
                               })
        .def_property_readonly("id",
                               [](Profile& p) {
                                   // The ID as stored in the header, which may be unset or wrong;
                                   // check() gives the computed one.
                                   return py::bytes(reinterpret_cast<const char*>(p.p->header->id), 16);
                               })
        .def_property_readonly("description", [](Profile& p) { return text_tag(p, icm_sig("desc")); })
        .def_property_readonly("copyright", [](Profile& p) { return text_tag(p, icm_sig("cprt")); })
        .def_property_readonly("tags",
                               [](Profile& p) {
                                   py::list l;
                                   for (unsigned int i = 0; i < p.p->tagCount; i++)
                                       l.append(py::make_tuple(sig_text(p.p->tags[i].tagSig),
                                                               sig_text(p.p->tags[i].typeSig)));
                                   return l;
                               },
                               "The tag table as (signature, type) pairs")
        .def("tag", &tag_value, py::arg("signature"),
             "A tag as a Python value (XYZ array, curve, texts, signature), else its bytes")
        .def("dump", &dump_of, py::arg("verbosity") = 2, "The text iccshow -v VERBOSITY prints")
        .def("check", &check_of, "The checks of iccshow --check")
        .def("to_bytes",
             [](Profile& p) { return py::bytes(reinterpret_cast<const char*>(p.bytes->data()), p.bytes->size()); })
        .def(py::pickle(
            [](Profile& p) {
                // A pickle holds the raw bytes and the name, not the parsed object; loading it
                // reads the profile anew.
                return py::make_tuple(py::bytes(reinterpret_cast<const char*>(p.bytes->data()), p.bytes->size()),
                                      p.name);
            },
            [](py::tuple t) {
                if (t.size() != 2) throw std::runtime_error("Profile: a pickle of its bytes and name is expected");
                return profile_from_bytes(bytes_of(t[0]), t[1].cast<std::string>());
            }))
        .def("__repr__", [](Profile& p) {
            return "<icc_colour.Profile " + py::repr(py::str(p.name)).cast<std::string>() + " " +
                   sig_text(p.p->header->deviceClass) + " " + sig_text(p.p->header->colorSpace) + " -> " +
                   sig_text(p.p->header->pcs) + " " + version_text(p.p->header) + ">";
        });

    // output_profile may be None, which arrives as a null pointer and selects the conversion
    // through one profile. No argument has a default, so the caller passes every one.
    m.def("_evaluate", &evaluate, py::arg("profile"), py::arg("values"), py::arg("direction"), py::arg("intent"),
          py::arg("pcs"), py::arg("output_profile").none(true), py::arg("bpc"), py::arg("matrix_first"));
    m.def("_make_link", &make_link, py::arg("source"), py::arg("destination"), py::arg("intent"), py::arg("bpc"),
          py::arg("grid"), py::arg("input_entries"), py::arg("output_entries"), py::arg("description"),
          py::arg("copyright"));
}

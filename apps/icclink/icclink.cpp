// icclink: makes a device link profile from a source and a destination
// profile. The link holds the whole chain, source device -> PCS ->
// [black point compensation] -> destination device, as one 16-bit Lut
// ('mft2' A2B0) sampled on a regular grid, with a description, a copyright
// and the profile sequence of the two profiles; it is written as a version 2
// profile with the MD5 profile ID.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/common.h"
#include "icc/colour/lookup.h"
#include "icc/colour/lut_fill.h"
#include "icc/core/handle.h"
#include "icc/encoding/names.h"
#include "icc/tags/lut.h"
#include "icc/tags/profile_sequence.h"
#include "icc/tags/signature.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/colour/black_point.h"

namespace {

const char kHelp[] =
    "Usage: icclink [OPTION...] SOURCE DESTINATION OUTPUT\n"
    "Make a device link profile that converts from the device space of the\n"
    "SOURCE profile to the device space of the DESTINATION profile, and write\n"
    "it to OUTPUT.\n"
    "\n"
    "  -i, --intent LETTER      rendering intent: p perceptual (default),\n"
    "                           r relative colorimetric, s saturation,\n"
    "                           a absolute colorimetric\n"
    "  -b, --bpc                black point compensation (not with -i a)\n"
    "  -g, --grid N             CLUT grid points per input channel, 2 to 255\n"
    "                           (default 33 for up to 3 inputs, 17 for 4,\n"
    "                           9 for more)\n"
    "      --input-entries N    entries of each input table, 2 to 4096 (256)\n"
    "      --output-entries N   entries of each output table, 2 to 4096 (256)\n"
    "  -D, --description TEXT   the link's description (default: the two\n"
    "                           profiles' descriptions)\n"
    "  -C, --copyright TEXT     the link's copyright text\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "The link is a version 2 profile of class 'link' with a 16-bit Lut, the\n"
    "description, copyright and profile sequence tags and the MD5 profile ID.\n"
    "Its CLUT takes at most 256 MiB. Nothing is written when anything fails.\n"
    "\n"
    "Exit status: 0 when the link was written, 1 when it could not be made\n"
    "(unreadable or unsuitable profiles, sizes out of range), 2 for a bad\n"
    "command line.\n"
    "\n"
    "Examples:\n"
    "  icclink -i r --bpc srgb.icc press_cmyk.icc srgb_to_press.icc\n"
    "  icclink -g 17 -D 'Proof link' sample_cmyk.icc sample_srgb.icc proof.icc\n";

constexpr unsigned int kMaxGrid = 255;         // the Lut stores it in one byte
constexpr unsigned int kMaxEntries = 4096;     // the 16-bit Lut's table limit
constexpr uint64_t kMaxClutBytes = 256u << 20; // keeps a typo from filling memory
constexpr int kDefaultEntries = 256;

const char kDefaultCopyright[] = "No copyright; made with icclink.";

bool intent_from_letter(const char* text, int* intent) {
    if (std::strlen(text) != 1) return false;
    switch (text[0]) {
        case 'p': *intent = icPerceptual; return true;
        case 'r': *intent = icRelativeColorimetric; return true;
        case 's': *intent = icSaturation; return true;
        case 'a': *intent = icAbsoluteColorimetric; return true;
        default: return false;
    }
}

// The chain the CLUT samples: source forward, the compensation step in XYZ,
// destination backward. The first failed lookup is kept (the table filler
// has no way to stop).
struct Chain {
    icmLookup* fwd = nullptr;
    icmLookup* bwd = nullptr;
    icmPcsStep step;
    unsigned int outn = 0;
    bool failed = false;
    std::string error;
};

void chain_clut(void* context, double* out, const double* in) {
    Chain* c = static_cast<Chain*>(context);
    double pcs[kIcmMaxChannels] = {}, dev[kIcmMaxChannels] = {};
    int rv = c->fwd->lookup(pcs, in);
    if (rv <= 1) {
        icmBlackPoint_apply(c->step, icSigXYZData, pcs);
        rv = c->bwd->lookup(dev, pcs);
        if (rv > 1 && !c->failed) c->error = c->bwd->profile->errorText;
    } else if (!c->failed) {
        c->error = c->fwd->profile->errorText;
    }
    if (rv > 1) {
        c->failed = true;
        for (unsigned int i = 0; i < c->outn; i++) out[i] = 0.0;
        return;
    }
    for (unsigned int i = 0; i < c->outn; i++) out[i] = dev[i];
}

// The ASCII text of a text description tag of the profile, or "".
std::string description_of(icc* p, unsigned int sig) {
    icmTagObject* t = icm_read_typed_tag(p, sig, icm_sig("desc"));
    p->errorText[0] = '\0';
    p->errorCode = 0;
    if (t == nullptr) return "";
    auto* d = static_cast<icmTextDescription*>(t);
    if (d->asciiText == nullptr || d->asciiCount == 0) return "";
    return std::string(d->asciiText, strnlen(d->asciiText, d->asciiCount));
}

bool set_description(icmTextDescription* d, const std::string& text) {
    d->asciiCount = static_cast<unsigned int>(text.size() + 1);
    if (d->allocate() != 0) return false;
    std::memcpy(d->asciiText, text.c_str(), text.size() + 1);
    return true;
}

// 'desc', 'cprt' and the two entries of 'pseq'.
bool add_text_tags(icc* link, icc* const profiles[2], const std::string& description, const std::string& copyright) {
    auto* d = static_cast<icmTextDescription*>(link->add_tag(icm_sig("desc"), icm_sig("desc")));
    if (d == nullptr || !set_description(d, description)) return false;
    auto* t = static_cast<icmText*>(link->add_tag(icm_sig("cprt"), icm_sig("text")));
    if (t == nullptr) return false;
    t->size = static_cast<unsigned int>(copyright.size() + 1);
    if (t->allocate() != 0) return false;
    std::memcpy(t->data, copyright.c_str(), copyright.size() + 1);

    auto* seq = static_cast<icmProfileSequenceDesc*>(link->add_tag(icm_sig("pseq"), icm_sig("pseq")));
    if (seq == nullptr) return false;
    seq->descriptionCount = 2;
    if (seq->allocate() != 0) return false;
    for (int i = 0; i < 2; i++) {
        icc* p = profiles[i];
        icmDescStruct& e = seq->descriptions[i];
        e.deviceManufacturer = p->header->manufacturer;
        e.deviceModel = p->header->model;
        e.deviceAttributes = p->header->attributes;
        icmTagObject* tech = icm_read_typed_tag(p, icm_sig("tech"), icm_sig("sig "));
        e.technology = tech != nullptr ? static_cast<icmSignature*>(tech)->signature : 0;
        std::string model = description_of(p, icm_sig("dmdd"));
        if (model.empty()) model = description_of(p, icm_sig("desc"));
        if (!set_description(&e.manufacturerDescription, description_of(p, icm_sig("dmnd"))) ||
            !set_description(&e.modelDescription, model))
            return false;
    }
    return true;
}

unsigned int default_grid(unsigned int inputs) { return inputs <= 3 ? 33 : inputs == 4 ? 17 : 9; }

// Writes the file; on a failed write the partial file is removed.
bool write_link(const char* name, const std::vector<unsigned char>& bytes) {
    FILE* fp = std::fopen(name, "wb");
    if (fp == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), bytes.size(), 1, fp) == 1;
    int saved = errno;
    if (std::fclose(fp) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        std::remove(name);
        errno = saved;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    g_program = "icclink";
    int intent = icPerceptual;
    bool bpc = false;
    int grid = 0, inEntries = kDefaultEntries, outEntries = kDefaultEntries;
    std::string description, copyright = kDefaultCopyright;
    bool haveDescription = false;
    enum { kOptInputEntries = 256, kOptOutputEntries, kOptVersion };
    static const option longOptions[] = {
        {"intent", required_argument, nullptr, 'i'},
        {"bpc", no_argument, nullptr, 'b'},
        {"grid", required_argument, nullptr, 'g'},
        {"input-entries", required_argument, nullptr, kOptInputEntries},
        {"output-entries", required_argument, nullptr, kOptOutputEntries},
        {"description", required_argument, nullptr, 'D'},
        {"copyright", required_argument, nullptr, 'C'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<const char*> operands;
    const int parsed = parse_command_line(
        argc, argv, "i:bg:D:C:h", longOptions,
        [&](int c, const char* value) {
            switch (c) {
                case 'i':
                    if (!intent_from_letter(value, &intent))
                        return usage_error("invalid intent '%s' (p, r, s or a)", value);
                    return -1;
                case 'b': bpc = true; return -1;
                case 'g':
                    if (!parse_int(value, &grid)) return usage_error("invalid grid size '%s'", value);
                    return -1;
                case kOptInputEntries:
                case kOptOutputEntries:
                    if (!parse_int(value, c == kOptInputEntries ? &inEntries : &outEntries))
                        return usage_error("invalid table size '%s'", value);
                    return -1;
                case 'D':
                    description = value;
                    haveDescription = true;
                    return -1;
                case 'C': copyright = value; return -1;
                case 'h': std::fputs(kHelp, stdout); return kExitOk;
                default: print_version(); return kExitOk;
            }
        },
        &operands);
    if (parsed >= 0) return parsed;
    if (operands.size() != 3)
        return usage_error(operands.size() < 3 ? "a source, a destination and an output file are needed"
                                               : "too many arguments");
    const char* names[2] = {operands[0], operands[1]};
    const char* outName = operands[2];
    for (const char* in : names)
        if (same_file(outName, in)) {
            report("%s: the output is the same file as the profile %s", outName, in);
            return kExitFail;
        }

    ProfileFile pf[2];
    icc* profiles[2];
    for (int i = 0; i < 2; i++) {
        if (pf[i].open(names[i]) != 0) {
            report("%s: %s", names[i], pf[i].error().c_str());
            return kExitFail;
        }
        profiles[i] = pf[i].p;
        unsigned int cls = profiles[i]->header->deviceClass;
        if (cls == icSigLinkClass || cls == icSigAbstractClass || cls == icSigNamedColorClass) {
            report("%s: a device profile is needed, not one of class %s", names[i],
                   profile_class_name(cls));
            return kExitFail;
        }
    }
    const unsigned int inSpace = profiles[0]->header->colorSpace, outSpace = profiles[1]->header->colorSpace;
    const unsigned int inn = colorspace_channels(inSpace), outn = colorspace_channels(outSpace);
    for (int i = 0; i < 2; i++) {
        unsigned int space = i == 0 ? inSpace : outSpace, n = i == 0 ? inn : outn;
        if (n < 1 || n > kIcmMaxChannels) {
            report("%s: the device space %s cannot be linked (1 to %u channels)", names[i], colorspace_name(space),
                   kIcmMaxChannels);
            return kExitFail;
        }
    }

    // Sizes, before anything is allocated.
    if (grid == 0) grid = default_grid(inn);
    if (grid < 2 || grid > static_cast<int>(kMaxGrid)) {
        report("a CLUT grid of %d points cannot be stored (2 to %u)", grid, kMaxGrid);
        return kExitFail;
    }
    for (int entries : {inEntries, outEntries})
        if (entries < 2 || entries > static_cast<int>(kMaxEntries)) {
            report("a table of %d entries cannot be stored (2 to %u)", entries, kMaxEntries);
            return kExitFail;
        }
    uint64_t clutBytes = 2u * outn;
    for (unsigned int i = 0; i < inn && clutBytes <= kMaxClutBytes; i++) clutBytes *= static_cast<uint64_t>(grid);
    if (clutBytes > kMaxClutBytes) {
        report("a CLUT of %d points for each of %u inputs is too large (more than %llu MiB)", grid, inn,
               static_cast<unsigned long long>(kMaxClutBytes >> 20));
        return kExitFail;
    }

    Chain chain;
    chain.outn = outn;
    icmHandle<icmLookup> fwd(profiles[0]->get_luobj(icmFwd, intent, icSigXYZData, icmLuOrdNorm));
    if (!fwd) {
        report("%s: no device to PCS lookup for the intent: %s", names[0], profiles[0]->errorText);
        return kExitFail;
    }
    icmHandle<icmLookup> bwd(profiles[1]->get_luobj(icmBwd, intent, icSigXYZData, icmLuOrdNorm));
    if (!bwd) {
        report("%s: no PCS to device lookup for the intent: %s", names[1], profiles[1]->errorText);
        return kExitFail;
    }
    chain.fwd = fwd.get();
    chain.bwd = bwd.get();
    if (bpc) {
        icc* failed = nullptr;
        if (icmBlackPoint_compensation(profiles[0], intent, profiles[1], intent, &chain.step, &failed) != 0) {
            report("%s: %s", failed == profiles[0] ? names[0] : names[1], failed->errorText);
            return kExitFail;
        }
    }

    icmHandle<icc> link(new_icc());
    if (!link) {
        report("out of memory");
        return kExitFail;
    }
    icmHeader* h = link->header;
    h->deviceClass = icSigLinkClass;
    h->colorSpace = inSpace;
    h->pcs = outSpace;
    h->renderingIntent = intent;
    h->manufacturer = 0;
    h->model = 0;
    link->set_version(2);

    auto* lut = static_cast<icmLut*>(link->add_tag(icm_sig("A2B0"), icm_sig("mft2")));
    if (lut == nullptr) {
        report("%s", link->errorText);
        return kExitFail;
    }
    lut->inputChan = inn;
    lut->outputChan = outn;
    lut->clutPoints = static_cast<unsigned int>(grid);
    lut->inputEntries = static_cast<unsigned int>(inEntries);
    lut->outputEntries = static_cast<unsigned int>(outEntries);
    if (lut->allocate() != 0 || icmLut_set_tables(lut, 0, &chain, inSpace, outSpace, nullptr, nullptr, nullptr,
                                                  chain_clut, nullptr, nullptr, nullptr) != 0) {
        report("%s", link->errorText);
        return kExitFail;
    }
    if (chain.failed) {
        report("the conversion failed: %s", chain.error.c_str());
        return kExitFail;
    }
    if (!haveDescription) {
        std::string a = description_of(profiles[0], icm_sig("desc")), b = description_of(profiles[1], icm_sig("desc"));
        description = "Device link " + (a.empty() ? std::string(names[0]) : a) + " -> " +
                      (b.empty() ? std::string(names[1]) : b);
    }
    if (!add_text_tags(link.get(), profiles, description, copyright)) {
        report("%s", link->errorText);
        return kExitFail;
    }

    // The whole profile in memory first, so that a failure leaves no file.
    unsigned int size = link->get_size();
    if (size <= 1 || size == ICM_SIZE_OVERFLOW) {
        report("%s", size <= 1 ? link->errorText : "the link is too large to be written");
        return kExitFail;
    }
    std::vector<unsigned char> bytes(size);
    icmFile* mem = new_icmFileMem(bytes.data(), size);
    if (mem == nullptr) {
        report("out of memory");
        return kExitFail;
    }
    // The write computes and stores the MD5 profile ID when this is set.
    link->isV4 = true;
    int rv = link->write_with_ownership(mem, 0, 1);
    link->isV4 = false;
    if (rv != 0) {
        report("%s", link->errorText);
        return kExitFail;
    }
    if (!write_link(outName, bytes)) {
        report("%s: cannot write: %s", outName, std::strerror(errno));
        return kExitFail;
    }
    return kExitOk;
}

// What the programs that make profiles with the library's writer share
// (samples/make_sample_profiles, tests/support/make_test_profiles): a header
// with a fixed date, so that every run writes the same bytes; the text,
// XYZ and Lut tags; writing a file. Failures are printed with the program's
// name and return false (nullptr).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "icc/core/icc.h"
#include "icc/tags/arrays.h"
#include "icc/tags/lut.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"

struct icmProfileMaker {
    const char* program;  // prefix of the messages
    icmDateTime date;     // of every header
    const char* copyright;

    bool report(icc* p, const char* what) const {
        std::fprintf(stderr, "%s: %s: %d, %s\n", program, what, p->errorCode, p->errorText);
        return false;
    }

    void set_header(icc* p, unsigned int cls, unsigned int space, unsigned int pcs) const {
        icmHeader* h = p->header;
        h->deviceClass = cls;
        h->colorSpace = space;
        h->pcs = pcs;
        h->renderingIntent = 0;
        h->manufacturer = 0;
        h->model = 0;
        h->date = date;
    }

    // 'desc' and 'cprt'.
    bool add_text_tags(icc* p, const char* description) const {
        auto* d = static_cast<icmTextDescription*>(p->add_tag(icm_sig("desc"), icm_sig("desc")));
        if (d == nullptr) return report(p, "desc");
        d->asciiCount = static_cast<unsigned int>(std::strlen(description) + 1);
        if (d->allocate() != 0) return report(p, "desc");
        std::memcpy(d->asciiText, description, d->asciiCount);

        auto* t = static_cast<icmText*>(p->add_tag(icm_sig("cprt"), icm_sig("text")));
        if (t == nullptr) return report(p, "cprt");
        t->size = static_cast<unsigned int>(std::strlen(copyright) + 1);
        if (t->allocate() != 0) return report(p, "cprt");
        std::memcpy(t->data, copyright, t->size);
        return true;
    }

    bool add_xyz(icc* p, const char* sig, const double* xyz) const {
        auto* a = static_cast<icmXYZArray*>(p->add_tag(text_to_sig(sig), icm_sig("XYZ ")));
        if (a == nullptr) return report(p, sig);
        a->size = 1;
        if (a->allocate() != 0) return report(p, sig);
        a->data[0] = {xyz[0], xyz[1], xyz[2]};
        return true;
    }

    // A Lut tag of type 'mft1' or 'mft2' with its tables allocated.
    icmLut* add_lut(icc* p, const char* sig, const char* type, unsigned int in, unsigned int out, unsigned int grid,
                    unsigned int inEntries, unsigned int outEntries) const {
        auto* l = static_cast<icmLut*>(p->add_tag(text_to_sig(sig), text_to_sig(type)));
        if (l == nullptr) {
            report(p, sig);
            return nullptr;
        }
        l->inputChan = in;
        l->outputChan = out;
        l->clutPoints = grid;
        l->inputEntries = inEntries;
        l->outputEntries = outEntries;
        if (l->allocate() != 0) {
            report(p, sig);
            return nullptr;
        }
        return l;
    }

    bool write_profile(icc* p, const std::string& path) const {
        icmFile* f = new_icmFileStd_open(path.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "%s: can't open %s\n", program, path.c_str());
            return false;
        }
        int status = p->write(f, 0);
        if (status != 0) report(p, path.c_str());
        if (f->del() != 0 && status == 0) {
            std::fprintf(stderr, "%s: closing %s failed\n", program, path.c_str());
            status = 2;
        }
        if (status == 0) std::printf("wrote %s (%u bytes)\n", path.c_str(), p->header->size);
        return status == 0;
    }
};

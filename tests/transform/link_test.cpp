// Device links made by the library: the chain sampled at the grid points,
// the tags and header of the link, the written MD5 ID, and the refusals with
// the profile they are about.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "icc/colour/black_point.h"
#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/core/read.h"
#include "icc/tags/lut.h"
#include "icc/tags/profile_sequence.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/transform/link.h"

namespace {

// Builds links from the sample profiles with icmLink_make and checks them against the same
// profiles used directly. sample() opens the inputs, and written() turns a link into bytes in
// memory. The sampling test reads those bytes back, so its table checks cover what is stored and
// not just the object that was made. The text and refusal tests look at the link or the result
// struct itself.
const std::string kSamples = std::string(ICC_SOURCE_DIR) + "/samples/";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A profile that cannot
// be read is therefore reported here, and the empty handle still goes back to the test.
icmHandle<icc> sample(const char* name) {
    icmReadError err;
    icmHandle<icc> p(icmRead_profile_file((kSamples + name).c_str(), icmReadAllowV4, &err));
    EXPECT_TRUE(p) << name << ": " << err.text;
    return p;
}

// The buffer gets its full size before the memory file is opened on it, and it has to outlive that
// file. A failed write is recorded, but the bytes are still returned.
std::vector<unsigned char> written(icc* link) {
    unsigned int size = link->get_size();
    std::vector<unsigned char> bytes(size);
    icmHandle<icmFile> mem(new_icmFileMem(bytes.data(), size));
    EXPECT_EQ(icmLink_write(link, mem.get()), 0) << link->errorText;
    return bytes;
}

TEST(Link, SamplesTheChainAtItsGridPoints) {
    icmHandle<icc> src = sample("sample_srgb.icc"), dst = sample("sample_cmyk.icc");
    icmLinkSettings s;
    s.intent = icRelativeColorimetric;
    s.bpc = true;
    s.grid = 9;
    icmLinkResult r;
    ASSERT_EQ(icmLink_make(src.get(), dst.get(), s, &r), 0) << r.errorText;
    // The result carries a plain pointer. The handle takes it over once the call is known to have
    // succeeded.
    icmHandle<icc> link(r.link);
    EXPECT_EQ(link->header->deviceClass, icSigLinkClass);
    EXPECT_EQ(link->header->colorSpace, icSigRgbData);
    EXPECT_EQ(link->header->pcs, icSigCmykData);

    // Read back from its bytes: the MD5 ID is in the header.
    std::vector<unsigned char> bytes = written(link.get());
    bool idSet = false;
    // Bytes 84 to 99 hold the 16-byte profile ID of an ICC header. One non-zero byte is enough
    // here; the digest itself is not recomputed.
    for (int i = 84; i < 100; i++) idSet |= bytes[i] != 0;
    EXPECT_TRUE(idSet);
    icmReadError err;
    // The flags are 0, not icmReadAllowV4 as in sample(), so the link has to be readable without
    // that allowance.
    icmHandle<icc> back(icmRead_profile_mem(bytes.data(), bytes.size(), 0, &err));
    ASSERT_TRUE(back) << err.text;
    auto* lut = static_cast<icmLut*>(back->read_tag(icm_sig("A2B0")));
    ASSERT_NE(lut, nullptr);
    // The cast above checks nothing at run time, so the type signature is what confirms the tag is
    // a 16-bit Lut.
    EXPECT_EQ(lut->typeSig, icm_sig("mft2"));
    EXPECT_EQ(lut->clutPoints, 9u);

    // At the grid points the link gives the chain (with its compensation)
    // to the 16-bit step of the table.
    icmHandle<icmLookup> fwd(src->get_luobj(icmFwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    icmHandle<icmLookup> bwd(dst->get_luobj(icmBwd, icRelativeColorimetric, icSigXYZData, icmLuOrdNorm));
    icmHandle<icmLookup> lu(back->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
    ASSERT_TRUE(fwd && bwd && lu);
    icmPcsStep step;
    // Takes the same profiles, intent and compensation as the link settings. If they differed, the
    // expected values would describe another chain.
    ASSERT_EQ(icmBlackPoint_compensation(src.get(), icRelativeColorimetric, dst.get(), icRelativeColorimetric, &step),
              0);
    // A grid of 9 has its points at multiples of 1/8, which doubles hold exactly. The steps 2, 3
    // and 4 pick 5 x 3 x 3 = 45 of the 729 points; r8 = 2, g8 = 3, b8 = 4 gives the input 0.25,
    // 0.375, 0.5.
    for (int r8 = 0; r8 < 9; r8 += 2)
        for (int g8 = 0; g8 < 9; g8 += 3)
            for (int b8 = 0; b8 < 9; b8 += 4) {
                double in[3] = {r8 / 8.0, g8 / 8.0, b8 / 8.0}, pcs[3], want[4], got[4];
                ASSERT_LE(fwd->lookup(pcs, in), 1);
                // Changes pcs in place, so it has to run between the two lookups.
                icmBlackPoint_apply(step, icSigXYZData, pcs);
                ASSERT_LE(bwd->lookup(want, pcs), 1);
                ASSERT_LE(lu->lookup(got, in), 1);
                for (int c = 0; c < 4; c++) EXPECT_NEAR(got[c], want[c], 1.0 / 65535) << r8 << g8 << b8 << c;
            }
}

TEST(Link, TextsAndProfileSequence) {
    icmHandle<icc> src = sample("sample_cmyk.icc"), dst = sample("sample_gray.icc");
    icmLinkSettings s;
    // With four CMYK inputs, 3 points per channel make only 81 table nodes; this test is about
    // tags, not accuracy.
    s.grid = 3;
    icmLinkResult r;
    ASSERT_EQ(icmLink_make(src.get(), dst.get(), s, &r), 0) << r.errorText;
    icmHandle<icc> link(r.link);
    auto* desc = static_cast<icmTextDescription*>(link->read_tag(icm_sig("desc")));
    auto* srcDesc = static_cast<icmTextDescription*>(src->read_tag(icm_sig("desc")));
    auto* dstDesc = static_cast<icmTextDescription*>(dst->read_tag(icm_sig("desc")));
    ASSERT_TRUE(desc && srcDesc && dstDesc);
    EXPECT_EQ(std::string(desc->asciiText),
              std::string("Device link ") + srcDesc->asciiText + " -> " + dstDesc->asciiText);
    auto* cprt = static_cast<icmText*>(link->read_tag(icm_sig("cprt")));
    ASSERT_NE(cprt, nullptr);
    EXPECT_STREQ(cprt->data, kIcmLinkDefaultCopyright);
    auto* seq = static_cast<icmProfileSequenceDesc*>(link->read_tag(icm_sig("pseq")));
    ASSERT_NE(seq, nullptr);
    // Stops the test on a wrong count, because both entries are indexed next: the source first,
    // then the destination.
    ASSERT_EQ(seq->descriptionCount, 2u);
    EXPECT_STREQ(seq->descriptions[0].modelDescription.asciiText, srcDesc->asciiText);
    EXPECT_STREQ(seq->descriptions[1].modelDescription.asciiText, dstDesc->asciiText);

    // The settings object is reused, so only the two texts differ from the first link.
    s.description = "Proof";
    s.copyright = "Mine";
    icmLinkResult r2;
    ASSERT_EQ(icmLink_make(src.get(), dst.get(), s, &r2), 0) << r2.errorText;
    icmHandle<icc> link2(r2.link);
    EXPECT_STREQ(static_cast<icmTextDescription*>(link2->read_tag(icm_sig("desc")))->asciiText, "Proof");
    EXPECT_STREQ(static_cast<icmText*>(link2->read_tag(icm_sig("cprt")))->data, "Mine");
}

TEST(Link, RefusalsNameTheProfileTheyAreAbout) {
    icmHandle<icc> rgb = sample("sample_srgb.icc"), cmyk = sample("sample_cmyk.icc");
    icmLinkResult made;
    icmLinkSettings small;
    small.grid = 3;
    // A small but real link, needed as the input of the wrong class in the first two cases.
    ASSERT_EQ(icmLink_make(rgb.get(), cmyk.get(), small, &made), 0);
    icmHandle<icc> link(made.link);

    struct Case {
        const char* name;
        icc* src;
        icc* dst;
        // For the last case, 255 points over 4 inputs are 4,228,250,625 nodes, far over 256 MiB
        // even at one byte each, although 255 is itself an allowed grid size.
        int grid, inEntries, outEntries;
        // 0 stands for the source profile, 1 for the destination, and -1 for a refusal caused by
        // the settings and not by either profile.
        int failed;
        const char* message;
    } cases[] = {
        {"link as source", link.get(), cmyk.get(), 0, 256, 256, 0,
         "a device profile is needed, not one of class Link"},
        {"link as destination", rgb.get(), link.get(), 0, 256, 256, 1,
         "a device profile is needed, not one of class Link"},
        {"grid of 1", rgb.get(), cmyk.get(), 1, 256, 256, -1, "a CLUT grid of 1 points cannot be stored (2 to 255)"},
        {"grid of 256", rgb.get(), cmyk.get(), 256, 256, 256, -1,
         "a CLUT grid of 256 points cannot be stored (2 to 255)"},
        {"one input entry", rgb.get(), cmyk.get(), 0, 1, 256, -1, "a table of 1 entries cannot be stored (2 to 4096)"},
        {"too many output entries", rgb.get(), cmyk.get(), 0, 256, 4097, -1,
         "a table of 4097 entries cannot be stored (2 to 4096)"},
        {"CLUT too large", cmyk.get(), rgb.get(), 255, 256, 256, -1,
         "a CLUT of 255 points for each of 4 inputs is too large (more than 256 MiB)"},
    };
    for (const Case& c : cases) {
        // Fresh settings for each case keep one refused value from leaking into the next. The
        // EXPECT checks let the remaining cases run after a mismatch, with the case name in the
        // output.
        icmLinkSettings s;
        s.grid = c.grid;
        s.inputEntries = c.inEntries;
        s.outputEntries = c.outEntries;
        icmLinkResult r;
        EXPECT_EQ(icmLink_make(c.src, c.dst, s, &r), 1) << c.name;
        EXPECT_EQ(r.link, nullptr) << c.name;
        EXPECT_EQ(r.failed, c.failed) << c.name;
        EXPECT_STREQ(r.errorText, c.message) << c.name;
    }
}

}  // namespace

// icclink run as a program: the links it makes pass the legality check,
// carry a correct MD5 ID, read back and write again byte for byte, and
// convert a noisy raster within a stated error of the two-profile chain
// they sample; bad requests are refused without writing a file. icceval and
// iccraster convert take --bpc and --link.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "icc/colour/lookup.h"
#include "icc/core/handle.h"
#include "icc/core/md5.h"
#include "icc/tags/curve.h"
#include "icc/tags/lut.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/colour/black_point.h"
#include "icc/transform/transform.h"
#include "tests/support/run_program.h"
#include "tests/support/memfile.h"

namespace {

// Makes device links with icclink and judges them by doing the same conversion in this process
// with the library. A finished link is read into memory, checked for its ID, its tags and a
// byte-for-byte rewrite, and then used beside the two-profile chain on the same pixels. Requests
// that must fail are checked for status, message and the absence of an output file. The last tests
// hand a link to icceval and iccraster and compare their results with the compensated chain or
// with the engine. Cases built on the ghostscript profiles are left out or skipped where those are
// not installed.
const std::string kGs = "/usr/share/color/icc/ghostscript/";
// These profiles are found through the source tree, so the cases that use them do not depend on
// what the system has installed.
const std::string kSamples = std::string(ICC_SOURCE_DIR) + "/samples/";

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The MD5 of the profile with flags, intent and ID zeroed, as stored at 84.
bool id_matches(std::vector<uint8_t> bytes) {
    // The three fields touched below end at byte 84 + 16 = 100, inside the 128-byte header, so
    // this check covers the fixed offsets.
    if (bytes.size() < 128) return false;
    unsigned char stored[16], digest[16];
    // The stored ID has to be saved before its place is zeroed for the digest. The vector is
    // passed by value, so the caller's bytes stay as they are.
    std::memcpy(stored, bytes.data() + 84, 16);
    std::memset(bytes.data() + 44, 0, 4);
    std::memset(bytes.data() + 64, 0, 4);
    std::memset(bytes.data() + 84, 0, 16);
    // The digest object works with this allocator, so it is released with del() while the
    // allocator is still in scope.
    icmAllocStd al;
    icmMD5* m = new_icmMD5(&al);
    if (m == nullptr) return false;
    m->add_bytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
    m->get_digest(digest);
    m->del();
    bool set = false;
    for (unsigned char b : stored) set = set || b != 0;
    // An ID of sixteen zero bytes counts as not set and fails, whatever the digest is.
    return set && std::memcmp(stored, digest, 16) == 0;
}

// The link read back, every tag loaded, written again the way icclink
// writes (with the ID).
std::vector<uint8_t> rewrite(const std::vector<uint8_t>& bytes) {
    ProfileFromBytes pf(bytes);
    EXPECT_EQ(pf.status, 0) << pf.p->errorText;
    // Brings the contents of the tags into memory, so that what is written next comes from the
    // parsed tags.
    EXPECT_EQ(pf.p->load_all_tags(), 0) << pf.p->errorText;
    // Leaves 1024 bytes to spare, so a rewrite that turns out longer than the original still has
    // room and shows up in the size check below.
    MemSink sink(static_cast<unsigned int>(bytes.size()) + 1024);
    // Set before write for the sake of the ID, even though the header of these links says version
    // 2.
    pf.p->isV4 = true;
    EXPECT_EQ(pf.p->write(sink.f, 0), 0) << pf.p->errorText;
    // The sink can be larger than the profile, so it is cut to the original length. A profile of
    // another length is caught by the header size compared next.
    std::vector<uint8_t> out(sink.buf.begin(), sink.buf.begin() + std::min(sink.buf.size(), bytes.size()));
    EXPECT_EQ(pf.p->header->size, bytes.size());
    return out;
}

// Both figures start at zero, so a comparison given up early returns zeros; the failed expectation
// before it is what marks the test.
struct Error {
    double mean = 0.0;
    int max = 0;
};

// Converts 8-bit pixels through the chain src -> [step] -> dst and through
// the link, and returns the differences in 8-bit levels over all channels.
Error link_vs_chain(const std::string& src, const std::string& dst, const std::string& link, int intent, bool bpc,
                    const std::vector<unsigned char>& pixels) {
    ProfileFromBytes s(read_file_bytes(src)), d(read_file_bytes(dst)), l(read_file_bytes(link));
    EXPECT_TRUE(s.status == 0 && d.status == 0 && l.status == 0);
    // The number of output channels follows the destination profile, while the input is fixed at
    // three, so the source has to be an RGB profile.
    unsigned int outn = colorspace_channels(d.p->header->colorSpace);
    icmPixelLayout in{icmSampleU8, 3, 0}, out{icmSampleU8, outn, 0};
    // The pixels are treated as a single row, which makes the row length in bytes equal to the
    // size of the vector.
    unsigned int w = static_cast<unsigned int>(pixels.size() / 3);
    std::vector<unsigned char> a(static_cast<size_t>(w) * outn), b(a.size());

    icmHandle<icmTransform> chain(new_icmTransform());
    if (bpc) {
        // The step is computed from the same profiles and intent as the chain and is handed over
        // before init_profiles, the order that engine_result keeps too.
        icmPcsStep step;
        EXPECT_EQ(icmBlackPoint_compensation(s.p, intent, d.p, intent, &step), 0);
        chain->set_pcs_step(step);
    }
    EXPECT_EQ(chain->init_profiles(s.p, intent, d.p, intent, in, out), 0) << chain->errorText;
    EXPECT_EQ(chain->convert(pixels.data(), pixels.size(), a.data(), a.size(), w, 1), 0) << chain->errorText;

    // Declared before the transform that uses it, so it is destroyed after that transform.
    icmHandle<icmLookup> lu(l.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
    EXPECT_TRUE(lu) << l.p->errorText;
    Error e;
    // EXPECT_TRUE records the failure but carries on, so this return keeps the null handle from
    // being used.
    if (!lu) return e;
    icmHandle<icmTransform> one(new_icmTransform());
    // The same pixel layouts as the chain, so the two output buffers can be compared sample by
    // sample.
    EXPECT_EQ(one->init_link(lu.get(), in, out), 0) << one->errorText;
    EXPECT_EQ(one->convert(pixels.data(), pixels.size(), b.data(), b.size(), w, 1), 0) << one->errorText;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        int diff = std::abs(int(a[i]) - int(b[i]));
        sum += diff;
        e.max = std::max(e.max, diff);
    }
    // The mean is taken over samples, not pixels. For noisy_raster and a CMYK destination that is
    // 4352 * 4 = 17408 of them.
    e.mean = sum / static_cast<double>(a.size());
    return e;
}

// 64 x 64 noisy RGB pixels around a smooth ramp, and every grey.
std::vector<unsigned char> noisy_raster() {
    // A fixed seed gives the same pixels on each run with the same standard library; the limits on
    // the error further down rely on that.
    std::mt19937 rng(20);
    std::normal_distribution<double> noise(0.0, 24.0);
    std::vector<unsigned char> px;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            for (int c = 0; c < 3; c++) {
                // Red rises with x, green with y and blue with their mean, at four levels a step,
                // so each ramp runs from 0 to 252 before noise with a standard deviation of 24 is
                // added.
                double v = (c == 0 ? x : c == 1 ? y : (x + y) / 2) * 4.0 + noise(rng);
                // Clamping comes before the cast: 252 plus noise of 24 is 276, which becomes 255
                // instead of wrapping round to 20.
                px.push_back(static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0))));
            }
    // One pixel for each level from 0 to 255 on the neutral axis, bringing the total to 4096 + 256
    // = 4352 pixels.
    for (int v = 0; v < 256; v++) px.insert(px.end(), 3, static_cast<unsigned char>(v));
    return px;
}

}  // namespace

TEST(IccLink, HelpVersionAndCommandLine) {
    RunResult h = run_program("icclink", {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Usage: icclink [OPTION...] SOURCE DESTINATION OUTPUT\n")) << h.out;
    RunResult v = run_program("icclink", {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("icclink ")) << v.out;
    // These rows carry the full message with the program name; just the hint is added in the loop.
    // The names a, b, c and d are placeholders, and the status of 2 shows that the command line is
    // refused before a missing file becomes the complaint.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "icclink: a source, a destination and an output file are needed\n"},
        {{"a", "b", "c", "d"}, "icclink: too many arguments\n"},
        {{"-i", "x", "a", "b", "c"}, "icclink: invalid intent 'x' (p, r, s or a)\n"},
        {{"-g", "12x", "a", "b", "c"}, "icclink: invalid grid size '12x'\n"},
        {{"a", "b", "c", "--input-entries"}, "icclink: option '--input-entries' needs a value\n"},
        {{"--frobnicate", "a", "b", "c"}, "icclink: unknown option '--frobnicate'\n"},
    };
    for (const auto& [args, msg] : cases) {
        RunResult r = run_program("icclink", args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.err, msg + "Try 'icclink --help' for more information.\n");
    }
}

TEST(IccLink, LinksCheckReadBackAndFollowTheChain) {
    // The options tell icclink what to do, while intent and bpc tell the engine, so they must
    // describe the same conversion.
    struct Case {
        std::string src, dst;
        std::vector<std::string> options;
        int intent;
        bool bpc;
        unsigned int grid;
    };
    std::vector<Case> cases;
    // Two grid sizes are tried for each pair of profiles, because the accuracy that can be
    // demanded depends on the grid.
    for (unsigned int grid : {17u, 33u}) {
        if (exists(kGs + "srgb.icc") && exists(kGs + "default_cmyk.icc")) {
            cases.push_back({kGs + "srgb.icc", kGs + "default_cmyk.icc", {"-i", "r"}, icRelativeColorimetric, false, grid});
            cases.push_back(
                {kGs + "srgb.icc", kGs + "default_cmyk.icc", {"-i", "r", "--bpc"}, icRelativeColorimetric, true, grid});
        }
        // With no options given, the link is expected to be perceptual and without black point
        // compensation.
        cases.push_back({kSamples + "sample_srgb.icc", kSamples + "sample_cmyk.icc", {}, icPerceptual, false, grid});
        cases.push_back(
            {kSamples + "sample_srgb.icc", kSamples + "sample_cmyk.icc", {"--bpc", "-i", "r"}, icRelativeColorimetric,
             true, grid});
    }
    const std::vector<unsigned char> raster = noisy_raster();
    TempDir dir;
    for (const Case& c : cases) {
        // The same path is used for each case, so icclink also has to replace the link left by the
        // case before.
        std::string out = dir / "link.icc";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-g", std::to_string(c.grid), "-C", "Test copyright", c.src, c.dst, out});
        RunResult r = run_program("icclink", args);
        std::string what = std::filesystem::path(c.src).filename().string() + " -> " +
                           std::filesystem::path(c.dst).filename().string() + " grid " + std::to_string(c.grid) +
                           (c.bpc ? " bpc" : "");
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");

        // A second program looks at the file, so the check does not rest on icclink's own view of
        // it.
        RunResult show = run_program("iccshow", {"-v", "1", "--check", out});
        EXPECT_EQ(show.status, 0) << show.out << show.err;
        EXPECT_NE(show.out.find("Check: required tags present\n"), std::string::npos) << show.out;

        std::vector<uint8_t> bytes = read_file_bytes(out);
        EXPECT_TRUE(id_matches(bytes)) << what;
        // Equality covers the ID as well, so the rewrite must reproduce it along with the tags and
        // their layout.
        EXPECT_EQ(rewrite(bytes), bytes) << what;

        ProfileFromBytes pf(bytes);
        ASSERT_EQ(pf.status, 0);
        icmHeader* h = pf.p->header;
        EXPECT_EQ(h->deviceClass, icSigLinkClass);
        EXPECT_EQ(h->colorSpace, icSigRgbData);
        // In a device link this header field holds the destination's device space, not a
        // connection space.
        EXPECT_EQ(h->pcs, icSigCmykData);
        EXPECT_EQ(h->renderingIntent, c.intent);
        EXPECT_EQ(h->majorVersion, 2);
        auto* lut = static_cast<icmLut*>(pf.p->read_tag(icm_sig("A2B0")));
        ASSERT_NE(lut, nullptr);
        // "mft2" is the table type with 16-bit entries; the grid point comparison with icceval
        // further down counts on that precision.
        EXPECT_EQ(lut->typeSig, icm_sig("mft2"));
        EXPECT_EQ(lut->clutPoints, c.grid);
        EXPECT_EQ(lut->inputChan, 3u);
        EXPECT_EQ(lut->outputChan, 4u);
        auto* cprt = static_cast<icmText*>(pf.p->read_tag(icm_sig("cprt")));
        ASSERT_NE(cprt, nullptr);
        EXPECT_STREQ(cprt->data, "Test copyright");
        // A device link must carry the profile sequence tag, which names the profiles it was made
        // from.
        EXPECT_NE(pf.p->read_tag(icm_sig("pseq")), nullptr);

        Error e = link_vs_chain(c.src, c.dst, out, c.intent, c.bpc, raster);
        std::printf("link %-45s mean %.3f max %d levels\n", what.c_str(), e.mean, e.max);
        // Measured: grid 33 mean 0.27 to 0.37, max 5 to 15; grid 17 mean 0.50
        // to 1.19, max 13 to 38 (the largest where the separations change
        // black generation steeply inside a cell).
        EXPECT_LT(e.mean, c.grid == 33 ? 0.45 : 1.3) << what;
        EXPECT_LE(e.max, c.grid == 33 ? 16 : 40) << what;
    }
}

TEST(IccLink, BadRequestsWriteNothing) {
    TempDir dir;
    const std::string out = dir / "link.icc";
    const std::string srgb = kSamples + "sample_srgb.icc", cmyk = kSamples + "sample_cmyk.icc";

    // A gray display profile whose darkest colour is L* 61.7.
    const std::string grey = dir / "pale_gray.icc";
    {
        // The profile is built through the library's own objects. In each tag the size is set
        // first, then allocate makes room, and the data is filled in last.
        icmHandle<icc> p(new_icc());
        p->header->deviceClass = icSigDisplayClass;
        p->header->colorSpace = icSigGrayData;
        p->header->pcs = icSigXYZData;
        p->header->renderingIntent = 0;
        auto* c = static_cast<icmCurve*>(p->add_tag(icm_sig("kTRC"), icm_sig("curv")));
        ASSERT_NE(c, nullptr);
        c->flag = CurveFlagSpecified;
        c->size = 2;
        ASSERT_EQ(c->allocate(), 0);
        // The curve starts at 0.3, so the darkest colour has Y = 0.3 and L* = 116 * cbrt(0.3) -
        // 16, about 61.65. That is above the limit of 50 named in the expected messages.
        c->data[0] = 0.3;
        c->data[1] = 1.0;
        auto* w = static_cast<icmXYZArray*>(p->add_tag(icm_sig("wtpt"), icm_sig("XYZ ")));
        ASSERT_NE(w, nullptr);
        w->size = 1;
        ASSERT_EQ(w->allocate(), 0);
        w->data[0] = {0.9642, 1.0, 0.8249};
        auto* d = static_cast<icmTextDescription*>(p->add_tag(icm_sig("desc"), icm_sig("desc")));
        ASSERT_NE(d, nullptr);
        // Four letters and the terminating zero; the copy below takes the zero from the string
        // literal.
        d->asciiCount = 5;
        ASSERT_EQ(d->allocate(), 0);
        std::memcpy(d->asciiText, "pale", 5);
        auto* t = static_cast<icmText*>(p->add_tag(icm_sig("cprt"), icm_sig("text")));
        ASSERT_NE(t, nullptr);
        t->size = 2;
        ASSERT_EQ(t->allocate(), 0);
        std::memcpy(t->data, "-", 2);
        MemSink sink;
        ASSERT_EQ(p->write(sink.f, 0), 0) << p->errorText;
        // The header size tells how much of the sink belongs to the profile, so the file ends
        // exactly there.
        spit(grey, std::string(sink.buf.begin(), sink.buf.begin() + p->header->size));
    }
    // A link to give where a device profile is needed.
    const std::string link = dir / "a_link.icc";
    // A grid of 5 is enough, because this link is there to be refused and its accuracy does not
    // matter.
    ASSERT_EQ(run_program("icclink", {"-g", "5", srgb, cmyk, link}).status, 0);

    // Several values lie one step outside their range, such as 256 points against 255 and 4097
    // entries against 4096. The CLUT of 200 points is within the range for one axis, but four
    // inputs need 200^4 = 1.6 billion grid points, far beyond 256 MiB.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bpc", grey, cmyk, out},
         "icclink: " + grey + ": icmBlackPoint_source: the darkest colour has L* 61.65, above 50: no black point\n"},
        {{"--bpc", srgb, grey, out},
         "icclink: " + grey + ": icmBlackPoint_destination: the darkest colour has L* 61.65, above 50: no black point\n"},
        {{link, cmyk, out}, "icclink: " + link + ": a device profile is needed, not one of class Link\n"},
        {{srgb, link, out}, "icclink: " + link + ": a device profile is needed, not one of class Link\n"},
        {{"-g", "256", srgb, cmyk, out}, "icclink: a CLUT grid of 256 points cannot be stored (2 to 255)\n"},
        {{"-g", "1", srgb, cmyk, out}, "icclink: a CLUT grid of 1 points cannot be stored (2 to 255)\n"},
        {{"-g", "200", cmyk, srgb, out},
         "icclink: a CLUT of 200 points for each of 4 inputs is too large (more than 256 MiB)\n"},
        {{"-g", "100000", cmyk, srgb, out}, "icclink: a CLUT grid of 100000 points cannot be stored (2 to 255)\n"},
        {{"--input-entries", "4097", srgb, cmyk, out}, "icclink: a table of 4097 entries cannot be stored (2 to 4096)\n"},
        {{"--output-entries", "1", srgb, cmyk, out}, "icclink: a table of 1 entries cannot be stored (2 to 4096)\n"},
        {{srgb, dir / "missing.icc", out}, ""},
    };
    for (const auto& [args, msg] : cases) {
        RunResult r = run_program("icclink", args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        // An empty message stands for the missing file: there just the start of the line is
        // compared, and the reason after the path is left open.
        if (!msg.empty())
            EXPECT_EQ(r.err, msg);
        else
            EXPECT_TRUE(r.err.starts_with("icclink: " + dir / "missing.icc" + ": ")) << r.err;
        // No row may create the output, so one path can serve them all and a leftover would be
        // noticed at once.
        EXPECT_FALSE(exists(out)) << r.err;
    }

    // An output that names one of the profiles, by its path or through a
    // link, is refused and the profile stays as it was.
    const std::string copy = dir / "source.icc", alias = dir / "alias.icc";
    // The test works on a copy, so a failure here cannot overwrite the sample in the source tree.
    spit(copy, slurp(srgb));
    ASSERT_EQ(::symlink(copy.c_str(), alias.c_str()), 0);
    // The alias is a different path to the same file, so comparing names would not be enough. The
    // message must show the output as it was typed, followed by the profile it collides with.
    for (const std::string& target : {copy, alias}) {
        RunResult r = run_program("icclink", {copy, cmyk, target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "icclink: " + target + ": the output is the same file as the profile " + copy + "\n");
        EXPECT_EQ(slurp(copy), slurp(srgb));
    }
    // The same refusal when the output is the destination profile and not the source.
    RunResult r = run_program("icclink", {srgb, copy, copy});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(copy), slurp(srgb));
}

namespace {

// The numbers icceval printed after "->" on each line.
std::vector<std::vector<double>> eval_outputs(const std::string& out) {
    std::vector<std::vector<double>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t arrow = line.find("->");
        // Lines without an arrow hold no result and add no row.
        if (arrow == std::string::npos) continue;
        // The numbers stand between the arrow and the first parenthesis, which opens the status.
        // Blanks at either end do not matter to the stream.
        std::istringstream nums(line.substr(arrow + 2, line.find('(') - arrow - 2));
        std::vector<double> v;
        for (double x; nums >> x;) v.push_back(x);
        rows.push_back(v);
    }
    return rows;
}

// A binary PPM of the pixels (8-bit RGB, one row).
void write_ppm(const std::string& path, const std::vector<unsigned char>& rgb) {
    // The header gives width, height and maximum value, so the 4352 pixels of noisy_raster start
    // with "P6", "4352 1" and "255".
    std::string s = "P6\n" + std::to_string(rgb.size() / 3) + " 1\n255\n";
    s.append(rgb.begin(), rgb.end());
    spit(path, s);
}

// The samples of a one-row 8-bit TIFF.
std::vector<unsigned char> read_tiff_row(const std::string& path, unsigned int* channels) {
    std::vector<unsigned char> px;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // A file that does not open gives an empty vector and leaves *channels alone, so the caller
    // sets it to 0 beforehand.
    if (t == nullptr) return px;
    uint32_t w = 0;
    uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    *channels = spp;
    // One byte for each sample, which holds for 8-bit data with the channels interleaved in one
    // row.
    px.resize(size_t{w} * spp);
    // TIFFReadScanline returns 1 on success. After a failure the vector is emptied, so the
    // comparison fails instead of looking at zeros.
    if (TIFFReadScanline(t, px.data(), 0, 0) != 1) px.clear();
    TIFFClose(t);
    return px;
}

// The engine's result for the pixels: the chain with or without the step, or
// the link.
std::vector<unsigned char> engine_result(const std::string& src, const std::string& dst, const std::string& link,
                                         int intent, bool bpc, const std::vector<unsigned char>& rgb) {
    // Either dst or link is empty. With an empty dst, d holds the link itself and s is opened but
    // not used.
    ProfileFromBytes s(read_file_bytes(src)), d(read_file_bytes(dst.empty() ? link : dst));
    // The output is fixed at four channels, so this helper suits CMYK destinations and links to
    // CMYK.
    icmPixelLayout in{icmSampleU8, 3, 0}, out{icmSampleU8, 4, 0};
    unsigned int w = static_cast<unsigned int>(rgb.size() / 3);
    std::vector<unsigned char> res(size_t{w} * 4);
    // Lives in the outer scope so that it outlasts the transform created inside the block below.
    icmHandle<icmLookup> lu;
    icmHandle<icmTransform> t(new_icmTransform());
    if (!link.empty()) {
        lu.reset(d.p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm));
        // The transform goes before the lookup it uses.
        icmHandle<icmTransform> lt(new_icmTransform());
        EXPECT_EQ(lt->init_link(lu.get(), in, out), 0) << lt->errorText;
        EXPECT_EQ(lt->convert(rgb.data(), rgb.size(), res.data(), res.size(), w, 1), 0);
        return res;
    }
    if (bpc) {
        icmPcsStep step;
        EXPECT_EQ(icmBlackPoint_compensation(s.p, intent, d.p, intent, &step), 0);
        t->set_pcs_step(step);
    }
    EXPECT_EQ(t->init_profiles(s.p, intent, d.p, intent, in, out), 0) << t->errorText;
    EXPECT_EQ(t->convert(rgb.data(), rgb.size(), res.data(), res.size(), w, 1), 0);
    return res;
}

}  // namespace

TEST(IccLinkPrograms, IccevalBpcAndLinkAgreeAtTheGridPoints) {
    const std::string src = kGs + "srgb.icc", dst = kGs + "default_cmyk.icc";
    if (!exists(src) || !exists(dst)) GTEST_SKIP() << "the ghostscript profiles are not installed";
    TempDir dir;
    const std::string link = dir / "bpc.icc";
    // Seventeen points make 16 intervals, so grid points are 1/16 = 0.0625 apart and the three
    // colours below fall exactly on them.
    ASSERT_EQ(run_program("icclink", {"-i", "r", "--bpc", "-g", "17", src, dst, link}).status, 0);
    // Grid points of the link: black, a dark grey (1/16), white.
    const std::vector<std::string> colours = {"0,0,0", "0.0625,0.0625,0.0625", "1,1,1"};
    std::vector<std::string> args = {"-i", "r", src, dst};
    args.insert(args.end(), colours.begin(), colours.end());
    RunResult plain = run_program("icceval", args);
    // The second run differs from the first by this one option, so a difference in the results
    // comes from the compensation.
    args.insert(args.begin(), "--bpc");
    RunResult bpc = run_program("icceval", args);
    std::vector<std::string> largs = {"--link", link};
    largs.insert(largs.end(), colours.begin(), colours.end());
    RunResult viaLink = run_program("icceval", largs);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(bpc.status, 0) << bpc.err;
    ASSERT_EQ(viaLink.status, 0) << viaLink.err;
    auto p = eval_outputs(plain.out), b = eval_outputs(bpc.out), l = eval_outputs(viaLink.out);
    ASSERT_EQ(p.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    ASSERT_EQ(l.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(b[i].size(), 4u);
        ASSERT_EQ(l[i].size(), 4u);
        // The link stores the compensated chain in 16 bits at its grid points.
        for (size_t k = 0; k < 4; k++) EXPECT_NEAR(l[i][k], b[i][k], 1.0 / 65535 + 1e-6) << colours[i];
    }
    // Compensation lightens black (less black ink) and leaves white alone.
    EXPECT_LT(b[0][3], p[0][3] - 0.01);
    // White is compared exactly, as both runs print it, so even a change in the sixth decimal
    // would fail.
    EXPECT_EQ(b[2], p[2]);

    // These requests contradict themselves on the command line, hence status 2. Giving an ordinary
    // profile to --link, tested after them, depends on the file's contents and ends with status 1.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"--bpc", src, "0,0,0"}, "icceval: --bpc needs two profiles\n"},
        {{"--link", link, "--bpc", "0,0,0"}, "icceval: --bpc does not apply to a device link\n"},
        {{"--link", link, "-d", "b", "0,0,0"}, "icceval: -d does not apply to a device link\n"},
        {{"--link", link, "-p", "lab", "0,0,0"}, "icceval: -p does not apply to a device link\n"},
    };
    for (const auto& [a, msg] : refusals) {
        RunResult r = run_program("icceval", a);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, msg + "Try 'icceval --help' for more information.\n");
    }
    RunResult notLink = run_program("icceval", {"--link", src, "0,0,0"});
    EXPECT_EQ(notLink.status, 1);
    EXPECT_EQ(notLink.err, "icceval: " + src + ": not a device link (profile class Display)\n");
}

TEST(IccLinkPrograms, IccrasterConvertWithBpcAndLinkIsTheEngine) {
    const std::string src = kGs + "srgb.icc", dst = kGs + "default_cmyk.icc";
    if (!exists(src) || !exists(dst)) GTEST_SKIP() << "the ghostscript profiles are not installed";
    TempDir dir;
    const std::string link = dir / "bpc.icc", ppm = dir / "in.ppm";
    // No -g is given, so the link has icclink's default grid. That does no harm, since the result
    // is compared with the engine using this same link and not with the chain.
    ASSERT_EQ(run_program("icclink", {"-i", "r", "--bpc", src, dst, link}).status, 0);
    std::vector<unsigned char> rgb = noisy_raster();
    write_ppm(ppm, rgb);

    // The options drive iccraster; the two flags choose the matching path through engine_result.
    struct Case {
        std::vector<std::string> options;
        bool bpc;
        bool viaLink;
    };
    const Case cases[] = {
        {{"--output-profile", dst, "--input-profile", src, "-i", "r"}, false, false},
        {{"--output-profile", dst, "--input-profile", src, "-i", "r", "--bpc"}, true, false},
        {{"--link", link}, false, true},
    };
    // Kept after the loop so that the runs with and without compensation can be compared with each
    // other.
    std::vector<unsigned char> results[3];
    for (int i = 0; i < 3; i++) {
        const std::string out = dir / ("out" + std::to_string(i) + ".tif");
        std::vector<std::string> args = {"convert", "--quiet"};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        args.insert(args.end(), {ppm, out});
        RunResult r = run_program("iccraster", args);
        ASSERT_EQ(r.status, 0) << r.err;
        unsigned int channels = 0;
        results[i] = read_tiff_row(out, &channels);
        EXPECT_EQ(channels, 4u);
        // Exact equality, with no tolerance: the program must give the same 8-bit samples as the
        // engine on the same pixels. An image that could not be read is empty and fails here.
        EXPECT_EQ(results[i], engine_result(src, cases[i].viaLink ? "" : dst, cases[i].viaLink ? link : "",
                                            icRelativeColorimetric, cases[i].bpc, rgb))
            << i;
    }
    // Shows that --bpc changes the image. Without this, an option ignored by both sides would pass
    // the comparisons above.
    EXPECT_NE(results[0], results[1]);

    const std::string out = dir / "refused.tif";
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"--link", link, "--output-profile", dst}, "--link replaces --input-profile and --output-profile"},
        {{"--link", link, "-i", "r"}, "--intent does not apply to a device link (it holds its own)"},
        {{"--link", link, "--bpc"}, "--bpc does not apply to a device link (it has no PCS)"},
    };
    for (const auto& [a, msg] : usage) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), a.begin(), a.end());
        args.insert(args.end(), {ppm, out});
        RunResult r = run_program("iccraster", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "iccraster: " + msg + "\nTry 'iccraster --help' for more information.\n");
    }
    // The destination is an ordinary output profile, which is known once it has been read, hence
    // status 1 and not 2.
    RunResult notLink = run_program("iccraster", {"convert", "--link", dst, ppm, out});
    EXPECT_EQ(notLink.status, 1);
    EXPECT_EQ(notLink.err, "iccraster: " + dst + ": not a device link (profile class Output)\n");
    // Checked once for the four refused runs above, since they share this output path.
    EXPECT_FALSE(exists(out));
}

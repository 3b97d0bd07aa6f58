// Corpus round trip: every version 2 profile is read, all its tags loaded,
// written to memory and read back. Every tag must come back as it was read,
// byte for byte, apart from the normalisations a writer is allowed (listed
// at compare_tag; they are reported, not failed).
// The dumps of both profiles must agree apart from the placement lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/tag.h"
#include "tests/support/memfile.h"

namespace {

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, uint32_t off, uint32_t size) {
    return std::vector<uint8_t>(b.begin() + off, b.begin() + off + size);
}

// Why two tag byte strings differ, or "" when they are the same. normalised
// is set when the difference is one a writer is allowed to make: reserved
// bytes written as zero (bytes 4 to 7 of every tag, byte 11 of a Lut),
// trailing bytes beyond the type's content dropped, and a short ScriptCode
// area of a text description completed with zeros to its fixed 67 bytes.
std::string compare_tag(unsigned int type, const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
                        bool& normalised) {
    normalised = false;
    if (in == out) return "";
    std::vector<uint8_t> z = in;
    std::string why;
    for (size_t i = 4; i < 8 && i < z.size(); i++) z[i] = 0;
    if (z != in) why = "non-zero reserved bytes 4-7 written as zero";
    const bool lut = type == icm_sig("mft1") || type == icm_sig("mft2");
    if (lut && z.size() > 11 && z[11] != 0) {
        z[11] = 0;
        why += std::string(why.empty() ? "" : "; ") + "non-zero Lut padding byte 11 written as zero";
    }
    normalised = true;
    if (z == out) return why;
    const std::string sep = why.empty() ? "" : "; ";
    if (out.size() < z.size() && std::equal(out.begin(), out.end(), z.begin())) {
        bool zeros = std::all_of(z.begin() + out.size(), z.end(), [](uint8_t c) { return c == 0; });
        return why + sep + std::to_string(z.size() - out.size()) +
               (zeros ? " trailing zero bytes" : " trailing non-zero bytes") + " beyond the content dropped";
    }
    if (type == icm_sig("desc") && out.size() > z.size() && std::equal(z.begin(), z.end(), out.begin()) &&
        std::all_of(out.begin() + z.size(), out.end(), [](uint8_t c) { return c == 0; }))
        return why + sep + "short ScriptCode area completed with " + std::to_string(out.size() - z.size()) + " zeros";
    normalised = false;
    size_t n = std::min(in.size(), out.size());
    size_t at = 0;
    while (at < n && z[at] == out[at]) at++;
    char buf[160];
    std::snprintf(buf, sizeof(buf), "sizes %zu -> %zu, first difference at byte %zu", in.size(), out.size(), at);
    return buf;
}

// The dump without the lines that show where things were placed.
std::string dump_without_placement(icc* p) {
    StringFile s;
    p->dump(&s, 4);
    std::istringstream in(s.text);
    std::string out;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("  offset   ", 0) == 0 || l.rfind("  size     ", 0) == 0 || l.rfind("  size         = ", 0) == 0)
            continue;
        out += l + "\n";
    }
    return out;
}

}  // namespace

TEST(CorpusRoundTrip, Version2ProfilesWriteBackTheirTags) {
    if (!corpus_available()) GTEST_SKIP() << "no profile corpus under " << corpus_dir();
    int profiles = 0, tagsCompared = 0, tagsNormalised = 0;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> bytes = read_file_bytes(path);
        if (bytes.size() < 132 || bytes[8] != 2) continue;
        SCOPED_TRACE(path);
        ProfileFromBytes in(bytes);
        ASSERT_EQ(in.status, 0) << in.p->errorText;
        ASSERT_EQ(in.p->load_all_tags(), 0) << in.p->errorText;

        // The tag table before the write moves the entries.
        std::vector<icmTag> orig(in.p->tags, in.p->tags + in.p->tagCount);
        const unsigned int predicted = in.p->get_size();
        MemSink sink(static_cast<unsigned int>(bytes.size()) * 2 + 4096);
        ASSERT_EQ(in.p->write(sink.f, 0), 0) << in.p->errorText;
        const unsigned int size = in.p->header->size;
        EXPECT_EQ(size, predicted);
        std::vector<uint8_t> written(sink.buf.begin(), sink.buf.begin() + size);

        ProfileFromBytes back(written);
        ASSERT_EQ(back.status, 0) << back.p->errorText;
        ASSERT_EQ(back.p->tagCount, orig.size());
        for (unsigned int i = 0; i < back.p->tagCount; i++) {
            const icmTag& a = orig[i];
            const icmTag& b = back.p->tags[i];
            EXPECT_EQ(b.tagSig, a.tagSig);
            EXPECT_EQ(b.typeSig, a.typeSig);
            bool normalised = false;
            std::string why =
                compare_tag(a.typeSig, slice(bytes, a.offset, a.size), slice(written, b.offset, b.size), normalised);
            tagsCompared++;
            const bool implemented = icm_find_type(a.typeSig) != nullptr;
            if (why.empty()) continue;
            if (normalised) {
                tagsNormalised++;
                std::printf("  note: %s tag %s (%s%s): %s\n", path.c_str(), sig_to_text(a.tagSig),
                            sig_to_text(a.typeSig), implemented ? "" : ", unknown type", why.c_str());
            } else {
                ADD_FAILURE() << "tag " << i << " " << sig_to_text(a.tagSig) << " type " << sig_to_text(a.typeSig)
                              << (implemented ? "" : " (unknown type)") << " differs: " << why;
            }
        }
        ASSERT_EQ(back.p->load_all_tags(), 0) << back.p->errorText;
        EXPECT_EQ(dump_without_placement(back.p), dump_without_placement(in.p));
        profiles++;
    }
    std::printf("  %d version 2 profiles, %d tags compared, %d normalised\n", profiles, tagsCompared, tagsNormalised);
    EXPECT_GT(profiles, 0);
}

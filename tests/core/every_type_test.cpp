// One profile that holds a hand-made tag of every registered tag type. It is
// read, every tag loaded as its registered type, written to memory and read
// back: every tag must come back byte for byte and both dumps must agree.
// The same is done with the other layouts of the types that have several.
// A second profile is built in memory through add_tag for a subset of the
// types and must write the same bytes as the hand-made tags.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "icc/core/icc.h"
#include "icc/tags/arrays.h"
#include "icc/tags/curve.h"
#include "icc/tags/data.h"
#include "icc/tags/datetime.h"
#include "icc/tags/measurement.h"
#include "icc/tags/signature.h"
#include "icc/tags/tag.h"
#include "icc/tags/text.h"
#include "icc/tags/text_description.h"
#include "icc/tags/viewing_conditions.h"
#include "tests/support/bytes.h"
#include "tests/support/memfile.h"

namespace {

// ---- hand-made tags, one per type ----

Bytes xyz_tag(std::initializer_list<double> v) {
    Bytes b;
    b.sig("XYZ ").u32(0);
    for (double d : v) b.s15f16(d);
    return b;
}

// 'desc' with all three forms filled.
Bytes desc_tag(const std::string& ascii, const std::vector<uint16_t>& unicode, const std::string& script) {
    Bytes b;
    b.sig("desc").u32(0).u32(static_cast<uint32_t>(ascii.size() + 1)).str(ascii).u8(0);
    b.u32(unicode.empty() ? 0 : 0x656e7573).u32(unicode.empty() ? 0 : static_cast<uint32_t>(unicode.size() + 1));
    for (uint16_t c : unicode) b.u16(c);
    if (!unicode.empty()) b.u16(0);
    b.u16(script.empty() ? 0 : 3).u8(script.empty() ? 0 : static_cast<uint32_t>(script.size() + 1));
    b.str(script).zeros(67 - script.size());
    return b;
}

Bytes curve_table() {
    Bytes b;
    b.sig("curv").u32(0).u32(5).u16(0).u16(0x2000).u16(0x5a5a).u16(0xa000).u16(0xffff);
    return b;
}
Bytes curve_gamma() { return Bytes().sig("curv").u32(0).u32(1).u16(0x0233); }  // 2.19921875
Bytes curve_linear() { return Bytes().sig("curv").u32(0).u32(0); }

// A 3-in 3-out Lut with a 2-point grid; element k of the tables is code(k).
Bytes lut_tag(bool lut8) {
    const unsigned in = 3, out = 3, grid = 2, ie = lut8 ? 256 : 4, oe = lut8 ? 256 : 3;
    Bytes b;
    b.sig(lut8 ? "mft1" : "mft2").u32(0).u8(in).u8(out).u8(grid).u8(0);
    const double m[9] = {1, 0.25, 0, -0.5, 1, 0, 0, 0, 1.5};
    for (double v : m) b.s15f16(v);
    if (!lut8) b.u16(ie).u16(oe);
    const unsigned n = in * ie + out * grid * grid * grid + out * oe;
    for (unsigned k = 0; k < n; k++) {
        unsigned code = k * 7919u + (k >> 8) * 101u + 13u;  // channels of a Lut8 table differ
        lut8 ? b.u8(code & 0xff) : b.u16(code & 0xffff);
    }
    return b;
}

Bytes text_tag(const std::string& s) { return Bytes().sig("text").u32(0).str(s).u8(0); }
Bytes data_tag() { return Bytes().sig("data").u32(0).u32(0).str("%!PS dict").u8(0); }
Bytes dtim_tag() { return Bytes().sig("dtim").u32(0).u16(2011).u16(12).u16(31).u16(23).u16(59).u16(58); }
Bytes meas_tag() {
    Bytes b;
    b.sig("meas").u32(0).u32(2).s15f16(0.125).s15f16(0.25).s15f16(0.5).u32(1).u16f16(0.75).u32(3);
    return b;
}
Bytes view_tag() {
    Bytes b;
    b.sig("view").u32(0).s15f16(96.5).s15f16(100).s15f16(82.25).s15f16(19.25).s15f16(20).s15f16(16.5).u32(2);
    return b;
}
Bytes sig_tag() { return Bytes().sig("sig ").u32(0).sig("fscn"); }
Bytes scrn_tag() {
    Bytes b;
    b.sig("scrn").u32(0).u32(3).u32(3);
    b.s15f16(120).s15f16(15).u32(1).s15f16(120).s15f16(75).u32(3).s15f16(133.25).s15f16(0).u32(5);
    return b;
}

// A string in a zero-padded field of n bytes.
Bytes field(const std::string& s, size_t n = 32) { return Bytes().str(s).zeros(n - s.size()); }

// 'ncol' for an RGB profile: one byte per device channel.
Bytes ncol_tag() {
    Bytes b;
    b.sig("ncol").u32(0).u32(3).u32(3).str("Old ").u8(0).str("").u8(0);
    b.str("Rot").u8(0).u8(0xff).u8(0x10).u8(0);
    b.str("Gruen").u8(0).u8(0).u8(0xff).u8(0x20);
    b.str("B").u8(0).u8(1).u8(2).u8(0xfe);
    return b;
}
// 'ncl2' with XYZ PCS values and three device values per colour.
Bytes ncl2_tag() {
    Bytes b;
    b.sig("ncl2").u32(0).u32(0x10002).u32(2).u32(3).append(field("Pfx ")).append(field(" Sfx"));
    b.append(field("Lime")).u16(0x3000).u16(0x6000).u16(0x1000).u16(0x4000).u16(0xffff).u16(0);
    b.append(field(std::string(31, 'N'))).u16(0x7b6b).u16(0x8000).u16(0x6996).u16(0xffff).u16(0xffff).u16(0xffff);
    return b;
}
Bytes clrt_tag() {
    Bytes b;
    b.sig("clrt").u32(0).u32(3);
    b.append(field("Red")).u16(0x3480).u16(0x1b40).u16(0x0100);
    b.append(field("Green")).u16(0x2ec0).u16(0x5b80).u16(0x0c00);
    b.append(field("Blue")).u16(0x1440).u16(0x0780).u16(0x5a00);
    return b;
}

Bytes pseq_tag() {
    Bytes b;
    b.sig("pseq").u32(0).u32(2);
    b.sig("APPL").sig("mdl1").u64(0x0000000100000002ull).sig("CRT ");
    b.append(desc_tag("Maker One", {'M', '1'}, "")).append(desc_tag("Model One", {}, "sc"));
    b.sig("EPSO").sig("mdl2").u64(0).sig("ijet");
    b.append(desc_tag("Maker Two", {}, "")).append(desc_tag("", {'x'}, ""));
    return b;
}

// UCR as a curve of four values, BG as a single percentage, and a text.
Bytes bfd_tag() {
    Bytes b;
    b.sig("bfd ").u32(0).u32(4).u16(0).u16(0x1000).u16(0x8000).u16(0xffff).u32(1).u16(70).str("UCR/BG").u8(0);
    return b;
}
// Three channels of five one-byte entries.
Bytes vcgt_tag() {
    Bytes b;
    b.sig("vcgt").u32(0).u32(0).u16(3).u16(5).u16(1);
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t e = 0; e < 5; e++) b.u8((e * 63 + c * 5) & 0xff);
    return b;
}
Bytes crdi_tag() {
    Bytes b;
    b.sig("crdi").u32(0).u32(5).str("Prod").u8(0);
    b.u32(4).str("per").u8(0).u32(4).str("rel").u8(0).u32(0).u32(5).str("absl").u8(0);
    return b;
}

// 'mluc' with two records that share one text and a third of its own,
// after which the tag ends in two bytes no record uses.
Bytes mluc_tag() {
    Bytes b;
    b.sig("mluc").u32(0).u32(3).u32(12);
    const uint32_t area = 16 + 3 * 12;
    b.u16(0x656e).u16(0x5553).u32(8).u32(area);      // en_US "Ev\u00e9!"
    b.u16(0x656e).u16(0x4742).u32(8).u32(area);      // en_GB, the same text
    b.u16(0x6465).u16(0).u32(4).u32(area + 8);       // de, a surrogate pair
    b.u16('E').u16('v').u16(0x00e9).u16('!').u16(0xd83d).u16(0xde00).u16(0);
    return b;
}
Bytes para_tag() {
    Bytes b;
    b.sig("para").u32(0).u16(3).u16(0);
    for (double v : {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}) b.s15f16(v);
    return b;
}

// 'mAB ' with every element: 'para' and 'curv' curves, a 3 x 2 x 2 grid of
// 16-bit entries, a matrix with offsets; 'mBA ' the other way round with an
// 8-bit CLUT and only B curves, matrix, M curves, CLUT and A curves laid
// out in the order a writer might choose.
Bytes lut_ab_tag(bool a2b) {
    auto curv = [](Bytes& b, std::initializer_list<uint32_t> v) {
        b.sig("curv").u32(0).u32(static_cast<uint32_t>(v.size()));
        for (uint32_t x : v) b.u16(x);
        b.align(4);
    };
    auto gamma = [](Bytes& b, double g) { b.sig("para").u32(0).u16(0).u16(0).s15f16(g); };
    Bytes b;
    b.sig(a2b ? "mAB " : "mBA ").u32(0).u8(3).u8(3).u16(0);
    const size_t offsets = b.size();
    b.zeros(20);
    uint32_t at[5] = {};
    // A curves
    at[4] = static_cast<uint32_t>(b.size());
    curv(b, {});
    gamma(b, 1.8);
    curv(b, {0, 0x4000, 0xffff});
    // CLUT
    at[3] = static_cast<uint32_t>(b.size());
    const unsigned grid[3] = {3, 2, 2};
    for (unsigned g : grid) b.u8(g);
    b.zeros(13).u8(a2b ? 2 : 1).zeros(3);
    for (unsigned k = 0; k < 3 * 2 * 2 * 3; k++) a2b ? b.u16((k * 5021u + 11u) & 0xffff) : b.u8((k * 37u + 5u) & 0xff);
    b.align(4);
    // M curves
    at[2] = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 3; i++) gamma(b, 1.0 + 0.5 * i);
    // Matrix
    at[1] = static_cast<uint32_t>(b.size());
    for (double v : {0.75, 0.125, 0.125, 0.0, 1.0, 0.0, -0.25, 0.0, 1.25, 0.0, 0.03125, -0.0625}) b.s15f16(v);
    // B curves
    at[0] = static_cast<uint32_t>(b.size());
    curv(b, {0x1000, 0xf000});
    curv(b, {});
    b.sig("para").u32(0).u16(3).u16(0).s15f16(2.4).s15f16(0.947).s15f16(0.052).s15f16(0.077).s15f16(0.04);
    for (int e = 0; e < 5; e++) b.put32(offsets + 4 * e, at[e]);
    return b;
}

Bytes array_tag(const char* type, unsigned bytesPer, std::initializer_list<uint64_t> v) {
    Bytes b;
    b.sig(type).u32(0);
    for (uint64_t x : v) {
        switch (bytesPer) {
            case 1: b.u8(static_cast<uint32_t>(x)); break;
            case 2: b.u16(static_cast<uint32_t>(x)); break;
            case 4: b.u32(static_cast<uint32_t>(x)); break;
            default: b.u64(x); break;
        }
    }
    return b;
}

// Every tag of the profile: the tags a monitor profile must have, then one of
// every other registered type (private signatures for the plain arrays).
std::vector<TagSpec> every_type_tags() {
    return {
        {"desc", desc_tag("Every type", {'E', 'v', 0x00e9}, "Script")},
        {"cprt", text_tag("No copyright")},
        {"wtpt", xyz_tag({0.9505, 1.0, 1.089})},
        {"rXYZ", xyz_tag({0.4361, 0.2225, 0.0139})},
        {"gXYZ", xyz_tag({0.3851, 0.7169, 0.0971})},
        {"bXYZ", xyz_tag({0.1431, 0.0606, 0.7141})},
        {"rTRC", curve_table()},
        {"gTRC", curve_gamma()},
        {"bTRC", curve_linear()},
        {"A2B0", lut_tag(false)},
        {"B2A0", lut_tag(true)},
        {"calt", dtim_tag()},
        {"psd0", data_tag()},
        {"meas", meas_tag()},
        {"view", view_tag()},
        {"tech", sig_tag()},
        {"scrn", scrn_tag()},
        {"ncol", ncol_tag()},
        {"ncl2", ncl2_tag()},
        {"clrt", clrt_tag()},
        {"pseq", pseq_tag()},
        {"bfd ", bfd_tag()},
        {"vcgt", vcgt_tag()},
        {"crdi", crdi_tag()},
        {"zu08", array_tag("ui08", 1, {0, 1, 127, 255, 9})},
        {"zu16", array_tag("ui16", 2, {0, 65535, 4660})},
        {"zu32", array_tag("ui32", 4, {0xffffffffu, 0, 0x12345678})},
        {"zu64", array_tag("ui64", 8, {0xffffffffffffffffull, 0x0123456789abcdefull})},
        {"zf16", array_tag("uf32", 4, {0x00010000, 0xffffffffu, 0x00008000})},
        {"zs15", array_tag("sf32", 4, {0x80000000u, 0x7fffffffu, 0xffff0000u, 0x00001234})},
        {"zmlu", mluc_tag()},
        {"zpar", para_tag()},
        {"zmab", lut_ab_tag(true)},
        {"zmba", lut_ab_tag(false)},
    };
}

std::string text_of(unsigned int sig) {
    return std::string{char(sig >> 24), char(sig >> 16), char(sig >> 8), char(sig)};
}

// The other forms of the types that have more than one: every entry
// replaces the tag of the same signature.
std::vector<TagSpec> other_forms() {
    Bytes vcgt;
    vcgt.sig("vcgt").u32(0).u32(1);
    for (double v : {2.2, 0.0, 1.0, 1.8, 0.0625, 0.9375, 2.5, 0.25, 0.5}) vcgt.s15f16(v);
    Bytes vcgt16;  // two-byte entries, one channel
    vcgt16.sig("vcgt").u32(0).u32(0).u16(1).u16(3).u16(2).u16(0).u16(0x8001).u16(0xffff);
    Bytes bfd;  // UCR a percentage, BG a curve, no text
    bfd.sig("bfd ").u32(0).u32(1).u16(40).u32(2).u16(0x0101).u16(0xfefe);
    Bytes lut;  // one input, four outputs, three grid points
    lut.sig("mft2").u32(0).u8(1).u8(4).u8(3).u8(0);
    for (double v : {1, 0, 0, 0, 1, 0, 0, 0, 1}) lut.s15f16(v);
    lut.u16(2).u16(2);
    for (unsigned k = 0; k < 1 * 2 + 4 * 3 + 4 * 2; k++) lut.u16((k * 4099u + 7u) & 0xffff);
    return {
        {"desc", desc_tag("ASCII only", {}, "")},
        {"psd0", Bytes().sig("data").u32(0).u32(1).u8(0).u8(0xff).u8(0x80)},
        {"bfd ", bfd},
        {"vcgt", vcgt},
        {"crdi", Bytes().sig("crdi").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)},
        {"pseq", Bytes().sig("pseq").u32(0).u32(0)},
        {"scrn", Bytes().sig("scrn").u32(0).u32(0).u32(0)},
        {"ncl2", Bytes().sig("ncl2").u32(0).u32(0).u32(0).u32(0).append(field("")).append(field(""))},
        {"A2B0", lut},
        {"zu08", Bytes().sig("ui08").u32(0)},
        {"zf16", vcgt16},  // a private signature takes any type
        {"zmlu", Bytes().sig("mluc").u32(0).u32(0).u32(12)},
        {"zpar", Bytes().sig("para").u32(0).u16(4).u16(0).s15f16(2.2).s15f16(0.5).s15f16(0.25).s15f16(-1.5)
                     .s15f16(0.125).s15f16(0.0625).s15f16(1.0 / 65536)},
    };
}

std::vector<TagSpec> with_other_forms(std::vector<TagSpec> tags) {
    for (const TagSpec& o : other_forms()) {
        bool replaced = false;
        for (TagSpec& t : tags)
            if (t.sig == o.sig) t.data = o.data, replaced = true;
        EXPECT_TRUE(replaced) << o.sig;
    }
    return tags;
}

unsigned int sig_of(const std::string& s) {
    return (unsigned(uint8_t(s[0])) << 24) | (unsigned(uint8_t(s[1])) << 16) | (unsigned(uint8_t(s[2])) << 8) |
           unsigned(uint8_t(s[3]));
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, uint32_t off, uint32_t size) {
    if (off > b.size() || size > b.size() - off) return {};
    return std::vector<uint8_t>(b.begin() + off, b.begin() + off + size);
}

// Where two byte strings first differ, or "" when they are equal.
std::string difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got == want) return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    std::ostringstream o;
    o << "sizes " << got.size() << " (got) and " << want.size() << " (want), first difference at byte " << at;
    if (at < got.size() && at < want.size()) o << ": " << int(got[at]) << " instead of " << int(want[at]);
    return o.str();
}

// A profile written to memory; empty when the write fails.
std::vector<uint8_t> write_profile(icc* p) {
    MemSink sink(1u << 20);
    int rv = p->write(sink.f, 0);
    EXPECT_EQ(rv, 0) << p->errorText;
    if (rv != 0) return {};
    return std::vector<uint8_t>(sink.buf.begin(), sink.buf.begin() + p->header->size);
}

// The profile dump without the lines that say where each tag was placed.
std::string dump_without_placement(icc* p, int verb) {
    StringFile s;
    p->dump(&s, verb);
    std::istringstream in(s.text);
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("  offset   ", 0) != 0) out += l + "\n";
    return out;
}

std::string tag_dump(icmTagObject* o, int verb) {
    StringFile s;
    o->dump(&s, verb);
    return s.text;
}

}  // namespace

TEST(EveryType, FixturesCoverTheWholeRegistry) {
    std::set<unsigned int> registered, used;
    for (const icmTypeEntry* e = icmTypeRegistry; e->typeSig != icmMaxEnumSig; e++) {
        EXPECT_NE(e->constructor, nullptr) << sig_to_text(e->typeSig);
        registered.insert(e->typeSig);
    }
    for (const TagSpec& t : every_type_tags()) {
        ASSERT_GE(t.data.size(), 8u);
        used.insert(sig_of(std::string(t.data.vec().begin(), t.data.vec().begin() + 4)));
    }
    EXPECT_EQ(registered.size(), 29u);
    EXPECT_EQ(used, registered);
}

namespace {

// Read, load, write, read back and compare the profile of every type under
// the given header.
void check_round_trip(const Bytes& header, const std::vector<TagSpec>& specs) {
    const Bytes original = make_profile(specs, header);
    ProfileFromBytes in(original);
    ASSERT_EQ(in.status, 0) << in.p->errorText;
    ASSERT_EQ(in.p->tagCount, specs.size());
    ASSERT_EQ(in.p->load_all_tags(), 0) << in.p->errorText;

    // Every tag is an object of its registered type, not the fallback.
    for (unsigned int i = 0; i < in.p->tagCount; i++) {
        const icmTag& t = in.p->tags[i];
        SCOPED_TRACE(text_of(t.tagSig));
        ASSERT_NE(t.object, nullptr);
        EXPECT_EQ(dynamic_cast<icmUnknown*>(t.object), nullptr);
        EXPECT_EQ(t.object->typeSig, t.typeSig);
        icmTagConstructor make = icm_find_type(t.typeSig);
        ASSERT_NE(make, nullptr);
        icmTagObject* fresh = make(in.p);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(typeid(*fresh), typeid(*t.object));
        fresh->del();
    }

    const std::vector<icmTag> orig(in.p->tags, in.p->tags + in.p->tagCount);
    const unsigned int predicted = in.p->get_size();
    const std::vector<uint8_t> written = write_profile(in.p);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.size(), predicted);

    ProfileFromBytes back(written);
    ASSERT_EQ(back.status, 0) << back.p->errorText;
    ASSERT_EQ(back.p->tagCount, orig.size());
    for (unsigned int i = 0; i < back.p->tagCount; i++) {
        const icmTag& a = orig[i];
        const icmTag& b = back.p->tags[i];
        SCOPED_TRACE(text_of(a.tagSig));
        EXPECT_EQ(b.tagSig, a.tagSig);
        EXPECT_EQ(b.typeSig, a.typeSig);
        EXPECT_EQ(difference(slice(written, b.offset, b.size), slice(original.vec(), a.offset, a.size)), "");
    }
    // The hand-made tags are exactly what the writer produces, so the whole
    // file, header and placement included, comes back unchanged.
    EXPECT_EQ(difference(written, original.vec()), "");

    ASSERT_EQ(back.p->load_all_tags(), 0) << back.p->errorText;
    EXPECT_EQ(dump_without_placement(back.p, 3), dump_without_placement(in.p, 3));
    for (unsigned int i = 0; i < back.p->tagCount; i++) {
        SCOPED_TRACE(text_of(back.p->tags[i].tagSig));
        for (int verb = 1; verb <= 3; verb++)
            EXPECT_EQ(tag_dump(back.p->tags[i].object, verb), tag_dump(in.p->tags[i].object, verb)) << verb;
    }

    // A second generation writes the same bytes again.
    EXPECT_EQ(difference(write_profile(back.p), written), "");
}

}  // namespace

// A display profile with an XYZ PCS, and an abstract Lab profile, under which
// the named colours and colorants are encoded as version 2 Lab.
TEST(EveryType, ProfileRoundTripsUnchanged) {
    {
        SCOPED_TRACE("mntr RGB XYZ");
        check_round_trip(make_header("mntr", "RGB ", "XYZ "), every_type_tags());
    }
    {
        SCOPED_TRACE("abst Lab Lab");
        check_round_trip(make_header("abst", "Lab ", "Lab "), every_type_tags());
    }
}

// The same with the other layouts of the types that have several.
TEST(EveryType, OtherFormsRoundTripUnchanged) {
    check_round_trip(make_header("mntr", "RGB ", "XYZ "), with_other_forms(every_type_tags()));
}

TEST(EveryType, BuiltWithAddTagWritesTheHandMadeBytes) {
    // A profile with the hand-made header and no tags, filled through add_tag.
    ProfileFromBytes pr(make_profile({}));
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    icc* p = pr.p;
    auto add = [p](const char* sig, const char* type) {
        icmTagObject* o = p->add_tag(sig_of(sig), sig_of(type));
        EXPECT_NE(o, nullptr) << sig << ": " << p->errorText;
        return o;
    };

    auto* desc = static_cast<icmTextDescription*>(add("desc", "desc"));
    ASSERT_NE(desc, nullptr);
    const std::string ascii = "Every type", script = "Script";
    const uint16_t uni[] = {'E', 'v', 0x00e9, 0};
    desc->asciiCount = static_cast<unsigned int>(ascii.size() + 1);
    desc->unicodeCount = 4;
    ASSERT_EQ(desc->allocate(), 0) << p->errorText;
    std::memcpy(desc->asciiText, ascii.c_str(), ascii.size() + 1);
    desc->unicodeLanguage = 0x656e7573;
    std::memcpy(desc->unicodeText, uni, sizeof(uni));
    desc->scriptCode = 3;
    desc->scriptCount = static_cast<unsigned int>(script.size() + 1);
    std::memcpy(desc->scriptText, script.c_str(), script.size() + 1);

    auto* cprt = static_cast<icmText*>(add("cprt", "text"));
    ASSERT_NE(cprt, nullptr);
    const std::string c = "No copyright";
    cprt->size = static_cast<unsigned int>(c.size() + 1);
    ASSERT_EQ(cprt->allocate(), 0) << p->errorText;
    std::memcpy(cprt->data, c.c_str(), c.size() + 1);

    const struct {
        const char* sig;
        icmXYZNumber v;
    } xyz[] = {{"wtpt", {0.9505, 1.0, 1.089}},
               {"rXYZ", {0.4361, 0.2225, 0.0139}},
               {"gXYZ", {0.3851, 0.7169, 0.0971}},
               {"bXYZ", {0.1431, 0.0606, 0.7141}}};
    for (const auto& x : xyz) {
        auto* a = static_cast<icmXYZArray*>(add(x.sig, "XYZ "));
        ASSERT_NE(a, nullptr);
        a->size = 1;
        ASSERT_EQ(a->allocate(), 0) << p->errorText;
        a->data[0] = x.v;
    }

    auto* r = static_cast<icmCurve*>(add("rTRC", "curv"));
    ASSERT_NE(r, nullptr);
    r->flag = CurveFlagSpecified;
    r->size = 5;
    ASSERT_EQ(r->allocate(), 0) << p->errorText;
    const unsigned codes[5] = {0, 0x2000, 0x5a5a, 0xa000, 0xffff};
    for (int i = 0; i < 5; i++) r->data[i] = codes[i] / 65535.0;
    auto* g = static_cast<icmCurve*>(add("gTRC", "curv"));
    ASSERT_NE(g, nullptr);
    g->flag = CurveFlagGamma;
    ASSERT_EQ(g->allocate(), 0) << p->errorText;
    g->data[0] = 0x0233 / 256.0;
    auto* b = static_cast<icmCurve*>(add("bTRC", "curv"));
    ASSERT_NE(b, nullptr);
    b->flag = CurveFlagLinear;
    ASSERT_EQ(b->allocate(), 0) << p->errorText;

    auto* calt = static_cast<icmDateTimeNumber*>(add("calt", "dtim"));
    ASSERT_NE(calt, nullptr);
    calt->year = 2011, calt->month = 12, calt->day = 31, calt->hours = 23, calt->minutes = 59, calt->seconds = 58;

    auto* psd = static_cast<icmData*>(add("psd0", "data"));
    ASSERT_NE(psd, nullptr);
    const std::string ps = "%!PS dict";
    psd->flag = icmDataFlagASCII;
    psd->size = static_cast<unsigned int>(ps.size() + 1);
    ASSERT_EQ(psd->allocate(), 0) << p->errorText;
    std::memcpy(psd->data, ps.c_str(), ps.size() + 1);

    auto* meas = static_cast<icmMeasurement*>(add("meas", "meas"));
    ASSERT_NE(meas, nullptr);
    meas->observer = 2;
    meas->backing[0] = 0.125, meas->backing[1] = 0.25, meas->backing[2] = 0.5;
    meas->geometry = 1, meas->flare = 0.75, meas->illuminant = 3;

    auto* view = static_cast<icmViewingConditions*>(add("view", "view"));
    ASSERT_NE(view, nullptr);
    const double il[3] = {96.5, 100, 82.25}, su[3] = {19.25, 20, 16.5};
    std::memcpy(view->illuminantXYZ, il, sizeof(il));
    std::memcpy(view->surroundXYZ, su, sizeof(su));
    view->illuminantType = 2;

    auto* tech = static_cast<icmSignature*>(add("tech", "sig "));
    ASSERT_NE(tech, nullptr);
    tech->signature = sig_of("fscn");

    auto* u16 = static_cast<icmUInt16Array*>(add("zu16", "ui16"));
    ASSERT_NE(u16, nullptr);
    u16->size = 3;
    ASSERT_EQ(u16->allocate(), 0) << p->errorText;
    u16->data[0] = 0, u16->data[1] = 65535, u16->data[2] = 4660;

    auto* u64 = static_cast<icmUInt64Array*>(add("zu64", "ui64"));
    ASSERT_NE(u64, nullptr);
    u64->size = 2;
    ASSERT_EQ(u64->allocate(), 0) << p->errorText;
    u64->data[0].h = 0xffffffffu, u64->data[0].l = 0xffffffffu;
    u64->data[1].h = 0x01234567u, u64->data[1].l = 0x89abcdefu;

    auto* s15 = static_cast<icmS15Fixed16Array*>(add("zs15", "sf32"));
    ASSERT_NE(s15, nullptr);
    s15->size = 4;
    ASSERT_EQ(s15->allocate(), 0) << p->errorText;
    s15->data[0] = -32768.0, s15->data[1] = 32767.0 + 65535.0 / 65536.0, s15->data[2] = -1.0;
    s15->data[3] = 0x1234 / 65536.0;

    // The same tags, in the same order, by hand.
    std::map<std::string, Bytes> byHand;
    for (const TagSpec& t : every_type_tags()) byHand[t.sig] = t.data;
    std::vector<TagSpec> expected;
    for (unsigned int i = 0; i < p->tagCount; i++) {
        const std::string sig = text_of(p->tags[i].tagSig);
        ASSERT_EQ(byHand.count(sig), 1u) << sig;
        expected.push_back({sig, byHand[sig]});
    }

    const std::vector<uint8_t> written = write_profile(p);
    ASSERT_FALSE(written.empty());
    const Bytes want = make_profile(expected);
    for (unsigned int i = 0; i < p->tagCount; i++) {
        const icmTag& t = p->tags[i];
        SCOPED_TRACE(text_of(t.tagSig));
        EXPECT_EQ(difference(slice(written, t.offset, t.size), expected[i].data.vec()), "");
    }
    EXPECT_EQ(difference(written, want.vec()), "");
}

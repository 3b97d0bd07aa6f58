// Measurement ('meas'), viewing conditions ('view'), signature ('sig ') and
// screening ('scrn') tags.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "icc/tags/measurement.h"
#include "icc/tags/screening.h"
#include "icc/tags/signature.h"
#include "icc/tags/viewing_conditions.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/tag_io.h"

using tagtest::dumped;
using tagtest::read_direct;
using tagtest::written;

namespace {

// The fields add up to 36 bytes: signature 4, reserved 4, observer 4, three backing values 12,
// geometry 4, flare 4 and illuminant 4. The size checks below depend on that total, so a field
// added here also changes the bound in Truncations.
Bytes meas_tag(double flare = 0.5) {
    Bytes t;
    t.sig("meas").u32(0).u32(1).s15f16(0).s15f16(0).s15f16(0).u32(2).u16f16(flare).u32(2);
    return t;
}

// Two XYZ triples of 12 bytes each between an 8-byte header and a 4-byte illuminant type give 36
// bytes. The fractions are multiples of 1/65536, so they survive fixed-point coding exactly and
// can be compared with EXPECT_EQ.
Bytes view_tag() {
    Bytes t;
    t.sig("view").u32(0).s15f16(100.5).s15f16(110.25).s15f16(80).s15f16(20).s15f16(21.5).s15f16(17.25).u32(1);
    return t;
}

Bytes sig_tag() { return Bytes().sig("sig ").u32(0).sig("CRT "); }

// A 16-byte head (signature, reserved word, flags 1, channel count 2) is followed by 12 bytes per
// channel: 16 + 2 * 12 = 40. The two channels differ in each field, so a reader that mixed them up
// would show.
Bytes scrn_tag() {
    Bytes t;
    t.sig("scrn").u32(0).u32(1).u32(2);
    t.s15f16(150.0).s15f16(45.0).u32(2);
    t.s15f16(133.5).s15f16(75.25).u32(7);
    return t;  // 40 bytes
}

// Packs the first four characters with the first in the top byte, so "meas" gives 0x6d656173. The
// string needs four characters, padded with spaces as in "sig ". Going through uint8_t keeps a
// character above 0x7f from sign-extending over the other bytes.
unsigned int sig_of(const std::string& s) {
    return (unsigned(uint8_t(s[0])) << 24) | (unsigned(uint8_t(s[1])) << 16) | (unsigned(uint8_t(s[2])) << 8) |
           unsigned(uint8_t(s[3]));
}

// One well-formed tag with the outcomes expected from it. The tag signature finds it in the
// profile while the type signature picks the reader; they differ for the technology tag, which is
// why both are stored.
struct Fixture {
    std::string sig;  // tag and type signature (the technology tag for 'sig ')
    std::string type;
    Bytes tag;
    std::string dump1;  // verbosity 1
    std::string dump2;  // verbosities 2 and 3
};

// The dump strings are compared whole, so spacing and line ends count, including the second space
// before 50.0%. They must be changed together with the values in the byte builders above.
std::vector<Fixture> fixtures() {
    const std::string meas =
        "Measurement:\n  Standard Observer = 1931 Two Degrees\n"
        "  XYZ for Measurement Backing = 0.000000, 0.000000, 0.000000    [Lab 0.000000, 0.000000, 0.000000]\n"
        "  Measurement Geometry = 0/d or d/0\n  Measurement Flare =  50.0%\n  Standard Illuminant = D65\n";
    const std::string view =
        "Viewing Conditions:\n  XYZ value of illuminant in cd/m^2 = 100.500000, 110.250000, 80.000000\n"
        "  XYZ value of surround in cd/m^2   = 20.000000, 21.500000, 17.250000\n  Illuminant type = D50\n";
    const std::string sig = "Signature\n  Technology = Cathode Ray Tube Display\n";
    // Flags 1 must print as a default screen in lines per cm. ChannelCountAgainstLength covers the
    // opposite case, flags 2, which prints as no default screen in lines per inch.
    const std::string scrn = "Screening:\n  Flags = Default Screen, Lines Per cm\n  No. channels = 2\n";
    // The per-channel part is kept apart because it appears from verbosity 2 on; verbosity 1 stops
    // after the number of channels.
    const std::string channels =
        "    0:\n      Frequency:  150.000000\n      Angle:      45.000000\n      Spot shape: Round\n"
        "    1:\n      Frequency:  133.500000\n      Angle:      75.250000\n      Spot shape: Cross\n";
    // The order of these entries matters: Truncations and AllocationFailures index their own
    // tables with the same position. A new or moved entry needs the same change in both.
    return {
        {"meas", "meas", meas_tag(), meas, meas},
        {"view", "view", view_tag(), view, view},
        {"tech", "sig ", sig_tag(), sig, sig},
        {"scrn", "scrn", scrn_tag(), scrn, scrn + channels},
    };
}

}  // namespace

TEST(FixedLayoutTags, ReadWriteDump) {
    for (const Fixture& fx : fixtures()) {
        // Each tag gets a profile of its own, so a failure in one type can't disturb the reading
        // of the next.
        ProfileFromBytes pr(make_profile({{fx.sig, fx.tag}}).vec());
        ASSERT_EQ(pr.status, 0) << fx.sig << ": " << pr.p->errorText;
        icmTagObject* o = pr.p->read_tag(sig_of(fx.sig));
        ASSERT_NE(o, nullptr) << fx.sig << ": " << pr.p->errorText;
        // For the technology tag this compares with 'sig ', not 'tech': the object reports the
        // type it was read as, not the tag it was found under.
        EXPECT_EQ(o->typeSig, sig_of(fx.type));
        EXPECT_EQ(o->get_size(), fx.tag.size()) << fx.sig;
        // The round trip is compared byte for byte with the input, so the reserved word must come
        // back as zero too.
        EXPECT_EQ(written(o), fx.tag.vec()) << fx.sig;
        EXPECT_EQ(dumped(o, 0), "") << fx.sig;
        EXPECT_EQ(dumped(o, 1), fx.dump1) << fx.sig;
        EXPECT_EQ(dumped(o, 2), fx.dump2) << fx.sig;
        EXPECT_EQ(dumped(o, 3), fx.dump2) << fx.sig;
    }
}

TEST(FixedLayoutTags, DecodedValues) {
    // All four tags share one profile here, so each read has to start at its own tag's position
    // rather than at a fixed place.
    ProfileFromBytes pr(make_profile({{"meas", meas_tag()}, {"view", view_tag()}, {"tech", sig_tag()}, {"scrn", scrn_tag()}}).vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    // The static_cast isn't checked at run time; it holds because the type signature in the tag
    // selects the class. The ASSERT after each read stops the test before a null pointer is used.
    auto* m = static_cast<icmMeasurement*>(pr.p->read_tag(icm_sig("meas")));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->observer, 1u);
    EXPECT_EQ(m->geometry, 2u);
    EXPECT_EQ(m->flare, 0.5);
    EXPECT_EQ(m->illuminant, 2u);
    auto* v = static_cast<icmViewingConditions*>(pr.p->read_tag(icm_sig("view")));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->illuminantXYZ[1], 110.25);
    EXPECT_EQ(v->surroundXYZ[2], 17.25);
    EXPECT_EQ(v->illuminantType, 1u);
    auto* s = static_cast<icmSignature*>(pr.p->read_tag(icm_sig("tech")));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->signature, icm_sig("CRT "));
    auto* sc = static_cast<icmScreening*>(pr.p->read_tag(icm_sig("scrn")));
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->screeningFlags, 1u);
    // This has to be an ASSERT, since the lines after it index channels[1], which exists only with
    // two or more channels.
    ASSERT_EQ(sc->channelCount, 2u);
    EXPECT_EQ(sc->channels[1].frequency, 133.5);
    EXPECT_EQ(sc->channels[1].angle, 75.25);
    EXPECT_EQ(sc->channels[1].spotShape, 7u);
}

// Every truncation fails with the right message (run under the sanitizer
// build to check that nothing beyond the tag's length is read).
TEST(FixedLayoutTags, Truncations) {
    // The bound is exclusive, and a range starts where the one before it ended.
    struct Range {
        unsigned int below;
        const char* message;
    };
    const std::vector<std::vector<Range>> ranges = {
        {{36, "icmMeasurement_read: Tag too small to be legal"}},
        {{36, "icmViewingConditions_read: Tag too small to be legal"}},
        {{12, "icmSignature_read: Tag too small to be legal"}},
        {{16, "icmScreening_read: Tag too small to be legal"},
         {40, "icmScreening_read: Data too short to read Screening Data"}},
    };
    // Entry k of this list belongs to entry k of the ranges above.
    std::vector<Fixture> fx = fixtures();
    for (size_t k = 0; k < fx.size(); k++) {
        ProfileFromBytes pr(make_profile({{fx[k].sig, fx[k].tag}}).vec());
        ASSERT_EQ(pr.status, 0);
        // Declared outside the range loop so that it carries over. For screening, lengths 0 to 15
        // expect the first message and 16 to 39 the second: from 16 on the count of 2 is readable,
        // but its 40 bytes aren't all there.
        unsigned int len = 0;
        for (const Range& r : ranges[k]) {
            for (; len < r.below; len++) {
                // Cleared before each read, because neighbouring lengths expect the same text and
                // a message left from the previous one would otherwise pass.
                pr.p->errorText[0] = '\0';
                EXPECT_EQ(read_direct(pr.p, sig_of(fx[k].sig), sig_of(fx[k].type), len), 1)
                    << fx[k].sig << " length " << len;
                EXPECT_STREQ(pr.p->errorText, r.message) << fx[k].sig << " length " << len;
            }
        }
        // Shows that the last bound is the tag's full size, so the read that follows, which must
        // succeed, uses exactly one byte more than the longest failing length.
        EXPECT_EQ(len, fx[k].tag.size());
        EXPECT_EQ(read_direct(pr.p, sig_of(fx[k].sig), sig_of(fx[k].type), len), 0) << fx[k].sig;
    }
}

TEST(FixedLayoutTags, WrongTypeSignature) {
    // The tag is 4 + 60 = 64 bytes, longer than the minimum of any of the four types, so the size
    // checks pass and the type signature is what fails.
    ProfileFromBytes pr(make_profile({{"zzzz", Bytes().sig("abcd").zeros(60)}}).vec());
    ASSERT_EQ(pr.status, 0);
    struct Case {
        const char* type;
        const char* message;
    };
    const Case cases[] = {
        {"meas", "icmMeasurement_read: Wrong tag type for icmMeasurement"},
        {"view", "icmViewingConditions_read: Wrong tag type for icmViewingConditions"},
        {"sig ", "icmSignaturSignatureng tag type for icmSignature"},
        {"scrn", "icmScreening_read: Wrong tag type for icmScreening"},
    };
    for (const Case& c : cases) {
        // The reader is chosen by c.type instead of by the signature stored in the tag, which is
        // how a reader gets to see a foreign type at all.
        EXPECT_EQ(read_direct(pr.p, icm_sig("zzzz"), sig_of(c.type), 64), 1) << c.type;
        EXPECT_STREQ(pr.p->errorText, c.message);
    }
}

TEST(Screening, ChannelCountAgainstLength) {
    struct Case {
        const char* what;
        unsigned int count;
        const char* message;  // nullptr: reads
    };
    // A channel takes 12 bytes in the tag but 24 in memory, and the second figure sets the
    // overflow limit: 0x0AAAAAAA * 24 = 0xFFFFFFF0 still fits 32 bits, while 0x0AAAAAAB * 24 =
    // 0x100000008 would wrap to 8.
    const Case cases[] = {
        {"16 bytes, no channel", 0, nullptr},
        {"16 bytes, one channel", 1, "icmScreening_read: Data too short to read Screening Data"},
        {"16 bytes, 100 million channels", 100000000u, "icmScreening_read: Data too short to read Screening Data"},
        // The largest count whose array fits 32 bits, and the smallest that
        // does not: the allocation's overflow comes before the data bound.
        {"16 bytes, 0x0AAAAAAA channels", 0x0AAAAAAAu, "icmScreening_read: Data too short to read Screening Data"},
        {"16 bytes, 0x0AAAAAAB channels", 0x0AAAAAABu, "icmScreening_alloc: size overflow"},
        {"16 bytes, all-ones count", 0xffffffffu, "icmScreening_alloc: size overflow"},
    };
    for (const Case& c : cases) {
        Bytes t;
        // Just the 16-byte head is written, whatever the count claims, so zero is the one count
        // that agrees with the data.
        t.sig("scrn").u32(0).u32(2).u32(c.count);
        // Declared outside the inner block so that it outlives the profile that allocates through
        // it and can still be asked for its largest request afterwards. An array for 100 million
        // channels would show up there as 2.4 GB.
        tagtest::RecordingAlloc al;
        {
            ProfileFromBytes pr(make_profile({{"scrn", t}}).vec(), &al);
            ASSERT_EQ(pr.status, 0);
            icmTagObject* o = pr.p->read_tag(icm_sig("scrn"));
            if (c.message == nullptr) {
                ASSERT_NE(o, nullptr) << c.what << ": " << pr.p->errorText;
                EXPECT_EQ(written(o), t.vec());
                EXPECT_EQ(dumped(o, 3), "Screening:\n  Flags = No Default Screen, Lines Per Inch\n  No. channels = 0\n");
            } else {
                EXPECT_EQ(o, nullptr) << c.what;
                EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
            }
        }
        // The count is checked against the data before the channel array is allocated.
        EXPECT_LT(al.largest, 4096u) << c.what;
    }
}

TEST(FixedLayoutTags, WriteFailures) {
    struct Case {
        const char* what;
        const char* sig;
        // A plain function pointer is enough because the lambdas capture nothing. Each one casts
        // to a concrete class, so it must be paired with the sig of that class.
        void (*spoil)(icmTagObject*);
        const char* message;
    };
    // The values lie just outside what the fields can hold: s15Fixed16 runs from -32768 to just
    // under 32768, so 40000 and -40000 fail, while the flare is unsigned and fails on any negative
    // number such as -0.1. The signature tag has no such field and so no case.
    const Case cases[] = {
        {"flare -0.1", "meas", [](icmTagObject* o) { static_cast<icmMeasurement*>(o)->flare = -0.1; },
         "icmMeasurementa_write, flare: write_U16Fixed16Number() failed"},
        {"backing X 40000", "meas", [](icmTagObject* o) { static_cast<icmMeasurement*>(o)->backing[0] = 40000; },
         "icmMeasurement, backing: write_XYZNumber error"},
        {"illuminant Y -40000", "view",
         [](icmTagObject* o) { static_cast<icmViewingConditions*>(o)->illuminantXYZ[1] = -40000; },
         "icmViewingConditions: write_XYZNumber error"},
        {"surround Z 40000", "view", [](icmTagObject* o) { static_cast<icmViewingConditions*>(o)->surroundXYZ[2] = 40000; },
         "icmViewingConditions: write_XYZNumber error"},
        {"frequency 40000", "scrn", [](icmTagObject* o) { static_cast<icmScreening*>(o)->channels[0].frequency = 40000; },
         "icmScreening_write: write_ScreeningData() failed"},
        {"angle -40000", "scrn", [](icmTagObject* o) { static_cast<icmScreening*>(o)->channels[1].angle = -40000; },
         "icmScreening_write: write_ScreeningData() failed"},
    };
    for (const Case& c : cases) {
        // Chosen by first letter, with screening as the fallback; a case for another tag needs its
        // own branch.
        Bytes t = c.sig[0] == 'm' ? meas_tag() : c.sig[0] == 'v' ? view_tag() : scrn_tag();
        ProfileFromBytes pr(make_profile({{c.sig, t}}).vec());
        icmTagObject* o = pr.p->read_tag(sig_of(c.sig));
        ASSERT_NE(o, nullptr) << c.what;
        // The object is spoiled after a good read, so the failure can only come from writing.
        c.spoil(o);
        int rv = 0;
        written(o, &rv);
        EXPECT_EQ(rv, 1) << c.what;
        EXPECT_STREQ(pr.p->errorText, c.message) << c.what;
    }
}

// Tags built through the profile write the hand-made bytes.
TEST(FixedLayoutTags, BuiltTagsMatchHandMadeBytes) {
    ProfileFromBytes pr(make_profile({}).vec());
    ASSERT_EQ(pr.status, 0) << pr.p->errorText;
    auto* m = static_cast<icmMeasurement*>(pr.p->add_tag(icm_sig("meas"), icm_sig("meas")));
    ASSERT_NE(m, nullptr) << pr.p->errorText;
    // The backing isn't set, so matching the zeros in meas_tag() also shows that a newly added
    // measurement starts with a zero backing.
    m->observer = 1;
    m->geometry = 2;
    m->flare = 0.5;
    m->illuminant = 2;
    EXPECT_EQ(written(m), meas_tag().vec());
    auto* v = static_cast<icmViewingConditions*>(pr.p->add_tag(icm_sig("view"), icm_sig("view")));
    ASSERT_NE(v, nullptr) << pr.p->errorText;
    const double il[3] = {100.5, 110.25, 80}, su[3] = {20, 21.5, 17.25};
    for (int i = 0; i < 3; i++) v->illuminantXYZ[i] = il[i], v->surroundXYZ[i] = su[i];
    v->illuminantType = 1;
    EXPECT_EQ(written(v), view_tag().vec());
    // The tag and type signatures are given separately, and this is the one pair here where they
    // differ.
    auto* s = static_cast<icmSignature*>(pr.p->add_tag(icm_sig("tech"), icm_sig("sig ")));
    ASSERT_NE(s, nullptr) << pr.p->errorText;
    s->signature = icm_sig("CRT ");
    EXPECT_EQ(written(s), sig_tag().vec());
    auto* sc = static_cast<icmScreening*>(pr.p->add_tag(icm_sig("scrn"), icm_sig("scrn")));
    ASSERT_NE(sc, nullptr) << pr.p->errorText;
    sc->screeningFlags = 1;
    sc->channelCount = 2;
    // Must come after channelCount is set, which gives the array its size, and before the first
    // channel is stored.
    ASSERT_EQ(sc->allocate(), 0);
    sc->channels[0] = {150.0, 45.0, 2};
    sc->channels[1] = {133.5, 75.25, 7};
    EXPECT_EQ(written(sc), scrn_tag().vec());
}

// Every allocation of a read can fail: status 2, the right message, no leak.
TEST(FixedLayoutTags, AllocationFailures) {
    struct Expect {
        std::string sig;
        std::set<std::string> messages;
    };
    // Lists the messages that must turn up at some point, in the order of fixtures(). Screening
    // has two because its channel array is allocated separately from the object.
    const Expect expects[] = {
        {"meas", {"icmMeasurement_read: malloc() failed"}},
        {"view", {"icmViewingConditions_read: malloc() failed"}},
        {"tech", {"icmSignature_read: malloc() failed"}},
        {"scrn", {"icmScreening_read: malloc() failed", "icmScreening_alloc: malloc() of icmScreening data failed"}},
    };
    std::vector<Fixture> fx = fixtures();
    for (size_t k = 0; k < fx.size(); k++) {
        std::set<std::string> seen;
        // Fails the first allocation, then the second and so on, until a read gets through without
        // reaching the failing one.
        for (unsigned long n = 1; n <= 10; n++) {
            // Outlives the profile in the inner block, so live() is asked only after the profile
            // has released its memory.
            FailingAlloc al;
            bool done = false;
            {
                ProfileFromBytes pr(make_profile({{fx[k].sig, fx[k].tag}}).vec(), &al);
                ASSERT_EQ(pr.status, 0);
                // Armed after the profile is open, so the count covers the allocations of
                // read_tag() and opening can't be the step that fails.
                al.fail_at(n);
                icmTagObject* o = pr.p->read_tag(sig_of(fx[k].sig));
                if (!al.failed()) {
                    ASSERT_NE(o, nullptr) << fx[k].sig << ": " << pr.p->errorText;
                    done = true;
                } else {
                    EXPECT_EQ(o, nullptr);
                    EXPECT_EQ(pr.p->errorCode, 2) << fx[k].sig << " allocation " << n;
                    // Messages are gathered rather than matched to n, so the test doesn't depend
                    // on the order of allocations or on how many others a read makes.
                    seen.insert(pr.p->errorText);
                }
            }
            EXPECT_EQ(al.live(), 0) << fx[k].sig << " allocation " << n;
            if (done) break;
        }
        for (const std::string& m : expects[k].messages) EXPECT_EQ(seen.count(m), 1u) << fx[k].sig << ": " << m;
    }
}

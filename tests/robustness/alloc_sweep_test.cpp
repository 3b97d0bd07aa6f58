// Allocation-failure sweeps over the real-world version 2 and 4 profiles
// (the latter read with allowV4): the 1st,
// 2nd, ... allocation of a read, a full load, a dump, a lookup selection, a
// lookup and a write fails in turn. Every run either fails with a status and
// a message, or succeeds because the failed allocation was optional; and
// after del no block is left in the failing allocator.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "icc/colour/lookup.h"
#include "icc/core/icc.h"
#include "tests/support/failing_alloc.h"
#include "tests/support/memfile.h"

namespace {

std::vector<std::string> v2_profiles() {
    std::vector<std::string> out;
    for (const std::string& path : corpus_profiles()) {
        std::vector<uint8_t> b = read_file_bytes(path);
        if (b.size() >= 128 && (b[8] == 2 || b[8] == 4) && b[36] == 'a' && b[37] == 'c' && b[38] == 's' &&
            b[39] == 'p')
            out.push_back(path);
    }
    return out;
}

// Allocation numbers to fail out of n: all of them when there are few,
// otherwise the first and last 40 and an even sample in between, so that a
// profile with thousands of allocations stays quick.
std::vector<unsigned long> indices(unsigned long n) {
    std::set<unsigned long> s;
    const unsigned long edge = 40, middle = 120;
    for (unsigned long i = 1; i <= n; i++)
        if (n <= 2 * edge + middle || i <= edge || i + edge > n) s.insert(i);
    if (n > 2 * edge + middle)
        for (unsigned long k = 0; k < middle; k++) s.insert(edge + 1 + k * (n - 2 * edge) / middle);
    return {s.begin(), s.end()};
}

// The profile read from its bytes through the failing allocator, with the
// steps before the one under test done without failures.
struct Subject {
    FailingAlloc al;
    std::vector<uint8_t> bytes;
    icc* p = nullptr;
    icmFile* f = nullptr;
    explicit Subject(const std::vector<uint8_t>& b) : bytes(b) {
        p = new_icc_with_allocator(&al);
        if (p != nullptr) p->allowV4 = true;
        // The file object is the caller's: it lives on its own heap.
        f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
    ~Subject() {
        if (f) f->del();
    }
};

enum class Stage { Read, Load, Dump, Select, Lookup, Write };

const char* stage_name(Stage s) {
    switch (s) {
    case Stage::Read: return "read";
    case Stage::Load: return "load_all_tags";
    case Stage::Dump: return "dump";
    case Stage::Select: return "get_luobj";
    case Stage::Lookup: return "lookup";
    case Stage::Write: return "write";
    }
    return "?";
}

// One run with allocation failAt (0: none) of the stage failing. Returns the
// allocations the stage asked for; records test failures with the context.
unsigned long run(const std::vector<uint8_t>& bytes, Stage stage, unsigned long failAt, const std::string& ctx) {
    Subject s(bytes);
    if (s.p == nullptr || s.f == nullptr) {
        ADD_FAILURE() << ctx << ": set-up failed";
        return 0;
    }
    icc* p = s.p;
    auto arm = [&] {
        p->errorText[0] = '\0';
        p->errorCode = 0;
        s.al.fail_at(failAt);
    };
    const unsigned long before_calls = s.al.calls();
    unsigned long start = before_calls;
    int rv = 0;
    bool hasStatus = true;
    icmLookup* lu = nullptr;
    std::vector<uint8_t> out;
    icmFile* of = nullptr;

    if (stage == Stage::Read) {
        arm();
        start = s.al.calls();
        rv = p->read(s.f, 0);
    } else {
        if (p->read(s.f, 0) != 0) {
            ADD_FAILURE() << ctx << ": read failed without a failing allocation: " << p->errorText;
            p->del();
            return 0;
        }
        if (stage == Stage::Load) {
            arm();
            start = s.al.calls();
            rv = p->load_all_tags();
        } else if (stage == Stage::Select) {
            arm();
            start = s.al.calls();
            lu = p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm);
            // Some profiles offer no forward lookup at all: only a failure
            // caused by the allocator counts then.
            rv = lu == nullptr ? (s.al.failed() ? p->errorCode : 0) : 0;
            if (lu == nullptr && s.al.failed() && rv == 0) rv = -1;
        } else if (stage == Stage::Lookup) {
            lu = p->get_luobj(icmBwd, icmDefaultIntent, 0, icmLuOrdNorm);
            if (lu == nullptr) lu = p->get_luobj(icmFwd, icmDefaultIntent, 0, icmLuOrdNorm);
            if (lu == nullptr) {
                p->del();
                EXPECT_EQ(s.al.live(), 0) << ctx;
                return 0;
            }
            arm();
            start = s.al.calls();
            double in[16] = {0.5, 0.4, 0.3, 0.2}, o[16] = {};
            int st = lu->lookup(o, in);
            st |= lu->lookup_inverse_input(o, in);
            // Lookups report failure with a status above 1.
            rv = st > 1 ? st : 0;
        } else {
            if (p->load_all_tags() != 0) {
                ADD_FAILURE() << ctx << ": load failed without a failing allocation: " << p->errorText;
                p->del();
                return 0;
            }
            if (stage == Stage::Dump) {
                StringFile sf;
                arm();
                start = s.al.calls();
                p->dump(&sf, 3);
                hasStatus = false;  // a dump has no status: it must only be safe
            } else if (icc_check_legal(p) != 0) {
                // The writer refuses it whatever the allocator does (two
                // version 4 output profiles lack their colorimetric tables).
                p->del();
                EXPECT_EQ(s.al.live(), 0) << ctx;
                return 0;
            } else {
                unsigned int n = p->get_size();
                out.resize(n);
                of = new_icmFileMem(out.data(), n);
                arm();
                start = s.al.calls();
                rv = p->write(of, 0);
            }
        }
    }
    const unsigned long used = s.al.calls() - start;
    const bool failed = s.al.failed();
    s.al.fail_at(0);
    if (hasStatus) {
        if (failed) {
            // Reading, loading and writing need every allocation they ask
            // for. A lookup selection may do without an optional tag (a
            // media white point that could not be read counts as absent
            // for a relative intent), a lookup without an optional index.
            // A failure carries a status and a message.
            if (stage == Stage::Read || stage == Stage::Load || stage == Stage::Write) {
                EXPECT_NE(rv, 0) << ctx << ": the allocation failed but the stage reported success";
            }
            if (rv != 0) {
                EXPECT_GT(rv, 0) << ctx;
                EXPECT_NE(p->errorText[0], '\0') << ctx << ": status " << rv << " without a message";
            }
        } else {
            EXPECT_EQ(rv, 0) << ctx << ": " << p->errorText;
        }
    }
    if (lu != nullptr) lu->del();
    p->del();
    if (of != nullptr) of->del();
    EXPECT_EQ(s.al.live(), 0) << ctx << ": blocks left after del";
    (void)before_calls;
    return used;
}

class AllocSweep : public ::testing::TestWithParam<Stage> {};

TEST_P(AllocSweep, EveryAllocationFailsInTurnOnTheCorpus) {
    if (!corpus_available()) GTEST_SKIP() << "no profile corpus under " << corpus_dir();
    const std::vector<std::string> profiles = v2_profiles();
    if (profiles.empty()) GTEST_SKIP() << "no version 2 profile under " << corpus_dir();
    const Stage stage = GetParam();
    unsigned long runs = 0, failingRuns = 0;
    for (const std::string& path : profiles) {
        const std::vector<uint8_t> bytes = read_file_bytes(path);
        const std::string base = path + " " + stage_name(stage);
        const unsigned long n = run(bytes, stage, 0, base + " (no failure)");
        for (unsigned long i : indices(n)) {
            run(bytes, stage, i, base + " failing allocation " + std::to_string(i) + " of " + std::to_string(n));
            runs++;
            failingRuns++;
        }
        if (::testing::Test::HasFailure()) break;  // one profile's report is enough
    }
    // The stages that must allocate did so on some profile.
    if (stage != Stage::Dump && stage != Stage::Lookup) {
        EXPECT_GT(failingRuns, 0u);
    }
    std::printf("%s: %lu runs with a failing allocation over %zu profiles\n", stage_name(stage), failingRuns,
                profiles.size());
    RecordProperty("runs", static_cast<int>(runs));
}

INSTANTIATE_TEST_SUITE_P(Stages, AllocSweep,
                         ::testing::Values(Stage::Read, Stage::Load, Stage::Dump, Stage::Select, Stage::Lookup,
                                           Stage::Write),
                         [](const ::testing::TestParamInfo<Stage>& i) {
                             std::string s = stage_name(i.param);
                             for (char& c : s)
                                 if (c == '_') c = 'X';
                             return s;
                         });

}  // namespace

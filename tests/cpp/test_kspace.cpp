/*
 * Exercises the k-space building blocks one at a time. These are the integer-to-k-vector scaling,
 * the environment switch for the sincos backend, the lane-wise sin/cos and phase kernels, the plan
 * that cuts sampled frames into work units, and the shell lookup of a window. Most expectations
 * compare exact doubles, so they pin down both the rounding and the order of operations, not just
 * the values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/k_vectors.hpp"
#include "kspace/kshells/ssf_driver.hpp"
#include "kspace/shell_window.hpp"
#include "kspace/sincos.hpp"

namespace {

using velmora::SincosBackend;

// Each integer is multiplied by 2π once, so every expected value is the single rounded product
// 6.283185307179586 × n, compared bit for bit.
TEST(KVectors, ScalesEachComponentOnce) {
    // Three triples read as x, y, z: (1, 0, -2), (0, 0, 0) and (1000000, -7, 3).
    const std::vector<std::int32_t> n = {1, 0, -2, 0, 0, 0, 1000000, -7, 3};
    const auto k = velmora::build_k_vectors(n.data(), 3);
    ASSERT_EQ(k.kx.size(), 3u);
    EXPECT_EQ(k.kx[0], 6.283185307179586);
    EXPECT_EQ(k.ky[0], 0.0);
    EXPECT_EQ(k.kz[0], -12.566370614359172);
    EXPECT_EQ(k.kx[1], 0.0);
    EXPECT_EQ(k.ky[1], 0.0);
    EXPECT_EQ(k.kz[1], 0.0);
    EXPECT_EQ(k.kx[2], 6.283185307179586 * 1000000.0);
    EXPECT_EQ(k.ky[2], 6.283185307179586 * -7.0);
    EXPECT_EQ(k.kz[2], 6.283185307179586 * 3.0);
}

TEST(KVectors, EmptyTable) {
    // With a count of zero the null pointer is never read, and all three component arrays stay
    // empty.
    const auto k = velmora::build_k_vectors(nullptr, 0);
    EXPECT_TRUE(k.kx.empty() && k.ky.empty() && k.kz.empty());
}

TEST(KVectors, ReadsUnalignedTriples) {
    const std::int32_t n[3] = {3, -4, 5};
    // The triples start one byte into a byte buffer, so they are not at int32 alignment; the
    // values must still come out the same.
    unsigned char buf[sizeof n + 1];
    std::memcpy(buf + 1, n, sizeof n);
    const auto k = velmora::build_k_vectors(buf + 1, 1);
    EXPECT_EQ(k.kx[0], 6.283185307179586 * 3.0);
    EXPECT_EQ(k.ky[0], 6.283185307179586 * -4.0);
    EXPECT_EQ(k.kz[0], 6.283185307179586 * 5.0);
}

struct EnvCase {
    // nullopt means the variable is unset, as opposed to set to an empty string.
    std::optional<std::string> value;
    SincosBackend expected;
};

class BackendDetection : public ::testing::TestWithParam<EnvCase> {};

TEST_P(BackendDetection, ReadsVariable) {
    const auto &c = GetParam();
    if (c.value)
        ::setenv("VELMORA_SINCOS_BACKEND", c.value->c_str(), 1);
    else
        ::unsetenv("VELMORA_SINCOS_BACKEND");
    // The variable is removed afterwards so that no later test sees this case's value.
    EXPECT_EQ(velmora::detect_sincos_backend(), c.expected);
    ::unsetenv("VELMORA_SINCOS_BACKEND");
}

// Only the exact spellings "scalar" and "SCALAR" select the scalar backend; mixed case, a trailing
// space, an empty value, any other word or no variable all give the default.
INSTANTIATE_TEST_SUITE_P(Values, BackendDetection,
                         ::testing::Values(EnvCase{std::nullopt, SincosBackend::kDefault},
                                           EnvCase{"", SincosBackend::kDefault},
                                           EnvCase{"vector", SincosBackend::kDefault},
                                           EnvCase{"Scalar", SincosBackend::kDefault},
                                           EnvCase{"scalar ", SincosBackend::kDefault},
                                           EnvCase{"scalar", SincosBackend::kScalar},
                                           EnvCase{"SCALAR", SincosBackend::kScalar}));

// Every lane count, in both loop forms, gives each lane the library's own
// sincos / cos of its phase and leaves the slots past the block untouched.
class LaneSteps : public ::testing::TestWithParam<int> {};

TEST_P(LaneSteps, MatchLibraryPerLane) {
    const int nl = GetParam();
    double phase[velmora::kLaneBlock];
    // The phases spread over positive and negative values: lane 0 gets 0.37, lane 1 gets 0.37 +
    // 13.1 − 50 = −36.53.
    for (int l = 0; l < velmora::kLaneBlock; ++l) phase[l] = 0.37 + 13.1 * l - 50.0 * (l % 3);
    for (SincosBackend mode : {SincosBackend::kDefault, SincosBackend::kScalar}) {
        double s[velmora::kLaneBlock], c[velmora::kLaneBlock];
        // The −99 sentinel shows any write past the first nl lanes.
        for (int l = 0; l < velmora::kLaneBlock; ++l) s[l] = c[l] = -99.0;
        velmora::sincos_lanes(mode, phase, nl, s, c);
        for (int l = 0; l < velmora::kLaneBlock; ++l) {
            if (l < nl) {
                double es, ec;
                ::sincos(phase[l], &es, &ec);
                EXPECT_EQ(s[l], es);
                EXPECT_EQ(c[l], ec);
            } else {
                EXPECT_EQ(s[l], -99.0);
                EXPECT_EQ(c[l], -99.0);
            }
        }
    }
    double c[velmora::kLaneBlock];
    for (double &v : c) v = -99.0;
    velmora::cos_lanes(phase, nl, c);
    for (int l = 0; l < velmora::kLaneBlock; ++l) EXPECT_EQ(c[l], l < nl ? std::cos(phase[l]) : -99.0);
}

// The range covers 1 .. kLaneBlock, so every partial block and the full block are tested; zero
// lanes are not.
INSTANTIATE_TEST_SUITE_P(Counts, LaneSteps, ::testing::Range(1, velmora::kLaneBlock + 1));

TEST(LanePhases, GroupedAsWritten) {
    const double kx[2] = {0.1, 6.283185307179586}, ky[2] = {0.7, -3.0}, kz[2] = {1e8, 0.3};
    double phase[2];
    // The expected phase is (x·kx + y·ky) + z·kz in that grouping; with kz = 1e8 and z = 1e-8 the
    // last term is about 1, so another grouping could round differently and fail the exact
    // comparison.
    velmora::lane_phases(kx, ky, kz, 2, 0.3, 0.6, 1e-8, phase);
    for (int l = 0; l < 2; ++l) {
        const double xy = 0.3 * kx[l] + 0.6 * ky[l];
        EXPECT_EQ(phase[l], xy + 1e-8 * kz[l]);
    }
}

}  // namespace

namespace {

struct UnitRow {
    std::int64_t first, n_frames, k0, k1;
    bool ends_chunk;
    bool operator==(const UnitRow &) const = default;
};

// Copies each unit in plan order into comparable rows.
std::vector<UnitRow> units_of(const velmora::SsfUnitPlan &plan) {
    std::vector<UnitRow> out;
    for (std::int64_t u = 0; u < plan.size(); ++u) {
        const auto x = plan.unit(u);
        out.push_back({x.first, x.n_frames, x.k0, x.k1, x.ends_chunk});
    }
    return out;
}

TEST(SsfUnits, FramesThenLaneBlocksWithChunkEnds) {
    // Frames 1, 4, 7, 10 of [1, 12), chunks of 2, 1 and 1 sampled frames; 20
    // wave vectors of many atoms: units of one lane block (8, 8, 4).
    const auto frames = velmora::sample_frames(1, 12, 3);
    EXPECT_EQ(frames.count, 4);
    // Frame 1 is the first of two frames in chunk 0, so its last unit does not end a chunk. Frames
    // 4, 7 and 10 each end their chunk.
    const velmora::SsfUnitPlan plan(frames, 3, 20, 1 << 20);
    std::vector<UnitRow> want;
    const std::int64_t f[4] = {1, 4, 7, 10};
    for (int g = 0; g < 4; ++g) {
        want.push_back({f[g], 1, 0, 8, false});
        want.push_back({f[g], 1, 8, 16, false});
        want.push_back({f[g], 1, 16, 20, g != 0});
    }
    EXPECT_EQ(units_of(plan), want);
}

TEST(SsfUnits, SmallFramesShareUnitsWithinTheirChunk) {
    // 100 frames of 4 atoms and 1000 wave vectors on 3 threads: chunks of 34,
    // 33 and 33 frames, units of 4 frames that never cross a chunk's end.
    const velmora::SsfUnitPlan plan(velmora::sample_frames(0, 100, 1), 3, 1000, 4);
    const auto units = units_of(plan);
    ASSERT_EQ(units.size(), 27u);
    EXPECT_EQ(units[0], (UnitRow{0, 4, 0, 1000, false}));
    EXPECT_EQ(units[8], (UnitRow{32, 2, 0, 1000, true}));
    EXPECT_EQ(units[9], (UnitRow{34, 4, 0, 1000, false}));
    EXPECT_EQ(units[26], (UnitRow{99, 1, 0, 1000, true}));
    // The frame total shows that each frame is covered exactly once.
    std::int64_t frames = 0;
    for (const auto &u : units) frames += u.n_frames;
    EXPECT_EQ(frames, 100);
}

TEST(SsfUnits, NoWaveVectorsStillVisitEveryFrame) {
    const velmora::SsfUnitPlan plan(velmora::sample_frames(2, 7, 2), 2, 0, 10);
    // Frames 2, 4 and 6 on 2 threads fall into chunks {2, 4} and {6}. Each frame still gets a
    // unit, with an empty range k0 = k1 = 0.
    EXPECT_EQ(units_of(plan), (std::vector<UnitRow>{{2, 1, 0, 0, false}, {4, 1, 0, 0, true}, {6, 1, 0, 0, true}}));
}

TEST(SsfUnits, HugeStrideNeitherOverflowsNorRepeats) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // The next frame would be 5 + (max − 1), which does not fit in 64 bits, so the sampling must
    // stop at one frame instead of wrapping.
    const auto frames = velmora::sample_frames(5, big, big - 1);
    EXPECT_EQ(frames.count, 1);
    // One frame on 8 threads yields one unit, and it ends its chunk.
    const velmora::SsfUnitPlan plan(frames, 8, 3, 1);
    EXPECT_EQ(units_of(plan), (std::vector<UnitRow>{{5, 1, 0, 3, true}}));
}

TEST(ShellWindow, MarginsAndRange) {
    // The four shells are 0 .. 3; any input without a valid shell gets −1 rather than a clamped
    // index. That includes a value at or below the lower edge, at the upper edge, NaN, or a shell
    // number too large for 32 bits.
    const auto w = velmora::make_shell_window(1.0, 2.0, 0.5, 4);
    EXPECT_EQ(velmora::shell_of(w, 1.0), -1);        // |k| = k_min: below the window
    EXPECT_EQ(velmora::shell_of(w, 1.0 + 1e-9), 2);  // just inside
    EXPECT_EQ(velmora::shell_of(w, 4.0), -1);        // |k| = k_max gives shell 4 = nbins
    EXPECT_EQ(velmora::shell_of(w, 3.9), 3);
    EXPECT_EQ(velmora::shell_of(w, std::nan("")), -1);
    const auto tiny = velmora::make_shell_window(0.0, 10.0, 1e-300, 4);
    EXPECT_EQ(velmora::shell_of(tiny, 1.0), -1);  // shell number beyond 32 bits
}

}  // namespace

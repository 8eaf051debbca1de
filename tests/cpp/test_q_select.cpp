#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/cell.hpp"
#include "kspace/q_select.hpp"

namespace {

using velmora::FrameQSelection;
using velmora::select_q_for_frame;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// |q| of triple n for the cell H, formed as the selection forms it.
double q_len(const double *H, const std::int32_t *n) {
    double inv[9];
    EXPECT_TRUE(velmora::invert_cell(H, velmora::kWaveVectorCellRule, inv));
    double q2 = 0.0;
    double q[3];
    for (int i = 0; i < 3; ++i) {
        const double a0 = 6.283185307179586 * inv[3 * i], a1 = 6.283185307179586 * inv[3 * i + 1],
                     a2 = 6.283185307179586 * inv[3 * i + 2];
        q[i] = (n[0] * a0 + n[1] * a1) + n[2] * a2;
    }
    q2 = (q[0] * q[0] + q[1] * q[1]) + q[2] * q[2];
    return std::sqrt(q2);
}

const double kTriclinic[9] = {4.0, 0.0, 0.0, 1.3, 3.8, 0.0, 0.4, -0.7, 4.2};

TEST(InvertCell, TimesTheCellIsTheIdentity) {
    double inv[9];
    ASSERT_TRUE(velmora::invert_cell(kTriclinic, velmora::kWaveVectorCellRule, inv));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += kTriclinic[3 * i + k] * inv[3 * k + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
        }
}

TEST(InvertCell, SingularBelowTheThresholdOnly) {
    double inv[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    const double below[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0.99e-18};
    EXPECT_FALSE(velmora::invert_cell(below, velmora::kWaveVectorCellRule, inv));
    EXPECT_EQ(inv[0], 7.0);  // left as it was
    const double at[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1e-18};
    EXPECT_TRUE(velmora::invert_cell(at, velmora::kWaveVectorCellRule, inv));
    EXPECT_EQ(inv[8], 1.0 / 1e-18);
    const double nan_cell[9] = {1, 0, 0, 0, kNaN, 0, 0, 0, 1};
    // a NaN determinant is not singular
    EXPECT_TRUE(velmora::invert_cell(nan_cell, velmora::kWaveVectorCellRule, inv));
}

struct Selection {
    bool usable;
    std::vector<std::int32_t> q, shell;
    std::vector<std::int64_t> counts;
};

Selection run(const std::vector<std::int32_t> &triples, const double *H, std::int32_t nbins, double q_min,
              double q_max, double dq, FrameQSelection &sel) {
    const bool ok = select_q_for_frame(triples.data(), static_cast<std::int64_t>(triples.size() / 3), H, nbins,
                                       q_min, q_max, dq, sel);
    // the frame's per-shell triple counts, as its users add them
    std::vector<std::int64_t> counts(static_cast<std::size_t>(nbins), 0);
    for (const std::int32_t b : sel.selected_shell) ++counts.at(static_cast<std::size_t>(b));
    return {ok, sel.selected_q, sel.selected_shell, counts};
}

Selection run(const std::vector<std::int32_t> &triples, const double *H, std::int32_t nbins, double q_min,
              double q_max, double dq) {
    FrameQSelection sel;
    return run(triples, H, nbins, q_min, q_max, dq, sel);
}

TEST(SelectQForFrame, AscendingRowsWithShellsAndCounts) {
    const std::vector<std::int32_t> n = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 5, 5, 5, -1, 0, 0};
    const Selection s = run(n, kTriclinic, 10, 0.0, 3.0, 0.5);
    ASSERT_TRUE(s.usable);
    EXPECT_EQ(s.q, (std::vector<std::int32_t>{0, 2, 3, 5}));  // zero triple and |q| > 3 left out
    std::vector<std::int64_t> want(10, 0);
    for (std::size_t r = 0; r < s.q.size(); ++r) {
        const auto b = static_cast<std::int32_t>(q_len(kTriclinic, &n[3 * s.q[r]]) * 2.0);
        EXPECT_EQ(s.shell[r], b);
        ++want[static_cast<std::size_t>(b)];
    }
    EXPECT_EQ(s.counts, want);
}

TEST(SelectQForFrame, WindowEdges) {
    const std::vector<std::int32_t> n = {1, 1, 0};
    const double q = q_len(kTriclinic, n.data());
    EXPECT_EQ(run(n, kTriclinic, 40, 0.0, q, 0.25).q.size(), 1u);  // |q| = q_max kept
    EXPECT_EQ(run(n, kTriclinic, 40, 0.0, q - 2e-12, 0.25).q.size(), 0u);
    EXPECT_EQ(run(n, kTriclinic, 40, q, 10.0, 0.25).q.size(), 0u);  // |q| = q_min left out
    EXPECT_EQ(run(n, kTriclinic, 40, q - 2e-12, 10.0, 0.25).q.size(), 1u);
    // a negative q_min acts through its square
    EXPECT_EQ(run(n, kTriclinic, 40, -(q + 0.01), 10.0, 0.25).q.size(), 0u);
    EXPECT_EQ(run(n, kTriclinic, 40, -(q - 0.01), 10.0, 0.25).q.size(), 1u);
}

TEST(SelectQForFrame, ShellsCountFromZeroAndStopBelowNbins) {
    const double H[9] = {4 * M_PI, 0, 0, 0, 4 * M_PI, 0, 0, 0, 4 * M_PI};  // |q| of (11, 0, 0) is 5.5
    const std::vector<std::int32_t> n = {11, 0, 0};
    const Selection s = run(n, H, 8, 5.0, 6.0, 1.0);
    EXPECT_EQ(s.shell, (std::vector<std::int32_t>{5}));
    EXPECT_EQ(s.counts, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 1, 0, 0}));
    const Selection dropped = run(n, H, 5, 5.0, 6.0, 1.0);  // shell 5 is not below nbins 5
    EXPECT_TRUE(dropped.usable);
    EXPECT_TRUE(dropped.q.empty());
    EXPECT_EQ(dropped.counts, std::vector<std::int64_t>(5, 0));
    // a shell number beyond the 32-bit range is out of range, not wrapped
    EXPECT_TRUE(run(n, H, 8, 0.0, 6.0, 1e-300).q.empty());
}

TEST(SelectQForFrame, ZeroTripleNeverSelected) {
    for (const double q_min : {0.0, -1e-12, -0.5, 2.0})
        EXPECT_TRUE(run({0, 0, 0}, kTriclinic, 10, q_min, 5.0, 0.5).q.empty());
}

TEST(SelectQForFrame, NanWindowOrCellSelectsNothing) {
    const std::vector<std::int32_t> n = {1, 0, 0, 0, 1, 1};
    for (const auto &w : {std::vector<double>{kNaN, 3.0, 0.5}, {0.0, kNaN, 0.5}, {0.0, 3.0, kNaN}}) {
        const Selection s = run(n, kTriclinic, 10, w[0], w[1], w[2]);
        EXPECT_TRUE(s.usable && s.q.empty());
    }
    const double nan_cell[9] = {4, 0, 0, 0, kNaN, 0, 0, 0, 4};
    const Selection s = run(n, nan_cell, 10, 0.0, 3.0, 0.5);
    EXPECT_TRUE(s.usable && s.q.empty());
}

TEST(SelectQForFrame, SingularFrameClearsTheSelectionAndKeepsTheInverse) {
    FrameQSelection sel;
    const std::vector<std::int32_t> n = {1, 0, 0};
    ASSERT_FALSE(run(n, kTriclinic, 10, 0.0, 3.0, 0.5, sel).q.empty());
    const double kept = sel.inverse_cell[0];
    const double singular[9] = {4, 0, 0, 8, 0, 0, 0, 0, 4};
    const Selection s = run(n, singular, 6, 0.0, 3.0, 0.5, sel);
    EXPECT_FALSE(s.usable);
    EXPECT_TRUE(s.q.empty() && s.shell.empty());
    EXPECT_EQ(s.counts, std::vector<std::int64_t>(6, 0));
    EXPECT_EQ(sel.inverse_cell[0], kept);
}

TEST(SelectQForFrame, NoTriples) {
    const Selection s = run({}, kTriclinic, 3, 0.0, 3.0, 0.5);
    EXPECT_TRUE(s.usable && s.q.empty());
    EXPECT_EQ(s.counts, std::vector<std::int64_t>(3, 0));
}

TEST(CountQPerShell, CountsEveryEntry) {
    const std::vector<std::int32_t> ids = {2, 0, 2, 2, 1};
    EXPECT_EQ(velmora::count_q_per_shell(ids.data(), 5, 4), (std::vector<std::int64_t>{1, 1, 3, 0}));
    EXPECT_EQ(velmora::count_q_per_shell(ids.data(), 0, 2), (std::vector<std::int64_t>{0, 0}));
}

TEST(CountQPerShell, OutOfRangeEntry) {
    for (const std::int32_t bad : {-1, 3}) {
        const std::vector<std::int32_t> ids = {0, bad, 1};
        try {
            velmora::count_q_per_shell(ids.data(), 3, 3);
            FAIL() << "no error for " << bad;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "shell_id contains out-of-range values");
        }
    }
}

}  // namespace

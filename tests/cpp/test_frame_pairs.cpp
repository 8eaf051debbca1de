/*
 * Checks FramePairSearch against a brute-force search over random fractional coordinates in a unit
 * cube, for a cube and a sheared cell. check_against_brute_force builds the cell metric, the image
 * regime and a per-axis reach, runs search_cell over every cell, and collects each emitted pair
 * under a (min, max) key. That set must have no duplicates and must equal every pair whose
 * smallest quadratic form d·G·d, over integer shifts -2 .. 2, lies below r². The second test adds
 * a small box and an empty frame, where nothing may be emitted.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "pairs/frame_pairs.hpp"
#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"

namespace {

using namespace velmora;

struct Case {
    std::array<double, 9> H;
    std::int32_t n;
    double r;
};

// Every pair below r^2 by brute force over the shifts -2 .. 2, against the set the
// search emits (each unordered pair exactly once).
void check_against_brute_force(const Case &cs) {
    const CellMetric3 M = make_cell_metric3(cs.H.data(), mode_spec(1));
    const ImageRegime regime = select_image_regime_3d(M, cs.r, kLabelG4);
    std::array<std::int32_t, 3> reach{};
    // reach holds, for each axis, what axis_image_reach returns for that axis and the cut-off; the
    // same array goes to every search_cell call.
    for (int k = 0; k < 3; ++k) reach[k] = axis_image_reach(M.rn[k], cs.r);
    // A fixed seed makes each case draw the same coordinates on every run, so a failure can be
    // reproduced.
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::array<std::vector<double>, 3> x;
    for (auto &v : x)
        for (std::int32_t i = 0; i < cs.n; ++i) v.push_back(u(gen));
    PairMetric pm;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pm.G[a][b] = M.G[a][b];

    FramePairSearch search;
    // build takes the three axes as separate arrays of n values each, not interleaved triples.
    search.build(x[0].data(), x[1].data(), x[2].data(), cs.n, {M.rn[0], M.rn[1], M.rn[2]}, cs.r);
    std::set<std::pair<std::int32_t, std::int32_t>> found;
    std::int64_t emitted = 0;
    for (std::int64_t c = 0; c < search.cell_count(); ++c)
        search.search_cell(c, pm, regime, reach, cs.r * cs.r,
                           [&](std::int32_t i, const std::int32_t *j, const double *, std::int32_t m) {
                               // std::minmax turns (i, j) and (j, i) into one key, so a pair
                               // emitted in both orders shows up only as a count mismatch below.
                               for (std::int32_t t = 0; t < m; ++t) found.insert(std::minmax(i, j[t]));
                               emitted += m;
                           });
    // emitted counts every partner delivered; it equals the set size only if no unordered pair
    // came twice.
    EXPECT_EQ(emitted, static_cast<std::int64_t>(found.size()));

    std::set<std::pair<std::int32_t, std::int32_t>> want;
    for (std::int32_t i = 0; i < cs.n; ++i)
        for (std::int32_t j = i + 1; j < cs.n; ++j) {
            double best = INFINITY;
            for (int a = -2; a <= 2; ++a)
                for (int b = -2; b <= 2; ++b)
                    for (int c = -2; c <= 2; ++c) {
                        // A whole-number shift moves the difference to another image: for example
                        // 0.9 with a = -1 gives -0.1.
                        const double d[3] = {x[0][j] - x[0][i] + a, x[1][j] - x[1][i] + b, x[2][j] - x[2][i] + c};
                        double s = 0;
                        for (int p = 0; p < 3; ++p)
                            for (int q = 0; q < 3; ++q) s += d[p] * M.G[p][q] * d[q];
                        best = std::min(best, s);
                    }
            // Inside the relative band of 1e-12 around r², the pair is removed from found, so the
            // search may either emit it or drop it; pairs above the band must be absent from
            // found, since want never holds them.
            if (best < cs.r * cs.r * (1 - 1e-12)) want.insert({i, j});
            else if (best < cs.r * cs.r * (1 + 1e-12)) found.erase({i, j});  // at the cut-off: either way
        }
    EXPECT_EQ(found, want);
    // Two empty sets would also compare equal; this makes sure the case really tests some pairs.
    EXPECT_GT(want.size(), 0u);
}

TEST(FramePairSearch, EveryPairOnceOnCoarseAndFineGrids) {
    const std::array<double, 9> cube{10, 0, 0, 0, 10, 0, 0, 0, 10};
    const std::array<double, 9> sheared{10, 0, 0, 6, 9, 0, -3, 2.5, 11};
    for (const Case &cs : {Case{cube, 600, 3.0}, Case{cube, 300, 1.5}, Case{cube, 60, 4.9}, Case{cube, 40, 5.0},
                           Case{sheared, 600, 2.5}, Case{sheared, 200, 1.2}, Case{sheared, 50, 4.0}}) {
        SCOPED_TRACE(cs.n);
        check_against_brute_force(cs);
    }
}

TEST(FramePairSearch, SmallBoxAndEmptyFrame) {
    const std::array<double, 9> cube{4, 0, 0, 0, 4, 0, 0, 0, 4};
    // An edge of 4 with r = 1.9 keeps the cut-off just below half the edge.
    for (std::int32_t n : {40, 100}) check_against_brute_force({cube, n, 1.9});
    FramePairSearch search;
    const CellMetric3 M = make_cell_metric3(cube.data(), mode_spec(1));
    // Null arrays with n = 0 must still build; every cell must then report no partners.
    search.build(nullptr, nullptr, nullptr, 0, {M.rn[0], M.rn[1], M.rn[2]}, 1.0);
    std::int64_t emitted = 0;
    for (std::int64_t c = 0; c < search.cell_count(); ++c)
        search.search_cell(c, PairMetric{}, ImageRegime::MinimumImage, {1, 1, 1}, 1.0,
                           [&](std::int32_t, const std::int32_t *, const double *, std::int32_t m) { emitted += m; });
    EXPECT_EQ(emitted, 0);
}

}  // namespace

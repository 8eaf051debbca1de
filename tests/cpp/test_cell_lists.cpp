/*
 * Checks the cell-list grid helpers and the 3- and 2-axis neighbour lists built on them. It covers
 * how many cells an axis gets for a cut-off and how far a neighbour stencil reaches. It also
 * covers the cap on the cell counts, how coordinates are clamped to a cell, and the order in which
 * a cell's chain lists its atoms. Last, it checks that a neighbour walk reports every point within
 * the cut-off, under periodic wrapping, exactly once. All points lie in a unit box.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "pairs/cell_lists.hpp"

namespace {

using namespace velmora;

// Builds a 3-axis list over a unit cube for the cut-off r (inverse spacings 1).
CellList3 unit_grid(const std::vector<double> &x, const std::vector<double> &y, const std::vector<double> &z,
                    double r) {
    CellList3 l;
    build_cell_list3d_spacing(l, x.data(), y.data(), z.data(), static_cast<std::int32_t>(x.size()), {1.0, 1.0, 1.0},
                              r);
    return l;
}

// One axis case: a cut-off width w, the cell count and reach expected for it, and whether the 2
// reach + 1 stencil cells already span all n cells. For example, w 0.3 gives 3 cells with reach 2,
// so 3 <= 5 and the axis is whole; w 0.1 gives 10 cells with reach 2, so 10 > 5 and it is not.
struct AxisCase {
    double w;
    std::int32_t n;
    std::int32_t reach;
    bool whole;
};

TEST(CellLists, AxisCountAndReach) {
    for (const AxisCase &c : {AxisCase{1.0, 1, 0, true}, AxisCase{0.3, 3, 2, true}, AxisCase{0.1, 10, 2, false},
                              AxisCase{0.5, 2, 1, true}, AxisCase{0.25, 4, 2, true}}) {
        const std::int32_t n = grid_axis_count(c.w);
        const std::int32_t reach = grid_axis_reach(n, c.w);
        EXPECT_EQ(n, c.n) << c.w;
        EXPECT_EQ(reach, c.reach) << c.w;
        EXPECT_EQ(n <= 2 * reach + 1, c.whole) << c.w;
    }
}

// A zero or tiny width gives 1048576 (2^20) cells, a NaN width gives 1 cell, and a width larger
// than the box gives 1 cell.
TEST(CellLists, CountsClampedBeforeConversion) {
    // 1 / 1e-16 and NaN never reach the integer conversion.
    EXPECT_EQ(grid_axis_count(0.0), 1048576);
    EXPECT_EQ(grid_axis_count(1e-300), 1048576);
    EXPECT_EQ(grid_axis_count(std::nan("")), 1);
    EXPECT_EQ(grid_axis_count(2.0), 1);
}

// From a point at 0.01 on a 10-cell axis with reach 2, the stencil wraps below 0 to 8 and 9. When
// 2 reach + 1 exceeds the 3 cells, each cell appears once, so the count is 3, not 5.
TEST(CellLists, StencilWrapsAroundTheAxis) {
    const AxisStencil s = axis_stencil(0.01, 10, 2);
    ASSERT_EQ(s.count, 5);
    EXPECT_EQ((std::vector<std::int32_t>(s.cell.begin(), s.cell.begin() + 5)), (std::vector<std::int32_t>{8, 9, 0, 1, 2}));
    const AxisStencil whole = axis_stencil(0.7, 3, 2);
    ASSERT_EQ(whole.count, 3);
    EXPECT_EQ(whole.cell[0], 0);
    EXPECT_EQ(whole.cell[2], 2);
}

TEST(CellLists, CapHalvesLargestAxisTiesToLowerAxis) {
    std::array<std::int32_t, 3> n{200, 200, 200};
    cap_grid_counts3(n);
    // The product 200^3 is over the cap, and each axis ends at half its count.
    EXPECT_EQ(n, (std::array<std::int32_t, 3>{100, 100, 100}));
    std::array<std::int32_t, 3> exact{1024, 1024, 1};  // exactly the cap stays
    cap_grid_counts3(exact);
    EXPECT_EQ(exact, (std::array<std::int32_t, 3>{1024, 1024, 1}));
    std::array<std::int32_t, 2> two{3000, 1000};
    cap_grid_counts2(two);
    // For 3000 x 1000 = 3e6 cells, the larger axis is halved to 1500 (1.5e6 cells, still over the
    // cap) and then to 750, giving 750000 cells.
    EXPECT_EQ(two, (std::array<std::int32_t, 2>{750, 1000}));
}

TEST(CellLists, TinyCutoffStaysWithinTheCap) {
    // r = 2^-22 in a unit cell: 2^22 cells per axis before the cap, a product that
    // wraps to 0 in 64 bits if it were formed unclamped.
    const std::vector<double> x{0.0, 0.5, 0.999999}, y{0.0, 0.25, 0.75}, z{0.3, 0.3, 0.9};
    const CellList3 l = unit_grid(x, y, z, std::ldexp(1.0, -22));
    const std::int64_t cells = static_cast<std::int64_t>(l.n[0]) * l.n[1] * l.n[2];
    EXPECT_LE(cells, kMaxGridCells);
    // The head array has one entry per cell of the capped grid.
    EXPECT_EQ(static_cast<std::int64_t>(l.head.size()), cells);
    std::int32_t listed = 0;
    // Walks every chain from its head through next until a negative index; each of the three atoms
    // must be found once.
    for (std::int32_t h : l.head)
        for (std::int32_t j = h; j >= 0; j = l.next[static_cast<std::size_t>(j)]) ++listed;
    EXPECT_EQ(listed, 3);
    CellList2 l2;
    build_cell_list2d(l2, x.data(), y.data(), 3, 1.0, 1.0, 1e-30);
    EXPECT_LE(static_cast<std::int64_t>(l2.n[0]) * l2.n[1], kMaxGridCells);
}

TEST(CellLists, ChainsListAtomsInDecreasingOrder) {
    const std::vector<double> x{0.05, 0.06, 0.07, 0.95}, y{0.5, 0.5, 0.5, 0.5}, z{0.5, 0.5, 0.5, 0.5};
    const CellList3 l = unit_grid(x, y, z, 0.1);
    ASSERT_EQ(l.n, (std::array<std::int32_t, 3>{10, 10, 10}));
    // Atoms 0-2 fall in cell (0, 5, 5), whose flat index is (x 10 + y) 10 + z. Atom 3 at x 0.95
    // falls in a different cell.
    const std::size_t f = (0 * 10 + 5) * 10 + 5;
    // The head holds the last atom inserted, so the chain runs 2, 1, 0 and ends at -1.
    EXPECT_EQ(l.head[f], 2);
    EXPECT_EQ(l.next[2], 1);
    EXPECT_EQ(l.next[1], 0);
    EXPECT_EQ(l.next[0], -1);
}

TEST(CellLists, OutOfRangeCoordinatesAreClamped) {
    // Coordinates at 1.0 or beyond go to the last cell, negatives and NaN go to cell 0, and the
    // largest double below 1 lands in cell 9.
    EXPECT_EQ(grid_cell_of(1.0, 10), 9);
    EXPECT_EQ(grid_cell_of(3.5, 10), 9);
    EXPECT_EQ(grid_cell_of(-0.2, 10), 0);
    EXPECT_EQ(grid_cell_of(std::nan(""), 10), 0);
    EXPECT_EQ(grid_cell_of(std::nextafter(1.0, 0.0), 10), 9);
}

TEST(CellLists, WalkFindsEveryNeighbourOnce) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int n = 2000;
    std::vector<double> x(n), y(n), z(n);
    for (int i = 0; i < n; ++i) {
        x[i] = u(gen);
        y[i] = u(gen);
        z[i] = u(gen);
    }
    const double r = 0.12;
    const CellList3 l = unit_grid(x, y, z, r);
    // Minimum-image difference in the unit box: 0.9 becomes -0.1.
    auto periodic = [](double d) { return d - std::rint(d); };
    for (int i = 0; i < 50; ++i) {
        std::multiset<std::int32_t> seen;
        walk_neighbours3(l, x[i], y[i], z[i], [&](std::int32_t j) { seen.insert(j); });
        // A multiset keeps repeats, so any point the walk reports twice fails here. The walk may
        // also report points beyond r; only points within r are required.
        for (std::int32_t j : seen) EXPECT_EQ(seen.count(j), 1u);
        for (int j = 0; j < n; ++j) {
            const double dx = periodic(x[j] - x[i]), dy = periodic(y[j] - y[i]), dz = periodic(z[j] - z[i]);
            if (dx * dx + dy * dy + dz * dz < r * r) {
                EXPECT_EQ(seen.count(j), 1u) << i << " " << j;
            }
        }
    }
    CellList2 l2;
    build_cell_list2d(l2, x.data(), y.data(), n, 1.0, 1.0, r);
    std::set<std::int32_t> seen2;
    // insert().second is false for a repeat, so a point reported twice by the 2-axis walk fails at
    // once.
    walk_neighbours2(l2, x[0], y[0], [&](std::int32_t j) { EXPECT_TRUE(seen2.insert(j).second); });
    for (int j = 0; j < n; ++j) {
        const double dx = periodic(x[j] - x[0]), dy = periodic(y[j] - y[0]);
        if (dx * dx + dy * dy < r * r) {
            EXPECT_EQ(seen2.count(j), 1u);
        }
    }
}

}  // namespace

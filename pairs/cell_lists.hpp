// Linked-cell grids over fractional coordinates of three or two lattice axes,
// with head/next chains and the walk over the cells around a query point.
// Plain C++: built per frame by the worker that owns the list.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pairs/lattice.hpp"

namespace velmora {

// Largest number of cells of one grid (2^20; a product of exactly this stays).
inline constexpr std::int64_t kMaxGridCells = 1048576;
// Most cells one axis can take before the cap: the whole cap on that axis.
inline constexpr double kMaxAxisCells = 1048576.0;

struct CellList3 {
    std::array<std::int32_t, 3> n{1, 1, 1};      // cells per selected axis
    std::array<std::int32_t, 3> reach{0, 0, 0};  // stencil reach per axis
    std::vector<std::int32_t> head;              // first atom of each cell, -1 when empty
    std::vector<std::int32_t> next;              // next atom of the same cell, -1 at the end
};

struct CellList2 {
    std::array<std::int32_t, 2> n{1, 1};
    std::array<std::int32_t, 2> reach{0, 0};
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> next;
};

// Cells along one axis for the fractional cut-off w: max(1, floor(1 / max(w, 1e-16))),
// clamped in floating point to the cap before it becomes an integer (a NaN w gives 1).
std::int32_t grid_axis_count(double w);
// Stencil reach of an axis of n cells for the fractional cut-off w.
std::int32_t grid_axis_reach(std::int32_t n, double w);
// Halves the largest count (rounding up, ties to the lower axis) until the product
// is at most max_cells.
void cap_grid_counts3(std::array<std::int32_t, 3> &n, std::int64_t max_cells = kMaxGridCells);
void cap_grid_counts2(std::array<std::int32_t, 2> &n);
// Cell of fractional coordinate x on an axis of n cells: floor(n * x) clamped to
// [0, n - 1]; a NaN lands in cell 0.
inline std::int32_t grid_cell_of(double x, std::int32_t n) {
    const double f = static_cast<double>(n) * x;
    const double c = __builtin_floor(f);
    if (!(c > 0.0)) return 0;
    if (c >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::int32_t>(c);
}

// Builds the 3-axis list for `count` atoms. inv_spacing[k] is the inverse spacing
// of the lattice planes across axis k (sqrt(Ginv[k][k]) of the frame's metric, or a
// reciprocal norm); the fractional cut-off is w_k = min(r * inv_spacing[k], 1).
void build_cell_list3d_spacing(CellList3 &list, const double *x, const double *y, const double *z,
                               std::int32_t count, const std::array<double, 3> &inv_spacing, double r);
// The 3-axis list with the inverse plane spacings sqrt(Ginv[k][k]) of the metric.
void build_cell_list3d(CellList3 &list, const double *x, const double *y, const double *z, std::int32_t count,
                       const CellMetric3 &metric, double r);
// The same on two axes; the inverse spacings are sqrt(Ginv00) and sqrt(Ginv11).
void build_cell_list2d(CellList2 &list, const double *x, const double *y, std::int32_t count,
                       double ginv00, double ginv11, double r);

// Cells visited along one axis for a query coordinate: the whole axis once when
// n <= 2 * reach + 1, else reach cells on each side of the query's cell, wrapped.
struct AxisStencil {
    std::int32_t count = 0;
    std::array<std::int32_t, 7> cell{};
};

inline AxisStencil axis_stencil(double q, std::int32_t n, std::int32_t reach) {
    AxisStencil s;
    if (static_cast<std::int64_t>(n) <= 2 * static_cast<std::int64_t>(reach) + 1) {
        // n * w <= 1 up to rounding, so a built list has reach <= 3 and n <= 7 here.
        for (std::int32_t c = 0; c < n && c < 7; ++c) s.cell[s.count++] = c;
        return s;
    }
    const std::int32_t base = grid_cell_of(q, n);
    for (std::int32_t d = -reach; d <= reach && s.count < 7; ++d)
        s.cell[s.count++] = ((base + d) % n + n) % n;
    return s;
}

// True when the walk from any point visits every cell of the grid.
inline bool grid_covers_all(const CellList3 &l) {
    for (int k = 0; k < 3; ++k)
        if (l.n[k] > 2 * l.reach[k] + 1) return false;
    return true;
}
inline bool grid_covers_all(const CellList2 &l) {
    for (int k = 0; k < 2; ++k)
        if (l.n[k] > 2 * l.reach[k] + 1) return false;
    return true;
}

// Calls visit(j) for every atom in the cells around (q0, q1, q2): axis 0 outermost,
// axis 2 innermost, each chain from head through next. No atom is visited twice.
template <class Visit>
void walk_neighbours3(const CellList3 &l, double q0, double q1, double q2, Visit &&visit) {
    const AxisStencil s0 = axis_stencil(q0, l.n[0], l.reach[0]);
    const AxisStencil s1 = axis_stencil(q1, l.n[1], l.reach[1]);
    const AxisStencil s2 = axis_stencil(q2, l.n[2], l.reach[2]);
    const std::int64_t n1 = l.n[1], n2 = l.n[2];
    const std::int32_t *head = l.head.data();
    const std::int32_t *next = l.next.data();
    for (std::int32_t a = 0; a < s0.count; ++a) {
        for (std::int32_t b = 0; b < s1.count; ++b) {
            const std::int64_t row = (static_cast<std::int64_t>(s0.cell[a]) * n1 + s1.cell[b]) * n2;
            for (std::int32_t c = 0; c < s2.count; ++c)
                for (std::int32_t j = head[row + s2.cell[c]]; j >= 0; j = next[j]) visit(j);
        }
    }
}

template <class Visit>
void walk_neighbours2(const CellList2 &l, double q0, double q1, Visit &&visit) {
    const AxisStencil s0 = axis_stencil(q0, l.n[0], l.reach[0]);
    const AxisStencil s1 = axis_stencil(q1, l.n[1], l.reach[1]);
    const std::int64_t n1 = l.n[1];
    const std::int32_t *head = l.head.data();
    const std::int32_t *next = l.next.data();
    for (std::int32_t a = 0; a < s0.count; ++a) {
        const std::int64_t row = static_cast<std::int64_t>(s0.cell[a]) * n1;
        for (std::int32_t b = 0; b < s1.count; ++b)
            for (std::int32_t j = head[row + s1.cell[b]]; j >= 0; j = next[j]) visit(j);
    }
}

}  // namespace velmora

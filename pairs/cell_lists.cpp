#include "pairs/cell_lists.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

std::int32_t grid_axis_count(double w) {
    const double n = std::floor(1.0 / std::max(w, 1e-16));
    // Clamped before the conversion: 1/1e-16 is far beyond int32, and counts above
    // the cap would let the product of three axes wrap around in 64 bits.
    if (!(n >= 1.0)) return 1;
    if (n >= kMaxAxisCells) return static_cast<std::int32_t>(kMaxAxisCells);
    return static_cast<std::int32_t>(n);
}

std::int32_t grid_axis_reach(std::int32_t n, double w) {
    if (n == 1) return 0;
    const double c = std::ceil(static_cast<double>(n) * w);
    if (!(c >= 0.0)) return 0;
    // n * w <= 1 up to rounding, so c is at most 2 and c + 1 at most 3.
    const std::int32_t ci = c > 2.0 ? 2 : static_cast<std::int32_t>(c);
    return std::min(ci + 1, n - 1);
}

namespace {

std::int32_t halve_up(std::int32_t n) { return static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 1) / 2); }

}  // namespace

void cap_grid_counts3(std::array<std::int32_t, 3> &n, std::int64_t max_cells) {
    auto product = [&] {
        return static_cast<std::uint64_t>(n[0]) * static_cast<std::uint64_t>(n[1]) * static_cast<std::uint64_t>(n[2]);
    };
    while (product() > static_cast<std::uint64_t>(max_cells)) {
        if (n[0] >= n[1] && n[0] >= n[2] && n[0] >= 2)
            n[0] = halve_up(n[0]);
        else if (n[1] >= n[0] && n[1] >= n[2] && n[1] >= 2)
            n[1] = halve_up(n[1]);
        else if (n[2] >= 2)
            n[2] = halve_up(n[2]);
        else
            break;
    }
}

void cap_grid_counts2(std::array<std::int32_t, 2> &n) {
    while (static_cast<std::uint64_t>(n[0]) * static_cast<std::uint64_t>(n[1]) >
           static_cast<std::uint64_t>(kMaxGridCells)) {
        if (n[0] >= n[1] && n[0] >= 2)
            n[0] = halve_up(n[0]);
        else if (n[1] >= 2)
            n[1] = halve_up(n[1]);
        else
            break;
    }
}

void build_cell_list3d_spacing(CellList3 &list, const double *x, const double *y, const double *z,
                               std::int32_t count, const std::array<double, 3> &inv_spacing, double r) {
    std::array<double, 3> w{};
    for (int k = 0; k < 3; ++k) {
        w[k] = std::min(r * inv_spacing[k], 1.0);
        list.n[k] = grid_axis_count(w[k]);
    }
    cap_grid_counts3(list.n);
    for (int k = 0; k < 3; ++k) list.reach[k] = grid_axis_reach(list.n[k], w[k]);
    const std::int64_t n1 = list.n[1], n2 = list.n[2];
    const std::int64_t cells = static_cast<std::int64_t>(list.n[0]) * n1 * n2;
    list.head.assign(static_cast<std::size_t>(cells), -1);
    list.next.assign(static_cast<std::size_t>(std::max(count, 0)), -1);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t c0 = grid_cell_of(x[i], list.n[0]);
        const std::int64_t c1 = grid_cell_of(y[i], list.n[1]);
        const std::int64_t c2 = grid_cell_of(z[i], list.n[2]);
        const auto f = static_cast<std::size_t>((c0 * n1 + c1) * n2 + c2);
        list.next[static_cast<std::size_t>(i)] = list.head[f];
        list.head[f] = i;
    }
}

void build_cell_list3d(CellList3 &list, const double *x, const double *y, const double *z, std::int32_t count,
                       const CellMetric3 &metric, double r) {
    const auto &Gi = metric.Ginv;
    build_cell_list3d_spacing(list, x, y, z, count, {std::sqrt(Gi[0][0]), std::sqrt(Gi[1][1]), std::sqrt(Gi[2][2])},
                              r);
}

void build_cell_list2d(CellList2 &list, const double *x, const double *y, std::int32_t count,
                       double ginv00, double ginv11, double r) {
    const std::array<double, 2> w{std::min(r * std::sqrt(ginv00), 1.0), std::min(r * std::sqrt(ginv11), 1.0)};
    for (int k = 0; k < 2; ++k) list.n[k] = grid_axis_count(w[k]);
    cap_grid_counts2(list.n);
    for (int k = 0; k < 2; ++k) list.reach[k] = grid_axis_reach(list.n[k], w[k]);
    const std::int64_t n1 = list.n[1];
    list.head.assign(static_cast<std::size_t>(static_cast<std::int64_t>(list.n[0]) * n1), -1);
    list.next.assign(static_cast<std::size_t>(std::max(count, 0)), -1);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t c0 = grid_cell_of(x[i], list.n[0]);
        const std::int64_t c1 = grid_cell_of(y[i], list.n[1]);
        const auto f = static_cast<std::size_t>(c0 * n1 + c1);
        list.next[static_cast<std::size_t>(i)] = list.head[f];
        list.head[f] = i;
    }
}

}  // namespace velmora

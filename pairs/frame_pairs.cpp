#include "pairs/frame_pairs.hpp"

#include <algorithm>
#include <cmath>

#include "pairs/cell_lists.hpp"

namespace velmora {

namespace {

// Distinct wrapped cell offsets along one axis of n cells for a reach of R
// cells: all cells when the reach wraps around the axis, else -R .. R.
std::vector<std::int32_t> axis_offsets(std::int32_t n, double cells_per_cutoff) {
    std::vector<std::int32_t> out;
    const double c = std::ceil(cells_per_cutoff + 1e-9);
    if (!(c >= 0.0) || 2.0 * c + 1.0 >= static_cast<double>(n)) {
        for (std::int32_t o = 0; o < n; ++o) out.push_back(o);
        return out;
    }
    const auto R = static_cast<std::int32_t>(c);
    for (std::int32_t d = -R; d <= R; ++d) out.push_back(((d % n) + n) % n);
    return out;
}

}  // namespace

void FramePairSearch::build(const double *x, const double *y, const double *z, std::int32_t n,
                            const std::array<double, 3> &rn, double r) {
    std::array<double, 3> w{};
    for (int k = 0; k < 3; ++k) w[k] = std::min(r * rn[k], 1.0);
    // Cells half a cut-off wide, or a cut-off wide when that would leave fewer
    // atoms than cells.
    for (int k = 0; k < 3; ++k) n_[k] = grid_axis_count(0.5 * w[k]);
    const double cells = static_cast<double>(n_[0]) * n_[1] * n_[2];
    if (cells > static_cast<double>(std::max(n, 1)))
        for (int k = 0; k < 3; ++k) n_[k] = grid_axis_count(w[k]);
    // At most one cell per atom: walking empty cells costs more than a wider stencil.
    cap_grid_counts3(n_, std::min<std::int64_t>(kMaxGridCells, std::max(n, 1)));

    std::array<std::vector<std::int32_t>, 3> offs;
    for (int k = 0; k < 3; ++k) offs[k] = axis_offsets(n_[k], static_cast<double>(n_[k]) * w[k]);
    half_.clear();
    self_inverse_.clear();
    for (std::int32_t a : offs[0])
        for (std::int32_t b : offs[1])
            for (std::int32_t c : offs[2]) {
                const std::array<std::int32_t, 3> o{a, b, c}, neg{(n_[0] - a) % n_[0], (n_[1] - b) % n_[1],
                                                               (n_[2] - c) % n_[2]};
                if (o == std::array<std::int32_t, 3>{0, 0, 0} || neg < o) continue;
                half_.push_back(o);
                self_inverse_.push_back(o == neg);
            }

    // Regroup the atoms cell by cell (counting sort over the flat cell index).
    const std::int64_t n1 = n_[1], n2 = n_[2];
    const std::int64_t n_cells = static_cast<std::int64_t>(n_[0]) * n1 * n2;
    std::vector<std::int64_t> cell_of(static_cast<std::size_t>(n));
    start_.assign(static_cast<std::size_t>(n_cells + 1), 0);
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int64_t f = (static_cast<std::int64_t>(grid_cell_of(x[i], n_[0])) * n1 + grid_cell_of(y[i], n_[1])) * n2 +
                               grid_cell_of(z[i], n_[2]);
        cell_of[static_cast<std::size_t>(i)] = f;
        ++start_[static_cast<std::size_t>(f + 1)];
    }
    for (std::int64_t f = 0; f < n_cells; ++f) start_[f + 1] += start_[f];
    std::vector<std::int64_t> at(start_.begin(), start_.end() - 1);
    for (auto &v : xs_) v.resize(static_cast<std::size_t>(n));
    order_.resize(static_cast<std::size_t>(n));
    const double *src[3] = {x, y, z};
    for (std::int32_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(at[static_cast<std::size_t>(cell_of[static_cast<std::size_t>(i)])]++);
        order_[k] = i;
        for (int p = 0; p < 3; ++p) xs_[p][k] = src[p][i];
    }
    d2_.resize(kPairBlock);
    hits_.resize(kPairBlock + 16);
    hit_atom_.resize(kPairBlock);
    hit_d2_.resize(kPairBlock);
}

void FramePairSearch::gather_cell(std::int64_t c) {
    const std::int64_t n1 = n_[1], n2 = n_[2];
    const std::int64_t c0 = c / (n1 * n2), c1 = (c / n2) % n1, c2 = c % n2;
    // The cell itself first, then its half-stencil cells: ranges of the regrouped arrays.
    ranges_.clear();
    ranges_.push_back({start_[c], start_[c + 1]});
    std::int64_t total = start_[c + 1] - start_[c];
    for (std::size_t h = 0; h < half_.size(); ++h) {
        const auto &o = half_[h];
        const std::int64_t f = (((c0 + o[0]) % n_[0]) * n1 + (c1 + o[1]) % n1) * n2 + (c2 + o[2]) % n2;
        if (self_inverse_[h] && f < c) continue;  // this pair of cells is taken from cell f
        if (start_[f + 1] == start_[f]) continue;
        ranges_.push_back({start_[f], start_[f + 1]});
        total += start_[f + 1] - start_[f];
    }
    for (auto &v : run_) v.resize(static_cast<std::size_t>(total));
    run_atom_.resize(static_cast<std::size_t>(total));
    std::size_t at = 0;
    for (const auto &[b, e] : ranges_) {
        for (int p = 0; p < 3; ++p) std::copy(xs_[p].begin() + b, xs_[p].begin() + e, run_[p].begin() + at);
        std::copy(order_.begin() + b, order_.begin() + e, run_atom_.begin() + at);
        at += static_cast<std::size_t>(e - b);
    }
}

}  // namespace velmora

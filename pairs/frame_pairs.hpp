// All distinct pairs of one frame's atoms closer than a cut-off, each unordered
// pair met once, on three periodic lattice axes.
//
// The atoms (wrapped fractional coordinates) are binned into a grid whose cells
// are half the cut-off wide across every axis, or a whole cut-off wide where half
// would make more cells than atoms, and never more cells than atoms (wider where
// needed), and regrouped cell by cell into contiguous coordinate arrays. A pair within the cut-off differs by at
// most ceil(n_k w_k) cells along axis k (w_k = r rn_k, the cut-off in fractional
// units; rn_k the inverse spacing of the lattice planes across k), so every pair
// lies in one cell or in two cells of that reach. Every unordered pair of cells is
// taken once (half of the wrapped neighbour offsets; an offset that is its own
// negative only from the lower cell), and for each cell its own atoms and those of
// its half-stencil cells are gathered into one run, over which the distance blocks
// of pairs/pairtrace/pair_kernels run for every atom of the cell.
//
// Which pairs are found, and each squared distance, do not depend on this order:
// the distance of a pair is the metric form of the fractional difference in the
// frame's image regime, symmetric in the two atoms.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "pairs/image_regime.hpp"
#include "pairs/pairtrace/pair_kernels.hpp"

namespace velmora {

class FramePairSearch {
  public:
    // Bins n atoms at fractional coordinates x, y, z (wrapped into [0, 1)) for the
    // cut-off r with inverse plane spacings rn.
    void build(const double *x, const double *y, const double *z, std::int32_t n, const std::array<double, 3> &rn,
               double r);

    std::int64_t cell_count() const { return static_cast<std::int64_t>(start_.size()) - 1; }

    // For cell c: emit(i, j, d2, m) with the atom i of the cell and m candidate
    // atoms j[0 .. m) (indices as given to build) whose squared distances d2[0 .. m)
    // are below r2; every pair of the frame below r2 is emitted for exactly one cell.
    template <class Emit>
    void search_cell(std::int64_t c, const PairMetric &metric, ImageRegime regime,
                     const std::array<std::int32_t, 3> &image_reach, double r2, Emit &&emit);

  private:
    void gather_cell(std::int64_t c);

    std::array<std::int32_t, 3> n_{1, 1, 1};
    std::vector<std::array<std::int32_t, 3>> half_;  // wrapped offsets of the half stencil
    std::vector<bool> self_inverse_;                 // offset equal to its own negative
    std::array<std::vector<double>, 3> xs_;          // coordinates by cell
    std::vector<std::int32_t> order_;                // atom index at each regrouped place
    std::vector<std::int64_t> start_;                // cells + 1 offsets into xs_
    std::array<std::vector<double>, 3> run_;         // one cell's atoms, then its half-stencil atoms
    std::vector<std::int32_t> run_atom_;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;  // [begin, end) of the gathered cells
    std::vector<double> d2_;
    std::vector<std::int32_t> hits_, hit_atom_;
    std::vector<double> hit_d2_;
};

template <class Emit>
void FramePairSearch::search_cell(std::int64_t c, const PairMetric &metric, ImageRegime regime,
                                  const std::array<std::int32_t, 3> &image_reach, double r2, Emit &&emit) {
    const std::int64_t own = start_[c + 1] - start_[c];
    if (own == 0) return;
    gather_cell(c);
    const auto total = static_cast<std::int32_t>(run_atom_.size());
    for (std::int32_t k = 0; k + 1 < total && k < own; ++k) {
        const double q[3] = {run_[0][k], run_[1][k], run_[2][k]};
        // Candidates after k in the run: later atoms of the cell, then the stencil's.
        for (std::int32_t b0 = k + 1; b0 < total; b0 += kPairBlock) {
            const std::int32_t m = std::min(kPairBlock, total - b0);
            const double *x[3] = {run_[0].data() + b0, run_[1].data() + b0, run_[2].data() + b0};
            if (regime == ImageRegime::MinimumImage)
                min_image_d2(metric, x, q, m, d2_.data());
            else
                image_search_d2(metric, image_reach, x, q, m, d2_.data());
            const std::int32_t h = positions_below(d2_.data(), m, r2, hits_.data());
            if (h == 0) continue;
            for (std::int32_t t = 0; t < h; ++t) {
                hit_atom_[t] = run_atom_[b0 + hits_[t]];
                hit_d2_[t] = d2_[hits_[t]];
            }
            emit(run_atom_[k], hit_atom_.data(), hit_d2_.data(), h);
        }
    }
}

}  // namespace velmora

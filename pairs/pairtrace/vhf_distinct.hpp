// Distinct van Hove function: per lag and distance bin, the pairs of an A atom at
// the origin t0 = t1 - lag and a B atom at the later frame t1, over caller-given
// rows of later frames. Positions are cell-fractional; distances are measured in
// the selected lattice subspace with the frame's image regime, through the shared
// pair search (pairs/pair_search.hpp).
//
// Every row of t1_slices has its own origin counts and densities. The rows are the
// units of work of M logical workers (row s belongs to worker s mod M) and are
// folded into the totals in row order as soon as every earlier row is folded
// (common/t1_slices.hpp), so the totals do not depend on the number of threads. A
// row that fails (a later frame's geometry) stores its exception in its worker's
// slot (a later row of the worker replaces an earlier one); after the joins the
// first non-empty slot is rethrown, before any pair is counted.
//
// The pair counts are whole numbers, so their sums do not depend on how the work
// is shared: the later frames of all rows are handed out to the threads (each
// frame's lags on one thread, or, for the last frames, fewer than the threads,
// one frame on all of them), each thread counting into its own K x nbins
// histogram; as many threads as those histograms fit in the call's scratch
// budget (common/memory_budget.hpp).
// Plain C++ over pointers and sizes; runs without the interpreter lock.
#pragma once

#include <cstdint>
#include <vector>

#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pair_search.hpp"

namespace velmora {

// What the pair search needs of one cell, and the density of B in it.
struct DistinctFrameGeometry {
    PairGeometry search{};
    double rho_B = 0.0;
};

// Metric, regime, image reach (frame_pair_geometry with the lattice metric rules
// and the "Distinct VHF" label, pairs/frame_geometry.hpp) and (with normalize) the
// density of B for cell H; the metric and regime failures propagate.
DistinctFrameGeometry build_distinct_geometry(const double *H, const ModeSpec &mode, double r_max, bool normalize,
                                              double n_b_eff);

// Origin counts and densities of one t1_slices row; empty until the row starts.
struct DistinctRowSums {
    std::vector<double> dens;    // K, with normalize
    std::vector<double> counts;  // K
    bool empty() const { return counts.empty(); }
};

struct DistinctContext {
    const std::int32_t *slices = nullptr;  // S rows [begin, end) of later frames
    std::int32_t S = 0;
    std::int32_t T = 0;
    std::int32_t K = 0;
    std::int32_t nbins = 0;
    bool normalize = true;
    const std::int32_t *lags = nullptr;
    bool cell_static = false;
    DistinctFrameGeometry static_geom{};
    ModeSpec mode{};
    const double *cell = nullptr;  // (Tc, 3, 3)
    double r_max = 0.0;
    double n_b_eff = 0.0;
    std::int32_t NB = 0;
    const void *posB = nullptr;  // (T, NB, 3) of F
    std::int32_t NA = 0;
    const void *posA = nullptr;  // (T, NA, 3) of F
    const PairBins *bins = nullptr;  // trunc(sqrt(d2) / dr) below r_max^2
    bool same = false;
};

// The totals of vhf_distinct, zero-filled by the caller: hist (K * nbins), dens and
// counts (K each).
struct DistinctTotals {
    double *hist;
    double *dens;
    double *counts;
};

// Runs the rows on max(1, min(S, n_threads)) logical workers and folds their sums
// into `out` in row order, counts the pairs on up to n_threads threads, and
// normalises hist by the summed density (or origins x NA) and the shell measures.
template <class F>
void vhf_distinct_rows(const DistinctContext &c, std::int32_t n_threads, const std::vector<double> &shell,
                       const DistinctTotals &out);

extern template void vhf_distinct_rows<float>(const DistinctContext &, std::int32_t, const std::vector<double> &,
                                              const DistinctTotals &);
extern template void vhf_distinct_rows<double>(const DistinctContext &, std::int32_t, const std::vector<double> &,
                                               const DistinctTotals &);

}  // namespace velmora

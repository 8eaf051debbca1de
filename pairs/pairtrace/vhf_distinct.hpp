// Distinct van Hove function: per lag and distance bin, the pairs of an A atom at
// the origin t0 = t1 - lag and a B atom at the later frame t1, over caller-given
// rows of later frames. Positions are cell-fractional; distances are measured in
// the selected lattice subspace with the frame's image regime.
// Plain C++ over pointers and sizes; the workers run without the interpreter lock.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "common/threads.hpp"
#include "pairs/cell_lists.hpp"
#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pairtrace/cell_inverse.hpp"
#include "pairs/pairtrace/pair_kernels.hpp"
#include "pairs/pairtrace/vhf_self.hpp"

namespace velmora {

// What the pair search needs of one cell.
struct DistinctFrameGeometry {
    CellMetric3 metric3{};
    CellMetric2 metric2{};
    CellMetric1 metric1{};
    ImageRegime regime = ImageRegime::ImageSearch;
    std::array<std::int32_t, 3> image_reach{0, 0, 0};
    double rho_B = 0.0;
};

// Metric, regime, image reach and (with normalize) the density of B for cell H;
// the metric and regime failures propagate.
DistinctFrameGeometry build_distinct_geometry(const double *H, const ModeSpec &mode, double r_max,
                                              bool normalize, double n_b_eff);

// Partial sums of one t1_slices row; empty until the row starts.
struct DistinctAccumulator {
    std::vector<double> hist;    // K * nbins, [lag][bin]
    std::vector<double> dens;    // K, with normalize
    std::vector<double> counts;  // K
};

struct DistinctContext {
    const std::int32_t *slices = nullptr;
    std::int32_t S = 0;
    std::int32_t T = 0;
    DistinctAccumulator *acc = nullptr;  // S records
    std::int32_t K = 0;
    std::int32_t nbins = 0;
    bool normalize = true;
    const std::int32_t *lags = nullptr;
    bool cell_static = false;
    DistinctFrameGeometry static_geom{};
    ModeSpec mode{};
    const double *cell = nullptr;
    double r_max = 0.0;
    double n_b_eff = 0.0;
    std::int32_t NB = 0;
    const void *posB = nullptr;
    std::int32_t NA = 0;
    const void *posA = nullptr;
    double r2 = 0.0;
    double inv_dr = 0.0;
    bool same = false;
};

namespace detail {

// Scratch of one row: wrapped B coordinates per selected axis, the B grid, the
// B coordinates regrouped cell by cell (so that the atoms of consecutive cells
// along the innermost axis are one contiguous run) and the block buffers.
struct DistinctScratch {
    std::array<std::vector<double>, 3> xb;
    CellList3 grid3;
    CellList2 grid2;
    std::array<std::vector<double>, 3> xs;  // by cell: the atoms of cell f at [start[f], start[f + 1])
    std::vector<std::int32_t> order;        // atom index at each regrouped place
    std::vector<std::int32_t> start;        // cells + 1 offsets
    std::vector<double> d2;
    std::vector<std::int32_t> hits;
    std::vector<double> qa;  // wrapped A coordinates of the current lag, three per atom
    std::array<std::vector<double>, 3> gx;  // candidates of one A atom, kPairBlock per axis
    std::vector<std::int32_t> gj;           // their atom indices
};

// B atoms per slice of the all-pairs search (three coordinates: 24 KiB).
inline constexpr std::int32_t kBSlice = 1024;

// Regroups the B atoms by cell, following each cell's chain.
template <int Dims>
void regroup_by_cell(DistinctScratch &sc, const std::vector<std::int32_t> &head, const std::vector<std::int32_t> &next,
                     std::int32_t NB) {
    const std::size_t cells = head.size();
    sc.start.resize(cells + 1);
    sc.order.resize(static_cast<std::size_t>(NB));
    for (int p = 0; p < Dims; ++p) sc.xs[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(NB));
    std::int32_t at = 0;
    for (std::size_t f = 0; f < cells; ++f) {
        sc.start[f] = at;
        for (std::int32_t j = head[f]; j >= 0; j = next[static_cast<std::size_t>(j)]) {
            sc.order[static_cast<std::size_t>(at)] = j;
            for (int p = 0; p < Dims; ++p)
                sc.xs[static_cast<std::size_t>(p)][static_cast<std::size_t>(at)] =
                    sc.xb[static_cast<std::size_t>(p)][static_cast<std::size_t>(j)];
            ++at;
        }
    }
    sc.start[cells] = at;
}

// Bins the n <= kPairBlock atoms at x[p][0 .. n) (atom indices j[k], or base + k
// when j is null): every atom other than `skip` whose squared distance from q is
// below r_max^2 adds one to its bin of h.
template <int Dims>
void bin_block(const DistinctContext &c, const DistinctFrameGeometry &g, const PairMetric &pm,
               const double *const *x, const std::int32_t *j, std::int32_t base, std::int32_t n, const double *q,
               std::int32_t skip, DistinctScratch &sc, double *h) {
    double *d2 = sc.d2.data();
    std::int32_t *hits = sc.hits.data();
    if (g.regime == ImageRegime::MinimumImage)
        min_image_d2(pm, x, q, n, d2);
    else
        image_search_d2(pm, g.image_reach, x, q, n, d2);
    const std::int32_t m = positions_below(d2, n, c.r2, hits);
    for (std::int32_t t = 0; t < m; ++t) {
        const std::int32_t k = hits[t];
        if ((j ? j[k] : base + k) == skip) continue;
        const std::int64_t bin = distance_bin(d2[k], c.r2, c.inv_dr, c.nbins);
        if (bin >= 0) h[bin] += 1.0;
    }
}

// Pairs of the A atom at q with B atoms [lo, hi) in atom order.
template <int Dims>
void scan_run(const DistinctContext &c, const DistinctFrameGeometry &g, const PairMetric &pm,
              const std::array<const double *, 3> &x, std::int32_t lo, std::int32_t hi, const double *q,
              std::int32_t skip, DistinctScratch &sc, double *h) {
    for (std::int32_t b = lo; b < hi; b += kPairBlock) {
        const std::int32_t n = std::min(kPairBlock, hi - b);
        const double *xb[3] = {x[0] + b, Dims >= 2 ? x[1] + b : nullptr, Dims >= 3 ? x[2] + b : nullptr};
        bin_block<Dims>(c, g, pm, xb, nullptr, b, n, q, skip, sc, h);
    }
}

// Runs of cells around q along the innermost axis of n cells with the given
// reach: the whole axis, or base - reach .. base + reach wrapped into at most two
// contiguous runs [first, last].
struct CellRuns {
    std::int32_t count = 0;
    std::int32_t first[2] = {0, 0};
    std::int32_t last[2] = {0, 0};
};

inline CellRuns inner_cell_runs(double q, std::int32_t n, std::int32_t reach) {
    CellRuns r;
    if (static_cast<std::int64_t>(n) <= 2 * static_cast<std::int64_t>(reach) + 1) {
        r.count = 1;
        r.last[0] = n - 1;
        return r;
    }
    const std::int32_t base = grid_cell_of(q, n);
    const std::int32_t lo = base - reach, hi = base + reach;
    if (lo < 0) {
        r = {2, {0, lo + n}, {hi, n - 1}};
    } else if (hi >= n) {
        r = {2, {lo, 0}, {n - 1, hi - n}};
    } else {
        r = {1, {lo, 0}, {hi, 0}};
    }
    return r;
}

// Candidates of one A atom collected from the cells of the neighbour walk into
// contiguous buffers, binned a block at a time.
template <int Dims>
struct Gather {
    const DistinctContext &c;
    const DistinctFrameGeometry &g;
    const PairMetric &pm;
    DistinctScratch &sc;
    const double *q;
    std::int32_t skip;
    double *h;
    std::int32_t m = 0;

    void add(std::int32_t lo, std::int32_t hi) {
        const double *x0 = sc.xs[0].data(), *x1 = sc.xs[1].data(), *x2 = Dims >= 3 ? sc.xs[2].data() : nullptr;
        const std::int32_t *order = sc.order.data();
        double *g0 = sc.gx[0].data(), *g1 = sc.gx[1].data(), *g2 = sc.gx[2].data();
        std::int32_t *gj = sc.gj.data();
        for (std::int32_t k = lo; k < hi; ++k) {
            g0[m] = x0[k];
            g1[m] = x1[k];
            if constexpr (Dims >= 3) g2[m] = x2[k];
            gj[m] = order[k];
            if (++m == kPairBlock) flush();
        }
    }
    void flush() {
        if (m == 0) return;
        const double *x[3] = {sc.gx[0].data(), sc.gx[1].data(), sc.gx[2].data()};
        bin_block<Dims>(c, g, pm, x, sc.gj.data(), 0, m, q, skip, sc, h);
        m = 0;
    }
};

// Pairs of A atom i at q with the B atoms in the cells of the neighbour walk
// (three or two axes), binned into h.
template <int Dims>
void pair_search(const DistinctContext &c, const DistinctFrameGeometry &g, const PairMetric &pm, DistinctScratch &sc,
                 std::int32_t i, const double *q, double *h) {
    Gather<Dims> gather{c, g, pm, sc, q, c.same ? i : -1, h};
    const std::int32_t *start = sc.start.data();
    if constexpr (Dims == 3) {
        const CellList3 &l = sc.grid3;
        const AxisStencil s0 = axis_stencil(q[0], l.n[0], l.reach[0]);
        const AxisStencil s1 = axis_stencil(q[1], l.n[1], l.reach[1]);
        const CellRuns runs = inner_cell_runs(q[2], l.n[2], l.reach[2]);
        const std::int64_t n1 = l.n[1], n2 = l.n[2];
        for (std::int32_t a = 0; a < s0.count; ++a)
            for (std::int32_t b = 0; b < s1.count; ++b) {
                const std::int64_t row = (static_cast<std::int64_t>(s0.cell[a]) * n1 + s1.cell[b]) * n2;
                for (std::int32_t r = 0; r < runs.count; ++r)
                    gather.add(start[row + runs.first[r]], start[row + runs.last[r] + 1]);
            }
    } else if constexpr (Dims == 2) {
        const CellList2 &l = sc.grid2;
        const AxisStencil s0 = axis_stencil(q[0], l.n[0], l.reach[0]);
        const CellRuns runs = inner_cell_runs(q[1], l.n[1], l.reach[1]);
        const std::int64_t n1 = l.n[1];
        for (std::int32_t a = 0; a < s0.count; ++a) {
            const std::int64_t row = static_cast<std::int64_t>(s0.cell[a]) * n1;
            for (std::int32_t r = 0; r < runs.count; ++r)
                gather.add(start[row + runs.first[r]], start[row + runs.last[r] + 1]);
        }
    }
    gather.flush();
}

// The metric entries the distance kernels read.
inline PairMetric pair_metric(const DistinctFrameGeometry &g, std::int32_t dims) {
    PairMetric pm;
    pm.dims = dims;
    if (dims == 3) {
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) pm.G[r][k] = g.metric3.G[r][k];
    } else if (dims == 2) {
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k) pm.G[r][k] = g.metric2.G[r][k];
    } else {
        pm.G[0][0] = g.metric1.g;
    }
    return pm;
}

// All frames of row s, from its clamped range [b, e).
template <class F, int Dims>
void distinct_row(const DistinctContext &c, std::int32_t b, std::int32_t e, DistinctAccumulator &acc) {
    const auto K = static_cast<std::size_t>(c.K);
    acc.hist.assign(K * static_cast<std::size_t>(c.nbins), 0.0);
    if (c.normalize) acc.dens.assign(K, 0.0);
    acc.counts.assign(K, 0.0);
    DistinctScratch sc;
    for (int p = 0; p < Dims; ++p) sc.xb[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(c.NB));
    sc.d2.resize(kPairBlock);
    sc.hits.resize(kPairBlock + 16);
    sc.qa.resize(3 * static_cast<std::size_t>(c.NA));
    for (auto &v : sc.gx) v.resize(kPairBlock);
    sc.gj.resize(kPairBlock);
    const auto *posA = static_cast<const F *>(c.posA);
    const auto *posB = static_cast<const F *>(c.posB);
    const auto &axis = c.mode.axis;
    const double NA = static_cast<double>(c.NA);
    for (std::int32_t t1 = b; t1 < e; ++t1) {
        const auto L = static_cast<std::int32_t>(std::upper_bound(c.lags, c.lags + c.K, t1) - c.lags);
        if (L == 0) continue;
        const DistinctFrameGeometry g =
            c.cell_static ? c.static_geom
                          : build_distinct_geometry(c.cell + 9 * static_cast<std::int64_t>(t1), c.mode, c.r_max,
                                                    c.normalize, c.n_b_eff);
        const F *fb = posB + static_cast<std::int64_t>(t1) * c.NB * 3;
        for (int p = 0; p < Dims; ++p) {
            double *x = sc.xb[static_cast<std::size_t>(p)].data();
            for (std::int32_t j = 0; j < c.NB; ++j)
                x[j] = wrap_fractional(static_cast<double>(fb[3 * static_cast<std::int64_t>(j) + axis[p]]));
        }
        bool all_pairs = true;
        if constexpr (Dims == 3) {
            build_cell_list3d(sc.grid3, sc.xb[0].data(), sc.xb[1].data(), sc.xb[2].data(), c.NB, g.metric3, c.r_max);
            all_pairs = grid_covers_all(sc.grid3);
            if (!all_pairs) regroup_by_cell<3>(sc, sc.grid3.head, sc.grid3.next, c.NB);
        } else if constexpr (Dims == 2) {
            build_cell_list2d(sc.grid2, sc.xb[0].data(), sc.xb[1].data(), c.NB, g.metric2.Ginv[0][0],
                              g.metric2.Ginv[1][1], c.r_max);
            all_pairs = grid_covers_all(sc.grid2);
            if (!all_pairs) regroup_by_cell<2>(sc, sc.grid2.head, sc.grid2.next, c.NB);
        }
        const PairMetric pm = pair_metric(g, Dims);
        double Hinv[9];
        const double *H1 = c.cell + 9 * static_cast<std::int64_t>(t1);
        if (!c.cell_static) {
            const double D = distinct_cell_det(H1);
            if (cell_det_singular(D)) continue;
            adjugate_inverse(H1, D, Hinv);
        }
        for (std::int32_t l = 0; l < L; ++l) {
            acc.counts[static_cast<std::size_t>(l)] += 1.0;
            if (c.normalize) acc.dens[static_cast<std::size_t>(l)] += NA * g.rho_B;
            const std::int32_t t0 = t1 - c.lags[l];
            double X[9];
            if (!c.cell_static) {
                const double *H0 = c.cell + 9 * static_cast<std::int64_t>(t0);
                for (int r = 0; r < 3; ++r)
                    for (int k = 0; k < 3; ++k)
                        X[3 * r + k] = (H0[3 * r] * Hinv[k] + H0[3 * r + 1] * Hinv[3 + k]) + H0[3 * r + 2] * Hinv[6 + k];
            }
            double *h = acc.hist.data() + static_cast<std::size_t>(l) * static_cast<std::size_t>(c.nbins);
            const F *fa = posA + static_cast<std::int64_t>(t0) * c.NA * 3;
            double *qa = sc.qa.data();
            for (std::int32_t i = 0; i < c.NA; ++i) {
                const F *pa = fa + 3 * static_cast<std::int64_t>(i);
                double s[3] = {static_cast<double>(pa[0]), static_cast<double>(pa[1]), static_cast<double>(pa[2])};
                double *q = qa + 3 * static_cast<std::int64_t>(i);
                if (!c.cell_static) {
                    double sp[3];
                    for (int k = 0; k < 3; ++k) sp[k] = (s[0] * X[k] + s[1] * X[3 + k]) + s[2] * X[6 + k];
                    for (int p = 0; p < Dims; ++p) q[p] = wrap_fractional(sp[axis[p]]);
                } else {
                    for (int p = 0; p < Dims; ++p) q[p] = wrap_fractional(s[axis[p]]);
                }
            }
            if (Dims == 1 || all_pairs) {
                // Every A atom meets every B atom: B in slices that stay in the
                // nearest cache while all A atoms pass over them.
                const std::array<const double *, 3> xb = {sc.xb[0].data(), Dims >= 2 ? sc.xb[1].data() : nullptr,
                                                          Dims >= 3 ? sc.xb[2].data() : nullptr};
                for (std::int32_t b0 = 0; b0 < c.NB; b0 += kBSlice) {
                    const std::int32_t b1 = std::min(c.NB, b0 + kBSlice);
                    for (std::int32_t i = 0; i < c.NA; ++i)
                        scan_run<Dims>(c, g, pm, xb, b0, b1, qa + 3 * static_cast<std::int64_t>(i),
                                       c.same ? i : -1, sc, h);
                }
            } else {
                for (std::int32_t i = 0; i < c.NA; ++i)
                    pair_search<Dims>(c, g, pm, sc, i, qa + 3 * static_cast<std::int64_t>(i), h);
            }
        }
    }
}

}  // namespace detail

// Thread k of M: rows k, k + M, ... of t1_slices. A failing row stores its
// exception in slot k (replacing an earlier one) and the thread goes on.
template <class F>
void vhf_distinct_worker(const DistinctContext &c, std::int32_t k, std::int32_t M,
                         ThreadErrorSlots &slots) {
    for (std::int64_t s = k; s < c.S; s += M) {
        const std::int32_t b = std::max<std::int32_t>(c.slices[2 * s], 0);
        const std::int32_t e = std::min<std::int32_t>(c.slices[2 * s + 1], c.T);
        if (b >= e) continue;
        try {
            DistinctAccumulator &acc = c.acc[s];
            switch (c.mode.dims) {
                case 3: detail::distinct_row<F, 3>(c, b, e, acc); break;
                case 2: detail::distinct_row<F, 2>(c, b, e, acc); break;
                default: detail::distinct_row<F, 1>(c, b, e, acc); break;
            }
        } catch (...) {
            slots.store(static_cast<std::size_t>(k), std::current_exception());
        }
    }
}

// Adds the row accumulators in row order into hist (K * nbins), dens and counts
// (K each), then normalises hist by the summed density (or origins x NA) and the
// shell measures.
void reduce_distinct(const DistinctContext &c, const std::vector<double> &shell, double *hist, double *dens,
                     double *counts);

}  // namespace velmora

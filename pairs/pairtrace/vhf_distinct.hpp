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

#include "pairs/cell_lists.hpp"
#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pairtrace/cell_inverse.hpp"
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

// Round half to even of a fractional difference: the result of std::rint in the
// default rounding mode, in a form the compiler keeps inline.
inline double round_even(double d) {
    const double a = std::fabs(d);
    if (!(a < 0x1p52)) return d;
    return std::copysign((a + 0x1p52) - 0x1p52, d);
}

// Squared distance of a fractional difference d (B minus A) in the frame's metric.
template <int Dims>
inline double pair_d2(const DistinctFrameGeometry &g, const double *d) {
    if (g.regime == ImageRegime::MinimumImage) {
        if constexpr (Dims == 3) {
            const auto &G = g.metric3.G;
            const double d0 = d[0] - round_even(d[0]), d1 = d[1] - round_even(d[1]), d2 = d[2] - round_even(d[2]);
            return (((((d0 * d0) * G[0][0] + (d1 * d1) * G[1][1]) + (d2 * d2) * G[2][2]) + ((2 * d0) * d1) * G[0][1]) +
                    ((2 * d0) * d2) * G[0][2]) +
                   ((2 * d1) * d2) * G[1][2];
        } else if constexpr (Dims == 2) {
            const auto &G = g.metric2.G;
            const double d0 = d[0] - round_even(d[0]), d1 = d[1] - round_even(d[1]);
            return ((d0 * d0) * G[0][0] + ((2 * d0) * d1) * G[0][1]) + (d1 * d1) * G[1][1];
        } else {
            const double d0 = d[0] - round_even(d[0]);
            return (d0 * d0) * g.metric1.g;
        }
    }
    double best = std::numeric_limits<double>::infinity();
    const auto &R = g.image_reach;
    if constexpr (Dims == 3) {
        const auto &G = g.metric3.G;
        for (std::int32_t n0 = -R[0]; n0 <= R[0]; ++n0) {
            const double u = static_cast<double>(n0) + d[0];
            for (std::int32_t n1 = -R[1]; n1 <= R[1]; ++n1) {
                const double v = static_cast<double>(n1) + d[1];
                for (std::int32_t n2 = -R[2]; n2 <= R[2]; ++n2) {
                    const double w = static_cast<double>(n2) + d[2];
                    const double c = (u * (G[0][2] * w + (G[0][0] * u + G[0][1] * v)) +
                                      v * (G[1][2] * w + (G[1][0] * u + G[1][1] * v))) +
                                     w * (G[2][2] * w + (G[2][0] * u + G[2][1] * v));
                    if (c < best) best = c;
                }
            }
        }
    } else if constexpr (Dims == 2) {
        const auto &G = g.metric2.G;
        for (std::int32_t n0 = -R[0]; n0 <= R[0]; ++n0) {
            const double u = static_cast<double>(n0) + d[0];
            for (std::int32_t n1 = -R[1]; n1 <= R[1]; ++n1) {
                const double v = static_cast<double>(n1) + d[1];
                const double c = u * (G[0][0] * u + G[0][1] * v) + v * (G[1][0] * u + G[1][1] * v);
                if (c < best) best = c;
            }
        }
    } else {
        const double gg = g.metric1.g;
        for (std::int32_t n0 = -R[0]; n0 <= R[0]; ++n0) {
            const double u = static_cast<double>(n0) + d[0];
            const double c = (gg * u) * u;
            if (c < best) best = c;
        }
    }
    return best;
}

// Scratch of one row: wrapped B coordinates per selected axis and the B grid.
struct DistinctScratch {
    std::array<std::vector<double>, 3> xb;
    CellList3 grid3;
    CellList2 grid2;
};

// Pairs of A atom i at q with the B atoms of the frame, binned into h.
template <int Dims>
void pair_search(const DistinctContext &c, const DistinctFrameGeometry &g, const DistinctScratch &sc, bool all_pairs,
                 std::int32_t i, const double *q, double *h) {
    const double *x0 = sc.xb[0].data();
    const double *x1 = Dims >= 2 ? sc.xb[1].data() : nullptr;
    const double *x2 = Dims >= 3 ? sc.xb[2].data() : nullptr;
    const std::int32_t skip = c.same ? i : -1;
    auto visit = [&](std::int32_t j) {
        if (j == skip) return;
        double d[3];
        d[0] = x0[j] - q[0];
        if constexpr (Dims >= 2) d[1] = x1[j] - q[1];
        if constexpr (Dims >= 3) d[2] = x2[j] - q[2];
        const std::int64_t bin = distance_bin(pair_d2<Dims>(g, d), c.r2, c.inv_dr, c.nbins);
        if (bin >= 0) h[bin] += 1.0;
    };
    if (Dims == 1 || all_pairs) {
        for (std::int32_t j = 0; j < c.NB; ++j) visit(j);
    } else if constexpr (Dims == 3) {
        walk_neighbours3(sc.grid3, q[0], q[1], q[2], visit);
    } else if constexpr (Dims == 2) {
        walk_neighbours2(sc.grid2, q[0], q[1], visit);
    }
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
        } else if constexpr (Dims == 2) {
            build_cell_list2d(sc.grid2, sc.xb[0].data(), sc.xb[1].data(), c.NB, g.metric2.Ginv[0][0],
                              g.metric2.Ginv[1][1], c.r_max);
            all_pairs = grid_covers_all(sc.grid2);
        }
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
            for (std::int32_t i = 0; i < c.NA; ++i) {
                const F *pa = fa + 3 * static_cast<std::int64_t>(i);
                double s[3] = {static_cast<double>(pa[0]), static_cast<double>(pa[1]), static_cast<double>(pa[2])};
                double q[3];
                if (!c.cell_static) {
                    double sp[3];
                    for (int k = 0; k < 3; ++k) sp[k] = (s[0] * X[k] + s[1] * X[3 + k]) + s[2] * X[6 + k];
                    for (int p = 0; p < Dims; ++p) q[p] = wrap_fractional(sp[axis[p]]);
                } else {
                    for (int p = 0; p < Dims; ++p) q[p] = wrap_fractional(s[axis[p]]);
                }
                pair_search<Dims>(c, g, sc, all_pairs, i, q, h);
            }
        }
    }
}

}  // namespace detail

// Thread k of M: rows k, k + M, ... of t1_slices. A failing row stores its
// exception in slot k (replacing an earlier one) and the thread goes on.
template <class F>
void vhf_distinct_worker(const DistinctContext &c, std::int32_t k, std::int32_t M,
                         std::vector<std::exception_ptr> &slots) {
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
            slots[static_cast<std::size_t>(k)] = std::current_exception();
        }
    }
}

// Adds the row accumulators in row order into hist (K * nbins), dens and counts
// (K each), then normalises hist by the summed density (or origins x NA) and the
// shell measures.
void reduce_distinct(const DistinctContext &c, const std::vector<double> &shell, double *hist, double *dens,
                     double *counts);

}  // namespace velmora

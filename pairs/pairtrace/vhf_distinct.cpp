#include "pairs/pairtrace/vhf_distinct.hpp"

#include <algorithm>
#include <array>

#include "common/errors.hpp"
#include "common/ordered_fold.hpp"

namespace velmora {

DistinctFrameGeometry build_distinct_geometry(const double *H, const ModeSpec &mode, double r_max, bool normalize,
                                              double n_b_eff) {
    DistinctFrameGeometry g;
    if (mode.dims == 3)
        g.search = pair_geometry(make_cell_metric3(H, mode), r_max, kLabelDistinctVhf);
    else if (mode.dims == 2)
        g.search = pair_geometry(make_cell_metric2(H, mode), r_max, kLabelDistinctVhf);
    else
        g.search = pair_geometry(make_cell_metric1(H, mode), r_max, kLabelDistinctVhf);
    if (normalize) {
        // A three-axis volume of exactly 0 or NaN is no measure; the test below
        // refuses both, and the plane and line measures alike.
        const double measure = subspace_measure(H, mode);
        if (measure > 0.0 && n_b_eff > 0.0) g.rho_B = n_b_eff / measure;
    }
    return g;
}

namespace {

// All frames of one row, from its clamped range [b, e).
template <class F>
void distinct_row(const DistinctContext &c, std::int32_t b, std::int32_t e, DistinctAccumulator &acc) {
    const auto K = static_cast<std::size_t>(c.K);
    const auto nb = static_cast<std::size_t>(c.nbins);
    assign_zeroed(acc.hist, K * nb, "vhf_distinct row histogram");
    if (c.normalize) assign_zeroed(acc.dens, K, "vhf_distinct row sums");
    assign_zeroed(acc.counts, K, "vhf_distinct row sums");
    const int dims = c.mode.dims;
    const auto &axis = c.mode.axis;
    std::array<std::vector<double>, 3> xb, xa;
    for (int p = 0; p < dims; ++p) {
        assign_zeroed(xb[static_cast<std::size_t>(p)], static_cast<std::size_t>(c.NB), "vhf_distinct coordinates");
        assign_zeroed(xa[static_cast<std::size_t>(p)], static_cast<std::size_t>(c.NA), "vhf_distinct coordinates");
    }
    const double *xbp[3] = {xb[0].data(), xb[1].data(), xb[2].data()};
    const double *xap[3] = {xa[0].data(), xa[1].data(), xa[2].data()};
    std::vector<std::int64_t> pairs = zeroed_buffer<std::int64_t>(nb, "vhf_distinct pair counts");
    PairSearch search(ImageForm::Full);
    const auto *posA = static_cast<const F *>(c.posA);
    const auto *posB = static_cast<const F *>(c.posB);
    const double NA = static_cast<double>(c.NA);
    const PairFilter filter = c.same ? PairFilter::SkipSelf : PairFilter::All;
    for (std::int32_t t1 = b; t1 < e; ++t1) {
        const auto L = static_cast<std::int32_t>(std::upper_bound(c.lags, c.lags + c.K, t1) - c.lags);
        if (L == 0) continue;
        const double *H1 = c.cell + 9 * static_cast<std::int64_t>(t1);
        const DistinctFrameGeometry g =
            c.cell_static ? c.static_geom : build_distinct_geometry(H1, c.mode, c.r_max, c.normalize, c.n_b_eff);
        // A changing cell whose full matrix is singular at t1 contributes nothing.
        double Hinv[9] = {};
        if (!c.cell_static) {
            const double D = det3_first_row(H1);
            if (cell_det_singular(D)) continue;
            adjugate_inverse3(H1, D, Hinv);
        }
        const F *fb = posB + static_cast<std::int64_t>(t1) * c.NB * 3;
        for (int p = 0; p < dims; ++p)
            for (std::int32_t j = 0; j < c.NB; ++j)
                xb[static_cast<std::size_t>(p)][static_cast<std::size_t>(j)] =
                    wrap_fractional(static_cast<double>(fb[3 * static_cast<std::int64_t>(j) + axis[p]]));
        search.set_frame(g.search, c.r_max, *c.bins, xbp, c.NB);
        for (std::int32_t l = 0; l < L; ++l) {
            acc.counts[static_cast<std::size_t>(l)] += 1.0;
            if (c.normalize) acc.dens[static_cast<std::size_t>(l)] += NA * g.rho_B;
            const std::int32_t t0 = t1 - c.lags[l];
            // A at t0 in the basis of the t1 cell: s' = s X with X = cell[t0] Hinv.
            double X[9] = {};
            if (!c.cell_static) {
                const double *H0 = c.cell + 9 * static_cast<std::int64_t>(t0);
                for (int r = 0; r < 3; ++r)
                    for (int k = 0; k < 3; ++k)
                        X[3 * r + k] = (H0[3 * r] * Hinv[k] + H0[3 * r + 1] * Hinv[3 + k]) + H0[3 * r + 2] * Hinv[6 + k];
            }
            const F *fa = posA + static_cast<std::int64_t>(t0) * c.NA * 3;
            for (std::int32_t i = 0; i < c.NA; ++i) {
                const F *pa = fa + 3 * static_cast<std::int64_t>(i);
                const double s[3] = {static_cast<double>(pa[0]), static_cast<double>(pa[1]), static_cast<double>(pa[2])};
                const auto ui = static_cast<std::size_t>(i);
                if (!c.cell_static) {
                    double sp[3];
                    for (int k = 0; k < 3; ++k) sp[k] = (s[0] * X[k] + s[1] * X[3 + k]) + s[2] * X[6 + k];
                    for (int p = 0; p < dims; ++p) xa[static_cast<std::size_t>(p)][ui] = wrap_fractional(sp[axis[p]]);
                } else {
                    for (int p = 0; p < dims; ++p) xa[static_cast<std::size_t>(p)][ui] = wrap_fractional(s[axis[p]]);
                }
            }
            std::fill(pairs.begin(), pairs.end(), 0);
            search.count(xap, c.NA, filter, pairs.data());
            // Whole numbers: adding the frame's counts at once gives the sums pair by pair.
            double *h = acc.hist.data() + static_cast<std::size_t>(l) * nb;
            for (std::size_t k = 0; k < nb; ++k)
                if (pairs[k] != 0) h[k] += static_cast<double>(pairs[k]);
        }
    }
}

}  // namespace

template <class F>
void vhf_distinct_rows(const DistinctContext &c, std::int32_t M, const std::vector<double> &shell,
                       const DistinctTotals &out) {
    const auto K = static_cast<std::size_t>(c.K);
    const auto nb = static_cast<std::size_t>(c.nbins);
    fold_units_in_order<DistinctAccumulator>(
        static_cast<std::size_t>(c.S), static_cast<std::size_t>(std::max(M, 1)),
        [&](std::size_t s, DistinctAccumulator &acc) {
            const std::int32_t b = std::max<std::int32_t>(c.slices[2 * s], 0);
            const std::int32_t e = std::min<std::int32_t>(c.slices[2 * s + 1], c.T);
            if (b < e) distinct_row<F>(c, b, e, acc);
        },
        [&](std::size_t, DistinctAccumulator &a) {
            if (a.counts.empty()) return;
            for (std::size_t k = 0; k < K; ++k) {
                if (c.normalize) out.dens[k] += a.dens[k];
                out.counts[k] += a.counts[k];
            }
            for (std::size_t i = 0; i < K * nb; ++i) out.hist[i] += a.hist[i];
        });
    const double NA = static_cast<double>(c.NA);
    for (std::size_t k = 0; k < K; ++k) {
        const double den = c.normalize ? out.dens[k] : out.counts[k] * NA;
        double *row = out.hist + k * nb;
        if (!(den > 0.0)) {
            std::fill(row, row + nb, 0.0);
            continue;
        }
        for (std::size_t b = 0; b < nb; ++b) {
            const double q = shell[b] * den;
            row[b] = q > 0.0 ? row[b] / q : 0.0;
        }
    }
}

template void vhf_distinct_rows<float>(const DistinctContext &, std::int32_t, const std::vector<double> &,
                                       const DistinctTotals &);
template void vhf_distinct_rows<double>(const DistinctContext &, std::int32_t, const std::vector<double> &,
                                        const DistinctTotals &);

}  // namespace velmora

#include "pairs/pairtrace/vhf_distinct.hpp"

namespace velmora {

DistinctFrameGeometry build_distinct_geometry(const double *H, const ModeSpec &mode, double r_max,
                                              bool normalize, double n_b_eff) {
    DistinctFrameGeometry g;
    if (mode.dims == 3) {
        g.metric3 = make_cell_metric3(H, mode);
        g.regime = select_image_regime_3d(g.metric3, r_max, kLabelDistinctVhf);
        for (int k = 0; k < 3; ++k) g.image_reach[k] = axis_image_reach(g.metric3.rn[k], r_max);
    } else if (mode.dims == 2) {
        g.metric2 = make_cell_metric2(H, mode);
        g.regime = select_image_regime_2d(g.metric2, r_max, kLabelDistinctVhf);
        for (int k = 0; k < 2; ++k) g.image_reach[k] = axis_image_reach(g.metric2.rn[k], r_max);
    } else {
        g.metric1 = make_cell_metric1(H, mode);
        g.regime = select_image_regime_1d(g.metric1, r_max, kLabelDistinctVhf);
        g.image_reach[0] = axis_image_reach(g.metric1.rn, r_max);
    }
    if (normalize) {
        // A three-axis volume of exactly 0 or NaN is no measure; the test below
        // refuses both, and the plane and line measures alike.
        const double measure = subspace_measure(H, mode);
        if (measure > 0.0 && n_b_eff > 0.0) g.rho_B = n_b_eff / measure;
    }
    return g;
}

void reduce_distinct(const DistinctContext &c, const std::vector<double> &shell, double *hist, double *dens,
                     double *counts) {
    const auto K = static_cast<std::size_t>(c.K);
    const auto nb = static_cast<std::size_t>(c.nbins);
    for (std::int32_t s = 0; s < c.S; ++s) {
        const DistinctAccumulator &a = c.acc[s];
        if (a.counts.empty()) continue;
        for (std::size_t k = 0; k < K; ++k) {
            if (c.normalize) dens[k] += a.dens[k];
            counts[k] += a.counts[k];
        }
        for (std::size_t i = 0; i < K * nb; ++i) hist[i] += a.hist[i];
    }
    const double NA = static_cast<double>(c.NA);
    for (std::size_t k = 0; k < K; ++k) {
        const double den = c.normalize ? dens[k] : counts[k] * NA;
        double *row = hist + k * nb;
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

}  // namespace velmora

#include "pairs/pairhist/rdf_frames.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include "common/errors.hpp"

namespace velmora::pairhist {

PairGeometry rdf_geometry(const double *H, const ModeSpec &mode, double R, bool static_cell, double &measure) {
    if (mode.dims == 3) {
        const CellMetric3 M = cell_metric3(H, mode.axis);
        measure = subspace_measure(H, mode);  // |det H|: 0 exactly when det H is, NaN with it
        if (static_cell && !(measure > 0.0)) throw std::runtime_error("vol<=0 in cell_static.");
        return pair_geometry(M, R, kLabelRdf);
    }
    if (mode.dims == 2) {
        const CellMetric2 M = plane_metric(H, mode.axis[0], mode.axis[1]);
        measure = subspace_measure(H, mode);
        if (static_cell && !(measure > 0.0)) throw std::runtime_error("area<=0 in cell_static.");
        return pair_geometry(M, R, kLabelRdf);
    }
    const CellMetric1 M = line_metric(H, mode.axis[0]);
    measure = std::sqrt(M.g);
    return pair_geometry(M, R, kLabelRdf);
}

template <class F>
void rdf_accumulate(const RdfInputs<F> &in, const PairGeometry *static_geom, std::int64_t first, std::int64_t n_frames,
                    std::int64_t stride, const std::vector<double> &shell, double npairs, double *denom,
                    std::int64_t *counts) {
    const int dims = in.mode.dims;
    const auto na = static_cast<std::size_t>(in.na), nb = static_cast<std::size_t>(in.nb);
    std::array<std::vector<double>, 3> xa, xb;
    for (int k = 0; k < dims; ++k) {
        assign_zeroed(xa[static_cast<std::size_t>(k)], na, "rdf coordinates");
        assign_zeroed(xb[static_cast<std::size_t>(k)], nb, "rdf coordinates");
    }
    const double *pa[3] = {xa[0].data(), xa[1].data(), xa[2].data()};
    const double *pb[3] = {xb[0].data(), xb[1].data(), xb[2].data()};
    PairSearch search(ImageForm::Upper);
    const auto n_bins = static_cast<std::size_t>(in.nbins);
    for (std::int64_t i = 0; i < n_frames; ++i) {
        const std::int64_t t = first + i * stride;
        PairGeometry g;
        if (in.cell_static) {
            g = *static_geom;
        } else {
            const double *H = in.cell + 9 * t;
            const double m = subspace_measure(H, in.mode);
            if (!(m > 0.0)) continue;
            for (std::size_t b = 0; b < n_bins; ++b) denom[b] += shell[b] * (npairs / m);
            double measure = 0.0;
            g = rdf_geometry(H, in.mode, in.R, false, measure);
        }
        const F *fa = in.posA + t * in.na * 3;
        const F *fb = in.posB + t * in.nb * 3;
        for (int k = 0; k < dims; ++k) {
            const std::int64_t ax = in.mode.axis[static_cast<std::size_t>(k)];
            double *a = xa[static_cast<std::size_t>(k)].data();
            double *b = xb[static_cast<std::size_t>(k)].data();
            for (std::size_t j = 0; j < na; ++j) a[j] = wrap_fractional(static_cast<double>(fa[3 * j + ax]));
            for (std::size_t j = 0; j < nb; ++j) b[j] = wrap_fractional(static_cast<double>(fb[3 * j + ax]));
        }
        search.set_frame(g, in.R, *in.bins, pb, static_cast<std::int32_t>(in.nb));
        search.count(pa, static_cast<std::int32_t>(in.na), in.same ? PairFilter::Lower : PairFilter::All, counts);
    }
}

template void rdf_accumulate<float>(const RdfInputs<float> &, const PairGeometry *, std::int64_t, std::int64_t,
                                    std::int64_t, const std::vector<double> &, double, double *, std::int64_t *);
template void rdf_accumulate<double>(const RdfInputs<double> &, const PairGeometry *, std::int64_t, std::int64_t,
                                     std::int64_t, const std::vector<double> &, double, double *, std::int64_t *);

}  // namespace velmora::pairhist

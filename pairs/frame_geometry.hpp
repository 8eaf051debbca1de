// One frame's cell geometry as the pair functions (rdf, vhf_distinct, g4) build
// it: the metric of the mode's rows under the function's metric rules
// (pairs/lattice.hpp), and the search geometry of that metric for a cut-off
// (PairGeometry: the metric with its image regime and reach, the function's
// Wigner-Seitz label opening its failure), which the pair search
// (pairs/pair_search.hpp) reads frame after frame.
//
// Each function adds its own pieces around these, in its own order of failures:
// rdf its measure test between the metric and the regime, vhf_distinct its density,
// g4 its volume test and pair density after the regime, and vhf_distinct, for a
// changing cell, the inverse of the full cell (invert_cell with kPairTraceCellRule,
// common/cell.hpp, as vhf_self takes it beside its metric). Plain C++.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"

namespace velmora {

// One frame's geometry as the search needs it.
struct PairGeometry {
    std::int32_t dims = 3;                       // selected lattice axes: 3, 2 or 1
    double G[3][3] = {};                         // metric of the selected axes (leading dims x dims)
    ImageRegime regime = ImageRegime::MinimumImage;
    std::array<std::int32_t, 3> reach{0, 0, 0};  // image-search reach per axis
};

// The geometry of a metric record for cut-off r: its regime and reach
// (subspace_regime with `label`, whose failures propagate).
PairGeometry pair_geometry(const CellMetric3 &M, double r, std::string_view label);
PairGeometry pair_geometry(const CellMetric2 &M, double r, std::string_view label);
PairGeometry pair_geometry(const CellMetric1 &M, double r, std::string_view label);

// fn(M) for the metric record M (CellMetric3, CellMetric2 or CellMetric1, by
// mode.dims) of the rows mode.axis[0 .. dims) of H under `rules`; the metric
// builder's failure propagates. fn returns the same type for all three.
template <class Fn>
decltype(auto) with_subspace_metric(const double *H, const ModeSpec &mode, const MetricRules &rules, Fn &&fn) {
    if (mode.dims == 3) return fn(metric_of_rows3(H, mode.axis, rules));
    if (mode.dims == 2) return fn(metric_of_rows2(H, mode.axis[0], mode.axis[1], rules));
    return fn(metric_of_row1(H, mode.axis[0], rules));
}

// pair_geometry of the metric of the mode's rows of H under `rules`, for cut-off r
// with `label`.
inline PairGeometry frame_pair_geometry(const double *H, const ModeSpec &mode, double r, const MetricRules &rules,
                                        std::string_view label) {
    return with_subspace_metric(H, mode, rules, [&](const auto &M) { return pair_geometry(M, r, label); });
}

}  // namespace velmora

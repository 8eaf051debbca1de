// One frame's cell geometry as the pair functions (rdf, vhf_distinct, vhf_self,
// g4) build it: the metric of the mode's rows under the function's metric rules
// (pairs/lattice.hpp), and the search geometry of that metric for a cut-off, its
// regime and reach with the function's Wigner-Seitz label.
//
// Each function adds its own pieces around these, in its own order of failures:
// rdf its measure test between the metric and the regime, vhf_distinct its density,
// g4 its volume test and pair density after the regime, and vhf_distinct and
// vhf_self, for a changing cell, the inverse of the full cell (invert_cell with
// kPairTraceCellRule, common/cell.hpp). Plain C++, pure functions.
#pragma once

#include <string_view>
#include <variant>

#include "pairs/lattice.hpp"
#include "pairs/pair_search.hpp"

namespace velmora {

// The metric record of the mode's dimensionality.
using SubspaceMetric = std::variant<CellMetric3, CellMetric2, CellMetric1>;

// The metric of the rows mode.axis[0 .. dims) of H under `rules`; the metric
// builder's failure propagates.
SubspaceMetric subspace_metric(const double *H, const ModeSpec &mode, const MetricRules &rules);

// pair_geometry of the record M holds.
PairGeometry pair_geometry(const SubspaceMetric &M, double r, std::string_view label);

// pair_geometry(subspace_metric(H, mode, rules), r, label).
PairGeometry frame_pair_geometry(const double *H, const ModeSpec &mode, double r, const MetricRules &rules,
                                 std::string_view label);

}  // namespace velmora

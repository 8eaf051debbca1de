#include "pairs/frame_geometry.hpp"

namespace velmora {

SubspaceMetric subspace_metric(const double *H, const ModeSpec &mode, const MetricRules &rules) {
    if (mode.dims == 3) return metric_of_rows3(H, mode.axis, rules);
    if (mode.dims == 2) return metric_of_rows2(H, mode.axis[0], mode.axis[1], rules);
    return metric_of_row1(H, mode.axis[0], rules);
}

PairGeometry pair_geometry(const SubspaceMetric &M, double r, std::string_view label) {
    return std::visit([&](const auto &m) { return pair_geometry(m, r, label); }, M);
}

PairGeometry frame_pair_geometry(const double *H, const ModeSpec &mode, double r, const MetricRules &rules,
                                 std::string_view label) {
    return pair_geometry(subspace_metric(H, mode, rules), r, label);
}

}  // namespace velmora

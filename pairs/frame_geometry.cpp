#include "pairs/frame_geometry.hpp"

namespace velmora {

namespace {

// The search geometry of a two- or three-axis metric record: its metric with the
// regime and reach of subspace_regime.
template <int D, class Metric>
PairGeometry geometry_of(const Metric &M, double r, std::string_view label) {
    const SubspaceRegime sr = subspace_regime(M, r, label);
    PairGeometry g;
    g.dims = D;
    g.regime = sr.regime;
    g.reach = sr.reach;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) g.G[i][j] = M.G[i][j];
    return g;
}

}  // namespace

PairGeometry pair_geometry(const CellMetric3 &M, double r, std::string_view label) {
    return geometry_of<3>(M, r, label);
}

PairGeometry pair_geometry(const CellMetric2 &M, double r, std::string_view label) {
    return geometry_of<2>(M, r, label);
}

PairGeometry pair_geometry(const CellMetric1 &M, double r, std::string_view label) {
    const SubspaceRegime sr = subspace_regime(M, r, label);
    PairGeometry g;
    g.dims = 1;
    g.regime = sr.regime;
    g.reach = sr.reach;
    g.G[0][0] = M.g;
    return g;
}

}  // namespace velmora

// Lattice subspace geometry shared by the pair histograms and the four-point
// pair correlation: the mode table, metric records of three, two and one
// selected lattice vectors, subspace measures, shell measures and the wrap of a
// fractional coordinate into [0, 1).
//
// A cell matrix H is nine row-major doubles: row k is lattice vector k
// (a, b, c), columns are Cartesian x, y, z. Distances are quadratic forms of
// fractional differences through the metric G of the selected vectors.
// Plain C++: every function is pure and may run on any thread.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>


namespace velmora {

// A lattice subspace: `dims` selected rows of H, listed in `axis` (-1 beyond dims).
struct ModeSpec {
    std::int32_t dims;
    std::array<std::int32_t, 3> axis;
};

inline constexpr int kModeCount = 7;

// Modes 1..7: abc, ab, ac, bc, a, b, c (indexed by mode_int - 1).
inline constexpr std::array<ModeSpec, kModeCount> kModeTable = {{
    {3, {0, 1, 2}},
    {2, {0, 1, -1}},
    {2, {0, 2, -1}},
    {2, {1, 2, -1}},
    {1, {0, -1, -1}},
    {1, {1, -1, -1}},
    {1, {2, -1, -1}},
}};

// Row mode_int - 1 of the table; the caller has checked 1 <= mode_int <= 7.
inline ModeSpec mode_spec(std::int32_t mode_int) { return kModeTable[static_cast<std::size_t>(mode_int - 1)]; }

// True when mode_int - 1, taken unsigned, is below the table size.
inline bool mode_in_range(std::int32_t mode_int) {
    return static_cast<std::uint32_t>(mode_int) - 1u < static_cast<std::uint32_t>(kModeCount);
}

// Metric of three selected vectors: G[i][j] = a_i . a_j, its inverse and the
// reciprocal-vector lengths rn[k] (inverse plane spacings).
struct CellMetric3 {
    double G[3][3];
    double Ginv[3][3];
    double rn[3];
};

// Metric of two selected vectors, with the same meanings in their plane.
struct CellMetric2 {
    double G[2][2];
    double Ginv[2][2];
    double rn[2];
};

// One selected vector: squared length g and rn = 1 / sqrt(g).
struct CellMetric1 {
    double g;
    double rn;
};

// a . b summed x, y, z: (a_x b_x + a_y b_y) + a_z b_z.
inline double dot3(const double *a, const double *b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// Row `axis` of the row-major cell matrix H.
inline const double *cell_row(const double *H, std::int32_t axis) { return H + 3 * axis; }

// How a caller's metric builders refuse a cell and measure reciprocal vectors.
struct MetricRules {
    const char *det3;  // 3x3 metric determinant not positive
    const char *det2;  // 2x2 metric determinant not positive
    const char *len1;  // squared length of one vector not positive
    bool refuse_nan;   // a NaN determinant or length fails too
    // rn[k] from the Cartesian components of the reciprocal vector sum_l Ginv[k][l] a_l,
    // else sqrt(max(Ginv[k][k], 0)).
    bool cartesian_norms;
    // An infinite single length fails with std::invalid_argument "Degenerate periodic
    // subspace" once rn is formed.
    bool refuse_infinite_length;
};

// make_cell_metric*: std::runtime_error "metric3: non-positive determinant",
// "metric2: non-positive determinant", "metric1: non-positive length" (a NaN
// determinant is not refused), rn[k] = sqrt(max(Ginv[k][k], 0)). A determinant that
// rounds to 0 or below fails only when G is not positive definite (lll_reduce finds
// no basis); the inverse and rn of such a record are then not meaningful, and the
// regime and reach take the reciprocal norms of the reduction instead.
inline constexpr MetricRules kLatticeMetricRules{"metric3: non-positive determinant",
                                                 "metric2: non-positive determinant",
                                                 "metric1: non-positive length", false, false, false};
// cell_metric3 / plane_metric / line_metric: "Bad cell metric det<=0.", "Bad 2D metric
// det<=0.", "Bad 1D metric <=0." (NaN refused too), Cartesian reciprocal norms.
inline constexpr MetricRules kRdfMetricRules{"Bad cell metric det<=0.", "Bad 2D metric det<=0.",
                                             "Bad 1D metric <=0.", true, true, true};

// One body per dimensionality: the metric of rows axis[0..dims) of H under `rules`.
CellMetric3 metric_of_rows3(const double *H, const std::array<std::int32_t, 3> &axis, const MetricRules &rules);
CellMetric2 metric_of_rows2(const double *H, std::int32_t axis0, std::int32_t axis1, const MetricRules &rules);
CellMetric1 metric_of_row1(const double *H, std::int32_t axis0, const MetricRules &rules);

// The metric builders by name, one per dimensionality and rule set. vhf_self forms its
// plane and line metrics with make_cell_metric2 and make_cell_metric1; rdf,
// vhf_distinct and g4 reach metric_of_* through with_subspace_metric
// (pairs/frame_geometry.hpp) with their rules, so the other names are called by the
// tests of the two rule sets alone.
inline CellMetric3 make_cell_metric3(const double *H, const ModeSpec &mode) {
    return metric_of_rows3(H, mode.axis, kLatticeMetricRules);
}
inline CellMetric2 make_cell_metric2(const double *H, const ModeSpec &mode) {
    return metric_of_rows2(H, mode.axis[0], mode.axis[1], kLatticeMetricRules);
}
inline CellMetric1 make_cell_metric1(const double *H, const ModeSpec &mode) {
    return metric_of_row1(H, mode.axis[0], kLatticeMetricRules);
}
inline CellMetric3 cell_metric3(const double *H, const std::array<std::int32_t, 3> &axis) {
    return metric_of_rows3(H, axis, kRdfMetricRules);
}
inline CellMetric2 plane_metric(const double *H, std::int32_t axis0, std::int32_t axis1) {
    return metric_of_rows2(H, axis0, axis1, kRdfMetricRules);
}
inline CellMetric1 line_metric(const double *H, std::int32_t axis0) { return metric_of_row1(H, axis0, kRdfMetricRules); }

// Volume |V| (dims 3; 0 or NaN when there is none), area or length of the subspace.
// A density is formed only from a measure greater than 0.
double subspace_measure(const double *H, const ModeSpec &mode);

// Shell measures of bins [r, r + dr) with r = b * dr and the outer edge r + dr:
// dims 3 ((r+dr)^3 - r^3) * (4 pi / 3), dims 2 ((r+dr)^2 - r^2) * pi, dims 1 2 dr.
std::vector<double> shell_measures(std::int32_t dims, double dr, std::int32_t nbins);

// Shell measures of bins [b dr, (b + 1) dr), both edges formed as multiples of dr:
// dims 3 ((x1 x1) x1 - (x0 x0) x0) * 4.1887902047863905, dims 2 (x1 x1 - x0 x0) * pi,
// dims 1 dr + dr.
std::vector<double> shell_measures_bin_edges(std::int32_t dims, double dr, std::int32_t nbins);

// f - floor(f), kept below 1 (a tiny negative f gives the largest double below 1);
// NaN stays NaN and an infinite f gives NaN. Inline, so that loops compiled for a
// wider instruction set take the floor as one instruction.
inline double wrap_fractional(double f) {
    const double w = f - std::floor(f);
    if (w >= 1.0) return std::nextafter(1.0, 0.0);
    return w;
}

}  // namespace velmora

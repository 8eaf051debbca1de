// How a pair kernel finds the periodic image of a neighbour for a cut-off r_max:
// plain minimum image (round every fractional difference) below half the smallest
// plane spacing, an image search over integer shifts up to the Wigner-Seitz radius
// rho_WS (half the shortest lattice vector of the subspace), an error beyond it.
// Every failure is std::invalid_argument. Plain C++, pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "pairs/lattice.hpp"

namespace velmora {

enum class ImageRegime : std::int32_t {
    MinimumImage = 0,  // d_k - rint(d_k) on every selected axis
    ImageSearch = 1,   // minimum over integer shifts |n_k| <= reach_k
};

// Labels that open the Wigner-Seitz message of each module.
inline constexpr std::string_view kLabelDistinctVhf = "Distinct VHF";
inline constexpr std::string_view kLabelRdf = "RDF";
inline constexpr std::string_view kLabelG4 = "G4";

// Search range n = ceil(sqrt(m / e)) for the smallest diagonal entry m and the
// smallest eigenvalue e of a metric; "Degenerate periodic subspace" when m or e is
// not finite and positive or n exceeds 2147483647.
std::int32_t lattice_search_bound(double m, double e);

// Smallest eigenvalue of a metric (symmetric positive definite, 3x3 / 2x2), computed
// on a reduced basis so that it keeps its relative accuracy in sheared cells; NaN for
// a lattice that cannot be reduced numerically.
double smallest_eigenvalue3(const double G[3][3]);
double smallest_eigenvalue2(const double G[2][2]);

// Squared length of the shortest non-zero lattice vector,
//   v = 2jk G12 + (2ik G02 + (((j^2 G11 + i^2 G00) + k^2 G22) + 2ij G01))   (3 axes)
//   v = (2ij G01 + i^2 G00) + j^2 G11                                        (2 axes)
// minimised over the integer vectors with every |component| <= n. The minimiser is
// found on a reduced basis, so the cost does not grow with the shear of the cell.
double shortest_lattice_vector_sq3(const double G[3][3], std::int32_t n);
double shortest_lattice_vector_sq2(const double G[2][2], std::int32_t n);

// Regime of a cut-off in the subspace of a metric record with the reach of its image
// search, reach_k = axis_image_reach(rn_k, r_max). The half plane spacing and the
// reach use the reciprocal norms rn_k = sqrt((G^-1)_kk) of an exact reduction of the
// lattice (lattice_reduction.hpp), which keep their accuracy where the record's own
// inverse loses it; rho_WS is half the square root of the form above at the vector
// found shortest by its accurate length. Failures:
// "Degenerate periodic subspace", "r_max must be a finite positive float", or the
// Wigner-Seitz message opened by `label`.
struct SubspaceRegime {
    ImageRegime regime = ImageRegime::MinimumImage;
    std::array<std::int32_t, 3> reach{0, 0, 0};  // entries beyond the subspace's axes are 0
};
SubspaceRegime subspace_regime(const CellMetric3 &M, double r_max, std::string_view label);
SubspaceRegime subspace_regime(const CellMetric2 &M, double r_max, std::string_view label);
SubspaceRegime subspace_regime(const CellMetric1 &M, double r_max, std::string_view label);

// The regime alone; failures:
// "Degenerate periodic subspace", "r_max must be a finite positive float", or the
// Wigner-Seitz message opened by `label`.
ImageRegime select_image_regime_3d(const CellMetric3 &M, double r_max, std::string_view label);
ImageRegime select_image_regime_2d(const CellMetric2 &M, double r_max, std::string_view label);
ImageRegime select_image_regime_1d(const CellMetric1 &M, double r_max, std::string_view label);

// r_max against the half plane spacing h and rho_WS: 0 below h, 1 up to
// rho_WS + max(rho_WS, 1) * 1e-12, else the Wigner-Seitz error.
ImageRegime check_r_max_regime(double r_max, double h, double rho, std::string_view label);

// label + " requires r_max <= rho_WS=" + rho + " for the selected periodic subspace; got r_max="
// + r_max + "." with both numbers in %.12g form; returned for the caller to throw.
std::invalid_argument rho_ws_error(std::string_view label, double r_max, double rho);

// ceil(rn_k * r_max + 1e-12) shifts along an axis of reciprocal norm rn_k; 0 when rn_k <= 0.
std::int32_t axis_image_reach(double rn_k, double r_max);

}  // namespace velmora

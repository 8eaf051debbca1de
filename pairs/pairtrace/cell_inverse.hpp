// Inverse of a full 3x3 cell matrix as the adjugate times the reciprocal of the
// determinant. A cell whose determinant is below 1e-18 in magnitude, or is not a
// finite number, is singular and has no inverse.
#pragma once

#include <cmath>

namespace velmora {

inline constexpr double kSingularCellDet = 1e-18;

inline bool cell_det_singular(double det) { return !(std::fabs(det) >= kSingularCellDet) || !std::isfinite(det); }

// Hinv = adj(H) * (1 / det), row-major; H row-major with the lattice vectors as rows.
inline void adjugate_inverse(const double *H, double det, double *Hinv) {
    const double inv = 1.0 / det;
    Hinv[0] = (H[4] * H[8] - H[5] * H[7]) * inv;
    Hinv[1] = (H[2] * H[7] - H[1] * H[8]) * inv;
    Hinv[2] = (H[1] * H[5] - H[2] * H[4]) * inv;
    Hinv[3] = (H[5] * H[6] - H[3] * H[8]) * inv;
    Hinv[4] = (H[0] * H[8] - H[2] * H[6]) * inv;
    Hinv[5] = (H[2] * H[3] - H[0] * H[5]) * inv;
    Hinv[6] = (H[3] * H[7] - H[4] * H[6]) * inv;
    Hinv[7] = (H[1] * H[6] - H[0] * H[7]) * inv;
    Hinv[8] = (H[0] * H[4] - H[1] * H[3]) * inv;
}

// Determinant in the form the self function uses:
// H02 (H10 H21 - H20 H11) + (H00 (H11 H22 - H21 H12) - H01 (H10 H22 - H20 H12)).
inline double self_cell_det(const double *H) {
    return H[2] * (H[3] * H[7] - H[6] * H[4]) +
           (H[0] * (H[4] * H[8] - H[7] * H[5]) - H[1] * (H[3] * H[8] - H[6] * H[5]));
}

// Determinant in the form the distinct function uses (rows a, b, c):
// a0 (b1 c2 - b2 c1) - a1 (b0 c2 - b2 c0) + a2 (b0 c1 - b1 c0).
inline double distinct_cell_det(const double *H) {
    return (H[0] * (H[4] * H[8] - H[5] * H[7]) - H[1] * (H[3] * H[8] - H[5] * H[6])) +
           H[2] * (H[3] * H[7] - H[4] * H[6]);
}

}  // namespace velmora

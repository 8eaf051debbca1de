// Geometry of one 3 x 3 cell matrix, shared by the pair, wave-vector and
// four-point families: its determinant, its inverse and the test that calls a
// cell singular.
//
// A cell matrix H is nine row-major doubles: row k is lattice vector k (a, b, c),
// columns are Cartesian x, y, z. Plain C++: every function is pure and may run on
// any thread.
#pragma once

#include <cmath>

namespace velmora {

// Determinant of a row-major 3x3 matrix, expanded along the first row:
// (M00 (M11 M22 - M12 M21) - M01 (M10 M22 - M12 M20)) + M02 (M10 M21 - M11 M20).
inline double det3_first_row(const double *M) {
    return (M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6])) +
           M[2] * (M[3] * M[7] - M[4] * M[6]);
}

// Determinant of a row-major 3x3 matrix, expanded along the first column:
// (M00 (M11 M22 - M12 M21) - M10 (M01 M22 - M02 M21)) + M20 (M01 M12 - M02 M11).
// It is det3_first_row of the transpose (each product with its factors swapped),
// and in general differs from det3_first_row of M in the last bits.
inline double det3_first_column(const double *M) {
    return (M[0] * (M[4] * M[8] - M[5] * M[7]) - M[3] * (M[1] * M[8] - M[2] * M[7])) +
           M[6] * (M[1] * M[5] - M[2] * M[4]);
}

// inv = adj(M) * (1 / det), row-major: inv[i][j] = C[j][i] * (1 / det) with the
// cofactors C[j][i] = (-1)^(i+j) (minor of M[j][i]), each minor written
// M[r][c] M[r'][c'] - M[r][c'] M[r'][c] over the rows and columns left.
void adjugate_inverse3(const double *M, double det, double *inv);

// When a cell counts as singular, by its determinant det: |det| below
// min_abs_det, and with non_finite_singular also a NaN or infinite det (without
// it a NaN det is usable).
struct SingularCellRule {
    double min_abs_det;
    bool non_finite_singular;
};

inline constexpr double kSingularCellDet = 1e-18;

// The van Hove functions: |det| < 1e-18, NaN or infinite.
inline constexpr SingularCellRule kPairTraceCellRule{kSingularCellDet, true};
// The wave-vector selection and the static cells of the k-space and s4 functions:
// |det| < 1e-18; a NaN or infinite det is usable.
inline constexpr SingularCellRule kWaveVectorCellRule{kSingularCellDet, false};

inline bool cell_det_singular(double det, const SingularCellRule &rule) {
    const double a = std::fabs(det);
    if (rule.non_finite_singular) return !(a >= rule.min_abs_det) || !std::isfinite(det);
    return a < rule.min_abs_det;
}

// inv = the inverse of H (adjugate_inverse3 over det3_first_row) unless H is
// singular under `rule`; returns false, leaving inv untouched, when it is.
inline bool invert_cell(const double *H, const SingularCellRule &rule, double *inv) {
    const double det = det3_first_row(H);
    if (cell_det_singular(det, rule)) return false;
    adjugate_inverse3(H, det, inv);
    return true;
}

}  // namespace velmora

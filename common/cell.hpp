// Geometry of one 3 x 3 cell matrix, shared by the pair, wave-vector and
// four-point families: its determinant, its inverse, the test that calls a cell
// singular, and the change of fractional coordinates from one cell to another.
//
// A cell matrix H is nine row-major doubles: row k is lattice vector k (a, b, c),
// columns are Cartesian x, y, z. Plain C++: every function is pure and may run on
// any thread.
#pragma once

#include <cmath>
#include <cstdint>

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

// The change of cell of a changing-cell function: a point of fractional
// coordinates s in the cell H0 (the Cartesian point s * H0) has the coordinates
// s' = s * M in the cell whose inverse is inv, M = H0 * inv. frame_change forms M
// (row-major), M[r][c] = (H0[r][0] inv[0][c] + H0[r][1] inv[1][c]) + H0[r][2] inv[2][c];
// carry_point forms s'_c = (s_0 M[0][c] + s_1 M[1][c]) + s_2 M[2][c].
inline void frame_change(const double *H0, const double *inv, double *M) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M[3 * r + c] = (H0[3 * r] * inv[c] + H0[3 * r + 1] * inv[3 + c]) + H0[3 * r + 2] * inv[6 + c];
}

inline void carry_point(const double *M, double s0, double s1, double s2, double *out) {
    for (int c = 0; c < 3; ++c) out[c] = (s0 * M[c] + s1 * M[3 + c]) + s2 * M[6 + c];
}

// carry_point of each of the n points s (3 coordinates each, widened to double)
// into out[3 i .. 3 i + 3).
template <class Coord>
inline void carry_coordinates(const double *M, const Coord *s, std::int64_t n, double *out) {
    for (std::int64_t i = 0; i < n; ++i) carry_point(M, s[3 * i], s[3 * i + 1], s[3 * i + 2], out + 3 * i);
}

}  // namespace velmora

// Wave vectors of integer triples in one frame's cell, and the shell window.
//
// For a cell H whose rows are the lattice vectors, the triple m stands for
// k = 2*pi * inverse(H) * m (m a column vector). The inverse is the adjugate
// times 1/det of the cell geometry (adjugate_inverse3, common/cell.hpp:
// products, then the difference, then the sign); the 2*pi is folded into its
// nine entries once per frame. A wave vector is kept when lo2 < |k|^2 <= hi2
// and goes into shell trunc(|k| * inv_dk) when that number is in [0, nbins).
#pragma once

#include <cmath>
#include <cstdint>

#include "common/cell.hpp"
#include "common/k_vectors.hpp"

namespace velmora {

// G = 2*pi * inverse(H), entry by entry, the inverse from adjugate_inverse3
// (common/cell.hpp).
inline void reciprocal_basis(const double *H, double det, double *G) {
    adjugate_inverse3(H, det, G);
    for (int i = 0; i < 9; ++i) G[i] = G[i] * kTwoPi;
}

// |k|^2 of k = G m: k_c = (m1 G[c][0] + m2 G[c][1]) + m3 G[c][2], then
// (k_0^2 + k_1^2) + k_2^2.
inline double wave_vector_sq(const double *G, double m1, double m2, double m3) {
    double k[3];
    for (int c = 0; c < 3; ++c) k[c] = (m1 * G[3 * c] + m2 * G[3 * c + 1]) + m3 * G[3 * c + 2];
    return (k[0] * k[0] + k[1] * k[1]) + k[2] * k[2];
}

struct ShellWindow {
    double lo2 = 0;     // (k_min + 1e-12)^2
    double hi2 = 0;     // (k_max + 1e-12)^2
    double inv_dk = 0;  // 1 / dk
    std::int32_t nbins = 0;
};

inline ShellWindow make_shell_window(double k_min, double k_max, double dk, std::int32_t nbins) {
    const double lo = k_min + 1e-12;
    const double hi = k_max + 1e-12;
    return {lo * lo, hi * hi, 1.0 / dk, nbins};
}

// Shell of a wave vector of squared length k2, or -1 when it lies outside the
// window or its shell number is not in [0, nbins). NaN fails every test, and a
// product beyond the 32-bit range never becomes a shell number.
inline std::int32_t shell_of(const ShellWindow &w, double k2) {
    if (!(k2 > w.lo2 && k2 <= w.hi2)) return -1;
    const double v = std::sqrt(k2) * w.inv_dk;
    if (!(v > -2147483649.0 && v < 2147483648.0)) return -1;
    const auto b = static_cast<std::int32_t>(v);
    return (b >= 0 && b < w.nbins) ? b : -1;
}

}  // namespace velmora

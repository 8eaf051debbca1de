// Squared distances of one query point to a contiguous run of atoms, in blocks:
// the fractional difference (atom minus query) along each selected axis, then the
// metric form of the minimum image or the minimum over the image shifts. Every
// element is computed exactly as the scalar formula; the loops only run several
// elements side by side.
#pragma once

#include <array>
#include <cstdint>

namespace velmora {

// Metric entries of the selected subspace: dims 3 uses all nine of G, dims 2 the
// upper-left 2x2, dims 1 only G[0][0] (= g).
struct PairMetric {
    std::int32_t dims = 3;
    double G[3][3] = {};
};

// out[k] for atoms k = 0 .. n - 1 at coordinates x[p][k] and the query q[p]:
// with d_p = x[p][k] - q[p] and d_p <- d_p - rint(d_p),
//   dims 3: (((((d0 d0) G00 + (d1 d1) G11) + (d2 d2) G22) + ((2 d0) d1) G01) + ((2 d0) d2) G02) + ((2 d1) d2) G12
//   dims 2: ((d0 d0) G00 + ((2 d0) d1) G01) + (d1 d1) G11
//   dims 1: (d0 d0) g
// The differences must lie in (-1, 1) or be NaN (both coordinates wrapped into [0, 1)).
void min_image_d2(const PairMetric &m, const double *const *x, const double *q, std::int32_t n, double *out);

// out[k] = the minimum over n_p = -R_p .. R_p of the full metric form of (n + d),
//   dims 3: (u (G02 w + (G00 u + G01 v)) + v (G12 w + (G10 u + G11 v))) + w (G22 w + (G20 u + G21 v))
//   dims 2: u (G00 u + G01 v) + v (G10 u + G11 v)
//   dims 1: (g u) u
// with u = n_0 + d_0, v = n_1 + d_1, w = n_2 + d_2; +inf when every form is NaN.
void image_search_d2(const PairMetric &m, const std::array<std::int32_t, 3> &reach, const double *const *x,
                     const double *q, std::int32_t n, double *out);

// Writes the positions k < n with d2[k] < r2 (a NaN never passes) to hits, in
// increasing order, and returns their number; hits needs n + 16 entries.
std::int32_t positions_below(const double *d2, std::int32_t n, double r2, std::int32_t *hits);

// Block length of the distance buffers.
inline constexpr std::int32_t kPairBlock = 256;

}  // namespace velmora

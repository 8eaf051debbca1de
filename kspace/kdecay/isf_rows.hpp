// Pieces shared by the self and distinct intermediate scattering functions:
// the per-row accumulator and the reduction of the rows into (F, C, N0).
//
// Work comes as caller-given rows [b, e) of later frames t1, each with its own
// accumulator (common/t1_slices.hpp). For a later frame t1 the lags that apply
// are the prefix of the strictly increasing lag list with lag <= t1
// (usable_lag_count), each with origin t0 = t1 - lag.
// Every accumulator entry adds its samples in ascending t1 order, so a row's
// sums depend on the row alone, and the rows are folded in row order: the
// result does not depend on how rows are dealt to threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/k_vectors.hpp"
#include "common/t1_slices.hpp"
#include "kspace/sincos.hpp"

namespace velmora {

// The accumulator of one row, [lag k][shell b] row-major. `counts` is used with
// a changing cell only; a row that is empty after clamping keeps every field empty.
struct IsfRowSums {
    std::vector<double> sums;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> origins;
    bool empty() const { return origins.empty(); }
};

// Fractional form s = d * inv of the Cartesian displacement d = r[t1][a] - r[t0][a]
// of atom a in pos (T, n_atoms, 3), each coordinate widened to double before the
// subtraction: s_c = (inv[0][c] * d_x + inv[1][c] * d_y) + inv[2][c] * d_z, written
// to s[c * stride].
template <class Coord>
inline void fractional_displacement(const Coord *pos, std::int64_t n_atoms, std::int64_t a, std::int64_t t1,
                                    std::int64_t t0, const double *inv, double *s, std::int64_t stride) {
    const Coord *p1 = pos + (t1 * n_atoms + a) * 3;
    const Coord *p0 = pos + (t0 * n_atoms + a) * 3;
    const double dx = static_cast<double>(p1[0]) - static_cast<double>(p0[0]);
    const double dy = static_cast<double>(p1[1]) - static_cast<double>(p0[1]);
    const double dz = static_cast<double>(p1[2]) - static_cast<double>(p0[2]);
    for (int c = 0; c < 3; ++c) s[c * stride] = (inv[c] * dx + inv[3 + c] * dy) + inv[6 + c] * dz;
}

// The changing-cell phase form: 2*pi * ((n_a * x + n_b * y) + n_c * z) for the
// triple (n_a, n_b, n_c) as doubles. Sums over n points xyz (3 per point), in
// point order, one C library call per point.
inline double triple_cos_sum(double na, double nb, double nc, const double *xyz, std::int64_t n) {
    double c = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double *p = xyz + 3 * i;
        c += std::cos(kTwoPi * ((na * p[0] + nb * p[1]) + nc * p[2]));
    }
    return c;
}

inline void triple_phasor_sum(double na, double nb, double nc, const double *xyz, std::int64_t n, double &c,
                              double &s) {
    c = s = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double *p = xyz + 3 * i;
        double si, ci;
        sincos_one(kTwoPi * ((na * p[0] + nb * p[1]) + nc * p[2]), si, ci);
        c += ci;
        s += si;
    }
}

// Sizes and zeroes the row's accumulator: K origins, K * nbins sums and, with
// a changing cell, K * nbins counts.
void size_row_sums(IsfRowSums &acc, std::int64_t K, std::int64_t nbins, bool with_counts);

// The totals of (F, C, N0): F holds raw sums until normalise_isf.
struct IsfTotals {
    double *F;
    std::int64_t *C;
    std::int64_t *N0;
    std::int64_t K, nbins;
};

// Adds one filled row to the totals: N0, then (changing cell) C, then F.
void fold_row(const IsfRowSums &acc, const IsfTotals &out);

// Changing cell: row k of `counts` gains the frame's per-shell triple counts.
inline void add_frame_counts(IsfRowSums &acc, std::int64_t k, const std::vector<std::int64_t> &frame_counts) {
    std::int64_t *counts = acc.counts.data() + k * static_cast<std::int64_t>(frame_counts.size());
    for (std::size_t b = 0; b < frame_counts.size(); ++b) counts[b] += frame_counts[b];
}

// Static cell: C[k][b] = N0[k] * shell_table[b].
void static_sample_counts(const std::vector<std::int64_t> &shell_table, const IsfTotals &out);

// F[k][b] /= (double(C[k][b]) * double(n_atoms)), or a quiet NaN where C <= 0.
void normalise_isf(const IsfTotals &out, std::int64_t n_atoms);

}  // namespace velmora

// kappa4 worker: per (t1, lag) the central second- and fourth-order moment sums
// of u = d - mu[lag] over the selected atoms, and the cumulant formulas applied
// to their means.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "displacement/lanes.hpp"
#include "displacement/t1_blocks.hpp"

namespace velmora {

// Second order xx, yy, zz, xy, xz, yz (sums 0..5), then fourth order xxxx, xxxy,
// xxxz, xxyy, xxyz, xxzz, xyyy, xyyz, xyzz, xzzz, yyyy, yyyz, yyzz, yzzz, zzzz
// (sums 6..20).
inline constexpr int kSecondOrder = 6;
inline constexpr int kFourthOrder = 15;
inline constexpr int kCumulantSums = kSecondOrder + kFourthOrder;

// mean: per lag index three components, padded with kLanes zero rows for the
// lanes past the last applying lag.
template <class F, bool Indexed, bool Drift>
void kappa4_tile(LagLaneSums<kCumulantSums> &acc, const TrajectoryView<F> &tr, const AtomSelection &sel,
                 const double *mean, std::int64_t t1, const std::int64_t t0[kLanes], std::int64_t kg,
                 std::int64_t i0, std::int64_t i1) {
    const LaneFrames<F, Drift> fr(tr, t1, t0);
    vlane mx, my, mz;
    for (int l = 0; l < kLanes; ++l) {
        mx[l] = mean[(kg + l) * 3];
        my[l] = mean[(kg + l) * 3 + 1];
        mz[l] = mean[(kg + l) * 3 + 2];
    }
    vlane s[kCumulantSums];
    for (int c = 0; c < kCumulantSums; ++c) s[c] = load_lanes<kLanes>(acc.v[c]);
    const std::int64_t *idx = sel.indices.data();
    for (std::int64_t i = i0; i < i1; ++i) {
        const std::int64_t o = 3 * (Indexed ? idx[i] : sel.start + i);
        vlane ux, uy, uz;
        fr.displacement(o, ux, uy, uz);
        ux = ux - mx;
        uy = uy - my;
        uz = uz - mz;
        s[0] += ux * ux;
        s[1] += uy * uy;
        s[2] += uz * uz;
        s[3] += uy * ux;
        s[4] += uz * ux;
        s[5] += uz * uy;
        s[6] += (ux * ux) * (ux * ux);
        s[7] += uy * (ux * (ux * ux));
        s[8] += uz * (ux * (ux * ux));
        s[9] += (uy * uy) * (ux * ux);
        s[10] += uz * ((ux * ux) * uy);
        s[11] += (uz * uz) * (ux * ux);
        s[12] += ux * ((uy * uy) * uy);
        s[13] += uz * ((uy * uy) * ux);
        s[14] += (uy * ux) * (uz * uz);
        s[15] += ux * (uz * (uz * uz));
        s[16] += (uy * uy) * (uy * uy);
        s[17] += uz * ((uy * uy) * uy);
        s[18] += (uy * uy) * (uz * uz);
        s[19] += uy * (uz * (uz * uz));
        s[20] += (uz * uz) * (uz * uz);
    }
    for (int c = 0; c < kCumulantSums; ++c) store_lanes(acc.v[c], s[c]);
}

// The K x 21 sums of the triangular plan of P chunks (t1_blocks.hpp).
template <class F>
std::vector<double> kappa4_sums(const TrajectoryView<F> &tr, const AtomSelection &sel, const double *mean,
                                const std::int32_t *lags, std::int64_t K, std::uint64_t P) {
    return with_walk_flags(sel.use_indices, tr.drift != nullptr, [&](auto indexed, auto drift) {
        return t1_block_sums<kCumulantSums>(
            tr.T, P, lags, K, sel.count, atoms_per_tile<F>(),
            [&](LagLaneSums<kCumulantSums> &acc, std::int64_t t1, const std::int64_t *t0, std::int64_t kg,
                std::int64_t i0, std::int64_t i1) {
                kappa4_tile<F, indexed(), drift()>(acc, tr, sel, mean, t1, t0, kg, i0, i1);
            });
    });
}

// Fourth-order cumulant of zero-mean variables from the covariance c (xx, yy,
// zz, xy, xz, yz) and the fourth moments m (15 components, order above).
inline std::array<double, kFourthOrder> cumulant4(const double c[kSecondOrder], const double m[kFourthOrder]) {
    const double xx = c[0], yy = c[1], zz = c[2], xy = c[3], xz = c[4], yz = c[5];
    return {
        ((-3.0 * xx) * xx) + m[0],
        ((-3.0 * xx) * xy) + m[1],
        ((-3.0 * xx) * xz) + m[2],
        ((-2.0 * xy) * xy) + (m[3] - xx * yy),
        ((-2.0 * xy) * xz) + (m[4] - yz * xx),
        ((-2.0 * xz) * xz) + (m[5] - zz * xx),
        ((-3.0 * yy) * xy) + m[6],
        ((-2.0 * xy) * yz) + (m[7] - yy * xz),
        ((-2.0 * xz) * yz) + (m[8] - xy * zz),
        ((-3.0 * zz) * xz) + m[9],
        ((-3.0 * yy) * yy) + m[10],
        ((-3.0 * yy) * yz) + m[11],
        ((-2.0 * yz) * yz) + (m[12] - yy * zz),
        ((-3.0 * zz) * yz) + m[13],
        ((-3.0 * zz) * zz) + m[14],
    };
}

// Component of each index quadruple (a, b, c, d), row-major, by its counts of x, y, z.
inline constexpr std::array<int, 81> kRank4Component = [] {
    // Counts (n_x, n_y, n_z) of the 15 components in order.
    constexpr int counts[kFourthOrder][3] = {{4, 0, 0}, {3, 1, 0}, {3, 0, 1}, {2, 2, 0}, {2, 1, 1},
                                             {2, 0, 2}, {1, 3, 0}, {1, 2, 1}, {1, 1, 2}, {1, 0, 3},
                                             {0, 4, 0}, {0, 3, 1}, {0, 2, 2}, {0, 1, 3}, {0, 0, 4}};
    std::array<int, 81> table{};
    for (int q = 0; q < 81; ++q) {
        int n[3] = {0, 0, 0};
        for (int r = q, digit = 0; digit < 4; ++digit, r /= 3) ++n[r % 3];
        for (int c = 0; c < kFourthOrder; ++c)
            if (counts[c][0] == n[0] && counts[c][1] == n[1] && counts[c][2] == n[2]) table[q] = c;
    }
    return table;
}();

// Writes the full symmetric 3 x 3 x 3 x 3 tensor of one lag.
inline void expand_rank4_symmetric(const double kappa[kFourthOrder], double out[81]) {
    for (int q = 0; q < 81; ++q) out[q] = kappa[kRank4Component[q]];
}

// Mean drift-corrected displacement of every lag from the summed positions S
// (T, 3) and the optional drift_center D, as K + kLanes rows of three (the
// padding rows, read by lanes past the last applying lag, stay zero).
std::vector<double> mean_displacements(const double *S, const double *D, const std::int32_t *lags,
                                       std::int64_t K, std::int64_t T, std::int64_t n_sel);

// From the K x 21 sums: the covariance rows cov (K, 3, 3) and the cumulant
// tensors kappa (K, 3, 3, 3, 3); rows of lag 0 are left as they are (zero).
void write_cumulant_rows(const double *sums, const std::int32_t *lags, std::int64_t K, std::int64_t T,
                         std::int64_t n_sel, double *kappa, double *cov);

}  // namespace velmora

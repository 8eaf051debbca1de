// The t1 walk of the single-curve displacement functions.
//
// Every pair (t1, k) of a later frame t1 and a lag index k with
// 1 <= lags[k] <= t1 (origin t0 = t1 - lags[k]) owns NS local sums that run
// over the selected atoms in selection order. The later frames are cut into
// the chunks of a plan (the triangular split); chunk j keeps partial sums
//   partial_j[k][c] = 0.0 + local(t1_a, k)[c] + local(t1_b, k)[c] + ...
// over its frames t1_a < t1_b < ..., and the call's sums are
//   sum[k][c] = 0.0 + partial_0[k][c] + partial_1[k][c] + ...
// in chunk order.
//
// The local sums do not depend on each other, only their additions are
// ordered, so the distribution of the pairs over threads is free. The pairs
// are cut into units (PairUnit): a window of consecutive t1 inside one chunk
// times a span of at most kSpanLags lag indices, in this order: windows
// ascending, and within a window its spans ascending. Threads take the units in
// order and fill a scratch of local sums per unit (unit_local_sums); the
// scratch is added into the running partial in unit order (add_unit_sums), so
// each lag receives its frames in ascending t1, and when the units move on to
// the next chunk the partial is added into the sums (t1_blocks.hpp).
//
// Inside a unit, to keep frames in cache, the window is walked in blocks of
// kBlockFrames consecutive t1 and the selection in tiles of atoms: for one tile
// the local sums of every pair of the block continue where the previous tile
// left them, so each sum still runs over the atoms in selection order. kLanes
// lags of one t1 are processed side by side (lanes of a vector, one
// independent sum each).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velmora {

inline constexpr int kLanes = 4;
inline constexpr std::int64_t kBlockFrames = 8;
inline constexpr std::int64_t kSpanLags = 64;

// Local sums of one lane group and one t1: [NS][kLanes].
template <int NS>
struct LaneSums {
    alignas(32) double v[NS][kLanes];
};

// Later frames [tb, te) of chunk `chunk` with lag indices [ks, ke): every lag
// of the span applies to te - 1, and to the frames t1 >= lags[k] of the window.
struct PairUnit {
    std::int64_t tb = 0;
    std::int64_t te = 0;
    std::int64_t ks = 0;
    std::int64_t ke = 0;
    std::size_t chunk = 0;

    std::int64_t frames() const { return te - tb; }
    std::int64_t lane_groups() const { return (ke - ks + kLanes - 1) / kLanes; }
    // Scratch entries: one LaneSums per lane group and frame, [group][t1 - tb].
    std::size_t scratch_size() const { return static_cast<std::size_t>(lane_groups() * frames()); }
};

// Fills local (unit.scratch_size() zeroed entries) with the local sums of the
// unit's pairs. tile(LaneSums<NS>& acc, t1, t0[kLanes], kg, i0, i1) continues the
// sums of the lanes over selection positions [i0, i1); lane l holds lag index
// kg + l. A lane past the span's last lag, or whose lag exceeds t1, gets
// t0 = t1 (its lag index may reach K + kLanes - 2) and its sums are never added.
template <int NS, class Tile>
void unit_local_sums(const PairUnit &u, const std::int32_t *lags, std::int64_t n_sel, std::int64_t atoms_per_tile,
                     LaneSums<NS> *local, Tile &&tile) {
    const std::int64_t W = u.frames();
    const std::int64_t n_groups = u.lane_groups();
    std::int64_t t0[kLanes];
    for (std::int64_t tb = u.tb; tb < u.te; tb += kBlockFrames) {
        const std::int64_t te = std::min(tb + kBlockFrames, u.te);
        for (std::int64_t i0 = 0; i0 < n_sel; i0 += atoms_per_tile) {
            const std::int64_t i1 = std::min(i0 + atoms_per_tile, n_sel);
            for (std::int64_t g = 0; g < n_groups; ++g) {
                const std::int64_t kg = u.ks + g * kLanes;
                for (std::int64_t t1 = std::max<std::int64_t>(tb, lags[kg]); t1 < te; ++t1) {
                    for (int l = 0; l < kLanes; ++l) {
                        const std::int64_t k = kg + l;
                        t0[l] = (k < u.ke && lags[k] <= t1) ? t1 - lags[k] : t1;
                    }
                    tile(local[g * W + (t1 - u.tb)], t1, t0, kg, i0, i1);
                }
            }
        }
    }
}

// Adds the unit's local sums into partial (K x NS), every lag's frames in
// ascending t1.
template <int NS>
void add_unit_sums(const PairUnit &u, const std::int32_t *lags, const LaneSums<NS> *local, double *partial) {
    const std::int64_t W = u.frames();
    for (std::int64_t k = u.ks; k < u.ke; ++k) {
        const LaneSums<NS> *src = local + ((k - u.ks) / kLanes) * W;
        const int l = static_cast<int>((k - u.ks) % kLanes);
        double *dst = partial + k * NS;
        for (std::int64_t t1 = std::max<std::int64_t>(u.tb, lags[k]); t1 < u.te; ++t1)
            for (int c = 0; c < NS; ++c) dst[c] += src[t1 - u.tb].v[c][l];
    }
}

}  // namespace velmora

// The t1 walk of the single-curve displacement functions.
//
// Every pair (t1, k) of a later frame t1 and a lag index k with
// 1 <= lags[k] <= t1 (origin t0 = t1 - lags[k]) owns NS local sums that run
// over the selected atoms in selection order. The local sums do not depend on
// each other; how they are added up is the driver's (t1_blocks.hpp). A unit of
// pairs (PairUnit) is a window of consecutive t1 times a span of at most
// kSpanLags lag indices; unit_local_sums fills a scratch with the local sums of
// its pairs.
//
// Inside a unit, to keep frames in cache, the window is walked in blocks of
// kWalkBlockFrames consecutive t1 and the selection in tiles of atoms: for one tile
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
inline constexpr std::int64_t kWalkBlockFrames = 8;
inline constexpr std::int64_t kSpanLags = 64;

// Local sums of one lane group and one t1: [NS][kLanes].
template <int NS>
struct LagLaneSums {
    alignas(32) double v[NS][kLanes];
};

// Later frames [tb, te) with lag indices [ks, ke): every lag of the span
// applies to te - 1, and to the frames t1 >= lags[k] of the window.
struct PairUnit {
    std::int64_t tb = 0;
    std::int64_t te = 0;
    std::int64_t ks = 0;
    std::int64_t ke = 0;

    std::int64_t frames() const { return te - tb; }
    std::int64_t lane_groups() const { return (ke - ks + kLanes - 1) / kLanes; }
    // Scratch entries: one LagLaneSums per lane group and frame, [group][t1 - tb].
    std::size_t scratch_size() const { return static_cast<std::size_t>(lane_groups() * frames()); }
};

// Fills local (unit.scratch_size() zeroed entries) with the local sums of the
// unit's pairs. tile(LagLaneSums<NS>& acc, t1, t0[kLanes], kg, i0, i1) continues the
// sums of the lanes over selection positions [i0, i1); lane l holds lag index
// kg + l. A lane past the span's last lag, or whose lag exceeds t1, gets
// t0 = t1 (its lag index may reach K + kLanes - 2) and its sums are never added.
template <int NS, class Tile>
void unit_local_sums(const PairUnit &u, const std::int32_t *lags, std::int64_t n_sel, std::int64_t atoms_per_tile,
                     LagLaneSums<NS> *local, Tile &&tile) {
    const std::int64_t W = u.frames();
    const std::int64_t n_groups = u.lane_groups();
    std::int64_t t0[kLanes];
    for (std::int64_t tb = u.tb; tb < u.te; tb += kWalkBlockFrames) {
        const std::int64_t te = std::min(tb + kWalkBlockFrames, u.te);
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

}  // namespace velmora

// The t1 walk of the single-curve displacement functions, cache-blocked.
//
// A worker owns a chunk [b, e) of later frames t1. For every t1 the lags
// lags[k] <= t1 (k >= 1 when lags[0] == 0) apply, with origin t0 = t1 - lags[k].
// Each (t1, k) pair owns NS local sums that run over the selected atoms in
// selection order and are then added to partial[k][.]; pairs of one lag are
// added in ascending t1 order.
//
// To keep frames in cache, pairs are processed in blocks: a block of
// kBlockFrames consecutive t1, a group of at most kGroupLags lags, and the
// selection cut into tiles of atoms. For one tile the local sums of every pair
// of the block continue where the previous tile left them, so each sum still
// runs over the atoms in selection order. Inside a tile kLanes lags of one t1
// are processed side by side (lanes of a vector, one independent sum each).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/chunks.hpp"

namespace velmora {

inline constexpr int kLanes = 4;
inline constexpr std::int64_t kBlockFrames = 8;
inline constexpr std::int64_t kGroupLags = 64;

// Local sums of one lane group and one t1: [NS][kLanes].
template <int NS>
struct LaneSums {
    alignas(32) double v[NS][kLanes];
};

// tile(LaneSums<NS>& acc, t1, t0[kLanes], kg, i0, i1): continue the sums of the
// lanes over selection positions [i0, i1); lane l holds lag index kg + l. A lane
// past the last applying lag gets t0 = t1 (its lag index may reach K + kLanes - 2)
// and its sums are discarded.
template <int NS, class Tile>
void walk_t1_chunk(ChunkRange chunk, const std::int32_t *lags, std::int64_t K,
                   std::int64_t n_sel, std::int64_t atoms_per_tile, double *partial, Tile &&tile) {
    const std::int64_t k0 = (K > 0 && lags[0] == 0) ? 1 : 0;
    constexpr std::int64_t groups_max = kGroupLags / kLanes;
    std::vector<LaneSums<NS>> local(static_cast<std::size_t>(groups_max * kBlockFrames));
    std::int64_t t0[kLanes];

    for (std::int64_t tb = std::max<std::int64_t>(chunk.begin, 1); tb < chunk.end; tb += kBlockFrames) {
        const std::int64_t te = std::min(tb + kBlockFrames, chunk.end);
        // Lags applying to the last frame of the block: lags[k0 .. m_end).
        const std::int64_t m_end = std::upper_bound(lags, lags + K, static_cast<std::int32_t>(te - 1)) - lags;
        for (std::int64_t ks = k0; ks < m_end; ks += kGroupLags) {
            const std::int64_t ke = std::min(ks + kGroupLags, m_end);
            const std::int64_t n_groups = (ke - ks + kLanes - 1) / kLanes;
            std::fill(local.begin(), local.begin() + n_groups * kBlockFrames, LaneSums<NS>{});
            for (std::int64_t i0 = 0; i0 < n_sel; i0 += atoms_per_tile) {
                const std::int64_t i1 = std::min(i0 + atoms_per_tile, n_sel);
                for (std::int64_t g = 0; g < n_groups; ++g) {
                    const std::int64_t kg = ks + g * kLanes;
                    for (std::int64_t t1 = std::max<std::int64_t>(tb, lags[kg]); t1 < te; ++t1) {
                        for (int l = 0; l < kLanes; ++l) {
                            const std::int64_t k = kg + l;
                            t0[l] = (k < ke && lags[k] <= t1) ? t1 - lags[k] : t1;
                        }
                        tile(local[static_cast<std::size_t>(g * kBlockFrames + (t1 - tb))], t1, t0, kg, i0, i1);
                    }
                }
            }
            for (std::int64_t k = ks; k < ke; ++k) {
                const std::int64_t g = (k - ks) / kLanes;
                const int l = static_cast<int>((k - ks) % kLanes);
                double *dst = partial + k * NS;
                for (std::int64_t t1 = std::max<std::int64_t>(tb, lags[k]); t1 < te; ++t1) {
                    const auto &src = local[static_cast<std::size_t>(g * kBlockFrames + (t1 - tb))];
                    for (int c = 0; c < NS; ++c) dst[c] += src.v[c][l];
                }
            }
        }
    }
}

}  // namespace velmora

// Block-averaged MSD tensor: the origin-to-block map, the worker that adds the
// six products of every (origin, atom) straight into the result rows it owns,
// and the per-block normalisation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "displacement/lanes.hpp"

namespace velmora {

// Entry t0: the block holding origin t0, or -1. Throws for an empty block.
inline std::vector<std::int32_t> build_origin_block_map(const std::int64_t *edges, std::int64_t n_block,
                                                        std::int64_t origin_count) {
    std::vector<std::int32_t> map(static_cast<std::size_t>(origin_count), -1);
    for (std::int64_t b = 0; b < n_block; ++b) {
        if (edges[b + 1] - edges[b] <= 0) fail("empty block in edges");
        std::fill(map.begin() + edges[b], map.begin() + edges[b + 1], static_cast<std::int32_t>(b));
    }
    return map;
}

struct BlockLayout {
    const std::int64_t *edges = nullptr;
    std::int64_t n_block = 0;
    const std::int32_t *origin_block = nullptr;
    double *result = nullptr;  // (n_lag, n_block, 3, 3)
};

// Later frames handled together, so that their frames stay cached while every
// lane group of the chunk walks them.
inline constexpr std::int64_t kBlockWalkFrames = 8;

// Row-major positions of the six sums within a 3 x 3 row: xx, xy, xz, yy, yz, zz.
inline constexpr int kRowSum[6] = {0, 1, 2, 4, 5, 8};

// Lanes j = jg .. jg + kLanes - 1 (clipped to j1) for one t1: each active lane
// continues its row's six sums over the selected atoms in selection order.
template <class F, class L, bool Indexed, bool Drift>
void msd_block_lanes(const TrajectoryView<F> &tr, const AtomSelection &sel, const L *lags, const BlockLayout &bl,
                     std::int64_t t1, std::int64_t jg, std::int64_t j1, double *scratch) {
    const std::int64_t last_edge = bl.edges[bl.n_block];
    std::int64_t t0[kLanes];
    double *row[kLanes];
    bool any = false;
    for (int l = 0; l < kLanes; ++l) {
        t0[l] = t1;
        row[l] = scratch;
        const std::int64_t j = jg + l;
        if (j >= j1) continue;
        const std::int64_t lag = lags[j];
        if (lag == 0 || lag > t1) continue;
        const std::int64_t origin = t1 - lag;
        // The bound comes first: origins at or past the last edge lie beyond the map.
        if (origin >= last_edge) continue;
        const std::int32_t b = bl.origin_block[origin];
        if (b < 0) continue;
        t0[l] = origin;
        row[l] = bl.result + (j * bl.n_block + b) * 9;
        any = true;
    }
    if (!any) return;
    vlane s[6];
    for (int c = 0; c < 6; ++c)
        for (int l = 0; l < kLanes; ++l) s[c][l] = row[l][kRowSum[c]];
    const LaneFrames<F, Drift> fr(tr, t1, t0);
    const std::int64_t *idx = sel.indices.data();
    for (std::int64_t i = 0; i < sel.count; ++i) {
        const std::int64_t o = 3 * (Indexed ? idx[i] : sel.start + i);
        vlane dx, dy, dz;
        fr.displacement(o, dx, dy, dz);
        s[0] += dx * dx;
        s[1] += dx * dy;
        s[2] += dx * dz;
        s[3] += dy * dy;
        s[4] += dy * dz;
        s[5] += dz * dz;
    }
    for (int l = 0; l < kLanes; ++l)
        for (int c = 0; c < 6; ++c) row[l][kRowSum[c]] = s[c][l];
}

// Thread body for the lag indices [chunk.begin, chunk.end): frames t1 ascending,
// so every row takes its origins in ascending order.
template <class F, class L>
void msd_block_worker(const TrajectoryView<F> &tr, const AtomSelection &sel, const L *lags, const BlockLayout &bl,
                      ChunkRange chunk) {
    if (tr.T <= 1) return;
    double scratch[9] = {};  // sink of the inactive lanes
    with_walk_flags(sel.use_indices, tr.drift != nullptr, [&](auto indexed, auto drift) {
        for (std::int64_t tb = 1; tb < tr.T; tb += kBlockWalkFrames) {
            const std::int64_t te = std::min(tb + kBlockWalkFrames, tr.T);
            for (std::int64_t jg = chunk.begin; jg < chunk.end; jg += kLanes)
                for (std::int64_t t1 = tb; t1 < te; ++t1)
                    msd_block_lanes<F, L, indexed(), drift()>(tr, sel, lags, bl, t1, jg, chunk.end, scratch);
        }
    });
}

// Raw sums to the mean tensor of every block, symmetric; rows of lag 0 stay zero.
template <class L>
void normalise_block_rows(const L *lags, std::int64_t n_lag, const BlockLayout &bl, std::int64_t n_sel) {
    for (std::int64_t j = 0; j < n_lag; ++j) {
        if (lags[j] == 0) continue;
        for (std::int64_t b = 0; b < bl.n_block; ++b) {
            const double s =
                1.0 / (static_cast<double>(bl.edges[b + 1] - bl.edges[b]) * static_cast<double>(n_sel));
            double *r = bl.result + (j * bl.n_block + b) * 9;
            for (int c = 0; c < 6; ++c) r[kRowSum[c]] *= s;
            r[3] = r[1];
            r[6] = r[2];
            r[7] = r[5];
        }
    }
}

}  // namespace velmora

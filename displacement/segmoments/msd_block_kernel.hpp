// Block-averaged MSD tensor: the units of result rows (a span of lags in one
// block), the walk that carries each row's six sums over its block's origins
// and stores them into the result once, the per-block normalisation, and the
// call that runs the units on the threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/atom_selection.hpp"
#include "common/errors.hpp"
#include "common/work.hpp"
#include "displacement/lanes.hpp"

namespace velmora {

// Throws "empty block in edges" for two equal consecutive edges.
inline void check_blocks_not_empty(const std::int64_t *edges, std::int64_t n_block) {
    for (std::int64_t b = 0; b < n_block; ++b)
        if (edges[b + 1] - edges[b] <= 0) fail("empty block in edges");
}

struct BlockLayout {
    const std::int64_t *edges = nullptr;
    std::int64_t n_block = 0;
    double *result = nullptr;  // (n_lag, n_block, 3, 3)
};

// Row-major positions of the six sums within a 3 x 3 row: xx, xy, xz, yy, yz, zz.
inline constexpr int kRowSum[6] = {0, 1, 2, 4, 5, 8};

// Every row [j][b] is one chain of additions: its origins ascending, at each
// origin the atoms in selection order. A unit of work owns the rows of the lag
// indices [j0, j1) in block b and walks them alone, so the units can go to the
// threads in any distribution.
struct BlockRows {
    std::int64_t j0 = 0;
    std::int64_t j1 = 0;
    std::int64_t b = 0;
};

// Lane groups a unit holds at most (its sums stay on the stack).
inline constexpr std::int64_t kRowGroups = 16;

// The units of n_lag lags and n_block blocks: per block, the lags cut into
// spans of whole lane groups, as few spans as give about kUnitsPerThread
// units per thread.
class BlockRowPlan {
  public:
    static constexpr std::int64_t kUnitsPerThread = 8;

    BlockRowPlan(std::int64_t n_lag, std::int64_t n_block, std::size_t threads) : n_lag_(n_lag), n_block_(n_block) {
        const std::int64_t groups = (n_lag + kLanes - 1) / kLanes;
        const std::int64_t want = kUnitsPerThread * static_cast<std::int64_t>(threads);
        const std::int64_t spans = std::clamp<std::int64_t>((want + n_block - 1) / n_block, 1, groups);
        span_lags_ = std::min((groups + spans - 1) / spans, kRowGroups) * kLanes;
        spans_ = (n_lag + span_lags_ - 1) / span_lags_;
    }

    std::size_t size() const { return static_cast<std::size_t>(spans_ * n_block_); }
    BlockRows unit(std::size_t u) const {
        const auto i = static_cast<std::int64_t>(u);
        const std::int64_t j0 = (i % spans_) * span_lags_;
        return {j0, std::min(j0 + span_lags_, n_lag_), i / spans_};
    }

  private:
    std::int64_t n_lag_, n_block_, span_lags_ = kLanes, spans_ = 1;
};

// Origins handled together, so that their frames stay cached while every lane
// group of the unit walks them.
inline constexpr std::int64_t kBlockWalkOrigins = 8;

// Lanes j = jg .. jg + kLanes - 1 at origin t0: lane l pairs t0 with
// t1 = t0 + lags[j] and continues its six sums s over the selected atoms in
// selection order. Lanes past j1 or of lag 0 pair t0 with itself; their sums are
// never stored.
template <class F, class L, bool Indexed, bool Drift>
void msd_origin_lanes(const TrajectoryView<F> &tr, const AtomSelection &sel, const L *lags, std::int64_t t0,
                      std::int64_t jg, std::int64_t j1, vlane s[6]) {
    std::int64_t t1[kLanes];
    for (int l = 0; l < kLanes; ++l) t1[l] = jg + l < j1 ? t0 + lags[jg + l] : t0;
    const LaneFrames<F, Drift, true> fr(tr, t0, t1);
    const std::int64_t *idx = sel.indices.data();
    vlane xx = s[0], xy = s[1], xz = s[2], yy = s[3], yz = s[4], zz = s[5];
    for (std::int64_t i = 0; i < sel.count; ++i) {
        const std::int64_t o = 3 * (Indexed ? idx[i] : sel.start + i);
        vlane dx, dy, dz;
        fr.displacement(o, dx, dy, dz);
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }
    s[0] = xx, s[1] = xy, s[2] = xz, s[3] = yy, s[4] = yz, s[5] = zz;
}

// Accumulates the rows of one unit into the (zeroed) result: origins ascending
// in runs of kBlockWalkOrigins, each run walked by every lane group. Origins of
// the block are t0 = edges[b] .. edges[b + 1] - 1, and t0 + lag <= T - 1 for
// every lag (origin_count = T - max(lags)).
template <class F, class L>
void msd_block_rows(const TrajectoryView<F> &tr, const AtomSelection &sel, const L *lags, const BlockLayout &bl,
                    BlockRows r) {
    const std::int64_t lo = bl.edges[r.b], hi = bl.edges[r.b + 1];
    const std::int64_t n_groups = (r.j1 - r.j0 + kLanes - 1) / kLanes;
    vlane sums[kRowGroups][6] = {};
    with_walk_flags(sel.use_indices, tr.drift != nullptr, [&](auto indexed, auto drift) {
        for (std::int64_t ob = lo; ob < hi; ob += kBlockWalkOrigins) {
            const std::int64_t oe = std::min(ob + kBlockWalkOrigins, hi);
            for (std::int64_t g = 0; g < n_groups; ++g)
                for (std::int64_t t0 = ob; t0 < oe; ++t0)
                    msd_origin_lanes<F, L, indexed(), drift()>(tr, sel, lags, t0, r.j0 + g * kLanes, r.j1, sums[g]);
        }
    });
    for (std::int64_t j = r.j0; j < r.j1; ++j) {
        if (lags[j] == 0) continue;
        const vlane *s = sums[(j - r.j0) / kLanes];
        const int l = static_cast<int>((j - r.j0) % kLanes);
        double *row = bl.result + (j * bl.n_block + r.b) * 9;
        for (int c = 0; c < 6; ++c) row[kRowSum[c]] = s[c][l];
    }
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

// The rows of a call on `threads` threads, unit by unit (BlockRowPlan), then
// normalised; the values do not depend on `threads`.
template <class F, class L>
void msd_block_tensor_rows(const TrajectoryView<F> &tr, const AtomSelection &sel, const L *lags,
                           std::int64_t n_lag, const BlockLayout &bl, std::size_t threads) {
    const BlockRowPlan units(n_lag, bl.n_block, threads);
    run_units(units.size(), threads,
              [&](std::size_t u, std::size_t) { msd_block_rows(tr, sel, lags, bl, units.unit(u)); });
    normalise_block_rows(lags, n_lag, bl, sel.count);
}

}  // namespace velmora

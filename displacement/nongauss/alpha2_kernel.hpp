// alpha2 worker: per (t1, lag) the sums of r^2 and r^4 of the drift-corrected
// displacement over the selected atoms.
#pragma once

#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "displacement/lanes.hpp"
#include "displacement/t1_blocks.hpp"

namespace velmora {

// Sums per lag: r^2, r^4.
inline constexpr int kMomentSums = 2;

template <class F, bool Indexed, bool Drift>
void alpha2_tile(LagLaneSums<kMomentSums> &acc, const TrajectoryView<F> &tr, const AtomSelection &sel,
                 std::int64_t t1, const std::int64_t t0[kLanes], std::int64_t i0, std::int64_t i1) {
    const LaneFrames<F, Drift> fr(tr, t1, t0);
    vlane s2 = load_lanes<kLanes>(acc.v[0]), s4 = load_lanes<kLanes>(acc.v[1]);
    const std::int64_t *idx = sel.indices.data();
    for (std::int64_t i = i0; i < i1; ++i) {
        const std::int64_t o = 3 * (Indexed ? idx[i] : sel.start + i);
        vlane dx, dy, dz;
        fr.displacement(o, dx, dy, dz);
        const vlane r2 = (dx * dx + dy * dy) + dz * dz;
        s2 += r2;
        s4 += r2 * r2;
    }
    store_lanes(acc.v[0], s2);
    store_lanes(acc.v[1], s4);
}

// The K x 2 sums (r^2, r^4) of the triangular plan of P chunks (t1_blocks.hpp).
template <class F>
std::vector<double> alpha2_sums(const TrajectoryView<F> &tr, const AtomSelection &sel, const std::int32_t *lags,
                                std::int64_t K, std::uint64_t P) {
    return with_walk_flags(sel.use_indices, tr.drift != nullptr, [&](auto indexed, auto drift) {
        return t1_block_sums<kMomentSums>(tr.T, P, lags, K, sel.count, atoms_per_tile<F>(),
                                          [&](LagLaneSums<kMomentSums> &acc, std::int64_t t1, const std::int64_t *t0,
                                              std::int64_t, std::int64_t i0, std::int64_t i1) {
                                              alpha2_tile<F, indexed(), drift()>(acc, tr, sel, t1, t0, i0, i1);
                                          });
    });
}

// m2[k] and m4[k] = the sums of r^2 and r^4 times 1 / ((T - lags[k]) * n_sel);
// alpha2[k] = (3 m4) / (m2 (5 m2)) - 1 where m2 > 0, else it stays 0. Rows of lag 0
// are left as they are (zero).
inline void write_alpha2_rows(const double *sums, const std::int32_t *lags, std::int64_t K, std::int64_t T,
                              std::int64_t n_sel, double *alpha2, double *m2, double *m4) {
    for (std::int64_t k = 0; k < K; ++k) {
        if (lags[k] == 0) continue;
        const double inv = 1.0 / (static_cast<double>(T - lags[k]) * static_cast<double>(n_sel));
        const double v2 = sums[k * kMomentSums] * inv;
        const double v4 = sums[k * kMomentSums + 1] * inv;
        m2[k] = v2;
        m4[k] = v4;
        if (v2 > 0) alpha2[k] = (3.0 * v4) / (v2 * (5.0 * v2)) - 1.0;
    }
}

}  // namespace velmora

// MSD tensor worker: per (t1, lag) the six products of the drift-corrected
// displacement, summed over the selected atoms.
#pragma once

#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "displacement/lanes.hpp"
#include "displacement/t1_blocks.hpp"

namespace velmora {

// Components (xx, yy, zz, xy, xz, yz).
inline constexpr int kTensorSums = 6;

// For one later frame t1 and kLanes origins t0[l], this adds the six products of each selected
// atom's displacement in [i0, i1) to the sums of those lanes. The lane sums are loaded into locals
// once and stored back once, so the atom loop works on locals only. Lane l only ever sees the pair
// (t1, t0[l]).
template <class F, bool Indexed, bool Drift>
void msd_tile(LagLaneSums<kTensorSums> &acc, const TrajectoryView<F> &tr, const AtomSelection &sel,
              std::int64_t t1, const std::int64_t t0[kLanes], std::int64_t i0, std::int64_t i1) {
    const LaneFrames<F, Drift> fr(tr, t1, t0);
    vlane xx = load_lanes<kLanes>(acc.v[0]), yy = load_lanes<kLanes>(acc.v[1]), zz = load_lanes<kLanes>(acc.v[2]);
    vlane xy = load_lanes<kLanes>(acc.v[3]), xz = load_lanes<kLanes>(acc.v[4]), yz = load_lanes<kLanes>(acc.v[5]);
    const std::int64_t *idx = sel.indices.data();
    for (std::int64_t i = i0; i < i1; ++i) {
        // o is the x offset of the atom inside a frame. For a contiguous selection starting at 10,
        // i = 2 gives atom 12 and o = 36. With indices, o is 3 * sel.indices[i].
        const std::int64_t o = 3 * (Indexed ? idx[i] : sel.start + i);
        vlane dx, dy, dz;
        fr.displacement(o, dx, dy, dz);
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    store_lanes(acc.v[0], xx);
    store_lanes(acc.v[1], yy);
    store_lanes(acc.v[2], zz);
    store_lanes(acc.v[3], xy);
    store_lanes(acc.v[4], xz);
    store_lanes(acc.v[5], yz);
}

// The K x 6 sums of the triangular plan of P chunks (t1_blocks.hpp).
template <class F>
std::vector<double> msd_sums(const TrajectoryView<F> &tr, const AtomSelection &sel, const std::int32_t *lags,
                             std::int64_t K, std::uint64_t P) {
    // Picks one of four instantiations of msd_tile, by indexed selection and by drift present, so
    // neither test runs inside the atom loop.
    return with_walk_flags(sel.use_indices, tr.drift != nullptr, [&](auto indexed, auto drift) {
        // Atoms are walked in tiles of atoms_per_tile<F>(): 512 for float and 256 for double,
        // about 6 KiB of one frame.
        return t1_block_sums<kTensorSums>(tr.T, P, lags, K, sel.count, atoms_per_tile<F>(),
                                          [&](LagLaneSums<kTensorSums> &acc, std::int64_t t1, const std::int64_t *t0,
                                              std::int64_t, std::int64_t i0, std::int64_t i1) {
                                              msd_tile<F, indexed(), drift()>(acc, tr, sel, t1, t0, i0, i1);
                                          });
    });
}

}  // namespace velmora

// cMSD worker: per (t1, lag) the six products of the collective displacement
// g = (S[t1] - S[t0]) - n_sel * (D[t1] - D[t0]) of the summed positions S.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "displacement/lanes.hpp"
#include "displacement/t1_blocks.hpp"

namespace velmora {

// Components (xx, yy, zz, xy, xz, yz).
inline constexpr int kCollectiveSums = 6;

struct CollectiveView {
    const double *sum_pos = nullptr;  // (T, 3)
    const double *drift = nullptr;    // (T, 3) or null
    double n_sel = 0.0;
};

template <bool Drift>
void cmsd_pair(LagLaneSums<kCollectiveSums> &acc, const CollectiveView &cv, std::int64_t t1,
               const std::int64_t t0[kLanes]) {
    // Lane l: the collective displacement from t0[l] to t1.
    vlane g[3];
    for (int axis = 0; axis < 3; ++axis)
        for (int l = 0; l < kLanes; ++l) {
            double v = cv.sum_pos[t1 * 3 + axis] - cv.sum_pos[t0[l] * 3 + axis];
            if constexpr (Drift) v = v - cv.n_sel * (cv.drift[t1 * 3 + axis] - cv.drift[t0[l] * 3 + axis]);
            g[axis][l] = v;
        }
    const vlane gx = g[0], gy = g[1], gz = g[2];
    store_lanes(acc.v[0], load_lanes<kLanes>(acc.v[0]) + gx * gx);
    store_lanes(acc.v[1], load_lanes<kLanes>(acc.v[1]) + gy * gy);
    store_lanes(acc.v[2], load_lanes<kLanes>(acc.v[2]) + gz * gz);
    store_lanes(acc.v[3], load_lanes<kLanes>(acc.v[3]) + gx * gy);
    store_lanes(acc.v[4], load_lanes<kLanes>(acc.v[4]) + gx * gz);
    store_lanes(acc.v[5], load_lanes<kLanes>(acc.v[5]) + gy * gz);
}

// The K x 6 cMSD sums of the triangular plan of P chunks (t1_blocks.hpp): each
// pair is one term, there is no loop over atoms.
inline std::vector<double> cmsd_sums(const CollectiveView &cv, std::int64_t T, std::uint64_t P,
                                     const std::int32_t *lags, std::int64_t K) {
    auto run = [&](auto drift) {
        return t1_block_sums<kCollectiveSums>(T, P, lags, K, 1, 1,
                                              [&](LagLaneSums<kCollectiveSums> &acc, std::int64_t t1,
                                                  const std::int64_t *t0, std::int64_t, std::int64_t, std::int64_t) {
                                                  cmsd_pair<drift()>(acc, cv, t1, t0);
                                              });
    };
    return cv.drift ? run(std::true_type{}) : run(std::false_type{});
}

}  // namespace velmora

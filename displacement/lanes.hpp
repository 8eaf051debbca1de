// Small fixed-width vectors of doubles: one independent sum per lane.
#pragma once

#include <cstdint>
#include <cstring>

#include "displacement/t1_walk.hpp"

namespace velmora {

typedef double vlane __attribute__((vector_size(kLanes * sizeof(double))));

inline vlane load_lanes(const double *p) {
    vlane v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double *p, vlane v) { std::memcpy(p, &v, sizeof v); }

inline vlane splat(double x) {
    vlane v;
    for (int l = 0; l < kLanes; ++l) v[l] = x;
    return v;
}

// One coordinate of atom a from kLanes frames, widened to double.
template <class F>
inline vlane gather_coord(const F *const frames[kLanes], std::int64_t offset) {
    vlane v;
    for (int l = 0; l < kLanes; ++l) v[l] = static_cast<double>(frames[l][offset]);
    return v;
}

// Per-lane drift difference D[t1] - D[t0] of one axis.
inline vlane drift_lanes(const double *drift, std::int64_t t1, const std::int64_t t0[kLanes], int axis) {
    vlane v;
    for (int l = 0; l < kLanes; ++l) v[l] = drift[t1 * 3 + axis] - drift[t0[l] * 3 + axis];
    return v;
}

template <class F>
struct TrajectoryView {
    const F *pos = nullptr;  // (T, N, 3)
    std::int64_t T = 0;
    std::int64_t N = 0;
    const double *drift = nullptr;  // (T, 3) or null

    const F *frame(std::int64_t t) const { return pos + t * N * 3; }
};

// Atoms per cache tile: about 6 KiB of one frame.
template <class F>
constexpr std::int64_t atoms_per_tile() {
    return 6144 / (3 * static_cast<std::int64_t>(sizeof(F)));
}

}  // namespace velmora

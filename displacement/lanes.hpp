// Small fixed-width vectors of doubles: one independent sum per lane.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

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

// The frames of one t1 and its kLanes origins, with the per-lane drift
// difference: displacement() forms d = (pos[t1] - pos[t0]) - (D[t1] - D[t0])
// of one atom for every lane (the drift term is absent when Drift is false).
template <class F, bool Drift>
struct LaneFrames {
    const F *p1;
    const F *p0[kLanes];
    vlane ddx{}, ddy{}, ddz{};

    LaneFrames(const TrajectoryView<F> &tr, std::int64_t t1, const std::int64_t t0[kLanes]) : p1(tr.frame(t1)) {
        for (int l = 0; l < kLanes; ++l) p0[l] = tr.frame(t0[l]);
        if constexpr (Drift) {
            ddx = drift_lanes(tr.drift, t1, t0, 0);
            ddy = drift_lanes(tr.drift, t1, t0, 1);
            ddz = drift_lanes(tr.drift, t1, t0, 2);
        }
    }

    // o: offset of the atom's x coordinate within a frame.
    void displacement(std::int64_t o, vlane &dx, vlane &dy, vlane &dz) const {
        dx = splat(static_cast<double>(p1[o])) - gather_coord(p0, o);
        dy = splat(static_cast<double>(p1[o + 1])) - gather_coord(p0, o + 1);
        dz = splat(static_cast<double>(p1[o + 2])) - gather_coord(p0, o + 2);
        if constexpr (Drift) {
            dx = dx - ddx;
            dy = dy - ddy;
            dz = dz - ddz;
        }
    }
};

// Calls fn(indexed, drift) with both flags as std::bool_constant, so that a
// worker is instantiated once per kind of selection and drift.
template <class Fn>
void with_walk_flags(bool indexed, bool drift, Fn &&fn) {
    if (indexed) {
        if (drift) fn(std::true_type{}, std::true_type{});
        else fn(std::true_type{}, std::false_type{});
    } else {
        if (drift) fn(std::false_type{}, std::true_type{});
        else fn(std::false_type{}, std::false_type{});
    }
}

// Atoms per cache tile: about 6 KiB of one frame.
template <class F>
constexpr std::int64_t atoms_per_tile() {
    return 6144 / (3 * static_cast<std::int64_t>(sizeof(F)));
}

}  // namespace velmora

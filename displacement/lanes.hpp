// Small fixed-width vectors of doubles: one independent sum per lane.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/simd.hpp"
#include "displacement/t1_walk.hpp"

namespace velmora {

using vlane = Lanes<double, kLanes>;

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

template <class F>
struct TrajectoryView {
    const F *pos = nullptr;  // (T, N, 3)
    std::int64_t T = 0;
    std::int64_t N = 0;
    const double *drift = nullptr;  // (T, 3) or null

    const F *frame(std::int64_t t) const { return pos + t * N * 3; }
};

// kLanes frame pairs (t1, t0) that share one frame: the later frame t1
// (SharedOrigin false; the lanes hold the origins) or the origin t0
// (SharedOrigin true; the lanes hold the later frames). displacement() forms
// d = (pos[t1] - pos[t0]) - (D[t1] - D[t0]) of one atom for every lane (the
// drift term is absent when Drift is false).
template <class F, bool Drift, bool SharedOrigin = false>
struct LaneFrames {
    const F *shared;
    const F *lane[kLanes];
    vlane ddx{}, ddy{}, ddz{};

    LaneFrames(const TrajectoryView<F> &tr, std::int64_t t_shared, const std::int64_t t_lane[kLanes])
        : shared(tr.frame(t_shared)) {
        for (int l = 0; l < kLanes; ++l) lane[l] = tr.frame(t_lane[l]);
        if constexpr (Drift) {
            vlane *dd[3] = {&ddx, &ddy, &ddz};
            for (int axis = 0; axis < 3; ++axis)
                for (int l = 0; l < kLanes; ++l) {
                    const double s = tr.drift[t_shared * 3 + axis], v = tr.drift[t_lane[l] * 3 + axis];
                    (*dd[axis])[l] = SharedOrigin ? v - s : s - v;
                }
        }
    }

    // o: offset of the atom's x coordinate within a frame.
    void displacement(std::int64_t o, vlane &dx, vlane &dy, vlane &dz) const {
        if constexpr (SharedOrigin) {
            dx = gather_coord(lane, o) - splat(static_cast<double>(shared[o]));
            dy = gather_coord(lane, o + 1) - splat(static_cast<double>(shared[o + 1]));
            dz = gather_coord(lane, o + 2) - splat(static_cast<double>(shared[o + 2]));
        } else {
            dx = splat(static_cast<double>(shared[o])) - gather_coord(lane, o);
            dy = splat(static_cast<double>(shared[o + 1])) - gather_coord(lane, o + 1);
            dz = splat(static_cast<double>(shared[o + 2])) - gather_coord(lane, o + 2);
        }
        if constexpr (Drift) {
            dx = dx - ddx;
            dy = dy - ddy;
            dz = dz - ddz;
        }
    }
};

// Returns fn(indexed, drift) with both flags as std::bool_constant, so that a
// worker is instantiated once per kind of selection and drift.
template <class Fn>
decltype(auto) with_walk_flags(bool indexed, bool drift, Fn &&fn) {
    if (indexed) {
        if (drift) return fn(std::true_type{}, std::true_type{});
        return fn(std::true_type{}, std::false_type{});
    }
    if (drift) return fn(std::false_type{}, std::true_type{});
    return fn(std::false_type{}, std::false_type{});
}

// Atoms per cache tile: about 6 KiB of one frame.
template <class F>
constexpr std::int64_t atoms_per_tile() {
    return 6144 / (3 * static_cast<std::int64_t>(sizeof(F)));
}

}  // namespace velmora

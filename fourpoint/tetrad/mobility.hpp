// The mobility frame of the four-point functions (chi4, g4, s4).
//
// Every quantity is a sum over samples (t1, lag): for a later frame t1 of a
// caller-given row [begin, end) of t1_slices and each lag lags[j] <= t1, the
// origin is t0 = t1 - lags[j], and selection position p is mobile when its
// unwrapped displacement between t0 and t1 is at least `a` long:
//   d2 = (dx dx + dy dy) + dz dz >= a2,   a2 = a * a formed once per call,
// with float32 coordinates widened to double one by one before the subtraction
// (a NaN d2 is not mobile).
//
// Rows of t1_slices are the units of work and of accumulation, run and folded
// in row order by fold_t1_rows (common/t1_slices.hpp), so the values never
// depend on the thread count.
//
// Plain C++ over pointers and sizes; nothing here touches Python.
#pragma once

#include <cstdint>

#include "common/atom_selection.hpp"
#include "common/t1_slices.hpp"

namespace velmora::tetrad {

// Unwrapped positions and the per-call constants of the mobility rule.
template <class F>
struct MobilityInput {
    const F *pos_unwrap = nullptr;  // (T, N_all, 3)
    std::int32_t T = 0;
    std::int32_t N_all = 0;
    const AtomSelection *sel = nullptr;
    std::int32_t n_sel = 0;
    double a2 = 0.0;
    const std::int32_t *lags = nullptr;  // K strictly increasing lags in [0, T)
    std::int32_t K = 0;

    const F *frame(std::int64_t t) const { return pos_unwrap + t * static_cast<std::int64_t>(N_all) * 3; }
};

// The mobility rule on one atom's coordinates at the origin (x0) and the later
// frame (x1).
template <class F>
inline bool is_mobile(const F *x0, const F *x1, double a2) {
    const double dx = static_cast<double>(x1[0]) - static_cast<double>(x0[0]);
    const double dy = static_cast<double>(x1[1]) - static_cast<double>(x0[1]);
    const double dz = static_cast<double>(x1[2]) - static_cast<double>(x0[2]);
    return (dx * dx + dy * dy) + dz * dz >= a2;
}

// Mobile positions among [p0, p1) of the selection between frames t0 and t1
// (F float or double).
template <class F>
std::int64_t count_mobile(const MobilityInput<F> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1);

// Writes the flags (0 or 1) of positions [p0, p1) to out[(p - p0) * stride] and
// returns their sum.
template <class F>
std::int64_t mobile_flags(const MobilityInput<F> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1, std::uint8_t *out, std::int64_t stride);

extern template std::int64_t count_mobile<float>(const MobilityInput<float> &, std::int64_t, std::int64_t,
                                                 std::int32_t, std::int32_t);
extern template std::int64_t count_mobile<double>(const MobilityInput<double> &, std::int64_t, std::int64_t,
                                                  std::int32_t, std::int32_t);
extern template std::int64_t mobile_flags<float>(const MobilityInput<float> &, std::int64_t, std::int64_t,
                                                 std::int32_t, std::int32_t, std::uint8_t *, std::int64_t);
extern template std::int64_t mobile_flags<double>(const MobilityInput<double> &, std::int64_t, std::int64_t,
                                                  std::int32_t, std::int32_t, std::uint8_t *, std::int64_t);

}  // namespace velmora::tetrad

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
// Rows of t1_slices are the units of work and of accumulation: each row owns
// its accumulator, rows are dealt round-robin to the workers (worker i takes
// rows i, i + n, ...), and the accumulators are folded into the totals in row
// order (each as soon as the rows before it are folded, so only the rows in
// flight hold memory): the values never depend on the thread count. A worker that fails on a row
// stores the exception in its slot (replacing what it held) and goes on with
// its next row; after every worker has joined, the first non-empty slot in
// worker order is rethrown.
//
// Plain C++ over pointers and sizes; nothing here touches Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/ordered_fold.hpp"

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

// Number of lags <= t1: the lags that apply at later frame t1 are lags[0 .. L).
inline std::int32_t usable_lag_count(const std::int32_t *lags, std::int32_t K, std::int64_t t1) {
    return static_cast<std::int32_t>(
        std::upper_bound(lags, lags + K, t1, [](std::int64_t v, std::int32_t lag) { return v < lag; }) - lags);
}

// The mobility rule for one selection position.
template <class F>
bool is_mobile(const MobilityInput<F> &in, std::int32_t p, std::int64_t t0, std::int64_t t1) {
    const std::int64_t atom = in.sel->atom(p);
    const F *x1 = in.frame(t1) + 3 * atom;
    const F *x0 = in.frame(t0) + 3 * atom;
    const double dx = static_cast<double>(x1[0]) - static_cast<double>(x0[0]);
    const double dy = static_cast<double>(x1[1]) - static_cast<double>(x0[1]);
    const double dz = static_cast<double>(x1[2]) - static_cast<double>(x0[2]);
    return (dx * dx + dy * dy) + dz * dz >= in.a2;
}

// Mobile positions among [p0, p1) of the selection between frames t0 and t1.
std::int64_t count_mobile(const MobilityInput<float> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1);
std::int64_t count_mobile(const MobilityInput<double> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1);

// Writes the flags (0 or 1) of positions [p0, p1) to out[(p - p0) * stride] and
// returns their sum.
std::int64_t mobile_flags(const MobilityInput<float> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1, std::uint8_t *out, std::int64_t stride);
std::int64_t mobile_flags(const MobilityInput<double> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1, std::uint8_t *out, std::int64_t stride);

// Later frames of row s of t1_slices, clamped to [0, T); empty when begin >= end.
struct T1Range {
    std::int32_t begin = 0;
    std::int32_t end = 0;
    bool empty() const { return begin >= end; }
};

inline T1Range t1_row(const std::int32_t *slices, std::int64_t s, std::int32_t T) {
    return {std::max<std::int32_t>(slices[2 * s], 0), std::min<std::int32_t>(slices[2 * s + 1], T)};
}

// Worker threads for n_threads and S rows: min(n_threads, S) when that is at
// least 2, else 1 (so no value of n_threads is an error).
inline std::int32_t t1_worker_count(std::int32_t n_threads, std::int32_t S) {
    const std::int32_t m = std::min(n_threads, S);
    return m >= 2 ? m : 1;
}

// The rows of t1_slices on the workers of t1_worker_count (a worker starts even
// for S = 0): row(range, acc) fills the accumulator of every row with a
// non-empty range (the others stay empty and are passed over), and fold(acc)
// adds the filled ones into the call's totals in row order. The first stored
// exception in worker order is rethrown after every worker has joined.
template <class Acc, class Row, class Fold>
void run_t1_slices(std::int32_t n_threads, const std::int32_t *slices, std::int32_t S, std::int32_t T, Row &&row,
                   Fold &&fold) {
    fold_units_in_order<Acc>(
        static_cast<std::size_t>(S), static_cast<std::size_t>(t1_worker_count(n_threads, S)),
        [&](std::size_t s, Acc &acc) {
            const T1Range r = t1_row(slices, static_cast<std::int64_t>(s), T);
            if (!r.empty()) row(r, acc);
        },
        [&](std::size_t, Acc &acc) {
            if (!acc.empty()) fold(acc);
        });
}

}  // namespace velmora::tetrad

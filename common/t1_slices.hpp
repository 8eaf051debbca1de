// Caller-given rows of later frames (t1_slices) and the lags that apply to a
// later frame: the work frame of the functions that average over samples
// (t1, lag) with origin t0 = t1 - lag (kdecay, tetrad).
//
// t1_slices is an (S, 2) int32 array of rows [begin, end); row s covers the
// later frames t1 in [max(begin, 0), min(end, T)), and is skipped when that is
// empty. The lags are K strictly increasing values in [0, T); the ones that
// apply at t1 are the prefix lags[0 .. L) with lags[j] <= t1.
//
// Each row is one unit of work and owns its accumulator. The rows run on
// max(1, min(n_threads, S)) logical workers (row s belongs to worker s mod n),
// and the filled accumulators are folded into the totals in row order
// (common/ordered_fold.hpp: each as soon as the rows before it are folded), so
// the values never depend on the thread count. A worker that fails on a row
// stores the exception in its slot (replacing what it held) and goes on with
// its next row; after every worker has joined, the first non-empty slot in
// worker order is rethrown.
//
// Plain C++ over pointers and sizes; T, K and S are below 2^31.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/ordered_fold.hpp"

namespace velmora {

// Later frames of one row of t1_slices, clamped to [0, T); empty when begin >= end.
struct T1Range {
    std::int32_t begin = 0;
    std::int32_t end = 0;
    bool empty() const { return begin >= end; }
};

// Row s of t1_slices clamped to [0, T).
inline T1Range t1_row(const std::int32_t *slices, std::int64_t s, std::int64_t T) {
    return {std::max<std::int32_t>(slices[2 * s], 0),
            static_cast<std::int32_t>(std::min<std::int64_t>(slices[2 * s + 1], T))};
}

// Number of lags <= t1: the lags that apply at later frame t1 are lags[0 .. L)
// (an upper-bound search in the strictly increasing list).
inline std::int32_t usable_lag_count(const std::int32_t *lags, std::int64_t K, std::int64_t t1) {
    return static_cast<std::int32_t>(
        std::upper_bound(lags, lags + K, t1, [](std::int64_t v, std::int32_t lag) { return v < lag; }) - lags);
}

// Worker threads for n_threads and S rows: min(n_threads, S) when that is at
// least 2, else 1 (so no value of n_threads is an error).
inline std::int32_t t1_worker_count(std::int32_t n_threads, std::int64_t S) {
    const std::int64_t m = std::min<std::int64_t>(n_threads, S);
    return m >= 2 ? static_cast<std::int32_t>(m) : 1;
}

// The rows of t1_slices on the workers of t1_worker_count (a worker starts even
// for S = 0): row(range, acc) fills the accumulator of every row with a
// non-empty range (the others stay empty, acc.empty(), and are passed over),
// and fold(acc) adds the filled ones into the call's totals in row order.
template <class Acc, class Row, class Fold>
void run_t1_slices(std::int32_t n_threads, const std::int32_t *slices, std::int64_t S, std::int64_t T, Row &&row,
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

}  // namespace velmora

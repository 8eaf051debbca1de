// Caller-given rows of later frames (t1_slices) and the lags that apply to a
// later frame: the work frame of the functions that average over samples
// (t1, lag) with origin t0 = t1 - lag (kdecay, tetrad, vhf_distinct).
//
// t1_slices is an (S, 2) int32 array of rows [begin, end); row s covers the
// later frames t1 in [max(begin, 0), min(end, T)), and is skipped when that is
// empty. The lags are K strictly increasing values in [0, T); the ones that
// apply at t1 are the prefix lags[0 .. L) with lags[j] <= t1.
//
// Two plans of units for the in-order fold of common/work.hpp:
//  - rows (fold_t1_rows): each row is one unit and owns its accumulator; the
//    rows belong round-robin to the call's logical workers (row s to worker
//    s mod n, n = worker_count(n_threads, AtLeastOne, S)), whose slots keep the
//    errors, and are folded into the totals in row order, so the values never
//    depend on the thread count. A worker that fails on a row stores the
//    exception in its slot (replacing what it held) and goes on with its next row.
//  - pieces (t1_pieces, t1_piece_plan): a row's samples (t1, lag) cut into runs
//    in the row's order; the pieces of all rows run on every thread and are
//    folded in piece order, so a row's pieces reach the row's accumulator one
//    after the other, in the row's order. The first piece of a row fills the
//    row's accumulator; a later piece keeps its samples' values and adds them
//    when it is folded, so every sum sees the same values in the same order as
//    a walk of the whole row. Errors keep the rows' rule: a piece fails in the
//    slot of its row's worker (t1_piece_slot).
//
// Plain C++ over pointers and sizes; T, K and S are below 2^31.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "common/work.hpp"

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

// The rows of t1_slices as units of `workers` logical workers: row(range, acc)
// fills the accumulator of every row with a non-empty range (the others stay
// empty, acc.empty(), and are passed over), and fold(acc) adds the filled ones
// into the call's totals in row order; at most max_in_flight rows hold an
// accumulator at once.
template <class Acc, class Row, class Fold>
void fold_t1_rows(std::size_t workers, const std::int32_t *slices, std::int64_t S, std::int64_t T, Row &&row,
                  Fold &&fold, std::size_t max_in_flight = kAnyInFlight) {
    fold_in_order<Acc>(
        FoldPlan::round_robin(static_cast<std::size_t>(S), workers, max_in_flight),
        [&](std::size_t s, Acc &acc) {
            const T1Range r = t1_row(slices, static_cast<std::int64_t>(s), T);
            if (!r.empty()) row(r, acc);
        },
        [&](std::size_t, Acc &acc) {
            if (!acc.empty()) fold(acc);
        });
}

// A run of the samples of row `row`: the later frames [frames.begin,
// frames.end), each with its applying lags of index in [j0, j1). The rows' own
// samples, in order, are the concatenation of their pieces.
struct T1Piece {
    std::int64_t row = 0;
    T1Range frames;
    std::int32_t j0 = 0, j1 = std::numeric_limits<std::int32_t>::max();
    bool first = true, last = true;  // the first / last piece of its row

    // Lag indices [j0, end) of later frame t1 within the piece.
    std::int32_t lag_end(const std::int32_t *lags, std::int64_t K, std::int64_t t1) const {
        return std::min(j1, usable_lag_count(lags, K, t1));
    }
};

// How the rows are cut: the threads that share them (one: whole rows), the
// cost of a later frame's own work (done once per piece that holds the frame)
// and of one sample, in any one unit, and the most samples a piece may keep.
struct T1PiecePlan {
    std::size_t threads = 1;
    double frame_cost = 0.0, sample_cost = 1.0;
    std::int64_t max_samples = std::numeric_limits<std::int64_t>::max();
};

// The pieces of every non-empty row, row after row. The pieces shrink as the
// work left shrinks (each about 1 / (4 threads) of what is left, at least one
// frame with one lag), so that the threads, which take them in order, finish
// together. Whole later frames go into a piece while it is below that size; a
// frame above it is cut into groups of its lags, each of at least 8 x
// frame_cost / sample_cost lags (a group repeats the frame's own work, which
// thus adds at most an eighth), and any piece is cut to at most max_samples
// samples. A row without samples is one piece.
inline std::vector<T1Piece> t1_pieces(const std::int32_t *slices, std::int64_t S, std::int64_t T,
                                      const std::int32_t *lags, std::int64_t K, const T1PiecePlan &plan) {
    std::vector<T1Piece> pieces;
    const auto cost = [&](std::int64_t n) {
        return n > 0 ? plan.frame_cost + static_cast<double>(n) * plan.sample_cost : 0.0;
    };
    double left = 0.0;
    if (plan.threads > 1)
        for (std::int64_t s = 0; s < S; ++s) {
            const T1Range r = t1_row(slices, s, T);
            for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) left += cost(usable_lag_count(lags, K, t1));
        }
    const double share = 4.0 * static_cast<double>(plan.threads);
    const double least = plan.frame_cost + plan.sample_cost;
    // A lag group repeats its frame's own work: at most 1/8 of the group's cost.
    const double ratio = 8.0 * plan.frame_cost / plan.sample_cost;
    const std::int64_t least_lags = ratio < 1.0 ? 1 : ratio < 1e18 ? static_cast<std::int64_t>(std::ceil(ratio))
                                                                   : std::numeric_limits<std::int64_t>::max();
    const std::int64_t cap = std::max<std::int64_t>(plan.max_samples, 1);
    for (std::int64_t s = 0; s < S; ++s) {
        const T1Range r = t1_row(slices, s, T);
        if (r.empty()) continue;
        if (plan.threads <= 1) {
            push_named(pieces, T1Piece{s, r}, "t1 row pieces");
            continue;
        }
        const std::size_t first = pieces.size();
        T1Piece cur{s, {r.begin, r.begin}};
        double held = 0.0;
        std::int64_t held_n = 0;
        const auto close = [&] {
            if (cur.frames.begin < cur.frames.end) push_named(pieces, cur, "t1 row pieces");
            left -= held;
        };
        for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
            const std::int32_t n = usable_lag_count(lags, K, t1);
            const double c = cost(n), target = std::max(left / share, least);
            if (held + c <= target && held_n + n <= cap) {
                cur.frames.end = t1 + 1;
                held += c;
                held_n += n;
                continue;
            }
            close();
            std::int64_t g = n;
            if (c > target)
                g = std::max(least_lags,
                             static_cast<std::int64_t>((target - plan.frame_cost) / plan.sample_cost));
            g = std::min(g, cap);
            if (g >= n) {
                cur = {s, {t1, t1 + 1}};
                held = c;
                held_n = n;
                continue;
            }
            for (std::int32_t j0 = 0; j0 < n; j0 += static_cast<std::int32_t>(g)) {
                const auto j1 = static_cast<std::int32_t>(std::min<std::int64_t>(n, j0 + g));
                push_named(pieces, T1Piece{s, {t1, t1 + 1}, j0, j1}, "t1 row pieces");
                left -= cost(j1 - j0);
            }
            cur = {s, {t1 + 1, t1 + 1}};
            held = 0.0;
            held_n = 0;
        }
        if (cur.frames.begin < cur.frames.end || pieces.size() == first) push_named(pieces, cur, "t1 row pieces");
        left -= held;
        for (std::size_t i = first; i < pieces.size(); ++i) {
            pieces[i].first = i == first;
            pieces[i].last = i + 1 == pieces.size();
        }
    }
    return pieces;
}

// The fold of the pieces: on `threads` OS threads (at most one per piece), at
// most max_in_flight pieces in flight, the error slots those of the rows'
// `row_workers` logical workers.
inline FoldPlan t1_piece_plan(std::size_t threads, std::size_t row_workers, const std::vector<T1Piece> &pieces,
                              std::size_t max_in_flight = kAnyInFlight) {
    return {pieces.size(), std::max<std::size_t>(1, std::min(threads, pieces.size())), row_workers, kFoldWindow,
            max_in_flight};
}

// The error slot of a piece: that of its row's worker.
inline std::size_t t1_piece_slot(const T1Piece &piece, std::size_t row_workers) {
    return static_cast<std::size_t>(piece.row) % std::max<std::size_t>(row_workers, 1);
}

}  // namespace velmora

// Four-point susceptibility: per lag, the variance of the mobile fraction
// Q = M / n_sel over the samples (t1, lag), scaled by n_sel.
//
// A row's sums run over its samples in increasing t1 (one independent sum per
// lag): sum_q[j] += Q, sum_q2[j] += Q * Q, samples[j] += 1. The mobile counts M
// are integers, so they are gathered first in blocks of later frames and
// groups of lags with the selection cut into tiles (frames stay in cache while
// every lag of the group reads them); the double sums are then added in t1
// order exactly as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fourpoint/tetrad/mobility.hpp"

namespace velmora::tetrad {

// Partial sums of one t1_slices row; empty until the row starts.
struct Chi4Accumulator {
    std::vector<double> sum_q;          // K
    std::vector<double> sum_q2;         // K
    std::vector<std::int64_t> samples;  // K
    bool empty() const { return samples.empty(); }
};

template <class F>
void chi4_row(const MobilityInput<F> &in, T1Range r, Chi4Accumulator &acc);

// Totals over the rows, folded in row order.
struct Chi4Totals {
    std::vector<double> sum_q, sum_q2;
    std::int64_t *samples = nullptr;  // K, the caller's zeroed sample-count result

    Chi4Totals(std::int32_t K, std::int64_t *samples_out);
    void add(const Chi4Accumulator &acc);
    // Per lag: chi4 = (sum_q2 / c - mean^2) * n_sel and mean = sum_q / c with c the
    // sample count; NaN where c = 0.
    void finals(std::int32_t n_sel, double *chi4, double *mean) const;
};

// The results of chi4 (K each; samples zero-filled by the caller): the rows of
// t1_slices (chi4_row) on `workers` logical workers, folded in row order with as
// many rows' sums in flight as fit the scratch budget, then the finals.
template <class F>
void chi4_curves(const MobilityInput<F> &in, const std::int32_t *slices, std::int32_t S, std::size_t workers,
                 double *chi4, double *mean, std::int64_t *samples);

}  // namespace velmora::tetrad

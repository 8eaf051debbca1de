/*
 * Computes the four-point susceptibility per lag, one t1 row at a time. chi4_row first gathers
 * integer mobile counts in blocks of frames, groups of lags and tiles of atoms. Only then does it
 * add Q and Q*Q to the row's per-lag double sums, in t1 order. chi4_curves runs the rows through
 * fold_t1_rows and adds each finished accumulator to a Chi4Totals in row order. The totals write
 * the sample counts straight into the caller's array, and finals turns the sums into mean and
 * chi4.
 */
#include "fourpoint/tetrad/chi4_kernel.hpp"

#include <algorithm>
#include <limits>

#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/work.hpp"

namespace velmora::tetrad {

namespace {

// Sizes of the counts matrix: 16 frames by 64 lags, indexed [(t1 - tb) * kChi4GroupLags + (j -
// js)].
constexpr std::int32_t kChi4BlockFrames = 16;
constexpr std::int32_t kChi4GroupLags = 64;
// Selection positions per tile: 1024 atoms are 24 KiB of float64 coordinates,
// so the tile of frame t1 stays in the nearest cache while the lags read it.
constexpr std::int32_t kChi4TileAtoms = 1024;

}  // namespace

template <class F>
void chi4_row(const MobilityInput<F> &in, T1Range r, Chi4Accumulator &acc) {
    const auto K = static_cast<std::size_t>(in.K);
    // Sizing the vectors to K makes the accumulator non-empty, which marks the row as started.
    assign_zeroed(acc.sum_q, K, "chi4 row sums");
    assign_zeroed(acc.sum_q2, K, "chi4 row sums");
    assign_zeroed(acc.samples, K, "chi4 row samples");
    const double n_sel = static_cast<double>(in.n_sel);
    std::vector<std::int64_t> counts =
        zeroed_buffer<std::int64_t>(static_cast<std::size_t>(kChi4BlockFrames * kChi4GroupLags), "chi4 mobile counts");
    for (std::int32_t tb = r.begin; tb < r.end; tb += kChi4BlockFrames) {
        const std::int32_t te = std::min(tb + kChi4BlockFrames, r.end);
        // The lag count is taken at the block's last frame. Each frame t1 also stops at lags[j] >
        // t1 below, so lags are taken in increasing order.
        const std::int32_t L_end = usable_lag_count(in.lags, in.K, te - 1);
        for (std::int32_t js = 0; js < L_end; js += kChi4GroupLags) {
            const std::int32_t je = std::min(js + kChi4GroupLags, L_end);
            // Counts are reused by every lag group, so they must be cleared before each group.
            std::fill(counts.begin(), counts.end(), 0);
            for (std::int32_t p0 = 0; p0 < in.n_sel; p0 += kChi4TileAtoms) {
                const std::int32_t p1 = std::min(p0 + kChi4TileAtoms, in.n_sel);
                // No frame before lags[js] has an earlier frame for the group's first lag, so
                // those frames are skipped.
                for (std::int32_t t1 = std::max(tb, in.lags[js]); t1 < te; ++t1) {
                    std::int64_t *row = counts.data() + static_cast<std::size_t>((t1 - tb) * kChi4GroupLags);
                    for (std::int32_t j = js; j < je && in.lags[j] <= t1; ++j)
                        row[j - js] += count_mobile(in, t1 - in.lags[j], t1, p0, p1);
                }
            }
            // The doubles are summed in a pass separate from the tiled counting. The order of
            // additions is therefore t1 then lag, however the atoms were tiled.
            for (std::int32_t t1 = std::max(tb, in.lags[js]); t1 < te; ++t1) {
                const std::int64_t *row = counts.data() + static_cast<std::size_t>((t1 - tb) * kChi4GroupLags);
                for (std::int32_t j = js; j < je && in.lags[j] <= t1; ++j) {
                    // For example, 30 mobile atoms out of n_sel = 100 give Q = 0.3, adding 0.3 to
                    // sum_q and 0.09 to sum_q2.
                    const double Q = static_cast<double>(row[j - js]) / n_sel;
                    acc.sum_q[static_cast<std::size_t>(j)] += Q;
                    acc.sum_q2[static_cast<std::size_t>(j)] += Q * Q;
                    acc.samples[static_cast<std::size_t>(j)] += 1;
                }
            }
        }
    }
}

template void chi4_row<float>(const MobilityInput<float> &, T1Range, Chi4Accumulator &);
template void chi4_row<double>(const MobilityInput<double> &, T1Range, Chi4Accumulator &);

Chi4Totals::Chi4Totals(std::int32_t K, std::int64_t *samples_out)
    : sum_q(zeroed_buffer<double>(static_cast<std::size_t>(K), "chi4 totals")),
      sum_q2(zeroed_buffer<double>(static_cast<std::size_t>(K), "chi4 totals")),
      samples(samples_out) {}

// The accumulator must have K entries, the same size as these totals.
void Chi4Totals::add(const Chi4Accumulator &a) {
    for (std::size_t j = 0; j < sum_q.size(); ++j) {
        sum_q[j] += a.sum_q[j];
        sum_q2[j] += a.sum_q2[j];
        samples[j] += a.samples[j];
    }
}

// Example with n_sel = 100 and two samples Q = 0.2 and 0.4: the mean is 0.3, sum_q2 / c is 0.1,
// and chi4 = (0.1 - 0.09) * 100 = 1.
void Chi4Totals::finals(std::int32_t n_sel, double *chi4, double *mean) const {
    const double n = static_cast<double>(n_sel);
    for (std::size_t j = 0; j < sum_q.size(); ++j) {
        // A lag with no sample gets NaN, not a division by zero.
        if (samples[j] <= 0) {
            chi4[j] = std::numeric_limits<double>::quiet_NaN();
            mean[j] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const double c = static_cast<double>(samples[j]);
        mean[j] = sum_q[j] / c;
        chi4[j] = (sum_q2[j] / c - mean[j] * mean[j]) * n;
    }
}

template <class F>
void chi4_curves(const MobilityInput<F> &in, const std::int32_t *slices, std::int32_t S, std::size_t workers,
                 double *chi4, double *mean, std::int64_t *samples) {
    // One accumulator holds three K-long 8-byte arrays. This size caps how many rows' sums are in
    // flight within the scratch budget.
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(in.K) * sizeof(double);
    Chi4Totals totals(in.K, samples);
    fold_t1_rows<Chi4Accumulator>(
        workers, slices, S, in.T, [&](T1Range r, Chi4Accumulator &acc) { chi4_row(in, r, acc); },
        [&](const Chi4Accumulator &acc) { totals.add(acc); },
        copies_within(kFoldWindow * hardware_threads(), row_bytes, scratch_budget(row_bytes)));
    // The finals run only after every row has been folded.
    totals.finals(in.n_sel, chi4, mean);
}

template void chi4_curves<float>(const MobilityInput<float> &, const std::int32_t *, std::int32_t, std::size_t,
                                 double *, double *, std::int64_t *);
template void chi4_curves<double>(const MobilityInput<double> &, const std::int32_t *, std::int32_t, std::size_t,
                                  double *, double *, std::int64_t *);

}  // namespace velmora::tetrad

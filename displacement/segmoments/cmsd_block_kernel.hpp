// Block-averaged collective MSD tensor: per (lag, block) one pass over the
// block's origins on the summed positions, scaled per block in the worker.
#pragma once

#include <cstdint>

#include "common/chunks.hpp"
#include "common/work.hpp"

namespace velmora {

struct CollectiveBlockInput {
    const double *sum_pos = nullptr;  // (T, 3)
    const double *drift = nullptr;    // (T, 3) or null
    double n_sel = 0.0;
    const std::int64_t *edges = nullptr;
    std::int64_t n_block = 0;
    double *result = nullptr;  // (n_lag, n_block, 3, 3)
};

// An empty block gives 0 * (1 / 0): NaN in all nine entries of a non-zero lag.
template <class L>
void cmsd_block_worker(const CollectiveBlockInput &in, const L *lags, ChunkRange chunk) {
    const double *S = in.sum_pos;
    const double *D = in.drift;
    for (std::int64_t j = chunk.begin; j < chunk.end; ++j) {
        const std::int64_t lag = lags[j];
        if (lag == 0) continue;
        for (std::int64_t b = 0; b < in.n_block; ++b) {
            const std::int64_t lo = in.edges[b], hi = in.edges[b + 1];
            double xx = 0.0, xy = 0.0, yy = 0.0, yz = 0.0, zz = 0.0, zx = 0.0;
            for (std::int64_t t0 = lo; t0 < hi; ++t0) {
                const double *s0 = S + t0 * 3, *s1 = S + (t0 + lag) * 3;
                double gx = s1[0] - s0[0], gy = s1[1] - s0[1], gz = s1[2] - s0[2];
                if (D) {
                    const double *d0 = D + t0 * 3, *d1 = D + (t0 + lag) * 3;
                    gx = gx - in.n_sel * (d1[0] - d0[0]);
                    gy = gy - in.n_sel * (d1[1] - d0[1]);
                    gz = gz - in.n_sel * (d1[2] - d0[2]);
                }
                xx += gx * gx;
                xy += gx * gy;
                yy += gy * gy;
                yz += gz * gy;
                zz += gz * gz;
                zx += gz * gx;
            }
            const double u = 1.0 / (static_cast<double>(hi - lo) * in.n_sel);
            double *r = in.result + (j * in.n_block + b) * 9;
            r[0] = xx * u; r[1] = xy * u; r[2] = zx * u;
            r[3] = xy * u; r[4] = yy * u; r[5] = yz * u;
            r[6] = zx * u; r[7] = yz * u; r[8] = zz * u;
        }
    }
}

// The rows of a call: one thread per chunk of lag indices.
template <class L>
void cmsd_block_tensor_rows(const CollectiveBlockInput &in, const L *lags, const ChunkPlan &plan) {
    run_units(plan.size(), plan.size(), [&](std::size_t i, std::size_t) { cmsd_block_worker(in, lags, plan[i]); });
}

}  // namespace velmora

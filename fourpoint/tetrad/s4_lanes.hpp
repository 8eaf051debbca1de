// The lane sums of the S4 kernel (s4_kernel.hpp) for one tile of points and one
// block of kLaneBlock wave vectors: the phases of every point and lane, and, from
// their cosines and sines, the unweighted sums A, B and the weighted ones am, bm of
// every row of weights. Each lane's sum runs over the points in order, the same
// IEEE operations at every instruction-set level (common/simd.hpp), so every level
// gives the same bits. Each level computes in its own register width: the block's
// lanes go in groups of kRegisterLanes<level, double> (2 at the baseline, 4 with
// AVX2, 8 with AVX-512), each group's sums held in registers over the whole tile.
// Plain C++.
#pragma once

#include <cstdint>

#include "common/simd.hpp"

namespace velmora::tetrad {

struct S4LaneKernels {
    // One lane block of a tile of m points, cs and sn (kLaneBlock values per point):
    // A[l] += cs[i][l], B[l] += sn[i][l] and, for the rows r < n of weights
    // (w + r w_stride, one per point), am[r][l] += w[r][i] cs[i][l] and
    // bm[r][l] += w[r][i] sn[i][l] (row r at r stride), i in order.
    void (*tile_lane_sums)(const double *cs, const double *sn, std::int64_t m, const double *w,
                           std::int64_t w_stride, std::int64_t n, double *am, double *bm, std::int64_t stride,
                           double *A, double *B);
    // phase[kLaneBlock i + l] = (x_i kx[l] + y_i ky[l]) + z_i kz[l] for the m points
    // xyz (interleaved) and the kLaneBlock lanes of kx, ky, kz.
    void (*block_phases)(const double *kx, const double *ky, const double *kz, const double *xyz, std::int64_t m,
                         double *phase);
};

// The kernels of the processor's level.
const S4LaneKernels &s4_lane_kernels();

// The kernels of one level (the processor must have it), and the same sums as plain
// loops of one lane at a time: the C++ tests and benchmarks compare them.
const S4LaneKernels &s4_lane_kernels_at(SimdLevel level);
const S4LaneKernels &s4_plain_lane_kernels();

}  // namespace velmora::tetrad

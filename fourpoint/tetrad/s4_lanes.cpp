/*
 * Builds the tables of S4LaneKernels: one pair of lane kernels per instruction-set level, compiled
 * for that level's register width W, plus a plain pair of width 1. Both kernels walk a block's
 * kLaneBlock lanes in groups of W, keep each group's running sums in registers over all m points
 * and store them once at the end. Every lane therefore adds its terms in point order whatever W
 * is. The kernels add to what am, bm, A and B already hold rather than overwriting them, so the
 * caller zeroes them or carries earlier tiles' sums in.
 */
#include "fourpoint/tetrad/s4_lanes.hpp"

#include <algorithm>

#include "kspace/sincos.hpp"

namespace velmora::tetrad {

namespace {

// Up to four rows of weights at a time, W lanes at a time: for each group of W
// lanes, am[r] += w[r][i] * cs[i] and bm[r] += w[r][i] * sn[i] for i < m, in point
// order (one chain per row and lane, 2 R vectors of W lanes in registers).
template <int W, int R>
[[gnu::always_inline]] inline void masked_lanes(const double *const *w, const double *cs, const double *sn,
                                                std::int64_t m, double *const *am, double *const *bm) {
    using V = Lanes<double, W>;
    // Each group of W lanes is loaded from am and bm once, receives every point's terms and is
    // stored once. The R rows share each load of a point's cosines and sines, which is why rows
    // are taken up to four at a time.
    for (int h = 0; h < kLaneBlock; h += W) {
        V a[R], b[R];
        for (int r = 0; r < R; ++r) {
            a[r] = load_lanes<W>(am[r] + h);
            b[r] = load_lanes<W>(bm[r] + h);
        }
        for (std::int64_t i = 0; i < m; ++i) {
            const V c = load_lanes<W>(cs + kLaneBlock * i + h);
            const V s = load_lanes<W>(sn + kLaneBlock * i + h);
            for (int r = 0; r < R; ++r) {
                // The weight multiplies rather than selects, so a point with weight zero still
                // goes through the same add and each lane's chain of operations is the same
                // whatever the weights are.
                const double wi = w[r][i];
                a[r] += wi * c;
                b[r] += wi * s;
            }
        }
        for (int r = 0; r < R; ++r) {
            store_lanes(am[r] + h, a[r]);
            store_lanes(bm[r] + h, b[r]);
        }
    }
}

template <int W>
[[gnu::always_inline]] inline void tile_lane_sums_w(const double *cs, const double *sn, std::int64_t m,
                                                    const double *w, std::int64_t w_stride, std::int64_t n,
                                                    double *am, double *bm, std::int64_t stride, double *A,
                                                    double *B) {
    using V = Lanes<double, W>;
    // The unweighted A and B come first, in their own pass over the tile, in the same point order
    // as the weighted rows.
    for (int h = 0; h < kLaneBlock; h += W) {
        V a = load_lanes<W>(A + h), b = load_lanes<W>(B + h);
        for (std::int64_t i = 0; i < m; ++i) {
            a += load_lanes<W>(cs + kLaneBlock * i + h);
            b += load_lanes<W>(sn + kLaneBlock * i + h);
        }
        store_lanes(A + h, a);
        store_lanes(B + h, b);
    }
    // Rows go in groups of four and the last group takes what is left: n = 6 gives groups at r0 =
    // 0 (R = 4) and r0 = 4 (R = 2), and n <= 0 runs no group.
    for (std::int64_t r0 = 0; r0 < n; r0 += 4) {
        const double *wr[4];
        double *ar[4], *br[4];
        const int R = static_cast<int>(std::min<std::int64_t>(4, n - r0));
        for (int r = 0; r < R; ++r) {
            wr[r] = w + (r0 + r) * w_stride;
            ar[r] = am + (r0 + r) * stride;
            br[r] = bm + (r0 + r) * stride;
        }
        // R becomes a template argument so the arrays of R register vectors in masked_lanes have a
        // size fixed at compile time.
        switch (R) {
            case 4: masked_lanes<W, 4>(wr, cs, sn, m, ar, br); break;
            case 3: masked_lanes<W, 3>(wr, cs, sn, m, ar, br); break;
            case 2: masked_lanes<W, 2>(wr, cs, sn, m, ar, br); break;
            default: masked_lanes<W, 1>(wr, cs, sn, m, ar, br); break;
        }
    }
}

template <int W>
[[gnu::always_inline]] inline void block_phases_w(const double *kx, const double *ky, const double *kz,
                                                  const double *xyz, std::int64_t m, double *phase) {
    using V = Lanes<double, W>;
    for (int h = 0; h < kLaneBlock; h += W) {
        const V X = load_lanes<W>(kx + h), Y = load_lanes<W>(ky + h), Z = load_lanes<W>(kz + h);
        // The phase layout holds kLaneBlock values per point, the same layout in which
        // tile_lane_sums reads cs and sn.
        for (std::int64_t i = 0; i < m; ++i)
            store_lanes(phase + kLaneBlock * i + h, (xyz[3 * i] * X + xyz[3 * i + 1] * Y) + xyz[3 * i + 2] * Z);
    }
}

// Defines tile_lane_sums and block_phases in namespace NS under attribute ATTR with W =
// kRegisterLanes<LEVEL, double>; VELMORA_SIMD_LEVELS expands it once per level it lists.
#define VELMORA_S4_LANES(NS, ATTR, LEVEL)                                                                         \
    namespace NS {                                                                                                \
    ATTR void tile_lane_sums(const double *cs, const double *sn, std::int64_t m, const double *w,                \
                             std::int64_t w_stride, std::int64_t n, double *am, double *bm, std::int64_t stride, \
                             double *A, double *B) {                                                              \
        tile_lane_sums_w<kRegisterLanes<LEVEL, double>>(cs, sn, m, w, w_stride, n, am, bm, stride, A, B);         \
    }                                                                                                             \
    ATTR void block_phases(const double *kx, const double *ky, const double *kz, const double *xyz,              \
                           std::int64_t m, double *phase) {                                                       \
        block_phases_w<kRegisterLanes<LEVEL, double>>(kx, ky, kz, xyz, m, phase);                                 \
    }                                                                                                             \
    }
VELMORA_SIMD_LEVELS(VELMORA_S4_LANES)

// One lane per step.
void plain_tile_lane_sums(const double *cs, const double *sn, std::int64_t m, const double *w, std::int64_t w_stride,
                          std::int64_t n, double *am, double *bm, std::int64_t stride, double *A, double *B) {
    tile_lane_sums_w<1>(cs, sn, m, w, w_stride, n, am, bm, stride, A, B);
}
void plain_block_phases(const double *kx, const double *ky, const double *kz, const double *xyz, std::int64_t m,
                        double *phase) {
    block_phases_w<1>(kx, ky, kz, xyz, m, phase);
}

}  // namespace

// The function-local statics are built once, on first call. On x86 builds Avx512 and Avx2 get
// their own tables and every other level gets the baseline one, which is the only table on other
// builds.
const S4LaneKernels &s4_lane_kernels_at(SimdLevel level) {
#ifdef VELMORA_SIMD_X86
    static const S4LaneKernels avx512{&simd_avx512::tile_lane_sums, &simd_avx512::block_phases};
    static const S4LaneKernels avx2{&simd_avx2::tile_lane_sums, &simd_avx2::block_phases};
    if (level == SimdLevel::Avx512) return avx512;
    if (level == SimdLevel::Avx2) return avx2;
#endif
    (void)level;
    static const S4LaneKernels baseline{&simd_baseline::tile_lane_sums, &simd_baseline::block_phases};
    return baseline;
}

const S4LaneKernels &s4_lane_kernels() { return s4_lane_kernels_at(simd_level()); }

const S4LaneKernels &s4_plain_lane_kernels() {
    static const S4LaneKernels plain{&plain_tile_lane_sums, &plain_block_phases};
    return plain;
}

}  // namespace velmora::tetrad

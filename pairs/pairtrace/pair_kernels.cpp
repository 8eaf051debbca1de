/*
 * Computes squared periodic distances in fractional coordinates between one query point q and n
 * points, stored as separate component arrays x[0..dims-1], under a metric G, plus a compaction of
 * the positions below a squared cut-off. min_image_d2 wraps each component difference to its
 * nearest integer. image_search_d2 instead keeps the smallest value over every integer shift
 * within reach. The dispatchers choose the kernel by dims and, for three axes, by whether the
 * off-diagonal entries are zero; processor-specific clones and the AVX-512 compaction are picked
 * at run time and give the same values as the plain code.
 */
#include "pairs/pairtrace/pair_kernels.hpp"

#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
// Defined only for GCC on x86-64, where the AVX-512 compaction and its run-time check are
// compiled.
#define VELMORA_X86_VERSIONS 1
#endif

// Wider vector units where the processor has them; the clones compute the same
// IEEE operations in the same order, so every value is identical.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_VECTOR_CLONES
#endif

namespace velmora {

namespace {

// d - rint(d), rounding to nearest with ties to even (the default rounding mode).
inline double minus_nearest(double d) { return d - std::rint(d); }

// The wrapped differences lie in [-0.5, 0.5]: x = 0.9 and q = 0.1 give 0.8 - 1 = -0.2. The square
// is d^T G d with the cross terms doubled, added in a fixed order.
VELMORA_VECTOR_CLONES
void min_image_d2_3(const double *__restrict x0, const double *__restrict x1, const double *__restrict x2,
                    double q0, double q1, double q2, double G00, double G11, double G22, double G01, double G02,
                    double G12, std::int32_t n, double *__restrict out) {
    for (std::int32_t k = 0; k < n; ++k) {
        const double d0 = minus_nearest(x0[k] - q0);
        const double d1 = minus_nearest(x1[k] - q1);
        const double d2 = minus_nearest(x2[k] - q2);
        out[k] = (((((d0 * d0) * G00 + (d1 * d1) * G11) + (d2 * d2) * G22) + ((2 * d0) * d1) * G01) +
                  ((2 * d0) * d2) * G02) +
                 ((2 * d1) * d2) * G12;
    }
}

// The same form for a metric whose off-diagonal entries are all +0 or -0: each
// dropped term is a signed zero added to a sum that starts from (d0 d0) G00 >= +0,
// so every value equals the full form's.
VELMORA_VECTOR_CLONES
void min_image_d2_3_diag(const double *__restrict x0, const double *__restrict x1, const double *__restrict x2,
                         double q0, double q1, double q2, double G00, double G11, double G22, std::int32_t n,
                         double *__restrict out) {
    for (std::int32_t k = 0; k < n; ++k) {
        const double d0 = minus_nearest(x0[k] - q0);
        const double d1 = minus_nearest(x1[k] - q1);
        const double d2 = minus_nearest(x2[k] - q2);
        out[k] = ((d0 * d0) * G00 + (d1 * d1) * G11) + (d2 * d2) * G22;
    }
}

// Same form on two axes, taking G00, G01 and G11 from the metric's upper triangle.
VELMORA_VECTOR_CLONES
void min_image_d2_2(const double *__restrict x0, const double *__restrict x1, double q0, double q1, double G00,
                    double G01, double G11, std::int32_t n, double *__restrict out) {
    for (std::int32_t k = 0; k < n; ++k) {
        const double d0 = minus_nearest(x0[k] - q0);
        const double d1 = minus_nearest(x1[k] - q1);
        out[k] = ((d0 * d0) * G00 + ((2 * d0) * d1) * G01) + (d1 * d1) * G11;
    }
}

// On one axis, the result is the squared wrapped difference times the single metric entry g.
VELMORA_VECTOR_CLONES
void min_image_d2_1(const double *__restrict x0, double q0, double g, std::int32_t n, double *__restrict out) {
    for (std::int32_t k = 0; k < n; ++k) {
        const double d0 = minus_nearest(x0[k] - q0);
        out[k] = (d0 * d0) * g;
    }
}

// The differences are not wrapped; every shift (n0, n1, n2) with |ni| <= R[i] is tried, 27 of them
// for R = {1, 1, 1}, and the smallest d^T G d is kept. n must not exceed kPairBlock, the size of
// the local difference arrays.
VELMORA_VECTOR_CLONES
void image_search_d2_3(const double *__restrict x0, const double *__restrict x1, const double *__restrict x2,
                       const double *q, const double (*G)[3], const std::int32_t *R, std::int32_t n,
                       double *__restrict out) {
    double d0[kPairBlock], d1[kPairBlock], d2[kPairBlock];
    for (std::int32_t k = 0; k < n; ++k) {
        d0[k] = x0[k] - q[0];
        d1[k] = x1[k] - q[1];
        d2[k] = x2[k] - q[2];
        out[k] = std::numeric_limits<double>::infinity();
    }
    for (std::int32_t n0 = -R[0]; n0 <= R[0]; ++n0)
        for (std::int32_t n1 = -R[1]; n1 <= R[1]; ++n1)
            for (std::int32_t n2 = -R[2]; n2 <= R[2]; ++n2) {
                const double s0 = n0, s1 = n1, s2 = n2;
                for (std::int32_t k = 0; k < n; ++k) {
                    const double u = s0 + d0[k], v = s1 + d1[k], w = s2 + d2[k];
                    // Reads all nine entries of G, lower triangle included, whereas min_image_d2
                    // reads only the upper one.
                    const double c = (u * (G[0][2] * w + (G[0][0] * u + G[0][1] * v)) +
                                      v * (G[1][2] * w + (G[1][0] * u + G[1][1] * v))) +
                                     w * (G[2][2] * w + (G[2][0] * u + G[2][1] * v));
                    // A NaN c fails the comparison and never replaces the kept value, so an
                    // all-NaN point stays at infinity.
                    out[k] = c < out[k] ? c : out[k];
                }
            }
}

VELMORA_VECTOR_CLONES
void image_search_d2_2(const double *__restrict x0, const double *__restrict x1, const double *q,
                       const double (*G)[3], const std::int32_t *R, std::int32_t n, double *__restrict out) {
    double d0[kPairBlock], d1[kPairBlock];
    for (std::int32_t k = 0; k < n; ++k) {
        d0[k] = x0[k] - q[0];
        d1[k] = x1[k] - q[1];
        out[k] = std::numeric_limits<double>::infinity();
    }
    for (std::int32_t n0 = -R[0]; n0 <= R[0]; ++n0)
        for (std::int32_t n1 = -R[1]; n1 <= R[1]; ++n1) {
            const double s0 = n0, s1 = n1;
            for (std::int32_t k = 0; k < n; ++k) {
                const double u = s0 + d0[k], v = s1 + d1[k];
                const double c = u * (G[0][0] * u + G[0][1] * v) + v * (G[1][0] * u + G[1][1] * v);
                out[k] = c < out[k] ? c : out[k];
            }
        }
}

VELMORA_VECTOR_CLONES
void image_search_d2_1(const double *__restrict x0, double q0, double g, std::int32_t R, std::int32_t n,
                       double *__restrict out) {
    double d0[kPairBlock];
    for (std::int32_t k = 0; k < n; ++k) {
        d0[k] = x0[k] - q0;
        out[k] = std::numeric_limits<double>::infinity();
    }
    for (std::int32_t n0 = -R; n0 <= R; ++n0) {
        const double s0 = n0;
        for (std::int32_t k = 0; k < n; ++k) {
            const double u = s0 + d0[k];
            const double c = (g * u) * u;
            out[k] = c < out[k] ? c : out[k];
        }
    }
}

// Branch-free compaction: k is written at hits[m] every step, and m advances only when d2[k] < r2,
// which is false for NaN. For d2 = {1, 5, 2} and r2 = 3, hits becomes {0, 2} and 2 is returned;
// hits needs room for n entries.
std::int32_t positions_below_scalar(const double *d2, std::int32_t n, double r2, std::int32_t *hits) {
    std::int32_t m = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        hits[m] = k;
        m += d2[k] < r2 ? 1 : 0;
    }
    return m;
}

}  // namespace

#ifdef VELMORA_X86_VERSIONS
namespace {

// Sixteen positions per step: two ordered less-than compares (false for NaN) and a
// compress of the passing positions, stored whole.
__attribute__((target("avx512f"), noinline)) std::int32_t positions_below_avx512(const double *d2, std::int32_t n,
                                                                                  double r2, std::int32_t *hits) {
    const __m512d lim = _mm512_set1_pd(r2);
    const __m512i step = _mm512_set1_epi32(16);
    __m512i idx = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::int32_t m = 0, k = 0;
    // Each step stores all 16 lanes at hits + m; since m <= k, the store ends by index k + 16 <=
    // n, so an n-long hits suffices.
    for (; k + 16 <= n; k += 16) {
        const __mmask8 lo = _mm512_cmp_pd_mask(_mm512_loadu_pd(d2 + k), lim, _CMP_LT_OQ);
        const __mmask8 hi = _mm512_cmp_pd_mask(_mm512_loadu_pd(d2 + k + 8), lim, _CMP_LT_OQ);
        // The two 8-lane masks join into one 16-bit mask, the upper half covering positions k + 8
        // to k + 15.
        const auto mask = static_cast<__mmask16>(static_cast<unsigned>(lo) | (static_cast<unsigned>(hi) << 8));
        _mm512_storeu_si512(hits + m, _mm512_maskz_compress_epi32(mask, idx));
        m += __builtin_popcount(static_cast<unsigned>(mask));
        // idx carries the absolute positions of the current 16 lanes.
        idx = _mm512_add_epi32(idx, step);
    }
    // The fewer than 16 trailing positions use the scalar rule.
    for (; k < n; ++k) {
        hits[m] = k;
        m += d2[k] < r2 ? 1 : 0;
    }
    return m;
}

}  // namespace
#endif

std::int32_t positions_below(const double *d2, std::int32_t n, double r2, std::int32_t *hits) {
#ifdef VELMORA_X86_VERSIONS
    // The AVX-512 path is taken only when the running processor reports avx512f; both paths return
    // the same positions.
    if (__builtin_cpu_supports("avx512f")) return positions_below_avx512(d2, n, r2, hits);
#endif
    return positions_below_scalar(d2, n, r2, hits);
}

void min_image_d2(const PairMetric &m, const double *const *x, const double *q, std::int32_t n, double *out) {
    const auto &G = m.G;
    // Only the upper entries are tested; == 0.0 is also true for -0.0, the case the diagonal
    // kernel's equality relies on.
    if (m.dims == 3 && G[0][1] == 0.0 && G[0][2] == 0.0 && G[1][2] == 0.0)
        min_image_d2_3_diag(x[0], x[1], x[2], q[0], q[1], q[2], G[0][0], G[1][1], G[2][2], n, out);
    else if (m.dims == 3)
        min_image_d2_3(x[0], x[1], x[2], q[0], q[1], q[2], G[0][0], G[1][1], G[2][2], G[0][1], G[0][2], G[1][2], n,
                       out);
    else if (m.dims == 2)
        min_image_d2_2(x[0], x[1], q[0], q[1], G[0][0], G[0][1], G[1][1], n, out);
    else
        min_image_d2_1(x[0], q[0], G[0][0], n, out);
}

// There is no diagonal shortcut here: the kernel depends on dims alone, and one axis takes only
// reach[0].
void image_search_d2(const PairMetric &m, const std::array<std::int32_t, 3> &reach, const double *const *x,
                     const double *q, std::int32_t n, double *out) {
    if (m.dims == 3)
        image_search_d2_3(x[0], x[1], x[2], q, m.G, reach.data(), n, out);
    else if (m.dims == 2)
        image_search_d2_2(x[0], x[1], q, m.G, reach.data(), n, out);
    else
        image_search_d2_1(x[0], q[0], m.G[0][0], reach[0], n, out);
}

}  // namespace velmora

#include "pairs/distance_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "common/simd.hpp"
#include "pairs/lattice.hpp"
#include "pairs/nearest_integer.hpp"
#include "pairs/pair_search.hpp"

#ifdef VELMORA_SIMD_X86
#include <immintrin.h>
#endif

namespace velmora::distance_kernels {

namespace {

constexpr std::int32_t kSlice = 1024;  // B atoms kept in cache while the atoms of an A cell pass

// The query atom: original coordinates x and reduced ones y = U^-1 x (not wrapped).
struct Query {
    double x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
};

// A run of n B atoms (sorted positions).
struct Run {
    const double *x[3];
    const double *y[3];
    std::int32_t n;
};

template <int D, bool Diag>
[[gnu::always_inline]] inline double upper_form(const Forms &f, double d0, double d1, double d2) {
    if constexpr (D == 3) {
        if constexpr (Diag)
            return (f.g00 * (d0 * d0) + f.g11 * (d1 * d1)) + f.g22 * (d2 * d2);
        else
            return ((((f.g00 * (d0 * d0) + f.g11 * (d1 * d1)) + f.g22 * (d2 * d2)) + ((2.0 * d0) * d1) * f.g01) +
                    ((2.0 * d0) * d2) * f.g02) +
                   ((2.0 * d1) * d2) * f.g12;
    } else if constexpr (D == 2) {
        (void)d2;
        if constexpr (Diag)
            return f.g00 * (d0 * d0) + f.g11 * (d1 * d1);
        else
            return (f.g00 * (d0 * d0) + ((2.0 * d0) * d1) * f.g01) + f.g11 * (d1 * d1);
    } else {
        (void)d1;
        (void)d2;
        return f.g00 * (d0 * d0);
    }
}

template <int D>
[[gnu::always_inline]] inline double full_form(const Forms &f, double u, double v, double w) {
    const auto &G = f.G;
    if constexpr (D == 3) {
        return (u * (G[0][2] * w + (G[0][0] * u + G[0][1] * v)) + v * (G[1][2] * w + (G[1][0] * u + G[1][1] * v))) +
               w * (G[2][2] * w + (G[2][0] * u + G[2][1] * v));
    } else if constexpr (D == 2) {
        (void)w;
        return u * (G[0][0] * u + G[0][1] * v) + v * (G[1][0] * u + G[1][1] * v);
    } else {
        (void)v;
        (void)w;
        return (G[0][0] * u) * u;
    }
}

// Round, here and below: the level rounds with one instruction (has_rounding_instruction).

// Plain minimum image of the run against the query.
template <int D, bool Diag, bool Round>
[[gnu::always_inline]] inline void min_image_body(const Forms &f, const Query &q, const Run &b, double *__restrict out) {
    const double *__restrict x0 = b.x[0];
    const double *__restrict x1 = b.x[D >= 2 ? 1 : 0];
    const double *__restrict x2 = b.x[D >= 3 ? 2 : 0];
    for (std::int32_t t = 0; t < b.n; ++t) {
        double d0 = x0[t] - q.x[0], d1 = 0.0, d2 = 0.0;
        d0 = d0 - nearest_wrapped<Round>(d0);
        if constexpr (D >= 2) {
            d1 = x1[t] - q.x[1];
            d1 = d1 - nearest_wrapped<Round>(d1);
        }
        if constexpr (D >= 3) {
            d2 = x2[t] - q.x[2];
            d2 = d2 - nearest_wrapped<Round>(d2);
        }
        out[t] = upper_form<D, Diag>(f, d0, d1, d2);
    }
}

// The image search with the one candidate m = 0. Without Box, the reach box holds
// every candidate whose value can count (the caller's test), so it is not tested.
template <int D, ImageForm Form, bool Reduced, bool Round, bool Box>
[[gnu::always_inline]] inline void single_candidate(const Forms &f, const Query &q, const Run &b,
                                                    double *__restrict out) {
    for (std::int32_t t = 0; t < b.n; ++t) {
        double d[3] = {0, 0, 0}, nn[3] = {0, 0, 0};
        for (int k = 0; k < D; ++k) d[k] = b.x[k][t] - q.x[k];
        if constexpr (Reduced) {
            double z[3] = {0, 0, 0};
            for (int k = 0; k < D; ++k) z[k] = nearest_any<Round>(b.y[k][t] - q.y[k]);
            for (int k = 0; k < D; ++k) {
                double v = 0.0;
                for (int l = 0; l < D; ++l) v -= f.U[k][l] * z[l];
                nn[k] = v;
            }
        } else {
            for (int k = 0; k < D; ++k) nn[k] = -nearest_wrapped<Round>(d[k]);
        }
        bool inside = true;
        if constexpr (Box)
            for (int k = 0; k < D; ++k) inside = inside & (std::fabs(nn[k]) <= f.reach[k]);
        const double u = nn[0] + d[0], v = nn[1] + d[1], w = nn[2] + d[2];
        double c;
        if constexpr (Form == ImageForm::Full)
            c = full_form<D>(f, u, v, w);
        else
            c = upper_form<D, false>(f, u, v, w);
        out[t] = (inside & (c < f.start)) ? c : f.start;
    }
}

// Image search of the run against the query: the candidate shifts n = U (m - z) + c_i - c_j
// of every reduced shift m within mmax, z the nearest integers of the reduced difference
// (with Reduced false, U = I, c = 0 and the reduced difference is d itself); shifts
// outside the reach box are not taken.
template <int D, ImageForm Form, bool Reduced, bool Round>
[[gnu::always_inline]] inline void search_body(const Forms &f, const Query &q, const Run &b, double *__restrict out,
                                               SearchScratch &sc) {
    const std::int32_t n = b.n;
    if (f.single) {
        // One candidate, m = 0 (the reduced cut-off is below half a reduced cell): one pass.
        if (f.box)
            single_candidate<D, Form, Reduced, Round, true>(f, q, b, out);
        else
            single_candidate<D, Form, Reduced, Round, false>(f, q, b, out);
        return;
    }
    for (int k = 0; k < D; ++k) {
        const double *__restrict xk = b.x[k];
        double *__restrict dk = sc.d[k];
        for (std::int32_t t = 0; t < n; ++t) dk[t] = xk[t] - q.x[k];
    }
    if constexpr (Reduced) {
        double z[3][kBlock];
        for (int k = 0; k < D; ++k) {
            const double *__restrict yk = b.y[k];
            for (std::int32_t t = 0; t < n; ++t) z[k][t] = nearest_any<Round>(yk[t] - q.y[k]);
        }
        for (int k = 0; k < D; ++k) {
            double *__restrict bk = sc.base[k];
            for (std::int32_t t = 0; t < n; ++t) {
                double s = 0.0;
                for (int l = 0; l < D; ++l) s -= f.U[k][l] * z[l][t];
                bk[t] = s;
            }
        }
    } else {
        for (int k = 0; k < D; ++k) {
            const double *__restrict dk = sc.d[k];
            double *__restrict bk = sc.base[k];
            for (std::int32_t t = 0; t < n; ++t) bk[t] = -nearest_wrapped<Round>(dk[t]);
        }
    }
    for (std::int32_t t = 0; t < n; ++t) out[t] = f.start;
    const std::int32_t M0 = f.mmax[0], M1 = D >= 2 ? f.mmax[1] : 0, M2 = D >= 3 ? f.mmax[2] : 0;
    for (std::int32_t m0 = -M0; m0 <= M0; ++m0)
        for (std::int32_t m1 = -M1; m1 <= M1; ++m1)
            for (std::int32_t m2 = -M2; m2 <= M2; ++m2) {
                const double m[3] = {static_cast<double>(m0), static_cast<double>(m1), static_cast<double>(m2)};
                double s[3] = {m[0], m[1], m[2]};
                if constexpr (Reduced)
                    for (int k = 0; k < D; ++k) {
                        double v = 0.0;
                        for (int l = 0; l < D; ++l) v += f.U[k][l] * m[l];
                        s[k] = v;
                    }
                const double s0 = s[0], s1 = s[1], s2 = s[2];
                const double R0 = f.reach[0], R1 = f.reach[1], R2 = f.reach[2];
                const double *__restrict b0 = sc.base[0];
                const double *__restrict b1 = sc.base[D >= 2 ? 1 : 0];
                const double *__restrict b2 = sc.base[D >= 3 ? 2 : 0];
                const double *__restrict e0 = sc.d[0];
                const double *__restrict e1 = sc.d[D >= 2 ? 1 : 0];
                const double *__restrict e2 = sc.d[D >= 3 ? 2 : 0];
                for (std::int32_t t = 0; t < n; ++t) {
                    const double n0 = b0[t] + s0;
                    bool inside = std::fabs(n0) <= R0;
                    const double u = n0 + e0[t];
                    double v = 0.0, w = 0.0;
                    if constexpr (D >= 2) {
                        const double n1 = b1[t] + s1;
                        inside = inside & (std::fabs(n1) <= R1);
                        v = n1 + e1[t];
                    }
                    if constexpr (D >= 3) {
                        const double n2 = b2[t] + s2;
                        inside = inside & (std::fabs(n2) <= R2);
                        w = n2 + e2[t];
                    }
                    double c;
                    if constexpr (Form == ImageForm::Full)
                        c = full_form<D>(f, u, v, w);
                    else
                        c = upper_form<D, false>(f, u, v, w);
                    out[t] = (inside & (c < out[t])) ? c : out[t];
                }
            }
}

// The compaction of CompactFn with the mask Mask, from position `from` on, appending
// after the first m kept ones (with Ids their ids too).
template <int Mask, bool Ids>
[[gnu::always_inline]] inline std::int32_t compact_body(const double *d2, std::int32_t n, double lim,
                                                        const std::int32_t *id, std::int32_t ai, std::int32_t *kept_id,
                                                        double *vals, std::int32_t from = 0, std::int32_t m = 0) {
    for (std::int32_t t = from; t < n; ++t) {
        const double v = d2[t];
        bool ok = (v >= 0.0) & (v < lim);
        if constexpr (Mask == 1) ok = ok & (id[t] != ai);
        if constexpr (Mask == 2) ok = ok & (id[t] > ai);
        if constexpr (Ids) kept_id[m] = id[t];
        vals[m] = v;
        m += static_cast<std::int32_t>(ok);
    }
    return m;
}

// Distance kernels of a tile: 0 minimum image, 1 minimum image with a diagonal metric,
// 2 image search with the Full form, 3 with the Upper form.
template <int D, int Kind, bool Reduced, bool Round>
[[gnu::always_inline]] inline void block_d2(const Forms &f, const Query &q, const Run &run, double *out,
                                            SearchScratch &sc) {
    if constexpr (Kind == 0)
        min_image_body<D, false, Round>(f, q, run, out);
    else if constexpr (Kind == 1)
        min_image_body<D, true, Round>(f, q, run, out);
    else
        search_body<D, Kind == 2 ? ImageForm::Full : ImageForm::Upper, Reduced, Round>(f, q, run, out, sc);
}

// Every pair of the tile: the run in slices that stay in cache while the A atoms pass
// over them, each A atom against a slice in blocks, counted pairs compacted.
template <int D, int Kind, bool Reduced, bool Round, int Mask>
[[gnu::always_inline]] inline void tile_body(const Forms &f, const Tile &t, double lim, CompactFn compact,
                                             HitBuffer &h, SearchScratch &sc) {
    double d2[kBlock];
    for (std::int32_t s0 = 0; s0 < t.nb; s0 += kSlice) {
        const std::int32_t s1 = std::min(t.nb, s0 + kSlice);
        for (std::int32_t k = 0; k < t.na; ++k) {
            Query q;
            for (int c = 0; c < D; ++c) {
                q.x[c] = t.ax[c][k];
                if constexpr (Reduced && Kind >= 2) q.y[c] = t.ay[c][k];
            }
            const std::int32_t ai = t.aid[k];
            const std::int32_t first = t.own_first ? std::max(s0, k + 1) : s0;
            for (std::int32_t b = first; b < s1; b += kBlock) {
                Run run{};
                run.n = std::min(kBlock, s1 - b);
                for (int c = 0; c < 3; ++c) {
                    const int cc = c < D ? c : 0;
                    run.x[c] = t.bx[cc] + b;
                    if constexpr (Reduced && Kind >= 2) run.y[c] = t.by[cc] + b;
                }
                block_d2<D, Kind, Reduced, Round>(f, q, run, d2, sc);
                if (h.m + run.n > kHitCapacity) h.flush(h);
                const std::int32_t m = compact(d2, run.n, lim, t.bid + b, ai, h.i ? h.j + h.m : nullptr, h.d2 + h.m);
                if (h.i) std::fill_n(h.i + h.m, m, ai);
                h.m += m;
            }
        }
    }
}

// The reading of LoadFn.
template <class F>
[[gnu::always_inline]] inline void load_rows_body(const F *rows, const std::int32_t *axis, int dims, std::int64_t i0,
                                                  std::int64_t i1, double *const *out) {
    for (int k = 0; k < dims; ++k) {
        const F *col = rows + axis[k];
        double *__restrict o = out[k];
        for (std::int64_t i = i0; i < i1; ++i) o[i - i0] = wrap_fractional(static_cast<double>(col[3 * i]));
    }
}

// A compaction of CompactFn as a loop templated on whether it writes the kept ids.
#define VELMORA_COMPACT_BY_IDS(ATTR, loop)                                                                             \
    template <int Mask>                                                                                                \
    ATTR std::int32_t compact(const double *d2, std::int32_t n, double lim, const std::int32_t *id, std::int32_t ai,   \
                              std::int32_t *kept_id, double *vals) {                                                   \
        return kept_id ? loop<Mask, true>(d2, n, lim, id, ai, kept_id, vals)                                           \
                       : loop<Mask, false>(d2, n, lim, id, ai, kept_id, vals);                                         \
    }

// The plain loop, one position at a time.
namespace plain {
template <int Mask, bool Ids>
std::int32_t compact_loop(const double *d2, std::int32_t n, double lim, const std::int32_t *id, std::int32_t ai,
                          std::int32_t *kept_id, double *vals) {
    return compact_body<Mask, Ids>(d2, n, lim, id, ai, kept_id, vals);
}
VELMORA_COMPACT_BY_IDS(, compact_loop)
}  // namespace plain

#ifdef VELMORA_SIMD_X86
// Left-packing of the lanes of a mask of four bits: the positions of its set bits in
// increasing order (then zeros), the same as pairs of 32-bit lanes (a double each),
// and their number.
struct PackTable {
    alignas(16) std::int32_t pos[16][4];
    alignas(32) std::int32_t pairs[16][8];
    std::int32_t count[16];
};
constexpr PackTable make_pack_table() {
    PackTable p{};
    for (int b = 0; b < 16; ++b) {
        int n = 0;
        for (int l = 0; l < 4; ++l)
            if (b >> l & 1) {
                p.pos[b][n] = l;
                p.pairs[b][2 * n] = 2 * l;
                p.pairs[b][2 * n + 1] = 2 * l + 1;
                ++n;
            }
        p.count[b] = n;
    }
    return p;
}
constexpr PackTable kPack = make_pack_table();

// Every level's compaction goes in steps of whole registers: ordered compares (false
// for NaN) give a mask of the kept positions, whose values (and ids) are packed to the
// front in registers and stored whole, without a branch on the mask (kept_id and vals
// have room for n + 16). The positions after the last whole step go through the plain
// loop.
namespace simd_baseline {
// Two doubles per register, four positions per step. The kept lanes of a pair (mask b
// of two bits) go to the front, as 64-bit lanes (a double each) or as the low two
// 32-bit lanes (ids): only lane 1 kept (b = 2) moves, selected by the mask kFront[b].
alignas(16) constexpr std::int32_t kFront[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {-1, -1, -1, -1}, {0, 0, 0, 0}};
[[gnu::always_inline]] inline __m128i front_select(int b) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(kFront[b]));
}
[[gnu::always_inline]] inline __m128d front(__m128d v, __m128i select) {
    const __m128d sel = _mm_castsi128_pd(select);
    return _mm_or_pd(_mm_and_pd(sel, _mm_unpackhi_pd(v, v)), _mm_andnot_pd(sel, v));
}
[[gnu::always_inline]] inline __m128i front_ids(__m128i v, __m128i sel) {
    return _mm_or_si128(_mm_and_si128(sel, _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 0, 1))), _mm_andnot_si128(sel, v));
}

template <int Mask, bool Ids>
std::int32_t compact_loop(const double *d2, std::int32_t n, double lim, const std::int32_t *id, std::int32_t ai,
                          std::int32_t *kept_id, double *vals) {
    const __m128d L = _mm_set1_pd(lim), zero = _mm_setzero_pd();
    const __m128i a = _mm_set1_epi32(ai);
    std::int32_t m = 0, t = 0;
    for (; t + 4 <= n; t += 4) {
        const __m128d v0 = _mm_loadu_pd(d2 + t), v1 = _mm_loadu_pd(d2 + t + 2);
        int b0 = _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(v0, L), _mm_cmpge_pd(v0, zero)));
        int b1 = _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(v1, L), _mm_cmpge_pd(v1, zero)));
        __m128i ids = _mm_setzero_si128();
        if constexpr (Mask != 0 || Ids) ids = _mm_loadu_si128(reinterpret_cast<const __m128i *>(id + t));
        if constexpr (Mask != 0) {
            const int k = Mask == 1 ? ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(ids, a)))
                                    : _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(ids, a)));
            b0 &= k & 3;
            b1 &= k >> 2 & 3;
        }
        const __m128i s0 = front_select(b0), s1 = front_select(b1);
        _mm_storeu_pd(vals + m, front(v0, s0));
        if constexpr (Ids) _mm_storel_epi64(reinterpret_cast<__m128i *>(kept_id + m), front_ids(ids, s0));
        m += kPack.count[b0];
        _mm_storeu_pd(vals + m, front(v1, s1));
        if constexpr (Ids)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(kept_id + m), front_ids(_mm_srli_si128(ids, 8), s1));
        m += kPack.count[b1];
    }
    return compact_body<Mask, Ids>(d2, n, lim, id, ai, kept_id, vals, t, m);
}
VELMORA_COMPACT_BY_IDS(, compact_loop)
}  // namespace simd_baseline

namespace simd_avx2 {
// The lanes of v (and of the ids, 32-bit lanes from `from` on) kept by b, to the front.
[[gnu::always_inline]] VELMORA_TARGET_AVX2 inline __m256d pack(__m256d v, int b) {
    const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPack.pairs[b]));
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), p));
}
[[gnu::always_inline]] VELMORA_TARGET_AVX2 inline __m128i pack_ids(__m256i ids, int b, int from) {
    const __m128i p =
        _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(kPack.pos[b])), _mm_set1_epi32(from));
    // The upper four indices are left undefined: only the lower four results are kept.
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(ids, _mm256_castsi128_si256(p)));
}

// 0 <= v < L, lane by lane (false for NaN).
[[gnu::always_inline]] VELMORA_TARGET_AVX2 inline __m256d kept_values(__m256d v, __m256d L, __m256d zero) {
    return _mm256_and_pd(_mm256_cmp_pd(v, L, _CMP_LT_OQ), _mm256_cmp_pd(v, zero, _CMP_GE_OQ));
}

// Four doubles per register, eight positions per step.
template <int Mask, bool Ids>
VELMORA_TARGET_AVX2 std::int32_t compact_loop(const double *d2, std::int32_t n, double lim, const std::int32_t *id,
                                              std::int32_t ai, std::int32_t *kept_id, double *vals) {
    const __m256d L = _mm256_set1_pd(lim), zero = _mm256_setzero_pd();
    const __m256i a = _mm256_set1_epi32(ai);
    std::int32_t m = 0, t = 0;
    for (; t + 8 <= n; t += 8) {
        const __m256d v0 = _mm256_loadu_pd(d2 + t), v1 = _mm256_loadu_pd(d2 + t + 4);
        int b0 = _mm256_movemask_pd(kept_values(v0, L, zero));
        int b1 = _mm256_movemask_pd(kept_values(v1, L, zero));
        __m256i ids = _mm256_setzero_si256();
        if constexpr (Mask != 0 || Ids) ids = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(id + t));
        if constexpr (Mask != 0) {
            const int k = Mask == 1 ? ~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(ids, a)))
                                    : _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(ids, a)));
            b0 &= k & 15;
            b1 &= k >> 4 & 15;
        }
        _mm256_storeu_pd(vals + m, pack(v0, b0));
        if constexpr (Ids) _mm_storeu_si128(reinterpret_cast<__m128i *>(kept_id + m), pack_ids(ids, b0, 0));
        m += kPack.count[b0];
        _mm256_storeu_pd(vals + m, pack(v1, b1));
        if constexpr (Ids) _mm_storeu_si128(reinterpret_cast<__m128i *>(kept_id + m), pack_ids(ids, b1, 4));
        m += kPack.count[b1];
    }
    return compact_body<Mask, Ids>(d2, n, lim, id, ai, kept_id, vals, t, m);
}
VELMORA_COMPACT_BY_IDS(VELMORA_TARGET_AVX2, compact_loop)
}  // namespace simd_avx2

namespace simd_avx512 {
// Eight doubles per register, sixteen positions per step: the masks of the compares
// and the compressing moves (compressed in registers and stored whole: a compressing
// store to memory is slow).
template <int Mask, bool Ids>
VELMORA_TARGET_AVX512 std::int32_t compact_loop(const double *d2, std::int32_t n, double lim, const std::int32_t *id,
                                                std::int32_t ai, std::int32_t *kept_id, double *vals) {
    const __m512d L = _mm512_set1_pd(lim);
    const __m512d zero = _mm512_setzero_pd();
    const __m512i a = _mm512_set1_epi32(ai);
    std::int32_t m = 0, t = 0;
    for (; t + 16 <= n; t += 16) {
        const __m512d v0 = _mm512_loadu_pd(d2 + t), v1 = _mm512_loadu_pd(d2 + t + 8);
        __mmask8 lo = _mm512_cmp_pd_mask(v0, L, _CMP_LT_OQ) & _mm512_cmp_pd_mask(v0, zero, _CMP_GE_OQ);
        __mmask8 hi = _mm512_cmp_pd_mask(v1, L, _CMP_LT_OQ) & _mm512_cmp_pd_mask(v1, zero, _CMP_GE_OQ);
        __m512i ids = _mm512_setzero_si512();
        if constexpr (Mask != 0 || Ids) ids = _mm512_loadu_si512(id + t);
        if constexpr (Mask != 0) {
            const __mmask16 keep_id = Mask == 1 ? _mm512_cmpneq_epi32_mask(ids, a) : _mm512_cmpgt_epi32_mask(ids, a);
            lo &= static_cast<__mmask8>(keep_id);
            hi &= static_cast<__mmask8>(keep_id >> 8);
        }
        const auto mask = static_cast<__mmask16>(static_cast<unsigned>(lo) | (static_cast<unsigned>(hi) << 8));
        if constexpr (Ids) _mm512_storeu_si512(kept_id + m, _mm512_maskz_compress_epi32(mask, ids));
        _mm512_storeu_pd(vals + m, _mm512_maskz_compress_pd(lo, v0));
        const std::int32_t m_lo = m + __builtin_popcount(static_cast<unsigned>(lo));
        _mm512_storeu_pd(vals + m_lo, _mm512_maskz_compress_pd(hi, v1));
        m += __builtin_popcount(static_cast<unsigned>(mask));
    }
    return compact_body<Mask, Ids>(d2, n, lim, id, ai, kept_id, vals, t, m);
}
VELMORA_COMPACT_BY_IDS(VELMORA_TARGET_AVX512, compact_loop)
}  // namespace simd_avx512
#else
namespace simd_baseline {
using plain::compact;  // no vector code here
}  // namespace simd_baseline
#endif

#define VELMORA_PAIR_KERNELS(NS, ATTR, LEVEL)                                                                        \
    namespace NS {                                                                                                  \
    constexpr bool kRound = ::velmora::has_rounding_instruction(LEVEL);                                             \
    template <int D, int Kind, bool Reduced, int Mask>                                                              \
    ATTR void tile(const Forms &f, const Tile &t, double lim, CompactFn compact, HitBuffer &h, SearchScratch &sc) { \
        tile_body<D, Kind, Reduced, kRound, Mask>(f, t, lim, compact, h, sc);                                       \
    }                                                                                                               \
    template <class F>                                                                                              \
    ATTR void load_rows(const F *rows, const std::int32_t *axis, int dims, std::int64_t i0, std::int64_t i1,       \
                        double *const *out) {                                                                       \
        load_rows_body<F>(rows, axis, dims, i0, i1, out);                                                           \
    }                                                                                                               \
    template <int D, int Kind, bool Reduced>                                                                        \
    void fill_masks(KernelSet &k) {                                                                                 \
        k.tile[D - 1][Kind][Reduced][0] = &tile<D, Kind, Reduced, 0>;                                               \
        k.tile[D - 1][Kind][Reduced][1] = &tile<D, Kind, Reduced, 1>;                                               \
        k.tile[D - 1][Kind][Reduced][2] = &tile<D, Kind, Reduced, 2>;                                               \
    }                                                                                                               \
    template <int D>                                                                                                \
    void fill_dims(KernelSet &k) {                                                                                  \
        fill_masks<D, 0, false>(k);                                                                                 \
        fill_masks<D, 1, false>(k);                                                                                 \
        fill_masks<D, 2, false>(k);                                                                                 \
        fill_masks<D, 2, true>(k);                                                                                  \
        fill_masks<D, 3, false>(k);                                                                                 \
        fill_masks<D, 3, true>(k);                                                                                  \
    }                                                                                                               \
    KernelSet make() {                                                                                              \
        KernelSet k{};                                                                                              \
        fill_dims<1>(k);                                                                                            \
        fill_dims<2>(k);                                                                                            \
        fill_dims<3>(k);                                                                                            \
        k.compact[0] = &compact<0>;                                                                                 \
        k.compact[1] = &compact<1>;                                                                                 \
        k.compact[2] = &compact<2>;                                                                                 \
        k.load_f32 = &load_rows<float>;                                                                             \
        k.load_f64 = &load_rows<double>;                                                                            \
        return k;                                                                                                   \
    }                                                                                                               \
    }

VELMORA_SIMD_LEVELS(VELMORA_PAIR_KERNELS)

}  // namespace

const KernelSet &kernels_at(SimdLevel level) {
#ifdef VELMORA_SIMD_X86
    static const KernelSet avx512 = simd_avx512::make(), avx2 = simd_avx2::make();
    if (level == SimdLevel::Avx512) return avx512;
    if (level == SimdLevel::Avx2) return avx2;
#endif
    (void)level;
    static const KernelSet baseline = simd_baseline::make();
    return baseline;
}

CompactFn plain_compact(int mask) {
    return mask == 1 ? &plain::compact<1> : mask == 2 ? &plain::compact<2> : &plain::compact<0>;
}

}  // namespace velmora::distance_kernels

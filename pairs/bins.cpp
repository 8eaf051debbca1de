#include "pairs/bins.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/errors.hpp"
#include "common/simd.hpp"

#ifdef VELMORA_SIMD_X86
#include <immintrin.h>
#endif

namespace velmora {

double PairBins::threshold(double b) const {
    const auto at_least = [&](double x) { return rule_.quotient(x) >= b; };
    const double step = rule_.kind == BinRule::Quotient::Divide ? b * rule_.scale : b / rule_.scale;
    double x = step * step;
    if (std::isfinite(x) && x > 0.0) {
        for (int i = 0; i < 64; ++i) {
            if (at_least(x)) {
                const double prev = std::nextafter(x, 0.0);
                if (!at_least(prev)) return x;
                x = prev;
            } else {
                x = std::nextafter(x, std::numeric_limits<double>::infinity());
            }
        }
    }
    // Bisection over the ordered bit patterns of the non-negative doubles.
    const double inf = std::numeric_limits<double>::infinity();
    if (!at_least(inf)) return inf;
    std::uint64_t lo = std::bit_cast<std::uint64_t>(0.0);
    std::uint64_t hi = std::bit_cast<std::uint64_t>(inf);
    if (at_least(0.0)) return 0.0;
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (at_least(std::bit_cast<double>(mid)))
            hi = mid;
        else
            lo = mid;
    }
    return std::bit_cast<double>(hi);
}

PairBins::PairBins(const BinRule &rule, double cut2) : rule_(rule), estimate_(estimate()) {
    const std::int32_t nbins = rule.nbins;
    // A quotient of 0 that is no number (dr NaN, inv_dr infinite) or no bins: nothing counts.
    if (nbins < 1 || !(rule.quotient(0.0) >= 0.0)) return;
    lim_ = std::min(cut2, threshold(static_cast<double>(nbins)));
    if (!(lim_ > 0.0)) {
        lim_ = std::max(lim_, 0.0);
        // Only d2 = 0 can count below a zero limit; nothing does.
        return;
    }
    if (nbins > kLookupBins) return;
    const auto nb = static_cast<std::size_t>(nbins);
    assign_zeroed(tau_, nb + 2, "pair-bin thresholds");
    for (std::size_t b = 1; b <= nb; ++b) tau_[b] = threshold(static_cast<double>(b));
    tau_[nb + 1] = std::numeric_limits<double>::infinity();
    const std::int64_t K = std::clamp<std::int64_t>(16 * static_cast<std::int64_t>(nbins), 1, 1 << 16);
    assign_zeroed(table_, static_cast<std::size_t>(K), "pair-bin thresholds");
    scale_ = std::isfinite(lim_) ? static_cast<double>(K) / lim_ : 0.0;
    kmax_ = static_cast<double>(K - 1);
    // Entry k starts at the bin of the lower end of entry k - 1, never above the bin of
    // any d2 that maps to k; the lookup walks up from there.
    std::size_t b = 0;
    for (std::int64_t k = 0; k < K; ++k) {
        const double x = (k >= 1 && scale_ > 0.0) ? static_cast<double>(k - 1) / scale_ : 0.0;
        while (b + 1 < nb && tau_[b + 1] <= x) ++b;
        table_[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(b);
    }
}

namespace {

// The plain loop: the threshold lookup of bin().
void lookup_bins(const PairBins &bins, const double *d2, std::int32_t n, std::int32_t *out) {
    for (std::int32_t t = 0; t < n; ++t) out[t] = bins.bin(d2[t]);
}

#ifdef VELMORA_SIMD_X86
// The rule one distance at a time: the square root, then the division or the
// multiplication, truncated (a counted d2 has its quotient Q in [0, nbins), where the
// truncation is the bin the thresholds give).
[[gnu::always_inline]] inline std::int32_t rule_bin(double d2, bool divide, double scale) {
    const double r = std::sqrt(d2);
    return static_cast<std::int32_t>(divide ? r / scale : r * scale);
}

// Every level's vector form bins whole registers of counted distances without the
// double square root and division, whose unit takes several cycles per register: the
// estimate q = sqrt(float(d2)) * inv (BinEstimate) is within Q 2^-23 of the rule's
// quotient Q, as float(d2) and the float root are each within 2^-24 relative (2^-23
// under any rounding mode) and inv and the product within 2^-53, for d2 in the
// normal float range. Q < nbins, so tol = nbins 2^-21 is four times that bound: where
// q lies at least tol inside its unit interval [b, b + 1), |f - 1/2| <= 1/2 - tol
// with f = q - b, Q lies in the same interval and trunc(Q) = b. Every other lane
// takes the rule itself: d2 near a bin edge, or beyond the float range (q infinite,
// f not a number), and every d2 below the smallest normal float, whose estimate is
// below tol (BinEstimate::usable: inv <= tol 2^62). So every lane gets the rule's
// bin, and a kept q is below nbins + 1, well inside the int32 range.

// out[l] = rule_bin for the lanes of `redo` (bit l for lane l).
[[gnu::always_inline]] inline void redo_lanes(unsigned redo, const double *d2, std::int32_t *out, bool divide,
                                              double scale) {
    for (; redo != 0; redo &= redo - 1) {
        const int l = __builtin_ctz(redo);
        out[l] = rule_bin(d2[l], divide, scale);
    }
}

// Four per step at the baseline (SSE2): two registers of two, one float root of four.
// A lane keeps its estimate where |f - 1/2| <= 1/2 - tol, f = q - trunc(q) (false for
// a NaN).
[[gnu::always_inline]] inline __m128d estimate_holds(__m128d q, __m128d b, __m128d limit) {
    const __m128d off = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(_mm_sub_pd(q, b), _mm_set1_pd(0.5)));
    return _mm_cmple_pd(off, limit);
}

void estimated_bins_sse2(const double *d2, std::int32_t n, std::int32_t *out, const BinEstimate &e) {
    const __m128d inv = _mm_set1_pd(e.inv), limit = _mm_set1_pd(0.5 - e.tol);
    std::int32_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const __m128d x0 = _mm_loadu_pd(d2 + t), x1 = _mm_loadu_pd(d2 + t + 2);
        const __m128 r = _mm_sqrt_ps(_mm_movelh_ps(_mm_cvtpd_ps(x0), _mm_cvtpd_ps(x1)));
        const __m128d q0 = _mm_mul_pd(_mm_cvtps_pd(r), inv), q1 = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(r, r)), inv);
        const __m128i b0 = _mm_cvttpd_epi32(q0), b1 = _mm_cvttpd_epi32(q1);
        const int ok = _mm_movemask_pd(estimate_holds(q0, _mm_cvtepi32_pd(b0), limit)) |
                       _mm_movemask_pd(estimate_holds(q1, _mm_cvtepi32_pd(b1), limit)) << 2;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + t), _mm_unpacklo_epi64(b0, b1));
        if (ok != 15) redo_lanes(~static_cast<unsigned>(ok) & 15u, d2 + t, out + t, e.divide, e.scale);
    }
    for (; t < n; ++t) out[t] = rule_bin(d2[t], e.divide, e.scale);
}

// Four per register with AVX2.
VELMORA_TARGET_AVX2 void estimated_bins_avx2(const double *d2, std::int32_t n, std::int32_t *out,
                                             const BinEstimate &e) {
    const __m256d inv = _mm256_set1_pd(e.inv), limit = _mm256_set1_pd(0.5 - e.tol);
    const __m256d half = _mm256_set1_pd(0.5), sign = _mm256_set1_pd(-0.0);
    std::int32_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const __m256d x = _mm256_loadu_pd(d2 + t);
        const __m256d q = _mm256_mul_pd(_mm256_cvtps_pd(_mm_sqrt_ps(_mm256_cvtpd_ps(x))), inv);
        const __m256d f = _mm256_sub_pd(q, _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
        const __m256d off = _mm256_andnot_pd(sign, _mm256_sub_pd(f, half));
        const int ok = _mm256_movemask_pd(_mm256_cmp_pd(off, limit, _CMP_LE_OQ));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + t), _mm256_cvttpd_epi32(q));
        if (ok != 15) redo_lanes(~static_cast<unsigned>(ok) & 15u, d2 + t, out + t, e.divide, e.scale);
    }
    for (; t < n; ++t) out[t] = rule_bin(d2[t], e.divide, e.scale);
}

// Eight per register with AVX-512.
VELMORA_TARGET_AVX512 void estimated_bins_avx512(const double *d2, std::int32_t n, std::int32_t *out,
                                                 const BinEstimate &e) {
    const __m512d inv = _mm512_set1_pd(e.inv), limit = _mm512_set1_pd(0.5 - e.tol), half = _mm512_set1_pd(0.5);
    std::int32_t t = 0;
    for (; t + 8 <= n; t += 8) {
        // Masked forms with zero sources (the unmasked ones start from undefined registers).
        const __m512d x = _mm512_loadu_pd(d2 + t);
        const __m512d q =
            _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm256_sqrt_ps(_mm512_maskz_cvtpd_ps(0xFF, x))), inv);
        const __m512d b = _mm512_maskz_roundscale_pd(0xFF, q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d f = _mm512_sub_pd(q, b);
        const __mmask8 ok = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(f, half)), limit, _CMP_LE_OQ);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + t), _mm512_maskz_cvttpd_epi32(0xFF, q));
        if (ok != 0xFF) redo_lanes(~static_cast<unsigned>(ok) & 0xFFu, d2 + t, out + t, e.divide, e.scale);
    }
    for (; t < n; ++t) out[t] = rule_bin(d2[t], e.divide, e.scale);
}
#endif

}  // namespace

BinEstimate PairBins::estimate() const {
    BinEstimate e;
    e.divide = rule_.kind == BinRule::Quotient::Divide;
    e.scale = rule_.scale;
    e.inv = e.divide ? 1.0 / rule_.scale : rule_.scale;
    e.tol = static_cast<double>(std::max(rule_.nbins, 1)) * 0x1p-21;
    // Where a tiny d2 (below the smallest normal float, 2^-126) could have an estimate
    // of tol or more, or where tol leaves little room inside a unit interval, the
    // estimate would not pay: the plain loop.
    e.usable = rule_.nbins <= kLookupBins && std::isfinite(e.inv) && e.inv > 0.0 && e.inv <= e.tol * 0x1p62;
    return e;
}

void PairBins::bins_of(const double *d2, std::int32_t n, std::int32_t *out) const {
    bins_of(d2, n, out, simd_level());
}

void PairBins::bins_of(const double *d2, std::int32_t n, std::int32_t *out, SimdLevel level) const {
#ifdef VELMORA_SIMD_X86
    if (estimate_.usable) {
        switch (level) {
            case SimdLevel::Avx512: return estimated_bins_avx512(d2, n, out, estimate_);
            case SimdLevel::Avx2: return estimated_bins_avx2(d2, n, out, estimate_);
            default: return estimated_bins_sse2(d2, n, out, estimate_);
        }
    }
#endif
    (void)level;
    lookup_bins(*this, d2, n, out);
}

void PairBins::plain_bins_of(const double *d2, std::int32_t n, std::int32_t *out) const {
    lookup_bins(*this, d2, n, out);
}

}  // namespace velmora

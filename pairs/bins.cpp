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

PairBins::PairBins(const BinRule &rule, double cut2) : rule_(rule) {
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
// Every level's vector form applies the rule itself to whole registers of counted
// squared distances: the square root, then the division or the multiplication,
// truncated (a counted d2 has its quotient in [0, nbins), where the truncation is the
// bin the thresholds give). The positions after the last whole register take the
// rule one at a time.
[[gnu::always_inline]] inline std::int32_t rule_bin(double d2, bool divide, double scale) {
    const double r = std::sqrt(d2);
    return static_cast<std::int32_t>(divide ? r / scale : r * scale);
}

// Two per register at the baseline (SSE2).
void rule_bins_sse2(const double *d2, std::int32_t n, std::int32_t *out, bool divide, double scale) {
    const __m128d S = _mm_set1_pd(scale);
    std::int32_t t = 0;
    for (; t + 2 <= n; t += 2) {
        const __m128d r = _mm_sqrt_pd(_mm_loadu_pd(d2 + t));
        const __m128d q = divide ? _mm_div_pd(r, S) : _mm_mul_pd(r, S);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + t), _mm_cvttpd_epi32(q));
    }
    for (; t < n; ++t) out[t] = rule_bin(d2[t], divide, scale);
}

// Four per register with AVX2.
VELMORA_TARGET_AVX2 void rule_bins_avx2(const double *d2, std::int32_t n, std::int32_t *out, bool divide,
                                        double scale) {
    const __m256d S = _mm256_set1_pd(scale);
    std::int32_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const __m256d r = _mm256_sqrt_pd(_mm256_loadu_pd(d2 + t));
        const __m256d q = divide ? _mm256_div_pd(r, S) : _mm256_mul_pd(r, S);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + t), _mm256_cvttpd_epi32(q));
    }
    for (; t < n; ++t) out[t] = rule_bin(d2[t], divide, scale);
}

// Eight per register with AVX-512.
VELMORA_TARGET_AVX512 void rule_bins_avx512(const double *d2, std::int32_t n, std::int32_t *out, bool divide,
                                            double scale) {
    const __m512d S = _mm512_set1_pd(scale);
    std::int32_t t = 0;
    for (; t + 8 <= n; t += 8) {
        // Masked forms with zero sources (the unmasked ones start from undefined registers).
        const __m512d r = _mm512_maskz_sqrt_pd(0xFF, _mm512_loadu_pd(d2 + t));
        const __m512d q = divide ? _mm512_div_pd(r, S) : _mm512_mul_pd(r, S);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + t), _mm512_maskz_cvttpd_epi32(0xFF, q));
    }
    for (; t < n; ++t) out[t] = rule_bin(d2[t], divide, scale);
}
#endif

}  // namespace

void PairBins::bins_of(const double *d2, std::int32_t n, std::int32_t *out) const {
    bins_of(d2, n, out, simd_level());
}

void PairBins::bins_of(const double *d2, std::int32_t n, std::int32_t *out, SimdLevel level) const {
#ifdef VELMORA_SIMD_X86
    const bool divide = rule_.kind == BinRule::Quotient::Divide;
    switch (level) {
        case SimdLevel::Avx512: return rule_bins_avx512(d2, n, out, divide, rule_.scale);
        case SimdLevel::Avx2: return rule_bins_avx2(d2, n, out, divide, rule_.scale);
        default: return rule_bins_sse2(d2, n, out, divide, rule_.scale);
    }
#else
    (void)level;
    lookup_bins(*this, d2, n, out);
#endif
}

void PairBins::plain_bins_of(const double *d2, std::int32_t n, std::int32_t *out) const {
    lookup_bins(*this, d2, n, out);
}

}  // namespace velmora

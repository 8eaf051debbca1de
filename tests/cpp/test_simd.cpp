#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "common/simd.hpp"

namespace {

using namespace velmora;

constexpr int kWidth = 8;

// Per lane l: the sum over the rows i, in order, of x y - p (x, y, p at
// kWidth i + l), then the lanes added one after the other and the same sum of
// every value one by one. With p the rounded product x y, each term is zero
// when the product is rounded before the subtraction, and the product's
// rounding error where the two are fused into one instruction.
[[gnu::always_inline]] inline double product_residues_body(const double *x, const double *y, const double *p,
                                                           std::int64_t rows) {
    Lanes<double, kWidth> s{};
    for (std::int64_t i = 0; i < rows; ++i) {
        const Lanes<double, kWidth> a = load_lanes<kWidth>(x + kWidth * i), b = load_lanes<kWidth>(y + kWidth * i);
        s += a * b - load_lanes<kWidth>(p + kWidth * i);
    }
    double lanes[kWidth];
    store_lanes(lanes, s);
    double out = 0.0;
    for (int l = 0; l < kWidth; ++l) out += lanes[l];
    for (std::int64_t i = 0; i < kWidth * rows; ++i) out += x[i] * y[i] - p[i];
    return out;
}
VELMORA_SIMD_KERNEL(product_residues, product_residues_body)

// Every level the processor has gives the bits of the baseline code: the build
// keeps each product and sum as written whichever instruction set runs it.
TEST(Simd, LevelsGiveTheBaselineBits) {
    constexpr std::int64_t rows = 257;  // a row beyond any unrolling
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.5, 1.0);
    std::vector<double> x(kWidth * rows + 1), y(x.size()), p(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = u(gen);
        y[i] = u(gen);
        p[i] = x[i] * y[i];
    }
    // At an odd address too: lanes load from any double's address.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}}) {
        const double *px = x.data() + at, *py = y.data() + at, *pp = p.data() + at;
        const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        const std::uint64_t want = bits(simd_baseline::product_residues(px, py, pp, rows));
        EXPECT_EQ(want, bits(0.0));
        EXPECT_EQ(bits(product_residues(px, py, pp, rows)), want);
#ifdef VELMORA_SIMD_X86
        if (simd_level() != SimdLevel::Baseline) {
            EXPECT_EQ(bits(simd_avx2::product_residues(px, py, pp, rows)), want);
        }
        if (simd_level() == SimdLevel::Avx512) {
            EXPECT_EQ(bits(simd_avx512::product_residues(px, py, pp, rows)), want);
        }
#endif
    }
}

}  // namespace

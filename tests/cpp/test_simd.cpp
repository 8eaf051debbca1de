#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/simd.hpp"
#include "fourpoint/tetrad/s4_lanes.hpp"
#include "kspace/sincos.hpp"
#include "pairs/bins.hpp"
#include "pairs/distance_kernels.hpp"
#include "pairs/nearest_integer.hpp"

namespace {

using namespace velmora;

// Per lane l of the level's register width W: the sum over the rows i, in order,
// of x y - p (x, y, p at W i + l), then the lanes added one after the other and
// the same sum of every value one by one. With p the rounded product x y, each
// term is zero when the product is rounded before the subtraction, and the
// product's rounding error where the two are fused into one instruction.
template <SimdLevel L>
[[gnu::always_inline]] inline double product_residues_body(const double *x, const double *y, const double *p,
                                                           std::int64_t rows) {
    constexpr int W = kRegisterLanes<L, double>;
    Lanes<double, W> s{};
    for (std::int64_t i = 0; i < rows; ++i) {
        const Lanes<double, W> a = load_lanes<W>(x + W * i), b = load_lanes<W>(y + W * i);
        s += a * b - load_lanes<W>(p + W * i);
    }
    double lanes[W];
    store_lanes(lanes, s);
    double out = 0.0;
    for (int l = 0; l < W; ++l) out += lanes[l];
    for (std::int64_t i = 0; i < W * rows; ++i) out += x[i] * y[i] - p[i];
    return out;
}
VELMORA_SIMD_LEVEL_KERNEL(product_residues, product_residues_body)

// An x86-64 build carries the wider levels whichever compiler made it, and an
// uncapped one runs AVX2 at least where the processor has it: a build that quietly
// kept to the baseline would pass every test of the levels' bits, only slower.
TEST(Simd, X86BuildsDispatchToTheWiderLevels) {
#if defined(__x86_64__)
#ifndef VELMORA_SIMD_X86
    FAIL() << "an x86-64 build without the AVX2 and AVX-512 code";
#elif !defined(VELMORA_SIMD_CAP)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GE(simd_level(), SimdLevel::Avx2) << simd_level_name(simd_level());
    }
#endif
#else
    GTEST_SKIP() << "the x86 levels only";
#endif
}

// Every level the processor has gives the bits of the baseline code: the build
// keeps each product and sum as written whichever instruction set runs it.
TEST(Simd, LevelsGiveTheBaselineBits) {
    constexpr std::int64_t rows = 257;  // a row beyond any unrolling
    constexpr std::int64_t widest = 8;  // doubles in the widest register
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.5, 1.0);
    std::vector<double> x(widest * rows + 1), y(x.size()), p(x.size());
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

// ---------------------------------------------------------------------------
// The kernels compiled once per level, each level against the baseline level
// and the plain loop.

namespace dk = velmora::distance_kernels;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::string hex(double v) {
    std::ostringstream s;
    s << std::hexfloat << v;
    return s.str();
}

// got[i] and want[i] the same for i < n (doubles by their bit patterns), else the
// first position that differs.
template <class T>
::testing::AssertionResult same_entries(const T *got, const T *want, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        bool same;
        if constexpr (std::is_same_v<T, double>)
            same = bits(got[i]) == bits(want[i]);
        else
            same = got[i] == want[i];
        if (!same) {
            auto f = ::testing::AssertionFailure() << "position " << i << " of " << n << ": ";
            if constexpr (std::is_same_v<T, double>)
                return f << hex(got[i]) << " where " << hex(want[i]) << " was expected";
            else
                return f << got[i] << " where " << want[i] << " was expected";
        }
    }
    return ::testing::AssertionSuccess();
}
template <class T>
::testing::AssertionResult same_entries(const std::vector<T> &got, const std::vector<T> &want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " entries against " << want.size();
    return same_entries(got.data(), want.data(), got.size());
}

// Wide magnitudes, so that any change of the order of the additions changes bits.
double wide(std::mt19937_64 &gen) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> e(-30, 30);
    return std::ldexp(u(gen), e(gen));
}

// ---- Nearest integers ----

// The two forms of the distance kernels over an array, compiled at each level as the
// kernels compile them (loops the vectoriser takes).
template <SimdLevel L>
[[gnu::always_inline]] inline void nearest_any_body(const double *in, std::int32_t n, double *out) {
    for (std::int32_t i = 0; i < n; ++i) out[i] = nearest_any<has_rounding_instruction(L)>(in[i]);
}
template <SimdLevel L>
[[gnu::always_inline]] inline void nearest_wrapped_body(const double *in, std::int32_t n, double *out) {
    for (std::int32_t i = 0; i < n; ++i) out[i] = nearest_wrapped<has_rounding_instruction(L)>(in[i]);
}
VELMORA_SIMD_LEVEL_KERNEL(nearest_any_loop, nearest_any_body)
VELMORA_SIMD_LEVEL_KERNEL(nearest_wrapped_loop, nearest_wrapped_body)

using NearestFn = void (*)(const double *, std::int32_t, double *);
NearestFn nearest_at(SimdLevel level, bool any) {
#define VELMORA_NEAREST_OF(ns) \
    (any ? &ns::nearest_any_loop<const double *, std::int32_t, double *> \
         : &ns::nearest_wrapped_loop<const double *, std::int32_t, double *>)
#ifdef VELMORA_SIMD_X86
    if (level == SimdLevel::Avx512) return VELMORA_NEAREST_OF(simd_avx512);
    if (level == SimdLevel::Avx2) return VELMORA_NEAREST_OF(simd_avx2);
#endif
    (void)level;
    return VELMORA_NEAREST_OF(simd_baseline);
#undef VELMORA_NEAREST_OF
}

// Each value with both signs, in a run long enough for whole vector steps and tails.
std::vector<double> signed_run(std::vector<double> v, std::mt19937_64 &gen) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    std::shuffle(v.begin(), v.end(), gen);
    return v;
}

// nearest_any is rint bit for bit everywhere (the sign of zero, ±inf and NaN included);
// nearest_wrapped on the differences of two coordinates in [0, 1) and up to its
// domain's end 1.5, with the difference d - rint(d) the same (a zero of either sign).
TEST(Simd, NearestIntegersAreRintOnTheirDomains) {
    std::mt19937_64 gen(29);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double below_half = std::nextafter(0.5, 0.0), above_half = std::nextafter(0.5, 1.0);
    std::vector<double> wrapped = {0.0,        0.25,       below_half,
                                   0.5,        above_half, std::nextafter(1.0, 0.0),
                                   1.0,        1.25,       std::nextafter(1.5, 0.0),
                                   kDenormMin, 1e-300,     std::nextafter(1.0, 0.0) - std::nextafter(0.0, 1.0)};
    for (int i = 0; i < 200; ++i) wrapped.push_back(unit(gen) - unit(gen));
    // Beyond the wrapped domain: half-integers, integers and their neighbours at every
    // magnitude a reduced coordinate difference reaches (the image search of sheared
    // and ill-conditioned cells: up to 2^52), then the ends of the double range.
    std::vector<double> any = wrapped;
    for (double m = 1.0; m <= 0x1p60; m *= 2.0)
        for (double v : {m, m + 0.5, m - 0.5, m + 1.5, 3.0 * m + 0.5, m * 1.5 + 0.25}) {
            any.push_back(v);
            any.push_back(std::nextafter(v, 0.0));
            any.push_back(std::nextafter(v, kInf));
        }
    for (double v : {1.5, 2.5, 100.5, 1000.5, 999.49999999999989, 12345.5, 0x1p51 + 0.5, 0x1p52 - 0.5, 0x1p52,
                     0x1p52 + 1.0, 0x1p53, 1e300, std::numeric_limits<double>::max(), kInf})
        any.push_back(v);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-3, 56);
    for (int i = 0; i < 400; ++i) any.push_back(std::ldexp(mantissa(gen), exponent(gen)));
    for (double v : {1000.0, 2.0e4, 3.0e6}) {  // fractional parts at such magnitudes
        std::uniform_real_distribution<double> near(v - 2.0, v + 2.0);
        for (int i = 0; i < 100; ++i) any.push_back(near(gen));
    }
    wrapped = signed_run(wrapped, gen);
    any = signed_run(any, gen);
    any.push_back(kNaN);
    any.push_back(-kNaN);
    wrapped.push_back(kNaN);

    for (SimdLevel level : simd_levels_run()) {
        SCOPED_TRACE(simd_level_name(level));
        for (bool is_any : {true, false}) {
            const std::vector<double> &in = is_any ? any : wrapped;
            // From every offset of the first register, so that each value meets every lane.
            for (std::size_t at = 0; at < 8; ++at) {
                const auto n = static_cast<std::int32_t>(in.size() - at);
                std::vector<double> got(in.size());
                nearest_at(level, is_any)(in.data() + at, n, got.data());
                std::int32_t wrong = 0;
                std::string first;
                for (std::int32_t i = 0; i < n; ++i) {
                    const double d = in[at + i], want = std::nearbyint(d);
                    // nearest_wrapped: the difference the same, but for the sign of a zero,
                    // and NaN for a NaN.
                    const bool right = is_any ? bits(got[i]) == bits(want) || (std::isnan(d) && std::isnan(got[i]))
                                              : d - got[i] == d - want || (std::isnan(d) && std::isnan(d - got[i]));
                    if (!right && wrong++ == 0) first = hex(d) + " gives " + hex(got[i]) + ", rint " + hex(want);
                }
                EXPECT_EQ(wrong, 0) << (is_any ? "nearest_any" : "nearest_wrapped") << " from offset " << at
                                    << ", first: " << first;
            }
        }
    }
}

// ---- Compaction ----

// The output of one compaction, written `at` entries into buffers with the room
// n + 16 and a guard on either side that must stay as it was.
constexpr std::int32_t kRoom = 16, kGuard = 8;
constexpr double kUnwritten = -1234.5;
constexpr std::int32_t kUnwrittenId = 0x5a5a5a5a;
struct Compacted {
    std::int32_t m = -1;
    std::vector<double> vals;
    std::vector<std::int32_t> ids;
};

Compacted compact_with(dk::CompactFn f, const double *d2, std::int32_t n, double lim, const std::int32_t *id,
                       std::int32_t ai, bool with_ids, std::size_t at) {
    Compacted c;
    const std::size_t size = at + static_cast<std::size_t>(n + kRoom + kGuard);
    c.vals.assign(size, kUnwritten);
    c.ids.assign(size, kUnwrittenId);
    c.m = f(d2, n, lim, id, ai, with_ids ? c.ids.data() + at : nullptr, c.vals.data() + at);
    return c;
}

// The same count, values (bit patterns) and, with ids, kept ids as want; nothing
// written outside the room, and no ids without kept_id.
void expect_same_compaction(const Compacted &got, const Compacted &want, std::int32_t n, bool with_ids,
                            std::size_t at) {
    ASSERT_EQ(got.m, want.m);
    ASSERT_GE(got.m, 0);
    ASSERT_LE(got.m, n);
    EXPECT_TRUE(same_entries(got.vals.data() + at, want.vals.data() + at, static_cast<std::size_t>(got.m))) << "values";
    if (with_ids) {
        EXPECT_TRUE(same_entries(got.ids.data() + at, want.ids.data() + at, static_cast<std::size_t>(got.m))) << "ids";
    }
    const std::size_t end = at + static_cast<std::size_t>(n + kRoom);
    for (std::size_t i = 0; i < got.vals.size(); ++i) {
        if (i < at || i >= end) {
            ASSERT_EQ(bits(got.vals[i]), bits(kUnwritten)) << "value written at " << static_cast<long>(i - at);
            ASSERT_EQ(got.ids[i], kUnwrittenId) << "id written at " << static_cast<long>(i - at);
        } else if (!with_ids) {
            ASSERT_EQ(got.ids[i], kUnwrittenId) << "id written without kept_id";
        }
    }
}

// Squared distances against lim: about half of them values at which a compare can
// go wrong (NaN of either sign, with a payload, signalling; negative values; both
// zeros; lim and its neighbours; beyond lim; both infinities), the rest below lim.
std::vector<double> compaction_input(std::size_t at, std::int32_t n, double lim, std::mt19937_64 &gen) {
    const double edges[] = {kNaN,
                            -kNaN,
                            std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}),
                            std::bit_cast<double>(std::uint64_t{0xfff0000000000001}),
                            -1.0,
                            -kDenormMin,
                            -0.0,
                            0.0,
                            kDenormMin,
                            lim,
                            std::nextafter(lim, 0.0),
                            std::nextafter(lim, kInf),
                            2.0 * lim + 1.0,
                            kInf,
                            -kInf};
    std::uniform_int_distribution<std::size_t> pick(0, 2 * std::size(edges) - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> d2(at + static_cast<std::size_t>(n), kNaN);
    for (std::size_t t = at; t < d2.size(); ++t) {
        const std::size_t k = pick(gen);
        d2[t] = k < std::size(edges) ? edges[k] : std::isfinite(lim) ? lim * u(gen) : 1e6 * u(gen);
    }
    return d2;
}

// Every level keeps the positions, values and ids the plain loop keeps, at each
// mask, with and without the ids, for runs of every length modulo the widest step
// (16) and long ones, from odd addresses too.
TEST(Simd, CompactionKeepsWhatThePlainLoopKeeps) {
    std::mt19937_64 gen(29);
    std::vector<std::int32_t> lengths(41);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {512, 1000});
    const std::int32_t ais[] = {37, 0, -5, std::numeric_limits<std::int32_t>::max()};
    for (const double lim : {2.25, kInf, kDenormMin, 0.0}) {
        for (const std::int32_t n : lengths) {
            for (int trial = 0; trial < 4; ++trial) {
                const std::size_t at = trial & 1;
                const std::int32_t ai = ais[trial];
                const std::vector<double> d2 = compaction_input(at, n, lim, gen);
                // Ids about ai: some equal, some above, some below, and the extremes.
                std::uniform_int_distribution<std::int64_t> near(-3, 3);
                std::vector<std::int32_t> id(d2.size());
                for (std::int32_t &v : id) {
                    const std::int64_t k = near(gen);
                    v = k == 3    ? std::numeric_limits<std::int32_t>::max()
                        : k == -3 ? std::numeric_limits<std::int32_t>::min()
                                  : static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                        ai + k, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max()));
                }
                for (int mask = 0; mask < 3; ++mask) {
                    for (const bool with_ids : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << "lim " << hex(lim) << ", n " << n << ", trial " << trial
                                                          << ", mask " << mask << ", ids " << with_ids);
                        const auto run = [&](dk::CompactFn f) {
                            return compact_with(f, d2.data() + at, n, lim, id.data() + at, ai, with_ids, at);
                        };
                        const Compacted want = run(dk::plain_compact(mask));
                        const Compacted base = run(dk::kernels_at(SimdLevel::Baseline).compact[mask]);
                        for (const SimdLevel level : simd_levels_run()) {
                            SCOPED_TRACE(simd_level_name(level));
                            const Compacted got = run(dk::kernels_at(level).compact[mask]);
                            expect_same_compaction(got, want, n, with_ids, at);
                            expect_same_compaction(got, base, n, with_ids, at);
                        }
                    }
                }
            }
        }
    }
}

// The compares and the id tests themselves, at every level and in the plain loop:
// of NaN, -0.0, lim, the double below lim, -1, +0.0, +inf and -NaN only -0.0 (with
// its sign), the double below lim and +0.0 are kept; of ids t % 5 against ai = 2,
// mask 1 drops the 2s and mask 2 keeps the 3s and 4s. 40 positions: two whole
// steps and a tail at every level.
TEST(Simd, CompactionKeepsOrderedValuesInZeroToLim) {
    std::vector<std::pair<std::string, dk::CompactFn>> fns[3];
    for (int mask = 0; mask < 3; ++mask) {
        fns[mask].emplace_back("plain", dk::plain_compact(mask));
        for (const SimdLevel level : simd_levels_run())
            fns[mask].emplace_back(simd_level_name(level), dk::kernels_at(level).compact[mask]);
    }
    constexpr std::int32_t n = 40;
    const double lim = 2.25, below = std::nextafter(lim, 0.0);
    const double block[8] = {kNaN, -0.0, lim, below, -1.0, 0.0, kInf, -kNaN};
    std::vector<double> d2(n), ones(n, 1.0), want_vals;
    std::vector<std::int32_t> id(n), want_ids;
    for (std::int32_t t = 0; t < n; ++t) {
        d2[t] = block[t % 8];
        id[t] = t;
        if (t % 8 == 1 || t % 8 == 3 || t % 8 == 5) {
            want_vals.push_back(d2[t]);
            want_ids.push_back(t);
        }
    }
    for (const auto &[name, f] : fns[0]) {
        SCOPED_TRACE(name);
        const Compacted c = compact_with(f, d2.data(), n, lim, id.data(), 0, true, 0);
        ASSERT_EQ(c.m, static_cast<std::int32_t>(want_vals.size()));
        EXPECT_TRUE(same_entries(c.vals.data(), want_vals.data(), want_vals.size()));
        EXPECT_TRUE(same_entries(c.ids.data(), want_ids.data(), want_ids.size()));
    }
    std::vector<std::int32_t> want_by_mask[3];
    for (std::int32_t t = 0; t < n; ++t) {
        id[t] = t % 5;
        want_by_mask[0].push_back(id[t]);
        if (id[t] != 2) want_by_mask[1].push_back(id[t]);
        if (id[t] > 2) want_by_mask[2].push_back(id[t]);
    }
    for (int mask = 0; mask < 3; ++mask) {
        for (const auto &[name, f] : fns[mask]) {
            SCOPED_TRACE(::testing::Message() << name << ", mask " << mask);
            const Compacted c = compact_with(f, ones.data(), n, lim, id.data(), 2, true, 0);
            ASSERT_EQ(c.m, static_cast<std::int32_t>(want_by_mask[mask].size()));
            EXPECT_TRUE(same_entries(c.ids.data(), want_by_mask[mask].data(), want_by_mask[mask].size()));
        }
    }
}

// ---- Bins ----

// The bin width of a rule: dr, or 1 / inv_dr.
double bin_width(const BinRule &rule) {
    return rule.kind == BinRule::Quotient::Divide ? rule.scale : 1.0 / rule.scale;
}

// The smallest d2 whose quotient reaches b, walking from (b w)^2 one double at a
// time (the start itself should the walk run long).
double first_reaching(const BinRule &rule, double b) {
    const double x0 = (b * bin_width(rule)) * (b * bin_width(rule));
    const auto reaches = [&](double x) { return rule.quotient(x) >= b; };
    double x = x0;
    for (int i = 0; i < 64; ++i) {
        if (reaches(x)) {
            const double prev = std::nextafter(x, 0.0);
            if (!reaches(prev)) return x;
            x = prev;
        } else {
            x = std::nextafter(x, kInf);
        }
    }
    return x0;
}

// Counted squared distances (0 <= d2 < limit) where an estimate of the bin can go
// wrong, in random order: the first d2 of each bin (of a sample of the bins where
// they are many) and its neighbours, (b w)^2 and its neighbours, quotients within
// about 1e-6 of an integer and about the edges of the band nbins 2^-21 wide in
// which the estimate gives way to the rule; zero, denormals, the smallest normal
// float, the end of the float range, the largest d2 below the limit, and values
// spread over the whole range.
std::vector<double> bin_inputs(const PairBins &bins, std::mt19937_64 &gen) {
    const BinRule &rule = bins.rule();
    const double w = bin_width(rule), lim = bins.limit();
    std::vector<double> d2;
    const auto around = [&](double x, int k) {
        d2.push_back(x);
        double lo = x, hi = x;
        for (int i = 0; i < k; ++i) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, kInf);
            d2.push_back(lo);
            d2.push_back(hi);
        }
    };
    const auto at_quotient = [&](double q) { d2.push_back((q * w) * (q * w)); };
    std::vector<std::int32_t> probed;
    for (std::int32_t b = 1; b <= rule.nbins; ++b)
        if (rule.nbins <= 256 || b <= 16 || b % 89 == 0 || b > rule.nbins - 16) probed.push_back(b);
    const double band = rule.nbins * 0x1p-21;
    std::uniform_real_distribution<double> rel(-1e-6, 1e-6);
    for (const std::int32_t ib : probed) {
        const double b = ib;
        around(first_reaching(rule, b), 3);
        around((b * w) * (b * w), 2);
        for (const double e : {-1e-6, -3e-7, -1e-7, 1e-7, 3e-7, 1e-6}) at_quotient(b * (1.0 + e));
        at_quotient(b * (1.0 + rel(gen)));
        for (const double k : {-2.0, -1.01, -0.99, -0.5, 0.5, 0.99, 1.01, 2.0}) at_quotient(b + k * band);
        at_quotient(b - 0.5);
    }
    for (const double k : {0.5, 0.99, 1.01, 2.0}) at_quotient(k * band);
    d2.insert(d2.end(), {0.0, kDenormMin, 3 * kDenormMin, 0x1p-1060, 0x1p-150, 0x1.8p-150});
    const double float_max = std::numeric_limits<float>::max();
    for (const double x : {0x1p-1022, 0x1p-149, 0x1p-140, 0x1p-126, float_max, 0x1p128}) around(x, 2);
    around(std::nextafter(lim, 0.0), 2);
    std::uniform_real_distribution<double> u(0.0, 1.0), octaves(0.0, 80.0);
    for (int i = 0; i < 2000; ++i) d2.push_back(lim * u(gen));
    for (int i = 0; i < 1000; ++i) d2.push_back(lim * std::exp2(-octaves(gen)));
    std::erase_if(d2, [&](double x) { return !(x >= 0.0 && x < lim); });
    std::shuffle(d2.begin(), d2.end(), gen);
    return d2;
}

// The bins of the n values at d2, with a guard of kGuard entries after them.
constexpr std::int32_t kUnbinned = -77;
template <class F>
std::vector<std::int32_t> bins_with(F f, std::int32_t n) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(n + kGuard), kUnbinned);
    f(out.data());
    return out;
}

// got against want over n values and the guard, naming the first d2 that differs.
::testing::AssertionResult same_bins(const std::vector<std::int32_t> &got, const std::vector<std::int32_t> &want,
                                     const double *d2, std::int32_t n) {
    for (std::size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i]) {
            auto f = ::testing::AssertionFailure() << "position " << i << " of " << n;
            if (i < static_cast<std::size_t>(n)) f << ", d2 " << hex(d2[i]);
            return f << ": bin " << got[i] << " where " << want[i] << " was expected";
        }
    return ::testing::AssertionSuccess();
}

// Every level bins each counted d2 as the plain lookup loop and bin() do (and as
// the rule itself), for both rules, widths from 1e-3 to 7.5, bin counts from 1 to
// beyond the lookup table, a cut-off at the last bin's end and one inside the
// bins; a width so wide that the counted d2 go beyond the float range, and widths
// so narrow that the tiny d2 matter.
TEST(Simd, BinsAreTheRuleBinsAtEveryLevel) {
    struct Case {
        BinRule rule;
        double cut2;
    };
    std::vector<Case> cases;
    for (const double dr : {0.1, 0.0217, 1.0 / 3.0, 7.5, 1e-3})
        for (const std::int32_t nbins : {1, 7, 200, PairBins::kLookupBins, PairBins::kLookupBins + 34467})
            for (const double cut2 : {kInf, (0.61 * nbins * dr) * (0.61 * nbins * dr)}) {
                cases.push_back({BinRule::floored(dr, nbins), cut2});
                cases.push_back({BinRule::truncated(1.0 / dr, nbins), cut2});
            }
    for (const BinRule &rule : {BinRule::floored(1e25, 7), BinRule::truncated(1e13, 7), BinRule::truncated(2e12, 1)})
        cases.push_back({rule, kInf});
    std::mt19937_64 gen(47);
    for (const Case &c : cases) {
        const PairBins bins(c.rule, c.cut2);
        const bool floored = c.rule.kind == BinRule::Quotient::Divide;
        SCOPED_TRACE(::testing::Message() << (floored ? "floored, dr " : "truncated, inv_dr ") << hex(c.rule.scale)
                                          << ", nbins " << c.rule.nbins << ", cut2 " << hex(c.cut2) << ", limit "
                                          << hex(bins.limit()));
        ASSERT_GT(bins.limit(), 0.0);
        const std::vector<double> d2 = bin_inputs(bins, gen);
        const auto N = static_cast<std::int32_t>(d2.size());
        ASSERT_GT(N, 1000);
        for (std::int32_t t = 0; t < N; ++t) {
            const std::int32_t b = bins.bin(d2[t]);
            ASSERT_EQ(b, c.rule.bin(d2[t])) << "d2 " << hex(d2[t]);
            ASSERT_TRUE(b >= 0 && b < c.rule.nbins) << "d2 " << hex(d2[t]);
        }
        // Every short length, and the whole input from each of eight starts: every
        // length modulo the steps, every value in every lane.
        std::vector<std::pair<std::int32_t, std::int32_t>> runs;
        for (std::int32_t n = 0; n <= 17; ++n) runs.emplace_back(0, n);
        for (std::int32_t s = 0; s < 8; ++s) runs.emplace_back(s, N - s);
        for (const auto &run : runs) {
            const std::int32_t s = run.first, n = run.second;  // named, for the lambdas below
            SCOPED_TRACE(::testing::Message() << "from " << s << ", n " << n);
            const double *x = d2.data() + s;
            const auto want = bins_with([&](std::int32_t *out) { bins.plain_bins_of(x, n, out); }, n);
            const auto by_bin = bins_with(
                [&](std::int32_t *out) {
                    for (std::int32_t t = 0; t < n; ++t) out[t] = bins.bin(x[t]);
                },
                n);
            ASSERT_TRUE(same_bins(want, by_bin, x, n)) << "plain loop";
            const auto base = bins_with([&](std::int32_t *out) { bins.bins_of(x, n, out, SimdLevel::Baseline); }, n);
            for (const SimdLevel level : simd_levels_run()) {
                SCOPED_TRACE(simd_level_name(level));
                const auto got = bins_with([&](std::int32_t *out) { bins.bins_of(x, n, out, level); }, n);
                EXPECT_TRUE(same_bins(got, want, x, n));
                EXPECT_TRUE(same_bins(got, base, x, n));
            }
        }
    }
}

// ---- S4 lane sums ----

// One tile of m points for tile_lane_sums: cosines and sines of kLaneBlock lanes
// per point, n rows of weights w_stride apart, and accumulators (rows stride
// apart; the gaps between them are compared too, so a stray write shows).
struct LaneTile {
    std::int64_t m, n, w_stride, stride;
    std::vector<double> cs, sn, w;
};
struct LaneSums {
    std::vector<double> am, bm, A, B;
};

LaneSums lane_sums(const tetrad::S4LaneKernels &k, const LaneTile &t, LaneSums s) {
    k.tile_lane_sums(t.cs.data(), t.sn.data(), t.m, t.w.data(), t.w_stride, t.n, s.am.data(), s.bm.data(), t.stride,
                     s.A.data(), s.B.data());
    return s;
}

// Every level adds the tile into the accumulators with the bits of the baseline
// level and of the plain loop of one lane at a time: tiles of 0, 1, a few and 256
// points, every number of weight rows up to 9 (each remainder of the rows taken
// four at a time), rows packed and apart, weights of 0 and 1 and arbitrary ones,
// accumulators starting from values of their own.
TEST(Simd, S4LaneSumsGiveThePlainBits) {
    std::mt19937_64 gen(61);
    std::bernoulli_distribution coin(0.5);
    for (const std::int64_t m : {0, 1, 3, 7, 13, 50, 256})
        for (std::int64_t n = 0; n <= 9; ++n)
            for (const bool packed : {true, false})
                for (const bool binary : {true, false}) {
                    SCOPED_TRACE(::testing::Message() << "m " << m << ", n " << n << (packed ? ", packed" : ", apart")
                                                      << (binary ? ", weights 0/1" : ", weights arbitrary"));
                    LaneTile t{m, n, packed ? m : m + 3, packed ? kLaneBlock : kLaneBlock + 5, {}, {}, {}};
                    const auto fill = [&](std::vector<double> &v, std::int64_t size) {
                        v.resize(static_cast<std::size_t>(size));
                        for (double &x : v) x = wide(gen);
                    };
                    fill(t.cs, kLaneBlock * m);
                    fill(t.sn, kLaneBlock * m);
                    fill(t.w, n * t.w_stride + 3);
                    if (binary)
                        for (double &x : t.w) x = coin(gen) ? 1.0 : 0.0;
                    LaneSums start;
                    fill(start.am, n * t.stride + kLaneBlock);
                    fill(start.bm, n * t.stride + kLaneBlock);
                    fill(start.A, kLaneBlock);
                    fill(start.B, kLaneBlock);
                    const LaneSums want = lane_sums(tetrad::s4_plain_lane_kernels(), t, start);
                    const LaneSums base = lane_sums(tetrad::s4_lane_kernels_at(SimdLevel::Baseline), t, start);
                    for (const SimdLevel level : simd_levels_run()) {
                        SCOPED_TRACE(simd_level_name(level));
                        const LaneSums got = lane_sums(tetrad::s4_lane_kernels_at(level), t, start);
                        for (const LaneSums *ref : {&want, &base}) {
                            EXPECT_TRUE(same_entries(got.A, ref->A)) << "A";
                            EXPECT_TRUE(same_entries(got.B, ref->B)) << "B";
                            EXPECT_TRUE(same_entries(got.am, ref->am)) << "am";
                            EXPECT_TRUE(same_entries(got.bm, ref->bm)) << "bm";
                        }
                    }
                }
}

// Every level forms the phases of a tile with the bits of the baseline level and
// of the plain loop, writing kLaneBlock phases per point and nothing after them.
TEST(Simd, S4BlockPhasesGiveThePlainBits) {
    std::mt19937_64 gen(67);
    for (const std::int64_t m : {0, 1, 3, 7, 13, 50, 256}) {
        SCOPED_TRACE(::testing::Message() << "m " << m);
        std::vector<double> k(3 * kLaneBlock), xyz(static_cast<std::size_t>(3 * m));
        for (double &x : k) x = wide(gen);
        for (double &x : xyz) x = wide(gen);
        const auto phases = [&](const tetrad::S4LaneKernels &kernels) {
            std::vector<double> phase(static_cast<std::size_t>(kLaneBlock * m + kGuard), kUnwritten);
            kernels.block_phases(k.data(), k.data() + kLaneBlock, k.data() + 2 * kLaneBlock, xyz.data(), m,
                                 phase.data());
            return phase;
        };
        const std::vector<double> want = phases(tetrad::s4_plain_lane_kernels());
        const std::vector<double> base = phases(tetrad::s4_lane_kernels_at(SimdLevel::Baseline));
        for (std::size_t i = want.size() - kGuard; i < want.size(); ++i) ASSERT_EQ(bits(want[i]), bits(kUnwritten));
        for (const SimdLevel level : simd_levels_run()) {
            SCOPED_TRACE(simd_level_name(level));
            const std::vector<double> got = phases(tetrad::s4_lane_kernels_at(level));
            EXPECT_TRUE(same_entries(got, want));
            EXPECT_TRUE(same_entries(got, base));
        }
    }
}

}  // namespace

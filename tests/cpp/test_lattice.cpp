#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cell.hpp"
#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"
#include "pairs/lattice_reduction.hpp"

namespace {

using namespace velmora;

using Cell = std::array<double, 9>;

Cell diag_cell(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

template <class F>
std::string message_of(F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

// The exhaustive search over the cube |i|, |j|, |k| <= n.
double cube_search3(const double G[3][3], std::int64_t n) {
    double t = std::numeric_limits<double>::infinity();
    for (std::int64_t i = -n; i <= n; ++i)
        for (std::int64_t j = -n; j <= n; ++j)
            for (std::int64_t k = -n; k <= n; ++k) {
                if (i == 0 && j == 0 && k == 0) continue;
                const double v =
                    double(2 * j * k) * G[1][2] +
                    (double(2 * i * k) * G[0][2] +
                     (((double(j * j) * G[1][1] + double(i * i) * G[0][0]) + double(k * k) * G[2][2]) +
                      double(2 * i * j) * G[0][1]));
                if (v < t) t = v;
            }
    return t;
}

double cube_search2(const double G[2][2], std::int64_t n) {
    double t = std::numeric_limits<double>::infinity();
    for (std::int64_t i = -n; i <= n; ++i)
        for (std::int64_t j = -n; j <= n; ++j) {
            if (i == 0 && j == 0) continue;
            const double v = (double(2 * i * j) * G[0][1] + double(i * i) * G[0][0]) + double(j * j) * G[1][1];
            if (v < t) t = v;
        }
    return t;
}

TEST(ModeTable, RowsAndRange) {
    EXPECT_EQ(mode_spec(1).dims, 3);
    EXPECT_EQ(mode_spec(3).dims, 2);
    EXPECT_EQ(mode_spec(3).axis[0], 0);
    EXPECT_EQ(mode_spec(3).axis[1], 2);
    EXPECT_EQ(mode_spec(3).axis[2], -1);
    EXPECT_EQ(mode_spec(4).axis[0], 1);
    EXPECT_EQ(mode_spec(7).dims, 1);
    EXPECT_EQ(mode_spec(7).axis[0], 2);
    for (int m : {0, 8, -1, std::numeric_limits<std::int32_t>::min()}) EXPECT_FALSE(mode_in_range(m)) << m;
    for (int m = 1; m <= 7; ++m) EXPECT_TRUE(mode_in_range(m));
}

TEST(CellMetric, Orthorhombic) {
    const Cell H = diag_cell(2, 3, 4);
    for (const CellMetric3 &M : {make_cell_metric3(H.data(), mode_spec(1)), cell_metric3(H.data(), {0, 1, 2})}) {
        const double g[3] = {4, 9, 16};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(M.G[i][j], i == j ? g[i] : 0.0);
                EXPECT_EQ(M.Ginv[i][j], i == j ? 1.0 / g[i] : 0.0);
            }
        EXPECT_EQ(M.rn[0], 0.5);
        EXPECT_DOUBLE_EQ(M.rn[1], 1.0 / 3.0);
        EXPECT_EQ(M.rn[2], 0.25);
    }
    const CellMetric2 P = make_cell_metric2(H.data(), mode_spec(3));  // a and c
    EXPECT_EQ(P.G[0][0], 4.0);
    EXPECT_EQ(P.G[1][1], 16.0);
    EXPECT_EQ(P.rn[1], 0.25);
    const CellMetric1 L = line_metric(H.data(), 1);
    EXPECT_EQ(L.g, 9.0);
    EXPECT_DOUBLE_EQ(L.rn, 1.0 / 3.0);
}

TEST(CellMetric, ReciprocalNormsAgreeOnTriclinic) {
    const Cell H = {1.0, 0.0, 0.0, 0.4, 1.1, 0.0, -0.3, 0.2, 0.9};
    const CellMetric3 a = make_cell_metric3(H.data(), mode_spec(1));
    const CellMetric3 b = cell_metric3(H.data(), {0, 1, 2});
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.rn[k], b.rn[k], 1e-14);
    const CellMetric2 p = make_cell_metric2(H.data(), mode_spec(2));
    const CellMetric2 q = plane_metric(H.data(), 0, 1);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(p.rn[k], q.rn[k], 1e-14);
}

TEST(CellMetric, Failures) {
    const Cell parallel = {1, 0, 0, 2, 0, 0, 0, 0, 1};  // b = 2a
    EXPECT_EQ(message_of([&] { make_cell_metric2(parallel.data(), mode_spec(2)); }), "metric2: non-positive determinant");
    EXPECT_EQ(message_of([&] { plane_metric(parallel.data(), 0, 1); }), "Bad 2D metric det<=0.");
    EXPECT_EQ(message_of([&] { make_cell_metric3(parallel.data(), mode_spec(1)); }), "metric3: non-positive determinant");
    EXPECT_EQ(message_of([&] { cell_metric3(parallel.data(), {0, 1, 2}); }), "Bad cell metric det<=0.");
    const Cell zero_c = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(message_of([&] { make_cell_metric1(zero_c.data(), mode_spec(7)); }), "metric1: non-positive length");
    EXPECT_EQ(message_of([&] { line_metric(zero_c.data(), 2); }), "Bad 1D metric <=0.");
    EXPECT_NO_THROW(make_cell_metric2(zero_c.data(), mode_spec(2)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Cell nan_cell = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(message_of([&] { cell_metric3(nan_cell.data(), {0, 1, 2}); }), "Bad cell metric det<=0.");
    EXPECT_EQ(message_of([&] { line_metric(nan_cell.data(), 0); }), "Bad 1D metric <=0.");
    const double inf = std::numeric_limits<double>::infinity();
    const Cell inf_cell = {inf, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(message_of([&] { line_metric(inf_cell.data(), 0); }), "Degenerate periodic subspace");
}

TEST(SubspaceMeasure, VolumeAreaLength) {
    const Cell left = {1, 0, 0, 0, 0, 2, 0, 3, 0};  // negative determinant
    EXPECT_EQ(subspace_measure(left.data(), mode_spec(1)), 6.0);
    EXPECT_EQ(subspace_measure(left.data(), mode_spec(2)), 2.0);
    EXPECT_EQ(subspace_measure(left.data(), mode_spec(4)), 6.0);
    EXPECT_EQ(subspace_measure(left.data(), mode_spec(7)), 3.0);
    const Cell flat = {1, 0, 0, 0, 1, 0, 1, 1, 0};
    EXPECT_EQ(subspace_measure(flat.data(), mode_spec(1)), 0.0);
}

TEST(ShellMeasures, BothEdgeForms) {
    const double pi = std::acos(-1.0);
    const auto s3 = shell_measures(3, 0.5, 2);
    EXPECT_DOUBLE_EQ(s3[0], (pi * 4 / 3) * 0.125);
    EXPECT_DOUBLE_EQ(s3[1], (pi * 4 / 3) * 0.875);
    const auto s2 = shell_measures(2, 0.5, 2);
    EXPECT_DOUBLE_EQ(s2[0], pi * 0.25);
    EXPECT_DOUBLE_EQ(s2[1], pi * 0.75);
    EXPECT_EQ(shell_measures(1, 0.5, 2), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(shell_measures_bin_edges(3, 0.5, 2), (std::vector<double>{4.1887902047863905 * 0.125, 4.1887902047863905 * 0.875}));
    EXPECT_EQ(shell_measures_bin_edges(2, 0.5, 2), (std::vector<double>{3.141592653589793 * 0.25, 3.141592653589793 * 0.75}));
    EXPECT_EQ(shell_measures_bin_edges(1, 0.5, 2), (std::vector<double>{1.0, 1.0}));
    EXPECT_TRUE(shell_measures(3, 0.5, 0).empty());
    EXPECT_TRUE(shell_measures_bin_edges(3, 0.5, -1).empty());
    // The outer edges r + dr and (b + 1) dr differ in rounding for dr = 0.1.
    const auto a = shell_measures(3, 0.1, 50);
    const auto b = shell_measures_bin_edges(3, 0.1, 50);
    bool differ = false;
    for (std::size_t i = 0; i < a.size(); ++i) differ = differ || a[i] != b[i];
    EXPECT_TRUE(differ);
}

TEST(WrapFractional, Range) {
    EXPECT_EQ(wrap_fractional(-1e-20), std::nextafter(1.0, 0.0));
    EXPECT_EQ(wrap_fractional(2.25), 0.25);
    EXPECT_EQ(wrap_fractional(-0.25), 0.75);
    EXPECT_EQ(wrap_fractional(0.0), 0.0);
    EXPECT_EQ(wrap_fractional(0.5), 0.5);
    EXPECT_TRUE(std::isnan(wrap_fractional(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(wrap_fractional(std::numeric_limits<double>::infinity())));
}

TEST(ImageRegime, CubicEdgeTen) {
    const Cell H = diag_cell(10, 10, 10);
    const CellMetric3 M = make_cell_metric3(H.data(), mode_spec(1));
    EXPECT_EQ(select_image_regime_3d(M, 4.9, kLabelDistinctVhf), ImageRegime::MinimumImage);
    EXPECT_EQ(select_image_regime_3d(M, 5.0, kLabelDistinctVhf), ImageRegime::ImageSearch);
    EXPECT_EQ(message_of([&] { select_image_regime_3d(M, 5.0001, kLabelDistinctVhf); }),
              "Distinct VHF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=5.0001.");
    EXPECT_EQ(message_of([&] { select_image_regime_3d(M, 5.1, kLabelRdf); }),
              "RDF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=5.1.");
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(message_of([&] { select_image_regime_3d(M, bad, kLabelRdf); }), "r_max must be a finite positive float");
}

TEST(ImageRegime, Plane60Degrees) {
    const Cell H = {1, 0, 0, 0.5, std::sqrt(3.0) / 2, 0, 0, 0, 1};
    const CellMetric2 M = make_cell_metric2(H.data(), mode_spec(2));
    const double G[2][2] = {{1.0, 0.5}, {0.5, 1.0}};
    EXPECT_EQ(smallest_eigenvalue2(G), 0.5);
    EXPECT_EQ(lattice_search_bound(1.0, 0.5), 2);
    EXPECT_EQ(shortest_lattice_vector_sq2(G, 2), 1.0);
    EXPECT_EQ(select_image_regime_2d(M, 0.4, kLabelDistinctVhf), ImageRegime::MinimumImage);
    EXPECT_EQ(select_image_regime_2d(M, 0.45, kLabelDistinctVhf), ImageRegime::ImageSearch);
    EXPECT_EQ(message_of([&] { select_image_regime_2d(M, 0.6, kLabelG4); }),
              "G4 requires r_max <= rho_WS=0.5 for the selected periodic subspace; got r_max=0.6.");
}

TEST(ImageRegime, OneAxisAndTolerance) {
    const Cell H = diag_cell(3, 1, 200);
    const CellMetric1 M = make_cell_metric1(H.data(), mode_spec(7));
    EXPECT_EQ(select_image_regime_1d(M, 99.0, kLabelRdf), ImageRegime::MinimumImage);
    EXPECT_EQ(select_image_regime_1d(M, 100.0 + 0.5e-10, kLabelRdf), ImageRegime::ImageSearch);
    EXPECT_THROW(select_image_regime_1d(M, 100.0 + 2e-10, kLabelRdf), std::invalid_argument);
    EXPECT_EQ(check_r_max_regime(0.5 + 0.5e-12, 0.4, 0.5, kLabelRdf), ImageRegime::ImageSearch);
    EXPECT_THROW(check_r_max_regime(0.5 + 2e-12, 0.4, 0.5, kLabelRdf), std::invalid_argument);
    EXPECT_EQ(message_of([&] { check_r_max_regime(1.0, 0.0, 0.5, kLabelRdf); }), "Degenerate periodic subspace");
    EXPECT_EQ(message_of([&] { check_r_max_regime(1e-5, 0.4, 0.5, kLabelRdf); }),
              message_of([&] { check_r_max_regime(1e-5, 0.4, 0.5, kLabelRdf); }));
    EXPECT_EQ(std::string(rho_ws_error("RDF", 1e-5, 2.0 / 3.0).what()),
              "RDF requires r_max <= rho_WS=0.666666666667 for the selected periodic subspace; got r_max=1e-05.");
}

TEST(ImageRegime, SearchBoundAndReach) {
    EXPECT_EQ(lattice_search_bound(4.0, 4.0), 1);
    EXPECT_EQ(lattice_search_bound(1.0, 1e-4), 100);
    for (auto me : std::vector<std::pair<double, double>>{{0, 1}, {1, 0}, {1, -1}, {NAN, 1}, {1, INFINITY}, {1, 1e-300}})
        EXPECT_EQ(message_of([&] { lattice_search_bound(me.first, me.second); }), "Degenerate periodic subspace");
    EXPECT_EQ(axis_image_reach(0.1, 4.9), 1);
    EXPECT_EQ(axis_image_reach(0.1, 10.0), 2);  // product exactly 1
    EXPECT_EQ(axis_image_reach(0.0, 10.0), 0);
    EXPECT_EQ(axis_image_reach(0.25, 3.0), 1);
}

// The reduced search returns the exhaustive cube minimum, bit for bit.
TEST(ShortestVector, MatchesCubeSearch) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Cell> cells = {
        diag_cell(10, 10, 10),
        {1, 0, 0, 100, 1, 0, 0, 0, 1},  // strong shear, n = 100 (8 million candidates)
        {1, 0, 0, 0.5, std::sqrt(3.0) / 2, 0, 0.5, std::sqrt(3.0) / 6, std::sqrt(2.0 / 3.0)},  // fcc-like
        {2, 0, 0, 0, 2, 0, 1, 1, 1},  // bcc-like
    };
    for (int r = 0; r < 40; ++r) {
        Cell H;
        for (double &x : H) x = u(gen);
        for (int k = 0; k < 3; ++k) H[4 * k] += 2.0;
        if (r % 4 == 0) H[3] += 7.0 * u(gen);  // shear b along a
        cells.push_back(H);
    }
    for (const Cell &H : cells) {
        const CellMetric3 M = make_cell_metric3(H.data(), mode_spec(1));
        const double m = std::min(std::min(M.G[2][2], M.G[1][1]), M.G[0][0]);
        const std::int32_t n = lattice_search_bound(m, smallest_eigenvalue3(M.G));
        ASSERT_LE(n, 120);
        EXPECT_EQ(shortest_lattice_vector_sq3(M.G, n), cube_search3(M.G, n));
        const CellMetric2 P = make_cell_metric2(H.data(), mode_spec(4));
        const std::int32_t n2 = lattice_search_bound(std::min(P.G[1][1], P.G[0][0]), smallest_eigenvalue2(P.G));
        EXPECT_EQ(shortest_lattice_vector_sq2(P.G, n2), cube_search2(P.G, n2));
    }
}

TEST(ShortestVector, StrongShearIsRegular) {
    // a = (1,0,0), b = (s,1,0), c = (0,0,1): the same lattice as the unit cube.
    for (double s : {100.0, 1e4, 1e6}) {
        const Cell H = {1, 0, 0, s, 1, 0, 0, 0, 1};
        const CellMetric3 M = make_cell_metric3(H.data(), mode_spec(1));
        const double S = s * s + 2.0;  // trace of the ab block; its determinant is 1
        const double e = 2.0 / (S + std::sqrt(S * S - 4.0));
        EXPECT_NEAR(smallest_eigenvalue3(M.G), e, 1e-13 * e) << s;
        EXPECT_EQ(select_image_regime_3d(M, 0.3, kLabelRdf), ImageRegime::ImageSearch) << s;
        EXPECT_EQ(message_of([&] { select_image_regime_3d(M, 0.6, kLabelRdf); }),
                  "RDF requires r_max <= rho_WS=0.5 for the selected periodic subspace; got r_max=0.6.")
            << s;
        const CellMetric2 P = make_cell_metric2(H.data(), mode_spec(2));
        EXPECT_EQ(select_image_regime_2d(P, 0.5, kLabelRdf), ImageRegime::ImageSearch) << s;
    }
}

TEST(ShortestVector, DegenerateRefused) {
    // c of length 1e-160: the metric determinant is a positive subnormal, the plane
    // spacing along c underflows to 0.
    const Cell flat = {1, 0, 0, 0, 1, 0, 0, 0, 1e-160};
    const CellMetric3 M = make_cell_metric3(flat.data(), mode_spec(1));
    EXPECT_EQ(message_of([&] { select_image_regime_3d(M, 0.1, kLabelRdf); }), "Degenerate periodic subspace");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Cell nan_cell = {1, 0, 0, nan, 1, 0, 0, 0, 1};
    const CellMetric3 N = make_cell_metric3(nan_cell.data(), mode_spec(1));  // a NaN determinant passes here
    EXPECT_EQ(message_of([&] { select_image_regime_3d(N, 0.1, kLabelRdf); }), "Degenerate periodic subspace");
    const double inf = std::numeric_limits<double>::infinity();
    const CellMetric1 L{inf, 0.0};
    EXPECT_EQ(message_of([&] { select_image_regime_1d(L, 0.1, kLabelRdf); }), "Degenerate periodic subspace");
}

}  // namespace

namespace {

// T H0 for a unimodular T (rows) and a diagonal H0: a regular lattice in a far-from-reduced basis.
Cell transformed(const std::array<std::array<double, 3>, 3> &T, double h0, double h1, double h2) {
    const double d[3] = {h0, h1, h2};
    Cell H{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H[static_cast<std::size_t>(3 * i + j)] = T[i][j] * d[j];
    return H;
}

TEST(IllConditioned, ShortVectorWithLargeCoefficientsIsRegular) {
    // a 2^17 times shorter than b and c, reached from the given basis with coefficients 4e6
    const double s = 2.5 * std::ldexp(1.0, -17);
    const Cell H = transformed({{{1, 0, 0}, {4e6, 1, 0}, {2.8e7, 3, 1}}}, s, 2.5, 2.5);
    const CellMetric3 M = make_cell_metric3(H.data(), mode_spec(1));
    EXPECT_EQ(select_image_regime_3d(M, 0.9 * 0.5 * s, kLabelRdf), ImageRegime::ImageSearch);
    EXPECT_EQ(message_of([&] { select_image_regime_3d(M, s, kLabelRdf); }),
              message_of([&] { throw rho_ws_error(kLabelRdf, s, 0.5 * s); }));
}

TEST(IllConditioned, PositiveDefiniteMetricWhoseDeterminantRoundsToZero) {
    // a unimodular transform of the cube of edge 4 with coefficients of 1e6: G is positive
    // definite, its determinant in doubles is not; the metric is built (the lengths of its
    // lattice vectors in doubles are then the regime's concern)
    const double k = 1000.0;
    const std::array<std::array<double, 3>, 3> T = {{{1 + k * (k + 1), k, 0}, {k + 1, 1, 0}, {0, 3, 1}}};
    const Cell H = transformed(T, 4.0, 4.0, 4.0);
    const CellMetric3 M = cell_metric3(H.data(), {0, 1, 2});
    EXPECT_FALSE(det3_first_row(&M.G[0][0]) > 0.0);
    EXPECT_NO_THROW(make_cell_metric3(H.data(), mode_spec(1)));
    // a singular metric still fails
    const Cell flat = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    EXPECT_EQ(message_of([&] { make_cell_metric3(flat.data(), mode_spec(1)); }), "metric3: non-positive determinant");
}

// The exact value of sum_ab G_ab U_ai U_bj in integers alone: an integer multiple of
// 2^-1074 (every double is one), held in signed 64-bit limbs of 32 bits each and rounded
// to T (to nearest, ties to even) from its bits.
class FixedPointSum {
  public:
    void add(double g, std::int64_t u, std::int64_t v) {
        if (g == 0.0 || u == 0 || v == 0) return;
        int e = 0;
        const double f = std::frexp(std::fabs(g), &e);  // |g| = f 2^e, 1/2 <= f < 1
        std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
        int shift = e - 53 + 1074;  // |g| = m 2^(shift - 1074)
        if (shift < 0) {            // subnormal: the bits shifted out are zero
            m >>= -shift;
            shift = 0;
        }
        const std::int64_t sign = ((g < 0) != (u < 0)) != (v < 0) ? -1 : 1;
        const Digits p = times(times(digits_of(m), digits_of(magnitude(u))), digits_of(magnitude(v)));
        for (std::size_t k = 0; k < p.size(); ++k) {
            const std::uint64_t x = std::uint64_t{p[k]} << (shift % 32);
            const std::size_t w = k + static_cast<std::size_t>(shift / 32);
            limb_.at(w) += sign * static_cast<std::int64_t>(x & 0xffffffffu);
            limb_.at(w + 1) += sign * static_cast<std::int64_t>(x >> 32);
        }
    }

    template <class T>
    T rounded() const {
        std::array<std::int64_t, kLimbs> x = limb_;
        carry(x);
        const bool negative = x.back() < 0;
        if (negative) {
            for (std::int64_t &l : x) l = -l;
            carry(x);
        }
        const auto bit = [&](int b) { return (x[static_cast<std::size_t>(b / 32)] >> (b % 32)) & 1; };
        int top = 32 * kLimbs - 1;
        while (top >= 0 && bit(top) == 0) --top;
        if (top < 0) return T(0);
        const int lo = std::max(top - std::numeric_limits<T>::digits + 1, 0);
        unsigned __int128 q = 0;
        for (int b = top; b >= lo; --b) q = 2 * q + static_cast<unsigned>(bit(b));
        bool sticky = false;
        for (int b = lo - 2; b >= 0; --b) sticky = sticky || bit(b) != 0;
        if (lo > 0 && bit(lo - 1) != 0 && (sticky || (q & 1) != 0)) ++q;
        const T r = std::ldexp(static_cast<T>(q), lo - 1074);
        return negative ? -r : r;
    }

  private:
    using Digits = std::vector<std::uint32_t>;
    static constexpr std::size_t kLimbs = 80;  // 2560 bits: 2^1024 times 2^106 and a carry over 2^-1074

    static std::uint64_t magnitude(std::int64_t x) {
        return x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
    }
    static Digits digits_of(std::uint64_t x) { return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(x >> 32)}; }
    static Digits times(const Digits &x, const Digits &y) {
        Digits z(x.size() + y.size(), 0);
        for (std::size_t i = 0; i < x.size(); ++i) {
            std::uint64_t c = 0;
            for (std::size_t j = 0; j < y.size(); ++j) {
                const std::uint64_t t = std::uint64_t{x[i]} * y[j] + z[i + j] + c;
                z[i + j] = static_cast<std::uint32_t>(t);
                c = t >> 32;
            }
            z[i + y.size()] = static_cast<std::uint32_t>(c);
        }
        return z;
    }
    // Every limb but the top one into [0, 2^32); the top one keeps the sign.
    static void carry(std::array<std::int64_t, kLimbs> &x) {
        for (std::size_t k = 0; k + 1 < kLimbs; ++k) {
            const std::int64_t c = x[k] >> 32;
            x[k] -= c * (std::int64_t{1} << 32);
            x[k + 1] += c;
        }
    }

    std::array<std::int64_t, kLimbs> limb_{};
};

using Matrix = std::array<std::array<double, 3>, 3>;
using Basis = std::array<std::array<std::int64_t, 3>, 3>;

template <class T>
T reference_entry(const Matrix &G, int d, const Basis &U, int i, int j) {
    FixedPointSum s;
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) s.add(G[a][b], U[a][i], U[b][j]);
    return s.template rounded<T>();
}

template <class T>
T gram_entry(const Matrix &G, int d, const Basis &U, int i, int j) {
    double g[3][3];
    std::int64_t u[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            g[a][b] = G[a][b];
            u[a][b] = U[a][b];
        }
    return exact_gram_entry<T>(g, d, u, i, j);
}

// The sum formed in doubles, as a plain double accumulation would.
double in_doubles(const Matrix &G, int d, const Basis &U, int i, int j) {
    double s = 0.0;
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) s += G[a][b] * static_cast<double>(U[a][i]) * static_cast<double>(U[b][j]);
    return s;
}

constexpr std::int64_t kBig = std::int64_t{1} << 50;
const double kT = 1.0 + 0x1p-52;  // 53 significant bits
const double kP = 0x1p25 + 1.0, kQ = 0x1p25 - 3.0;
constexpr std::int64_t kM = 617673396283947, kN = 476837158203125;  // 3^31, 5^21

struct GramCase {
    const char *name;
    Matrix G;
    int d;
    Basis U;
    int i, j;
};

// Rows built on G = t [[1, -1], [-1, 1]] give t (x - y)^2 for the column (x, y): terms of about
// t 2^100, of 153 significant bits, cancel to the last few.
const GramCase kGramCases[] = {
    {"cancellation to zero: g m n - g n m", {{{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 1}}}, 3,
     {{{kM, kN, 0}, {kN, -kM, 0}, {0, 0, 1}}}, 0, 1},
    {"cancellation of 100 bits to t", {{{kT, -kT, 0}, {-kT, kT, 0}, {0, 0, 1}}}, 2,
     {{{kBig - 1, 0, 0}, {kBig - 2, 1, 0}, {0, 0, 1}}}, 0, 0},
    {"cancellation of 100 bits to 9 t", {{{kT, -kT, 0}, {-kT, kT, 0}, {0, 0, 1}}}, 3,
     {{{kBig, 1, 0}, {kBig - 3, 1, 0}, {0, 0, 1}}}, 0, 0},
    {"cancellation of 50 bits to pq", {{{kQ * kQ, 0.5 - kP * kQ, 0}, {0.5 - kP * kQ, kP * kP, 0}, {0, 0, 1}}}, 2,
     {{{(1 << 25) + 1, 0, 0}, {(1 << 25) - 3, 1, 0}, {0, 0, 1}}}, 0, 0},
    {"products beyond 2^106, mixed signs",
     {{{1.0 / 3.0, -0.7071067811865476, 0.1}, {-0.7071067811865476, 2.0 / 3.0, -1e-3}, {0.1, -1e-3, 5.0}}}, 3,
     {{{kBig - 1, -(kBig - 5), 3}, {-(kBig - 7), kBig - 11, -2}, {kBig / 3, -(kBig / 5), 1}}}, 0, 1},
    {"entries of U at and next to +-2^50", {{{1.0 / 3.0, -0.1, 0.2}, {-0.1, 0.7, -1.0 / 7.0}, {0.2, -1.0 / 7.0, 1.1}}}, 3,
     {{{1, kBig, -(kBig - 1)}, {0, -(kBig - 1), kBig}, {0, kBig - 1, -kBig}}}, 1, 2},
    {"G near 2^1000: the terms overflow a double, the sum does not",
     {{{0x1p1000 * kT, -0x1p1000 * kT, 0}, {-0x1p1000 * kT, 0x1p1000 * kT, 0}, {0, 0, 1}}}, 3,
     {{{kBig - 1, 0, 0}, {kBig - 2, 1, 0}, {0, 0, 1}}}, 0, 0},
    {"G near 2^-1000", {{{0x1p-1000 * kT, -0x1p-1000 * kT, 0}, {-0x1p-1000 * kT, 0x1p-1000 * kT, 0}, {0, 0, 0x1p-1000}}}, 3,
     {{{kBig - 1, 0, 3}, {kBig - 4, 1, 5}, {0, 0, kBig}}}, 0, 2},
    {"G entries from 2^-970 to 2^1000",
     {{{0x1p1000 * kT, -0x1p1000 * kT, 0x1p-970}, {-0x1p1000 * kT, 0x1p1000 * kT, 0}, {0x1p-970, 0, 0x1p-900 * kT}}}, 3,
     {{{kBig - 1, 0, 0}, {kBig - 2, 1, 0}, {1, 0, 1}}}, 0, 0},
};

template <class T>
void check_gram_cases() {
    for (const GramCase &c : kGramCases) {
        const T want = reference_entry<T>(c.G, c.d, c.U, c.i, c.j);
        const T got = gram_entry<T>(c.G, c.d, c.U, c.i, c.j);
        EXPECT_EQ(got, want) << c.name << " (" << std::numeric_limits<T>::digits << " bits): " << std::hexfloat << got
                             << " for " << want;
        // the cases are ones that a plain double sum gets wrong
        EXPECT_NE(in_doubles(c.G, c.d, c.U, c.i, c.j), static_cast<double>(want)) << c.name;
    }
}

TEST(ExactGramEntry, MatchesAnExactIntegerSumInDouble) { check_gram_cases<double>(); }
TEST(ExactGramEntry, MatchesAnExactIntegerSumInLongDouble) { check_gram_cases<long double>(); }

TEST(ExactGramEntry, KnownValues) {
    const GramCase &zero = kGramCases[0], &t = kGramCases[1], &t9 = kGramCases[2], &pq = kGramCases[3];
    const GramCase &large = kGramCases[6];
    EXPECT_EQ(gram_entry<double>(zero.G, zero.d, zero.U, zero.i, zero.j), 0.0);
    EXPECT_EQ(gram_entry<double>(t.G, t.d, t.U, t.i, t.j), kT);
    EXPECT_EQ(gram_entry<long double>(t9.G, t9.d, t9.U, t9.i, t9.j), 9.0L * kT);
    EXPECT_EQ(gram_entry<double>(pq.G, pq.d, pq.U, pq.i, pq.j), kP * kQ);
    EXPECT_EQ(gram_entry<double>(large.G, large.d, large.U, large.i, large.j), 0x1p1000 * kT);
}

// 1 (or 1 + ulp) plus half an ulp of T, exactly or with a little more or less far below: the
// ties go to the even neighbour, the rest to the nearer one; the same below zero.
template <class T>
void check_halfway() {
    constexpr int P = std::numeric_limits<T>::digits;
    const double half = std::ldexp(1.0, -P), ulp = 2 * half;
    struct Row {
        double odd, extra;
        T want;
    };
    const Row rows[] = {
        {0.0, 0.0, T(1)},
        {0.0, 0x1p-300, T(1) + T(ulp)},
        {0.0, -0x1p-300, T(1)},
        {ulp, 0.0, T(1) + T(2 * ulp)},
        {ulp, -0x1p-300, T(1) + T(ulp)},
    };
    const Basis U = {{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}};  // column 0 = (1, 1, 1): the sum of the entries of G
    for (const Row &r : rows)
        for (const double sign : {1.0, -1.0}) {
            const Matrix G = {{{sign, sign * r.odd, 0}, {0, sign * half, 0}, {0, 0, sign * r.extra}}};
            EXPECT_EQ(gram_entry<T>(G, 3, U, 0, 0), static_cast<T>(sign) * r.want)
                << P << " bits: " << sign << " (1 + " << r.odd << " + " << half << " + " << r.extra << ")";
            EXPECT_EQ(reference_entry<T>(G, 3, U, 0, 0), static_cast<T>(sign) * r.want);
        }
}

TEST(ExactGramEntry, HalfwaySumsRoundToEven) {
    check_halfway<double>();
    check_halfway<long double>();
}

// Random G and U, half of them with G near s w w^T (w of signs) and columns of U near a
// multiple of (1, 1, 1): terms of up to 2^100 |G| that cancel to a few bits.
template <class T>
void check_random_sums(std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(n)); };
    const auto mantissa = [&] { return 1.0 + std::ldexp(static_cast<double>(gen() >> 12), -52); };
    // A random double m 2^e, m in [1, 2) and e in [-40, 40], its draws in a fixed order (a
    // call's arguments are evaluated in the compiler's).
    const auto scaled = [&] {
        const double m = mantissa();
        return std::ldexp(m, static_cast<int>(pick(81)) - 40);
    };
    const auto sign = [&] { return gen() % 2 ? 1.0 : -1.0; };
    int cancelling = 0;
    for (int r = 0; r < 3000; ++r) {
        const bool cancel = r % 2 == 0;
        const int d = 2 + static_cast<int>(pick(2));
        const double s = scaled();
        Matrix G{};
        const double w[3] = {1.0, sign(), sign()};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                double g;
                if (cancel) {
                    g = s * w[a] * w[b] * (1.0 + std::ldexp(static_cast<double>(pick(9) - 4), -52));
                } else {
                    g = scaled();
                    g *= sign();
                }
                G[a][b] = gen() % 8 == 0 ? 0.0 : g;
            }
        Basis U{};
        for (int k = 0; k < 3; ++k) {
            const std::int64_t x = pick(kBig + 1);
            for (int a = 0; a < 3; ++a) {
                if (cancel) {
                    U[a][k] = static_cast<std::int64_t>(w[a]) * x + pick(5) - 2;
                } else {
                    const std::int64_t v = pick(kBig >> pick(51));
                    U[a][k] = gen() % 2 ? v : -v;
                }
            }
        }
        const int i = static_cast<int>(pick(d)), j = static_cast<int>(pick(d));
        const T want = reference_entry<T>(G, d, U, i, j);
        ASSERT_EQ(gram_entry<T>(G, d, U, i, j), want) << "seed " << seed << " case " << r;
        cancelling += in_doubles(G, d, U, i, j) != static_cast<double>(want);
    }
    EXPECT_GT(cancelling, 1000);  // plain doubles get many of them wrong
}

TEST(ExactGramEntry, RandomSumsMatchTheIntegerSum) {
    check_random_sums<double>(1);
    check_random_sums<long double>(2);
}

// lll_reduce keeps the Gram matrix of the basis it ends on, each entry the exact sum rounded
// to long double, on lattices in bases far from reduced.
TEST(ExactGramEntry, ReducedGramOfIllConditionedCells) {
    std::vector<Cell> cells = {
        {1, 0, 0, 1000, 0.5, 0, 0, 0, 1},
        transformed({{{1, 0, 0}, {4e6, 1, 0}, {2.8e7, 3, 1}}}, 2.5 * 0x1p-17, 2.5, 2.5),
        transformed({{{1, 986, 0}, {0, 1, 0}, {0, 5, 1}}}, 4.0, 4.0 * 0x1p-16, 4.0),
        transformed({{{1, 0, 0}, {0x1p14, 1, 0}, {0x1p13, 0x1p10, 1}}}, 4.0, 4.0, 4.0),
        transformed({{{1 + 1e3 * 1001, 1e3, 0}, {1001, 1, 0}, {0, 3, 1}}}, 4.0, 4.0, 4.0),
        {4, 0, 0, 0x1p26, 4, 0, 0, 0, 4},
        {1, 0, 0, 0, 1, 0, 1, 1, 0x1p-8},
    };
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // 40 random cells in the basis of a random unimodular T with entries to 2^20; a draw whose
    // metric rounds to a determinant of 0 or below (refused by cell_metric3) is drawn again.
    for (int drawn = 0; drawn < 40;) {
        std::array<std::array<double, 3>, 3> T = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        for (int step = 0; step < 6; ++step) {
            const int a = static_cast<int>(gen() % 3), b = (a + 1 + static_cast<int>(gen() % 2)) % 3;
            const double x = u(gen);
            const double q = std::round(std::ldexp(x, static_cast<int>(gen() % 8)));
            for (int k = 0; k < 3; ++k) T[a][k] += q * T[b][k];
        }
        // Drawn one after the other (the order of a call's arguments is the compiler's).
        const double edge_b = std::ldexp(1.0, static_cast<int>(gen() % 12));
        const double edge_a = 1.0 + std::fabs(u(gen));
        Cell H = transformed(T, edge_a, edge_b, 2.0);
        for (int k = 0; k < 9; ++k) H[static_cast<std::size_t>(k)] += 0x1p-8 * u(gen);
        try {
            cell_metric3(H.data(), {0, 1, 2});
        } catch (const std::runtime_error &) {
            continue;
        }
        cells.push_back(H);
        ++drawn;
    }
    int reduced = 0;
    for (const Cell &H : cells) {
        const CellMetric3 M = cell_metric3(H.data(), {0, 1, 2});
        for (const int d : {2, 3}) {
            ReducedBasis rb{};
            if (!lll_reduce(M.G, d, rb)) continue;
            Matrix G{};
            Basis U{};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    G[a][b] = M.G[a][b];
                    U[a][b] = rb.U[a][b];
                }
            reduced += U[0][1] != 0 || U[1][0] != 0;
            for (int i = 0; i < d; ++i)
                for (int j = 0; j < d; ++j)
                    EXPECT_EQ(rb.Gr[i][j], reference_entry<long double>(G, d, U, i, j)) << H[3] << " " << d;
        }
    }
    EXPECT_GT(reduced, 40);
}

}  // namespace

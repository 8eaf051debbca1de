#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cell.hpp"
#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"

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

}  // namespace

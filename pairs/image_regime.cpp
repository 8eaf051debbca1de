#include "pairs/image_regime.hpp"

#include "pairs/lattice_reduction.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

namespace velmora {

namespace {

[[noreturn]] void fail_degenerate() { throw std::invalid_argument("Degenerate periodic subspace"); }

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// Largest eigenvalue of a symmetric d x d matrix (d <= 3) by cyclic Jacobi rotations,
// accurate to a few ulps of itself.
double jacobi_largest(double A[3][3], int d) {
    for (int sweep = 0; sweep < 64; ++sweep) {
        bool rotated = false;
        for (int p = 0; p < d; ++p) {
            for (int q = p + 1; q < d; ++q) {
                const double apq = A[p][q];
                if (apq == 0.0) continue;
                if (std::fabs(apq) <= 0.25 * DBL_EPSILON * std::sqrt(std::fabs(A[p][p]) * std::fabs(A[q][q]))) {
                    A[p][q] = A[q][p] = 0.0;
                    continue;
                }
                rotated = true;
                const double theta = (A[q][q] - A[p][p]) / (2.0 * apq);
                double t;
                if (std::fabs(theta) > 1e150)
                    t = 0.5 / theta;
                else
                    t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                A[p][p] -= t * apq;
                A[q][q] += t * apq;
                A[p][q] = A[q][p] = 0.0;
                for (int r = 0; r < d; ++r) {
                    if (r == p || r == q) continue;
                    const double arp = A[r][p];
                    const double arq = A[r][q];
                    A[r][p] = A[p][r] = c * arp - s * arq;
                    A[r][q] = A[q][r] = s * arp + c * arq;
                }
            }
        }
        if (!rotated) break;
    }
    double e = A[0][0];
    for (int k = 1; k < d; ++k) e = std::max(e, A[k][k]);
    return e;
}

// Smallest eigenvalue of G as the reciprocal of the largest eigenvalue of
// G^-1 = U Gr^-1 U^T: the reduced Gram matrix is well conditioned and U is exact, so
// this keeps its relative accuracy however sheared the cell is (an eigenvalue formed
// directly from G loses it to cancellation). NaN when the lattice cannot be reduced.
double smallest_eigenvalue_by_reduction(const double (&G3)[3][3], int d) {
    ReducedBasis rb{};
    long double inv[3][3] = {};
    if (!lll_reduce(G3, d, rb) || !reduced_inverse(rb, d, inv)) return std::numeric_limits<double>::quiet_NaN();
    double K[3][3] = {};
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j < d; ++j) {
            long double s = 0.0L;
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < d; ++b)
                    s += static_cast<long double>(rb.U[i][a]) * inv[a][b] * static_cast<long double>(rb.U[j][b]);
            K[i][j] = static_cast<double>(s);
        }
    }
    return 1.0 / jacobi_largest(K, d);
}

double form3(const double G[3][3], std::int64_t i, std::int64_t j, std::int64_t k) {
    const auto D = [](std::int64_t x) { return static_cast<double>(x); };
    return D(2 * j * k) * G[1][2] +
           (D(2 * i * k) * G[0][2] + (((D(j * j) * G[1][1] + D(i * i) * G[0][0]) + D(k * k) * G[2][2]) + D(2 * i * j) * G[0][1]));
}

double form2(const double G[2][2], std::int64_t i, std::int64_t j) {
    const auto D = [](std::int64_t x) { return static_cast<double>(x); };
    return (D(2 * i * j) * G[0][1] + D(i * i) * G[0][0]) + D(j * j) * G[1][1];
}

// Per-axis coefficient bound of the reduced-basis box; beyond it the reduction failed.
constexpr std::int64_t kMaxBoxReach = 256;

// Minimum of the squared-length form over the lattice vectors within the cube |c_k| <= n.
// Every vector no longer than the shortest reduced basis vector (with a relative margin
// far above the rounding of the form) lies in a small box of reduced coordinates y, and
// c = U y; the form is evaluated on c exactly as for the cube candidates. NaN when the
// lattice cannot be reduced.
template <int D, class Form>
double shortest_by_reduction(const double (&G3)[3][3], std::int32_t n, Form form) {
    ReducedBasis rb{};
    if (!lll_reduce(G3, D, rb)) return std::numeric_limits<double>::quiet_NaN();
    long double inv[3][3] = {};
    if (!reduced_inverse(rb, D, inv)) return std::numeric_limits<double>::quiet_NaN();
    long double radius = rb.Gr[0][0];
    for (int k = 1; k < D; ++k) radius = std::min(radius, rb.Gr[k][k]);
    radius *= 1.0L + 1e-9L;
    std::int64_t box[3] = {0, 0, 0};
    for (int k = 0; k < D; ++k) {
        const long double b = std::sqrt(radius * inv[k][k]) * (1.0L + 1e-9L);
        if (!(b < static_cast<long double>(kMaxBoxReach))) return std::numeric_limits<double>::quiet_NaN();
        box[k] = static_cast<std::int64_t>(b) + 1;
    }
    double t = std::numeric_limits<double>::infinity();
    const std::int64_t nb = n;
    for (std::int64_t y0 = -box[0]; y0 <= box[0]; ++y0) {
        for (std::int64_t y1 = -box[1]; y1 <= box[1]; ++y1) {
            for (std::int64_t y2 = -box[2]; y2 <= box[2]; ++y2) {
                if (y0 == 0 && y1 == 0 && y2 == 0) continue;
                const std::int64_t y[3] = {y0, y1, y2};
                std::int64_t c[3] = {0, 0, 0};
                bool inside = true;
                for (int a = 0; a < D && inside; ++a) {
                    for (int b = 0; b < D; ++b) c[a] += rb.U[a][b] * y[b];
                    inside = c[a] >= -nb && c[a] <= nb;
                }
                if (!inside) continue;
                const double v = form(c);
                if (v < t) t = v;
            }
        }
    }
    return t;
}

}  // namespace

std::int32_t lattice_search_bound(double m, double e) {
    if (!std::isfinite(m) || !std::isfinite(e) || e <= 0.0 || m <= 0.0) fail_degenerate();
    const double n = std::ceil(std::sqrt(m / e));
    if (n > 2147483647.0 || !std::isfinite(n)) fail_degenerate();
    return static_cast<std::int32_t>(n);
}

double smallest_eigenvalue3(const double G[3][3]) {
    double G3[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G3[i][j] = G[i][j];
    return smallest_eigenvalue_by_reduction(G3, 3);
}

double smallest_eigenvalue2(const double G[2][2]) {
    const double G3[3][3] = {{G[0][0], G[0][1], 0.0}, {G[1][0], G[1][1], 0.0}, {0.0, 0.0, 1.0}};
    return smallest_eigenvalue_by_reduction(G3, 2);
}

double shortest_lattice_vector_sq3(const double G[3][3], std::int32_t n) {
    double G3[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G3[i][j] = G[i][j];
    return shortest_by_reduction<3>(G3, n, [&](const std::int64_t *c) { return form3(G3, c[0], c[1], c[2]); });
}

double shortest_lattice_vector_sq2(const double G[2][2], std::int32_t n) {
    double G3[3][3] = {{G[0][0], G[0][1], 0.0}, {G[1][0], G[1][1], 0.0}, {0.0, 0.0, 1.0}};
    const double G2[2][2] = {{G[0][0], G[0][1]}, {G[1][0], G[1][1]}};
    return shortest_by_reduction<2>(G3, n, [&](const std::int64_t *c) { return form2(G2, c[0], c[1]); });
}

ImageRegime select_image_regime_3d(const CellMetric3 &M, double r_max, std::string_view label) {
    const auto &G = M.G;
    const double m = std::min(std::min(G[2][2], G[1][1]), G[0][0]);
    const double p1 = G[1][2] * G[1][2] + (G[0][1] * G[0][1] + G[0][2] * G[0][2]);
    const double e = (p1 == 0.0) ? m : smallest_eigenvalue3(G);
    const std::int32_t n = lattice_search_bound(m, e);
    const double t = shortest_lattice_vector_sq3(G, n);
    if (!finite_positive(t)) fail_degenerate();
    const double h = 0.5 * std::min(std::min(1.0 / M.rn[2], 1.0 / M.rn[1]), 1.0 / M.rn[0]);
    const double rho = 0.5 * std::sqrt(t);
    return check_r_max_regime(r_max, h, rho, label);
}

ImageRegime select_image_regime_2d(const CellMetric2 &M, double r_max, std::string_view label) {
    const auto &G = M.G;
    const double m = std::min(G[1][1], G[0][0]);
    const double e = (G[0][1] == 0.0) ? m : smallest_eigenvalue2(G);
    const std::int32_t n = lattice_search_bound(m, e);
    const double t = shortest_lattice_vector_sq2(G, n);
    if (!finite_positive(t)) fail_degenerate();
    const double h = 0.5 * std::min(1.0 / M.rn[1], 1.0 / M.rn[0]);
    const double rho = 0.5 * std::sqrt(t);
    return check_r_max_regime(r_max, h, rho, label);
}

ImageRegime select_image_regime_1d(const CellMetric1 &M, double r_max, std::string_view label) {
    if (!finite_positive(M.g)) fail_degenerate();
    return check_r_max_regime(r_max, 0.5 / M.rn, std::sqrt(M.g) * 0.5, label);
}

ImageRegime check_r_max_regime(double r_max, double h, double rho, std::string_view label) {
    if (!finite_positive(r_max)) throw std::invalid_argument("r_max must be a finite positive float");
    if (!finite_positive(h) || !finite_positive(rho)) fail_degenerate();
    if (r_max < h) return ImageRegime::MinimumImage;
    const double limit = std::max(rho, 1.0) * 1e-12 + rho;
    if (r_max <= limit) return ImageRegime::ImageSearch;
    throw rho_ws_error(label, r_max, rho);
}

std::invalid_argument rho_ws_error(std::string_view label, double r_max, double rho) {
    std::ostringstream os;
    os << std::setprecision(12) << label << " requires r_max <= rho_WS=" << rho
       << " for the selected periodic subspace; got r_max=" << r_max << ".";
    return std::invalid_argument(os.str());
}

std::int32_t axis_image_reach(double rn_k, double r_max) {
    if (rn_k <= 0.0) return 0;
    const double x = std::ceil(rn_k * r_max + 1e-12);
    // Saturated: a reach this large only arises for cut-offs the regime has refused.
    if (!(x < 2147483647.0)) return 2147483647;
    return static_cast<std::int32_t>(x);
}

}  // namespace velmora

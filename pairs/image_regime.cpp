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

// What the regime reads of a lattice, from one reduction: the reduced basis, the
// inverse of its Gram matrix and the reciprocal norms of G (lattice_reduction.hpp).
struct LatticeFacts {
    bool ok = false;  // false: the lattice cannot be reduced
    ReducedBasis rb{};
    long double inv[3][3] = {};
    double rn[3] = {0, 0, 0};
};

LatticeFacts lattice_facts(const double (&G3)[3][3], int d) {
    LatticeFacts f;
    f.ok = lll_reduce(G3, d, f.rb) && reduced_inverse(f.rb, d, f.inv);
    if (f.ok) reciprocal_norms(f.rb, f.inv, d, f.rn);
    return f;
}

// Smallest eigenvalue of G as the reciprocal of the largest eigenvalue of
// G^-1 = U Gr^-1 U^T: the reduced Gram matrix is well conditioned and U is exact, so
// this keeps its relative accuracy however sheared the cell is (an eigenvalue formed
// directly from G loses it to cancellation). NaN when the lattice cannot be reduced.
double smallest_eigenvalue_of(const LatticeFacts &f, int d) {
    if (!f.ok) return std::numeric_limits<double>::quiet_NaN();
    double K[3][3] = {};
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j < d; ++j) {
            long double s = 0.0L;
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < d; ++b)
                    s += static_cast<long double>(f.rb.U[i][a]) * f.inv[a][b] * static_cast<long double>(f.rb.U[j][b]);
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

// Lattice vectors whose accurate squared lengths differ by less than this relative
// amount count as equally short (see shortest_by_reduction for which of them is used).
constexpr long double kShortestTie = 1e-12L;

// The squared length y^T Gr y of the lattice vector U y: the reduced Gram matrix is
// accurate and well conditioned, so this keeps its relative accuracy.
template <int D>
long double reduced_length_sq(const ReducedBasis &rb, const std::int64_t y[3]) {
    long double s = 0.0L;
    for (int a = 0; a < D; ++a)
        for (int b = 0; b < D; ++b)
            s += rb.Gr[a][b] * static_cast<long double>(y[a]) * static_cast<long double>(y[b]);
    return s;
}

// The written form at the shortest lattice vector within the cube |c_k| <= n. Every
// vector no longer than the shortest reduced basis vector (with a relative margin far
// above the rounding of the reduced Gram matrix) lies in a small box of reduced
// coordinates y, and c = U y. The shortest is found by its accurate length; the form
// is then evaluated on it exactly as for the cube candidates. Among vectors tied within
// kShortestTie the least value of the form wins, of those whose form agrees with the
// accurate length to that tolerance (all of them in a well-conditioned cell), else the
// form of the tied vector with the least rounding bound. NaN when the lattice cannot be
// reduced.
template <int D, class Form>
double shortest_by_reduction(const double (&G3)[3][3], const LatticeFacts &f, std::int32_t n, Form form) {
    if (!f.ok) return std::numeric_limits<double>::quiet_NaN();
    long double radius = f.rb.Gr[0][0];
    for (int k = 1; k < D; ++k) radius = std::min(radius, f.rb.Gr[k][k]);
    radius *= 1.0L + 1e-9L;
    std::int64_t box[3] = {0, 0, 0};
    for (int k = 0; k < D; ++k) {
        const long double b = std::sqrt(radius * f.inv[k][k]) * (1.0L + 1e-9L);
        if (!(b < static_cast<long double>(kMaxBoxReach))) return std::numeric_limits<double>::quiet_NaN();
        box[k] = static_cast<std::int64_t>(b) + 1;
    }
    const std::int64_t nb = n;
    // pass 0: the least accurate length; pass 1: the least form among the vectors tied with it
    long double least = std::numeric_limits<long double>::infinity();
    double t = std::numeric_limits<double>::infinity();
    // a tied vector whose form is off its accurate length, the one of least rounding
    // bound (sum of |G_ab c_a c_b|): used when no tied vector's form is accurate
    double fallback = t, fallback_bound = t;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int64_t y0 = -box[0]; y0 <= box[0]; ++y0) {
            for (std::int64_t y1 = -box[1]; y1 <= box[1]; ++y1) {
                for (std::int64_t y2 = -box[2]; y2 <= box[2]; ++y2) {
                    if (y0 == 0 && y1 == 0 && y2 == 0) continue;
                    const std::int64_t y[3] = {y0, y1, y2};
                    std::int64_t c[3] = {0, 0, 0};
                    bool inside = true;
                    for (int a = 0; a < D && inside; ++a) {
                        for (int b = 0; b < D; ++b) c[a] += f.rb.U[a][b] * y[b];
                        inside = c[a] >= -nb && c[a] <= nb;
                    }
                    if (!inside) continue;
                    const long double len = reduced_length_sq<D>(f.rb, y);
                    if (pass == 0) {
                        least = std::min(least, len);
                    } else if (len <= least * (1.0L + kShortestTie)) {
                        const double v = form(c);
                        if (std::fabs(static_cast<long double>(v) - len) <= kShortestTie * len) {
                            if (v < t) t = v;
                        } else {
                            double S = 0.0;
                            for (int a = 0; a < D; ++a)
                                for (int b = 0; b < D; ++b)
                                    S += std::fabs(G3[a][b]) * std::fabs(static_cast<double>(c[a])) *
                                         std::fabs(static_cast<double>(c[b]));
                            if (S < fallback_bound) {
                                fallback_bound = S;
                                fallback = v;
                            }
                        }
                    }
                }
            }
        }
    }
    return t < std::numeric_limits<double>::infinity() ? t : fallback;
}

}  // namespace

std::int32_t lattice_search_bound(double m, double e) {
    if (!std::isfinite(m) || !std::isfinite(e) || e <= 0.0 || m <= 0.0) fail_degenerate();
    const double n = std::ceil(std::sqrt(m / e));
    if (n > 2147483647.0 || !std::isfinite(n)) fail_degenerate();
    return static_cast<std::int32_t>(n);
}

namespace {

void copy_metric(const double G[3][3], double (&G3)[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G3[i][j] = G[i][j];
}

void copy_metric(const double G[2][2], double (&G3)[3][3]) {
    const double P[3][3] = {{G[0][0], G[0][1], 0.0}, {G[1][0], G[1][1], 0.0}, {0.0, 0.0, 1.0}};
    copy_metric(P, G3);
}

double shortest_of(const double (&G3)[3][3], int d, const LatticeFacts &f, std::int32_t n) {
    if (d == 3)
        return shortest_by_reduction<3>(G3, f, n, [&](const std::int64_t *c) { return form3(G3, c[0], c[1], c[2]); });
    const double G2[2][2] = {{G3[0][0], G3[0][1]}, {G3[1][0], G3[1][1]}};
    return shortest_by_reduction<2>(G3, f, n, [&](const std::int64_t *c) { return form2(G2, c[0], c[1]); });
}

// The regime of a two- or three-axis metric record (m its smallest diagonal entry,
// `diagonal` when its off-diagonal entries vanish): search bound, shortest vector,
// half plane spacing and rho_WS, with the reach per axis from the accurate
// reciprocal norms of the lattice.
template <int D, class Metric>
SubspaceRegime regime_of(const Metric &M, double m, bool diagonal, double r_max, std::string_view label) {
    double G3[3][3];
    copy_metric(M.G, G3);
    const LatticeFacts f = lattice_facts(G3, D);
    const double e = diagonal ? m : smallest_eigenvalue_of(f, D);
    const std::int32_t n = lattice_search_bound(m, e);
    const double t = shortest_of(G3, D, f, n);
    if (!finite_positive(t)) fail_degenerate();
    double inv_spacing = f.rn[0];
    for (int k = 1; k < D; ++k) inv_spacing = std::max(inv_spacing, f.rn[k]);
    SubspaceRegime out;
    out.regime = check_r_max_regime(r_max, 0.5 * (1.0 / inv_spacing), 0.5 * std::sqrt(t), label);
    for (int k = 0; k < D; ++k) out.reach[static_cast<std::size_t>(k)] = axis_image_reach(f.rn[k], r_max);
    return out;
}

}  // namespace

double smallest_eigenvalue3(const double G[3][3]) {
    double G3[3][3];
    copy_metric(G, G3);
    return smallest_eigenvalue_of(lattice_facts(G3, 3), 3);
}

double smallest_eigenvalue2(const double G[2][2]) {
    double G3[3][3];
    copy_metric(G, G3);
    return smallest_eigenvalue_of(lattice_facts(G3, 2), 2);
}

double shortest_lattice_vector_sq3(const double G[3][3], std::int32_t n) {
    double G3[3][3];
    copy_metric(G, G3);
    return shortest_of(G3, 3, lattice_facts(G3, 3), n);
}

double shortest_lattice_vector_sq2(const double G[2][2], std::int32_t n) {
    double G3[3][3];
    copy_metric(G, G3);
    return shortest_of(G3, 2, lattice_facts(G3, 2), n);
}

SubspaceRegime subspace_regime(const CellMetric3 &M, double r_max, std::string_view label) {
    const auto &G = M.G;
    const double m = std::min(std::min(G[2][2], G[1][1]), G[0][0]);
    const double p1 = G[1][2] * G[1][2] + (G[0][1] * G[0][1] + G[0][2] * G[0][2]);
    return regime_of<3>(M, m, p1 == 0.0, r_max, label);
}

SubspaceRegime subspace_regime(const CellMetric2 &M, double r_max, std::string_view label) {
    return regime_of<2>(M, std::min(M.G[1][1], M.G[0][0]), M.G[0][1] == 0.0, r_max, label);
}

SubspaceRegime subspace_regime(const CellMetric1 &M, double r_max, std::string_view label) {
    if (!finite_positive(M.g)) fail_degenerate();
    SubspaceRegime out;
    out.regime = check_r_max_regime(r_max, 0.5 / M.rn, std::sqrt(M.g) * 0.5, label);
    out.reach[0] = axis_image_reach(M.rn, r_max);
    return out;
}

ImageRegime select_image_regime_3d(const CellMetric3 &M, double r_max, std::string_view label) {
    return subspace_regime(M, r_max, label).regime;
}

ImageRegime select_image_regime_2d(const CellMetric2 &M, double r_max, std::string_view label) {
    return subspace_regime(M, r_max, label).regime;
}

ImageRegime select_image_regime_1d(const CellMetric1 &M, double r_max, std::string_view label) {
    return subspace_regime(M, r_max, label).regime;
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

/*
 * Builds the metric record of a cell's periodic subspace from the rows of the cell matrix H picked
 * by axis index: the Gram matrix G, its inverse and one reciprocal norm rn per axis, for three,
 * two or one axes. A determinant refused by the rules throws their message only when the exact
 * lattice reduction of G fails as well. The norms come from the diagonal of G^-1 or, under
 * rules.cartesian_norms, from the Cartesian length of each reciprocal vector. It also gives the
 * subspace's volume, area or length, and per-bin shell measures in one, two or three dimensions.
 */
#include "pairs/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "pairs/lattice_reduction.hpp"

namespace velmora {

namespace {

// G of three vectors; each off-diagonal product computed once.
void fill_metric3(const double *const a[3], double G[3][3]) {
    for (int i = 0; i < 3; ++i) {
        G[i][i] = dot3(a[i], a[i]);
        for (int j = i + 1; j < 3; ++j) {
            G[i][j] = dot3(a[i], a[j]);
            G[j][i] = G[i][j];
        }
    }
}

void fill_inverse2(const double G[2][2], double det, double Ginv[2][2]) {
    const double inv = 1.0 / det;
    Ginv[0][0] = G[1][1] * inv;
    Ginv[1][1] = G[0][0] * inv;
    Ginv[0][1] = (-G[0][1]) * inv;
    Ginv[1][0] = Ginv[0][1];
}

// Under refuse_nan a NaN is refused too, since !(NaN > 0.0) holds; otherwise only x <= 0 is
// refused and a NaN passes.
bool refused(double x, const MetricRules &rules) { return rules.refuse_nan ? !(x > 0.0) : x <= 0.0; }

// A determinant refused by `rules` fails the metric unless G is positive definite all
// the same: in an ill-conditioned cell the determinant in doubles can round to 0 or
// below while the exact reduction of G (lattice_reduction.hpp) still finds a basis.
bool determinant_refused(double det, const double (&G)[3][3], int d, const MetricRules &rules) {
    // A determinant that passes is accepted at once; the reduction only runs for a refused one.
    if (!refused(det, rules)) return false;
    ReducedBasis rb{};
    return !lll_reduce(G, d, rb);
}

// A negative diagonal entry of G^-1 gives a norm of 0 rather than NaN.
double diagonal_norm(double ginv_kk) { return std::sqrt(std::max(ginv_kk, 0.0)); }

double length3(const double v[3]) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

}  // namespace

CellMetric3 metric_of_rows3(const double *H, const std::array<std::int32_t, 3> &axis, const MetricRules &rules) {
    const double *a[3] = {cell_row(H, axis[0]), cell_row(H, axis[1]), cell_row(H, axis[2])};
    CellMetric3 M{};
    fill_metric3(a, M.G);
    const double det = det3_first_row(&M.G[0][0]);
    if (determinant_refused(det, M.G, 3, rules)) throw std::runtime_error(rules.det3);
    adjugate_inverse3(&M.G[0][0], det, &M.Ginv[0][0]);
    for (int k = 0; k < 3; ++k) {
        if (rules.cartesian_norms) {
            double r[3];
            for (int x = 0; x < 3; ++x)
                r[x] = (M.Ginv[k][0] * a[0][x] + M.Ginv[k][1] * a[1][x]) + M.Ginv[k][2] * a[2][x];
            M.rn[k] = length3(r);
        } else {
            M.rn[k] = diagonal_norm(M.Ginv[k][k]);
        }
    }
    return M;
}

CellMetric2 metric_of_rows2(const double *H, std::int32_t axis0, std::int32_t axis1, const MetricRules &rules) {
    const double *u = cell_row(H, axis0);
    const double *v = cell_row(H, axis1);
    CellMetric2 M{};
    M.G[0][0] = dot3(u, u);
    M.G[0][1] = dot3(u, v);
    M.G[1][0] = M.G[0][1];
    M.G[1][1] = dot3(v, v);
    const double det = M.G[0][0] * M.G[1][1] - M.G[0][1] * M.G[0][1];
    // The 2x2 metric is padded with a unit third axis so the reduction can test it with d = 2.
    const double G3[3][3] = {{M.G[0][0], M.G[0][1], 0.0}, {M.G[1][0], M.G[1][1], 0.0}, {0.0, 0.0, 1.0}};
    if (determinant_refused(det, G3, 2, rules)) throw std::runtime_error(rules.det2);
    fill_inverse2(M.G, det, M.Ginv);
    for (int k = 0; k < 2; ++k) {
        if (rules.cartesian_norms) {
            double r[3];
            for (int x = 0; x < 3; ++x) r[x] = M.Ginv[k][0] * u[x] + M.Ginv[k][1] * v[x];
            M.rn[k] = length3(r);
        } else {
            M.rn[k] = diagonal_norm(M.Ginv[k][k]);
        }
    }
    return M;
}

CellMetric1 metric_of_row1(const double *H, std::int32_t axis0, const MetricRules &rules) {
    const double *a = cell_row(H, axis0);
    const double g = dot3(a, a);
    // A zero or negative squared length is refused here, before rn is formed from it.
    if (refused(g, rules)) throw std::runtime_error(rules.len1);
    const double rn = 1.0 / std::sqrt(g);
    // An infinite g passes the refused test and gives rn = 0; only this rule turns it into an
    // error.
    if (rules.refuse_infinite_length && !std::isfinite(g)) throw std::invalid_argument("Degenerate periodic subspace");
    return CellMetric1{g, rn};
}

double subspace_measure(const double *H, const ModeSpec &mode) {
    const double *a = cell_row(H, mode.axis[0]);
    // The volume is |det H| of the stored rows, whatever mode.axis holds.
    if (mode.dims == 3) return std::fabs(det3_first_row(H));  // the three rows a, b, c in order
    if (mode.dims == 2) {
        const double *b = cell_row(H, mode.axis[1]);
        // The cross product of the two rows; its length is the area of their parallelogram.
        const double cx = a[1] * b[2] - a[2] * b[1];
        const double cy = a[2] * b[0] - a[0] * b[2];
        const double cz = a[0] * b[1] - a[1] * b[0];
        return std::sqrt((cx * cx + cy * cy) + cz * cz);
    }
    return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
}

std::vector<double> shell_measures(std::int32_t dims, double dr, std::int32_t nbins) {
    std::vector<double> out;
    if (nbins <= 0) return out;
    assign_zeroed(out, static_cast<std::size_t>(nbins), "shell measures");
    const double pi = std::acos(-1.0);
    for (std::int32_t b = 0; b < nbins; ++b) {
        // Bin b spans [b dr, (b + 1) dr): a spherical shell in 3D, an annulus in 2D, two segments
        // of length dr in 1D. For example, dims 3, dr = 0.1, b = 0 gives (0.001 - 0) * 4 pi / 3,
        // about 0.00419.
        const double r = static_cast<double>(b) * dr;
        const double o = r + dr;
        double s;
        if (dims == 3)
            s = (o * o * o - r * r * r) * ((pi * 4.0) / 3.0);
        else if (dims == 2)
            s = (o * o - r * r) * pi;
        else
            s = 2.0 * dr;
        out[static_cast<std::size_t>(b)] = s;
    }
    return out;
}

std::vector<double> shell_measures_bin_edges(std::int32_t dims, double dr, std::int32_t nbins) {
    std::vector<double> out;
    if (nbins <= 0) return out;
    assign_zeroed(out, static_cast<std::size_t>(nbins), "shell measures");
    for (std::int32_t b = 0; b < nbins; ++b) {
        // Both edges are formed as multiples of dr rather than as r + dr, and the constants are
        // written as literals, so these values can differ from shell_measures in the last bits.
        const double x0 = static_cast<double>(b) * dr;
        const double x1 = static_cast<double>(b + 1) * dr;
        double s;
        if (dims == 3)
            s = ((x1 * x1) * x1 - (x0 * x0) * x0) * 4.1887902047863905;
        else if (dims == 2)
            s = (x1 * x1 - x0 * x0) * 3.141592653589793;
        else
            s = dr + dr;
        out[static_cast<std::size_t>(b)] = s;
    }
    return out;
}

}  // namespace velmora

#include "pairs/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

// Expansion along the first row.
double metric3_det(const double G[3][3]) {
    return (G[0][0] * (G[1][1] * G[2][2] - G[1][2] * G[1][2]) - G[0][1] * (G[0][1] * G[2][2] - G[0][2] * G[1][2])) +
           G[0][2] * (G[0][1] * G[1][2] - G[1][1] * G[0][2]);
}

// Ginv = adj(G) * (1 / det) for the symmetric G.
void fill_inverse3(const double G[3][3], double det, double Ginv[3][3]) {
    const double inv = 1.0 / det;
    double C[3][3];
    C[0][0] = G[1][1] * G[2][2] - G[1][2] * G[2][1];
    C[0][1] = -(G[1][0] * G[2][2] - G[1][2] * G[2][0]);
    C[0][2] = G[1][0] * G[2][1] - G[1][1] * G[2][0];
    C[1][0] = -(G[0][1] * G[2][2] - G[0][2] * G[2][1]);
    C[1][1] = G[0][0] * G[2][2] - G[0][2] * G[2][0];
    C[1][2] = -(G[0][0] * G[2][1] - G[0][1] * G[2][0]);
    C[2][0] = G[0][1] * G[1][2] - G[0][2] * G[1][1];
    C[2][1] = -(G[0][0] * G[1][2] - G[0][2] * G[1][0]);
    C[2][2] = G[0][0] * G[1][1] - G[0][1] * G[1][0];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) Ginv[i][j] = C[j][i] * inv;
}

void fill_inverse2(const double G[2][2], double det, double Ginv[2][2]) {
    const double inv = 1.0 / det;
    Ginv[0][0] = G[1][1] * inv;
    Ginv[1][1] = G[0][0] * inv;
    Ginv[0][1] = (-G[0][1]) * inv;
    Ginv[1][0] = Ginv[0][1];
}

double diagonal_norm(double ginv_kk) { return std::sqrt(std::max(ginv_kk, 0.0)); }

double length3(const double v[3]) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

}  // namespace

CellMetric3 make_cell_metric3(const double *H, const ModeSpec &mode) {
    const double *a[3] = {cell_row(H, mode.axis[0]), cell_row(H, mode.axis[1]), cell_row(H, mode.axis[2])};
    CellMetric3 M{};
    fill_metric3(a, M.G);
    const double det = metric3_det(M.G);
    if (det <= 0.0) throw std::runtime_error("metric3: non-positive determinant");
    fill_inverse3(M.G, det, M.Ginv);
    for (int k = 0; k < 3; ++k) M.rn[k] = diagonal_norm(M.Ginv[k][k]);
    return M;
}

CellMetric2 make_cell_metric2(const double *H, const ModeSpec &mode) {
    const double *u = cell_row(H, mode.axis[0]);
    const double *v = cell_row(H, mode.axis[1]);
    CellMetric2 M{};
    M.G[0][0] = dot3(u, u);
    M.G[0][1] = dot3(u, v);
    M.G[1][0] = M.G[0][1];
    M.G[1][1] = dot3(v, v);
    const double det = M.G[0][0] * M.G[1][1] - M.G[0][1] * M.G[0][1];
    if (det <= 0.0) throw std::runtime_error("metric2: non-positive determinant");
    fill_inverse2(M.G, det, M.Ginv);
    for (int k = 0; k < 2; ++k) M.rn[k] = diagonal_norm(M.Ginv[k][k]);
    return M;
}

CellMetric1 make_cell_metric1(const double *H, const ModeSpec &mode) {
    const double *a = cell_row(H, mode.axis[0]);
    const double g = dot3(a, a);
    if (g <= 0.0) throw std::runtime_error("metric1: non-positive length");
    return CellMetric1{g, 1.0 / std::sqrt(g)};
}

CellMetric3 cell_metric3(const double *H, const std::array<std::int32_t, 3> &axis) {
    const double *a[3] = {cell_row(H, axis[0]), cell_row(H, axis[1]), cell_row(H, axis[2])};
    CellMetric3 M{};
    fill_metric3(a, M.G);
    const double det = metric3_det(M.G);
    if (!(det > 0.0)) throw std::runtime_error("Bad cell metric det<=0.");
    fill_inverse3(M.G, det, M.Ginv);
    for (int k = 0; k < 3; ++k) {
        double r[3];
        for (int x = 0; x < 3; ++x) r[x] = (M.Ginv[k][0] * a[0][x] + M.Ginv[k][1] * a[1][x]) + M.Ginv[k][2] * a[2][x];
        M.rn[k] = length3(r);
    }
    return M;
}

CellMetric2 plane_metric(const double *H, std::int32_t axis0, std::int32_t axis1) {
    const double *u = cell_row(H, axis0);
    const double *v = cell_row(H, axis1);
    CellMetric2 M{};
    M.G[0][0] = dot3(u, u);
    M.G[0][1] = dot3(u, v);
    M.G[1][0] = M.G[0][1];
    M.G[1][1] = dot3(v, v);
    const double det = M.G[0][0] * M.G[1][1] - M.G[0][1] * M.G[0][1];
    if (!(det > 0.0)) throw std::runtime_error("Bad 2D metric det<=0.");
    fill_inverse2(M.G, det, M.Ginv);
    for (int k = 0; k < 2; ++k) {
        double r[3];
        for (int x = 0; x < 3; ++x) r[x] = M.Ginv[k][0] * u[x] + M.Ginv[k][1] * v[x];
        M.rn[k] = length3(r);
    }
    return M;
}

CellMetric1 line_metric(const double *H, std::int32_t axis0) {
    const double *a = cell_row(H, axis0);
    const double g = dot3(a, a);
    if (!(g > 0.0)) throw std::runtime_error("Bad 1D metric <=0.");
    const double rn = 1.0 / std::sqrt(g);
    if (!std::isfinite(g)) throw std::invalid_argument("Degenerate periodic subspace");
    return CellMetric1{g, rn};
}

double subspace_measure(const double *H, const ModeSpec &mode) {
    const double *a = cell_row(H, mode.axis[0]);
    if (mode.dims == 3) {
        const double *b = cell_row(H, mode.axis[1]);
        const double *c = cell_row(H, mode.axis[2]);
        const double V = (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2])) +
                         a[2] * (b[0] * c[1] - b[1] * c[0]);
        return std::fabs(V);
    }
    if (mode.dims == 2) {
        const double *b = cell_row(H, mode.axis[1]);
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
    out.resize(static_cast<std::size_t>(nbins));
    const double pi = std::acos(-1.0);
    for (std::int32_t b = 0; b < nbins; ++b) {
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
    out.resize(static_cast<std::size_t>(nbins));
    for (std::int32_t b = 0; b < nbins; ++b) {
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

double wrap_fractional(double f) {
    const double w = f - std::floor(f);
    if (w >= 1.0) return std::nextafter(1.0, 0.0);
    return w;
}

}  // namespace velmora

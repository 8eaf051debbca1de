#include "pairs/lattice_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {

namespace {

void reduced_gram(const double G[3][3], int d, ReducedBasis &rb) {
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j < d; ++j) {
            long double s = 0.0L;
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < d; ++b)
                    s += static_cast<long double>(rb.U[a][i]) * static_cast<long double>(G[a][b]) *
                         static_cast<long double>(rb.U[b][j]);
            rb.Gr[i][j] = s;
        }
    }
}

#if defined(__SIZEOF_FLOAT128__)
using ExactSum = __float128;
#else
using ExactSum = long double;
#endif

// Integer adjugate of a unimodular U (det +-1): U^-1 = adj(U) / det. The entries of U
// are below 2^26 here; the products are formed in 128 bits.
bool integer_inverse(const std::int64_t U[3][3], int d, std::int64_t out[3][3]) {
    using Wide = __int128;
    if (d == 2) {
        const Wide det = Wide{U[0][0]} * U[1][1] - Wide{U[0][1]} * U[1][0];
        if (det != 1 && det != -1) return false;
        const std::int64_t s = static_cast<std::int64_t>(det);
        out[0][0] = U[1][1] * s;
        out[1][1] = U[0][0] * s;
        out[0][1] = -U[0][1] * s;
        out[1][0] = -U[1][0] * s;
        return true;
    }
    Wide C[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            C[i][j] = Wide{U[i1][j1]} * U[i2][j2] - Wide{U[i1][j2]} * U[i2][j1];
        }
    const Wide det = U[0][0] * C[0][0] + U[0][1] * C[0][1] + U[0][2] * C[0][2];
    if (det != 1 && det != -1) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = static_cast<std::int64_t>(C[j][i] * det);
    return true;
}

}  // namespace

// LLL reduction (delta 0.99) on the Gram matrix; the Gram matrix of the current basis is
// recomputed from G after every change, so rounding does not accumulate over the steps.
// Returns false when the basis cannot be reduced numerically (the lattice is degenerate).
bool lll_reduce(const double G[3][3], int d, ReducedBasis &rb) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rb.U[i][j] = (i == j) ? 1 : 0;
    int k = 1;
    for (std::int64_t iter = 0; iter < 4096; ++iter) {
        reduced_gram(G, d, rb);
        if (k >= d) return true;
        long double mu[3][3] = {};
        long double Bs[3] = {};
        for (int i = 0; i < d; ++i) {
            for (int j = 0; j < i; ++j) {
                long double s = rb.Gr[i][j];
                for (int l = 0; l < j; ++l) s -= mu[j][l] * mu[i][l] * Bs[l];
                mu[i][j] = s / Bs[j];
            }
            long double s = rb.Gr[i][i];
            for (int l = 0; l < i; ++l) s -= mu[i][l] * mu[i][l] * Bs[l];
            Bs[i] = s;
            if (!(Bs[i] > 0.0L) || !std::isfinite(static_cast<double>(Bs[i]))) return false;
        }
        bool changed = false;
        for (int j = k - 1; j >= 0; --j) {
            if (!(std::fabs(mu[k][j]) > 0.5L)) continue;
            if (!(std::fabs(mu[k][j]) < 1e15L)) return false;
            const std::int64_t q = std::llroundl(mu[k][j]);
            for (int a = 0; a < d; ++a) rb.U[a][k] -= q * rb.U[a][j];
            for (int l = 0; l < j; ++l) mu[k][l] -= static_cast<long double>(q) * mu[j][l];
            mu[k][j] -= static_cast<long double>(q);
            changed = true;
        }
        if (changed) continue;
        if (Bs[k] < (0.99L - mu[k][k - 1] * mu[k][k - 1]) * Bs[k - 1]) {
            for (int a = 0; a < d; ++a) std::swap(rb.U[a][k], rb.U[a][k - 1]);
            k = std::max(k - 1, 1);
        } else {
            ++k;
        }
    }
    return false;
}

// Inverse of the reduced Gram matrix (adjugate over determinant).
bool reduced_inverse(const ReducedBasis &rb, int d, long double out[3][3]) {
    const auto &A = rb.Gr;
    if (d == 2) {
        const long double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
        if (!(det > 0.0L)) return false;
        out[0][0] = A[1][1] / det;
        out[1][1] = A[0][0] / det;
        out[0][1] = out[1][0] = -A[0][1] / det;
        return true;
    }
    long double C[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            C[i][j] = A[i1][j1] * A[i2][j2] - A[i1][j2] * A[i2][j1];
        }
    }
    const long double det = A[0][0] * C[0][0] + A[0][1] * C[0][1] + A[0][2] * C[0][2];
    if (!(det > 0.0L)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = C[j][i] / det;
    return true;
}

LatticeReduction reduce_for_search(const double G[3][3], int dims) {
    LatticeReduction r;
    r.dims = dims;
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) r.Gr[i][j] = G[i][j];
    if (dims < 2) return r;
    double G3[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}};
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) G3[i][j] = G[i][j];
    ReducedBasis rb{};
    if (!lll_reduce(G3, dims, rb)) return r;
    const auto small = [](std::int64_t x) { return std::fabs(static_cast<double>(x)) <= kMaxReductionEntry; };
    bool identity = true;
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) {
            if (!small(rb.U[i][j])) return r;
            identity = identity && rb.U[i][j] == (i == j ? 1 : 0);
        }
    if (identity) return r;
    std::int64_t inv[3][3] = {};
    if (!integer_inverse(rb.U, dims, inv)) return r;
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j)
            if (!small(inv[i][j])) return r;
    // Image shifts n = U z for z of reduced coordinate differences of points in [0, 1)
    // (|z_l| <= 2 sum_m |U^-1_lm| + 1): every partial sum stays an exact double.
    for (int i = 0; i < dims; ++i) {
        double bound = 0.0;
        for (int l = 0; l < dims; ++l) {
            double z = 1.0;
            for (int m = 0; m < dims; ++m) z += 2.0 * std::fabs(static_cast<double>(inv[l][m]));
            bound += std::fabs(static_cast<double>(rb.U[i][l])) * z;
        }
        if (!(bound < 0x1p52)) return r;
    }
    r.identity = false;
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) {
            r.U[i][j] = static_cast<double>(rb.U[i][j]);
            r.Uinv[i][j] = static_cast<double>(inv[i][j]);
        }
    // U entries below 2^26 and G's 53-bit significands: each product U G U is exact
    // in quadruple precision, and the sums round once per term.
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) {
            ExactSum s = 0;
            for (int a = 0; a < dims; ++a)
                for (int b = 0; b < dims; ++b)
                    s += (static_cast<ExactSum>(rb.U[a][i]) * static_cast<ExactSum>(G[a][b])) *
                         static_cast<ExactSum>(rb.U[b][j]);
            r.Gr[i][j] = static_cast<double>(s);
        }
    return r;
}

}  // namespace velmora

#include "pairs/lattice_reduction.hpp"

#include "common/cell.hpp"
#include "pairs/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {

namespace {

#if defined(__SIZEOF_FLOAT128__)
using ExactSum = __float128;
#else
using ExactSum = long double;
#endif

// g * p exactly for an integer |p| < 2^102: p split into two parts of at most 52
// significant bits, each product exact in quadruple precision, then one sum.
ExactSum exact_product(double g, __int128 p) {
    const __int128 lo = p % (static_cast<__int128>(1) << 52);
    const auto hi = static_cast<double>(static_cast<std::int64_t>((p - lo) >> 52));
    const ExactSum G = g;
    return G * static_cast<ExactSum>(static_cast<double>(static_cast<std::int64_t>(lo))) +
           (G * static_cast<ExactSum>(hi)) * static_cast<ExactSum>(4503599627370496.0);  // 2^52
}

bool is_identity(const std::int64_t U[3][3], int d) {
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            if (U[i][j] != (i == j ? 1 : 0)) return false;
    return true;
}

// Gr = U^T G U with every product G_ab U_ai U_bj exact and the nine terms of an
// entry summed in quadruple precision (G itself when U = I). An entry whose products
// are exact in extended precision (|U_ai U_bj| < 2^11) and whose sum there cancels
// fewer than 10 of its 64 bits is accurate to double precision already, and is kept.
void reduced_gram(const double G[3][3], int d, const std::int64_t U[3][3], ExactSum Gr[3][3]) {
    const bool identity = is_identity(U, d);
    for (int i = 0; i < d; ++i)
        for (int j = i; j < d; ++j) {
            if (identity) {
                Gr[i][j] = Gr[j][i] = G[i][j];
                continue;
            }
            long double fast = 0.0L, magnitude = 0.0L;
            bool small = true;
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < d; ++b) {
                    small = small && U[a][i] < 2048 && U[a][i] > -2048 && U[b][j] < 2048 && U[b][j] > -2048;
                    const std::int64_t p = small ? U[a][i] * U[b][j] : 0;
                    small = small && p < 2048 && p > -2048;
                    if (!small) break;
                    const long double t = static_cast<long double>(G[a][b]) * static_cast<long double>(p);
                    fast += t;
                    magnitude += std::fabs(t);
                }
            if (small && std::fabs(fast) >= magnitude * 0x1p-10L) {
                Gr[i][j] = Gr[j][i] = fast;
                continue;
            }
            ExactSum s = 0;
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < d; ++b) s += exact_product(G[a][b], static_cast<__int128>(U[a][i]) * U[b][j]);
            Gr[i][j] = Gr[j][i] = s;
        }
}

// Integer adjugate of a unimodular U (det +-1): U^-1 = adj(U) / det, false when an entry
// of it exceeds kMaxBasisEntry. The entries of U are below kMaxBasisEntry; the products
// are formed in 128 bits.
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
            if (C[i][j] > kMaxBasisEntry || C[i][j] < -kMaxBasisEntry) return false;
        }
    const Wide det = U[0][0] * C[0][0] + U[0][1] * C[0][1] + U[0][2] * C[0][2];
    if (det != 1 && det != -1) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = static_cast<std::int64_t>(C[j][i] * det);
    return true;
}

}  // namespace

// LLL reduction (delta 0.99) on the Gram matrix; the Gram matrix of the current basis is
// formed again from G after every change (reduced_gram, accurate to a few ulps of each
// entry), so rounding neither accumulates over the steps nor flips the sign of the
// coefficient of a short vector against a long one.
// Returns false when the basis cannot be reduced (the lattice is degenerate).
bool lll_reduce(const double G[3][3], int d, ReducedBasis &rb) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rb.U[i][j] = (i == j) ? 1 : 0;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            if (!std::isfinite(G[i][j])) return false;
    ExactSum Gq[3][3] = {};
    int k = 1;
    for (std::int64_t iter = 0; iter < 4096; ++iter) {
        reduced_gram(G, d, rb.U, Gq);
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) rb.Gr[i][j] = static_cast<long double>(Gq[i][j]);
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
        if (k >= d) return true;
        bool changed = false;
        for (int j = k - 1; j >= 0; --j) {
            const long double m = mu[k][j];
            if (!(std::fabs(m) > 0.5L)) continue;
            if (!(std::fabs(m) < 1e15L)) return false;
            const std::int64_t q = std::llroundl(m);
            for (int a = 0; a < d; ++a) {
                rb.U[a][k] -= q * rb.U[a][j];
                if (rb.U[a][k] > kMaxBasisEntry || rb.U[a][k] < -kMaxBasisEntry) return false;
            }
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

void reciprocal_norms(const ReducedBasis &rb, const long double inv[3][3], int d, double rn[3]) {
    for (int k = 0; k < 3; ++k) {
        rn[k] = 0.0;
        if (k >= d) continue;
        long double s = 0.0L;
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b)
                s += static_cast<long double>(rb.U[k][a]) * inv[a][b] * static_cast<long double>(rb.U[k][b]);
        rn[k] = std::sqrt(std::max(static_cast<double>(s), 0.0));
    }
}

LatticeReduction reduce_for_search(const double G[3][3], int dims) {
    LatticeReduction r;
    r.dims = dims;
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) r.Gr[i][j] = G[i][j];
    if (dims < 2) {
        r.rn[0] = G[0][0] > 0.0 ? std::sqrt(1.0 / G[0][0]) : 0.0;
        return r;
    }
    double G3[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}};
    for (int i = 0; i < dims; ++i)
        for (int j = 0; j < dims; ++j) G3[i][j] = G[i][j];
    ReducedBasis rb{};
    long double Gri[3][3] = {};
    if (!lll_reduce(G3, dims, rb) || !reduced_inverse(rb, dims, Gri)) {
        double inv[3][3] = {};
        const double det = dims == 3 ? det3_first_row(&G3[0][0]) : G3[0][0] * G3[1][1] - G3[0][1] * G3[1][0];
        if (det > 0.0) adjugate_inverse3(&G3[0][0], det, &inv[0][0]);
        for (int k = 0; k < dims; ++k) r.rn[k] = std::sqrt(std::max(inv[k][k], 0.0));
        return r;
    }
    reciprocal_norms(rb, Gri, dims, r.rn);
    if (is_identity(rb.U, dims)) return r;
    std::int64_t inv[3][3] = {};
    if (!integer_inverse(rb.U, dims, inv)) return r;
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
            r.Gr[i][j] = static_cast<double>(rb.Gr[i][j]);
        }
    return r;
}

}  // namespace velmora

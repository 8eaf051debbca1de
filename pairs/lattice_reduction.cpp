#include "pairs/lattice_reduction.hpp"

#include "common/cell.hpp"
#include "pairs/lattice.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

namespace velmora {

namespace {

#if !defined(__SIZEOF_INT128__)
#error "lattice_reduction.cpp needs __int128 (a 64-bit GCC or Clang target)"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0 || defined(__FAST_MATH__)
#error "lattice_reduction.cpp: its error-free sums need each double operation rounded to double as written (FLT_EVAL_METHOD 0, no fast-math)"
#endif
static_assert(std::numeric_limits<long double>::is_iec559 && std::numeric_limits<long double>::digits >= 53 &&
                  std::numeric_limits<long double>::digits <= 113,
              "exact_gram_entry rounds to IEEE binary formats of 53 to 113 significand bits; this long double is none");

// s + e = a + b exactly, s = fl(a + b) (Knuth's TwoSum; any a, b whose sum does not overflow).
void two_sum(double a, double b, double &s, double &e) {
    s = a + b;
    const double bv = s - a;
    e = (a - (s - bv)) + (b - bv);
}

// The exact value of a sum of doubles as a nonoverlapping expansion: nonzero components of
// increasing magnitude, the lowest set bit of each above the highest set bit of the one before
// (so the largest component carries the sign of the sum). At most one component per value
// added: four per product, 36 for a 3 x 3 G.
struct Expansion {
    std::array<double, 36> c{};
    int n = 0;

    // Shewchuk's Grow-Expansion with the zero components dropped.
    void add(double b) {
        int m = 0;
        for (int k = 0; k < n; ++k) {
            double e;
            two_sum(b, c[k], b, e);
            if (e != 0.0) c[m++] = e;
        }
        if (b != 0.0) c[m++] = b;
        n = m;
    }
};

// g u v added exactly for integers |u|, |v| <= 2^53: g u = x + y by an exact product (the
// rounding error of a double times an integer of at most 53 bits is a double, down to the
// subnormals), then x v and y v likewise.
void add_product(Expansion &s, double g, double u, double v) {
    const double x = g * u;
    const double y = std::fma(g, u, -x);
    const double xv = x * v;
    const double yv = y * v;
    s.add(std::fma(x, v, -xv));
    s.add(std::fma(y, v, -yv));
    s.add(yv);
    s.add(xv);
}

bool is_power_of_two(double x) { return std::fabs(std::ldexp(x, -std::ilogb(x))) == 1.0; }

// The value of s times 2^scale rounded to nearest, ties to even, in T (binary, 53 to 113 bits).
// A power of two over a component of the other sign and the next exponent down subtracts
// exactly (Sterbenz); with those merged, the sum lies above half the largest component. That one
// scaled to [2^116, 2^117), the value is N + r: N an integer of 116 or 117 bits summed from the
// components at or above the scale's unit, 0 <= r < 1. The components are nonoverlapping, so r is
// nonzero exactly when the lowest of those has a fraction or one below them is nonzero, and r
// takes one from N when the largest below them is negative. N is then rounded to the precision of
// T. A sum of doubles is a multiple of 2^-1074, so where it is subnormal in T it has no bits to
// round off, and the last scaling is exact.
template <class T>
T round_expansion(const Expansion &s, int scale) {
    static_assert(std::numeric_limits<T>::digits >= 53 && std::numeric_limits<T>::digits <= 113 &&
                  std::numeric_limits<T>::min_exponent <= std::numeric_limits<double>::min_exponent);
    if (s.n == 0) return T(0);
    int n = s.n - 1;
    double top = s.c[n];
    while (n > 0 && is_power_of_two(top) && (s.c[n - 1] < 0.0) != (top < 0.0) &&
           std::ilogb(s.c[n - 1]) == std::ilogb(top) - 1)
        top += s.c[--n];
    const double sign = top < 0.0 ? -1.0 : 1.0;
    const int k = std::ilogb(top) - 116;
    __int128 N = 0;
    bool sticky = false;
    for (int m = n; m >= 0; --m) {
        const double c = sign * (m == n ? top : s.c[m]);
        if (std::ilogb(c) < k) {
            sticky = true;
            if (c < 0.0) N -= 1;
            break;
        }
        const double x = std::ldexp(c, -k);
        const double f = std::floor(x);
        N += static_cast<__int128>(f);
        if (x != f) {
            sticky = true;  // the components below lie under this fraction's lowest bit
            break;
        }
    }
    constexpr int P = std::numeric_limits<T>::digits;
    int bits = 0;
    for (__int128 t = N; t != 0; t >>= 1) ++bits;
    const int D = bits - P;  // low bits of N rounded off, 3 or more
    const __int128 q = N >> D, rem = N - (q << D), half = static_cast<__int128>(1) << (D - 1);
    const bool up = rem > half || (rem == half && (sticky || (q & 1) != 0));
    return static_cast<T>(sign) * std::ldexp(static_cast<T>(q + (up ? 1 : 0)), D + k + scale);
}

}  // namespace

template <class T>
T exact_gram_entry(const double G[3][3], int d, const std::int64_t U[3][3], int i, int j) {
    double largest = 0.0;
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) largest = std::max(largest, std::fabs(G[a][b]));
    if (!std::isfinite(largest)) return std::numeric_limits<T>::quiet_NaN();
    if (largest == 0.0) return T(0);
    // Below 2^900 every partial sum (of at most 36 terms below 2^1006) stays finite.
    const int scale = std::max(std::ilogb(largest) - 899, 0);
    Expansion s;
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b)
            add_product(s, std::ldexp(G[a][b], -scale), static_cast<double>(U[a][i]), static_cast<double>(U[b][j]));
    return round_expansion<T>(s, scale);
}

template double exact_gram_entry<double>(const double G[3][3], int d, const std::int64_t U[3][3], int i, int j);
template long double exact_gram_entry<long double>(const double G[3][3], int d, const std::int64_t U[3][3], int i, int j);

namespace {

bool is_identity(const std::int64_t U[3][3], int d) {
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            if (U[i][j] != (i == j ? 1 : 0)) return false;
    return true;
}

// Gr = U^T G U, each entry the exact sum rounded once to long double (G itself when U = I).
void reduced_gram(const double G[3][3], int d, const std::int64_t U[3][3], long double Gr[3][3]) {
    const bool identity = is_identity(U, d);
    for (int i = 0; i < d; ++i)
        for (int j = i; j < d; ++j)
            Gr[i][j] = Gr[j][i] =
                identity ? static_cast<long double>(G[i][j]) : exact_gram_entry<long double>(G, d, U, i, j);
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
// formed again from G after every change (reduced_gram, each entry correctly rounded), so
// rounding neither accumulates over the steps nor flips the sign of the
// coefficient of a short vector against a long one.
// Returns false when the basis cannot be reduced (the lattice is degenerate).
bool lll_reduce(const double G[3][3], int d, ReducedBasis &rb) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rb.U[i][j] = (i == j) ? 1 : 0;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            if (!std::isfinite(G[i][j])) return false;
    int k = 1;
    for (std::int64_t iter = 0; iter < 4096; ++iter) {
        reduced_gram(G, d, rb.U, rb.Gr);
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

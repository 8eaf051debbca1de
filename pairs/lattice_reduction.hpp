// Reduced bases of the lattice of integer shift vectors under a metric G.
//
// A lattice subspace with metric G (dims x dims, symmetric positive definite)
// has the integer vectors as its periodic shifts. A heavily sheared cell
// describes a lattice that an LLL-reduced basis shows to be no harder than a
// cube: the columns of the unimodular integer matrix U are short, nearly
// orthogonal lattice vectors, and Gr = U^T G U is well conditioned. Searches
// over lattice vectors (the shortest vector, the candidate images of a pair)
// then work on a few reduced coordinates y with c = U y, instead of on
// coefficient ranges that grow with the shear. Plain C++, pure functions.
#pragma once

#include <cstdint>

namespace velmora {

// U (columns = reduced basis vectors in the original coefficients) and its Gram
// matrix Gr = U^T G U, each entry the exact value of its sum of products rounded once
// to long double (exact_gram_entry): accurate to half an ulp of long double, at least
// a double's precision, however large the entries of U are.
struct ReducedBasis {
    std::int64_t U[3][3];
    long double Gr[3][3];
};

// Largest entry of U the reduction builds (its products stay exact in 128 bits).
inline constexpr std::int64_t kMaxBasisEntry = std::int64_t{1} << 50;

// Entry (i, j) of U^T G U over the first d rows and columns of G: the exact value of
// sum_ab G_ab U_ai U_bj rounded once to T (double or long double), to nearest with ties
// to even. It is formed in doubles alone, by error-free products (std::fma) and sums
// into a nonoverlapping expansion whose value is rounded with 128-bit integers, so it
// holds whatever the width of long double. For finite G (else NaN) and |U_ab| <= 2^53.
// A G with an entry of 2^900 or more is first scaled down by a power of two 2^s (so that
// no partial sum overflows), which drops the bits of its entries below 2^(s - 1074).
// Defined for T = double and T = long double.
template <class T>
T exact_gram_entry(const double G[3][3], int d, const std::int64_t U[3][3], int i, int j);

// LLL reduction (delta 0.99) of the first d rows and columns of G (d = 2 or 3),
// every step on the accurate Gram matrix of the current basis, so that it ends on
// every positive definite G. False when the basis cannot be reduced (G is not
// positive definite, not finite, or needs coefficients beyond kMaxBasisEntry).
bool lll_reduce(const double G[3][3], int d, ReducedBasis &rb);

// Inverse of the reduced Gram matrix (adjugate over determinant); false when its
// determinant is not positive.
bool reduced_inverse(const ReducedBasis &rb, int d, long double out[3][3]);

// Reciprocal norms rn_k = sqrt((G^-1)_kk) of the lattice, with G^-1 = U Gr^-1 U^T:
// row k of U in the well-conditioned form of Gr^-1 (from reduced_inverse), so rn_k
// keeps its relative accuracy where the adjugate inverse of G itself loses it.
void reciprocal_norms(const ReducedBasis &rb, const long double inv[3][3], int d, double rn[3]);

// The reduction as the pair search uses it: U, its integer inverse, Gr (the
// ReducedBasis one in double) and the reciprocal norms of G (reciprocal_norms; from
// the adjugate inverse of G, 0 where it is not positive, when G cannot be reduced).
struct LatticeReduction {
    int dims = 3;
    bool identity = true;  // U = I (the given basis is already reduced)
    double U[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double Uinv[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double Gr[3][3] = {};
    double rn[3] = {0, 0, 0};
};

// Reduction of the leading dims x dims block of G (dims 1 to 3). Falls back to the
// identity (with Gr = G) when the basis cannot be reduced, or when U is so large that
// the image shifts U z of reduced coordinate differences would not be exact doubles.
LatticeReduction reduce_for_search(const double G[3][3], int dims);

}  // namespace velmora

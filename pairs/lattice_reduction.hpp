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
// matrix Gr = U^T G U in extended precision, as the reduction steps use it.
struct ReducedBasis {
    std::int64_t U[3][3];
    long double Gr[3][3];
};

// LLL reduction (delta 0.99) of the first d rows and columns of G (d = 2 or 3).
// False when the basis cannot be reduced numerically (a degenerate lattice).
bool lll_reduce(const double G[3][3], int d, ReducedBasis &rb);

// Inverse of the reduced Gram matrix (adjugate over determinant); false when its
// determinant is not positive.
bool reduced_inverse(const ReducedBasis &rb, int d, long double out[3][3]);

// The reduction as the pair search uses it: U, its integer inverse, and Gr formed
// from G with exact products and one rounding per sum (quadruple precision), so
// that Gr is accurate to a few ulps however large the entries of U are.
struct LatticeReduction {
    int dims = 3;
    bool identity = true;  // U = I (the given basis is already reduced)
    double U[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double Uinv[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double Gr[3][3] = {};
};

// Largest entry of U or U^-1 the pair search accepts; beyond it the reduced
// coordinates of an atom would lose their precision.
inline constexpr double kMaxReductionEntry = 67108864.0;  // 2^26

// Reduction of the leading dims x dims block of G (dims 1 to 3). Falls back to the
// identity (with Gr = G) when the basis cannot be reduced, or when U is so large that
// the image shifts U z of reduced coordinate differences would not be exact doubles.
LatticeReduction reduce_for_search(const double G[3][3], int dims);

}  // namespace velmora

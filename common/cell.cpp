/*
 * Forms the inverse of a row-major 3x3 matrix as its transposed cofactor matrix times the
 * reciprocal of a determinant the caller supplies.
 */
#include "common/cell.hpp"

namespace velmora {

void adjugate_inverse3(const double *M, double det, double *inv) {
    const double r = 1.0 / det;
    double C[3][3];
    C[0][0] = M[4] * M[8] - M[5] * M[7];
    C[0][1] = -(M[3] * M[8] - M[5] * M[6]);
    C[0][2] = M[3] * M[7] - M[4] * M[6];
    C[1][0] = -(M[1] * M[8] - M[2] * M[7]);
    C[1][1] = M[0] * M[8] - M[2] * M[6];
    C[1][2] = -(M[0] * M[7] - M[1] * M[6]);
    C[2][0] = M[1] * M[5] - M[2] * M[4];
    C[2][1] = -(M[0] * M[5] - M[2] * M[3]);
    C[2][2] = M[0] * M[4] - M[1] * M[3];
    // The reciprocal is taken once and used for all nine products, so inv[3 i + j] reads the
    // cofactor table column by column.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) inv[3 * i + j] = C[j][i] * r;
}

}  // namespace velmora

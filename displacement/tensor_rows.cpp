/*
 * Normalises each non-zero lag's six sums and writes them as symmetric 3 x 3 rows; rows of lag 0
 * are not written.
 */
#include "displacement/tensor_rows.hpp"

namespace velmora {

void write_normalised_tensor_rows(const double *sums, const std::int32_t *lags, std::int64_t K, std::int64_t T,
                                  std::int64_t n_sel, double *out) {
    for (std::int64_t k = 0; k < K; ++k) {
        if (lags[k] == 0) continue;
        // For T = 10, lag 3 and n_sel = 4, inv = 1 / 28.
        const double inv = 1.0 / (static_cast<double>(T - lags[k]) * static_cast<double>(n_sel));
        const double *s = sums + k * 6;
        const double xx = s[0] * inv, yy = s[1] * inv, zz = s[2] * inv;
        const double xy = s[3] * inv, xz = s[4] * inv, yz = s[5] * inv;
        double *r = out + k * 9;
        r[0] = xx; r[1] = xy; r[2] = xz;
        r[3] = xy; r[4] = yy; r[5] = yz;
        r[6] = xz; r[7] = yz; r[8] = zz;
    }
}

}  // namespace velmora

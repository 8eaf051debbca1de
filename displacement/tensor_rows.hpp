// (K, 3, 3) symmetric tensor results built from six sums per lag.
#pragma once

#include <cstdint>

namespace velmora {

// out[k] = sums[k][xx, yy, zz, xy, xz, yz] * (1 / ((T - lags[k]) * n_sel)), written
// as the symmetric 3 x 3 row [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]; rows of
// lag 0 are left as they are (zero).
void write_normalised_tensor_rows(const double *sums, const std::int32_t *lags, std::int64_t K, std::int64_t T,
                                  std::int64_t n_sel, double *out);

}  // namespace velmora

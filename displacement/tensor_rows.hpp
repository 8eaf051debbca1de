// (K, 3, 3) symmetric tensor results built from six sums per lag.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>

namespace velmora {

// New zero-filled float64 (K, 3, 3) array.
pybind11::array_t<double> zeroed_tensor_rows(std::int64_t K);

// Row k = sums[k][xx, yy, zz, xy, xz, yz] * 1 / ((T - lags[k]) * n_sel), written
// symmetrically; rows of lag 0 stay zero.
void write_normalised_tensor_rows(pybind11::array_t<double> &out, const std::vector<double> &sums,
                                  const std::int32_t *lags, std::int64_t K, std::int64_t T,
                                  std::int64_t n_sel);

}  // namespace velmora

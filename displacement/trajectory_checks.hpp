// Argument checks of the displacement functions and the validation sequence
// shared by the single-curve functions (msd_tensor, cmsd_tensor, alpha2, kappa4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/validation.hpp"
#include "displacement/lanes.hpp"

namespace velmora {

namespace py = pybind11;

void check_pos_shape(const py::buffer_info &view, py::ssize_t item_size);
void check_sum_pos_shape(const py::buffer_info &view, const std::string &name);

// A float64 (T, 3) buffer given by the caller (drift_center, sum_pos); the view
// stays held, so the data stay valid, for as long as this record lives.
struct RowsBuffer {
    py::buffer_info view;
    const double *data() const { return static_cast<const double *>(view.ptr); }
};

// Requests obj's buffer and checks dtype "d", the (T, 3) layout and T rows.
RowsBuffer acquire_rows_buffer(py::handle obj, const std::string &name, std::int64_t T);

// Everything the single-curve functions have validated; holds the buffer views
// that the workers read while the interpreter lock is released.
struct SingleCurveArgs {
    py::buffer_info pos_view;
    bool is_float32 = false;
    std::int64_t T = 0;
    std::int64_t N = 0;
    py::array_t<std::int32_t, py::array::c_style> lag_array;
    ArrayView<std::int32_t> lag_view;  // aligned for the workers
    const std::int32_t *lags = nullptr;
    std::int64_t K = 0;
    AtomSelection sel;
    std::optional<RowsBuffer> drift;

    template <class F>
    TrajectoryView<F> view() const {
        return {static_cast<const F *>(pos_view.ptr), T, N, drift ? drift->data() : nullptr};
    }
};

SingleCurveArgs validate_single_curve(const py::array &pos, py::handle lags, py::handle drift_center,
                                      std::int64_t atom_start, std::int64_t atom_count,
                                      py::handle atom_indices);

}  // namespace velmora

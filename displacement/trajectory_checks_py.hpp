// Argument checks of the displacement functions: the position and (T, 3) row
// shape checks, the caller's float64 row buffers, and the validated positions
// in their float type.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/validation.hpp"
#include "displacement/lanes.hpp"

namespace velmora {

namespace py = pybind11;

void check_pos_shape(const py::buffer_info &view, py::ssize_t item_size);
void check_sum_pos_shape(const py::buffer_info &view, const std::string &name);

// A float64 (T, 3) buffer given by the caller (drift_center, sum_pos), held and
// aligned for the workers.
using RowsBuffer = ArrayView<double>;

// Requests obj's buffer and checks dtype "d", the (T, 3) layout and T rows.
RowsBuffer acquire_rows_buffer(py::handle obj, const std::string &name, std::int64_t T);

// Positions (T, N, 3) that passed check_pos_shape, in their float type, aligned
// for the kernels; the buffer view is held while the record lives.
struct Positions {
    bool is_float32 = false;
    std::int64_t T = 0;
    std::int64_t N = 0;
    ArrayView<float> f32;
    ArrayView<double> f64;

    Positions() = default;
    Positions(py::buffer_info view, bool is_float32);

    template <class F>
    const F *data() const {
        if constexpr (std::is_same_v<F, float>)
            return f32.data();
        else
            return f64.data();
    }
    template <class F>
    TrajectoryView<F> trajectory(const double *drift) const {
        return {data<F>(), T, N, drift};
    }
};

}  // namespace velmora

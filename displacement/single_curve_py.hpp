// The binding prelude of the four single-curve displacement functions
// (msd_tensor, cmsd_tensor, alpha2, kappa4): the shared validation sequence,
// the thread count and the t1-block driver run without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "common/validation.hpp"
#include "common/work.hpp"
#include "displacement/lanes.hpp"
#include "displacement/trajectory_checks_py.hpp"

namespace velmora {

namespace py = pybind11;

// Everything the single-curve functions have validated; holds the buffer views
// that the workers read while the interpreter lock is released.
struct SingleCurveArgs {
    Positions pos;
    std::int64_t T = 0;
    std::int64_t N = 0;
    py::array_t<std::int32_t, py::array::c_style> lag_array;
    ArrayView<std::int32_t> lag_view;  // aligned for the workers
    const std::int32_t *lags = nullptr;
    std::int64_t K = 0;
    AtomSelection sel;
    std::optional<RowsBuffer> drift;

    const double *drift_rows() const { return drift ? drift->data() : nullptr; }
    template <class F>
    TrajectoryView<F> view() const {
        return pos.trajectory<F>(drift_rows());
    }
};

// pos, lags, atom selection, lag values and drift_center, checked in this order.
SingleCurveArgs validate_single_curve(const py::array &pos, py::handle lags, py::handle drift_center,
                                      std::int64_t atom_start, std::int64_t atom_count,
                                      py::handle atom_indices);

// The call's sums without the interpreter lock: sums(TrajectoryView<F>) with F
// the float type of pos runs the t1-block driver (t1_blocks.hpp).
template <class Sums>
std::vector<double> single_curve_sums(const SingleCurveArgs &a, Sums &&sums) {
    py::gil_scoped_release nogil;
    return with_float_type(a.pos.is_float32, [&](auto type) {
        using F = typename decltype(type)::type;
        return sums(a.view<F>());
    });
}

}  // namespace velmora

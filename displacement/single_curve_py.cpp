/*
 * Validates the arguments of the single-curve functions. When lags is None, it supplies every lag
 * from 0 to T-1 as int32, so a call without lags covers each frame offset.
 */
#include "displacement/single_curve_py.hpp"

#include <algorithm>

namespace velmora {

namespace {

// For example, T = 4 gives {0, 1, 2, 3}; each index is narrowed to int32.
py::array_t<std::int32_t, py::array::c_style> default_lags(std::int64_t T) {
    py::array_t<std::int32_t, py::array::c_style> arr(static_cast<py::ssize_t>(T));
    auto *p = arr.mutable_data();
    for (std::int64_t i = 0; i < T; ++i) p[i] = static_cast<std::int32_t>(i);
    return arr;
}

}  // namespace

SingleCurveArgs validate_single_curve(const py::array &pos, py::handle lags, py::handle drift_center,
                                      std::int64_t atom_start, std::int64_t atom_count,
                                      py::handle atom_indices) {
    SingleCurveArgs a;
    py::buffer_info pos_view = pos.request();
    if (lags.is_none()) {
        // pos needs a first axis before its length can size the default lags; the full shape check
        // comes later.
        if (pos_view.ndim < 1) fail("pos must be a 3D array (T,N,3)");
        a.lag_array = default_lags(pos_view.shape[0]);
    } else {
        a.lag_array = py::array_t<std::int32_t, py::array::c_style>(py::reinterpret_borrow<py::object>(lags));
    }
    const bool is_float32 = is_float32_format(pos_view, "pos dtype must be float32 or float64");
    check_pos_shape(pos_view, is_float32 ? 4 : 8);
    a.T = pos_view.shape[0];
    a.N = pos_view.shape[1];
    if (a.lag_array.ndim() != 1) fail("lags must be a 1D int32 array");
    a.sel = resolve_atom_selection(atom_indices, atom_start, atom_count, a.N);
    a.K = a.lag_array.shape(0);
    // lags is taken from the aligned view once the array is final. validate_lags then checks its K
    // values against T.
    a.lag_view = typed_view<std::int32_t>(a.lag_array, "lags");
    a.lags = a.lag_view.data();
    validate_lags(a.lags, a.K, a.T);
    if (!drift_center.is_none()) a.drift = acquire_rows_buffer(drift_center, "drift_center", a.T);
    a.pos = Positions(std::move(pos_view), is_float32);
    return a;
}

}  // namespace velmora

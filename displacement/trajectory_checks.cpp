/*
 * Checks the positions, lags, selection and optional drift rows that the single-curve displacement
 * functions receive, and gathers them into a SingleCurveArgs. Each failed check calls fail with a
 * message naming the argument.
 */
#include "displacement/trajectory_checks.hpp"

namespace velmora {

namespace {

// With no lags given, this builds 0, 1, ..., T - 1, one lag per frame.
py::array_t<std::int32_t, py::array::c_style> default_lags(std::int64_t T) {
    py::array_t<std::int32_t, py::array::c_style> arr(static_cast<py::ssize_t>(T));
    auto *p = arr.mutable_data();
    for (std::int64_t i = 0; i < T; ++i) p[i] = static_cast<std::int32_t>(i);
    return arr;
}

}  // namespace

void check_pos_shape(const py::buffer_info &view, py::ssize_t item_size) {
    if (view.ndim != 3) fail("pos must be a 3D array (T,N,3)");
    if (view.shape[2] != 3) fail("pos.shape[2] must be 3");
    if (view.shape[0] <= 0 || view.shape[1] <= 0) fail("pos has empty dimensions");
    const auto &s = view.strides;
    // Strides are in bytes. For float32 with N = 5, the expected strides are {60, 12, 4}.
    if (s[2] != item_size || s[1] != 3 * item_size || s[0] != 3 * view.shape[1] * item_size)
        fail("pos must be C-contiguous with shape (T,N,3)");
}

void check_sum_pos_shape(const py::buffer_info &view, const std::string &name) {
    if (view.ndim != 2) fail(name + " must be a 2D array (T,3)");
    if (view.shape[1] != 3) fail(name + ".shape[1] must be 3");
    if (view.shape[0] <= 0) fail(name + " has empty dimensions");
    // 8 and 24 bytes are one float64 and a row of three of them.
    if (view.strides[1] != 8 || view.strides[0] != 24)
        fail(name + " must be C-contiguous with shape (T,3)");
}

RowsBuffer acquire_rows_buffer(py::handle obj, const std::string &name, std::int64_t T) {
    RowsBuffer buf{request_buffer(obj)};
    // "d" is the buffer format code for float64.
    if (buf.view.format != "d") fail(name + " dtype must be float64");
    check_sum_pos_shape(buf.view, name);
    if (buf.view.shape[0] != T) fail(name + " must have the same leading dimension as pos");
    return buf;
}

SingleCurveArgs validate_single_curve(const py::array &pos, py::handle lags, py::handle drift_center,
                                      std::int64_t atom_start, std::int64_t atom_count,
                                      py::handle atom_indices) {
    SingleCurveArgs a;
    a.pos_view = pos.request();
    if (lags.is_none()) {
        // Default lags read shape[0] before check_pos_shape runs, so the dimension count is
        // checked first.
        if (a.pos_view.ndim < 1) fail("pos must be a 3D array (T,N,3)");
        a.lag_array = default_lags(a.pos_view.shape[0]);
    } else {
        a.lag_array = py::array_t<std::int32_t, py::array::c_style>(py::reinterpret_borrow<py::object>(lags));
    }
    a.is_float32 = is_float32_format(a.pos_view, "pos dtype must be float32 or float64");
    check_pos_shape(a.pos_view, a.is_float32 ? 4 : 8);
    a.T = a.pos_view.shape[0];
    a.N = a.pos_view.shape[1];
    if (a.lag_array.ndim() != 1) fail("lags must be a 1D int32 array");
    // The selection is resolved against N, the atom count of pos.
    a.sel = resolve_atom_selection(atom_indices, atom_start, atom_count, a.N);
    a.K = a.lag_array.shape(0);
    a.lag_view = typed_view<std::int32_t>(a.lag_array, "lags");
    // The lag pointer is taken from the view and then checked against T.
    a.lags = a.lag_view.data();
    validate_lags(a.lags, a.K, a.T);
    // The drift rows must match T, the frame count of pos; their view stays held in a.drift.
    if (!drift_center.is_none()) a.drift = acquire_rows_buffer(drift_center, "drift_center", a.T);
    return a;
}

}  // namespace velmora

/*
 * Checks the Python buffers of the displacement functions and calls fail on the first mismatch:
 * positions must be a non-empty C-contiguous (T, N, 3) array, and each caller row buffer must be a
 * float64 C-contiguous (T, 3) array with pos's T rows. Positions then holds the checked view in
 * the ArrayView of its float type, and the other view stays default.
 */
#include "displacement/trajectory_checks_py.hpp"

namespace velmora {

void check_pos_shape(const py::buffer_info &view, py::ssize_t item_size) {
    if (view.ndim != 3) fail("pos must be a 3D array (T,N,3)");
    if (view.shape[2] != 3) fail("pos.shape[2] must be 3");
    if (view.shape[0] <= 0 || view.shape[1] <= 0) fail("pos has empty dimensions");
    const auto &s = view.strides;
    // Strides are in bytes. For N = 5 float32 atoms (item_size 4), the strides must be 4, 12 and
    // 60.
    if (s[2] != item_size || s[1] != 3 * item_size || s[0] != 3 * view.shape[1] * item_size)
        fail("pos must be C-contiguous with shape (T,N,3)");
}

void check_sum_pos_shape(const py::buffer_info &view, const std::string &name) {
    if (view.ndim != 2) fail(name + " must be a 2D array (T,3)");
    if (view.shape[1] != 3) fail(name + ".shape[1] must be 3");
    if (view.shape[0] <= 0) fail(name + " has empty dimensions");
    // The strides are fixed at 8 and 24 bytes, so they hold only for an 8-byte item type.
    // acquire_rows_buffer checks dtype "d" before calling this.
    if (view.strides[1] != 8 || view.strides[0] != 24)
        fail(name + " must be C-contiguous with shape (T,3)");
}

RowsBuffer acquire_rows_buffer(py::handle obj, const std::string &name, std::int64_t T) {
    py::buffer_info view = request_buffer(obj);
    if (view.format != "d") fail(name + " dtype must be float64");
    check_sum_pos_shape(view, name);
    if (view.shape[0] != T) fail(name + " must have the same leading dimension as pos");
    return RowsBuffer(std::move(view), name);
}

// T and N are read from the view before it is moved into f32 or f64.
Positions::Positions(py::buffer_info view, bool f32) : is_float32(f32), T(view.shape[0]), N(view.shape[1]) {
    if (is_float32)
        this->f32 = ArrayView<float>(std::move(view), "pos");
    else
        f64 = ArrayView<double>(std::move(view), "pos");
}

}  // namespace velmora

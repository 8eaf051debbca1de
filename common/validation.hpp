// Argument checks shared by every extension module: NumPy array requirements,
// dtype and layout checks, typed acquisition, the atom selection record and the
// lag-list check. All failures are std::invalid_argument (ValueError in Python)
// with fixed messages, raised by fail() (common/errors.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "common/errors.hpp"

namespace velmora {

namespace py = pybind11;

// Message suffix of every "not an ndarray" refusal.
inline constexpr const char *kNotNdarray =
    " must be a NumPy ndarray/memmap; implicit array conversion is not allowed.";

// The object must be a numpy.ndarray (or a subclass such as memmap).
py::array require_ndarray(py::handle obj, const std::string &name);

void require_dtype_float32(const py::buffer_info &view, const std::string &name);
void require_dtype_float64(const py::buffer_info &view, const std::string &name);
// Exact packed row-major strides in every dimension (extent-1 dimensions included).
void require_c_contiguous(const py::buffer_info &view, const std::string &name);
// The same test: the message suffix of the first mismatch (last axis first, then
// from the second-to-last axis down), or nullptr for a packed layout.
const char *c_contiguity_fault(const py::buffer_info &view);

// The validated array: the caller's object itself, dtype and C order checked.
py::array require_float32_array(py::handle obj, const std::string &name);
py::array require_float64_array(py::handle obj, const std::string &name);
py::array require_int32_array(py::handle obj, const std::string &name);

// Buffer view (strides and format) of any exporter; the exporter's own error propagates.
py::buffer_info request_buffer(py::handle obj);

// True when the array's dtype descriptor is NumPy's built-in descriptor of T
// itself (identity, not equality: a byte-swapped or separately built equal
// descriptor does not match).
template <class T>
bool has_builtin_dtype(const py::array &arr) {
    return arr.dtype().is(py::dtype::of<T>());
}

// The float path of a positions buffer from its format string: exactly "f" is
// float32 (true), exactly "d" float64 (false); anything else fails with msg.
bool is_float32_format(const py::buffer_info &view, const std::string &msg);

// The float path of two position arrays of one dtype: both must be NumPy arrays
// (the first checked first), then the first's format picks the path as
// is_float32_format does (else msg), and the second must have that dtype and be
// C-contiguous (the messages of require_dtype_float32/64 and
// require_c_contiguous with second_name).
bool is_float32_pair(py::handle first, const std::string &first_name, py::handle second,
                     const std::string &second_name, const std::string &msg);

// Calls fn(std::type_identity<float>{}) or fn(std::type_identity<double>{}):
// one body instantiated for both position types.
template <class Fn>
decltype(auto) with_float_type(bool is_float32, Fn &&fn) {
    if (is_float32) return std::forward<Fn>(fn)(std::type_identity<float>{});
    return std::forward<Fn>(fn)(std::type_identity<double>{});
}

// Typed, read-only view of a C-contiguous buffer: data pointer, shape, element
// count. The data are read in place when the pointer is aligned for T; a
// misaligned buffer (such as np.frombuffer(buf, dtype, count, offset=1)) is
// copied once, byte-wise, into aligned storage owned by the view, so that no
// kernel reads a T through a misaligned pointer. The view holds the buffer
// request (and so the exporter) while it lives: create and destroy it with the
// interpreter lock held; data() may be read without it.
template <class T>
class ArrayView {
  public:
    ArrayView() = default;
    // `name` names the aligned copy if its allocation fails.
    ArrayView(py::buffer_info view, const std::string &name);

    const T *data() const { return data_; }
    std::int64_t size() const { return size_; }
    std::int64_t ndim() const { return static_cast<std::int64_t>(view_.ndim); }
    std::int64_t shape(std::int64_t i) const { return static_cast<std::int64_t>(view_.shape[i]); }
    const T &operator[](std::int64_t i) const { return data_[i]; }

  private:
    py::buffer_info view_;
    std::vector<T> copy_;
    const T *data_ = nullptr;
    std::int64_t size_ = 0;
};

extern template class ArrayView<float>;
extern template class ArrayView<double>;
extern template class ArrayView<std::int32_t>;
extern template class ArrayView<std::int64_t>;

// Typed view of an array whose dtype and C order the caller has checked.
template <class T>
ArrayView<T> typed_view(const py::array &arr, const std::string &name) {
    return ArrayView<T>(arr.request(), name);
}

// require_float32_array / require_float64_array / require_int32_array (by T),
// then the typed view of the validated array.
template <class T>
ArrayView<T> acquire_array(py::handle obj, const std::string &name);
template <>
ArrayView<float> acquire_array<float>(py::handle obj, const std::string &name);
template <>
ArrayView<double> acquire_array<double>(py::handle obj, const std::string &name);
template <>
ArrayView<std::int32_t> acquire_array<std::int32_t>(py::handle obj, const std::string &name);

// A new C-contiguous array of the given shape, zero-filled.
template <class T>
py::array_t<T> zeroed_array(std::initializer_list<py::ssize_t> shape) {
    py::array_t<T> out{std::vector<py::ssize_t>(shape)};
    std::fill_n(out.mutable_data(), out.size(), T{});
    return out;
}

// Builds the selection from atom_start / atom_count / atom_indices for N atoms.
AtomSelection resolve_atom_selection(py::handle atom_indices, std::int64_t atom_start,
                                     std::int64_t atom_count, std::int64_t n_atoms);

// The lag list of T frames: K >= 1 values, each in [0, T), strictly increasing.
// The first offending element decides the message; its range test comes first.
void validate_lags(const std::int32_t *lags, std::int64_t K, std::int64_t T);

// A size that must fit a signed 32-bit integer: above 2147483647 is refused
// with "size exceeds int range".
void require_int_range(std::int64_t n);

// n_threads < 1 is refused with "n_threads must be >= 1".
void require_positive_threads(std::int64_t n_threads);

}  // namespace velmora

// Argument checks shared by every extension module: NumPy array requirements,
// dtype and layout checks, typed acquisition, the atom selection record, the
// lag-list check, and the shape, size, count and frame-range checks that the
// modules repeat. Failures are std::invalid_argument (ValueError in Python) with
// fixed messages, raised by fail() (common/errors.hpp); where modules differ in
// a check's text or exception type, the check takes the message and the
// ErrorKind, so every module keeps its own messages, types and order.
//
// Three dtype tests, each with its own meaning (a module keeps the one it uses):
//   - the buffer format string (require_dtype_float32/64, is_float32_format):
//     exactly "f" / "d", so an explicit byte-order prefix fails;
//   - NumPy's built-in descriptor itself (has_builtin_dtype): identity, so a
//     byte-swapped or separately built equal descriptor fails;
//   - the kind character and item size in native byte order (has_native_dtype).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "common/errors.hpp"
#include "common/sampled_frames.hpp"

namespace velmora {

namespace py = pybind11;

// Message suffix of every "not an ndarray" refusal.
inline constexpr const char *kNotNdarray =
    " must be a NumPy ndarray/memmap; implicit array conversion is not allowed.";

// The object must be a numpy.ndarray (or a subclass such as memmap).
py::array require_ndarray(py::handle obj, const std::string &name);

void require_dtype_float32(const py::buffer_info &view, const std::string &name);
void require_dtype_float64(const py::buffer_info &view, const std::string &name);
// Exact packed row-major strides in every dimension (extent-1 dimensions
// included), tested last axis first, then from the second-to-last axis down:
// name + " must be C-contiguous (last stride mismatch)." or
// name + " must be C-contiguous (stride mismatch).", raised as `kind`.
void require_c_contiguous(const py::buffer_info &view, const std::string &name,
                          ErrorKind kind = ErrorKind::value);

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

// A dtype of the given kind character and item size in the machine's byte
// order (a byte-swapped array would otherwise be read as native numbers).
bool has_native_dtype(const py::array &arr, char kind, py::ssize_t itemsize);

// has_native_dtype, else msg raised as `kind_of_error`.
void require_native_dtype(const py::array &arr, char kind, py::ssize_t itemsize, const std::string &msg,
                          ErrorKind kind_of_error);

// The float path by has_native_dtype: float32 (true) or float64 (false), else
// msg raised as `kind`.
bool is_native_float32(const py::array &arr, const std::string &msg, ErrorKind kind);

// The item size, 4 or 8, of a one-dimensional packed array of NumPy's built-in
// int32 or int64 descriptor (stride equal to the item size); 0 for anything else.
int packed_index_width(const py::array &arr, const py::buffer_info &view);

// The float path of a positions buffer from its format string: exactly "f" is
// float32 (true), exactly "d" float64 (false); anything else fails with msg.
bool is_float32_format(const py::buffer_info &view, const std::string &msg);

// require_ndarray(obj, name), then is_float32_format of its buffer with msg.
bool is_float32_array(py::handle obj, const std::string &name, const std::string &msg);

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

// zeroed_array, refused unless writeable (std::domain_error "array is not
// writeable", ValueError; a new array always passes).
template <class T>
py::array_t<T> writeable_zeroed_array(std::initializer_list<py::ssize_t> shape) {
    py::array_t<T> out = zeroed_array<T>(shape);
    if (!out.writeable()) throw std::domain_error("array is not writeable");
    return out;
}

// Shapes. A pattern lists every dimension's extent, kAnyExtent where any
// extent passes: {kAnyExtent, kAnyExtent, 3} is (T, N, 3), {kAnyExtent} a vector.
inline constexpr std::int64_t kAnyExtent = -1;
using ShapePattern = std::initializer_list<std::int64_t>;

// The shapes most arguments take: frames of points (T, N, 3), frames of cell
// matrices (T, 3, 3) and rows [begin, end) of slices (S, 2).
inline constexpr ShapePattern kFramesOfPoints = {kAnyExtent, kAnyExtent, 3};
inline constexpr ShapePattern kCellMatrices = {kAnyExtent, 3, 3};
inline constexpr ShapePattern kSliceRows = {kAnyExtent, 2};

namespace detail {
template <class Extent>
bool shape_matches(std::int64_t ndim, Extent &&extent, ShapePattern pattern) {
    if (ndim != static_cast<std::int64_t>(pattern.size())) return false;
    std::int64_t d = 0;
    for (const std::int64_t want : pattern) {
        if (want != kAnyExtent && extent(d) != want) return false;
        ++d;
    }
    return true;
}
}  // namespace detail

inline bool has_shape(const py::buffer_info &view, ShapePattern pattern) {
    return detail::shape_matches(
        static_cast<std::int64_t>(view.ndim), [&](std::int64_t d) { return static_cast<std::int64_t>(view.shape[d]); },
        pattern);
}
template <class T>
bool has_shape(const ArrayView<T> &view, ShapePattern pattern) {
    return detail::shape_matches(view.ndim(), [&](std::int64_t d) { return view.shape(d); }, pattern);
}

// has_shape, else msg raised as `kind`.
template <class View>
void require_shape(const View &view, ShapePattern pattern, const std::string &msg,
                   ErrorKind kind = ErrorKind::value) {
    if (!has_shape(view, pattern)) fail_with(kind, msg);
}

// The lag array is one-dimensional, else "lags must be (K,)".
void require_lag_vector(const ArrayView<std::int32_t> &lags);

// The number of cell matrices of a call on T frames. A changing cell has one
// per frame, else mismatch_message; a static cell (cell_static) has 1, or T
// where static_allows_T, else static_message. Both raised as `kind`.
struct CellFrameRule {
    const char *static_message = "cell_static requires cell.shape(0) == 1 or T";
    const char *mismatch_message = nullptr;
    ErrorKind kind = ErrorKind::value;
    bool static_allows_T = true;
};
void require_cell_frames(bool cell_static, std::int64_t n_cells, std::int64_t T, const CellFrameRule &rule);

// The sampled frames of [start, stop) over T frames: start' = max(start, 0) <
// stop' = min(stop, T), else empty_message; then frame_stride >= 1, else
// "frame_stride must be >= 1."; both raised as `kind`.
SampledFrames require_frame_range(std::int64_t T, std::int64_t start, std::int64_t stop,
                                  std::int64_t frame_stride, const char *empty_message, ErrorKind kind);

// Builds the selection from atom_start / atom_count / atom_indices for N atoms.
AtomSelection resolve_atom_selection(py::handle atom_indices, std::int64_t atom_start,
                                     std::int64_t atom_count, std::int64_t n_atoms);

// The lag list of T frames: K >= 1 values, each in [0, T), strictly increasing.
// The first offending element decides the message; its range test comes first.
void validate_lags(const std::int32_t *lags, std::int64_t K, std::int64_t T);

// A size that must fit a signed 32-bit integer: above 2147483647 is refused
// with "size exceeds int range". The list form tests its sizes in order.
void require_int_range(std::int64_t n);
void require_int_range(std::initializer_list<std::int64_t> sizes);

// Sizes that must all be non-zero, else "empty input".
void require_nonempty(std::initializer_list<std::int64_t> sizes);

// A bin layout of an extent, a width and nbins: extent > 0, width > 0 and
// nbins >= 1, else msg (a NaN extent or width passes: no comparison holds).
void require_positive_bins(double extent, double width, std::int32_t nbins, const char *msg);

}  // namespace velmora

#include "common/validation.hpp"

#include <bit>
#include <cstring>

namespace velmora {

namespace {

std::string dtype_message(const std::string &name, const char *type_word) {
    return name + " dtype must be " + type_word + ".";
}

py::array acquire_checked(py::handle obj, const std::string &name,
                          void (*check_dtype)(const py::buffer_info &, const std::string &)) {
    py::array arr = require_ndarray(obj, name);
    py::buffer_info view = arr.request();
    check_dtype(view, name);
    require_c_contiguous(view, name);
    return arr;
}

void require_dtype_int32(const py::buffer_info &view, const std::string &name) {
    if (view.itemsize != 4 || (view.format != "i" && view.format != "l"))
        fail(dtype_message(name, "int32"));
}

// Element i of a packed array of T at any alignment.
template <class T>
T load_element(const void *base, std::int64_t i) {
    T v;
    std::memcpy(&v, static_cast<const char *>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return v;
}

}  // namespace

py::array require_ndarray(py::handle obj, const std::string &name) {
    if (!obj || !py::isinstance<py::array>(obj)) fail(name + kNotNdarray);
    return py::reinterpret_borrow<py::array>(obj);
}

void require_dtype_float32(const py::buffer_info &view, const std::string &name) {
    if (view.format != "f") fail(dtype_message(name, "float32"));
}

void require_dtype_float64(const py::buffer_info &view, const std::string &name) {
    if (view.format != "d") fail(dtype_message(name, "float64"));
}

void require_c_contiguous(const py::buffer_info &view, const std::string &name, ErrorKind kind) {
    const auto ndim = static_cast<std::int64_t>(view.ndim);
    if (ndim <= 0) return;
    const auto &shape = view.shape;
    const auto &strides = view.strides;
    if (strides[ndim - 1] != view.itemsize) fail_with(kind, name + " must be C-contiguous (last stride mismatch).");
    for (std::int64_t i = ndim - 2; i >= 0; --i) {
        if (strides[i] != shape[i + 1] * strides[i + 1])
            fail_with(kind, name + " must be C-contiguous (stride mismatch).");
    }
}

bool has_native_dtype(const py::array &arr, char kind, py::ssize_t itemsize) {
    const py::dtype dt = arr.dtype();
    constexpr char kSwapped = std::endian::native == std::endian::little ? '>' : '<';
    return dt.kind() == kind && dt.itemsize() == itemsize && dt.byteorder() != kSwapped;
}

void require_native_dtype(const py::array &arr, char kind, py::ssize_t itemsize, const std::string &msg,
                          ErrorKind kind_of_error) {
    if (!has_native_dtype(arr, kind, itemsize)) fail_with(kind_of_error, msg);
}

bool is_native_float32(const py::array &arr, const std::string &msg, ErrorKind kind) {
    if (has_native_dtype(arr, 'f', 4)) return true;
    require_native_dtype(arr, 'f', 8, msg, kind);
    return false;
}

int packed_index_width(const py::array &arr, const py::buffer_info &view) {
    if (view.ndim != 1) return 0;
    if (has_builtin_dtype<std::int32_t>(arr) && view.strides[0] == 4) return 4;
    if (has_builtin_dtype<std::int64_t>(arr) && view.strides[0] == 8) return 8;
    return 0;
}

py::array require_float32_array(py::handle obj, const std::string &name) {
    return acquire_checked(obj, name, require_dtype_float32);
}

py::array require_float64_array(py::handle obj, const std::string &name) {
    return acquire_checked(obj, name, require_dtype_float64);
}

py::array require_int32_array(py::handle obj, const std::string &name) {
    return acquire_checked(obj, name, require_dtype_int32);
}

py::buffer_info request_buffer(py::handle obj) {
    return py::reinterpret_borrow<py::buffer>(obj).request();
}

bool is_float32_format(const py::buffer_info &view, const std::string &msg) {
    if (view.format == "f") return true;
    if (view.format != "d") fail(msg);
    return false;
}

bool is_float32_array(py::handle obj, const std::string &name, const std::string &msg) {
    return is_float32_format(require_ndarray(obj, name).request(), msg);
}

bool is_float32_pair(py::handle first, const std::string &first_name, py::handle second,
                     const std::string &second_name, const std::string &msg) {
    const py::array a = require_ndarray(first, first_name);
    const py::array b = require_ndarray(second, second_name);
    const py::buffer_info va = a.request();
    const py::buffer_info vb = b.request();
    const bool f32 = is_float32_format(va, msg);
    if (f32)
        require_dtype_float32(vb, second_name);
    else
        require_dtype_float64(vb, second_name);
    require_c_contiguous(vb, second_name);
    return f32;
}

template <class T>
ArrayView<T>::ArrayView(py::buffer_info view, const std::string &name) : view_(std::move(view)) {
    size_ = 1;
    for (const auto extent : view_.shape) size_ *= static_cast<std::int64_t>(extent);
    const auto address = reinterpret_cast<std::uintptr_t>(view_.ptr);
    if (size_ == 0 || address % alignof(T) == 0) {
        data_ = static_cast<const T *>(view_.ptr);
        return;
    }
    const std::string what = "aligned copy of " + name;
    assign_zeroed(copy_, static_cast<std::size_t>(size_), what.c_str());
    std::memcpy(copy_.data(), view_.ptr, static_cast<std::size_t>(size_) * sizeof(T));
    data_ = copy_.data();
}

template class ArrayView<float>;
template class ArrayView<double>;
template class ArrayView<std::int32_t>;
template class ArrayView<std::int64_t>;

template <>
ArrayView<float> acquire_array<float>(py::handle obj, const std::string &name) {
    return typed_view<float>(require_float32_array(obj, name), name);
}

template <>
ArrayView<double> acquire_array<double>(py::handle obj, const std::string &name) {
    return typed_view<double>(require_float64_array(obj, name), name);
}

template <>
ArrayView<std::int32_t> acquire_array<std::int32_t>(py::handle obj, const std::string &name) {
    return typed_view<std::int32_t>(require_int32_array(obj, name), name);
}

AtomSelection resolve_atom_selection(py::handle atom_indices, std::int64_t atom_start,
                                     std::int64_t atom_count, std::int64_t n_atoms) {
    if (n_atoms <= 0) fail("pos has empty atom dimension");
    AtomSelection sel;
    if (!atom_indices.is_none()) {
        py::array arr = require_ndarray(atom_indices, "atom_indices");
        py::buffer_info view = arr.request();
        if (view.ndim != 1) fail("atom_indices must be a 1D integer array");
        const std::int64_t k = view.shape[0];
        if (k <= 0) fail("atom_indices must be non-empty");
        const bool is64 = has_builtin_dtype<std::int64_t>(arr);
        if (!is64 && !has_builtin_dtype<std::int32_t>(arr)) fail("atom_indices must have dtype int64 or int32");
        if (view.strides[0] != (is64 ? 8 : 4)) fail("atom_indices must be C-contiguous");
        assign_zeroed(sel.indices, static_cast<std::size_t>(k), "atom_indices copy");
        // One pass that checks and widens; elements are loaded byte-wise, so the
        // caller's array may have any alignment.
        if (is64) {
            for (std::int64_t i = 0; i < k; ++i) {
                const auto v = load_element<std::int64_t>(view.ptr, i);
                if (static_cast<std::uint64_t>(v) >= static_cast<std::uint64_t>(n_atoms))
                    fail("atom_indices out of range");
                sel.indices[static_cast<std::size_t>(i)] = v;
            }
        } else {
            for (std::int64_t i = 0; i < k; ++i) {
                const std::int64_t v = load_element<std::int32_t>(view.ptr, i);
                if (v < 0 || v >= n_atoms) fail("atom_indices out of range");
                sel.indices[static_cast<std::size_t>(i)] = v;
            }
        }
        sel.count = k;
        sel.use_indices = true;
        return sel;
    }
    // Range: atom_start is bounded before N - atom_start is formed, so nothing overflows.
    if (atom_start < 0 || atom_start > n_atoms) fail("atom_start/atom_count out of range");
    const std::int64_t avail = n_atoms - atom_start;
    const std::int64_t count = atom_count >= 0 ? atom_count : avail;
    if (count <= 0 || count > avail) fail("atom_start/atom_count out of range");
    sel.start = atom_start;
    sel.count = count;
    return sel;
}

void validate_lags(const std::int32_t *lags, std::int64_t K, std::int64_t T) {
    if (K <= 0) fail("lags must be non-empty");
    std::int64_t prev = -1;
    for (std::int64_t i = 0; i < K; ++i) {
        const std::int64_t lag = lags[i];
        if (lag < 0 || lag >= T) fail("lags must satisfy 0 <= lag < T");
        if (lag <= prev) fail("lags must be strictly increasing");
        prev = lag;
    }
}

void require_int_range(std::int64_t n) {
    if (n > 2147483647) fail("size exceeds int range");
}

void require_int_range(std::initializer_list<std::int64_t> sizes) {
    for (const std::int64_t n : sizes) require_int_range(n);
}

void require_nonempty(std::initializer_list<std::int64_t> sizes) {
    for (const std::int64_t n : sizes)
        if (n == 0) fail("empty input");
}

void require_positive_bins(double extent, double width, std::int32_t nbins, const char *msg) {
    if (extent <= 0 || width <= 0 || nbins < 1) fail(msg);
}

void require_lag_vector(const ArrayView<std::int32_t> &lags) {
    if (lags.ndim() != 1) fail("lags must be (K,)");
}

void require_cell_frames(bool cell_static, std::int64_t n_cells, std::int64_t T, const CellFrameRule &rule) {
    if (cell_static) {
        if (n_cells != 1 && !(rule.static_allows_T && n_cells == T)) fail_with(rule.kind, rule.static_message);
    } else if (n_cells != T) {
        fail_with(rule.kind, rule.mismatch_message);
    }
}

SampledFrames require_frame_range(std::int64_t T, std::int64_t start, std::int64_t stop,
                                  std::int64_t frame_stride, const char *empty_message, ErrorKind kind) {
    const std::int64_t start_c = clamp_start(start);
    const std::int64_t stop_c = clamp_stop(stop, T);
    if (!(start_c < stop_c)) fail_with(kind, empty_message);
    if (frame_stride < 1) fail_with(kind, "frame_stride must be >= 1.");
    return sample_frames(start_c, stop_c, frame_stride);
}

}  // namespace velmora

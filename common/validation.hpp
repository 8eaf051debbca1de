// Argument checks shared by every extension module: NumPy array requirements,
// dtype and layout checks, typed acquisition and the atom selection record.
// All failures are std::invalid_argument (ValueError in Python) with fixed messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"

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

py::array require_float32_array(py::handle obj, const std::string &name);
py::array require_float64_array(py::handle obj, const std::string &name);
py::array require_int32_array(py::handle obj, const std::string &name);

// Buffer view (strides and format) of any exporter; the exporter's own error propagates.
py::buffer_info request_buffer(py::handle obj);

// Identity tests against NumPy's built-in descriptors.
bool has_builtin_descr(const py::array &arr, int type_num);
inline constexpr int kNpyInt32 = 5;
inline constexpr int kNpyInt64 = 7;
inline constexpr int kNpyFloat32 = 11;
inline constexpr int kNpyFloat64 = 12;

// Builds the selection from atom_start / atom_count / atom_indices for N atoms.
AtomSelection resolve_atom_selection(py::handle atom_indices, std::int64_t atom_start,
                                     std::int64_t atom_count, std::int64_t n_atoms);

// The lag list of T frames: K >= 1 values, each in [0, T), strictly increasing.
// The first offending element decides the message; its range test comes first.
void validate_lags(const std::int32_t *lags, std::int32_t K, std::int32_t T);

}  // namespace velmora

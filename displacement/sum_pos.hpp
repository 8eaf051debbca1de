// Per-frame sums of the selected atoms' positions, float64 (T, 3), either the
// caller's `sum_pos` read in place or computed from `pos` over the selection.
#pragma once

#include <cstdint>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "displacement/trajectory_checks.hpp"

namespace velmora {

namespace py = pybind11;

// Keeps the rows alive for as long as the record lives: a caller's exporter is
// held through its buffer view (any exporter, not only a NumPy array), a
// computed array through its own handle. Workers read rows() without the lock.
struct SumPosArray {
    std::optional<RowsBuffer> given;
    py::array_t<double> computed;

    // (T, 3) rows; take the pointer while holding the lock, read it without.
    const double *rows() const { return given ? given->data() : computed.data(); }
};

// sum_pos None: sums pos over the selection with the interpreter lock released.
SumPosArray resolve_sum_pos(const py::array &pos, py::handle sum_pos, std::int64_t T,
                            std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices);

// out[t] = sum over the selection, in selection order, of pos[t][a] (widened to
// double); one running sum per frame and axis. Plain C++.
template <class F>
void sum_selected_positions(const F *pos, std::int64_t T, std::int64_t N, const AtomSelection &sel,
                            double *out);

}  // namespace velmora

// The SumPosArray of a call: float64 (T, 3) per-frame sums of the selected
// atoms' positions, either the caller's `sum_pos` read in place or computed from
// the validated positions over the selection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "displacement/trajectory_checks_py.hpp"

namespace velmora {

namespace py = pybind11;

// Keeps the rows alive for as long as the record lives (a caller's exporter
// through its buffer view: any exporter, not only a NumPy array). Workers read
// rows() without the lock.
struct SumPosArray {
    std::optional<RowsBuffer> given;
    std::vector<double> computed;

    const double *rows() const { return given ? given->data() : computed.data(); }
};

// sum_pos given: checked ("sum_pos dtype must be float64", its (T, 3) layout, T
// rows) and used as it is. sum_pos None: summed from `pos` over `sel` with the
// interpreter lock released, the frames shared out among at most `threads`
// threads (n_threads of the call where it is valid, else 1; the values do not
// depend on it). `pos` and `sel` are the call's validated ones.
SumPosArray resolve_sum_pos(const Positions &pos, const AtomSelection &sel, py::handle sum_pos, std::int64_t T,
                            std::int64_t threads);

}  // namespace velmora

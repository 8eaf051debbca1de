// Arguments of the block-averaged tensors: the checks in their fixed order, the
// block edges and the split of the lag indices over threads.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "common/chunks.hpp"
#include "common/validation.hpp"
#include "displacement/trajectory_checks_py.hpp"

namespace velmora {

namespace py = pybind11;

// The n_block + 1 edges as int64: read in place from an int64 array (whose view
// is held), or widened into `owned` from an int32 one.
struct BlockEdges {
    ArrayView<std::int64_t> in_place;
    std::vector<std::int64_t> owned;
    bool widened = false;
    std::int64_t count = 0;

    const std::int64_t *values() const { return widened ? owned.data() : in_place.data(); }
    std::int64_t n_block() const { return count - 1; }
    std::int64_t operator[](std::int64_t i) const { return values()[i]; }
};

BlockEdges load_block_edges(const py::array &edges, std::int64_t origin_count);

// Everything both block functions have validated; the views stay held while
// the workers read the data without the interpreter lock.
struct BlockArgs {
    bool lags_int64 = false;
    ArrayView<std::int32_t> lags32;
    ArrayView<std::int64_t> lags64;
    Positions pos;
    std::int64_t T = 0;
    std::int64_t N = 0;
    AtomSelection sel;
    std::int64_t n_lag = 0;
    std::optional<RowsBuffer> drift;
    std::int64_t origin_count = 0;
    BlockEdges edges;

    const double *drift_rows() const { return drift ? drift->data() : nullptr; }
    template <class F>
    TrajectoryView<F> view() const {
        return pos.trajectory<F>(drift_rows());
    }
    template <class L>
    const L *lags() const {
        if constexpr (std::is_same_v<L, std::int64_t>)
            return lags64.data();
        else
            return lags32.data();
    }
};

BlockArgs validate_block_args(const py::array &pos, const py::array &lags, const py::array &edges,
                              py::handle drift_center, std::int64_t atom_start, std::int64_t atom_count,
                              py::handle atom_indices);

// Calls fn(lags) with the lag values typed as int32 or int64.
template <class Fn>
void with_lag_type(const BlockArgs &a, Fn &&fn) {
    if (a.lags_int64)
        fn(a.lags<std::int64_t>());
    else
        fn(a.lags<std::int32_t>());
}

}  // namespace velmora

// Arguments of the block-averaged tensors: the checks in their fixed order, the
// block edges and the split of the lag indices over threads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/atom_selection.hpp"
#include "common/chunks.hpp"
#include "displacement/lanes.hpp"
#include "displacement/trajectory_checks.hpp"

namespace velmora {

namespace py = pybind11;

// The n_block + 1 edges as int64: read in place from an int64 array (whose view
// is held), or widened into `owned` from an int32 one.
struct BlockEdges {
    std::optional<py::buffer_info> view;
    std::vector<std::int64_t> owned;
    std::int64_t count = 0;

    const std::int64_t *values() const {
        return view ? static_cast<const std::int64_t *>(view->ptr) : owned.data();
    }
    std::int64_t n_block() const { return count - 1; }
    std::int64_t operator[](std::int64_t i) const { return values()[i]; }
};

BlockEdges load_block_edges(const py::array &edges, std::int64_t origin_count);

// Everything both block functions have validated; the views stay held while
// the workers read the data without the interpreter lock.
struct BlockArgs {
    py::buffer_info lags_view;
    bool lags_int64 = false;
    py::buffer_info pos_view;
    bool is_float32 = false;
    std::int64_t T = 0;
    std::int64_t N = 0;
    AtomSelection sel;
    std::int64_t n_lag = 0;
    std::optional<RowsBuffer> drift;
    std::int64_t origin_count = 0;
    BlockEdges edges;

    template <class F>
    TrajectoryView<F> view() const {
        return {static_cast<const F *>(pos_view.ptr), T, N, drift ? drift->data() : nullptr};
    }
    template <class L>
    const L *lags() const {
        return static_cast<const L *>(lags_view.ptr);
    }
};

BlockArgs validate_block_args(const py::array &pos, const py::array &lags, const py::array &edges,
                              py::handle drift_center, std::int64_t atom_start, std::int64_t atom_count,
                              py::handle atom_indices);

// New zero-filled float64 (n_lag, n_block, 3, 3) array.
py::array_t<double> zeroed_block_rows(std::int64_t n_lag, std::int64_t n_block);

// The lag indices split evenly over max(1, min(n, n_lag)) threads, where n is
// n_threads, or the hardware-concurrency count (at least 1) when n_threads <= 0.
ChunkPlan lag_chunks(std::int64_t n_threads, std::int64_t n_lag);

// Calls fn(lags) with the lag values typed as int32 or int64.
template <class Fn>
void with_lag_type(const BlockArgs &a, Fn &&fn) {
    if (a.lags_int64)
        fn(a.lags<std::int64_t>());
    else
        fn(a.lags<std::int32_t>());
}

}  // namespace velmora

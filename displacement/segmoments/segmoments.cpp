// Module segmoments: MSD and collective MSD tensors averaged over blocks of
// time origins.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/validation.hpp"
#include "common/work.hpp"
#include "displacement/segmoments/block_args_py.hpp"
#include "displacement/segmoments/cmsd_block_kernel.hpp"
#include "displacement/segmoments/msd_block_kernel.hpp"
#include "displacement/sum_pos_py.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Validates the arguments, allocates the zeroed result and rejects empty blocks before any work is
// done. It then runs the rows for the float type of pos and the integer type of the lags. Rows of
// lag 0 are never written, so they stay zero.
py::array_t<double> msd_block_tensor(const py::array &pos, const py::array &lags, const py::array &edges,
                                     std::int64_t n_threads, py::object drift_center, std::int64_t atom_start,
                                     std::int64_t atom_count, py::object atom_indices) {
    const BlockArgs a = validate_block_args(pos, lags, edges, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t n_block = a.edges.n_block();
    auto result = zeroed_array<double>({a.n_lag, n_block, 3, 3});
    // This runs after the result exists but before the lock is released, so an empty block fails
    // the call with no work done. The check matters because each block's mean divides by that
    // block's origin count.
    check_blocks_not_empty(a.edges.values(), n_block);
    const BlockLayout bl{a.edges.values(), n_block, result.mutable_data()};
    // The rows go to min(P, hardware) threads unit by unit; P is the thread
    // count of the lag split, which the values do not depend on.
    const std::size_t threads = os_threads_for(worker_count(n_threads, ThreadRule::AllCores, a.n_lag));
    with_float_type(a.pos.is_float32, [&](auto type) {
        const auto tr = a.view<typename decltype(type)::type>();
        with_lag_type(a, [&](const auto *lags) {
            // The lock is released only for the kernel. The views held in a, the trajectory view
            // and the result buffer stay valid because a and result outlive this scope.
            py::gil_scoped_release nogil;
            msd_block_tensor_rows(tr, a.sel, lags, a.n_lag, bl, threads);
        });
    });
    return result;
}

// Uses the same validation and result shape as msd_block_tensor. The kernel works on per-frame
// position sums, either the caller's sum_pos or sums computed here, and runs one thread per chunk
// of lag indices. There is no empty-block check, so a block with equal edges gives NaN in its rows
// of non-zero lag.
py::array_t<double> cmsd_block_tensor(const py::array &pos, const py::array &lags, const py::array &edges,
                                      std::int64_t n_threads, py::object drift_center, py::object sum_pos,
                                      std::int64_t atom_start, std::int64_t atom_count, py::object atom_indices) {
    const BlockArgs a = validate_block_args(pos, lags, edges, drift_center, atom_start, atom_count, atom_indices);
    const std::int64_t n_block = a.edges.n_block();
    auto result = zeroed_array<double>({a.n_lag, n_block, 3, 3});
    // Held until the last worker has joined: the workers read its rows without the lock.
    const SumPosArray S = resolve_sum_pos(a.pos, a.sel, sum_pos, a.T, worker_count(n_threads, ThreadRule::AllCores));
    CollectiveBlockInput in;
    in.sum_pos = S.rows();
    in.drift = a.drift_rows();
    in.n_sel = static_cast<double>(a.sel.count);
    in.edges = a.edges.values();
    in.n_block = n_block;
    in.result = result.mutable_data();
    // Creates one chunk per worker, with at most n_lag chunks. Each worker writes only the result
    // rows of its own lag indices, so no two threads write the same row.
    const ChunkPlan plan = split_even_chunks(a.n_lag, worker_count(n_threads, ThreadRule::AllCores, a.n_lag));
    with_lag_type(a, [&](const auto *lag_values) {
        py::gil_scoped_release nogil;
        cmsd_block_tensor_rows(in, lag_values, plan);
    });
    return result;
}

}  // namespace

PYBIND11_MODULE(segmoments, m) {
    py::options options;
    // Without this, pybind11 would put its generated signature in front of each docstring below.
    options.disable_function_signatures();
    m.doc() = "Block-averaged MSD/cMSD tensor curves for GLS block covariance (origin_count = T - lag_max).";
    // With these defaults a call needs only pos, lags and edges. The others default to n_threads
    // 0, no drift, and atom_start 0 with atom_count -1, which resolve_atom_selection interprets.
    m.def("msd_block_tensor", &msd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          py::arg("n_threads") = 0, py::arg("drift_center") = py::none(), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
          "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs.");
    m.def("cmsd_block_tensor", &cmsd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          py::arg("n_threads") = 0, py::arg("drift_center") = py::none(), py::arg("sum_pos") = py::none(),
          py::arg("atom_start") = 0, py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
          "pos must be (T,N,3) C-contiguous positions for the selected atoms.");
}

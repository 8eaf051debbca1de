// The t1-block driver of the single-curve displacement functions: the later
// frames are cut into P triangular chunks, worker j accumulates chunk j into
// its own zeroed block of partial sums while the interpreter lock is released,
// and the blocks are added up in worker order.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/chunks.hpp"
#include "common/ordered_fold.hpp"
#include "displacement/t1_walk.hpp"
#include "displacement/trajectory_checks.hpp"

namespace velmora {

// The whole driver: K x width sums, accumulated over the triangular plan of P
// chunks by worker(chunk, partial) into one zeroed K x width block per chunk,
// then added up in chunk order. Runs without the interpreter lock.
template <class Worker>
std::vector<double> t1_block_sums(std::int64_t T, std::uint64_t P, std::int64_t K, std::size_t width,
                                  Worker &&worker) {
    const ChunkPlan plan = split_triangular_chunks(T, P);
    pybind11::gil_scoped_release nogil;
    return sum_partials_in_order(plan.size(), static_cast<std::size_t>(K) * width, "displacement partial sums",
                                 [&](std::size_t j, double *partial) { worker(plan[j], partial); });
}

// The same on the positions of the call: worker(TrajectoryView<F>, chunk, partial)
// runs with F the float type of pos.
template <class Worker>
std::vector<double> t1_block_sums(const SingleCurveArgs &a, std::uint64_t P, std::size_t width, Worker &&worker) {
    return with_float_type(a.is_float32, [&](auto type) {
        using F = typename decltype(type)::type;
        return t1_block_sums(a.T, P, a.K, width,
                             [&](ChunkRange chunk, double *partial) { worker(a.view<F>(), chunk, partial); });
    });
}

}  // namespace velmora

// The t1-block driver of the single-curve displacement functions: the later
// frames are cut into P triangular chunks, worker j accumulates chunk j into
// its own zeroed block of the partial buffer while the interpreter lock is
// released, and the caller reduces the blocks in worker order afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/threads.hpp"
#include "displacement/chunks.hpp"
#include "displacement/t1_walk.hpp"
#include "displacement/trajectory_checks.hpp"

namespace velmora {

// Per-worker partial sums: P blocks of `width` doubles, zeroed.
struct WorkerPartials {
    std::size_t P = 0;
    std::size_t width = 0;
    std::vector<double> data;

    WorkerPartials(std::size_t p, std::size_t w) : P(p), width(w), data(p * w, 0.0) {}
    double *block(std::size_t j) { return data.data() + j * width; }
};

// Runs worker(j, chunk_j) on P threads without the interpreter lock; every
// started thread is joined (and the lock re-taken) before this returns or throws.
template <class Worker>
void run_t1_blocks(std::int64_t T, std::uint64_t P, Worker &&worker) {
    const ChunkPlan plan = split_triangular_chunks(T, P);
    pybind11::gil_scoped_release nogil;
    run_threads(plan.size(), [&](std::size_t j) { worker(j, plan[j]); });
}

// The whole driver: K x width sums, accumulated over the triangular plan on P
// threads by worker(chunk, partial) into one zeroed K x width block per thread,
// then added up in worker order.
template <class Worker>
std::vector<double> t1_block_sums(std::int64_t T, std::uint64_t P, std::int64_t K, std::size_t width,
                                  Worker &&worker) {
    const auto k = static_cast<std::size_t>(K);
    WorkerPartials partials(P, k * width);
    run_t1_blocks(T, P, [&](std::size_t j, ChunkRange chunk) { worker(chunk, partials.block(j)); });
    return reduce_in_worker_order(partials.data, P, k, width);
}

// The same on the positions of the call: worker(TrajectoryView<F>, chunk, partial)
// runs with F the float type of pos.
template <class Worker>
std::vector<double> t1_block_sums(const SingleCurveArgs &a, std::uint64_t P, std::size_t width, Worker &&worker) {
    if (a.is_float32)
        return t1_block_sums(a.T, P, a.K, width,
                             [&](ChunkRange chunk, double *partial) { worker(a.view<float>(), chunk, partial); });
    return t1_block_sums(a.T, P, a.K, width,
                         [&](ChunkRange chunk, double *partial) { worker(a.view<double>(), chunk, partial); });
}

}  // namespace velmora

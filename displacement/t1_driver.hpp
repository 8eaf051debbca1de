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

}  // namespace velmora

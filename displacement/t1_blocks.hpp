// The t1-block driver of the single-curve displacement functions: the later
// frames are cut into P triangular chunks (split_triangular_chunks), chunk j is
// accumulated by worker(chunk_j, partial_j) into its own zeroed K x width block
// of partial sums, and the blocks are added up in chunk order:
// sum[k][c] = 0.0 + partial_0[k][c] + partial_1[k][c] + ... (common/ordered_fold.hpp).
// Plain C++; the caller releases the interpreter lock around it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/chunks.hpp"
#include "common/ordered_fold.hpp"

namespace velmora {

template <class Worker>
std::vector<double> t1_block_sums(std::int64_t T, std::uint64_t P, std::int64_t K, std::size_t width,
                                  Worker &&worker) {
    const ChunkPlan plan = split_triangular_chunks(T, P);
    return sum_partials_in_order(plan.size(), static_cast<std::size_t>(K) * width, "per-thread partial sums",
                                 [&](std::size_t j, double *partial) { worker(plan[j], partial); });
}

}  // namespace velmora

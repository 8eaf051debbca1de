// Division of work units into contiguous chunks, one per thread.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

struct ChunkRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

using ChunkPlan = std::vector<ChunkRange>;

// n units into at most n_threads chunks of nearly equal size; empty for n <= 0.
ChunkPlan split_even_chunks(std::int64_t n, std::uint64_t n_threads);

// Frames 0..n-1 into at most P chunks of equal triangular cost (frame t costs t).
ChunkPlan split_triangular_chunks(std::int64_t n, std::uint64_t P);

}  // namespace velmora

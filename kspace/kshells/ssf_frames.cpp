#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "kspace/kshells/ssf_driver.hpp"

namespace velmora {

std::vector<std::uint64_t> count_k_per_shell(const std::int32_t *shell_id, std::int64_t nk, std::int32_t nbins) {
    std::vector<std::uint64_t> count = zeroed_buffer<std::uint64_t>(static_cast<std::size_t>(nbins), "kshells shell table");
    for (std::int64_t i = 0; i < nk; ++i) {
        const std::int32_t id = shell_id[i];
        if (id < 0 || id >= nbins) fail_runtime("shell_id contains out-of-range sid; expect [0, nbins).");
        ++count[static_cast<std::size_t>(id)];
    }
    return count;
}

SampledFrames sample_frames(std::int64_t start_c, std::int64_t stop_c, std::int64_t stride) {
    const std::int64_t span = stop_c - start_c;
    return {start_c, stop_c, stride, span / stride + (span % stride != 0 ? 1 : 0)};
}

std::vector<FrameRange> chunk_frame_ranges(const SampledFrames &frames, std::int64_t n_threads) {
    const ChunkPlan plan = split_even_chunks(frames.count, static_cast<std::uint64_t>(n_threads));
    std::vector<FrameRange> ranges;
    ranges.reserve(plan.size());
    for (const ChunkRange &c : plan) {
        // c.begin < nframes, so its first frame lies below stop'; the end saturates at stop'.
        const std::int64_t begin = frames.start + frames.stride * c.begin;
        std::int64_t offset = 0, end = 0;
        if (__builtin_mul_overflow(frames.stride, c.end, &offset) ||
            __builtin_add_overflow(frames.start, offset, &end) || end > frames.stop)
            end = frames.stop;
        ranges.push_back({begin, end, frames.stride});
    }
    return ranges;
}

}  // namespace velmora

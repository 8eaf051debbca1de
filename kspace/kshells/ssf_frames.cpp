#include <algorithm>
#include <limits>

#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/threads.hpp"
#include "kspace/kshells/ssf_driver.hpp"
#include "kspace/kshells/ssf_kernels.hpp"

namespace velmora {

namespace {

// Phase evaluations a unit aims at: enough to make its bookkeeping negligible.
constexpr std::int64_t kUnitPhases = std::int64_t{1} << 17;
// Units per thread wanted for an even load.
constexpr std::int64_t kUnitsPerThread = 8;

std::int64_t round_up_lanes(std::int64_t n) { return (n + kLaneBlock - 1) / kLaneBlock * kLaneBlock; }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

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
    return {start_c, stop_c, stride, ceil_div(span, stride)};
}

SsfUnitPlan::SsfUnitPlan(const SampledFrames &frames, std::int64_t n_threads, std::int64_t nk, std::int64_t atoms)
    : frames_(frames), chunks_(split_even_chunks(frames.count, static_cast<std::uint64_t>(n_threads))), nk_(nk) {
    if (nk <= 0) return;  // one empty unit per frame
    const auto threads = static_cast<std::int64_t>(os_threads_for(static_cast<std::size_t>(n_threads)));
    std::int64_t k = std::min(round_up_lanes(ceil_div(kUnitPhases, std::max<std::int64_t>(atoms, 1))),
                              round_up_lanes(nk));
    const std::int64_t wanted = kUnitsPerThread * threads;
    while (k > kLaneBlock && frames.count < wanted && frames.count * ceil_div(nk, k) < wanted)
        k = round_up_lanes(k / 2);
    // The unit count must fit in 64 bits; beyond that, one unit per frame.
    if (ceil_div(nk, k) > std::numeric_limits<std::int64_t>::max() / frames.count) k = round_up_lanes(nk);
    k_per_unit_ = k;
    per_frame_ = ceil_div(nk, k);
}

SsfUnit SsfUnitPlan::unit(std::int64_t u) const {
    const std::int64_t g = u / per_frame_;
    const std::int64_t r = u % per_frame_;
    const std::int64_t k0 = std::min(r * k_per_unit_, nk_);
    const std::int64_t k1 = std::min(k0 + k_per_unit_, nk_);
    const auto chunk = std::upper_bound(chunks_.begin(), chunks_.end(), g,
                                        [](std::int64_t v, const ChunkRange &c) { return v < c.end; });
    const bool ends_chunk = r == per_frame_ - 1 && g == chunk->end - 1;
    return {frames_.start + frames_.stride * g, std::max<std::int64_t>(k0, 0), std::max<std::int64_t>(k1, 0),
            ends_chunk};
}

}  // namespace velmora

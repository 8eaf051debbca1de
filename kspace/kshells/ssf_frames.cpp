/*
 * Splits the sampled frames of a shell structure-factor call into units of work and maps a unit
 * number back to its frames and wave-vector range. The frames are first cut into even chunks for
 * the workers. Inside a chunk, frames with few phases are grouped several to a unit. Otherwise
 * each frame is cut into wave-vector slices, each a multiple of kLaneBlock wide. offsets_ keeps
 * each chunk's first unit number plus the grand total, and unit() finds a unit's chunk from it by
 * binary search.
 */
#include <algorithm>
#include <limits>

#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/work.hpp"
#include "kspace/kshells/ssf_driver.hpp"
#include "kspace/kshells/ssf_kernels.hpp"
#include "kspace/q_select.hpp"

namespace velmora {

namespace {

// Phase evaluations a unit aims at: enough to make its bookkeeping negligible.
constexpr std::int64_t kUnitPhases = std::int64_t{1} << 17;
// Units per thread wanted for an even load.
constexpr std::int64_t kUnitsPerThread = 8;

// Rounds n up to a multiple of kLaneBlock; with kLaneBlock 8, 13 becomes 16.
std::int64_t round_up_lanes(std::int64_t n) { return (n + kLaneBlock - 1) / kLaneBlock * kLaneBlock; }
// Ceiling of a / b for positive operands without forming a + b - 1; 17 / 8 gives 2 + 1 = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// shell_table stops at the first id outside [0, nbins), so the call raises rather than return a
// partial table.
std::vector<std::int64_t> count_k_per_shell(const std::int32_t *shell_id, std::int64_t nk, std::int32_t nbins) {
    std::vector<std::int64_t> counts;
    if (!shell_table(shell_id, nk, nbins, "kshells shell table", counts))
        fail_runtime("shell_id contains out-of-range sid; expect [0, nbins).");
    return counts;
}

// Two plans come out: frames_per_unit_ > 1 groups whole frames, otherwise per_frame_ slices of
// k_per_unit_ wave vectors cut each frame.
SsfUnitPlan::SsfUnitPlan(const SampledFrames &frames, std::size_t workers, std::int64_t nk, std::int64_t atoms)
    : frames_(frames), chunks_(split_even_chunks(frames.count, workers)), nk_(nk) {
    const auto threads = static_cast<std::int64_t>(os_threads_for(workers));
    // With 4 threads, 32 units are sought across all chunks.
    const std::int64_t wanted = kUnitsPerThread * threads;
    // Frames small enough to share a unit: as many as fill kUnitPhases, while
    // the frames still give `wanted` units.
    const double frame_phases = static_cast<double>(std::max<std::int64_t>(atoms, 1)) * static_cast<double>(nk);
    // Example: 100 atoms and 200 wave vectors give 20000 phases, so fill is 6; 1000 frames over 32
    // wanted allows 31, giving 6 frames per unit. With fewer frames than wanted, the quotient is 0
    // and the max keeps 1.
    if (frame_phases < static_cast<double>(kUnitPhases)) {
        const auto fill = static_cast<std::int64_t>(static_cast<double>(kUnitPhases) / std::max(frame_phases, 1.0));
        frames_per_unit_ = std::max<std::int64_t>(1, std::min(fill, frames.count / wanted));
    }
    // Slice width starts at enough wave vectors to fill kUnitPhases, capped at nk rounded to
    // lanes; 1000 atoms give ceil(131072/1000) = 132, rounded to 136.
    if (frames_per_unit_ == 1 && nk > 0) {
        std::int64_t k = std::min(round_up_lanes(ceil_div(kUnitPhases, std::max<std::int64_t>(atoms, 1))),
                                  round_up_lanes(nk));
        // Halves the width, never below one lane block, while frames times slices stay under
        // wanted; 136 becomes 68, then rounds to 72.
        while (k > kLaneBlock && frames.count < wanted && frames.count * ceil_div(nk, k) < wanted)
            k = round_up_lanes(k / 2);
        // The unit count must fit in 64 bits; beyond that, one unit per frame.
        if (ceil_div(nk, k) > std::numeric_limits<std::int64_t>::max() / frames.count) k = round_up_lanes(nk);
        k_per_unit_ = k;
        per_frame_ = ceil_div(nk, k);
    } else {
        // A whole-frame unit covers every wave vector; a negative nk counts as none.
        k_per_unit_ = std::max<std::int64_t>(nk, 0);
    }
    reserve_named(offsets_, chunks_.size() + 1, "kshells unit offsets");
    std::int64_t total = 0;
    for (const ChunkRange &c : chunks_) {
        offsets_.push_back(total);
        const std::int64_t n = c.end - c.begin;
        // A chunk of 20 frames at 6 per unit gives 4 units, the last holding 2; sliced at 37 per
        // frame, it gives 740.
        total += frames_per_unit_ > 1 ? ceil_div(n, frames_per_unit_) : n * per_frame_;
    }
    offsets_.push_back(total);
}

// u must lie in [0, total); each unit depends only on the plan, so threads may call this
// concurrently.
SsfUnit SsfUnitPlan::unit(std::int64_t u) const {
    // The chunk holding unit u, then the unit's place inside it.
    const auto next = std::upper_bound(offsets_.begin(), offsets_.end() - 1, u);
    const auto c = static_cast<std::size_t>(next - offsets_.begin() - 1);
    const ChunkRange &chunk = chunks_[c];
    const std::int64_t local = u - offsets_[c];
    SsfUnit out;
    out.stride = frames_.stride;
    // True only for the last unit of its chunk.
    out.ends_chunk = u == offsets_[c + 1] - 1;
    std::int64_t g0 = 0;
    if (frames_per_unit_ > 1) {
        // Example: chunk.begin 100, local 3 and 6 frames per unit give g0 = 118; the last unit of
        // a chunk may hold fewer frames.
        g0 = chunk.begin + local * frames_per_unit_;
        out.n_frames = std::min(frames_per_unit_, chunk.end - g0);
        out.k0 = 0;
        out.k1 = std::max<std::int64_t>(nk_, 0);
    } else {
        // The quotient picks the frame and the remainder the slice: per_frame_ 37 and local 40
        // give frame chunk.begin + 1 and slice 3, so k0 = 408 and k1 = 544 at width 136. The last
        // slice is clipped to nk.
        g0 = chunk.begin + local / per_frame_;
        const std::int64_t r = local % per_frame_;
        out.k0 = std::min(r * k_per_unit_, std::max<std::int64_t>(nk_, 0));
        out.k1 = std::min(out.k0 + k_per_unit_, std::max<std::int64_t>(nk_, 0));
    }
    // Trajectory index of the unit's first frame: sampled position g0 scaled by the stride, plus
    // the start.
    out.first = frames_.start + frames_.stride * g0;
    return out;
}

}  // namespace velmora

/*
 * Sizes and numbers the t1 units driven by t1_blocks.hpp. t1_window_frames picks a window length,
 * T1WindowPlan cuts frames 1 .. T - 1 into windows times spans of kSpanLags lags, and T1ChainPlan
 * cuts chunks into ranges times lane groups of kLanes lags. Both plans skip any window or range
 * whose last frame admits no lag index past k0_. first_unit_ holds each kept entry's first unit
 * number and then the total, and unit(u) finds the owning entry by binary search on it.
 */
#include <algorithm>

#include "common/t1_slices.hpp"
#include "displacement/t1_blocks.hpp"

namespace velmora {

namespace {

// Atom terms (pairs x atoms x sums) a unit should hold at least.
constexpr std::int64_t kUnitWork = std::int64_t{1} << 21;
// Scratch doubles a unit may hold at most (the number of units in flight is
// bounded by the ordered fold).
constexpr std::int64_t kUnitScratch = std::int64_t{1} << 14;
// Windows per thread at least, where the frames allow it.
constexpr std::int64_t kWindowsPerThread = 8;

// Rounds x up to a multiple of m (m > 0), e.g. round_up(10, 8) = 16.
std::int64_t round_up(std::int64_t x, std::int64_t m) { return (x + m - 1) / m * m; }

}  // namespace

std::int64_t t1_window_frames(std::int64_t T, std::int64_t K, int NS, std::int64_t pair_cost, std::size_t threads) {
    const std::int64_t span = std::clamp<std::int64_t>(K, 1, kSpanLags);
    const std::int64_t per_frame = span * std::max<std::int64_t>(pair_cost, 1) * NS;
    // Example: K = 100, NS = 3, pair_cost = 1000, threads = 4, T = 100000 gives span 64 and
    // per_frame 192000. 2097152 / 192000 = 10 rounds up to 16. The scratch cap is 16384 / 192 =
    // 85, floored to 80. The thread cap is 100000 / 32 floored to 3120. The result is 16.
    std::int64_t w = round_up(std::max<std::int64_t>(kUnitWork / per_frame, 1), kWalkBlockFrames);
    w = std::min(w, kUnitScratch / (round_up(span, kLanes) * NS) / kWalkBlockFrames * kWalkBlockFrames);
    w = std::min(w, T / (kWindowsPerThread * static_cast<std::int64_t>(threads)) / kWalkBlockFrames * kWalkBlockFrames);
    // The caps round down and can reach 0 for small T, so one walk block is the floor.
    return std::max(w, kWalkBlockFrames);
}

T1WindowPlan::T1WindowPlan(std::int64_t T, const std::int32_t *lags, std::int64_t K, std::int64_t window_frames) {
    k0_ = (K > 0 && lags[0] == 0) ? 1 : 0;
    std::size_t units = 0;
    // Windows start at t1 = 1, because a pair needs a lag of at least 1.
    for (std::int64_t tb = 1; tb < T; tb += window_frames) {
        const std::int64_t te = std::min(tb + window_frames, T);
        const std::int64_t m_end = usable_lag_count(lags, K, te - 1);
        if (m_end <= k0_) continue;
        push_named(windows_, Window{tb, te, m_end}, "t1 windows");
        push_named(first_unit_, units, "t1 windows");
        // The span count is ceil((m_end - k0_) / kSpanLags); for example, m_end = 130 and k0_ = 1
        // give 3 units.
        units += static_cast<std::size_t>((m_end - k0_ + kSpanLags - 1) / kSpanLags);
    }
    // With this trailing total, size() is first_unit_.back(), which is 0 for an empty plan.
    push_named(first_unit_, units, "t1 windows");
}

PairUnit T1WindowPlan::unit(std::size_t u) const {
    // Each kept window adds at least one unit, so the entries rise strictly. Example: {0, 3, 5}
    // with u = 4 gives w = 1.
    const std::size_t w = static_cast<std::size_t>(std::upper_bound(first_unit_.begin(), first_unit_.end(), u) -
                                                   first_unit_.begin()) - 1;
    const Window &win = windows_[w];
    const std::int64_t ks = k0_ + static_cast<std::int64_t>(u - first_unit_[w]) * kSpanLags;
    // The last span of a window ends at m_end rather than at a full kSpanLags.
    return {win.tb, win.te, ks, std::min(ks + kSpanLags, win.m_end)};
}

T1ChainPlan::T1ChainPlan(const ChunkPlan &chunks, const std::int32_t *lags, std::int64_t K) {
    k0_ = (K > 0 && lags[0] == 0) ? 1 : 0;
    std::size_t units = 0;
    // Every chunk its own range, or ranges of kChainChunks chunks beyond kChainChunks.
    const std::size_t per_range = chunks.size() <= kChainChunks ? 1 : kChainChunks;
    for (std::size_t c0 = 0; c0 < chunks.size(); c0 += per_range) {
        const std::size_t c1 = std::min(c0 + per_range, chunks.size());
        // The lag count comes from the last frame of the range's last chunk.
        const std::int64_t m_end = usable_lag_count(lags, K, chunks[c1 - 1].end - 1);
        if (m_end <= k0_) continue;
        push_named(ranges_, Range{c0, c1}, "t1 chain ranges");
        push_named(first_unit_, units, "t1 chain ranges");
        // One unit per lane group, ceil((m_end - k0_) / kLanes).
        units += static_cast<std::size_t>((m_end - k0_ + kLanes - 1) / kLanes);
    }
    push_named(first_unit_, units, "t1 chain ranges");
}

T1ChainPlan::Unit T1ChainPlan::unit(std::size_t u) const {
    const std::size_t r = static_cast<std::size_t>(std::upper_bound(first_unit_.begin(), first_unit_.end(), u) -
                                                   first_unit_.begin()) - 1;
    return {ranges_[r].c0, ranges_[r].c1, k0_ + static_cast<std::int64_t>(u - first_unit_[r]) * kLanes};
}

}  // namespace velmora

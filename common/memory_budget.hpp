// How much scratch memory a call may hold besides its result.
//
// Per-thread copies of a buffer (histograms, lane sums) and accumulators in
// flight multiply with the thread count; a call with a large result and many
// threads would otherwise hold many times its result in scratch. A call keeps
// its scratch within scratch_budget(result bytes): where the copies it would
// like to keep do not fit, it keeps fewer of them (fewer lanes, fewer
// accumulators in flight, fewer threads), never fewer than one. Values do not
// depend on how many copies are kept. Plain C++.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace velmora {

// Scratch a call may keep on top of its result's size.
inline constexpr std::size_t kScratchAllowance = std::size_t{256} << 20;  // 256 MiB

// The scratch budget of a call whose result holds `result_bytes`.
inline std::size_t scratch_budget(std::size_t result_bytes) {
    const std::size_t room = std::numeric_limits<std::size_t>::max() - kScratchAllowance;
    return std::min(result_bytes, room) + kScratchAllowance;
}

// How many copies of `bytes_each` bytes fit in `budget`: at most `wanted`, at
// least 1 (one copy is what the work needs whatever the budget).
inline std::size_t copies_within(std::size_t wanted, std::size_t bytes_each, std::size_t budget) {
    if (wanted <= 1) return 1;
    if (bytes_each == 0) return wanted;
    return std::clamp<std::size_t>(budget / bytes_each, 1, wanted);
}

}  // namespace velmora

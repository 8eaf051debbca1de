// The frames a call samples from [start, stop) of T frames in steps of a stride.
#pragma once

#include <cstdint>

namespace velmora {

// Frames start, start + stride, ... below stop (start < stop, stride >= 1);
// count of them.
struct SampledFrames {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::int64_t stride = 1;
    std::int64_t count = 0;
};

// The range clamped to the T frames: start' = max(start, 0), stop' = min(stop, T).
inline std::int64_t clamp_start(std::int64_t start) { return start < 0 ? 0 : start; }
inline std::int64_t clamp_stop(std::int64_t stop, std::int64_t T) { return stop > T ? T : stop; }

// The sampled frames of a valid clamped range: ceil((stop' - start') / stride),
// in integer arithmetic that cannot overflow.
inline SampledFrames sample_frames(std::int64_t start_c, std::int64_t stop_c, std::int64_t stride) {
    const std::int64_t span = stop_c - start_c;
    return {start_c, stop_c, stride, span / stride + (span % stride != 0 ? 1 : 0)};
}

}  // namespace velmora

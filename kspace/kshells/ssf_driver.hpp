// Frame sampling and the frame-chunk driver of the shell structure factor.
//
// The sampled frames start', start' + stride, ... below stop' (start' =
// max(start, 0), stop' = min(stop, T)) are cut by the even split into
// P = min(nframes, n_threads) chunks. Each chunk owns a zero-filled
// accumulator; one chunk runs on the calling thread, more run on their own
// threads, and the accumulators are folded in chunk order, so the last bits
// of a sum depend on n_threads but never on timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ordered_fold.hpp"
#include "kspace/kshells/ssf_kernels.hpp"

namespace velmora {

struct SampledFrames {
    std::int64_t start = 0;   // start'
    std::int64_t stop = 0;    // stop'
    std::int64_t stride = 1;
    std::int64_t count = 0;   // nframes
};

// start' and stop' of a call on T frames.
inline std::int64_t clamp_start(std::int64_t start) { return start < 0 ? 0 : start; }
inline std::int64_t clamp_stop(std::int64_t stop, std::int64_t T) { return stop > T ? T : stop; }

// The sampled frames of a valid range (start' < stop', stride >= 1).
SampledFrames sample_frames(std::int64_t start_c, std::int64_t stop_c, std::int64_t stride);

// One frame range per chunk of the even split into min(nframes, n_threads) chunks.
std::vector<FrameRange> chunk_frame_ranges(const SampledFrames &frames, std::int64_t n_threads);

// Runs kernel(range, acc) for every chunk into its own accumulator, made by
// make() and folded into the caller's totals by fold(acc) in chunk order. One
// chunk runs on the calling thread; more run as logical workers of the common
// thread toolbox (one error slot per chunk, the first stored error in chunk
// order rethrown after the joins), each accumulator folded and freed as soon
// as every earlier chunk is folded.
template <class Acc, class Make, class Kernel, class Fold>
void run_frame_chunks(const std::vector<FrameRange> &ranges, Make &&make, Kernel &&kernel, Fold &&fold) {
    if (ranges.size() == 1) {
        Acc acc = make();
        kernel(ranges[0], acc);
        fold(acc);
        return;
    }
    fold_units_in_order<Acc>(
        ranges.size(), ranges.size(),
        [&](std::size_t u, Acc &acc) {
            acc = make();
            kernel(ranges[u], acc);
        },
        [&](std::size_t, Acc &acc) { fold(acc); });
}

}  // namespace velmora

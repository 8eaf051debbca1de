// Frame sampling and the frame-chunk driver of the shell structure factor.
//
// The sampled frames start', start' + stride, ... below stop' (start' =
// max(start, 0), stop' = min(stop, T)) are cut by the even split into
// P = min(nframes, n_threads) chunks. Each chunk owns a zero-filled
// accumulator; one chunk runs on the calling thread, more run on their own
// threads, and the caller folds the accumulators in chunk order, so the last
// bits of a sum depend on n_threads but never on timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "common/threads.hpp"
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

// Runs kernel(range, acc) for every chunk into its own accumulator: inline for
// one chunk, else one thread per chunk, joined in start order. The first stored
// exception in chunk order is rethrown after every thread has ended.
template <class Acc, class Kernel>
void run_frame_chunks(const std::vector<FrameRange> &ranges, std::vector<Acc> &accs, Kernel &&kernel) {
    if (ranges.size() == 1) {
        kernel(ranges[0], accs[0]);
        return;
    }
    std::vector<std::exception_ptr> errors(ranges.size());
    run_threads(ranges.size(), [&](std::size_t i) {
        try {
            kernel(ranges[i], accs[i]);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto &e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace velmora

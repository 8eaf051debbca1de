// Frame sampling, frame chunks and units of work of the shell structure factor.
//
// The sampled frames start', start' + stride, ... below stop' (start' =
// max(start, 0), stop' = min(stop, T)) are cut by the even split into
// P = min(nframes, n_threads) chunks of consecutive sampled frames. Each chunk
// has its own zero-filled shell sums, to which its frames add in frame order
// and, within a frame, in wave-vector order; the totals are zero plus chunk 0,
// plus chunk 1, ..., one chunk at a time. So the last bits of a sum depend on
// n_threads (through the chunks), never on timing.
//
// The work itself is cut independently of the chunks: a unit is either one
// sampled frame and a range of wave vectors (whole lane blocks), or, where
// frames are small, a run of consecutive sampled frames of one chunk with all
// wave vectors. Units are numbered in frame order, then wave-vector order, and
// run on up to n_threads threads (at most the machine's), each computing its
// per-(frame, wave vector) values into its own buffer; the buffers are folded
// into the running chunk sums in unit order, which is exactly the order above,
// and a chunk's sums are added to the totals after its last unit. The values
// are therefore those of one sequential pass per chunk, while every core has
// work even with fewer frames than threads and tiny frames cost no
// bookkeeping per frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/chunks.hpp"
#include "common/k_vectors.hpp"
#include "common/sampled_frames.hpp"
#include "common/work.hpp"
#include "kspace/kshells/ssf_kernels.hpp"
#include "kspace/shell_window.hpp"

namespace velmora {

// One unit of work: wave vectors [k0, k1) of the sampled frames
// first, first + stride, ... (n_frames of them, all in one chunk).
struct SsfUnit {
    std::int64_t first = 0;
    std::int64_t n_frames = 1;
    std::int64_t stride = 1;
    std::int64_t k0 = 0;
    std::int64_t k1 = 0;
    bool ends_chunk = false;  // the last unit of its frame chunk

    std::int64_t frame(std::int64_t j) const { return first + stride * j; }
};

class SsfUnitPlan {
  public:
    // nk wave vectors, `atoms` phases per wave vector and frame (NA, or NA + NB).
    SsfUnitPlan(const SampledFrames &frames, std::size_t workers, std::int64_t nk, std::int64_t atoms);

    std::int64_t size() const { return offsets_.empty() ? 0 : offsets_.back(); }
    SsfUnit unit(std::int64_t u) const;

  private:
    SampledFrames frames_;
    ChunkPlan chunks_;                  // of sampled-frame indices
    std::vector<std::int64_t> offsets_; // first unit of chunk c, then the total
    std::int64_t nk_ = 0;
    std::int64_t frames_per_unit_ = 1;  // > 1: whole-frame units
    std::int64_t k_per_unit_ = 1;       // with frames_per_unit_ = 1
    std::int64_t per_frame_ = 1;        // units per frame, with frames_per_unit_ = 1
};

// Runs work(unit, acc) for every unit of the plan into a fresh accumulator and
// calls fold(unit, acc) in unit order; end_chunk() follows the fold of the
// last unit of each chunk. With one worker everything runs on the calling
// thread and an error leaves at once; otherwise the units are folded in order
// on min(workers, units) round-robin workers (common/work.hpp), an error is
// rethrown after every thread has ended, and a failed unit is not folded.
template <class Acc, class Work, class Fold, class EndChunk>
void run_ssf_units(const SsfUnitPlan &plan, std::size_t workers, Work &&work, Fold &&fold, EndChunk &&end_chunk) {
    const auto n = static_cast<std::size_t>(plan.size());
    auto fold_unit = [&](std::size_t u, Acc &acc) {
        const SsfUnit unit = plan.unit(static_cast<std::int64_t>(u));
        fold(unit, acc);
        if (unit.ends_chunk) end_chunk();
    };
    if (workers == 1) {
        for (std::size_t u = 0; u < n; ++u) {
            Acc acc{};
            work(plan.unit(static_cast<std::int64_t>(u)), acc);
            fold_unit(u, acc);
        }
        return;
    }
    fold_in_order<Acc>(
        FoldPlan::round_robin(n, std::min(workers, n)), [&](std::size_t u, Acc &acc) { work(plan.unit(static_cast<std::int64_t>(u)), acc); },
        fold_unit);
}

// The per-shell totals of a call (nbins each): sums and sample counts, and the
// running sums of the current frame chunk. A chunk's sums start from zero,
// take the chunk's values in order, and are then added to the totals, which
// start from zero too.
struct ShellTotals {
    std::vector<double> sums;
    std::vector<std::int64_t> counts;
    std::vector<double> chunk;

    explicit ShellTotals(std::int32_t nbins);
    void add(std::int32_t shell, double value) { chunk[static_cast<std::size_t>(shell)] += value; }
    void end_chunk();
};

// The two calls on the sampled frames, run as above on up to `workers` threads
// (at least 1), into totals. Static cell: the wave vectors k with the
// caller's shells shell_id, then each shell's count = frames.count x its wave
// vectors (per_shell). Changing cell: the nk triples k_int selected per frame
// by the frame's cell (cells, 9 doubles per frame) and the window; raises the
// singular-cell error of the first failing unit.
template <class F>
void ssf_static_shells(const SsfInputs<F> &in, const KVectors &k, const std::int32_t *shell_id,
                       const std::vector<std::int64_t> &per_shell, const SampledFrames &frames,
                       std::size_t workers, ShellTotals &totals);
template <class F>
void ssf_varcell_shells(const SsfInputs<F> &in, const double *cells, const std::int32_t *k_int, std::int64_t nk,
                        const ShellWindow &window, const SampledFrames &frames, std::size_t workers,
                        ShellTotals &totals);

}  // namespace velmora

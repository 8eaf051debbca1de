// The two shell structure-factor calls on their sampled frames: units of work
// on the threads, their values folded in unit order into the chunk sums and
// the totals (ssf_driver.hpp).
#include "common/errors.hpp"
#include "kspace/kshells/ssf_driver.hpp"

namespace velmora {

// sums and counts are the per-shell totals; chunk holds the running sums of the current chunk. All
// start zeroed with nbins entries.
ShellTotals::ShellTotals(std::int32_t nbins)
    : sums(zeroed_buffer<double>(static_cast<std::size_t>(nbins), "kshells shell sums")),
      counts(zeroed_buffer<std::int64_t>(static_cast<std::size_t>(nbins), "kshells shell counts")),
      chunk(zeroed_buffer<double>(static_cast<std::size_t>(nbins), "kshells chunk sums")) {}

// Folds the finished chunk into sums and zeroes chunk for the next one, so each chunk is summed on
// its own before joining the totals.
void ShellTotals::end_chunk() {
    for (std::size_t b = 0; b < sums.size(); ++b) {
        sums[b] += chunk[b];
        chunk[b] = 0.0;
    }
}

namespace {

// work(unit, acc) fills a unit's accumulator, fold(unit, acc) adds it to the
// running chunk sums of totals, in unit order.
template <class Acc, class F, class Work, class Fold>
void run_shell_units(const SsfInputs<F> &in, const SampledFrames &frames, std::int64_t nk, std::size_t workers,
                     ShellTotals &totals, Work &&work, Fold &&fold) {
    // Units are sized by NA + NB atoms; when same, NB is 0, so only A counts.
    const SsfUnitPlan plan(frames, workers, nk, in.NA + in.NB);
    run_ssf_units<Acc>(plan, workers, work, fold, [&] { totals.end_chunk(); });
}

}  // namespace

template <class F>
void ssf_static_shells(const SsfInputs<F> &in, const KVectors &k, const std::int32_t *shell_id,
                       const std::vector<std::int64_t> &per_shell, const SampledFrames &frames,
                       std::size_t workers, ShellTotals &totals) {
    // Static cell: a unit's accumulator is a flat array of n_frames rows of width k1 - k0.
    run_shell_units<std::vector<double>>(
        in, frames, static_cast<std::int64_t>(k.kx.size()), workers, totals,
        [&](const SsfUnit &u, std::vector<double> &values) {
            const std::int64_t width = u.k1 - u.k0;
            // Resized and zeroed on every unit, so a reused accumulator never holds stale values;
            // 6 frames of 200 wave vectors give 1200 values.
            assign_zeroed(values, static_cast<std::size_t>(u.n_frames * width), "kshells unit values");
            // Frame j's values start at offset j * width.
            for (std::int64_t j = 0; j < u.n_frames; ++j)
                ssf_static_kernel(in, k, u.frame(j), u.k0, u.k1, values.data() + j * width);
        },
        [&](const SsfUnit &u, const std::vector<double> &values) {
            const double *v = values.data();
            // Reads the values in the order the work wrote them, frame by frame and wave vector by
            // wave vector. Each value therefore meets the shell_id of its own wave vector, keeping
            // the addition order the kernels header promises.
            for (std::int64_t j = 0; j < u.n_frames; ++j)
                for (std::int64_t i = u.k0; i < u.k1; ++i) totals.add(shell_id[i], *v++);
        });
    // Counts are not gathered while folding: every sampled frame contributes every wave vector of
    // a shell. Fifty frames and 12 wave vectors in shell 3 give 600. These lines overwrite counts
    // after all units.
    for (std::size_t b = 0; b < per_shell.size(); ++b) totals.counts[b] = frames.count * per_shell[b];
}

template <class F>
void ssf_varcell_shells(const SsfInputs<F> &in, const double *cells, const std::int32_t *k_int, std::int64_t nk,
                        const ShellWindow &window, const SampledFrames &frames, std::size_t workers,
                        ShellTotals &totals) {
    // Variable cell: the accumulator lists (shell, value) pairs only for the wave vectors each
    // frame's cell keeps, so its length varies from unit to unit.
    run_shell_units<std::vector<ShellValue>>(
        in, frames, nk, workers, totals,
        [&](const SsfUnit &u, std::vector<ShellValue> &selected) {
            // room for every wave vector of every frame: the kernel appends without growing
            reserve_named(selected, static_cast<std::size_t>(u.n_frames * (u.k1 - u.k0)), "kshells unit values");
            for (std::int64_t j = 0; j < u.n_frames; ++j) {
                const std::int64_t f = u.frame(j);
                // cells holds 9 row-major doubles per frame, frame f's at offset 9 * f. A singular
                // cell raises inside the kernel and fails the whole call.
                ssf_varcell_kernel(in, cells + 9 * f, k_int, window, f, u.k0, u.k1, selected);
            }
        },
        [&](const SsfUnit &, const std::vector<ShellValue> &selected) {
            // Each kept value adds one sample to its shell. The shells come from shell_of, so they
            // lie in [0, nbins).
            for (const ShellValue &v : selected) {
                totals.add(v.shell, v.value);
                ++totals.counts[static_cast<std::size_t>(v.shell)];
            }
        });
}

// Instantiations for the two position types F takes, float and double.
template void ssf_static_shells<float>(const SsfInputs<float> &, const KVectors &, const std::int32_t *,
                                       const std::vector<std::int64_t> &, const SampledFrames &, std::size_t,
                                       ShellTotals &);
template void ssf_static_shells<double>(const SsfInputs<double> &, const KVectors &, const std::int32_t *,
                                        const std::vector<std::int64_t> &, const SampledFrames &, std::size_t,
                                        ShellTotals &);
template void ssf_varcell_shells<float>(const SsfInputs<float> &, const double *, const std::int32_t *, std::int64_t,
                                        const ShellWindow &, const SampledFrames &, std::size_t, ShellTotals &);
template void ssf_varcell_shells<double>(const SsfInputs<double> &, const double *, const std::int32_t *,
                                         std::int64_t, const ShellWindow &, const SampledFrames &, std::size_t,
                                         ShellTotals &);

}  // namespace velmora

/*
 * Computes the raw RDF sums over sampled frames. rdf_sums first builds the ideal-gas denominators
 * chunk by chunk and folds the chunk sums in chunk order. It then calls rdf_counts, which spreads
 * frames over threads; each thread owns a FrameCounter, with its own reusable PairSearch, and its
 * own int64 histogram. The denominators run before the counts, so a changing cell's frame whose
 * geometry fails is reported from rdf_denominators before any pair is counted. in.bins and
 * in.shell must be set before rdf_sums is called.
 */
#include "pairs/pairhist/rdf_frames.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/work.hpp"
#include "pairs/frame_geometry.hpp"

namespace velmora::pairhist {

// A one-axis metric's measure is the length sqrt(g), e.g. g = 16 gives 4, and is not checked; two
// or three axes use subspace_measure, and only a static cell refuses a non-positive or NaN result
// here.
PairGeometry rdf_geometry(const double *H, const ModeSpec &mode, double R, bool static_cell, double &measure) {
    return with_subspace_metric(H, mode, kRdfMetricRules, [&](const auto &M) {
        if constexpr (std::is_same_v<std::decay_t<decltype(M)>, CellMetric1>) {
            measure = std::sqrt(M.g);
        } else {
            measure = subspace_measure(H, mode);  // dims 3: |det H|, 0 exactly when det H is, NaN with it
            if (static_cell && !(measure > 0.0))
                throw std::runtime_error(mode.dims == 3 ? "vol<=0 in cell_static." : "area<=0 in cell_static.");
        }
        return pair_geometry(M, R, kLabelRdf);
    });
}

// Each frame adds shell[b] * npairs / m to every bin; with npairs = 100, m = 1000 and shell[b] =
// 4, that is 0.4 per frame. cell must hold frames up to first + (n_frames - 1) * stride.
void rdf_denominators(const double *cell, const ModeSpec &mode, double R, std::int64_t first, std::int64_t n_frames,
                      std::int64_t stride, const std::vector<double> &shell, double npairs, double *denom) {
    const std::size_t n_bins = shell.size();
    for (std::int64_t i = 0; i < n_frames; ++i) {
        const double *H = cell + 9 * (first + i * stride);
        const double m = subspace_measure(H, mode);
        // The negated test skips NaN measures too; FrameCounter::add skips the same frames, so
        // counts and denominators cover one set of frames.
        if (!(m > 0.0)) continue;
        for (std::size_t b = 0; b < n_bins; ++b) denom[b] += shell[b] * (npairs / m);
        double measure = 0.0;
        // The geometry itself is discarded: building it only lets a frame that the geometry step
        // refuses throw here, before rdf_counts meets it.
        rdf_geometry(H, mode, R, false, measure);
    }
}

namespace {

// The pair counts of single frames: the pair search, reused frame after frame,
// reading the frames' rows as they are (wrapped as it reads them). When A and B are
// the same array, the B atoms serve both.
template <class F>
class FrameCounter {
  public:
    // shared_ holds when A and B are one array of one size, so the B rows loaded into the search
    // also serve as the query atoms.
    explicit FrameCounter(const RdfInputs<F> &in) : in_(in), shared_(in.posA == in.posB && in.na == in.nb) {}

    // counts[bin] += the pairs of frame t, on up to `threads` threads (as many as
    // the size of the groups is worth).
    void add(std::int64_t t, const PairGeometry *static_geom, std::int64_t *counts, std::size_t threads) {
        PairGeometry g;
        if (in_.cell_static) {
            g = *static_geom;
        } else {
            const double *H = in_.cell + 9 * t;
            double measure = 0.0;
            // A frame without a positive measure adds no pairs, just as rdf_denominators adds no
            // denominator for it.
            if (!(subspace_measure(H, in_.mode) > 0.0)) return;
            g = rdf_geometry(H, in_.mode, in_.R, false, measure);
        }
        threads = search_threads_for(threads, std::max(in_.na, in_.nb));
        search_.set_frame(g, in_.R, *in_.bins, frame_rows(in_.posB + t * in_.nb * 3, in_.mode.axis),
                          static_cast<std::int32_t>(in_.nb), threads);
        // With same, Lower goes with the halved pair total rdf_sums uses for the denominators.
        const PairFilter filter = in_.same ? PairFilter::Lower : PairFilter::All;
        if (shared_) {
            search_.count_own(filter, counts, threads);
            return;
        }
        search_.count(frame_rows(in_.posA + t * in_.na * 3, in_.mode.axis), static_cast<std::int32_t>(in_.na), filter,
                      counts, threads);
    }

  private:
    const RdfInputs<F> &in_;
    const bool shared_;
    PairSearch search_{ImageForm::Upper};
};

}  // namespace

template <class F>
void rdf_counts(const RdfInputs<F> &in, const PairGeometry *static_geom, std::int64_t first, std::int64_t n_frames,
                std::int64_t stride, std::int64_t *counts, std::size_t threads) {
    const auto nb = static_cast<std::size_t>(in.nbins);
    // As many threads as their histograms and search lanes fit in the scratch budget.
    threads = copies_within(os_threads_for(threads), nb * sizeof(std::int64_t) + pair_count_lane_bytes(in.nbins),
                            scratch_budget(2 * nb * sizeof(double)));
    // One counter and one histogram per thread, thread 0's being counts itself; a frame
    // shared among the threads uses those of thread 0.
    std::vector<std::int64_t> hist = zeroed_buffer<std::int64_t>((threads - 1) * nb, "rdf pair counts");
    std::vector<std::unique_ptr<FrameCounter<F>>> counters(threads);
    const bool shareable = search_threads_for(threads, std::max(in.na, in.nb)) > 1;
    const auto frame = [&](std::size_t u, std::size_t t, std::size_t k) {
        // Counters are made on first use by each thread index, so threads that never run a frame
        // allocate no search.
        if (!counters[t]) counters[t] = make_named<FrameCounter<F>>("rdf pair counter", in);
        std::int64_t *h = t == 0 ? counts : hist.data() + (t - 1) * nb;
        counters[t]->add(first + static_cast<std::int64_t>(u) * stride, static_geom, h, k);
    };
    run_units_then_share(static_cast<std::size_t>(n_frames), threads, shareable, frame);
    for (std::size_t t = 1; t < threads; ++t)
        for (std::size_t b = 0; b < nb; ++b) counts[b] += hist[(t - 1) * nb + b];
}

template <class F>
void rdf_sums(const RdfInputs<F> &in, const PairGeometry *static_geom, double static_measure,
              const SampledFrames &frames, std::size_t chunks, std::size_t threads, double *counts, double *denom) {
    const auto nb = static_cast<std::size_t>(in.nbins);
    const std::vector<double> &shell = *in.shell;
    // Pairs per frame: with same, NA = NB = 10 gives 9 * 5 = 45; otherwise NA = 10 and NB = 20
    // give 200. The max keeps NB = 0 from going negative.
    const double npairs = in.same ? std::max(static_cast<double>(in.nb) - 1.0, 0.0) * (static_cast<double>(in.na) * 0.5)
                                  : static_cast<double>(in.na) * static_cast<double>(in.nb);
    std::vector<std::int64_t> hist = zeroed_buffer<std::int64_t>(nb, "rdf pair counts");
    const auto chunk_denom = [&](std::int64_t begin, std::int64_t n_frames, double *den) {
        if (static_geom) {
            const double nf = static_cast<double>(n_frames);
            // Assigned, not added: the target is the caller's zeroed denom or a freshly zeroed
            // accumulator. Shell 4, npairs 100, measure 1000 and 10 frames give 4.0.
            for (std::size_t b = 0; b < nb; ++b) den[b] = (shell[b] * (npairs / static_measure)) * nf;
        } else {
            rdf_denominators(in.cell, in.mode, in.R, frames.start + frames.stride * begin, n_frames, frames.stride,
                             shell, npairs, den);
        }
    };
    // A single chunk writes straight into denom on the calling thread.
    if (chunks == 1) {
        chunk_denom(0, frames.count, denom);
    } else {
        const ChunkPlan plan = split_even_chunks(frames.count, static_cast<std::uint64_t>(chunks));
        const std::size_t in_flight = copies_within(kFoldWindow * os_threads_for(plan.size()), nb * sizeof(double),
                                                    scratch_budget(2 * nb * sizeof(double)));
        // Chunks may be computed concurrently and out of order, but the second callback adds them
        // into denom in chunk order, so the floating-point sum depends on the chunk count rather
        // than on the threads.
        fold_in_order<std::vector<double>>(
            FoldPlan::round_robin(plan.size(), plan.size(), in_flight),
            [&](std::size_t u, std::vector<double> &acc) {
                assign_zeroed(acc, nb, "rdf denominators");
                chunk_denom(plan[u].begin, plan[u].end - plan[u].begin, acc.data());
            },
            [&](std::size_t, std::vector<double> &acc) {
                for (std::size_t b = 0; b < nb; ++b) denom[b] += acc[b];
            });
    }
    // Pair counts: whole numbers, any distribution of the work over the threads.
    rdf_counts(in, static_geom, frames.start, frames.count, frames.stride, hist.data(), threads);
    for (std::size_t b = 0; b < nb; ++b) counts[b] = static_cast<double>(hist[b]);
}

template void rdf_sums<float>(const RdfInputs<float> &, const PairGeometry *, double, const SampledFrames &,
                              std::size_t, std::size_t, double *, double *);
template void rdf_sums<double>(const RdfInputs<double> &, const PairGeometry *, double, const SampledFrames &,
                               std::size_t, std::size_t, double *, double *);

template void rdf_counts<float>(const RdfInputs<float> &, const PairGeometry *, std::int64_t, std::int64_t,
                                std::int64_t, std::int64_t *, std::size_t);
template void rdf_counts<double>(const RdfInputs<double> &, const PairGeometry *, std::int64_t, std::int64_t,
                                 std::int64_t, std::int64_t *, std::size_t);

}  // namespace velmora::pairhist

// Radial distribution sums over a range of frames: per-frame geometry, ideal-gas
// denominators and the pairs below the cut-off R = nbins * dr, binned by
// floor(d / dr) through the shared pair search. Plain C++ over pointers and
// sizes; runs without the interpreter lock.
//
// The denominators are floating-point sums: they are added frame by frame within
// each chunk of the even split of the sampled frames into the caller's number of
// chunks, and the chunk sums in chunk order. The
// pair counts are whole numbers, so the frames, and the A atoms of one frame, can
// be shared among the threads in any way without changing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sampled_frames.hpp"
#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pair_search.hpp"

namespace velmora::pairhist {

// Metric (with_subspace_metric with kRdfMetricRules, pairs/frame_geometry.hpp),
// regime ("RDF") and reach of cell matrix H for cut-off R. With `static_cell` a
// measure that is not positive fails with "vol<=0 in cell_static." or
// "area<=0 in cell_static."; the subspace measure is returned through `measure`.
PairGeometry rdf_geometry(const double *H, const ModeSpec &mode, double R, bool static_cell, double &measure);

// Inputs of one call: C-contiguous (T, NA, 3), (T, NB, 3) fractional coordinates
// and (Tc, 3, 3) cells.
template <class F>
struct RdfInputs {
    const F *posA = nullptr;
    const F *posB = nullptr;
    const double *cell = nullptr;
    std::int64_t na = 0;
    std::int64_t nb = 0;
    bool cell_static = false;
    bool same = false;
    ModeSpec mode{3, {0, 1, 2}};
    double R = 0.0;  // nbins * dr
    std::int32_t nbins = 0;
    const PairBins *bins = nullptr;  // floor(sqrt(d2) / dr) below R^2
    const std::vector<double> *shell = nullptr;  // nbins shell measures
};

// Denominators of a changing cell over the sampled frames first + i * stride,
// i < n_frames, in frame order: a frame without a positive measure is skipped,
// otherwise shell[b] * (npairs / measure) is added to denom[b] and the frame's
// geometry is built, whose failure (the first failing frame's) propagates.
void rdf_denominators(const double *cell, const ModeSpec &mode, double R, std::int64_t first, std::int64_t n_frames,
                      std::int64_t stride, const std::vector<double> &shell, double npairs, double *denom);

// counts[bin] += the pairs of the same sampled frames. A static cell's geometry is
// `static_geom`; a changing cell's is built per frame (the frames whose geometry
// fails are the caller's to refuse first, rdf_denominators). Up to `threads` threads
// (run_units_then_share), as many as their histograms fit in the scratch budget:
// whole frames, one per thread at a time, while there are frames for every thread,
// then each remaining frame shared among the threads.
template <class F>
void rdf_counts(const RdfInputs<F> &in, const PairGeometry *static_geom, std::int64_t first, std::int64_t n_frames,
                std::int64_t stride, std::int64_t *counts, std::size_t threads);

extern template void rdf_counts<float>(const RdfInputs<float> &, const PairGeometry *, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t *, std::size_t);
extern template void rdf_counts<double>(const RdfInputs<double> &, const PairGeometry *, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t *, std::size_t);

// The sums of rdf over the sampled frames into counts and denom (nbins each,
// zero-filled by the caller). The denominators of the even split of the sampled
// frames into `chunks` chunks, each summed frame by frame and the chunk sums added
// in chunk order (as many in flight as fit the scratch budget; one chunk runs on
// the calling thread): a static cell's (`static_geom` not null) are
// shell[b] * (npairs / static_measure) times the chunk's frames, a changing cell's
// rdf_denominators, whose first failing frame is the one reported. Then the pair
// counts on up to `threads` threads (rdf_counts), as doubles. npairs is
// max(NB - 1, 0) (NA / 2) with `same`, else NA NB.
template <class F>
void rdf_sums(const RdfInputs<F> &in, const PairGeometry *static_geom, double static_measure,
              const SampledFrames &frames, std::size_t chunks, std::size_t threads, double *counts, double *denom);

extern template void rdf_sums<float>(const RdfInputs<float> &, const PairGeometry *, double, const SampledFrames &,
                                     std::size_t, std::size_t, double *, double *);
extern template void rdf_sums<double>(const RdfInputs<double> &, const PairGeometry *, double, const SampledFrames &,
                                      std::size_t, std::size_t, double *, double *);

}  // namespace velmora::pairhist

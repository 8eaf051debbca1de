// The pair search shared by rdf, vhf_distinct and g4: for the atoms of a group A
// and a group B of one frame, every pair closer than a cut-off r in a periodic
// lattice subspace, binned by a distance rule.
//
// Coordinates are fractional along the selected lattice axes and wrapped into
// [0, 1). The distance of a pair (A atom i, B atom j) with d = x_j - x_i is the
// metric form of the caller's image regime, evaluated exactly as written:
//   plain minimum image: d_k - rint(d_k) on every axis, then
//     ((((d0 d0) G00 + (d1 d1) G11) + (d2 d2) G22) + ((2 d0) d1) G01) + ((2 d0) d2) G02)
//       + ((2 d1) d2) G12                                   (two axes: three terms, one: g d0^2);
//   image search: the minimum over the integer shifts |n_k| <= reach_k of
//     ImageForm::Full   u = n + d: (u (G02 w + (G00 u + G01 v)) + v (G12 w + (G10 u + G11 v)))
//                                  + w (G22 w + (G20 u + G21 v)), starting from +inf;
//     ImageForm::Upper  e = d - n: the minimum-image form above, starting from 1e300.
// A pair counts when its value d2 < r^2 and its bin rule gives a bin (pairs/bins.hpp).
//
// How the pairs are found (nothing of it shows in the counts):
// - The lattice is first LLL-reduced (pairs/lattice_reduction.hpp): the grid, the
//   neighbour walk and the candidate image shifts live in reduced fractional
//   coordinates, so their cost follows the lattice, not the shear of the given
//   basis. An image shift found there is mapped back to the original integer
//   coefficients n, tested against the reach box and evaluated with the formula
//   above; every shift of the box whose value can fall below r^2 is among the
//   candidates (the search radius covers the rounding of the formula), so the
//   minimum, the bins and the counts are those of the plain search over the box.
// - B atoms are sorted into a grid of cells at least w/sub wide (w the cut-off as a
//   fraction of the reduced plane spacing), searched up to `sub` cells to each side;
//   rows of cells whose lower distance bound exceeds the cut-off are skipped. The B
//   atoms of all cells a cell of A atoms meets are gathered into one contiguous run,
//   which every A atom of the cell then passes over.
// - Distances are computed for blocks of B atoms at once (pairs/distance_kernels.hpp:
//   vector code chosen once for the processor, AVX-512, AVX2 or the baseline), the
//   counted ones compacted, then binned through the thresholds of PairBins.
// - When A and B hold the same coordinates bit for bit (SkipSelf, Lower), every
//   unordered pair is evaluated once: the form is even in d and the shift set
//   symmetric, so (i, j) and (j, i) have the same value.
//
// - Over several threads (count): the sorting of a side splits its atoms into
//   ranges, counted per cell and placed range after range (the sorted order is
//   that of one thread); the cells of A atoms are then handed out in ranges to the
//   threads, each gathering its own runs into its own histogram.
//
// One PairSearch belongs to one caller and is reused frame after frame; the
// threads of a count are started and joined inside it.
// Plain C++, no Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "common/simd.hpp"
#include "pairs/bins.hpp"
#include "pairs/frame_geometry.hpp"

namespace velmora {

// Threads worth sharing one search whose larger group holds n atoms: one per
// kSearchAtomsPerThread atoms, at most `threads`, at least 1 (a thread's start
// and its share of the sorting outweigh a smaller part of the search).
inline constexpr std::int64_t kSearchAtomsPerThread = 8192;
inline std::size_t search_threads_for(std::size_t threads, std::int64_t n) {
    const std::int64_t by_size = std::max<std::int64_t>(n / kSearchAtomsPerThread, 1);
    return std::max<std::size_t>(1, std::min(threads, static_cast<std::size_t>(by_size)));
}

// How the image search writes a shifted difference (see above).
enum class ImageForm : std::uint8_t { Full, Upper };

// Which (i, j) are pairs: every one, j != i, or j > i (each unordered pair once).
enum class PairFilter : std::uint8_t { All, SkipSelf, Lower };

// One frame's coordinates as the caller holds them: n rows of three fractional
// coordinates (float or double, C order), of which the search reads the selected
// axes axis[0 .. dims) wrapped into [0, 1) by wrap_fractional. The search sorts
// straight from the rows, with no wrapped copy of the frame in between.
struct FrameRows {
    const float *f32 = nullptr;  // exactly one of the two is set
    const double *f64 = nullptr;
    std::array<std::int32_t, 3> axis{0, 1, 2};
};

// The rows of float or double coordinates `rows` read through `axis`.
template <class F>
FrameRows frame_rows(const F *rows, const std::array<std::int32_t, 3> &axis) {
    static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
    FrameRows r;
    if constexpr (std::is_same_v<F, float>)
        r.f32 = rows;
    else
        r.f64 = rows;
    r.axis = axis;
    return r;
}

// Bytes a thread of a count (PairSearch::count, count_own) keeps for its copies of
// a histogram of nbins bins, at most: a caller's budget for the threads it shares
// a search among. (A search on one thread keeps none beyond PairBins::kLookupBins
// bins: it counts straight into the caller's histogram.)
std::size_t pair_count_lane_bytes(std::int32_t nbins);

class PairSearch {
  public:
    // The distance kernels and bins of `level` (the processor must have it): the
    // processor's own by default; the C++ tests run every level the processor runs.
    explicit PairSearch(ImageForm form, SimdLevel level = simd_level());
    ~PairSearch();
    PairSearch(const PairSearch &) = delete;
    PairSearch &operator=(const PairSearch &) = delete;

    // The B side of one frame: `g.dims` arrays of nb wrapped coordinates, copied
    // (sorted on up to `threads` threads). `bins` (built for the cut-off r * r) must
    // outlive the searches of the frame.
    void set_frame(const PairGeometry &g, double r, const PairBins &bins, const double *const *xb, std::int32_t nb,
                   std::size_t threads = 1);
    // The same with the B side read from rows (wrapped as they are read).
    void set_frame(const PairGeometry &g, double r, const PairBins &bins, const FrameRows &xb, std::int32_t nb,
                   std::size_t threads = 1);

    // hist[bin] += 1 for every counted pair of the A atoms xa (na atoms, same layout)
    // with the frame's B atoms; with SkipSelf and A equal to B bit for bit each
    // unordered pair adds 2 (both of its ordered pairs). With `threads` > 1 the cells
    // of A atoms are shared among that many threads (at most the machine's), each
    // with its own histogram; the counts are the same whole numbers. Threads pay off
    // from some thousands of atoms per thread on: that choice is the caller's.
    void count(const double *const *xa, std::int32_t na, PairFilter filter, std::int64_t *hist,
               std::size_t threads = 1);
    // The same with the A atoms read from rows (wrapped as they are read).
    void count(const FrameRows &xa, std::int32_t na, PairFilter filter, std::int64_t *hist, std::size_t threads = 1);

    // count with the frame's own B atoms as the A atoms (the caller knows them to be
    // the same coordinates: no comparison is made).
    void count_own(PairFilter filter, std::int64_t *hist, std::size_t threads = 1);

    // sink(i, j, bin, m): m counted pairs (i[k], j[k]) with their bins bin[k], in
    // blocks. With Lower and A equal to B each unordered pair {i, j} comes once, in
    // either order; SkipSelf and All give ordered pairs.
    template <class Sink>
    void visit(const double *const *xa, std::int32_t na, PairFilter filter, Sink &&sink) {
        using S = std::remove_reference_t<Sink>;
        visit_blocks(xa, na, filter,
                     [](void *ctx, const std::int32_t *i, const std::int32_t *j, const std::int32_t *bin,
                        std::int32_t m) { (*static_cast<S *>(ctx))(i, j, bin, m); },
                     &sink);
    }

    struct Impl;

  private:
    using BlockSink = void (*)(void *ctx, const std::int32_t *i, const std::int32_t *j, const std::int32_t *bin,
                               std::int32_t m);
    void visit_blocks(const double *const *xa, std::int32_t na, PairFilter filter, BlockSink fn, void *ctx);

    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora

#include "pairs/pairtrace/vhf_distinct.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/scratch.hpp"
#include "common/t1_slices.hpp"
#include "common/work.hpp"
#include "pairs/frame_geometry.hpp"

namespace velmora {

DistinctFrameGeometry build_distinct_geometry(const double *H, const ModeSpec &mode, double r_max, bool normalize,
                                              double n_b_eff) {
    DistinctFrameGeometry g;
    g.search = frame_pair_geometry(H, mode, r_max, kLatticeMetricRules, kLabelDistinctVhf);
    if (normalize) {
        // A three-axis volume of exactly 0 or NaN is no measure; the test below
        // refuses both, and the plane and line measures alike.
        const double measure = subspace_measure(H, mode);
        if (measure > 0.0 && n_b_eff > 0.0) g.rho_B = n_b_eff / measure;
    }
    return g;
}

namespace {

// The cell geometry at later frame t1, or nothing when a changing cell's full
// matrix is singular there (the frame then contributes nothing); the metric and
// regime failures propagate. Hinv receives a changing cell's inverse.
bool frame_geometry(const DistinctContext &c, std::int32_t t1, DistinctFrameGeometry &g, double *Hinv) {
    const double *H1 = c.cell + 9 * static_cast<std::int64_t>(t1);
    g = c.cell_static ? c.static_geom : build_distinct_geometry(H1, c.mode, c.r_max, c.normalize, c.n_b_eff);
    if (c.cell_static) return true;
    return invert_cell(H1, kPairTraceCellRule, Hinv);
}

// The origin counts and densities of one row, later frame after later frame in
// increasing order, lag after lag.
void row_sums(const DistinctContext &c, const T1Range &r, DistinctRowSums &acc) {
    const auto K = static_cast<std::size_t>(c.K);
    if (c.normalize) assign_zeroed(acc.dens, K, "vhf_distinct row sums");
    assign_zeroed(acc.counts, K, "vhf_distinct row sums");
    const double NA = static_cast<double>(c.NA);
    for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
        const std::int32_t L = usable_lag_count(c.lags, c.K, t1);
        if (L == 0) continue;  // the geometry of this t1 is not evaluated
        DistinctFrameGeometry g;
        double Hinv[9];
        if (!frame_geometry(c, t1, g, Hinv)) continue;
        for (std::int32_t l = 0; l < L; ++l) {
            acc.counts[static_cast<std::size_t>(l)] += 1.0;
            if (c.normalize) acc.dens[static_cast<std::size_t>(l)] += NA * g.rho_B;
        }
    }
}

// The pair counts of single later frames: the pair search, reused frame after frame,
// reading the B rows as they are (wrapped as it reads them), and the wrapped A
// coordinates in the basis of the later frame's cell.
template <class F>
class FramePairs {
  public:
    explicit FramePairs(const DistinctContext &c) : c_(c) {
        for (int p = 0; p < c.mode.dims; ++p)
            xa_[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(c.NA), "vhf_distinct coordinates");
    }

    // hist[l * nbins + bin] += the pairs of lag index l at later frame t1, on up to
    // `threads` threads (as many as the size of the groups is worth).
    void add(std::int32_t t1, std::int64_t *hist, std::size_t threads) {
        const std::int32_t L = usable_lag_count(c_.lags, c_.K, t1);
        if (L == 0) return;
        DistinctFrameGeometry g;
        double Hinv[9] = {};
        if (!frame_geometry(c_, t1, g, Hinv)) return;
        threads = search_threads_for(threads, std::max(c_.NA, c_.NB));
        const int dims = c_.mode.dims;
        const auto &axis = c_.mode.axis;
        const F *fb = static_cast<const F *>(c_.posB) + static_cast<std::int64_t>(t1) * c_.NB * 3;
        const double *xap[3] = {xa_[0].data(), xa_[1].data(), xa_[2].data()};
        search_.set_frame(g.search, c_.r_max, *c_.bins, frame_rows(fb, axis), c_.NB, threads);
        const PairFilter filter = c_.same ? PairFilter::SkipSelf : PairFilter::All;
        for (std::int32_t l = 0; l < L; ++l) {
            const std::int32_t t0 = t1 - c_.lags[l];
            // A at t0 in the basis of the t1 cell: s' = s X with X = cell[t0] Hinv.
            double X[9] = {};
            if (!c_.cell_static) frame_change(c_.cell + 9 * static_cast<std::int64_t>(t0), Hinv, X);
            const F *fa = static_cast<const F *>(c_.posA) + static_cast<std::int64_t>(t0) * c_.NA * 3;
            run_chunks(split_even_chunks(c_.NA, threads), [&](std::int64_t i0, std::int64_t i1, std::size_t) {
                for (std::int64_t i = i0; i < i1; ++i) {
                    const F *pa = fa + 3 * i;
                    const double s[3] = {static_cast<double>(pa[0]), static_cast<double>(pa[1]),
                                         static_cast<double>(pa[2])};
                    const auto ui = static_cast<std::size_t>(i);
                    if (!c_.cell_static) {
                        double sp[3];
                        carry_point(X, s[0], s[1], s[2], sp);
                        for (int p = 0; p < dims; ++p) xa_[static_cast<std::size_t>(p)][ui] = wrap_fractional(sp[axis[p]]);
                    } else {
                        for (int p = 0; p < dims; ++p) xa_[static_cast<std::size_t>(p)][ui] = wrap_fractional(s[axis[p]]);
                    }
                }
            });
            search_.count(xap, c_.NA, filter, hist + static_cast<std::int64_t>(l) * c_.nbins, threads);
        }
    }

  private:
    const DistinctContext &c_;
    std::array<ScratchBuffer<double>, 3> xa_;
    PairSearch search_{ImageForm::Full};
};

// The pair counting of one thread: its search and its K x nbins pair counts, built
// together, so that a thread whose scratch could not be allocated holds neither.
template <class F>
struct PairCounter {
    FramePairs<F> frames;
    std::vector<std::int64_t> pairs;
    PairCounter(const DistinctContext &c, std::size_t cells)
        : frames(c), pairs(zeroed_buffer<std::int64_t>(cells, "vhf_distinct pair counts")) {}
};

// The later frames of every non-empty row, row after row: unit u is frame
// t1 = begin_s + (u - first[s]) of the row s with first[s] <= u < first[s + 1].
struct RowFrames {
    std::vector<std::int64_t> first;  // S + 1 entries
    std::vector<std::int32_t> begin;  // S entries
    std::size_t size() const { return static_cast<std::size_t>(first.back()); }
    std::int32_t frame(std::size_t u) const {
        const auto s = static_cast<std::size_t>(
            std::upper_bound(first.begin(), first.end(), static_cast<std::int64_t>(u)) - first.begin() - 1);
        return begin[s] + static_cast<std::int32_t>(static_cast<std::int64_t>(u) - first[s]);
    }
};

RowFrames row_frames(const DistinctContext &c) {
    RowFrames f;
    assign_zeroed(f.first, static_cast<std::size_t>(c.S) + 1, "vhf_distinct row frames");
    assign_zeroed(f.begin, static_cast<std::size_t>(c.S), "vhf_distinct row frames");
    for (std::int32_t s = 0; s < c.S; ++s) {
        const T1Range r = t1_row(c.slices, s, c.T);
        f.begin[static_cast<std::size_t>(s)] = r.begin;
        f.first[static_cast<std::size_t>(s) + 1] =
            f.first[static_cast<std::size_t>(s)] + (r.empty() ? 0 : r.end - r.begin);
    }
    return f;
}

}  // namespace

template <class F>
void vhf_distinct_rows(const DistinctContext &c, std::int32_t n_threads, const std::vector<double> &shell,
                       const DistinctTotals &out) {
    const auto K = static_cast<std::size_t>(c.K);
    const auto nb = static_cast<std::size_t>(c.nbins);
    // The rows' origin counts and densities, folded in row order; a frame whose
    // geometry fails fails its row (and the call) here, before any pair is counted.
    fold_t1_rows<DistinctRowSums>(
        worker_count(n_threads, ThreadRule::AtLeastOne, c.S), c.slices, c.S, c.T, [&](const T1Range &r, DistinctRowSums &acc) { row_sums(c, r, acc); },
        [&](DistinctRowSums &a) {
            for (std::size_t k = 0; k < K; ++k) {
                if (c.normalize) out.dens[k] += a.dens[k];
                out.counts[k] += a.counts[k];
            }
        },
        copies_within(kFoldWindow * hardware_threads(), 2 * K * sizeof(double),
                      scratch_budget((K * nb + 2 * K) * sizeof(double))));
    // The pair counts, whole numbers: the later frames of all rows shared among the
    // threads, one histogram per thread, as many threads as their histograms and
    // search lanes fit in the scratch budget.
    const std::size_t cells = K * nb;
    const std::size_t per_thread = cells * sizeof(std::int64_t) + pair_count_lane_bytes(c.nbins);
    const std::size_t threads = copies_within(os_threads_for(worker_count(n_threads, ThreadRule::AtLeastOne)),
                                              per_thread, scratch_budget((cells + 2 * K) * sizeof(double)));
    const RowFrames frames = row_frames(c);
    std::vector<std::unique_ptr<PairCounter<F>>> counters(threads);
    const bool shareable = search_threads_for(threads, std::max(c.NA, c.NB)) > 1;
    run_units_then_share(frames.size(), threads, shareable, [&](std::size_t u, std::size_t t, std::size_t k) {
        if (!counters[t]) counters[t] = make_named<PairCounter<F>>("vhf_distinct pair counter", c, cells);
        counters[t]->frames.add(frames.frame(u), counters[t]->pairs.data(), k);
    });
    for (const std::unique_ptr<PairCounter<F>> &p : counters)
        if (p)
            for (std::size_t i = 0; i < cells; ++i) out.hist[i] += static_cast<double>(p->pairs[i]);
    const double NA = static_cast<double>(c.NA);
    for (std::size_t k = 0; k < K; ++k) {
        const double den = c.normalize ? out.dens[k] : out.counts[k] * NA;
        double *row = out.hist + k * nb;
        if (!(den > 0.0)) {
            std::fill(row, row + nb, 0.0);
            continue;
        }
        for (std::size_t b = 0; b < nb; ++b) {
            const double q = shell[b] * den;
            row[b] = q > 0.0 ? row[b] / q : 0.0;
        }
    }
}

template void vhf_distinct_rows<float>(const DistinctContext &, std::int32_t, const std::vector<double> &,
                                       const DistinctTotals &);
template void vhf_distinct_rows<double>(const DistinctContext &, std::int32_t, const std::vector<double> &,
                                        const DistinctTotals &);

}  // namespace velmora

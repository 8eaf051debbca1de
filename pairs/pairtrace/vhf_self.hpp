// Self van Hove function: histogram of single-atom displacement lengths over
// lags, from unwrapped Cartesian positions. Mode 1 measures the Cartesian length;
// the plane and line modes express the displacement in lattice coordinates of the
// later frame's cell and measure its selected components with their metric.
//
// Every sample adds a whole 1 to one bin of its lag (and, in modes 2-7, every
// origin with a valid cell a whole 1 to the lag's count), so the sums do not
// depend on how the work is cut. The lags that the rows of lag_idx_slices cover
// are cut into units of origins of about equal size, handed out to the threads,
// and each unit's sums are added into its lag's row by one thread at a time.
// Plain C++ over pointers and sizes; runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/work.hpp"
#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"

namespace velmora {

// Cell geometry of one frame for modes 2-7: validity, inverse and the metric
// entries of the selected rows (G00, G01, G11 for a plane; g in G00 for a line).
struct SelfCellGeometry {
    std::vector<std::uint8_t> valid;  // one flag per frame (or one for a static cell)
    std::vector<double> inverse;      // nine doubles per frame, row-major
    std::vector<double> metric;       // three doubles per frame
};

// Builds the geometry of `frames` cells for a mode of two or one axes: the metric
// (make_cell_metric2 or make_cell_metric1) and the inverse (invert_cell with
// kPairTraceCellRule, common/cell.hpp); the metric builders' failures propagate.
SelfCellGeometry build_self_geometry(const double *cell, std::int64_t frames, const ModeSpec &mode);

// For each lag index, the lag_idx_slices row that processes it: the first row in
// row order that covers it, -1 when no row does. Rows are clamped to [0, K).
std::vector<std::int32_t> self_lag_owners(const std::int32_t *slices, std::int32_t S, std::int32_t K);

struct SelfContext {
    const std::int32_t *lags = nullptr;
    std::int32_t K = 0;
    std::int64_t T = 0;
    std::int64_t N_all = 0;
    const AtomSelection *sel = nullptr;
    ModeSpec mode{};
    bool cell_static = false;
    const SelfCellGeometry *geom = nullptr;
    const std::int32_t *owner = nullptr;  // K entries (self_lag_owners)
    const PairBins *bins = nullptr;       // trunc(sqrt(d2) / dr) below r_max^2
    std::int32_t nbins = 0;
    double *hist = nullptr;    // K * nbins
    double *counts = nullptr;  // K
};

// Each row k of c.hist divided by counts[k] n_sel shell[b]; a row whose
// counts[k] n_sel is not positive, and a bin whose denominator is not, become 0.
void normalise_self_rows(const SelfContext &c, const std::vector<double> &shell);

namespace detail {

// Squared displacement lengths of the selected atoms between two frames, for
// positions k0 .. k0 + n - 1 of the selection, into out.
template <class F, bool Indexed, std::int32_t Dims>
void self_d2_block_t(const SelfContext &c, const F *__restrict r0, const F *__restrict r1, std::int64_t k0,
                     std::int32_t n, const double *Hinv, const double *G, double *__restrict out) {
    const AtomSelection &sel = *c.sel;
    const std::int32_t ax0 = c.mode.axis[0], ax1 = c.mode.axis[1];
    const std::int64_t *idx = Indexed ? sel.indices.data() + k0 : nullptr;
    const F *q0 = Indexed ? r0 : r0 + 3 * (sel.start + k0);
    const F *q1 = Indexed ? r1 : r1 + 3 * (sel.start + k0);
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int64_t a = Indexed ? idx[k] : k;
        const F *p0 = q0 + 3 * a;
        const F *p1 = q1 + 3 * a;
        const double dx = static_cast<double>(p1[0]) - static_cast<double>(p0[0]);
        const double dy = static_cast<double>(p1[1]) - static_cast<double>(p0[1]);
        const double dz = static_cast<double>(p1[2]) - static_cast<double>(p0[2]);
        if constexpr (Dims == 3) {
            out[k] = (dx * dx + dy * dy) + dz * dz;
        } else {
            const double u = (dx * Hinv[ax0] + dy * Hinv[3 + ax0]) + dz * Hinv[6 + ax0];
            if constexpr (Dims == 2) {
                const double v = (dx * Hinv[ax1] + dy * Hinv[3 + ax1]) + dz * Hinv[6 + ax1];
                out[k] = (G[0] * u + G[1] * v) * u + (G[1] * u + G[2] * v) * v;
            } else {
                out[k] = (G[0] * u) * u;
            }
        }
    }
}

// Squared displacement lengths of the selected atoms between two frames, for
// positions k0 .. k0 + n - 1 of the selection, into out.
template <class F>
void self_d2_block(const SelfContext &c, const F *r0, const F *r1, std::int64_t k0, std::int32_t n,
                   const double *Hinv, const double *G, double *out) {
    const bool ix = c.sel->use_indices;
    switch (c.mode.dims) {
        case 3: ix ? self_d2_block_t<F, true, 3>(c, r0, r1, k0, n, Hinv, G, out)
                   : self_d2_block_t<F, false, 3>(c, r0, r1, k0, n, Hinv, G, out); break;
        case 2: ix ? self_d2_block_t<F, true, 2>(c, r0, r1, k0, n, Hinv, G, out)
                   : self_d2_block_t<F, false, 2>(c, r0, r1, k0, n, Hinv, G, out); break;
        default: ix ? self_d2_block_t<F, true, 1>(c, r0, r1, k0, n, Hinv, G, out)
                    : self_d2_block_t<F, false, 1>(c, r0, r1, k0, n, Hinv, G, out); break;
    }
}

inline constexpr std::int32_t kSelfBlock = 512;

// Bins the samples of lag index li and origins [o0, o1) into h (nbins sums),
// through histogram_copies(nbins) interleaved copies (h itself when one); modes
// 2-7 also count the origins whose later frame has a valid cell.
template <class F>
void self_origins(const SelfContext &c, const F *pos, std::int32_t li, std::int64_t o0, std::int64_t o1, double *h,
                  double *count) {
    const std::int64_t tau = c.lags[li];
    const std::int64_t n_sel = c.sel->count;
    const std::int64_t frame = c.N_all * 3;
    const std::int32_t nb = c.nbins;
    std::vector<double> d2 = zeroed_buffer<double>(kSelfBlock, "vhf_self distances");
    std::vector<double> kept = zeroed_buffer<double>(kSelfBlock, "vhf_self distances");
    std::vector<std::int32_t> bin = zeroed_buffer<std::int32_t>(kSelfBlock, "vhf_self distances");
    const std::size_t n_copies = histogram_copies(static_cast<std::size_t>(nb));
    std::vector<double> copies;
    if (n_copies > 1) assign_zeroed(copies, n_copies * static_cast<std::size_t>(nb), "vhf_self histogram copies");
    double *cp = n_copies > 1 ? copies.data() : h;
    const std::size_t copy_mask = n_copies - 1;  // n_copies is 1 or 4
    const PairBins &bins = *c.bins;
    const double lim = bins.limit();
    for (std::int64_t t0 = o0; t0 < o1; ++t0) {
        const std::int64_t t1 = t0 + tau;
        const double *Hinv = nullptr;
        const double *G = nullptr;
        if (c.mode.dims != 3) {
            const std::int64_t g = c.cell_static ? 0 : t1;
            if (!c.geom->valid[static_cast<std::size_t>(g)]) continue;
            *count += 1.0;
            Hinv = c.geom->inverse.data() + 9 * g;
            G = c.geom->metric.data() + 3 * g;
        }
        for (std::int64_t k0 = 0; k0 < n_sel; k0 += kSelfBlock) {
            const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kSelfBlock, n_sel - k0));
            self_d2_block<F>(c, pos + t0 * frame, pos + t1 * frame, k0, n, Hinv, G, d2.data());
            // The counted samples, their bins, then the counts.
            std::int32_t m = 0;
            for (std::int32_t k = 0; k < n; ++k) {
                const double v = d2[static_cast<std::size_t>(k)];
                kept[static_cast<std::size_t>(m)] = v;
                m += static_cast<std::int32_t>(v >= 0.0 && v < lim);
            }
            bins.bins_of(kept.data(), m, bin.data());
            for (std::int32_t t = 0; t < m; ++t)
                cp[(static_cast<std::size_t>(t) & copy_mask) * static_cast<std::size_t>(nb) +
                   static_cast<std::size_t>(bin[static_cast<std::size_t>(t)])] += 1.0;
        }
    }
    if (n_copies == 1) return;
    for (std::int32_t b = 0; b < nb; ++b) {
        double sum = 0.0;
        for (std::size_t r = 0; r < n_copies; ++r)
            sum += copies[r * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)];
        h[b] += sum;
    }
}

// Origins of one lag index a unit of work covers.
struct SelfUnit {
    std::int32_t lag;
    std::int64_t o0, o1;
};

// Samples (origins x selected atoms) a unit holds at least.
inline constexpr std::int64_t kSelfUnitSamples = std::int64_t{1} << 16;

// The units of the covered lags, in lag order: each lag's origins 0 .. T - lag - 1
// cut into even ranges of about max(kSelfUnitSamples, all samples / (8 threads)).
inline std::vector<SelfUnit> self_units(const SelfContext &c, std::size_t threads) {
    const auto n_sel = static_cast<double>(c.sel->count);
    double total = 0.0;
    for (std::int32_t i = 0; i < c.K; ++i)
        if (c.owner[i] >= 0) total += static_cast<double>(c.T - c.lags[i]) * n_sel;
    const double target =
        std::max(static_cast<double>(kSelfUnitSamples), total / (8.0 * static_cast<double>(std::max<std::size_t>(threads, 1))));
    std::vector<SelfUnit> units;
    for (std::int32_t i = 0; i < c.K; ++i) {
        if (c.owner[i] < 0) continue;
        const std::int64_t origins = c.T - c.lags[i];
        const double pieces = threads <= 1 ? 1.0 : std::ceil(static_cast<double>(origins) * n_sel / target);
        for (const ChunkRange &r : split_even_chunks(origins, static_cast<std::uint64_t>(std::min(pieces, 1e9))))
            push_named(units, SelfUnit{i, r.begin, r.end}, "vhf_self units");
    }
    return units;
}

}  // namespace detail

// Fills the hist rows (and, in modes 2-7, the counts) of every lag index a row of
// lag_idx_slices covers, on up to `threads` threads, with as many units' sums in
// flight as fit in the scratch budget.
template <class F>
void vhf_self_lags(const SelfContext &c, const F *pos, std::size_t threads) {
    struct UnitSums {
        std::vector<double> hist;
        double count = 0.0;
    };
    const auto nb = static_cast<std::size_t>(c.nbins);
    const auto K = static_cast<std::size_t>(c.K);
    const std::size_t in_flight = copies_within(kFoldWindow * os_threads_for(threads), nb * sizeof(double),
                                                scratch_budget((K * nb + K) * sizeof(double)));
    const std::vector<detail::SelfUnit> units = detail::self_units(c, threads);
    fold_in_order<UnitSums>(
        FoldPlan::round_robin(units.size(), threads, in_flight),
        [&](std::size_t u, UnitSums &acc) {
            assign_zeroed(acc.hist, nb, "vhf_self lag sums");
            detail::self_origins<F>(c, pos, units[u].lag, units[u].o0, units[u].o1, acc.hist.data(), &acc.count);
        },
        [&](std::size_t u, UnitSums &acc) {
            // Whole numbers: any grouping of the units gives the same sums.
            double *h = c.hist + static_cast<std::int64_t>(units[u].lag) * c.nbins;
            for (std::size_t b = 0; b < nb; ++b) h[b] += acc.hist[b];
            if (c.mode.dims != 3) c.counts[units[u].lag] += acc.count;
        });
}

// The results of vhf_self in c.hist and c.counts (zero-filled by the caller): in
// mode 1 counts[k] = T - lags[k] first; the rows of the covered lags
// (vhf_self_lags); then normalise_self_rows.
template <class F>
void vhf_self_histogram(const SelfContext &c, const F *pos, const std::vector<double> &shell, std::size_t threads) {
    if (c.mode.dims == 3)
        for (std::int32_t k = 0; k < c.K; ++k)
            c.counts[k] = static_cast<double>(static_cast<std::int32_t>(c.T) - c.lags[k]);
    vhf_self_lags<F>(c, pos, threads);
    normalise_self_rows(c, shell);
}

}  // namespace velmora

// Pieces shared by the self and distinct intermediate scattering functions:
// the per-row accumulator and the reduction of the rows into (F, C, N0).
//
// Work comes as caller-given rows [b, e) of later frames t1, each with its own
// accumulator (common/t1_slices.hpp). For a later frame t1 the lags that apply
// are the prefix of the strictly increasing lag list with lag <= t1
// (usable_lag_count), each with origin t0 = t1 - lag.
// Every accumulator entry adds its samples in ascending t1 order, so a row's
// sums depend on the row alone, and the rows are folded in row order: the
// result does not depend on how rows are dealt to threads. With more than one
// thread the rows are cut into pieces (runs of their samples) that all threads
// share, and the pieces of a row reach its accumulator in the row's order
// (IsfPiece, run_isf_pieces), so the cut changes no value either.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/k_vectors.hpp"
#include "common/t1_slices.hpp"
#include "common/work.hpp"
#include "kspace/q_select.hpp"
#include "kspace/sincos.hpp"
#include "kspace/wave_vector_inputs.hpp"

namespace velmora {

// The accumulator of one row, [lag k][shell b] row-major. `counts` is used with
// a changing cell only; a row that is empty after clamping keeps every field empty.
struct IsfRowSums {
    std::vector<double> sums;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> origins;
};

// Fractional form s = d * inv of the Cartesian displacement d = r[t1][a] - r[t0][a]
// of atom a in pos (T, n_atoms, 3), each coordinate widened to double before the
// subtraction: s_c = (inv[0][c] * d_x + inv[1][c] * d_y) + inv[2][c] * d_z, written
// to s[c * stride].
template <class Coord>
inline void fractional_displacement(const Coord *pos, std::int64_t n_atoms, std::int64_t a, std::int64_t t1,
                                    std::int64_t t0, const double *inv, double *s, std::int64_t stride) {
    const Coord *p1 = pos + (t1 * n_atoms + a) * 3;
    const Coord *p0 = pos + (t0 * n_atoms + a) * 3;
    const double dx = static_cast<double>(p1[0]) - static_cast<double>(p0[0]);
    const double dy = static_cast<double>(p1[1]) - static_cast<double>(p0[1]);
    const double dz = static_cast<double>(p1[2]) - static_cast<double>(p0[2]);
    for (int c = 0; c < 3; ++c) s[c * stride] = (inv[c] * dx + inv[3 + c] * dy) + inv[6 + c] * dz;
}

// The changing-cell phase form: 2*pi * ((n_a * x + n_b * y) + n_c * z) for the
// triple (n_a, n_b, n_c) as doubles. Sums over n points xyz (3 per point), in
// point order, one C library call per point.
inline double triple_cos_sum(double na, double nb, double nc, const double *xyz, std::int64_t n) {
    double c = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double *p = xyz + 3 * i;
        c += std::cos(kTwoPi * ((na * p[0] + nb * p[1]) + nc * p[2]));
    }
    return c;
}

inline void triple_phasor_sum(double na, double nb, double nc, const double *xyz, std::int64_t n, double &c,
                              double &s) {
    c = s = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double *p = xyz + 3 * i;
        double si, ci;
        sincos_one(kTwoPi * ((na * p[0] + nb * p[1]) + nc * p[2]), si, ci);
        c += ci;
        s += si;
    }
}

// Sizes and zeroes the row's accumulator: K origins, K * nbins sums and, with
// a changing cell, K * nbins counts.
void size_row_sums(IsfRowSums &acc, std::int64_t K, std::int64_t nbins, bool with_counts);

// The samples of one piece of a row (common/t1_slices.hpp), in the row's
// order. Each sample (t1, lag k) adds an origin to lag k, with a changing cell
// one sample count per triple the frame selected into each shell, and its
// values v to the sums of (k, shell), in the order they come. The first piece
// of a row adds them straight into the row's accumulator (`row`); a later
// piece keeps them and adds them in the same order when it is folded (replay),
// after the pieces before it. Every buffer a piece grows is named when it
// cannot be allocated.
class IsfPiece {
  public:
    IsfRowSums row;  // the first piece's: the row's accumulator

    // Sizes `row` and adds into it (the row's first piece), or keeps the samples.
    void start(const T1Piece &piece, std::int64_t K, std::int64_t nbins, bool with_counts);

    // Changing cell: the samples that follow are of this frame's selection
    // (kept alive by the caller until the next frame or the end of the piece).
    void frame(const FrameQSelection &q);

    // A sample of lag index k; the values that follow are its.
    void sample(std::int64_t k) {
        if (direct_) {
            ++row.origins[static_cast<std::size_t>(k)];
            if (shells_ != nullptr) add_frame_counts(row, k * nbins_, shells_->data(), shells_->size());
            cells_ = row.sums.data() + k * nbins_;
        } else {
            push_named(lag_, static_cast<std::int32_t>(k), "ISF piece samples");
            push_named(frame_of_, static_cast<std::int32_t>(frame_start_.size()) - 1, "ISF piece samples");
            push_named(first_value_, static_cast<std::int64_t>(values_.size()), "ISF piece samples");
        }
    }

    void add(std::int32_t shell, double v) {
        if (direct_)
            cells_[shell] += v;
        else
            push_named(values_, v, "ISF piece values");
    }

    // Adds the kept samples into the row's accumulator acc, in order; a static
    // cell's values are of the wave vectors 0, 1, ... with shells shell_id.
    void replay(IsfRowSums &acc, const std::int32_t *shell_id) const;

  private:
    // One sample count for each of the n selected shells, in lag row `at` (k * nbins).
    static void add_frame_counts(IsfRowSums &acc, std::int64_t at, const std::int32_t *shells, std::size_t n) {
        std::int64_t *counts = acc.counts.data() + at;
        for (std::size_t i = 0; i < n; ++i) ++counts[shells[i]];
    }

    bool direct_ = true;
    std::int64_t nbins_ = 0;
    double *cells_ = nullptr;
    const std::vector<std::int32_t> *shells_ = nullptr;  // direct: the current frame's selected shells
    // kept samples: lag index, frame, first value; the frames' selected shells,
    // one after the other (frame f's from frame_start_[f])
    std::vector<std::int32_t> lag_, frame_of_;
    std::vector<std::int64_t> first_value_;
    std::vector<double> values_;
    std::vector<std::int32_t> frame_shells_;
    std::vector<std::int64_t> frame_start_;
};

// The totals of (F, C, N0): F holds raw sums until normalise_isf.
struct IsfTotals {
    double *F;
    std::int64_t *C;
    std::int64_t *N0;
    std::int64_t K, nbins;
};

// Adds one filled row to the totals: N0, then (changing cell) C, then F.
void fold_row(const IsfRowSums &acc, const IsfTotals &out);

// The cut of the rows for `threads` threads (common/t1_slices.hpp), costs in
// library calls: a later frame's own work and one sample's; a piece keeps at
// most 1 MiB of values (nq per sample), so the pieces in flight hold little.
T1PiecePlan isf_piece_plan(std::size_t threads, double frame_calls, double sample_calls, std::int64_t nq);

// Pieces in flight that fit the scratch budget of a call whose result (F, C,
// N0) holds K x nbins cells: each may hold a row's accumulator (a first
// piece), and one more row is being gathered; at least one.
std::size_t isf_pieces_in_flight(std::int64_t K, std::int64_t nbins, bool with_counts);

// The rows of t1_slices cut into pieces by `plan` (t1_pieces), folded on
// n_threads threads (t1_piece_plan) with at most max_in_flight pieces in
// flight: piece(p, acc) fills an IsfPiece; the pieces of a row are gathered
// into its accumulator in order, and each completed row is added into the
// totals (fold_row) in row order. shell_id: the static cell's shells, else null.
template <class Piece>
void run_isf_pieces(std::int32_t n_threads, const std::int32_t *slices, std::int64_t S, std::int64_t T,
                    const std::int32_t *lags, std::int64_t K, const T1PiecePlan &plan, const std::int32_t *shell_id,
                    const IsfTotals &out, std::size_t max_in_flight, Piece &&piece) {
    const std::vector<T1Piece> pieces = t1_pieces(slices, S, T, lags, K, plan);
    IsfRowSums row;  // the row being gathered
    const std::size_t row_workers = worker_count(n_threads, ThreadRule::AtLeastOne, S);
    fold_in_order<IsfPiece>(
        t1_piece_plan(worker_count(n_threads, ThreadRule::AtLeastOne), row_workers, pieces, max_in_flight),
        [&](std::size_t u) { return t1_piece_slot(pieces[u], row_workers); },
        [&](std::size_t u, IsfPiece &acc) { piece(pieces[u], acc); },
        [&](std::size_t u, IsfPiece &acc) {
            const T1Piece &p = pieces[u];
            if (p.first)
                row = std::move(acc.row);
            else
                acc.replay(row, shell_id);
            if (p.last) {
                fold_row(row, out);
                row = IsfRowSums{};
            }
        });
}

// Static cell: C[k][b] = N0[k] * shell_size[b] (triples per shell).
void static_sample_counts(const std::int64_t *shell_size, const IsfTotals &out);

// A call's rows of t1_slices (S rows over T frames), without the interpreter
// lock: cut into pieces shared by min(n_threads, cores) threads, at most as
// many pieces in flight as the scratch budget holds (isf_pieces_in_flight) and
// no more threads than that; plan_for(threads) gives the cut (T1PiecePlan),
// piece(p, acc) fills a piece, and the rows are folded into out in row order
// (run_isf_pieces). A static cell (in.kv set) then completes C from N0 and the
// shell sizes; a changing cell's rows bring their own counts.
template <class PlanFor, class Piece>
void run_isf_rows(const WaveVectorInputs &in, std::int32_t n_threads, const std::int32_t *slices, std::int64_t S,
                  std::int64_t T, const std::int32_t *lags, const IsfTotals &out, PlanFor &&plan_for,
                  Piece &&piece) {
    const bool static_cell = in.kv != nullptr;
    const std::size_t in_flight = isf_pieces_in_flight(out.K, out.nbins, !static_cell);
    const std::size_t threads = std::min(os_threads_for(worker_count(n_threads, ThreadRule::AtLeastOne)), in_flight);
    const T1PiecePlan plan = plan_for(threads);
    run_isf_pieces(n_threads, slices, S, T, lags, out.K, plan, static_cell ? in.shell_id : nullptr, out, in_flight,
                   piece);
    if (static_cell) static_sample_counts(in.shell_size, out);
}

// F[k][b] /= (double(C[k][b]) * double(n_atoms)), or a quiet NaN where C <= 0.
void normalise_isf(const IsfTotals &out, std::int64_t n_atoms);

}  // namespace velmora

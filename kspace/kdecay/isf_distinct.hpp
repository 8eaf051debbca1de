// Rows of the distinct intermediate scattering function. For a later frame t1,
// a lag with origin t0 = t1 - lag and a wave vector q, one sample is
//   v = CA * CB + SA * SB   [ - SELF when A and B are the same atoms ]
// with CA = sum cos(phi), SA = sum sin(phi) over the atoms of A at t0, CB, SB the
// same over B at t1, and SELF = sum cos(q . du) over the unwrapped displacements
// du of the atoms from t0 to t1; v is added to the sums of (lag, shell of q).
// Each sum runs over its atoms in order and starts from zero.
//
// Static cell: posA and posB are fractional coordinates of cell[0], every
// triple takes part in its caller-given shell, the phase is
// (kx * x + ky * y) + kz * z with the 2*pi-scaled triples (KVectors), and the
// displacements are made fractional with the inverse of cell[0]. Wave vectors
// go in blocks of kLaneBlock lanes over the atoms. The B sums of a frame serve
// all its lags. The A sums depend on the origin frame alone: a call computes
// them once per origin frame, in parallel over frames, into a FramePhasorTable
// (when posA and posB are one buffer the table serves the B sums too). When the
// table does not fit its memory budget, each row keeps the A sums of recent
// origins in a ring indexed by t0 mod W, so that an origin is computed once per
// row and reused by the later lags that meet it again (W holds every origin
// still ahead, within a budget; a lag >= W computes its origin without the
// ring). Every sum is formed the same way on every path, so values do not
// depend on where a sum came from.
//
// Changing cell: frame t1 selects its triples into shells by its own cell
// (select_q_for_frame; a singular cell drops the frame for every lag), the phase
// is 2*pi * ((n_a * x + n_b * y) + n_c * z) with the integer triple, A's origin
// coordinates are carried into the basis of cell[t1] by G = cell[t0] * inv(cell[t1])
// (cell[t0] used as it is), displacements are made fractional with inv(cell[t1]),
// and every (t1, lag) adds the frame's per-shell triple counts to `counts`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "kspace/kdecay/isf_rows.hpp"
#include "kspace/wave_vector_inputs.hpp"

namespace velmora {

template <class Coord>
struct DistinctIsfInputs : WaveVectorInputs {
    const Coord *posA = nullptr;  // (T, NA, 3) fractional
    const Coord *posB = nullptr;  // (T, NB, 3) fractional
    std::int64_t T = 0, NA = 0, NB = 0;
    bool same = false;
    const Coord *posA_unwrap = nullptr;  // (T, N_all, 3) Cartesian, read with `same`
    std::int64_t N_all = 0;
    const AtomSelection *sel = nullptr;  // NA atoms of posA_unwrap, with `same`
    const std::int32_t *lags = nullptr;
    std::int64_t K = 0;
    // static cell
    std::int64_t origin_table_bytes = std::int64_t{256} << 20;  // budget of the call's table of A sums
    std::int64_t origin_ring_bytes = std::int64_t{32} << 20;    // budget of a row's ring of A sums
};

// Cosine and sine sums (NQ each, C then S) of whole frames, for the frames a
// call needs; empty when they did not fit the budget.
class FramePhasorTable {
  public:
    bool empty() const { return sums_.empty(); }
    // Whether the table also holds the B sums of the later frames.
    bool serves_later_frames() const { return later_; }
    const double *frame(std::int64_t t) const { return sums_.data() + slot_[static_cast<std::size_t>(t)] * 2 * nq_; }

    template <class Coord>
    friend FramePhasorTable origin_phasor_table(const DistinctIsfInputs<Coord> &, const std::int32_t *,
                                                std::int64_t, std::size_t);

  private:
    std::int64_t nq_ = 0;
    bool later_ = false;
    std::vector<std::int64_t> slot_;  // per frame, -1 when not stored
    std::vector<double> sums_;
};

// The A sums of every origin frame that the rows of t1_slices meet (static
// cell), computed on up to `threads` threads; empty when they exceed
// in.origin_table_bytes or cannot be allocated (the rows then use their rings).
template <class Coord>
FramePhasorTable origin_phasor_table(const DistinctIsfInputs<Coord> &in, const std::int32_t *slices,
                                     std::int64_t S, std::size_t threads);

// The cut of the rows for `threads` threads, costs in library calls. Static
// cell: a frame's B sums (none when the table holds them), a sample's self
// term and its products; the rows stay whole when the table is empty (each
// row's ring reuses its origins across its later frames). Changing cell: a
// frame's B sums, a sample's A sums and self term (a cosine of a short
// displacement phase counted as half a sincos).
template <class Coord>
T1PiecePlan distinct_piece_plan(const DistinctIsfInputs<Coord> &in, const FramePhasorTable *table,
                                std::size_t threads) {
    const double nq = static_cast<double>(in.NQ), na = static_cast<double>(in.NA), nb = static_cast<double>(in.NB);
    if (table != nullptr) {
        if (table->empty()) return {};
        return isf_piece_plan(threads, table->serves_later_frames() ? 0.0 : nb * nq, nq * (in.same ? na + 1.0 : 1.0),
                              in.NQ);
    }
    return isf_piece_plan(threads, nb * nq, na * nq * (in.same ? 1.5 : 1.0), in.NQ);
}

// The samples of one piece of a row (IsfPiece, common/t1_slices.hpp); a
// piece of a whole row fills the row's accumulator.
template <class Coord>
void distinct_piece_static(const DistinctIsfInputs<Coord> &in, const FramePhasorTable &table, const T1Piece &piece,
                           IsfPiece &out);
template <class Coord>
void distinct_piece_varcell(const DistinctIsfInputs<Coord> &in, const T1Piece &piece, IsfPiece &out);

// The rows of t1_slices (S rows) of one call, static (in.kv set) or changing
// cell, into out (zeroed): F's raw sums, C and N0 (run_isf_rows); a static
// cell first forms the origin frames' A sums (origin_phasor_table). Without
// the interpreter lock; normalise_isf follows.
template <class Coord>
void isf_distinct_rows(const DistinctIsfInputs<Coord> &in, std::int32_t n_threads, const std::int32_t *slices,
                       std::int64_t S, const IsfTotals &out);

extern template void distinct_piece_static<float>(const DistinctIsfInputs<float> &, const FramePhasorTable &,
                                                  const T1Piece &, IsfPiece &);
extern template void distinct_piece_static<double>(const DistinctIsfInputs<double> &, const FramePhasorTable &,
                                                   const T1Piece &, IsfPiece &);
extern template void distinct_piece_varcell<float>(const DistinctIsfInputs<float> &, const T1Piece &, IsfPiece &);
extern template void distinct_piece_varcell<double>(const DistinctIsfInputs<double> &, const T1Piece &, IsfPiece &);
extern template FramePhasorTable origin_phasor_table<float>(const DistinctIsfInputs<float> &, const std::int32_t *,
                                                            std::int64_t, std::size_t);
extern template FramePhasorTable origin_phasor_table<double>(const DistinctIsfInputs<double> &, const std::int32_t *,
                                                             std::int64_t, std::size_t);

extern template void isf_distinct_rows<float>(const DistinctIsfInputs<float> &, std::int32_t, const std::int32_t *,
                                              std::int64_t, const IsfTotals &);
extern template void isf_distinct_rows<double>(const DistinctIsfInputs<double> &, std::int32_t, const std::int32_t *,
                                               std::int64_t, const IsfTotals &);

}  // namespace velmora

// Rows of the self intermediate scattering function
//   F_s(q, lag) = < cos(q . (r(t1) - r(t1 - lag))) >
// over later frames t1 of one row, the lags that apply to each, the selected
// atoms and the wave vectors of each shell.
//
// For a (t1, lag) pair the Cartesian displacement of every selected atom is
// turned into fractional form once, s = d * inv(H), and reused for every wave
// vector; the phase of triple n is then 2*pi * (n . s).
//
// Static cell: inv(H) is the inverse of cell[0] and every triple contributes in
// its caller-given shell, the zero triple included. Wave vectors go in blocks of
// kLaneBlock lanes; lane l sums cos((kx[l] * s0 + ky[l] * s1) + kz[l] * s2) over
// the atoms in selection order (kx = 2*pi * n_a, ...), and the lanes are added
// to their shells in ascending order once per block.
//
// Changing cell: every later frame t1 selects its triples into shells by its
// own cell (select_q_for_frame); a singular cell drops the frame. inv(H) is the
// inverse of cell[t1], and each selected triple sums
// cos(2*pi * ((s0 * n_a + s1 * n_b) + s2 * n_c)) over the atoms in order. Each
// (t1, lag) pair adds the frame's per-shell triple counts to `counts`.
//
// Positions are float or double; a float coordinate is widened before the
// subtraction, so float and double inputs of equal values give equal sums.
#pragma once

#include <cstdint>

#include "common/atom_selection.hpp"
#include "kspace/kdecay/isf_rows.hpp"
#include "kspace/wave_vector_inputs.hpp"

namespace velmora {

// Read-only inputs shared by the workers of one call.
template <class Coord>
struct SelfIsfInputs : WaveVectorInputs {
    const Coord *pos = nullptr;  // (T, N_all, 3) unwrapped Cartesian
    std::int64_t T = 0, N_all = 0;
    const AtomSelection *sel = nullptr;
    const std::int32_t *lags = nullptr;
    std::int64_t K = 0;
};

// The cut of the rows for `threads` threads: a sample costs n_sel x NQ
// library calls; a changing cell's frame selects its wave vectors.
template <class Coord>
T1PiecePlan self_piece_plan(const SelfIsfInputs<Coord> &in, bool changing, std::size_t threads) {
    const double nq = static_cast<double>(in.NQ);
    return isf_piece_plan(threads, changing ? nq : 0.0, static_cast<double>(in.sel->count) * nq, in.NQ);
}

// The samples of one piece of a row (IsfPiece, common/t1_slices.hpp).
template <class Coord>
void self_piece_static(const SelfIsfInputs<Coord> &in, const T1Piece &piece, IsfPiece &out);
template <class Coord>
void self_piece_varcell(const SelfIsfInputs<Coord> &in, const T1Piece &piece, IsfPiece &out);

// The rows of t1_slices (S rows) of one call, static (in.kv set) or changing
// cell, into out (zeroed): F's raw sums, C and N0 (run_isf_rows). Without the
// interpreter lock; normalise_isf follows.
template <class Coord>
void isf_self_rows(const SelfIsfInputs<Coord> &in, std::int32_t n_threads, const std::int32_t *slices,
                   std::int64_t S, const IsfTotals &out);

extern template void self_piece_static<float>(const SelfIsfInputs<float> &, const T1Piece &, IsfPiece &);
extern template void self_piece_static<double>(const SelfIsfInputs<double> &, const T1Piece &, IsfPiece &);
extern template void self_piece_varcell<float>(const SelfIsfInputs<float> &, const T1Piece &, IsfPiece &);
extern template void self_piece_varcell<double>(const SelfIsfInputs<double> &, const T1Piece &, IsfPiece &);
extern template void isf_self_rows<float>(const SelfIsfInputs<float> &, std::int32_t, const std::int32_t *,
                                          std::int64_t, const IsfTotals &);
extern template void isf_self_rows<double>(const SelfIsfInputs<double> &, std::int32_t, const std::int32_t *,
                                           std::int64_t, const IsfTotals &);

}  // namespace velmora

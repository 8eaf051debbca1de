/*
 * Computes the raw per-shell sums of the self intermediate scattering function for one piece of t1
 * rows at a time. There are two paths: a static cell with fixed wave vectors, and a changing cell
 * whose wave vectors are chosen again for each frame. isf_self_rows hands run_isf_rows a planner
 * and a per-piece callback, and the callback picks the path from whether in.kv is null. Each path
 * calls out.start once, then out.sample(j) for every (t1, lag j) before adding that sample's
 * cosine sums with out.add. The displacement buffer s is allocated once per piece and overwritten
 * for every sample.
 */
#include "kspace/kdecay/isf_self.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/errors.hpp"
#include "kspace/q_select.hpp"

namespace velmora {

template <class Coord>
void self_piece_static(const SelfIsfInputs<Coord> &in, const T1Piece &piece, IsfPiece &out) {
    // The final flag is false here and true in the varcell path.
    out.start(piece, in.K, in.nbins, false);
    const std::int64_t n_sel = in.sel->count;
    // fractional displacements, 3 per atom
    std::vector<double> s = zeroed_buffer<double>(static_cast<std::size_t>(3 * n_sel), "ISF displacements");
    const double *kx = in.kv->kx.data(), *ky = in.kv->ky.data(), *kz = in.kv->kz.data();

    for (std::int64_t t1 = piece.frames.begin; t1 < piece.frames.end; ++t1) {
        // j starts at piece.j0, so a piece can begin partway through a row; if n_lag <= j0 this t1
        // adds nothing.
        const std::int64_t n_lag = piece.lag_end(in.lags, in.K, t1);
        for (std::int64_t j = piece.j0; j < n_lag; ++j) {
            // Marks lag j as current before any add, so the following adds land on lag j.
            out.sample(j);
            // For example, t1 = 10 and lags[j] = 3 give t0 = 7.
            const std::int64_t t0 = t1 - in.lags[j];
            for (std::int64_t m = 0; m < n_sel; ++m)
                fractional_displacement(in.pos, in.N_all, in.sel->atom(m), t1, t0, in.inv0, &s[3 * m], 1);
            for (std::int64_t qb = 0; qb < in.NQ; qb += kLaneBlock) {
                // The last block may be partial: with NQ = 10 and 8 lanes, qb = 0 gives nl = 8 and
                // qb = 8 gives nl = 2.
                const int nl = static_cast<int>(std::min<std::int64_t>(kLaneBlock, in.NQ - qb));
                double z[kLaneBlock];
                std::int32_t shell[kLaneBlock];
                std::copy(in.shell_id + qb, in.shell_id + qb + nl, shell);
                cos_lane_sums(kx + qb, ky + qb, kz + qb, nl, s.data(), n_sel, z);
                // Lanes are added in ascending order only after the whole block has been summed.
                for (int l = 0; l < nl; ++l) out.add(shell[l], z[l]);
            }
        }
    }
}

template <class Coord>
void self_piece_varcell(const SelfIsfInputs<Coord> &in, const T1Piece &piece, IsfPiece &out) {
    out.start(piece, in.K, in.nbins, true);
    const std::int64_t n_sel = in.sel->count;
    std::vector<double> s = zeroed_buffer<double>(static_cast<std::size_t>(3 * n_sel), "ISF displacements");
    FrameQSelection q;

    for (std::int64_t t1 = piece.frames.begin; t1 < piece.frames.end; ++t1) {
        // A frame whose selection fails is skipped before out.frame or out.sample, so it adds
        // neither sums nor counts.
        if (!select_q_for_frame(in.q_int, in.NQ, in.cell + 9 * t1, in.nbins, in.q_min, in.q_max, in.dq_shell, q))
            continue;
        const std::int64_t n_lag = piece.lag_end(in.lags, in.K, t1);
        // Skips before out.frame, so a t1 with no lag inside this piece registers nothing.
        if (n_lag <= piece.j0) continue;
        out.frame(q);
        for (std::int64_t j = piece.j0; j < n_lag; ++j) {
            out.sample(j);
            // sample(j) is still recorded when the frame selects no wave vectors; only the
            // displacement and cosine work is skipped.
            if (q.selected_q.empty()) continue;
            const std::int64_t t0 = t1 - in.lags[j];
            for (std::int64_t m = 0; m < n_sel; ++m)
                fractional_displacement(in.pos, in.N_all, in.sel->atom(m), t1, t0, q.inverse_cell, &s[3 * m], 1);
            for (std::size_t r = 0; r < q.selected_q.size(); ++r) {
                const std::int32_t *n = in.q_int + 3 * static_cast<std::int64_t>(q.selected_q[r]);
                out.add(q.selected_shell[r], triple_cos_sum(n[0], n[1], n[2], s.data(), n_sel));
            }
        }
    }
}

template <class Coord>
void isf_self_rows(const SelfIsfInputs<Coord> &in, std::int32_t n_threads, const std::int32_t *slices,
                   std::int64_t S, const IsfTotals &out) {
    // A null kv means a changing cell, and that holds for every piece.
    const bool changing = in.kv == nullptr;
    run_isf_rows(
        in, n_threads, slices, S, in.T, in.lags, out,
        [&](std::size_t threads) { return self_piece_plan(in, changing, threads); },
        [&](const T1Piece &p, IsfPiece &acc) {
            if (changing)
                self_piece_varcell(in, p, acc);
            else
                self_piece_static(in, p, acc);
        });
}

// Explicit instantiations for float and double that match the header's extern declarations.
template void self_piece_static<float>(const SelfIsfInputs<float> &, const T1Piece &, IsfPiece &);
template void self_piece_static<double>(const SelfIsfInputs<double> &, const T1Piece &, IsfPiece &);
template void self_piece_varcell<float>(const SelfIsfInputs<float> &, const T1Piece &, IsfPiece &);
template void self_piece_varcell<double>(const SelfIsfInputs<double> &, const T1Piece &, IsfPiece &);
template void isf_self_rows<float>(const SelfIsfInputs<float> &, std::int32_t, const std::int32_t *, std::int64_t,
                                   const IsfTotals &);
template void isf_self_rows<double>(const SelfIsfInputs<double> &, std::int32_t, const std::int32_t *, std::int64_t,
                                    const IsfTotals &);

}  // namespace velmora

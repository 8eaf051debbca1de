/*
 * Accumulates the distinct ISF sums per lag and shell over the later frames t1 of the rows of
 * t1_slices. Each sample (t1, lag), with origin t0 = t1 - lag, adds CA CB + SA SB for each wave
 * vector, taken from A's phasor sums at t0 and B's at t1, minus the cosine sum of A's own
 * displacements when in.same is set. For a static cell, pieces read a table of every needed
 * origin's sums built in parallel by the planner, or keep their own OriginRing when that table
 * stays empty. For a changing cell, each t1 selects its triples by its own cell, and A's origin
 * coordinates are carried into that cell's basis.
 */
#include "kspace/kdecay/isf_distinct.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "common/work.hpp"
#include "kspace/q_select.hpp"

namespace velmora {

namespace {

// xyz[3 i + c] = pos[t][i][c] widened to double, i < n.
template <class Coord>
void load_frame(const Coord *pos, std::int64_t n, std::int64_t t, double *xyz) {
    // pos is laid out (T, n, 3), so frame t starts t n 3 values in.
    const Coord *p = pos + t * n * 3;
    for (std::int64_t i = 0; i < 3 * n; ++i) xyz[i] = static_cast<double>(p[i]);
}

// cs[q], sn[q]: the phasor sums of every triple q over the n points, in lane blocks.
void phasor_sums(const KVectors &kv, std::int64_t nq, const double *xyz, std::int64_t n, double *cs,
                 double *sn) {
    // Triples go in blocks of kLaneBlock, and the last block has nq - qb lanes. Only that many of
    // the local c and s values are copied out.
    for (std::int64_t qb = 0; qb < nq; qb += kLaneBlock) {
        const int nl = static_cast<int>(std::min<std::int64_t>(kLaneBlock, nq - qb));
        double c[kLaneBlock], s[kLaneBlock];
        phasor_lane_sums(kv.kx.data() + qb, kv.ky.data() + qb, kv.kz.data() + qb, nl, xyz, n, c, s);
        std::copy(c, c + nl, cs + qb);
        std::copy(s, s + nl, sn + qb);
    }
}

// Fractional displacements of A's atoms from t0 to t1, interleaved (3 per atom).
template <class Coord>
void self_displacements(const DistinctIsfInputs<Coord> &in, const double *inv, std::int64_t t1, std::int64_t t0,
                        double *f) {
    for (std::int64_t i = 0; i < in.NA; ++i)
        fractional_displacement(in.posA_unwrap, in.N_all, in.sel->atom(i), t1, t0, inv, f + 3 * i, 1);
}

// The A sums (CA, SA) of recent origin frames of one row, slot t0 mod W, and
// one more slot for an origin too far back for the ring.
class OriginRing {
  public:
    // sums_ holds frames + 1 slots of 2 nq doubles each (CA then SA), the last one being the extra
    // slot. tag_ records each ring slot's origin, with -1 meaning none.
    OriginRing(std::int64_t frames, std::int64_t nq)
        : w_(frames), nq_(nq),
          sums_(zeroed_buffer<double>(static_cast<std::size_t>((frames + 1) * 2 * nq), "ISF origin ring")) {
        assign_zeroed(tag_, static_cast<std::size_t>(frames), "ISF origin ring");
        std::fill(tag_.begin(), tag_.end(), std::int64_t{-1});
    }

    // CA at the result, SA nq entries further on; compute(t0, dst) fills a slot.
    template <class Compute>
    const double *get(std::int64_t t0, std::int64_t lag, Compute &&compute) {
        // A lag of at least w_ goes to the extra slot, which is recomputed on every call and never
        // tagged, so it cannot evict an origin held in the ring. With frames 0, every nonnegative
        // lag lands here.
        if (lag >= w_) {
            double *dst = sums_.data() + w_ * 2 * nq_;
            compute(t0, dst);
            return dst;
        }
        // The origins of lags below w_ lie among the w_ frames t1 - w_ + 1 .. t1 and therefore
        // take distinct slots: w_ = 4, t1 = 10 and lags 0..3 give origins 10, 9, 8, 7 in slots 2,
        // 1, 0, 3.
        const auto slot = static_cast<std::size_t>(t0 % w_);
        double *dst = sums_.data() + static_cast<std::int64_t>(slot) * 2 * nq_;
        // A slot is recomputed only when it holds another origin. The returned pointer stays valid
        // until the next get that writes the same slot.
        if (tag_[slot] != t0) {
            compute(t0, dst);
            tag_[slot] = t0;
        }
        return dst;
    }

  private:
    std::int64_t w_, nq_;
    std::vector<double> sums_;
    std::vector<std::int64_t> tag_;
};

// Ring size of a row: every origin that a later lag of the row can meet again,
// bounded by the number of distinct origins and by the byte budget.
std::int64_t ring_frames(const std::int32_t *lags, std::int64_t K, T1Range rows, std::int64_t nq,
                         std::int64_t budget) {
    // n_max counts the lags usable at the row's last frame. With fewer than two, no origin can
    // recur within the row, so no ring is built.
    const std::int64_t n_max = usable_lag_count(lags, K, rows.end - 1);
    if (n_max < 2 || nq <= 0) return 0;
    const std::int64_t max_lag = lags[n_max - 1];
    // lags[n_max - 1] is taken as the largest lag and lags[0] as the smallest, and span counts
    // origins from max(0, begin - max_lag) up to end - lags[0]. Rows [10, 20) with lags {1, 3, 5}
    // give max_lag 5 and span 19 - 5 = 14.
    const std::int64_t span = (rows.end - lags[0]) - std::max<std::int64_t>(0, rows.begin - max_lag);
    // 16 bytes are CA and SA of one triple, so the example above keeps min(6, 14, budget / (16
    // nq)) frames.
    return std::min({max_lag + 1, span, budget / (16 * nq)});
}

}  // namespace

template <class Coord>
FramePhasorTable origin_phasor_table(const DistinctIsfInputs<Coord> &in, const std::int32_t *slices,
                                     std::int64_t S, std::size_t threads) {
    FramePhasorTable table;
    const std::int64_t NQ = in.NQ;
    if (NQ <= 0) return table;
    // One buffer for A and B: the later frames' sums are the same table's.
    const bool shared = in.posA == in.posB && in.NA == in.NB;
    std::vector<std::int64_t> frames;
    try {
        std::vector<char> needed(static_cast<std::size_t>(in.T), 0);
        // This marks the origin t1 - lags[k] of every usable lag of every row frame. When A and B
        // share positions it also marks t1 itself, so the table gives the B sums too.
        for (std::int64_t s = 0; s < S; ++s) {
            const T1Range r = t1_row(slices, s, in.T);
            for (std::int64_t t1 = r.begin; t1 < r.end; ++t1) {
                const std::int64_t n = usable_lag_count(in.lags, in.K, t1);
                for (std::int64_t k = 0; k < n; ++k) needed[static_cast<std::size_t>(t1 - in.lags[k])] = 1;
                if (shared && n > 0) needed[static_cast<std::size_t>(t1)] = 1;
            }
        }
        for (std::int64_t t = 0; t < in.T; ++t)
            if (needed[static_cast<std::size_t>(t)]) frames.push_back(t);
        const auto n_frames = static_cast<std::int64_t>(frames.size());
        // The table is built only when some frame is needed and all needed frames fit
        // origin_table_bytes at 16 bytes per triple; the budget is divided rather than the size
        // multiplied. An empty table sends the pieces to their rings.
        if (n_frames == 0 || n_frames > in.origin_table_bytes / (16 * NQ)) return table;
        table.sums_.resize(static_cast<std::size_t>(n_frames * 2 * NQ));
        table.slot_.assign(static_cast<std::size_t>(in.T), -1);
    } catch (const std::bad_alloc &) {
        return FramePhasorTable{};
    }
    table.nq_ = NQ;
    table.later_ = shared;
    const auto n_frames = static_cast<std::int64_t>(frames.size());
    // slot_ maps a frame to its row of sums_, with -1 for frames not held, and frames are in
    // ascending order.
    for (std::int64_t i = 0; i < n_frames; ++i) table.slot_[static_cast<std::size_t>(frames[static_cast<std::size_t>(i)])] = i;

    // Each frame's sums are formed by one thread, as a row would; the threads
    // take the next frame not yet started.
    const std::size_t P = os_threads_for(std::min<std::size_t>(threads, frames.size()));
    ThreadErrorSlots slots(P);
    std::vector<std::vector<double>> xyz(P);
    // run_units gives unit i to thread t. Each thread sizes its own coordinate buffer on first
    // use, and slots catches errors per thread.
    run_units(frames.size(), P, [&](std::size_t i, std::size_t t) {
        slots.capture(t, [&] {
            if (xyz[t].empty()) xyz[t].resize(static_cast<std::size_t>(3 * in.NA));
            double *dst = table.sums_.data() + static_cast<std::int64_t>(i) * 2 * NQ;
            load_frame(in.posA, in.NA, frames[i], xyz[t].data());
            phasor_sums(*in.kv, NQ, xyz[t].data(), in.NA, dst, dst + NQ);
        });
    });
    if (slots.any()) return FramePhasorTable{};  // the rows compute their own sums
    return table;
}

template <class Coord>
void distinct_piece_static(const DistinctIsfInputs<Coord> &in, const FramePhasorTable &table, const T1Piece &piece,
                           IsfPiece &out) {
    out.start(piece, in.K, in.nbins, false);
    const T1Range rows = piece.frames;
    const std::int64_t NQ = in.NQ;
    std::vector<double> xyzB = zeroed_buffer<double>(static_cast<std::size_t>(3 * in.NB), "ISF B coordinates");
    std::vector<double> xyzA = zeroed_buffer<double>(static_cast<std::size_t>(3 * in.NA), "ISF A coordinates");
    std::vector<double> f =
        zeroed_buffer<double>(in.same ? static_cast<std::size_t>(3 * in.NA) : 0, "ISF displacements");
    // B needs its own buffer only when the table does not also give the later frames' sums.
    std::vector<double> B =
        zeroed_buffer<double>(table.serves_later_frames() ? 0 : static_cast<std::size_t>(2 * NQ), "ISF B sums");
    const double *CB = nullptr, *SB = nullptr;
    // The ring is used only when the table is empty; with a table its size is 0 and it is never
    // consulted.
    OriginRing ring(table.empty() ? ring_frames(in.lags, in.K, rows, NQ, in.origin_ring_bytes) : 0, NQ);
    // origin_sums overwrites xyzA, which every origin computed in this piece shares.
    const auto origin_sums = [&](std::int64_t t0, double *dst) {
        load_frame(in.posA, in.NA, t0, xyzA.data());
        phasor_sums(*in.kv, NQ, xyzA.data(), in.NA, dst, dst + NQ);
    };

    for (std::int64_t t1 = rows.begin; t1 < rows.end; ++t1) {
        const std::int64_t n_lag = piece.lag_end(in.lags, in.K, t1);
        // A frame whose usable lags end at or below the piece's first lag j0 has no sample in this
        // piece.
        if (n_lag <= piece.j0) continue;
        if (table.serves_later_frames()) {
            CB = table.frame(t1);
            SB = CB + NQ;
        } else {
            load_frame(in.posB, in.NB, t1, xyzB.data());
            phasor_sums(*in.kv, NQ, xyzB.data(), in.NB, B.data(), B.data() + NQ);
            CB = B.data();
            SB = CB + NQ;
        }
        for (std::int64_t k = piece.j0; k < n_lag; ++k) {
            const std::int64_t t0 = t1 - in.lags[k];
            // The sample is counted before the NQ check, so sample counts do not depend on there
            // being any wave vectors.
            out.sample(k);
            if (NQ == 0) continue;
            const double *CA = table.empty() ? ring.get(t0, in.lags[k], origin_sums) : table.frame(t0);
            const double *SA = CA + NQ;
            if (in.same) self_displacements(in, in.inv0, t1, t0, f.data());
            for (std::int64_t qb = 0; qb < NQ; qb += kLaneBlock) {
                const int nl = static_cast<int>(std::min<std::int64_t>(kLaneBlock, NQ - qb));
                // self starts at zero for each block, so when in.same is set only this block's
                // displacement cosines are subtracted.
                double self[kLaneBlock] = {};
                if (in.same)
                    cos_lane_sums(in.kv->kx.data() + qb, in.kv->ky.data() + qb, in.kv->kz.data() + qb, nl, f.data(),
                                  in.NA, self);
                for (int l = 0; l < nl; ++l) {
                    const std::int64_t q = qb + l;
                    // With Z = C + iS, CA CB + SA SB is the real part of Z_A times the conjugate
                    // of Z_B. It goes to the shell of q.
                    double v = CA[q] * CB[q] + SA[q] * SB[q];
                    if (in.same) v = v - self[l];
                    out.add(in.shell_id[q], v);
                }
            }
        }
    }
}

template <class Coord>
void distinct_piece_varcell(const DistinctIsfInputs<Coord> &in, const T1Piece &piece, IsfPiece &out) {
    out.start(piece, in.K, in.nbins, true);
    const T1Range rows = piece.frames;
    FrameQSelection q;
    std::vector<double> xyzB = zeroed_buffer<double>(static_cast<std::size_t>(3 * in.NB), "ISF B coordinates");
    std::vector<double> a = zeroed_buffer<double>(static_cast<std::size_t>(3 * in.NA), "ISF A coordinates");
    std::vector<double> f =
        zeroed_buffer<double>(in.same ? static_cast<std::size_t>(3 * in.NA) : 0, "ISF displacements");
    // B sums of the selected triples, at most NQ of them per frame
    std::vector<double> CB = zeroed_buffer<double>(static_cast<std::size_t>(in.NQ), "ISF B sums");
    std::vector<double> SB = zeroed_buffer<double>(CB.size(), "ISF B sums");

    for (std::int64_t t1 = rows.begin; t1 < rows.end; ++t1) {
        // A frame for which select_q_for_frame returns false is skipped before any lag, so it adds
        // no samples.
        if (!select_q_for_frame(in.q_int, in.NQ, in.cell + 9 * t1, in.nbins, in.q_min, in.q_max, in.dq_shell, q))
            continue;
        const std::int64_t n_lag = piece.lag_end(in.lags, in.K, t1);
        if (n_lag <= piece.j0) continue;
        out.frame(q);
        const std::size_t M = q.selected_q.size();
        const double *inv = q.inverse_cell;
        // B's coordinates are loaded only when some triple is selected; a frame with none still
        // counts its samples below.
        if (M > 0) load_frame(in.posB, in.NB, t1, xyzB.data());
        for (std::size_t m = 0; m < M; ++m) {
            const std::int32_t *n = in.q_int + 3 * static_cast<std::int64_t>(q.selected_q[m]);
            triple_phasor_sum(n[0], n[1], n[2], xyzB.data(), in.NB, CB[m], SB[m]);
        }
        for (std::int64_t k = piece.j0; k < n_lag; ++k) {
            const std::int64_t t0 = t1 - in.lags[k];
            out.sample(k);
            if (M == 0) continue;
            // G = cell[t0] * inv(cell[t1]); a' = s * G carries A's origin into the basis of cell[t1].
            double G[9];
            frame_change(in.cell + 9 * t0, inv, G);
            carry_coordinates(G, in.posA + t0 * in.NA * 3, in.NA, a.data());
            // Displacements here use the inverse of cell[t1], where the static path uses inv0.
            if (in.same) self_displacements(in, inv, t1, t0, f.data());
            for (std::size_t m = 0; m < M; ++m) {
                const std::int32_t *n = in.q_int + 3 * static_cast<std::int64_t>(q.selected_q[m]);
                double ca, sa;
                triple_phasor_sum(n[0], n[1], n[2], a.data(), in.NA, ca, sa);
                const double self = in.same ? triple_cos_sum(n[0], n[1], n[2], f.data(), in.NA) : 0.0;
                double v = ca * CB[m] + sa * SB[m];
                if (in.same) v = v - self;
                out.add(q.selected_shell[m], v);
            }
        }
    }
}

template <class Coord>
void isf_distinct_rows(const DistinctIsfInputs<Coord> &in, std::int32_t n_threads, const std::int32_t *slices,
                       std::int64_t S, const IsfTotals &out) {
    const bool changing = in.kv == nullptr;
    FramePhasorTable origins;
    run_isf_rows(
        in, n_threads, slices, S, in.T, in.lags, out,
        [&](std::size_t threads) {
            if (changing) return distinct_piece_plan(in, nullptr, threads);
            origins = origin_phasor_table(in, slices, S, threads);
            return distinct_piece_plan(in, &origins, threads);
        },
        [&](const T1Piece &p, IsfPiece &acc) {
            if (changing)
                distinct_piece_varcell(in, p, acc);
            else
                distinct_piece_static(in, origins, p, acc);
        });
}

template FramePhasorTable origin_phasor_table<float>(const DistinctIsfInputs<float> &, const std::int32_t *,
                                                     std::int64_t, std::size_t);
template FramePhasorTable origin_phasor_table<double>(const DistinctIsfInputs<double> &, const std::int32_t *,
                                                      std::int64_t, std::size_t);
template void distinct_piece_static<float>(const DistinctIsfInputs<float> &, const FramePhasorTable &,
                                           const T1Piece &, IsfPiece &);
template void distinct_piece_static<double>(const DistinctIsfInputs<double> &, const FramePhasorTable &,
                                            const T1Piece &, IsfPiece &);
template void distinct_piece_varcell<float>(const DistinctIsfInputs<float> &, const T1Piece &, IsfPiece &);
template void distinct_piece_varcell<double>(const DistinctIsfInputs<double> &, const T1Piece &, IsfPiece &);

template void isf_distinct_rows<float>(const DistinctIsfInputs<float> &, std::int32_t, const std::int32_t *,
                                       std::int64_t, const IsfTotals &);
template void isf_distinct_rows<double>(const DistinctIsfInputs<double> &, std::int32_t, const std::int32_t *,
                                        std::int64_t, const IsfTotals &);

}  // namespace velmora

// Four-point structure factor: per lag and shell of wave vectors,
//   S4 = mean over the samples (t1, lag) and the wave vectors q of the shell of
//        |sum_i (m_i - phi) exp(i theta_i)|^2 / n_sel,
// with m_i the mobility flag of selection position i over [t0, t1], t0 = t1 - lag
// (mobility.hpp), theta_i the phase of q at the origin position of i, and phi the
// mean mobile fraction of the lag over the whole call. The square is never
// formed per sample: each (sample, q) adds three power sums to the shell of q,
//   mm = A_m A_m + B_m B_m,   mt = A_m A + B_m B,   tt = A A + B B,
// with A_m = sum_i w_i cos theta_i, B_m = sum_i w_i sin theta_i, A and B the same
// without the weights w_i = m_i as 0.0 or 1.0 (products, never branches), each sum
// over the atoms in selection order. At the end, per lag k and shell b,
//   S4 = ((mm + (phi * -2.0) mt) + (phi phi) tt) / (count n_sel).
//
// Phases. Static cell: theta = (kx x + ky y) + kz z with the 2 pi-scaled triples
// (KVectors) on the origin frame's fractional coordinates, every triple in its
// caller-given shell; count = shell size x samples. Changing cell: every later
// frame t1 selects its triples and shells by its own cell (select_q_for_frame of
// kspace/q_select.hpp; a singular cell[t1] is an error), the origin coordinates s
// are carried into the basis of cell[t1] by M = cell[t0] inv(cell[t1]) (cell[t0]
// used as it is, never tested), s'_c = (s_0 M_0c + s_1 M_1c) + s_2 M_2c, and each
// sample adds the frame's per-shell triple counts to count. Wave vectors go in
// blocks of kLaneBlock lanes; for every atom each lane gets one platform sincos
// (kspace/sincos.hpp).
//
// Accumulation. Every row of t1_slices owns a record (sum_mm, sum_mt, sum_tt,
// q_count, samples, mobile_sum, [lag][shell]) whose entries add their samples in
// ascending t1, the wave vectors of a sample in list order; the records are
// added into the totals in row order. A sample's contribution depends on (t1,
// lag) alone, so the work is cut by frame rather than by row: a unit is one
// frame with a group of lags, computed once however many rows cover its samples.
// Units run in parallel and are folded in frame order (common/work.hpp),
// sample by sample, into the record of every row whose range holds the later
// frame, so that each record sees its samples in ascending t1, exactly as a walk
// of the row would; a record is added into the totals as soon as it and every
// row before it are complete, and then freed. Where the records of all rows
// would not fit the call's scratch budget (common/memory_budget.hpp; large
// K x nbins), the rows go in groups of consecutive rows whose records fit, one
// group after the other, each with the units of its own rows' samples. Values
// never depend on the number of threads nor on the groups.
//
// Units. Changing cell: a later frame t1 with the lags that apply to it. Static
// cell: an origin frame t0 with the lags whose later frame t0 + lag a row covers;
// its phases depend on t0 alone, so every atom's sines and cosines are formed
// once per lane block and serve the masked sums of all these lags (one sincos
// call per atom and wave vector per origin instead of per sample; each sum still
// runs over the atoms in order). Atoms go in tiles whose lane blocks stay in
// cache while every lag reads them.
//
// Plain C++; nothing here touches Python.
#pragma once

#include <cstdint>
#include <vector>

#include "fourpoint/tetrad/mobility.hpp"
#include "kspace/q_select.hpp"
#include "kspace/wave_vector_inputs.hpp"

namespace velmora::tetrad {

// The wave vectors (static cell: kv, shell_id, shell_size; changing cell: cell,
// q_int and the window), the mobility frame and the fractional positions.
template <class F>
struct S4Input : WaveVectorInputs {
    MobilityInput<F> mob;
    const F *pos = nullptr;  // (T, n_sel, 3) fractional, row p = selection position p
    bool cell_static = true;
    // Scratch a unit may hold (its power values and, with a static cell, its
    // lane sums and tile weights); the lags of a frame are cut into groups that
    // fit. The values never depend on it.
    std::int64_t unit_bytes = std::int64_t{8} << 20;
};

// The caller's zero-filled result buffers.
struct S4Results {
    double *s4;              // K x nbins
    std::int64_t *count;     // K x nbins
    std::int64_t *samples;   // K
    double *phi;             // K
};

// select_q_for_frame for one frame of a changing cell, with a singular cell an
// error: std::runtime_error "Encountered singular/degenerate cell in variable-cell S4 kernel.".
void select_s4_q_for_frame(const std::int32_t *q_int, std::int64_t nq, const double *H, std::int32_t nbins,
                           double q_min, double q_max, double dq_shell, FrameQSelection &out);

// The whole computation after the argument checks: the sums of the rows of
// t1_slices (S rows) on up to n_threads threads (n_threads <= 1: one), their
// reduction in row order and the final values. The first worker error is
// rethrown after every thread has joined.
template <class F>
void s4_compute(const S4Input<F> &in, const std::int32_t *slices, std::int32_t S, std::int32_t n_threads,
                const S4Results &out);

extern template void s4_compute<float>(const S4Input<float> &, const std::int32_t *, std::int32_t, std::int32_t,
                                       const S4Results &);
extern template void s4_compute<double>(const S4Input<double> &, const std::int32_t *, std::int32_t, std::int32_t,
                                        const S4Results &);

}  // namespace velmora::tetrad

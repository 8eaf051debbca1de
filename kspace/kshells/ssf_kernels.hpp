// Shell-accumulated partial structure factor of two groups A and B, per frame.
//
// Positions are cell-fractional; a wave vector is an integer triple m with the
// phase 2*pi (m . s) at the fractional coordinates s. For one frame and one wave
// vector, with CA = sum_A cos, SA = sum_A sin (and CB, SB over B), the value
//   same:  (CA^2 + SA^2) / NA      (CB, SB are CA, SA; posB is not read)
//   else:  (CA CB + SA SB) / sqrt(NB NA)
// is added to the sums of the wave vector's shell. Every atom sum runs over the
// atoms in index order; the shells receive their additions frame by frame and,
// within a frame, in wave-vector order (the driver, ssf_driver.hpp, keeps that
// order whatever the threads do).
//
// Static cell: the caller gives each wave vector its shell; the triples come in
// as the 2*pi-scaled KVectors columns, and the phase is (x kx + y ky) + z kz.
//
// Variable cell: in every frame each triple is turned into its Cartesian wave
// vector k = 2*pi inverse(H) m for that frame's cell H and kept only inside the
// shell window (kspace/shell_window.hpp); a kept one adds its value and one
// sample to the shell of its length. The phase is (x px + y py) + z pz with
// p = 2*pi m, the same grouping as the static form. A sampled frame whose cell
// has |det| < 1e-18 (det3_first_column, kWaveVectorCellRule of common/cell.hpp)
// fails the call.
//
// Both take wave vectors in blocks of kLaneBlock lanes: each atom is loaded
// once per block, and the lanes' sines and cosines come from one lane step
// (kspace/sincos.hpp). Each lane's sums still run over the atoms in order, so
// the block changes no value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "common/k_vectors.hpp"
#include "kspace/shell_window.hpp"
#include "kspace/sincos.hpp"

namespace velmora {

// Wave vectors per shell (shell_table of kspace/q_select.hpp); an id outside
// [0, nbins) raises std::runtime_error.
std::vector<std::int64_t> count_k_per_shell(const std::int32_t *shell_id, std::int64_t nk, std::int32_t nbins);

// Inputs shared by every unit of work of one call; F is float or double.
template <class F>
struct SsfInputs {
    const F *posA = nullptr;  // (T, NA, 3)
    const F *posB = nullptr;  // (T, NB, 3); null when same
    std::int64_t NA = 0;
    std::int64_t NB = 0;  // 0 when same
    bool same = false;

    // 1 / NA when same, else 1 / sqrt(NB * NA).
    double weight() const {
        return same ? 1.0 / static_cast<double>(NA)
                    : 1.0 / std::sqrt(static_cast<double>(NB) * static_cast<double>(NA));
    }
};

// out[l] = the structure-factor values of the nl wave vectors of one block in frame f.
template <class F>
void block_values(const SsfInputs<F> &in, std::int64_t f, const double *kx, const double *ky, const double *kz,
                  int nl, double *out) {
    double cA[kLaneBlock], sA[kLaneBlock];
    phasor_lane_sums(kx, ky, kz, nl, in.posA + f * in.NA * 3, in.NA, cA, sA);
    const double w = in.weight();
    if (in.same) {
        for (int l = 0; l < nl; ++l) out[l] = (cA[l] * cA[l] + sA[l] * sA[l]) * w;
        return;
    }
    double cB[kLaneBlock], sB[kLaneBlock];
    phasor_lane_sums(kx, ky, kz, nl, in.posB + f * in.NB * 3, in.NB, cB, sB);
    for (int l = 0; l < nl; ++l) out[l] = (cA[l] * cB[l] + sA[l] * sB[l]) * w;
}

// Static-cell kernel: out[k - k0] = the value of wave vector k in frame f, k in [k0, k1).
template <class F>
void ssf_static_kernel(const SsfInputs<F> &in, const KVectors &k, std::int64_t f, std::int64_t k0, std::int64_t k1,
                       double *out) {
    for (std::int64_t b = k0; b < k1; b += kLaneBlock) {
        const int nl = static_cast<int>(std::min<std::int64_t>(kLaneBlock, k1 - b));
        block_values(in, f, k.kx.data() + b, k.ky.data() + b, k.kz.data() + b, nl, out + (b - k0));
    }
}

// One selected wave vector of a frame: its shell and its value.
struct ShellValue {
    std::int32_t shell = 0;
    double value = 0.0;
};

// Variable-cell kernel: the wave vectors of rows [i0, i1) of k_int (nk, 3) that frame
// f's cell puts inside the window, in row order, appended to out (which the
// caller gives room for i1 - i0 more). H is the frame's cell (9 doubles,
// row-major). Raises the singular-cell error.
template <class F>
void ssf_varcell_kernel(const SsfInputs<F> &in, const double *H, const std::int32_t *k_int,
                        const ShellWindow &window, std::int64_t f, std::int64_t i0, std::int64_t i1,
                        std::vector<ShellValue> &out) {
    const double det = det3_first_column(H);
    if (cell_det_singular(det, kWaveVectorCellRule)) fail_runtime("Singular cell encountered in variable-cell SSF.");
    if (i1 <= i0) return;
    double G[9];
    reciprocal_basis(H, det, G);
    double px[kLaneBlock], py[kLaneBlock], pz[kLaneBlock], values[kLaneBlock];
    std::int32_t shells[kLaneBlock];
    int nl = 0;
    auto flush = [&] {
        block_values(in, f, px, py, pz, nl, values);
        for (int l = 0; l < nl; ++l) out.push_back({shells[l], values[l]});
        nl = 0;
    };
    for (std::int64_t i = i0; i < i1; ++i) {
        const double m1 = k_int[3 * i], m2 = k_int[3 * i + 1], m3 = k_int[3 * i + 2];
        const std::int32_t shell = shell_of(window, wave_vector_sq(G, m1, m2, m3));
        if (shell < 0) continue;
        px[nl] = m1 * kTwoPi;
        py[nl] = m2 * kTwoPi;
        pz[nl] = m3 * kTwoPi;
        shells[nl] = shell;
        if (++nl == kLaneBlock) flush();
    }
    if (nl > 0) flush();
}

}  // namespace velmora

// Shell-accumulated partial structure factor of two groups A and B, per frame.
//
// Positions are cell-fractional; a wave vector is an integer triple m with the
// phase 2*pi (m . s) at the fractional coordinates s. For one frame and one wave
// vector, with CA = sum_A cos, SA = sum_A sin (and CB, SB over B), the value
//   same:  (CA^2 + SA^2) / NA
//   else:  (CA CB + SA SB) / sqrt(NB NA)
// is added to the sums of the wave vector's shell. Every atom sum runs over the
// atoms in index order; within a frame the shells receive their additions in
// wave-vector order, frames in ascending order.
//
// Static cell: the caller gives each wave vector its shell; the triples come in
// as the 2*pi-scaled KVectors columns, and the phase is (x kx + y ky) + z kz.
// Wave vectors are taken in blocks of kLaneBlock lanes so that each atom is
// loaded once per block and the lanes' sines and cosines come from one lane step.
//
// Variable cell: in every frame each triple is turned into its Cartesian wave
// vector for that frame's cell and kept only inside the shell window; a kept
// one adds its value and one sample to the shell of its length. The phase is
// (x px + y py) + z pz with p = 2*pi m, one sine/cosine evaluation per atom.
// A sampled frame whose cell has |det| < 1e-18 fails the run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/k_vectors.hpp"
#include "kspace/shell_window.hpp"
#include "kspace/sincos.hpp"

namespace velmora {

// The sampled frames of one chunk: begin, begin + stride, ... below end.
struct FrameRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t stride = 1;
};

// Calls fn(f) for every frame of r; the step never overflows.
template <class Fn>
void for_each_frame(const FrameRange &r, Fn &&fn) {
    for (std::int64_t f = r.begin; f < r.end;) {
        fn(f);
        if (r.end - f <= r.stride) break;
        f += r.stride;
    }
}

// Wave vectors per shell; an id outside [0, nbins) raises std::runtime_error.
std::vector<std::uint64_t> count_k_per_shell(const std::int32_t *shell_id, std::int64_t nk, std::int32_t nbins);

// Inputs shared by every chunk of one call; F is float or double.
template <class F>
struct SsfInputs {
    const F *posA = nullptr;  // (T, NA, 3)
    const F *posB = nullptr;  // (T, NB, 3), not read when same
    std::int64_t NA = 0;
    std::int64_t NB = 0;
    bool same = false;
    std::int32_t nbins = 0;
};

// Sum of the phasors of n atoms (frame data at pos) for the lanes of one block.
template <class F>
void block_phasor_sums(const F *pos, std::int64_t n, const double *kx, const double *ky, const double *kz,
                       int nl, double *cs, double *sn) {
    for (int l = 0; l < kLaneBlock; ++l) cs[l] = sn[l] = 0.0;
    for (std::int64_t a = 0; a < n; ++a) {
        const auto i = static_cast<std::size_t>(3 * a);
        const double x = static_cast<double>(pos[i]);
        const double y = static_cast<double>(pos[i + 1]);
        const double z = static_cast<double>(pos[i + 2]);
        add_lane_phasors(kx, ky, kz, nl, x, y, z, cs, sn);
    }
}

// Static cell: adds every frame of r into sums[nbins].
template <class F>
void ssf_static_kernel(const SsfInputs<F> &in, const KVectors &k, const std::int32_t *shell_id,
                       const FrameRange &r, double *sums) {
    const auto nk = static_cast<std::int64_t>(k.kx.size());
    if (r.begin >= r.end || nk <= 0) return;
    const double invA = 1.0 / static_cast<double>(in.NA);
    const double invAB = 1.0 / std::sqrt(static_cast<double>(in.NB) * static_cast<double>(in.NA));
    for_each_frame(r, [&](std::int64_t f) {
        const F *fa = in.posA + f * in.NA * 3;
        const F *fb = in.posB + f * in.NB * 3;
        for (std::int64_t k0 = 0; k0 < nk; k0 += kLaneBlock) {
            const int nl = static_cast<int>(std::min<std::int64_t>(kLaneBlock, nk - k0));
            const double *kx = k.kx.data() + k0;
            const double *ky = k.ky.data() + k0;
            const double *kz = k.kz.data() + k0;
            std::int32_t shell[kLaneBlock];
            for (int l = 0; l < nl; ++l) shell[l] = shell_id[k0 + l];
            double cA[kLaneBlock], sA[kLaneBlock];
            block_phasor_sums(fa, in.NA, kx, ky, kz, nl, cA, sA);
            if (in.same) {
                for (int l = 0; l < nl; ++l) sums[shell[l]] += (cA[l] * cA[l] + sA[l] * sA[l]) * invA;
            } else {
                double cB[kLaneBlock], sB[kLaneBlock];
                block_phasor_sums(fb, in.NB, kx, ky, kz, nl, cB, sB);
                for (int l = 0; l < nl; ++l) sums[shell[l]] += (cA[l] * cB[l] + sA[l] * sB[l]) * invAB;
            }
        }
    });
}

// Per-chunk accumulator of the variable-cell function.
struct SsfShellSums {
    std::vector<double> sums;
    std::vector<std::uint64_t> counts;
};

// Determinant of the frame's cell, expanded along the first column.
inline double first_column_cell_det(const double *H) {
    return (H[0] * (H[4] * H[8] - H[5] * H[7]) - H[3] * (H[1] * H[8] - H[2] * H[7])) +
           H[6] * (H[1] * H[5] - H[2] * H[4]);
}

// Sum of the phasors of n atoms for one wave vector p = 2*pi m.
template <class F>
void phasor_sum(const F *pos, std::int64_t n, double px, double py, double pz, double &cs, double &sn) {
    cs = sn = 0.0;
    for (std::int64_t a = 0; a < n; ++a) {
        const auto i = static_cast<std::size_t>(3 * a);
        const double x = static_cast<double>(pos[i]);
        const double y = static_cast<double>(pos[i + 1]);
        const double z = static_cast<double>(pos[i + 2]);
        double s, c;
        sincos_one((x * px + y * py) + z * pz, s, c);
        cs += c;
        sn += s;
    }
}

// Variable cell: adds every frame of r into acc (nbins sums and counts).
template <class F>
void ssf_varcell_kernel(const SsfInputs<F> &in, const double *cell, const std::int32_t *k_int, std::int64_t nk,
                        const ShellWindow &window, const FrameRange &r, SsfShellSums &acc) {
    const double w = in.same ? 1.0 / static_cast<double>(in.NA)
                             : 1.0 / std::sqrt(static_cast<double>(in.NB) * static_cast<double>(in.NA));
    for_each_frame(r, [&](std::int64_t f) {
        double H[9];
        for (int i = 0; i < 9; ++i) H[i] = cell[9 * f + i];
        const double det = first_column_cell_det(H);
        if (std::fabs(det) < 1e-18) throw std::runtime_error("Singular cell encountered in variable-cell SSF.");
        if (nk <= 0) return;
        double G[9];
        reciprocal_basis(H, det, G);
        const F *fa = in.posA + f * in.NA * 3;
        const F *fb = in.posB + f * in.NB * 3;
        for (std::int64_t i = 0; i < nk; ++i) {
            const auto row = static_cast<std::size_t>(3 * i);
            const double m1 = k_int[row];
            const double m2 = k_int[row + 1];
            const double m3 = k_int[row + 2];
            const std::int32_t bin = shell_of(window, wave_vector_sq(G, m1, m2, m3));
            if (bin < 0) continue;
            const double px = m1 * kTwoPi, py = m2 * kTwoPi, pz = m3 * kTwoPi;
            double cA, sA, cB, sB;
            phasor_sum(fa, in.NA, px, py, pz, cA, sA);
            if (in.same) {
                cB = cA;
                sB = sA;
            } else {
                phasor_sum(fb, in.NB, px, py, pz, cB, sB);
            }
            acc.sums[static_cast<std::size_t>(bin)] += (cA * cB + sA * sB) * w;
            acc.counts[static_cast<std::size_t>(bin)] += 1;
        }
    });
}

}  // namespace velmora

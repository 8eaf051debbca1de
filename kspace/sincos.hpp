// Sine/cosine steps of the reciprocal-space kernels.
//
// Kernels process wave vectors in blocks of up to kLaneBlock lanes: for one
// point (x, y, z) the phases of all lanes are formed, then every lane gets the
// sine and cosine of its own phase from one call of the C library's combined
// sincos (or its cos where only the cosine is needed), then each lane adds
// into its own sums. Values never depend on the loop form.
//
// The loop form of the sine/cosine step is the module's SincosBackend, read
// once from VELMORA_SINCOS_BACKEND at the first sine/cosine step of a kernel
// and cached for the life of the process:
//   default: one lane per step, lanes in ascending order;
//   scalar ("scalar" or "SCALAR"): lanes 2i and 2i+1 per step, then the odd lane.
// The cosine-only step always takes two lanes per step, then the odd lane.
//
// The cache is a function-local static of an inline function: every extension
// module is its own shared library with hidden visibility, so each keeps its
// own value.
#pragma once

#include <cmath>
#include <cstdint>

namespace velmora {

inline constexpr int kLaneBlock = 8;

enum class SincosBackend : int { kDefault = 0, kScalar = 1 };

// Reads VELMORA_SINCOS_BACKEND now: exactly "scalar" or "SCALAR" gives
// kScalar; unset, empty or anything else gives kDefault.
SincosBackend detect_sincos_backend();

// The module's cached mode: the first call probes the environment under the
// once-only guard of a static initialisation; later calls test one flag.
inline SincosBackend cached_sincos_backend() {
    static const SincosBackend mode = detect_sincos_backend();
    return mode;
}

// Sine and cosine of one phase: one C library call.
inline void sincos_one(double phase, double &s, double &c) { ::sincos(phase, &s, &c); }

// phase[l] = (x * kx[l] + y * ky[l]) + z * kz[l] for l < nl.
inline void lane_phases(const double *kx, const double *ky, const double *kz, int nl, double x, double y,
                        double z, double *phase) {
    for (int l = 0; l < nl; ++l) phase[l] = (x * kx[l] + y * ky[l]) + z * kz[l];
}

// s[l], c[l] = sine and cosine of phase[l] for l < nl, in the loop form of mode.
inline void sincos_lanes(SincosBackend mode, const double *phase, int nl, double *s, double *c) {
    if (mode == SincosBackend::kScalar) {
        int l = 0;
        for (; l + 1 < nl; l += 2) {
            sincos_one(phase[l], s[l], c[l]);
            sincos_one(phase[l + 1], s[l + 1], c[l + 1]);
        }
        if (l < nl) sincos_one(phase[l], s[l], c[l]);
    } else {
        for (int l = 0; l < nl; ++l) sincos_one(phase[l], s[l], c[l]);
    }
}

// The same in the module's cached mode: the form every kernel uses.
inline void sincos_lanes(const double *phase, int nl, double *s, double *c) {
    sincos_lanes(cached_sincos_backend(), phase, nl, s, c);
}

// c[l] = cosine of phase[l] for l < nl: two lanes per step, then the odd
// lane, in both modes (the step still reads the mode, as every lane step does).
inline void cos_lanes(const double *phase, int nl, double *c) {
    (void)cached_sincos_backend();
    int l = 0;
    for (; l + 1 < nl; l += 2) {
        c[l] = std::cos(phase[l]);
        c[l + 1] = std::cos(phase[l + 1]);
    }
    if (l < nl) c[l] = std::cos(phase[l]);
}

// One point's phasors added to the lane sums: cs[l] += cos, sn[l] += sin of
// the lane's phase (x * kx[l] + y * ky[l]) + z * kz[l], for l < nl.
inline void add_lane_phasors(const double *kx, const double *ky, const double *kz, int nl, double x, double y,
                             double z, double *cs, double *sn) {
    double phase[kLaneBlock], s[kLaneBlock], c[kLaneBlock];
    lane_phases(kx, ky, kz, nl, x, y, z, phase);
    sincos_lanes(phase, nl, s, c);
    for (int l = 0; l < nl; ++l) {
        cs[l] += c[l];
        sn[l] += s[l];
    }
}

// cs[l], sn[l] = sums of the cosines and sines of the lanes' phases over the
// n points xyz (3 coordinates per point, widened to double), each sum in point
// order, for the lanes l < nl of one block. A full block goes through the
// constant kLaneBlock so that the lane loops unroll.
template <int NL = 0, class F>
inline void phasor_lane_sums(const double *kx, const double *ky, const double *kz, int nl, const F *xyz,
                             std::int64_t n, double *cs, double *sn) {
    if constexpr (NL == 0) {
        if (nl == kLaneBlock) return phasor_lane_sums<kLaneBlock>(kx, ky, kz, nl, xyz, n, cs, sn);
    } else {
        nl = NL;
    }
    for (int l = 0; l < nl; ++l) cs[l] = sn[l] = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const F *p = xyz + 3 * i;
        add_lane_phasors(kx, ky, kz, nl, static_cast<double>(p[0]), static_cast<double>(p[1]),
                         static_cast<double>(p[2]), cs, sn);
    }
}

// The cosine twin: cs[l] = sum over the n points of the cosine of the lane's
// phase, each sum in point order, the cosines from cos_lanes.
template <int NL = 0, class F>
inline void cos_lane_sums(const double *kx, const double *ky, const double *kz, int nl, const F *xyz,
                          std::int64_t n, double *cs) {
    if constexpr (NL == 0) {
        if (nl == kLaneBlock) return cos_lane_sums<kLaneBlock>(kx, ky, kz, nl, xyz, n, cs);
    } else {
        nl = NL;
    }
    for (int l = 0; l < nl; ++l) cs[l] = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const F *p = xyz + 3 * i;
        double phase[kLaneBlock], c[kLaneBlock];
        lane_phases(kx, ky, kz, nl, static_cast<double>(p[0]), static_cast<double>(p[1]),
                    static_cast<double>(p[2]), phase);
        cos_lanes(phase, nl, c);
        for (int l = 0; l < nl; ++l) cs[l] += c[l];
    }
}

}  // namespace velmora

// Radial distribution sums over a range of frames: per-frame geometry, ideal-gas
// denominators and the pair search that bins every A-B pair below the cut-off as it
// is found. Plain C++ over pointers and sizes; runs without the interpreter lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"

namespace velmora::pairhist {

// Geometry of one cell matrix for the mode: metric (dims 3: G 3x3; dims 2: the
// upper-left 2x2; dims 1: G[0][0] = g), reciprocal norms, image regime and reach.
struct RdfGeometry {
    std::int32_t dims = 3;
    double G[3][3] = {};
    double rn[3] = {};
    ImageRegime regime = ImageRegime::MinimumImage;
    std::array<std::int32_t, 3> reach = {0, 0, 0};
};

// Metric, regime and reach of cell matrix H for cut-off R. With `static_cell` the
// measure checks of a static cell apply ("vol<=0 in cell_static.",
// "area<=0 in cell_static."). Returns the subspace measure through `measure`.
RdfGeometry rdf_geometry(const double *H, const ModeSpec &mode, double R, bool static_cell, double &measure);

// Inputs of one kernel call: C-contiguous (T, NA, 3), (T, NB, 3) fractional
// coordinates and (Tc, 3, 3) cells.
template <class F>
struct RdfInputs {
    const F *posA = nullptr;
    const F *posB = nullptr;
    const double *cell = nullptr;
    std::int64_t na = 0;
    std::int64_t nb = 0;
    bool cell_static = false;
    bool same = false;
    ModeSpec mode{3, {0, 1, 2}};
    double R = 0.0;   // nbins * dr
    double dr = 0.0;
    std::int32_t nbins = 0;
};

// Counts and denominators of the sampled frames first + i * stride, i < n_frames.
// A static cell's geometry is `static_geom` (its denominators are the caller's);
// a changing cell is evaluated per frame, frames without a positive measure are
// skipped, and shell[b] * (npairs / measure) is added to denom[b] per frame.
template <class F>
void rdf_accumulate(const RdfInputs<F> &in, const RdfGeometry *static_geom, std::int64_t first, std::int64_t n_frames,
                    std::int64_t stride, const std::vector<double> &shell, double npairs, double *denom,
                    std::int64_t *counts);

}  // namespace velmora::pairhist

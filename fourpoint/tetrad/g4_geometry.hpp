// What g4 knows about one origin frame: the cell part (the search geometry of the
// metric of the three lattice vectors: metric, image regime with the "G4"
// Wigner-Seitz limit and image-search reach, pairs/frame_geometry.hpp; and the
// density of distinct pairs) and the wrapped fractional coordinates of the
// selection with the pair search over them.
//
// The cell part of a static cell is built once per call; a changing cell builds
// it per origin frame on the worker. Plain C++; nothing here touches Python.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pair_search.hpp"

namespace velmora::tetrad {

struct G4CellPart {
    PairGeometry search{};
    double pair_density = 0.0;  // n_sel (n_sel - 1) / 2 distinct pairs per unit volume
};

// Cell part of the cell matrix H (rows a, b, c) for cut-off r_max and n_sel
// selected atoms, in this order of failures: "metric3: non-positive determinant"
// (std::runtime_error); "Degenerate periodic subspace", "r_max must be a finite
// positive float" or the "G4" Wigner-Seitz message (std::invalid_argument);
// "Encountered singular/degenerate cell in G4 kernel." (std::runtime_error) unless
// 0 < |det H| < inf.
G4CellPart make_g4_cell_geometry(const double *H, double r_max, std::int32_t n_sel);

// Wrapped fractional coordinates of the selection at one origin frame (one
// vector per lattice axis) and the pair search over them.
struct G4Frame {
    std::array<std::vector<double>, 3> frac;
    PairSearch pairs{ImageForm::Full};
};

// Fills f from the n_sel rows of frame (fractional, float32 values widened
// first) and sets up the pair search of the cell part for the cut-off r_max,
// binned by `bins`.
template <class F>
void build_g4_frame(G4Frame &f, const F *frame, std::int32_t n_sel, const G4CellPart &part, double r_max,
                    const PairBins &bins);

}  // namespace velmora::tetrad

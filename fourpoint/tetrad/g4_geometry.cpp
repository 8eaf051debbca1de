/*
 * Builds what g4 needs for one origin frame. make_g4_cell_geometry checks the cell and derives its
 * pair-search geometry and the density of distinct selected pairs. build_g4_frame wraps the
 * selection into fractional coordinates, one vector per axis, and sets up the pair search over
 * them.
 */
#include "fourpoint/tetrad/g4_geometry.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "pairs/frame_geometry.hpp"

namespace velmora::tetrad {

namespace {

// A cell volume counts when it is above 0 and finite: a positive subnormal one
// passes, 0, NaN and infinity do not.
constexpr SingularCellRule kG4VolumeRule{std::numeric_limits<double>::denorm_min(), true};

}  // namespace

G4CellPart make_g4_cell_geometry(const double *H, double r_max, std::int32_t n_sel) {
    const ModeSpec abc = mode_spec(1);
    G4CellPart part;
    part.search = frame_pair_geometry(H, abc, r_max, kLatticeMetricRules, kLabelG4);
    // The volume check comes after frame_pair_geometry, so that call's errors are raised first.
    const double V = subspace_measure(H, abc);
    if (cell_det_singular(V, kG4VolumeRule))
        throw std::runtime_error("Encountered singular/degenerate cell in G4 kernel.");
    const double n = static_cast<double>(n_sel);
    // With fewer than two atoms there are no pairs, so the density is 0.
    const double p = n_sel >= 2 ? static_cast<double>(n_sel - 1) : 0.0;
    // n (n - 1) / 2V distinct pairs per unit volume; for example, n_sel = 4 and V = 2 give 6 pairs
    // / 2 = 3.
    part.pair_density = (p * n) / (V + V);
    return part;
}

template <class F>
void build_g4_frame(G4Frame &f, const F *frame, std::int32_t n_sel, const G4CellPart &part, double r_max,
                    const PairBins &bins) {
    for (int k = 0; k < 3; ++k) {
        std::vector<double> &x = f.frac[static_cast<std::size_t>(k)];
        assign_zeroed(x, static_cast<std::size_t>(n_sel), "g4 frame coordinates");
        for (std::int32_t p = 0; p < n_sel; ++p)
            x[static_cast<std::size_t>(p)] = wrap_fractional(static_cast<double>(frame[3 * static_cast<std::int64_t>(p) + k]));
    }
    // The axis pointers are taken only after all three vectors are sized and filled.
    const double *x[3] = {f.frac[0].data(), f.frac[1].data(), f.frac[2].data()};
    f.pairs.set_frame(part.search, r_max, bins, x, n_sel);
}

template void build_g4_frame<float>(G4Frame &, const float *, std::int32_t, const G4CellPart &, double,
                                    const PairBins &);
template void build_g4_frame<double>(G4Frame &, const double *, std::int32_t, const G4CellPart &, double,
                                     const PairBins &);

}  // namespace velmora::tetrad

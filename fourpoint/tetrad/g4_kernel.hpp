// Four-point pair correlation: per lag and distance bin, over the samples
// (t1, lag) of a row and the distinct pairs (p, q) of selected atoms closer than
// r_max at the origin t0 = t1 - lag, the sums
//   sum_mm = sum m_p m_q,   sum_ms = sum (m_p + m_q),   pair_count = sum 1,
// with m the mobility flags of the sample, and the samples and mobile counts per
// lag. A pair counts when d2 < r_max^2 in the frame's image regime; its bin is
// trunc(sqrt(d2) * (1 / dr)), kept only below nbins.
//
// The counted pairs and their bins depend on the origin frame alone, and every
// pair sum is a sum of small integers (exact in double), so a row is walked
// origin-major: each origin frame's pairs are found once, and the mobility flags
// of all its lags in the row ride along as byte lanes (one lane per lag), so a
// pair adds m_p & m_q and m_p ^ m_q (m_p + m_q = xor + 2 and) for up to 16 lags
// in one vector step. Only one origin's coordinates and grid are held at a time.
// The one sum that is not integer-valued, the ideal-gas norm of a changing cell,
// is added sample by sample in the documented order (t1 increasing, lags
// increasing), and the cell part of every origin is built in that same order, so
// the first failing frame is the one a sample-ordered walk meets first.
#pragma once

#include <cstdint>
#include <vector>

#include "fourpoint/tetrad/g4_geometry.hpp"
#include "fourpoint/tetrad/mobility.hpp"

namespace velmora::tetrad {

// Partial sums of one t1_slices row; empty until the row starts.
struct G4Accumulator {
    std::vector<double> sum_mm;             // K x nbins
    std::vector<double> sum_ms;             // K x nbins
    std::vector<double> ideal_norm;         // K x nbins, changing cell only
    std::vector<std::int64_t> pair_count;   // K x nbins
    std::vector<std::int64_t> samples;      // K
    std::vector<std::int64_t> mobile_sum;   // K
    bool empty() const { return samples.empty(); }
};

struct G4Context {
    const double *cell = nullptr;  // (T, 3, 3), or its first matrix with cell_static
    bool cell_static = true;
    G4CellPart static_part{};
    double r_max = 0.0;
    double r2 = 0.0;
    double inv_dr = 0.0;
    std::int32_t nbins = 0;
    const std::vector<double> *shell = nullptr;  // nbins shell volumes
};

// Fills the accumulator of a row; pos is (T, n_sel, 3) fractional, one row per
// selection position.
template <class F>
void g4_row(const MobilityInput<F> &in, const F *pos, const G4Context &c, T1Range r, G4Accumulator &acc);

// Results of g4, each a caller-owned zero-filled buffer.
struct G4Results {
    double *A;             // K x nbins
    double *B;             // K x nbins
    std::int64_t *P;       // K x nbins
    std::int64_t *count;   // K
    double *phi;           // K
    double *phi_var;       // K: phi (1 - phi)
};

// Totals over the rows, folded in row order into the results (A holds the
// sum_mm total until the finals) and two scratch totals.
struct G4Totals {
    G4Results out;
    std::size_t K, nbins;
    bool cell_static;
    std::vector<double> sum_ms;         // K x nbins
    std::vector<std::int64_t> mobile;   // K

    G4Totals(const G4Results &results, std::int32_t K, const G4Context &c);
    void add(const G4Accumulator &acc);
    // Per lag with samples: phi = mobile / (n_sel c), A = P phi^2 + (sum_ms (-phi) +
    // sum_mm) and, for a static cell, B = (pair_density c) V_b (a changing cell's B is
    // the summed ideal_norm); phi and phi (1 - phi) are NaN without samples.
    void finals(std::int32_t n_sel, const G4Context &c) const;
};

}  // namespace velmora::tetrad

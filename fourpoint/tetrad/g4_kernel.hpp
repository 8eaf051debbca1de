// Four-point pair correlation: per lag and distance bin, over the samples
// (t1, lag) of the t1_slices rows and the distinct pairs (p, q) of selected atoms
// closer than r_max at the origin t0 = t1 - lag, the sums
//   sum_mm = sum m_p m_q,   sum_ms = sum (m_p + m_q),   pair_count = sum 1,
// with m the mobility flags of the sample, and the samples and mobile counts per
// lag. A pair counts when d2 < r_max^2 in the frame's image regime; its bin is
// trunc(sqrt(d2) * (1 / dr)), kept only below nbins.
//
// Every one of these sums is a sum of small integers (exact in double and in
// int64), and the counted pairs and their bins depend on the origin frame alone.
// So the pair sums are formed origin by origin over the whole call: each origin
// frame's pairs are found once, the mobility flags of all its lags ride along as
// byte lanes (one lane per lag; a pair adds m_p & m_q and m_p ^ m_q, with
// m_p + m_q = xor + 2 and, for 16 lags in one vector step), and a sample counts as
// often as rows hold its later frame (overlapping rows count it twice). Origins
// go to the workers as they come free, as many workers as the call's threads
// however few the rows (and as their K x nbins partial sums and nbins byte lanes
// fit in the call's scratch budget); integer partials make the totals independent
// of the split. Only one origin's coordinates and pair search are held per worker.
//
// What does depend on the rows is walked row by row as documented, with the
// row-ordered fold of the mobility frame: for a changing cell, the cell part of
// every origin a row needs, built in sample order (t1 increasing, lags
// increasing), so that a row fails with the first bad frame it meets and the
// error slots of the workers report exactly as for a sample-ordered walk; and the
// ideal-gas norm, the one sum that is not integer-valued, added sample by sample
// in that order.
#pragma once

#include <cstdint>
#include <vector>

#include "fourpoint/tetrad/g4_geometry.hpp"
#include "fourpoint/tetrad/mobility.hpp"

namespace velmora::tetrad {

struct G4Context {
    const double *cell = nullptr;  // (T, 3, 3), or its first matrix with cell_static
    bool cell_static = true;
    G4CellPart static_part{};
    double r_max = 0.0;
    double r2 = 0.0;
    double inv_dr = 0.0;
    std::int32_t nbins = 0;
    const std::vector<double> *shell = nullptr;  // nbins shell volumes
    const PairBins *bins = nullptr;              // trunc(sqrt(d2) * inv_dr) below r2
};

// Results of g4, each a caller-owned zero-filled buffer.
struct G4Results {
    double *A;            // K x nbins
    double *B;            // K x nbins
    std::int64_t *P;      // K x nbins
    std::int64_t *count;  // K
    double *phi;          // K
    double *phi_var;      // K: phi (1 - phi)
};

// The ideal-gas norm of one row of a changing cell; empty until the row starts.
struct G4RowNorm {
    std::vector<double> ideal_norm;  // K x nbins: sum over samples of pair_density(t0) V_b
    bool empty() const { return ideal_norm.empty(); }
};

// Fills the norm of a row of a changing cell, building the cell part of every
// origin in sample order; the first failing frame's error leaves the row.
void g4_row_norm(const std::int32_t *lags, std::int32_t K, std::int32_t n_sel, const G4Context &c, T1Range r,
                 G4RowNorm &acc);

// Integer sums over the samples of all rows.
struct G4PairSums {
    std::vector<std::int64_t> mm, ms, P;  // K x nbins
    std::vector<std::int64_t> samples, mobile;  // K
    void resize(std::size_t K, std::size_t nbins);
    void add(const G4PairSums &o);
};

// Pair sums of the samples of every row (rows[s] = [begin, end), clamped to the
// frames) on at most `workers` threads; pos is (T, n_sel, 3) fractional, one row
// per selection position.
template <class F>
G4PairSums g4_pair_sums(const MobilityInput<F> &in, const F *pos, const G4Context &c, const std::int32_t *rows,
                        std::int32_t S, std::size_t workers);

// Per lag with samples: phi = mobile / (n_sel c), A = P phi^2 + (sum_ms (-phi) +
// sum_mm) and B, (pair_density c) V_b for a static cell or the summed row norms
// (already in out.B) of a changing one; phi and phi (1 - phi) are NaN without
// samples (their rows of A and B stay 0).
void g4_finals(const G4PairSums &sums, std::int32_t K, std::int32_t n_sel, const G4Context &c, const G4Results &out);

// The results of g4 into out (zero-filled by the caller): for a changing cell the
// row norms (g4_row_norm) on `row_workers` logical workers, folded into out.B in
// row order with as many rows' norms in flight as fit the scratch budget; the pair
// sums on `pair_workers` threads (g4_pair_sums), then the finals (g4_finals).
template <class F>
void g4_results(const MobilityInput<F> &in, const F *pos, const G4Context &c, const std::int32_t *slices,
                std::int32_t S, std::size_t row_workers, std::size_t pair_workers, const G4Results &out);

}  // namespace velmora::tetrad

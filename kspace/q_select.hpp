// Wave-vector shells: the static shell table of caller-given shell ids, and the
// per-frame selection of integer wave vectors into |q| shells for a cell that
// changes from frame to frame.
//
// An integer triple n = (n_a, n_b, n_c) stands for the reciprocal-lattice vector
// q = 2*pi * inv(H) * n of a cell H whose rows are the lattice vectors; for a
// Cartesian displacement d (a row vector), q . d = 2*pi * (n . (d * inv(H))).
//
// For one frame's cell, select_q_for_frame
//   1. clears the selection (empty lists), also for a frame it then reports
//      singular;
//   2. inverts H as its adjugate times 1/det, det expanded along the first
//      row (invert_cell of common/cell.hpp with kWaveVectorCellRule);
//      |det| < 1e-18 makes the frame singular (a NaN determinant does not,
//      and then nothing is selected);
//   3. keeps triple i when (q_min + 1e-12)^2 < |q|^2 <= (q_max + 1e-12)^2, with
//      |q|^2 formed from the rows of 2*pi * inv(H), and puts it in shell
//      trunc(|q| * (1/dq_shell)) when that is in [0, nbins) (kspace/shell_window.hpp).
//      Shells count from |q| = 0 (q_min is not subtracted), and the zero triple
//      is never kept.
// A frame's per-shell triple counts are those of selected_shell; its users add
// one per selected triple, so nothing of the size of nbins is kept per frame.
// Plain C++; it reads the triples and the cell and writes only the caller's
// selection record, so workers call it concurrently, each on its own record.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

// Written by select_q_for_frame; owned by one worker and reused frame after
// frame, so that selection allocates nothing after the first frame.
struct FrameQSelection {
    double inverse_cell[9] = {};               // inverse of the last non-singular cell, row-major
    std::vector<std::int32_t> selected_q;      // ascending row indices into the triples
    std::vector<std::int32_t> selected_shell;  // shell of each selected row, in [0, nbins)
};

// Returns false (and an empty selection) for a singular cell. q_int holds nq
// rows of three int32 values. Never raises beyond a failed allocation (an
// AllocationError naming the selection lists).
bool select_q_for_frame(const std::int32_t *q_int, std::int64_t nq, const double *H, std::int32_t nbins,
                        double q_min, double q_max, double dq_shell, FrameQSelection &out);

// The shell table of caller-given shell ids: counts becomes nbins counters
// (nbins >= 1; a zeroed buffer named `what`), counts[b] the number of the n
// entries of shell_id equal to b. Returns false at the first entry outside
// [0, nbins), which each caller reports with its own error.
bool shell_table(const std::int32_t *shell_id, std::int64_t n, std::int32_t nbins, const char *what,
                 std::vector<std::int64_t> &counts);

// The shell table of kdecay and tetrad. An entry outside [0, nbins) raises
// std::invalid_argument "shell_id contains out-of-range values".
std::vector<std::int64_t> count_q_per_shell(const std::int32_t *shell_id, std::int64_t nq, std::int32_t nbins);

}  // namespace velmora

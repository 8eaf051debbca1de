/*
 * Selects, frame by frame, the integer wave vectors that fall into |q| shells, and builds shell
 * tables from caller-given ids. select_q_for_frame inverts the cell, folds in 2*pi and tests each
 * triple against the shell window. count_q_per_shell wraps shell_table and turns a bad id into an
 * error.
 */
#include "kspace/q_select.hpp"

#include <algorithm>

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "kspace/shell_window.hpp"

namespace velmora {

bool select_q_for_frame(const std::int32_t *q_int, std::int64_t nq, const double *H, std::int32_t nbins,
                        double q_min, double q_max, double dq_shell, FrameQSelection &out) {
    out.selected_q.clear();
    out.selected_shell.clear();
    // The lists are already cleared, so a singular frame returns false with an empty selection.
    if (!invert_cell(H, kWaveVectorCellRule, out.inverse_cell)) return false;
    // With no triples, the frame succeeds without reserving anything.
    if (nq <= 0) return true;
    reserve_named(out.selected_q, static_cast<std::size_t>(nq), "selected wave vectors");
    reserve_named(out.selected_shell, static_cast<std::size_t>(nq), "selected wave-vector shells");

    double G[9];  // 2*pi folded into the inverse once per frame
    for (int i = 0; i < 9; ++i) G[i] = out.inverse_cell[i] * kTwoPi;
    const ShellWindow window = make_shell_window(q_min, q_max, dq_shell, nbins);
    for (std::int64_t i = 0; i < nq; ++i) {
        const std::int32_t *n = q_int + 3 * i;
        const std::int32_t b = shell_of(window, wave_vector_sq(G, n[0], n[1], n[2]));
        // A shell of -1 means outside the window or the shell range; skipping such rows keeps
        // selected_q ascending.
        if (b < 0) continue;
        out.selected_q.push_back(static_cast<std::int32_t>(i));
        out.selected_shell.push_back(b);
    }
    return true;
}

bool shell_table(const std::int32_t *shell_id, std::int64_t n, std::int32_t nbins, const char *what,
                 std::vector<std::int64_t> &counts) {
    counts = zeroed_buffer<std::int64_t>(static_cast<std::size_t>(nbins), what);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t s = shell_id[i];
        // counts is left partly filled here; callers discard it and raise.
        if (s < 0 || s >= nbins) return false;
        ++counts[static_cast<std::size_t>(s)];
    }
    return true;
}

std::vector<std::int64_t> count_q_per_shell(const std::int32_t *shell_id, std::int64_t nq, std::int32_t nbins) {
    std::vector<std::int64_t> counts;
    // An out-of-range id raises through fail, which the header reports as std::invalid_argument.
    if (!shell_table(shell_id, nq, nbins, "shell table", counts)) fail("shell_id contains out-of-range values");
    return counts;
}

}  // namespace velmora

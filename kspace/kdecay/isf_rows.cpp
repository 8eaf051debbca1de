/*
 * Implements the per-row accumulator of the intermediate scattering function and its reduction
 * into (F, C, N0). A piece opens with IsfPiece::start and then takes frame, sample and add calls.
 * The row's first piece adds straight into `row`. A later piece keeps its samples and frame
 * shells, and replay adds them to the gathered row in the same order. fold_row adds each finished
 * row to the totals. For a static cell, static_sample_counts then fills C. normalise_isf divides
 * last.
 */
#include "kspace/kdecay/isf_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/memory_budget.hpp"

namespace velmora {

void size_row_sums(IsfRowSums &acc, std::int64_t K, std::int64_t nbins, bool with_counts) {
    // K and nbins are below 2^31 each, so their product fits in 64 bits.
    const auto cells = static_cast<std::size_t>(K * nbins);
    // the K * nbins fields first: a size beyond memory fails before anything is allocated
    assign_zeroed(acc.sums, cells, "ISF row sums");
    if (with_counts) assign_zeroed(acc.counts, cells, "ISF row sample counts");
    assign_zeroed(acc.origins, static_cast<std::size_t>(K), "ISF row origin counts");
}

// Only the row's first piece sizes `row`; a later piece leaves it empty and keeps its samples
// instead.
void IsfPiece::start(const T1Piece &piece, std::int64_t K, std::int64_t nbins, bool with_counts) {
    direct_ = piece.first;
    nbins_ = nbins;
    if (direct_) size_row_sums(row, K, nbins, with_counts);
}

// Direct mode keeps only a pointer to the caller's selection. Kept mode copies the shells, so
// frame f's shells start at frame_start_[f].
void IsfPiece::frame(const FrameQSelection &q) {
    if (direct_) {
        shells_ = &q.selected_shell;
        return;
    }
    push_named(frame_start_, static_cast<std::int64_t>(frame_shells_.size()), "ISF piece frames");
    append_named(frame_shells_, q.selected_shell.data(), q.selected_shell.data() + q.selected_shell.size(),
                 "ISF piece frame shells");
}

void IsfPiece::replay(IsfRowSums &acc, const std::int32_t *shell_id) const {
    // frame() appends only for a kept piece with a changing cell, so an empty frame_start_ means
    // the static cell's shell_id is used.
    const bool changing = !frame_start_.empty();
    for (std::size_t a = 0; a < lag_.size(); ++a) {
        const std::int64_t k = lag_[a];
        ++acc.origins[static_cast<std::size_t>(k)];
        const std::int32_t *shell = shell_id;
        if (changing) {
            const auto f = static_cast<std::size_t>(frame_of_[a]);
            const std::int64_t end = f + 1 < frame_start_.size() ? frame_start_[f + 1]
                                                                 : static_cast<std::int64_t>(frame_shells_.size());
            shell = frame_shells_.data() + frame_start_[f];
            add_frame_counts(acc, k * nbins_, shell, static_cast<std::size_t>(end - frame_start_[f]));
        }
        double *cells = acc.sums.data() + k * nbins_;
        // A sample's values run up to the next sample's first value. With first_value_ {0, 3} and
        // 5 values, sample 0 takes values 0..2 and sample 1 takes 3..4.
        const std::int64_t end = a + 1 < lag_.size() ? first_value_[a + 1] : static_cast<std::int64_t>(values_.size());
        for (std::int64_t i = first_value_[a]; i < end; ++i)
            cells[shell[i - first_value_[a]]] += values_[static_cast<std::size_t>(i)];
    }
}

void fold_row(const IsfRowSums &acc, const IsfTotals &out) {
    const std::int64_t cells = out.K * out.nbins;
    for (std::int64_t k = 0; k < out.K; ++k) out.N0[k] += acc.origins[static_cast<std::size_t>(k)];
    // A static cell's counts are empty, so C stays untouched here and is set later by
    // static_sample_counts.
    if (!acc.counts.empty())
        for (std::int64_t i = 0; i < cells; ++i) out.C[i] += acc.counts[static_cast<std::size_t>(i)];
    for (std::int64_t i = 0; i < cells; ++i) out.F[i] += acc.sums[static_cast<std::size_t>(i)];
}

T1PiecePlan isf_piece_plan(std::size_t threads, double frame_calls, double sample_calls, std::int64_t nq) {
    constexpr std::int64_t kPieceBytes = std::int64_t{1} << 20;
    // Values kept per piece are 1 MiB / (8 * nq), at least 1; nq = 1000 gives 131 samples.
    return {threads, frame_calls, std::max(sample_calls, 1.0),
            std::max<std::int64_t>(1, kPieceBytes / (8 * std::max<std::int64_t>(nq, 1)))};
}

std::size_t isf_pieces_in_flight(std::int64_t K, std::int64_t nbins, bool with_counts) {
    const auto cells = static_cast<std::size_t>(K) * static_cast<std::size_t>(nbins);
    // Result is 16 bytes per cell (F, C) plus 8 per lag (N0). With K = 10 and nbins = 20 that is
    // 3280 bytes; a row without counts is 1680.
    const std::size_t result = cells * 16 + static_cast<std::size_t>(K) * 8;
    const std::size_t row = cells * (with_counts ? 16 : 8) + static_cast<std::size_t>(K) * 8;
    const std::size_t budget = scratch_budget(result);
    // one row is being gathered while the pieces run
    return budget > row ? copies_within(kAnyInFlight, row, budget - row) : 1;
}

void static_sample_counts(const std::int64_t *shell_size, const IsfTotals &out) {
    // Overwrites C rather than adding to it.
    for (std::int64_t k = 0; k < out.K; ++k)
        for (std::int64_t b = 0; b < out.nbins; ++b) out.C[k * out.nbins + b] = out.N0[k] * shell_size[b];
}

void normalise_isf(const IsfTotals &out, std::int64_t n_atoms) {
    const std::int64_t cells = out.K * out.nbins;
    const double n = static_cast<double>(n_atoms);
    for (std::int64_t i = 0; i < cells; ++i)
        out.F[i] = out.C[i] > 0 ? out.F[i] / (static_cast<double>(out.C[i]) * n)
                                : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace velmora

#include "kspace/kdecay/isf_rows.hpp"

#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace velmora {

void size_row_sums(IsfRowSums &acc, std::int64_t K, std::int64_t nbins, bool with_counts) {
    // K and nbins are below 2^31 each, so their product fits in 64 bits.
    const auto cells = static_cast<std::size_t>(K * nbins);
    // the K * nbins fields first: a size beyond memory fails before anything is allocated
    assign_zeroed(acc.sums, cells, "ISF row sums");
    if (with_counts) assign_zeroed(acc.counts, cells, "ISF row sample counts");
    assign_zeroed(acc.origins, static_cast<std::size_t>(K), "ISF row origin counts");
}

void fold_row(const IsfRowSums &acc, const IsfTotals &out) {
    const std::int64_t cells = out.K * out.nbins;
    for (std::int64_t k = 0; k < out.K; ++k) out.N0[k] += acc.origins[static_cast<std::size_t>(k)];
    if (!acc.counts.empty())
        for (std::int64_t i = 0; i < cells; ++i) out.C[i] += acc.counts[static_cast<std::size_t>(i)];
    for (std::int64_t i = 0; i < cells; ++i) out.F[i] += acc.sums[static_cast<std::size_t>(i)];
}

void static_sample_counts(const std::vector<std::int64_t> &shell_table, const IsfTotals &out) {
    for (std::int64_t k = 0; k < out.K; ++k)
        for (std::int64_t b = 0; b < out.nbins; ++b)
            out.C[k * out.nbins + b] = out.N0[k] * shell_table[static_cast<std::size_t>(b)];
}

void normalise_isf(const IsfTotals &out, std::int64_t n_atoms) {
    const std::int64_t cells = out.K * out.nbins;
    const double n = static_cast<double>(n_atoms);
    for (std::int64_t i = 0; i < cells; ++i)
        out.F[i] = out.C[i] > 0 ? out.F[i] / (static_cast<double>(out.C[i]) * n)
                                : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace velmora

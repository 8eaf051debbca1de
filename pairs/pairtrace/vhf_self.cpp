/*
 * Prepares and finishes the data of the self van Hove histogram. build_self_geometry stores, for
 * each frame, the selected subspace's metric entries, the inverse cell and a flag set only when
 * inversion succeeds. normalise_self_rows divides each lag row by shell measure, origin count and
 * selected atom count. self_lag_owners gives each lag index the first slice row whose clamped
 * range covers it.
 */
#include "pairs/pairtrace/vhf_self.hpp"

#include "common/cell.hpp"

namespace velmora {

SelfCellGeometry build_self_geometry(const double *cell, std::int64_t frames, const ModeSpec &mode) {
    SelfCellGeometry g;
    const auto n = static_cast<std::size_t>(frames);
    assign_zeroed(g.valid, n, "vhf_self cell geometry");
    assign_zeroed(g.inverse, 9 * n, "vhf_self cell geometry");
    assign_zeroed(g.metric, 3 * n, "vhf_self cell geometry");
    for (std::size_t t = 0; t < n; ++t) {
        const double *H = cell + 9 * t;
        double *G = g.metric.data() + 3 * t;
        // Dims 2 keeps G00, G01 and G11 of the symmetric metric in slots 0 to 2; any other dims
        // keeps only g in slot 0, and the rest stay zero.
        if (mode.dims == 2) {
            const CellMetric2 m = make_cell_metric2(H, mode);
            G[0] = m.G[0][0];
            G[1] = m.G[0][1];
            G[2] = m.G[1][1];
        } else {
            G[0] = make_cell_metric1(H, mode).g;
        }
        // A frame whose cell does not invert keeps valid[t] = 0.
        if (invert_cell(H, kPairTraceCellRule, g.inverse.data() + 9 * t)) g.valid[t] = 1;
    }
    return g;
}

void normalise_self_rows(const SelfContext &c, const std::vector<double> &shell) {
    const double n_sel = static_cast<double>(c.sel->count);
    for (std::int32_t k = 0; k < c.K; ++k) {
        double *row = c.hist + static_cast<std::int64_t>(k) * c.nbins;
        // Each origin adds one displacement per selected atom, so counts[k] times sel.count is the
        // row total; a zero or NaN total zeroes the whole row.
        const double cs = c.counts[k] * n_sel;
        if (!(cs > 0.0)) {
            std::fill(row, row + c.nbins, 0.0);
            continue;
        }
        for (std::int32_t b = 0; b < c.nbins; ++b) {
            const double den = shell[static_cast<std::size_t>(b)] * cs;
            row[b] = den > 0.0 ? row[b] / den : 0.0;
        }
    }
}

std::vector<std::int32_t> self_lag_owners(const std::int32_t *slices, std::int32_t S, std::int32_t K) {
    std::vector<std::int32_t> owner = zeroed_buffer<std::int32_t>(static_cast<std::size_t>(K), "vhf_self lag owners");
    std::fill(owner.begin(), owner.end(), -1);
    // skip[i]: a lag index >= i that may still be unowned (K when none); followed
    // with path halving, so each row costs little more than the lags it takes.
    std::vector<std::int32_t> skip = zeroed_buffer<std::int32_t>(static_cast<std::size_t>(K) + 1, "vhf_self lag owners");
    for (std::int32_t i = 0; i <= K; ++i) skip[static_cast<std::size_t>(i)] = i;
    auto find = [&](std::int32_t i) {
        while (skip[static_cast<std::size_t>(i)] != i) {
            auto &si = skip[static_cast<std::size_t>(i)];
            si = skip[static_cast<std::size_t>(si)];
            i = si;
        }
        return i;
    };
    for (std::int32_t s = 0; s < S; ++s) {
        const std::int32_t b = std::max<std::int32_t>(slices[2 * static_cast<std::int64_t>(s)], 0);
        const std::int32_t e = std::min<std::int32_t>(slices[2 * static_cast<std::int64_t>(s) + 1], K);
        // An empty clamped range starts at i = e and takes nothing; otherwise find jumps over
        // owned indices, e.g. rows [0,3) then [1,5) give owners 0,0,0,1,1.
        for (std::int32_t i = b < e ? find(b) : e; i < e; i = find(i)) {
            owner[static_cast<std::size_t>(i)] = s;
            // Pointing skip[i] past i marks it owned, so a later row never overwrites an earlier
            // owner.
            skip[static_cast<std::size_t>(i)] = i + 1;
        }
    }
    return owner;
}

}  // namespace velmora

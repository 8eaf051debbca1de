/*
 * Validates the arguments shared by the two block-averaged tensor functions and loads their block
 * edges. validate_block_args runs its checks in a fixed order: lag layout, pos dtype and shape,
 * the atom selection, a non-empty lag list, drift_center, the lag values, and the edges last. The
 * first check that fails names the error. The lag, position and edge views are moved into the
 * returned BlockArgs, which keeps them held while the workers read them.
 */
#include "displacement/segmoments/block_args_py.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace velmora {

namespace {

// Uses two passes. Every lag is checked for being non-negative before the maximum is taken. The
// maximum must be below T, so that origin_count = T - max is at least 1. For example, T = 100 with
// lags {0, 5, 20} gives 20, and origin_count is 80.
template <class L>
std::int64_t checked_max_lag(const L *lags, std::int64_t n_lag, std::int64_t T) {
    for (std::int64_t i = 0; i < n_lag; ++i)
        if (lags[i] < 0) fail("lags must be non-negative");
    std::int64_t max_lag = 0;
    for (std::int64_t i = 0; i < n_lag; ++i) max_lag = std::max<std::int64_t>(max_lag, lags[i]);
    if (max_lag >= T) fail("max(lags) must be < T");
    return max_lag;
}

}  // namespace

// Width 8 reads int64 edges in place, and width 4 widens an int32 copy into owned. The first edge
// must then lie in [0, origin_count], and each later edge must be no lower than the one before it
// and no higher than origin_count. Equal neighbours, which make empty blocks, pass here. For
// example, origin_count 80 accepts {0, 40, 80} as two blocks.
BlockEdges load_block_edges(const py::array &edges, std::int64_t origin_count) {
    py::buffer_info view = edges.request();
    if (view.ndim != 1) fail("edges must be 1D");
    const std::int64_t count = view.shape[0];
    if (count < 2) fail("edges must have length >= 2");
    BlockEdges e;
    e.count = count;
    const int width = packed_index_width(edges, view);
    if (width == 8) {
        e.in_place = ArrayView<std::int64_t>(std::move(view), "edges");
    } else if (width == 4) {
        const ArrayView<std::int32_t> src(std::move(view), "edges");
        reserve_named(e.owned, static_cast<std::size_t>(count), "block edges");
        e.owned.assign(src.data(), src.data() + count);
        e.widened = true;
    } else {
        fail("edges must be int64 or int32 and 1D C-contiguous");
    }
    if (e[0] < 0 || e[0] > origin_count) fail("edges out of range [0, origin_count]");
    for (std::int64_t i = 1; i < count; ++i) {
        if (e[i] < e[i - 1]) fail("edges must be non-decreasing");
        if (e[i] > origin_count) fail("edges out of range [0, origin_count]");
    }
    return e;
}

BlockArgs validate_block_args(const py::array &pos, const py::array &lags, const py::array &edges,
                              py::handle drift_center, std::int64_t atom_start, std::int64_t atom_count,
                              py::handle atom_indices) {
    BlockArgs a;
    py::buffer_info lags_view = lags.request();
    const int lag_width = packed_index_width(lags, lags_view);
    if (lag_width == 0) fail("lags must be int32 or int64 and 1D C-contiguous");
    a.lags_int64 = lag_width == 8;
    bool is_float32 = false;
    if (has_builtin_dtype<float>(pos))
        is_float32 = true;
    else if (!has_builtin_dtype<double>(pos))
        fail("pos must be float32 or float64");
    py::buffer_info pos_view = pos.request();
    check_pos_shape(pos_view, is_float32 ? 4 : 8);
    a.T = pos_view.shape[0];
    a.N = pos_view.shape[1];
    a.sel = resolve_atom_selection(atom_indices, atom_start, atom_count, a.N);
    a.n_lag = lags_view.shape[0];
    if (a.n_lag < 1) fail("lags must be non-empty");
    if (!drift_center.is_none()) a.drift = acquire_rows_buffer(drift_center, "drift_center", a.T);
    // The view has to be stored before checked_max_lag runs, because that function reads the
    // values through a.lags<L>().
    if (a.lags_int64)
        a.lags64 = ArrayView<std::int64_t>(std::move(lags_view), "lags");
    else
        a.lags32 = ArrayView<std::int32_t>(std::move(lags_view), "lags");
    const std::int64_t max_lag = a.lags_int64 ? checked_max_lag(a.lags<std::int64_t>(), a.n_lag, a.T)
                                              : checked_max_lag(a.lags<std::int32_t>(), a.n_lag, a.T);
    a.origin_count = a.T - max_lag;
    a.edges = load_block_edges(edges, a.origin_count);
    a.pos = Positions(std::move(pos_view), is_float32);
    return a;
}

}  // namespace velmora

/*
 * Builds the SumPosArray for a call. A given sum_pos is returned as soon as it is acquired.
 * Otherwise T * 3 zeroed doubles are filled by sum_selected_positions for the float type of pos,
 * with the lock released.
 */
#include "displacement/sum_pos_py.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/work.hpp"
#include "displacement/summed_positions.hpp"

namespace velmora {

SumPosArray resolve_sum_pos(const Positions &pos, const AtomSelection &sel, py::handle sum_pos, std::int64_t T,
                            std::int64_t threads) {
    SumPosArray s;
    if (!sum_pos.is_none()) {
        s.given = acquire_rows_buffer(sum_pos, "sum_pos", T);
        return s;
    }
    assign_zeroed(s.computed, static_cast<std::size_t>(pos.T * 3), "summed positions");
    py::gil_scoped_release nogil;
    with_float_type(pos.is_float32, [&](auto type) {
        using F = typename decltype(type)::type;
        sum_selected_positions(pos.data<F>(), pos.T, pos.N, sel, s.computed.data(),
                               worker_count(threads, ThreadRule::AtLeastOne));
    });
    return s;
}

}  // namespace velmora

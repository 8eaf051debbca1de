/*
 * Builds the wave-vector argument pieces for the bound functions. static_shells checks and packs
 * the static-cell tables once. set_wave_vectors then points a WaveVectorInputs either at those
 * tables or at the per-frame cells, triples and window. in keeps pointers into st, so st must
 * outlive in.
 */
#include "kspace/shell_args_py.hpp"

#include "common/cell.hpp"
#include "common/errors.hpp"
#include "kspace/q_select.hpp"

namespace velmora {

void check_shell_window(double q_max, double dq_shell, std::int32_t nbins) {
    require_positive_bins(q_max, dq_shell, nbins, "nbins, dq_shell and q_max must be positive");
}

std::unique_ptr<StaticShells> static_shells(py::handle shell_id, const ArrayView<double> &cell,
                                            const ArrayView<std::int32_t> &q_int, std::int32_t nbins,
                                            const char *singular) {
    // The checks run in the header's order, so the first one to fail names the error.
    if (shell_id.is_none()) fail("shell_id must be provided when cell_static=True");
    auto st = make_named<StaticShells>("static shells");
    st->shell_id = acquire_array<std::int32_t>(shell_id, "shell_id");
    const std::int64_t NQ = q_int.shape(0);
    require_shape(st->shell_id, {NQ}, "shell_id must be (NQ,) and match q_int");
    // A static cell uses only cell[0]; the other frames' cells are not read here.
    if (!invert_cell(cell.data(), kWaveVectorCellRule, st->inv0)) fail_runtime(singular);
    // Raises before the wave-vector table is built, so a bad id costs no table.
    st->table = count_q_per_shell(st->shell_id.data(), NQ, nbins);
    st->kv = build_k_vectors(q_int.data(), static_cast<std::size_t>(NQ));
    return st;
}

void set_wave_vectors(WaveVectorInputs &in, const StaticShells *st, const ArrayView<double> &cell,
                      const ArrayView<std::int32_t> &q_int, std::int32_t nbins, double q_min, double q_max,
                      double dq_shell) {
    in.nbins = nbins;
    in.NQ = q_int.shape(0);
    if (st) {
        in.inv0 = st->inv0;
        in.kv = &st->kv;
        in.shell_id = st->shell_id.data();
        in.shell_size = st->table.data();
    } else {
        in.cell = cell.data();
        in.q_int = q_int.data();
        in.q_min = q_min;
        in.q_max = q_max;
        in.dq_shell = dq_shell;
    }
}

}  // namespace velmora

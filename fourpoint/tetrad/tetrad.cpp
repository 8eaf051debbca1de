// Module tetrad: mobility-based four-point functions (chi4, g4, s4).
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/validation.hpp"
#include "common/work.hpp"
#include "fourpoint/tetrad/chi4_kernel.hpp"
#include "fourpoint/tetrad/g4_kernel.hpp"
#include "fourpoint/tetrad/mobility.hpp"
#include "fourpoint/tetrad/s4_kernel.hpp"
#include "kspace/shell_args_py.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::tetrad;

namespace {

// The test is written negated so that NaN, for which both comparisons are false, fails along with
// zero, negatives and infinity.
void check_threshold(double a) {
    if (!(a > 0.0 && a < std::numeric_limits<double>::infinity())) fail("a must be a finite positive float");
}

// The result holds pointers into pos_unwrap, lags and sel rather than copies, so all three must
// outlive it, and a2 holds a squared. The int32 casts rely on the callers' require_int_range
// checks of T, N_all, the selection count and K.
template <class F>
MobilityInput<F> mobility_input(const ArrayView<F> &pos_unwrap, const AtomSelection &sel, double a,
                                const ArrayView<std::int32_t> &lags) {
    MobilityInput<F> in;
    in.pos_unwrap = pos_unwrap.data();
    in.T = static_cast<std::int32_t>(pos_unwrap.shape(0));
    in.N_all = static_cast<std::int32_t>(pos_unwrap.shape(1));
    in.sel = &sel;
    in.n_sel = static_cast<std::int32_t>(sel.count);
    in.a2 = a * a;
    in.lags = lags.data();
    in.K = static_cast<std::int32_t>(lags.shape(0));
    return in;
}

// Every array is acquired before any value is checked, so a problem found while acquiring an array
// is reported before a bad threshold or shape. The checks then cover shapes, integer ranges,
// emptiness and lag values, in that order.
template <class F>
py::tuple chi4_typed(py::handle pos_unwrap, double a, py::handle lags, std::int32_t n_threads, py::handle t1_slices,
                     std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    const ArrayView<F> pu = acquire_array<F>(pos_unwrap, "pos_unwrap");
    const ArrayView<std::int32_t> lag = acquire_array<std::int32_t>(lags, "lags");
    const ArrayView<std::int32_t> sli = acquire_array<std::int32_t>(t1_slices, "t1_slices");
    check_threshold(a);
    require_shape(pu, kFramesOfPoints, "pos_unwrap must be (T,N,3)");
    require_lag_vector(lag);
    require_shape(sli, kSliceRows, "t1_slices must be (S,2)");
    const std::int64_t T = pu.shape(0), N_all = pu.shape(1);
    // T and N_all are range-checked before the selection is resolved against N_all.
    require_int_range({T, N_all});
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    const std::int64_t K = lag.shape(0), S = sli.shape(0);
    require_int_range({sel.count, K, S});
    require_nonempty({K, sel.count, T});
    validate_lags(lag.data(), K, T);

    // The result arrays are created while the GIL is still held, because allocating numpy arrays
    // needs it. Only the computation runs with the GIL released.
    auto chi = writeable_zeroed_array<double>({K});
    auto mean = writeable_zeroed_array<double>({K});
    auto samples = writeable_zeroed_array<std::int64_t>({K});
    {
        py::gil_scoped_release nogil;
        chi4_curves(mobility_input(pu, sel, a, lag), sli.data(), static_cast<std::int32_t>(S),
                    worker_count(n_threads, ThreadRule::AtLeastOne, S), chi.mutable_data(), mean.mutable_data(),
                    samples.mutable_data());
    }
    return py::make_tuple(chi, mean, samples);
}

py::tuple chi4(py::handle pos_unwrap, double a, py::handle lags, std::int32_t n_threads, py::handle t1_slices,
               std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    // Dispatch on dtype: with_float_type calls the lambda with a tag whose ::type is float for
    // float32 input and double otherwise, so exactly one chi4_typed instance runs.
    const bool f32 = is_float32_array(pos_unwrap, "pos_unwrap", "pos_unwrap dtype must be float32 or float64");
    return with_float_type(f32, [&](auto type) {
        return chi4_typed<typename decltype(type)::type>(pos_unwrap, a, lags, n_threads, t1_slices, atom_start,
                                                         atom_count, atom_indices);
    });
}

// The float path of g4 and s4: both position arguments are arrays (both tested
// before either buffer is requested), pos has a one-character float format and
// pos_unwrap the same dtype, in C order.
bool position_pair_is_float32(py::handle pos, py::handle pos_unwrap) {
    return is_float32_pair(pos, "pos", pos_unwrap, "pos_unwrap", "pos dtype must be float32 or float64");
}

// The shapes g4 and s4 check, in this order (q_int, given by s4 only, after
// cell), then that pos and pos_unwrap have the same frames.
template <class F>
void check_position_shapes(const ArrayView<F> &ps, const ArrayView<F> &pu, const ArrayView<double> &cel,
                           const ArrayView<std::int32_t> *q_int, const ArrayView<std::int32_t> &lag,
                           const ArrayView<std::int32_t> &sli) {
    require_shape(ps, kFramesOfPoints, "pos must be (T,N,3)");
    require_shape(pu, kFramesOfPoints, "pos_unwrap must be (T,N_all,3)");
    require_shape(cel, kCellMatrices, "cell must be (*,3,3)");
    if (q_int) require_shape(*q_int, {kAnyExtent, 3}, "q_int must be (NQ,3)");
    require_lag_vector(lag);
    require_shape(sli, kSliceRows, "t1_slices must be (S,2)");
    // pos and pos_unwrap must cover the same frames. Their atom counts are compared separately,
    // after the selection is resolved.
    if (pu.shape(0) != ps.shape(0)) fail("frame length mismatch");
}

// The checks g4 and s4 share after their sizes: the atom selection over N_all
// atoms, whose count must be pos's N, the cell frames and the lag values.
AtomSelection selection_cells_and_lags(py::handle atom_indices, std::int64_t atom_start, std::int64_t atom_count,
                                       std::int64_t N_all, std::int64_t N, const ArrayView<double> &cel,
                                       bool cell_static, const ArrayView<std::int32_t> &lag, std::int64_t T) {
    AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    // pos holds only the selected atoms while pos_unwrap holds all N_all atoms, so the size of the
    // selection must equal pos's N.
    if (sel.count != N) fail("pos atom count must match selected pos_unwrap atom count");
    // With cell_static, cell must hold exactly one frame; otherwise its frame count must equal T.
    require_cell_frames(cell_static, cel.shape(0), T,
                        {.static_message = "cell_static requires cell.shape(0) == 1",
                         .mismatch_message = "frame length mismatch",
                         .static_allows_T = false});
    validate_lags(lag.data(), lag.shape(0), T);
    return sel;
}

template <class F>
py::tuple g4_typed(py::handle pos, py::handle pos_unwrap, py::handle cell, double a, double r_max, double dr,
                   std::int32_t nbins, py::handle lags, std::int32_t n_threads, py::handle t1_slices, bool cell_static,
                   std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    const ArrayView<F> ps = acquire_array<F>(pos, "pos");
    const ArrayView<F> pu = acquire_array<F>(pos_unwrap, "pos_unwrap");
    const ArrayView<double> cel = acquire_array<double>(cell, "cell");
    const ArrayView<std::int32_t> lag = acquire_array<std::int32_t>(lags, "lags");
    const ArrayView<std::int32_t> sli = acquire_array<std::int32_t>(t1_slices, "t1_slices");
    check_threshold(a);
    require_positive_bins(r_max, dr, nbins, "nbins, dr and r_max must be positive");
    check_position_shapes(ps, pu, cel, nullptr, lag, sli);
    const std::int64_t T = ps.shape(0), N = ps.shape(1), N_all = pu.shape(1), K = lag.shape(0), S = sli.shape(0);
    require_int_range({T, N, N_all, K, S});
    require_nonempty({T, N, K});
    const AtomSelection sel =
        selection_cells_and_lags(atom_indices, atom_start, atom_count, N_all, N, cel, cell_static, lag, T);

    // The results are zero-filled, per lag and shell bin for A, B and P and per lag for count, phi
    // and phi_var; g4_results writes into them through the pointers in out.
    auto A = writeable_zeroed_array<double>({K, nbins});
    auto B = writeable_zeroed_array<double>({K, nbins});
    auto P = writeable_zeroed_array<std::int64_t>({K, nbins});
    auto count = writeable_zeroed_array<std::int64_t>({K});
    auto phi = writeable_zeroed_array<double>({K});
    auto phi_var = writeable_zeroed_array<double>({K});
    const G4Results out{A.mutable_data(), B.mutable_data(), P.mutable_data(), count.mutable_data(),
                        phi.mutable_data(), phi_var.mutable_data()};

    // shell, bins and the context c live on this stack frame and c keeps pointers to shell and
    // bins. They must therefore stay alive until g4_results returns, which it does within this
    // function.
    const std::vector<double> shell = shell_measures(3, dr, nbins);
    G4Context c;
    c.cell = cel.data();
    c.cell_static = cell_static;
    c.r_max = r_max;
    c.r2 = r_max * r_max;
    c.inv_dr = 1.0 / dr;
    c.nbins = nbins;
    c.shell = &shell;
    const PairBins bins(BinRule::truncated(c.inv_dr, nbins), c.r2);
    c.bins = &bins;
    const auto n_sel = static_cast<std::int32_t>(sel.count);
    // The static-cell geometry is built once here for every frame; with a changing cell,
    // static_part is left as it was default-constructed.
    if (cell_static) c.static_part = make_g4_cell_geometry(c.cell, r_max, n_sel);
    {
        py::gil_scoped_release nogil;
        g4_results(mobility_input(pu, sel, a, lag), ps.data(), c, sli.data(), static_cast<std::int32_t>(S),
                   worker_count(n_threads, ThreadRule::AtLeastOne, S), worker_count(n_threads, ThreadRule::AtLeastOne),
                   out);
    }
    return py::make_tuple(A, B, P, count, phi, phi_var);
}

py::tuple g4(py::handle pos, py::handle pos_unwrap, py::handle cell, double a, double r_max, double dr,
             std::int32_t nbins, py::handle lags, std::int32_t n_threads, py::handle t1_slices, bool cell_static,
             std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    const bool f32 = position_pair_is_float32(pos, pos_unwrap);
    return with_float_type(f32, [&](auto type) {
        return g4_typed<typename decltype(type)::type>(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, n_threads,
                                                       t1_slices, cell_static, atom_start, atom_count, atom_indices);
    });
}

// This follows the same order as g4: arrays are acquired first, then the threshold, the shell
// window, the shapes (q_int after cell), integer ranges and emptiness are checked, and last the
// selection with its cell frames and lags.
template <class F>
py::tuple s4_typed(py::handle pos, py::handle pos_unwrap, py::handle cell, py::handle q_int, py::handle shell_id,
                   double q_min, double q_max, double dq_shell, std::int32_t nbins, double a, py::handle lags,
                   std::int32_t n_threads, py::handle t1_slices, bool cell_static, std::int64_t atom_start,
                   std::int64_t atom_count, py::handle atom_indices) {
    const ArrayView<F> ps = acquire_array<F>(pos, "pos");
    const ArrayView<F> pu = acquire_array<F>(pos_unwrap, "pos_unwrap");
    const ArrayView<double> cel = acquire_array<double>(cell, "cell");
    const ArrayView<std::int32_t> qi = acquire_array<std::int32_t>(q_int, "q_int");
    const ArrayView<std::int32_t> lag = acquire_array<std::int32_t>(lags, "lags");
    const ArrayView<std::int32_t> sli = acquire_array<std::int32_t>(t1_slices, "t1_slices");
    check_threshold(a);
    check_shell_window(q_max, dq_shell, nbins);
    check_position_shapes(ps, pu, cel, &qi, lag, sli);
    const std::int64_t T = ps.shape(0), N = ps.shape(1), N_all = pu.shape(1), NQ = qi.shape(0), K = lag.shape(0),
                       S = sli.shape(0);
    require_int_range({T, N, N_all, NQ, K, S});
    // NQ must be nonzero here along with T, N and K, so an empty q_int is refused rather than
    // giving zero counts.
    require_nonempty({T, N, NQ, K});
    const AtomSelection sel =
        selection_cells_and_lags(atom_indices, atom_start, atom_count, N_all, N, cel, cell_static, lag, T);

    std::unique_ptr<StaticShells> st;
    // Shells are resolved only for a static cell, and a singular cell fails with the message given
    // here. For a changing cell st stays null and set_wave_vectors receives nullptr, because each
    // frame's selection then happens inside s4_compute.
    if (cell_static) st = static_shells(shell_id, cel, qi, nbins, "Singular cell encountered in static S4 kernel.");

    auto s4v = writeable_zeroed_array<double>({K, nbins});
    auto count = writeable_zeroed_array<std::int64_t>({K, nbins});
    auto samples = writeable_zeroed_array<std::int64_t>({K});
    auto phi = writeable_zeroed_array<double>({K});
    // out points into the four result arrays, which stay owned by their py::array objects and are
    // returned once the computation ends.
    const S4Results out{s4v.mutable_data(), count.mutable_data(), samples.mutable_data(), phi.mutable_data()};
    {
        py::gil_scoped_release nogil;
        // The input is built inside the GIL-free scope. Its pointers refer to the array views, sel
        // and st, and all of these stay alive until s4_compute returns.
        S4Input<F> in;
        in.mob = mobility_input(pu, sel, a, lag);
        in.pos = ps.data();
        in.cell_static = cell_static;
        set_wave_vectors(in, st.get(), cel, qi, nbins, q_min, q_max, dq_shell);
        // n_threads reaches s4_compute unchanged, and a value below two runs on one thread there.
        s4_compute(in, sli.data(), static_cast<std::int32_t>(S), n_threads, out);
    }
    return py::make_tuple(s4v, count, samples, phi);
}

py::tuple s4(py::handle pos, py::handle pos_unwrap, py::handle cell, py::handle q_int, py::handle shell_id,
             double q_min, double q_max, double dq_shell, std::int32_t nbins, double a, py::handle lags,
             std::int32_t n_threads, py::handle t1_slices, bool cell_static, std::int64_t atom_start,
             std::int64_t atom_count, py::handle atom_indices) {
    const bool f32 = position_pair_is_float32(pos, pos_unwrap);
    return with_float_type(f32, [&](auto type) {
        return s4_typed<typename decltype(type)::type>(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max,
                                                       dq_shell, nbins, a, lags, n_threads, t1_slices, cell_static,
                                                       atom_start, atom_count, atom_indices);
    });
}

}  // namespace

// Generated signatures are left out of the docstrings. The atom_start, atom_count and atom_indices
// defaults are interpreted by resolve_atom_selection.
PYBIND11_MODULE(tetrad, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Mobility-based four-point correlation kernels for Velmora";
    m.def("chi4", &chi4, py::arg("pos_unwrap"), py::arg("a"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
    m.def("g4", &g4, py::arg("pos"), py::arg("pos_unwrap"), py::arg("cell"), py::arg("a"), py::arg("r_max"),
          py::arg("dr"), py::arg("nbins"), py::arg("lags"), py::arg("n_threads"), py::arg("t1_slices"),
          py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
    m.def("s4", &s4, py::arg("pos"), py::arg("pos_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"), py::arg("a"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none());
}

// Module kdecay: the self and distinct intermediate scattering functions.
#include <cstdint>
#include <memory>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/validation.hpp"
#include "kspace/kdecay/isf_distinct.hpp"
#include "kspace/kdecay/isf_self.hpp"
#include "kspace/shell_args_py.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// The arrays both functions take after their positions, acquired in this
// order, and their shape checks.
struct WaveArrays {
    ArrayView<double> cell;
    ArrayView<std::int32_t> q_int, lags, slices;

    // Acquires the arrays in member order: cell, q_int, lags, then t1_slices.
    WaveArrays(py::handle cell_obj, py::handle q_int_obj, py::handle lags_obj, py::handle slices_obj)
        : cell(acquire_array<double>(cell_obj, "cell")),
          q_int(acquire_array<std::int32_t>(q_int_obj, "q_int")),
          lags(acquire_array<std::int32_t>(lags_obj, "lags")),
          slices(acquire_array<std::int32_t>(slices_obj, "t1_slices")) {}

    // Kept apart from the constructor. The bodies acquire all arrays first, then run
    // check_shell_window and the position checks, and only then these, and that order decides
    // which error a caller sees first.
    void check_shapes() const {
        require_shape(cell, kCellMatrices, "cell must be (T, 3, 3)");
        require_shape(q_int, {kAnyExtent, 3}, "q_int must be (NQ, 3)");
        require_lag_vector(lags);
        require_shape(slices, kSliceRows, "t1_slices must be (S, 2)");
    }
    // These read the first axis and are meaningful only after check_shapes has passed.
    std::int64_t NQ() const { return q_int.shape(0); }
    std::int64_t K() const { return lags.shape(0); }
    std::int64_t S() const { return slices.shape(0); }
};

// The result arrays (F, C, N0), zero-filled, and the totals the rows fold into.
struct IsfResult {
    py::array_t<double> F;
    py::array_t<std::int64_t> C, N0;
    IsfTotals totals{};

    // F and C are (K, nbins) and N0 is (K,). They are zero-filled so the row workers can fold
    // their sums straight into them.
    IsfResult(std::int64_t K, std::int32_t nbins)
        : F(writeable_zeroed_array<double>({static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(nbins)})),
          C(writeable_zeroed_array<std::int64_t>({static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(nbins)})),
          N0(writeable_zeroed_array<std::int64_t>({static_cast<py::ssize_t>(K)})) {
        // totals holds raw pointers into the three arrays' buffers. They stay valid while this
        // object owns the arrays, and tuple() returns those same arrays, so the folded data is
        // what the caller receives.
        totals = {F.mutable_data(), C.mutable_data(), N0.mutable_data(), K, nbins};
    }
    py::tuple tuple() const { return py::make_tuple(F, C, N0); }
};

template <class Coord>
py::tuple isf_self_body(py::handle posA_unwrap, py::handle cell, py::handle q_int, py::handle shell_id,
                        double q_min, double q_max, double dq_shell, std::int32_t nbins, py::handle lags,
                        std::int32_t n_threads, py::handle t1_slices, bool cell_static, std::int64_t atom_start,
                        std::int64_t atom_count, py::handle atom_indices) {
    const ArrayView<Coord> pos = acquire_array<Coord>(posA_unwrap, "posA_unwrap");
    const WaveArrays w(cell, q_int, lags, t1_slices);
    const ArrayView<double> &cel = w.cell;
    // The shell window is checked before any shape check.
    check_shell_window(q_max, dq_shell, nbins);
    require_shape(pos, kFramesOfPoints, "posA_unwrap must be (T, N_all, 3)");
    w.check_shapes();
    const std::int64_t T = pos.shape(0), N_all = pos.shape(1);
    // T and N_all must fit the int range before the selection is resolved against N_all.
    require_int_range({T, N_all});
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    const std::int64_t NQ = w.NQ(), K = w.K();
    require_int_range({sel.count, cel.shape(0), NQ, K, w.S()});
    // A zero K, NQ, selected atom count or frame count is rejected.
    require_nonempty({K, NQ, sel.count, T});
    require_cell_frames(cell_static, cel.shape(0), T, {.mismatch_message = "cell length mismatch"});
    // Lags are checked against T before any row reads frame t1 - lag.
    validate_lags(w.lags.data(), K, T);
    std::unique_ptr<StaticShells> st;
    // Only a static cell builds fixed shells. Otherwise st stays null, and set_wave_vectors
    // receives null.
    if (cell_static) st = static_shells(shell_id, cel, w.q_int, nbins, "Singular cell encountered in static self ISF.");
    // The result arrays are allocated only after every check has passed.
    IsfResult res(K, nbins);

    // in holds raw pointers into pos, w and sel, all locals of this function, so they outlive the
    // row run.
    SelfIsfInputs<Coord> in;
    in.pos = pos.data();
    in.T = T;
    in.N_all = N_all;
    in.sel = &sel;
    in.lags = w.lags.data();
    in.K = K;
    set_wave_vectors(in, st.get(), cel, w.q_int, nbins, q_min, q_max, dq_shell);
    {
        // The lock is released only around the row run, which reads plain buffers through in;
        // every Python object was touched before this point.
        py::gil_scoped_release nogil;
        isf_self_rows(in, n_threads, w.slices.data(), w.S(), res.totals);
    }
    // Runs with the lock held again and divides by the number of selected atoms.
    normalise_isf(res.totals, sel.count);
    return res.tuple();
}

py::tuple isf_self(py::handle posA_unwrap, py::handle cell, py::handle q_int, py::handle shell_id, double q_min,
                   double q_max, double dq_shell, std::int32_t nbins, py::handle lags, std::int32_t n_threads,
                   py::handle t1_slices, bool cell_static, std::int64_t atom_start, std::int64_t atom_count,
                   py::handle atom_indices) {
    // The dtype of posA_unwrap alone decides Coord; any dtype other than float32 or float64 raises
    // the given message.
    const bool f32 = is_float32_array(posA_unwrap, "posA_unwrap", "posA_unwrap dtype must be float32 or float64");
    // with_float_type passes a type tag whose ::type is float or double, and the body is
    // instantiated for that type.
    return with_float_type(f32, [&](auto type) {
        using Coord = typename decltype(type)::type;
        return isf_self_body<Coord>(posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, lags,
                                    n_threads, t1_slices, cell_static, atom_start, atom_count, atom_indices);
    });
}

template <class Coord>
py::tuple isf_distinct_body(py::handle posA, py::handle posB, py::handle posA_unwrap, py::handle cell,
                            py::handle q_int, py::handle shell_id, double q_min, double q_max, double dq_shell,
                            std::int32_t nbins, bool same, py::handle lags, std::int32_t n_threads,
                            py::handle t1_slices, bool cell_static, std::int64_t atom_start, std::int64_t atom_count,
                            py::handle atom_indices) {
    // checked always, read only with `same`
    py::array unwrap_arr;
    // When posA_unwrap is given, its dtype must match posA's: float32 for float posA, float64
    // otherwise.
    if (!posA_unwrap.is_none())
        unwrap_arr = std::is_same_v<Coord, float> ? require_float32_array(posA_unwrap, "posA_unwrap")
                                                  : require_float64_array(posA_unwrap, "posA_unwrap");
    const ArrayView<Coord> pa = acquire_array<Coord>(posA, "posA");
    const ArrayView<Coord> pb = acquire_array<Coord>(posB, "posB");
    const WaveArrays w(cell, q_int, lags, t1_slices);
    const ArrayView<double> &cel = w.cell;

    check_shell_window(q_max, dq_shell, nbins);
    require_shape(pa, kFramesOfPoints, "posA must be (T, NA, 3)");
    require_shape(pb, kFramesOfPoints, "posB must be (T, NB, 3)");
    w.check_shapes();
    const std::int64_t T = pa.shape(0), NA = pa.shape(1), NB = pb.shape(1);
    // posB must have as many frames as posA.
    if (pb.shape(0) != T) fail("frame length mismatch");
    const std::int64_t NQ = w.NQ(), K = w.K();
    require_int_range({T, NA, NB, cel.shape(0), NQ, K, w.S()});
    require_nonempty({T, NA, NB, NQ, K});
    // same requires equal atom counts in posA and posB.
    if (same && NA != NB) fail("same=True requires posA and posB to have the same atom count");
    require_cell_frames(cell_static, cel.shape(0), T, {.mismatch_message = "frame length mismatch"});
    validate_lags(w.lags.data(), K, T);
    AtomSelection sel;
    ArrayView<Coord> unwrap;
    // Only with same is the unwrapped array needed. The selection is resolved against its atom
    // count and must pick exactly NA atoms.
    if (same) {
        if (posA_unwrap.is_none()) fail("same=True requires posA_unwrap");
        unwrap = typed_view<Coord>(unwrap_arr, "posA_unwrap");
        require_shape(unwrap, kFramesOfPoints, "posA_unwrap must be (T, N_all, 3)");
        if (unwrap.shape(0) != T) fail("posA and posA_unwrap frame lengths must match");
        require_int_range(unwrap.shape(1));
        sel = resolve_atom_selection(atom_indices, atom_start, atom_count, unwrap.shape(1));
        if (sel.count != NA) fail("posA atom count must match selected posA_unwrap atom count");
    }
    std::unique_ptr<StaticShells> st;
    // As in the self ISF, fixed shells are built only for a static cell.
    if (cell_static) st = static_shells(shell_id, cel, w.q_int, nbins, "Singular cell encountered in static distinct ISF.");
    IsfResult res(K, nbins);

    DistinctIsfInputs<Coord> in;
    in.posA = pa.data();
    in.posB = pb.data();
    in.T = T;
    in.NA = NA;
    in.NB = NB;
    in.same = same;
    // Without same, posA_unwrap, N_all and sel keep their defaults.
    if (same) {
        in.posA_unwrap = unwrap.data();
        in.N_all = unwrap.shape(1);
        in.sel = &sel;
    }
    in.lags = w.lags.data();
    in.K = K;
    set_wave_vectors(in, st.get(), cel, w.q_int, nbins, q_min, q_max, dq_shell);
    {
        py::gil_scoped_release nogil;
        isf_distinct_rows(in, n_threads, w.slices.data(), w.S(), res.totals);
    }
    // The distinct ISF is normalised by NA rather than by a selection count.
    normalise_isf(res.totals, NA);
    return res.tuple();
}

py::tuple isf_distinct(py::handle posA, py::handle posB, py::handle posA_unwrap, py::handle cell, py::handle q_int,
                       py::handle shell_id, double q_min, double q_max, double dq_shell, std::int32_t nbins, bool same,
                       py::handle lags, std::int32_t n_threads, py::handle t1_slices, bool cell_static,
                       std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    // Checks posA and posB together and picks the float type for both.
    const bool f32 = is_float32_pair(posA, "posA", posB, "posB", "posA dtype must be float32 or float64");
    return with_float_type(f32, [&](auto type) {
        using Coord = typename decltype(type)::type;
        return isf_distinct_body<Coord>(posA, posB, posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell,
                                        nbins, same, lags, n_threads, t1_slices, cell_static, atom_start, atom_count,
                                        atom_indices);
    });
}

}  // namespace

// Automatic signatures are turned off, so the docstrings carry no generated signature text.
PYBIND11_MODULE(kdecay, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Intermediate scattering function kernels for Velmora";
    // atom_start 0 and atom_count -1 are the defaults, with atom_indices None.
    m.def("isf_self", &isf_self, py::arg("posA_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none());
    // posA_unwrap defaults to None; the body requires it only when same is true.
    m.def("isf_distinct", &isf_distinct, py::arg("posA"), py::arg("posB"), py::arg("posA_unwrap") = py::none(),
          py::arg("cell"), py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("same"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
}

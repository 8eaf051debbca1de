// Module pairtrace: the self and distinct parts of the van Hove correlation function.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/validation.hpp"
#include "common/work.hpp"
#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pairtrace/vhf_distinct.hpp"
#include "pairs/pairtrace/vhf_self.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Both entry points call this right after acquiring their arrays, so a bad mode or bin setting is
// reported before any shape check.
void check_mode_and_bins(std::int32_t mode_int, double r_max, double dr, std::int32_t nbins) {
    if (!mode_in_range(mode_int)) fail("mode_int must be in [1..7]");
    require_positive_bins(r_max, dr, nbins, "nbins, dr, r_max must be positive");
}

// The cell frames both functions take.
constexpr CellFrameRule kCellFrameRule{.mismatch_message = "cell length mismatch"};

// The int32 lag list of T frames, checked.
std::int32_t checked_lags(const ArrayView<std::int32_t> &lags, std::int64_t T) {
    require_lag_vector(lags);
    const std::int64_t K = lags.shape(0);
    require_int_range(K);
    // The lag values are checked against the frame count T only after K is known to fit in int32,
    // so the narrowing on return cannot lose bits.
    validate_lags(lags.data(), K, T);
    return static_cast<std::int32_t>(K);
}

std::int32_t checked_slices(const ArrayView<std::int32_t> &slices, const char *msg) {
    // The caller's message names which table is wrong, lag_idx_slices or t1_slices; the row count
    // is narrowed to int32 only after its range check.
    require_shape(slices, kSliceRows, msg);
    require_int_range(slices.shape(0));
    return static_cast<std::int32_t>(slices.shape(0));
}

template <class F>
py::tuple vhf_self_typed(py::handle posA_unwrap, py::handle cell, double r_max, double dr, std::int32_t nbins,
                         std::int32_t mode_int, std::int32_t n_threads, py::handle lags, py::handle lag_idx_slices,
                         bool cell_static, std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    // All four arrays are acquired, each under its argument name, before the mode, bin and shape
    // checks run.
    const ArrayView<F> pos = acquire_array<F>(posA_unwrap, "posA_unwrap");
    const ArrayView<double> cel = acquire_array<double>(cell, "cell");
    const ArrayView<std::int32_t> lag = acquire_array<std::int32_t>(lags, "lags");
    const ArrayView<std::int32_t> sli = acquire_array<std::int32_t>(lag_idx_slices, "lag_idx_slices");
    check_mode_and_bins(mode_int, r_max, dr, nbins);
    require_shape(pos, kFramesOfPoints, "posA_unwrap must be (T,N_all,3)");
    require_shape(cel, kCellMatrices, "cell must be (T,3,3)");
    const std::int64_t T = pos.shape(0), N_all = pos.shape(1), Tc = cel.shape(0);
    // The selection (explicit indices, or a start and count) is resolved against N_all, so the
    // emptiness check below applies to sel.count rather than to the whole frame.
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    // Tc is compared with T under the cell_static rule; a failure reports the rule's "cell length
    // mismatch" message.
    require_cell_frames(cell_static, Tc, T, kCellFrameRule);
    require_nonempty({T, sel.count});
    require_int_range({T, sel.count, N_all});
    const std::int32_t K = checked_lags(lag, T);
    const std::int32_t S = checked_slices(sli, "lag_idx_slices must be (S,2)");

    // Outputs are allocated zero-filled while the interpreter lock is still held: hist is K x
    // nbins and counts has K entries.
    py::array_t<double> hist = zeroed_array<double>({K, nbins});
    py::array_t<double> counts = zeroed_array<double>({K});
    const ModeSpec mode = mode_spec(mode_int);
    const std::vector<double> shell = shell_measures(mode.dims, dr, nbins);
    // Bins use the inverse width 1/dr, so a distance d falls in bin trunc(d / dr), and only
    // squared distances below r_max squared are taken; e.g. dr = 0.1 and d = 0.37 give bin 3.
    const PairBins bins(BinRule::truncated(1.0 / dr, nbins), r_max * r_max);
    SelfCellGeometry geom;
    // Only plane and line modes need per-frame metrics and inverses; for dims 3, geom stays
    // default-constructed. A static cell builds one frame, a changing cell builds all T.
    if (mode.dims != 3) geom = build_self_geometry(cel.data(), cell_static ? 1 : T, mode);
    // owner[k] is the first slice row whose range covers lag index k, or -1 when no row does.
    const std::vector<std::int32_t> owner = self_lag_owners(sli.data(), S, K);

    // The context holds only raw pointers into the arrays and locals above, so all of them must
    // stay in scope until the worker block ends.
    SelfContext c;
    c.lags = lag.data();
    c.K = K;
    c.T = T;
    c.N_all = N_all;
    c.sel = &sel;
    c.mode = mode;
    c.cell_static = cell_static;
    c.geom = &geom;
    c.owner = owner.data();
    c.bins = &bins;
    c.nbins = nbins;
    c.hist = hist.mutable_data();
    c.counts = counts.mutable_data();
    {
        // The interpreter lock is released only around the pure C++ histogram pass; every Python
        // object it reads was acquired beforehand.
        py::gil_scoped_release nogil;
        // Only a scratch allocation can fail in a worker.
        vhf_self_histogram<F>(c, pos.data(), shell, os_threads_for(worker_count(n_threads, ThreadRule::AtLeastOne)));
    }
    return py::make_tuple(hist, counts);
}

py::tuple vhf_self(py::handle posA_unwrap, py::handle cell, double r_max, double dr, std::int32_t nbins,
                   std::int32_t mode_int, std::int32_t n_threads, py::handle lags, py::handle lag_idx_slices,
                   bool cell_static, std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    // The dtype decides the instantiation: float32 selects F = float, float64 selects double, and
    // any other dtype fails with the given message.
    const bool f32 = is_float32_array(posA_unwrap, "posA_unwrap", "posA_unwrap dtype must be float32 or float64");
    return with_float_type(f32, [&](auto type) {
        using F = typename decltype(type)::type;
        return vhf_self_typed<F>(posA_unwrap, cell, r_max, dr, nbins, mode_int, n_threads, lags, lag_idx_slices,
                                 cell_static, atom_start, atom_count, atom_indices);
    });
}

template <class F>
py::tuple vhf_distinct_typed(py::handle posA, py::handle posB, py::handle cell, bool cell_static, bool same,
                             double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
                             std::int32_t n_threads, py::handle lags, py::handle t1_slices, bool normalize) {
    const ArrayView<F> pa = acquire_array<F>(posA, "posA");
    const ArrayView<F> pb = acquire_array<F>(posB, "posB");
    const ArrayView<double> cel = acquire_array<double>(cell, "cell");
    const ArrayView<std::int32_t> lag = acquire_array<std::int32_t>(lags, "lags");
    const ArrayView<std::int32_t> sli = acquire_array<std::int32_t>(t1_slices, "t1_slices");
    check_mode_and_bins(mode_int, r_max, dr, nbins);
    require_shape(pa, kFramesOfPoints, "posA must be (T,NA,3)");
    require_shape(pb, kFramesOfPoints, "posB must be (T,NB,3)");
    require_shape(cel, kCellMatrices, "cell must be (T,3,3)");
    const std::int64_t T = pa.shape(0), NA = pa.shape(1), NB = pb.shape(1);
    // The two position arrays must share the frame count; their atom counts may differ unless same
    // is set.
    if (pb.shape(0) != T) fail("posA/posB length mismatch");
    require_cell_frames(cell_static, cel.shape(0), T, kCellFrameRule);
    require_int_range({T, NA, NB});
    require_nonempty({T, NA, NB});
    if (same && NA != NB) fail("same=True requires posA and posB to have the same atom count");
    const std::int32_t K = checked_lags(lag, T);
    const std::int32_t S = checked_slices(sli, "t1_slices must be (S,2)");

    const std::vector<double> shell = shell_measures(mode_spec(mode_int).dims, dr, nbins);
    py::array_t<double> hist = zeroed_array<double>({K, nbins});
    py::array_t<double> dens = zeroed_array<double>({K});
    py::array_t<double> counts = zeroed_array<double>({K});
    // Built once and shared read-only by every worker through c.bins, with the same binning rule
    // as vhf_self.
    const PairBins bins(BinRule::truncated(1.0 / dr, nbins), r_max * r_max);

    DistinctContext c;
    c.slices = sli.data();
    c.S = S;
    c.T = static_cast<std::int32_t>(T);
    c.K = K;
    c.nbins = nbins;
    c.normalize = normalize;
    c.lags = lag.data();
    c.cell_static = cell_static;
    c.mode = mode_spec(mode_int);
    c.cell = cel.data();
    c.r_max = r_max;
    // With same, A and B are one set of atoms, so each A atom has NB - 1 partners; e.g. NB = 100
    // gives n_b_eff = 99.
    c.n_b_eff = static_cast<double>(same && NB > 0 ? NB - 1 : NB);
    c.NB = static_cast<std::int32_t>(NB);
    c.posB = pb.data();
    c.NA = static_cast<std::int32_t>(NA);
    c.posA = pa.data();
    c.bins = &bins;
    c.same = same;
    // A static cell's geometry and B density are built once from the first cell matrix; a changing
    // cell's geometry is rebuilt for each later frame inside the workers.
    if (cell_static) c.static_geom = build_distinct_geometry(c.cell, c.mode, r_max, normalize, c.n_b_eff);
    {
        py::gil_scoped_release nogil;
        // n_threads is passed unclamped; vhf_distinct_rows derives its own worker and thread
        // counts from it and the scratch budget.
        vhf_distinct_rows<F>(c, n_threads, shell,
                             DistinctTotals{hist.mutable_data(), dens.mutable_data(), counts.mutable_data()});
    }
    return py::make_tuple(hist, dens, counts);
}

py::tuple vhf_distinct(py::handle posA, py::handle posB, py::handle cell, bool cell_static, bool same, double r_max,
                       double dr, std::int32_t nbins, std::int32_t mode_int, std::int32_t n_threads, py::handle lags,
                       py::handle t1_slices, bool normalize) {
    // The dtype check covers both position arrays, and a single F is chosen for the pair.
    const bool f32 = is_float32_pair(posA, "posA", posB, "posB", "posA dtype must be float32 or float64");
    return with_float_type(f32, [&](auto type) {
        using F = typename decltype(type)::type;
        return vhf_distinct_typed<F>(posA, posB, cell, cell_static, same, r_max, dr, nbins, mode_int, n_threads, lags,
                                     t1_slices, normalize);
    });
}

}  // namespace

PYBIND11_MODULE(pairtrace, m) {
    py::options options;
    // Docstrings omit the signature lines that pybind11 would otherwise generate.
    options.disable_function_signatures();
    m.doc() = "Van Hove correlation function kernels for Velmora (self/distinct split)";
    // The selection arguments default to atom_start 0, atom_count -1 and no index array;
    // resolve_atom_selection interprets them.
    m.def("vhf_self", &vhf_self, py::arg("posA_unwrap"), py::arg("cell"), py::arg("r_max"), py::arg("dr"),
          py::arg("nbins"), py::arg("mode_int"), py::arg("n_threads"), py::arg("lags"), py::arg("lag_idx_slices"),
          py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
    // normalize defaults to true, dividing by the summed B density; false divides by the origin
    // count times NA instead.
    m.def("vhf_distinct", &vhf_distinct, py::arg("posA"), py::arg("posB"), py::arg("cell"), py::arg("cell_static"),
          py::arg("same"), py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("mode_int"),
          py::arg("n_threads"), py::arg("lags"), py::arg("t1_slices"), py::arg("normalize") = true);
}

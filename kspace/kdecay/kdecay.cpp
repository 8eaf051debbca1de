// Module kdecay: the self and distinct intermediate scattering functions.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/t1_slices.hpp"
#include "common/threads.hpp"
#include "common/validation.hpp"
#include "kspace/kdecay/isf_distinct.hpp"
#include "kspace/kdecay/isf_self.hpp"
#include "kspace/shell_args.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// ndim dimensions, the last ones equal to `trailing`.
template <class T>
bool has_shape(const ArrayView<T> &a, std::int64_t ndim, std::initializer_list<std::int64_t> trailing) {
    if (a.ndim() != ndim) return false;
    std::int64_t d = ndim - static_cast<std::int64_t>(trailing.size());
    for (const std::int64_t extent : trailing)
        if (a.shape(d++) != extent) return false;
    return true;
}

// The arrays both functions take after their positions, acquired in this
// order, and their shape checks.
struct WaveArrays {
    ArrayView<double> cell;
    ArrayView<std::int32_t> q_int, lags, slices;

    WaveArrays(py::handle cell_obj, py::handle q_int_obj, py::handle lags_obj, py::handle slices_obj)
        : cell(acquire_array<double>(cell_obj, "cell")),
          q_int(acquire_array<std::int32_t>(q_int_obj, "q_int")),
          lags(acquire_array<std::int32_t>(lags_obj, "lags")),
          slices(acquire_array<std::int32_t>(slices_obj, "t1_slices")) {}

    void check_shapes() const {
        if (!has_shape(cell, 3, {3, 3})) fail("cell must be (T, 3, 3)");
        if (!has_shape(q_int, 2, {3})) fail("q_int must be (NQ, 3)");
        if (lags.ndim() != 1) fail("lags must be (K,)");
        if (!has_shape(slices, 2, {2})) fail("t1_slices must be (S, 2)");
    }
    std::int64_t NQ() const { return q_int.shape(0); }
    std::int64_t K() const { return lags.shape(0); }
};

// Cell count: 1 or T with a static cell, else T (`mismatch` otherwise).
void check_cell_count(bool cell_static, std::int64_t Tc, std::int64_t T, const char *mismatch) {
    if (cell_static) {
        if (Tc != 1 && Tc != T) fail("cell_static requires cell.shape(0) == 1 or T");
    } else if (Tc != T) {
        fail(mismatch);
    }
}

// The result arrays (F, C, N0), zero-filled, and the totals the rows fold into.
struct IsfResult {
    py::array_t<double> F;
    py::array_t<std::int64_t> C, N0;
    IsfTotals totals{};

    IsfResult(std::int64_t K, std::int32_t nbins)
        : F(zeroed_array<double>({static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(nbins)})),
          C(zeroed_array<std::int64_t>({static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(nbins)})),
          N0(zeroed_array<std::int64_t>({static_cast<py::ssize_t>(K)})) {
        totals = {F.mutable_data(), C.mutable_data(), N0.mutable_data(), K, nbins};
    }
};

// Runs the rows of t1_slices without the interpreter lock, cut into pieces
// shared by min(n_threads, cores) threads (run_isf_pieces: the rows' values,
// folded in row order), completes the static sample counts, then normalises by
// n_atoms with the lock held. Where the rows' accumulators are large, fewer
// pieces are in flight, and no more threads run than pieces may be in flight
// (isf_pieces_in_flight). prepare(threads) runs first, without the lock, and
// returns the cut of the rows (T1PiecePlan); piece(p, acc) fills a piece.
template <class Prepare, class Piece>
py::tuple run_rows(const WaveArrays &w, std::int32_t n_threads, std::int64_t T, const StaticShells *st,
                   IsfResult &res, std::int64_t n_atoms, Prepare &&prepare, Piece &&piece) {
    const std::int64_t S = w.slices.shape(0);
    {
        py::gil_scoped_release nogil;
        const std::size_t in_flight = isf_pieces_in_flight(w.K(), res.totals.nbins, st == nullptr);
        const std::size_t threads =
            std::min(os_threads_for(static_cast<std::size_t>(std::max(n_threads, 1))), in_flight);
        const T1PiecePlan plan = prepare(threads);
        run_isf_pieces(n_threads, w.slices.data(), S, T, w.lags.data(), w.K(), plan,
                       st ? st->shell_id.data() : nullptr, res.totals, in_flight, piece);
        if (st) static_sample_counts(st->table, res.totals);
    }
    normalise_isf(res.totals, n_atoms);
    return py::make_tuple(res.F, res.C, res.N0);
}

template <class Coord>
py::tuple isf_self_body(py::handle posA_unwrap, py::handle cell, py::handle q_int, py::handle shell_id,
                        double q_min, double q_max, double dq_shell, std::int32_t nbins, py::handle lags,
                        std::int32_t n_threads, py::handle t1_slices, bool cell_static, std::int64_t atom_start,
                        std::int64_t atom_count, py::handle atom_indices) {
    const ArrayView<Coord> pos = acquire_array<Coord>(posA_unwrap, "posA_unwrap");
    const WaveArrays w(cell, q_int, lags, t1_slices);
    const ArrayView<double> &cel = w.cell;
    check_shell_window(q_max, dq_shell, nbins);
    if (!has_shape(pos, 3, {3})) fail("posA_unwrap must be (T, N_all, 3)");
    w.check_shapes();
    const std::int64_t T = pos.shape(0), N_all = pos.shape(1);
    require_int_range(T);
    require_int_range(N_all);
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    const std::int64_t NQ = w.NQ(), K = w.K();
    for (const std::int64_t n : {sel.count, cel.shape(0), NQ, K, w.slices.shape(0)}) require_int_range(n);
    if (K == 0 || NQ == 0 || sel.count == 0 || T == 0) fail("empty input");
    check_cell_count(cell_static, cel.shape(0), T, "cell length mismatch");
    validate_lags(w.lags.data(), K, T);
    std::unique_ptr<StaticShells> st;
    if (cell_static) st = static_shells(shell_id, cel, w.q_int, nbins, "Singular cell encountered in static self ISF.");
    IsfResult res(K, nbins);

    SelfIsfInputs<Coord> in;
    in.pos = pos.data();
    in.T = T;
    in.N_all = N_all;
    in.sel = &sel;
    in.lags = w.lags.data();
    in.K = K;
    set_wave_vectors(in, st.get(), cel, w.q_int, nbins, q_min, q_max, dq_shell);
    return run_rows(w, n_threads, T, st.get(), res, sel.count,
                    [&](std::size_t threads) { return self_piece_plan(in, !cell_static, threads); },
                    [&](const T1Piece &p, IsfPiece &acc) {
                        if (cell_static)
                            self_piece_static(in, p, acc);
                        else
                            self_piece_varcell(in, p, acc);
                    });
}

py::tuple isf_self(py::handle posA_unwrap, py::handle cell, py::handle q_int, py::handle shell_id, double q_min,
                   double q_max, double dq_shell, std::int32_t nbins, py::handle lags, std::int32_t n_threads,
                   py::handle t1_slices, bool cell_static, std::int64_t atom_start, std::int64_t atom_count,
                   py::handle atom_indices) {
    const bool f32 = is_float32_format(require_ndarray(posA_unwrap, "posA_unwrap").request(),
                                       "posA_unwrap dtype must be float32 or float64");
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
    if (!posA_unwrap.is_none())
        unwrap_arr = std::is_same_v<Coord, float> ? require_float32_array(posA_unwrap, "posA_unwrap")
                                                  : require_float64_array(posA_unwrap, "posA_unwrap");
    const ArrayView<Coord> pa = acquire_array<Coord>(posA, "posA");
    const ArrayView<Coord> pb = acquire_array<Coord>(posB, "posB");
    const WaveArrays w(cell, q_int, lags, t1_slices);
    const ArrayView<double> &cel = w.cell;

    check_shell_window(q_max, dq_shell, nbins);
    if (!has_shape(pa, 3, {3})) fail("posA must be (T, NA, 3)");
    if (!has_shape(pb, 3, {3})) fail("posB must be (T, NB, 3)");
    w.check_shapes();
    const std::int64_t T = pa.shape(0), NA = pa.shape(1), NB = pb.shape(1);
    if (pb.shape(0) != T) fail("frame length mismatch");
    const std::int64_t NQ = w.NQ(), K = w.K();
    for (const std::int64_t n : {T, NA, NB, cel.shape(0), NQ, K, w.slices.shape(0)}) require_int_range(n);
    if (T == 0 || NA == 0 || NB == 0 || NQ == 0 || K == 0) fail("empty input");
    if (same && NA != NB) fail("same=True requires posA and posB to have the same atom count");
    check_cell_count(cell_static, cel.shape(0), T, "frame length mismatch");
    validate_lags(w.lags.data(), K, T);
    AtomSelection sel;
    ArrayView<Coord> unwrap;
    if (same) {
        if (posA_unwrap.is_none()) fail("same=True requires posA_unwrap");
        unwrap = typed_view<Coord>(unwrap_arr, "posA_unwrap");
        if (!has_shape(unwrap, 3, {3})) fail("posA_unwrap must be (T, N_all, 3)");
        if (unwrap.shape(0) != T) fail("posA and posA_unwrap frame lengths must match");
        require_int_range(unwrap.shape(1));
        sel = resolve_atom_selection(atom_indices, atom_start, atom_count, unwrap.shape(1));
        if (sel.count != NA) fail("posA atom count must match selected posA_unwrap atom count");
    }
    std::unique_ptr<StaticShells> st;
    if (cell_static) st = static_shells(shell_id, cel, w.q_int, nbins, "Singular cell encountered in static distinct ISF.");
    IsfResult res(K, nbins);

    DistinctIsfInputs<Coord> in;
    in.posA = pa.data();
    in.posB = pb.data();
    in.T = T;
    in.NA = NA;
    in.NB = NB;
    in.same = same;
    if (same) {
        in.posA_unwrap = unwrap.data();
        in.N_all = unwrap.shape(1);
        in.sel = &sel;
    }
    in.lags = w.lags.data();
    in.K = K;
    set_wave_vectors(in, st.get(), cel, w.q_int, nbins, q_min, q_max, dq_shell);
    FramePhasorTable origins;
    return run_rows(
        w, n_threads, T, st.get(), res, NA,
        [&](std::size_t threads) {
            if (!cell_static) return distinct_piece_plan(in, nullptr, threads);
            origins = origin_phasor_table(in, w.slices.data(), w.slices.shape(0), threads);
            return distinct_piece_plan(in, &origins, threads);
        },
        [&](const T1Piece &p, IsfPiece &acc) {
            if (cell_static)
                distinct_piece_static(in, origins, p, acc);
            else
                distinct_piece_varcell(in, p, acc);
        });
}

py::tuple isf_distinct(py::handle posA, py::handle posB, py::handle posA_unwrap, py::handle cell, py::handle q_int,
                       py::handle shell_id, double q_min, double q_max, double dq_shell, std::int32_t nbins, bool same,
                       py::handle lags, std::int32_t n_threads, py::handle t1_slices, bool cell_static,
                       std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    const bool f32 = is_float32_pair(posA, "posA", posB, "posB", "posA dtype must be float32 or float64");
    return with_float_type(f32, [&](auto type) {
        using Coord = typename decltype(type)::type;
        return isf_distinct_body<Coord>(posA, posB, posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell,
                                        nbins, same, lags, n_threads, t1_slices, cell_static, atom_start, atom_count,
                                        atom_indices);
    });
}

}  // namespace

PYBIND11_MODULE(kdecay, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Intermediate scattering function kernels for Velmora";
    m.def("isf_self", &isf_self, py::arg("posA_unwrap"), py::arg("cell"), py::arg("q_int"), py::arg("shell_id"),
          py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"), py::arg("lags"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none());
    m.def("isf_distinct", &isf_distinct, py::arg("posA"), py::arg("posB"), py::arg("posA_unwrap") = py::none(),
          py::arg("cell"), py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("same"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("cell_static"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
}

// Module tetrad: mobility-based four-point functions (chi4, g4).
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/validation.hpp"
#include "fourpoint/tetrad/chi4_kernel.hpp"
#include "fourpoint/tetrad/g4_kernel.hpp"
#include "fourpoint/tetrad/mobility.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::tetrad;

namespace {

[[noreturn]] void fail(const char *msg) { throw std::invalid_argument(msg); }

constexpr std::int64_t kIntRange = 2147483647;

void check_int_range(std::int64_t v) {
    if (v > kIntRange) fail("size exceeds int range");
}

// "d" selects the float64 path, "f" the float32 path; anything else fails.
bool is_float32_format(const py::buffer_info &view, const char *msg) {
    if (view.format == "d") return false;
    if (view.format == "f") return true;
    fail(msg);
}

py::array require_position_array(py::handle obj, const char *name, bool f32) {
    return f32 ? require_float32_array(obj, name) : require_float64_array(obj, name);
}

void check_threshold(double a) {
    if (!(a > 0.0 && a < std::numeric_limits<double>::infinity())) fail("a must be a finite positive float");
}

void check_lags_shape(const py::array &lags) {
    if (lags.ndim() != 1) fail("lags must be (K,)");
}

void check_slices_shape(const py::array &slices) {
    if (slices.ndim() != 2 || slices.shape(1) != 2) fail("t1_slices must be (S,2)");
}

template <class T>
py::array_t<T> zeroed_result(std::vector<py::ssize_t> shape) {
    py::array_t<T> out(shape);
    if (!out.writeable()) throw std::domain_error("array is not writeable");
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), T{});
    return out;
}

const std::int32_t *int32_data(const py::array &a) { return static_cast<const std::int32_t *>(a.data()); }

template <class F>
MobilityInput<F> mobility_input(const py::array &pos_unwrap, const AtomSelection &sel, double a,
                                const py::array &lags) {
    MobilityInput<F> in;
    in.pos_unwrap = static_cast<const F *>(pos_unwrap.data());
    in.T = static_cast<std::int32_t>(pos_unwrap.shape(0));
    in.N_all = static_cast<std::int32_t>(pos_unwrap.shape(1));
    in.sel = &sel;
    in.n_sel = static_cast<std::int32_t>(sel.count);
    in.a2 = a * a;
    in.lags = int32_data(lags);
    in.K = static_cast<std::int32_t>(lags.shape(0));
    return in;
}

py::tuple chi4(py::handle pos_unwrap, double a, py::handle lags, std::int32_t n_threads, py::handle t1_slices,
               std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    const bool f32 = is_float32_format(require_ndarray(pos_unwrap, "pos_unwrap").request(),
                                       "pos_unwrap dtype must be float32 or float64");
    const py::array pu = require_position_array(pos_unwrap, "pos_unwrap", f32);
    const py::array lag = require_int32_array(lags, "lags");
    const py::array sli = require_int32_array(t1_slices, "t1_slices");
    check_threshold(a);
    if (pu.ndim() != 3 || pu.shape(2) != 3) fail("pos_unwrap must be (T,N,3)");
    check_lags_shape(lag);
    check_slices_shape(sli);
    const std::int64_t T = pu.shape(0), N_all = pu.shape(1);
    check_int_range(T);
    check_int_range(N_all);
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    const std::int64_t K = lag.shape(0), S = sli.shape(0);
    check_int_range(sel.count);
    check_int_range(K);
    check_int_range(S);
    if (K == 0 || sel.count == 0 || T == 0) fail("empty input");
    validate_lags(int32_data(lag), static_cast<std::int32_t>(K), static_cast<std::int32_t>(T));

    auto chi = zeroed_result<double>({static_cast<py::ssize_t>(K)});
    auto mean = zeroed_result<double>({static_cast<py::ssize_t>(K)});
    auto samples = zeroed_result<std::int64_t>({static_cast<py::ssize_t>(K)});
    double *chi_p = chi.mutable_data();
    double *mean_p = mean.mutable_data();
    std::int64_t *samples_p = samples.mutable_data();
    const std::int32_t *rows = int32_data(sli);
    {
        py::gil_scoped_release nogil;
        std::vector<Chi4Accumulator> acc(static_cast<std::size_t>(S));
        auto run = [&](const auto &in) {
            run_t1_slices(n_threads, rows, static_cast<std::int32_t>(S), in.T,
                          [&](std::int64_t s, T1Range r) { chi4_row(in, r, acc[static_cast<std::size_t>(s)]); });
        };
        if (f32)
            run(mobility_input<float>(pu, sel, a, lag));
        else
            run(mobility_input<double>(pu, sel, a, lag));
        chi4_finals(acc, static_cast<std::int32_t>(K), static_cast<std::int32_t>(sel.count), chi_p, mean_p,
                    samples_p);
    }
    return py::make_tuple(chi, mean, samples);
}

py::tuple g4(py::handle pos, py::handle pos_unwrap, py::handle cell, double a, double r_max, double dr,
             std::int32_t nbins, py::handle lags, std::int32_t n_threads, py::handle t1_slices, bool cell_static,
             std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    bool f32;
    {
        const py::buffer_info vp = require_ndarray(pos, "pos").request();
        const py::buffer_info vu = require_ndarray(pos_unwrap, "pos_unwrap").request();
        f32 = is_float32_format(vp, "pos dtype must be float32 or float64");
        if (f32)
            require_dtype_float32(vu, "pos_unwrap");
        else
            require_dtype_float64(vu, "pos_unwrap");
        require_c_contiguous(vu, "pos_unwrap");
    }
    const py::array ps = require_position_array(pos, "pos", f32);
    const py::array pu = require_position_array(pos_unwrap, "pos_unwrap", f32);
    const py::array cel = require_float64_array(cell, "cell");
    const py::array lag = require_int32_array(lags, "lags");
    const py::array sli = require_int32_array(t1_slices, "t1_slices");
    check_threshold(a);
    if (r_max <= 0 || dr <= 0 || nbins <= 0) fail("nbins, dr and r_max must be positive");
    if (ps.ndim() != 3 || ps.shape(2) != 3) fail("pos must be (T,N,3)");
    if (pu.ndim() != 3 || pu.shape(2) != 3) fail("pos_unwrap must be (T,N_all,3)");
    if (cel.ndim() != 3 || cel.shape(1) != 3 || cel.shape(2) != 3) fail("cell must be (*,3,3)");
    check_lags_shape(lag);
    check_slices_shape(sli);
    if (pu.shape(0) != ps.shape(0)) fail("frame length mismatch");
    const std::int64_t T = ps.shape(0), N = ps.shape(1), N_all = pu.shape(1), K = lag.shape(0), S = sli.shape(0);
    for (const std::int64_t v : {T, N, N_all, K, S}) check_int_range(v);
    if (T == 0 || N == 0 || K == 0) fail("empty input");
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, N_all);
    if (sel.count != N) fail("pos atom count must match selected pos_unwrap atom count");
    if (cell_static) {
        if (cel.shape(0) != 1) fail("cell_static requires cell.shape(0) == 1");
    } else if (cel.shape(0) != T) {
        fail("frame length mismatch");
    }
    validate_lags(int32_data(lag), static_cast<std::int32_t>(K), static_cast<std::int32_t>(T));

    const auto k = static_cast<py::ssize_t>(K), nb = static_cast<py::ssize_t>(nbins);
    auto A = zeroed_result<double>({k, nb});
    auto B = zeroed_result<double>({k, nb});
    auto P = zeroed_result<std::int64_t>({k, nb});
    auto count = zeroed_result<std::int64_t>({k});
    auto phi = zeroed_result<double>({k});
    auto phi_var = zeroed_result<double>({k});
    const G4Results out{A.mutable_data(), B.mutable_data(), P.mutable_data(), count.mutable_data(),
                        phi.mutable_data(), phi_var.mutable_data()};

    const std::vector<double> shell = shell_measures(3, dr, nbins);
    G4Context c;
    c.pos = ps.data();
    c.cell = static_cast<const double *>(cel.data());
    c.cell_static = cell_static;
    c.r_max = r_max;
    c.r2 = r_max * r_max;
    c.inv_dr = 1.0 / dr;
    c.nbins = nbins;
    c.shell = &shell;
    const auto n_sel = static_cast<std::int32_t>(sel.count);
    if (cell_static) c.static_part = make_g4_cell_geometry(c.cell, r_max, n_sel);
    const std::int32_t *rows = int32_data(sli);
    {
        py::gil_scoped_release nogil;
        std::vector<G4Accumulator> acc(static_cast<std::size_t>(S));
        auto run = [&](const auto &in) {
            run_t1_slices(n_threads, rows, static_cast<std::int32_t>(S), in.T,
                          [&](std::int64_t s, T1Range r) { g4_row(in, c, r, acc[static_cast<std::size_t>(s)]); });
        };
        if (f32)
            run(mobility_input<float>(pu, sel, a, lag));
        else
            run(mobility_input<double>(pu, sel, a, lag));
        g4_finals(acc, static_cast<std::int32_t>(K), n_sel, c, out);
    }
    return py::make_tuple(A, B, P, count, phi, phi_var);
}

}  // namespace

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
}

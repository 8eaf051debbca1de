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

}  // namespace

PYBIND11_MODULE(tetrad, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Mobility-based four-point correlation kernels for Velmora";
    m.def("chi4", &chi4, py::arg("pos_unwrap"), py::arg("a"), py::arg("lags"), py::arg("n_threads"),
          py::arg("t1_slices"), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none());
}

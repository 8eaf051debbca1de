// Module nongauss: the non-Gaussian parameter alpha2 with the moments m2 and m4.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "displacement/nongauss/alpha2_kernel.hpp"
#include "displacement/single_curve_py.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Returns the tuple (alpha2, m2, m4), three arrays of length K in that order.
py::tuple alpha2(const py::array &pos, std::int64_t n_threads, py::object drift_center, py::object lags,
                 std::int64_t atom_start, std::int64_t atom_count, py::object atom_indices) {
    const SingleCurveArgs a =
        validate_single_curve(pos, lags, drift_center, atom_start, atom_count, atom_indices);
    auto a2 = zeroed_array<double>({a.K}), m2 = zeroed_array<double>({a.K}), m4 = zeroed_array<double>({a.K});
    // With one frame or none, the three zero arrays are returned before n_threads is checked.
    if (a.T <= 1) return py::make_tuple(a2, m2, m4);
    // Workers are capped at T - 1: T = 4 with n_threads = 8 gives P = 3.
    const std::uint64_t P = worker_count(n_threads, ThreadRule::Refused, a.T - 1);  // P = min(n_threads, T - 1)
    const std::vector<double> sums =
        single_curve_sums(a, [&](const auto &tr) { return alpha2_sums(tr, a.sel, a.lags, a.K, P); });
    // Lag-0 rows and lags with m2 <= 0 keep alpha2 = 0. As a check, m2 = 1 and m4 = 5/3 give (3 *
    // 5/3) / (1 * 5) - 1 = 0.
    write_alpha2_rows(sums.data(), a.lags, a.K, a.T, a.sel.count, a2.mutable_data(), m2.mutable_data(),
                      m4.mutable_data());
    return py::make_tuple(a2, m2, m4);
}

}  // namespace

PYBIND11_MODULE(nongauss, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Alpha2 kernel for Velmora";
    m.def("alpha2", &alpha2, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none(), "Compute alpha2(t) for selected lags together with m2 and m4.");
}

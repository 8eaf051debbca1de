// Module quartic: mean, covariance and fourth-order cumulant tensor of the
// displacements over a list of lags.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "displacement/quartic/kappa4_kernel.hpp"
#include "displacement/single_curve_py.hpp"
#include "displacement/sum_pos_py.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Returns (kappa, mean, cov) with shapes (K, 3, 3, 3, 3), (K, 3) and (K, 3, 3). Both the mean pass
// and the worker pass read S, so S is resolved first.
py::tuple kappa4(const py::array &pos, std::int64_t n_threads, py::object drift_center, py::object lags,
                 py::object sum_pos, std::int64_t atom_start, std::int64_t atom_count, py::object atom_indices) {
    const SingleCurveArgs a =
        validate_single_curve(pos, lags, drift_center, atom_start, atom_count, atom_indices);
    auto kappa = zeroed_array<double>({a.K, 3, 3, 3, 3});
    auto cov = zeroed_array<double>({a.K, 3, 3});
    // With one frame or none, three zero arrays are returned without resolving sum_pos or checking
    // n_threads.
    if (a.T <= 1) return py::make_tuple(kappa, zeroed_array<double>({a.K, 3}), cov);
    // Held until the last worker has joined.
    const SumPosArray S = resolve_sum_pos(a.pos, a.sel, sum_pos, a.T, n_threads);
    auto mean_out = zeroed_array<double>({a.K, 3});
    // The mean has to exist before the workers start, because every tile subtracts mean[lag] from
    // each displacement.
    const std::vector<double> mean = mean_displacements(S.rows(), a.drift_rows(), a.lags, a.K, a.T, a.sel.count);
    // Only the first K rows are copied out; the kLanes padding rows stay internal.
    std::copy_n(mean.data(), a.K * 3, mean_out.mutable_data());
    // Workers are capped at T - 1: T = 4 with n_threads = 8 gives P = 3.
    const std::uint64_t P = worker_count(n_threads, ThreadRule::Refused, a.T - 1);  // P = min(n_threads, T - 1)
    const std::vector<double> sums =
        single_curve_sums(a, [&](const auto &tr) { return kappa4_sums(tr, a.sel, mean.data(), a.lags, a.K, P); });
    // kappa and cov are filled in place, and lag-0 rows stay zero.
    write_cumulant_rows(sums.data(), a.lags, a.K, a.T, a.sel.count, kappa.mutable_data(), cov.mutable_data());
    return py::make_tuple(kappa, mean_out, cov);
}

}  // namespace

PYBIND11_MODULE(quartic, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Fourth-order cumulant tensor kernel for Velmora";
    m.def("kappa4", &kappa4, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("sum_pos") = py::none(), py::arg("atom_start") = 0,
          py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Compute the fourth-order cumulant analysis for selected lags.");
}

// Module nongauss: the non-Gaussian parameter alpha2 with the moments m2 and m4.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "displacement/nongauss/alpha2_kernel.hpp"
#include "displacement/t1_driver.hpp"
#include "displacement/t1_walk.hpp"
#include "displacement/trajectory_checks.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

py::array_t<double> zeroed_curve(std::int64_t K) {
    py::array_t<double> out(static_cast<py::ssize_t>(K));
    std::fill_n(out.mutable_data(), K, 0.0);
    return out;
}

py::tuple alpha2(const py::array &pos, std::int64_t n_threads, py::object drift_center, py::object lags,
                 std::int64_t atom_start, std::int64_t atom_count, py::object atom_indices) {
    const SingleCurveArgs a =
        validate_single_curve(pos, lags, drift_center, atom_start, atom_count, atom_indices);
    auto a2 = zeroed_curve(a.K), m2 = zeroed_curve(a.K), m4 = zeroed_curve(a.K);
    if (a.T <= 1) return py::make_tuple(a2, m2, m4);
    require_positive_threads(n_threads);
    const auto P = static_cast<std::uint64_t>(std::min<std::int64_t>(n_threads, a.T - 1));
    const std::vector<double> sums =
        t1_block_sums(a, P, kMomentSums, [&](const auto &tr, ChunkRange chunk, double *partial) {
            alpha2_worker(tr, a.sel, a.lags, a.K, chunk, partial);
        });
    double *pa = a2.mutable_data(), *p2 = m2.mutable_data(), *p4 = m4.mutable_data();
    for (std::int64_t k = 0; k < a.K; ++k) {
        if (a.lags[k] == 0) continue;
        const double inv = 1.0 / (static_cast<double>(a.T - a.lags[k]) * static_cast<double>(a.sel.count));
        const double v2 = sums[static_cast<std::size_t>(k) * kMomentSums] * inv;
        const double v4 = sums[static_cast<std::size_t>(k) * kMomentSums + 1] * inv;
        p2[k] = v2;
        p4[k] = v4;
        if (v2 > 0) pa[k] = (3.0 * v4) / (v2 * (5.0 * v2)) - 1.0;
    }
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

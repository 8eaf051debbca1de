// Module quartic: mean, covariance and fourth-order cumulant tensor of the
// displacements over a list of lags.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "displacement/quartic/kappa4_kernel.hpp"
#include "displacement/sum_pos.hpp"
#include "displacement/t1_driver.hpp"
#include "displacement/t1_walk.hpp"
#include "displacement/trajectory_checks.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

template <class Shape>
py::array_t<double> zeroed(Shape shape, std::int64_t size) {
    py::array_t<double> out(shape);
    std::fill_n(out.mutable_data(), size, 0.0);
    return out;
}

// Mean drift-corrected displacement of every lag from the summed positions S,
// as K + kLanes rows of three (the padding rows stay zero).
std::vector<double> mean_displacements(const double *S, const double *D, const std::int32_t *lags,
                                       std::int64_t K, std::int64_t T, std::int64_t n_sel) {
    std::vector<double> mean(static_cast<std::size_t>((K + kLanes) * 3), 0.0);
    for (std::int64_t k = 0; k < K; ++k) {
        const std::int64_t lag = lags[k];
        if (lag == 0) continue;
        const std::int64_t n_o = T - lag;
        for (int c = 0; c < 3; ++c) {
            double sum_s = 0.0;
            for (std::int64_t t0 = 0; t0 < n_o; ++t0) sum_s += S[(t0 + lag) * 3 + c] - S[t0 * 3 + c];
            double mu = sum_s * (1.0 / (static_cast<double>(n_sel) * static_cast<double>(n_o)));
            if (D) {
                double sum_d = 0.0;
                for (std::int64_t t0 = 0; t0 < n_o; ++t0) sum_d += D[(t0 + lag) * 3 + c] - D[t0 * 3 + c];
                mu = mu - sum_d * (1.0 / static_cast<double>(n_o));
            }
            mean[static_cast<std::size_t>(k * 3 + c)] = mu;
        }
    }
    return mean;
}

void write_cumulant_rows(const std::vector<double> &sums, const SingleCurveArgs &a, py::array_t<double> &kappa,
                         py::array_t<double> &cov) {
    double *pk = kappa.mutable_data(), *pc = cov.mutable_data();
    for (std::int64_t k = 0; k < a.K; ++k) {
        if (a.lags[k] == 0) continue;
        const double *s = sums.data() + k * kCumulantSums;
        const double inv = 1.0 / (static_cast<double>(a.T - a.lags[k]) * static_cast<double>(a.sel.count));
        double c[kSecondOrder], m[kFourthOrder];
        for (int i = 0; i < kSecondOrder; ++i) c[i] = s[i] * inv;
        for (int i = 0; i < kFourthOrder; ++i) m[i] = s[kSecondOrder + i] * inv;
        double *r = pc + k * 9;
        r[0] = c[0]; r[1] = c[3]; r[2] = c[4];
        r[3] = c[3]; r[4] = c[1]; r[5] = c[5];
        r[6] = c[4]; r[7] = c[5]; r[8] = c[2];
        const auto kap = cumulant4(c, m);
        expand_rank4_symmetric(kap.data(), pk + k * 81);
    }
}

py::tuple kappa4(const py::array &pos, std::int64_t n_threads, py::object drift_center, py::object lags,
                 py::object sum_pos, std::int64_t atom_start, std::int64_t atom_count, py::object atom_indices) {
    const SingleCurveArgs a =
        validate_single_curve(pos, lags, drift_center, atom_start, atom_count, atom_indices);
    const auto K = static_cast<py::ssize_t>(a.K);
    auto kappa = zeroed(std::vector<py::ssize_t>{K, 3, 3, 3, 3}, a.K * 81);
    auto cov = zeroed(std::vector<py::ssize_t>{K, 3, 3}, a.K * 9);
    if (a.T <= 1) return py::make_tuple(kappa, zeroed(std::vector<py::ssize_t>{K, 3}, a.K * 3), cov);
    // Held until the last worker has joined.
    const SumPosArray S = resolve_sum_pos(pos, sum_pos, a.T, atom_start, atom_count, atom_indices);
    auto mean_out = zeroed(std::vector<py::ssize_t>{K, 3}, a.K * 3);
    const double *drift = a.drift ? a.drift->data() : nullptr;
    const std::vector<double> mean = mean_displacements(S.rows(), drift, a.lags, a.K, a.T, a.sel.count);
    std::copy_n(mean.data(), a.K * 3, mean_out.mutable_data());
    require_positive_threads(n_threads);
    const auto P = static_cast<std::uint64_t>(std::min<std::int64_t>(n_threads, a.T - 1));
    const std::vector<double> sums =
        t1_block_sums(a, P, kCumulantSums, [&](const auto &tr, ChunkRange chunk, double *partial) {
            kappa4_worker(tr, a.sel, mean.data(), a.lags, a.K, chunk, partial);
        });
    write_cumulant_rows(sums, a, kappa, cov);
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

// Module dispsq: the MSD tensor over a list of lags.
#include <algorithm>
#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "displacement/dispsq/msd_kernel.hpp"
#include "displacement/t1_driver.hpp"
#include "displacement/t1_walk.hpp"
#include "displacement/tensor_rows.hpp"
#include "displacement/trajectory_checks.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Validates the inputs once and spreads the t1 blocks over P workers. Each worker adds the six
// tensor products into the partial buffer it is given. The returned sums are then normalised into
// the rows of the result.
py::array_t<double> msd_tensor(const py::array &pos, std::int64_t n_threads, py::object drift_center,
                               py::object lags, std::int64_t atom_start, std::int64_t atom_count,
                               py::object atom_indices) {
    const SingleCurveArgs a =
        validate_single_curve(pos, lags, drift_center, atom_start, atom_count, atom_indices);
    auto result = zeroed_tensor_rows(a.K);
    // With fewer than two frames the zeroed rows are returned as they are, before n_threads is
    // checked.
    if (a.T < 2) return result;
    require_positive_threads(n_threads);
    // There are never more workers than frames: n_threads = 8 with T = 5 gives P = 5.
    const auto P = static_cast<std::uint64_t>(std::min<std::int64_t>(n_threads, a.T));
    const std::vector<double> sums =
        t1_block_sums(a, P, kTensorSums, [&](const auto &tr, ChunkRange chunk, double *partial) {
            msd_worker(tr, a.sel, a.lags, a.K, chunk, partial);
        });
    // Normalisation reads the lags, T and the selected atom count, and writes into result in
    // place.
    write_normalised_tensor_rows(result, sums, a.lags, a.K, a.T, a.sel.count);
    return result;
}

}  // namespace

PYBIND11_MODULE(dispsq, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "MSD tensor kernels";
    m.def("msd_tensor", &msd_tensor, py::arg("pos"), py::arg("n_threads"), py::arg("drift_center") = py::none(),
          py::arg("lags") = py::none(), py::arg("atom_start") = 0, py::arg("atom_count") = -1,
          py::arg("atom_indices") = py::none(),
          "Compute the MSD tensor curve for selected lags using t1-block parallel direct differences.");
}

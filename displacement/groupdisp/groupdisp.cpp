// Module groupdisp: the collective MSD tensor over a list of lags.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "displacement/groupdisp/cmsd_kernel.hpp"
#include "displacement/single_curve_py.hpp"
#include "displacement/sum_pos_py.hpp"
#include "displacement/tensor_rows.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Unlike the per-atom kernels, this forms one collective displacement per frame pair from the
// summed positions S. The worker cost therefore does not grow with the atom count.
py::array_t<double> cmsd_tensor(const py::array &pos, std::int64_t n_threads, py::object drift_center,
                                py::object lags, py::object sum_pos, std::int64_t atom_start,
                                std::int64_t atom_count, py::object atom_indices) {
    const SingleCurveArgs a =
        validate_single_curve(pos, lags, drift_center, atom_start, atom_count, atom_indices);
    // Held until the last worker has joined: the workers read its rows without the lock.
    const SumPosArray S = resolve_sum_pos(a.pos, a.sel, sum_pos, a.T, n_threads);
    // One 3 x 3 tensor per lag, zero unless it is filled below.
    auto result = zeroed_array<double>({a.K, 3, 3});
    // S is resolved before this check, so that work happens even when fewer than two frames return
    // the zero tensors.
    if (a.T < 2) return result;
    const std::uint64_t P = worker_count(n_threads, ThreadRule::Refused, a.T);  // P = min(n_threads, T)
    // n_sel scales the drift difference because S sums n_sel atoms, and each of them carries the
    // same per-frame drift.
    const CollectiveView cv{S.rows(), a.drift_rows(), static_cast<double>(a.sel.count)};
    std::vector<double> sums;
    {
        // The GIL is released only around the pure C++ sums. cv holds raw pointers into S and the
        // drift rows, and both stay alive through this scope.
        py::gil_scoped_release nogil;
        sums = cmsd_sums(cv, a.T, P, a.lags, a.K);
    }
    // The sums are normalised per lag into result after the GIL is held again.
    write_normalised_tensor_rows(sums.data(), a.lags, a.K, a.T, a.sel.count, result.mutable_data());
    return result;
}

}  // namespace

PYBIND11_MODULE(groupdisp, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Collective MSD tensor kernels";
    m.def("cmsd_tensor", &cmsd_tensor, py::arg("pos"), py::arg("n_threads"),
          py::arg("drift_center") = py::none(), py::arg("lags") = py::none(), py::arg("sum_pos") = py::none(),
          py::arg("atom_start") = 0, py::arg("atom_count") = -1, py::arg("atom_indices") = py::none(),
          "Compute the cMSD tensor curve for selected lags using t1-block parallel direct differences.");
}

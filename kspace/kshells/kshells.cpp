// Module kshells: the shell-accumulated partial static structure factor of two
// groups of atoms, for a static cell and for a cell given per frame.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/k_vectors.hpp"
#include "common/validation.hpp"
#include "kspace/kshells/ssf_driver.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Every argument check of this module raises RuntimeError, except n_threads.
constexpr ErrorKind kRuntime = ErrorKind::runtime;

// Both position arrays must be three-dimensional with a last axis of 3; the callers compare their
// frame counts afterwards.
void check_position_shapes(const py::buffer_info &a, const py::buffer_info &b) {
    require_shape(a, kFramesOfPoints, "posA must have shape (T, NA, 3).", kRuntime);
    require_shape(b, kFramesOfPoints, "posB must have shape (T, NB, 3).", kRuntime);
}

// posA float32 or float64, posB the same; returns true on the float32 path.
bool check_position_dtypes(const py::array &posA, const py::array &posB) {
    // f32 is true on the float32 path. posB must be a float of the same item size, so the two
    // arrays always share one Coord.
    const bool f32 = is_native_float32(posA, "posA dtype must be float32 or float64.", kRuntime);
    require_native_dtype(posB, 'f', posA.dtype().itemsize(), "posB dtype must match posA dtype.", kRuntime);
    return f32;
}

// Kind 'i' with 4 bytes is a native int32.
void check_int32(const py::array &a, const char *message) { require_native_dtype(a, 'i', 4, message, kRuntime); }

// The checks after the layout checks, shared by both functions, in their order.
SampledFrames check_frames_and_sizes(std::int64_t T, std::int64_t start, std::int64_t stop,
                                     std::int64_t frame_stride, std::int64_t NA, std::int64_t NB,
                                     std::int32_t nbins) {
    // The frame range is checked first, then atom counts, then nbins, so an invalid range is
    // reported before a size error.
    const SampledFrames frames = require_frame_range(T, start, stop, frame_stride, "Invalid frame range.", kRuntime);
    if (NA < 1 || NB < 1) fail_runtime("NA/NB must be positive.");
    if (nbins < 1) fail_runtime("nbins must be >= 1.");
    return frames;
}

// Typed views of posA and, unless same, posB (read in place, or an aligned
// copy of a misaligned buffer), and the inputs every unit of work shares.
template <class F>
struct PositionViews {
    ArrayView<F> a, b;
    bool same = false;
    SsfInputs<F> inputs() const {
        // With same, posB is passed as null with NB = 0, so the kernels read only posA.
        return {a.data(), same ? nullptr : b.data(), a.shape(1), same ? 0 : b.shape(1), same};
    }
};

template <class F>
PositionViews<F> position_views(const py::array &posA, const py::array &posB, bool same) {
    // When same is set, posB is never viewed, although callers still check its shape and dtype.
    return {typed_view<F>(posA, "posA"), same ? ArrayView<F>() : typed_view<F>(posB, "posB"), same};
}

// Runs run(inputs) on typed views of posA and posB without the interpreter lock.
template <class Run>
void on_positions(bool f32, const py::array &posA, const py::array &posB, bool same, Run &&run) {
    // The views, including any aligned copy, are made while the lock is held. The lock is released
    // only for run, and pos stays alive in this scope until run returns.
    with_float_type(f32, [&](auto type) {
        const auto pos = position_views<typename decltype(type)::type>(posA, posB, same);
        const auto in = pos.inputs();
        py::gil_scoped_release release;
        run(in);
    });
}

py::tuple shell_result(const ShellTotals &totals) {
    // n is the nbins that totals was built with.
    const auto n = static_cast<py::ssize_t>(totals.sums.size());
    auto shell_sum = zeroed_array<double>({n});
    auto shell_count = zeroed_array<std::int64_t>({n});
    // Copies the totals into new NumPy arrays after the run, so the result owns its data.
    std::copy(totals.sums.begin(), totals.sums.end(), shell_sum.mutable_data());
    std::copy(totals.counts.begin(), totals.counts.end(), shell_count.mutable_data());
    return py::make_tuple(shell_sum, shell_count);
}

py::tuple ssf_shell_static(const py::array &posA, const py::array &posB, const py::array &k_int,
                           const py::array &shell_id, bool same, std::int64_t start, std::int64_t stop,
                           std::int32_t nbins, std::int64_t n_threads, std::int64_t frame_stride) {
    const py::buffer_info va = posA.request(), vb = posB.request(), vk = k_int.request(), vs = shell_id.request();
    check_position_shapes(va, vb);
    require_shape(vk, {kAnyExtent, 3}, "k_int must have shape (NK, 3).", kRuntime);
    // shell_id must have exactly one entry per k_int row.
    require_shape(vs, {vk.shape[0]}, "shell_id must have shape (NK,) and match k_int.", kRuntime);
    if (va.shape[0] != vb.shape[0]) fail_runtime("posA and posB must have same number of frames.");
    const bool f32 = check_position_dtypes(posA, posB);
    check_int32(k_int, "k_int dtype must be int32.");
    check_int32(shell_id, "shell_id dtype must be int32.");
    require_c_contiguous(va, "posA", kRuntime);
    require_c_contiguous(vb, "posB", kRuntime);
    require_c_contiguous(vk, "k_int", kRuntime);
    require_c_contiguous(vs, "shell_id", kRuntime);
    // The frame count comes from posA; the check above already ensured posB has the same.
    const SampledFrames frames =
        check_frames_and_sizes(va.shape[0], start, stop, frame_stride, va.shape[1], vb.shape[1], nbins);
    const KVectors k = build_k_vectors(vk.ptr, static_cast<std::uint64_t>(vk.shape[0]));
    const ArrayView<std::int32_t> ids = typed_view<std::int32_t>(shell_id, "shell_id");
    // The number of wave vectors in each shell; each shell's sample count becomes frames.count
    // times this.
    const std::vector<std::int64_t> per_shell = count_k_per_shell(ids.data(), ids.size(), nbins);
    // n_threads is resolved last, after every other argument has passed its checks.
    const std::size_t workers = worker_count(n_threads, ThreadRule::Refused);

    // One sum and one count per shell, nbins of each.
    ShellTotals totals(nbins);
    on_positions(f32, posA, posB, same, [&](const auto &in) {
        ssf_static_shells(in, k, ids.data(), per_shell, frames, workers, totals);
    });
    return shell_result(totals);
}

py::tuple ssf_shell_varcell(const py::array &posA, const py::array &posB, const py::array &cell,
                            const py::array &k_int, double k_min, double k_max, double dk_shell, bool same,
                            std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int64_t n_threads,
                            std::int64_t frame_stride) {
    const py::buffer_info va = posA.request(), vb = posB.request(), vc = cell.request(), vk = k_int.request();
    check_position_shapes(va, vb);
    // Takes one 3x3 cell matrix per frame.
    require_shape(vc, kCellMatrices, "cell must have shape (T, 3, 3).", kRuntime);
    require_shape(vk, {kAnyExtent, 3}, "k_int must have shape (NK, 3).", kRuntime);
    // posA, posB and cell must all share the same frame count T.
    if (va.shape[0] != vb.shape[0] || va.shape[0] != vc.shape[0])
        fail_runtime("posA/posB/cell must have same number of frames.");
    const bool f32 = check_position_dtypes(posA, posB);
    // cell must be float64 whatever the position dtype.
    require_native_dtype(cell, 'f', 8, "cell dtype must be float64.", kRuntime);
    check_int32(k_int, "k_int dtype must be int32.");
    require_c_contiguous(va, "posA", kRuntime);
    require_c_contiguous(vb, "posB", kRuntime);
    require_c_contiguous(vc, "cell", kRuntime);
    require_c_contiguous(vk, "k_int", kRuntime);
    const SampledFrames frames =
        check_frames_and_sizes(va.shape[0], start, stop, frame_stride, va.shape[1], vb.shape[1], nbins);
    // These checks follow the frame and size checks. For example, k_min = 5 with k_max = 5 fails,
    // while k_min = 0 with k_max = 5 passes.
    if (dk_shell <= 0) fail_runtime("dk_shell must be > 0.");
    if (k_max <= k_min || k_min < 0 || k_max <= 0) fail_runtime("Invalid k_min/k_max.");
    const std::size_t workers = worker_count(n_threads, ThreadRule::Refused);

    // The window maps each frame's wave-vector magnitudes to shells within [k_min, k_max) in steps
    // of dk_shell.
    const ShellWindow window = make_shell_window(k_min, k_max, dk_shell, nbins);
    const ArrayView<double> cells = typed_view<double>(cell, "cell");
    const ArrayView<std::int32_t> triples = typed_view<std::int32_t>(k_int, "k_int");
    ShellTotals totals(nbins);
    on_positions(f32, posA, posB, same, [&](const auto &in) {
        // triples.shape(0) is the number of integer triples, which are selected again for each
        // frame by that frame's cell.
        ssf_varcell_shells(in, cells.data(), triples.data(), triples.shape(0), window, frames, workers, totals);
    });
    return shell_result(totals);
}

}  // namespace

PYBIND11_MODULE(kshells, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Velmora SSF extension: shell-accumulated partial SSF. Provides static-cell and variable-cell kernels.";
    // n_threads and frame_stride default to 1.
    m.def("ssf_shell_static", &ssf_shell_static, py::arg("posA"), py::arg("posB"), py::arg("k_int"),
          py::arg("shell_id"), py::arg("same"), py::arg("start"), py::arg("stop"), py::arg("nbins"),
          py::arg("n_threads") = 1, py::arg("frame_stride") = 1);
    m.def("ssf_shell_varcell", &ssf_shell_varcell, py::arg("posA"), py::arg("posB"), py::arg("cell"),
          py::arg("k_int"), py::arg("k_min"), py::arg("k_max"), py::arg("dk_shell"), py::arg("same"),
          py::arg("start"), py::arg("stop"), py::arg("nbins"), py::arg("n_threads") = 1,
          py::arg("frame_stride") = 1);
}

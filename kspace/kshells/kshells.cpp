// Module kshells: the shell-accumulated partial static structure factor of two
// groups of atoms, for a static cell and for a cell given per frame.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/k_vectors.hpp"
#include "common/validation.hpp"
#include "kspace/kshells/ssf_driver.hpp"
#include "kspace/kshells/ssf_kernels.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Every argument check of this module raises RuntimeError, except n_threads.

// A dtype of the given kind and item size in the machine's byte order: a
// byte-swapped array would otherwise be read as native numbers.
bool has_dtype(const py::array &a, char kind, py::ssize_t itemsize) {
    const py::dtype dt = a.dtype();
    constexpr char kSwapped = std::endian::native == std::endian::little ? '>' : '<';
    return dt.kind() == kind && dt.itemsize() == itemsize && dt.byteorder() != kSwapped;
}

void check_c_contiguous(const py::buffer_info &view, const char *name) {
    if (const char *fault = c_contiguity_fault(view)) fail_runtime(name + std::string(fault));
}

bool is_triple_rows(const py::buffer_info &v) { return v.ndim == 2 && v.shape[1] == 3; }
bool is_frames_of_points(const py::buffer_info &v) { return v.ndim == 3 && v.shape[2] == 3; }

void check_position_shapes(const py::buffer_info &a, const py::buffer_info &b) {
    if (!is_frames_of_points(a)) fail_runtime("posA must have shape (T, NA, 3).");
    if (!is_frames_of_points(b)) fail_runtime("posB must have shape (T, NB, 3).");
}

// posA float32 or float64, posB the same; returns true on the float32 path.
bool check_position_dtypes(const py::array &posA, const py::array &posB) {
    const bool f32 = has_dtype(posA, 'f', 4);
    if (!f32 && !has_dtype(posA, 'f', 8)) fail_runtime("posA dtype must be float32 or float64.");
    if (!has_dtype(posB, 'f', posA.dtype().itemsize())) fail_runtime("posB dtype must match posA dtype.");
    return f32;
}

void check_int32(const py::array &a, const char *message) {
    if (!has_dtype(a, 'i', 4)) fail_runtime(message);
}

// The checks after the layout checks, shared by both functions, in their order.
SampledFrames check_frames_and_sizes(std::int64_t T, std::int64_t start, std::int64_t stop,
                                     std::int64_t frame_stride, std::int64_t NA, std::int64_t NB,
                                     std::int32_t nbins) {
    const std::int64_t start_c = clamp_start(start);
    const std::int64_t stop_c = clamp_stop(stop, T);
    if (!(start_c < stop_c)) fail_runtime("Invalid frame range.");
    if (frame_stride < 1) fail_runtime("frame_stride must be >= 1.");
    if (NA < 1 || NB < 1) fail_runtime("NA/NB must be positive.");
    if (nbins < 1) fail_runtime("nbins must be >= 1.");
    return sample_frames(start_c, stop_c, frame_stride);
}

// Typed views of posA and, unless same, posB (read in place, or an aligned
// copy of a misaligned buffer), and the inputs every unit of work shares.
template <class F>
struct PositionViews {
    ArrayView<F> a, b;
    bool same = false;
    SsfInputs<F> inputs() const {
        return {a.data(), same ? nullptr : b.data(), a.shape(1), same ? 0 : b.shape(1), same};
    }
};

template <class F>
PositionViews<F> position_views(const py::array &posA, const py::array &posB, bool same) {
    return {typed_view<F>(posA, "posA"), same ? ArrayView<F>() : typed_view<F>(posB, "posB"), same};
}

// The per-shell totals and the running sums of the current frame chunk: a
// chunk's sums start from zero, take the chunk's values in order, and are then
// added to the totals, which start from zero too.
struct ShellTotals {
    std::vector<double> sums;
    std::vector<std::int64_t> counts;
    std::vector<double> chunk;
    explicit ShellTotals(std::int32_t nbins)
        : sums(zeroed_buffer<double>(static_cast<std::size_t>(nbins), "kshells shell sums")),
          counts(zeroed_buffer<std::int64_t>(static_cast<std::size_t>(nbins), "kshells shell counts")),
          chunk(zeroed_buffer<double>(static_cast<std::size_t>(nbins), "kshells chunk sums")) {}
    void add(std::int32_t shell, double value) { chunk[static_cast<std::size_t>(shell)] += value; }
    void end_chunk() {
        for (std::size_t b = 0; b < sums.size(); ++b) {
            sums[b] += chunk[b];
            chunk[b] = 0.0;
        }
    }
    py::tuple result() const {
        const auto n = static_cast<py::ssize_t>(sums.size());
        auto shell_sum = zeroed_array<double>({n});
        auto shell_count = zeroed_array<std::int64_t>({n});
        std::copy(sums.begin(), sums.end(), shell_sum.mutable_data());
        std::copy(counts.begin(), counts.end(), shell_count.mutable_data());
        return py::make_tuple(shell_sum, shell_count);
    }
};

// The units of the sampled frames on typed views of posA and posB, without the
// interpreter lock: work(inputs, unit, acc) fills a unit's accumulator,
// fold(unit, acc) adds it to the running chunk sums of totals, in unit order.
template <class Acc, class Work, class Fold>
void run_on_positions(bool f32, const py::array &posA, const py::array &posB, bool same,
                      const SampledFrames &frames, std::int64_t nk, std::int64_t n_threads, ShellTotals &totals,
                      Work &&work, Fold &&fold) {
    const std::int64_t NA = posA.shape(1), NB = posB.shape(1);
    const SsfUnitPlan plan(frames, n_threads, nk, same ? NA : NA + NB);
    with_float_type(f32, [&](auto type) {
        using F = typename decltype(type)::type;
        const PositionViews<F> pos = position_views<F>(posA, posB, same);
        const SsfInputs<F> in = pos.inputs();
        py::gil_scoped_release release;
        run_ssf_units<Acc>(
            plan, n_threads, [&](const SsfUnit &u, Acc &acc) { work(in, u, acc); }, fold,
            [&] { totals.end_chunk(); });
    });
}

py::tuple ssf_shell_static(const py::array &posA, const py::array &posB, const py::array &k_int,
                           const py::array &shell_id, bool same, std::int64_t start, std::int64_t stop,
                           std::int32_t nbins, std::int64_t n_threads, std::int64_t frame_stride) {
    const py::buffer_info va = posA.request(), vb = posB.request(), vk = k_int.request(), vs = shell_id.request();
    check_position_shapes(va, vb);
    if (!is_triple_rows(vk)) fail_runtime("k_int must have shape (NK, 3).");
    if (vs.ndim != 1 || vs.shape[0] != vk.shape[0]) fail_runtime("shell_id must have shape (NK,) and match k_int.");
    if (va.shape[0] != vb.shape[0]) fail_runtime("posA and posB must have same number of frames.");
    const bool f32 = check_position_dtypes(posA, posB);
    check_int32(k_int, "k_int dtype must be int32.");
    check_int32(shell_id, "shell_id dtype must be int32.");
    check_c_contiguous(va, "posA");
    check_c_contiguous(vb, "posB");
    check_c_contiguous(vk, "k_int");
    check_c_contiguous(vs, "shell_id");
    const SampledFrames frames =
        check_frames_and_sizes(va.shape[0], start, stop, frame_stride, va.shape[1], vb.shape[1], nbins);
    const KVectors k = build_k_vectors(vk.ptr, static_cast<std::uint64_t>(vk.shape[0]));
    const ArrayView<std::int32_t> ids = typed_view<std::int32_t>(shell_id, "shell_id");
    const std::vector<std::int64_t> per_shell = count_k_per_shell(ids.data(), ids.size(), nbins);
    require_positive_threads(n_threads);

    ShellTotals totals(nbins);
    run_on_positions<std::vector<double>>(
        f32, posA, posB, same, frames, vk.shape[0], n_threads, totals,
        [&](const auto &in, const SsfUnit &u, std::vector<double> &values) {
            const std::int64_t width = u.k1 - u.k0;
            assign_zeroed(values, static_cast<std::size_t>(u.n_frames * width), "kshells unit values");
            for (std::int64_t j = 0; j < u.n_frames; ++j)
                ssf_static_kernel(in, k, u.frame(j), u.k0, u.k1, values.data() + j * width);
        },
        [&](const SsfUnit &u, const std::vector<double> &values) {
            const double *v = values.data();
            for (std::int64_t j = 0; j < u.n_frames; ++j)
                for (std::int64_t i = u.k0; i < u.k1; ++i) totals.add(ids[i], *v++);
        });
    for (std::size_t b = 0; b < per_shell.size(); ++b)
        totals.counts[b] = frames.count * per_shell[b];
    return totals.result();
}

py::tuple ssf_shell_varcell(const py::array &posA, const py::array &posB, const py::array &cell,
                            const py::array &k_int, double k_min, double k_max, double dk_shell, bool same,
                            std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int64_t n_threads,
                            std::int64_t frame_stride) {
    const py::buffer_info va = posA.request(), vb = posB.request(), vc = cell.request(), vk = k_int.request();
    check_position_shapes(va, vb);
    if (vc.ndim != 3 || vc.shape[1] != 3 || vc.shape[2] != 3) fail_runtime("cell must have shape (T, 3, 3).");
    if (!is_triple_rows(vk)) fail_runtime("k_int must have shape (NK, 3).");
    if (va.shape[0] != vb.shape[0] || va.shape[0] != vc.shape[0])
        fail_runtime("posA/posB/cell must have same number of frames.");
    const bool f32 = check_position_dtypes(posA, posB);
    if (!has_dtype(cell, 'f', 8)) fail_runtime("cell dtype must be float64.");
    check_int32(k_int, "k_int dtype must be int32.");
    check_c_contiguous(va, "posA");
    check_c_contiguous(vb, "posB");
    check_c_contiguous(vc, "cell");
    check_c_contiguous(vk, "k_int");
    const SampledFrames frames =
        check_frames_and_sizes(va.shape[0], start, stop, frame_stride, va.shape[1], vb.shape[1], nbins);
    if (dk_shell <= 0) fail_runtime("dk_shell must be > 0.");
    if (k_max <= k_min || k_min < 0 || k_max <= 0) fail_runtime("Invalid k_min/k_max.");
    require_positive_threads(n_threads);

    const ShellWindow window = make_shell_window(k_min, k_max, dk_shell, nbins);
    const ArrayView<double> cells = typed_view<double>(cell, "cell");
    const ArrayView<std::int32_t> triples = typed_view<std::int32_t>(k_int, "k_int");
    ShellTotals totals(nbins);
    run_on_positions<std::vector<ShellValue>>(
        f32, posA, posB, same, frames, triples.shape(0), n_threads, totals,
        [&](const auto &in, const SsfUnit &u, std::vector<ShellValue> &selected) {
            // room for every wave vector of every frame: the kernel appends without growing
            reserve_named(selected, static_cast<std::size_t>(u.n_frames * (u.k1 - u.k0)), "kshells unit values");
            for (std::int64_t j = 0; j < u.n_frames; ++j) {
                const std::int64_t f = u.frame(j);
                ssf_varcell_kernel(in, cells.data() + 9 * f, triples.data(), window, f, u.k0, u.k1, selected);
            }
        },
        [&](const SsfUnit &, const std::vector<ShellValue> &selected) {
            for (const ShellValue &v : selected) {
                totals.add(v.shell, v.value);
                ++totals.counts[static_cast<std::size_t>(v.shell)];
            }
        });
    return totals.result();
}

}  // namespace

PYBIND11_MODULE(kshells, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Velmora SSF extension: shell-accumulated partial SSF. Provides static-cell and variable-cell kernels.";
    m.def("ssf_shell_static", &ssf_shell_static, py::arg("posA"), py::arg("posB"), py::arg("k_int"),
          py::arg("shell_id"), py::arg("same"), py::arg("start"), py::arg("stop"), py::arg("nbins"),
          py::arg("n_threads") = 1, py::arg("frame_stride") = 1);
    m.def("ssf_shell_varcell", &ssf_shell_varcell, py::arg("posA"), py::arg("posB"), py::arg("cell"),
          py::arg("k_int"), py::arg("k_min"), py::arg("k_max"), py::arg("dk_shell"), py::arg("same"),
          py::arg("start"), py::arg("stop"), py::arg("nbins"), py::arg("n_threads") = 1,
          py::arg("frame_stride") = 1);
}

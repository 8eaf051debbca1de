// Module kshells: the shell-accumulated partial static structure factor of two
// groups of atoms, for a static cell and for a cell given per frame.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/k_vectors.hpp"
#include "kspace/kshells/ssf_driver.hpp"
#include "kspace/kshells/ssf_kernels.hpp"

namespace py = pybind11;
using namespace velmora;

namespace {

// Every argument check of this module raises RuntimeError, except n_threads.
[[noreturn]] void fail(const std::string &msg) { throw std::runtime_error(msg); }

// A dtype of the given kind and item size in the machine's byte order: a
// byte-swapped array would otherwise be read as native numbers.
bool has_dtype(const py::array &a, char kind, py::ssize_t itemsize) {
    const py::dtype dt = a.dtype();
    constexpr char kSwapped = std::endian::native == std::endian::little ? '>' : '<';
    return dt.kind() == kind && dt.itemsize() == itemsize && dt.byteorder() != kSwapped;
}

void check_c_contiguous(const py::buffer_info &view, const char *name) {
    const auto ndim = static_cast<std::int64_t>(view.ndim);
    if (ndim <= 0) return;
    if (view.strides[ndim - 1] != view.itemsize) fail(std::string(name) + " must be C-contiguous (last stride mismatch).");
    for (std::int64_t i = ndim - 2; i >= 0; --i)
        if (view.strides[i] != view.shape[i + 1] * view.strides[i + 1])
            fail(std::string(name) + " must be C-contiguous (stride mismatch).");
}

bool is_triple_rows(const py::buffer_info &v) { return v.ndim == 2 && v.shape[1] == 3; }
bool is_frames_of_points(const py::buffer_info &v) { return v.ndim == 3 && v.shape[2] == 3; }

void check_position_shapes(const py::buffer_info &a, const py::buffer_info &b) {
    if (!is_frames_of_points(a)) fail("posA must have shape (T, NA, 3).");
    if (!is_frames_of_points(b)) fail("posB must have shape (T, NB, 3).");
}

// posA float32 or float64, posB the same; returns true on the float32 path.
bool check_position_dtypes(const py::array &posA, const py::array &posB) {
    const bool f32 = has_dtype(posA, 'f', 4);
    if (!f32 && !has_dtype(posA, 'f', 8)) fail("posA dtype must be float32 or float64.");
    if (!has_dtype(posB, 'f', posA.dtype().itemsize())) fail("posB dtype must match posA dtype.");
    return f32;
}

void check_int32(const py::array &a, const char *message) {
    if (!has_dtype(a, 'i', 4)) fail(message);
}

// The checks after the layout checks, shared by both functions, in their order.
SampledFrames check_frames_and_sizes(std::int64_t T, std::int64_t start, std::int64_t stop,
                                     std::int64_t frame_stride, std::int64_t NA, std::int64_t NB,
                                     std::int32_t nbins) {
    const std::int64_t start_c = clamp_start(start);
    const std::int64_t stop_c = clamp_stop(stop, T);
    if (!(start_c < stop_c)) fail("Invalid frame range.");
    if (frame_stride < 1) fail("frame_stride must be >= 1.");
    if (NA < 1 || NB < 1) fail("NA/NB must be positive.");
    if (nbins < 1) fail("nbins must be >= 1.");
    return sample_frames(start_c, stop_c, frame_stride);
}

void check_threads(std::int64_t n_threads) {
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
}

template <class F>
SsfInputs<F> ssf_inputs(const py::buffer_info &a, const py::buffer_info &b, bool same, std::int32_t nbins) {
    return {static_cast<const F *>(a.ptr), static_cast<const F *>(b.ptr), a.shape[1], b.shape[1], same, nbins};
}

// shell_sum[b] = 0 + chunk 0 + chunk 1 + ..., one chunk at a time.
py::array_t<double> fold_sums(const std::vector<const std::vector<double> *> &chunks, std::int32_t nbins) {
    py::array_t<double> out(nbins);
    double *o = out.mutable_data();
    std::fill(o, o + nbins, 0.0);
    for (const auto *c : chunks)
        for (std::int32_t b = 0; b < nbins; ++b) o[b] += (*c)[static_cast<std::size_t>(b)];
    return out;
}

py::tuple ssf_shell_static(const py::array &posA, const py::array &posB, const py::array &k_int,
                           const py::array &shell_id, bool same, std::int64_t start, std::int64_t stop,
                           std::int32_t nbins, std::int64_t n_threads, std::int64_t frame_stride) {
    const py::buffer_info va = posA.request(), vb = posB.request(), vk = k_int.request(), vs = shell_id.request();
    check_position_shapes(va, vb);
    if (!is_triple_rows(vk)) fail("k_int must have shape (NK, 3).");
    if (vs.ndim != 1 || vs.shape[0] != vk.shape[0]) fail("shell_id must have shape (NK,) and match k_int.");
    if (va.shape[0] != vb.shape[0]) fail("posA and posB must have same number of frames.");
    const bool f32 = check_position_dtypes(posA, posB);
    check_int32(k_int, "k_int dtype must be int32.");
    check_int32(shell_id, "shell_id dtype must be int32.");
    check_c_contiguous(va, "posA");
    check_c_contiguous(vb, "posB");
    check_c_contiguous(vk, "k_int");
    check_c_contiguous(vs, "shell_id");
    const SampledFrames frames =
        check_frames_and_sizes(va.shape[0], start, stop, frame_stride, va.shape[1], vb.shape[1], nbins);
    const auto nk = static_cast<std::uint64_t>(vk.shape[0]);
    const KVectors k = build_k_vectors(vk.ptr, nk);
    const auto *ids = static_cast<const std::int32_t *>(vs.ptr);
    const std::vector<std::uint64_t> per_shell = count_k_per_shell(ids, vk.shape[0], nbins);
    check_threads(n_threads);

    const std::vector<FrameRange> ranges = chunk_frame_ranges(frames, n_threads);
    std::vector<std::vector<double>> accs(ranges.size(), std::vector<double>(static_cast<std::size_t>(nbins), 0.0));
    {
        py::gil_scoped_release release;
        auto run = [&](auto in) {
            run_frame_chunks(ranges, accs, [&](const FrameRange &r, std::vector<double> &acc) {
                ssf_static_kernel(in, k, ids, r, acc.data());
            });
        };
        if (f32)
            run(ssf_inputs<float>(va, vb, same, nbins));
        else
            run(ssf_inputs<double>(va, vb, same, nbins));
    }
    py::array_t<std::int64_t> count(nbins);
    std::int64_t *c = count.mutable_data();
    for (std::int32_t b = 0; b < nbins; ++b)
        c[b] = frames.count * static_cast<std::int64_t>(per_shell[static_cast<std::size_t>(b)]);
    std::vector<const std::vector<double> *> sums;
    for (const auto &a : accs) sums.push_back(&a);
    return py::make_tuple(fold_sums(sums, nbins), count);
}

py::tuple ssf_shell_varcell(const py::array &posA, const py::array &posB, const py::array &cell,
                            const py::array &k_int, double k_min, double k_max, double dk_shell, bool same,
                            std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int64_t n_threads,
                            std::int64_t frame_stride) {
    const py::buffer_info va = posA.request(), vb = posB.request(), vc = cell.request(), vk = k_int.request();
    check_position_shapes(va, vb);
    if (vc.ndim != 3 || vc.shape[1] != 3 || vc.shape[2] != 3) fail("cell must have shape (T, 3, 3).");
    if (!is_triple_rows(vk)) fail("k_int must have shape (NK, 3).");
    if (va.shape[0] != vb.shape[0] || va.shape[0] != vc.shape[0])
        fail("posA/posB/cell must have same number of frames.");
    const bool f32 = check_position_dtypes(posA, posB);
    if (!has_dtype(cell, 'f', 8)) fail("cell dtype must be float64.");
    check_int32(k_int, "k_int dtype must be int32.");
    check_c_contiguous(va, "posA");
    check_c_contiguous(vb, "posB");
    check_c_contiguous(vc, "cell");
    check_c_contiguous(vk, "k_int");
    const SampledFrames frames =
        check_frames_and_sizes(va.shape[0], start, stop, frame_stride, va.shape[1], vb.shape[1], nbins);
    if (dk_shell <= 0) fail("dk_shell must be > 0.");
    if (k_max <= k_min || k_min < 0 || k_max <= 0) fail("Invalid k_min/k_max.");
    check_threads(n_threads);

    const std::vector<FrameRange> ranges = chunk_frame_ranges(frames, n_threads);
    const auto n = static_cast<std::size_t>(nbins);
    std::vector<SsfShellSums> accs(ranges.size(), SsfShellSums{std::vector<double>(n, 0.0),
                                                                std::vector<std::uint64_t>(n, 0)});
    const ShellWindow window = make_shell_window(k_min, k_max, dk_shell, nbins);
    const auto *H = static_cast<const double *>(vc.ptr);
    const auto *triples = static_cast<const std::int32_t *>(vk.ptr);
    const std::int64_t nk = vk.shape[0];
    {
        py::gil_scoped_release release;
        auto run = [&](auto in) {
            run_frame_chunks(ranges, accs, [&](const FrameRange &r, SsfShellSums &acc) {
                ssf_varcell_kernel(in, H, triples, nk, window, r, acc);
            });
        };
        if (f32)
            run(ssf_inputs<float>(va, vb, same, nbins));
        else
            run(ssf_inputs<double>(va, vb, same, nbins));
    }
    py::array_t<std::int64_t> count(nbins);
    std::int64_t *c = count.mutable_data();
    std::fill(c, c + nbins, 0);
    std::vector<const std::vector<double> *> sums;
    for (const auto &a : accs) {
        sums.push_back(&a.sums);
        for (std::int32_t b = 0; b < nbins; ++b) c[b] += static_cast<std::int64_t>(a.counts[static_cast<std::size_t>(b)]);
    }
    return py::make_tuple(fold_sums(sums, nbins), count);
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

// Module pairhist: raw sums of the radial distribution function, (counts, denom).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/threads.hpp"
#include "common/validation.hpp"
#include "common/chunks.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pairhist/rdf_frames.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::pairhist;

namespace {

// Number of sampled frames first, first + stride, ... below stop (stride >= 1).
std::int64_t sampled_count(std::int64_t first, std::int64_t stop, std::int64_t stride) {
    const std::int64_t n = stop - first;
    return n / stride + (n % stride != 0 ? 1 : 0);
}

template <class F>
py::tuple rdf_kernel_typed(const py::array &posA, const py::array &posB, const py::array &cell, bool cell_static,
                           bool same, double r_max, double dr, std::int64_t first, std::int64_t stop,
                           std::int64_t frame_stride, std::int32_t nbins, std::int32_t mode_int) {
    const auto A = posA.unchecked<F, 3>();
    const auto B = posB.unchecked<F, 3>();
    const auto C = cell.unchecked<double, 3>();
    const std::int64_t T = A.shape(0);
    if (B.shape(0) != T) fail_runtime("T dimension mismatch.");
    if (A.shape(2) != 3 || B.shape(2) != 3 || C.shape(1) != 3 || C.shape(2) != 3)
        fail_runtime("Bad trailing dimensions.");
    if (cell_static) {
        if (C.shape(0) != 1 && C.shape(0) != T) fail_runtime("cell_static requires cell.shape(0) == 1 or T.");
    } else if (C.shape(0) != T) {
        fail_runtime("T dimension mismatch.");
    }
    const std::int64_t NA = A.shape(1);
    const std::int64_t NB = B.shape(1);
    if (same && NA != NB) fail_runtime("same=True requires identical A/B selection sizes.");
    const std::int64_t first_c = std::max<std::int64_t>(first, 0);
    const std::int64_t stop_c = std::min(stop, T);
    if (stop_c <= first_c) fail_runtime("Empty [start,stop).");
    if (frame_stride < 1) fail_runtime("frame_stride must be >= 1.");
    if (!(r_max > 0.0) || !(dr > 0.0)) fail_runtime("r_max/dr must be positive.");
    if (nbins < 1) fail_runtime("nbins < 1.");
    if (!mode_in_range(mode_int)) fail_runtime("mode_int must be in {1..7}.");

    RdfInputs<F> in;
    in.posA = static_cast<const F *>(posA.data());
    in.posB = static_cast<const F *>(posB.data());
    in.cell = static_cast<const double *>(cell.data());
    in.na = NA;
    in.nb = NB;
    in.cell_static = cell_static;
    in.same = same;
    in.mode = mode_spec(mode_int);
    in.R = static_cast<double>(nbins) * dr;
    in.dr = dr;
    in.nbins = nbins;
    const double npairs = same ? std::max(static_cast<double>(NB) - 1.0, 0.0) * (static_cast<double>(NA) * 0.5)
                               : static_cast<double>(NA) * static_cast<double>(NB);
    const std::vector<double> shell = shell_measures_bin_edges(in.mode.dims, dr, nbins);
    py::array_t<double> counts = zeroed_array<double>({nbins});
    py::array_t<double> denom = zeroed_array<double>({nbins});
    const std::int64_t nF = sampled_count(first_c, stop_c, frame_stride);
    double *den = denom.mutable_data();

    RdfGeometry static_geom;
    if (cell_static) {
        double measure = 0.0;
        static_geom = rdf_geometry(in.cell, in.mode, in.R, true, measure);
        const double nf = static_cast<double>(nF);
        for (std::int32_t b = 0; b < nbins; ++b) den[b] = (shell[static_cast<std::size_t>(b)] * (npairs / measure)) * nf;
    }
    std::vector<std::int64_t> hist(static_cast<std::size_t>(nbins), 0);
    {
        py::gil_scoped_release nogil;
        rdf_accumulate(in, cell_static ? &static_geom : nullptr, first_c, nF, frame_stride, shell, npairs, den,
                       hist.data());
    }
    double *cnt = counts.mutable_data();
    for (std::int32_t b = 0; b < nbins; ++b) cnt[b] = static_cast<double>(hist[static_cast<std::size_t>(b)]);
    return py::make_tuple(counts, denom);
}

// The frame kernel for [first, stop) with the interpreter lock held; it releases the
// lock around its frame loop.
py::tuple rdf_kernel(const py::array &posA, const py::array &posB, const py::array &cell, bool cell_static, bool same,
                     double r_max, double dr, std::int64_t first, std::int64_t stop, std::int64_t frame_stride,
                     std::int32_t nbins, std::int32_t mode_int, bool is_float32) {
    if (is_float32)
        return rdf_kernel_typed<float>(posA, posB, cell, cell_static, same, r_max, dr, first, stop, frame_stride,
                                       nbins, mode_int);
    return rdf_kernel_typed<double>(posA, posB, cell, cell_static, same, r_max, dr, first, stop, frame_stride, nbins,
                                    mode_int);
}

py::tuple rdf(py::handle posA, py::handle posB, py::handle cell, bool cell_static, bool same, std::int64_t start,
              std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
              std::int64_t n_threads, std::int64_t frame_stride) {
    py::array a = require_ndarray(posA, "posA");
    const bool is_float32 = is_float32_format(a.request(), "posA dtype must be float32 or float64");
    py::array pa, pb, pc;
    if (is_float32) {
        pa = require_float32_array(posA, "posA");
        pb = require_float32_array(posB, "posB");
    } else {
        pa = require_float64_array(posA, "posA");
        pb = require_float64_array(posB, "posB");
    }
    pc = require_float64_array(cell, "cell");
    const std::int64_t T = pa.shape(0);
    const std::int64_t first = std::max<std::int64_t>(start, 0);
    const std::int64_t last = std::min(stop, T);
    if (last <= first) fail_runtime("Empty [start,stop).");
    if (frame_stride < 1) fail_runtime("frame_stride must be >= 1.");
    const std::int64_t nF = sampled_count(first, last, frame_stride);
    require_positive_threads(n_threads);
    const std::int64_t P = std::min(std::max<std::int64_t>(nF, 1), n_threads);
    if (P == 1)
        return rdf_kernel(pa, pb, pc, cell_static, same, r_max, dr, first, last, frame_stride, nbins, mode_int,
                          is_float32);

    struct Range {
        std::int64_t first, stop;
    };
    std::vector<Range> ranges;
    for (const ChunkRange &c : split_even_chunks(nF, static_cast<std::uint64_t>(P))) {
        const std::int64_t f = first + frame_stride * c.begin;
        const std::int64_t s = c.end >= nF ? last : std::min(first + frame_stride * c.end, last);
        if (s > f) ranges.push_back(Range{f, s});
    }
    const std::size_t n_chunks = ranges.size();
    std::vector<py::object> results(n_chunks);
    ThreadErrorSlots errors(n_chunks);
    {
        py::gil_scoped_release nogil;
        run_threads(n_chunks, [&](std::size_t c) {
            py::gil_scoped_acquire gil;
            errors.capture(c, [&] {
                py::array ta = pa, tb = pb, tc = pc;
                results[c] = rdf_kernel(ta, tb, tc, cell_static, same, r_max, dr, ranges[c].first,
                                        ranges[c].stop, frame_stride, nbins, mode_int, is_float32);
            });
        });
    }
    errors.rethrow_first();
    py::array_t<double> counts_sum = zeroed_array<double>({nbins});
    py::array_t<double> denom_sum = zeroed_array<double>({nbins});
    double *cs = counts_sum.mutable_data();
    double *ds = denom_sum.mutable_data();
    for (std::size_t c = 0; c < n_chunks; ++c) {
        const py::tuple t = results[c].cast<py::tuple>();
        const auto counts = t[0].cast<py::array_t<double>>();
        const auto denom = t[1].cast<py::array_t<double>>();
        const double *cc = counts.data();
        const double *dd = denom.data();
        for (std::int32_t b = 0; b < nbins; ++b) {
            cs[b] += cc[b];
            ds[b] += dd[b];
        }
    }
    return py::make_tuple(counts_sum, denom_sum);
}

}  // namespace

PYBIND11_MODULE(pairhist, m) {
    py::options options;
    options.disable_function_signatures();
    m.def("rdf", &rdf, py::arg("posA"), py::arg("posB"), py::arg("cell"), py::arg("cell_static"), py::arg("same"),
          py::arg("start"), py::arg("stop"), py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("mode_int"),
          py::arg("n_threads") = 1, py::arg("frame_stride") = 1,
          "RDF kernel: returns (counts_sum, denom_sum). mode_int: abc=1, ab=2, ac=3, bc=4, a=5, b=6, c=7. "
          "ab/ac/bc are 2D lattice-subspace projection distances. Uses threaded chunk reduction, per-frame neighbor "
          "lists, and MIC selection for triclinic cells.");
}

// Module pairhist: raw sums of the radial distribution function, (counts, denom).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/validation.hpp"
#include "common/work.hpp"
#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pairhist/rdf_frames.hpp"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::pairhist;

namespace {

// rdf's arrays are three-dimensional; any other rank is refused with the binding
// layer's text.
template <class T>
void require_3d(const ArrayView<T> &v) {
    // The rank is tested as soon as each view is made, before rdf_typed compares shape(1) and
    // shape(2) of the three arrays.
    if (v.ndim() != 3)
        throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(v.ndim()) +
                                "; expected 3");
}

// Validates the converted arrays and scalars, fills an RdfInputs that points into them and into
// local shell and bin tables, then runs rdf_sums without the interpreter lock. Returns its two
// freshly zeroed nbins-long arrays; every pointer handed down lives in this frame, which outlasts
// the rdf_sums call.
template <class F>
py::tuple rdf_typed(const py::array &posA, const py::array &posB, const py::array &cell, bool cell_static, bool same,
                    double r_max, double dr, const SampledFrames &frames, std::int32_t nbins, std::int32_t mode_int,
                    std::int64_t P, std::int64_t n_threads) {
    // The arrays' and the scalars' checks, in the order their errors take; all run before any work.
    const ArrayView<F> A = typed_view<F>(posA, "posA");
    require_3d(A);
    const ArrayView<F> B = typed_view<F>(posB, "posB");
    require_3d(B);
    const ArrayView<double> C = typed_view<double>(cell, "cell");
    require_3d(C);
    const std::int64_t T = A.shape(0);
    if (B.shape(0) != T) fail_runtime("T dimension mismatch.");
    if (A.shape(2) != 3 || B.shape(2) != 3 || C.shape(1) != 3 || C.shape(2) != 3)
        fail_runtime("Bad trailing dimensions.");
    // Both texts and the error kind are passed in, so a cell-count failure is a runtime error like
    // the other checks here.
    require_cell_frames(cell_static, C.shape(0), T,
                        {.static_message = "cell_static requires cell.shape(0) == 1 or T.",
                         .mismatch_message = "T dimension mismatch.",
                         .kind = ErrorKind::runtime});
    const std::int64_t NA = A.shape(1), NB = B.shape(1);
    // With same, A and B are one selection: rdf_sums counts (NB - 1) * NA / 2 pairs and the search
    // uses PairFilter::Lower, both of which rely on equal sizes.
    if (same && NA != NB) fail_runtime("same=True requires identical A/B selection sizes.");
    // Written as negated comparisons so NaN fails as well as zero and negative values.
    if (!(r_max > 0.0) || !(dr > 0.0)) fail_runtime("r_max/dr must be positive.");
    if (nbins < 1) fail_runtime("nbins < 1.");
    if (!mode_in_range(mode_int)) fail_runtime("mode_int must be in {1..7}.");

    RdfInputs<F> in;
    in.posA = A.data();
    in.posB = B.data();
    in.cell = C.data();
    in.na = NA;
    in.nb = NB;
    in.cell_static = cell_static;
    in.same = same;
    in.mode = mode_spec(mode_int);
    // The cut-off is nbins * dr, not r_max: nbins = 100 and dr = 0.05 give R = 5.0, and PairBins
    // below takes its square, 25.0.
    in.R = static_cast<double>(nbins) * dr;
    in.nbins = nbins;
    // The shell table is local; in.shell points at it, and it stays valid because rdf_sums
    // finishes before this function returns.
    const std::vector<double> shell = shell_measures_bin_edges(in.mode.dims, dr, nbins);
    in.shell = &shell;
    py::array_t<double> counts = zeroed_array<double>({nbins});
    py::array_t<double> denom = zeroed_array<double>({nbins});
    PairGeometry static_geom;
    double static_measure = 0.0;
    // A static cell's geometry is built once, here, so a non-positive area or volume fails before
    // the lock is released; a changing cell passes null and gets its geometry per frame.
    if (cell_static) static_geom = rdf_geometry(in.cell, in.mode, in.R, true, static_measure);
    const PairBins bins(BinRule::floored(dr, nbins), in.R * in.R);
    in.bins = &bins;
    {
        // rdf_sums touches only raw pointers and the two output buffers, so the lock can be
        // dropped while the py::array handles stay held by this frame.
        py::gil_scoped_release nogil;
        rdf_sums(in, cell_static ? &static_geom : nullptr, static_measure, frames, static_cast<std::size_t>(P),
                 static_cast<std::size_t>(n_threads), counts.mutable_data(), denom.mutable_data());
    }
    return py::make_tuple(counts, denom);
}

py::tuple rdf(py::handle posA, py::handle posB, py::handle cell, bool cell_static, bool same, std::int64_t start,
              std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
              std::int64_t n_threads, std::int64_t frame_stride) {
    // posA's dtype picks the type for posB too, which is converted to match; cell is always
    // float64.
    const bool is_float32 = is_float32_array(posA, "posA", "posA dtype must be float32 or float64");
    py::array pa, pb, pc;
    if (is_float32) {
        pa = require_float32_array(posA, "posA");
        pb = require_float32_array(posB, "posB");
    } else {
        pa = require_float64_array(posA, "posA");
        pb = require_float64_array(posB, "posB");
    }
    pc = require_float64_array(cell, "cell");
    const std::int64_t T = pa.shape(0);  // IndexError for a 0-dimensional posA
    // Frames start, start + stride, ... below stop are used; an empty selection fails with a
    // runtime error before the shape checks.
    const SampledFrames frames =
        require_frame_range(T, start, stop, frame_stride, "Empty [start,stop).", ErrorKind::runtime);
    // P becomes the number of denominator chunks in rdf_sums, sized from n_threads and the sampled
    // frame count; n_threads itself is passed on as the thread limit for pair counting.
    const auto P = static_cast<std::int64_t>(worker_count(n_threads, ThreadRule::Refused, frames.count));
    return with_float_type(is_float32, [&](auto type) {
        using F = typename decltype(type)::type;
        return rdf_typed<F>(pa, pb, pc, cell_static, same, r_max, dr, frames, nbins, mode_int, P, n_threads);
    });
}

}  // namespace

// Signatures are disabled so the docstring shows only the text given; n_threads and frame_stride
// default to 1.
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

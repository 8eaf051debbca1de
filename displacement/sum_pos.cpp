/*
 * Computes the float64 (T, 3) per-frame sums of the selected atoms' positions, or takes the
 * caller's sum_pos as it is. resolve_sum_pos returns a given sum_pos before pos is even requested.
 * Otherwise it validates pos and the selection, then sums with the lock released. sum_all_frames
 * covers the frames in groups of kSumFrames followed by a one-frame tail, passing each group
 * through sum_frames.
 */
#include "displacement/sum_pos.hpp"

namespace velmora {

namespace {

// Frames summed side by side: kSumFrames frames at a time, one running sum per
// frame and axis, so the additions of one frame stay in atom order while the
// frames give independent chains.
constexpr std::int64_t kSumFrames = 8;

// Atoms run in the outer loop and the NF frames inside it. Each frame's three sums therefore add
// atoms in selection order, giving the same values as a one-frame pass. Frames t to t + NF - 1
// must exist.
template <class F, bool Indexed, std::int64_t NF>
void sum_frames(const F *pos, std::int64_t t, std::int64_t N, const AtomSelection &sel, double *out) {
    const F *frames[NF];
    for (std::int64_t l = 0; l < NF; ++l) frames[l] = pos + (t + l) * N * 3;
    double s[NF][3] = {};
    const std::int64_t *idx = sel.indices.data();
    for (std::int64_t i = 0; i < sel.count; ++i) {
        const std::int64_t o = 3 * (Indexed ? idx[i] : sel.start + i);
        for (std::int64_t l = 0; l < NF; ++l) {
            s[l][0] += static_cast<double>(frames[l][o]);
            s[l][1] += static_cast<double>(frames[l][o + 1]);
            s[l][2] += static_cast<double>(frames[l][o + 2]);
        }
    }
    for (std::int64_t l = 0; l < NF; ++l)
        for (int c = 0; c < 3; ++c) out[(t + l) * 3 + c] = s[l][c];
}

template <class F, bool Indexed>
void sum_all_frames(const F *pos, std::int64_t T, std::int64_t N, const AtomSelection &sel, double *out) {
    std::int64_t t = 0;
    // For example, with T = 19, groups start at t = 0 and t = 8, and then frames 16, 17 and 18 are
    // summed one at a time.
    for (; t + kSumFrames <= T; t += kSumFrames) sum_frames<F, Indexed, kSumFrames>(pos, t, N, sel, out);
    for (; t < T; ++t) sum_frames<F, Indexed, 1>(pos, t, N, sel, out);
}

template <class F>
SumPosArray compute_sum_pos(const py::buffer_info &view, const AtomSelection &sel) {
    const std::int64_t T = view.shape[0];
    const std::int64_t N = view.shape[1];
    SumPosArray s;
    // The array is allocated while the lock is still held; only the summing runs without it.
    s.computed = py::array_t<double>({static_cast<py::ssize_t>(T), py::ssize_t{3}});
    double *out = s.computed.mutable_data();
    {
        py::gil_scoped_release nogil;
        sum_selected_positions(static_cast<const F *>(view.ptr), T, N, sel, out);
    }
    return s;
}

}  // namespace

template <class F>
void sum_selected_positions(const F *pos, std::int64_t T, std::int64_t N, const AtomSelection &sel,
                            double *out) {
    if (sel.use_indices)
        sum_all_frames<F, true>(pos, T, N, sel, out);
    else
        sum_all_frames<F, false>(pos, T, N, sel, out);
}

// These explicit instances are needed because the template body lives only in this file.
template void sum_selected_positions<float>(const float *, std::int64_t, std::int64_t, const AtomSelection &,
                                            double *);
template void sum_selected_positions<double>(const double *, std::int64_t, std::int64_t,
                                             const AtomSelection &, double *);

SumPosArray resolve_sum_pos(const py::array &pos, py::handle sum_pos, std::int64_t T,
                            std::int64_t atom_start, std::int64_t atom_count, py::handle atom_indices) {
    if (!sum_pos.is_none()) {
        SumPosArray s;
        s.given = acquire_rows_buffer(sum_pos, "sum_pos", T);
        return s;
    }
    const py::buffer_info view = pos.request();
    const bool is_float32 = is_float32_format(view, "pos dtype must be float32 or float64");
    check_pos_shape(view, is_float32 ? 4 : 8);
    const AtomSelection sel = resolve_atom_selection(atom_indices, atom_start, atom_count, view.shape[1]);
    return is_float32 ? compute_sum_pos<float>(view, sel) : compute_sum_pos<double>(view, sel);
}

}  // namespace velmora

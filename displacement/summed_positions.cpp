#include "displacement/summed_positions.hpp"

namespace velmora {

namespace {

// Frames summed side by side: kSumFrames frames at a time, one running sum per
// frame and axis, so the additions of one frame stay in atom order while the
// frames give independent chains.
constexpr std::int64_t kSumFrames = 8;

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
    for (; t + kSumFrames <= T; t += kSumFrames) sum_frames<F, Indexed, kSumFrames>(pos, t, N, sel, out);
    for (; t < T; ++t) sum_frames<F, Indexed, 1>(pos, t, N, sel, out);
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

template void sum_selected_positions<float>(const float *, std::int64_t, std::int64_t, const AtomSelection &,
                                            double *);
template void sum_selected_positions<double>(const double *, std::int64_t, std::int64_t,
                                             const AtomSelection &, double *);

}  // namespace velmora

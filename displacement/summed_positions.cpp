#include "displacement/summed_positions.hpp"

#include <algorithm>
#include <type_traits>

#include "common/work.hpp"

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
void sum_frame_range(const F *pos, std::int64_t tb, std::int64_t te, std::int64_t N, const AtomSelection &sel,
                     double *out) {
    std::int64_t t = tb;
    for (; t + kSumFrames <= te; t += kSumFrames) sum_frames<F, Indexed, kSumFrames>(pos, t, N, sel, out);
    for (; t < te; ++t) sum_frames<F, Indexed, 1>(pos, t, N, sel, out);
}

// Frames per unit of the threaded sum: whole runs of kSumFrames, at least about
// kUnitTerms coordinates, so that a unit outweighs its hand-over.
constexpr std::int64_t kUnitTerms = std::int64_t{1} << 18;

}  // namespace

template <class F>
void sum_selected_positions(const F *pos, std::int64_t T, std::int64_t N, const AtomSelection &sel, double *out,
                            std::size_t threads) {
    auto run = [&](auto indexed) {
        const std::int64_t per_unit =
            std::max<std::int64_t>(1, kUnitTerms / (kSumFrames * 3 * std::max<std::int64_t>(sel.count, 1))) *
            kSumFrames;
        const std::int64_t n_units = (T + per_unit - 1) / per_unit;
        run_units(static_cast<std::size_t>(n_units), threads, [&](std::size_t u, std::size_t) {
            const std::int64_t tb = static_cast<std::int64_t>(u) * per_unit;
            sum_frame_range<F, indexed()>(pos, tb, std::min(tb + per_unit, T), N, sel, out);
        });
    };
    if (sel.use_indices)
        run(std::true_type{});
    else
        run(std::false_type{});
}

template void sum_selected_positions<float>(const float *, std::int64_t, std::int64_t, const AtomSelection &,
                                            double *, std::size_t);
template void sum_selected_positions<double>(const double *, std::int64_t, std::int64_t, const AtomSelection &,
                                             double *, std::size_t);

}  // namespace velmora

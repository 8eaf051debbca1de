// The displacement kernels driven from C++ through the t1-block driver, on
// trajectories whose moments are known exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/chunks.hpp"
#include "displacement/dispsq/msd_kernel.hpp"
#include "displacement/groupdisp/cmsd_kernel.hpp"
#include "displacement/nongauss/alpha2_kernel.hpp"
#include "displacement/quartic/kappa4_kernel.hpp"
#include "displacement/summed_positions.hpp"
#include "displacement/t1_blocks.hpp"
#include "displacement/tensor_rows.hpp"

namespace {

using namespace velmora;

// Two frames of two atoms: frame 1 moves atom 0 by d0 and atom 1 by d1.
struct TwoFrames {
    std::vector<double> pos;
    AtomSelection sel{0, 2, false, {}};
    std::vector<std::int32_t> lags{0, 1};

    TwoFrames(const double d0[3], const double d1[3]) : pos(12, 0.0) {
        pos[3] = 5.0;  // atom 1 starts elsewhere; only differences matter
        for (int c = 0; c < 3; ++c) {
            pos[6 + c] = pos[c] + d0[c];
            pos[9 + c] = pos[3 + c] + d1[c];
        }
    }
    TrajectoryView<double> view() const { return {pos.data(), 2, 2, nullptr}; }
};

struct Moments {
    double d0[3], d1[3];
    double msd_xx, msd_xy, cmsd_xx, m2, m4, alpha2, kappa_xxxx;
};

class KnownMoments : public ::testing::TestWithParam<Moments> {};

TEST_P(KnownMoments, Lag1) {
    const Moments &c = GetParam();
    const TwoFrames tr(c.d0, c.d1);
    const std::int32_t *lags = tr.lags.data();
    for (std::uint64_t P : {1u, 2u}) {
        const auto msd = msd_sums(tr.view(), tr.sel, lags, 2, P);
        std::vector<double> rows(18, 0.0);
        write_normalised_tensor_rows(msd.data(), lags, 2, 2, 2, rows.data());
        EXPECT_EQ(rows[9 + 0], c.msd_xx);
        EXPECT_EQ(rows[9 + 1], c.msd_xy);
        EXPECT_EQ(rows[9 + 3], c.msd_xy);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(rows[i], 0.0);  // lag 0

        std::vector<double> S(6);
        sum_selected_positions(tr.pos.data(), 2, 2, tr.sel, S.data());
        const CollectiveView cv{S.data(), nullptr, 2.0};
        const auto cm = cmsd_sums(cv, 2, P, lags, 2);
        write_normalised_tensor_rows(cm.data(), lags, 2, 2, 2, rows.data());
        EXPECT_EQ(rows[9], c.cmsd_xx);

        const auto mom = alpha2_sums(tr.view(), tr.sel, lags, 2, P);
        double a2[2] = {}, m2[2] = {}, m4[2] = {};
        write_alpha2_rows(mom.data(), lags, 2, 2, 2, a2, m2, m4);
        EXPECT_EQ(m2[1], c.m2);
        EXPECT_EQ(m4[1], c.m4);
        EXPECT_DOUBLE_EQ(a2[1], c.alpha2);

        const auto mean = mean_displacements(S.data(), nullptr, lags, 2, 2, 2);
        const auto cum = kappa4_sums(tr.view(), tr.sel, mean.data(), lags, 2, P);
        std::vector<double> kappa(162, 0.0), cov(18, 0.0);
        write_cumulant_rows(cum.data(), lags, 2, 2, 2, kappa.data(), cov.data());
        EXPECT_EQ(kappa[81], c.kappa_xxxx);
    }
}


INSTANTIATE_TEST_SUITE_P(
    Cases, KnownMoments,
    ::testing::Values(
        // +1 and -1 along x: mean 0, c_xx = 1, m_xxxx = 1, kappa_xxxx = 1 - 3
        Moments{{1, 0, 0}, {-1, 0, 0}, 1.0, 0.0, 0.0, 1.0, 1.0, -0.4, -2.0},
        // both +1 along x: the collective displacement is 2, squared 4, over n_sel 2
        Moments{{1, 0, 0}, {1, 0, 0}, 1.0, 0.0, 2.0, 1.0, 1.0, -0.4, 0.0},
        // a common vector of length 2: m2 = 4, m4 = 16, alpha2 = 48 / 80 - 1
        Moments{{2, 0, 0}, {2, 0, 0}, 4.0, 0.0, 8.0, 4.0, 16.0, -0.4, 0.0},
        // (1, 1, 0) and (-1, -1, 0): xy products of +1
        Moments{{1, 1, 0}, {-1, -1, 0}, 1.0, 1.0, 0.0, 2.0, 4.0, 3.0 * 4.0 / (2.0 * (5.0 * 2.0)) - 1.0, -2.0}));

// The MSD sums in the order the triangular plan defines, walked plainly: per
// chunk a zeroed partial, its frames t1 ascending, per pair the atoms in order.
std::vector<double> plan_order_msd(const std::vector<double> &pos, std::int64_t T, std::int64_t N,
                                   const std::vector<std::int32_t> &lags, std::uint64_t P) {
    const std::size_t K = lags.size();
    std::vector<double> sums(K * 6, 0.0);
    for (const ChunkRange &chunk : split_triangular_chunks(T, P)) {
        std::vector<double> partial(K * 6, 0.0);
        for (std::int64_t t1 = std::max<std::int64_t>(chunk.begin, 1); t1 < chunk.end; ++t1)
            for (std::size_t k = 0; k < K; ++k) {
                if (lags[k] == 0 || lags[k] > t1) continue;
                const std::int64_t t0 = t1 - lags[k];
                double s[6] = {};
                for (std::int64_t a = 0; a < N; ++a) {
                    const double *p1 = &pos[(t1 * N + a) * 3], *p0 = &pos[(t0 * N + a) * 3];
                    const double dx = p1[0] - p0[0], dy = p1[1] - p0[1], dz = p1[2] - p0[2];
                    s[0] += dx * dx, s[1] += dy * dy, s[2] += dz * dz;
                    s[3] += dx * dy, s[4] += dx * dz, s[5] += dy * dz;
                }
                for (int c = 0; c < 6; ++c) partial[k * 6 + c] += s[c];
            }
        for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += partial[i];
    }
    return sums;
}

struct PlanCase {
    const char *name;
    std::int64_t T, N;
    std::vector<std::int32_t> lags;
};

std::vector<std::int32_t> every_lag(std::int32_t T) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(T));
    for (std::int32_t i = 0; i < T; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

class PlanOrder : public ::testing::TestWithParam<PlanCase> {};

// Both forms of unit, windows and chains, give the sums of the plan's chunk
// order bit for bit, for every thread count.
TEST_P(PlanOrder, MatchesPlainChunkWalk) {
    const PlanCase &c = GetParam();
    std::mt19937_64 gen(7);
    std::normal_distribution<double> step(0.0, 1.0);
    // A random walk: frame t is frame t - 1 plus a normal step.
    const auto frame = static_cast<std::size_t>(c.N * 3);
    std::vector<double> pos(frame * static_cast<std::size_t>(c.T));
    for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = (i >= frame ? pos[i - frame] : 0.0) + step(gen);
    const TrajectoryView<double> tr{pos.data(), c.T, c.N, nullptr};
    const AtomSelection sel{0, c.N, false, {}};
    const auto K = static_cast<std::int64_t>(c.lags.size());
    auto tile = [&](LagLaneSums<kTensorSums> &acc, std::int64_t t1, const std::int64_t *t0, std::int64_t,
                    std::int64_t i0, std::int64_t i1) { msd_tile<double, false, false>(acc, tr, sel, t1, t0, i0, i1); };
    for (std::uint64_t P : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{8},
                            static_cast<std::uint64_t>(c.T)}) {
        const std::vector<double> expected = plan_order_msd(pos, c.T, c.N, c.lags, P);
        const ChunkPlan chunks = split_triangular_chunks(c.T, P);
        EXPECT_EQ(t1_window_sums<kTensorSums>(chunks, c.lags.data(), K, c.N, atoms_per_tile<double>(), tile),
                  expected)
            << "windows, P " << P;
        EXPECT_EQ(t1_chain_sums<kTensorSums>(chunks, c.lags.data(), K, c.N, tile), expected) << "chains, P " << P;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanOrder,
    ::testing::Values(PlanCase{"log_spaced", 600, 3, {1, 2, 3, 5, 8, 13, 22, 36, 60, 100, 170, 280, 470, 599}},
                      PlanCase{"lag0_and_gaps", 97, 4, {0, 2, 3, 50, 51, 96}},
                      PlanCase{"more_lags_than_a_span", 150, 2, every_lag(150)},
                      PlanCase{"atom_tiles", 40, 300, {0, 1, 7, 39}},
                      PlanCase{"one_lag", 33, 1, {32}}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

// The per-frame sums of the selection, one running sum per frame and axis in
// selection order, whatever the number of threads sharing the frames.
TEST(SummedPositions, ThreadsShareTheFrames) {
    const std::int64_t T = 203, N = 2100;  // several units of whole frame runs, and a ragged last one
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
    std::vector<float> pos(static_cast<std::size_t>(T * N * 3));
    for (float &x : pos) x = coord(gen);
    std::vector<std::int64_t> picked;
    for (std::int64_t i = N - 1; i >= 0; i -= 3) picked.push_back(i);
    picked.push_back(picked.front());
    for (const AtomSelection &sel : {AtomSelection{5, N - 9, false, {}},
                                     AtomSelection{0, static_cast<std::int64_t>(picked.size()), true, picked}}) {
        std::vector<double> expected(static_cast<std::size_t>(T * 3), 0.0);
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t i = 0; i < sel.count; ++i) {
                const std::int64_t a = sel.use_indices ? sel.indices[static_cast<std::size_t>(i)] : sel.start + i;
                for (int c = 0; c < 3; ++c)
                    expected[static_cast<std::size_t>(t * 3 + c)] +=
                        static_cast<double>(pos[static_cast<std::size_t>((t * N + a) * 3 + c)]);
            }
        for (std::size_t threads : {1u, 2u, 3u, 8u}) {
            std::vector<double> out(static_cast<std::size_t>(T * 3), -1.0);
            sum_selected_positions(pos.data(), T, N, sel, out.data(), threads);
            EXPECT_EQ(out, expected) << threads << " threads";
        }
    }
}

}  // namespace

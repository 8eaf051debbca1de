#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/k_vectors.hpp"
#include "fourpoint/tetrad/s4_kernel.hpp"

namespace {

using namespace velmora;
using namespace velmora::tetrad;

// A random walk of T frames and N atoms, fractional coordinates in a slightly
// breathing sheared cell, and the wave vectors with their static shells.
struct System {
    static constexpr std::int32_t T = 10, N = 300, K = 6, S = 4, nbins = 4;
    std::vector<double> pos_unwrap, pos, cell;
    std::vector<std::int32_t> q_int, shell_id;
    std::vector<std::int64_t> shell_size = std::vector<std::int64_t>(nbins);
    std::vector<std::int32_t> lags{0, 1, 2, 3, 5, 7};
    std::vector<std::int32_t> rows{-2, 4, 3, 9, 5, 10, 7, 7};
    AtomSelection sel;
    KVectors kv;

    System() {
        std::mt19937_64 gen(5);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        pos_unwrap.resize(3 * T * N);
        pos.resize(pos_unwrap.size());
        for (std::int32_t t = 0; t < T; ++t) {
            const double H[9] = {6.0 + 0.05 * t, 0.0, 0.0, 1.2, 5.5, 0.0, -0.8, 0.6, 6.5 - 0.03 * t};
            cell.insert(cell.end(), H, H + 9);
            for (std::int64_t i = 0; i < 3 * N; ++i) {
                const std::int64_t k = 3 * N * t + i;
                pos_unwrap[k] = (t == 0 ? 6.0 * u(gen) : pos_unwrap[k - 3 * N]) + 0.8 * (u(gen) - 0.5);
                pos[k] = u(gen);
            }
        }
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                for (int c = 0; c <= 1; ++c) {
                    if (a * a + b * b + c * c > 2 || (c == 0 && (b < 0 || (b == 0 && a <= 0)))) continue;
                    q_int.insert(q_int.end(), {a, b, c});
                    const std::int32_t s = a * a + b * b + c * c;  // 1 or 2
                    shell_id.push_back(s);
                    ++shell_size[static_cast<std::size_t>(s)];
                }
        sel.start = 0;
        sel.count = N;
        kv = build_k_vectors(q_int.data(), shell_id.size());
    }

    S4Input<double> input(bool cell_static) const {
        S4Input<double> in;
        in.mob.pos_unwrap = pos_unwrap.data();
        in.mob.T = T;
        in.mob.N_all = N;
        in.mob.sel = &sel;
        in.mob.n_sel = N;
        in.mob.a2 = 0.3 * 0.3;
        in.mob.lags = lags.data();
        in.mob.K = K;
        in.pos = pos.data();
        in.cell_static = cell_static;
        in.nbins = nbins;
        in.NQ = static_cast<std::int32_t>(shell_id.size());
        in.kv = &kv;
        in.shell_id = shell_id.data();
        in.shell_size = shell_size.data();
        in.cell = cell.data();
        in.q_int = q_int.data();
        in.q_min = 0.3;
        in.q_max = 2.0;
        in.dq_shell = 0.5;
        return in;
    }
};

struct Out {
    std::vector<double> s4 = std::vector<double>(System::K * System::nbins), phi = std::vector<double>(System::K);
    std::vector<std::int64_t> count = std::vector<std::int64_t>(System::K * System::nbins),
                              samples = std::vector<std::int64_t>(System::K);
    S4Results results() { return {s4.data(), count.data(), samples.data(), phi.data()}; }
};

void expect_same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(std::memcmp(&a[i], &b[i], sizeof(double)) == 0) << i << ": " << a[i] << " vs " << b[i];
}

class S4Units : public ::testing::TestWithParam<bool> {};

// Units of one lag each (the smallest scratch budget) fold into the rows in the
// same order as whole frames do: the same bits for every thread count.
TEST_P(S4Units, LagGroupsAndThreadCountsGiveTheSameBits) {
    const System sys;
    S4Input<double> in = sys.input(GetParam());
    Out want;
    s4_compute(in, sys.rows.data(), System::S, 1, want.results());
    ASSERT_GT(want.samples[5], 0);
    int finite = 0;
    for (double v : want.s4) finite += std::isfinite(v) ? 1 : 0;
    ASSERT_GT(finite, 8);
    for (const std::int64_t budget : {std::int64_t{1}, std::int64_t{700}, std::int64_t{6000}, in.unit_bytes})
        for (const std::int32_t threads : {1, 3, 8}) {
            in.unit_bytes = budget;
            Out got;
            s4_compute(in, sys.rows.data(), System::S, threads, got.results());
            expect_same_bits(got.s4, want.s4);
            expect_same_bits(got.phi, want.phi);
            EXPECT_EQ(got.count, want.count);
            EXPECT_EQ(got.samples, want.samples);
        }
}

INSTANTIATE_TEST_SUITE_P(Cells, S4Units, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Static" : "Changing"; });

TEST(S4Select, SingularCellIsAnErrorAndNaNSelectsNothing) {
    const std::int32_t q[6] = {1, 0, 0, 0, 1, 1};
    FrameQSelection out;
    const double flat[9] = {5.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 0.0, 1e-20};
    try {
        select_s4_q_for_frame(q, 2, flat, 3, 0.0, 10.0, 1.0, out);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Encountered singular/degenerate cell in variable-cell S4 kernel.");
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double cube[9] = {5.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 0.0, 5.0};
    select_s4_q_for_frame(q, 2, cube, 3, 0.0, 10.0, nan, out);
    EXPECT_TRUE(out.selected_q.empty());
    select_s4_q_for_frame(q, 2, cube, 3, 0.0, 10.0, 1.0, out);
    EXPECT_EQ(out.selected_q, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(out.selected_shell, (std::vector<std::int32_t>{1, 1}));
}

}  // namespace

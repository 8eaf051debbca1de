#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/atom_selection.hpp"
#include "fourpoint/tetrad/chi4_kernel.hpp"

namespace {

using namespace velmora;
using namespace velmora::tetrad;

// Two atoms over four frames, a = 0.5: atom 0 moves 1 along x every frame, atom 1
// only from frame 1 to 2. The rows hold t1 = 1, 2 (the second row is empty once
// clamped), so lag 0 has Q = 0 twice, lag 1 Q = 1/2 (t1 = 1) and 1 (t1 = 2), lag 2
// Q = 1 once, and lag 3 no sample.
TEST(Chi4Curves, RowsFoldIntoTheVarianceOfTheMobileFraction) {
    const std::vector<double> pos = {0, 0, 0, 0, 0, 0,  //
                                     1, 0, 0, 0, 0, 0,  //
                                     2, 0, 0, 1, 0, 0,  //
                                     3, 0, 0, 1, 0, 0};
    const std::vector<std::int32_t> lags = {0, 1, 2, 3};
    const std::vector<std::int32_t> rows = {1, 3, 7, 9};
    AtomSelection sel;
    sel.count = 2;
    MobilityInput<double> in;
    in.pos_unwrap = pos.data();
    in.T = 4;
    in.N_all = 2;
    in.sel = &sel;
    in.n_sel = 2;
    in.a2 = 0.25;
    in.lags = lags.data();
    in.K = 4;
    for (std::size_t workers : {1u, 2u, 8u}) {
        std::vector<double> chi(4, 0.0), mean(4, 0.0);
        std::vector<std::int64_t> samples(4, 0);
        chi4_curves(in, rows.data(), 2, workers, chi.data(), mean.data(), samples.data());
        EXPECT_EQ(samples, (std::vector<std::int64_t>{2, 2, 1, 0})) << workers;
        // lag 1: mean 3/4, chi4 = ((1/4 + 1) / 2 - 9/16) * 2 = 1/8.
        EXPECT_EQ((std::vector<double>{mean[0], mean[1], mean[2]}), (std::vector<double>{0.0, 0.75, 1.0})) << workers;
        EXPECT_EQ((std::vector<double>{chi[0], chi[1], chi[2]}), (std::vector<double>{0.0, 0.125, 0.0})) << workers;
        EXPECT_TRUE(std::isnan(mean[3]) && std::isnan(chi[3])) << workers;
    }
}

}  // namespace

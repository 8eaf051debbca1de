#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/sampled_frames.hpp"
#include "pairs/bins.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pairhist/rdf_frames.hpp"
#include "pairs/pairtrace/vhf_distinct.hpp"
#include "pairs/pairtrace/vhf_self.hpp"

namespace {

using namespace velmora;

const double kCube[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};

// Three atoms on the a axis of a cube of edge 10 at 0, 1.5 and 9.5 (fractional 0, 0.15,
// 0.95): the unordered pairs lie 1.5, 0.5 (across the boundary) and 2 apart.
TEST(RdfKernel, CountsAndDenominatorsOfOneFrame) {
    const std::vector<double> pos = {0, 0.5, 0.5, 0.15, 0.5, 0.5, 0.95, 0.5, 0.5};
    pairhist::RdfInputs<double> in;
    in.posA = in.posB = pos.data();
    in.cell = kCube;
    in.na = in.nb = 3;
    in.cell_static = false;
    in.same = true;
    in.nbins = 5;
    in.R = 2.5;  // dr 0.5
    const PairBins bins(BinRule::floored(0.5, 5), in.R * in.R);
    in.bins = &bins;
    const std::vector<double> shell = shell_measures_bin_edges(3, 0.5, 5);
    std::vector<double> denom(5, 0.0);
    pairhist::rdf_denominators(in.cell, in.mode, in.R, 0, 1, 1, shell, 3.0, denom.data());
    for (int b = 0; b < 5; ++b) EXPECT_EQ(denom[b], shell[b] * (3.0 / 1000.0));
    for (std::size_t threads : {1u, 2u, 8u}) {
        std::vector<std::int64_t> counts(5, 0);
        pairhist::rdf_counts(in, nullptr, 0, 1, 1, counts.data(), threads);
        EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 0, 1, 1})) << threads;
    }
}

// rdf_sums of random frames in a breathing cube of edge about 10, R = 2.5.
struct RdfFrames {
    static constexpr std::int64_t T = 6, N = 40;
    static constexpr std::int32_t nbins = 5;
    std::vector<double> pos, cell;
    std::vector<double> shell = shell_measures_bin_edges(3, 0.5, nbins);
    PairBins bins{BinRule::floored(0.5, nbins), 2.5 * 2.5};

    explicit RdfFrames(std::vector<double> edges = {10.0, 10.1, 10.2, 9.9, 10.05, 10.15}) {
        std::mt19937_64 gen(3);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::int64_t i = 0; i < 3 * T * N; ++i) pos.push_back(u(gen));
        for (const double e : edges) cell.insert(cell.end(), {e, 0, 0, 0, e, 0, 0, 0, e});
    }

    pairhist::RdfInputs<double> inputs() const {
        pairhist::RdfInputs<double> in;
        in.posA = in.posB = pos.data();
        in.cell = cell.data();
        in.na = in.nb = N;
        in.same = true;
        in.nbins = nbins;
        in.R = 2.5;
        in.bins = &bins;
        in.shell = &shell;
        return in;
    }
};

// The chunks regroup only the denominators' sums (up to rounding); the threads
// change nothing, and the counts never change.
TEST(RdfSums, ChunksRegroupOnlyTheDenominators) {
    const RdfFrames f;
    const SampledFrames frames = sample_frames(0, RdfFrames::T, 1);
    const auto sums = [&](std::size_t chunks, std::size_t threads) {
        std::vector<double> counts(RdfFrames::nbins, 0.0), denom(RdfFrames::nbins, 0.0);
        pairhist::rdf_sums(f.inputs(), nullptr, 0.0, frames, chunks, threads, counts.data(), denom.data());
        return std::pair{counts, denom};
    };
    const auto [counts1, denom1] = sums(1, 1);
    EXPECT_GT(counts1[4], 0.0);
    for (std::size_t chunks : {1u, 2u, 4u, 6u}) {
        const auto [counts, denom] = sums(chunks, 1);
        EXPECT_EQ(counts, counts1) << chunks;
        for (int b = 0; b < RdfFrames::nbins; ++b) EXPECT_NEAR(denom[b], denom1[b], 1e-12 * denom1[b]) << chunks;
        for (std::size_t threads : {2u, 8u}) EXPECT_EQ(sums(chunks, threads), (std::pair{counts, denom})) << chunks;
    }
}

// Frames 2 and 4 are too small for R (rho_WS 2 and 1.5): whatever the chunks, the
// error is frame 2's.
TEST(RdfSums, FirstFailingFrameIsReported) {
    const RdfFrames f({10.0, 10.0, 4.0, 10.0, 3.0, 10.0});
    const SampledFrames frames = sample_frames(0, RdfFrames::T, 1);
    for (std::size_t chunks : {1u, 2u, 3u, 6u}) {
        std::vector<double> counts(RdfFrames::nbins, 0.0), denom(RdfFrames::nbins, 0.0);
        try {
            pairhist::rdf_sums(f.inputs(), nullptr, 0.0, frames, chunks, 4, counts.data(), denom.data());
            ADD_FAILURE() << "no error with " << chunks << " chunks";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find("rho_WS=2 "), std::string::npos) << chunks << ": " << e.what();
        }
    }
}

// A at t0 and B at t1 = t0 + lag in a cube of edge 10 (minimum image): lag 0 pairs 2.5
// apart at t1 = 0 and 4.5 apart at t1 = 1; lag 1 (t1 = 1 only) 3.5 apart. Bins of width 1.
TEST(VhfDistinctKernel, RowsFoldIntoCountsAndHistogram) {
    const std::vector<double> posA = {0.1, 0.5, 0.5, 0.0, 0.5, 0.5};  // (T = 2, NA = 1, 3)
    const std::vector<double> posB = {0.35, 0.5, 0.5, 0.45, 0.5, 0.5};
    const std::vector<std::int32_t> lags = {0, 1};
    const std::vector<std::int32_t> slices = {0, 2};
    const PairBins bins(BinRule::truncated(1.0, 6), 4.9 * 4.9);
    DistinctContext c;
    c.slices = slices.data();
    c.S = 1;
    c.T = 2;
    c.K = 2;
    c.nbins = 6;
    c.normalize = false;
    c.lags = lags.data();
    c.cell_static = true;
    c.mode = mode_spec(1);
    c.cell = kCube;
    c.r_max = 4.9;
    c.NA = c.NB = 1;
    c.n_b_eff = 1.0;
    c.posA = posA.data();
    c.posB = posB.data();
    c.bins = &bins;
    c.static_geom = build_distinct_geometry(kCube, c.mode, c.r_max, false, 1.0);
    std::vector<double> hist(12, 0.0), dens(2, 0.0), counts(2, 0.0);
    const std::vector<double> shell(6, 1.0);
    vhf_distinct_rows<double>(c, 1, shell, DistinctTotals{hist.data(), dens.data(), counts.data()});
    EXPECT_EQ(counts, (std::vector<double>{2.0, 1.0}));
    // lag 0: pairs 2.5 (t1 = 0) and 0.0 + ... B at t1 = 1 (4.5) vs A at t0 = 1 (0.0): 4.5.
    // Without normalisation: pair counts over origins x NA (shell measures of 1).
    EXPECT_EQ(hist, (std::vector<double>{0, 0, 0.5, 0, 0.5, 0, 0, 0, 0, 1, 0, 0}));
}

// One atom moving 1.2 along x per frame: lag 1 samples fall in bin 2 of dr 0.5.
TEST(VhfSelfKernel, DisplacementsOfOneLag) {
    const std::vector<double> pos = {0, 0, 0, 1.2, 0, 0, 2.4, 0, 0};
    const std::vector<std::int32_t> lags = {1};
    const std::vector<std::int32_t> slices = {0, 1};
    AtomSelection sel;
    sel.count = 1;
    const PairBins bins(BinRule::truncated(2.0, 4), 4.0);
    const std::vector<std::int32_t> owner = self_lag_owners(slices.data(), 1, 1);
    SelfCellGeometry geom;
    std::vector<double> hist(4, 0.0), counts(1, 2.0);
    SelfContext c;
    c.lags = lags.data();
    c.K = 1;
    c.T = 3;
    c.N_all = 1;
    c.sel = &sel;
    c.mode = mode_spec(1);
    c.cell_static = true;
    c.geom = &geom;
    c.owner = owner.data();
    c.bins = &bins;
    c.nbins = 4;
    c.hist = hist.data();
    c.counts = counts.data();
    vhf_self_lags<double>(c, pos.data(), 1);
    EXPECT_EQ(hist, (std::vector<double>{0, 0, 2, 0}));
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "pairs/bins.hpp"
#include "pairs/frame_geometry.hpp"
#include "pairs/image_regime.hpp"
#include "pairs/lattice.hpp"
#include "pairs/pair_search.hpp"

namespace {

using namespace velmora;
using Cell = std::array<double, 9>;
using Pairs = std::multiset<std::pair<std::int32_t, std::int32_t>>;

// Squared distance of B atom j from A atom i by the plain search over the whole reach box.
double box_distance(const PairGeometry &g, ImageForm form, const std::array<std::vector<double>, 3> &a,
                    const std::array<std::vector<double>, 3> &b, std::int32_t i, std::int32_t j) {
    const int D = g.dims;
    double d[3] = {0, 0, 0};
    for (int k = 0; k < D; ++k) d[k] = b[k][j] - a[k][i];
    const auto &G = g.G;
    const auto upper = [&](const double e[3]) {
        if (D == 3)
            return ((((G[0][0] * (e[0] * e[0]) + G[1][1] * (e[1] * e[1])) + G[2][2] * (e[2] * e[2])) +
                     ((2.0 * e[0]) * e[1]) * G[0][1]) + ((2.0 * e[0]) * e[2]) * G[0][2]) + ((2.0 * e[1]) * e[2]) * G[1][2];
        if (D == 2) return (G[0][0] * (e[0] * e[0]) + ((2.0 * e[0]) * e[1]) * G[0][1]) + G[1][1] * (e[1] * e[1]);
        return G[0][0] * (e[0] * e[0]);
    };
    if (g.regime == ImageRegime::MinimumImage) {
        double e[3];
        for (int k = 0; k < 3; ++k) e[k] = d[k] - std::rint(d[k]);
        return upper(e);
    }
    double best = form == ImageForm::Full ? std::numeric_limits<double>::infinity() : 1e300;
    const int R0 = g.reach[0], R1 = D >= 2 ? g.reach[1] : 0, R2 = D >= 3 ? g.reach[2] : 0;
    for (int n0 = -R0; n0 <= R0; ++n0)
        for (int n1 = -R1; n1 <= R1; ++n1)
            for (int n2 = -R2; n2 <= R2; ++n2) {
                const double u[3] = {n0 + d[0], n1 + d[1], n2 + d[2]};
                double c;
                if (form == ImageForm::Upper) {
                    c = upper(u);
                } else if (D == 3) {
                    c = (u[0] * (G[0][2] * u[2] + (G[0][0] * u[0] + G[0][1] * u[1])) +
                         u[1] * (G[1][2] * u[2] + (G[1][0] * u[0] + G[1][1] * u[1]))) +
                        u[2] * (G[2][2] * u[2] + (G[2][0] * u[0] + G[2][1] * u[1]));
                } else if (D == 2) {
                    c = u[0] * (G[0][0] * u[0] + G[0][1] * u[1]) + u[1] * (G[1][0] * u[0] + G[1][1] * u[1]);
                } else {
                    c = (G[0][0] * u[0]) * u[0];
                }
                if (c < best) best = c;
            }
    return best;
}

// Unordered pairs are compared as (lower, higher).
std::pair<std::int32_t, std::int32_t> key(PairFilter filter, std::int32_t i, std::int32_t j) {
    if (filter == PairFilter::Lower && j < i) return {j, i};
    return {i, j};
}

struct Case {
    Cell H;
    int mode;
    std::int32_t na, nb;
    double r;
};

// The search geometry of a case's cell, mode and cut-off.
PairGeometry case_geometry(const Case &cs) {
    return frame_pair_geometry(cs.H.data(), mode_spec(cs.mode), cs.r, kLatticeMetricRules, kLabelG4);
}

// The search's pairs and histogram against the plain search over every (i, j).
void check(const Case &cs, ImageForm form, PairFilter filter, bool same_coordinates) {
    const ModeSpec mode = mode_spec(cs.mode);
    const PairGeometry g = case_geometry(cs);
    std::mt19937_64 gen(static_cast<std::uint64_t>(cs.na) * 7919 + static_cast<std::uint64_t>(cs.mode));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::array<std::vector<double>, 3> a, b;
    for (int k = 0; k < mode.dims; ++k) {
        for (std::int32_t i = 0; i < cs.nb; ++i) b[k].push_back(u(gen));
        if (same_coordinates)
            a[k] = b[k];
        else
            for (std::int32_t i = 0; i < cs.na; ++i) a[k].push_back(u(gen));
    }
    const std::int32_t na = same_coordinates ? cs.nb : cs.na;
    const std::int32_t nbins = 17;
    const PairBins bins(BinRule::truncated(nbins / cs.r, nbins), cs.r * cs.r);
    const double *pa[3] = {a[0].data(), a[1].data(), a[2].data()};
    const double *pb[3] = {b[0].data(), b[1].data(), b[2].data()};

    std::vector<std::int64_t> want_hist(nbins, 0);
    Pairs want;
    for (std::int32_t i = 0; i < na; ++i)
        for (std::int32_t j = 0; j < cs.nb; ++j) {
            if ((filter == PairFilter::SkipSelf && j == i) || (filter == PairFilter::Lower && j <= i)) continue;
            const double d2 = box_distance(g, form, a, b, i, j);
            if (!(d2 >= 0.0 && d2 < bins.limit())) continue;
            ++want_hist[static_cast<std::size_t>(bins.rule().bin(d2))];
            want.insert(key(filter, i, j));
        }
    ASSERT_FALSE(want.empty());

    // At every level the processor runs, one thread, then the sides sorted range by
    // range and the cells of A atoms shared among 2, 3 and 8 threads: the same counts,
    // and visit meets the same pairs in the same order (the sorted order depends neither
    // on the threads nor on the level).
    std::vector<std::array<std::int32_t, 3>> first_visit;
    for (SimdLevel level : simd_levels_run()) {
        for (std::size_t threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << simd_level_name(level) << ", threads " << threads);
            PairSearch search(form, level);
            search.set_frame(g, cs.r, bins, pb, cs.nb, threads);
            std::vector<std::int64_t> hist(nbins, 0);
            search.count(pa, na, filter, hist.data(), threads);
            EXPECT_EQ(hist, want_hist);
            if (same_coordinates) {
                std::vector<std::int64_t> own(nbins, 0);
                search.count_own(filter, own.data(), threads);
                EXPECT_EQ(own, want_hist);
            }
            if (filter == PairFilter::SkipSelf) continue;  // visit gives the ordered pairs one by one
            Pairs got;
            std::vector<std::int64_t> visited(nbins, 0);
            std::vector<std::array<std::int32_t, 3>> order;
            search.visit(pa, na, filter,
                         [&](const std::int32_t *i, const std::int32_t *j, const std::int32_t *bin, std::int32_t m) {
                             for (std::int32_t t = 0; t < m; ++t) {
                                 got.insert(key(filter, i[t], j[t]));
                                 ++visited[static_cast<std::size_t>(bin[t])];
                                 order.push_back({i[t], j[t], bin[t]});
                             }
                         });
            EXPECT_EQ(got, want);
            EXPECT_EQ(visited, want_hist);
            if (first_visit.empty())
                first_visit = order;
            else
                EXPECT_EQ(order, first_visit);
        }
    }
}

const Cell kCube{10, 0, 0, 0, 10, 0, 0, 0, 10};
const Cell kTriclinic{10, 0, 0, 6, 9, 0, -3, 2.5, 11};
const Cell kSheared{10, 0, 0, 1000, 10, 0, 0, 0, 10};  // the cube's lattice, b = 100 a + b'

TEST(PairSearch, EveryPairOfTheBoxSearchOnCoarseAndFineGrids) {
    for (const Case &cs : {Case{kCube, 1, 500, 600, 3.0}, Case{kCube, 1, 300, 300, 1.5}, Case{kCube, 1, 60, 50, 4.9},
                           Case{kCube, 1, 40, 40, 5.0}, Case{kTriclinic, 1, 600, 500, 2.5},
                           Case{kTriclinic, 1, 50, 60, 4.0}, Case{kSheared, 1, 80, 70, 4.0},
                           Case{kSheared, 1, 400, 300, 1.2}, Case{kTriclinic, 2, 300, 200, 2.0},
                           Case{kSheared, 2, 100, 90, 4.5}, Case{kTriclinic, 7, 200, 150, 3.0}}) {
        for (ImageForm form : {ImageForm::Full, ImageForm::Upper})
            for (PairFilter filter : {PairFilter::All, PairFilter::SkipSelf, PairFilter::Lower})
                for (bool same : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "mode " << cs.mode << " n " << cs.na << " r " << cs.r << " form "
                                                    << int(form) << " filter " << int(filter) << " same " << same);
                    check(cs, form, filter, same);
                }
    }
}

// Rows of raw (unwrapped) float and double coordinates, read with the mode's axes and
// wrapped by the search, count what the wrapped arrays count: B from rows, A from rows
// (the same rows, so that A is recognised as B, or other rows), on 1, 2, 3 and 8 threads.
TEST(PairSearch, FrameRowsCountAsTheirWrappedAxes) {
    for (const Case &cs : {Case{kCube, 1, 700, 500, 2.0}, Case{kTriclinic, 1, 400, 600, 2.5},
                           Case{kSheared, 1, 300, 300, 4.0}, Case{kTriclinic, 3, 300, 200, 2.0},
                           Case{kTriclinic, 6, 150, 100, 3.0}}) {
        const ModeSpec mode = mode_spec(cs.mode);
        const PairGeometry g = case_geometry(cs);
        std::mt19937_64 gen(static_cast<std::uint64_t>(cs.na) * 31 + static_cast<std::uint64_t>(cs.mode));
        std::uniform_real_distribution<double> u(-1.5, 2.5);
        // float-valued raw rows (the same numbers in both precisions) and their wrapped axes.
        const auto make_rows = [&](std::int32_t n, std::vector<float> &f, std::vector<double> &d,
                                   std::array<std::vector<double>, 3> &w) {
            for (std::int32_t i = 0; i < 3 * n; ++i) {
                f.push_back(static_cast<float>(u(gen)));
                d.push_back(static_cast<double>(f.back()));
            }
            for (int k = 0; k < mode.dims; ++k)
                for (std::int32_t i = 0; i < n; ++i) w[k].push_back(wrap_fractional(d[3 * i + mode.axis[k]]));
        };
        std::vector<float> fa, fb;
        std::vector<double> da, db;
        std::array<std::vector<double>, 3> wa, wb;
        make_rows(cs.na, fa, da, wa);
        make_rows(cs.nb, fb, db, wb);
        const PairBins bins(BinRule::floored(cs.r / 13, 13), cs.r * cs.r);
        const double *pa[3] = {wa[0].data(), wa[1].data(), wa[2].data()};
        const double *pb[3] = {wb[0].data(), wb[1].data(), wb[2].data()};
        for (PairFilter filter : {PairFilter::All, PairFilter::SkipSelf, PairFilter::Lower})
            for (bool same : {false, true}) {
                const std::int32_t na = same ? cs.nb : cs.na;
                std::vector<std::int64_t> want(13, 0);
                PairSearch ref(ImageForm::Upper);
                ref.set_frame(g, cs.r, bins, pb, cs.nb);
                ref.count(same ? pb : pa, na, filter, want.data());
                ASSERT_GT(std::accumulate(want.begin(), want.end(), std::int64_t{0}), 0);
                for (SimdLevel level : simd_levels_run())
                    for (bool f32 : {false, true})
                        for (std::size_t threads : {1u, 2u, 3u, 8u}) {
                            SCOPED_TRACE(testing::Message() << "mode " << cs.mode << " filter " << int(filter) << " same "
                                                            << same << " float32 " << f32 << " threads " << threads
                                                            << " " << simd_level_name(level));
                            FrameRows rb, ra;
                            rb.axis = ra.axis = mode.axis;
                            if (f32) {
                                rb.f32 = fb.data();
                                ra.f32 = same ? fb.data() : fa.data();
                            } else {
                                rb.f64 = db.data();
                                ra.f64 = same ? db.data() : da.data();
                            }
                            PairSearch search(ImageForm::Upper, level);
                            search.set_frame(g, cs.r, bins, rb, cs.nb, threads);
                            std::vector<std::int64_t> hist(13, 0);
                            search.count(ra, na, filter, hist.data(), threads);
                            EXPECT_EQ(hist, want);
                        }
            }
    }
}

TEST(PairSearch, TinyCutoffFindsOnlyCoincidentAtoms) {
    // 2^-22 and 1e-30 of a unit cell: the grid's cell counts saturate within bounds.
    const Cell unit{1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (double r : {std::ldexp(1.0, -22), 1e-30}) {
        const std::array<std::vector<double>, 3> x = {std::vector<double>{0.25, 0.25, 0.9, 0.999999},
                                                      std::vector<double>{0.5, 0.5, 0.1, 0.0},
                                                      std::vector<double>{0.75, 0.75, 0.3, 0.5}};
        const PairGeometry g = pair_geometry(make_cell_metric3(unit.data(), mode_spec(1)), r, kLabelG4);
        const PairBins bins(BinRule::truncated(2.0 / r, 2), r * r);
        const double *p[3] = {x[0].data(), x[1].data(), x[2].data()};
        for (SimdLevel level : simd_levels_run()) {
            PairSearch search(ImageForm::Full, level);
            search.set_frame(g, r, bins, p, 4);
            std::vector<std::int64_t> hist(2, 0);
            search.count(p, 4, PairFilter::Lower, hist.data());
            EXPECT_EQ(hist, (std::vector<std::int64_t>{1, 0})) << r << " " << simd_level_name(level);
        }
    }
}

TEST(PairSearch, NanCoordinatesAndEmptyFrames) {
    const std::array<std::vector<double>, 3> x = {std::vector<double>{0.1, std::nan(""), 0.12},
                                                  std::vector<double>{0.5, 0.5, 0.5}, std::vector<double>{0.5, 0.5, 0.5}};
    const PairGeometry g = pair_geometry(make_cell_metric3(kCube.data(), mode_spec(1)), 2.0, kLabelG4);
    const PairBins bins(BinRule::truncated(1.0, 2), 4.0);
    const double *p[3] = {x[0].data(), x[1].data(), x[2].data()};
    for (SimdLevel level : simd_levels_run()) {
        SCOPED_TRACE(simd_level_name(level));
        PairSearch search(ImageForm::Full, level);
        search.set_frame(g, 2.0, bins, p, 3);
        std::vector<std::int64_t> hist(2, 0);
        search.count(p, 3, PairFilter::Lower, hist.data());
        EXPECT_EQ(hist, (std::vector<std::int64_t>{1, 0}));  // only atoms 0 and 2, 0.2 apart
        search.set_frame(g, 2.0, bins, p, 0);
        search.count(p, 3, PairFilter::All, hist.data());
        search.count(p, 0, PairFilter::All, hist.data());
        EXPECT_EQ(hist, (std::vector<std::int64_t>{1, 0}));
    }
}

TEST(PairBins, ThresholdsGiveTheRuleBins) {
    for (const BinRule &rule : {BinRule::truncated(1.0 / 0.1, 50), BinRule::floored(0.1, 50), BinRule::truncated(3.0, 7),
                                BinRule::floored(1e-3, 70000)}) {
        const double cut2 = 0.95 * (rule.nbins / (rule.kind == BinRule::Quotient::Divide ? 1.0 / rule.scale : rule.scale)) *
                            (rule.nbins / (rule.kind == BinRule::Quotient::Divide ? 1.0 / rule.scale : rule.scale));
        const PairBins bins(rule, cut2);
        std::mt19937_64 gen(3);
        std::uniform_real_distribution<double> u(0.0, 1.2 * cut2);
        for (int i = 0; i < 20000; ++i) {
            const double d2 = u(gen);
            const bool counted = d2 < cut2 && rule.bin(d2) >= 0;
            ASSERT_EQ(d2 >= 0.0 && d2 < bins.limit(), counted) << d2;
            if (counted) {
                ASSERT_EQ(bins.bin(d2), rule.bin(d2)) << d2;
            }
        }
    }
    // A NaN width or an infinite reciprocal counts nothing.
    EXPECT_EQ(PairBins(BinRule::truncated(std::nan(""), 4), 1.0).limit(), 0.0);
    EXPECT_EQ(PairBins(BinRule::truncated(std::numeric_limits<double>::infinity(), 4), 1.0).limit(), 0.0);
}

}  // namespace

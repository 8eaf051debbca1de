/*
 * Checks split_even_chunks and split_triangular_chunks. It first pins exact boundaries for listed
 * sizes and thread counts, then checks two properties of every plan: contiguous coverage of [0,
 * n), and a balanced triangular cost per chunk. Empty and negative n give no chunks. A thread
 * count of 0 gives one chunk. A count of -1, cast to the largest uint64, gives one chunk per
 * index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/chunks.hpp"

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Ranges as_pairs(const velmora::ChunkPlan &plan) {
    Ranges out;
    for (const auto &c : plan) out.emplace_back(c.begin, c.end);
    return out;
}

struct SplitCase {
    std::int64_t n;
    std::int64_t threads;
    Ranges expected;
};

class EvenSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(EvenSplit, Boundaries) {
    const auto &c = GetParam();
    // The signed thread count is cast to uint64, so -1 arrives as the largest value and 5 elements
    // split into five singletons.
    EXPECT_EQ(as_pairs(velmora::split_even_chunks(c.n, static_cast<std::uint64_t>(c.threads))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvenSplit,
    ::testing::Values(SplitCase{10, 3, {{0, 4}, {4, 7}, {7, 10}}},
                      SplitCase{10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
                      SplitCase{3, 8, {{0, 1}, {1, 2}, {2, 3}}},
                      SplitCase{5, 0, {{0, 5}}},
                      SplitCase{5, -1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
                      SplitCase{1, 4, {{0, 1}}},
                      SplitCase{0, 4, {}},
                      SplitCase{0, 0, {}},
                      SplitCase{-3, 2, {}},
                      SplitCase{-3, -1, {}}));

class TriangularSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TriangularSplit, Boundaries) {
    const auto &c = GetParam();
    // Later indices cost more, so triangular chunks shrink toward the end. For 10 over 2, indices
    // 0-6 sum to 21 and indices 7-9 sum to 24, out of 45.
    EXPECT_EQ(as_pairs(velmora::split_triangular_chunks(c.n, static_cast<std::uint64_t>(c.threads))),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriangularSplit,
    ::testing::Values(SplitCase{10, 1, {{0, 10}}},
                      SplitCase{10, 2, {{0, 7}, {7, 10}}},
                      SplitCase{10, 3, {{0, 6}, {6, 8}, {8, 10}}},
                      SplitCase{10, 4, {{0, 5}, {5, 7}, {7, 8}, {8, 10}}},
                      SplitCase{100, 4, {{0, 50}, {50, 70}, {70, 86}, {86, 100}}},
                      SplitCase{3, 8, {{0, 1}, {1, 2}, {2, 3}}},
                      SplitCase{4, -1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
                      SplitCase{5, 0, {{0, 5}}},
                      SplitCase{0, 4, {}},
                      SplitCase{-2, 4, {}}));

// Every plan covers [0, n) with non-empty, ascending, contiguous chunks.
TEST(ChunkPlans, CoverRangeContiguously) {
    for (std::int64_t n = 1; n <= 300; n += 7) {
        for (std::uint64_t p : {1u, 2u, 3u, 5u, 8u, 16u, 64u, 512u}) {
            for (const auto &plan : {velmora::split_even_chunks(n, p), velmora::split_triangular_chunks(n, p)}) {
                ASSERT_FALSE(plan.empty());
                EXPECT_EQ(plan.front().begin, 0);
                EXPECT_EQ(plan.back().end, n);
                // The chunk count is min(p, n), and no chunk is ever empty.
                EXPECT_EQ(plan.size(), std::min<std::uint64_t>(p, static_cast<std::uint64_t>(n)));
                for (std::size_t i = 0; i < plan.size(); ++i) {
                    EXPECT_LT(plan[i].begin, plan[i].end);
                    if (i > 0) {
                        // Each chunk starts where the previous one ended, which leaves no gaps and
                        // no overlaps.
                        EXPECT_EQ(plan[i].begin, plan[i - 1].end);
                    }
                }
            }
        }
    }
}

// The triangular cut balances sum(t1) per chunk: no chunk carries much more than its share.
TEST(TriangularSplit, BalancesTriangularCost) {
    const std::int64_t n = 20000;
    for (std::uint64_t p : {2u, 4u, 8u, 13u}) {
        const auto plan = velmora::split_triangular_chunks(n, p);
        const double total = 0.5 * static_cast<double>(n) * static_cast<double>(n - 1);
        for (const auto &c : plan) {
            // A chunk's cost is the sum of t over [begin, end), which is (end(end - 1) -
            // begin(begin - 1)) / 2. Each chunk must carry within 0.002 of 1 / p of the total n(n
            // - 1) / 2.
            const double cost = 0.5 * (static_cast<double>(c.end) * (c.end - 1) - static_cast<double>(c.begin) * (c.begin - 1));
            EXPECT_NEAR(cost / total, 1.0 / static_cast<double>(p), 2e-3);
        }
    }
}

}  // namespace

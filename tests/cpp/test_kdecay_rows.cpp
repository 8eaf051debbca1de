#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/k_vectors.hpp"
#include "kspace/kdecay/isf_distinct.hpp"

namespace {

using velmora::DistinctIsfInputs;
using velmora::T1Range;
using velmora::IsfRowSums;

// Deterministic values in [0, 1).
std::vector<double> uniform(std::size_t n, std::uint64_t seed) {
    std::vector<double> v(n);
    for (auto &x : v) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        x = static_cast<double>(seed >> 11) * 0x1.0p-53;
    }
    return v;
}

struct StaticCase {
    static constexpr std::int64_t T = 12, N = 5;
    std::vector<double> frac = uniform(T * N * 3, 1), frac_copy = frac, unwrap = uniform(T * (N + 1) * 3, 2);
    std::vector<std::int32_t> lags = {0, 1, 3, 4, 9};
    std::vector<std::int32_t> triples = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, -1, 2, 0,
                                         1, -1, 1, 2, 0, -1, 0, 2, 2, 1, 1, 1, -2, 1, 0};
    std::vector<std::int32_t> shell_id = {0, 0, 0, 1, 3, 2, 1, 2, 3, 1, 2};
    std::vector<std::int32_t> rows = {0, 12, 2, 7, 8, 12};
    velmora::KVectors kv = velmora::build_k_vectors(triples.data(), 11);
    velmora::AtomSelection sel{0, 0, true, {5, 0, 2, 2, 4}};
    double inv0[9] = {0.25, 0.0, 0.0, -0.08, 0.26, 0.0, 0.01, 0.02, 0.24};

    DistinctIsfInputs<double> inputs(bool same, bool one_buffer) {
        sel.count = 5;
        DistinctIsfInputs<double> in;
        in.posA = frac.data();
        in.posB = one_buffer ? frac.data() : frac_copy.data();
        in.T = T;
        in.NA = in.NB = N;
        in.same = same;
        in.posA_unwrap = unwrap.data();
        in.N_all = N + 1;
        in.sel = &sel;
        in.lags = lags.data();
        in.K = static_cast<std::int64_t>(lags.size());
        in.nbins = 4;
        in.NQ = 11;
        in.inv0 = inv0;
        in.kv = &kv;
        in.shell_id = shell_id.data();
        return in;
    }

    std::vector<std::vector<double>> run(const DistinctIsfInputs<double> &in) {
        const velmora::FramePhasorTable table = velmora::origin_phasor_table(in, rows.data(), 3, 3);
        std::vector<std::vector<double>> out;
        for (int s = 0; s < 3; ++s) {
            IsfRowSums acc;
            velmora::distinct_row_static(in, table, T1Range{rows[2 * s], rows[2 * s + 1]}, acc);
            out.push_back(acc.sums);
        }
        return out;
    }
};

// The origin sums from the call's table, from a row's ring of any size, or
// computed for every lag give the same bits.
TEST(DistinctStaticRows, OriginSumsFromTableRingOrDirectAgree) {
    for (const bool same : {true, false}) {
        StaticCase c;
        const auto want = c.run(c.inputs(same, true));  // table serving A and B
        struct Budgets {
            std::int64_t table, ring;
            bool one_buffer;
        };
        for (const Budgets b : {Budgets{256 << 20, 0, false}, Budgets{0, 32 << 20, true},
                                Budgets{0, 3 * 16 * 11, true}, Budgets{0, 0, false}}) {
            DistinctIsfInputs<double> in = c.inputs(same, b.one_buffer);
            in.origin_table_bytes = b.table;
            in.origin_ring_bytes = b.ring;
            EXPECT_EQ(c.run(in), want) << "same " << same << " table " << b.table << " ring " << b.ring;
        }
        double total = 0.0;
        for (const auto &row : want)
            for (const double v : row) total += v * v;
        EXPECT_GT(total, 0.0);
    }
}

// K and nbins below 2^31 each: the row's K * nbins sums are sized in 64 bits, and
// a size beyond memory is a named allocation failure, never a wrapped one (it
// fails on its size, before any buffer of the row is allocated).
TEST(IsfRowSums, TooLargeRowIsANamedAllocationFailure) {
    IsfRowSums acc;
    velmora::size_row_sums(acc, 3, 5, true);
    EXPECT_EQ(acc.sums.size(), 15u);
    EXPECT_EQ(acc.counts.size(), 15u);
    EXPECT_EQ(acc.origins.size(), 3u);
    try {
        velmora::size_row_sums(acc, 2147483647, 2147483647, false);
        FAIL() << "no allocation failure";
    } catch (const std::bad_alloc &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("ISF row sums"), std::string::npos) << what;
        EXPECT_NE(what.find("4611686014132420609 elements"), std::string::npos) << what;
    }
}

}  // namespace

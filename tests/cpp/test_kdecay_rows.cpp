#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/k_vectors.hpp"
#include "kspace/kdecay/isf_distinct.hpp"
#include "kspace_fixtures.hpp"

namespace {

using velmora::DistinctIsfInputs;
using velmora::T1Range;
using velmora::IsfRowSums;
using velmora_test::uniform;

struct StaticCase {
    static constexpr std::int64_t T = 12, N = 5;
    std::vector<double> frac = uniform(T * N * 3, 1), frac_copy = frac, unwrap = uniform(T * (N + 1) * 3, 2);
    std::vector<std::int32_t> lags = {0, 1, 3, 4, 9};
    std::vector<std::int32_t> triples = velmora_test::kTriples;
    std::vector<std::int32_t> shell_id = velmora_test::kShellIds;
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
            velmora::IsfPiece p;
            velmora::distinct_piece_static(in, table, velmora::T1Piece{s, T1Range{rows[2 * s], rows[2 * s + 1]}}, p);
            out.push_back(p.row.sums);
        }
        return out;
    }

    // The totals (F as raw sums, N0) of the rows cut by the plan for `threads`
    // threads and run on that many, with at most in_flight pieces in flight.
    std::vector<double> totals(const DistinctIsfInputs<double> &in, std::int32_t threads,
                               std::size_t in_flight = velmora::kAnyInFlight) {
        const velmora::FramePhasorTable table = velmora::origin_phasor_table(in, rows.data(), 3, threads);
        std::vector<double> F(static_cast<std::size_t>(in.K * in.nbins), 0.0);
        std::vector<std::int64_t> C(F.size(), 0), N0(static_cast<std::size_t>(in.K), 0);
        const velmora::IsfTotals out{F.data(), C.data(), N0.data(), in.K, in.nbins};
        velmora::run_isf_pieces(threads, rows.data(), 3, T, lags.data(), in.K,
                                velmora::distinct_piece_plan(in, &table, static_cast<std::size_t>(threads)),
                                shell_id.data(), out, in_flight,
                                [&](const velmora::T1Piece &p, velmora::IsfPiece &acc) {
                                    velmora::distinct_piece_static(in, table, p, acc);
                                });
        for (const std::int64_t n : N0) F.push_back(static_cast<double>(n));
        return F;
    }
};

// Rows cut into pieces shared by the threads, with the origin sums from the
// call's table or from each row's ring (whole rows), give the totals of the
// whole rows on one thread bit for bit.
TEST(DistinctStaticRows, PiecesOnAnyThreadCountGiveTheWholeRowTotals) {
    for (const bool same : {true, false}) {
        StaticCase c;
        for (const std::int64_t table_bytes : {std::int64_t{256} << 20, std::int64_t{0}}) {
            DistinctIsfInputs<double> in = c.inputs(same, false);
            in.origin_table_bytes = table_bytes;
            const std::vector<double> want = c.totals(in, 1);
            for (const std::int32_t threads : {2, 3, 8, 64})
                EXPECT_EQ(c.totals(in, threads), want) << "same " << same << " table " << table_bytes << " threads "
                                                       << threads;
            // fewer pieces in flight (large accumulators) than the threads would take
            for (const std::size_t in_flight : {1, 2, 5})
                EXPECT_EQ(c.totals(in, 8, in_flight), want) << "same " << same << " table " << table_bytes
                                                            << " in flight " << in_flight;
        }
    }
}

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

// The k-space calls as the modules make them, on small inputs: the shell
// structure factor's chunk sums and the rows of the self intermediate
// scattering function, on several thread counts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/atom_selection.hpp"
#include "common/chunks.hpp"
#include "common/k_vectors.hpp"
#include "kspace/kdecay/isf_self.hpp"
#include "kspace/kshells/ssf_driver.hpp"
#include "kspace/q_select.hpp"
#include "kspace_fixtures.hpp"

namespace {

using velmora_test::uniform;
const std::vector<std::int32_t> &kTriples = velmora_test::kTriples;
const std::vector<std::int32_t> &kShells = velmora_test::kShellIds;
// kNq and kNbins are the fixture's triple and shell counts, used to size every table here.
constexpr std::int64_t kNq = velmora_test::kTripleCount;
constexpr std::int32_t kNbins = velmora_test::kShellCount;

// The static shell sums written out: frames [chunk] of the even split for
// n_threads, each chunk's sums from zero in frame and wave-vector order, the
// chunk sums added to the totals in chunk order.
std::vector<double> static_reference(const velmora::SsfInputs<double> &in, const velmora::KVectors &k,
                                     const velmora::SampledFrames &frames, std::uint64_t n_threads) {
    std::vector<double> totals(kNbins, 0.0), values(kNq);
    // The frames are split the same way the driver splits them for n_threads, so the chunk
    // boundaries line up.
    for (const velmora::ChunkRange &c : velmora::split_even_chunks(frames.count, n_threads)) {
        std::vector<double> chunk(kNbins, 0.0);
        for (std::int64_t g = c.begin; g < c.end; ++g) {
            // Sample g is frame start + stride·g; the kernel fills values[0 .. kNq) for that
            // frame.
            velmora::ssf_static_kernel(in, k, frames.start + frames.stride * g, 0, kNq, values.data());
            // Each wave vector's value goes to the shell the fixture gives it, in wave-vector
            // order.
            for (std::int64_t i = 0; i < kNq; ++i) chunk[kShells[i]] += values[i];
        }
        // Floating-point addition is not associative, so this fixed chunk order is what lets the
        // totals be compared exactly.
        for (int b = 0; b < kNbins; ++b) totals[b] += chunk[b];
    }
    return totals;
}

TEST(SsfShells, StaticTotalsAreTheChunkSumsInChunkOrder) {
    constexpr std::int64_t T = 23, NA = 7, NB = 5;
    const std::vector<double> a = uniform(T * NA * 3, 3), b = uniform(T * NB * 3, 4);
    const velmora::KVectors k = velmora::build_k_vectors(kTriples.data(), kNq);
    const std::vector<std::int64_t> per_shell = velmora::count_k_per_shell(kShells.data(), kNq, kNbins);
    const velmora::SampledFrames frames = velmora::sample_frames(2, T, 3);  // 7 frames
    for (const bool same : {true, false}) {
        // With same set, the B positions are null and NB is 0.
        const velmora::SsfInputs<double> in{a.data(), same ? nullptr : b.data(), NA, same ? 0 : NB, same};
        for (const std::int64_t n_threads : {1, 2, 3, 8}) {
            velmora::ShellTotals totals(kNbins);
            velmora::ssf_static_shells(in, k, kShells.data(), per_shell, frames, n_threads, totals);
            EXPECT_EQ(totals.sums, static_reference(in, k, frames, static_cast<std::uint64_t>(n_threads)))
                << "same " << same << " threads " << n_threads;
            // Each sampled frame adds each wave vector of a shell once, so a shell's count is
            // frames × its size.
            for (int s = 0; s < kNbins; ++s) EXPECT_EQ(totals.counts[s], frames.count * per_shell[s]);
        }
    }
}

TEST(SsfShells, SingularFrameFailsTheCallOnAnyThreadCount) {
    constexpr std::int64_t T = 9, N = 4;
    const std::vector<double> pos = uniform(T * N * 3, 5);
    std::vector<double> cells;
    for (std::int64_t t = 0; t < T; ++t) cells.insert(cells.end(), {4.0, 0, 0, 0, 4.0, 0, 0, 0, 4.0});
    // In frame 6, entries 0, 3 and 6 of the nine are zeroed.
    for (int c = 0; c < 3; ++c) cells[9 * 6 + 3 * c] = 0.0;  // frame 6: first column zero
    const velmora::SsfInputs<double> in{pos.data(), nullptr, N, 0, true};
    const velmora::ShellWindow window = velmora::make_shell_window(0.0, 10.0, 2.5, kNbins);
    for (const std::int64_t n_threads : {1, 3}) {
        velmora::ShellTotals totals(kNbins);
        try {
            // The same exception and message must reach the caller on 3 threads as on 1, so a
            // failure inside a worker must be passed back to the caller.
            velmora::ssf_varcell_shells(in, cells.data(), kTriples.data(), kNq, window,
                                        velmora::sample_frames(0, T, 1), n_threads, totals);
            FAIL() << "no error with " << n_threads << " threads";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "Singular cell encountered in variable-cell SSF.");
        }
    }
}

// The bit patterns of v: NaN entries compare too.
std::vector<std::uint64_t> bits(const std::vector<double> &v) {
    std::vector<std::uint64_t> out;
    // Comparing bit patterns lets NaN match NaN, which a double comparison would reject.
    for (const double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

struct SelfCase {
    static constexpr std::int64_t T = 12, N_all = 6;
    std::vector<double> pos = uniform(T * N_all * 3, 7);
    std::vector<std::int32_t> lags = {0, 1, 3, 4, 9};
    // There are four rows, given as (first, last) pairs: (0, 12), (2, 7), (8, 12) and (−3, 1).
    std::vector<std::int32_t> rows = {0, 12, 2, 7, 8, 12, -3, 1};
    std::vector<double> cells;
    velmora::KVectors kv = velmora::build_k_vectors(kTriples.data(), kNq);
    std::vector<std::int64_t> shell_size = velmora::count_q_per_shell(kShells.data(), kNq, kNbins);
    velmora::AtomSelection sel{0, 5, true, {5, 0, 2, 2, 4}};
    double inv0[9] = {0.25, 0.0, 0.0, -0.08, 0.26, 0.0, 0.01, 0.02, 0.24};

    SelfCase() {
        // a breathing cubic cell, every wave vector inside the window
        for (std::int64_t t = 0; t < T; ++t) {
            // The edge grows by 0.01 each frame, from 4.0 at frame 0 to 4.11 at frame 11.
            const double L = 4.0 + 0.01 * static_cast<double>(t);
            cells.insert(cells.end(), {L, 0, 0, 0, L, 0, 0, 0, L});
        }
    }

    // A static cell supplies the inverse matrix, the k-vectors and the shell tables. A variable
    // cell supplies per-frame cells, integer triples and the window bounds, so the driver bins
    // each frame itself.
    velmora::SelfIsfInputs<double> inputs(bool cell_static) {
        velmora::SelfIsfInputs<double> in;
        in.pos = pos.data();
        in.T = T;
        in.N_all = N_all;
        in.sel = &sel;
        in.lags = lags.data();
        in.K = static_cast<std::int64_t>(lags.size());
        in.nbins = kNbins;
        in.NQ = kNq;
        if (cell_static) {
            in.inv0 = inv0;
            in.kv = &kv;
            in.shell_id = kShells.data();
            in.shell_size = shell_size.data();
        } else {
            in.cell = cells.data();
            in.q_int = kTriples.data();
            in.q_min = 0.0;
            in.q_max = 5.0;
            in.dq_shell = 1.25;
        }
        return in;
    }

    // F (normalised), then C and N0 as doubles.
    std::vector<double> run(const velmora::SelfIsfInputs<double> &in, std::int32_t n_threads) {
        std::vector<double> F(static_cast<std::size_t>(in.K * kNbins), 0.0);
        std::vector<std::int64_t> C(F.size(), 0), N0(static_cast<std::size_t>(in.K), 0);
        const velmora::IsfTotals out{F.data(), C.data(), N0.data(), in.K, kNbins};
        // rows.data() is read as 4 pairs of frame bounds.
        velmora::isf_self_rows(in, n_threads, rows.data(), 4, out);
        velmora::normalise_isf(out, sel.count);
        // The result is laid out as F, then C, then N0. With cells = K·nbins, C of lag 0 starts at
        // want[cells] and N0 of lag 0 is at want[2·cells].
        for (const std::int64_t c : C) F.push_back(static_cast<double>(c));
        for (const std::int64_t n : N0) F.push_back(static_cast<double>(n));
        return F;
    }
};

// The rows give the same bits on every thread count; lag 0 is exactly 1 in
// every shell with samples, and a static cell's counts are N0 x shell size.
TEST(IsfSelfRows, ThreadCountsAgreeAndLagZeroIsOne) {
    SelfCase c;
    for (const bool cell_static : {true, false}) {
        const velmora::SelfIsfInputs<double> in = c.inputs(cell_static);
        const std::vector<double> want = c.run(in, 1);
        // Thread count 0 is included, and every count must reproduce the one-thread bits.
        for (const std::int32_t n_threads : {0, 2, 3, 16}) EXPECT_EQ(bits(c.run(in, n_threads)), bits(want));
        const std::size_t cells = static_cast<std::size_t>(in.K * kNbins);
        // N0 of lag 0: frames 0..11, 2..6, 8..11 and row (-3, 1) clamped to frame 0
        EXPECT_EQ(want[2 * cells], 12.0 + 5.0 + 4.0 + 1.0);
        std::int64_t sampled = 0;
        for (int b = 0; b < kNbins; ++b) {
            const double count = want[cells + b];
            // A shell with no samples at lag 0 is skipped, and its F is not checked.
            if (count < 1) continue;
            ++sampled;
            EXPECT_EQ(want[b], 1.0) << "static " << cell_static << " shell " << b;
            if (cell_static) {
                // With a static cell every frame has the same shells, so a shell's lag-0 count is
                // N0 × its size.
                EXPECT_EQ(count, want[2 * cells] * static_cast<double>(c.shell_size[b]));
            }
        }
        EXPECT_GT(sampled, 0);
    }
}

}  // namespace

// The t1-block driver of the single-curve displacement functions: the later
// frames are cut into P triangular chunks (split_triangular_chunks); chunk j's
// pairs are added, in ascending t1 per lag, into its own zeroed partial sums,
// and the partials are added up in chunk order:
// sum[k][c] = 0.0 + partial_0[k][c] + partial_1[k][c] + ...
//
// The work itself is spread over units of pairs handed out to the threads in
// order (t1_walk.hpp), so the threads stay busy whatever the cost of each
// chunk; only the additions follow the chunks, in unit order
// (common/ordered_fold.hpp). One running partial suffices: the units of a chunk
// are folded before those of the next. Plain C++; the caller releases the
// interpreter lock around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/ordered_fold.hpp"
#include "common/threads.hpp"
#include "displacement/t1_walk.hpp"

namespace velmora {

// Units in flight per thread: their scratch is small (at most about 128 KiB),
// and a deep window keeps the other threads busy while one is held back.
inline constexpr std::size_t kT1UnitsPerThread = 32;

// The units of a plan's chunks: windows of at most `window_frames` consecutive
// t1 >= 1 inside each chunk, each window cut into spans of kSpanLags of the
// non-zero lags that apply to its last frame. Windows without such a lag hold
// no unit.
class T1UnitPlan {
  public:
    T1UnitPlan(const ChunkPlan &chunks, const std::int32_t *lags, std::int64_t K, std::int64_t window_frames);

    std::size_t size() const { return first_unit_.back(); }
    PairUnit unit(std::size_t u) const;

  private:
    struct Window {
        std::int64_t tb, te, m_end;  // lags[k0 .. m_end) apply to te - 1
        std::size_t chunk;
    };
    std::int64_t k0_ = 0;
    std::vector<Window> windows_;
    std::vector<std::size_t> first_unit_;  // per window, then the total
};

// Frames per window for K lags of NS sums whose pairs cost `pair_cost` atom
// terms each: enough work per unit to outweigh its hand-over, a bounded
// scratch, and enough windows for `threads` threads. A multiple of kBlockFrames.
std::int64_t t1_window_frames(std::int64_t T, std::int64_t K, int NS, std::int64_t pair_cost, std::size_t threads);

// pairs(const PairUnit &u, LaneSums<NS> *local) fills the zeroed scratch of
// unit u (unit_local_sums). Returns the K x NS sums.
template <int NS, class Pairs>
std::vector<double> t1_block_sums(std::int64_t T, std::uint64_t P, const std::int32_t *lags, std::int64_t K,
                                  std::int64_t pair_cost, Pairs &&pairs) {
    const ChunkPlan chunks = split_triangular_chunks(T, P);
    const std::size_t threads = os_threads_for(chunks.size());
    const T1UnitPlan plan(chunks, lags, K, t1_window_frames(T, K, NS, pair_cost, threads));
    const std::size_t width = static_cast<std::size_t>(K) * NS;
    std::vector<double> sums = zeroed_buffer<double>(width, "lag sums");
    std::vector<double> partial = zeroed_buffer<double>(width, "per-chunk partial sums");
    std::size_t open = std::numeric_limits<std::size_t>::max();  // chunk of the running partial
    std::size_t used = 0;                                        // its entries [0, used) may be non-zero
    auto close_partial = [&] {
        for (std::size_t i = 0; i < used; ++i) {
            sums[i] += partial[i];
            partial[i] = 0.0;
        }
        used = 0;
    };
    fold_units_in_order<std::vector<LaneSums<NS>>>(
        plan.size(), chunks.size(),
        [&](std::size_t u, std::vector<LaneSums<NS>> &local) {
            const PairUnit pu = plan.unit(u);
            assign_zeroed(local, pu.scratch_size(), "pair sums");
            pairs(pu, local.data());
        },
        [&](std::size_t u, std::vector<LaneSums<NS>> &local) {
            const PairUnit pu = plan.unit(u);
            if (pu.chunk != open) {
                close_partial();
                open = pu.chunk;
            }
            add_unit_sums<NS>(pu, lags, local.data(), partial.data());
            used = std::max(used, static_cast<std::size_t>(pu.ke) * NS);
        },
        kT1UnitsPerThread);
    close_partial();
    return sums;
}

// Pairs of one term each (no loop over atoms: the collective functions). Their
// work is too small to pay for a scratch per pair, so a unit holds whole
// chains: chunk j times one lane group of lags, walked t1 ascending, each
// pair's local sum added into the lanes of the unit's partial as it is formed.
// The units (chunk-major) are added into the sums in unit order.
// term(LaneSums<NS> &local, t1, t0[kLanes]) adds the terms of every lane to the
// zeroed local; lanes whose lag exceeds t1, or past the last lag, get t0 = t1
// and are not added. Returns the K x NS sums.
class T1ChainPlan {
  public:
    T1ChainPlan(const ChunkPlan &chunks, const std::int32_t *lags, std::int64_t K);

    std::size_t size() const { return first_unit_.back(); }
    // The unit's chunk and first lag index (a lane group [kg, kg + kLanes) clipped to K).
    std::pair<ChunkRange, std::int64_t> unit(std::size_t u) const;

  private:
    const ChunkPlan &chunks_;
    std::int64_t k0_ = 0;
    std::vector<std::size_t> first_unit_;  // per chunk, then the total
};

template <int NS, class Term>
std::vector<double> t1_chain_sums(std::int64_t T, std::uint64_t P, const std::int32_t *lags, std::int64_t K,
                                  Term &&term) {
    const ChunkPlan chunks = split_triangular_chunks(T, P);
    const T1ChainPlan plan(chunks, lags, K);
    std::vector<double> sums = zeroed_buffer<double>(static_cast<std::size_t>(K) * NS, "lag sums");
    fold_units_in_order<LaneSums<NS>>(
        plan.size(), chunks.size(),
        [&](std::size_t u, LaneSums<NS> &acc) {
            const auto [chunk, kg] = plan.unit(u);
            acc = LaneSums<NS>{};
            std::int64_t t0[kLanes];
            int active = 0;  // lanes whose lag applies to t1: a prefix of the group
            for (std::int64_t t1 = std::max<std::int64_t>({chunk.begin, 1, lags[kg]}); t1 < chunk.end; ++t1) {
                while (active < kLanes && kg + active < K && lags[kg + active] <= t1) ++active;
                for (int l = 0; l < kLanes; ++l) t0[l] = l < active ? t1 - lags[kg + l] : t1;
                LaneSums<NS> local{};
                term(local, t1, t0);
                for (int l = 0; l < active; ++l)
                    for (int c = 0; c < NS; ++c) acc.v[c][l] += local.v[c][l];
            }
        },
        [&](std::size_t u, LaneSums<NS> &acc) {
            const std::int64_t kg = plan.unit(u).second;
            for (std::int64_t k = kg; k < std::min(kg + kLanes, K); ++k)
                for (int c = 0; c < NS; ++c) sums[static_cast<std::size_t>(k * NS + c)] += acc.v[c][k - kg];
        },
        kT1UnitsPerThread);
    return sums;
}

}  // namespace velmora

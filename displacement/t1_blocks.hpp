// The t1-block driver of the single-curve displacement functions: the later
// frames are cut into P triangular chunks (split_triangular_chunks); chunk j's
// pairs are added, in ascending t1 per lag, into its own zeroed partial sums,
// and the partials are added up in chunk order:
// sum[k][c] = 0.0 + partial_0[k][c] + partial_1[k][c] + ...
//
// The work itself is spread over units handed out to the threads in order,
// so that the threads stay busy whatever the cost of each chunk; only the
// additions follow the chunks, in unit order (common/work.hpp). Two
// forms of unit, by the cost of a pair:
//  - windows (t1_window_sums, pairs over kChainAtoms atoms or more): a window
//    of consecutive t1 times a span of lags (t1_walk.hpp). A unit fills a
//    scratch with the local sums of its pairs; the fold adds them into the
//    running partial of each lag, which is added into the sums whenever that
//    lag's pairs reach the next chunk.
//  - chains (t1_chain_sums, cheaper pairs, whose local sums cost about as much
//    as adding them): consecutive chunks times one lane group of lags. A unit
//    walks its chunks' frames and forms every partial of its lags itself; the
//    fold adds the partials into the sums (or, where a unit holds all chunks,
//    the unit itself).
// Plain C++; the caller releases the interpreter lock around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/work.hpp"
#include "displacement/t1_walk.hpp"

namespace velmora {

// Units in flight per thread: their accumulators are small (at most about
// 128 KiB), and a deep window keeps the other threads busy while one is held
// back.
inline constexpr std::size_t kT1UnitsPerThread = 32;
// Selections below this many atoms make a pair too cheap for a scratch of its
// own: their units are chains.
inline constexpr std::int64_t kChainAtoms = 32;
// Chunks a chain unit holds at most.
inline constexpr std::size_t kChainChunks = 128;
// Lane groups per thread from which chain units are whole lane groups.
inline constexpr std::size_t kChainGroupsPerThread = 4;

// The windows of at most `window_frames` consecutive t1 in 1 .. T - 1, each cut
// into spans of kSpanLags of the non-zero lags that apply to its last frame.
class T1WindowPlan {
  public:
    T1WindowPlan(std::int64_t T, const std::int32_t *lags, std::int64_t K, std::int64_t window_frames);

    std::size_t size() const { return first_unit_.back(); }
    PairUnit unit(std::size_t u) const;

  private:
    struct Window {
        std::int64_t tb, te, m_end;  // lags[k0 .. m_end) apply to te - 1
    };
    std::int64_t k0_ = 0;
    std::vector<Window> windows_;
    std::vector<std::size_t> first_unit_;  // per window, then the total
};

// Frames per window for K lags of NS sums whose pairs cost `pair_cost` atom
// terms each: enough work per unit to outweigh its hand-over, a bounded
// scratch, and enough windows for `threads` threads. A multiple of kWalkBlockFrames.
std::int64_t t1_window_frames(std::int64_t T, std::int64_t K, int NS, std::int64_t pair_cost, std::size_t threads);

// Chain units: ranges of consecutive chunks (every chunk its own range up to
// kChainChunks chunks, else ranges of kChainChunks chunks), each times the lane
// groups of the non-zero lags that apply to its last frame.
class T1ChainPlan {
  public:
    struct Unit {
        std::size_t c0, c1;  // chunks [c0, c1)
        std::int64_t kg;     // lag indices kg .. kg + kLanes - 1, clipped to K
    };

    T1ChainPlan(const ChunkPlan &chunks, const std::int32_t *lags, std::int64_t K);

    std::size_t size() const { return first_unit_.back(); }
    Unit unit(std::size_t u) const;

  private:
    struct Range {
        std::size_t c0, c1;
    };
    std::int64_t k0_ = 0;
    std::vector<Range> ranges_;
    std::vector<std::size_t> first_unit_;  // per range, then the total
};

// tile(LagLaneSums<NS> &acc, t1, t0[kLanes], kg, i0, i1): as in unit_local_sums.
template <int NS, class Tile>
std::vector<double> t1_window_sums(const ChunkPlan &chunks, const std::int32_t *lags, std::int64_t K,
                                   std::int64_t n_sel, std::int64_t atoms_per_tile, Tile &&tile) {
    const std::int64_t T = chunks.empty() ? 0 : chunks.back().end;
    const T1WindowPlan plan(T, lags, K, t1_window_frames(T, K, NS, n_sel, os_threads_for(chunks.size())));
    const FoldPlan fp{plan.size(), chunks.size(), chunks.size(), kT1UnitsPerThread};
    const std::size_t width = static_cast<std::size_t>(K) * NS;
    std::vector<double> sums = zeroed_buffer<double>(width, "lag sums");
    std::vector<double> partial = zeroed_buffer<double>(width, "per-chunk partial sums");
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> chunk_of = zeroed_buffer<std::size_t>(static_cast<std::size_t>(K), "lag chunks");
    std::fill(chunk_of.begin(), chunk_of.end(), kNone);  // chunk of each lag's partial
    auto close = [&](std::int64_t k) {
        for (int c = 0; c < NS; ++c) {
            sums[static_cast<std::size_t>(k * NS + c)] += partial[static_cast<std::size_t>(k * NS + c)];
            partial[static_cast<std::size_t>(k * NS + c)] = 0.0;
        }
    };
    // Scratch buffers go back to a pool once folded and serve later units: a
    // fresh allocation per unit would have the system hand out (and clear) new
    // pages again and again. A buffer exists only for a unit in flight, so the
    // pool never holds more than the window, and a fold never grows it.
    std::mutex pool_m;
    std::vector<std::vector<LagLaneSums<NS>>> pool;
    reserve_named(pool, fp.window(), "pair sums pool");
    fold_in_order<std::vector<LagLaneSums<NS>>>(
        fp,
        [&](std::size_t u, std::vector<LagLaneSums<NS>> &local) {
            const PairUnit pu = plan.unit(u);
            {
                std::lock_guard lk(pool_m);
                if (!pool.empty()) {
                    local = std::move(pool.back());
                    pool.pop_back();
                }
            }
            assign_zeroed(local, pu.scratch_size(), "pair sums");
            unit_local_sums<NS>(pu, lags, n_sel, atoms_per_tile, local.data(), tile);
        },
        [&](std::size_t u, std::vector<LagLaneSums<NS>> &local) {
            // Every lag of the unit takes its frames t1 ascending into its partial.
            const PairUnit pu = plan.unit(u);
            for (std::int64_t k = pu.ks; k < pu.ke; ++k) {
                std::int64_t t1 = std::max<std::int64_t>(pu.tb, lags[k]);
                if (t1 >= pu.te) continue;
                const LagLaneSums<NS> *src = local.data() + ((k - pu.ks) / kLanes) * pu.frames();
                const int l = static_cast<int>((k - pu.ks) % kLanes);
                double *dst = partial.data() + k * NS;
                std::size_t j = static_cast<std::size_t>(
                    std::upper_bound(chunks.begin(), chunks.end(), t1,
                                     [](std::int64_t t, const ChunkRange &c) { return t < c.end; }) -
                    chunks.begin());
                for (; t1 < pu.te; ++t1) {
                    while (t1 >= chunks[j].end) ++j;
                    if (j != chunk_of[static_cast<std::size_t>(k)]) {
                        if (chunk_of[static_cast<std::size_t>(k)] != kNone) close(k);
                        chunk_of[static_cast<std::size_t>(k)] = j;
                    }
                    for (int c = 0; c < NS; ++c) dst[c] += src[t1 - pu.tb].v[c][l];
                }
            }
            std::lock_guard lk(pool_m);
            pool.push_back(std::move(local));
        });
    for (std::int64_t k = 0; k < K; ++k)
        if (chunk_of[static_cast<std::size_t>(k)] != kNone) close(k);
    return sums;
}

// Adds the local sums of lane group kg's pairs in chunk `chunk` into acc, t1
// ascending; tile as above, called once per t1 over all selection positions
// [0, n_sel). `active` carries the lanes whose lag applies (a prefix of the
// group) from one chunk to the next.
template <int NS, class Tile>
void add_chain(ChunkRange chunk, const std::int32_t *lags, std::int64_t K, std::int64_t kg, std::int64_t n_sel,
               int &active, LagLaneSums<NS> &acc, Tile &tile) {
    std::int64_t t0[kLanes];
    for (std::int64_t t1 = std::max<std::int64_t>({chunk.begin, 1, lags[kg]}); t1 < chunk.end; ++t1) {
        while (active < kLanes && kg + active < K && lags[kg + active] <= t1) ++active;
        for (int l = 0; l < kLanes; ++l) t0[l] = l < active ? t1 - lags[kg + l] : t1;
        LagLaneSums<NS> local{};
        tile(local, t1, t0, kg, std::int64_t{0}, n_sel);
        for (int l = 0; l < active; ++l)
            for (int c = 0; c < NS; ++c) acc.v[c][l] += local.v[c][l];
    }
}

// With lane groups enough for every thread, a unit is one lane group over all
// chunks: it forms each chunk's partial and adds it into its own lags' sums
// itself, so the units need no order at all. Otherwise the units are the
// (chunk range, lane group) pairs of T1ChainPlan, folded in unit order.
template <int NS, class Tile>
std::vector<double> t1_chain_sums(const ChunkPlan &chunks, const std::int32_t *lags, std::int64_t K,
                                  std::int64_t n_sel, Tile &&tile) {
    std::vector<double> sums = zeroed_buffer<double>(static_cast<std::size_t>(K) * NS, "lag sums");
    const std::int64_t k0 = (K > 0 && lags[0] == 0) ? 1 : 0;
    const auto groups = static_cast<std::size_t>((K - k0 + kLanes - 1) / kLanes);
    const std::size_t threads = os_threads_for(chunks.size());
    // Adds one lane group's partial into the sums of its lags.
    auto add_partial = [&](std::int64_t kg, const LagLaneSums<NS> &p) {
        for (std::int64_t k = kg; k < std::min(kg + kLanes, K); ++k)
            for (int c = 0; c < NS; ++c) sums[static_cast<std::size_t>(k * NS + c)] += p.v[c][k - kg];
    };
    if (groups >= kChainGroupsPerThread * threads) {
        run_units(groups, threads, [&](std::size_t g, std::size_t) {
            const std::int64_t kg = k0 + static_cast<std::int64_t>(g) * kLanes;
            int active = 0;
            for (const ChunkRange &chunk : chunks) {
                if (chunk.end <= lags[kg]) continue;
                LagLaneSums<NS> acc{};
                add_chain<NS>(chunk, lags, K, kg, n_sel, active, acc, tile);
                add_partial(kg, acc);
            }
        });
        return sums;
    }
    const T1ChainPlan plan(chunks, lags, K);
    fold_in_order<std::vector<LagLaneSums<NS>>>(
        FoldPlan{plan.size(), chunks.size(), chunks.size(), kT1UnitsPerThread},
        [&](std::size_t u, std::vector<LagLaneSums<NS>> &partials) {
            const T1ChainPlan::Unit cu = plan.unit(u);
            assign_zeroed(partials, cu.c1 - cu.c0, "per-chunk partial sums");
            int active = 0;
            for (std::size_t j = cu.c0; j < cu.c1; ++j)
                add_chain<NS>(chunks[j], lags, K, cu.kg, n_sel, active, partials[j - cu.c0], tile);
        },
        [&](std::size_t u, std::vector<LagLaneSums<NS>> &partials) {
            for (const LagLaneSums<NS> &p : partials) add_partial(plan.unit(u).kg, p);
        });
    return sums;
}

// The K x NS sums of the triangular plan of P chunks; n_sel atoms per pair
// choose the form of the units (1 for pairs without an atom loop).
template <int NS, class Tile>
std::vector<double> t1_block_sums(std::int64_t T, std::uint64_t P, const std::int32_t *lags, std::int64_t K,
                                  std::int64_t n_sel, std::int64_t atoms_per_tile, Tile &&tile) {
    const ChunkPlan chunks = split_triangular_chunks(T, P);
    if (n_sel < kChainAtoms) return t1_chain_sums<NS>(chunks, lags, K, n_sel, tile);
    return t1_window_sums<NS>(chunks, lags, K, n_sel, atoms_per_tile, tile);
}

}  // namespace velmora

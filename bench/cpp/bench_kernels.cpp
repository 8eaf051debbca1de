// Benchmark of the vector kernels, level by level, against the plain loops.
//
// Each kernel that the processor's instruction-set level picks at run time
// (common/simd.hpp) is timed at every level this processor runs, beside the plain
// loop of one value at a time (what a processor without vector code would run, and
// the tail of every level's), on the same inputs, best of several runs:
//   compaction   runs of kBlock squared distances of which a fraction count (the
//                pair search's blocks), each mask;
//   bins         counted squared distances, both rules (rdf divides, the others
//                multiply);
//   s4 lanes     the lane sums of a tile of 256 points and 8 rows of weights, and the
//                phases of the tile.
// Every level's output is checked against the plain loop's, bit for bit.
//
//   cmake -S . -B build/bench -DVELMORA_BUILD_MODULES=OFF -DVELMORA_BUILD_BENCH=ON
//   cmake --build build/bench --target velmora_bench_kernels && build/bench/bench/cpp/velmora_bench_kernels
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/simd.hpp"
#include "fourpoint/tetrad/s4_lanes.hpp"
#include "kspace/sincos.hpp"
#include "pairs/bins.hpp"
#include "pairs/distance_kernels.hpp"

namespace {

using namespace velmora;
namespace dk = velmora::distance_kernels;

// Best seconds of each of fns over `rounds` rounds in which they take turns (the
// machine's speed drifts: every variant sees the same stretches of it).
std::vector<double> best_in_turns(const std::vector<std::function<void()>> &fns, int rounds = 15) {
    std::vector<double> best(fns.size(), 1e300);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t f = 0; f < fns.size(); ++f) {
            const auto t0 = std::chrono::steady_clock::now();
            fns[f]();
            best[f] = std::min(best[f], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    return best;
}

void check(bool ok, const std::string &what) {
    if (!ok) {
        std::fprintf(stderr, "%s: differs from the plain loop\n", what.c_str());
        std::exit(1);
    }
}

// One line: the plain loop's time and each level's (times[0] and times[1 ..], seconds
// for `per` units), with the ratio plain / level.
void row(const std::string &what, const std::vector<double> &times, double per) {
    std::printf("%-34s %9.3f", what.c_str(), times[0] / per * 1e9);
    for (std::size_t l = 1; l < times.size(); ++l)
        std::printf(" %9.3f %6.2fx", times[l] / per * 1e9, times[0] / times[l]);
    std::printf("\n");
}

void header(const char *unit) {
    std::printf("%-34s %9s", unit, "plain");
    for (SimdLevel l : simd_levels_run()) std::printf(" %9s %7s", simd_level_name(l), "ratio");
    std::printf("\n");
}

void bench_compaction() {
    constexpr std::int32_t n = dk::kBlock;
    constexpr int blocks = 4096;
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> d2(static_cast<std::size_t>(n) * blocks);
    std::vector<std::int32_t> id(d2.size());
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::int32_t>(i % 997);
    std::vector<std::int32_t> ids(n + 16), ids_plain(n + 16);
    std::vector<double> vals(n + 16), vals_plain(n + 16);
    header("compaction, ns per position");
    for (const double frac : {0.05, 0.15, 0.5}) {
        for (double &v : d2) v = u(gen);
        for (int mask = 0; mask < 3; ++mask)
            for (const bool with_ids : {false, true}) {
                std::int32_t *out = with_ids ? ids.data() : nullptr;
                const auto run = [&](dk::CompactFn f) {
                    std::int64_t total = 0;
                    for (int b = 0; b < blocks; ++b)
                        total += f(d2.data() + b * n, n, frac, id.data() + b * n, 500, out, vals.data());
                    return total;
                };
                const dk::CompactFn plain = dk::plain_compact(mask);
                const std::int64_t want = run(plain);
                std::vector<std::function<void()>> fns{[&] { run(plain); }};
                for (SimdLevel l : simd_levels_run()) {
                    const dk::CompactFn f = dk::kernels_at(l).compact[mask];
                    check(run(f) == want, "compaction");
                    for (int b = 0; b < blocks; b += 97) {
                        const double *x = d2.data() + b * n;
                        const std::int32_t *xi = id.data() + b * n;
                        const std::int32_t m0 = plain(x, n, frac, xi, 500, ids_plain.data(), vals_plain.data());
                        const std::int32_t m1 = f(x, n, frac, xi, 500, ids.data(), vals.data());
                        check(m0 == m1 && std::memcmp(ids.data(), ids_plain.data(), 4 * m0) == 0 &&
                                  std::memcmp(vals.data(), vals_plain.data(), 8 * m0) == 0,
                              "compaction");
                    }
                    fns.emplace_back([&, f] { run(f); });
                }
                char what[64];
                std::snprintf(what, sizeof what, "  %.0f%% counted, mask %d%s", 100 * frac, mask,
                              with_ids ? ", ids" : "");
                row(what, best_in_turns(fns), static_cast<double>(d2.size()));
            }
    }
}

void bench_bins() {
    constexpr std::int32_t n = dk::kHitCapacity;
    constexpr int reps = 256;
    header("bins, ns per distance");
    for (const bool divide : {true, false}) {
        const std::int32_t nbins = 200;
        const double dr = 0.0217;
        const PairBins bins(divide ? BinRule::floored(dr, nbins) : BinRule::truncated(1.0 / dr, nbins),
                            (nbins * dr) * (nbins * dr));
        std::mt19937_64 gen(2);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> d2(n);
        for (double &v : d2) v = u(gen) * bins.limit();
        std::vector<std::int32_t> want(n), got(n);
        bins.plain_bins_of(d2.data(), n, want.data());
        std::vector<std::function<void()>> fns{[&] {
            for (int r = 0; r < reps; ++r) bins.plain_bins_of(d2.data(), n, got.data());
        }};
        for (SimdLevel l : simd_levels_run()) {
            bins.bins_of(d2.data(), n, got.data(), l);
            check(got == want, "bins");
            fns.emplace_back([&, l] {
                for (int r = 0; r < reps; ++r) bins.bins_of(d2.data(), n, got.data(), l);
            });
        }
        row(divide ? "  floor(sqrt(d2) / dr)" : "  trunc(sqrt(d2) * inv_dr)", best_in_turns(fns),
            static_cast<double>(n) * reps);
    }
}

void bench_s4_lanes() {
    constexpr std::int64_t m = 256, rows = 8;
    constexpr int reps = 2000;
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> cs(m * kLaneBlock), sn(cs.size()), w(rows * m), xyz(3 * m), k(3 * kLaneBlock);
    for (auto *v : {&cs, &sn, &xyz, &k})
        for (double &x : *v) x = u(gen);
    for (double &x : w) x = u(gen) < 0.0 ? 1.0 : 0.0;
    struct Out {
        std::vector<double> am = std::vector<double>(rows * kLaneBlock), bm = am, A = std::vector<double>(kLaneBlock),
                            B = A, phase = std::vector<double>(m * kLaneBlock);
    };
    const auto sums = [&](const tetrad::S4LaneKernels &kk, Out &o) {
        for (int r = 0; r < reps; ++r)
            kk.tile_lane_sums(cs.data(), sn.data(), m, w.data(), m, rows, o.am.data(), o.bm.data(), kLaneBlock,
                              o.A.data(), o.B.data());
    };
    const auto phases = [&](const tetrad::S4LaneKernels &kk, Out &o) {
        for (int r = 0; r < reps; ++r)
            kk.block_phases(k.data(), k.data() + kLaneBlock, k.data() + 2 * kLaneBlock, xyz.data(), m, o.phase.data());
    };
    header("s4 lanes, ns per point and lane");
    const double per = static_cast<double>(m) * kLaneBlock * reps;
    for (int which = 0; which < 2; ++which) {
        const auto go = which == 0 ? std::function<void(const tetrad::S4LaneKernels &, Out &)>(sums)
                                   : std::function<void(const tetrad::S4LaneKernels &, Out &)>(phases);
        Out want;
        go(tetrad::s4_plain_lane_kernels(), want);
        std::vector<std::function<void()>> fns{[&] {
            Out o;
            go(tetrad::s4_plain_lane_kernels(), o);
        }};
        for (SimdLevel l : simd_levels_run()) {
            Out got;
            go(tetrad::s4_lane_kernels_at(l), got);
            check(std::memcmp(got.am.data(), want.am.data(), 8 * got.am.size()) == 0 &&
                      std::memcmp(got.bm.data(), want.bm.data(), 8 * got.bm.size()) == 0 &&
                      std::memcmp(got.A.data(), want.A.data(), 8 * got.A.size()) == 0 &&
                      std::memcmp(got.phase.data(), want.phase.data(), 8 * got.phase.size()) == 0,
                  "s4 lanes");
            fns.emplace_back([&, l] {
                Out o;
                go(tetrad::s4_lane_kernels_at(l), o);
            });
        }
        row(which == 0 ? "  lane sums (8 rows of weights)" : "  phases", best_in_turns(fns, 7), per);
    }
}

}  // namespace

int main() {
    std::printf("instruction level: processor runs %s (one thread; ratio = plain loop time / level time)\n",
                simd_level_name(simd_level()));
    bench_compaction();
    bench_bins();
    bench_s4_lanes();
    return 0;
}

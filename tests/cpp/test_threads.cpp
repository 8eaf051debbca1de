#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/t1_slices.hpp"
#include "common/work.hpp"

namespace {

using velmora::FoldPlan;
using velmora::fold_in_order;

TEST(RunThreads, EveryLogicalWorkerOnceOnAtMostTheGivenOsThreads) {
    constexpr std::size_t kWorkers = 1000;
    std::vector<int> runs(kWorkers, 0);
    std::mutex m;
    std::set<std::thread::id> ids;
    velmora::run_units(kWorkers, 3, [&](std::size_t i, std::size_t) {
        ++runs[i];
        std::lock_guard lk(m);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(runs, std::vector<int>(kWorkers, 1));
    EXPECT_LE(ids.size(), 3u);
}

// The OS-thread index lets a unit use scratch of its own thread: it is below the
// thread count, and no two units run on one index at the same time.
TEST(RunThreads, UnitsOfOneThreadIndexNeverOverlap) {
    constexpr std::size_t kUnits = 2000, kThreads = 4;
    std::vector<int> runs(kUnits, 0);
    std::atomic<bool> busy[kThreads] = {};
    std::atomic<int> overlaps{0}, bad_index{0};
    velmora::run_units(kUnits, kThreads, [&](std::size_t i, std::size_t t) {
        if (t >= kThreads) {
            ++bad_index;
            return;
        }
        if (busy[t].exchange(true)) ++overlaps;
        ++runs[i];
        std::this_thread::yield();
        busy[t] = false;
    });
    EXPECT_EQ(runs, std::vector<int>(kUnits, 1));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(bad_index.load(), 0);
}

// Whole units while every thread has one, then the remaining units at once with the
// threads divided among them; no two running units share an index.
TEST(RunThreads, UnitsThenShareRunsEveryUnitOnceInTwoPhases) {
    for (std::size_t n : {0u, 1u, 3u, 8u, 19u}) {
        const std::size_t P = std::min<std::size_t>(4, velmora::hardware_threads());
        const std::size_t whole = n / P * P, rest = n - whole;
        std::vector<int> runs(n, 0);
        std::vector<std::size_t> share(n, 0), index(n, 99);
        std::atomic<bool> busy[4] = {};
        std::atomic<int> overlaps{0};
        velmora::run_units_then_share(n, 4, true, [&](std::size_t u, std::size_t t, std::size_t k) {
            if (t >= 4 || busy[t].exchange(true)) ++overlaps;
            ++runs[u];
            share[u] = k;
            index[u] = t;
            std::this_thread::yield();
            if (t < 4) busy[t] = false;
        });
        EXPECT_EQ(runs, std::vector<int>(n, 1)) << n;
        EXPECT_EQ(overlaps.load(), 0) << n;
        std::size_t shared = 0;
        for (std::size_t u = 0; u < n; ++u) {
            EXPECT_LT(index[u], P) << u;
            if (u < whole && P > 1) {
                EXPECT_EQ(share[u], 1u) << u;
            }
            if (u >= whole) {
                EXPECT_EQ(index[u], u - whole) << u;
                EXPECT_EQ(share[u], P / rest + (u - whole < P % rest ? 1 : 0)) << u;
                shared += share[u];
            }
        }
        if (rest > 0) {
            EXPECT_EQ(shared, P) << n;
        }
    }
    // Units that cannot be shared: every one whole.
    std::vector<std::size_t> share(7, 0);
    velmora::run_units_then_share(7, 4, false, [&](std::size_t u, std::size_t, std::size_t k) { share[u] = k; });
    EXPECT_EQ(share, std::vector<std::size_t>(7, 1));
}

TEST(RunThreads, UnitsThenShareStopsHandingOutUnitsAfterAFailure) {
    // Unit 0 fails: the units not yet started are passed over, and its error is the call's.
    for (std::size_t threads : {1u, 2u, 4u}) {
        std::atomic<std::size_t> ran{0};
        try {
            velmora::run_units_then_share(400, threads, false, [&](std::size_t u, std::size_t, std::size_t) {
                ++ran;
                if (u == 0) throw std::runtime_error("unit 0");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "unit 0");
        }
        // Units of a millisecond: the other threads start a few while unit 0 fails, not 400.
        EXPECT_LE(ran.load(), 100u) << threads;
    }
}

TEST(RunThreads, HugeWorkerCountUsesNoMoreThreadsThanTheMachine) {
    std::mutex m;
    std::set<std::thread::id> ids;
    velmora::run_units(100000, 100000, [&](std::size_t, std::size_t) {
        std::lock_guard lk(m);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_LE(ids.size(), velmora::hardware_threads());
}

// run_units starts its thread even when there is one (the calling thread waits);
// run_chunks runs a plan of one chunk on the calling thread.
TEST(RunThreads, OneThreadRunsTheUnitsInOrderOnAStartedThread) {
    for (const auto &[n, threads] : {std::pair<std::size_t, std::size_t>{5, 1}, {1, 8}}) {
        std::vector<std::size_t> order;
        const std::thread::id caller = std::this_thread::get_id();
        velmora::run_units(n, threads, [&](std::size_t u, std::size_t t) {
            EXPECT_NE(std::this_thread::get_id(), caller);
            EXPECT_EQ(t, 0u);
            order.push_back(u);
        });
        std::vector<std::size_t> want(n);
        for (std::size_t u = 0; u < n; ++u) want[u] = u;
        EXPECT_EQ(order, want) << n << " units, " << threads << " threads";
    }
    const std::thread::id caller = std::this_thread::get_id();
    const velmora::ChunkPlan one = velmora::split_even_chunks(7, 1);
    bool ran = false;
    velmora::run_chunks(one, [&](std::int64_t b, std::int64_t e, std::size_t c) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(e, 7);
        EXPECT_EQ(c, 0u);
        ran = true;
    });
    EXPECT_TRUE(ran);
}

// Each function's rule for n_threads below 1, then its logical cap.
TEST(WorkerCount, RuleThenCap) {
    using velmora::ThreadRule;
    const std::size_t hw = velmora::hardware_threads();
    struct Case {
        std::int64_t n_threads;
        ThreadRule rule;
        std::int64_t cap;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {4, ThreadRule::Refused, 10, 4},     {4, ThreadRule::Refused, 3, 3},
        {7, ThreadRule::Refused, velmora::kNoThreadCap, 7},
        {0, ThreadRule::AtLeastOne, 10, 1},  {-5, ThreadRule::AtLeastOne, 10, 1},
        {8, ThreadRule::AtLeastOne, 0, 1},   // no rows: one worker
        {0, ThreadRule::AllCores, velmora::kNoThreadCap, hw}, {-1, ThreadRule::AllCores, 1, 1},
        {100000, ThreadRule::AllCores, 6, 6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velmora::worker_count(c.n_threads, c.rule, c.cap), c.expected) << c.n_threads << " cap " << c.cap;
    for (const std::int64_t n : {0, -3}) {
        try {
            velmora::worker_count(n, ThreadRule::Refused, 10);
            FAIL() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "n_threads must be >= 1");
        }
    }
}

TEST(ThreadErrorSlots, FirstNonEmptySlotInWorkerOrderIsRethrown) {
    try {
        velmora::ThreadErrorSlots slots(6);
        velmora::run_units(6, 6, [&](std::size_t i, std::size_t) {
            slots.capture(i, [&] {
                if (i == 2 || i == 4) throw std::runtime_error("worker " + std::to_string(i));
            });
        });
        slots.rethrow_first();
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "worker 2");
    }
}

// Units summed in order: the totals are those of a plain left-to-right fold
// whatever the thread count, and the fold sees the units in order.
TEST(FoldUnitsInOrder, FoldsEveryUnitInUnitOrder) {
    constexpr std::size_t kUnits = 500;
    for (std::size_t workers : {1u, 3u, 8u, 64u, 100000u}) {
        std::vector<std::size_t> order;
        double total = 0.0;
        fold_in_order<std::vector<double>>(
            FoldPlan::round_robin(kUnits, workers),
            [](std::size_t u, std::vector<double> &acc) { acc.assign(1, 1.0 / static_cast<double>(u + 1)); },
            [&](std::size_t u, std::vector<double> &acc) {
                order.push_back(u);
                total += acc[0];
            });
        double expected = 0.0;
        for (std::size_t u = 0; u < kUnits; ++u) expected += 1.0 / static_cast<double>(u + 1);
        EXPECT_EQ(total, expected) << workers;
        ASSERT_EQ(order.size(), kUnits);
        for (std::size_t u = 0; u < kUnits; ++u) ASSERT_EQ(order[u], u);
    }
}

// Only the units in flight hold an accumulator: far fewer than the units, at
// most the window (the default kFoldWindow or the given units per thread, cut
// to the given bound on the units in flight).
TEST(FoldUnitsInOrder, LiveAccumulatorsStayWithinTheWindow) {
    struct Case {
        std::size_t per_thread, max_in_flight;
    };
    for (const Case c : {Case{velmora::kFoldWindow, velmora::kAnyInFlight}, Case{1, velmora::kAnyInFlight},
                         Case{32, velmora::kAnyInFlight}, Case{velmora::kFoldWindow, 1},
                         Case{velmora::kFoldWindow, 3}, Case{32, 5}}) {
        const std::size_t per_thread = c.per_thread;
        std::mutex m;
        std::size_t live = 0, peak = 0, folded = 0;
        fold_in_order<std::vector<int>>(
            FoldPlan{2000, 8, 8, per_thread, c.max_in_flight},
            [&](std::size_t, std::vector<int> &acc) {
                acc.assign(1, 0);
                std::lock_guard lk(m);
                peak = std::max(peak, ++live);
            },
            [&](std::size_t u, std::vector<int> &) {
                std::lock_guard lk(m);
                --live;
                EXPECT_EQ(u, folded++);
            });
        EXPECT_EQ(folded, 2000u);
        EXPECT_LE(peak, std::min(per_thread * velmora::os_threads_for(8), c.max_in_flight)) << per_thread;
    }
}

// Unit u fails in the slot of worker u mod n; a slot keeps its worker's last
// failing unit, and the first non-empty slot is reported.
TEST(FoldUnitsInOrder, ErrorOfTheLastFailingUnitOfTheFirstFailingWorker) {
    struct Case {
        std::set<std::size_t> failing;
        std::size_t workers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{5, 8}, 4, "unit 8"},          // worker 0 (unit 8) before worker 1 (unit 5)
        {{1, 5, 9}, 4, "unit 9"},       // worker 1's last failing unit
        {{3}, 1, "unit 3"},             // one worker
        {{7, 2}, 100, "unit 2"},        // one unit per worker
    };
    for (const auto &c : cases) {
        try {
            fold_in_order<int>(
                FoldPlan::round_robin(12, c.workers),
                [&](std::size_t u, int &) {
                    if (c.failing.count(u)) throw std::invalid_argument("unit " + std::to_string(u));
                },
                [](std::size_t, int &) {});
            FAIL() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
}

// Units finer than the slots (three units per slot): a unit fails in its
// slot, a slot keeps its last failing unit, on any number of OS threads.
TEST(FoldUnitsInOrder, UnitsFailInTheSlotTheyAreMappedTo) {
    for (std::size_t os_threads : {1u, 2u, 8u}) {
        try {
            fold_in_order<int>(
                FoldPlan{12, os_threads, 4}, [](std::size_t u) { return u / 3; },
                [](std::size_t u, int &) {
                    if (u == 4 || u == 5 || u == 10) throw std::invalid_argument("unit " + std::to_string(u));
                },
                [](std::size_t, int &) {});
            FAIL() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "unit 5") << os_threads;
        }
    }
}

// A fold that throws stops the folding: no later unit is folded, the units
// still run, and its error follows those of the work's slots.
TEST(FoldUnitsInOrder, AFailingFoldStopsTheFoldingAndIsReportedAfterTheSlots) {
    struct Case {
        bool work_fails;
        std::string expected;
    };
    for (const Case &c : {Case{false, "fold 3"}, Case{true, "unit 9"}}) {
        for (std::size_t threads : {1u, 4u}) {
            std::vector<std::size_t> folded;
            std::atomic<std::size_t> ran{0};
            try {
                fold_in_order<int>(
                    FoldPlan::round_robin(12, threads),
                    [&](std::size_t u, int &) {
                        ++ran;
                        if (c.work_fails && u == 9) throw std::invalid_argument("unit 9");
                    },
                    [&](std::size_t u, int &) {
                        if (u == 3) throw std::invalid_argument("fold 3");
                        folded.push_back(u);
                    });
                FAIL() << "no exception";
            } catch (const std::invalid_argument &e) {
                EXPECT_EQ(e.what(), c.expected) << threads;
            }
            if (!c.work_fails) {  // else unit 9 may fail before unit 3 is folded
                EXPECT_EQ(folded, (std::vector<std::size_t>{0, 1, 2})) << threads;
            }
            EXPECT_EQ(ran.load(), 12u) << threads;
        }
    }
}

// The pieces of each row, in order, hold exactly the row's samples (t1, lag
// index) in the row's order, none more than max_samples, whatever the cut
// (whole rows, cheap or costly frames, a tight sample cap); every non-empty
// row has a first and a last piece, an empty row none.
TEST(T1Pieces, ConcatenatedPiecesAreTheRowsSamplesInOrder) {
    const std::vector<std::int32_t> lags = {0, 2, 3, 7};
    const std::int64_t T = 12, K = 4;
    // rows: whole range, clamped, empty, below the smallest lag but one, frames with 1..4 lags
    const std::vector<std::int32_t> rows = {0, 12, -4, 3, 5, 5, 1, 3, 3, 40, 9, 8};
    const std::int64_t S = 6;
    const std::vector<velmora::T1PiecePlan> plans = {
        {1, 0.0, 1.0, 100}, {2, 0.0, 1.0, 100}, {8, 0.0, 1.0, 100}, {64, 0.0, 1.0, 1000}, {8, 5.0, 1.0, 1000},
        {8, 0.5, 1.0, 3},   {64, 3.0, 1.0, 1},  {3, 1.0, 1.0, 2}};
    for (const velmora::T1PiecePlan &plan : plans) {
        const std::int64_t max_samples = plan.threads > 1 ? plan.max_samples : 0;
        const auto pieces = velmora::t1_pieces(rows.data(), S, T, lags.data(), K, plan);
        std::size_t p = 0;
        for (std::int64_t s = 0; s < S; ++s) {
            const velmora::T1Range r = velmora::t1_row(rows.data(), s, T);
            std::vector<std::pair<std::int64_t, std::int32_t>> want, got;
            for (std::int64_t t1 = r.begin; t1 < r.end; ++t1)
                for (std::int32_t j = 0; j < velmora::usable_lag_count(lags.data(), K, t1); ++j)
                    want.emplace_back(t1, j);
            if (r.empty()) continue;
            ASSERT_LT(p, pieces.size());
            EXPECT_TRUE(pieces[p].first) << s;
            for (bool last = false; !last; ++p) {
                ASSERT_LT(p, pieces.size());
                const velmora::T1Piece &q = pieces[p];
                ASSERT_EQ(q.row, s);
                EXPECT_EQ(q.first, got.empty() && (p == 0 || pieces[p - 1].row != s));
                std::int64_t held = 0;
                for (std::int64_t t1 = q.frames.begin; t1 < q.frames.end; ++t1)
                    for (std::int32_t j = q.j0; j < q.lag_end(lags.data(), K, t1); ++j, ++held) got.emplace_back(t1, j);
                if (max_samples > 0) {
                    EXPECT_LE(held, max_samples) << s;
                }
                last = q.last;
            }
            EXPECT_EQ(got, want) << "row " << s << " threads " << plan.threads << " frame " << plan.frame_cost;
        }
        EXPECT_EQ(p, pieces.size()) << plan.threads;
        if (plan.threads == 1) {
            EXPECT_EQ(pieces.size(), 4u);  // one piece per non-empty row
        }
    }
}

TEST(AllocationError, MakeNamedKeepsTheMembersOwnName) {
    struct Holder {
        std::vector<double> big = velmora::zeroed_buffer<double>(std::size_t{1} << 60, "holder contents");
    };
    try {
        velmora::make_named<Holder>("holder");
        FAIL() << "no exception";
    } catch (const std::bad_alloc &e) {
        EXPECT_STREQ(e.what(),
                     "Unable to allocate 8.00 EiB for holder contents (1152921504606846976 elements of 8 bytes)");
    }
}

TEST(AllocationError, NamesTheBufferAndItsSize) {
    try {
        velmora::zeroed_buffer<double>(std::size_t{1} << 60, "rdf histogram");
        FAIL() << "no exception";
    } catch (const std::bad_alloc &e) {
        EXPECT_STREQ(e.what(), "Unable to allocate 8.00 EiB for rdf histogram (1152921504606846976 elements of 8 bytes)");
    }
}

}  // namespace

// Work handed to threads within one call, and partial sums folded in order.
//
// Every threaded function is written in three parts:
//  1. the thread count: worker_count turns the caller's n_threads into the
//     number of logical workers under the function's own rule (refused below 1,
//     0 or less meaning all cores, or raised to 1) and its logical cap (T, T - 1,
//     the rows S, the sampled frames, ...). The logical workers fix the values
//     where partial sums follow them, and the error slots.
//  2. a plan of units: the function cuts its work into units 0 .. n - 1 (chunks
//     of common/chunks.hpp, rows and pieces of common/t1_slices.hpp, or a plan of
//     its own) whose order fixes every sum.
//  3. a runner: run_units hands the units out, in increasing order, to at most
//     as many OS threads as the machine has (each thread takes the next unit not
//     started), so a huge n_threads costs no more threads or memory than there
//     are cores; it starts its threads even when there is one, the calling
//     thread only waiting. run_chunks runs the chunks of a plan, a single chunk
//     on the calling thread. fold_in_order runs
//     the units on it, each into an accumulator of its own, and adds the
//     accumulators into the totals in unit order. run_units_then_share hands out
//     units that can each use several threads.
//
// Errors: one slot per logical worker (ThreadErrorSlots); after every thread
// has joined, the first non-empty slot in worker order is rethrown. Threads are
// started and joined within the call (ThreadGroup), also when a start fails.
//
// The in-order fold: a unit may start only while it is fewer than
// units_per_thread units per OS thread ahead of the oldest unit not yet folded,
// and at most max_in_flight units (e.g. the copies of common/memory_budget.hpp
// that fit the call's budget) hold an accumulator at once; no more OS threads
// run than units may be in flight. An accumulator is folded as soon as every
// earlier unit is folded, by whichever thread finds it ready (one at a time),
// and then freed. The totals are bit for bit those of a plain fold in unit
// order, whatever the thread count and the timing. An exception leaving a
// unit's work is stored in the slot of the unit (u mod slots, or slot_of(u)),
// replacing the one of an earlier unit of that slot (as if the worker had
// walked its units in order); the other units still run, and a failed unit is
// never folded, nor any unit after it. A fold that throws stops the folding;
// its exception is rethrown after those of the slots.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/chunks.hpp"
#include "common/errors.hpp"

namespace velmora {

// The machine's hardware threads, at least 1.
inline std::size_t hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<std::size_t>(n);
}

// OS threads for n logical workers: min(n, hardware threads), at least 1.
inline std::size_t os_threads_for(std::size_t n_workers) {
    return std::max<std::size_t>(1, std::min(n_workers, hardware_threads()));
}

// What a function does with an n_threads below 1.
enum class ThreadRule {
    Refused,     // ValueError "n_threads must be >= 1"
    AllCores,    // every hardware thread
    AtLeastOne,  // one thread
};

inline constexpr std::int64_t kNoThreadCap = std::numeric_limits<std::int64_t>::max();

// The logical workers of a call: n_threads under `rule`, then at most `cap`
// (the function's logical bound; a cap below 1 leaves one worker).
inline std::size_t worker_count(std::int64_t n_threads, ThreadRule rule, std::int64_t cap = kNoThreadCap) {
    if (n_threads < 1) {
        if (rule == ThreadRule::Refused) fail("n_threads must be >= 1");
        n_threads = rule == ThreadRule::AllCores ? static_cast<std::int64_t>(hardware_threads()) : 1;
    }
    return static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(n_threads, cap)));
}

// Owns started threads and joins every one of them when it goes out of scope,
// also while an exception (such as a failed thread start) is leaving the call.
class ThreadGroup {
  public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;
    ~ThreadGroup() { join_all(); }

    // A thread that cannot start raises std::system_error "thread constructor failed: ...".
    template <class F>
    void start(F &&body) {
        try {
            threads_.emplace_back(std::forward<F>(body));
        } catch (const std::system_error &e) {
            throw std::system_error(e.code(), "thread constructor failed");
        }
    }

    void reserve(std::size_t n) { reserve_named(threads_, n, "thread handles"); }

    void join_all() {
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::vector<std::thread> threads_;
};

// One stored exception per logical worker. A later store replaces an earlier
// one; after all workers have joined, the first non-empty slot in worker order
// is rethrown. A slot is written only by its own worker.
class ThreadErrorSlots {
  public:
    explicit ThreadErrorSlots(std::size_t n) : slots_(zeroed_buffer<std::exception_ptr>(n, "thread error slots")) {}

    std::size_t size() const { return slots_.size(); }

    void store(std::size_t i, std::exception_ptr e) { slots_[i] = std::move(e); }

    // Runs fn(); an exception leaving it is stored in slot i. True when fn returned.
    template <class Fn>
    bool capture(std::size_t i, Fn &&fn) noexcept {
        try {
            fn();
            return true;
        } catch (...) {
            slots_[i] = std::current_exception();
            return false;
        }
    }

    bool any() const {
        return std::any_of(slots_.begin(), slots_.end(), [](const std::exception_ptr &e) { return bool(e); });
    }

    void rethrow_first() const {
        for (const auto &e : slots_)
            if (e) std::rethrow_exception(e);
    }

  private:
    std::vector<std::exception_ptr> slots_;
};

// Runs body(u, t) for every unit u = 0 .. n - 1 on os_threads_for(min(threads,
// n)) started OS threads (one is started too; the calling thread waits); t is the index of the OS
// thread that runs the unit, so that scratch kept per OS thread can be indexed
// by it. Units start in index order, each OS thread taking the next one that
// has not started. Returns after all have joined. body must not throw (use
// ThreadErrorSlots).
template <class Body>
void run_units(std::size_t n, std::size_t threads, Body &&body) {
    if (n == 0) return;
    threads = os_threads_for(std::min(threads, n));
    std::atomic<std::size_t> next{0};
    ThreadGroup group;
    group.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
        group.start([&body, &next, n, t] {
            for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i, t);
        });
    group.join_all();
}

// run_units over the chunks of a plan, one OS thread per chunk (at most the
// machine's): body(begin, end, chunk) for every chunk, on the calling thread
// when there is one. body must not throw.
template <class Body>
void run_chunks(const ChunkPlan &plan, Body &&body) {
    if (plan.size() == 1) {
        body(plan[0].begin, plan[0].end, std::size_t{0});
        return;
    }
    run_units(plan.size(), plan.size(),
              [&](std::size_t c, std::size_t) { body(plan[c].begin, plan[c].end, c); });
}

// Units 0 .. n - 1 of work whose results do not depend on how it is shared, on
// P = min(threads, hardware threads) OS threads: while every thread has a unit,
// whole units are handed out one at a time, body(u, t, 1) with t the OS thread;
// the remaining R units (fewer than P) then run at once, the threads divided among
// them: the i-th of them runs body(u, i, k) with k = P / R, one more for the first
// P mod R (a single one runs on the calling thread with all P). So index t or i
// (below P) names scratch no other running unit uses. Units that cannot use more
// than one thread (`shareable` false) are all handed out whole. An exception
// leaving body is stored in its thread's slot, and the units not yet started are
// then passed over (the call fails); after the joins of a phase the first one in
// thread order is rethrown.
template <class Body>
void run_units_then_share(std::size_t n, std::size_t threads, bool shareable, Body &&body) {
    threads = os_threads_for(threads);
    const std::size_t whole = shareable ? n / threads * threads : n;
    if (threads == 1) {
        for (std::size_t u = 0; u < n; ++u) body(u, std::size_t{0}, std::size_t{1});
        return;
    }
    std::atomic<bool> failed{false};
    // body(u, t, k) unless a unit has failed; a failure is stored in slot t.
    const auto guarded = [&](ThreadErrorSlots &slots, std::size_t u, std::size_t t, std::size_t k) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (!slots.capture(t, [&] { body(u, t, k); })) failed.store(true, std::memory_order_relaxed);
    };
    if (whole > 0) {
        ThreadErrorSlots slots(threads);
        run_units(whole, threads, [&](std::size_t u, std::size_t t) { guarded(slots, u, t, std::size_t{1}); });
        slots.rethrow_first();
    }
    const std::size_t rest = n - whole;
    if (rest == 1) {
        body(whole, std::size_t{0}, threads);
    } else if (rest > 1) {
        ThreadErrorSlots slots(rest);
        run_units(rest, rest, [&](std::size_t i, std::size_t) {
            guarded(slots, whole + i, i, threads / rest + (i < threads % rest ? 1 : 0));
        });
        slots.rethrow_first();
    }
}

// Units a thread may run ahead of the oldest unit not yet folded, per OS thread.
inline constexpr std::size_t kFoldWindow = 4;
// No bound on the units in flight beyond the window.
inline constexpr std::size_t kAnyInFlight = std::numeric_limits<std::size_t>::max();

// The units of an in-order fold and how they are run: `threads` OS threads
// wanted (cut to os_threads_for and to the window), `slots` error slots (unit u
// fails in slot u mod slots unless the fold is given a slot_of), the window per
// thread and the bound on the units in flight (at least 1).
struct FoldPlan {
    std::size_t units = 0;
    std::size_t threads = 1;
    std::size_t slots = 1;
    std::size_t units_per_thread = kFoldWindow;
    std::size_t max_in_flight = kAnyInFlight;

    // Round-robin units over `workers` logical workers, one OS thread each.
    static FoldPlan round_robin(std::size_t units, std::size_t workers, std::size_t max_in_flight = kAnyInFlight) {
        workers = std::max<std::size_t>(workers, 1);
        return {units, workers, workers, kFoldWindow, max_in_flight};
    }

    // The OS threads and the units in flight of the fold.
    std::size_t os_threads() const { return std::min(os_threads_for(threads), window()); }
    std::size_t window() const {
        const std::size_t t = os_threads_for(threads);
        const std::size_t per = std::max<std::size_t>(units_per_thread, 1);
        const std::size_t cap = std::max<std::size_t>(max_in_flight, 1);
        return t > cap / per ? cap : std::min(cap, per * t);
    }
};

// work(u, Acc &acc): fills the default-constructed (empty) acc of unit u; may throw.
// fold(u, Acc &acc): adds acc into the totals; called in unit order for every unit
// whose work returned, never for two units at once. slot_of(u) < plan.slots is
// the error slot of unit u, non-decreasing in u.
template <class Acc, class SlotOf, class Work, class Fold>
void fold_in_order(const FoldPlan &plan, SlotOf &&slot_of, Work &&work, Fold &&fold) {
    const std::size_t n_units = plan.units;
    const std::size_t window = plan.window();
    const std::size_t n_slots = std::max<std::size_t>(plan.slots, 1);

    struct Pending {
        Acc acc{};
        bool ready = false;
        bool ok = false;
    };
    std::vector<Pending> ring;
    reserve_named(ring, window, "fold window");
    ring.resize(window);
    ThreadErrorSlots slots(n_slots);
    std::vector<std::size_t> slot_unit = zeroed_buffer<std::size_t>(n_slots, "fold error slots");
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0;    // first unit not started
    std::size_t folded = 0;  // first unit not folded
    bool folding = false;
    bool failed = false;
    std::exception_ptr fold_error;

    auto finish = [&](std::size_t u, Acc &&acc, std::exception_ptr err) {
        std::unique_lock lk(m);
        Pending &p = ring[u % window];
        p.acc = std::move(acc);
        p.ready = true;
        p.ok = !err;
        if (err) {
            failed = true;
            const std::size_t w = slot_of(u);
            if (slot_unit[w] <= u) {
                slots.store(w, err);
                slot_unit[w] = u;
            }
        }
        if (folding) return;  // the thread that is folding picks this unit up
        folding = true;
        while (folded < n_units && ring[folded % window].ready) {
            Pending &q = ring[folded % window];
            Acc done = std::move(q.acc);
            const bool add = q.ok && !failed;
            lk.unlock();
            if (add) {
                try {
                    fold(folded, done);
                } catch (...) {
                    lk.lock();
                    fold_error = std::current_exception();
                    failed = true;
                    lk.unlock();
                }
            }
            done = Acc{};
            lk.lock();
            q.ready = false;
            ++folded;
            cv.notify_all();
        }
        folding = false;
    };

    const std::size_t os_threads = plan.os_threads();
    run_units(os_threads, os_threads, [&](std::size_t, std::size_t) {
        for (;;) {
            std::size_t u;
            {
                std::unique_lock lk(m);
                if (next >= n_units) return;
                u = next++;
                cv.wait(lk, [&] { return u < folded + window; });
            }
            Acc acc{};
            std::exception_ptr err;
            try {
                work(u, acc);
            } catch (...) {
                err = std::current_exception();
            }
            finish(u, std::move(acc), err);
        }
    });
    slots.rethrow_first();
    if (fold_error) std::rethrow_exception(fold_error);
}

// fold_in_order with unit u failing in slot u mod plan.slots.
template <class Acc, class Work, class Fold>
void fold_in_order(const FoldPlan &plan, Work &&work, Fold &&fold) {
    const std::size_t n = std::max<std::size_t>(plan.slots, 1);
    fold_in_order<Acc>(
        plan, [n](std::size_t u) { return u % n; }, std::forward<Work>(work), std::forward<Fold>(fold));
}

}  // namespace velmora

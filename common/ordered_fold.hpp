// Units of work with private accumulators, folded into the totals in unit order.
//
// A call cuts its work into units 0 .. n_units - 1 (caller-given time-origin
// rows, frame chunks, a logical worker's block of later frames). Each unit
// fills its own accumulator, which is then added into the call's totals; the
// additions run in unit order, one unit after the other, so the totals are
// bit for bit those of a plain fold in unit order after all work is done,
// whatever the number of threads and the timing.
//
// Unit u belongs to logical worker u mod n_workers (the round-robin rows of the
// slice-driven functions; with one unit per worker, unit u is worker u). The
// units are run on os_threads_for(n_workers) OS threads (common/threads.hpp),
// which take the units in increasing order. An accumulator is folded as soon as
// every earlier unit is folded, and then freed: a unit may start only while it
// is fewer than kFoldWindow units per OS thread ahead of the oldest unit not
// yet folded, so only the units in flight hold accumulator memory, not all of
// them until the end of the call. The OS thread that finds the next units
// ready folds them, one thread at a time, with the lock released while it adds.
// Where accumulators are large, the caller bounds the units in flight
// (max_in_flight, e.g. the copies of common/memory_budget.hpp that fit the
// call's budget); the window is then that many units, and no more OS threads
// run than units may be in flight. Values never depend on it.
//
// Errors: an exception leaving work(u, acc) is stored in the slot of u's
// logical worker, replacing the one of an earlier unit of that worker (so a
// slot ends with the failure of the worker's last failing unit, as if the
// worker had walked its units in order); the other units still run. After all
// threads have joined, the first non-empty slot in worker order is rethrown and
// the totals are left incomplete. A failed unit is never folded.
//
// fold_units_in_order_on separates the two roles of the workers: the units run
// on a given number of OS threads, and unit u's errors go to slot slot_of(u) of
// n_slots (non-decreasing in u), so that the units may be finer than the
// logical workers whose error rule they keep (pieces of a caller's rows, each
// failing in its row's slot).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/threads.hpp"

namespace velmora {

// Units a thread may run ahead of the oldest unit not yet folded, per OS thread.
inline constexpr std::size_t kFoldWindow = 4;
// No bound on the units in flight beyond the window.
inline constexpr std::size_t kAnyInFlight = std::numeric_limits<std::size_t>::max();

// work(u, Acc &acc): fills the default-constructed (empty) acc of unit u; may throw.
// fold(u, Acc &acc): adds acc into the totals; called in unit order for every unit
// whose work returned, never for two units at once; must not throw.
// units_per_thread replaces kFoldWindow where accumulators are small and units
// short, so that a thread the system holds back stalls the others later.
// max_in_flight (at least 1) bounds the units whose accumulators exist at once.
template <class Acc, class Work, class Fold>
void fold_units_in_order(std::size_t n_units, std::size_t n_workers, Work &&work, Fold &&fold,
                         std::size_t units_per_thread = kFoldWindow, std::size_t max_in_flight = kAnyInFlight);

// The OS threads and the window (units in flight) of a fold on os_threads
// threads: os_threads_for(os_threads) threads, units_per_thread units each,
// both cut to max_in_flight.
struct FoldWindow {
    std::size_t threads, units;
};
inline FoldWindow fold_window(std::size_t os_threads, std::size_t units_per_thread, std::size_t max_in_flight) {
    const std::size_t threads = os_threads_for(os_threads);
    const std::size_t per = std::max<std::size_t>(units_per_thread, 1);
    const std::size_t cap = std::max<std::size_t>(max_in_flight, 1);
    const std::size_t units = threads > cap / per ? cap : std::min(cap, per * threads);
    return {std::min(threads, units), units};
}

// slot_of(u) < n_slots: the error slot of unit u; os_threads is capped by
// os_threads_for and by max_in_flight.
template <class Acc, class SlotOf, class Work, class Fold>
void fold_units_in_order_on(std::size_t n_units, std::size_t os_threads, std::size_t n_slots, SlotOf &&slot_of,
                            Work &&work, Fold &&fold, std::size_t units_per_thread = kFoldWindow,
                            std::size_t max_in_flight = kAnyInFlight) {
    const FoldWindow fw = fold_window(os_threads, units_per_thread, max_in_flight);
    os_threads = fw.threads;
    const std::size_t window = fw.units;
    const std::size_t n_workers = std::max<std::size_t>(n_slots, 1);

    struct Pending {
        Acc acc{};
        bool ready = false;
        bool ok = false;
    };
    std::vector<Pending> ring;
    reserve_named(ring, window, "fold window");
    ring.resize(window);
    ThreadErrorSlots slots(n_workers);
    std::vector<std::size_t> slot_unit = zeroed_buffer<std::size_t>(n_workers, "fold error slots");
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0;    // first unit not started
    std::size_t folded = 0;  // first unit not folded
    bool folding = false;
    bool failed = false;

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
            if (add) fold(folded, done);
            done = Acc{};
            lk.lock();
            q.ready = false;
            ++folded;
            cv.notify_all();
        }
        folding = false;
    };

    run_threads_on(os_threads, os_threads, [&](std::size_t) {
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
}

template <class Acc, class Work, class Fold>
void fold_units_in_order(std::size_t n_units, std::size_t n_workers, Work &&work, Fold &&fold,
                         std::size_t units_per_thread, std::size_t max_in_flight) {
    n_workers = std::max<std::size_t>(n_workers, 1);
    fold_units_in_order_on<Acc>(
        n_units, n_workers, n_workers, [n_workers](std::size_t u) { return u % n_workers; },
        std::forward<Work>(work), std::forward<Fold>(fold), units_per_thread, max_in_flight);
}

}  // namespace velmora

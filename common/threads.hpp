// Worker threads started and joined within one call.
//
// A call divides its work among n logical workers: worker i owns chunk i of a
// plan, or the time-origin rows i, i + n, ... of the caller. The logical
// workers fix the values (which partial sums exist and in which order they are
// added) and the error rule (one slot per worker, the first non-empty slot in
// worker order is rethrown). They are run on at most as many operating-system
// threads as the machine has hardware threads: each OS thread takes the next
// logical worker that has not started and runs it to its end, so a huge
// n_threads costs no more threads (and no more memory) than the machine has
// cores, and values and errors stay those of the n logical workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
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

// Runs body(i, t) for every unit i = 0 .. n - 1 on `os_threads` OS threads (at
// least 1, at most n); t < os_threads is the index of the OS thread that runs the
// unit, so that scratch kept per OS thread can be indexed by it. Returns after all
// have joined. body must not throw (use ThreadErrorSlots). Units start in index
// order, each OS thread taking the next one that has not started.
template <class Body>
void run_units_on(std::size_t n, std::size_t os_threads, Body &&body) {
    if (n == 0) return;
    os_threads = std::clamp<std::size_t>(os_threads, 1, n);
    std::atomic<std::size_t> next{0};
    ThreadGroup group;
    group.reserve(os_threads);
    for (std::size_t t = 0; t < os_threads; ++t)
        group.start([&body, &next, n, t] {
            for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i, t);
        });
    group.join_all();
}

// Runs body(i) for every logical worker i = 0 .. n - 1 on `os_threads` OS
// threads (at least 1, at most n); returns after all have joined. body must not
// throw (use ThreadErrorSlots). Workers start in index order.
template <class Body>
void run_threads_on(std::size_t n, std::size_t os_threads, Body &&body) {
    run_units_on(n, os_threads, [&body](std::size_t i, std::size_t) { body(i); });
}

// run_threads_on with at most as many OS threads as the machine has.
template <class Body>
void run_threads(std::size_t n, Body &&body) {
    run_threads_on(n, os_threads_for(n), std::forward<Body>(body));
}

// Runs body(begin, end, part) for the parts of [0, n) cut by split_even_chunks(n,
// threads), one OS thread per part; on the calling thread when there is one part.
// body must not throw. For passes over atoms whose results do not depend on the cut.
template <class Body>
void run_even_ranges(std::int64_t n, std::size_t threads, Body &&body) {
    const ChunkPlan parts = split_even_chunks(n, threads);
    if (parts.size() == 1) {
        body(parts[0].begin, parts[0].end, std::size_t{0});
        return;
    }
    run_threads_on(parts.size(), parts.size(), [&](std::size_t p) { body(parts[p].begin, parts[p].end, p); });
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
void run_units_then_share(std::size_t n, std::size_t threads, bool shareable, Body &&body);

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

// Runs body(i) for the n logical workers (run_threads); an exception leaving a
// worker is stored in its slot, and after all have joined the first stored one
// in worker order is rethrown.
template <class Body>
void run_workers(std::size_t n, Body &&body) {
    ThreadErrorSlots slots(n);
    run_threads(n, [&](std::size_t i) { slots.capture(i, [&] { body(i); }); });
    slots.rethrow_first();
}

template <class Body>
void run_units_then_share(std::size_t n, std::size_t threads, bool shareable, Body &&body) {
    threads = std::clamp<std::size_t>(threads, 1, hardware_threads());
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
        run_units_on(whole, threads, [&](std::size_t u, std::size_t t) { guarded(slots, u, t, std::size_t{1}); });
        slots.rethrow_first();
    }
    const std::size_t rest = n - whole;
    if (rest == 1) {
        body(whole, std::size_t{0}, threads);
    } else if (rest > 1) {
        ThreadErrorSlots slots(rest);
        run_units_on(rest, rest, [&](std::size_t i, std::size_t) {
            guarded(slots, whole + i, i, threads / rest + (i < threads % rest ? 1 : 0));
        });
        slots.rethrow_first();
    }
}

}  // namespace velmora

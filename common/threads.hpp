// Worker threads started and joined within one call.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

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

    void reserve(std::size_t n) { threads_.reserve(n); }

    void join_all() {
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::vector<std::thread> threads_;
};

// Runs body(i) for i = 0 .. n - 1, each on its own thread; returns after all joined.
template <class Body>
void run_threads(std::size_t n, Body &&body) {
    ThreadGroup group;
    group.reserve(n);
    for (std::size_t i = 0; i < n; ++i) group.start([&body, i] { body(i); });
    group.join_all();
}

}  // namespace velmora

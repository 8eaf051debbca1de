// Worker threads started and joined within one call.
#pragma once

#include <cstddef>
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

    template <class F>
    void start(F &&body) {
        threads_.emplace_back(std::forward<F>(body));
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

// Scratch buffers written in full before they are read: per-atom coordinates,
// sorted copies and cell tables of the pair search.
//
// Nothing touches the memory when it is allocated, so the threads that fill a
// buffer are the first to touch its pages and share the cost of mapping them. A
// buffer of several megabytes is placed on 2 MiB boundaries and offered to the
// kernel for transparent huge pages (Linux), which maps and frees it with a few
// hundred page faults where 4 KiB pages take thousands. Plain C++.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/errors.hpp"

namespace velmora {

namespace detail {

// Memory for `count` elements of `elem_size` bytes, uninitialised; a failure
// raises AllocationError naming `what`. Freed by release_scratch.
void *allocate_scratch(std::size_t count, std::size_t elem_size, const char *what);
void release_scratch(void *p) noexcept;

struct ScratchRelease {
    void operator()(void *p) const noexcept { release_scratch(p); }
};

}  // namespace detail

// n elements of a trivial type, left uninitialised. Grows only; its contents are
// not kept when it grows.
template <class T>
class ScratchBuffer {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

  public:
    void resize(std::size_t n, const char *what) {
        if (n > capacity_) {
            mem_.reset();
            capacity_ = 0;
            mem_.reset(detail::allocate_scratch(n, sizeof(T), what));
            capacity_ = n;
        }
        size_ = n;
    }

    std::size_t size() const { return size_; }
    T *data() { return static_cast<T *>(mem_.get()); }
    const T *data() const { return static_cast<const T *>(mem_.get()); }
    T &operator[](std::size_t i) { return data()[i]; }
    const T &operator[](std::size_t i) const { return data()[i]; }
    T *begin() { return data(); }
    T *end() { return data() + size_; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size_; }

  private:
    std::unique_ptr<void, detail::ScratchRelease> mem_;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace velmora
